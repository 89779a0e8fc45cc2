// JSON forms, path helpers and the backend identity rule of repositories.
#include "pkg/domain/repository/repository.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <limits>

#include "pkg/base/strings.h"
#include "pkg/domain/jsonrec/jsonrec.h"

namespace tarnel::repository {

using base::Json;
using jsonrec::Put;
using jsonrec::PutOmit;

// In these writers Put writes its key even for an empty value, while PutOmit leaves the key out
// when the value is empty, zero or false. Swapping one for the other changes the JSON that readers
// see.
Json ToJson(const RepoStatus& s) {
  Json j = Json::object();
  Put(j, "path", s.Path);
  Put(j, "encrypted", s.Encrypted);
  Put(j, "locked", s.Locked);
  Put(j, "accessible", s.Accessible);
  return j;
}

Json ToJson(const RepoScanResult& s) {
  Json j = Json::object();
  Put(j, "path", s.Path);
  Put(j, "has_tarnel", s.HasTarnel);
  Put(j, "encrypted", s.Encrypted);
  Put(j, "has_repo_key", s.HasRepoKey);
  Put(j, "repo_id", s.RepoID);
  Put(j, "display_name", s.DisplayName);
  Put(j, "repo_type", s.RepoType);
  Put(j, "format", s.Format);
  PutOmit(j, "software", s.Software);
  Put(j, "snapshot_count", s.SnapshotCount);
  Put(j, "source_count", s.SourceCount);
  return j;
}

Json ToJson(const ConnectResult& c) {
  Json j = Json::object();
  // Nested records go through their own ToJson, so they follow the same key and omission rules as
  // when written alone.
  j["repo"] = ToJson(c.Repo);
  j["status"] = ToJson(c.Status);
  Put(j, "recovered", c.Recovered);
  PutOmit(j, "source_type", c.SourceType);
  return j;
}

Json ToJson(const CompressionStats& c) {
  Json j = Json::object();
  Put(j, "total_blobs", c.TotalBlobs);
  Put(j, "total_raw_bytes", c.TotalRawBytes);
  Put(j, "total_compressed_bytes", c.TotalCompressedBytes);
  // The ratio is written as the record holds it; nothing here derives it from the byte totals.
  Put(j, "ratio", c.Ratio);
  Put(j, "compressible_blobs", c.CompressibleBlobs);
  Put(j, "incompressible_blobs", c.IncompressibleBlobs);
  Put(j, "compressible_raw_bytes", c.CompressibleRawBytes);
  Put(j, "incompressible_raw_bytes", c.IncompressibleRawBytes);
  Put(j, "stored_bytes", c.StoredBytes);
  return j;
}

Json ToJson(const ManifestSnapshot& m) {
  Json j = Json::object();
  Put(j, "timestamp", m.Timestamp);
  Put(j, "deviceId", m.DeviceID);
  Put(j, "fileCount", m.FileCount);
  Put(j, "totalSize", m.TotalSize);
  Put(j, "newFiles", m.NewFiles);
  return j;
}

Json ToJson(const AutoExcludedSource& a) {
  Json j = Json::object();
  Put(j, "source_id", a.SourceID);
  Put(j, "source_name", a.SourceName);
  Put(j, "source_path", a.SourcePath);
  Put(j, "excluded_path", a.ExcludedPath);
  return j;
}

Json ToJson(const DriveCandidate& d) {
  Json j = Json::object();
  Put(j, "path", d.Path);
  Put(j, "name", d.Name);
  Put(j, "total_bytes", d.TotalBytes);
  Put(j, "free_bytes", d.FreeBytes);
  Put(j, "disk_type", d.DiskType);
  return j;
}

Json ToJson(const KeyExportData& k) {
  Json j = Json::object();
  Put(j, "format", k.Format);
  Put(j, "version", k.Version);
  Put(j, "repo_path", k.RepoPath);
  Put(j, "salt", k.Salt);
  Put(j, "data", k.Data);
  Put(j, "key_hash", k.KeyHash);
  Put(j, "exported", k.Exported);
  return j;
}

Json ToJson(const CloudConfig& c) {
  Json j = Json::object();
  Put(j, "backend_id", c.BackendID);
  PutOmit(j, "endpoint", c.Endpoint);
  PutOmit(j, "region", c.Region);
  PutOmit(j, "bucket", c.Bucket);
  PutOmit(j, "base_path", c.BasePath);
  PutOmit(j, "url", c.URL);
  // A false flag leaves no key, and reading that back into a fresh CloudConfig gives false again.
  PutOmit(j, "has_token", c.HasToken);
  return j;
}

Json ToJson(const Repository& r) {
  Json j = Json::object();
  Put(j, "id", r.ID);
  Put(j, "path", r.Path);
  PutOmit(j, "display_name", r.DisplayName);
  Put(j, "type", r.Type);
  PutOmit(j, "format", r.Format);
  Put(j, "encrypted", r.Encrypted);
  PutOmit(j, "unreachable_at", r.UnreachableAt);
  PutOmit(j, "unreachable_msg", r.UnreachableMsg);
  Put(j, "created_at", r.CreatedAt);
  // The key appears only when the optional is set, which lets FromJson tell "no cloud view" from a
  // view with default fields.
  if (r.CloudConfig) j["cloud_config"] = ToJson(*r.CloudConfig);
  return j;
}

// Unlike the CloudConfig form, this one carries keys, passwords and tokens as plain values.
// ToJson(CloudBackend) embeds it under "config", so that output holds them too.
Json ToJson(const CloudBackendConfig& c) {
  Json j = Json::object();
  Put(j, "type", c.Type);
  Put(j, "name", c.Name);
  PutOmit(j, "endpoint", c.Endpoint);
  PutOmit(j, "region", c.Region);
  PutOmit(j, "bucket", c.Bucket);
  PutOmit(j, "access_key", c.AccessKey);
  PutOmit(j, "secret_key", c.SecretKey);
  PutOmit(j, "url", c.URL);
  PutOmit(j, "username", c.Username);
  PutOmit(j, "password", c.Password);
  PutOmit(j, "host", c.Host);
  PutOmit(j, "port", c.Port);
  PutOmit(j, "private_key", c.PrivateKey);
  PutOmit(j, "base_path", c.BasePath);
  PutOmit(j, "insecure_tls", c.InsecureTLS);
  PutOmit(j, "object_lock_mode", c.ObjectLockMode);
  PutOmit(j, "object_lock_days", c.ObjectLockDays);
  PutOmit(j, "client_id", c.ClientID);
  PutOmit(j, "client_secret", c.ClientSecret);
  PutOmit(j, "access_token", c.AccessToken);
  PutOmit(j, "refresh_token", c.RefreshToken);
  PutOmit(j, "token_expiry", c.TokenExpiry);
  return j;
}

Json ToJson(const CloudBackend& b) {
  Json j = Json::object();
  Put(j, "id", b.ID);
  Put(j, "type", b.Type);
  Put(j, "name", b.Name);
  j["config"] = ToJson(b.Config);
  Put(j, "created_at", b.CreatedAt);
  return j;
}

base::Status FromJson(const Json& j, CloudConfig* out) {
  if (!j.is_object()) return jsonrec::NotAnObject(j, "repository.CloudConfig");
  jsonrec::Reader r(j);
  r.Get("backend_id", &out->BackendID)
      .Get("endpoint", &out->Endpoint)
      .Get("region", &out->Region)
      .Get("bucket", &out->Bucket)
      .Get("base_path", &out->BasePath)
      .Get("url", &out->URL)
      .Get("has_token", &out->HasToken);
  return r.status();
}

// Fills the plain fields first and the nested cloud view second. On an error the record may
// already be partly filled, so use it only when the status is ok.
base::Status FromJson(const Json& j, Repository* out) {
  if (!j.is_object()) return jsonrec::NotAnObject(j, "repository.Repository");
  jsonrec::Reader r(j);
  r.Get("id", &out->ID)
      .Get("path", &out->Path)
      .Get("display_name", &out->DisplayName)
      .Get("type", &out->Type)
      .Get("format", &out->Format)
      .Get("encrypted", &out->Encrypted)
      .Get("unreachable_at", &out->UnreachableAt)
      .Get("unreachable_msg", &out->UnreachableMsg)
      .Get("created_at", &out->CreatedAt);
  // Stops on a bad plain field before the nested object is looked at, so the first problem is the
  // one reported.
  if (!r.ok()) return r.status();
  // A missing key and an explicit null are treated alike: out->CloudConfig stays as it was. Pass a
  // fresh record if an older value must not show through.
  if (const Json* c = base::JsonFind(j, "cloud_config"); c && !c->is_null()) {
    // Read into a temporary, so a failure inside the nested object leaves the optional untouched.
    CloudConfig cc;
    BASE_RETURN_IF_ERROR(FromJson(*c, &cc));
    out->CloudConfig = cc;
  }
  return base::Status();
}

base::Status FromJson(const Json& j, CloudBackendConfig* out) {
  if (!j.is_object()) return jsonrec::NotAnObject(j, "repository.CloudBackendConfig");
  jsonrec::Reader r(j);
  r.Get("type", &out->Type)
      .Get("name", &out->Name)
      .Get("endpoint", &out->Endpoint)
      .Get("region", &out->Region)
      .Get("bucket", &out->Bucket)
      .Get("access_key", &out->AccessKey)
      .Get("secret_key", &out->SecretKey)
      .Get("url", &out->URL)
      .Get("username", &out->Username)
      .Get("password", &out->Password)
      .Get("host", &out->Host)
      .Get("port", &out->Port)
      .Get("private_key", &out->PrivateKey)
      .Get("base_path", &out->BasePath)
      .Get("insecure_tls", &out->InsecureTLS)
      .Get("object_lock_mode", &out->ObjectLockMode)
      .Get("object_lock_days", &out->ObjectLockDays)
      .Get("client_id", &out->ClientID)
      .Get("client_secret", &out->ClientSecret)
      .Get("access_token", &out->AccessToken)
      .Get("refresh_token", &out->RefreshToken)
      .Get("token_expiry", &out->TokenExpiry);
  return r.status();
}

base::Status FromJson(const Json& j, CloudBackend* out) {
  if (!j.is_object()) return jsonrec::NotAnObject(j, "repository.CloudBackend");
  jsonrec::Reader r(j);
  r.Get("id", &out->ID).Get("type", &out->Type).Get("name", &out->Name).Get("created_at", &out->CreatedAt);
  if (!r.ok()) return r.status();
  if (const Json* c = base::JsonFind(j, "config"); c && !c->is_null()) {
    // Read straight into out->Config, so after an error the settings may be half filled.
    BASE_RETURN_IF_ERROR(FromJson(*c, &out->Config));
  }
  return base::Status();
}

// Fails either on text that is not JSON or on JSON of the wrong shape: {"port":"22"} parses, but
// FromJson rejects the string where a number belongs. The settings are returned only when both
// steps succeed.
base::Result<CloudBackendConfig> ParseCloudBackendConfig(std::string_view text) {
  base::Json j = BASE_TRY(base::JsonParse(text));
  CloudBackendConfig c;
  BASE_RETURN_IF_ERROR(FromJson(j, &c));
  return c;
}

namespace {

// Go's strconv.ParseInt(s, 10, 64): an optional sign and decimal digits.
// Out of range gives the nearest bound and range_error; anything else that
// is not a number gives ok == false.
struct ParsedInt {
  int64_t value = 0;
  bool ok = false;
  bool range_error = false;
};

// Works in one pass and touches the result only at the end, so each early return hands back the
// default: value 0, ok false, range_error false.
ParsedInt ParseInt64(std::string_view s) {
  ParsedInt r;
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  // No digits are left, which covers both the empty text and a lone sign.
  if (i == s.size()) return r;
  // Accumulate as a negative number so INT64_MIN fits.
  int64_t acc = 0;
  // After an overflow the loop keeps scanning without accumulating, because a later non-digit must
  // still give "not a number" rather than a range error.
  bool overflow = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return r;
    int d = c - '0';
    if (!overflow) {
      // Tests whether acc * 10 - d would fall below the minimum without computing it. Division
      // truncates toward zero, which gives the exact limit: with acc = -922337203685477580, d = 8
      // has the limit -922337203685477580 and passes, while d = 9 has the limit
      // -922337203685477579 and overflows.
      if (acc < (std::numeric_limits<int64_t>::min() + d) / 10) {
        overflow = true;
      } else {
        acc = acc * 10 - d;
      }
    }
  }
  // The minimum has no positive counterpart in int64_t, so "9223372036854775808" without a minus
  // is out of range even though it fitted while accumulating.
  if (overflow || (!neg && acc == std::numeric_limits<int64_t>::min())) {
    r.value = neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    r.range_error = true;
    return r;
  }
  r.value = neg ? acc : -acc;
  r.ok = true;
  return r;
}

}  // namespace

