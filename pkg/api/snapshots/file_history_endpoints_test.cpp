/*
 * Sends requests through the file history routes and checks the answers against snapshots the
 * tests make themselves. A test writes files with Put, captures them with Backup, and uses the
 * time Backup returns, in microseconds, to name the snapshot and derive the expected times. Order
 * matters: a file written after a Backup is missing from that snapshot or stands there with its
 * older content. The restore test goes further: it waits for the task the route started and then
 * reads the written file.
 */
#include "pkg/api/snapshots/file_history_endpoints.h"

#include <gtest/gtest.h>

#include <fstream>

#include "pkg/api/testing/snapshot_routes_test_util.h"
#include "pkg/base/bytes.h"
#include "pkg/base/sha256.h"
#include "pkg/base/testing.h"

namespace tarnel::api {
namespace {

using base::Json;
using testing::Answer;
using testing::ErrorCode;

class FileHistoryRoutesTest : public testing::SnapshotRoutesFixture {
 protected:
  // Bad base64 becomes a marker text, so the caller's comparison fails and prints it.
  std::string Decoded(const Answer& a) {
    auto b = base::Base64Decode(a.json.value("content", ""));
    return b.ok() ? std::string(b->begin(), b->end()) : "<bad base64>";
  }
  // Holds the reader's own mutex while counting. The count covers all reads so far in the test, so
  // only the difference between two calls says anything about one request.
  size_t Reads() {
    std::lock_guard lk(env.reader->mu);
    return env.reader->readRepos.size();
  }
};

TEST_F(FileHistoryRoutesTest, RequiredParametersAreChecked) {
  for (std::string route : {"/api/v1/history", "/api/v1/history/content", "/api/v1/history/diff"}) {
    // A source_id of 0 is refused with the same message as a missing one, so zero can never name a
    // source here.
    for (std::string query : {"?path=a.txt", "?source_id=1", "?source_id=0&path=a.txt", ""}) {
      auto a = Get(route + query);
      EXPECT_EQ(a.status, 400) << route << query;
      EXPECT_EQ(a.json["error"]["message"], "source_id and path are required") << route << query;
    }
  }
  // A folder listing needs no path, so the message names source_id alone.
  auto files = Get("/api/v1/files?dir=x");
  EXPECT_EQ(files.status, 400);
  EXPECT_EQ(files.json["error"]["message"], "source_id is required");
}

TEST_F(FileHistoryRoutesTest, HistoryListsVersionsNewestFirstInMilliseconds) {
  Put("doc.txt", "one");
  int64_t t1 = Backup();
  Put("doc.txt", "two, longer");
  int64_t t2 = Backup();

  auto a = Get(Q("/api/v1/history", "path=doc.txt"));
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(a.json.size(), 2u) << a.body;
  // Each content lived in just one snapshot, so first_seen and last_seen agree. Backup's
  // microseconds are divided by 1000 because this route answers in milliseconds.
  EXPECT_EQ(a.json[0]["first_seen"], t2 / 1000);
  EXPECT_EQ(a.json[0]["last_seen"], t2 / 1000);
  EXPECT_EQ(a.json[0]["content_hash"], base::Sha256Hex(std::string("two, longer")));
  // "two, longer" has 11 bytes and "one" has 3, so the newer version grew by 11 - 3 = 8.
  EXPECT_EQ(a.json[0]["size_delta"], 8);
  EXPECT_EQ(a.json[1]["first_seen"], t1 / 1000);
  EXPECT_EQ(a.json[1]["size"], 3);

  // A path that no snapshot holds is an empty history, not an error: 200 with [], and not null.
  auto never = Get(Q("/api/v1/history", "path=never-there.txt"));
  ASSERT_EQ(never.status, 200) << never.body;
  EXPECT_EQ(never.json, Json::array());
}

TEST_F(FileHistoryRoutesTest, ContentAnswersTheVersionInMillisecondsOrMicroseconds) {
  Put("notes/a.txt", "hello inline");
  int64_t t = Backup();
  // Both numbers name the same snapshot, and snapshot_time comes back in milliseconds whichever
  // unit was asked with.
  for (int64_t given : {t, t / 1000}) {
    SCOPED_TRACE(given);
    auto a = Get(Q("/api/v1/history/content", "path=notes/a.txt&snapshot=" + std::to_string(given)));
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json["snapshot_time"], t / 1000);
    EXPECT_EQ(a.json["path"], "notes/a.txt");
    EXPECT_EQ(a.json["size"], 12);
    EXPECT_EQ(a.json["hash"], base::Sha256Hex(std::string("hello inline")));
    EXPECT_EQ(Decoded(a), "hello inline");
  }
  // With from_manifest=true the content is the same but the hash is empty, so a client cannot
  // compare versions by it.
  auto direct = Get(Q("/api/v1/history/content", "from_manifest=true&path=notes/a.txt&snapshot=" + std::to_string(t)));
  ASSERT_EQ(direct.status, 200) << direct.body;
  EXPECT_EQ(direct.json["hash"], "");
  EXPECT_EQ(Decoded(direct), "hello inline");

