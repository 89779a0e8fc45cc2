// Two real servers with one device id on one repository folder: the
// second's data folder is a copy of the first's (as a copied data folder or
// a cloned system image leaves it) and it runs in a PID and host-name
// namespace of its own. While the first backs up a tree that deduplicates
// against orphans of a deleted snapshot, the second's forced collections
// refuse, naming the first's host, and delete nothing any snapshot needs.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "pkg/base/format.h"
#include "pkg/base/testing/testing.h"
#include "pkg/infra/retention/testing/gc_invariant.h"
#include "pkg/platform/host.h"
#include "pkg/platform/process.h"
#include "tests/fixtures/tarnel_server.h"

namespace tarnel::services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kCloneHost = "tarnel-clone";

// Runs the rest of its arguments as the server in new PID and UTS
// namespaces under the clone's host name; a SIGKILL to unshare stops the
// server with SIGTERM.
std::vector<std::string> cloneLauncher() {
  return {"/usr/bin/unshare",     "--uts",   "--pid", "--fork",
          "--kill-child=SIGTERM", "/bin/sh", "-c",    std::string("hostname ") + kCloneHost + " && exec \"$0\" \"$@\""};
}

// Why the namespaces cannot be made here, or empty when they can.
std::string namespacesUnavailable() {
  if (!fs::exists("/usr/bin/unshare") || !fs::exists("/usr/bin/hostname")) return "unshare or hostname not installed";
  auto r =
      platform::RunCollect("/usr/bin/unshare", {"unshare", "--uts", "--pid", "--fork", "/usr/bin/hostname", kCloneHost},
                           {"PATH=/usr/bin:/bin"}, 30s);
  if (!r.ok()) return r.error().message();
  if (!r->status.exited || r->status.code != 0) return "unshare --uts --pid failed: " + r->output;
  return "";
}

// A file's bytes drawn from a seed, so that a snapshot's expected tree can
// be made again instead of kept.
std::string seededBytes(uint64_t seed, size_t size) {
  std::mt19937_64 gen(seed);
  std::string out(size, '\0');
  for (size_t i = 0; i < size; i += 8) {
    const uint64_t v = gen();
    for (size_t k = 0; k < 8 && i + k < size; ++k) out[i + k] = static_cast<char>(v >> (8 * k));
  }
  return out;
}