CloudPath ParseCloudPath(std::string_view path) {
  constexpr std::string_view kPrefix = kCloudScheme;
  CloudPath out;
  if (path.size() < kPrefix.size() || path.substr(0, kPrefix.size()) != kPrefix) return out;
  std::string_view rest = path.substr(kPrefix.size());
  // Splits at the first slash only: "5/a/b/" gives the id "5" and the folder "a/b/".
  size_t slash = rest.find('/');
  std::string_view id = slash == std::string_view::npos ? rest : rest.substr(0, slash);
  ParsedInt p = ParseInt64(id);
  out.BackendID = p.ok ? p.value : 0;
  if (slash != std::string_view::npos) out.Folder = std::string(rest.substr(slash + 1));
  return out;
}

std::string FormatCloudPath(int64_t backend_id, std::string_view folder) {
  // White space goes first, because slashes behind it would otherwise not be at the ends: " /a/b/
  // " becomes "/a/b/" and then "a/b". White space found inside the slashes stays.
  folder = base::TrimSpace(folder);
  while (!folder.empty() && folder.front() == '/') folder.remove_prefix(1);
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  std::string out = std::string(kCloudScheme) + std::to_string(backend_id);
  if (!folder.empty()) {
    out += '/';
    out += folder;
  }
  return out;
}

