// Fuzz target: the OAuth2 providers' answers as the backends and the
// authorisation flows read them. The first byte picks the reader: a page of
// a Dropbox, Google Drive or OneDrive folder listing, the device code
// answer or the token answer of a flow; the rest is the body. A listing
// page reads exactly when it parses (Dropbox: as an object), lists one
// entry for each of its entries and names every object below the prefix;
// a device code answer's times are within their bounds; a token that reads has an
// access token and writes a form that reads to the same token.
#include <cstddef>
#include <cstdint>
#include <string>

#include "pkg/base/testing/fuzz.h"
#include "pkg/infra/cloud/dropbox.h"
#include "pkg/infra/cloud/gdrive.h"
#include "pkg/infra/cloud/oauth2_flows.h"
#include "pkg/infra/cloud/onedrive.h"

namespace {

using namespace tarnel;
using base::fuzz::Check;

constexpr char kFuzzPrefix[] = "qz/aa/";

// The number of elements of the member `key` (matched as the readers match
// members, in any letter case) when it is an array (objects only when
// `objects`), or 0.
size_t arrayCount(const std::optional<base::Json>& j, const char* key, bool objects) {
  if (!j || !j->is_object()) return 0;
  const base::Json* list = base::JsonFind(*j, key);
  if (list == nullptr || !list->is_array()) return 0;
  size_t n = 0;
  for (const auto& e : *list) n += (!objects || e.is_object()) ? 1 : 0;
  return n;
}

bool underPrefix(const std::string& key) { return key.rfind(kFuzzPrefix, 0) == 0; }

void fuzzDropbox(const std::string& body, const std::optional<base::Json>& j) {
  auto page = cloud::parseDropboxListPage(body);
  Check(page.ok() == (j && j->is_object()), "a Dropbox page reads exactly when it is an object");
  if (!page.ok()) return;
  Check(page->Entries.size() == arrayCount(j, "entries", false), "a Dropbox page lists each entry once");
}

void fuzzDrive(const std::string& body, const std::optional<base::Json>& j) {
  auto page = cloud::parseDriveListPage(body, kFuzzPrefix);
  Check(page.ok() == j.has_value(), "a Drive page reads exactly when it parses");
  if (!page.ok()) return;
  Check(page->Files.size() + page->Folders.size() == arrayCount(j, "files", false),
        "a Drive page lists each file or folder once");
  for (const auto& f : page->Files) Check(underPrefix(f.Key), "a Drive file is named below the prefix");
  for (const auto& [id, p] : page->Folders) {
    Check(underPrefix(p) && p.back() == '/', "a Drive folder is a prefix below the prefix");
  }
}

void fuzzGraph(const std::string& body, const std::optional<base::Json>& j) {
  auto page = cloud::parseGraphListPage(body, kFuzzPrefix);
  Check(page.ok() == j.has_value(), "a OneDrive page reads exactly when it parses");
  if (!page.ok()) return;
  Check(page->Items.size() == arrayCount(j, "value", true), "a OneDrive page lists each item once");
  Check(page->Folders.size() <= page->Items.size(), "a OneDrive folder is one of the items");
  for (const auto& o : page->Items) Check(underPrefix(o.Key), "a OneDrive item is named below the prefix");
  for (const auto& f : page->Folders) Check(underPrefix(f) && f.back() == '/', "a OneDrive folder ends in /");
}

void fuzzDeviceCode(const std::string& body, const std::optional<base::Json>& j) {
  auto d = cloud::decodeDeviceCode(body);
  if (!d.ok()) return;
  Check(j && j->is_object(), "a device code answer that reads is an object");
  Check(d->ExpiresIn >= 0 && d->ExpiresIn <= cloud::kMaxDeviceCodeSeconds && d->Interval >= 0 &&
            d->Interval <= cloud::kMaxDeviceCodeSeconds,
        "a device code answer's times are within their bounds");
}

void fuzzFlowToken(const std::string& body) {
  const base::Time now = base::Time::FromUnix(1797479523);
  auto t = cloud::decodeFlowToken(body, now);
  if (!t.ok()) return;
  Check(!t->AccessToken.empty(), "a flow's token has an access token");
  (void)t->IsExpired(now);
  (void)t->ExpiresAt();
  const std::string once = base::JsonEncode(ToJson(*t));
  auto back = cloud::decodeFlowToken(once, now);
  Check(back.ok(), "a written flow token reads");
  Check(base::JsonEncode(ToJson(*back)) == once, "a flow token keeps its value through writing");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string body(base::fuzz::Text(data + 1, size - 1));
  const auto j = base::fuzz::ParseJson(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: fuzzDropbox(body, j); break;
    case 1: fuzzDrive(body, j); break;
    case 2: fuzzGraph(body, j); break;
    case 3: fuzzDeviceCode(body, j); break;
    default: fuzzFlowToken(body); break;
  }
  return 0;
}
