// Update checker: see updatecheck.h.
#include "pkg/infra/updatecheck/updatecheck.h"

#include <charconv>
#include <cstdlib>

#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"

#ifndef TARNEL_UPDATE_MANIFEST_URL
// A build may define the address itself; the guard then leaves that value in place.
#define TARNEL_UPDATE_MANIFEST_URL ""
#endif

namespace tarnel::updatecheck {
namespace {

// Lowers ASCII letters, trims, drops one leading "v" and collects the numbers between the
// separators until a part is not a whole number. "V1.2.3-rc1" gives {1, 2, 3}: "rc1" ends the
// list. A text such as "dev" gives an empty list.
std::vector<int64_t> versionNumbers(std::string_view text) {
  std::string s;
  for (char c : text) s.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  s = std::string(base::TrimSpace(s));
  if (!s.empty() && s[0] == 'v') s.erase(0, 1);
  std::vector<int64_t> out;
  size_t i = 0;
  // i may equal the size after a trailing separator; that pass finds no part and moves i past the
  // end, which ends the loop.
  while (i <= s.size()) {
    size_t j = s.find_first_of(".-+_", i);
    if (j == std::string::npos) j = s.size();
    // Empty parts are skipped, so "1..2" reads like "1.2".
    if (j > i) {
      int64_t v = 0;
      auto [p, ec] = std::from_chars(s.data() + i, s.data() + j, v);
      // Stops at a part with trailing letters ("2x") and also at a number too large for int64_t;
      // the numbers before it are kept.
      if (ec != std::errc() || p != s.data() + j) break;
      out.push_back(v);
    }
    i = j + 1;
  }
  return out;
}

}  // namespace

base::Result<Manifest> ManifestFromJson(std::string_view text) {
  auto j = base::JsonParse(text);
  if (!j.ok()) return j.error();
  Manifest m;
  // A JSON null gives an empty manifest here; fetchManifest then rejects it for its blank version.
  if (j->is_null()) return m;
  if (!j->is_object()) {
    return base::Errorf("json: cannot unmarshal %s into Go value of type updatecheck.Manifest", base::JsonKindName(*j));
  }
  BASE_RETURN_IF_ERROR(base::JsonGet(*j, "version", &m.Version));
  BASE_RETURN_IF_ERROR(base::JsonGet(*j, "download_url", &m.DownloadURL));
  BASE_RETURN_IF_ERROR(base::JsonGet(*j, "notes_url", &m.NotesURL));
  BASE_RETURN_IF_ERROR(base::JsonGet(*j, "released_at", &m.ReleasedAt));
  return m;
}

base::Json ToJson(const Status& s) {
  base::Json j = base::Json::object();
  j["current"] = s.Current;
  j["latest"] = s.Latest;
  j["has_update"] = s.HasUpdate;
  if (!s.DownloadURL.empty()) j["download_url"] = s.DownloadURL;
  if (!s.NotesURL.empty()) j["notes_url"] = s.NotesURL;
  if (!s.ReleasedAt.empty()) j["released_at"] = s.ReleasedAt;
  j["checked_at"] = s.CheckedAt;
  if (!s.Error.empty()) j["error"] = s.Error;
  return j;
}

int CompareVersions(std::string_view a, std::string_view b) {
  const auto x = versionNumbers(a), y = versionNumbers(b);
  // Without a number on either side there is nothing to compare. The answer is "equal", so a
  // program version such as "dev" is never told of an update.
  if (x.empty() || y.empty()) return 0;
  const size_t n = std::max(x.size(), y.size());
  for (size_t i = 0; i < n; ++i) {
    // The shorter list is filled up with zeros: "1.2" equals "1.2.0", while "1.2.3-4" is above
    // "1.2.3" because 4 is compared with 0.
    int64_t p = i < x.size() ? x[i] : 0, q = i < y.size() ? y[i] : 0;
    if (p != q) return p < q ? -1 : 1;
  }
  return 0;
}

Status Evaluate(const std::string& current, const Manifest& m, base::Time at) {
  Status s;
  s.Current = current;
  s.Latest = base::TrimSpace(m.Version);
  s.DownloadURL = base::TrimSpace(m.DownloadURL);
  s.NotesURL = base::TrimSpace(m.NotesURL);
  s.ReleasedAt = base::TrimSpace(m.ReleasedAt);
  // The trimmed version is compared, and an equal or older manifest version is no update.
  s.HasUpdate = !s.Latest.empty() && CompareVersions(current, s.Latest) < 0;
  s.CheckedAt = at.Unix();
  return s;
}

Checker::Checker(std::string endpoint, std::shared_ptr<HTTPClient> client, base::Duration ttl,
                 std::shared_ptr<base::Clock> clock)
    : endpoint_(std::move(endpoint)),
      client_(std::move(client)),
      ttl_(ttl),
      clock_(clock ? std::move(clock) : base::SystemClock()) {}

// Null keeps the present client. mu_ is not taken here, so no Status call may run at the same
// time.
void Checker::SetHTTPClient(std::shared_ptr<HTTPClient> client) {
  if (client) client_ = std::move(client);
}

void Checker::SetTTL(base::Duration ttl) {
  // Zero or a negative time keeps the present limit.
  if (ttl > base::Duration(0)) ttl_ = ttl;
}

// Makes one request and turns each way it can fail into an error with its own prefix, which Status
// puts into the answer's Error. Called with mu_ held.
base::Result<Manifest> Checker::fetchManifest(const base::Context& ctx) {
  HTTPRequest req;
  req.method = "GET";
  req.url = endpoint_;
  req.headers = {{"User-Agent", "tarnel-backup-updatecheck"}, {"Accept", "application/json"}};
  if (!client_) return base::Errorf("create request: %w", base::Error("no HTTP client"));
  auto resp = client_->Do(ctx, req, kMaxManifestBytes);
  if (!resp.ok()) return base::Errorf("request manifest: %w", resp.error());
  if (resp->status != 200) return base::Errorf("manifest status %d", resp->status);
  std::string_view body = resp->body;
  // The client was already given this limit; the cut also bounds a client that returns more. A
  // manifest cut in the middle then fails to decode.
  if (body.size() > kMaxManifestBytes) body = body.substr(0, kMaxManifestBytes);
  auto m = ManifestFromJson(body);
  if (!m.ok()) return base::Errorf("decode manifest: %w", m.error());
  // Refused here so that Status does not cache an answer without a version.
  if (base::TrimSpace(m->Version).empty()) return base::Error("manifest has no version");
  return m;
}

// Serves the cache while it is fresh, otherwise fetches, and falls back to the cached answer when
// the fetch fails. The lock is held throughout, so callers arriving during a fetch wait and can
// then use its result. Types are written updatecheck::Status because the bare name means this
// method inside the class.
Status Checker::Status(const base::Context& ctx, const std::string& current, bool force) {
  std::lock_guard<std::mutex> lk(mu_);
  const base::Time now = clock_->Now();
  // An age equal to ttl_ counts as expired. force skips only this check, not the fallback below.
  if (!force && cached_ && now.Sub(fetched_) < ttl_) {
    updatecheck::Status s = *cached_;
    // Only Current follows the caller; HasUpdate stays as evaluated at the fetch.
    s.Current = current;
    return s;
  }
  base::Result<Manifest> m =
      endpoint_.empty()
          ? base::Result<Manifest>(base::Error("no update information available: no update endpoint configured"))
          : fetchManifest(ctx);
  if (!m.ok()) {
    // The older answer is returned with its own CheckedAt and no Error. fetched_ is left alone, so
    // the next call tries the network again.
    if (cached_) {
      updatecheck::Status s = *cached_;
      s.Current = current;
      return s;
    }
    updatecheck::Status s;
    s.Current = current;
    s.CheckedAt = now.Unix();
    s.Error = m.error().message();
    return s;
  }
  updatecheck::Status s = Evaluate(current, *m, now);
  // Only a successful fetch gets here, so a cached answer has an empty Error.
  cached_ = s;
  fetched_ = now;
  return s;
}

std::shared_ptr<HTTPClient> NewCurlClient(base::Duration timeout) {
  httpclient::Options o;
  o.timeout = timeout;
  o.followRedirects = true;
  return httpclient::New(o);
}

std::shared_ptr<Checker> NewChecker(std::shared_ptr<base::Clock> clock) {
  std::string endpoint = TARNEL_UPDATE_MANIFEST_URL;
  // A variable set to the empty string counts as unset. It is read once here; later changes do not
  // reach a checker already built.
  if (const char* env = std::getenv("TARNEL_UPDATE_ENDPOINT"); env != nullptr && env[0] != '\0') endpoint = env;
  return std::make_shared<Checker>(std::move(endpoint), NewCurlClient(std::chrono::seconds(5)), std::chrono::hours(6),
                                   std::move(clock));
}

}  // namespace tarnel::updatecheck
