// Repository leases: see leases.h.
#include "pkg/infra/maintenance/leases.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>

#include "ombrel-core/fsutil/atomic.h"
#include "ombrel-core/fsutil/os_error.h"
#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/manifest_list.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/domain/retention/retention.h"
#include "pkg/platform/host.h"

namespace tarnel::maintenance {

namespace {

// Lease files in a folder on the local disk. A missing file or folder is an ordinary state here:
// List gives no names, Remove succeeds, and Read passes the error on so that Others can recognise
// a lease released meanwhile.
class localLeaseFiles : public LeaseFiles {
 public:
  explicit localLeaseFiles(std::string meta) : meta_(std::move(meta)), dir_(meta_ + "/leases") {}
  // Only the leases folder is private: other tools, and the restore of a
  // repository another user wrote, rely on the meta folder's own mode.
  base::Status Write(const std::string& name, base::ByteView data) override {
    // The meta folder has to exist first, because the plain mkdir below creates one level only.
    BASE_RETURN_IF_ERROR(ombrel::fsutil::MkdirAll(meta_, 0755));
    // EEXIST is the usual case after the first lease; the mode 0700 applies only when this call
    // creates the folder.
    if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) return ombrel::fsutil::PathError("mkdir", dir_, errno);
    return ombrel::fsutil::WriteFileAtomic(dir_ + "/" + name, data);
  }
  base::Result<base::Bytes> Read(const std::string& name) override {
    return ombrel::fsutil::ReadFile(dir_ + "/" + name, kMaxLeaseFileSize);
  }
  base::Result<std::vector<std::string>> List() override {
    auto entries = ombrel::simple::ReadDirSorted(dir_);
    if (!entries.ok()) {
      // A repository in which no lease was ever written has no folder yet, and that means no
      // holders rather than a failure.
      if (ombrel::fsutil::IsNotExist(entries.error())) return std::vector<std::string>{};
      return base::Errorf("list leases: %w", entries.error());
    }
    std::vector<std::string> out;
    for (const auto& e : *entries) {
      // The length test comes first so that the subtraction cannot wrap around on a short name; it
      // also drops a file called just ".json".
      if (!e.isDir && e.name.size() > 5 && e.name.compare(e.name.size() - 5, 5, ".json") == 0) out.push_back(e.name);
    }
    return out;
  }
  base::Status Remove(const std::string& name) override {
    if (::unlink((dir_ + "/" + name).c_str()) != 0 && errno != ENOENT) {
      return ombrel::fsutil::PathError("remove", dir_ + "/" + name, errno);
    }
    return base::OkStatus();
  }

