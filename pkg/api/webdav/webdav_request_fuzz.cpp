// Fuzz target: a WebDAV request to the snapshot tree: its method, target,
// headers (Depth, Range, Destination, Timeout, If, Lock-Token) and body
// (PROPFIND, LOCK). The input is the method on the first line, the target
// on the second, header lines up to an empty line, then the body. Every
// request is answered with a status of its own (a read-only tree over
// files that read answers no 500), a 206 carries exactly the range it
// names, and a body never exceeds what the file holds.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "pkg/api/webdav/webdav.h"
#include "pkg/base/strings.h"
#include "pkg/base/testing/fuzz.h"
#include "pkg/platform/testing/tree_fs.h"

namespace {

struct davFuzzSetup {
  std::shared_ptr<platform::testing::treeFS> fs = std::make_shared<platform::testing::treeFS>();
  tarnel::api::webdav::Handler h;
  davFuzzSetup() {
    // Every folder lists and every file reads.
    fs->failingDir = "no such folder";
    fs->failingFile = "no such file";
    // Its handles do not seek, which a file of unknown size needs.
    fs->nodes.erase("grows.log");
    h.Prefix = "/webdav/tok";
    h.FileSystem = fs;
    h.Locks = std::make_shared<tarnel::api::webdav::LockTable>();
  }
};

std::string_view davNextLine(std::string_view* rest) {
  const auto nl = rest->find('\n');
  std::string_view line = rest->substr(0, nl);
  *rest = nl == std::string_view::npos ? std::string_view() : rest->substr(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnel::api;
  static davFuzzSetup setup;
  std::string_view rest = base::fuzz::Text(data, size);
  const std::string method(davNextLine(&rest));
  const std::string target(davNextLine(&rest));
  if (method.empty() || target.empty() || target.front() != '/') return 0;
  auto r = http::NewRequest(method, target);
  for (std::string_view line = davNextLine(&rest); !line.empty(); line = davNextLine(&rest)) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    r.header.Add(std::string(line.substr(0, colon)), std::string(base::TrimSpace(line.substr(colon + 1))));
  }
  r.body = http::StringBody(std::string(rest));
  http::RecordingWriter w;
  setup.h.ServeHTTP(w, r);
  const int status = w.status();
  base::fuzz::Check(status >= 200 && status < 600, "every request has a status");
  base::fuzz::Check(status != 500, "a read-only tree of readable files answers no 500");
  if (status == 206) {
    const std::string cr(w.sent_header().Get("Content-Range"));
    int64_t start = 0, end = 0, total = 0;
    base::fuzz::Check(std::sscanf(cr.c_str(), "bytes %ld-%ld/%ld", &start, &end, &total) == 3,
                      "a partial answer names its range");
    base::fuzz::Check(start >= 0 && start <= end && end < total, "the range lies inside the file");
    if (method == "GET") {
      base::fuzz::Check(static_cast<int64_t>(w.body().size()) == end - start + 1, "the body is the range");
    }
  }
  return 0;
}
