// A parser with the rules of Go's net/url, for the settings written for it.
#include "pkg/infra/cloud/url.h"

#include <algorithm>
#include <cctype>

#include "pkg/base/format.h"
#include "pkg/infra/httpclient/address_class.h"
#include "pkg/infra/httpclient/httpclient.h"

namespace tarnel::cloud {
namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The first bad "%" escape of s, or "" when all are well formed.
std::string badEscape(std::string_view s) {
  // A "%" needs two hex digits after it: "%4" at the end of s fails the length test and is
  // returned as it stands, while "%zz1" returns "%zz". A reported escape starts with "%", so
  // callers can take an empty result as success.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
      return std::string(s.substr(i, std::min<size_t>(3, s.size() - i)));
    }
    i += 2;
  }
  return "";
}

bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    // "@" is accepted because ParseURL splits the authority at its last "@", which leaves earlier
    // ones in the user part.
    if (std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

// ":" followed by digits, or nothing.
bool validOptionalPort(std::string_view port) {
  // A lone ":" passes too, since no digits follow it to be checked; Port() then gives "" for
  // "host:".
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Plain ASCII arithmetic keeps the result independent of the locale and leaves bytes of UTF-8
    // sequences untouched.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string URL::Hostname() const {
  std::string_view h = Host;
  if (!h.empty() && h[0] == '[') {
    // For "[::1]:9000" the bracket closes at index 4, so three characters from index 1 give "::1".
    const size_t end = h.find(']');
    return std::string(end == std::string_view::npos ? h.substr(1) : h.substr(1, end - 1));
  }
  const size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(h.substr(colon))) return std::string(h.substr(0, colon));
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h = Host;
  const size_t colon = h.rfind(':');
  if (colon == std::string_view::npos) return "";
  // In "[::1]" the last colon lies before the "]" and belongs to the address, so there is no port.
  // The colon found above also guarantees that h[0] exists.
  if (h[0] == '[' && h.find(']') > colon) return "";
  std::string_view p = h.substr(colon);
  return validOptionalPort(p) ? std::string(p.substr(1)) : "";
}

std::string URL::String() const {
  std::string out;
  if (!Scheme.empty()) out += Scheme + ":";
  if (!Opaque.empty()) {
    out += Opaque;
  } else {
    if (!Scheme.empty() || !Host.empty() || HasUser) out += "//";
    if (HasUser) out += User + "@";
    out += Host + Path;
  }
  if (!RawQuery.empty()) out += "?" + RawQuery;
  return out;
}

std::string URL::Redacted() const {
  URL u = *this;
  const size_t colon = u.User.find(':');
  // Cutting at the first colon masks a password that itself contains colons: "u:a:b" becomes
  // "u:xxxxx".
  if (u.HasUser && colon != std::string::npos) u.User = u.User.substr(0, colon) + ":xxxxx";
  return u.String();
}

base::Result<URL> ParseURL(std::string_view text) {
  // The text is quoted without user information or query, which may hold
  // secrets.
  auto fail = [&](const std::string& why) { return base::Errorf("parse %q: %s", httpclient::RedactURL(text), why); };
  for (char c : text) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
    // refused as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  }
  // The fragment is dropped here and not kept in the URL, so String() cannot give it back.
  std::string_view rest = text.substr(0, text.find('#'));
  URL u;
  // Looks for a scheme. Any character outside the scheme set ends the search with Scheme still
  // empty, as does a leading digit, so "1host:80" goes on to the colon check below and fails
  // there.
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      u.Scheme = asciiLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  // The query goes before the rest is split, so a "/", ":" or "@" inside it cannot be taken for
  // part of the authority or path.
  const size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.Scheme.empty()) {
      u.Opaque = std::string(rest);
      return u;
    }
    const std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) return fail("first path segment in URL cannot contain colon");
  }
  if ((!u.Scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    const size_t slash = authority.find('/');
    // The path must be taken before the next line shortens authority to the part in front of the
    // slash.
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    std::string_view host = authority;
    // The last "@" separates the host: "u:p@q@h" gives the user "u:p@q" and the host "h".
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      const std::string_view user = authority.substr(0, at);
      if (!validUserinfo(user)) return fail("net/url: invalid userinfo");
      u.User = std::string(user);
      u.HasUser = true;
      host = authority.substr(at + 1);
    }
    if (!host.empty() && host[0] == '[') {
      const size_t end = host.find(']');
      if (end == std::string_view::npos) return fail("missing ']' in host");
      // Only text after the "]" counts as a port, so the colons of the address are not tested;
      // "[::1]x" is refused.
      if (!validOptionalPort(host.substr(end + 1))) {
        return fail(base::Format("invalid port %q after host", host.substr(end + 1)));
      }
    } else {
      const size_t colon = host.rfind(':');
      if (colon != std::string_view::npos && !validOptionalPort(host.substr(colon))) {
        return fail(base::Format("invalid port %q after host", host.substr(colon)));
      }
    }
    if (auto bad = badEscape(host); !bad.empty()) return fail(base::Format("invalid URL escape %q", bad));
    u.Host = std::string(host);
  }
  if (auto bad = badEscape(rest); !bad.empty()) return fail(base::Format("invalid URL escape %q", bad));
  u.Path = std::string(rest);
  return u;
}

bool isLoopbackHost(const std::string& host) {
  // Expects a host without its port, as Hostname() returns it: "localhost:80" does not match this
  // name.
  if (asciiLower(host) == "localhost") return true;
  return httpclient::ClassifyAddress(host).kind == httpclient::AddressKind::Loopback;
}

}  // namespace tarnel::cloud
