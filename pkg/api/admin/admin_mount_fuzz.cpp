// Fuzz target: the bodies of the administration's mount actions (POST
// /api/v1/mount/mount, /unmount and /open), the first byte picking the
// action. A body the checks refuse answers 400; the mount actions reach no
// service here and answer 503 once their body reads; the desktop opener is
// reached only with an absolute, normalised folder outside the blocked
// system folders.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "pkg/api/admin/admin_endpoints.h"
#include "pkg/api/request_helpers.h"
#include "pkg/base/testing/fuzz.h"

namespace {

using namespace tarnel;
using base::fuzz::Check;

int adminMountOpened = 0;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static api::AdminEndpoints ep(api::AdminDeps{
      .openFolder =
          [](const std::string& path) {
            ++adminMountOpened;
            Check(api::isAbsoluteFsPath(path), "the opener gets an absolute path");
            Check(api::normalizePathForBlocklist(path) == path, "the opener gets a normalised path");
            Check(!api::isBlockedFsPath(path), "the opener never gets a blocked system folder");
            std::error_code ec;
            Check(std::filesystem::is_directory(path, ec), "the opener gets a folder");
            return base::OkStatus();
          },
      .hasDisplay = [] { return true; },
  });
  if (size == 0) return 0;
  static const char* const kActions[] = {"mount", "unmount", "open"};
  const std::string action = kActions[data[0] % 3];
  auto r = api::http::NewRequest("POST", "/api/v1/mount/" + action, std::string(base::fuzz::Text(data + 1, size - 1)));
  api::http::RecordingWriter w;
  const int before = adminMountOpened;
  ep.handleMount(w, r);
  const int status = w.status();
  if (action == "open") {
    Check(status == 200 || status == 400, "opening answers 200 or 400");
    Check((status == 200) == (adminMountOpened == before + 1), "the opener is reached exactly on success");
  } else {
    Check(status == 400 || status == 503, "a mount action without the service answers 400 or 503");
  }
  Check(base::JsonParse(w.body()).ok(), "the answer is JSON");
  return 0;
}
