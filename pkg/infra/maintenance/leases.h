// Repository leases: what keeps a collection on one computer from deleting
// what a backup on another computer (or another process) into the same
// repository folder has just written or deduplicated against. The operation
// locks live in one process and the maintenance lock holds only
// collections apart; a lease is a file every holder writes into the
// repository itself:
//
//   <repo>/.tarnel-backup/leases/<device id>-<16 random hex>.json
//   {"device_id","hostname","pid","op","started_at","expires_at","boot"}
//   (times RFC 3339, UTC; "boot" is the writer's boot identity)
//
// written atomically, renewed every 10 minutes to expire 30 minutes ahead
// and removed on release. Each side writes its own lease before it reads
// the others', so two that start together cannot both miss each other.
//
// A lease is live while expires_at is later than now minus 5 minutes of
// clock skew. An expiry further ahead than the lifetime plus the skew (a
// writer whose clock runs ahead) counts as expiring the lifetime plus the
// skew after this process first saw that expiry, and is logged as
// suspicious: a lease that is still renewed changes its expiry and stays
// live, one left behind ends. A lease that cannot be read or parsed, or a
// file larger than 64 KiB (never read), is live. A lease is this
// installation's own crashed one, and expired, only when its device id,
// host name and boot identity (boot id and PID namespace) are all this
// process's and its pid runs no process here; a lease of this device id
// written anywhere else (a copied data folder, a cloned system, another
// PID namespace) is another machine's and lives until it expires.
//
// The files are reached through LeaseFiles, four file operations, so that a
// repository on another kind of store can keep leases too.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/bytes.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/task.h"
#include "pkg/base/time.h"
#include "pkg/domain/cloud/backend.h"

namespace tarnel::maintenance {

inline constexpr base::Duration kLeaseLifetime = std::chrono::minutes(30);
inline constexpr base::Duration kLeaseRenewInterval = std::chrono::minutes(10);
inline constexpr base::Duration kLeaseClockSkew = std::chrono::minutes(5);
inline constexpr base::Duration kLeaseWaitInterval = std::chrono::seconds(30);
// A backup lease expired less than this long ago may still be writing.
inline constexpr base::Duration kLeaseRecentExpiry = std::chrono::hours(24);
// The longest a holder waits for another's lease to end: a lease written
// now ends within this time, unless it is renewed.
inline constexpr base::Duration kLeaseWaitLimit = kLeaseLifetime + kLeaseClockSkew;
// A lease file larger than this is unreadable, and is not read.
inline constexpr int64_t kMaxLeaseFileSize = 64 * 1024;

struct Lease {
  std::string DeviceID;
  std::string Hostname;
  int64_t Pid = 0;
  std::string Op;  // "backup" or "gc"
  base::Time StartedAt;
  base::Time ExpiresAt;
  std::string Boot;  // the writer's boot identity; "" when unknown
  bool operator==(const Lease&) const = default;
};

std::string EncodeLease(const Lease& l);
base::Result<Lease> DecodeLease(std::string_view text);

// The lease folder of one repository. Names are file names inside it.
class LeaseFiles {
 public:
  virtual ~LeaseFiles() = default;
  // Replaces the whole file atomically.
  virtual base::Status Write(const std::string& name, base::ByteView data) = 0;
  // A file larger than kMaxLeaseFileSize, or not a regular file, fails
  // without being read.
  virtual base::Result<base::Bytes> Read(const std::string& name) = 0;
  // The names of the folder's ".json" files; a missing folder is empty.
  virtual base::Result<std::vector<std::string>> List() = 0;
  // A missing file is no error.
  virtual base::Status Remove(const std::string& name) = 0;
};

// <repo>/.tarnel-backup/leases; files 0600, the leases folder 0700 (the
// meta folder above it is made 0755 when missing and otherwise left as it
// is).
std::shared_ptr<LeaseFiles> NewLocalLeaseFiles(const std::string& repoPath);

// The lease folder of a repository on a cloud backend: the objects
// <meta folder>/leases/<name> below the backend's base path. The backend
// is shared; the caller closes it after the last use.
std::string BackendLeaseFolderKey();
std::shared_ptr<LeaseFiles> NewBackendLeaseFiles(std::shared_ptr<cloud::Backend> backend);

// Whether a process with this id runs here.
using PidRunning = std::function<bool(int64_t pid)>;

// Who this process is.
struct LeaseIdentity {
  std::string DeviceID;
  std::string Hostname;
  int64_t Pid = 0;
  std::string Boot;  // platform::BootIdentity(); "" when unknown
};

// This process: the device id and host name given, its pid and boot
// identity.
LeaseIdentity SelfLeaseIdentity(const std::string& deviceID, const std::string& hostname);

// One lease held by this process.
class HeldLease {
 public:
  // Writes a new lease for `op`; a lease that cannot be written fails with
  // that error and nothing is held.
  static base::Result<std::unique_ptr<HeldLease>> Take(std::shared_ptr<LeaseFiles> files, const LeaseIdentity& self,
                                                       const std::string& op, std::shared_ptr<base::Clock> clock);
  ~HeldLease();
  // Moves the expiry to 30 minutes from now.
  base::Status Renew();
  // Renews every 10 minutes until ctx ends.
  void RenewUntil(const base::Context& ctx);
  // Removes the file; later calls do nothing.
  base::Status Release();
  const std::string& name() const { return name_; }

