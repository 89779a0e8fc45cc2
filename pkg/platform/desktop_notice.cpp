// Desktop notices through sd-bus of libsystemd.
#include "pkg/platform/desktop_notice.h"

#include <systemd/sd-bus.h>

#include <cstring>
#include <memory>

#include "pkg/base/format.h"

namespace platform {

namespace {

constexpr const char* kDest = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kIface = "org.freedesktop.Notifications";

struct busCloser {
  // Flushes queued messages before closing, so nothing already sent to the queue is dropped.
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
using busPtr = std::unique_ptr<sd_bus, busCloser>;

struct messageCloser {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using messagePtr = std::unique_ptr<sd_bus_message, messageCloser>;

// Prefers the D-Bus error's name and text, and otherwise reads r as a negative errno: -2 is looked
// up as 2. The text is copied, so callers may free err afterwards, and must not do so before.
base::Error failure(std::string_view what, int r, const sd_bus_error* err = nullptr) {
  std::string reason(what);
  if (err != nullptr && sd_bus_error_is_set(err)) {
    reason += ": ";
    reason += err->name != nullptr ? err->name : "";
    if (err->message != nullptr) {
      reason += ": ";
      reason += err->message;
    }
  } else {
    reason += ": ";
    reason += std::strerror(r < 0 ? -r : r);
  }
  return base::Error("desktop notification: " + reason);
}

base::Result<busPtr> openBus(const DesktopBus& o) {
  sd_bus* raw = nullptr;
  int r = 0;
  if (o.address.empty()) {
    r = sd_bus_open_user(&raw);
    if (r < 0) return failure("open session bus", r);
    // Ownership passes to busPtr as soon as the bus exists, so on the address path below each
    // early return releases it.
    busPtr b(raw);
    return b;
  }
  r = sd_bus_new(&raw);
  if (r < 0) return failure("open bus", r);
  busPtr b(raw);
  if ((r = sd_bus_set_address(raw, o.address.c_str())) < 0) return failure("bus address", r);
  // Declares the peer a message bus, so that sd-bus performs the Hello handshake. This and the
  // address must be set before sd_bus_start.
  if ((r = sd_bus_set_bus_client(raw, 1)) < 0) return failure("open bus", r);
  if ((r = sd_bus_start(raw)) < 0) return failure("connect bus", r);
  return b;
}

// Whether the server's capabilities name "body-markup".
base::Result<bool> rendersMarkup(sd_bus* bus) {
  sd_bus_error err{};
  sd_bus_message* raw = nullptr;
  int r = sd_bus_call_method(bus, kDest, kPath, kIface, "GetCapabilities", &err, &raw, "");
  // Takes over the reply before r is checked. On failure raw is still null and nothing is
  // released.
  messagePtr reply(raw);
  if (r < 0) {
    base::Error e = failure("GetCapabilities", r, &err);
    sd_bus_error_free(&err);
    return e;
  }
  char** caps = nullptr;
  // The array and its strings belong to the caller after this call, so both are freed here.
  r = sd_bus_message_read_strv(raw, &caps);
  if (r < 0) return failure("GetCapabilities reply", r);
  bool markup = false;
  // The loop does not stop at a match, because it also has to free the remaining strings. An empty
  // list leaves markup false.
  for (char** c = caps; c != nullptr && *c != nullptr; ++c) {
    markup = markup || std::strcmp(*c, "body-markup") == 0;
    std::free(*c);
  }
  std::free(caps);
  return markup;
}

}  // namespace

std::string EscapeNoticeMarkup(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  // A single pass, so the & of an inserted entity is not escaped again: "a<b & c" becomes "a&lt;b
  // &amp; c".
  for (char c : body) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
  return out;
}

base::Status ShowDesktopNotice(const DesktopNotice& notice, const DesktopBus& o) {
  auto bus = openBus(o);
  if (!bus.ok()) return bus.error();
  // The limit applies to each of the two method calls separately, not to their sum, and not to
  // opening the bus. sd-bus counts in microseconds; zero or less leaves its default.
  if (o.timeout.count() > 0) {
    sd_bus_set_method_call_timeout(
        bus->get(), static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(o.timeout).count()));
  }
  auto markup = rendersMarkup(bus->get());
  if (!markup.ok()) return markup.error();
  // A server without markup support would show "&lt;" literally, so it gets the body unchanged.
  const std::string body = *markup ? EscapeNoticeMarkup(notice.body) : notice.body;
  sd_bus_error err{};
  sd_bus_message* raw = nullptr;
  // The arguments must match the signature one for one, as the compiler cannot check them. 0u
  // means that no earlier notice is replaced, the two zeros are the lengths of the empty action
  // and hint arrays, and -1 leaves the display time to the server.
  const int r = sd_bus_call_method(bus->get(), kDest, kPath, kIface, "Notify", &err, &raw, "susssasa{sv}i",
                                   notice.appName.c_str(), 0u, "", notice.summary.c_str(), body.c_str(), 0, 0,
                                   static_cast<int32_t>(-1));
  messagePtr reply(raw);
  if (r < 0) {
    base::Error e = failure("Notify", r, &err);
    sd_bus_error_free(&err);
    return e;
  }
  return base::OkStatus();
}

}  // namespace platform
