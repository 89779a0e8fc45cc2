// Shared fixtures of the services tests: an in-memory settings store with
// failure switches and a record of every plain write, and a migrated
// configuration database in a temporary folder.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pkg/base/bytes.h"
#include "pkg/base/testing/testing.h"
#include "pkg/domain/config/config.h"
#include "pkg/infra/sqlite/database.h"

namespace tarnel::services::testing {

// Plain and sealed rows live apart, as they would in the table and the
// mirror; a key holds one kind at a time, like the table's primary key.
class FakeConfigRepo : public config::ConfigRepo {
 public:
  base::Result<std::string> Get(const base::Context&, const std::string& key) override {
    std::lock_guard<std::mutex> lk(mu);
    if (failGet.count(key) || failAll) return base::Error("config get: disk I/O error");
    auto it = plain.find(key);
    return it == plain.end() ? std::string() : it->second;
  }
  base::Status Set(const base::Context&, const std::string& key, const std::string& value) override {
    std::lock_guard<std::mutex> lk(mu);
    if (failSet.count(key) || failAll) return base::Error("config set: database is locked");
    plainWrites.push_back(value);
    sealed.erase(key);
    plain[key] = value;
    return base::Status();
  }
  base::Result<std::optional<base::SecretBytes>> GetEncrypted(const base::Context&, const std::string& key) override {
    std::lock_guard<std::mutex> lk(mu);
    if (failGetEncrypted.count(key) || failAll)
      return base::Error("config decrypt: cipher: message authentication failed");
    auto it = sealed.find(key);
    if (it == sealed.end()) return std::optional<base::SecretBytes>();
    return std::optional<base::SecretBytes>(base::SecretBytes(base::Bytes(it->second.begin(), it->second.end())));
  }
  base::Status SetEncrypted(const base::Context&, const std::string& key, base::ByteView value) override {
    std::lock_guard<std::mutex> lk(mu);
    if (failSetEncrypted || failAll) return base::Error("config encrypt: machine key unusable");
    plain.erase(key);
    sealed[key] = std::string(reinterpret_cast<const char*>(value.data()), value.size());
    return base::Status();
  }
  base::Status Delete(const base::Context&, const std::string& key) override {
    std::lock_guard<std::mutex> lk(mu);
    if (failDelete.count(key) || failAll) return base::Error("config delete: database is locked");
    plain.erase(key);
    sealed.erase(key);
    return base::Status();
  }
  base::Status DeleteUnencrypted(const base::Context&, const std::string& key) override {
    std::lock_guard<std::mutex> lk(mu);
    if (failAll) return base::Error("config delete unencrypted: database is locked");
    plain.erase(key);
    return base::Status();
  }
  base::Result<bool> HasKey(const base::Context&, const std::string& key) override {
    std::lock_guard<std::mutex> lk(mu);
    if (failHasKey.count(key) || failAll) return base::Error("config has_key: database is locked");
    return plain.count(key) > 0 || sealed.count(key) > 0;
  }

  std::optional<std::string> Plain(const std::string& key) {
    std::lock_guard<std::mutex> lk(mu);
    auto it = plain.find(key);
    if (it == plain.end()) return std::nullopt;
    return it->second;
  }
  bool HasSealed(const std::string& key) {
    std::lock_guard<std::mutex> lk(mu);
    return sealed.count(key) > 0;
  }

  std::mutex mu;
  std::map<std::string, std::string> plain;
  std::map<std::string, std::string> sealed;
  std::vector<std::string> plainWrites;  // every value handed to Set
  std::set<std::string> failGet, failSet, failGetEncrypted, failDelete, failHasKey;
  bool failSetEncrypted = false;
  bool failAll = false;
};

// A migrated configuration database under a temporary folder.
class TestDB {
 public:
  TestDB() { open(); }
  ~TestDB() {
    if (db) (void)sqlite::Close(db);
  }
  // Closes the database and opens the same file again, as a restart does
  // (db is the new handle).
  void Reopen() {
    if (db) (void)sqlite::Close(db);
    db = nullptr;
    open();
  }
  int64_t Count(const std::string& sql, sqlite::Args args = {}) {
    int64_t n = -1;
    (void)db->QueryRow(base::Context::Background(), sql, args, [&](const sqlite::Row& r) -> base::Status {
      n = r.Int(0);
      return base::Status();
    });
    return n;
  }
  base::testing::TempDir dir;
  std::shared_ptr<sqlite::DB> db;

 private:
  void open() {
    sqlite::DatabaseOptions o = sqlite::DefaultDBConfig();
    o.Path = (dir.path() / "db" / "tarnel.db").string();
    auto opened = sqlite::Open(o);
    if (!opened.ok()) return;
    db = *opened;
    if (!sqlite::RunMigrations(*db).ok()) db = nullptr;
  }
};

}  // namespace tarnel::services::testing
