// Manifest files: save without replace, load through envelope, hook and zstd.
#include "ombrel-core/simple/manifest_file.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_set>

#include "ombrel-core/compress/compress.h"
#include "ombrel-core/crypto/metadata.h"
#include "ombrel-core/fsutil/atomic.h"
#include "ombrel-core/fsutil/os_error.h"
#include "ombrel-core/simple/keyfile.h"
#include "ombrel-core/simple/repo.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/base/task.h"

namespace ombrel::simple {

namespace {

constexpr int kMaxSuffixTries = 7;
// Pieces of a manifest's text (64 KiB each) written and not yet compressed.
constexpr size_t kManifestPiecesInFlight = 8;

std::shared_mutex& HookMutex() {
  static std::shared_mutex mu;
  return mu;
}
std::shared_ptr<const ManifestDecryptHook>& HookSlot() {
  static std::shared_ptr<const ManifestDecryptHook> slot;
  return slot;
}

void RemoveQuietly(const std::string& path) { ::unlink(path.c_str()); }

// The repository of a manifest file at
// <root>/.tarnel-backup/<manifests or trash>/<device>/<source>/<file>, the
// only places manifests are kept, or "" for a file elsewhere.
std::string RepoRootOfManifestFile(const std::string& path) {
  std::string dir = path;
  for (int up = 0; up < 4; ++up) dir = fsutil::Dir(dir);  // source, device, area, metadata folder
  return RepoRootOfMetaDir(dir);
}

// A payload (after the envelope) sealed as a QVM1 record.
bool IsSealedPayload(base::ByteView data) {
  if (data.size() >= kManifestEnvelopeHeader && base::AsString(data).starts_with(kManifestMagic)) {
    data = data.subspan(kManifestEnvelopeHeader);
  }
  return base::AsString(data).starts_with(kQVM1Magic);
}

}  // namespace

// An encrypted repository: its configuration says so, or it holds a key
// file (a configuration turned to unencrypted does not make the key file's
// manifests plain).
base::Result<bool> RepoIsEncrypted(const std::string& root) {
  auto cfg = LoadConfig(root);
  if (cfg.ok() && cfg->Encrypted) return true;
  struct stat st {};
  if (::lstat(KeyFilePath(root).c_str(), &st) == 0) return true;
  if (errno != ENOENT)
    return base::Errorf("key file of %s: %w", root, fsutil::PathError("lstat", KeyFilePath(root), errno));
  return false;
}

void SetManifestDecryptHook(ManifestDecryptHook hook) {
  std::unique_lock lock(HookMutex());
  if (hook) {
    HookSlot() = std::make_shared<const ManifestDecryptHook>(std::move(hook));
  } else {
    HookSlot().reset();
  }
}

ManifestDecryptHook GetManifestDecryptHook() {
  std::shared_lock lock(HookMutex());
  if (!HookSlot()) return {};
  return *HookSlot();
}

std::mutex& ManifestWriteMutex() {
  static std::mutex mu;
  return mu;
}

std::string ManifestFilePath(const std::string& metaDir, const std::string& cloudID, base::Time t,
                             const std::string& deviceID) {
  return ManifestDirIn(metaDir, cloudID) + "/" + std::to_string(t.Unix()) + "_" + deviceID + ".json.zst";
}

namespace {

// Writes the document of m's header (its folders written by write) as a new
// manifest file and returns its path.
base::Result<std::string> saveDocument(const std::string& metaDir, const Manifest& m,
                                       const std::function<void(const ManifestJSONSink&)>& write, base::ByteView key,
                                       const base::Clock& clock) {
  base::Time fileTime;
  if (auto t = base::ParseRFC3339(m.Timestamp); t.ok()) {
    fileTime = *t;
  } else {
    fileTime = clock.Now();
  }
  std::string cloudID = m.CloudID.empty() ? m.DeviceID + "/" + std::to_string(m.SourceID) : m.CloudID;
  // Only "<device>/<source>" folders are read back by listings and by the
  // alive-set collection; a manifest saved anywhere else could hide.
  if (auto s = validateSourceCloudID(cloudID); !s.ok()) return s.error();
  if (auto s = validateCloudID(m.DeviceID); !s.ok()) return base::Errorf("deviceID: %w", s.error());

  // A manifest saved plain into an encrypted repository could never be read
  // back (readers take only sealed ones there).
  if (key.empty()) {
    if (const std::string root = RepoRootOfMetaDir(metaDir); !root.empty()) {
      auto encrypted = RepoIsEncrypted(root);
      if (!encrypted.ok()) return encrypted.error();
      if (*encrypted) return base::Errorf("repository %s is encrypted: a manifest needs its key", root);
    }
  }

  std::string target = ManifestFilePath(metaDir, cloudID, fileTime, m.DeviceID);
  if (auto s = fsutil::MkdirAll(fsutil::Dir(target), 0755); !s.ok()) return base::Errorf("mkdir: %w", s.error());

  // The file: the envelope header, then the payload. The document is
  // compressed as it is written, its pieces straight into the frame after
  // the room for the header, so its whole text is never held and is made
  // once (the frame declares its size when it ends); a sealed payload is
  // built from the frame.
  base::Bytes framed(kManifestEnvelopeHeader);
  {
    const auto zstd = compress::SharedManifestZstd();
    auto writer = zstd->NewFrameWriter(&framed, ManifestWriteThreads(m.Stats.FileCount));
    if (!writer.ok()) return base::Errorf("compress: %w", writer.error());
    // The pieces are compressed on a thread of their own while the next
    // ones are written, in the order written (the frame is the same as when
    // one thread does both). The compressor takes every piece sent, also
    // after a failure, so the writer never waits on it for ever.
    base::Status written;
    std::string panicked;
    base::Channel<std::string> pieces(kManifestPiecesInFlight);
    struct compressorThread {
      base::Channel<std::string>& pieces;
      base::WaitGroup g;
      ~compressorThread() {
        pieces.Close();
        g.Wait();
      }
    } compressor{pieces, {}};
    compressor.g.Go(
        base::Context::Background(),
        [&](const base::Context&) {
          while (std::optional<std::string> piece = pieces.Receive()) {
            if (written.ok()) written = (*writer)->Write(base::AsBytes(*piece));
          }
        },
        [&panicked, &pieces](const std::string& what) {
          // The writer's sends end here instead of waiting for room.
          panicked = what;
          pieces.Close();
        });
    write([&](std::string_view piece) { pieces.Send(std::string(piece)); });
    pieces.Close();
    compressor.g.Wait();
    if (!panicked.empty()) return base::Errorf("compress: %s", panicked);
    if (written.ok()) written = (*writer)->Finish();
    if (!written.ok()) return base::Errorf("compress: %w", written.error());
  }
  base::Bytes sealed;
  base::ByteView payload = base::ByteView(framed).subspan(kManifestEnvelopeHeader);
  if (!key.empty()) {
    auto enc = crypto::EncryptManifest(payload, key);
    if (!enc.ok()) return base::Errorf("encrypt manifest: %w", enc.error());
    sealed = std::move(*enc);
    payload = sealed;
  }
  base::Bytes envelope;
  envelope.reserve(kManifestEnvelopeHeader);
  envelope.insert(envelope.end(), kManifestMagic.begin(), kManifestMagic.end());
  auto digest = base::Sha256(payload);
  envelope.insert(envelope.end(), digest.begin(), digest.end());
  base::ByteView file;
  if (key.empty()) {
    std::copy(envelope.begin(), envelope.end(), framed.begin());
    file = framed;
  } else {
    framed = {};
    sealed.insert(sealed.begin(), envelope.begin(), envelope.end());
    file = sealed;
  }

  std::string tmp = target + "." + base::NewUUID() + ".tmp";
  if (auto s = fsutil::WriteStagingFile(tmp, file, 0600); !s.ok()) return base::Errorf("stage manifest: %w", s.error());

  std::string name = target;
  for (int attempt = 0;; ++attempt) {
    auto s = fsutil::CommitFileNoReplace(tmp, name);
    if (s.ok()) return name;
    if (!base::Is(s.error(), fsutil::ErrExist)) {
      RemoveQuietly(tmp);
      return base::Errorf("commit manifest: %w", s.error());
    }
    if (attempt >= kMaxSuffixTries) {
      RemoveQuietly(tmp);
      return base::Errorf("manifest same-second conflict: no free name under %s", target);
    }
    auto rnd = base::RandomBytes(3);
    if (!rnd.ok()) {
      RemoveQuietly(tmp);
      return base::Errorf("generate conflict suffix: %w", rnd.error());
    }
    std::string stem = target.substr(0, target.size() - std::string_view(".json.zst").size());
    name = stem + "_" + base::HexEncode(*rnd) + ".json.zst";
    base::Log().Warn("OMBREL manifest same-second conflict, retrying with suffix",
                     {{"component", "manifest"}, {"cloud_id", cloudID}, {"path", name.substr(name.rfind('/') + 1)}});
  }
}

}  // namespace

base::Result<std::string> SaveManifestWithKey(const std::string& metaDir, Manifest& m, base::ByteView key,
                                              const base::Clock& clock) {
  std::lock_guard lock(ManifestWriteMutex());

  auto [changed, maxDelta] = m.AlignSizesWithChunks();
  if (changed > 0) LogRealignedSizes(m.SourceID, changed, maxDelta, metaDir);
  if (auto s = m.ValidateStructure(); !s.ok()) return base::Errorf("manifest structure: %w", s.error());
  auto name = saveDocument(
      metaDir, m, [&m](const ManifestJSONSink& sink) { WriteManifestJSON(m, sink); }, key, clock);
  if (name.ok()) m.FilePath = *name;
  return name;
}

base::Result<std::string> SaveManifestWithKey(const std::string& metaDir, CompactManifest& c, base::ByteView key,
                                              const base::Clock& clock) {
  std::lock_guard lock(ManifestWriteMutex());
  if (auto s = c.ValidateStructure(); !s.ok()) return base::Errorf("manifest structure: %w", s.error());
  auto name = saveDocument(
      metaDir, c.Header(), [&c](const ManifestJSONSink& sink) { WriteManifestJSON(c, sink); }, key, clock);
  if (name.ok()) c.SetFilePath(*name);
  return name;
}

void LogRealignedSizes(int64_t sourceID, int64_t files, int64_t maxDelta, const std::string& metaDir) {
  base::Log().Warn("manifest file sizes realigned to chunk layout", {{"component", "ombrel-manifest"},
                                                                     {"source_id", sourceID},
                                                                     {"files", files},
                                                                     {"max_delta_bytes", maxDelta},
                                                                     {"meta_dir", metaDir}});
}

namespace {

// readVerifiedManifestFile with the repository's encryption state given, or
// read here when it is not.
base::Result<base::Bytes> readVerified(const std::string& path, std::optional<bool> repoEncrypted) {
  auto data = fsutil::ReadFile(path);
  if (!data.ok()) return base::Errorf("read: %w", data.error());
  // In an encrypted repository every manifest is sealed: a plain one was
  // not written by the engine and is never read.
  if (!repoEncrypted) {
    if (const std::string root = RepoRootOfManifestFile(path); !root.empty()) {
      auto encrypted = RepoIsEncrypted(root);
      if (!encrypted.ok()) return encrypted.error();
      repoEncrypted = *encrypted;
    }
  }
  if (repoEncrypted.value_or(false) && !IsSealedPayload(*data)) {
    return base::Errorf("manifest %s is not encrypted, but its repository is", path);
  }
  if (data->size() >= kManifestEnvelopeHeader && base::AsString(*data).starts_with(kManifestMagic))
    return std::move(*data);
  std::string sumPath = path + ".sha256";
  auto sum = fsutil::ReadFile(sumPath);
  if (!sum.ok()) {
    if (fsutil::IsNotExist(sum.error())) return base::Errorf("manifest checksum missing: %s", sumPath);
    return base::Errorf("read manifest checksum: %w", sum.error());
  }
  std::string expected(base::TrimSpace(base::AsString(*sum)));
  std::string got = base::HexEncode(base::Sha256(*data));
  if (!base::EqualFoldASCII(expected, got))
    return base::Errorf("manifest checksum mismatch: expected %s, got %s", expected, got);
  return std::move(*data);
}

}  // namespace

base::Result<base::Bytes> readVerifiedManifestFile(const std::string& path) { return readVerified(path, std::nullopt); }

base::Result<base::ByteView> stripQZREnvelope(base::ByteView data) {
  if (data.size() < kManifestEnvelopeHeader || !base::AsString(data).starts_with(kManifestMagic)) return data;
  base::ByteView payload = data.subspan(kManifestEnvelopeHeader);
  auto digest = base::Sha256(payload);
  base::ByteView header = data.subspan(4, 32);
  if (!std::equal(digest.begin(), digest.end(), header.begin())) {
    return base::Errorf("manifest envelope checksum mismatch: header says %s, payload is %s", base::HexEncode(header),
                        base::HexEncode(digest));
  }
  return payload;
}

base::Result<base::Bytes> openManifestPayload(base::ByteView data) {
  base::Bytes cur;
  base::ByteView view = BASE_TRY(stripQZREnvelope(data));
  if (base::AsString(view).starts_with(kQVM1Magic)) {
    ManifestDecryptHook hook = GetManifestDecryptHook();
    if (!hook) return base::Error("manifest is encrypted (QVM1) but no decrypt hook registered");
    auto plain = hook(view);
    if (!plain.ok()) return base::Errorf("decrypt manifest: %w", plain.error());
    cur = std::move(*plain);
    view = cur;
  }
  if (compress::IsZstdFrame(view)) {
    auto dec = compress::SharedManifestZstd()->Decompress(view);
    if (!dec.ok()) return base::Errorf("decompress: %w", dec.error());
    return std::move(*dec);
  }
  if (view.data() == cur.data() && !cur.empty()) return cur;
  return base::Bytes(view.begin(), view.end());
}

base::Result<std::shared_ptr<Manifest>> LoadManifestFromData(base::ByteView data) {
  auto json = openManifestPayload(data);
  if (!json.ok()) return json.error();
  auto m = std::make_shared<Manifest>();
  m->Version = 0;  // a document without "version" is a version 1 document
  ManifestV1Parts v1;
  if (auto s = UnmarshalManifest(base::AsString(*json), m.get(), &v1); !s.ok()) {
    return base::Errorf("unmarshal: %w", s.error());
  }
  if (m->Version < 2) {
    // A version 1 document is read through the same value rules as version
    // 2 (a numeric mtime included); if its file list cannot be read the
    // manifest fails instead of loading as an empty snapshot.
    if (v1.err) return base::Errorf("unmarshal v1 manifest: %w", *v1.err);
    m->Version = 2;
    m->Dirs.clear();
    m->Stats = ManifestStats{};
    // Version 1 documents come from the older writer, whose paths used "\"
    // as a separator; version 2 names keep every "\" as it is.
    auto slashes = [](std::string p) {
      std::replace(p.begin(), p.end(), '\\', '/');
      return p;
    };
    for (auto& f : v1.files) {
      f.Name = slashes(std::move(f.Name));
      m->AddFile(std::move(f));
    }
    for (const auto& d : v1.emptyDirs) m->AddEmptyDir(slashes(d));
  }
  if (auto s = m->ValidateStructure(); !s.ok()) return base::Errorf("manifest validation: %w", s.error());
  return m;
}

namespace {

std::atomic<uint64_t> compactLoadsPiecewise{0};

// The compact manifest of a verified file's bytes, its document decompressed
// and decoded a piece at a time and each folder's files packed as the folder
// ends: neither the whole text nor every full record is held at once.
// Nothing when the document is not read this way as LoadManifestFromData
// would read it (a version 1 document, a folder key given twice, any
// failure): the caller then takes that path, with its errors.
// The document of a verified file's bytes, read a piece at a time
// (decrypted and decompressed as needed), and again from its start.
class documentText {
 public:
  // False when the bytes cannot be read so. With releaseRead, the pages of
  // data that the reader has passed are given back to the system as it
  // goes (data is then a mapping of its own that nothing reads after).
  bool open(base::ByteView data, bool releaseRead = false) {
    release_ = releaseRead;
    auto view = stripQZREnvelope(data);
    if (!view.ok()) return false;
    payload_ = *view;
    if (base::AsString(payload_).starts_with(kQVM1Magic)) {
      ManifestDecryptHook hook = GetManifestDecryptHook();
      if (!hook) return false;
      auto opened = hook(payload_);
      if (!opened.ok()) return false;
      plain_ = std::move(*opened);
      payload_ = plain_;
      release_ = false;  // the text read is the decrypted copy
    }
    return restart();
  }
  // The text from its start again.
  bool restart() {
    failed_ = false;
    at_ = 0;
    frames_.reset();
    if (!compress::IsZstdFrame(payload_)) return true;
    auto r = compress::SharedManifestZstd()->NewFrameReader(payload_);
    if (!r.ok()) return false;
    frames_ = std::move(*r);
    return true;
  }
  size_t read(char* buf, size_t cap) {
    if (failed_) return 0;
    if (!frames_) {
      const size_t n = std::min(cap, payload_.size() - at_);
      std::memcpy(buf, payload_.data() + at_, n);
      at_ += n;
      if (release_) releaseBefore(at_);
      return n;
    }
    auto n = frames_->Read(reinterpret_cast<uint8_t*>(buf), cap);
    if (!n.ok()) {
      failed_ = true;
      return 0;
    }
    if (release_) releaseBefore(frames_->Consumed());
    return *n;
  }
  // Whether a read failed (the text then ended early).
  bool failed() const { return failed_; }
  // Frees the decoder (its window is most of its memory) and the
  // decrypted text.
  void close() {
    frames_.reset();
    base::Bytes().swap(plain_);
    payload_ = {};
  }

