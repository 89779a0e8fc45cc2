/*
 * Runs the repository service against a RepoServiceEnv, whose repository, source, peer and key
 * stores and cloud factory a test can also reach directly. A test lays down folders, key files,
 * backend records or remote objects, calls the service, then checks the returned value or error
 * text and what the call left in the stores and on the backend. Error texts are compared whole or
 * by prefix, so rewording a message in the service breaks cases here. Steps inside one test share
 * its environment and build on each other: a repository unlocked or a failure switch set early on
 * stays so for the lines below it.
 */
#include "pkg/infra/services/repository/repository_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "ombrel-core/compress/compress.h"
#include "ombrel-core/simple/keyfile.h"
#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/local_blob_store.h"
#include "ombrel-core/simple/repo.h"
#include "pkg/base/bytes.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/infra/recoverycode/recoverycode.h"
#include "pkg/infra/services/repository/testing/repository_service_fixture.h"

namespace tarnel::services {
namespace {

namespace fs = std::filesystem;
using testing::RepoServiceEnv;
using testing::WriteFile;

// Turns an outcome into text, with "ok" for success, so one comparison covers both results and a
// failed expectation prints the real error instead of a bare false.
std::string Msg(const base::Status& st) { return st.ok() ? "ok" : st.error().message(); }
// The same for calls that return a value. The value is dropped, so a test that needs it keeps the
// result in a variable first.
template <class T>
std::string Msg(const base::Result<T>& r) {
  return r.ok() ? "ok" : r.error().message();
}

// A repository that refuses Create when told to, over the real store.
class FlakyRepos : public repository::RepositoryRepo {
 public:
  // Shares the wrapped store instead of copying it, so what passes through this wrapper can be
  // read back from the environment's own store.
  explicit FlakyRepos(std::shared_ptr<repository::RepositoryRepo> inner) : in(std::move(inner)) {}
  std::shared_ptr<repository::RepositoryRepo> in;
  // Read on each call, so a test can switch the failure on and off while a service already holds
  // this object.
  bool failCreate = false;
  bool failGet = false;
  base::Status Create(const base::Context& c, repository::Repository* r) override {
    // Returns before the inner store is reached: no row is written, and the caller sees a failure
    // at the moment its record should have been saved.
    if (failCreate) return base::Error("repository create: disk I/O error");
    return in->Create(c, r);
  }
  // Plain forwarding, like the other overrides without a switch. A pure virtual method added to
  // the interface needs a forwarder here too, or this class turns abstract and can't be created.
  base::Status Delete(const base::Context& c, const std::string& p) override { return in->Delete(c, p); }
  base::Result<std::optional<repository::Repository>> GetByPath(const base::Context& c, const std::string& p) override {
    if (failGet) return base::Error("database is locked");
    return in->GetByPath(c, p);
  }
  base::Result<std::vector<repository::Repository>> List(const base::Context& c) override { return in->List(c); }
  base::Status MarkReachable(const base::Context& c, const std::string& p) override { return in->MarkReachable(c, p); }
  base::Status MarkUnreachable(const base::Context& c, const std::string& p, const std::string& m) override {
    return in->MarkUnreachable(c, p, m);
  }
  base::Status UpdateDisplayName(const base::Context& c, const std::string& p, const std::string& n) override {
    return in->UpdateDisplayName(c, p, n);
  }
  base::Status UpdateEncrypted(const base::Context& c, const std::string& p, bool e) override {
    return in->UpdateEncrypted(c, p, e);
  }
};

// A folder's identity is its cleaned path with letter case kept: "d/Repo/", "d/./Repo" and
// "d//Repo" all reduce to "d/Repo", while "d/repo" is a repository of its own.
TEST(RepositoryServicePaths, OneRecordPerFolderWhateverTheSpellingCaseKept) {
  RepoServiceEnv env;
  const std::string d = env.Folder("d");
  env.Folder("d/Repo");
  env.Folder("d/repo");
  auto first = env.svc->AddLocal(env.ctx, d + "/Repo", "", false);
  ASSERT_TRUE(first.ok()) << Msg(first);
  EXPECT_EQ(first->Path, d + "/Repo");
  EXPECT_EQ(first->Type, "local");
  for (std::string spelled : {d + "/Repo/", d + "/./Repo", d + "//Repo"}) {
    // Another spelling of a registered folder is a second add of it.
    auto again = env.svc->AddLocal(env.ctx, spelled, "", false);
    ASSERT_TRUE(base::Is(again, repository::ErrRepositoryExists)) << spelled << ": " << Msg(again);
    // The refusal names the path and id of the existing record, not the spelling that was passed
    // in.
    EXPECT_EQ(Msg(again), base::Format("repository already registered: %s (id %d)", first->Path, first->ID));
    // Lookups clean their argument just as adds do, so each spelling finds the first record.
    EXPECT_EQ(env.svc->GetByPath(env.ctx, spelled)->ID, first->ID) << spelled;
  }
  auto other = env.svc->AddLocal(env.ctx, d + "/repo", "", false);
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->ID, first->ID);
  // Two records after five adds: the three refused ones left nothing behind.
  EXPECT_EQ(env.svc->List(env.ctx)->size(), 2u);
  // A third letter case matches neither record, and the message repeats the path as asked for.
  EXPECT_EQ(Msg(env.svc->GetByPath(env.ctx, d + "/REPO")), "repository not found: " + d + "/REPO");
}

// Registration derives a record's type from its path and, for cloud paths, from the backend
// record. Types without a record type of their own, here sftp and ftp, become "s3", as does a path
// whose backend record is gone.
TEST(RepositoryServicePaths, RecordTypesFollowTheBackendType) {
  RepoServiceEnv env;
  auto src = source::Source{};
  src.Name = "docs";
  src.Path = env.Folder("docs");
  ASSERT_TRUE(env.sources->Create(env.ctx, &src).ok());
  struct Case {
    std::string backendType, want;
  } cases[] = {{"webdav", "webdav"},
               {"dropbox", "dropbox"},
               {"onedrive", "onedrive"},
               {"googledrive", "googledrive"},
               {"s3", "s3"},
               {"sftp", "s3"},
               {"ftp", "s3"}};
  // Parallel lists: wants[i] is the type expected for paths[i], so the two must be extended
  // together.
  std::vector<std::string> paths;
  std::vector<std::string> wants;
  for (const auto& c : cases) {
    int64_t id = env.AddBackend(c.backendType, "b-" + c.backendType);
    paths.push_back(repository::FormatCloudPath(id, "x"));
    wants.push_back(c.want);
  }
  paths.push_back("cloud://999/gone");  // backend record missing
  wants.push_back("s3");
  paths.push_back("peer://4/9");
  wants.push_back("peer");
  // Registration reads the repository lists of the sources, so the list has to be stored before
  // AutoRegisterFromSources runs.
  ASSERT_TRUE(env.sources->SetRepoPaths(env.ctx, src.ID, paths).ok());
  ASSERT_TRUE(env.svc->AutoRegisterFromSources(env.ctx).ok());
  for (size_t i = 0; i < paths.size(); ++i) {
    auto r = env.repos->GetByPath(env.ctx, paths[i]);
    ASSERT_TRUE(r.ok() && r->has_value()) << paths[i];
    EXPECT_EQ((*r)->Type, wants[i]) << paths[i];
    // Paths found this way are recorded as unencrypted, whatever their type.
    EXPECT_FALSE((*r)->Encrypted) << paths[i];
  }
  // The deleted backend's record: no display name, a cloud view of id and
  // base path only.
  auto gone = env.svc->GetByPath(env.ctx, "cloud://999/gone");
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(gone->DisplayName, "");
  ASSERT_TRUE(gone->CloudConfig.has_value());
  EXPECT_EQ(gone->CloudConfig->BackendID, 999);
  EXPECT_EQ(gone->CloudConfig->BasePath, "gone");
  EXPECT_EQ(gone->CloudConfig->Endpoint, "");
}

// Checks how the encrypted, locked and accessible flags depend on each other, first without any
// key in the key store and then again after keys have arrived.
TEST(RepositoryServiceStatus, Table) {
  RepoServiceEnv env;
  const std::string plain = env.Folder("plain");
  // The metadata folder alone makes this a repository; with no key file inside, it counts as
  // unencrypted and accessible.
  fs::create_directories(plain + "/.tarnel-backup");
  const std::string sealed = env.Folder("sealed");
  // Writes the repository straight to disk, past the service, so the key store knows nothing of
  // its key and the status starts as locked.
  ASSERT_TRUE(ombrel::simple::InitRepoWithPassword(sealed, "default", "pw").ok());
  const std::string bare = env.Folder("bare");
  int64_t id = env.AddBackend("s3", "b");
  const std::string cloudPath = repository::FormatCloudPath(id, "c");
  // Stored directly as encrypted, which skips the remote setup an add through the service would
  // do. The status then has just the record and the key store to go by.
  repository::Repository cloudRec{0, cloudPath, "", "s3", "", true, 0, "", 1, std::nullopt};
  ASSERT_TRUE(env.repos->Create(env.ctx, &cloudRec).ok());
  repository::Repository peerRec{0, "peer://1/2", "", "peer", "", true, 0, "", 1, std::nullopt};
  ASSERT_TRUE(env.repos->Create(env.ctx, &peerRec).ok());

  struct Case {
    std::string name, path;
    bool encrypted, locked, accessible;
  };
  // Called twice with different tables over the same environment, so the second round shows what
  // the saved keys changed.
  auto check = [&](const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      auto s = env.svc->GetStatus(env.ctx, c.path);
      ASSERT_TRUE(s.ok()) << c.name;
      EXPECT_EQ(s->Path, c.path);
      EXPECT_EQ(s->Encrypted, c.encrypted) << c.name;
      EXPECT_EQ(s->Locked, c.locked) << c.name;
      EXPECT_EQ(s->Accessible, c.accessible) << c.name;
    }
  };
  // An encrypted repository without a stored key is locked, and a locked one isn't accessible. The
  // bare folder shows that the reverse doesn't hold: it is inaccessible without being locked or
  // encrypted.
  check({{"local without key file", plain, false, false, true},
         {"local key file, not unlocked", sealed, true, true, false},
         {"folder without repository", bare, false, false, false},
         {"cloud record encrypted, no key", cloudPath, true, true, false},
         {"peer record encrypted, no key", "peer://1/2", true, true, false}});
  ASSERT_TRUE(env.svc->Unlock(env.ctx, sealed, "pw").ok());
  // A random key that no remote key file holds is enough here: the cloud record reads as unlocked
  // because a key is stored for its path.
  auto k = ombrel::simple::GenerateRandomKey();
  ASSERT_TRUE(env.keys->SaveKey(env.ctx, cloudPath, k->view()).ok());
  ASSERT_TRUE(env.keys->SaveKey(env.ctx, "peer://1/2", k->view()).ok());
  // A stored key clears the lock for all three kinds, but a peer record still reports itself as
  // not accessible, so callers can't treat "not locked" as "reachable".
  check({{"local unlocked", sealed, true, false, true},
         {"cloud unlocked", cloudPath, true, false, true},
         {"peer unlocked, never accessible", "peer://1/2", true, false, false}});
}

