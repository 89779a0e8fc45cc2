// Markdown of one Notion page as a PDF document or a stand-alone HTML page.
//
// Both entry points parse with cmark-gfm and its table, strikethrough,
// autolink and tasklist extensions. The HTML side uses the parser's own
// renderer in its safe mode (raw HTML omitted, script addresses dropped).
// The PDF side walks the parsed tree and draws through pdfCanvas, a small
// layer over cairo's PDF surface and pango: A4 in millimetres, margins of
// 20 mm, a page break at the bottom margin, full-width wrapping cells,
// bordered single-line cells, lines and colours.
//
// Unicode text is drawn in the first font of a fixed table of candidate
// files that exists on this machine (probed once per process); without one,
// fontconfig's match for "Helvetica" stands in. Both entry points may run
// on many tasks at once; PDF drawing is serialised, since the font map is
// shared.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/bytes.h"
#include "pkg/base/error.h"

namespace tarnel::notionrender {

// The bytes of a PDF document, or "generate PDF: <cause>".
base::Result<base::Bytes> RenderMarkdownToPDF(std::string_view markdown, std::string_view title);
// The text of an HTML5 page; never fails ("<p>Error rendering: %s</p>"
// when the Markdown cannot be converted).
std::string RenderMarkdownToHTML(std::string_view markdown, std::string_view title);

// The same document set-up, fonts and page breaks with the text drawn as
// plain lines, one wrapping cell each, without Markdown: the baseline of the
// renderer's benchmark.
base::Result<base::Bytes> renderPlainTextToPDF(std::string_view text, std::string_view title);

// Text as the PDF draws it: invalid UTF-8 becomes U+FFFD, control
// characters other than tab, line feed and carriage return vanish, and
// characters beyond U+FFFF (emoji) become "?".
std::string sanitizePDFText(std::string_view s);

// The family of the chosen Unicode font ("" when none of the table's files
// exists), probed on the first call of the process.
std::string chosenFontFamily();

// The drawing layer of the PDF walk. Lengths in millimetres, font sizes in
// points, colours 0..255. One canvas draws one document on one task.
class pdfCanvas {
 public:
  virtual ~pdfCanvas() = default;
  // style: "", "B", "I" or "BI".
  virtual void SetFont(const std::string& style, double size) = 0;
  virtual void SetFillColor(int r, int g, int b) = 0;
  virtual void SetDrawColor(int r, int g, int b) = 0;
  // A wrapping cell of full width (w 0) at the current point, each line h
  // high, left aligned, no border; the point moves below it to the left
  // margin.
  virtual void MultiCell(double w, double h, const std::string& text, bool fill) = 0;
  // A single-line cell with a full border; align 'L', 'C' or 'R'; the
  // point moves to its right.
  virtual void Cell(double w, double h, const std::string& text, char align, bool fill) = 0;
  virtual void Line(double x1, double y1, double x2, double y2) = 0;
  // To the left margin, h down.
  virtual void Ln(double h) = 0;
  virtual double X() const = 0;
  virtual double Y() const = 0;
};

// One recorded drawing operation (the test seam of the PDF walk).
struct DrawOp {
  std::string op;  // "font", "fill", "draw", "multicell", "cell", "line", "ln"
  std::string text;
  std::string style;
  double size = 0, w = 0, h = 0, x = 0, y = 0;
  char align = 0;
  bool fill = false;
  int r = 0, g = 0, b = 0;
};

// A canvas that records what it is asked to draw.
std::unique_ptr<pdfCanvas> newRecordingCanvas(std::vector<DrawOp>* ops);

// The walk of RenderMarkdownToPDF after the document is set up: the
// title, then every node. unicodeFont: bold and italic are drawn regular.
void drawMarkdown(pdfCanvas& c, std::string_view markdown, std::string_view title, bool unicodeFont);

}  // namespace tarnel::notionrender
