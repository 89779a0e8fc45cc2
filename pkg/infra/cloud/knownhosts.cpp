// Known-hosts lookups with OpenSSH's rules, and host-key fingerprints.
#include "pkg/infra/cloud/knownhosts.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "pkg/base/errno.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/infra/cloud/url.h"

namespace tarnel::cloud {
namespace {

// OpenSSH's match_pattern: "*" any run, "?" any one character.
bool wildcardMatch(std::string_view s, std::string_view p) {
  // star is the position of the last "*" in the pattern and mark the place in s up to which its
  // run reaches. Only the last "*" needs remembering, because lengthening an earlier run could not
  // help where the last one fails.
  size_t si = 0, pi = 0, star = std::string_view::npos, mark = 0;
  while (si < s.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == s[si])) {
      ++si;
      ++pi;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = si;
    } else if (star != std::string_view::npos) {
      // On a mismatch the run takes one more character and the rest of the pattern is tried again
      // from there. For "a.b.com" and "*.com" mark moves from 0 to 3, where ".com" fits.
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // The name is used up here, so the pattern fits only if nothing but "*" was left of it.
  return pi == p.size();
}

// A hashed host field "|1|<salt>|<hash>": HMAC-SHA1 keyed with the salt.
bool hashedMatch(std::string_view field, const std::string& name) {
  // Drops the "|1|", which hostFieldMatches has checked, so the field has at least these three
  // characters.
  const std::string_view body = field.substr(3);
  const size_t bar = body.find('|');
  if (bar == std::string_view::npos) return false;
  auto salt = base::Base64Decode(body.substr(0, bar));
  auto want = base::Base64Decode(body.substr(bar + 1));
  // An HMAC-SHA1 is 20 bytes long; a field that does not decode to that matches no host.
  if (!salt.ok() || !want.ok() || want->size() != 20) return false;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()),
           reinterpret_cast<const unsigned char*>(name.data()), name.size(), mac, &len) == nullptr) {
    return false;
  }
  return len == want->size() && std::equal(mac, mac + len, want->begin());
}

// OpenSSH's match_hostname over a comma list: a matching negated pattern
// excludes the host whatever else matches.
bool hostFieldMatches(std::string_view field, const std::string& name) {
  // A hashed field holds one name and no patterns, so it is compared whole and not split at
  // commas.
  if (field.rfind("|1|", 0) == 0) return hashedMatch(field, name);
  bool matched = false;
  for (std::string_view rest = field; !rest.empty();) {
    const size_t comma = rest.find(',');
    std::string_view pat = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const bool negated = !pat.empty() && pat[0] == '!';
    if (negated) pat.remove_prefix(1);
    // Only the pattern is lowered here, as checkKnownHosts passes the name in lower case. Empty
    // entries, as in "a,,b", are skipped.
    if (pat.empty() || !wildcardMatch(name, asciiLower(pat))) continue;
    // For "*.example.org,!bad.example.org" the host bad.example.org matches the first pattern and
    // is still refused by the second.
    if (negated) return false;
    matched = true;
  }
  return matched;
}

// Splits at runs of blanks and tabs. The parts point into the line, which must outlive them, and
// none is empty, so the caller may read the first character of each.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

// Port 0 counts as the standard port and gives the bare name; port 2222 gives "[host]:2222".
// Lookup and new lines both use this form, so an entry written here is found again.
std::string knownHostsName(const std::string& host, int port) {
  if (port == 0 || port == 22) return host;
  return base::Format("[%s]:%d", host, port);
}

