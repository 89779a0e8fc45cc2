/*
 * Drives NoteSyncService against a fake cloud backend and a clock that the test moves by hand.
 * NoteWorld sets up one installation with a source and a remote folder; the tests put notes into
 * the local store or objects into the remote, run a push, a pull or both, and then look at the
 * other side. Counts, error texts and captured log lines show which path each note took. The last
 * test swaps in a backend whose read blocks, and runs the pull on a second thread so that the main
 * one can advance the clock.
 */
#include "pkg/infra/services/sync/note_sync_service.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "pkg/base/json.h"
#include "pkg/infra/services/sync/testing/sync_fixture.h"

namespace tarnel::services {
namespace {

using testing::SyncInstall;

// The members are initialised in the order they are declared, and each builds on earlier ones: the
// path needs the backend id, the source needs the path, the cloud id needs the source. Reordering
// them would read values not yet set. The source has two repositories, so its notes can belong to
// either.
struct NoteWorld {
  SyncInstall in{"dev-here"};
  int64_t backend = in.AddS3();
  std::string path = repository::FormatCloudPath(backend, "team");
  int64_t source = in.AddSource("/home/u/docs", {path, "/mnt/usb/repo"}, "docs");
  std::string cloudID = "dev-here/" + std::to_string(source);
  std::shared_ptr<cloud::testing::FakeBackend> remote = in.factory->BackendFor("shared", "team");

  // The dependencies are given by position, so this list has to follow the field order of
  // NoteSyncDeps. It takes the fixture's clock, so the timeout passes only when a test advances
  // it.
  NoteSyncService Service(const std::string& name = "desk") {
    return NoteSyncService(NoteSyncDeps{in.notes, in.clouds, in.factory, in.sources, "dev-here", name, in.clock});
  }
  void Note(int64_t t, const std::string& content, const std::string& author = "", const std::string& repo = "") {
    snapshot::SnapshotNote n;
    n.SourceID = source;
    n.RepoPath = repo.empty() ? path : repo;
    n.SnapshotTime = t;
    n.Content = content;
    n.CreatedAt = 5;
    n.AuthorDeviceID = author;
    // A failed ASSERT returns from this helper only, not from the test that called it, and it
    // needs the void return type.
    ASSERT_TRUE(in.notes->Upsert(in.ctx, n).ok());
  }
  // Answers a JSON null when there is no such object, which lets a test tell "not pushed" from an
  // object with wrong contents.
  base::Json Cloud(int64_t t) {
    auto o = remote->Object(".tarnel-backup/notes/" + std::to_string(t) + ".json");
    if (!o) return nullptr;
    return *base::JsonParse(*o);
  }
};

TEST(NoteSync, PushCarriesAuthorAndCloudIDAndSkipsOtherServersNotes) {
  NoteWorld w;
  // One note for each case of the author check: empty, this device, another device, and an empty
  // author in the second repository. Only the third is held back, hence 3 pushed.
  w.Note(100, "mine, no author");
  w.Note(200, "mine, authored", "dev-here");
  w.Note(300, "theirs", "dev-there");
  w.Note(400, "other repository", "", "/mnt/usb/repo");
  auto svc = w.Service();
  auto pushed = svc.PushNotesToCloud(w.in.ctx, w.source, w.path);
  ASSERT_TRUE(pushed.ok()) << pushed.error().message();
  EXPECT_EQ(*pushed, 3);
  const base::Json first = w.Cloud(100);
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(first["author_device_id"], "dev-here");
  EXPECT_EQ(first["author_name"], "desk");
  EXPECT_EQ(first["cloud_id"], w.cloudID);
  EXPECT_EQ(first["source_id"], w.source);
  EXPECT_EQ(first["repo_path"], w.path);
  EXPECT_TRUE(w.Cloud(200).is_object());
  EXPECT_TRUE(w.Cloud(300).is_null());
  EXPECT_EQ(w.Cloud(400)["repo_path"], "/mnt/usb/repo");  // every repository of the source
  // The stored note keeps its empty author.
  for (const auto& n : w.in.Notes(w.source)) {
    if (n.SnapshotTime == 100) EXPECT_EQ(n.AuthorDeviceID, "");
  }
  EXPECT_TRUE(w.remote->closed());
}

// Eight objects, of which 11 and 13 are stored. 12 and 14 belong to other sources and are dropped
// without a log line; "abc.json" fails on its name, "16.txt" on its suffix, 17 on parsing and 18
// on the read.
TEST(NoteSync, PullTakesTheSourcesNotesByCloudIDOrOldSourceID) {
  NoteWorld w;
  auto put = [&](const std::string& name, const std::string& json) {
    w.remote->SetObject(".tarnel-backup/notes/" + name, json);
  };
  auto note = [](int64_t source, int64_t t, const std::string& content, const std::string& cloud) {
    std::string j =
        base::Format(R"({"source_id":%d,"repo_path":"cloud://9/team","snapshot_time":%d,"content":"%s","created_at":7,)"
                     R"("author_device_id":"dev-there","author_name":"laptop")",
                     source, t, content);
    // An empty argument leaves the key out altogether, which is the old form of a note.
    if (!cloud.empty()) j += R"(,"cloud_id":")" + cloud + "\"";
    return j + "}";
  };
  put("11.json", note(42, 11, "team note by cloud id", w.cloudID));  // other numbering, our cloud id
  put("12.json", note(w.source, 12, "other source, same repository", "dev-z/5"));
  put("13.json", note(w.source, 13, "old form, our source id", ""));
  put("14.json", note(42, 14, "old form, other source id", ""));
  put("abc.json", note(w.source, 15, "bad name", ""));
  put("16.txt", note(w.source, 16, "not a note", ""));
  put("17.json", "{not json");
  put("18.json", note(w.source, 18, "unreadable", ""));
  w.remote->Fail("get", ".tarnel-backup/notes/18.json", "read: connection reset");

