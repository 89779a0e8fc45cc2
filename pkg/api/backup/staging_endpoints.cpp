// The staging push family's endpoints (see staging_endpoints.h).
#include "pkg/api/backup/staging_endpoints.h"

#include <vector>

#include "pkg/api/request_helpers.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/domain/staging/staging.h"

namespace tarnel::api {

namespace {

// Counted in characters, not bytes.
constexpr size_t kReasonPathChars = 120;

bool isSep(char c) { return c == '/' || c == '\\'; }
bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The lexical clean of a relative path with both separators: "." elements
// go and each ".." removes the element before it. A ".." with nothing
// before it stays in a relative path and goes at the root, as the
// platform's clean does.
std::string cleanRelPath(std::string_view p) {
  const bool rooted = !p.empty() && isSep(p.front());
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The bound includes p.size() so that the last element is handled like the others; j then equals
  // p.size() and i = j + 1 ends the loop. Doubled or trailing separators give empty elements,
  // which are dropped.
  while (i <= p.size()) {
    size_t j = i;
    while (j < p.size() && !isSep(p[j])) ++j;
    std::string_view e = p.substr(i, j - i);
    if (e == "..") {
      // For "a/../../b" the first ".." removes "a", the second finds nothing to remove and is
      // kept, and the result is "..\b". A kept ".." is never removed by a later one, so "../../x"
      // keeps both.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);
      }
    } else if (!e.empty() && e != ".") {
      parts.push_back(e);
    }
    i = j + 1;
  }
  // Elements are joined with a backslash whichever separator came in.
  std::string out = rooted ? "\\" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '\\';
    out += parts[k];
  }
  return out;
}

// Absolute here ("/x", "\x") or in the Windows sense (a drive letter
// followed by a separator; a UNC path begins with a separator already).
bool isAbsoluteRelPath(std::string_view p) {
  if (!p.empty() && isSep(p.front())) return true;
  // The separator after the colon is required: "C:\x" is absolute here, while "C:x" is not and is
  // left to invalidRelPathReason.
  return p.size() >= 3 && isLetter(p[0]) && p[1] == ':' && isSep(p[2]);
}

// "^[A-Za-z][A-Za-z0-9+.\-]*:"
bool hasURIScheme(std::string_view p) {
  if (p.empty() || !isLetter(p[0])) return false;
  // Any character outside the scheme set ends the search, so "mailto:x" has a scheme but "dir/a:b"
  // does not, because the slash comes before the colon.
  for (size_t i = 1; i < p.size(); ++i) {
    char c = p[i];
    if (c == ':') return true;
    if (!isLetter(c) && !isDigit(c) && c != '+' && c != '.' && c != '-') return false;
  }
  return false;
}

// The path as a refusal quotes it: at most 120 characters, then "…".
std::string shownPath(std::string_view p) {
  size_t i = 0, n = 0;
  // Moves by whole characters, so the cut can't split a multi-byte one.
  while (i < p.size() && n < kReasonPathChars) {
    size_t size = 1;
    base::DecodeRune(p, i, &size);
    i += size;
    ++n;
  }
  // Tests the position, not the count: a path of exactly 120 characters is returned whole, without
  // the ellipsis.
  if (i >= p.size()) return std::string(p);
  return std::string(p.substr(0, i)) + "…";
}

