/*
 * Implements the two kinds of repository the guard works on, a local folder and a cloud backend,
 * behind one interface, together with the functions that build the guard's keys. Callers build a
 * key, get a store from one of the two factory functions and use it without knowing the kind. The
 * local store turns keys into paths under its root and creates folders just where a metadata
 * folder already exists. The cloud store passes keys to its backend, which it closes on
 * destruction, so lease files obtained from it must be finished with before that.
 */
#include "pkg/infra/services/safety/cross_repo_guard_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "ombrel-core/fsutil/atomic.h"
#include "ombrel-core/fsutil/os_error.h"
#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/manifest_file.h"
#include "ombrel-core/simple/manifest_list.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"

namespace tarnel::safety {

namespace ofsutil = ombrel::fsutil;
namespace simple = ombrel::simple;

std::string crossRepoDirKey() { return simple::MetaKeyPrefix() + "cross-repo/"; }

std::string sourceCopiesKey(int64_t source_id) { return crossRepoDirKey() + base::Format("source-%d/", source_id); }

// Each key extends the one before and ends in a slash, so a file name can be appended directly:
// source 3 and tag "cloud-7" give the cross-repo folder followed by "source-3/cloud-7/".
std::string tagFolderKey(int64_t source_id, const std::string& tag) { return sourceCopiesKey(source_id) + tag + "/"; }

namespace {

class localStore final : public repoStore {
 public:
  explicit localStore(std::string root) : root_(std::move(root)) {}

  bool cloud() const override { return false; }
  std::string lockKey() const override { return root_; }

  base::Result<std::vector<storeEntry>> list(const base::Context&, const std::string& dir, bool times) override {
    const std::string folder = path(dir);
    auto entries = simple::ReadDirSorted(folder);
    if (!entries.ok()) {
      // A folder that was not created yet is an empty listing; other failures are passed on, so
      // that an unreadable folder is not taken for an empty one.
      if (ofsutil::IsNotExist(entries.error())) return std::vector<storeEntry>{};
      return entries.error();
    }
    std::vector<storeEntry> out;
    out.reserve(entries->size());
    for (const auto& e : *entries) {
      if (e.isLink) continue;
      storeEntry s{e.name, e.isDir, 0};
      // Reading the time costs one more system call per file, so it is done just on request.
      if (times && !e.isDir) {
        struct stat st {};
        // A file whose information cannot be read is no copy.
        if (::lstat((folder + "/" + e.name).c_str(), &st) != 0) continue;
        s.modTime = st.st_mtime;
      }
      out.push_back(std::move(s));
    }
    return out;
  }

  base::Result<base::Bytes> read(const base::Context&, const std::string& key) override {
    return ofsutil::ReadFile(path(key));
  }

  base::Result<bool> exists(const base::Context&, const std::string& key) override {
    struct stat st {};
    // lstat does not follow links, so a dangling link still counts as a taken name.
    if (::lstat(path(key).c_str(), &st) == 0) return true;
    // Just ENOENT means absent. Other failures, such as a denied folder, are errors, as the caller
    // could otherwise take the file for missing.
    if (errno == ENOENT) return false;
    return ofsutil::PathError("stat", path(key), errno);
  }

  base::Status writeAtomic(const base::Context&, const std::string& key, base::ByteView data,
                           unsigned dirMode) override {
    const std::string p = path(key);
    BASE_RETURN_IF_ERROR(makeParent(p, dirMode));
    return ofsutil::WriteFileAtomic(p, data);
  }

  base::Status createNoReplace(const base::Context&, const std::string& key, base::ByteView data) override {
    const std::string p = path(key);
    BASE_RETURN_IF_ERROR(makeParent(p, 0755));
    // Taken after the folders exist and held for the write itself, so manifest writers in this
    // process that use the same mutex do not interleave.
    std::lock_guard lock(simple::ManifestWriteMutex());
    return ofsutil::WriteFileNoReplace(p, data);
  }

  base::Status remove(const base::Context&, const std::string& key) override {
    if (::unlink(path(key).c_str()) == 0) return base::OkStatus();
    return ofsutil::PathError("remove", path(key), errno);
  }

  std::shared_ptr<maintenance::LeaseFiles> leaseFiles() override { return maintenance::NewLocalLeaseFiles(root_); }