  // The message tells which lookup missed: the one with from_manifest=true words it differently.
  // The last case asks one microsecond after a real snapshot and must miss, since the time is not
  // moved to the nearest snapshot.
  struct Miss {
    std::string query;
    std::string message;
  } misses[] = {
      {"from_manifest=true&path=nope.txt&snapshot=" + std::to_string(t), "File not found in snapshot"},
      {"path=nope.txt&snapshot=" + std::to_string(t), "file version not found"},
      // Only manifest entries match: a path leaving the snapshot finds nothing.
      {"path=../../etc/passwd&snapshot=" + std::to_string(t), "file version not found"},
      {"path=notes/a.txt&snapshot=" + std::to_string(t + 1), "file version not found"},
  };
  for (const auto& m : misses) {
    auto a = Get(Q("/api/v1/history/content", m.query));
    EXPECT_EQ(a.status, 404) << m.query << " " << a.body;
    EXPECT_EQ(a.json["error"]["message"], m.message) << m.query;
  }
}

TEST_F(FileHistoryRoutesTest, InlineContentStopsAtTenMiBByTheListedSize) {
  Put("exact.bin", std::string(kMaxInlineContent, 'x'));
  Put("over.bin", std::string(kMaxInlineContent + 1, 'y'));
  int64_t t = Backup();
  // Confirms the size on disk and in the manifest first, so that a setup fault is not mistaken for
  // a wrong limit. The limit is inclusive: 10485760 bytes are answered, 10485761 are refused.
  ASSERT_EQ(std::filesystem::file_size(src / "exact.bin"), uint64_t(kMaxInlineContent));
  auto listed = snapshots->GetFileEntry(env.ctx, sourceID, repo, t, "exact.bin");
  ASSERT_TRUE(listed.ok() && listed->has_value());
  ASSERT_EQ((*listed)->Size, kMaxInlineContent);
  for (std::string extra : {"", "from_manifest=true&"}) {
    SCOPED_TRACE(extra);
    auto exact = Get(Q("/api/v1/history/content", extra + "path=exact.bin&snapshot=" + std::to_string(t)));
    // Only the start of the body is printed on failure, as the base64 of 10 MiB runs to about 14
    // million characters.
    ASSERT_EQ(exact.status, 200) << exact.body.substr(0, 200);
    EXPECT_EQ(exact.json["size"], kMaxInlineContent);

    // Taken after the exact.bin request, which may read content itself, so that the comparison
    // below covers the refused request alone.
    const size_t before = Reads();
    auto over = Get(Q("/api/v1/history/content", extra + "path=over.bin&snapshot=" + std::to_string(t)));
    EXPECT_EQ(over.status, 413) << over.body;
    EXPECT_EQ(ErrorCode(over), "too_large");
    EXPECT_EQ(over.json["error"]["message"], "file too large for inline content (max 10MB)");
    EXPECT_EQ(Reads(), before) << "refused by the manifest's size, without reading the content";
  }
}

TEST_F(FileHistoryRoutesTest, DiffComparesTwoSnapshots) {
  Put("same.txt", "constant");
  Put("edit.txt", "short");
  int64_t t1 = Backup();
  Put("edit.txt", "much longer text");
  Put("late.txt", "only in the second");
  int64_t t2 = Backup();
  // edit.txt goes from 5 bytes ("short") to 16 ("much longer text"), a delta of 11. late.txt
  // exists only in the second snapshot, and one missing side is enough for a 404.
  struct Case {
    std::string path;
    int status;
    std::string diffType;
    int64_t sizeDelta;
  } cases[] = {
      {"same.txt", 200, "unchanged", 0},
      {"edit.txt", 200, "modified", 11},
      {"late.txt", 404, "", 0},
  };
  for (const auto& c : cases) {
    // Old in milliseconds, new in microseconds: both name the snapshots.
    auto a = Get(Q("/api/v1/history/diff", "path=" + c.path + "&old_snapshot=" + std::to_string(t1 / 1000) +
                                               "&new_snapshot=" + std::to_string(t2)));
    ASSERT_EQ(a.status, c.status) << c.path << " " << a.body;
    if (c.status != 200) {
      EXPECT_EQ(a.json["error"]["message"], "one or both snapshot versions not found");
      continue;
    }
    EXPECT_EQ(a.json["diff_type"], c.diffType) << c.path;
    EXPECT_EQ(a.json["size_delta"], c.sizeDelta) << c.path;
    // These times are in microseconds, unlike those of the history list. Each side describes the
    // entry of its own snapshot: even the unchanged same.txt shows t2, not t1, as first_seen of
    // the new side.
    EXPECT_EQ(a.json["old"]["first_seen"], t1) << c.path;
    EXPECT_EQ(a.json["new"]["first_seen"], t2) << c.path;
    EXPECT_EQ(a.json["new"]["file_name"], c.path);
  }
}

TEST_F(FileHistoryRoutesTest, RestoreChecksTheRequestAndWritesTheVersion) {
  EXPECT_EQ(Get("/api/v1/history/restore").json["error"]["message"], "Use POST");
  EXPECT_EQ(Get("/api/v1/history/restore").status, 405);
  // The bodies follow the order of the checks: JSON and field types, then source and path, then
  // the destination. A snapshot given as a string counts as invalid JSON, and the fourth body,
  // which also lacks a destination, is refused for its source first.
  struct Bad {
    std::string body;
    std::string message;
  } bad[] = {
      {R"({"source_id":1,"path":"a.txt","snapshot":"12"})", "Invalid JSON body"},
      {"", "Invalid JSON body"},
      {"[1]", "Invalid JSON body"},
      {R"({"path":"a.txt"})", "source_id and path are required"},
      {R"({"source_id":1,"path":"a.txt"})", "dest_path must be an absolute path"},
      {R"({"source_id":1,"path":"a.txt","dest":"/etc"})", "dest_path cannot be inside a system directory"},
  };
  for (const auto& b : bad) {
    auto a = Call(Authed("POST", "/api/v1/history/restore", b.body));
    EXPECT_EQ(a.status, 400) << b.body;
    EXPECT_EQ(a.json["error"]["message"], b.message) << b.body;
  }

  Put("docs/v.txt", "first version");
  int64_t t1 = Backup();
  Put("docs/v.txt", "second version");
  // Makes the wanted version an old one: a restore that ignored the snapshot would write "second
  // version".
  Backup();
  auto dest = env.t.dir.path() / "out";
  std::filesystem::create_directories(dest);
  // The snapshot is given in whole seconds here, the third unit a client may use.
  Json body = {{"source_id", sourceID}, {"path", "docs/v.txt"}, {"snapshot", t1 / 1000000}, {"dest", dest.string()}};
  auto a = Call(Authed("POST", "/api/v1/history/restore", body.dump()));
  ASSERT_EQ(a.status, 202) << a.body;
  EXPECT_EQ(a.json["status"], "pending");
  const std::string id = a.json["task_id"];
  restore::RestoreTask task;
  // 202 only means the task was accepted; the file may not be there until FinishedAt is set.
  ASSERT_TRUE(base::testing::WaitUntil([&] {
    task = *restores->GetProgress(env.ctx, id);
    return task.FinishedAt.has_value();
  }));
  EXPECT_EQ(task.Status, "completed");
  // The fraction of the second is lost on the way: 1700000000123456 is sent as 1700000000 and kept
  // as 1700000000000000. The content check below shows that this still led to the first snapshot.
  EXPECT_EQ(task.Request.SnapshotTime, t1 / 1000000 * 1000000);
  EXPECT_EQ(base::testing::ReadFileText(dest / "docs/v.txt"), "first version");
}

TEST_F(FileHistoryRoutesTest, FilesListsAndSearchesAFolder) {
  for (int i = 0; i < 3; ++i) Put("dir/f" + std::to_string(i) + ".txt", "x");
  Put("top.txt", "y");
  int64_t t = Backup();
  const std::string at = "snapshot=" + std::to_string(t);
  auto root = Get(Q("/api/v1/files", at));
  ASSERT_EQ(root.status, 200) << root.body;
  EXPECT_EQ(root.json["status"], "ok") << root.body;
  // The folder dir counts as one entry beside top.txt; its three files are not counted at the
  // root.
  EXPECT_EQ(root.json["total"], 2);

  // Edges of paging: limit=0 does not mean an empty page, a negative offset starts at the first
  // entry, and the largest int64 offset, to which no limit could be added without overflow, gives
  // an empty last page. The search ignores case, so F1 finds f1.txt.
  struct Case {
    std::string query;
    size_t entries;
    bool hasMore;
  } cases[] = {
      {"dir=dir&limit=0", 3, false},
      {"dir=dir&limit=2", 2, true},
      {"dir=dir&limit=2&offset=-5", 2, true},
      {"dir=dir&offset=9223372036854775807", 0, false},
      {"q=F1", 1, false},
  };
  // Each case twice: the folder's listing is built, then cached; a page of
  // the cached listing is written from its kept text, which must read as
  // the writer's own form of the page.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      auto a = Get(Q("/api/v1/files", at + "&" + c.query));
      ASSERT_EQ(a.status, 200) << c.query << " " << a.body;
      EXPECT_EQ(a.json["entries"].size(), c.entries) << c.query;
      EXPECT_EQ(a.json["has_more"], c.hasMore) << c.query;
      EXPECT_EQ(a.body, base::JsonEncode(a.json) + "\n") << c.query;
    }
  }
  // The total counts the whole folder, not the page: one entry is returned, yet total stays 3.
  auto second = Get(Q("/api/v1/files", at + "&dir=dir&limit=1&offset=1"));
  EXPECT_EQ(second.json["entries"][0]["path"], "dir/f1.txt");
  EXPECT_EQ(second.json["total"], 3);
  // Without dir the search starts at the root and reaches into folders, and a hit carries its full
  // path.
  auto found = Get(Q("/api/v1/files", at + "&q=f1"));
  EXPECT_EQ(found.json["entries"][0]["path"], "dir/f1.txt");
}

}  // namespace
}  // namespace tarnel::api