// Returns the first failed check, so the order decides which message a client sees. "C:\x" is
// refused as not relative before invalidRelPathReason could name its volume. The index in the
// message starts at 0.
std::optional<std::string> checkFile(size_t i, const staging::FilePush& f) {
  const std::string& rel = f.RelPath;
  if (rel.empty()) return base::Format("file[%d]: rel_path is required", i);
  if (rel.size() > kMaxStagingRelPathBytes) {
    return base::Format("file[%d]: rel_path too long (max %d)", i, kMaxStagingRelPathBytes);
  }
  // A std::string can carry a NUL, but a C-style file call would end the path there and name a
  // different file.
  if (rel.find('\0') != std::string::npos) return base::Format("file[%d]: rel_path contains a NUL byte", i);
  // The cleaned path is searched, so "a/../b" passes as "b" while "a/../../b" is refused. The
  // search is for the two characters anywhere, so a name like "notes..txt" is refused as well.
  if (cleanRelPath(rel).find("..") != std::string::npos) {
    return base::Format("file[%d]: rel_path contains path traversal", i);
  }
  if (isAbsoluteRelPath(rel)) return base::Format("file[%d]: rel_path must be relative", i);
  if (auto reason = invalidRelPathReason(rel)) return base::Format("file[%d]: %s", i, *reason);
  if (f.Action != "add" && f.Action != "modify" && f.Action != "delete") {
    return base::Format("file[%d]: invalid action %q (use add/modify/delete)", i, f.Action);
  }
  // From here on a patch is accepted with "modify" alone. Having neither content nor patch is no
  // error: the server then copies the file from the source folder.
  const bool hasPatch = !f.Patch.empty();
  if (!f.Content.empty() && hasPatch) return base::Format("file[%d]: content and patch are mutually exclusive", i);
  if (hasPatch && f.Action == "delete") return base::Format("file[%d]: patch not applicable to delete action", i);
  if (hasPatch && f.Action == "add") {
    return base::Format("file[%d]: patch not applicable to add action (use content instead)", i);
  }
  if (!f.PatchBase.empty() && !hasPatch) return base::Format("file[%d]: patch_base requires patch", i);
  const auto contentLen = static_cast<int64_t>(f.Content.size());
  // Content sent with a deletion skips this limit but still counts in the total of the push.
  if (f.Action != "delete" && contentLen > kMaxStagingFileBytes) {
    return base::Format("file[%d]: content too large (%d bytes, max %d)", i, contentLen, kMaxStagingFileBytes);
  }
  const auto patchLen = static_cast<int64_t>(f.Patch.size());
  if (patchLen > kMaxStagingFileBytes) {
    return base::Format("file[%d]: patch too large (%d bytes, max %d)", i, patchLen, kMaxStagingFileBytes);
  }
  return std::nullopt;
}

// Compares text, so both the bare and the bracketed IPv6 spelling are listed.
bool isLoopbackAddress(const std::string& ip) { return ip == "127.0.0.1" || ip == "::1" || ip == "[::1]"; }

void stagingUnavailable(http::ResponseWriter& w) {
  writeError(w, 503, "service_unavailable", "staging service not available");
}

}  // namespace

// The order matters: "C:x" would also pass as a one-letter scheme, so the volume is tested first.
// The final ':' test catches what is left, such as "dir/a:b" or "1:x".
std::optional<std::string> invalidRelPathReason(std::string_view rel) {
  if (rel.size() >= 2 && isLetter(rel[0]) && rel[1] == ':') {
    return base::Format("rel_path must be relative to the source (volume %q in %q)", rel.substr(0, 2), shownPath(rel));
  }
  if (rel.size() >= 2 && isSep(rel[0]) && isSep(rel[1])) {
    // A UNC prefix: the server and share elements are the volume.
    size_t end = 2, seps = 0;
    // Stops on the second separator without taking it in: for "\\srv\share\x" end becomes 11 and
    // the quoted volume is "\\srv\share". checkFile refuses such a path earlier as absolute, so
    // this text is for direct callers.
    while (end < rel.size() && seps < 2) {
      if (isSep(rel[end])) ++seps;
      if (seps < 2) ++end;
    }
    return base::Format("rel_path must be relative to the source (volume %q in %q)", rel.substr(0, end),
                        shownPath(rel));
  }
  if (hasURIScheme(rel)) return base::Format("rel_path must not carry a URI scheme (%q)", shownPath(rel));
  if (rel.find(':') != std::string_view::npos) {
    return base::Format("rel_path contains ':' which cannot be created on Windows (%q)", shownPath(rel));
  }
  return std::nullopt;
}

