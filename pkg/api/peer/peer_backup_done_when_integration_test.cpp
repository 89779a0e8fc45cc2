// Backups into a peer, end to end: this process's server and a second real
// tarnel-server pair, the second offers a receive repository, and this one
// backs a source up into it (encrypted and plain), restores from it, and
// the receiving side refuses folders it must not hand to a peer.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ombrel-core/fsutil/os_error.h"
#include "ombrel-core/simple/blob_decode.h"
#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/manifest.h"
#include "ombrel-core/simple/manifest_file.h"
#include "pkg/api/testing/peer_pair_fixture.h"
#include "pkg/base/clock.h"
#include "pkg/base/testing/testing.h"
#include "pkg/domain/backup/service.h"
#include "pkg/domain/repository/service.h"
#include "pkg/domain/restore/restore.h"
#include "pkg/domain/snapshot/snapshot.h"
#include "pkg/domain/source/source.h"
#include "pkg/infra/peer/backend.h"
#include "pkg/infra/peer/service.h"
#include "pkg/infra/sqlite/testing/test_util.h"

namespace tarnel::api {
namespace {

namespace fs = std::filesystem;

class PeerBackupDoneWhen : public testing::PeerPairFixture {
 protected:
  const base::Context bg = base::Context::Background();

  // Pairs the remote with this server; the id of the remote's record here.
  int64_t Pair() {
    auto paired = PairRemoteWithLocal(*remote);
    EXPECT_EQ(paired.status, 200) << paired.body;
    auto list = Local("GET", "/api/v1/peers");
    // Exactly one peer is expected, which is what makes entry 0 the remote. Pairing a second
    // server in the same test would break this lookup.
    EXPECT_TRUE(list.json.is_array() && list.json.size() == 1) << list.body;
    // An unexpected list yields 0, which a caller can tell from a real id with ASSERT_GT.
    return list.json.is_array() && !list.json.empty() ? list.json[0].value("id", int64_t{0}) : 0;
  }

  // A receive repository of the remote in a new folder; its id.
  int64_t OfferOnRemote(const std::string& name) {
    // The name makes both the folder and the map key, so two offers in one test need different
    // names. The folder is not created here.
    const std::string dir = (home.path() / ("offered-" + name)).string();
    auto a = Remote(*remote, "POST", "/api/v1/peer-repos", base::Json{{"path", dir}, {"name", name}});
    EXPECT_EQ(a.status, 201) << a.body;
    offered[name] = dir;
    return a.json.value("id", int64_t{0});
  }

  static void WriteFile(const fs::path& p, const std::string& text) {
    // An output stream creates the file but not its folders, so the parents must exist first.
    fs::create_directories(p.parent_path());
    // The temporary stream is closed at the end of the statement, so the text is on disk when the
    // helper returns. Binary mode keeps the bytes unchanged, which the later comparison of
    // contents relies on.
    std::ofstream(p, std::ios::binary) << text;
  }

  // A folder of 40 files of differing sizes (some compress, some do not).
  fs::path MakeSource(const std::string& name) {
    const fs::path src = home.path() / name;
    // Every third file is random bytes and the rest is repetitive text. File 39 is random with
    // 2000 + 39 * 97 = 5783 bytes and goes to d3/f39.txt; file 1 is text of two lines and goes to
    // d1/f1.txt. Each of the four folders gets ten files.
    for (int i = 0; i < 40; ++i) {
      std::string text;
      if (i % 3 == 0) {
        auto rnd = base::RandomBytes(2000 + i * 97);
        // The length is passed explicitly because random bytes can contain zeros, which would end
        // a plain C string early.
        text.assign(reinterpret_cast<const char*>(rnd->data()), rnd->size());
      } else {
        for (int k = 0; k <= i; ++k) text += "line " + std::to_string(k) + " of file " + std::to_string(i) + "\n";
      }
      WriteFile(src / ("d" + std::to_string(i % 4)) / ("f" + std::to_string(i) + ".txt"), text);
    }
    return src;
  }

