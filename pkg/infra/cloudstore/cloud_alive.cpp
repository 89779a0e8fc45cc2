// The alive files of a cloud repository: the alive index beside each
// manifest, the per-source alive files, and the repository-wide summary and
// cache. Writers are best effort (a failure is logged, never returned);
// readers tolerate every torn state a concurrent writer can leave.
#include <algorithm>
#include <atomic>
#include <unordered_set>

#include "ombrel-core/compress/compress.h"
#include "ombrel-core/simple/cloud_id.h"
#include "ombrel-core/simple/manifest_file.h"
#include "ombrel-core/simple/trash.h"
#include "pkg/base/bytes.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/base/time.h"
#include "pkg/infra/cloudstore/backend_errors.h"
#include "pkg/infra/cloudstore/cloud_blob_store.h"
#include "pkg/infra/cloudstore/cloud_store_internal.h"

namespace tarnel::cloudstore {

namespace {

using internal::endsWith;

// Two parts "a" and "b" give "a; b"; an empty list gives an empty string.
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "; ";
    out += parts[i];
  }
  return out;
}

// The alive key a listed manifest key would have.
std::string aliveKeyOf(const std::string& manifestKey) {
  std::string_view k = manifestKey;
  // The longer suffix is cut as 9 characters and the plain one as 5, so "m/x.json.zst" and
  // "m/x.json" both lead to "m/x.alive.json.zst". A key with neither ending keeps its whole text
  // before the new suffix.
  if (endsWith(k, ".json.zst")) {
    k.remove_suffix(9);
  } else if (endsWith(k, ".json")) {
    k.remove_suffix(5);
  }
  return std::string(k) + ".alive.json.zst";
}

base::Result<base::Bytes> compressJson(const std::string& json) {
  return ombrel::compress::SharedManifestZstd()->Compress(base::AsBytes(json));
}

// Downloaded alive bytes: decompressed when they carry the frame magic.
base::Result<base::Bytes> decompressAlive(base::Bytes data) {
  // The zstd frame magic takes four bytes, so three or fewer cannot be a frame. They are passed on
  // unchanged, and the parser that follows decides what they are worth.
  if (data.size() <= 3) return data;
  return decompressIfZstd(std::move(data));
}

// The copy does no sorting of its own; the order is that of the set's iteration.
std::vector<std::string> sortedHashes(const HashSet& hashes) { return {hashes.begin(), hashes.end()}; }

}  // namespace

std::string manifestObjectName(const ombrel::simple::Manifest& m) {
  auto t = base::ParseRFC3339(m.Timestamp);
  // A timestamp that does not parse counts as second 0, so the name then differs between manifests
  // only by device id.
  return manifestObjectName(t.ok() ? t->Unix() : 0, m.DeviceID);
}

// Each step that fails logs a warning and returns, so the caller cannot tell from the call whether
// the index was stored. A reader that finds no index beside a manifest uses the manifest itself,
// as readManifestAlive shows.
void CloudBlobStore::uploadAliveIndex(const base::Context& ctx, const ombrel::simple::Manifest& m) {
  base::Time when = base::Now();
  if (auto t = base::ParseRFC3339(m.Timestamp); t.ok()) when = *t;
  // A manifest without a cloud id gets one resolved from its device and source ids; either way the
  // result still has to pass the check below before it becomes part of a key.
  const std::string cloudID = m.CloudID.empty() ? ombrel::simple::ResolveCloudID(m.DeviceID, m.SourceID) : m.CloudID;
  // The key takes the manifest's ids, which a foreign manifest sets at will.
  if (auto st = ombrel::simple::validateSourceCloudID(cloudID); !st.ok()) {
    // The key is logged empty because it has not been built yet at this point.
    base::Log().Warn("alive index upload failed", {{"source_id", sourceID_}, {"key", ""}, {"error", st.error()}});
    return;
  }
  // The slash is tested separately from the id check because the device id becomes part of the
  // object's key, where a slash would add a folder level.
  if (auto st = ombrel::simple::validateCloudID(m.DeviceID); !st.ok() || m.DeviceID.find('/') != std::string::npos) {
    // When only the slash test failed, st is ok and holds no error to log, so one is made here.
    base::Log().Warn(
        "alive index upload failed",
        {{"source_id", sourceID_}, {"key", ""}, {"error", st.ok() ? base::Error("invalid device id") : st.error()}});
    return;
  }
  // The hashes in manifest order, duplicates kept; the list grows with the
  // entries present, never by the manifest's own file count.
  ombrel::simple::AliveIndex idx = ombrel::simple::ManifestToAliveIndex(m);
  const std::string json = ombrel::simple::MarshalAliveIndex(idx);
  auto packed = compressJson(json);
  if (!packed.ok()) {
    base::Log().Warn("alive index compress failed", {{"source_id", sourceID_}, {"error", packed.error()}});
    return;
  }
  // The key is put together only now, after both ids have passed their checks.
  const std::string key = aliveKey(cloudID, when.Unix(), m.DeviceID);
  if (auto st = backend_->Put(ctx, key, *packed); !st.ok()) {
    base::Log().Warn("alive index upload failed", {{"source_id", sourceID_}, {"key", key}, {"error", st.error()}});
    return;
  }
  base::Log().Info("OMBREL cloud alive index uploaded", {{"source_id", sourceID_},
                                                         {"cloud_id", cloudID},
                                                         {"key", key},
                                                         {"hashes", static_cast<int64_t>(idx.Hashes.size())},
                                                         {"bytes", static_cast<int64_t>(packed->size())}});
}

