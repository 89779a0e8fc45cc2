// The receiving side of peer storage over the real SQLite stores and real
// folders: ownership, session rules, key rules, create-only objects,
// listings, the free-space floor and deletion with live sessions.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ombrel-core/fsutil/os_error.h"
#include "ombrel-core/simple/layout.h"
#include "pkg/base/testing/testing.h"
#include "pkg/infra/peer/service.h"
#include "pkg/infra/sqlite/peer_repos.h"
#include "pkg/infra/sqlite/testing/test_util.h"

namespace tarnel::peerinfra {
namespace {

namespace fs = std::filesystem;
using base::testing::bg;

// Each test gets its own folder with a migrated SQLite database and a service over the real
// stores. Time and free space are faked, so a test can set them. Everything lives below one
// folder: the database, the data directory, the protected "source" folder and the repositories
// made by Offer.
class ReceiveRepos : public ::testing::Test {
 protected:
  void SetUp() override {
    db = sqlite::testing::OpenAt(dir.path().string() + "/tarnel.db");
    ASSERT_TRUE(sqlite::RunMigrations(*db).ok());
    sessions = sqlite::NewSyncSessionSQLite(db);
    ServiceOptions o;
    o.clock = clock;
    // The service calls this hook after SetUp has returned, so a test changes the reported space
    // just by assigning to free. A negative value stands for a size that could not be determined
    // and is passed on as nullopt.
    o.freeBytes = [this](const std::string&) { return free.load() < 0 ? std::nullopt : std::optional<uint64_t>(free); };
    // Only the path is named here and nothing is created; FolderRefusals makes the folder itself
    // before it offers paths at and below it.
    o.protectedFolders = [this] { return std::vector<std::string>{(dir.path() / "source").string()}; };
    svc = NewService(sqlite::NewPeerDeviceStore(db), sqlite::NewPeerRepoSQLite(db), sqlite::NewReceiveRepoSQLite(db),
                     sessions, sqlite::NewInviteCodeSQLite(db), (dir.path() / "data").string(), o);
  }
  void TearDown() override { (void)sqlite::Close(db); }

  // A fresh receive repository; its id and folder.
  std::pair<int64_t, std::string> Offer(const std::string& name) {
    // EXPECT is used rather than ASSERT because gtest's fatal assertions need a function returning
    // void. A refused folder therefore gives id 0, which a caller can test for.
    const std::string folder = (dir.path() / name).string();
    auto r = svc->AddReceiveRepo(bg, folder, name);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return {r.ok() ? r->ID : 0, folder};
  }
  // A failed begin is reported here and gives an empty token, so the calling test goes on and its
  // later steps fail as well.
  std::string Begin(const std::string& peer, int64_t repo) {
    auto s = svc->BeginSession(bg, peer, repo, 0);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? s->Token : "";
  }
  // The key is derived from the SHA-256 of the same bytes, so the pair passes a content check as
  // it stands. Its layout is "qz/", two hash digits, "/", the 64 digit hash and ".qz", which is
  // why the tests cut the hash out with substr(6, 64).
  static std::pair<std::string, base::Bytes> Blob(const std::string& text) {
    base::Bytes b(text.begin(), text.end());
    return {ombrel::simple::BlobKey(base::Sha256Hex(b)), b};
  }