 private:
  std::string meta_;
  std::string dir_;
};

// Signal 0 delivers nothing and only asks whether the process exists. EPERM means that it does but
// belongs to another user. Zero and negative pids are ruled out first because kill takes them as
// process groups.
bool ProcessRuns(int64_t pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

std::string Stamp(base::Time t) { return t.UTC().FormatRFC3339(); }

// Whether a lease was written on this installation, on this boot and in
// this PID namespace, so that its pid names a process of this table. An
// unknown part never matches.
bool SameBoot(const LeaseIdentity& self, const Lease& l) {
  // Testing this side for empty parts is enough: a lease with an empty device id or boot then
  // fails the comparison as well.
  return !self.DeviceID.empty() && !self.Boot.empty() && l.DeviceID == self.DeviceID && l.Hostname == self.Hostname &&
         l.Boot == self.Boot;
}

// One lease of the folder other than the holder's own, or why it cannot
// be read.
struct seenLease {
  std::string name;
  std::optional<Lease> lease;  // none: unreadable or unparsable
};

// Lists, reads and decodes the folder for all the checks below. A file that fails to read or
// decode stays in the result without a lease, so each caller decides what that means; only a
// failed listing fails the whole call.
base::Result<std::vector<seenLease>> Others(const LeaseCheck& c) {
  std::vector<seenLease> out;
  auto names = c.files->List();
  if (!names.ok()) return names.error();
  for (const auto& n : *names) {
    // Skipped by name before any reading, so the holder's own file cannot block it even when
    // unreadable.
    if (n == c.ownName) continue;
    seenLease s{n, std::nullopt};
    if (auto data = c.files->Read(n); data.ok()) {
      if (auto l = DecodeLease(base::AsString(*data)); l.ok()) s.lease = *l;
    } else if (ombrel::fsutil::IsNotExist(data.error())) {
      continue;  // released meanwhile
    }
    // Other leases of this very process are passed over too, whatever their operation.
    if (s.lease && SameBoot(c.self, *s.lease) && s.lease->Pid == c.self.Pid) continue;
    out.push_back(std::move(s));
  }
  return out;
}

// When this process first saw each far-future expiry, by folder, file and
// expiry; entries are dropped a day after they have ended.
std::mutex sightingsMu;
// The caller must hold sightingsMu for as long as it uses the returned reference.
std::map<std::string, base::Time>& Sightings() {
  static std::map<std::string, base::Time> seen;
  return seen;
}

// The expiry a lease counts with: its own, or, when that lies further
// ahead than a lease is ever written for, the lifetime plus the skew after
// this process first saw it.
base::Time CountedExpiry(const LeaseCheck& c, const seenLease& s, base::Time now) {
  // The caller must have checked that the lease was decoded.
  const Lease& l = *s.lease;
  const base::Time bound = now.Add(kLeaseWaitLimit);
  // At 12:00 the bound is 12:35: an expiry of 12:35 is taken as written, while one of 18:00 first
  // seen now counts as 12:35.
  if (l.ExpiresAt <= bound) return l.ExpiresAt;
  // The expiry is part of the key, so a renewal that moves it starts a new sighting, while an
  // unchanged file keeps its first one.
  const std::string key = c.repoPath + "\n" + s.name + "\n" + Stamp(l.ExpiresAt);
  std::lock_guard lk(sightingsMu);
  auto& seen = Sightings();
  for (auto it = seen.begin(); it != seen.end();) {
    it = it->second.Add(kLeaseWaitLimit + kLeaseRecentExpiry) < now ? seen.erase(it) : std::next(it);
  }
  // emplace leaves an existing entry alone, which keeps the end fixed however often the lease is
  // looked at, and limits the warning to the look that adds the entry.
  auto [it, first] = seen.emplace(key, now);
  if (first) {
    base::Log().Warn("suspicious lease expiry far in the future, counting it as ending sooner",
                     {{"component", "leases"},
                      {"repo", c.repoPath},
                      {"lease", s.name},
                      {"device_id", l.DeviceID},
                      {"hostname", l.Hostname},
                      {"expires_at", Stamp(l.ExpiresAt)},
                      {"counted_until", Stamp(now.Add(kLeaseWaitLimit))}});
  }
  return it->second.Add(kLeaseWaitLimit);
}

// Expired: past its counted expiry and the skew, or left by a dead process
// of this installation on this boot.
bool Expired(const LeaseCheck& c, const seenLease& s, base::Time now) {
  const Lease& l = *s.lease;
  // The skew is added on top of the counted expiry: a lease ending at 12:30 is expired from 12:35
  // on.
  if (CountedExpiry(c, s, now) <= now.Add(-kLeaseClockSkew)) return true;
  // A pid means something only in the process table it came from, so leases from elsewhere are
  // judged by time alone.
  if (SameBoot(c.self, l)) {
    const PidRunning running = c.pidRunning ? c.pidRunning : PidRunning(ProcessRuns);
    if (!running(l.Pid)) return true;
  }
  return false;
}

// The refusal for the first live lease of `op`, or none.
base::Result<std::optional<base::Error>> LiveRefusal(const LeaseCheck& c, const std::string& op) {
  // Two kinds of failure are kept apart: the outer error means the folder could not be listed, the
  // inner one is a refusal because of a lease.
  auto others = Others(c);
  if (!others.ok()) return others.error();
  // One instant is used for the whole pass, so that all leases are judged alike.
  const base::Time now = c.clock->Now();
  for (const auto& s : *others) {
    // Refusals a caller can retry later: a lease that cannot be read may be
    // one being written, a live one ends or is released.
    if (!s.lease) {
      // This refuses whatever `op` was asked for, since the operation of an unreadable lease is
      // unknown.
      return std::optional<base::Error>(
          retention::Refused(base::Format("repository %s in use: unreadable lease %s", c.repoPath, s.name)));
    }
    if (s.lease->Op != op || Expired(c, s, now)) continue;
    return std::optional<base::Error>(
        retention::Refused(base::Format("repository %s in use: %s lease of %s (%s) until %s", c.repoPath, s.lease->Op,
                                        s.lease->DeviceID, s.lease->Hostname, Stamp(CountedExpiry(c, s, now)))));
  }
  return std::optional<base::Error>();
}

}  // namespace

std::string EncodeLease(const Lease& l) {
  base::Json j = base::Json::object();
  j["device_id"] = l.DeviceID;
  j["hostname"] = l.Hostname;
  j["pid"] = l.Pid;
  j["op"] = l.Op;
  j["started_at"] = Stamp(l.StartedAt);
  j["expires_at"] = Stamp(l.ExpiresAt);
  // Left out when empty; DecodeLease then leaves Boot empty, so the lease reads back the same.
  if (!l.Boot.empty()) j["boot"] = l.Boot;
  return base::JsonEncode(j);
}

// Keys other than those read here are ignored. An error makes Others keep the file as an entry
// without a lease, which LiveRefusal treats as live.
base::Result<Lease> DecodeLease(std::string_view text) {
  auto j = base::JsonParse(text);
  if (!j.ok()) return j.error();
  if (!j->is_object()) return base::Error("lease is not an object");
  Lease l;
  std::string started, expires;
  BASE_RETURN_IF_ERROR(base::JsonGet(*j, "device_id", &l.DeviceID));
  BASE_RETURN_IF_ERROR(base::JsonGet(*j, "hostname", &l.Hostname));
  BASE_RETURN_IF_ERROR(base::JsonGet(*j, "pid", &l.Pid));
  BASE_RETURN_IF_ERROR(base::JsonGet(*j, "op", &l.Op));
  BASE_RETURN_IF_ERROR(base::JsonGet(*j, "started_at", &started));
  BASE_RETURN_IF_ERROR(base::JsonGet(*j, "expires_at", &expires));
  // Leases of earlier writers carry no boot identity.
  if (j->contains("boot")) BASE_RETURN_IF_ERROR(base::JsonGet(*j, "boot", &l.Boot));
  l.StartedAt = BASE_TRY(base::ParseRFC3339(started));
  l.ExpiresAt = BASE_TRY(base::ParseRFC3339(expires));
  return l;
}

std::shared_ptr<LeaseFiles> NewLocalLeaseFiles(const std::string& repoPath) {
  return std::make_shared<localLeaseFiles>(ombrel::simple::MetaDir(repoPath));
}

LeaseIdentity SelfLeaseIdentity(const std::string& deviceID, const std::string& hostname) {
  return LeaseIdentity{deviceID, hostname, static_cast<int64_t>(::getpid()), platform::BootIdentity()};
}

// Does no file work: Take has already written the file under this name.
HeldLease::HeldLease(std::shared_ptr<LeaseFiles> files, std::string name, Lease lease,
                     std::shared_ptr<base::Clock> clock)
    : files_(std::move(files)), name_(std::move(name)), clock_(std::move(clock)), lease_(std::move(lease)) {}

// A removal error is lost here; a caller that needs it calls Release first, after which this does
// nothing. Any task running RenewUntil must have ended by now, which RenewedLease ensures by
// waiting for it.
HeldLease::~HeldLease() { (void)Release(); }

// Does not look at other leases. The caller checks afterwards, with name() as the check's ownName,
// because writing before reading is what keeps two simultaneous starters from missing each other.
base::Result<std::unique_ptr<HeldLease>> HeldLease::Take(std::shared_ptr<LeaseFiles> files, const LeaseIdentity& self,
                                                         const std::string& op, std::shared_ptr<base::Clock> clock) {
  // Eight random bytes give the 16 hex digits of the name, so leases of one device, even of one
  // process, do not overwrite each other.
  auto random = base::RandomBytes(8);
  if (!random.ok()) return base::Errorf("write lease: %w", random.error());
  const std::string name = self.DeviceID + "-" + base::HexEncode(*random) + ".json";
  const base::Time now = clock->Now();
  Lease l{self.DeviceID, self.Hostname, self.Pid, op, now, now.Add(kLeaseLifetime), self.Boot};
  // The object is made only after the write succeeded, so a failure leaves no holder whose
  // destructor would remove a file.
  if (auto st = files->Write(name, base::AsBytes(EncodeLease(l))); !st.ok()) {
    return base::Errorf("write lease: %w", st.error());
  }
  return std::unique_ptr<HeldLease>(new HeldLease(std::move(files), name, std::move(l), std::move(clock)));
}

base::Status HeldLease::Renew() {
  // Held across the write: otherwise Release could remove the file between the test and the write,
  // and the renewal would bring a released lease back.
  std::lock_guard lk(mu_);
  if (released_) return base::OkStatus();
  lease_.ExpiresAt = clock_->Now().Add(kLeaseLifetime);
  if (auto st = files_->Write(name_, base::AsBytes(EncodeLease(lease_))); !st.ok()) {
    return base::Errorf("renew lease: %w", st.error());
  }
  return base::OkStatus();
}

// A failed renewal is dropped and tried again at the next interval. With the last write at 12:00
// the lease counts until 12:35, so the attempts at 12:10, 12:20 and 12:30 all come before others
// see it as expired.
void HeldLease::RenewUntil(const base::Context& ctx) {
  while (clock_->Sleep(ctx, kLeaseRenewInterval)) (void)Renew();
}

base::Status HeldLease::Release() {
  std::lock_guard lk(mu_);
  if (released_) return base::OkStatus();
  // Set before the removal and kept even if that fails, so no later Renew writes the file again. A
  // file left behind stops counting through its expiry.
  released_ = true;
  return files_->Remove(name_);
}

base::Status RefuseWhileLive(const LeaseCheck& check, const std::string& op) {
  auto refusal = LiveRefusal(check, op);
  if (!refusal.ok()) return refusal.error();
  if (*refusal) return **refusal;
  return base::OkStatus();
}

base::Status WaitWhileLive(const base::Context& ctx, const LeaseCheck& check, const std::string& op,
                           const LeaseWaiting& waiting) {
  // A lease written at 12:00, just as the wait starts, expires at 12:30 and is passed over from
  // 12:35, which is exactly this deadline.
  const base::Time until = check.clock->Now().Add(kLeaseWaitLimit);
  while (true) {
    auto refusal = LiveRefusal(check, op);
    if (!refusal.ok()) return refusal.error();
    if (!*refusal) return base::OkStatus();
    if (waiting) waiting((*refusal)->message());
    // Read again because the look and the callback took time of their own.
    const base::Time now = check.clock->Now();
    // Tested after the look, so there is at least one look, and one more once the deadline is
    // reached.
    if (now >= until) return **refusal;
    // The last sleep is cut to what remains: at 12:34:50 with a deadline of 12:35 it lasts 10
    // seconds, not 30. A false result means that the context ended.
    if (!check.clock->Sleep(ctx, std::min(kLeaseWaitInterval, until.Sub(now)))) return ctx.Err().error();
  }
}

base::Result<std::vector<std::string>> OtherHostsOfOwnDevice(const LeaseCheck& check) {
  auto others = Others(check);
  if (!others.ok()) return others.error();
  std::set<std::string> hosts;
  for (const auto& s : *others) {
    // Expiry is not tested, so an expired lease still lying in the folder reveals the other host
    // too.
    if (!s.lease || check.self.DeviceID.empty() || s.lease->DeviceID != check.self.DeviceID) continue;
    if (s.lease->Hostname != check.self.Hostname) hosts.insert(s.lease->Hostname);
  }
  return std::vector<std::string>(hosts.begin(), hosts.end());
}

base::Result<std::optional<base::Time>> RecentlyExpiredStart(const LeaseCheck& check, const std::string& op) {
  auto others = Others(check);
  if (!others.ok()) return others.error();
  const base::Time now = check.clock->Now();
  std::optional<base::Time> earliest;
  for (const auto& s : *others) {
    if (!s.lease || s.lease->Op != op || !Expired(check, s, now)) continue;
    // Compares the expiry as written, not the counted one. At 12:00 on Tuesday a lease that ended
    // at 13:00 on Monday is included and one that ended at 11:00 is not; a crashed process's lease
    // is included even while its written expiry is still ahead.
    if (s.lease->ExpiresAt <= now.Add(-kLeaseRecentExpiry)) continue;
    if (!earliest || s.lease->StartedAt < *earliest) earliest = s.lease->StartedAt;
  }
  return earliest;
}

}  // namespace tarnel::maintenance