// Returns nothing on success and otherwise one line of text for the caller's failure list. Hashes
// are added only once the manifest has been downloaded, decompressed and parsed, so a manifest
// that fails contributes none.
std::optional<std::string> CloudBlobStore::appendAliveFromManifest(const base::Context& ctx, const std::string& key,
                                                                   internal::AliveGatherer* into) {
  // Writes the log line and builds the returned text in one place, for example "parse manifest
  // <key>: <error>", so that the log and the partial-failure error name the same key and cause.
  auto fail = [&](const char* msg, const char* what, const base::Error& err) -> std::optional<std::string> {
    base::Log().Warn(msg, {{"source_id", sourceID_}, {"key", key}, {"error", err}});
    return base::Format("%s manifest %s: %s", what, key, err.message());
  };
  auto data = backend_->Get(ctx, key);
  if (!data.ok()) return fail("OMBREL cloud manifest download failed", "download", data.error());
  auto plain = decompressIfZstd(std::move(*data));
  if (!plain.ok()) return fail("OMBREL cloud manifest decompress failed", "decompress", plain.error());
  auto m = ombrel::simple::LoadManifestFromData(*plain);
  if (!m.ok()) return fail("OMBREL cloud manifest parse failed", "parse", m.error());
  for (const auto& h : ombrel::simple::ManifestToAliveIndex(**m).Hashes) into->Add(h);
  return std::nullopt;
}

// The alive index is tried first when the listing showed one. Whatever goes wrong with it, from a
// failed download to a parse error, leads to the manifest, so a damaged index costs an extra
// request but no hashes.
CloudBlobStore::ManifestAlive CloudBlobStore::readManifestAlive(const base::Context& ctx, const std::string& key,
                                                                const std::string& alive, bool indexPresent, bool trash,
                                                                internal::AliveGatherer* into) {
  ManifestAlive one;
  if (indexPresent) {
    auto warn = [&](const char* msg, const base::Error& err) {
      // For trash the fallback happens quietly. A manifest that cannot be read either is still
      // logged, by appendAliveFromManifest.
      if (!trash) base::Log().Warn(msg, {{"key", alive}, {"error", err}});
    };
    auto data = backend_->Get(ctx, alive);
    if (!data.ok()) {
      warn("OMBREL cloud alive index download failed, falling back to manifest", data.error());
    } else if (auto plain = decompressAlive(std::move(*data)); !plain.ok()) {
      // Each condition in this chain runs only if the one before succeeded, and plain stays in
      // scope for the parse.
      warn("OMBREL cloud alive index decompress failed, falling back to manifest", plain.error());
    } else if (auto version = ombrel::simple::UnmarshalAliveIndexInto(base::AsString(*plain),
                                                                      [into](std::string_view h) { into->Add(h); });
               !version.ok()) {
      // Hashes handed over before the parse failed stay in the gatherer. The manifest's own hashes
      // are then added to them, so the union can only be larger, not smaller.
      warn("OMBREL cloud alive index parse failed, falling back to manifest", version.error());
    } else {
      one.hit = true;
      return one;
    }
  }
  // The failure is set only if the manifest could not be read either; hit stays false in both
  // cases.
  one.failure = appendAliveFromManifest(ctx, key, into);
  return one;
}

