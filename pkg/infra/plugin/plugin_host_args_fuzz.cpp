// Fuzz target: the arguments a JavaScript plugin hands to the host
// functions. The input is a script, run on a sandbox heap of the runner's
// kind (a cap on its memory, stopped when it runs too long); its value is
// exported as the host functions export their arguments and mapped to the
// request of an HTTP call and of a command. Export ends (an error for a
// value it cannot take) within the export's limits, and the mapping keeps
// to its rules: a key counts only with the expected type, a timeout is a
// whole number of seconds or none.
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "duktape.h"
#include "pkg/base/testing/fuzz.h"
#include "pkg/infra/plugin/duktape/duk_heap_guard.h"
#include "pkg/infra/plugin/js_plugin_internal.h"

namespace {

using namespace tarnel;
using base::fuzz::Check;

// Stops the heap of the running input once it has run for 200 ms.
class hostArgsWatchdog {
 public:
  hostArgsWatchdog() {
    std::thread([this] {
      std::unique_lock l(mu_);
      for (;;) {
        if (current_ == nullptr) {
          cv_.wait(l);
          continue;
        }
        cv_.wait_until(l, deadline_);
        if (current_ != nullptr && std::chrono::steady_clock::now() >= deadline_) {
          current_->stop = true;
          current_ = nullptr;
        }
      }
    }).detach();
  }
  void arm(plugin::DukHeapGuard* g) {
    std::lock_guard l(mu_);
    current_ = g;
    deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    cv_.notify_one();
  }
  void disarm() {
    std::lock_guard l(mu_);
    current_ = nullptr;
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  plugin::DukHeapGuard* current_ = nullptr;
  std::chrono::steady_clock::time_point deadline_;
};

struct exportCall {
  base::Json value;
};

duk_ret_t exportTop(duk_context* dc, void* udata) {
  static_cast<exportCall*>(udata)->value = plugin::jsExportValue(dc, 0);
  return 0;
}

// The timeout the mapping must give for the exported member.
int64_t expectedTimeout(const base::Json& m) {
  auto it = m.find("timeout");
  if (it == m.end() || !it->is_number()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  const double d = it->get<double>();
  if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return 0;
  return static_cast<int64_t>(std::trunc(d));
}

void checkMapping(const base::Json& v) {
  if (!v.is_object()) return;
  const auto http = plugin::mapToHTTPRequest(v);
  const auto cmd = plugin::mapToCommandRequest(v);
  Check(http.Timeout == expectedTimeout(v) && cmd.Timeout == expectedTimeout(v),
        "a timeout is the number's whole seconds, or none");
  size_t args = 0;
  if (auto it = v.find("args"); it != v.end() && it->is_array()) {
    for (const auto& a : *it) args += a.is_string() ? 1 : 0;
  }
  Check(cmd.Args.size() == args, "a command takes exactly the string arguments");
  size_t headers = 0;
  if (auto it = v.find("headers"); it != v.end() && it->is_object()) {
    for (const auto& [k, h] : it->items()) headers += h.is_string() ? 1 : 0;
  }
  Check(http.Headers.size() == headers, "a request takes exactly the string headers");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Never destroyed: its task waits on it until the process ends.
  static hostArgsWatchdog& watchdog = *new hostArgsWatchdog;
  plugin::DukHeapGuard guard;
  guard.cap = size_t(32) << 20;
  duk_context* dc = plugin::jsNewSandboxHeap(&guard);
  Check(dc != nullptr, "a sandbox heap is made");
  watchdog.arm(&guard);
  bool fatal = false;
  try {
    if (duk_peval_lstring(dc, reinterpret_cast<const char*>(data), size) == 0) {
      exportCall call;
      if (duk_safe_call(dc, exportTop, &call, 1, 1) == DUK_EXEC_SUCCESS) checkMapping(call.value);
    }
  } catch (const std::exception&) {
    // The interpreter's fatal error: the heap may no longer be touched.
    fatal = true;
  }
  watchdog.disarm();
  if (!fatal) duk_destroy_heap(dc);
  return 0;
}