// File checks run in list order and the total is compared last, so a push with both a bad file and
// too many bytes is refused for the file.
std::optional<std::string> checkStagingRequest(const staging::StagingRequest& req) {
  if (req.SourceID == 0) return std::string("source_id is required");
  if (req.Files.empty()) return std::string("at least one file is required");
  if (req.Files.size() > kMaxStagingFiles) {
    return base::Format("too many files: %d (max %d)", req.Files.size(), kMaxStagingFiles);
  }
  // Characters are counted, so 1000 characters of three bytes each still pass.
  if (base::RuneCount(req.Message) > kMaxStagingMessageChars) {
    return std::string("message too long (max 1000 characters)");
  }
  int64_t total = 0;
  for (size_t i = 0; i < req.Files.size(); ++i) {
    const auto& f = req.Files[i];
    if (auto refusal = checkFile(i, f)) return refusal;
    total += static_cast<int64_t>(f.Content.size()) + static_cast<int64_t>(f.Patch.size());
  }
  if (total > kMaxStagingTotalBytes) {
    return base::Format("total content too large (%d bytes, max %d)", total, kMaxStagingTotalBytes);
  }
  return std::nullopt;
}

void StagingEndpoints::handleStagingPush(http::ResponseWriter& w, http::Request& r) { stagingPushCore(w, r, false); }

void StagingEndpoints::handleStagingPushAI(http::ResponseWriter& w, http::Request& r) { stagingPushCore(w, r, true); }

// Runs method, rate limit, parsing, request checks and service presence in that order, and returns
// at the first refusal. A malformed push therefore gets 400 even when the service is absent.
void StagingEndpoints::stagingPushCore(http::ResponseWriter& w, http::Request& r, bool ai) {
  if (r.method != "POST") return writeError(w, 405, "method_not_allowed", "Use POST");
  if (d_.server && d_.windows) {
    const std::string ip = d_.server->getClientIP(r);
    // Loopback is tested first, and the short circuit keeps local pushes from adding to the count
    // here. The comparison is strict: a count of 300 passes, 301 is refused. This happens before
    // the body is parsed.
    if (!isLoopbackAddress(ip) && d_.windows->countInRequestWindow(ip) > kStagingRequestLimit) {
      return writeError(w, 429, "rate_limited", "Too many staging requests");
    }
  }
  staging::StagingRequest req;
  auto body = parseJSONBody(r);
  // A body that can't be parsed and one with wrong field types end in the same Status, so both get
  // the same 400 prefix.
  base::Status decoded = body.ok() ? staging::FromJson(*body, &req) : base::Status(body.error());
  if (!decoded.ok()) return writeError(w, 400, "bad_request", "Invalid JSON: " + decoded.error().message());
  if (auto refusal = checkStagingRequest(req)) return writeError(w, 400, "bad_request", *refusal);
  if (req.Trigger.empty()) req.Trigger = "api";
  // Replaces whatever note source the client sent.
  if (ai) req.NoteSource = "ai";
  if (!d_.staging) return stagingUnavailable(w);
  auto res = d_.staging->Push(r.ctx, req);
  if (!res.ok()) {
    // A staging::Error brings its own HTTP status and code, such as 404 source_not_found; other
    // errors become a 500.
    if (const auto* e = base::As<staging::Error>(res.error())) return writeError(w, e->Status, e->Code, e->Message);
    return writeError(w, 500, "staging_error", res.error().message());
  }
  // 202, not 200: the files are staged, but their backup comes later.
  writeJSON(w, 202, staging::ToJson(*res));
}

void StagingEndpoints::handleStagingSession(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") return writeError(w, 405, "method_not_allowed", "Use GET");
  const std::string id = r.Query("id");
  if (id.empty()) return writeError(w, 400, "bad_request", "id is required");
  if (!d_.staging) return stagingUnavailable(w);
  auto s = d_.staging->GetSession(r.ctx, id);
  if (!s.ok()) return writeError(w, 404, "not_found", s.error().message());
  writeJSON(w, 200, staging::ToJson(*s));
}

}  // namespace tarnel::api