// There are two levels of failure. A bad id or a failed listing returns an error and no result;
// single unreadable manifests are collected in result.err beside the hashes that could be read.
base::Result<CloudBlobStore::AliveResult> CloudBlobStore::listAliveIn(
    const base::Context& ctx, const std::string& cloudID, const std::string& folder, bool trash,
    const std::function<bool(const std::string& name)>& keep) {
  // The caller has already built the folder from this id, but no request has used it yet, so a bad
  // id stops here.
  BASE_RETURN_IF_ERROR(ombrel::simple::validateCloudID(cloudID));
  auto objects = backend_->List(ctx, folder);
  if (!objects.ok()) return base::Error::Wrap(trash ? "list trash manifests" : "list manifests", objects.error());
  HashSet present;
  std::vector<std::pair<std::string, std::string>> manifests;  // key, alive key
  for (const auto& o : *objects) {
    // This test must come first: an alive key also ends in ".json.zst" and would otherwise be read
    // as a manifest.
    if (endsWith(o.Key, ".alive.json.zst")) {
      present.insert(o.Key);
    } else if (endsWith(o.Key, ".json.zst") || endsWith(o.Key, ".json")) {
      // The filter sees the part after the last slash. For a key without a slash rfind gives npos,
      // and adding 1 wraps it to 0, so the whole key is passed. A manifest turned away here counts
      // neither as a hit nor as a miss.
      if (keep && !keep(o.Key.substr(o.Key.rfind('/') + 1))) continue;
      manifests.emplace_back(o.Key, aliveKeyOf(o.Key));
    }
  }
  // Each manifest is one or two requests whose time is mostly the round
  // trip, so several are read at once. Every reading task gathers its own
  // set (hashed: successive manifests repeat most of their hashes); the sets
  // are joined and the failures kept by listing position, so neither depends
  // on the order in which the reads end.
  const size_t tasks = std::min(manifests.size(), kAliveReadTasks);
  // An empty listing gives zero tasks, yet one gatherer is still made, because the union below
  // starts from gathered[0].
  std::vector<internal::AliveGatherer> gathered(std::max<size_t>(tasks, 1));
  // One slot per manifest: a task writes only the slots of the manifests it reads, so the vector
  // needs no lock.
  std::vector<std::optional<std::string>> failureAt(manifests.size());
  std::atomic<int64_t> hits{0}, misses{0};
  internal::ForEachConcurrently(manifests.size(), tasks, [&](size_t i, size_t worker) {
    const auto& [key, alive] = manifests[i];
    // The worker number picks the gatherer, so no two tasks add to the same one. Picking it by
    // manifest position instead would run past the end of the vector.
    ManifestAlive one = readManifestAlive(ctx, key, alive, present.count(alive) > 0, trash, &gathered[worker]);
    // The counters are shared by the tasks, hence atomic. With 10 manifests of which 7 had a
    // usable index this gives 7 hits and 3 misses, and a manifest that failed altogether is among
    // the misses.
    ++(one.hit ? hits : misses);
    failureAt[i] = std::move(one.failure);
  });
  // The union is sorted once, so the ordered result is built in one pass
  // instead of one tree search per hash of every task.
  for (size_t t = 1; t < gathered.size(); ++t) gathered[0].Merge(gathered[t]);
  std::vector<std::string> sorted = gathered[0].TakeSorted();
  AliveResult result;
  // The hashes arrive in ascending order, so the end is the right hint each time and the insertion
  // needs no search.
  for (auto& h : sorted) result.hashes.insert(result.hashes.end(), std::move(h));
  std::vector<std::string> failures;
  for (auto& f : failureAt) {
    if (f) failures.push_back(std::move(*f));
  }
  if (!trash && hits + misses > 0) {
    base::Log().Info("OMBREL cloud alive index stats", {{"source_id", sourceID_},
                                                        {"cloud_id", cloudID},
                                                        {"alive_hits", hits.load()},
                                                        {"alive_misses", misses.load()},
                                                        {"total_hashes", static_cast<int64_t>(result.hashes.size())}});
  }
  // The hashes gathered so far are returned together with the error. A caller must look at err
  // before it takes a hash missing from the set as unused, because the manifest that names it may
  // be one of those that failed.
  if (!failures.empty()) {
    result.err = base::Error(base::Format("%s alive partial failure for cloud_id %s (%d manifests): %s",
                                          trash ? "trash" : "cloud", cloudID, failures.size(), joined(failures)));
  }
  return result;
}