// Feeds Unlock one key file per case and checks both the outcome and whether a key reached the key
// store.
TEST(RepositoryServiceKeys, KeyFileForms) {
  RepoServiceEnv env;
  auto master = ombrel::simple::GenerateRandomKey();
  ASSERT_TRUE(master.ok());
  auto qek1 = ombrel::simple::EncodeQEK1KeyFile(master->view(), "pw");
  ASSERT_TRUE(qek1.ok());
  // A text copy of the binary key file, so the cases below can cut it to an exact length.
  const std::string qek1Text(qek1->begin(), qek1->end());
  // The legacy JSON form: the stored key is the key derived from the
  // password and the salt.
  base::Bytes salt(16, 7);
  // This value serves twice: as the key written into the legacy file and as what Unlock must
  // derive again from the same password and salt.
  auto derived = ombrel::simple::DeriveKeyFromPassword("pw", salt);
  const std::string legacy = R"({"version":1,"algorithm":"argon2id","key":")" + base::Base64Encode(derived.view()) +
                             R"(","salt":")" + base::Base64Encode(salt) + R"("})";
  // The password is right but the stored key has 16 bytes, so it can't equal the derived one. The
  // service reports that like a wrong password.
  const std::string legacyOtherLength = R"({"version":1,"key":")" + base::Base64Encode(base::Bytes(16, 1)) +
                                        R"(","salt":")" + base::Base64Encode(salt) + R"("})";
  // `want` is "ok" or the start of the expected error. The 35 and 36 byte cases sit on a boundary:
  // 35 bytes fail the header length check, while 36 pass it with nothing left for the encrypted
  // key and fail one step later. A blank before the JSON is enough for the format not to be
  // recognised.
  struct Case {
    std::string name, file, password, want;
  } cases[] = {
      {"empty file", "", "pw", "unsupported key file format"},
      {"unknown magic", "QEK9xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", "pw", "unsupported key file format"},
      {"QEK1 of 35 bytes", qek1Text.substr(0, 35), "pw", "invalid QEK1 key file: too short"},
      {"QEK1 of 36 bytes", qek1Text.substr(0, 36), "pw", "encrypted key data too short"},
      {"QEK1 wrong password", qek1Text, "nope", "wrong password or corrupted key file"},
      {"QEK1", qek1Text, "pw", "ok"},
      {"legacy JSON", legacy, "pw", "ok"},
      {"legacy JSON wrong password", legacy, "nope", "wrong password or corrupted key file"},
      {"legacy JSON after a blank", " " + legacy, "pw", "unsupported key file format"},
      {"legacy JSON key of another length", legacyOtherLength, "pw", "wrong password or corrupted key file"},
      {"legacy JSON broken", "{nope", "pw", "parse OMBREL key file: "},
  };
  // Folders are numbered by case position, and a check after the loop relies on that numbering.
  int n = 0;
  for (const auto& c : cases) {
    const std::string dir = env.Folder("k" + std::to_string(n++));
    WriteFile(dir + "/.tarnel-backup/repo.key", c.file);
    auto st = env.svc->Unlock(env.ctx, dir, c.password);
    if (c.want == "ok") {
      EXPECT_TRUE(st.ok()) << c.name << ": " << Msg(st);
      EXPECT_TRUE(env.keys->HasKey(env.ctx, dir)) << c.name;
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      // rfind with position 0 can match only at the very start, so a result of 0 means the message
      // begins with `want`. Messages that end in a library's own text are compared this way
      // throughout.
      EXPECT_EQ(st.error().message().rfind(c.want, 0), 0u) << c.name << ": " << st.error().message();
      // A failed unlock must not leave a key, or the status would report the repository as
      // unlocked.
      EXPECT_FALSE(env.keys->HasKey(env.ctx, dir)) << c.name;
    }
  }
  // "k5" is the folder of the sixth case, the intact QEK1 file with the right password. Inserting
  // a case before it shifts the number. The stored key must be the master key itself, not one
  // derived from the password.
  EXPECT_EQ(*env.keys->LoadKey(env.ctx, env.t.dir.path().string() + "/k5"), *master);
  // The folder has no key file, yet the empty password is reported first: the password is checked
  // before the disk is read. With a password, the missing file is what fails.
  EXPECT_EQ(Msg(env.svc->Unlock(env.ctx, env.Folder("none"), "")), "password is required");
  EXPECT_EQ(Msg(env.svc->Unlock(env.ctx, env.Folder("none"), "pw")).rfind("read key file: ", 0), 0u);
  // Key protection and password changes work on a key file in a local folder, so both remote path
  // kinds are refused by their scheme.
  for (std::string remote : {"cloud://1/x", "peer://1/2"}) {
    EXPECT_EQ(Msg(env.svc->KeyProtection(env.ctx, remote)), "key migration is only supported for local repositories");
    EXPECT_EQ(Msg(env.svc->ChangePassword(env.ctx, remote, "a", "b")),
              "key migration is only supported for local repositories");
  }
  // Both the path and the password are unacceptable here, and the password check comes first.
  EXPECT_EQ(Msg(env.svc->MigrateLegacyKey(env.ctx, "cloud://1/x", "")), "password is required");
  EXPECT_EQ(*env.svc->KeyProtection(env.ctx, env.Folder("none")), "none");
}

