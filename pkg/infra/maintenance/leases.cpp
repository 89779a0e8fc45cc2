// Repository leases: see leases.h.
#include "pkg/infra/maintenance/leases.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "ombrel-core/fsutil/atomic.h"
#include "ombrel-core/fsutil/os_error.h"
#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/manifest_list.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/domain/retention/retention.h"

namespace tarnel::maintenance {

namespace {

class localLeaseFiles : public LeaseFiles {
 public:
  explicit localLeaseFiles(std::string dir) : dir_(std::move(dir)) {}
  base::Status Write(const std::string& name, base::ByteView data) override {
    BASE_RETURN_IF_ERROR(ombrel::fsutil::MkdirAll(dir_, 0700));
    return ombrel::fsutil::WriteFileAtomic(dir_ + "/" + name, data);
  }
  base::Result<base::Bytes> Read(const std::string& name) override {
    return ombrel::fsutil::ReadFile(dir_ + "/" + name);
  }
  base::Result<std::vector<std::string>> List() override {
    auto entries = ombrel::simple::ReadDirSorted(dir_);
    if (!entries.ok()) {
      if (ombrel::fsutil::IsNotExist(entries.error())) return std::vector<std::string>{};
      return base::Errorf("list leases: %w", entries.error());
    }
    std::vector<std::string> out;
    for (const auto& e : *entries) {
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
  std::string dir_;
};

bool ProcessRuns(int64_t pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

std::string Stamp(base::Time t) { return t.UTC().FormatRFC3339(); }

// One lease of the folder other than the holder's own, or why it cannot
// be read.
struct seenLease {
  std::string name;
  std::optional<Lease> lease;  // none: unreadable or unparsable
};

base::Result<std::vector<seenLease>> Others(const LeaseCheck& c) {
  std::vector<seenLease> out;
  auto names = c.files->List();
  if (!names.ok()) return names.error();
  for (const auto& n : *names) {
    if (n == c.ownName) continue;
    seenLease s{n, std::nullopt};
    if (auto data = c.files->Read(n); data.ok()) {
      if (auto l = DecodeLease(base::AsString(*data)); l.ok()) s.lease = *l;
    } else if (ombrel::fsutil::IsNotExist(data.error())) {
      continue;  // released meanwhile
    }
    if (s.lease && s.lease->DeviceID == c.self.DeviceID && s.lease->Pid == c.self.Pid) continue;
    out.push_back(std::move(s));
  }
  return out;
}

// Expired: past its expiry and the skew, or left by a dead process of this
// installation.
bool Expired(const LeaseCheck& c, const Lease& l, base::Time now) {
  if (l.ExpiresAt <= now.Add(-kLeaseClockSkew)) return true;
  if (!c.self.DeviceID.empty() && l.DeviceID == c.self.DeviceID) {
    const PidRunning running = c.pidRunning ? c.pidRunning : PidRunning(ProcessRuns);
    if (!running(l.Pid)) return true;
  }
  return false;
}

// The refusal for the first live lease of `op`, or none.
base::Result<std::optional<base::Error>> LiveRefusal(const LeaseCheck& c, const std::string& op) {
  auto others = Others(c);
  if (!others.ok()) return others.error();
  const base::Time now = c.clock->Now();
  for (const auto& s : *others) {
    // Refusals a caller can retry later: a lease that cannot be read may be
    // one being written, a live one ends or is released.
    if (!s.lease) {
      return std::optional<base::Error>(
          retention::Refused(base::Format("repository %s in use: unreadable lease %s", c.repoPath, s.name)));
    }
    if (s.lease->Op != op || Expired(c, *s.lease, now)) continue;
    return std::optional<base::Error>(
        retention::Refused(base::Format("repository %s in use: %s lease of %s until %s", c.repoPath, s.lease->Op,
                                        s.lease->DeviceID, Stamp(s.lease->ExpiresAt))));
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
  return base::JsonEncode(j);
}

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
  l.StartedAt = BASE_TRY(base::ParseRFC3339(started));
  l.ExpiresAt = BASE_TRY(base::ParseRFC3339(expires));
  return l;
}

std::shared_ptr<LeaseFiles> NewLocalLeaseFiles(const std::string& repoPath) {
  return std::make_shared<localLeaseFiles>(ombrel::simple::MetaDir(repoPath) + "/leases");
}

HeldLease::HeldLease(std::shared_ptr<LeaseFiles> files, std::string name, Lease lease,
                     std::shared_ptr<base::Clock> clock)
    : files_(std::move(files)), name_(std::move(name)), clock_(std::move(clock)), lease_(std::move(lease)) {}

HeldLease::~HeldLease() { (void)Release(); }

base::Result<std::unique_ptr<HeldLease>> HeldLease::Take(std::shared_ptr<LeaseFiles> files, const LeaseIdentity& self,
                                                         const std::string& op, std::shared_ptr<base::Clock> clock) {
  auto random = base::RandomBytes(8);
  if (!random.ok()) return base::Errorf("write lease: %w", random.error());
  const std::string name = self.DeviceID + "-" + base::HexEncode(*random) + ".json";
  const base::Time now = clock->Now();
  Lease l{self.DeviceID, self.Hostname, self.Pid, op, now, now.Add(kLeaseLifetime)};
  if (auto st = files->Write(name, base::AsBytes(EncodeLease(l))); !st.ok()) {
    return base::Errorf("write lease: %w", st.error());
  }
  return std::unique_ptr<HeldLease>(new HeldLease(std::move(files), name, std::move(l), std::move(clock)));
}

base::Status HeldLease::Renew() {
  std::lock_guard lk(mu_);
  if (released_) return base::OkStatus();
  lease_.ExpiresAt = clock_->Now().Add(kLeaseLifetime);
  if (auto st = files_->Write(name_, base::AsBytes(EncodeLease(lease_))); !st.ok()) {
    return base::Errorf("renew lease: %w", st.error());
  }
  return base::OkStatus();
}

void HeldLease::RenewUntil(const base::Context& ctx) {
  while (clock_->Sleep(ctx, kLeaseRenewInterval)) (void)Renew();
}

base::Status HeldLease::Release() {
  std::lock_guard lk(mu_);
  if (released_) return base::OkStatus();
  released_ = true;
  return files_->Remove(name_);
}

base::Status RefuseWhileLive(const LeaseCheck& check, const std::string& op) {
  auto refusal = LiveRefusal(check, op);
  if (!refusal.ok()) return refusal.error();
  if (*refusal) return **refusal;
  return base::OkStatus();
}

base::Status WaitWhileLive(const base::Context& ctx, const LeaseCheck& check, const std::string& op) {
  while (true) {
    auto refusal = LiveRefusal(check, op);
    if (!refusal.ok()) return refusal.error();
    if (!*refusal) return base::OkStatus();
    if (!check.clock->Sleep(ctx, kLeaseWaitInterval)) return ctx.Err().error();
  }
}

base::Result<std::optional<base::Time>> RecentlyExpiredStart(const LeaseCheck& check, const std::string& op) {
  auto others = Others(check);
  if (!others.ok()) return others.error();
  const base::Time now = check.clock->Now();
  std::optional<base::Time> earliest;
  for (const auto& s : *others) {
    if (!s.lease || s.lease->Op != op || !Expired(check, *s.lease, now)) continue;
    if (s.lease->ExpiresAt <= now.Add(-kLeaseRecentExpiry)) continue;
    if (!earliest || s.lease->StartedAt < *earliest) earliest = s.lease->StartedAt;
  }
  return earliest;
}

}  // namespace tarnel::maintenance
