/*
 * Turns Markdown or plain text into an A4 PDF, and Markdown into a complete HTML page. For a PDF,
 * drawMarkdown parses with cmark, and a pdfRenderer walks the nodes and calls a pdfCanvas, which
 * either draws through cairo and Pango or records the calls. The two PDF functions share one font
 * choice, made at first use and kept for the process, and hold one mutex while they draw.
 * cairoCanvas collects the bytes as cairo emits them, so its Output comes last. HTML uses the same
 * parser but needs neither font nor lock.
 */
#include "pkg/api/notionrender/render.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <mutex>

#include "pkg/base/format.h"

namespace tarnel::notionrender {

namespace {

// The candidate Unicode fonts, in probe order.
struct renderFontEntry {
  const char* family;
  const char* file;
};
constexpr renderFontEntry kRenderFonts[] = {
    {"SimHei", "C:\\Windows\\Fonts\\simhei.ttf"},
    {"MSYH", "C:\\Windows\\Fonts\\msyh.ttc"},
    {"MSYHBD", "C:\\Windows\\Fonts\\msyhbd.ttc"},
    {"NotoSansSC", "C:\\Windows\\Fonts\\NotoSansSC-VF.ttf"},
    {"SimSun", "C:\\Windows\\Fonts\\simsunb.ttf"},
    {"SimFang", "C:\\Windows\\Fonts\\simfang.ttf"},
    {"NotoSansCJK", "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc"},
    {"NotoSansCJK", "/usr/share/fonts/truetype/noto/NotoSansCJK-Regular.ttc"},
    {"NotoSansCJK", "/usr/share/fonts/noto-cjk/NotoSansCJK-Regular.ttc"},
    {"WenQuanYi", "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc"},
    {"WenQuanYi", "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc"},
    {"DroidSansFallback", "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf"},
    {"PingFang", "/System/Library/Fonts/PingFang.ttc"},
    {"HiraginoSans", "/System/Library/Fonts/ヒラギノ角ゴシック W3.ttc"},
    {"STHeiti", "/System/Library/Fonts/STHeiti Light.ttc"},
};

// The process-wide font choice: the font map that draws every PDF, the
// family to select in it, and whether the chosen file failed to load.
struct renderFontState {
  // Null after a failed load. Without a candidate file it is Pango's own default map, and
  // tableName is then empty, which is how the PDF functions know to ask for Helvetica with styles.
  PangoFontMap* fontMap = nullptr;
  std::string family;     // fontconfig's family of the chosen file
  std::string tableName;  // the table's family name; "" without a choice
  bool loadFailed = false;
};

// Probes the table once per process, under call_once, so concurrent first calls wait for one
// result. A font installed later is not noticed until a restart.
renderFontState& renderFonts() {
  static renderFontState st;
  static std::once_flag once;
  std::call_once(once, [] {
    for (const auto& e : kRenderFonts) {
      struct stat sb {};
      if (::stat(e.file, &sb) != 0 || !S_ISREG(sb.st_mode)) continue;
      st.tableName = e.family;
      // The file alone in a private configuration, selected by the family
      // its first face names (collections and variable fonts included).
      FcConfig* cfg = FcConfigCreate();
      int count = 0;
      // Face 0 stands for the whole file. fam points into pat, so the family is copied into
      // st.family before the pattern is destroyed.
      FcPattern* pat = FcFreeTypeQuery(reinterpret_cast<const FcChar8*>(e.file), 0, nullptr, &count);
      FcChar8* fam = nullptr;
      if (!cfg || !pat || FcPatternGetString(pat, FC_FAMILY, 0, &fam) != FcResultMatch ||
          !FcConfigAppFontAddFile(cfg, reinterpret_cast<const FcChar8*>(e.file))) {
        st.loadFailed = true;
      } else {
        st.family = reinterpret_cast<const char*>(fam);
        st.fontMap = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
        if (st.fontMap) {
          pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(st.fontMap), cfg);
        } else {
          st.loadFailed = true;
        }
      }
      if (pat) FcPatternDestroy(pat);
      if (cfg) FcConfigDestroy(cfg);  // the font map holds its own reference
      // Stops at the first file present, loaded or not. After a failure the map stays null, and
      // PDF calls report an error instead of drawing in another font.
      break;
    }
    if (!st.fontMap && !st.loadFailed) st.fontMap = pango_cairo_font_map_new();
  });
  return st;
}

// PDFs are drawn through the one shared font map, so renders take turns on this mutex. As a
// function-local static it is ready at its first use.
std::mutex& pdfDrawMutex() {
  static std::mutex m;
  return m;
}

// A4 in millimetres. The margins leave 210 - 2 * 20 = 170 mm of width and put the end of the
// lowest row at 297 - 20 = 277 mm.
constexpr double kPageW = 210.0, kPageH = 297.0, kMargin = 20.0, kCellMargin = 1.0;
constexpr double kPtToMM = 25.4 / 72.0;

// The canvas over one cairo PDF surface.
class cairoCanvas : public pdfCanvas {
 public:
  cairoCanvas(PangoFontMap* fm, std::string family, bool unicode) : family_(std::move(family)), unicode_(unicode) {
    surface_ = cairo_pdf_surface_create_for_stream(&cairoCanvas::writeOut, this, kPageW / kPtToMM, kPageH / kPtToMM);
    cr_ = cairo_create(surface_);
    cairo_scale(cr_, 1.0 / kPtToMM, 1.0 / kPtToMM);
    ctx_ = pango_font_map_create_context(fm);
    cairo_font_options_t* fo = cairo_font_options_create();
    // One unit is a millimetre here, and text of 11 points is just 3.9 units high; metrics rounded
    // to whole units would spoil the spacing, so hinting is off.
    cairo_font_options_set_hint_metrics(fo, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(fo, CAIRO_HINT_STYLE_NONE);
    pango_cairo_context_set_font_options(ctx_, fo);
    cairo_font_options_destroy(fo);
    pango_cairo_update_context(cr_, ctx_);
    layout_ = pango_layout_new(ctx_);
    desc_ = pango_font_description_new();
    SetFont("", 11);
  }
  // Output may already have released cr_, hence its null check. Destroying an unfinished surface
  // can still call writeOut, which works because out_ is destroyed after this body.
  ~cairoCanvas() override {
    if (desc_) pango_font_description_free(desc_);
    if (layout_) g_object_unref(layout_);
    if (ctx_) g_object_unref(ctx_);
    if (cr_) cairo_destroy(cr_);
    if (surface_) cairo_surface_destroy(surface_);
  }

  // With a Unicode font the style letters are ignored, as a single font file was loaded; the size
  // still counts. Points are converted to millimetres and then to Pango units: 11 becomes 3.88 mm
  // and about 3974 units.
  void SetFont(const std::string& style, double size) override {
    pango_font_description_set_family(desc_, family_.c_str());
    bool bold = !unicode_ && style.find('B') != std::string::npos;
    bool italic = !unicode_ && style.find('I') != std::string::npos;
    pango_font_description_set_weight(desc_, bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_font_description_set_style(desc_, italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
    pango_font_description_set_absolute_size(desc_, size * kPtToMM * PANGO_SCALE);
    pango_layout_set_font_description(layout_, desc_);
  }
  void SetFillColor(int r, int g, int b) override { setRGB(fill_, r, g, b); }
  void SetDrawColor(int r, int g, int b) override { setRGB(draw_, r, g, b); }

  // Writes wrapped text as rows of height h, breaking pages between rows, and ends at the left
  // margin below the last one. A width of 0 or less reaches to the right margin: from x = 20 that
  // is 170, of which 168 hold text after the padding. Empty text still takes one row.
  void MultiCell(double w, double h, const std::string& text, bool fill) override {
    if (w <= 0) w = kPageW - kMargin - x_;
    pango_layout_set_width(layout_, static_cast<int>((w - 2 * kCellMargin) * PANGO_SCALE));
    pango_layout_set_wrap(layout_, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_text(layout_, text.c_str(), static_cast<int>(text.size()));
    const int n = std::max(1, pango_layout_get_line_count(layout_));
    for (int i = 0; i < n; i++) {
      breakIfNeeded(h);
      if (fill) fillRect(x_, y_, w, h);
      if (PangoLayoutLine* line = pango_layout_get_line_readonly(layout_, i)) {
        PangoRectangle ink, logical;
        pango_layout_line_get_extents(line, &ink, &logical);
        // Centres the line box in the row. logical.y is the box's top measured from the baseline,
        // so normally negative: with h = 7, a box 5 high and a top at -4 the baseline is y_ + 1 +
        // 4.
        double baseline = y_ + (h - logical.height / double(PANGO_SCALE)) / 2 - logical.y / double(PANGO_SCALE);
        cairo_set_source_rgb(cr_, 0, 0, 0);
        cairo_move_to(cr_, x_ + kCellMargin, baseline);
        pango_cairo_show_layout_line(cr_, line);
      }
      y_ += h;
    }
    pango_layout_set_width(layout_, -1);
    x_ = kMargin;
  }

  // Draws one bordered cell and moves x_ to its right edge; y_ stays, so the caller ends the row
  // with Ln. Text isn't wrapped but clipped to the cell, and of text with line breaks just the
  // first line is shown.
  void Cell(double w, double h, const std::string& text, char align, bool fill) override {
    breakIfNeeded(h);
    if (fill) fillRect(x_, y_, w, h);
    cairo_set_source_rgb(cr_, draw_[0], draw_[1], draw_[2]);
    cairo_set_line_width(cr_, 0.2);
    cairo_rectangle(cr_, x_, y_, w, h);
    cairo_stroke(cr_);
    pango_layout_set_width(layout_, -1);
    pango_layout_set_text(layout_, text.c_str(), static_cast<int>(text.size()));
    if (PangoLayoutLine* line = pango_layout_get_line_readonly(layout_, 0)) {
      PangoRectangle ink, logical;
      pango_layout_line_get_extents(line, &ink, &logical);
      double tw = logical.width / double(PANGO_SCALE);
      double tx = x_ + kCellMargin;
      // In a cell 40 wide, text 10 wide starts 15 from the left edge when centred, and 40 - 1 - 10
      // = 29 from it when right-aligned.
      if (align == 'C') tx = x_ + (w - tw) / 2;
      if (align == 'R') tx = x_ + w - kCellMargin - tw;
      double baseline = y_ + (h - logical.height / double(PANGO_SCALE)) / 2 - logical.y / double(PANGO_SCALE);
      cairo_save(cr_);
      cairo_rectangle(cr_, x_, y_, w, h);
      cairo_clip(cr_);
      cairo_set_source_rgb(cr_, 0, 0, 0);
      cairo_move_to(cr_, tx, baseline);
      pango_cairo_show_layout_line(cr_, line);
      cairo_restore(cr_);
    }
    x_ += w;
    lastH_ = h;
  }

  void Line(double x1, double y1, double x2, double y2) override {
    cairo_set_source_rgb(cr_, draw_[0], draw_[1], draw_[2]);
    cairo_set_line_width(cr_, 0.2);
    cairo_move_to(cr_, x1, y1);
    cairo_line_to(cr_, x2, y2);
    cairo_stroke(cr_);
  }
  void Ln(double h) override {
    x_ = kMargin;
    y_ += h;
  }
  double X() const override { return x_; }
  double Y() const override { return y_; }

  // Ends the document and hands over its bytes; the canvas can't draw afterwards, as cr_ is gone.
  // Finishing makes cairo write what is still pending, so the status and out_ are read after it.
  base::Result<base::Bytes> Output() {
    cairo_destroy(cr_);
    cr_ = nullptr;
    cairo_surface_finish(surface_);
    cairo_status_t st = cairo_surface_status(surface_);
    if (st != CAIRO_STATUS_SUCCESS) return base::Errorf("%s", cairo_status_to_string(st));
    return std::move(out_);
  }

 private:
  static void setRGB(double* dst, int r, int g, int b) {
    dst[0] = r / 255.0;
    dst[1] = g / 255.0;
    dst[2] = b / 255.0;
  }
  static cairo_status_t writeOut(void* closure, const unsigned char* data, unsigned int len) {
    auto* self = static_cast<cairoCanvas*>(closure);
    self->out_.insert(self->out_.end(), data, data + len);
    return CAIRO_STATUS_SUCCESS;
  }
  // A new page when a cell of height h would pass the bottom margin.
  void breakIfNeeded(double h) {
    // A row ending exactly at 277 mm still fits: y_ = 271 with h = 6 stays, y_ = 272 starts a
    // page. At the top of a page there is no break, or a row taller than the page would leave an
    // empty page before it.
    if (y_ + h <= kPageH - kMargin || y_ <= kMargin) return;
    cairo_show_page(cr_);
    y_ = kMargin;
  }
  void fillRect(double x, double y, double w, double h) {
    cairo_set_source_rgb(cr_, fill_[0], fill_[1], fill_[2]);
    cairo_rectangle(cr_, x, y, w, h);
    cairo_fill(cr_);
  }

  std::string family_;
  bool unicode_;
  cairo_surface_t* surface_ = nullptr;
  cairo_t* cr_ = nullptr;
  PangoContext* ctx_ = nullptr;
  PangoLayout* layout_ = nullptr;
  PangoFontDescription* desc_ = nullptr;
  double x_ = kMargin, y_ = kMargin, lastH_ = 0;
  double fill_[3] = {1, 1, 1};
  double draw_[3] = {0, 0, 0};
  base::Bytes out_;
};

// Logs each call in place of drawing, so the walk can be followed without a font. It tracks the
// position simply: a MultiCell counts as one row however long its text, and there are no page
// breaks. The vector belongs to the caller and must outlive the canvas.
class recordingCanvas : public pdfCanvas {
 public:
  explicit recordingCanvas(std::vector<DrawOp>* ops) : ops_(ops) {}
  void SetFont(const std::string& style, double size) override {
    DrawOp o{.op = "font", .style = style, .size = size};
    ops_->push_back(o);
  }
  void SetFillColor(int r, int g, int b) override { ops_->push_back(DrawOp{.op = "fill", .r = r, .g = g, .b = b}); }
  void SetDrawColor(int r, int g, int b) override { ops_->push_back(DrawOp{.op = "draw", .r = r, .g = g, .b = b}); }
  void MultiCell(double w, double h, const std::string& text, bool fill) override {
    ops_->push_back(DrawOp{.op = "multicell", .text = text, .w = w, .h = h, .x = x_, .y = y_, .fill = fill});
    x_ = kMargin;
    y_ += h;
  }
  void Cell(double w, double h, const std::string& text, char align, bool fill) override {
    ops_->push_back(DrawOp{.op = "cell", .text = text, .w = w, .h = h, .x = x_, .y = y_, .align = align, .fill = fill});
    x_ += w;
  }
  void Line(double x1, double y1, double x2, double y2) override {
    ops_->push_back(DrawOp{.op = "line", .w = x2 - x1, .h = y2 - y1, .x = x1, .y = y1});
  }
  void Ln(double h) override {
    ops_->push_back(DrawOp{.op = "ln", .h = h});
    x_ = kMargin;
    y_ += h;
  }
  double X() const override { return x_; }
  double Y() const override { return y_; }

 private:
  std::vector<DrawOp>* ops_;
  double x_ = kMargin, y_ = kMargin;
};

// --- The walk ---------------------------------------------------------------

const char* const kListMarkers[] = {"•", "◦", "▪"};

// Translates nodes into canvas calls. enterNode and exitNode are called in document order, and the
// fields say where the walk is: list depth, quotes, code, table and row. Block nodes mostly make
// room and set fonts; the words come from the text and code nodes below them.
class pdfRenderer {
 public:
  pdfRenderer(pdfCanvas& c, bool unicode) : c_(c), unicode_(unicode) {}

  void setFont(const std::string& style, double size) { c_.SetFont(unicode_ ? "" : style, size); }
  void body() { setFont("", 11); }

  void enterNode(cmark_node* n) {
    cmark_node_type t = cmark_node_get_type(n);
    if (t == CMARK_NODE_HEADING) {
      renderHeading(cmark_node_get_heading_level(n));
    } else if (t == CMARK_NODE_PARAGRAPH) {
      // Paragraphs directly in a list item get no gap, here and in exitNode, which keeps lists
      // tight.
      if (!parentIs(n, CMARK_NODE_ITEM)) c_.Ln(2);
    } else if (t == CMARK_NODE_THEMATIC_BREAK) {
      c_.Ln(3);
      c_.Line(kMargin, c_.Y(), kMargin + 170, c_.Y());
      c_.Ln(3);
    } else if (t == CMARK_NODE_CODE_BLOCK) {
      startCodeBlock(n);
    } else if (t == CMARK_NODE_BLOCK_QUOTE) {
      inQuote_++;
      c_.SetFillColor(245, 245, 245);
    } else if (t == CMARK_NODE_LIST) {
      depth_++;
    } else if (isKind(n, "table")) {
      inTable_ = true;
      rows_ = 0;
    } else if (isKind(n, "table_header") || isKind(n, "table_row")) {
      // Counted on entry, before the cells come, so the first row's cells see 1.
      rows_++;
    } else if (isKind(n, "table_cell")) {
      renderTableCell(n);
    } else if (t == CMARK_NODE_STRONG) {
      setFont("B", 11);
    } else if (t == CMARK_NODE_EMPH) {
      setFont("I", 11);
    } else if (t == CMARK_NODE_CODE) {
      setFont("BI", 9);
      renderText(n, lit(n));
    } else if (t == CMARK_NODE_TEXT) {
      renderText(n, lit(n));
    }
  }

  // Undoes what enterNode set. Headings and inline styles fall back to the 11 point body font, not
  // to the font that was set before them.
  void exitNode(cmark_node* n) {
    cmark_node_type t = cmark_node_get_type(n);
    if (t == CMARK_NODE_HEADING || t == CMARK_NODE_STRONG || t == CMARK_NODE_EMPH || t == CMARK_NODE_CODE) {
      body();
    } else if (t == CMARK_NODE_PARAGRAPH) {
      if (!parentIs(n, CMARK_NODE_ITEM)) c_.Ln(3);
    } else if (t == CMARK_NODE_CODE_BLOCK) {
      endCodeBlock();
    } else if (t == CMARK_NODE_BLOCK_QUOTE) {
      if (inQuote_ > 0) inQuote_--;
    } else if (t == CMARK_NODE_LIST) {
      if (--depth_ == 0) c_.Ln(2);
      if (depth_ < 0) depth_ = 0;
    } else if (isKind(n, "table")) {
      inTable_ = false;
      c_.Ln(3);
      body();
    }
  }

 private:
  static std::string lit(cmark_node* n) {
    const char* s = cmark_node_get_literal(n);
    return s ? s : "";
  }
  // Extension nodes (tables) by their type name.
  static bool isKind(cmark_node* n, const char* name) {
    const char* s = cmark_node_get_type_string(n);
    return s && std::strcmp(s, name) == 0;
  }
  static bool parentIs(cmark_node* n, cmark_node_type t) {
    cmark_node* p = cmark_node_parent(n);
    return p && cmark_node_get_type(p) == t;
  }

  // Leaves 6 mm above a level 1 heading and 1 mm above level 6. The heading's text nodes draw
  // later in the font set here; levels 5 and 6 keep the body size.
  void renderHeading(int level) {
    c_.Ln(7 - level);
    double size = 11;
    if (level == 1) size = 18;
    if (level == 2) size = 16;
    if (level == 3) size = 13;
    if (level == 4) size = 12;
    setFont("B", size);
  }

  // Draws the block row by row on grey. "a\n\nb\n" gives three rows, the middle one blank but
  // filled; the final newline adds none, since pos then equals the size and the loop ends.
  void startCodeBlock(cmark_node* n) {
    inCode_ = true;
    setFont("", 9);
    c_.SetFillColor(245, 245, 245);
    c_.SetDrawColor(200, 200, 200);
    std::string text = lit(n);
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      c_.MultiCell(0, 5, "  " + sanitizePDFText(line), true);
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
    // The block is a leaf: its exit comes with its entry.
  }
  void endCodeBlock() {
    inCode_ = false;
    c_.Ln(3);
    body();
  }

  // The list item the run belongs to: its parent, or the paragraph that
  // the item directly holds.
  static cmark_node* owningItem(cmark_node* n) {
    cmark_node* p = cmark_node_parent(n);
    if (!p) return nullptr;
    if (cmark_node_get_type(p) == CMARK_NODE_ITEM) return p;
    if (cmark_node_get_type(p) == CMARK_NODE_PARAGRAPH) {
      cmark_node* pp = cmark_node_parent(p);
      if (pp && cmark_node_get_type(pp) == CMARK_NODE_ITEM) return pp;
    }
    return nullptr;
  }

  // Picks the layout by where the text stands, and the first match wins. The list item test comes
  // before the quote test, so text of a list inside a quote is drawn as a list item, without the
  // grey fill.
  void renderText(cmark_node* n, const std::string& text) {
    if (text.empty()) return;
    if (inCode_) {
      c_.MultiCell(0, 5, "  " + sanitizePDFText(text), true);
      return;
    }
    // renderTableCell has already drawn the text on entering the cell; going on would draw it
    // twice.
    if (inTable_) return;
    // A code span's own text has the span as its parent.
    cmark_node* parent = cmark_node_get_type(n) == CMARK_NODE_CODE ? n : cmark_node_parent(n);
    cmark_node* item = cmark_node_get_type(n) == CMARK_NODE_CODE ? nullptr : owningItem(n);
    if (item) {
      std::string prefix;
      for (int i = 1; i < depth_; i++) prefix += "    ";
      cmark_node* list = cmark_node_parent(item);
      if (list && cmark_node_get_list_type(list) != CMARK_ORDERED_LIST) {
        // The marker goes by depth and starts over after three: depth 1 has index 0, and depth 4
        // has (4 - 1) % 3 = 0 again. The indentation is four spaces for each level below the
        // first.
        prefix += kListMarkers[(std::max(depth_, 1) - 1) % 3];
        prefix += " ";
      }
      c_.MultiCell(0, 7, prefix + sanitizePDFText(text), false);
      return;
    }
    if (inQuote_ > 0 && parent) {
      cmark_node_type pt = cmark_node_get_type(parent);
      if (pt != CMARK_NODE_HEADING && pt != CMARK_NODE_EMPH && pt != CMARK_NODE_STRONG && pt != CMARK_NODE_CODE &&
          pt != CMARK_NODE_LINK) {
        c_.MultiCell(0, 7, "  " + sanitizePDFText(text), true);
        return;
      }
    }
    c_.MultiCell(0, 7, sanitizePDFText(text), false);
  }

  // Collects the text of a subtree without its styles, so bold words and links in a cell come out
  // plain. A code span has its text in its own literal and no children, so nothing is added twice.
  static void plainText(cmark_node* n, std::string* out) {
    for (cmark_node* ch = cmark_node_first_child(n); ch; ch = cmark_node_next(ch)) {
      cmark_node_type t = cmark_node_get_type(ch);
      if (t == CMARK_NODE_TEXT || t == CMARK_NODE_CODE) *out += lit(ch);
      plainText(ch, out);
    }
  }

  // Draws a whole cell when it is entered. Counting the siblings gives the cell's column, used for
  // the alignment, and the number of cells, used for the width: three cells get 170 / 3, about
  // 56.7 mm each. The last cell of a row moves the canvas down by the cell height.
  void renderTableCell(cmark_node* cell) {
    if (!inTable_) return;
    std::string text;
    plainText(cell, &text);
    cmark_node* row = cmark_node_parent(cell);
    int cells = 0, index = 0;
    for (cmark_node* ch = cmark_node_first_child(row); ch; ch = cmark_node_next(ch)) {
      if (ch == cell) index = cells;
      cells++;
    }
    char align = 'L';
    cmark_node* table = row ? cmark_node_parent(row) : nullptr;
    if (table) {
      uint16_t ncols = cmark_gfm_extensions_get_table_columns(table);
      uint8_t* aligns = cmark_gfm_extensions_get_table_alignments(table);
      if (aligns && index < ncols) {
        if (aligns[index] == 'c') align = 'C';
        if (aligns[index] == 'r') align = 'R';
      }
    }
    if (rows_ == 1) {
      setFont("B", 9);
      c_.SetFillColor(240, 240, 240);
    } else {
      setFont("", 9);
    }
    c_.Cell(170.0 / std::max(cells, 1), 6, sanitizePDFText(text), align, rows_ == 1);
    if (!cmark_node_next(cell)) c_.Ln(6);
  }

  pdfCanvas& c_;
  bool unicode_;
  int depth_ = 0;
  bool inCode_ = false;
  int inQuote_ = 0;
  bool inTable_ = false;
  int rows_ = 0;
};

// A parsed document with the four extensions; the caller frees it.
struct parsedMarkdown {
  cmark_parser* parser = nullptr;
  cmark_node* doc = nullptr;
  // Releases the tree and then the parser. A copy would release them a second time, so the struct
  // is passed by pointer.
  ~parsedMarkdown() {
    if (doc) cmark_node_free(doc);
    if (parser) cmark_parser_free(parser);
  }
};

void parseMarkdown(std::string_view md, parsedMarkdown* out) {
  // Has to come before the lookups, which find registered extensions. One that is not found is
  // skipped, and its syntax then gets no special treatment.
  cmark_gfm_core_extensions_ensure_registered();
  out->parser = cmark_parser_new(CMARK_OPT_DEFAULT);
  for (const char* name : {"table", "strikethrough", "autolink", "tasklist"}) {
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name)) {
      cmark_parser_attach_syntax_extension(out->parser, ext);
    }
  }
  cmark_parser_feed(out->parser, md.data(), md.size());
  out->doc = cmark_parser_finish(out->parser);
}

std::string htmlEscapeTitle(std::string_view s) {
  std::string out;
  for (char ch : s) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += ch;
    }
  }
  return out;
}

constexpr const char* kNotionPageStyle = R"(body {
  font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif;
  max-width: 800px;
  margin: 0 auto;
  padding: 2rem;
  line-height: 1.6;
  color: #333;
}
h1 { border-bottom: 2px solid #eee; padding-bottom: 0.3em; }
h2 { border-bottom: 1px solid #eee; padding-bottom: 0.3em; }
code { background: #f4f4f4; padding: 2px 6px; border-radius: 3px; font-size: 0.9em; }
pre { background: #f4f4f4; padding: 1rem; border-radius: 6px; overflow-x: auto; }
pre code { background: none; padding: 0; }
blockquote { margin: 0; border-left: 4px solid #ddd; padding-left: 1rem; color: #666; }
table { border-collapse: collapse; width: 100%; }
th, td { border: 1px solid #ddd; padding: 8px 12px; text-align: left; }
th { background: #f8f8f8; }
img { max-width: 100%; border-radius: 4px; }
a { color: #0366d6; text-decoration: none; }
a:hover { text-decoration: underline; }
)";

}  // namespace

// Decodes UTF-8 strictly and encodes it again. A broken sequence becomes U+FFFD, characters below
// U+0020 other than newline, tab and carriage return vanish, and those above U+FFFF become a
// question mark: "Emoji 😀" comes out as "Emoji ?".
std::string sanitizePDFText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto put = [&out](uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  };
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    uint32_t cp = 0;
    size_t len = 0;
    if (c < 0x80) {
      cp = c, len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F, len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F, len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07, len = 4;
    }
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; k++) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok) {
      // Overlong forms, surrogates and values beyond Unicode are invalid.
      static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      // C0 AF decodes to 0x2F, which one byte could hold; that is below the minimum of 0x80 for
      // two bytes, so the sequence is rejected.
      if (cp < kMin[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) ok = false;
    }
    if (!ok) {
      put(0xFFFD);
      // Skips one byte and not the supposed length, so valid text right after a bad byte is kept.
      i += 1;
      continue;
    }
    i += len;
    if (cp < 0x20 && cp != '\n' && cp != '\t' && cp != '\r') continue;
    if (cp > 0xFFFF) {
      out += '?';
      continue;
    }
    put(cp);
  }
  return out;
}

// Also names a font that failed to load; empty when no candidate file exists.
std::string chosenFontFamily() { return renderFonts().tableName; }

std::unique_ptr<pdfCanvas> newRecordingCanvas(std::vector<DrawOp>* ops) {
  return std::make_unique<recordingCanvas>(ops);
}

// Draws the title at 20 points, then walks the document. It asks for no font file itself, so it
// runs on either canvas; unicodeFont must fit the font the canvas was made with.
void drawMarkdown(pdfCanvas& c, std::string_view markdown, std::string_view title, bool unicodeFont) {
  pdfRenderer r(c, unicodeFont);
  r.setFont("B", 20);
  c.MultiCell(0, 12, sanitizePDFText(title), false);
  c.Ln(6);
  r.body();
  parsedMarkdown pm;
  parseMarkdown(markdown, &pm);
  cmark_iter* it = cmark_iter_new(pm.doc);
  cmark_event_type ev;
  while ((ev = cmark_iter_next(it)) != CMARK_EVENT_DONE) {
    cmark_node* n = cmark_iter_get_node(it);
    if (ev == CMARK_EVENT_ENTER) {
      r.enterNode(n);
      // Leaves get no exit event of their own.
      cmark_node_type t = cmark_node_get_type(n);
      if (t == CMARK_NODE_CODE_BLOCK || t == CMARK_NODE_CODE) r.exitNode(n);
    } else if (ev == CMARK_EVENT_EXIT) {
      r.exitNode(n);
    }
  }
  cmark_iter_free(it);
}

base::Result<base::Bytes> RenderMarkdownToPDF(std::string_view markdown, std::string_view title) {
  auto& fonts = renderFonts();
  if (fonts.loadFailed || !fonts.fontMap) {
    return base::Errorf("generate PDF: font %s could not be loaded",
                        fonts.tableName.empty() ? "Helvetica" : fonts.tableName);
  }
  // Taken before the canvas is made and so released after it is destroyed, which keeps the
  // canvas's whole life under the lock.
  std::lock_guard<std::mutex> lock(pdfDrawMutex());
  const bool unicode = !fonts.tableName.empty();
  cairoCanvas c(fonts.fontMap, unicode ? fonts.family : "Helvetica", unicode);
  drawMarkdown(c, markdown, title, unicode);
  auto out = c.Output();
  if (!out.ok()) return base::Error::Wrap("generate PDF", out.error());
  return out;
}

// Like RenderMarkdownToPDF, but the text is taken literally, so # and * show as typed. Blank lines
// are skipped and take no room.
base::Result<base::Bytes> renderPlainTextToPDF(std::string_view text, std::string_view title) {
  auto& fonts = renderFonts();
  if (fonts.loadFailed || !fonts.fontMap) return base::Error("generate PDF: font could not be loaded");
  std::lock_guard<std::mutex> lock(pdfDrawMutex());
  const bool unicode = !fonts.tableName.empty();
  cairoCanvas c(fonts.fontMap, unicode ? fonts.family : "Helvetica", unicode);
  c.SetFont("B", 20);
  c.MultiCell(0, 12, sanitizePDFText(title), false);
  c.Ln(6);
  c.SetFont("", 11);
  size_t pos = 0;
  // The loop also runs at pos == size, where find gives npos and ends it: "a\n" draws one row and
  // stops there.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty()) c.MultiCell(0, 7, sanitizePDFText(line), false);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  auto out = c.Output();
  if (!out.ok()) return base::Error::Wrap("generate PDF", out.error());
  return out;
}

std::string RenderMarkdownToHTML(std::string_view markdown, std::string_view title) {
  parsedMarkdown pm;
  parseMarkdown(markdown, &pm);
  if (!pm.doc) return "<p>Error rendering: markdown parser failed</p>";
  // With the default options cmark leaves raw HTML out of its output. The parser's extension list
  // lets it render tables and the like.
  char* html = cmark_render_html(pm.doc, CMARK_OPT_DEFAULT, cmark_parser_get_syntax_extensions(pm.parser));
  if (!html) return "<p>Error rendering: markdown renderer failed</p>";
  std::string fragment(html);
  free(html);
  const std::string t = htmlEscapeTitle(title);
  std::string page;
  page.reserve(fragment.size() + 2048);
  page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"UTF-8\">\n";
  page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n";
  page += "<title>" + t + "</title>\n<style>\n";
  page += kNotionPageStyle;
  page += "</style>\n</head>\n<body>\n<h1>" + t + "</h1>\n";
  page += fragment;
  page += "</body>\n</html>\n";
  return page;
}

}  // namespace tarnel::notionrender

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARNEL_NOTIONRENDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TARNEL_NOTIONRENDER_ASAN 1
#endif
#ifdef TARNEL_NOTIONRENDER_ASAN
// fontconfig, cairo and pango keep process-wide caches (the font map, its
// faces, the glyph caches) that they never free; the sanitizer build of
// every program that draws a PDF would otherwise fail on them at exit.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer calls this hook by its C name. Each entry matches as a part of the library's
  // name, so libpango without a suffix also covers libpangocairo.
  return "leak:libfontconfig.so\nleak:libcairo.so\nleak:libpango\nleak:libharfbuzz.so\nleak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\nleak:libfreetype.so\n";
}
#endif
