// Peer records: address-list rules, key checks, invite codes, fingerprints.
#include "pkg/domain/peer/peer.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

#include "ombrel-core/simple/layout.h"
#include "pkg/base/bytes.h"
#include "pkg/base/strings.h"
#include "pkg/domain/jsonrec/jsonrec.h"
#include "pkg/domain/pathutil/pathutil.h"

namespace tarnel::peer {

using base::Json;
using jsonrec::Put;
using jsonrec::PutOmit;

namespace {
// Compares exactly, so two spellings that differ in letter case count as two addresses.
bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}
}  // namespace

std::vector<std::string> Peer::Hosts() const {
  std::vector<std::string> out;
  if (!Host.empty()) out.push_back(Host);
  for (const auto& h : AltHosts) {
    // out already holds Host, so this check also drops an alternate that repeats the main address.
    if (h.empty() || Contains(out, h)) continue;
    out.push_back(h);
  }
  return out;
}

void Peer::AddAltHost(const std::string& addr) {
  if (addr.empty() || addr == Host || Contains(AltHosts, addr)) return;
  AltHosts.push_back(addr);
}

// Makes addr the main address and keeps the old one as the last alternate. With Host "a:1" and
// AltHosts {"b:1", "c:1"}, promoting "b:1" gives Host "b:1" and AltHosts {"c:1", "a:1"}.
void Peer::PromoteHost(const std::string& addr) {
  if (addr.empty() || addr == Host) return;
  std::erase(AltHosts, addr);
  std::string previous = Host;
  Host = addr;
  if (!previous.empty() && !Contains(AltHosts, previous)) AltHosts.push_back(previous);
}

// Keeps the first of several equal entries, and the order of the rest.
void Peer::PruneAltHosts() {
  std::vector<std::string> out;
  for (const auto& h : AltHosts) {
    if (h.empty() || h == Host || Contains(out, h)) continue;
    out.push_back(h);
  }
  AltHosts = std::move(out);
}

// Fields are named by hand, so a secret added to Peer stays out of API answers unless a line is
// added here.
Json ToJson(const Peer& p) {
  Json j = Json::object();
  Put(j, "id", p.ID);
  Put(j, "device_id", p.DeviceID);
  Put(j, "name", p.Name);
  Put(j, "fingerprint", p.Fingerprint);
  Put(j, "host", p.Host);
  PutOmit(j, "alt_hosts", p.AltHosts);
  Put(j, "paired_at", p.PairedAt);
  Put(j, "last_seen_at", p.LastSeenAt);
  Put(j, "last_seen_ip", p.LastSeenIP);
  Put(j, "online", p.Online);
  Put(j, "revoked_at", p.RevokedAt);
  Put(j, "device_type", p.DeviceType);
  Put(j, "trust_sync_error", p.TrustSyncError);
  Put(j, "trust_sync_at", p.TrustSyncAt);
  return j;
}

Json ToJson(const Device& d) {
  return Json{{"id", d.ID}, {"fingerprint", d.Fingerprint}, {"name", d.Name}, {"created_at", d.CreatedAt}};
}

Json ToJson(const ReceiveRepo& r) {
  Json j{{"id", r.ID}, {"path", r.Path}, {"name", r.Name}, {"created_at", r.CreatedAt}};
  PutOmit(j, "owner_peer_device_id", r.OwnerPeerDeviceID);
  return j;
}

// Token and TokenHash are left out on purpose of the keys below: the session's credential does not
// belong in this form.
Json ToJson(const SyncSession& s) {
  Json j = Json::object();
  Put(j, "id", s.ID);
  Put(j, "peer_device_id", s.PeerDeviceID);
  Put(j, "repo_id", s.RepoID);
  Put(j, "source_id", s.SourceID);
  Put(j, "status", s.Status);
  Put(j, "started_at", s.StartedAt);
  Put(j, "updated_at", s.UpdatedAt);
  Put(j, "completed_at", s.CompletedAt);
  Put(j, "manifest_path", s.ManifestPath);
  Put(j, "error", s.Error);
  return j;
}

Json ToJson(const InviteCode& c) { return Json{{"code", c.Code}, {"expires_at", c.ExpiresAt}, {"used_at", c.UsedAt}}; }

