// UDP discovery of servers on one IPv4 network. Each server listens on one
// UDP port (9278), announces itself by broadcast every Interval, answers
// broadcast queries by unicast from the listening port, and reports every
// announcement or answer it hears through OnPeer. Query broadcasts one
// question and collects the answers for a while. Nothing is remembered:
// what is heard is reported and forgotten.
//
// A datagram is one JSON object (Announcement) of at most 4096 bytes. Only
// datagrams from this machine's own subnets (or its own addresses) are read
// at all: discovery is for the LAN, and a server reachable from elsewhere
// must not tell strangers who it is.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json_fwd.h"
#include "pkg/base/task.h"
#include "pkg/base/time.h"

namespace tarnel::lan {

inline constexpr int kDefaultPort = 9278;
inline constexpr size_t kMaxDatagram = 4096;

// One discovery datagram.
struct Announcement {
  std::string Magic;
  std::string Kind;  // "announce", "discover" or "response"
  std::string Name;
  int64_t Port = 0;  // the sender's TCP service port
  std::string DeviceID;
  std::vector<std::string> IPs;  // left out of the datagram when empty
};

// A remote server as heard.
struct Peer {
  std::string DeviceID;            // may be empty
  std::string Name;                // never empty
  std::vector<std::string> Hosts;  // best first, at least one
  int64_t Port = 0;                // above 0
  // host:port ([host]:port for IPv6); "" without hosts or port.
  std::string Addr() const;
};

struct Config {
  std::string Magic;  // required
  int Port = 0;       // UDP port; 0 means 9278
  int64_t ServicePort = 0;
  std::string Name;
  std::string DeviceID;  // also drops this machine's own datagrams
  // Between announcements; 0 means 10 s; negative switches them off.
  base::Duration Interval{0};
  std::function<void(const Peer&)> OnPeer;       // may be empty
  std::function<void(const std::string&)> Logf;  // diagnostics; may be empty
};

// The datagram's JSON text, keys in the wire order.
std::string EncodeAnnouncement(const Announcement& a);
// The datagram of bytes when it parses as one object with the given magic
// and a kind; nullopt otherwise.
std::optional<Announcement> DecodeAnnouncement(std::string_view bytes, const std::string& magic);

class Discovery {
 public:
  explicit Discovery(Config cfg);
  ~Discovery();
  Discovery(const Discovery&) = delete;
  Discovery& operator=(const Discovery&) = delete;

  // Opens the listener and starts the listener and announcer tasks; a
  // started Discovery is left as it is.
  base::Status Start(const base::Context& ctx);
  // Stops both tasks, closes the listener and waits for the tasks.
  void Stop();
  int Port() const;
  // Sends one announcement now, to every broadcast target.
  void Announce();
  // Broadcasts one "discover" and collects the responses until timeout (2 s
  // when 0 or less) or the context's deadline.
  base::Result<std::vector<Peer>> Query(const base::Context& ctx, base::Duration timeout);

 private:
  void readLoop(int sock, int wake);
  void announceLoop(const base::Context& ctx, base::Duration interval);
  void reply(int sock, const void* to, size_t toLen);
  void logf(const std::string& msg) const;
  Announcement own(std::string kind, bool withIPs) const;
  std::optional<Peer> peerFrom(const std::string& source, const Announcement& a) const;

  const Config cfg_;
  std::mutex mu_;
  int sock_ = -1;
  int wake_ = -1;  // eventfd that ends the listener's wait
  std::function<void()> cancel_;
  base::WaitGroup tasks_;
};

// Merges b into a: b's missing hosts appended, port and name where a has none.
void MergePeer(Peer& a, const Peer& b);

}  // namespace tarnel::lan
