// Restore and verification over snapshots written by the engine's own
// backup pipeline, in plain and encrypted local repositories.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>

#include "ombrel-core/crypto/aes_encryptor.h"
#include "ombrel-core/crypto/metadata.h"
#include "ombrel-core/crypto/primitives.h"
#include "ombrel-core/simple/keyfile.h"
#include "ombrel-core/simple/local_blob_store.h"
#include "ombrel-core/simple/manifest_file.h"
#include "ombrel-core/simple/pipeline.h"
#include "ombrel-core/simple/repo.h"
#include "pkg/base/format.h"
#include "pkg/base/testing/testing.h"
#include "pkg/domain/source/testing/fake_source_repo.h"
#include "pkg/infra/services/common/testing/key_store_test_util.h"
#include "pkg/infra/services/repository/blob_access.h"
#include "pkg/infra/services/restore/restore_service.h"
#include "pkg/infra/services/restore/testing/pipeline_restore_env.h"
#include "pkg/infra/services/verification/verification_service.h"
#include "pkg/platform/process.h"

namespace tarnel::services {
namespace {

namespace fs = std::filesystem;
using restore::RestoreRequest;
using restore::RestoreTask;

// Its presence marks a process as the crash test's child. The value holds the repository path, a
// newline and the destination folder.
constexpr const char* kChildEnv = "TARNEL_RESTORE_CHILD";

// The same size and seed give the same bytes, so a test can regenerate the expected content
// instead of keeping it.
std::string randomContent(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// The stream is a temporary, closed at the end of its statement. The mode is then set explicitly,
// so the umask has no say in it.
void writeModeFile(const fs::path& p, const std::string& content, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  fs::permissions(p, mode);
}

// Keys are relative to root, so trees under different roots compare equal. Directories are
// skipped, so neither their modes nor empty folders take part in the comparison.
std::map<std::string, std::pair<std::string, unsigned>> treeWithModes(const fs::path& root) {
  std::map<std::string, std::pair<std::string, unsigned>> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    struct stat st {};
    ::stat(e.path().c_str(), &st);
    out[fs::relative(e.path(), root).string()] = {base::testing::ReadFileText(e.path()), st.st_mode & 0777};
  }
  return out;
}

// A source folder backed up by the pipeline into a repository, and the
// services that read it back.
class RestoreDoneWhen : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv(kChildEnv)) return;  // the crash test's child makes no folders
    tmp.emplace("restore-done");
    src = tmp->path() / "src";
    repo = (tmp->path() / "repo").string();
    dest = (tmp->path() / "dest").string();
    fs::create_directories(src);
    // The services find the repository through this source. Its id 7 recurs in request, verify and
    // the child's own copy of the source, so they must change together.
    source::Source s;
    s.ID = 7;
    s.CloudID = "dev1/7";
    sources->Add(s, {repo});
  }
  // The hook outlives the fixture. Clearing it keeps a later test in this process from decrypting
  // manifests with this test's key.
  void TearDown() override { ombrel::simple::SetManifestDecryptHook(nullptr); }

  // A failed ASSERT here ends only this helper, and the calling test goes on.
  void initRepo(bool encrypted) {
    if (!encrypted) {
      ASSERT_TRUE(ombrel::simple::InitRepo(repo, "dev1").ok());
      return;
    }
    ASSERT_TRUE(ombrel::simple::InitRepoWithPassword(repo, "dev1", "pw").ok());
    auto unlocked = ombrel::simple::UnlockRepoWithPassword(repo, "pw");
    ASSERT_TRUE(unlocked.ok()) << unlocked.error().message();
    // Copies the key out of the unlocked view. For a plain repository the member stays empty, and
    // backup passes it on like that.
    key.assign(unlocked->view().begin(), unlocked->view().end());
    keys->Set(repo, key);
    ombrel::simple::SetManifestDecryptHook(
        [k = key](base::ByteView data) { return ombrel::crypto::DecryptManifest(data, k); });
  }

  // Returns null when the pipeline produced no snapshot, so callers check the result before
  // looking up files.
  std::shared_ptr<ombrel::simple::Manifest> backup() {
    auto r = testing::BackupWithPipeline(repo, src, key);
    return r.Snapshot ? r.Snapshot->Expand() : nullptr;
  }

  std::shared_ptr<RestoreService> restorer() {
    RestoreServiceDeps d;
    d.SourceRepo = sources;
    d.Blobs = std::make_shared<restoreHelper>();
    d.Blobs->keyStore = keys;
    d.Blobs->encryptor = ombrel::crypto::NewAESEncryptor();
    return NewRestoreService(std::move(d));
  }
  std::shared_ptr<VerificationService> verifier() {
    VerificationServiceDeps d;
    d.SourceRepo = sources;
    d.KeyStore = keys;
    return NewVerificationService(std::move(d));
  }

  // Each poll overwrites t, so the result is the last progress seen. If the wait times out, that
  // is an unfinished task.
  RestoreTask restoreAll(RestoreRequest req) {
    auto svc = restorer();
    auto id = svc->StartTask(ctx, req)->ID;
    RestoreTask t;
    EXPECT_TRUE(base::testing::WaitUntil([&] {
      t = *svc->GetProgress(ctx, id);
      return t.FinishedAt.has_value();
    }));
    return t;
  }
  // Conflict keeps its default, which the tests rely on to replace files already in the
  // destination.
  RestoreRequest request() {
    RestoreRequest r;
    r.SourceID = 7;
    r.DestPath = dest;
    r.PreservePerms = true;
    return r;
  }
  verification::VerifyTask verify(bool deep) {
    auto svc = verifier();
    auto id = svc->StartVerify(ctx, {7, repo, 0, deep, false}).ID;
    verification::VerifyTask t;
    EXPECT_TRUE(base::testing::WaitUntil([&] {
      t = *svc->GetTask(ctx, id);
      return t.Status != "running";
    }));
    return t;
  }

  // Optional because a plain member would be constructed with the fixture, before SetUp can check
  // for the child variable.
  std::optional<base::testing::TempDir> tmp;
  fs::path src;
  std::string repo, dest;
  base::Bytes key;
  base::Context ctx = base::Context::Background();
  std::shared_ptr<source::testing::FakeSourceRepo> sources = std::make_shared<source::testing::FakeSourceRepo>();
  std::shared_ptr<testing::MemoryKeyStore> keys = std::make_shared<testing::MemoryKeyStore>();
};