 private:
  // Gives back the whole pages of the payload before offset upTo.
  void releaseBefore(size_t upTo) {
    const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto from = reinterpret_cast<uintptr_t>(payload_.data()) + released_;
    const uintptr_t start = (from + page - 1) / page * page;
    const uintptr_t stop = (reinterpret_cast<uintptr_t>(payload_.data()) + upTo) / page * page;
    if (stop < start + kReleaseStep) return;
    (void)::madvise(reinterpret_cast<void*>(start), stop - start, MADV_DONTNEED);
    released_ = stop - reinterpret_cast<uintptr_t>(payload_.data());
  }
  static constexpr uintptr_t kReleaseStep = 64 * 1024;

  base::ByteView payload_;
  base::Bytes plain_;
  bool release_ = false;
  size_t released_ = 0;  // the payload's bytes before this are given back
  std::unique_ptr<compress::ZstdFrameReader> frames_;
  size_t at_ = 0;
  bool failed_ = false;
};

std::shared_ptr<CompactManifest> decodeCompact(base::ByteView data) {
  documentText text;
  if (!text.open(data)) return nullptr;
  const ManifestTextReader read = [&text](char* buf, size_t cap) { return text.read(buf, cap); };
  auto restart = [&text] { return text.restart(); };
  Manifest skeleton;
  auto built = std::make_unique<CompactManifest::Builder>();
  // The document as the engine writes it is read by the reader of that
  // form; any other by the general one, from the start.
  const bool written = DecodeWrittenManifest(
      read, &skeleton, [&](const std::string& key, std::span<const FileEntry> files) { built->Add(key, files); });
  if (!written) {
    if (!restart()) return nullptr;
    skeleton = Manifest();
    skeleton.Version = 0;  // a document without "version" is a version 1 document
    built = std::make_unique<CompactManifest::Builder>();
    std::unordered_set<std::string> seen;
    bool twice = false;
    auto st = DecodeManifestByFolder(read, &skeleton, [&](const std::string& key, Dir& dir) {
      if (!seen.insert(key).second) twice = true;
      built->Add(key, dir.Files);
      std::vector<FileEntry>().swap(dir.Files);
    });
    if (!st.ok() || text.failed() || twice) return nullptr;
    // Every folder whose files were taken is still in the table, as a record.
    for (const auto& key : seen) {
      auto it = skeleton.Dirs.find(key);
      if (it == skeleton.Dirs.end() || !it->second) return nullptr;
    }
  }
  if (text.failed() || skeleton.Version < 2) return nullptr;
  // The decoder and the decrypted text are done with: their memory is free
  // before the records are laid out.
  text.close();
  auto c = built->Finish(skeleton);
  if (!c->ValidateStructure().ok()) return nullptr;
  return c;
}

}  // namespace

base::Result<std::shared_ptr<const CompactManifest>> LoadCompactManifest(const std::string& path) {
  auto data = readVerifiedManifestFile(path);
  if (!data.ok()) return data.error();
  std::shared_ptr<CompactManifest> c = decodeCompact(*data);
  if (c) {
    compactLoadsPiecewise.fetch_add(1, std::memory_order_relaxed);
  } else {
    auto m = LoadManifestFromData(*data);
    if (!m.ok()) return m.error();
    data = base::Bytes();
    c = std::const_pointer_cast<CompactManifest>(CompactManifest::From(**m));
  }
  c->SetFilePath(path);
  return std::shared_ptr<const CompactManifest>(std::move(c));
}

bool ReadWrittenManifestData(base::ByteView data, Manifest* m,
                             const std::function<void(const std::string&, std::span<const FileEntry>)>& on_files,
                             bool releaseRead) {
  documentText text;
  if (!text.open(data, releaseRead)) return false;
  const ManifestTextReader read = [&text](char* buf, size_t cap) { return text.read(buf, cap); };
  return DecodeWrittenManifest(read, m, on_files) && !text.failed();
}

uint64_t CompactLoadsReadPiecewise() { return compactLoadsPiecewise.load(std::memory_order_relaxed); }

base::Result<std::shared_ptr<Manifest>> LoadManifest(const std::string& path) {
  return LoadManifestOfRepo(path, std::nullopt);
}

base::Result<std::shared_ptr<Manifest>> LoadManifestOfRepo(const std::string& path, std::optional<bool> repoEncrypted) {
  auto data = readVerified(path, repoEncrypted);
  if (!data.ok()) return data.error();
  auto m = LoadManifestFromData(*data);
  if (!m.ok()) return m.error();
  (*m)->FilePath = path;
  return m;
}

}  // namespace ombrel::simple
