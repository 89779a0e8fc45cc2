// Backups into a peer, end to end: this process's server and a second real
// tarnel-server pair, the second offers a receive repository, and this one
// backs a source up into it (encrypted and plain), restores from it, and
// the receiving side refuses folders it must not hand to a peer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pkg/api/testing/peer_pair_fixture.h"
#include "pkg/base/testing/testing.h"
#include "pkg/domain/backup/service.h"
#include "pkg/domain/repository/service.h"
#include "pkg/domain/restore/restore.h"
#include "pkg/domain/snapshot/snapshot.h"
#include "pkg/domain/source/source.h"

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
    EXPECT_TRUE(list.json.is_array() && list.json.size() == 1) << list.body;
    return list.json.is_array() && !list.json.empty() ? list.json[0].value("id", int64_t{0}) : 0;
  }

  // A receive repository of the remote in a new folder; its id.
  int64_t OfferOnRemote(const std::string& name) {
    const std::string dir = (home.path() / ("offered-" + name)).string();
    auto a = Remote(*remote, "POST", "/api/v1/peer-repos", base::Json{{"path", dir}, {"name", name}});
    EXPECT_EQ(a.status, 201) << a.body;
    offered[name] = dir;
    return a.json.value("id", int64_t{0});
  }

  static void WriteFile(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

  // A folder of 40 files of differing sizes (some compress, some do not).
  fs::path MakeSource(const std::string& name) {
    const fs::path src = home.path() / name;
    for (int i = 0; i < 40; ++i) {
      std::string text;
      if (i % 3 == 0) {
        auto rnd = base::RandomBytes(2000 + i * 97);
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
    EXPECT_TRUE(c.SourceRepo->Create(bg, &s).ok());
    EXPECT_TRUE(c.SourceRepo->SetRepoPaths(bg, s.ID, repos).ok());
    *sourceID = s.ID;
    auto st = c.BackupService->BackupSource(bg, s.ID, "manual");
    EXPECT_TRUE(st.ok()) << st.message();
    auto snaps = c.SnapshotRepo->List(bg, s.ID, {});
    EXPECT_TRUE(snaps.ok() && !snaps->Items.empty());
    return snaps.ok() && !snaps->Items.empty() ? snaps->Items.front().Timestamp : 0;
  }

  // The target of the snapshot in repo once it settled (not "syncing").
  snapshot::SnapshotTarget SettledTarget(int64_t sourceID, int64_t at, const std::string& repo) {
    snapshot::SnapshotTarget found;
    base::testing::WaitUntil(
        [&] {
          auto ts = ctr().SnapshotTargetRepo->ListBySnapshot(bg, sourceID, at);
          if (!ts.ok()) return false;
          for (const auto& t : *ts) {
            if (t.RepoPath == repo) found = t;
          }
          return !found.Status.empty() && found.Status != "syncing" && found.Status != "pending";
        },
        std::chrono::seconds(120));
    return found;
  }

  // Restores the snapshot from repo into a new folder.
  fs::path RestoreFrom(int64_t sourceID, int64_t at, const std::string& repo, const std::string& name) {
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
    if (!task.ok()) return dest;
    std::string status, err;
    base::testing::WaitUntil(
        [&] {
          auto p = ctr().RestoreService->GetProgress(bg, task->ID);
          if (!p.ok()) return false;
          status = p->Status;
          err = p->Errors.empty() ? "" : p->Errors.front().Error;
          return status == restore::kStatusCompleted || status == restore::kStatusFailed ||
                 status == restore::kStatusCancelled;
        },
        std::chrono::seconds(120));
    EXPECT_EQ(status, restore::kStatusCompleted) << err;
    return dest;
  }

  // Relative path -> content of every file below root.
  static std::map<std::string, std::string> Tree(const fs::path& root) {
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
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      const std::string rel = fs::relative(it->path(), root).string();
      if (rel.rfind(prefix, 0) == 0) out.push_back(rel);
    }
    return out;
  }

  std::map<std::string, std::string> offered;
};

TEST_F(PeerBackupDoneWhen, BackupToEachOther) {
  const int64_t peerID = Pair();
  ASSERT_GT(peerID, 0);
  const int64_t encRepo = OfferOnRemote("enc");
  const int64_t plainRepo = OfferOnRemote("plain");
  ASSERT_GT(encRepo, 0);
  ASSERT_GT(plainRepo, 0);
  const std::string encPath = "peer://" + std::to_string(peerID) + "/" + std::to_string(encRepo);
  const std::string plainPath = "peer://" + std::to_string(peerID) + "/" + std::to_string(plainRepo);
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
  const int64_t at = BackUp(src, {localRepo, encPath, plainPath}, &sourceID);
  ASSERT_GT(at, 0);
  for (const auto& repo : {encPath, plainPath}) {
    auto t = SettledTarget(sourceID, at, repo);
    EXPECT_EQ(t.Status, "complete") << repo << ": " << t.Error;
  }
  for (const char* name : {"enc", "plain"}) {
    EXPECT_FALSE(FilesUnder(name, "qz/").empty()) << name;
    EXPECT_FALSE(FilesUnder(name, ".tarnel-backup/manifests/" + ctr().DeviceID).empty()) << name;
    for (const auto& f : FilesUnder(name, "qz/")) {
      EXPECT_EQ(f.find(".tmp"), std::string::npos) << "staging file left: " << f;
    }
  }
  const auto want = Tree(src);
  EXPECT_EQ(Tree(RestoreFrom(sourceID, at, encPath, "restored-enc")), want);
  EXPECT_EQ(Tree(RestoreFrom(sourceID, at, plainPath, "restored-plain")), want);
}

TEST_F(PeerBackupDoneWhen, ReceiveFolderRefusals) {
  const std::string repoDir = (home.path() / "a-repo").string();
  fs::create_directories(repoDir);
  WriteFile(home.path() / "busy" / "notes.txt", "someone's file");
  fs::create_directories(home.path() / "target");
  fs::create_symlink(home.path() / "target", home.path() / "link");
  ASSERT_EQ(Remote(*remote, "POST", "/api/v1/peer-repos", base::Json{{"path", repoDir}, {"name", "ok"}}).status, 201);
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
  EXPECT_EQ(list.json.size(), 1u);
}

}  // namespace
}  // namespace tarnel::api