TEST_F(RestoreDoneWhen, FixtureTreeRestoresIdentical) {
  initRepo(true);
  writeModeFile(src / "top.txt", "top level", fs::perms(0600));
  writeModeFile(src / "a/b/c/deep.txt", randomContent(3000, 1), fs::perms(0755));
  writeModeFile(src / "a/empty", "", fs::perms(0640));
  // 20 MiB of random bytes, which compression cannot shrink. The check on Chunks below keeps this
  // file exercising chunked storage.
  writeModeFile(src / "a/b/big.bin", randomContent(20 << 20, 2), fs::perms(0644));
  writeModeFile(src / "a/b/compressible.txt", std::string(200'000, 'z'), fs::perms(0604));
  auto m = backup();
  ASSERT_NE(m, nullptr);
  auto big = m->FindFile("a/b/big.bin");
  ASSERT_TRUE(big.second);
  ASSERT_GT(big.first.Chunks.size(), 1u) << "the large file is stored in chunks";

  auto t = restoreAll(request());
  ASSERT_EQ(t.Status, "completed") << (t.Errors.empty() ? "" : t.Errors[0].Error);
  EXPECT_EQ(t.RestoredFiles, 5);
  // Whole maps are compared, so an extra file left in the destination fails this as surely as a
  // wrong byte or mode.
  EXPECT_EQ(treeWithModes(dest), treeWithModes(src));

  // "skip" leaves an edited file as it is; "overwrite" puts it back.
  writeModeFile(fs::path(dest) / "a/b/c/deep.txt", "edited", fs::perms(0600));
  auto edited = treeWithModes(dest);
  RestoreRequest skip = request();
  skip.Conflict = "skip";
  t = restoreAll(skip);
  EXPECT_EQ(t.Status, "completed");
  // All five files already exist in the destination, so skipping leaves nothing to count, and the
  // edited file keeps its text and its 0600 mode.
  EXPECT_EQ(t.TotalFiles, 0);
  EXPECT_EQ(treeWithModes(dest), edited);
  t = restoreAll(request());
  EXPECT_EQ(t.Status, "completed");
  EXPECT_EQ(treeWithModes(dest), treeWithModes(src));
}

// Seeds 10 to 15 give six different contents, so no two files share a blob and the damage can
// reach only one of them.
TEST_F(RestoreDoneWhen, FlippedByteFailsThatFileOnly) {
  initRepo(false);
  for (int i = 0; i < 6; ++i)
    writeModeFile(src / base::Format("d%d/file%d.txt", i % 2, i), randomContent(5000, 10 + i));
  auto m = backup();
  ASSERT_NE(m, nullptr);
  auto victim = m->FindFile("d1/file3.txt");
  ASSERT_TRUE(victim.second);
  const std::string h = victim.first.ContentHash;
  // A blob lies in a folder named by the first two characters of its hash: a hash starting with
  // "ab" is under qz/ab/.
  const std::string blob = repo + "/qz/" + h.substr(0, 2) + "/" + h + ".qz";
  std::string stored = base::testing::ReadFileText(blob);
  ASSERT_FALSE(stored.empty());
  // Flips the lowest bit of the middle byte. The length stays the same, so the damage shows only
  // in the content.
  stored[stored.size() / 2] ^= 0x01;
  std::ofstream(blob, std::ios::binary | std::ios::trunc) << stored;

  auto t = restoreAll(request());
  EXPECT_EQ(t.Status, "failed");
  EXPECT_EQ(t.TotalFiles, 6);
  EXPECT_EQ(t.RestoredFiles, 5);
  EXPECT_EQ(t.FailedFiles, 1);
  ASSERT_EQ(t.Errors.size(), 1u);
  EXPECT_EQ(t.Errors[0].RelPath, "d1/file3.txt");
  // rfind with position 0 is a prefix test: the message must start with the blob's hash, while the
  // cause after it may vary.
  EXPECT_EQ(t.Errors[0].Error.rfind("read blob " + h + ": ", 0), 0u) << t.Errors[0].Error;
  EXPECT_FALSE(fs::exists(dest + "/d1/file3.txt"));
  EXPECT_FALSE(fs::exists(dest + "/d1/file3.txt.tarnel-backup-restore-tmp"));
  // A neighbour in the damaged file's folder is intact. Its seed is 10 + 1 = 11.
  EXPECT_EQ(base::testing::ReadFileText(dest + "/d1/file1.txt"), randomContent(5000, 11));

  auto v = verify(true);
  // "completed" means the verification ran to its end. The damage it found is reported in
  // CorruptBlobs.
  ASSERT_EQ(v.Status, "completed") << v.Error;
  EXPECT_EQ(v.CorruptBlobs, std::vector<std::string>{h});
  EXPECT_EQ(v.VerifiedBlobs, v.TotalBlobs - 1);
}

// The child half of the crash test: restores the whole snapshot and exits.
void runChildRestore(const std::string& spec) {
  // Splits at the first newline: "/t/repo\n/t/dest" gives /t/repo and /t/dest.
  const size_t sep = spec.find('\n');
  source::Source s;
  s.ID = 7;
  s.CloudID = "dev1/7";
  auto sources = std::make_shared<source::testing::FakeSourceRepo>();
  sources->Add(s, {spec.substr(0, sep)});
  RestoreServiceDeps d;
  d.SourceRepo = sources;
  // No key store or encryptor is set, because the crash test uses a plain repository.
  d.Blobs = std::make_shared<restoreHelper>();
  auto svc = NewRestoreService(std::move(d));
  RestoreRequest req;
  req.SourceID = 7;
  req.DestPath = spec.substr(sep + 1);
  auto id = svc->StartTask(base::Context::Background(), req)->ID;
  base::testing::WaitUntil([&] { return svc->GetProgress(base::Context::Background(), id)->FinishedAt.has_value(); },
                           std::chrono::minutes(5));
  // Leaves without running destructors or returning to the test. The code is 0 however the restore
  // went, so the parent judges by the files.
  std::_Exit(0);
}

// A restoring process killed at random points leaves every destination
// file absent, as it was, or wholly new; never a mix.
TEST_F(RestoreDoneWhen, KilledRestoreLeavesOldOrNew) {
  // The parent starts this same binary filtered to this test. The child branches off here and
  // never reaches the code below.
  if (const char* spec = std::getenv(kChildEnv)) runChildRestore(spec);
  initRepo(false);
  const int n = 40;
  std::map<std::string, std::string> fresh, old;
  for (int i = 0; i < n; ++i) {
    const std::string rel = base::Format("f%d/file%02d.bin", i % 4, i);
    // Sizes run from 64,000 to 286,000 bytes; i = 8 gives 64,000 + 37,000 * 1 = 101,000.
    fresh[rel] = randomContent(64'000 + 37'000 * (i % 7), 100 + i);
    writeModeFile(src / rel, fresh[rel]);
    // Even files start with an old version and odd ones start absent, so both starting states are
    // covered. The old texts are far shorter than the new contents, which lets the polling below
    // tell them apart by size.
    if (i % 2 == 0) old[rel] = "old version of " + rel;
  }
  // A file stored in chunks, streamed with its chunks read ahead.
  fresh["big/chunked.bin"] = randomContent(24 << 20, 99);
  writeModeFile(src / "big/chunked.bin", fresh["big/chunked.bin"]);
  old["big/chunked.bin"] = "old version of the chunked file";
  auto m = backup();
  ASSERT_NE(m, nullptr);
  ASSERT_GT(m->FindFile("big/chunked.bin").first.Chunks.size(), 1u);
  const int total = static_cast<int>(fresh.size());
  auto exe = platform::ExecutablePath();
  ASSERT_TRUE(exe.ok());
  // The fixed seed repeats the same kill thresholds on every run, though the exact moment of each
  // kill still depends on timing.
  std::mt19937 gen(20261216);
  int midway = 0;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(base::Format("round %d", round));
    // Also clears whatever the previous round's killed child left behind.
    fs::remove_all(dest);
    for (const auto& [rel, text] : old) writeModeFile(fs::path(dest) / rel, text);
    platform::SpawnOptions opts;
    opts.path = *exe;
    opts.argv = {*exe, "--gtest_filter=RestoreDoneWhen.KilledRestoreLeavesOldOrNew"};
    opts.env = platform::WithEnv(platform::Environment(), {std::string(kChildEnv) + "=" + repo + "\n" + dest});
    auto child = platform::Spawn(opts);
    ASSERT_TRUE(child.ok()) << child.error().message();
    // Kill once a random number of files has been replaced.
    const int killAt = static_cast<int>(gen() % n);
    // killAt lies between 0 and 39, below the total of 41 files. With 0 the first poll succeeds,
    // so the child may die before it has restored anything.
    base::testing::WaitUntil([&] {
      if ((*child)->Reaped()) return true;
      int replaced = 0;
      for (const auto& [rel, text] : fresh) {
        std::error_code ec;
        // The error code overload keeps a file that does not exist yet from throwing. Size is
        // enough for polling; contents are compared after the kill.
        if (fs::file_size(fs::path(dest) / rel, ec) == text.size() && !ec) ++replaced;
      }
      return replaced >= killAt;
    });
    (void)(*child)->Signal(SIGKILL);
    // Once the child has been waited for, it can no longer change the destination, so the checks
    // below see a settled tree.
    auto status = (*child)->Wait();
    ASSERT_TRUE(status.ok());
    int newCount = 0;
    for (const auto& [rel, text] : fresh) {
      const fs::path p = fs::path(dest) / rel;
      if (!fs::exists(p)) {
        EXPECT_EQ(old.count(rel), 0u) << rel << ": an old file disappeared";
        continue;
      }
      const std::string got = base::testing::ReadFileText(p);
      if (got == text) {
        ++newCount;
      } else {
        ASSERT_TRUE(old.count(rel)) << rel << ": a file that was not there holds partial content";
        EXPECT_EQ(got, old[rel]) << rel << ": neither old nor new";
      }
    }
    // A killed child had at least killAt files in place when the signal was sent, and may have
    // finished more since. One that exited by itself must have restored all of them.
    EXPECT_GE(newCount, status->signaled ? killAt : total);
    // Counts rounds that ended with some files new and others not. It is recorded rather than
    // asserted, since timing decides it.
    if (status->signaled && newCount > 0 && newCount < total) ++midway;
  }
  RecordProperty("killed_midway", midway);
}

TEST_F(RestoreDoneWhen, DeepVerifyAndLockedRepo) {
  initRepo(true);
  writeModeFile(src / "a.txt", randomContent(10'000, 5));
  writeModeFile(src / "b/c.txt", std::string(50'000, 'q'));
  writeModeFile(src / "b/big.bin", randomContent(5 << 20, 6));
  ASSERT_NE(backup(), nullptr);
  auto v = verify(true);
  ASSERT_EQ(v.Status, "completed") << v.Error;
  // Three different contents need at least three blobs, and a file stored in chunks may add more.
  EXPECT_GE(v.TotalBlobs, 3);
  EXPECT_EQ(v.VerifiedBlobs, v.TotalBlobs);
  EXPECT_EQ(v.DecryptedBlobs, v.TotalBlobs);
  EXPECT_TRUE(v.CorruptBlobs.empty());
  EXPECT_TRUE(v.MissingBlobs.empty());

  // Only the key store loses the key. The manifest hook holds its own copy, so the failure below
  // comes from the store.
  ASSERT_TRUE(keys->DeleteKey(ctx, repo).ok());
  v = verify(true);
  EXPECT_EQ(v.Status, "failed");
  EXPECT_EQ(v.Error, "repository " + repo + " is locked: unlock it to verify");
  // A missing key must not be reported as damaged blobs.
  EXPECT_EQ(v.CorruptBlobs.size(), 0u);
}

}  // namespace
}  // namespace tarnel::services