void writeBytes(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

// The tree of the source folder: relative path to the seed and size of
// its bytes.
using Tree = std::map<std::string, std::pair<uint64_t, size_t>>;

void writeTree(const fs::path& root, const Tree& t) {
  for (const auto& [rel, spec] : t) writeBytes(root / rel, seededBytes(spec.first, spec.second));
}

class ClonedDeviceServers : public ::testing::Test {
 protected:
  using Server = fixtures::TarnelServer;

  static base::Json post(Server& s, const std::string& path, const base::Json& body, int* status = nullptr) {
    auto r = s.Call("POST", path, &body);
    EXPECT_TRUE(r.ok()) << path << ": " << (r.ok() ? "" : r.error().message());
    if (!r.ok()) return nullptr;
    if (status) *status = r->status;
    return r->json.is_null() ? base::Json(r->body) : r->json;
  }

  // The source's snapshot times, as the server lists them.
  static std::vector<int64_t> snapshots(Server& s, int64_t sourceID) {
    std::vector<int64_t> out;
    auto r = s.Call("GET", "/api/v1/snapshots?source_id=" + std::to_string(sourceID));
    if (!r.ok() || r->status != 200 || !r->json.contains("items")) return out;
    for (const auto& it : r->json["items"]) out.push_back(it.value("timestamp", int64_t{0}));
    return out;
  }

  static bool backupRunning(Server& s) {
    auto r = s.Call("GET", "/api/v1/backup/state");
    return r.ok() && r->status == 200 && r->json.value("state", std::string()) == "running";
  }

  // Backs the source up and answers the new snapshot's time (0 when none
  // came within the limit). A run refused as too soon after the source's
  // last one is asked for again until the server takes it.
  static int64_t backUp(Server& s, int64_t sourceID) {
    const auto before = snapshots(s, sourceID);
    int status = 0;
    EXPECT_TRUE(base::testing::WaitUntil(
        [&] {
          post(s, "/api/v1/backup/run", {{"source_id", sourceID}}, &status);
          return status != 429;
        },
        60s, 500ms));
    EXPECT_EQ(status, 202);
    if (status != 202) return 0;
    int64_t made = 0;
    base::testing::WaitUntil(
        [&] {
          if (backupRunning(s)) return false;
          for (int64_t t : snapshots(s, sourceID)) {
            if (std::find(before.begin(), before.end(), t) == before.end()) made = t;
          }
          return made != 0;
        },
        120s, 20ms);
    return made;
  }

  // Makes a source of the folder on the repository and answers its id.
  // Only the test starts its backups: neither server watches the folder
  // (the clone would back up what the test writes there).
  static int64_t addSource(Server& s, const std::string& name, const fs::path& folder, const fs::path& repo) {
    int status = 0;
    auto created = post(s, "/api/v1/sources",
                        {{"name", name},
                         {"path", folder},
                         {"repo_paths", {repo}},
                         {"schedule", "manual"},
                         {"watch_mode", "disabled"},
                         {"enabled", true}},
                        &status);
    EXPECT_EQ(status, 201) << created.dump();
    if (status != 201) return 0;
    return (created.contains("source") ? created["source"] : created)["id"].get<int64_t>();
  }

  // Restores the snapshot into dest and compares it with the tree, byte
  // for byte and file for file.
  static void expectRestores(Server& s, int64_t sourceID, int64_t snap, const fs::path& dest, const Tree& want) {
    SCOPED_TRACE("snapshot " + std::to_string(snap));
    int status = 0;
    auto task =
        post(s, "/api/v1/restore", {{"source_id", sourceID}, {"snapshot_time", snap}, {"dest_path", dest}}, &status);
    ASSERT_EQ(status, 202) << task.dump();
    const std::string id = task.value("task_id", std::string());
    base::Json done;
    ASSERT_TRUE(base::testing::WaitUntil(
        [&] {
          auto r = s.Call("GET", "/api/v1/restore/" + id);
          if (!r.ok() || r->status != 200 || !r->json.contains("finished_at")) return false;
          done = r->json;
          return true;
        },
        120s, 20ms));
    ASSERT_EQ(done.value("status", std::string()), "completed") << done.dump();
    size_t files = 0;
    for (auto it = fs::recursive_directory_iterator(dest); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_regular_file()) ++files;
    }
    EXPECT_EQ(files, want.size());
    for (const auto& [rel, spec] : want) {
      EXPECT_TRUE(base::testing::ReadFileText(dest / rel) == seededBytes(spec.first, spec.second)) << rel;
    }
  }
};