  // Declared first and so destroyed last: the folder outlives the database handle and the service
  // whose files lie in it.
  base::testing::TempDir dir{"receive-repos"};
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>(base::Time::Date(2026, 5, 1, 9, 0, 0, 0));
  // Starts at 2^40 bytes so that free space plays no part until a test lowers it. It is atomic
  // because the service reads it through the hook, possibly from another thread.
  std::atomic<int64_t> free{int64_t{1} << 40};
  std::shared_ptr<sqlite::DB> db;
  std::shared_ptr<peer::SyncSessionRepo> sessions;
  std::shared_ptr<Service> svc;
};

TEST_F(ReceiveRepos, FolderRefusals) {
  fs::create_directories(dir.path() / "source" / "deep");
  fs::create_directories(dir.path() / "busy");
  std::ofstream(dir.path() / "busy" / "mine.txt") << "x";
  fs::create_directories(dir.path() / "old-repo" / "qz");
  fs::create_symlink(dir.path() / "busy", dir.path() / "link");
  // This repository must exist before the table is built, since four of its rows are derived from
  // the path or test overlap with it.
  const auto [id, taken] = Offer("taken");
  ASSERT_GT(id, 0);
  struct Case {
    std::string path;
    // A part of the expected message. All rows share one error kind, so only this text shows which
    // rule refused the path. The test root, for example, is also a parent of "source" and of
    // "taken", yet the data directory must be the reason given.
    std::string why;
  } cases[] = {
      {"/usr/lib/tarnel", "system folder"},
      {"/", "root folder"},
      {"rel", "clean absolute"},
      {taken + "/", "clean absolute"},
      {(dir.path() / "data").string(), "data directory"},
      {(dir.path() / "data" / "x").string(), "data directory"},
      {dir.path().string(), "data directory"},
      {(dir.path() / "source").string(), "overlaps"},
      {(dir.path() / "source" / "deep").string(), "overlaps"},
      {taken, "overlaps receive repo"},
      {taken + "/qz", "overlaps receive repo"},
      {(dir.path() / "busy").string(), "must be empty"},
      {(dir.path() / "link").string(), "symbolic link"},
  };
  for (const auto& c : cases) {
    auto r = svc->AddReceiveRepo(bg, c.path, "x");
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_TRUE(base::Is(r.error(), peer::ErrReceiveFolderRefused)) << c.path;
    EXPECT_NE(r.error().message().find(c.why), std::string::npos) << c.path << ": " << r.error().message();
  }
  // A folder holding only a repository's layout is taken.
  auto old = svc->AddReceiveRepo(bg, (dir.path() / "old-repo").string(), "old");
  EXPECT_TRUE(old.ok()) << old.error().message();
  // Two records, "taken" and "old-repo": none of the refused paths left one behind.
  EXPECT_EQ(svc->ListReceiveRepos(bg)->size(), 2u);
}

TEST_F(ReceiveRepos, OwnershipAndSessionsBelongToOnePeer) {
  const int64_t id = Offer("owned").first;
  // Of two peers racing for an unowned repository exactly one owns it.
  std::atomic<int> won{0}, lost{0};
  // Eight threads alternate between two peer names, four calls each. Whichever peer gets the
  // repository, its four calls all succeed and the other four are refused, so won is 4 whatever
  // the timing.
  std::vector<std::thread> racers;
  for (int i = 0; i < 8; ++i) {
    racers.emplace_back([&, i] {
      auto s = svc->BeginSession(bg, "peer-" + std::to_string(i % 2), id, 0);
      if (s.ok()) {
        ++won;
      } else if (base::Is(s.error(), peer::ErrReceiveRepoOwnedByOther)) {
        ++lost;
      }
    });
  }
  for (auto& t : racers) t.join();
  // A call failing with some other error, such as a busy database, raises neither counter and
  // would show up here as a sum below 8.
  EXPECT_EQ(won + lost, 8);
  EXPECT_EQ(won, 4);
  const std::string owner = svc->ListReceiveRepos(bg)->front().OwnerPeerDeviceID;
  const std::string other = owner == "peer-0" ? "peer-1" : "peer-0";
  // Ownership guards plain reads too, which carry no session token.
  EXPECT_TRUE(base::Is(svc->ListBlobs(bg, other, id, ""), peer::ErrReceiveRepoOwnedByOther));
  // A session answers only the peer that began it.
  const std::string token = Begin(owner, id);
  const auto [key, data] = Blob("owned blob");
  EXPECT_TRUE(base::Is(svc->UploadBlob(bg, other, token, key, data), peer::ErrSyncSessionNotFound));
  EXPECT_TRUE(base::Is(svc->CommitSession(bg, other, token), peer::ErrSyncSessionNotFound));
  EXPECT_TRUE(svc->UploadBlob(bg, owner, token, key, data).ok());
  EXPECT_TRUE(svc->CommitSession(bg, owner, token).ok());
  // The commit ended the session, so its token no longer names anything.
  EXPECT_TRUE(base::Is(svc->CommitSession(bg, owner, token), peer::ErrSyncSessionNotFound));
  // A peer holds at most 16 live sessions.
  for (size_t i = 0; i < 16 - 4; ++i) Begin(owner, id);
  EXPECT_TRUE(base::Is(svc->BeginSession(bg, owner, id, 0), peer::ErrTooManySessions));
}

TEST_F(ReceiveRepos, BlobKeysAndContent) {
  const auto [id, folder] = Offer("blobs");
  const std::string token = Begin("p", id);
  const auto [key, data] = Blob("hello blob");
  std::string upper = key;
  // Only the hash is changed: the loop starts after the six characters of "qz/xx/" and stops
  // before the three of ".qz". Digits stay as they are.
  for (size_t i = 6; i < upper.size() - 3; ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  ASSERT_TRUE(svc->UploadBlob(bg, "p", token, upper, data).ok());
  EXPECT_TRUE(fs::exists(folder + "/" + key)) << "stored under the lower-case path";
  EXPECT_TRUE(svc->GetBlob(bg, "p", id, upper).ok());
  EXPECT_EQ(svc->StatBlob(bg, "p", id, key)->Size, static_cast<int64_t>(data.size()));
  // A stored blob is accepted again without being rewritten.
  EXPECT_TRUE(svc->UploadBlob(bg, "p", token, key, base::Bytes{'x'}).ok());
  EXPECT_TRUE(*svc->GetBlob(bg, "p", id, key) == data);
  // Refusals leave no file.
  const auto [other, otherData] = Blob("other blob");
  const std::string hash = other.substr(6, 64);
  // The rows cover bytes that do not match the key, a shard folder that differs from the hash's
  // first two digits, a missing suffix, and bytes that begin like a record but must still fail as
  // a mismatch.
  struct Case {
    std::string key;
    base::Bytes data;
    const base::ErrorKind* kind;
  } cases[] = {
      {other, base::Bytes{'n', 'o', 'p', 'e'}, &peer::ErrBlobHashMismatch},
      {"qz/ff/" + hash + ".qz", otherData, &peer::ErrInvalidBlobKey},
      {"qz/" + hash.substr(0, 2) + "/" + hash, otherData, &peer::ErrInvalidBlobKey},
      {other, base::Bytes{'Q', 'Z', '3', 0, 9, 9}, &peer::ErrBlobHashMismatch},
  };
  for (const auto& c : cases) {
    auto st = svc->UploadBlob(bg, "p", token, c.key, c.data);
    ASSERT_FALSE(st.ok()) << c.key;
    EXPECT_TRUE(base::Is(st.error(), *c.kind)) << c.key << ": " << st.message();
  }
  EXPECT_FALSE(fs::exists(folder + "/" + other));
  // A link inside the folder is never followed.
  fs::create_directories(dir.path() / "elsewhere");
  // The link takes the place of the shard folder this blob would go into. Its parent "qz" exists
  // already because the first upload made it.
  fs::create_directory_symlink(dir.path() / "elsewhere", folder + "/qz/" + hash.substr(0, 2));
  auto linked = svc->UploadBlob(bg, "p", token, other, otherData);
  ASSERT_FALSE(linked.ok());
  EXPECT_NE(linked.message().find("path traversal"), std::string::npos) << linked.message();
  EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
  // The free-space floor.
  fs::remove(folder + "/qz/" + hash.substr(0, 2));
  // The blob has 10 bytes and 5 are free above 1 GiB, so storing it would leave the disk 5 bytes
  // under that mark.
  free = (int64_t{1} << 30) + 5;
  EXPECT_TRUE(base::Is(svc->UploadBlob(bg, "p", token, other, otherData), peer::ErrReceiveRepoFull));
  free = -1;  // an unknown free space does not block
  EXPECT_TRUE(svc->UploadBlob(bg, "p", token, other, otherData).ok());
}

// A verifier that answers as told and records what it saw.
class ToldVerifier : public BlobVerifier {
 public:
  base::Result<BlobVerdict> VerifyBlobData(const base::Context&, const std::string& folder, const std::string& hash,
                                           base::ByteView) override {
    // Folder and hash are joined with "|" so a test can compare both arguments, and the number of
    // calls, in one place.
    seen.push_back(folder + "|" + hash);
    return verdict;
  }
  BlobVerdict verdict;
  std::vector<std::string> seen;
};

TEST_F(ReceiveRepos, TheVerifierDecidesWhereItKnows) {
  const auto [id, folder] = Offer("verified");
  const std::string token = Begin("p", id);
  auto v = std::make_shared<ToldVerifier>();
  svc->SetBlobVerifier(v);
  const auto [key, data] = Blob("checked by the verifier");
  // It knows the folder's key and refuses: refused, even though the bytes
  // hash to the key.
  v->verdict = {true, false};
  EXPECT_TRUE(base::Is(svc->UploadBlob(bg, "p", token, key, data), peer::ErrBlobHashMismatch));
  ASSERT_EQ(v->seen.size(), 1u);
  // The verifier is handed the repository folder and the bare 64 digit hash, not the whole key.
  EXPECT_EQ(v->seen[0], folder + "|" + key.substr(6, 64));
  // It holds no key: an encrypted record whose framing parses is kept, a
  // plain payload is still checked on its bytes.
  v->verdict = {false, false};
  // Four header bytes and 60 filler bytes, 64 in all. The filler runs from 200 to 249 and then
  // from 200 to 209.
  base::Bytes record = {'Q', 'Z', '1', 0};
  for (int i = 0; i < 60; ++i) record.push_back(static_cast<uint8_t>(200 + i % 50));
  // A made-up hash of 64 times "d", which the record's bytes do not produce: the upload can only
  // pass on its framing.
  const std::string sealedKey = ombrel::simple::BlobKey(std::string(64, 'd'));
  EXPECT_TRUE(svc->UploadBlob(bg, "p", token, sealedKey, record).ok());
  EXPECT_TRUE(fs::exists(folder + "/" + sealedKey));
  EXPECT_TRUE(base::Is(svc->UploadBlob(bg, "p", token, ombrel::simple::BlobKey(std::string(64, 'e')),
                                       base::Bytes{'p', 'l', 'a', 'i', 'n'}),
                       peer::ErrBlobHashMismatch));
  v->verdict = {true, true};
  EXPECT_TRUE(svc->UploadBlob(bg, "p", token, key, data).ok());
}

TEST_F(ReceiveRepos, ObjectsAndListings) {
  const auto [id, folder] = Offer("objects");
  const std::string token = Begin("p", id);
  auto put = [&](const std::string& key, const std::string& text) {
    return svc->PutRepoObject(bg, "p", token, key, base::AsBytes(text));
  };
  std::string config = "{\"version\":1}";
  // Trailing blanks keep the text valid JSON while bringing it to exactly 65536 bytes, the largest
  // size accepted; one more blank is refused. The refusals run before the first success, so an
  // existing file cannot be their cause.
  config.resize(65536, ' ');
  EXPECT_FALSE(put(".tarnel-backup/config.json", config + " ").ok());
  EXPECT_TRUE(base::Is(put(".tarnel-backup/config.json", "[1]"), peer::ErrInvalidRepoObjectKey));
  ASSERT_TRUE(put(".tarnel-backup/config.json", config).ok());
  auto again = put(".tarnel-backup/config.json", "{}");
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.message().find("already exists"), std::string::npos);
  // Empty and 16385 bytes are refused, 16384 is accepted. The accepted size comes last so that the
  // refusals are about size alone.
  EXPECT_FALSE(put(".tarnel-backup/repo.key", "").ok());
  EXPECT_FALSE(put(".tarnel-backup/repo.key", std::string(16385, 'k')).ok());
  EXPECT_TRUE(put(".tarnel-backup/repo.key", std::string(16384, 'k')).ok());
  EXPECT_TRUE(base::Is(put(".tarnel-backup/manifests/a/b/1_d.json.zst", "m"), peer::ErrInvalidRepoObjectKey));
  EXPECT_TRUE(put(".tarnel-backup/manifests/_sources/a.json.zst", "one").ok());
  EXPECT_TRUE(put(".tarnel-backup/manifests/_sources/a.json.zst", "two").ok());  // replaced
  EXPECT_EQ(
      std::string(base::AsString(*svc->GetRepoObject(bg, "p", id, ".tarnel-backup/manifests/_sources/a.json.zst"))),
      "two");
  EXPECT_TRUE(put("index.json", "{}").ok());
  const auto [key, data] = Blob("listed blob");
  ASSERT_TRUE(svc->UploadBlob(bg, "p", token, key, data).ok());
  // Foreign files, staging files and links are not listed.
  std::ofstream(folder + "/notes.txt") << "not the peer's";
  std::ofstream(folder + "/" + key + ".0123.tmp") << "half";
  fs::create_symlink("/etc/passwd", folder + "/.tarnel-backup/passwd");
  std::vector<std::string> listed;
  auto all = svc->ListBlobs(bg, "p", id, "");
  ASSERT_TRUE(all.ok());
  for (const auto& b : *all) listed.push_back(b.Hash);
  // The order is part of the check. Keys come sorted by byte, "." before letters, and not in the
  // order they were stored: the manifest was put after repo.key but is listed before it.
  EXPECT_EQ(listed,
            (std::vector<std::string>{".tarnel-backup/config.json", ".tarnel-backup/manifests/_sources/a.json.zst",
                                      ".tarnel-backup/repo.key", "index.json", key}));
  // The first six characters, "qz/xx/", act as a key prefix, so the objects outside that shard
  // drop out.
  auto shard = svc->ListBlobs(bg, "p", id, key.substr(0, 6));
  ASSERT_EQ(shard->size(), 1u);
  EXPECT_EQ(shard->front().Size, static_cast<int64_t>(data.size()));
  auto viaLink = svc->GetRepoObject(bg, "p", id, ".tarnel-backup/passwd");
  ASSERT_FALSE(viaLink.ok());
  EXPECT_NE(viaLink.error().message().find("path traversal"), std::string::npos) << viaLink.error().message();
  EXPECT_TRUE(svc->DeleteBlob(bg, "p", id, key).ok());
  EXPECT_TRUE(svc->DeleteBlob(bg, "p", id, key).ok()) << "a missing blob is no error";
  EXPECT_TRUE(base::Is(svc->GetBlob(bg, "p", id, key), peer::ErrBlobNotFound));
  // A key that names a folder (made by an object below it) is no object:
  // reading it finds nothing, deleting it removes nothing.
  ASSERT_TRUE(put(".tarnel-backup/snaps/one/a.json", "inside").ok());
  EXPECT_TRUE(base::Is(svc->GetRepoObject(bg, "p", id, ".tarnel-backup/snaps/one"), peer::ErrBlobNotFound));
  EXPECT_TRUE(svc->DeleteRepoObject(bg, "p", id, ".tarnel-backup/snaps/one").ok());
  EXPECT_TRUE(fs::exists(folder + "/.tarnel-backup/snaps/one/a.json")) << "the folder and its object stay";
}

TEST_F(ReceiveRepos, DeletionFailsLiveSessions) {
  const auto [id, folder] = Offer("deleted");
  const std::string token = Begin("p", id);
  const auto [key, data] = Blob("kept on disk");
  ASSERT_TRUE(svc->UploadBlob(bg, "p", token, key, data).ok());
  ASSERT_TRUE(svc->DeleteReceiveRepo(bg, id).ok());
  EXPECT_TRUE(base::Is(svc->UploadBlob(bg, "p", token, key, data), peer::ErrSyncSessionNotFound));
  // Asks the session store directly, because the refused upload alone would not show that the
  // stored session was ended.
  auto list = sessions->ListActiveByRepo(bg, id);
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->empty()) << "the stored session is failed";
  EXPECT_TRUE(base::Is(svc->ListBlobs(bg, "p", id, ""), peer::ErrReceiveRepoNotFound));
  EXPECT_TRUE(fs::exists(folder + "/" + key)) << "the files stay";
}

}  // namespace
}  // namespace tarnel::peerinfra