base::Result<CloudBlobStore::AliveResult> CloudBlobStore::ListAliveHashes(const base::Context& ctx,
                                                                          const std::string& cloudID) {
  return listAliveIn(ctx, cloudID, manifestFolder(cloudID), false);
}

base::Result<CloudBlobStore::AliveResult> CloudBlobStore::ListAliveHashesWhere(
    const base::Context& ctx, const std::string& cloudID, const std::function<bool(const std::string& name)>& keep) {
  // A manifest the filter rejects is not downloaded, so neither its hashes nor a failure of its
  // own can show up in the result.
  return listAliveIn(ctx, cloudID, manifestFolder(cloudID), false, keep);
}

base::Result<CloudBlobStore::AliveResult> CloudBlobStore::ListTrashAliveHashes(const base::Context& ctx,
                                                                               const std::string& cloudID) {
  // The trash flag changes the wording of the errors and leaves out the fallback warnings and the
  // statistics; the reading itself is the same.
  return listAliveIn(ctx, cloudID, trashFolder(cloudID), true);
}

void CloudBlobStore::UploadSourceAlive(const base::Context& ctx, const std::string& cloudID, const HashSet& hashes) {
  // Null means that no manifest list is written at all. The other overload passes its list even
  // when empty, and the file then has an empty "manifests" array, so readers can tell "not
  // recorded" from "none".
  uploadSourceAliveJson(ctx, cloudID, hashes, nullptr);
}

void CloudBlobStore::UploadSourceAlive(const base::Context& ctx, const std::string& cloudID, const HashSet& hashes,
                                       const std::vector<std::string>& manifests) {
  uploadSourceAliveJson(ctx, cloudID, hashes, &manifests);
}

void CloudBlobStore::uploadSourceAliveJson(const base::Context& ctx, const std::string& cloudID, const HashSet& hashes,
                                           const std::vector<std::string>* manifests) {
  auto warn = [&](const char* msg, const base::Error& err) {
    base::Log().Warn(msg, {{"source_id", sourceID_}, {"cloud_id", cloudID}, {"error", err}});
  };
  if (auto st = ombrel::simple::validateSourceCloudID(cloudID); !st.ok())
    return warn("source alive upload failed", st.error());
  ombrel::simple::AliveIndex idx{1, sortedHashes(hashes)};
  std::string json = ombrel::simple::MarshalAliveIndex(idx);
  // With a manifest list the JSON is built here in place of the marshalled index. It keeps the
  // same "version" and "hashes" fields, so readers that parse the file as a plain alive index
  // still understand it.
  if (manifests) {
    base::Json j = base::Json::object();
    j["version"] = idx.Version;
    j["hashes"] = base::Json::array();
    for (const auto& h : idx.Hashes) j["hashes"].push_back(h);
    j["manifests"] = base::Json::array();
    for (const auto& m : *manifests) j["manifests"].push_back(m);
    json = base::JsonEncode(j);
  }
  auto packed = compressJson(json);
  if (!packed.ok()) return warn("source alive compress failed", packed.error());
  // There is one object per cloud id, and the key does not depend on time, so an upload replaces
  // the set stored before.
  if (auto st = backend_->Put(ctx, sourceAliveKey(cloudID), *packed); !st.ok()) {
    return warn("source alive upload failed", st.error());
  }
  base::Log().Info("OMBREL cloud source alive uploaded", {{"source_id", sourceID_},
                                                          {"cloud_id", cloudID},
                                                          {"hashes", static_cast<int64_t>(idx.Hashes.size())},
                                                          {"bytes", static_cast<int64_t>(packed->size())}});
}

// There are three outcomes: the set, an empty optional when the file does not exist, and an error
// for the rest. An existing file with no hashes gives an empty set, which is not the same as the
// empty optional.
base::Result<std::optional<HashSet>> CloudBlobStore::GetSourceAlive(const base::Context& ctx,
                                                                    const std::string& cloudID) {
  BASE_RETURN_IF_ERROR(ombrel::simple::validateCloudID(cloudID));
  const std::string key = sourceAliveKey(cloudID);
  auto data = backend_->Get(ctx, key);
  if (!data.ok()) {
    // Only "not found" means that the source has no alive file. Other download errors must stay
    // errors, or a network fault would look like a missing file.
    if (isCloudNotFound(data.error())) return std::optional<HashSet>();
    return base::Errorf("download source alive %s: %w", key, data.error());
  }
  auto plain = decompressAlive(std::move(*data));
  if (!plain.ok()) return base::Errorf("decompress source alive %s: %w", key, plain.error());
  auto idx = ombrel::simple::UnmarshalAliveIndex(base::AsString(*plain));
  if (!idx.ok()) return base::Errorf("parse source alive %s: %w", key, idx.error());
  return std::optional<HashSet>(HashSet(idx->Hashes.begin(), idx->Hashes.end()));
}