// Covers moving a legacy key file to the QEK1 form, then creating a new encrypted repository and
// refusing to create it twice.
TEST(RepositoryServiceKeys, LegacyMigrationAndCreateEncrypted) {
  RepoServiceEnv env;
  base::Bytes salt(16, 3);
  auto derived = ombrel::simple::DeriveKeyFromPassword("pw", salt);
  const std::string dir = env.Folder("legacy");
  WriteFile(dir + "/.tarnel-backup/repo.key", R"({"version":1,"algorithm":"argon2id","key":")" +
                                                  base::Base64Encode(derived.view()) + R"(","salt":")" +
                                                  base::Base64Encode(salt) + R"("})");
  EXPECT_EQ(*env.svc->KeyProtection(env.ctx, dir), "legacy_plaintext");
  ASSERT_TRUE(env.svc->MigrateLegacyKey(env.ctx, dir, "pw").ok());
  EXPECT_EQ(*env.svc->KeyProtection(env.ctx, dir), "qek1");
  // Migration wraps the same key anew rather than replacing it, so data already encrypted with it
  // stays readable. The key is also in the key store, although Unlock was never called.
  EXPECT_EQ(*env.keys->LoadKey(env.ctx, dir), derived);

  const std::string fresh = env.Folder("fresh");
  auto created = env.svc->CreateEncrypted(env.ctx, fresh, "pw");
  ASSERT_TRUE(created.ok()) << Msg(created);
  EXPECT_TRUE(created->Encrypted);
  // Kept to compare after the refused second create. Writing a new key file over this one would
  // lose the key that existing data depends on.
  const std::string keyFile = base::testing::ReadFileText(fresh + "/.tarnel-backup/repo.key");
  auto again = env.svc->CreateEncrypted(env.ctx, fresh, "pw");
  EXPECT_EQ(Msg(again), "repository at " + fresh + " already has a key file; use unlock instead of create");
  EXPECT_EQ(base::testing::ReadFileText(fresh + "/.tarnel-backup/repo.key"), keyFile);
  EXPECT_EQ(Msg(env.svc->CreateEncrypted(env.ctx, env.Folder("x"), "")),
            "password is required for encrypted repository");
  // The target folder has to exist already; create doesn't make it.
  EXPECT_EQ(Msg(env.svc->CreateEncrypted(env.ctx, fresh + "/missing", "pw")).rfind("path not accessible: ", 0), 0u);
}