Json ToJson(const RemoteRepoInfo& r) {
  return Json{{"id", r.ID},
              {"name", r.Name},
              {"path", r.Path},
              {"free_bytes", r.FreeBytes},
              {"used_bytes", r.UsedBytes},
              {"total_bytes", r.TotalBytes}};
}

namespace {

// True for an empty string, so callers check the length first.
bool IsHex(std::string_view s) {
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

base::Error BadBlobKey(std::string_view key) { return base::Errorf("%w: %q", base::Error(ErrInvalidBlobKey), key); }
base::Error BadObjectKey(std::string_view key) {
  return base::Errorf("%w: %q", base::Error(ErrInvalidRepoObjectKey), key);
}

// Keeps empty pieces: "a//b" gives "a", "" and "b", and an empty string gives one empty piece. The
// pieces point into s, which must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (true) {
    size_t j = s.find(sep, i);
    if (j == std::string_view::npos) {
      out.push_back(s.substr(i));
      return out;
    }
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
}

}  // namespace

base::Status ValidateBlobKey(std::string_view key) {
  auto parts = Split(key, '/');
  if (parts.size() != 3 || parts[0] != ombrel::simple::kBlobDirName) return BadBlobKey(key);
  if (parts[1].size() != 2 || !IsHex(parts[1])) return BadBlobKey(key);
  std::string_view file = parts[2];
  // Must come before the subtraction below, which would wrap around for a name shorter than the
  // extension.
  if (!pathutil::HasSuffix(file, ombrel::simple::kBlobFileExt)) return BadBlobKey(key);
  std::string_view hash = file.substr(0, file.size() - ombrel::simple::kBlobFileExt.size());
  if (hash.size() != 64 || !IsHex(hash)) return BadBlobKey(key);
  return base::Status();
}

base::Result<std::string> BlobKeyHash(std::string_view key) {
  BASE_RETURN_IF_ERROR(ValidateBlobKey(key));
  // The fixed offset holds because the key has just passed validation: "qz/" is 3 bytes, the two
  // hex digits and the next "/" make 6, and the hash is the 64 bytes after that. A folder name of
  // another length would need another offset.
  std::string hash(key.substr(6, 64));
  // Keys that differ only in letter case must give the same hash.
  for (auto& c : hash) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return hash;
}

base::Status ValidateRepoObjectKey(std::string_view key) {
  // With backslashes refused, "/" is the one separator the steps below have to deal with.
  if (key.empty() || key.find('\\') != std::string_view::npos) return BadObjectKey(key);
  // Windows does not allow these characters in file names.
  if (key.find_first_of(":*?\"<>|") != std::string_view::npos) return BadObjectKey(key);
  // A control character names no file a folder may hold everywhere, and a
  // NUL would cut the path the key becomes short of its end.
  for (char c : key) {
    // The cast matters: where char is signed, bytes from 0x80 up are negative and would count as
    // control characters, refusing UTF-8 names.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return BadObjectKey(key);
  }
  // Cleaning changes "a//b", "a/../b", "./a" and "a/", so they fail the comparison. "/a" is
  // already clean and needs its own check; a leading ".." also survives cleaning and is left to
  // the prefix check.
  if (key.front() == '/' || pathutil::Clean(key) != key) return BadObjectKey(key);
  // Lies outside the metadata prefix, so it has to be accepted before that check.
  if (key == "index.json") return base::Status();
  const std::string root = ombrel::simple::MetaKeyPrefix();
  // The bare prefix names a folder, not an object.
  if (!pathutil::HasPrefix(key, root) || key.size() <= root.size()) return BadObjectKey(key);
  // A name whose staging name ("<name>.<uuid>.tmp", 41 bytes more) is
  // longer than a file name may be, or a key beyond what a path below the
  // repository folder holds, would only fail at the file system.
  if (key.size() > kMaxRepoObjectKeyBytes) return BadObjectKey(key);
  for (auto el : Split(key, '/')) {
    // Windows drops a trailing dot or space, so two different keys could end up as one file.
    // Folder names in the key are held to this too.
    if (!el.empty() && (el.back() == '.' || el.back() == ' ')) return BadObjectKey(key);
    // A name of 200 bytes grows to 241 while staged, still below the 255 bytes common file systems
    // allow.
    if (el.size() > kMaxRepoObjectNameBytes) return BadObjectKey(key);
  }
  return base::Status();
}

