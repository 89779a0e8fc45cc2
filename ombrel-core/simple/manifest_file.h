// The manifest file: name, folder, byte layout, saving and loading.
//
// A manifest lives at <meta>/manifests/<cloudID>/<unixSeconds>_<deviceID>.json.zst
// (a second manifest of the same second gets "_<6 hex digits>" before the
// extension). Its bytes are the envelope "QZR1" | SHA-256(payload) | payload,
// where the payload is a zstd frame of the JSON document, or a QVM1 record
// (sealed with the repository's metadata key) around that frame. Readers
// also take raw copies without the envelope when a "<file>.sha256" checksum
// file sits beside them, and plain JSON where no zstd frame follows.
//
// Saves never replace an existing manifest: the file is staged and committed
// with a no-replace rename, under one process-wide lock (ManifestWriteMutex).
// Reading never takes a key: QVM1 payloads are opened through the
// process-wide decrypt hook, which start-up installs once. The hook slot is
// guarded by a reader/writer lock and the hook runs outside it, so it must be
// safe to call from many tasks at once. Loading takes no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ombrel-core/simple/cloud_id.h"
#include "ombrel-core/simple/compact_manifest.h"
#include "ombrel-core/simple/manifest.h"
#include "pkg/base/bytes.h"
#include "pkg/base/error.h"
#include "pkg/base/time.h"

namespace ombrel::simple {

inline constexpr std::string_view kManifestMagic = "QZR1";
inline constexpr std::string_view kQVM1Magic = "QVM1";
inline constexpr size_t kManifestEnvelopeHeader = 36;

// Takes the bytes of a QVM1 record and returns its plaintext.
using ManifestDecryptHook = std::function<base::Result<base::Bytes>(base::ByteView)>;

// Installs the hook (an empty function removes it).
void SetManifestDecryptHook(ManifestDecryptHook hook);
// The hook last set, or an empty function.
ManifestDecryptHook GetManifestDecryptHook();

// The process-wide manifest-write lock, held for a whole save. Writers of
// manifests outside this file (peer receipt) take it too.
std::mutex& ManifestWriteMutex();

std::string ManifestFilePath(const std::string& metaDir, const std::string& cloudID, base::Time t,
                             const std::string& deviceID);

// Saves m (realigned, checked) and returns the path written. key may be
// empty (no encryption). Sets m.FilePath. A Timestamp that does not parse
// names the file by the clock's time.
base::Result<std::string> SaveManifestWithKey(const std::string& metaDir, Manifest& m, base::ByteView key,
                                              const base::Clock& clock = *base::SystemClock());

// The same for a compact manifest, whose sizes are taken as they are (its
// builder aligns them, see LogRealignedSizes).
base::Result<std::string> SaveManifestWithKey(const std::string& metaDir, CompactManifest& c, base::ByteView key,
                                              const base::Clock& clock = *base::SystemClock());
// The warning of a save that set files' sizes to their chunk sums.
void LogRealignedSizes(int64_t sourceID, int64_t files, int64_t maxDelta, const std::string& metaDir);

base::Result<std::shared_ptr<Manifest>> LoadManifest(const std::string& path);
// As LoadManifest, with the encryption state of the manifest's repository
// (RepoIsEncrypted) read once by a caller that loads many of its manifests;
// nothing means: read it here.
base::Result<std::shared_ptr<Manifest>> LoadManifestOfRepo(const std::string& path, std::optional<bool> repoEncrypted);
// Whether the repository at root is encrypted, as manifest loads and saves
// decide it: its configuration says so, or it holds a key file (a
// configuration turned to unencrypted does not make the key file's
// manifests plain).
base::Result<bool> RepoIsEncrypted(const std::string& root);
// As LoadManifest, in the compact form, without the whole document text or
// every full record held at once (where the document allows).
base::Result<std::shared_ptr<const CompactManifest>> LoadCompactManifest(const std::string& path);
// How many compact loads of this process read their document a piece at a
// time; the others fell back to the whole decode. Tests read it to tell the
// two paths apart (both give the same manifest).
uint64_t CompactLoadsReadPiecewise();
// The document of a verified manifest file's bytes (readVerifiedManifestFile)
// read by DecodeWrittenManifest, decrypted and decompressed a piece at a
// time: false when it is not of the written form or cannot be read (what
// m and on_files were given is then to be ignored). With releaseRead, the
// pages of data the reader has passed go back to the system as it reads:
// data must then be a mapping of its own that nothing reads afterwards.
bool ReadWrittenManifestData(base::ByteView data, Manifest* m,
                             const std::function<void(const std::string&, std::span<const FileEntry>)>& on_files,
                             bool releaseRead = false);
base::Result<std::shared_ptr<Manifest>> LoadManifestFromData(base::ByteView data);

// Reads a manifest file and checks its envelope or its checksum file;
// returns the payload (still possibly QVM1 or zstd).
base::Result<base::Bytes> readVerifiedManifestFile(const std::string& path);
// The payload of an enveloped manifest ("QZR1", SHA-256, payload), its digest
// checked ("manifest envelope checksum mismatch: header says %s, payload is
// %s"); data without the envelope is returned as it is. The view points
// into data.
base::Result<base::ByteView> stripQZREnvelope(base::ByteView data);
// Opens the layers of a payload down to the JSON document: envelope digest,
// QVM1 through the hook, zstd.
base::Result<base::Bytes> openManifestPayload(base::ByteView data);

}  // namespace ombrel::simple