// Moves a key between two environments with separate stores, using just the fields of the export,
// and checks that a bad field never leaves a key behind.
TEST(RepositoryServiceKeys, ExportImportAcrossMachineKeys) {
  RepoServiceEnv a(1), b(2);
  const std::string path = a.Folder("r");
  ASSERT_TRUE(a.svc->AddLocal(a.ctx, path, "pw", true).ok());
  auto key = a.keys->LoadKey(a.ctx, path);
  ASSERT_TRUE(key.ok());
  // The password is empty here as well, but the missing key is reported first; the next line shows
  // the password error once a key exists.
  EXPECT_EQ(Msg(a.svc->ExportKey(a.ctx, "/never/unlocked", "")),
            "no encryption key found for repository: /never/unlocked");
  EXPECT_EQ(Msg(a.svc->ExportKey(a.ctx, path, "")), "password is required to protect the exported key");
  // Exported twice under one password to show that each export takes a fresh salt: salt and data
  // differ between the two, while the key hash depends on the key alone and stays the same.
  auto e1 = a.svc->ExportKey(a.ctx, path, "pw2");
  auto e2 = a.svc->ExportKey(a.ctx, path, "pw2");
  ASSERT_TRUE(e1.ok() && e2.ok());
  EXPECT_EQ(e1->Format, "QVE1");
  EXPECT_EQ(e1->RepoPath, path);
  // Salt and data are hex text, so 64 digits are 32 bytes, and the 120 digits of data are 60
  // bytes.
  EXPECT_EQ(e1->Salt.size(), 64u);
  EXPECT_EQ(e1->Data.size(), 120u);
  // The first 16 hex digits, 8 bytes, of the key's SHA-256: enough to tell keys apart without
  // revealing the key.
  EXPECT_EQ(e1->KeyHash, base::Sha256Hex(key->view()).substr(0, 16));
  EXPECT_NE(e1->Salt, e2->Salt);
  EXPECT_NE(e1->Data, e2->Data);
  EXPECT_EQ(e1->KeyHash, e2->KeyHash);
  EXPECT_TRUE(base::ParseRFC3339(e1->Exported).ok());
  auto j = repository::ToJson(*e1);
  std::vector<std::string> keys;
  // Collects the names in iteration order, because the comparison also fixes the order of the
  // fields in the exported JSON. Sorted names would put "data" first.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"format", "version", "repo_path", "salt", "data", "key_hash", "exported"}));

  // Deliberately not the path in the export: the importing side chooses which repository the key
  // is stored for.
  const std::string other = "/srv/elsewhere";
  // Each row spoils one input of an otherwise good import. An empty hash skips the hash
  // comparison, which lets the later rows reach the decoding and decryption errors. A salt of two
  // bytes is valid hex, so it isn't an encoding error but ends as a wrong password.
  struct Case {
    std::string name, password, salt, data, hash, want;
  } cases[] = {
      {"wrong password", "bad", e1->Salt, e1->Data, e1->KeyHash, "wrong password or corrupted key file"},
      {"hash of another key", "pw2", e1->Salt, e1->Data, "0000000000000000",
       "key hash mismatch: wrong key or corrupted export"},
      {"odd salt", "pw2", e1->Salt.substr(1), e1->Data, "", "invalid salt encoding: "},
      {"bad data digit", "pw2", e1->Salt, "zz" + e1->Data.substr(2), "", "invalid data encoding: "},
      {"salt under 8 bytes", "pw2", "0102", e1->Data, "", "wrong password or corrupted key file"},
      {"short data", "pw2", e1->Salt, "00", "", "encrypted key data too short"},
  };
  for (const auto& c : cases) {
    auto r = b.svc->ImportKey(b.ctx, other, c.password, c.salt, c.data, c.hash);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message().rfind(c.want, 0), 0u) << c.name << ": " << r.error().message();
    // Matters most for the hash mismatch, where decryption has succeeded and a key is at hand but
    // must still not be saved.
    EXPECT_FALSE(b.keys->HasKey(b.ctx, other)) << c.name;
  }
  std::string upper = e1->Salt;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  // Upper-case hex digits must decode like lower-case ones.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto imported = b.svc->ImportKey(b.ctx, other, "pw2", upper, e1->Data, "");
  ASSERT_TRUE(imported.ok()) << Msg(imported);
  // With no hash given to compare, the call still returns the hash of the imported key, so the
  // user can check it by eye.
  EXPECT_EQ(*imported, e1->KeyHash);
  EXPECT_EQ(*b.keys->LoadKey(b.ctx, other), *key);
  EXPECT_FALSE(b.repos->GetByPath(b.ctx, other)->has_value());  // the registry is not touched
}

// Importing a recovery code stores the key and makes sure an encrypted record exists for the path;
// these cases check the refusals, the record per path kind and the way back out.
TEST(RepositoryServiceKeys, RecoveryCodeRecords) {
  RepoServiceEnv env;
  auto key = ombrel::simple::GenerateRandomKey();
  auto code = recoverycode::Encode(key->view(), "pw");
  ASSERT_TRUE(code.ok());
  // The checks run in order: code present, password present, then decoding. Each call here gets
  // one step further than the one before.
  EXPECT_EQ(Msg(env.svc->ImportRecoveryCode(env.ctx, "/x", "", "")), "recovery code is required");
  EXPECT_EQ(Msg(env.svc->ImportRecoveryCode(env.ctx, "/x", *code, "")),
            "password is required to decrypt the recovery code");
  EXPECT_EQ(Msg(env.svc->ImportRecoveryCode(env.ctx, "/x", *code, "bad")).rfind("decode recovery code: ", 0), 0u);
  EXPECT_EQ(Msg(env.svc->ExportRecoveryCode(env.ctx, "/x", "")),
            "no encryption key found for repository: /x (repository may be locked)");

  // The trailing slash is on purpose: record and key must both end up under the path without it,
  // as the `stored` column of the table expects.
  const std::string local = env.Folder("Local") + "/";
  int64_t dav = env.AddBackend("webdav", "nas");
  const std::string davPath = repository::FormatCloudPath(dav, "b");
  // `stored` is the path the record and key are found under, `type` the record type. Backend 77
  // doesn't exist, so that row falls back to "s3", while the webdav row takes its type from the
  // backend record.
  struct Case {
    std::string path, stored, type;
  } cases[] = {{"peer://3/4", "peer://3/4", "peer"},
               {local, local.substr(0, local.size() - 1), "local"},
               {davPath, davPath, "webdav"},
               {"cloud://77/x", "cloud://77/x", "s3"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(env.svc->ImportRecoveryCode(env.ctx, c.path, *code, "pw").ok()) << c.path;
    auto r = env.repos->GetByPath(env.ctx, c.stored);
    ASSERT_TRUE(r.ok() && r->has_value()) << c.path;
    EXPECT_EQ((*r)->Type, c.type) << c.path;
    EXPECT_TRUE((*r)->Encrypted) << c.path;
    // Looks the key up by the stored path: a key saved under the spelling passed in would leave
    // the record locked.
    EXPECT_EQ(*env.keys->LoadKey(env.ctx, c.stored), *key) << c.path;
  }
  // A registered unencrypted repository is marked encrypted, not added again.
  const std::string plain = env.Folder("plain");
  ASSERT_TRUE(env.svc->AddLocal(env.ctx, plain, "", false).ok());
  const size_t before = env.svc->List(env.ctx)->size();
  ASSERT_TRUE(env.svc->ImportRecoveryCode(env.ctx, plain, *code, "pw").ok());
  EXPECT_TRUE(*env.svc->IsEncrypted(env.ctx, plain));
  EXPECT_EQ(env.svc->List(env.ctx)->size(), before);
  // Exports under a password other than the import's and decodes again; the key inside must come
  // through unchanged.
  auto back = env.svc->ExportRecoveryCode(env.ctx, plain, "pw3");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*recoverycode::Decode(*back, "pw3"), *key);
}