  // A manual backup of a new source into the repositories; its snapshot
  // time.
  int64_t BackUp(const fs::path& src, const std::vector<std::string>& repos, int64_t* sourceID) {
    auto& c = ctr();
    source::Source s;
    s.Name = src.filename().string();
    s.Path = src.string();
    s.Enabled = true;
    s.Schedule = source::kScheduleManual;
    s.Retention = source::kRetentionKeepAll;
    s.DeviceID = c.DeviceID;
    // Create fills in the ID, which the repository paths and the backup below need. The paths have
    // to be set before the run, as they decide where it writes.
    EXPECT_TRUE(c.SourceRepo->Create(bg, &s).ok());
    EXPECT_TRUE(c.SourceRepo->SetRepoPaths(bg, s.ID, repos).ok());
    *sourceID = s.ID;
    auto st = c.BackupService->BackupSource(bg, s.ID, "manual");
    EXPECT_TRUE(st.ok()) << st.message();
    // The source was created just above, so the first listed snapshot belongs to this run. A
    // failed or empty list gives 0.
    auto snaps = c.SnapshotRepo->List(bg, s.ID, {});
    EXPECT_TRUE(snaps.ok() && !snaps->Items.empty());
    return snaps.ok() && !snaps->Items.empty() ? snaps->Items.front().Timestamp : 0;
  }

  // The target of the snapshot in repo once it settled (not "syncing").
  snapshot::SnapshotTarget SettledTarget(int64_t sourceID, int64_t at, const std::string& repo) {
    // Filled by the polling lambda and kept across polls. After a timeout it holds the last state
    // seen, or an empty status if the target never appeared, so a caller's check for "complete"
    // fails and can print the target's error.
    snapshot::SnapshotTarget found;
    base::testing::WaitUntil(
        [&] {
          auto ts = ctr().SnapshotTargetRepo->ListBySnapshot(bg, sourceID, at);
          // A failed listing counts as not ready and is tried again, not reported.
          if (!ts.ok()) return false;
          for (const auto& t : *ts) {
            if (t.RepoPath == repo) found = t;
          }
          // An empty status means the target has not been listed yet. Other than "syncing" and
          // "pending", each status ends the wait, failures included, so a failed copy does not use
          // up the full two minutes.
          return !found.Status.empty() && found.Status != "syncing" && found.Status != "pending";
        },
        std::chrono::seconds(120));
    return found;
  }

  // Restores the snapshot from repo into a new folder.
  fs::path RestoreFrom(int64_t sourceID, int64_t at, const std::string& repo, const std::string& name) {
    // The folder is returned even when the restore failed, so the caller's comparison of trees
    // runs in that case too.
    const fs::path dest = home.path() / name;
    fs::create_directories(dest);
    restore::RestoreRequest req;
    req.SourceID = sourceID;
    req.SnapshotTime = at;
    req.RepoPath = repo;
    req.DestPath = dest.string();
    req.Mode = "snapshot";
    auto task = ctr().RestoreService->StartTask(bg, req);
    EXPECT_TRUE(task.ok()) << (task.ok() ? "" : task.error().message());
    // Without a task there is no ID to poll.
    if (!task.ok()) return dest;
    std::string status, err;
    base::testing::WaitUntil(
        [&] {
          auto p = ctr().RestoreService->GetProgress(bg, task->ID);
          if (!p.ok()) return false;
          status = p->Status;
          err = p->Errors.empty() ? "" : p->Errors.front().Error;
          // Each of the three final states ends the wait, so a failed or cancelled restore is
          // reported at once with its first error. A timeout leaves a status that is not final,
          // and the check below fails on it.
          return status == restore::kStatusCompleted || status == restore::kStatusFailed ||
                 status == restore::kStatusCancelled;
        },
        std::chrono::seconds(120));
    EXPECT_EQ(status, restore::kStatusCompleted) << err;
    return dest;
  }

  // Relative path -> content of every file below root.
  static std::map<std::string, std::string> Tree(const fs::path& root) {
    // The map is sorted by path, so two trees compare equal whatever order the directory walk
    // takes. Folders are not entered, so an empty folder makes no difference.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      out[fs::relative(e.path(), root).string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
  }

