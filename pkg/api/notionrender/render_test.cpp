/*
 * Checks the Markdown renderer at three depths. The layout tests run the drawing walk on a
 * recording canvas and compare the operations in the order they were made, so they need neither
 * fonts nor a PDF reader. The HTML test searches the returned page for text that must or must not
 * be there. The last test writes real PDF files to a temporary folder and reads them back with
 * command-line tools run in a child process; where text extraction yields nothing, it is skipped.
 */
#include "pkg/api/notionrender/render.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "pkg/base/testing/testing.h"

namespace tarnel::notionrender {
namespace {

// The operations start with those of the title, so the first "multicell" is the title and the
// document's own text begins at index 1.
std::vector<DrawOp> drawn(std::string_view md, std::string_view title = "T", bool unicode = false) {
  std::vector<DrawOp> ops;
  auto c = newRecordingCanvas(&ops);
  drawMarkdown(*c, md, title, unicode);
  return ops;
}

// Returns copies in drawing order, so a caller may pass the temporary result of drawn() directly.
std::vector<DrawOp> cellsOf(const std::vector<DrawOp>& ops, const std::string& kind) {
  std::vector<DrawOp> out;
  for (const auto& o : ops)
    if (o.op == kind) out.push_back(o);
  return out;
}

// The output of a program run on a file (poppler-utils).
std::string runTool(const std::vector<std::string>& argv) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return "";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipefd[1], 1);
    close(pipefd[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // execvp finds the end of the argument list by this null pointer.
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached when execvp fails, for instance because the tool is absent. The parent then reads
    // end of file at once and returns "". _exit leaves without running the exit handlers or
    // flushing the stream buffers copied from the test process.
    _exit(127);
  }
  // While the parent holds its own write end open, read never reports end of file and the loop
  // below would hang.
  close(pipefd[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  close(pipefd[0]);
  int status = 0;
  // Waiting comes after the pipe is drained: a child with more output than the pipe holds would
  // block in write and never exit.
  waitpid(pid, &status, 0);
  return out;
}

TEST(NotionRender, SanitizeText) {
  // The control character case is joined from two literals because "\x1fb" would be read as one
  // longer hex escape.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"a\tb\nc\rd", "a\tb\nc\rd"},
      {std::string("a\x01\x1f") + "b", "ab"},
      {"smile 😀!", "smile ?!"},
      {"你好", "你好"},
      {"bad\xff", "bad\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizePDFText(c.in), c.want) << c.in;
}

TEST(NotionRender, TitleAndHeadingSpacing) {
  auto ops = drawn("# One\n\n###### Six\n");
  // Title: bold 20 in a 12 mm cell, then 6 mm and the body font.
  ASSERT_GE(ops.size(), 4u);
  EXPECT_EQ(ops[0].op, "font");
  EXPECT_EQ(ops[0].style, "B");
  EXPECT_EQ(ops[0].size, 20);
  EXPECT_EQ(ops[1].op, "multicell");
  EXPECT_EQ(ops[1].h, 12);
  EXPECT_EQ(ops[2].op, "ln");
  EXPECT_EQ(ops[2].h, 6);
  std::vector<double> headingGaps;
  // Starts past the title's own gap at index 2. A gap counts when a bold font follows it directly:
  // level 1 gives 6 mm, level 6 gives 1 mm.
  for (size_t i = 3; i + 1 < ops.size(); i++)
    if (ops[i].op == "ln" && ops[i + 1].op == "font" && ops[i + 1].style == "B") headingGaps.push_back(ops[i].h);
  EXPECT_EQ(headingGaps, (std::vector<double>{6, 1}));
  // With a Unicode font bold is drawn regular.
  auto uops = drawn("**b**", "T", true);
  for (const auto& o : uops)
    if (o.op == "font") EXPECT_EQ(o.style, "");
}

TEST(NotionRender, ListPrefixesPerDepth) {
  auto ops = drawn("- one\n  - two\n    - three\n      - four\n\n1. first\n");
  std::vector<std::string> texts;
  for (const auto& o : cellsOf(ops, "multicell")) texts.push_back(o.text);
  // The title plus five items. Each level indents by four spaces, and the three bullets repeat, so
  // depth four is back at "•" after 12 spaces.
  ASSERT_EQ(texts.size(), 6u);
  EXPECT_EQ(texts[1], "• one");
  EXPECT_EQ(texts[2], "    ◦ two");
  EXPECT_EQ(texts[3], "        ▪ three");
  EXPECT_EQ(texts[4], "            • four");
  EXPECT_EQ(texts[5], "first");  // ordered items get no number
}

TEST(NotionRender, TableWidthsAndHeader) {
  auto ops = drawn("| a | b | c |\n|:-|:-:|-:|\n| 1 | 2 | 3 |\n");
  auto cells = cellsOf(ops, "cell");
  ASSERT_EQ(cells.size(), 6u);
  // A4 is 210 mm wide; less two margins of 20 mm that leaves 170, and 170 / 3 = 56.67.
  for (const auto& c : cells) EXPECT_NEAR(c.w, 56.67, 0.01);
  // Cells come row by row: 0 to 2 are the header, 3 to 5 the body.
  EXPECT_TRUE(cells[0].fill);
  EXPECT_FALSE(cells[3].fill);
  EXPECT_EQ(cells[3].align, 'L');
  EXPECT_EQ(cells[4].align, 'C');
  EXPECT_EQ(cells[5].align, 'R');
  EXPECT_EQ(cells[0].text, "a");
  // The header font is bold 9 on 240 grey, the body plain 9.
  bool sawHeaderFont = false, sawHeaderFill = false;
  // Stops at the first cell, so the font and fill must be set before the header is drawn.
  for (size_t i = 0; i < ops.size() && ops[i].op != "cell"; i++) {
    if (ops[i].op == "font" && ops[i].style == "B" && ops[i].size == 9) sawHeaderFont = true;
    if (ops[i].op == "fill" && ops[i].r == 240) sawHeaderFill = true;
  }
  EXPECT_TRUE(sawHeaderFont && sawHeaderFill);
  // No text run of the table is drawn outside its cells.
  EXPECT_EQ(cellsOf(ops, "multicell").size(), 1u);
}

TEST(NotionRender, CodeAndQuoteBands) {
  auto ops = drawn("```\nx = 1\ny\n```\n\n> quoted *em*\n");
  auto mc = cellsOf(ops, "multicell");
  // The title, two code lines, and the quote split in two where the emphasis starts.
  ASSERT_EQ(mc.size(), 5u);
  EXPECT_EQ(mc[1].text, "  x = 1");
  EXPECT_EQ(mc[1].h, 5);
  EXPECT_TRUE(mc[1].fill);
  EXPECT_EQ(mc[2].text, "  y");
  EXPECT_EQ(mc[3].text, "  quoted ");
  EXPECT_TRUE(mc[3].fill);
  EXPECT_EQ(mc[4].text, "em");  // inside emphasis: no band
  EXPECT_FALSE(mc[4].fill);
  // A thematic break draws a 170 mm line.
  auto lines = cellsOf(drawn("a\n\n---\n"), "line");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].w, 170);
}

TEST(NotionRender, HTMLPage) {
  auto html =
      RenderMarkdownToHTML("# x\n\n<script>alert(1)</script>\n\n[a](javascript:alert(1)) & <b>\n", "A <b> & \"q\"");
  EXPECT_NE(html.find("<title>A &lt;b&gt; &amp; &#34;q&#34;</title>"), std::string::npos);
  EXPECT_NE(html.find("<h1>A &lt;b&gt; &amp; &#34;q&#34;</h1>"), std::string::npos);
  EXPECT_NE(html.find("<!-- raw HTML omitted -->"), std::string::npos);
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  EXPECT_EQ(html.find("javascript:"), std::string::npos);
  EXPECT_NE(html.find("max-width: 800px"), std::string::npos);
  EXPECT_NE(html.find("<html lang=\"en\">"), std::string::npos);
  auto table = RenderMarkdownToHTML("| a |\n|---|\n| ~~s~~ |\n", "t");
  EXPECT_NE(table.find("<table>"), std::string::npos);
  EXPECT_NE(table.find("<del>s</del>"), std::string::npos);
  // Without Markdown the title heading is followed directly by the end of the body.
  auto empty = RenderMarkdownToHTML("", "e");
  EXPECT_NE(empty.find("<h1>e</h1>\n</body>"), std::string::npos);
}

TEST(NotionRender, PDFTextAndFonts) {
  auto pdf = RenderMarkdownToPDF("你好 world 😀\n\n- item\n\n| h |\n|---|\n| v |\n", "计划 Plan");
  ASSERT_TRUE(pdf.ok()) << pdf.error().message();
  ASSERT_GT(pdf->size(), 100u);
  EXPECT_EQ(std::string(pdf->begin(), pdf->begin() + 5), "%PDF-");
  base::testing::TempDir dir;
  auto path = (dir.path() / "p.pdf").string();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(pdf->data()), std::streamsize(pdf->size()));
  auto text = runTool({"pdftotext", path, "-"});
  if (text.empty()) GTEST_SKIP() << "pdftotext not installed";
  EXPECT_NE(text.find("Plan"), std::string::npos) << text;
  // Extraction may put spaces between runs of different fonts, so phrases are compared with spaces
  // removed.
  std::string squeezed;
  for (char ch : text)
    if (ch != ' ') squeezed += ch;
  EXPECT_NE(squeezed.find("world?"), std::string::npos) << text;
  // Without a font from the table, the Chinese glyphs depend on what fontconfig offers, so they
  // are not checked.
  if (!chosenFontFamily().empty()) {
    EXPECT_NE(text.find("计划"), std::string::npos) << text;
    EXPECT_NE(squeezed.find("你好world"), std::string::npos) << text;
    auto fonts = runTool({"pdffonts", path});
    EXPECT_NE(fonts.find(" yes "), std::string::npos) << fonts;  // embedded
  }
  // Many pages break at the bottom margin.
  std::string longText;
  // The blank line makes each entry a paragraph of its own; single line breaks would join them
  // into one.
  for (int i = 0; i < 200; i++) longText += "line " + std::to_string(i) + "\n\n";
  auto big = RenderMarkdownToPDF(longText, "long");
  ASSERT_TRUE(big.ok());
  auto bigPath = (dir.path() / "big.pdf").string();
  std::ofstream(bigPath, std::ios::binary)
      .write(reinterpret_cast<const char*>(big->data()), std::streamsize(big->size()));
  auto info = runTool({"pdfinfo", bigPath});
  // The newline in the pattern limits it to a count of exactly 1; "12" would not match.
  EXPECT_EQ(info.find("Pages:          1\n"), std::string::npos) << info;
  // Finding the last entry shows that text is still drawn after the page breaks.
  EXPECT_NE(runTool({"pdftotext", bigPath, "-"}).find("line 199"), std::string::npos);
}

}  // namespace
}  // namespace tarnel::notionrender