// One unreadable file does not stop the listing. It is logged, added to the failures and left out
// of the maps, and result.err then tells the caller that the maps are incomplete.
base::Result<CloudBlobStore::SourceAliveResult> CloudBlobStore::ListSourceAlive(const base::Context& ctx) {
  const std::string folder = sourceAliveFolder();
  auto objects = listDescending(ctx, folder);
  if (!objects.ok()) return base::Error::Wrap("list source alive", objects.error());
  SourceAliveResult result;
  std::vector<std::string> failures;
  auto fail = [&](const char* msg, const std::string& key, const base::Error& err) {
    base::Log().Warn(msg, {{"key", key}, {"error", err}});
    failures.push_back(base::Format("%s: %s", key, err.message()));
  };
  for (const auto& o : *objects) {
    if (!endsWith(o.Key, ".json.zst")) continue;
    std::string_view rest = o.Key;
    // What remains between the folder and the 9 characters of ".json.zst" is the cloud id:
    // "<folder>abc.json.zst" gives "abc".
    if (rest.substr(0, folder.size()) == folder) rest.remove_prefix(folder.size());
    rest.remove_suffix(9);
    std::string cloudID(rest);
    // The id read back from the key names the folder a caller reads next.
    if (auto st = ombrel::simple::validateCloudID(cloudID); !st.ok()) {
      // A key with an unacceptable id counts as a failure rather than being skipped, so the caller
      // learns that the result is not the whole folder.
      fail("source alive download failed", o.Key, st.error());
      continue;
    }
    auto data = backend_->Get(ctx, o.Key);
    if (!data.ok()) {
      fail("source alive download failed", o.Key, data.error());
      continue;
    }
    auto plain = decompressAlive(std::move(*data));
    if (!plain.ok()) {
      fail("source alive decompress failed", o.Key, plain.error());
      continue;
    }
    auto idx = ombrel::simple::UnmarshalAliveIndex(base::AsString(*plain));
    if (!idx.ok()) {
      fail("source alive parse failed", o.Key, idx.error());
      continue;
    }
    // The entry is made only after the parse succeeded, so an id missing from the map can mean a
    // failed read and not just a missing file.
    result.byCloudID[cloudID] = HashSet(idx->Hashes.begin(), idx->Hashes.end());
    // The text is parsed a second time for the manifest list. A list that is absent or of the
    // wrong type leaves no entry in manifestsByCloudID, while the hashes stay valid and no failure
    // is recorded.
    if (auto j = base::JsonParse(base::AsString(*plain)); j.ok() && j->is_object() && j->contains("manifests")) {
      std::vector<std::string> names;
      if (base::JsonGet(*j, "manifests", &names).ok()) result.manifestsByCloudID[cloudID] = std::move(names);
    }
  }
  if (!failures.empty()) {
    // The second number counts every listed object, also those passed over for their ending: two
    // failures among five objects read "(2/5)".
    result.err = base::Error(
        base::Format("source alive partial failure (%d/%d): %s", failures.size(), objects->size(), joined(failures)));
  }
  return result;
}

void CloudBlobStore::UploadAliveSummary(const base::Context& ctx, const HashSet& hashes) {
  auto warn = [&](const char* msg, const base::Error& err) {
    base::Log().Warn(msg, {{"source_id", sourceID_}, {"error", err}});
  };
  ombrel::simple::AliveIndex idx{1, sortedHashes(hashes)};
  auto packed = compressJson(ombrel::simple::MarshalAliveIndex(idx));
  if (!packed.ok()) return warn("alive summary compress failed", packed.error());
  if (auto st = backend_->Put(ctx, aliveSummaryKey(), *packed); !st.ok()) {
    return warn("alive summary upload failed", st.error());
  }
  base::Log().Info("OMBREL cloud alive summary uploaded", {{"source_id", sourceID_},
                                                           {"hashes", static_cast<int64_t>(idx.Hashes.size())},
                                                           {"bytes", static_cast<int64_t>(packed->size())}});
}