// Covers refused local adds, a locked add, and two adds of one folder racing each other.
TEST(RepositoryServiceAdd, LocalRefusalsAndConcurrentAdds) {
  RepoServiceEnv env;
  const std::string missing = env.t.dir.path().string() + "/missing";
  EXPECT_EQ(Msg(env.svc->AddLocal(env.ctx, missing, "", false)).rfind("path not accessible: ", 0), 0u);
  EXPECT_EQ(Msg(env.svc->AddLocal(env.ctx, env.Folder("e"), "", true)),
            "encryption requested but no password provided; a password is required for encrypted repositories");
  // Neither refusal above may leave a record behind.
  EXPECT_TRUE(env.svc->List(env.ctx)->empty());

  // An encrypted repository added without its password: recorded, locked.
  const std::string sealed = env.Folder("sealed");
  ASSERT_TRUE(ombrel::simple::InitRepoWithPassword(sealed, "default", "pw").ok());
  auto r = env.svc->AddLocal(env.ctx, sealed, "", false);
  ASSERT_TRUE(r.ok());
  // The caller passed false for encryption, but the key file on disk decides: the record is marked
  // encrypted.
  EXPECT_TRUE(r->Encrypted);
  EXPECT_TRUE(env.svc->GetStatus(env.ctx, sealed)->Locked);
  EXPECT_EQ(Msg(env.svc->AddLocal(env.ctx, env.Folder("s2"), "pw", true)), "ok");

  // Two adds of one new folder, spelled two ways, at once: one
  // initialisation, one record; the later add is refused naming it.
  for (int round = 0; round < 5; ++round) {
    const std::string dir = env.Folder("race" + std::to_string(round));
    // Result needs a starting value, so both begin as errors. Each thread writes only its own
    // variable, and the joins below make both writes visible before they are read.
    base::Result<repository::Repository> a = base::Error(""), b = base::Error("");
    std::thread t1([&] { a = env.svc->AddLocal(env.ctx, dir, "pw", true); });
    std::thread t2([&] { b = env.svc->AddLocal(env.ctx, dir + "/", "pw", true); });
    t1.join();
    t2.join();
    // Exactly one add may succeed. Two successes would mean two initialisations of one folder, two
    // failures that the adds blocked each other.
    ASSERT_NE(a.ok(), b.ok()) << Msg(a) << " / " << Msg(b);
    const auto& won = a.ok() ? a : b;
    const auto& lost = a.ok() ? b : a;
    EXPECT_TRUE(base::Is(lost, repository::ErrRepositoryExists)) << Msg(lost);
    // Names the folder without the slash whichever thread won, since both spellings are cleaned
    // before they are recorded.
    EXPECT_EQ(Msg(lost), base::Format("repository already registered: %s (id %d)", dir, won->ID));
    EXPECT_EQ(env.t.Count("SELECT COUNT(*) FROM repositories WHERE path = ?", {dir}), 1);
    // After the race the folder must still hold a complete key file that opens with the password.
    EXPECT_TRUE(ombrel::simple::UnlockRepoWithPassword(dir, "pw").ok());
  }
}

TEST(RepositoryServiceAdd, CloudWritesWhereTheRecordLooks) {
  RepoServiceEnv env;
  int64_t id = env.AddBackend("sftp", "nas");
  // Blanks and slashes around the folder are stripped: "  /photos/ " becomes "photos", both in the
  // record's path and in the place where the remote files are written.
  auto r = env.svc->AddCloud(env.ctx, id, "  /photos/ ", "", true);
  ASSERT_TRUE(r.ok()) << Msg(r);
  EXPECT_EQ(r->Path, "cloud://" + std::to_string(id) + "/photos");
  EXPECT_EQ(r->Type, "s3");
  EXPECT_TRUE(r->Encrypted);
  // Asks for the backend by its name and the cleaned folder. Files written under the raw spelling
  // would not show up here, nor where the record's path points.
  auto backend = env.factory->BackendFor("nas", "photos");
  auto cfg = backend->Object(".tarnel-backup/config.json");
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->rfind(R"({"version":1,"format":"ombrel","created_at":")", 0), 0u) << *cfg;
  // The fixed start of the JSON checked above is 45 characters long, so the timestamp begins at
  // offset 45; a UTC time in whole seconds such as 2000-01-01T00:00:00Z takes 20.
  EXPECT_TRUE(base::ParseRFC3339(cfg->substr(45, 20)).ok()) << *cfg;
  EXPECT_EQ(cfg->back(), '}');
  auto keyFile = backend->Object(".tarnel-backup/repo.key");
  ASSERT_TRUE(keyFile.has_value());
  EXPECT_EQ(keyFile->size(), 96u);
  // Setup opens its own connection to the backend and has to release it once the files are
  // written.
  EXPECT_TRUE(backend->closed());
  auto status = env.svc->GetStatus(env.ctx, r->Path);
  EXPECT_TRUE(status->Encrypted);
  EXPECT_FALSE(status->Locked);
  // The cache folder is named by backend id, not by backend name or folder.
  EXPECT_EQ(env.factory->opened().back().cacheDir, env.DataDir() + "/cache/qz/cloud_" + std::to_string(id));
  // The second add is refused naming the record, and writes nothing.
  const int puts = backend->Calls("put");
  auto again = env.svc->AddCloud(env.ctx, id, "photos", "other", true);
  EXPECT_TRUE(base::Is(again, repository::ErrRepositoryExists)) << Msg(again);
  EXPECT_EQ(Msg(again), base::Format("repository already registered: %s (id %d)", r->Path, r->ID));
  EXPECT_EQ(backend->Calls("put"), puts);
}