  base::testing::CaptureLog log;
  auto svc = w.Service();
  auto pulled = svc.PullNotesFromCloud(w.in.ctx, w.source, w.path);
  ASSERT_TRUE(pulled.ok()) << pulled.error().message();
  EXPECT_EQ(*pulled, 2);
  std::map<int64_t, snapshot::SnapshotNote> got;
  for (const auto& n : w.in.Notes(w.source)) got[n.SnapshotTime] = n;
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[11].Content, "team note by cloud id");
  EXPECT_EQ(got[13].Content, "old form, our source id");
  for (const auto& [t, n] : got) {
    EXPECT_EQ(n.SourceID, w.source);
    EXPECT_EQ(n.RepoPath, w.path);
    EXPECT_EQ(n.AuthorDeviceID, "dev-there");
    EXPECT_EQ(n.AuthorName, "laptop");
  }
  EXPECT_EQ(log.Count("skipping note with invalid timestamp"), 1u);
  EXPECT_EQ(log.Count("16.txt"), 0u);
  EXPECT_EQ(log.Count("failed to unmarshal cloud note"), 1u);
  EXPECT_EQ(log.Count("failed to get note from cloud"), 1u);
  // The total is the raw listing, so it includes the text file and the objects that failed.
  EXPECT_EQ(log.Count("total_objects=8"), 1u);

  // A second pull stores the same notes again, unchanged.
  ASSERT_EQ(*svc.PullNotesFromCloud(w.in.ctx, w.source, w.path), 2);
  EXPECT_EQ(w.in.Notes(w.source).size(), 2u);
}

TEST(NoteSync, OwnNotesComeBackUnchanged) {
  NoteWorld w;
  w.Note(100, "mine");
  auto svc = w.Service();
  auto r = svc.SyncNotes(w.in.ctx, w.source, w.path);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, (NoteSyncResult{.Pushed = 1, .Pulled = 1}));
  const auto notes = w.in.Notes(w.source);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].Content, "mine");
  EXPECT_EQ(notes[0].AuthorDeviceID, "dev-here");  // as pushed
  EXPECT_EQ(base::JsonEncode(ToJson(*r)), R"({"pushed":1,"pulled":1})");
}