base::Result<HashSet> CloudBlobStore::DownloadAliveSummary(const base::Context& ctx) {
  auto data = backend_->Get(ctx, aliveSummaryKey());
  // The backend's error is passed on unwrapped, so a caller can still tell a missing summary from
  // a failed request; the later steps add their own prefix.
  if (!data.ok()) return data.error();
  auto plain = decompressAlive(std::move(*data));
  if (!plain.ok()) return base::Error::Wrap("decompress alive summary", plain.error());
  auto idx = ombrel::simple::UnmarshalAliveIndex(base::AsString(*plain));
  if (!idx.ok()) return base::Error::Wrap("parse alive summary", idx.error());
  return HashSet(idx->Hashes.begin(), idx->Hashes.end());
}

void CloudBlobStore::UploadAliveCache(const base::Context& ctx, const HashSet& hashes) {
  auto warn = [&](const char* msg, const base::Error& err) {
    base::Log().Warn(msg, {{"source_id", sourceID_}, {"error", err}});
  };
  base::Json j = base::Json::object();
  j["version"] = 1;
  j["source_count"] = 0;
  // The store's clock is cut to whole seconds and written in UTC, so 12:00:07.9 is stored as
  // 12:00:07.
  j["rebuilt_at"] = base::Time::FromUnix(clock_->Now().Unix()).UTC().FormatRFC3339();
  j["hashes"] = base::Json::array();
  for (const auto& h : hashes) j["hashes"].push_back(h);
  auto packed = compressJson(base::JsonEncode(j));
  if (!packed.ok()) return warn("alive-cache compress failed", packed.error());
  if (auto st = backend_->Put(ctx, aliveCacheKey(), *packed); !st.ok()) {
    return warn("alive-cache upload failed", st.error());
  }
  base::Log().Info("OMBREL cloud alive-cache uploaded", {{"source_id", sourceID_},
                                                         {"hashes", static_cast<int64_t>(hashes.size())},
                                                         {"bytes", static_cast<int64_t>(packed->size())}});
}

base::Result<AliveCache> CloudBlobStore::DownloadAliveCache(const base::Context& ctx) {
  auto data = backend_->Get(ctx, aliveCacheKey());
  if (!data.ok()) return data.error();
  auto plain = decompressAlive(std::move(*data));
  if (!plain.ok()) return base::Error::Wrap("decompress alive-cache", plain.error());
  auto j = base::JsonParse(base::AsString(*plain));
  if (!j.ok()) return base::Error::Wrap("parse alive-cache", j.error());
  // This is checked before the fields are read, so an array or a bare value gives one clear error
  // about its kind.
  if (!j->is_object()) {
    return base::Error::Wrap("parse alive-cache", base::Errorf("json: cannot unmarshal %s into Go value of type "
                                                               "AliveCache",
                                                               base::JsonKindName(*j)));
  }
  AliveCache c;
  // All four fields are read into c before the loop starts, and the first failure in this order is
  // returned. The half-filled c is then dropped, so callers get a complete cache or an error.
  for (auto st : {base::JsonGet(*j, "version", &c.Version), base::JsonGet(*j, "source_count", &c.SourceCount),
                  base::JsonGet(*j, "rebuilt_at", &c.RebuiltAt), base::JsonGet(*j, "hashes", &c.Hashes)}) {
    if (!st.ok()) return base::Error::Wrap("parse alive-cache", st.error());
  }
  return c;
}

void CloudBlobStore::InvalidateAliveCaches(const base::Context& ctx, const std::string& cloudID) {
  auto remove = [&](const char* msg, const std::string& key) {
    base::Status st = backend_->Delete(ctx, key);
    // A file that is already gone is the wanted result, so "not found" is not logged. Other errors
    // are logged, and the remaining deletes still run.
    if (!st.ok() && !isCloudNotFound(st.error())) base::Log().Warn(msg, {{"key", key}, {"error", st.error()}});
  };
  // A bad id rules out only the per-source file, whose key is built from it. The two
  // repository-wide files below do not depend on the id and are deleted in either case.
  if (auto st = ombrel::simple::validateCloudID(cloudID); !st.ok()) {
    base::Log().Warn("invalidate source alive failed", {{"key", ""}, {"error", st.error()}});
  } else {
    remove("invalidate source alive failed", sourceAliveKey(cloudID));
  }
  remove("invalidate alive-cache failed", aliveCacheKey());
  remove("invalidate alive-summary failed", aliveSummaryKey());
  base::Log().Info("OMBREL cloud alive caches invalidated", {{"cloud_id", cloudID}});
}

}  // namespace tarnel::cloudstore