// Reads on after a match, because a later "@revoked" line for the same key must still win. A host
// may have several keys, so one equal key makes it Known whatever the other lines hold; Changed
// means that the host was found only with other keys, and a different key type counts as such.
KnownHostsVerdict checkKnownHosts(std::string_view text, const std::string& host, int port, const SSHHostKey& key) {
  const std::string name = asciiLower(knownHostsName(host, port));
  bool known = false, other = false;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    // In a file with CRLF line ends the "\r" would otherwise stick to the last field, which may be
    // the key.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string_view> f = fields(line);
    if (f.empty() || f[0][0] == '#') continue;
    bool revoked = false;
    if (f[0][0] == '@') {
      if (f[0] == "@revoked") {
        revoked = true;
      } else {
        continue;  // "@cert-authority" and unknown markers
      }
      // Without the marker the fields stand as in a plain line: hosts, key type, key. A line
      // holding only the marker is left empty and dropped by the size check.
      f.erase(f.begin());
    }
    if (f.size() < 3 || !hostFieldMatches(f[0], name)) continue;
    auto blob = base::Base64Decode(f[2]);
    if (!blob.ok()) continue;
    const bool same = f[1] == key.type && *blob == key.blob;
    // A revoked key other than the one offered says nothing about this host, so it counts neither
    // as known nor as other.
    if (revoked) {
      if (same) return KnownHostsVerdict::Revoked;
      continue;
    }
    (same ? known : other) = true;
  }
  if (known) return KnownHostsVerdict::Known;
  return other ? KnownHostsVerdict::Changed : KnownHostsVerdict::Unknown;
}

// The line has no line end, which appendKnownHost adds. The host keeps its case, since
// checkKnownHosts lowers both sides.
std::string knownHostsLine(const std::string& host, int port, const SSHHostKey& key) {
  return knownHostsName(host, port) + " " + key.type + " " + base::Base64Encode(key.blob);
}

std::string sshFingerprint(const SSHHostKey& key) {
  return "SHA256:" + base::Base64Encode(base::Sha256(key.blob), base::Base64Kind::RawStd);
}

// Accepts the fingerprint with or without "SHA256:" and "=" padding, because sshFingerprint writes
// none; the 7 is the length of that prefix. Case counts, and text that is empty after trimming
// never matches.
bool fingerprintMatches(std::string_view given, const SSHHostKey& key) {
  given = base::TrimSpace(given);
  if (given.rfind("SHA256:", 0) == 0) given.remove_prefix(7);
  while (!given.empty() && given.back() == '=') given.remove_suffix(1);
  return !given.empty() && given == std::string_view(sshFingerprint(key)).substr(7);
}

// Falls back to the effective user's passwd entry when HOME is unset or empty. An empty result
// means that no home was found.
std::string knownHostsPath() {
  std::string home;
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    home = h;
  } else if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_dir != nullptr) {
    home = pw->pw_dir;
  }
  if (home.empty()) return "";
  return (std::filesystem::path(home) / ".ssh" / "known_hosts").string();
}

base::Result<std::string> readKnownHosts(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // A missing file reads as empty text, for which checkKnownHosts answers Unknown for every
    // host; other failures to open are reported.
    if (errno == ENOENT) return std::string();
    return base::Errorf("read known_hosts %s: %w", path, base::Error(base::ErrnoText(errno)));
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return base::Errorf("read known_hosts %s: %w", path, base::Error("read failed"));
  return ss.str();
}

base::Status appendKnownHost(const std::string& path, const std::string& line) {
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  std::error_code ec;
  if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return base::Errorf("create known_hosts dir %s: %w", dir.string(), base::Error(ec.message()));
    // Narrows only a directory created here to its owner; the mode of an existing one stays as it
    // is.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  }
  // O_APPEND puts the line at the end even if another process has added to the file since it was
  // opened. Mode 0600 applies only when the file is created.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Errorf("open known_hosts %s: %w", path, base::Error(base::ErrnoText(errno)));
  const std::string text = line + "\n";
  const ssize_t n = ::write(fd, text.data(), text.size());
  // Kept because close may overwrite errno before the failed write is reported.
  const int writeErr = errno;
  // A close error is reported only after a complete write; otherwise the write's own failure below
  // is the one to tell.
  if (::close(fd) != 0 && n == static_cast<ssize_t>(text.size())) {
    return base::Errorf("append known_hosts %s: %w", path, base::Error(base::ErrnoText(errno)));
  }
  if (n != static_cast<ssize_t>(text.size())) {
    return base::Errorf("append known_hosts %s: %w", path,
                        base::Error(n < 0 ? base::ErrnoText(writeErr) : std::string("short write")));
  }
  return base::OkStatus();
}

}  // namespace tarnel::cloud