// Checks that a failing cloud add neither harms a repository already on the remote nor leaves half
// of a new one behind.
TEST(RepositoryServiceAdd, CloudRefusalsAndRollBack) {
  RepoServiceEnv env;
  // Wraps the environment's store and builds a second service on it, so record creation can be
  // made to fail while everything else stays as in the environment.
  auto flaky = std::make_shared<FlakyRepos>(env.repos);
  auto deps = env.Deps();
  deps.Repo = flaky;
  auto svc = NewRepositoryService(deps);
  int64_t id = env.AddBackend("s3", "bucket");

  auto existing = env.factory->BackendFor("bucket", "old");
  // The content isn't a valid key file; its presence alone is enough to refuse the add.
  existing->SetObject(".tarnel-backup/repo.key", "QEK1...");
  EXPECT_EQ(Msg(svc->AddCloud(env.ctx, id, "old", "pw", false)),
            "cloud repository already encrypted on remote: cloud://" + std::to_string(id) + "/old");
  EXPECT_EQ(existing->Calls("put"), 0);
  auto unsure = env.factory->BackendFor("bucket", "unsure");
  // A failed existence check isn't read as "no key file". Going on after the timeout could
  // overwrite a key that is there but couldn't be seen.
  unsure->Fail("exists", ".tarnel-backup/repo.key", "i/o timeout");
  EXPECT_EQ(Msg(svc->AddCloud(env.ctx, id, "unsure", "pw", false)), "check remote key file: i/o timeout");
  EXPECT_EQ(unsure->Calls("put"), 0);

  // The record is created after the remote files, so a failure at this point has to undo both of
  // them.
  flaky->failCreate = true;
  auto fresh = env.factory->BackendFor("bucket", "new");
  EXPECT_EQ(Msg(svc->AddCloud(env.ctx, id, "new", "pw", false)),
            "create cloud repository: repository create: disk I/O error");
  EXPECT_TRUE(fresh->Keys().empty());  // config and key file deleted again
  // At least one delete each for the config and the key file. Without this, an empty key list
  // could also mean that nothing had been written.
  EXPECT_GE(fresh->Calls("delete"), 2);
  flaky->failCreate = false;

  EXPECT_EQ(Msg(svc->AddCloud(env.ctx, 4242, "x", "", false)), "cloud backend not found: 4242");
  // The add needs the backend even with no password given, so a connection that can't be opened
  // fails it.
  env.factory->failCreate = "dial tcp: connection refused";
  EXPECT_EQ(Msg(svc->AddCloud(env.ctx, id, "y", "", false)),
            "create cloud backend for encryption setup: dial tcp: connection refused");

  // An environment without a backend factory. The message says which of the two parts is present,
  // so the backend record being there shows as true and the factory as false.
  RepoServiceEnv bare(1, false);
  int64_t bid = bare.AddBackend("s3", "b");
  EXPECT_EQ(Msg(bare.svc->AddCloud(bare.ctx, bid, "x", "", false)),
            "create cloud backend for encryption setup: cloud backend not configured: cloudBackendRepo=true "
            "backendFactory=false");
  EXPECT_TRUE(bare.svc->List(bare.ctx)->empty());
}

// An encrypted peer add has to reach the peer, so each way that can be ruled out is checked here
// along with the message it gives.
TEST(RepositoryServiceAdd, PeerRefusals) {
  RepoServiceEnv env;
  peer::Peer revoked;
  revoked.DeviceID = "dev-r";
  revoked.Name = "Old Laptop";
  revoked.Host = "https://10.0.0.5:9275";
  // Any non-zero time marks the peer as revoked. Its address is https, so the address rule can't
  // be what refuses it.
  revoked.RevokedAt = 5;
  ASSERT_TRUE(env.peers->Create(env.ctx, &revoked).ok());
  peer::Peer plain;
  plain.DeviceID = "dev-p";
  plain.Name = "Desk";
  plain.Host = "http://10.0.0.6:9275";
  ASSERT_TRUE(env.peers->Create(env.ctx, &plain).ok());
  peer::Peer nas;
  nas.DeviceID = "dev-n";
  nas.Name = "NAS";
  nas.Host = "10.0.0.7:9275";
  ASSERT_TRUE(env.peers->Create(env.ctx, &nas).ok());
  auto p = [](int64_t id) { return "peer://" + std::to_string(id) + "/3"; };
  // The first two rows fail while the path is parsed, before any password or peer matters: ids
  // must be positive numbers. The unknown peer's message ends in the store's own text, hence the
  // prefix comparison.
  struct Case {
    std::string path;
    std::string password;
    std::string want;
  } cases[] = {
      {"peer://0/5", "", "invalid peer repo path: peer_id and repo_id must be positive"},
      {"peer://a/5", "", R"(invalid peer repo path: "peer://a/5" (expected peer://<peerID>/<repoID>))"},
      {p(revoked.ID), "pw", R"(peer "Old Laptop" has been revoked)"},
      {p(plain.ID), "pw", R"(peer "Desk": only https:// addresses are allowed)"},
      {p(nas.ID), "pw", "peer backend not available"},
      {"peer://999/3", "pw", "peer not found (id=999): "},
  };
  for (const auto& c : cases) {
    auto r = env.svc->AddPeer(env.ctx, c.path, "", c.password, false);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().message().rfind(c.want, 0), 0u) << c.path << ": " << r.error().message();
  }
  EXPECT_TRUE(env.svc->List(env.ctx)->empty());
  // Without encryption nothing is contacted, even for an unknown peer.
  auto r = env.svc->AddPeer(env.ctx, "peer://999/3", "Far away", "", false);
  ASSERT_TRUE(r.ok()) << Msg(r);
  EXPECT_EQ(r->Type, "peer");
  EXPECT_EQ(r->DisplayName, "Far away");
  EXPECT_FALSE(r->Encrypted);
  // A connect of an unregistered peer path fails its probe.
  EXPECT_EQ(Msg(env.svc->ConnectToRepository(env.ctx, p(nas.ID), "pw", "")),
            "failed to probe remote peer repository: peer backend not available");
  // A scan goes through the same probe as a connect, so the peer's refusal comes back behind the
  // same prefix.
  EXPECT_EQ(Msg(env.svc->ScanRepoInfo(env.ctx, p(revoked.ID))),
            R"(failed to probe remote peer repository: peer "Old Laptop" has been revoked)");
}