// Goes by prefix and suffix alone. The source registry and the alive files are sorted out because
// they can match the manifests prefix without being snapshots' manifests.
bool IsManifestObjectKey(std::string_view key) {
  const std::string manifests = ombrel::simple::ManifestsKeyPrefix();
  if (!pathutil::HasPrefix(key, manifests)) return false;
  if (pathutil::HasPrefix(key, ombrel::simple::SourceRegistryDirKey())) return false;
  return !pathutil::HasSuffix(key, ".alive.json.zst") && !pathutil::HasSuffix(key, ".alive.json");
}

namespace {
// Five digits at most keep v at 99999 or below, so it cannot overflow. "0" and "65536" fail the
// range check.
bool validPort(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  int v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v >= 1 && v <= 65535;
}

// In the bracketed form the first character outside the address alphabet must be the closing
// bracket itself: in "[::1]" that is index 4, the last one. "[]" is too short. A plain name may
// hold no colon, so an IPv6 address without brackets is refused.
bool validHostName(std::string_view h) {
  if (h.empty()) return false;
  if (h.front() == '[')
    return h.size() > 2 && h.back() == ']' && h.find_first_not_of("0123456789abcdefABCDEF:.", 1) == h.size() - 1;
  for (char c : h) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// host[:port], the port required unless optional.
bool validHostPort(std::string_view s, bool portOptional) {
  size_t colon = s.rfind(':');
  // Colons inside the brackets belong to the address, so the result of rfind is replaced. In
  // "[::1]:8443" the bracket closes at 4 and the port colon is at 5; "[::1]" has no port, and
  // "[::1]x" is refused.
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos) return false;
    colon = close + 1 < s.size() ? close + 1 : std::string_view::npos;
    if (colon != std::string_view::npos && s[colon] != ':') return false;
  }
  if (colon == std::string_view::npos) return portOptional && validHostName(s);
  return validHostName(s.substr(0, colon)) && validPort(s.substr(colon + 1));
}
}  // namespace

bool IsValidPeerHost(std::string_view host) {
  constexpr std::string_view kHTTPS = "https://";
  if (host.substr(0, kHTTPS.size()) == kHTTPS) {
    std::string_view rest = host.substr(kHTTPS.size());
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    return validHostPort(rest, true);
  }
  return validHostPort(host, false);
}

// Splits at the first dash; later dashes stay in the fingerprint. A second part of 15 bytes or
// fewer is dropped as if none was given, so "K7-ab" yields code "K7" and an empty fingerprint.
InviteParts SplitInviteCode(std::string_view text) {
  text = base::TrimSpace(text);
  size_t dash = text.find('-');
  if (dash == std::string_view::npos) return InviteParts{std::string(text), ""};
  std::string_view code = text.substr(0, dash), fp = text.substr(dash + 1);
  if (fp.size() > 15) return InviteParts{std::string(code), std::string(fp)};
  return InviteParts{std::string(code), ""};
}

base::Result<std::string> CACertFingerprintPEM(std::string_view pem) {
  pem = base::TrimSpace(pem);
  if (pem.empty()) return base::Error("empty CA certificate");
  // The BIO reads pem's own memory without copying it, so pem must stay valid until the BIO is
  // freed on return.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return base::Error("no PEM block in CA certificate");
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    return base::Error("no PEM block in CA certificate");
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  // On success PEM_read_bio hands over three buffers. The two texts are freed at once; this owner
  // frees the DER bytes on every return below.
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(data, [](unsigned char* p) { OPENSSL_free(p); });
  // d2i_X509 moves the pointer it is given, so it gets a copy and data keeps pointing at the
  // start. Afterwards p must stand exactly at the end; leftover bytes count as malformed.
  const unsigned char* p = data;
  X509* cert = d2i_X509(nullptr, &p, len);
  if (!cert || p != data + len) {
    if (cert) X509_free(cert);
    return base::Errorf("parse CA certificate: %w", base::Error("x509: malformed certificate"));
  }
  X509_free(cert);
  // The parsed certificate served only as a check: the hash covers the bytes as they were read,
  // not a new encoding of them.
  return base::Sha256Hex(base::ByteView(data, static_cast<size_t>(len)));
}

}  // namespace tarnel::peer
