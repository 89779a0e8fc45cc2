// notion_bench: one first SyncToDir of a 2,000-page workspace served by the
// fake Notion, in pages per second, as a ratio to the fake's own rate: the
// same requests (the search pages, then each page's children) sent by a
// plain loop of the same client without parsing or writing. Then the
// unchanged second run, whose requests must stay at one search per 100
// items at most and no block request.
#include <cstdio>
#include <filesystem>

#include "bench/bench_targets.h"
#include "pkg/base/json.h"
#include "pkg/base/testing/testing.h"
#include "pkg/infra/datasync/notion.h"
#include "tests/fixtures/notion_fake.h"

using namespace tarnel;

int main() {
  ::setenv("TARNEL_NOTION_FILE_HOSTS", "/files/", 1);
  fixtures::NotionSeedOptions o;
  o.pages = 2000;
  o.databases = 5;
  o.rowsPerDatabase = 20;
  o.depth = 1;  // one children request per page
  o.attachments = 0;
  auto fake = fixtures::StartNotionFake(fixtures::GenerateNotionWorkspace(o));
  if (!fake.ok()) {
    std::fprintf(stderr, "notion fake: %s\n", fake.error().message().c_str());
    return 1;
  }
  auto& f = **fake;
  base::testing::TempDir dir("notion-bench");
  auto deps = [&] {
    datasync::NotionSyncerDeps d;
    d.accessToken = f.token();
    d.sourceID = 1;
    d.apiURL = f.base();
    d.httpClient = datasync::newNotionHTTPClient(std::chrono::seconds(30), false, {}, f.base());
    d.downloadClient = datasync::newNotionHTTPClient(std::chrono::minutes(30), true, {}, f.base());
    d.cacheDir = dir.path().string();
    return d;
  };
  const auto ctx = base::Context::Background();

  // The plain loop: the search pages by their cursors, then each page's
  // children, bodies dropped.
  const auto pages = f.Pages();
  const int items = static_cast<int>(pages.size()) + o.databases;
  auto plainClient = datasync::newNotionHTTPClient(std::chrono::seconds(30), false, {}, f.base());
  auto send = [&](const std::string& method, const std::string& path, const std::string& body) {
    httpclient::Request r;
    r.method = method;
    r.url = f.base() + path;
    r.body = body;
    r.headers = {{"Authorization", "Bearer " + f.token()}, {"Notion-Version", datasync::kNotionVersion}};
    if (!body.empty()) r.headers.emplace_back("Content-Type", "application/json");
    auto resp = plainClient->Do(ctx, r, datasync::kNotionAPIBodyLimit);
    return resp.ok() && resp->status == 200;
  };
  const auto p0 = std::chrono::steady_clock::now();
  for (int at = 0; at < items; at += 100) {
    send("POST", "/v1/search",
         at == 0 ? R"({"page_size":100})" : R"({"page_size":100,"start_cursor":")" + std::to_string(at) + "\"}");
  }
  for (const auto& [id, title] : pages) {
    std::string plain = id;
    std::erase(plain, '-');
    send("GET", "/v1/blocks/" + plain + "/children?page_size=100", "");
  }
  const double plainSecs = bench::Seconds(p0, std::chrono::steady_clock::now());

  const std::string root = (dir.path() / "virtual" / "1").string();
  f.ResetCounts();
  const auto s0 = std::chrono::steady_clock::now();
  datasync::NotionSyncer first(deps());
  auto r = first.SyncToDir(ctx, {}, root, {}, nullptr);
  const double syncSecs = bench::Seconds(s0, std::chrono::steady_clock::now());
  if (!r.ok() || r->count != static_cast<int>(pages.size())) {
    std::fprintf(stderr, "first run: %s\n", r.ok() ? "wrong count" : r.error().message().c_str());
    return 1;
  }
  const double syncRate = pages.size() / syncSecs, plainRate = pages.size() / plainSecs;
  std::printf("first run: %zu pages in %.2f s (%.0f pages/s); plain loop %.2f s (%.0f pages/s)\n", pages.size(),
              syncSecs, syncRate, plainSecs, plainRate);
  bench::Target("notion_sync_vs_fake", syncRate / plainRate, 0.5, false);

  f.ResetCounts();
  datasync::NotionSyncer second(deps());
  auto again = second.SyncToDir(ctx, base::Now().Add(-std::chrono::seconds(300)), root, {}, nullptr);
  if (!again.ok()) {
    std::fprintf(stderr, "second run: %s\n", again.error().message().c_str());
    return 1;
  }
  const int requests = static_cast<int>(f.Requests().size());
  const int blocks = f.Count("/v1/blocks/");
  std::printf("second run: %d requests, %d block requests, %d written\n", requests, blocks, again->count);
  bench::Target("notion_rerun_requests", blocks > 0 ? 1e9 : requests, 21);
  return bench::misses > 0 ? 1 : 0;
}