// Connect takes over an existing repository: it may unlock it, register it or both, and a failed
// unlock must leave no record.
TEST(RepositoryServiceConnect, LocalAndCloud) {
  RepoServiceEnv env;
  // An existing but empty folder is refused; connect doesn't initialise one as an add would.
  EXPECT_EQ(Msg(env.svc->ConnectToRepository(env.ctx, env.Folder("empty"), "", "")),
            "not a tarnel repository: " + env.t.dir.path().string() + "/empty");
  const std::string sealed = env.Folder("sealed");
  ASSERT_TRUE(ombrel::simple::InitRepoWithPassword(sealed, "default", "pw").ok());
  // A wrong password leaves nothing registered.
  auto wrong = env.svc->ConnectToRepository(env.ctx, sealed + "/", "bad", "");
  EXPECT_EQ(Msg(wrong), "unlock: wrong password or corrupted key file");
  auto rec = env.repos->GetByPath(env.ctx, sealed);
  ASSERT_TRUE(rec.ok());
  EXPECT_FALSE(rec->has_value());
  // Without a password: registered, locked.
  ASSERT_TRUE(env.svc->ConnectToRepository(env.ctx, sealed, "", "").ok());
  EXPECT_TRUE(env.svc->GetStatus(env.ctx, sealed)->Locked);
  // The existing, locked record with a recovery code of its key.
  auto key = ombrel::simple::UnlockRepoWithPassword(sealed, "pw");
  // The code wraps the repository's own key under "cpw", which isn't the repository's password.
  // When a code is given, the password passed to connect opens the code, not the key file.
  auto code = recoverycode::Encode(key->view(), "cpw");
  auto recovered = env.svc->ConnectToRepository(env.ctx, sealed, "cpw", *code);
  ASSERT_TRUE(recovered.ok()) << Msg(recovered);
  EXPECT_TRUE(recovered->Recovered);
  EXPECT_FALSE(recovered->Status.Locked);
  EXPECT_TRUE(recovered->Status.Accessible);

  // A cloud repository with a wrong password: refused, nothing registered.
  int64_t id = env.AddBackend("webdav", "");
  auto backend = env.factory->BackendFor("", "team/2024");
  // Reuses the local repository's key under another password, so the remote key file can be
  // compared with a key already known here.
  auto cloudKey = ombrel::simple::EncodeQEK1KeyFile(key->view(), "cloudpw");
  backend->SetObject(".tarnel-backup/repo.key", base::AsString(*cloudKey));
  const std::string path = "cloud://" + std::to_string(id) + "/team/2024/";
  const std::string stored = "cloud://" + std::to_string(id) + "/team/2024";
  auto c = env.svc->ConnectToRepository(env.ctx, path, "bad", "");
  EXPECT_EQ(Msg(c), "unlock: wrong password or corrupted key file");
  EXPECT_FALSE(env.repos->GetByPath(env.ctx, stored)->has_value());
  // The same call with the right password succeeds, so the refusal before it left nothing that
  // blocks a retry.
  auto again = env.svc->ConnectToRepository(env.ctx, path, "cloudpw", "");
  ASSERT_TRUE(again.ok()) << Msg(again);
  EXPECT_EQ(again->Repo.Path, stored);
  EXPECT_EQ(again->Repo.Type, "webdav");
  // Built from the backend type and the last folder segment because the backend has no name:
  // "webdav" and "2024" of "team/2024" give "webdav-2024".
  EXPECT_EQ(again->Repo.DisplayName, "webdav-2024");
  EXPECT_TRUE(again->Repo.Encrypted);
  EXPECT_FALSE(again->Status.Locked);
  EXPECT_EQ(*env.keys->LoadKey(env.ctx, stored), *key);
}

// A blob is returned only when its content hashes to the name it was asked for; these cases store
// plain, compressed, mismatched and encrypted files and ask for malformed hashes.
TEST(RepositoryServiceContent, ReadBlobChecksWhatItServes) {
  RepoServiceEnv env;
  const std::string repo = env.Folder("r");
  const std::string text = "hello blob";
  const std::string hash = base::Sha256Hex(text);
  // Blobs lie in a subfolder named by the first two digits of their hash, with the full hash as
  // file name.
  auto blobPath = [&](const std::string& h) { return repo + "/qz/" + h.substr(0, 2) + "/" + h + ".qz"; };
  WriteFile(blobPath(hash), text);
  auto plain = env.svc->ReadBlob(env.ctx, repo, hash);
  ASSERT_TRUE(plain.ok()) << Msg(plain);
  EXPECT_EQ(base::AsString(*plain), text);

  std::string big(200000, 'a');
  // The hash is taken over the raw bytes, not the compressed ones, so the check can only be made
  // after decompression.
  const std::string bigHash = base::Sha256Hex(big);
  auto z = ombrel::compress::NewCompressor("zstd", 3)->Compress(base::AsBytes(big));
  WriteFile(blobPath(bigHash), base::AsString(*z));
  auto unz = env.svc->ReadBlob(env.ctx, repo, bigHash);
  ASSERT_TRUE(unz.ok()) << Msg(unz);
  EXPECT_EQ(unz->size(), big.size());

  const std::string wrongHash = base::Sha256Hex("other");
  // Puts readable text under the hash of another text. The file opens without trouble, and only
  // the hash comparison can catch it.
  WriteFile(blobPath(wrongHash), text);
  EXPECT_EQ(Msg(env.svc->ReadBlob(env.ctx, repo, wrongHash))
                .rfind("read blob " + wrongHash.substr(0, 8) + ": blob content does not match its hash", 0),
            0u);

  const std::string lockedHash = base::Sha256Hex("locked");
  // The length of 18 is needed because the text has a zero byte after "QZ1"; without it the string
  // would end there and lose the 14 characters that follow.
  WriteFile(blobPath(lockedHash), std::string("QZ1\0rest-of-record", 18));
  EXPECT_EQ(Msg(env.svc->ReadBlob(env.ctx, repo, lockedHash)),
            "read blob " + lockedHash.substr(0, 8) + ": repository is locked: no key in the key store");

  const std::string missing = base::Sha256Hex("missing");
  EXPECT_EQ(Msg(env.svc->ReadBlob(env.ctx, repo, missing)).rfind("read blob " + missing.substr(0, 8) + ": ", 0), 0u);
  // The hash becomes part of a file path, so anything but 64 lower-case hex digits is refused
  // before a file is looked up. For "a" the 8-character prefix in the message is just "a".
  for (const std::string& bad :
       std::vector<std::string>{"../../etc/passwd", hash.substr(0, 63), std::string(64, 'A'), "a"}) {
    EXPECT_EQ(Msg(env.svc->ReadBlob(env.ctx, repo, bad)),
              "read blob " + bad.substr(0, 8) + ": invalid blob hash: expected 64-character hex SHA-256")
        << bad;
  }
}