// Strict where ParseCloudPath is lenient: a fault in either id gives the default result with ok
// false, so check ok before using the ids.
PeerRepoPath ParsePeerRepoPath(std::string_view path) {
  constexpr std::string_view kPrefix = kPeerScheme;
  if (path.size() <= 6 || path.substr(0, kPrefix.size()) != kPrefix) return {};
  std::string_view rest = path.substr(kPrefix.size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return {};
  ParsedInt a = ParseInt64(rest.substr(0, slash));
  ParsedInt b = ParseInt64(rest.substr(slash + 1));
  if (!a.ok || !b.ok) return {};
  return PeerRepoPath{a.value, b.value, true};
}

std::string normalizeRepoPath(std::string_view path) {
  if (IsRemotePath(path)) return std::string(path);
  std::string abs(path);
  // The empty text lands here as well and becomes the working directory itself once the added
  // slash is cleaned away.
  if (abs.empty() || abs.front() != '/') {
    char buf[PATH_MAX];
    if (getcwd(buf, sizeof buf) != nullptr) abs = std::string(buf) + "/" + abs;
  }
  return base::CleanPath(abs);
}

std::string restorePeerPath(std::string_view text) {
  // The literal is "peer:" with a single backslash, the form left when a double slash has been
  // merged and turned.
  constexpr std::string_view kDamaged = "peer:\\";
  size_t at = text.find(kDamaged);
  if (at == std::string_view::npos) return std::string(text);
  std::string rest(text.substr(at + kDamaged.size()));
  std::replace(rest.begin(), rest.end(), '\\', '/');
  return std::string(kPeerScheme) + rest;
}

// Compares normal forms, so "/a/", "/a" and "/a/./" count as one path. Each path is searched for
// in the whole output so far, which keeps the input order but costs quadratic time on long lists.
std::vector<std::string> dedupRepoPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    std::string n = normalizeRepoPath(p);
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(std::move(n));
  }
  return out;
}