 private:
  HeldLease(std::shared_ptr<LeaseFiles> files, std::string name, Lease lease, std::shared_ptr<base::Clock> clock);
  std::shared_ptr<LeaseFiles> files_;
  std::string name_;
  std::shared_ptr<base::Clock> clock_;
  std::mutex mu_;
  Lease lease_;
  bool released_ = false;
};

// A lease renewed by a task of its own until Release or destruction, which
// stops the renewal and removes the file.
class RenewedLease {
 public:
  static base::Result<std::unique_ptr<RenewedLease>> Take(const base::Context& ctx, std::shared_ptr<LeaseFiles> files,
                                                          const LeaseIdentity& self, const std::string& op,
                                                          std::shared_ptr<base::Clock> clock);
  ~RenewedLease() { (void)Release(); }
  // Stops the renewal and removes the file: the removal's error; later
  // calls do nothing and succeed.
  base::Status Release();
  const std::string& name() const { return name_; }

 private:
  RenewedLease() = default;
  std::unique_ptr<HeldLease> lease_;
  std::string name_;
  base::WaitGroup renewing_;
  base::CancelFunc stop_;
  std::mutex mu_;  // one Release at a time
};

// The leases of a folder as another holder sees them.
struct LeaseCheck {
  std::shared_ptr<LeaseFiles> files;
  std::string repoPath;  // for messages
  LeaseIdentity self;    // leases of this holder are passed over
  std::string ownName;   // this holder's lease file
  std::shared_ptr<base::Clock> clock;
  PidRunning pidRunning;  // the process table when null
};

// Refuses while a live lease of `op` of another holder exists: "repository
// %s in use: %s lease of %s (%s) until %s" (path, op, device, host,
// expiry as it counts), or "repository %s in use: unreadable lease %s"
// (the file). A folder that cannot be listed fails with that error.
base::Status RefuseWhileLive(const LeaseCheck& check, const std::string& op);
// Called while a wait goes on, with the refusal's text, at its start and
// after each look that still finds a live lease.
using LeaseWaiting = std::function<void(const std::string& refusal)>;
// Waits, looking again every 30 s, while a live lease of `op` of another
// holder exists; the context's error when it ends first. A wait that lasts
// kLeaseWaitLimit ends with the refusal of the lease still live.
base::Status WaitWhileLive(const base::Context& ctx, const LeaseCheck& check, const std::string& op,
                           const LeaseWaiting& waiting = nullptr);
// The host names other than this holder's that leases of this holder's
// device id carry, sorted, without repeats: another machine running with
// the same device id (a copied data folder, a cloned system). Leases that
// cannot be read are passed over here; RefuseWhileLive refuses on them.
base::Result<std::vector<std::string>> OtherHostsOfOwnDevice(const LeaseCheck& check);
// The earliest start among the leases of `op` of other holders that expired
// less than 24 hours ago; nothing when there is none.
base::Result<std::optional<base::Time>> RecentlyExpiredStart(const LeaseCheck& check, const std::string& op);

}  // namespace tarnel::maintenance