  // Files below the offered folder whose relative path begins with prefix.
  std::vector<std::string> FilesUnder(const std::string& name, const std::string& prefix) {
    std::vector<std::string> out;
    const fs::path root = offered[name];
    // With an error code the walk does not throw when the folder is missing: the result is then
    // just empty. An error on the way ends the walk and returns what was found so far.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      const std::string rel = fs::relative(it->path(), root).string();
      // Searching backwards from position 0 can match only at the start, so this is a test for a
      // leading prefix. It compares text, not path parts, so callers end the prefix with a slash
      // to stay inside one folder.
      if (rel.rfind(prefix, 0) == 0) out.push_back(rel);
    }
    return out;
  }

  // A storage backend of this server onto a receive repository of the
  // remote, as repository management builds it from the peer record.
  std::shared_ptr<peerinfra::PeerBackend> BackendOnRemote(int64_t peerID, int64_t repoID) {
    // The peer record supplies what the connection needs: token, fingerprint and CA certificate.
    // Each call builds a new backend, which tests use to continue after a crash without any state
    // of the earlier one.
    auto rec = ctr().PeerRepo->GetByID(bg, peerID);
    EXPECT_TRUE(rec.ok());
    return peerinfra::NewPeerBackend("https://" + hostOf(*remote), rec.ok() ? rec->Token : "", repoID, "remote", 0,
                                     rec.ok() ? rec->Fingerprint : "", rec.ok() ? rec->CACert : "");
  }

  // Kills the remote with SIGKILL and starts it again on its folders and
  // its port, so that peers reach it where they did.
  void CrashAndRestartRemote() {
    // The port has to be read before the object is destroyed. This server's peer record points at
    // that port, so a new one would leave the remote unreachable.
    const int port = remote->port();
    remote->Kill();
    // The old object goes before the new process starts, because both use the same folders and the
    // same port.
    remote.reset();
    auto rs = StartRemote("remote", "", port);
    ASSERT_TRUE(rs.ok()) << rs.error().message();
    remote = std::move(*rs);
  }

  // Every blob file under the offered folder decodes to its own hash.
  void ExpectSoundBlobs(const std::string& name) {
    // Reads the remote's disk directly, so a damaged file is noticed even if the remote would not
    // serve it.
    for (const auto& rel : FilesUnder(name, "qz/")) {
      if (rel.size() > 4 && rel.compare(rel.size() - 4, 4, ".tmp") == 0) continue;  // staging, never a blob
      // The file name without its extension is the hash the content must match.
      const std::string hash = fs::path(rel).stem().string();
      auto data = ombrel::fsutil::ReadFile(offered[name] + "/" + rel);
      ASSERT_TRUE(data.ok()) << rel;
      EXPECT_TRUE(ombrel::simple::DecodeStoredBlob(*data, {}, hash).ok()) << "half or foreign blob: " << rel;
    }
  }

  // Random blobs with their keys.
  static std::vector<std::pair<std::string, base::Bytes>> RandomBlobs(int n, size_t size) {
    std::vector<std::pair<std::string, base::Bytes>> out;
    for (int i = 0; i < n; ++i) {
      auto b = base::RandomBytes(size);
      // The key is derived from the SHA-256 of the content, so the receiver can check the bytes
      // against it. A test that wants a refusal sends other bytes under such a key.
      out.emplace_back(ombrel::simple::BlobKey(base::Sha256Hex(*b)), *b);
    }
    return out;
  }

  // Manifest files of the offered folder below manifests/<cloud id>/.
  std::vector<std::string> ManifestFiles(const std::string& name, const std::string& cloudID) {
    std::vector<std::string> out;
    // The second argument may go deeper than the id: "dev1234/plain" searches
    // .tarnel-backup/manifests/dev1234/plain/. The closing slash keeps a source called "plain2"
    // out of the result.
    for (const auto& f : FilesUnder(name, ".tarnel-backup/manifests/" + cloudID + "/")) {
      if (f.find(".tmp") == std::string::npos) out.push_back(f);
    }
    return out;
  }

