// notion_render_bench: a 2,000-page workspace synced from the fake Notion
// into a live folder, then exported through the export endpoint as
// Markdown and as HTML, each against writing the same bytes under the same
// names with plain writes; and PDF rendering of the pages' Markdown against
// pango laying the same plain text into the same A4 pages with the same
// fonts. Prints pages per second for each form.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "bench/bench_targets.h"
#include "bench/notion_bench_util.h"
#include "pkg/api/http/types.h"
#include "pkg/api/notion/notion_endpoints.h"
#include "pkg/api/notionrender/render.h"
#include "pkg/base/json.h"
#include "pkg/base/testing/testing.h"
#include "pkg/infra/datasync/notion.h"
#include "pkg/infra/datasync/notion_service.h"
#include "tests/fixtures/notion_fake.h"

using namespace tarnel;
namespace fs = std::filesystem;

namespace {

// Loads the whole tree into memory, keyed by path relative to root, so that plainWrite can later
// reproduce the same names and bytes without timing any reads. The map is sorted by path, so a
// walk over it does not depend on the order in which the file system lists entries.
std::map<std::string, std::string> readTree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    out[fs::relative(e.path(), root).string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

// The time covers creating the folders as well as writing the files. Each stream is a temporary
// that closes at the end of its statement, so the flush to the kernel falls inside the clock, but
// nothing is forced to disk.
double plainWrite(const std::map<std::string, std::string>& files, const fs::path& root) {
  const auto t0 = std::chrono::steady_clock::now();
  for (const auto& [rel, data] : files) {
    const auto p = root / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(data.data(), std::streamsize(data.size()));
  }
  return bench::Seconds(t0, std::chrono::steady_clock::now());
}

}  // namespace

int main() {
  auto fake = bench::StartNotionBenchFake(bench::NotionBenchSeed());
  if (!fake) return 1;
  base::testing::TempDir dir("notion-render-bench");
  // The service works over files below dir, which is declared earlier and so is removed only after
  // the service and the endpoints are gone.
  auto notionSvc = bench::SyncNotionBenchSource(*fake, dir.path().string());
  if (!notionSvc) return 1;
  api::NotionDeps deps;
  deps.notion = notionSvc;
  api::NotionEndpoints ep(std::move(deps));

  // Calls the handler directly with a recording writer, so no socket or server is timed. The clock
  // stops before the answer is parsed; a body that does not parse, or has no "exported" field,
  // gives a count of 0.
  auto exportAs = [&](const std::string& format, const fs::path& dest, int* exported) {
    api::http::Request req = api::http::NewRequest(
        "POST", "/api/v1/notion/export",
        base::JsonEncode(base::Json{{"source_id", 1}, {"format", format}, {"dest_path", dest.string()}}));
    api::http::RecordingWriter w;
    const auto t0 = std::chrono::steady_clock::now();
    ep.handleNotionExport(w, req);
    const double secs = bench::Seconds(t0, std::chrono::steady_clock::now());
    auto j = base::JsonParse(w.body());
    *exported = j.ok() ? j->value("exported", 0) : 0;
    if (w.status() != 200) std::fprintf(stderr, "export %s: %d %s\n", format.c_str(), w.status(), w.body().c_str());
    return secs;
  };

  for (auto [format, target, limit] :
       {std::tuple{"markdown", "notion_export_md", 3.0}, std::tuple{"html", "notion_export_html", 4.0}}) {
    int exported = 0;
    const auto out = dir.path() / (std::string("export-") + format);
    const double secs = exportAs(format, out, &exported);
    // The export is read back after its clock has stopped, and the plain writes then start from
    // memory. With an export of 0.6 s and plain writes of 0.2 s the ratio is 3.0, right at the
    // Markdown limit.
    const auto files = readTree(out);
    const double plain = plainWrite(files, dir.path() / (std::string("plain-") + format));
    std::printf("export %s: %d pages in %.2f s (%.0f pages/s); plain writes %.3f s\n", format, exported, secs,
                exported / secs, plain);
    bench::Target(target, secs / plain, limit);
  }

  // PDF: the Markdown of the first 200 exported pages.
  std::vector<std::pair<std::string, std::string>> mds;
  // Needs the folder left by the Markdown pass of the loop above. Path order makes the choice of
  // 200 repeatable for the same tree, and the file name without its extension serves as the title.
  for (const auto& [rel, data] : readTree(dir.path() / "export-markdown")) {
    if (mds.size() >= 200) break;
    mds.emplace_back(fs::path(rel).stem().string(), data);
  }
  // Both renderers get the same texts and titles in the same order. Their results are dropped,
  // since only the time counts.
  const auto p0 = std::chrono::steady_clock::now();
  for (const auto& [title, md] : mds) (void)notionrender::RenderMarkdownToPDF(md, title);
  const double pdfSecs = bench::Seconds(p0, std::chrono::steady_clock::now());
  const auto q0 = std::chrono::steady_clock::now();
  for (const auto& [title, md] : mds) (void)notionrender::renderPlainTextToPDF(md, title);
  const double plainSecs = bench::Seconds(q0, std::chrono::steady_clock::now());
  // The rates count exported Markdown files, not the sheets of the PDFs made from them.
  std::printf("pdf: %zu pages in %.2f s (%.0f pages/s); plain text %.2f s (%.0f pages/s); font %s\n", mds.size(),
              pdfSecs, mds.size() / pdfSecs, plainSecs, mds.size() / plainSecs,
              notionrender::chosenFontFamily().empty() ? "Helvetica" : notionrender::chosenFontFamily().c_str());
  bench::Target("notion_pdf_overhead", pdfSecs / plainSecs, 2);
  return bench::misses > 0 ? 1 : 0;
}
