// Source registry records, their file and the listing of all of them.
#include "ombrel-core/simple/registry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

#include "ombrel-core/compress/compress.h"
#include "ombrel-core/fsutil/atomic.h"
#include "ombrel-core/fsutil/os_error.h"
#include "ombrel-core/simple/cloud_id.h"
#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/manifest_list.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"

namespace ombrel::simple {

namespace {

// Decoding uses the map-backed document type: its objects insert in
// logarithmic time, so a hostile file with many keys cannot make decoding
// quadratic.
using J = nlohmann::json;

// Looks a key up by its exact spelling first, then without regard to ASCII case. Objects iterate
// in byte order of their keys, so among several inexact matches the first in that order wins: for
// "cloudId", "CLOUDID" is chosen before "CloudID". The pointer refers into obj and is valid as
// long as obj is unchanged.
const J* Find(const J& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (base::EqualFoldASCII(i.key(), key)) return &*i;
  }
  return nullptr;
}

std::string KindName(const J& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// Reads typed fields of one JSON object with Go's rules.
class Reader {
 public:
  // Keeps a reference to the object and a view of the owner name, so both must outlive the reader.
  // The owner name appears only in error messages.
  Reader(const J& obj, std::string_view owner) : obj_(obj), owner_(owner) {}

  base::Status Str(std::string_view key, std::string* out) {
    const J* v = Find(obj_, key);
    // A missing key and an explicit null both leave *out as it was, so the caller's default
    // survives. Int and Bool do the same.
    if (!v || v->is_null()) return base::OkStatus();
    if (!v->is_string()) return TypeErr(*v, key, "string");
    *out = v->get<std::string>();
    return base::OkStatus();
  }
  base::Status Int(std::string_view key, int64_t* out) {
    const J* v = Find(obj_, key);
    if (!v || v->is_null()) return base::OkStatus();
    // The parser stores non-negative integers as unsigned, and is_number_integer is true for those
    // too, so this branch must come first to catch values above the int64 range.
    // 9223372036854775807 is accepted and 9223372036854775808 is a type error instead of wrapping
    // to a negative number.
    if (v->is_number_unsigned()) {
      uint64_t u = v->get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return TypeErr(*v, key, "int64");
      *out = static_cast<int64_t>(u);
      return base::OkStatus();
    }
    if (v->is_number_integer()) {
      *out = v->get<int64_t>();
      return base::OkStatus();
    }
    // Numbers written with a fraction or an exponent, such as 1.0 or 1e3, are parsed as floating
    // point and end up here, even when their value is whole.
    return TypeErr(*v, key, "int64");
  }
  base::Status Bool(std::string_view key, bool* out) {
    const J* v = Find(obj_, key);
    if (!v || v->is_null()) return base::OkStatus();
    if (!v->is_boolean()) return TypeErr(*v, key, "bool");
    *out = v->get<bool>();
    return base::OkStatus();
  }
  base::Status StrList(std::string_view key, std::vector<std::string>* out) {
    const J* v = Find(obj_, key);
    if (!v) return base::OkStatus();
    // Unlike a missing key, which keeps the list, a null or an array replaces what it held.
    out->clear();
    if (v->is_null()) return base::OkStatus();
    if (!v->is_array()) return TypeErr(*v, key, "[]string");
    for (const auto& e : *v) {
      if (e.is_null()) {
        // A null element becomes an empty string, so the positions of the later elements are kept.
        out->emplace_back();
      } else if (e.is_string()) {
        out->push_back(e.get<std::string>());
      } else {
        return TypeErr(e, key, "string");
      }
    }
    return base::OkStatus();
  }
  // A list of records, each decoded by fn.
  template <class T>
  base::Status List(std::string_view key, std::vector<T>* out, std::string_view type,
                    const std::function<base::Status(const J&, T*)>& fn) {
    // Follows the same rules as StrList: a missing key keeps the list and null empties it. When an
    // element fails, the records decoded before it stay in *out, so a caller must discard its
    // result on error.
    const J* v = Find(obj_, key);
    if (!v) return base::OkStatus();
    out->clear();
    if (v->is_null()) return base::OkStatus();
    if (!v->is_array()) return TypeErr(*v, key, type);
    for (const auto& e : *v) {
      T item;
      // A null element skips fn and is appended as a default record.
      if (!e.is_null()) {
        if (!e.is_object()) return TypeErr(e, key, type);
        BASE_RETURN_IF_ERROR(fn(e, &item));
      }
      out->push_back(std::move(item));
    }
    return base::OkStatus();
  }
  // A null return means either that there is no object to read or that the value has the wrong
  // type. Only the second sets *st, so the caller must check it after the call.
  const J* Object(std::string_view key, std::string_view type, base::Status* st) {
    const J* v = Find(obj_, key);
    if (!v || v->is_null()) return nullptr;
    if (!v->is_object()) {
      *st = TypeErr(*v, key, type);
      return nullptr;
    }
    return v;
  }

 private:
  base::Error TypeErr(const J& v, std::string_view key, std::string_view type) const {
    std::string kind = KindName(v);
    // Numbers are shown with their value: a schemaVersion of 1.5 reads "cannot unmarshal number
    // 1.5 into Go struct field SourceRegistry.schemaVersion of type int64".
    if (v.is_number()) kind += " " + v.dump();
    return base::Error("json: cannot unmarshal " + kind + " into Go struct field " + std::string(owner_) + "." +
                       std::string(key) + " of type " + std::string(type));
  }
  const J& obj_;
  std::string_view owner_;
};

// Like the other record decoders, stops at the first field of the wrong type and leaves the fields
// before it filled in. Keys it does not ask for are ignored.
base::Status DecodePin(const J& o, RegistryPin* p) {
  Reader r(o, "RegistryPin");
  BASE_RETURN_IF_ERROR(r.Str("repoPath", &p->RepoPath));
  BASE_RETURN_IF_ERROR(r.Int("snapshotTime", &p->SnapshotTime));
  BASE_RETURN_IF_ERROR(r.Str("note", &p->Note));
  return r.Int("createdAt", &p->CreatedAt);
}

base::Status DecodeNote(const J& o, RegistryNote* n) {
  Reader r(o, "RegistryNote");
  BASE_RETURN_IF_ERROR(r.Str("repoPath", &n->RepoPath));
  BASE_RETURN_IF_ERROR(r.Int("snapshotTime", &n->SnapshotTime));
  BASE_RETURN_IF_ERROR(r.Str("content", &n->Content));
  BASE_RETURN_IF_ERROR(r.Str("pushedFiles", &n->PushedFiles));
  BASE_RETURN_IF_ERROR(r.Str("source", &n->Source));
  BASE_RETURN_IF_ERROR(r.Int("createdAt", &n->CreatedAt));
  BASE_RETURN_IF_ERROR(r.Str("authorDeviceId", &n->AuthorDeviceID));
  return r.Str("authorName", &n->AuthorName);
}

base::Status DecodeSnapshot(const J& o, RegistrySnapshot* s) {
  Reader r(o, "RegistrySnapshot");
  BASE_RETURN_IF_ERROR(r.Str("timestamp", &s->Timestamp));
  BASE_RETURN_IF_ERROR(r.Int("fileCount", &s->FileCount));
  return r.Int("totalSize", &s->TotalSize);
}

base::Status DecodeSettings(const J& o, RegistrySettings* s) {
  Reader r(o, "RegistrySettings");
  BASE_RETURN_IF_ERROR(r.Str("schedule", &s->Schedule));
  BASE_RETURN_IF_ERROR(r.Str("scheduleConfig", &s->ScheduleConfig));
  BASE_RETURN_IF_ERROR(r.Str("retention", &s->Retention));
  BASE_RETURN_IF_ERROR(r.Str("retentionCustom", &s->RetentionCustom));
  BASE_RETURN_IF_ERROR(r.StrList("excludes", &s->Excludes));
  BASE_RETURN_IF_ERROR(r.Bool("enableAi", &s->EnableAI));
  return r.Str("watchMode", &s->WatchMode);
}

// Fills reg from a parsed document. A null document is accepted and changes nothing, while another
// non-object is an error. Fields are read in a fixed order, so with several bad fields the first
// in this order, not in the file, is reported.
base::Status DecodeRegistryJSON(const J& doc, SourceRegistry* reg) {
  if (doc.is_null()) return base::OkStatus();
  if (!doc.is_object()) {
    return base::Error("json: cannot unmarshal " + KindName(doc) + " into Go value of type simple.SourceRegistry");
  }
  Reader r(doc, "SourceRegistry");
  BASE_RETURN_IF_ERROR(r.Int("schemaVersion", &reg->SchemaVersion));
  BASE_RETURN_IF_ERROR(r.Str("cloudId", &reg->CloudID));
  BASE_RETURN_IF_ERROR(r.Str("name", &reg->Name));
  BASE_RETURN_IF_ERROR(r.Str("path", &reg->Path));
  BASE_RETURN_IF_ERROR(r.Str("deviceId", &reg->DeviceID));
  BASE_RETURN_IF_ERROR(r.Str("hostname", &reg->Hostname));
  BASE_RETURN_IF_ERROR(r.Str("os", &reg->OS));
  BASE_RETURN_IF_ERROR(r.List<RegistryPin>("pins", &reg->Pins, "simple.RegistryPin", DecodePin));
  BASE_RETURN_IF_ERROR(r.List<RegistryNote>("notes", &reg->Notes, "simple.RegistryNote", DecodeNote));
  BASE_RETURN_IF_ERROR(
      r.List<RegistrySnapshot>("snapshots", &reg->Snapshots, "simple.RegistrySnapshot", DecodeSnapshot));
  base::Status st;
  if (const J* s = r.Object("settings", "simple.RegistrySettings", &st)) {
    // Decoded into a local first, so reg->Settings is set only once the whole object has been
    // read. A missing or null "settings" leaves it unset.
    RegistrySettings settings;
    BASE_RETURN_IF_ERROR(DecodeSettings(*s, &settings));
    reg->Settings = std::move(settings);
  }
  // Catches a "settings" value that is not an object, for which the block above was skipped.
  BASE_RETURN_IF_ERROR(st);
  BASE_RETURN_IF_ERROR(r.Str("lastSnapshot", &reg->LastSnapshot));
  BASE_RETURN_IF_ERROR(r.Int("snapshotCount", &reg->SnapshotCount));
  return r.Str("createdAt", &reg->CreatedAt);
}

// Builds the document in a fixed key order. The identifying fields, schemaVersion and the last
// three keys are written even when empty or zero; the others are left out in that case, which the
// decoder treats as a missing key.
base::Json EncodeRegistryJSON(const SourceRegistry& reg) {
  base::Json j = base::Json::object();
  j["schemaVersion"] = reg.SchemaVersion;
  j["cloudId"] = reg.CloudID;
  j["name"] = reg.Name;
  j["path"] = reg.Path;
  j["deviceId"] = reg.DeviceID;
  if (!reg.Hostname.empty()) j["hostname"] = reg.Hostname;
  if (!reg.OS.empty()) j["os"] = reg.OS;
  if (!reg.Pins.empty()) {
    base::Json a = base::Json::array();
    for (const auto& p : reg.Pins) {
      base::Json o = base::Json::object();
      o["repoPath"] = p.RepoPath;
      o["snapshotTime"] = p.SnapshotTime;
      if (!p.Note.empty()) o["note"] = p.Note;
      if (p.CreatedAt != 0) o["createdAt"] = p.CreatedAt;
      a.push_back(std::move(o));
    }
    j["pins"] = std::move(a);
  }
  if (!reg.Notes.empty()) {
    base::Json a = base::Json::array();
    for (const auto& n : reg.Notes) {
      base::Json o = base::Json::object();
      o["repoPath"] = n.RepoPath;
      o["snapshotTime"] = n.SnapshotTime;
      if (!n.Content.empty()) o["content"] = n.Content;
      if (!n.PushedFiles.empty()) o["pushedFiles"] = n.PushedFiles;
      if (!n.Source.empty()) o["source"] = n.Source;
      if (n.CreatedAt != 0) o["createdAt"] = n.CreatedAt;
      if (!n.AuthorDeviceID.empty()) o["authorDeviceId"] = n.AuthorDeviceID;
      if (!n.AuthorName.empty()) o["authorName"] = n.AuthorName;
      a.push_back(std::move(o));
    }
    j["notes"] = std::move(a);
  }
  if (!reg.Snapshots.empty()) {
    base::Json a = base::Json::array();
    for (const auto& s : reg.Snapshots) {
      base::Json o = base::Json::object();
      o["timestamp"] = s.Timestamp;
      if (s.FileCount != 0) o["fileCount"] = s.FileCount;
      if (s.TotalSize != 0) o["totalSize"] = s.TotalSize;
      a.push_back(std::move(o));
    }
    j["snapshots"] = std::move(a);
  }
  // Tests whether settings are present, not whether they hold anything: settings with nothing but
  // empty values are written as an empty object, and so are present again after decoding.
  if (reg.Settings) {
    const auto& s = *reg.Settings;
    base::Json o = base::Json::object();
    if (!s.Schedule.empty()) o["schedule"] = s.Schedule;
    if (!s.ScheduleConfig.empty()) o["scheduleConfig"] = s.ScheduleConfig;
    if (!s.Retention.empty()) o["retention"] = s.Retention;
    if (!s.RetentionCustom.empty()) o["retentionCustom"] = s.RetentionCustom;
    if (!s.Excludes.empty()) o["excludes"] = s.Excludes;
    if (s.EnableAI) o["enableAi"] = true;
    if (!s.WatchMode.empty()) o["watchMode"] = s.WatchMode;
    j["settings"] = std::move(o);
  }
  j["lastSnapshot"] = reg.LastSnapshot;
  j["snapshotCount"] = reg.SnapshotCount;
  j["createdAt"] = reg.CreatedAt;
  return j;
}

// Turns the parser's error position into a message. The position counts characters read, so it is
// one past the index of the offending one: in {"a":x} the parser stops after 6 characters, and
// index 5 is the x that the message names.
base::Error JsonSyntaxError(std::string_view text, size_t byte) {
  size_t pos = byte > 0 ? byte - 1 : 0;
  size_t k = pos;
  while (k < text.size() && (text[k] == ' ' || text[k] == '\n' || text[k] == '\r' || text[k] == '\t')) ++k;
  // With nothing but white space from the error position on, the text was cut short rather than
  // malformed. An empty file also ends here.
  if (k >= text.size()) return base::Error("unexpected end of JSON input");
  auto c = static_cast<unsigned char>(text[pos]);
  if (c < 0x80) return base::Error("invalid character " + base::QuoteRune(c) + " looking for beginning of value");
  // A byte from 0x80 up is just a part of a UTF-8 character, so its zero-based offset is given
  // instead of the character.
  return base::Error(base::Format("invalid character at offset %d", pos));
}

}  // namespace

std::string SourceRegistryLoadFailure::String() const {
  if (!Path.empty()) return base::Format("%s (%s): %v", CloudID, Path, Err);
  return base::Format("%s: %v", CloudID, Err);
}

// Joins the failures with "; " in the order they were recorded and puts their number in front,
// with a singular wording for exactly one.
std::string SourceRegistryLoadError::Error() const {
  std::string joined;
  for (size_t i = 0; i < Failures.size(); ++i) {
    if (i) joined += "; ";
    joined += Failures[i].String();
  }
  if (Failures.size() == 1) return base::Format("1 source registry failed to load: %s", joined);
  return base::Format("%d source registries failed to load: %s", Failures.size(), joined);
}

// The id holds a slash, so "dev/src" gives the file "src.json.zst" in a subdirectory "dev".
// Nothing is checked here; the functions that open, write or remove the file validate the id
// first.
std::string SourceRegistryPath(const std::string& metaDir, const std::string& cloudID) {
  return SourceRegistryDirIn(metaDir) + "/" + cloudID + ".json.zst";
}

// Produces the file's bytes: the 4-byte mark "QZR1", the 32-byte SHA-256 of the compressed JSON,
// then the compressed JSON itself. A version of 0 is replaced in the caller's record too, which is
// why reg is not const.
base::Result<base::Bytes> EncodeSourceRegistry(SourceRegistry& reg) {
  if (reg.SchemaVersion == 0) reg.SchemaVersion = kSourceRegistrySchemaVersion;
  std::string json = base::JsonEncode(EncodeRegistryJSON(reg));
  auto compressed = compress::SharedManifestZstd()->Compress(base::AsBytes(json));
  if (!compressed.ok()) return base::Errorf("compress source registry: %w", compressed.error());
  base::Bytes out;
  out.reserve(36 + compressed->size());
  out.insert(out.end(), {'Q', 'Z', 'R', '1'});
  // The digest covers the compressed bytes, so a reader can compare it before it decompresses
  // anything.
  auto d = base::Sha256(*compressed);
  out.insert(out.end(), d.begin(), d.end());
  out.insert(out.end(), compressed->begin(), compressed->end());
  return out;
}

// Accepts three forms: the marked envelope with its checksum, a bare zstd frame and plain JSON.
// Each step narrows or replaces view, so the later steps need not know which form was given. The
// last two forms carry no checksum of this format to compare.
base::Result<SourceRegistry> DecodeSourceRegistry(base::ByteView data) {
  base::ByteView view = data;
  // Requires at least one payload byte after the 36 of mark and digest. Shorter data with the mark
  // is not taken as an envelope and fails in the JSON parser at its first letter.
  if (view.size() > 36 && view[0] == 'Q' && view[1] == 'Z' && view[2] == 'R' && view[3] == '1') {
    base::ByteView payload = view.subspan(36);
    auto d = base::Sha256(payload);
    base::ByteView header = view.subspan(4, 32);
    if (!std::equal(d.begin(), d.end(), header.begin())) {
      return base::Errorf("source registry checksum mismatch: envelope says %s, payload is %s", base::HexEncode(header),
                          base::HexEncode(d));
    }
    view = payload;
  }
  // Declared outside the block because view, and text after it, point into this buffer until
  // parsing is done.
  base::Bytes plain;
  if (compress::IsZstdFrame(view)) {
    auto dec = compress::SharedManifestZstd()->Decompress(view);
    if (!dec.ok()) return base::Errorf("decompress source registry: %w", dec.error());
    plain = std::move(*dec);
    view = plain;
  }
  std::string_view text = base::AsString(view);
  J doc;
  try {
    doc = J::parse(text.begin(), text.end());
  } catch (const J::parse_error& e) {
    // parse_error derives from the exception type caught below, so it must be caught first to keep
    // its byte position. The second handler takes the parser's other errors, such as a number too
    // large for a double.
    return base::Errorf("unmarshal source registry: %w", JsonSyntaxError(text, e.byte));
  } catch (const J::exception& e) {
    return base::Errorf("unmarshal source registry: %w", base::Error(std::string("invalid JSON: ") + e.what()));
  }
  SourceRegistry reg;
  if (auto s = DecodeRegistryJSON(doc, &reg); !s.ok()) return base::Errorf("unmarshal source registry: %w", s.error());
  // A file without a version is treated as being of the current one.
  if (reg.SchemaVersion == 0) reg.SchemaVersion = kSourceRegistrySchemaVersion;
  if (reg.SchemaVersion > kSourceRegistrySchemaVersion) {
    // Wraps the sentinel error, so callers can tell a file from a newer build from a damaged one.
    return base::Errorf("%w: file is version %d, this build supports up to %d",
                        base::Error(ErrUnsupportedSourceRegistrySchema), reg.SchemaVersion,
                        kSourceRegistrySchemaVersion);
  }
  return reg;
}

// Writes one registry under metaDir. The id is checked before a path is built from it or a
// directory is made. As a side effect a schema version of 0 in reg is filled in by the encoding.
base::Status SaveSourceRegistry(const std::string& metaDir, SourceRegistry& reg) {
  // Registries, like manifests, are only read back from "<device>/<source>".
  if (auto s = validateSourceCloudID(reg.CloudID); !s.ok())
    return base::Errorf("source registry cloudID: %w", s.error());
  if (auto s = fsutil::MkdirAll(SourceRegistryDirIn(metaDir), 0755); !s.ok()) {
    return base::Errorf("mkdir sources registry: %w", s.error());
  }
  auto data = EncodeSourceRegistry(reg);
  if (!data.ok()) return data.error();
  std::string path = SourceRegistryPath(metaDir, reg.CloudID);
  // The first MkdirAll made the registry root; this one makes the device's directory below it. It
  // runs after the encoding, so a record that cannot be encoded leaves no new device directory
  // behind.
  if (auto s = fsutil::MkdirAll(fsutil::Dir(path), 0755); !s.ok()) {
    return base::Errorf("mkdir source registry parent: %w", s.error());
  }
  if (auto s = fsutil::WriteFileAtomic(path, *data); !s.ok())
    return base::Errorf("write source registry: %w", s.error());
  return base::OkStatus();
}

base::Result<SourceRegistry> LoadSourceRegistry(const std::string& metaDir, const std::string& cloudID) {
  // The id becomes part of a file path, so it must pass this check before the path is built.
  BASE_RETURN_IF_ERROR(validateCloudID(cloudID));
  auto data = fsutil::ReadFile(SourceRegistryPath(metaDir, cloudID));
  if (!data.ok()) return base::Errorf("read source registry: %w", data.error());
  auto reg = DecodeSourceRegistry(*data);
  if (!reg.ok()) return reg.error();
  // The id stored in the file must equal the one its path stands for. This catches a file that was
  // copied or renamed to another source's place.
  if (reg->CloudID != cloudID) {
    return base::Errorf("source registry identity mismatch: file is for cloudID %q but loaded as %q", reg->CloudID,
                        cloudID);
  }
  return reg;
}

// Loads the registries found below the root, at whatever depth. A file that fails to load does not
// stop the walk: the result then holds both the registries that loaded and an error describing the
// rest, so a caller should look at both fields. A directory that cannot be read ends the walk and
// yields an error alone.
SourceRegistryList ListSourceRegistries(const std::string& metaDir) {
  SourceRegistryList out;
  std::string root = SourceRegistryDirIn(metaDir);
  SourceRegistryLoadError failures;
  std::optional<base::Error> walkErr;
  // Held in a std::function so that the lambda can call itself. rel is the path below the root and
  // grows with each level, which is how the id is recovered from the file's place.
  std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& dir,
                                                                         const std::string& rel) {
    if (walkErr) return;
    auto entries = ReadDirSorted(dir);
    if (!entries.ok()) {
      // A root that does not exist yet gives an empty list without an error. A directory removed
      // during the walk is skipped in the same way.
      if (fsutil::IsNotExist(entries.error())) return;
      walkErr = base::Errorf("walk source registries: %w", entries.error());
      return;
    }
    for (const auto& e : *entries) {
      // Stops the remaining entries after a nested call has failed.
      if (walkErr) return;
      std::string path = dir + "/" + e.name;
      std::string relPath = rel.empty() ? e.name : rel + "/" + e.name;
      if (e.isDir) {
        walk(path, relPath);
        continue;
      }
      std::string_view ext = ".json.zst";
      // The size is compared first so that the subtraction cannot wrap around for names shorter
      // than the extension. Files with other endings are passed over without being reported.
      if (relPath.size() < ext.size() || relPath.compare(relPath.size() - ext.size(), ext.size(), ext) != 0) continue;
      // For "dev/src.json.zst" this leaves "dev/src", the id that LoadSourceRegistry turns back
      // into the same path.
      std::string cloudID = relPath.substr(0, relPath.size() - ext.size());
      auto reg = LoadSourceRegistry(metaDir, cloudID);
      if (reg.ok()) {
        out.registries.push_back(std::move(*reg));
      } else {
        failures.Failures.push_back({cloudID, path, reg.error()});
      }
    }
  };
  walk(root, "");
  if (walkErr) {
    // Drops what was loaded so far, so that a partial list is not mistaken for the whole one.
    out.registries.clear();
    out.err = *walkErr;
    return out;
  }
  if (!failures.Failures.empty()) {
    std::string msg = failures.Error();
    std::vector<base::Error> causes;
    for (const auto& f : failures.Failures) causes.push_back(f.Err);
    // The error is built in layers with the same message: this one carries the individual causes,
    // the next carries the failure list as its payload, and the last has both as causes. A caller
    // can thus match a single cause or take out the structured list.
    base::Error e = base::Error::WithCauses(msg, causes);
    out.err = base::Error::WithPayload(msg, failures);
    // The argument copies the current *out.err before the assignment replaces it, so the payload
    // error becomes a cause of its successor.
    out.err = base::Error::WithCauses(msg, {*out.err, e});
  }
  return out;
}

base::Status DeleteSourceRegistry(const std::string& metaDir, const std::string& cloudID) {
  BASE_RETURN_IF_ERROR(validateCloudID(cloudID));
  std::string path = SourceRegistryPath(metaDir, cloudID);
  if (::unlink(path.c_str()) != 0) {
    // A file that is already gone counts as deleted, so the call can be repeated. The device's
    // directory is left in place even when this was its last file.
    if (errno == ENOENT) return base::OkStatus();
    return fsutil::PathError("remove", path, errno);
  }
  return base::OkStatus();
}

}  // namespace ombrel::simple