namespace {
// Makes an unset region equal to "auto" in any case, for comparison only; the stored setting keeps
// its spelling.
std::string NormalizeRegion(std::string_view region) {
  std::string r(base::TrimSpace(region));
  // The cast to unsigned char is needed because tolower has undefined behaviour for negative
  // values other than EOF.
  for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (r.empty()) return "auto";
  return r;
}
}  // namespace

// This is narrower than operator==: fields such as the name, the object lock settings and the TLS
// flag do not count. Each type compares its own set of fields, and base_path is in every set, so
// two folders of one store are different backends.
bool CloudBackendConfig::IsSameBackend(const CloudBackendConfig& o) const {
  if (Type != o.Type) return false;
  if (Type == "s3") {
    // Only the region is normalised; the other fields must match to the letter.
    return Endpoint == o.Endpoint && NormalizeRegion(Region) == NormalizeRegion(o.Region) && Bucket == o.Bucket &&
           AccessKey == o.AccessKey && SecretKey == o.SecretKey && BasePath == o.BasePath;
  }
  // The password and private key are left out, so a changed login secret still means the same
  // store.
  if (Type == "sftp") return Host == o.Host && Port == o.Port && Username == o.Username && BasePath == o.BasePath;
  if (Type == "webdav") {
    // Here the password does count, unlike for sftp.
    return URL == o.URL && Username == o.Username && Password == o.Password && BasePath == o.BasePath;
  }
  if (Type == "dropbox" || Type == "onedrive" || Type == "googledrive") {
    // The access token is left out because OAuth renews it regularly; the refresh token and client
    // identify the account's grant.
    return ClientID == o.ClientID && RefreshToken == o.RefreshToken && BasePath == o.BasePath;
  }
  // An unlisted type matches nothing, not even itself, so such backends are never taken for
  // duplicates.
  return false;
}

}  // namespace tarnel::repository