TEST_F(ClonedDeviceServers, CollectionsOfTheCloneRefuseAndKeepEverySnapshot) {
  const std::string why = namespacesUnavailable();
  if (!why.empty()) GTEST_SKIP() << "no PID and host-name namespaces here: " << why;
  const std::string hostA = platform::Hostname();
  ASSERT_FALSE(hostA.empty());
  ASSERT_NE(hostA, kCloneHost);

  base::testing::TempDir dir;
  const fs::path homeA = dir.path() / "homeA", dataA = dir.path() / "dataA";
  const fs::path homeB = dir.path() / "homeB", dataB = dir.path() / "dataB";
  const fs::path repo = dir.path() / "repo";
  // Two folders, each a source: the second's first snapshot is deleted,
  // so that the blobs of its old/ are orphans when both back old/ up again.
  const fs::path folders[2] = {dir.path() / "docs", dir.path() / "gone"};
  for (const auto& p : {homeA, dataA, homeB, repo, folders[0], folders[1]}) fs::create_directories(p);

  Tree keep, old;
  for (int i = 0; i < 40; ++i) keep["keep/k" + std::to_string(i)] = {1000 + i, 8192u + 97 * i};
  for (int i = 0; i < 40; ++i) old["old/o" + std::to_string(i)] = {2000 + i, 16384u + 31 * i};
  writeTree(folders[0], keep);
  writeTree(folders[1], old);

  int64_t ids[2] = {0, 0};
  int64_t kept = 0;
  {
    auto a = fixtures::StartTarnelServer(TARNEL_SERVER_PATH, homeA.string(), dataA.string());
    ASSERT_TRUE(a.ok()) << a.error().message();
    int status = 0;
    post(**a, "/api/v1/repositories", {{"path", repo}, {"encrypt", false}}, &status);
    ASSERT_EQ(status, 201);
    ids[0] = addSource(**a, "docs", folders[0], repo);
    ids[1] = addSource(**a, "gone", folders[1], repo);
    ASSERT_NE(ids[0] * ids[1], 0);
    kept = backUp(**a, ids[0]);
    ASSERT_NE(kept, 0) << (*a)->Output();
    const int64_t gone = backUp(**a, ids[1]);
    ASSERT_NE(gone, 0);
    auto deleted = post(**a, "/api/v1/retention/delete-snapshots",
                        {{"source_id", ids[1]}, {"repo_path", repo}, {"times", {gone}}}, &status);
    ASSERT_EQ(status, 200) << deleted.dump();
    ASSERT_TRUE(snapshots(**a, ids[1]).empty());
  }  // stopped before its folder is copied
  fs::copy(dataA, dataB, fs::copy_options::recursive);
  ASSERT_EQ(base::testing::ReadFileText(dataA / "device_id"), base::testing::ReadFileText(dataB / "device_id"));

  auto a = fixtures::StartTarnelServer(TARNEL_SERVER_PATH, homeA.string(), dataA.string());
  ASSERT_TRUE(a.ok()) << a.error().message();
  auto b = fixtures::StartTarnelServer(TARNEL_SERVER_PATH, homeB.string(), dataB.string(), {}, 0, cloneLauncher());
  ASSERT_TRUE(b.ok()) << b.error().message();

  // The original backs up round after round, the two sources in turn: old/
  // in both (deduplicating against the orphans), many small files and a
  // large one that changes each round, so that a run lasts a while.
  std::map<std::pair<int64_t, int64_t>, Tree> made;  // (source, snapshot) -> tree
  made[{ids[0], kept}] = keep;
  std::atomic<bool> stop{false};
  std::string rounds;  // what each round made, for the failure messages
  std::thread backups([&] {
    for (uint64_t round = 0; !stop.load(); ++round) {
      const int which = static_cast<int>(round % 2);
      Tree t = keep;
      t.insert(old.begin(), old.end());
      for (int i = 0; i < 400; ++i) t["small/s" + std::to_string(i)] = {5000 + 1000 * round + i, 4096u + i};
      t["new/big"] = {3000 + round, (12u << 20) + round};
      fs::remove_all(folders[which]);
      writeTree(folders[which], t);
      const int64_t snap = backUp(**a, ids[which]);
      rounds += base::Format("round %d: source %d snapshot %d\n", round, ids[which], snap);
      if (snap == 0) break;
      made[{ids[which], snap}] = t;
    }
  });

  // 20 forced collections of the clone, each while a backup of the
  // original runs as far as the test can tell.
  int refusedNamingA = 0;
  std::string answers;
  for (int i = 0; i < 20; ++i) {
    base::testing::WaitUntil([&] { return backupRunning(**a); }, 90s, 2ms);
    int status = 0;
    auto res = post(**b, "/api/v1/retention/gc", {{"repo_path", repo}, {"force", true}}, &status);
    const std::string text = res.dump();
    answers += std::to_string(status) + " " + text + "\n";
    if (status == 409 &&
        (text.find("(" + hostA + ")") != std::string::npos || text.find("host " + hostA) != std::string::npos)) {
      ++refusedNamingA;
    } else {
      EXPECT_EQ(status, 200) << "a collection either runs or refuses naming the other host: " << text;
    }
  }
  stop = true;
  backups.join();
  EXPECT_GE(refusedNamingA, 1) << answers;
  EXPECT_GE(made.size(), 2u) << "the original backed up meanwhile";

  // Nothing any manifest of the repository references is gone, and every
  // snapshot either server lists restores byte for byte.
  retention::testing::ExpectInvariant(repo.string());
  int n = 0;
  for (auto* s : {a->get(), b->get()}) {
    for (int64_t id : ids) {
      for (int64_t snap : snapshots(*s, id)) {
        auto it = made.find({id, snap});
        ASSERT_NE(it, made.end()) << (s == b->get() ? "B " : "A ") << "a listed snapshot the test did not make: " << id
                                  << "/" << snap << "\n"
                                  << answers << rounds << "kept " << kept;
        expectRestores(*s, id, snap, dir.path() / ("restore" + std::to_string(n++)), it->second);
      }
    }
  }
  EXPECT_EQ(snapshots(**b, ids[0]), std::vector<int64_t>{kept}) << "the clone lists what its copied folder held";
}

}  // namespace
}  // namespace tarnel::services
