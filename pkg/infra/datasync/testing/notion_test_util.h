// Shared fixtures of the Notion sync tests: a fake Notion on 127.0.0.1, a
// data directory, syncers pointed at the fake, and helpers over the tree.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "pkg/base/json.h"
#include "pkg/base/testing/testing.h"
#include "pkg/infra/datasync/notion.h"
#include "tests/fixtures/notion_fake.h"

namespace tarnel::datasync::testing {

// The fake's file URLs count as the file store's in every test process;
// set before the hosts are first read.
inline const bool kNotionFileHostsSet = [] {
  ::setenv("TARNEL_NOTION_FILE_HOSTS", "/files/", 1);
  // The value itself means nothing; the variable exists to run setenv during static
  // initialisation. Being inline, it is initialised once per program, however many test files
  // include the header.
  return true;
}();

// A missing file reads as an empty string, so a test that must tell the two apart has to check for
// existence as well.
inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every regular file below root, relative, sorted.
inline std::vector<std::string> TreeFiles(const std::filesystem::path& root) {
  std::vector<std::string> out;
  // A missing root sets ec and gives an empty list instead of throwing.
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file()) out.push_back(std::filesystem::relative(it->path(), root).string());
  }
  // Directory iteration has no fixed order, so sorting is what lets tests compare whole lists.
  std::sort(out.begin(), out.end());
  return out;
}

// A page item as search returns it.
inline base::Json PageItem(const std::string& id, const std::string& title, const base::Json& parent,
                           const std::string& edited = "2026-03-01T10:00:00.000Z") {
  // The title sits in a property of type "title", where extractTitleFromProperties() looks for it.
  // created_time is fixed and matters only when a test passes an edited value that does not parse.
  return {{"object", "page"},
          {"id", id},
          {"created_time", "2026-01-01T00:00:00.000Z"},
          {"last_edited_time", edited},
          {"in_trash", false},
          {"parent", parent},
          {"properties", {{"title", {{"type", "title"}, {"title", {{{"plain_text", title}}}}}}}},
          {"url", "https://www.notion.so/x"}};
}

// Carries no parent id, so the item ends up at the top level of the tree.
inline base::Json Workspace() { return {{"type", "workspace"}, {"workspace", true}}; }
// The type doubles as the key that holds the id, which is how parseParentID() finds it.
inline base::Json UnderPage(const std::string& id) { return {{"type", "page_id"}, {"page_id", id}}; }

inline base::Json Paragraph(const std::string& id, const std::string& text) {
  return {{"object", "block"},
          {"id", id},
          {"type", "paragraph"},
          {"has_children", false},
          {"paragraph", {{"rich_text", {{{"plain_text", text}}}}}}};
}

inline base::Json MediaBlock(const std::string& id, const std::string& type, const std::string& url,
                             bool notionHosted = true) {
  // The same URL goes under "file" or "external", depending on who is said to host it.
  base::Json media = notionHosted ? base::Json{{"type", "file"}, {"file", {{"url", url}}}}
                                  : base::Json{{"type", "external"}, {"external", {{"url", url}}}};
  if (type == "file") media["name"] = "doc";
  // The media object sits under a key named after the block's type. A Notion-hosted block of type
  // "file" therefore has its URL at file.file.url.
  return {{"object", "block"}, {"id", id}, {"type", type}, {"has_children", false}, {type, media}};
}

class NotionFakeTest : public ::testing::Test {
 protected:
  // Starts with an empty seed; a test that needs content can call start() again with its own.
  void SetUp() override { start(base::Json::object()); }

  void start(const base::Json& seed) {
    auto f = fixtures::StartNotionFake(seed);
    ASSERT_TRUE(f.ok()) << f.error().message();
    // Replaces any earlier fake, so clients and syncers built before this still point at the old
    // address and must be made anew.
    fake = std::move(*f);
    root = dir.path() / "virtual" / "1";
  }

  // Both clients get the fake's address as their API URL. That is what lets the download client
  // fetch from it: plain http and a loopback address are accepted only for the API origin.
  NotionSyncerDeps deps(int64_t sourceID = 1) {
    NotionSyncerDeps d;
    d.accessToken = fake->token();
    d.sourceID = sourceID;
    d.httpClient = newNotionHTTPClient(std::chrono::seconds(30), false, {}, fake->base());
    d.downloadClient = newNotionHTTPClient(std::chrono::minutes(30), true, {}, fake->base());
    d.cacheDir = dir.path().string();
    d.apiURL = fake->base();
    d.clock = clock;
    return d;
  }

  // Every call makes a new syncer with new clients, so only what is on disk, in the fake or in
  // process-wide tables carries over between runs.
  std::unique_ptr<NotionSyncer> syncer(int64_t sourceID = 1) { return std::make_unique<NotionSyncer>(deps(sourceID)); }

  // One SyncToDir run of a fresh syncer.
  NotionRunResult runToDir(base::Time since = {}, const std::vector<std::string>& retry = {}) {
    auto r = syncer()->SyncToDir(base::Context::Background(), since, root.string(), retry, nullptr);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    // ASSERT cannot be used in a function that returns a value, so a failed run is reported above
    // and an empty result is returned.
    return r.ok() ? *r : NotionRunResult{};
  }

  base::testing::TempDir dir{"notion-test"};
  std::filesystem::path root;
  std::unique_ptr<fixtures::NotionFake> fake;
  // deps() copies this pointer, so a test that wants another clock must set it before building a
  // syncer.
  std::shared_ptr<base::Clock> clock = base::SystemClock();
};

}  // namespace tarnel::datasync::testing