 private:
  // Folders are made only inside an existing metadata folder: a repository
  // whose drive is not mounted gets no folders on the mount point.
  base::Status makeParent(const std::string& file, unsigned mode) const {
    struct stat st {};
    const std::string meta = simple::MetaDir(root_);
    // stat follows links, so a metadata folder that is a link to a directory is accepted.
    if (::stat(meta.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return base::Errorf("no repository at %s", root_);
    }
    return ofsutil::MkdirAll(ofsutil::Dir(file), mode);
  }
  // Drops one trailing slash, because folder keys end in "/" while list adds its own slash before
  // each entry name.
  std::string path(const std::string& key) const {
    std::string k = key;
    if (!k.empty() && k.back() == '/') k.pop_back();
    return ofsutil::Join(root_, k);
  }
  std::string root_;
};

// Keys go to the backend unchanged. It has no folders to create, so the dirMode of writeAtomic is
// ignored, and list fills in file times whether or not they were asked for.
class cloudStore final : public repoStore {
 public:
  cloudStore(std::shared_ptr<cloud::Backend> backend, int64_t id) : backend_(std::move(backend)), id_(id) {}
  ~cloudStore() override {
    if (auto st = backend_->Close(); !st.ok()) {
      base::Log().Warn("close cloud backend", {{"component", "crossrepoguard"}, {"error", st.error()}});
    }
  }

  bool cloud() const override { return true; }
  std::string lockKey() const override { return base::Format("cloud:%d", id_); }

  // Backends list one level (folders as keys ending in "/") or every key
  // below the prefix; either way each element below dir is given once.
  base::Result<std::vector<storeEntry>> list(const base::Context& ctx, const std::string& dir, bool) override {
    auto objects = backend_->List(ctx, dir);
    if (!objects.ok()) return objects.error();
    std::vector<storeEntry> out;
    std::set<std::string> folders;
    for (const auto& o : *objects) {
      // Keys outside the prefix are skipped, since cutting dir.size() characters from them would
      // give a wrong name.
      if (o.Key.compare(0, dir.size(), dir) != 0) continue;
      const std::string rest = o.Key.substr(dir.size());
      if (rest.empty()) continue;
      // For the folder "d/", the key "d/x" gives the file x, while "d/t/" and "d/t/y" both give
      // the folder t, which the set lets through once. "d//y" has an empty first element and is
      // dropped.
      const size_t slash = rest.find('/');
      if (slash == std::string::npos) {
        out.push_back({rest, false, o.LastModified});
      } else if (slash > 0 && folders.insert(rest.substr(0, slash)).second) {
        out.push_back({rest.substr(0, slash), true, 0});
      }
    }
    return out;
  }

  base::Result<base::Bytes> read(const base::Context& ctx, const std::string& key) override {
    return backend_->Get(ctx, key);
  }
  base::Result<bool> exists(const base::Context& ctx, const std::string& key) override {
    return backend_->Exists(ctx, key);
  }
  base::Status writeAtomic(const base::Context& ctx, const std::string& key, base::ByteView data, unsigned) override {
    return backend_->Put(ctx, key, data);
  }
  base::Status createNoReplace(const base::Context& ctx, const std::string& key, base::ByteView data) override {
    auto there = backend_->Exists(ctx, key);
    // An unanswered Exists ends the call: treating it as a free name could put new data over an
    // existing manifest.
    if (!there.ok()) return there.error();
    if (*there) return base::Error::OfKind(ofsutil::ErrExist, "object exists: " + key);
    return backend_->Put(ctx, key, data);
  }
  base::Status remove(const base::Context& ctx, const std::string& key) override { return backend_->Delete(ctx, key); }
  std::shared_ptr<maintenance::LeaseFiles> leaseFiles() override { return maintenance::NewBackendLeaseFiles(backend_); }

 private:
  // Shared because the lease files from leaseFiles() use the same backend.
  std::shared_ptr<cloud::Backend> backend_;
  int64_t id_;
};

}  // namespace

std::unique_ptr<repoStore> newLocalStore(const std::string& root) { return std::make_unique<localStore>(root); }

std::unique_ptr<repoStore> newCloudStore(std::shared_ptr<cloud::Backend> backend, int64_t backend_id) {
  return std::make_unique<cloudStore>(std::move(backend), backend_id);
}

}  // namespace tarnel::safety