// Compares sizes in a cloud repository's index with the raw sizes recorded in the database, then
// checks what local repositories can report without an index.
TEST(RepositoryServiceContent, CompressionStatsFromTheRemoteIndex) {
  RepoServiceEnv env;
  int64_t id = env.AddBackend("s3", "b");
  const std::string path = repository::FormatCloudPath(id, "r");
  auto backend = env.factory->BackendFor("b", "r");
  // The presence of a key file marks the remote as encrypted, which changes how the lengths in the
  // index are counted.
  backend->SetObject(".tarnel-backup/repo.key", "x");
  backend->SetObject("index.json", R"({"version":1,"built_at":1,"entries":{
    "h1":{"pack_key":"p","offset":0,"length":100},
    "h2":{"pack_key":"p","offset":0,"length":20},
    "h3":{"pack_key":"p","offset":0,"length":50}}})");
  // h3 gets no raw size on purpose: it counts towards the number of blobs but is left out of both
  // byte totals, as its saving can't be known.
  for (auto [h, size] : std::vector<std::pair<std::string, int64_t>>{{"h1", 80}, {"h2", 10}}) {
    ASSERT_TRUE(env.t.db
                    ->Exec(env.ctx,
                           "INSERT INTO snapshot_blob_refs (source_id, snapshot_time, repo_path, blob_hash, blob_size) "
                           "VALUES (1, 1, ?, ?, ?)",
                           {path, h, size})
                    .ok());
  }
  auto s = env.svc->GetCompressionStats(env.ctx, path);
  ASSERT_TRUE(s.ok()) << Msg(s);
  EXPECT_EQ(s->TotalBlobs, 3);
  EXPECT_EQ(s->TotalRawBytes, 90);
  EXPECT_EQ(s->TotalCompressedBytes, 72 + 20);  // 100 - 28 once encrypted; 20 stays
  // h1 shrinks from 80 to 72 bytes and counts as compressible; h2 grows from 10 to 20 and doesn't.
  EXPECT_EQ(s->CompressibleBlobs, 1);
  EXPECT_EQ(s->IncompressibleBlobs, 1);
  EXPECT_EQ(s->CompressibleRawBytes, 80);
  EXPECT_EQ(s->IncompressibleRawBytes, 10);
  // About -0.02: the ratio is the share saved and goes below zero when the stored bytes, 92,
  // exceed the raw ones, 90.
  EXPECT_DOUBLE_EQ(s->Ratio, 1.0 - 92.0 / 90.0);
  EXPECT_EQ(*env.svc->GetCompressionStats(env.ctx, env.Folder("local")), repository::CompressionStats{});
  // A local repository knows its recorded blobs and their largest raw
  // sizes; nothing about compression.
  const std::string local = env.Folder("local-with-refs");
  // h1 is recorded twice with different sizes. It counts once, at the larger size, so the totals
  // are 2 blobs and 80 + 10 = 90 bytes. The size also serves as snapshot time, which keeps the
  // rows apart.
  for (auto [h, size] : std::vector<std::pair<std::string, int64_t>>{{"h1", 80}, {"h1", 60}, {"h2", 10}}) {
    ASSERT_TRUE(env.t.db
                    ->Exec(env.ctx,
                           "INSERT INTO snapshot_blob_refs (source_id, snapshot_time, repo_path, blob_hash, blob_size) "
                           "VALUES (1, ?, ?, ?, ?)",
                           {size, local, h, size})
                    .ok());
  }
  // The fields not set here keep their defaults, so the comparison also checks that nothing is
  // claimed about compression.
  repository::CompressionStats localStats;
  localStats.TotalBlobs = 2;
  localStats.TotalRawBytes = 90;
  EXPECT_EQ(*env.svc->GetCompressionStats(env.ctx, local), localStats);
  // Without records, a local repository's figures are what it stores: its
  // blobs and their bytes on disk, never 0 for a repository holding data.
  const std::string stored = env.Folder("stored");
  auto store = ombrel::simple::NewLocalBlobStore(stored);
  int64_t onDisk = 0;
  for (const std::string text : {"alpha", "bravo bravo", "charlie charlie charlie"}) {
    const std::string hash = base::Sha256Hex(base::AsBytes(text));
    ASSERT_TRUE(store->Put(env.ctx, hash, base::AsBytes(text)).ok());
    // Adds up the file sizes the store really produced instead of the text lengths, because the
    // two need not be equal.
    onDisk += static_cast<int64_t>(std::filesystem::file_size(ombrel::simple::BlobPath(stored, hash)));
  }
  auto storedStats = env.svc->GetCompressionStats(env.ctx, stored);
  ASSERT_TRUE(storedStats.ok()) << Msg(storedStats);
  EXPECT_EQ(storedStats->TotalBlobs, 3);
  EXPECT_EQ(storedStats->TotalCompressedBytes, onDisk);
  // Guards the check above, which would also pass if both sides were 0.
  EXPECT_GT(onDisk, 0);
  // Capturing starts just before the call it's meant for, so the earlier calls can't add to the
  // count. A missing index gives empty figures and one log entry, not an error.
  base::testing::CaptureLog log;
  EXPECT_EQ(*env.svc->GetCompressionStats(env.ctx, repository::FormatCloudPath(id, "noindex")),
            repository::CompressionStats{});
  EXPECT_EQ(log.Count("download index.json"), 1u);
}

// Follows a repository that lies inside a source folder: adding it excludes it from that source,
// and removing it takes it off the source's repository list.
TEST(RepositoryServiceSources, RemoveAndAutoExclude) {
  RepoServiceEnv env;
  source::Source docs;
  docs.Name = "docs";
  docs.Path = env.Folder("home/docs");
  ASSERT_TRUE(env.sources->Create(env.ctx, &docs).ok());
  source::Source other;
  other.Name = "other";
  other.Path = env.Folder("elsewhere");
  ASSERT_TRUE(env.sources->Create(env.ctx, &other).ok());
  const std::string repo = env.Folder("home/docs/Backups/Repo");
  ASSERT_TRUE(env.svc->AddLocal(env.ctx, repo, "", false).ok());
  auto s = env.sources->GetByID(env.ctx, docs.ID);
  // The pattern is the repository's path relative to the source. Without it the source would back
  // up the repository into itself.
  EXPECT_EQ((*s)->ExcludePatterns, std::vector<std::string>{"Backups/Repo"});
  EXPECT_TRUE((*env.sources->GetByID(env.ctx, other.ID))->ExcludePatterns.empty());
  auto q = env.svc->QueryAutoExcludedSources(env.ctx, repo);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].ExcludedPath, "Backups/Repo");
  // A repository path equal to the source folder itself has no relative part and is given as ".".
  EXPECT_EQ(env.svc->QueryAutoExcludedSources(env.ctx, docs.Path).at(0).ExcludedPath, ".");

  // Stored with a trailing slash while Remove gets the path without one: entries are matched by
  // their cleaned form, and the unrelated cloud entry must survive.
  ASSERT_TRUE(env.sources->SetRepoPaths(env.ctx, docs.ID, {repo + "/", "cloud://1/x"}).ok());
  ASSERT_TRUE(env.svc->Remove(env.ctx, repo).ok());
  EXPECT_FALSE(env.repos->GetByPath(env.ctx, repo)->has_value());
  EXPECT_EQ(*env.sources->GetRepoPaths(env.ctx, docs.ID), std::vector<std::string>{"cloud://1/x"});
  EXPECT_TRUE(env.svc->GetDriveCandidates(env.ctx).empty());
}

}  // namespace
}  // namespace tarnel::services