TEST(NoteSync, OperationFailures) {
  NoteWorld w;
  auto svc = w.Service();
  auto bad = svc.SyncNotes(w.in.ctx, w.source, "/mnt/usb/repo");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "push notes: create backend for note sync: invalid cloud path: /mnt/usb/repo");
  EXPECT_EQ(w.remote->Calls("list"), 0);  // nothing pulled

  // An empty notes folder is a success with a count of 0, not an error.
  auto empty = svc.PullNotesFromCloud(w.in.ctx, w.source, w.path);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, 0);

  // Only the pull lists the remote, so the push half gets through and the error carries the "pull
  // notes" prefix.
  w.remote->Fail("list", "", "list: access denied");
  auto listed = svc.SyncNotes(w.in.ctx, w.source, w.path);
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().message(), "pull notes: list cloud notes: list: access denied");
  // This path is well formed but names no stored backend, so it fails later than the plain path
  // above. Called directly, the pull adds no "pull notes" prefix.
  auto missing = svc.PullNotesFromCloud(w.in.ctx, w.source, "cloud://88/team");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "create backend for note pull: cloud backend 88 not found");
}

// A backend whose reads wait for the end of their context.
class HangingBackend : public cloud::testing::FakeBackend {
 public:
  using FakeBackend::FakeBackend;
  // Announces that the read has begun, then blocks until the context ends and hands back the
  // context's own error. The lock is released before the wait, since the test needs it to see the
  // flag.
  base::Result<base::Bytes> Get(const base::Context& ctx, const std::string&) override {
    {
      std::lock_guard l(mu);
      waiting = true;
    }
    cv.notify_all();
    ctx.Wait();
    return ctx.Err().error();
  }
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu. The flag keeps the signal from being lost when Get runs before the test starts
  // to wait.
  bool waiting = false;
};

// Hands out the same backend for every configuration, so the test can fill it beforehand and watch
// the very object the service reads from.
class HangingFactory : public cloud::BackendFactory {
 public:
  base::Result<std::shared_ptr<cloud::Backend>> Create(const cloud::BackendConfig&, const std::string&) override {
    return std::shared_ptr<cloud::Backend>(backend);
  }
  std::shared_ptr<HangingBackend> backend = std::make_shared<HangingBackend>("shared");
};

TEST(NoteSync, AHangingReadEndsAfterThirtySecondsOnTheClock) {
  NoteWorld w;
  auto factory = std::make_shared<HangingFactory>();
  factory->backend->SetObject(".tarnel-backup/notes/1.json", "{}");
  NoteSyncService svc(NoteSyncDeps{w.in.notes, w.in.clouds, factory, w.in.sources, "dev-here", "", w.in.clock});
  base::testing::CaptureLog log;
  // Starts as an error, so the check after the join passes only if the pull really assigned a
  // result.
  base::Result<int> pulled = base::Error("not run");
  std::thread t([&] { pulled = svc.PullNotesFromCloud(w.in.ctx, w.source, w.path); });
  {
    std::unique_lock l(factory->backend->mu);
    factory->backend->cv.wait(l, [&] { return factory->backend->waiting; });
  }
  // A blocked read does not prove that the timer task is asleep yet. Advancing before it sleeps
  // could let the 30 s start afterwards, and the join would then hang.
  ASSERT_TRUE(w.in.clock->WaitForSleepers(1));
  w.in.clock->Advance(std::chrono::seconds(30));
  t.join();
  ASSERT_TRUE(pulled.ok()) << pulled.error().message();  // a failed read is skipped
  EXPECT_EQ(*pulled, 0);
  // The error given to cancel travels through the context to Get and ends up in the warning for
  // the skipped note.
  EXPECT_EQ(log.Count("context deadline exceeded"), 1u);
}

}  // namespace
}  // namespace tarnel::services