  // Offer name to folder on disk, filled by OfferOnRemote. Lookups use operator[], so a name that
  // was never offered gives an empty path.
  std::map<std::string, std::string> offered;
};

// The first half backs up from here to the remote through this server's services. The second half
// goes the other way and drives the remote only through HTTP, since its objects live in another
// process.
TEST_F(PeerBackupDoneWhen, BackupToEachOther) {
  const int64_t peerID = Pair();
  ASSERT_GT(peerID, 0);
  const int64_t encRepo = OfferOnRemote("enc");
  const int64_t plainRepo = OfferOnRemote("plain");
  ASSERT_GT(encRepo, 0);
  ASSERT_GT(plainRepo, 0);
  const std::string encPath = "peer://" + std::to_string(peerID) + "/" + std::to_string(encRepo);
  const std::string plainPath = "peer://" + std::to_string(peerID) + "/" + std::to_string(plainRepo);
  // The last argument asks for encryption. Both kinds are set up so that one snapshot goes through
  // both paths.
  auto enc = ctr().RepositoryService->AddPeer(bg, encPath, "on the remote", "", true);
  ASSERT_TRUE(enc.ok()) << enc.error().message();
  EXPECT_TRUE(enc->Encrypted);
  auto plain = ctr().RepositoryService->AddPeer(bg, plainPath, "plain on the remote", "", false);
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  // The encrypted repository's key file reached the remote's folder.
  EXPECT_TRUE(fs::exists(offered["enc"] + "/.tarnel-backup/repo.key") ||
              fs::exists(offered["enc"] + "/.tarnel-backup/keyfile"));

  const fs::path src = MakeSource("src");
  const std::string localRepo = (home.path() / "local-repo").string();
  fs::create_directories(localRepo);
  int64_t sourceID = 0;
  // One run writes to three repositories: a local one and the two on the remote.
  const int64_t at = BackUp(src, {localRepo, encPath, plainPath}, &sourceID);
  ASSERT_GT(at, 0);
  for (const auto& repo : {encPath, plainPath}) {
    // A good status from BackupSource does not yet mean that the peer copies are finished, so each
    // one is awaited before the folders are looked at.
    auto t = SettledTarget(sourceID, at, repo);
    EXPECT_EQ(t.Status, "complete") << repo << ": " << t.Error;
  }
  for (const char* name : {"enc", "plain"}) {
    EXPECT_FALSE(FilesUnder(name, "qz/").empty()) << name;
    EXPECT_FALSE(FilesUnder(name, ".tarnel-backup/manifests/" + ctr().DeviceID).empty()) << name;
    // After an orderly run no staging file may remain. The crash test is more lenient and skips
    // such files.
    for (const auto& f : FilesUnder(name, "qz/")) {
      EXPECT_EQ(f.find(".tmp"), std::string::npos) << "staging file left: " << f;
    }
  }
  // Restoring from each peer repository proves that the copy can be read back, not just that files
  // arrived.
  const auto want = Tree(src);
  EXPECT_EQ(Tree(RestoreFrom(sourceID, at, encPath, "restored-enc")), want);
  EXPECT_EQ(Tree(RestoreFrom(sourceID, at, plainPath, "restored-plain")), want);

  // The other way: the remote backs a source of its own up into a plain
  // receive repository of this server, through its API alone.
  const std::string here = (home.path() / "offered-here").string();
  auto offeredHere = Local("POST", "/api/v1/peer-repos", base::Json{{"path", here}, {"name", "here"}});
  ASSERT_EQ(offeredHere.status, 201) << offeredHere.body;
  // The path back needs the id under which the remote knows this server, which only the remote can
  // tell.
  auto peersThere = Remote(*remote, "GET", "/api/v1/peers");
  ASSERT_TRUE(peersThere.json.is_array() && peersThere.json.size() == 1) << peersThere.body;
  const std::string back = "peer://" + std::to_string(peersThere.json[0].value("id", int64_t{0})) + "/" +
                           std::to_string(offeredHere.json.value("id", int64_t{0}));
  const std::string remoteRepo = (home.path() / "remote-local-repo").string();
  fs::create_directories(remoteRepo);
  // The remote gets the same arrangement as this side had: a local repository next to the one on
  // its peer.
  for (const auto& path : {remoteRepo, back}) {
    auto a = Remote(*remote, "POST", "/api/v1/repositories", base::Json{{"path", path}, {"encrypt", false}});
    ASSERT_EQ(a.status, 201) << path << ": " << a.body;
  }
  const fs::path remoteSrc = MakeSource("remote-src");
  auto created = Remote(*remote, "POST", "/api/v1/sources",
                        base::Json{{"path", remoteSrc.string()},
                                   {"name", "remote-src"},
                                   {"schedule", source::kScheduleManual},
                                   {"enabled", true},
                                   {"repo_paths", base::Json::array({remoteRepo, back})}});
  ASSERT_TRUE(created.status == 200 || created.status == 201) << created.body;
  const int64_t remoteSourceID = created.json.value("id", int64_t{0});
  // The answer only says that the run was accepted, so its result is polled for below.
  auto run = Remote(*remote, "POST", "/api/v1/backup/run", base::Json{{"source_id", remoteSourceID}});
  ASSERT_TRUE(run.status >= 200 && run.status < 300) << run.status << " " << run.body;
  std::string lastBody;
  const bool complete = base::testing::WaitUntil(
      [&] {
        auto snaps = Remote(*remote, "GET", "/api/v1/snapshots?source_id=" + std::to_string(remoteSourceID));
        lastBody = snaps.body;
        // The object check comes first because indexing any other JSON type by name throws. A
        // missing "items" is inserted as null by the index, fails the array check and means
        // another poll.
        if (!snaps.json.is_object() || !snaps.json["items"].is_array() || snaps.json["items"].empty()) return false;
        for (const auto& t : snaps.json["items"][0]["targets"]) {
          // Only the target on this server decides; the status of the remote's local repository is
          // not looked at.
          if (t.value("repo_path", "") == back) return t.value("status", "") == "complete";
        }
        return false;
      },
      std::chrono::seconds(120));
  EXPECT_TRUE(complete) << lastBody;
  bool blobs = false, manifest = false;
  for (const auto& e : fs::recursive_directory_iterator(here)) {
    const std::string rel = fs::relative(e.path(), here).string();
    blobs = blobs || (e.is_regular_file() && rel.rfind("qz/", 0) == 0);
    // Paths with "_sources" or ".alive" lie in the same tree but do not count as a manifest, so
    // their presence alone cannot satisfy the check.
    manifest = manifest || (e.is_regular_file() && rel.rfind(".tarnel-backup/manifests/", 0) == 0 &&
                            rel.find("_sources") == std::string::npos && rel.find(".alive") == std::string::npos);
  }
  EXPECT_TRUE(blobs && manifest) << "the receive folder holds blobs and a manifest";
}

TEST_F(PeerBackupDoneWhen, ReceiveFolderRefusals) {
  const std::string repoDir = (home.path() / "a-repo").string();
  fs::create_directories(repoDir);
  // One file is enough to make this folder count as not empty.
  WriteFile(home.path() / "busy" / "notes.txt", "someone's file");
  fs::create_directories(home.path() / "target");
  fs::create_symlink(home.path() / "target", home.path() / "link");
  // This accepted offer is the precondition for the two overlap cases, one with the same folder
  // and one with a folder inside it.
  ASSERT_EQ(Remote(*remote, "POST", "/api/v1/peer-repos", base::Json{{"path", repoDir}, {"name", "ok"}}).status, 201);
  // The second field is a part of the expected message, so a refusal for the wrong reason fails as
  // well. The home folder shows this: it also contains the accepted repository, yet the data
  // directory has to be the reason given.
  struct Case {
    std::string path;
    std::string why;
  } cases[] = {
      {"/etc", "inside a system folder"},
      {"/", "root folder"},
      {"relative/dir", "clean absolute path"},
      {(home.path() / "x" / ".." / "y").string(), "clean absolute path"},
      {remote->dataDir(), "data directory"},
      {remote->dataDir() + "/sub", "data directory"},
      {repoDir, "overlaps receive repo"},
      {repoDir + "/inner", "overlaps receive repo"},
      {home.path().string(), "data directory"},
      {(home.path() / "busy").string(), "must be empty"},
      {(home.path() / "link").string(), "symbolic link"},
  };
  for (const auto& c : cases) {
    auto a = Remote(*remote, "POST", "/api/v1/peer-repos", base::Json{{"path", c.path}, {"name", "x"}});
    EXPECT_EQ(a.status, 400) << c.path << ": " << a.body;
    EXPECT_NE(a.body.find(c.why), std::string::npos) << c.path << ": " << a.body;
  }
  // Nothing refused was created or kept.
  EXPECT_FALSE(fs::exists(repoDir + "/inner"));
  auto list = Remote(*remote, "GET", "/api/v1/peer-repos");
  ASSERT_TRUE(list.json.is_array()) << list.body;
  // The one entry is the offer accepted at the start.
  EXPECT_EQ(list.json.size(), 1u);
}

TEST_F(PeerBackupDoneWhen, KillDuringUploadLeavesNoHalfBlob) {
  const int64_t peerID = Pair();
  const int64_t repoID = OfferOnRemote("crash");
  // 40 blobs of 128 KiB make 5 MiB, enough for the kill to come while uploads are still going on.
  const auto blobs = RandomBlobs(40, 128 * 1024);
  // The remote dies at several moments of an upload: before any blob was
  // taken, early, and well into it.
  for (int killAfter : {0, 3, 20}) {
    SCOPED_TRACE("kill after " + std::to_string(killAfter) + " blobs");
    auto b = BackendOnRemote(peerID, repoID);
    // Both flags are shared between the uploading thread and the test, hence atomic.
    std::atomic<int> acked{0};
    std::atomic<bool> stop{false};
    std::thread up([&] {
      for (const auto& [key, data] : blobs) {
        // The thread ends at the first failed upload, which the kill normally causes, or at the
        // stop flag if uploads still get through after the restart.
        if (stop || !b->Put(bg, key, data).ok()) return;
        ++acked;
      }
    });
    ASSERT_TRUE(base::testing::WaitUntil([&] { return acked >= killAfter; }, std::chrono::seconds(60)));
    CrashAndRestartRemote();
    stop = true;
    // Joining waits for an upload in progress, so nothing is being written when the folder is
    // examined. It also ends the thread before the locals it refers to go out of scope.
    up.join();
    // This has to come before the second upload, which could replace a damaged file and hide it.
    ExpectSoundBlobs("crash");
    // A second upload completes, and every blob reads back as sent.
    auto again = BackendOnRemote(peerID, repoID);
    // All 40 are sent again, including those stored before the kill, so a blob that is already
    // there must be accepted.
    for (const auto& [key, data] : blobs) ASSERT_TRUE(again->Put(bg, key, data).ok()) << key;
    EXPECT_TRUE(again->Close().ok());
    for (const auto& [key, data] : blobs) {
      auto got = again->Get(bg, key);
      ASSERT_TRUE(got.ok()) << key;
      EXPECT_TRUE(*got == data) << key;
    }
    ExpectSoundBlobs("crash");
    // Empties the blob folder, staging files included, so the next round does not begin with blobs
    // already present. The check for an empty folder after the refusals depends on this too.
    for (const auto& f : FilesUnder("crash", "qz/")) fs::remove(offered["crash"] + "/" + f);
  }
  // Blobs whose bytes do not prove their key are refused and leave nothing.
  auto b = BackendOnRemote(peerID, repoID);
  const auto [key, data] = RandomBlobs(1, 1000).front();
  auto other = RandomBlobs(1, 1000).front().second;
  // Neither short record belongs to the key. Together with the unrelated random bytes, they cover
  // content with and without a leading QZ marker.
  base::Bytes badRecord = {'Q', 'Z', '3', 0, 1, 2, 3};
  base::Bytes badQZ1 = {'Q', 'Z', '1', 0, 0, 0, 0, 5};
  for (const auto& wrong : {other, badRecord, badQZ1}) {
    auto st = b->Put(bg, key, wrong);
    ASSERT_FALSE(st.ok());
    // The status shows that the receiver judged the content. A broken connection would also fail
    // the upload but would prove nothing.
    EXPECT_NE(st.message().find("HTTP 400"), std::string::npos) << st.message();
  }
  // The list includes staging files, so a refused upload must not leave even one of those.
  EXPECT_TRUE(FilesUnder("crash", "qz/").empty());
  // The right bytes are still accepted under the same key and through the same backend, so the
  // refusals blocked neither.
  EXPECT_TRUE(b->Put(bg, key, data).ok());
  EXPECT_TRUE(b->Close().ok());
}

TEST_F(PeerBackupDoneWhen, ManifestUploadIdempotent) {
  const int64_t peerID = Pair();
  const int64_t repoID = OfferOnRemote("manifests");
  const std::string work = (home.path() / "manifest-work").string();
  // Saves a manifest locally, reads its bytes back and returns them with the path for the
  // receiver. Every upload of it therefore sends identical bytes under an identical name.
  auto makeManifest = [&](const std::string& source, base::ByteView key) {
    auto m = ombrel::simple::NewManifest(7, "dev1234/" + source, source, "/data/" + source, "dev1234");
    auto saved = ombrel::simple::SaveManifestWithKey(work + "/" + source + "/.tarnel-backup", *m, key);
    EXPECT_TRUE(saved.ok()) << saved.error().message();
    auto bytes = ombrel::fsutil::ReadFile(*saved);
    const std::string name = fs::path(*saved).filename().string();
    return std::pair{".tarnel-backup/manifests/dev1234/" + source + "/" + name, *bytes};
  };
  const base::Bytes key(32, 0x42);
  // An empty key gives the plain form; the 32 byte key below gives the sealed one.
  const auto plain = makeManifest("plain", {});
  const auto sealed = makeManifest("sealed", key);
  // Both manifests are sent twice, each round through a new backend that it closes. The counts of
  // one below show that the repeat added no second file.
  for (int round = 0; round < 2; ++round) {
    auto b = BackendOnRemote(peerID, repoID);
    ASSERT_TRUE(b->Put(bg, plain.first, plain.second).ok());
    auto st = b->Put(bg, sealed.first, sealed.second);
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_TRUE(b->Close().ok());
  }
  EXPECT_EQ(ManifestFiles("manifests", "dev1234/plain").size(), 1u);
  const auto sealedFiles = ManifestFiles("manifests", "dev1234/sealed");
  ASSERT_EQ(sealedFiles.size(), 1u);
  // The sealed one is kept as received, under the name the sender gave.
  EXPECT_EQ(".tarnel-backup/manifests/dev1234/sealed/" + fs::path(sealed.first).filename().string(), sealedFiles[0]);
  auto kept = ombrel::fsutil::ReadFile(offered["manifests"] + "/" + sealedFiles[0]);
  EXPECT_TRUE(kept.ok() && *kept == sealed.second);
  // A broken envelope is refused.
  auto b = BackendOnRemote(peerID, repoID);
  base::Bytes broken = sealed.second;
  // XOR with 0xff flips every bit of the last byte, so the content differs whatever that byte was.
  broken.back() ^= 0xff;
  EXPECT_FALSE(b->Put(bg, sealed.first, broken).ok());
  (void)b->Close();
  // The refused upload used the name of the stored manifest, and there must still be one file, not
  // a second one beside it.
  EXPECT_EQ(ManifestFiles("manifests", "dev1234/sealed").size(), 1u);
}

TEST_F(PeerBackupDoneWhen, UploadOutlivesAnHour) {
  // A receiving service on a fake clock: a session busy for 90 minutes
  // stays live through every sweep; once idle for an hour it ends.
  {
    // This part calls the service directly, without network or second process, because only then
    // can the test move its clock.
    base::testing::TempDir dir{"peer-hour"};
    auto db = sqlite::testing::OpenAt(dir.path().string() + "/tarnel.db");
    ASSERT_TRUE(sqlite::RunMigrations(*db).ok());
    auto clock = std::make_shared<base::FakeClock>(base::Time::Date(2026, 5, 1, 9, 0, 0, 0));
    peerinfra::ServiceOptions o;
    o.clock = clock;
    // Reports 2^40 free bytes for any folder, so the result does not depend on the disk of the
    // machine running the test.
    o.freeBytes = [](const std::string&) { return std::optional<uint64_t>(uint64_t{1} << 40); };
    auto svc = peerinfra::NewService(sqlite::NewPeerDeviceStore(db), sqlite::NewPeerRepoSQLite(db),
                                     sqlite::NewReceiveRepoSQLite(db), sqlite::NewSyncSessionSQLite(db),
                                     sqlite::NewInviteCodeSQLite(db), dir.path().string() + "/data", o);
    auto rr = svc->AddReceiveRepo(bg, dir.path().string() + "/offered", "hour");
    ASSERT_TRUE(rr.ok()) << rr.error().message();
    auto s = svc->BeginSession(bg, "peer-a", rr->ID, 0);
    ASSERT_TRUE(s.ok());
    const auto blobs = RandomBlobs(10, 1000);
    // Nine rounds use blobs 0 to 8: minute 10 takes index 0 and minute 90 index 8. Index 9 is left
    // for the attempt after the session has ended.
    for (int minute = 10; minute <= 90; minute += 10) {
      clock->Advance(std::chrono::minutes(10));
      // The sweep runs before the upload, when the session has been idle for ten minutes. In later
      // rounds the session's total age passes an hour, so a sweep that went by age would end it.
      ASSERT_TRUE(svc->CleanupExpiredSessions(bg, peerinfra::kSessionIdleSeconds).ok());
      const auto& [key, data] = blobs[minute / 10 - 1];
      auto st = svc->UploadBlob(bg, "peer-a", s->Token, key, data);
      ASSERT_TRUE(st.ok()) << "minute " << minute << ": " << st.message();
    }
    // 61 minutes without an upload is just past the idle limit of an hour.
    clock->Advance(std::chrono::minutes(61));
    ASSERT_TRUE(svc->CleanupExpiredSessions(bg, peerinfra::kSessionIdleSeconds).ok());
    EXPECT_TRUE(base::Is(svc->UploadBlob(bg, "peer-a", s->Token, blobs[9].first, blobs[9].second),
                         peer::ErrSyncSessionNotFound));
    (void)sqlite::Close(db);
  }
  // After a restart of the receiver its live sessions are gone: the
  // backend begins once more and the upload completes.
  const int64_t peerID = Pair();
  const int64_t repoID = OfferOnRemote("restart");
  auto b = BackendOnRemote(peerID, repoID);
  const auto blobs = RandomBlobs(4, 4096);
  // Two blobs go out first so that the backend holds an open session when the remote dies.
  ASSERT_TRUE(b->Put(bg, blobs[0].first, blobs[0].second).ok());
  ASSERT_TRUE(b->Put(bg, blobs[1].first, blobs[1].second).ok());
  CrashAndRestartRemote();
  // The first upload here meets a receiver that no longer knows the session, and must succeed all
  // the same. Blobs 0 and 1 are sent a second time.
  for (const auto& [key, data] : blobs) {
    auto st = b->Put(bg, key, data);
    ASSERT_TRUE(st.ok()) << st.message();
  }
  EXPECT_TRUE(b->Close().ok());
  for (const auto& [key, data] : blobs) EXPECT_TRUE(b->Exists(bg, key).value_or(false)) << key;
  // A commit of a session the peer no longer knows is reported.
  auto orphan = BackendOnRemote(peerID, repoID);
  // The upload opens a session, and nothing is sent after the crash, so closing is the first call
  // to meet the lost session. An upload could begin anew at that point, as above, but a commit has
  // to fail.
  ASSERT_TRUE(orphan->Put(bg, blobs[0].first, blobs[0].second).ok());
  CrashAndRestartRemote();
  auto closed = orphan->Close();
  ASSERT_FALSE(closed.ok());
  EXPECT_NE(closed.message().find("commit session: "), std::string::npos) << closed.message();
}

}  // namespace
}  // namespace tarnel::api
