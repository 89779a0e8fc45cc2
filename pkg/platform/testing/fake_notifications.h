// A private D-Bus session bus (a real dbus-daemon in a temporary folder)
// with a stand-in org.freedesktop.Notifications server on it that records
// every Notify call and answers GetCapabilities with the capabilities it was
// given. Tests only; header-only; links libsystemd.
#pragma once

#include <signal.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/testing/testing.h"
#include "pkg/platform/process.h"

namespace platform::testing {

// One recorded Notify call.
struct NotifyCall {
  // The actions and hints of a call are read past and not kept.
  std::string appName;
  uint32_t replacesID = 0;
  std::string icon, summary, body;
  int32_t expire = 0;
};

// dbus-daemon --session on a socket of its own, ended with the object.
class PrivateSessionBus {
 public:
  // Returns only once the daemon has printed its address, so clients can connect right away.
  // Failure to start, or to print anything, throws.
  PrivateSessionBus() : dir_("tarnel-dbus") {
    SpawnOptions o;
    o.path = "/usr/bin/dbus-daemon";
    o.argv = {o.path,
              "--session",
              "--nofork",
              "--nopidfile",
              "--address=unix:path=" + (dir_.path() / "bus").string(),
              "--print-address=1"};
    o.env = {"PATH=/usr/bin:/bin"};
    o.pipe_stdout = true;
    auto child = Spawn(o);
    if (!child.ok()) throw std::runtime_error("dbus-daemon: " + child.error().message());
    child_ = std::move(*child);
    // The daemon prints its address once it listens.
    const int fd = child_->TakeStdout();
    char buf[512];
    std::string line;
    // One read may bring only part of the line, so reading goes on until the newline, or until the
    // daemon closes its output.
    while (line.find('\n') == std::string::npos) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (line.empty()) throw std::runtime_error("dbus-daemon printed no address");
    address_ = line.substr(0, line.find('\n'));
  }
  // The daemon is stopped and reaped here, before the members are destroyed, so it is gone by the
  // time dir_ goes away.
  ~PrivateSessionBus() {
    (void)child_->Signal(SIGTERM);
    (void)child_->Wait();
  }
  const std::string& address() const { return address_; }

 private:
  base::testing::TempDir dir_;
  std::unique_ptr<ChildProcess> child_;
  std::string address_;
};

// The stand-in notification server; it owns the well-known name while alive.
class FakeNotificationServer {
 public:
  // The object is added before the name is requested, so nobody can find the name without its
  // methods. The request waits for the bus's answer, so the name is owned when the constructor
  // returns.
  FakeNotificationServer(const std::string& address, std::vector<std::string> capabilities)
      : caps_(std::move(capabilities)) {
    check(sd_bus_new(&bus_), "new");
    check(sd_bus_set_address(bus_, address.c_str()), "address");
    // Makes the connection introduce itself to the bus daemon, which a connection set up from a
    // plain address does not do by itself.
    check(sd_bus_set_bus_client(bus_, 1), "client");
    check(sd_bus_start(bus_), "start");
    check(sd_bus_add_object_vtable(bus_, &slot_, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                   vtable(), this),
          "vtable");
    check(sd_bus_request_name(bus_, "org.freedesktop.Notifications", 0), "name");
    // From here until the join in the destructor only this thread uses bus_, because an sd-bus
    // connection must not be used from two threads at once.
    thread_ = std::thread([this] { serve(); });
  }
  // The vtable registration and the thread both hold this, so the object must not be copied.
  FakeNotificationServer(const FakeNotificationServer&) = delete;
  FakeNotificationServer& operator=(const FakeNotificationServer&) = delete;
  ~FakeNotificationServer() {
    // serve sees the flag after at most about 50 ms when idle. The join must come before the slot
    // and the bus are released, as the thread still uses them.
    stop_ = true;
    thread_.join();
    sd_bus_slot_unref(slot_);
    sd_bus_flush_close_unref(bus_);
  }
  std::vector<NotifyCall> calls() {
    // onNotify appends on the serving thread, so the caller gets a copy made under the lock.
    std::lock_guard<std::mutex> lk(mu_);
    return calls_;
  }
  // Answers Notify with a D-Bus error from now on.
  void failNotify() { fail_ = true; }

 private:
  static void check(int r, const char* what) {
    if (r < 0) throw std::runtime_error(std::string("fake notification server: ") + what);
  }
  static const sd_bus_vtable* vtable() {
    // Static because sd-bus keeps using the table after registration. The Notify signature reads:
    // name, replaced id, icon, summary, body, actions (as), hints (a{sv}), timeout.
    static const sd_bus_vtable v[] = {
        SD_BUS_VTABLE_START(0), SD_BUS_METHOD("GetCapabilities", "", "as", onCapabilities, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", onNotify, SD_BUS_VTABLE_UNPRIVILEGED), SD_BUS_VTABLE_END};
    return v;
  }
  static int onCapabilities(sd_bus_message* m, void* user, sd_bus_error*) {
    auto* self = static_cast<FakeNotificationServer*>(user);
    sd_bus_message* reply = nullptr;
    sd_bus_message_new_method_return(m, &reply);
    sd_bus_message_open_container(reply, 'a', "s");
    for (const auto& c : self->caps_) sd_bus_message_append(reply, "s", c.c_str());
    sd_bus_message_close_container(reply);
    const int r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }
  static int onNotify(sd_bus_message* m, void* user, sd_bus_error* err) {
    auto* self = static_cast<FakeNotificationServer*>(user);
    // sd_bus_error_set returns a negative number, which makes sd-bus send err as the reply. The
    // refused call is not recorded.
    if (self->fail_) return sd_bus_error_set(err, "org.example.Refused", "notices are off");
    NotifyCall c;
    const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    // The strings read here point into the message, so they are copied into c before the handler
    // returns.
    sd_bus_message_read(m, "susss", &app, &c.replacesID, &icon, &summary, &body);
    c.appName = app ? app : "";
    c.icon = icon ? icon : "";
    c.summary = summary ? summary : "";
    c.body = body ? body : "";
    // Arguments can only be read in order, so both containers must be skipped to reach the
    // timeout.
    sd_bus_message_skip(m, "as");
    sd_bus_message_skip(m, "a{sv}");
    sd_bus_message_read(m, "i", &c.expire);
    {
      std::lock_guard<std::mutex> lk(self->mu_);
      self->calls_.push_back(c);
    }
    // Ids are the count of calls so far: 1, 2, 3. Reading the size without the lock works because
    // only this thread changes the list.
    return sd_bus_reply_method_return(m, "u", static_cast<uint32_t>(self->calls_.size()));
  }
  void serve() {
    while (!stop_) {
      const int r = sd_bus_process(bus_, nullptr);
      if (r < 0) return;
      // A positive result means something was handled and more may be queued, so waiting starts
      // only at 0. The wait is given in microseconds, 50 ms here, and bounds how long a stop goes
      // unnoticed.
      if (r > 0) continue;
      sd_bus_wait(bus_, 50 * 1000);
    }
  }

  std::vector<std::string> caps_;
  sd_bus* bus_ = nullptr;
  sd_bus_slot* slot_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<bool> fail_{false};
  std::mutex mu_;
  std::vector<NotifyCall> calls_;
  std::thread thread_;
};

}  // namespace platform::testing
