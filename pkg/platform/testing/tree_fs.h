// A small in-memory snapshot file system for the tests of the mount hosts:
// folders and files by path ("" the root), reads counted, one folder whose
// listing fails and one file whose reads fail. Header-only; nothing outside
// tests includes it.
#pragma once

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pkg/platform/snapshot_fs.h"

namespace platform::testing {

// Paths are keys in one flat map, and the tree shape comes only from cutting keys at their last
// slash. The mutex guards the read log alone: nodes and the two failing names are read without it,
// so a test must settle them before several threads use the tree.
class treeFS : public SnapshotFS {
 public:
  struct node {
    bool dir = false;
    std::string data;
    bool sizeKnown = true;
    int64_t listedSize = -1;  // what the listing says when not the data's size
  };
  std::map<std::string, node> nodes;
  std::string failingDir, failingFile;
  std::mutex mu;
  // Each pair is the offset and the buffer size asked for, not the bytes returned. Reads that fail
  // or hit the end are logged too.
  std::vector<std::pair<int64_t, size_t>> reads;

  treeFS() {
    nodes[""] = {true, "", true, -1};
    nodes["docs"] = {true, "", true, -1};
    nodes["docs/a.txt"] = {false, "hello world", true, -1};
    nodes["docs/Ünï code.txt"] = {false, "utf8", true, -1};
    nodes["bad"] = {true, "", true, -1};
    nodes["bad/x"] = {false, "x", true, -1};
    nodes["broken.bin"] = {false, "0123456789", true, -1};
    // The listing claims 10 bytes and an unknown size while 10000 can be read, so a reader that
    // trusts the listed size stops far too early.
    nodes["grows.log"] = {false, std::string(10000, 'g'), false, 10};
    failingDir = "bad";
    failingFile = "broken.bin";
  }

  // The contract's plain form: no leading or trailing "/".
  static std::string plain(std::string_view path) {
    // Both ends are trimmed, so "/docs/" becomes "docs" and "/" becomes the root key "". Slashes
    // inside the path stay as they are.
    std::string p(path);
    while (!p.empty() && p.front() == '/') p.erase(0, 1);
    while (!p.empty() && p.back() == '/') p.pop_back();
    return p;
  }
  // "docs/a.txt" gives "docs" and "docs" gives "". The root also gives "", which makes it its own
  // parent.
  static std::string parent(const std::string& p) {
    auto i = p.rfind('/');
    return i == std::string::npos ? "" : p.substr(0, i);
  }
  SnapshotFileInfo info(const std::string& p) const {
    // at() throws for an unknown key, so callers check that the node exists first.
    const auto& n = nodes.at(p);
    SnapshotFileInfo i;
    // For a top-level name rfind finds nothing, and npos + 1 wraps to 0, which keeps the whole
    // name.
    i.Name = p.empty() ? "/" : p.substr(p.rfind('/') + 1);
    i.IsDir = n.dir;
    i.Size = n.dir ? 0 : (n.listedSize >= 0 ? n.listedSize : static_cast<int64_t>(n.data.size()));
    i.SizeKnown = n.sizeKnown;
    i.ModTime = base::Time::FromUnixNano(1700000000123456789);
    return i;
  }

  base::Result<SnapshotFileInfo> Stat(const base::Context&, std::string_view path) override {
    std::string p = plain(path);
    // This comes before the existence check, so even a missing child of the failing folder reports
    // the listing error. The folder itself can still be queried, since its parent is the root.
    if (parent(p) == failingDir) return base::Error("listing failed");
    if (!nodes.count(p)) return ErrFSNotExist;
    return info(p);
  }
  base::Result<std::vector<SnapshotFileInfo>> ReadDir(const base::Context&, std::string_view path) override {
    std::string p = plain(path);
    if (p == failingDir) return base::Error("listing failed");
    if (!nodes.count(p)) return ErrFSNotExist;
    if (!nodes.at(p).dir) return ErrFSInvalid;
    std::vector<SnapshotFileInfo> out;
    for (const auto& [k, n] : nodes) {
      // Only direct children match. The root key is skipped because it would otherwise list
      // itself. Results follow the map's sorted key order.
      if (!k.empty() && parent(k) == p) out.push_back(info(k));
    }
    return out;
  }

  // Holds a bare pointer to the tree, so the tree must outlive every open file. Only positional
  // reads work; the cursor-based calls return errors.
  class file : public SnapshotFile {
   public:
    file(treeFS* fs, std::string p) : fs_(fs), p_(std::move(p)) {}
    SnapshotFileInfo Stat() const override { return fs_->info(p_); }
    base::Result<size_t> ReadAt(const base::Context&, int64_t off, std::span<uint8_t> buf) override {
      {
        std::lock_guard lock(fs_->mu);
        fs_->reads.emplace_back(off, buf.size());
      }
      if (p_ == fs_->failingFile) return base::Error("read chunk 12345678: hash mismatch");
      const auto& d = fs_->nodes.at(p_).data;
      if (off >= static_cast<int64_t>(d.size())) return size_t{0};
      // A read near the end is short: offset 6 of "hello world" with a 16-byte buffer gives 5
      // bytes.
      size_t n = std::min(buf.size(), d.size() - static_cast<size_t>(off));
      std::memcpy(buf.data(), d.data() + off, n);
      return n;
    }
    base::Result<size_t> Read(std::span<uint8_t>) override { return ErrFSInvalid; }
    base::Result<int64_t> Seek(int64_t, int) override { return ErrFSInvalid; }
    base::Result<std::vector<SnapshotFileInfo>> Readdir(int) override { return ErrFSInvalid; }
    base::Result<size_t> Write(std::span<const uint8_t>) override { return ErrFSPermission; }
    base::Status Close() override { return base::OkStatus(); }

   private:
    treeFS* fs_;
    std::string p_;
  };

  // Folders open too, and so does the failing file, whose error appears only at ReadAt.
  base::Result<std::shared_ptr<SnapshotFile>> Open(const base::Context&, std::string_view path) override {
    std::string p = plain(path);
    if (!nodes.count(p)) return ErrFSNotExist;
    return std::shared_ptr<SnapshotFile>(std::make_shared<file>(this, p));
  }
  base::Status Mkdir(const base::Context&, std::string_view) override { return ErrFSPermission; }
  base::Status RemoveAll(const base::Context&, std::string_view) override { return ErrFSPermission; }
  base::Status Rename(const base::Context&, std::string_view, std::string_view) override { return ErrFSPermission; }
};

}  // namespace platform::testing
