// Team invites: a server that owns a cloud repository turns it into an
// invite code; another server pastes the code with its passphrase and joins,
// which finds or creates the same cloud backend, finds or creates a source
// bound to the shared repository path and synchronises the snapshot notes
// kept there.
//
// The code is "TI1." + base64url (no padding) of a clear header (source
// name, inviter name, cloud display text, base path, expiry in Unix
// seconds) + "." + base64url of a 16-byte salt, a 12-byte nonce and the
// AES-256-GCM seal of the backend settings and the inviting source's cloud
// id, with the header as associated data and the key from Argon2id (time
// cost 3, 64 MiB, one lane) of the passphrase. Only someone holding both
// the code and the passphrase reads the credentials, and a changed header
// does not open. DecodeInviteInfo reads the header alone.
//
// The service keeps no state; a code is usable until its expiry and cannot
// be revoked. Joins of this service run one at a time, so two joins of one
// code at once end with one backend and one source.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json_fwd.h"
#include "pkg/domain/cloud/service.h"
#include "pkg/domain/repository/repository.h"
#include "pkg/domain/repository/service.h"
#include "pkg/domain/source/service.h"
#include "pkg/domain/source/source.h"
#include "pkg/infra/services/sync/note_sync_service.h"

namespace tarnel::services {

struct GenerateInviteResult {
  std::string Code;
};

struct JoinTeamResult {
  int64_t SourceID = 0;
  std::string SourceName;
  int Pushed = 0;
  int Pulled = 0;
};

struct InviteInfo {
  std::string SourceName;
  std::string InviterName;
  std::string CloudType;
  std::string BasePath;
  bool Expired = false;
};

base::Json ToJson(const GenerateInviteResult& r);
base::Json ToJson(const JoinTeamResult& r);
base::Json ToJson(const InviteInfo& i);

// The source type of a source made by a join: a shared repository that
// another server writes, backed up by none here.
inline constexpr const char* kTeamSourceType = "team";

}  // namespace tarnel::services

namespace tarnel::app {

// The invites as the container holds them (InviteService).
class Inviter {
 public:
  virtual ~Inviter() = default;
  virtual base::Result<services::InviteInfo> DecodeInviteInfo(const std::string& code) = 0;
  virtual base::Result<services::GenerateInviteResult> GenerateInvite(const base::Context& ctx, int64_t source_id,
                                                                      const std::string& repo_path,
                                                                      const std::string& passphrase) = 0;
  virtual base::Result<services::JoinTeamResult> JoinTeam(const base::Context& ctx, const std::string& code,
                                                          const std::string& passphrase) = 0;
};

}  // namespace tarnel::app

namespace tarnel::services {

struct InviteServiceDeps {
  std::shared_ptr<cloud::Service> cloudService;
  std::shared_ptr<repository::CloudBackendRepo> cloudBackendRepo;
  std::shared_ptr<source::Service> sourceService;
  // Gives a joined source the inviter's cloud id.
  std::shared_ptr<source::SourceRepo> sourceRepo;
  // Registers the shared repository before its source is made (the source
  // service admits only registered repositories); absent: not registered.
  std::shared_ptr<repository::Service> repositoryService;
  // Absent: a join synchronises no notes.
  std::shared_ptr<NoteSyncService> noteSyncService;
  std::string deviceName;  // shown as the inviter
  // Expiry times; the system clock when unset.
  std::shared_ptr<base::Clock> clock;
};

class InviteService {
 public:
  explicit InviteService(InviteServiceDeps deps);

  // A code for the cloud repository path, sealed under the passphrase (at
  // least 12 characters), valid for 7 days. OneDrive, Google Drive and
  // Dropbox repositories cannot be shared.
  base::Result<GenerateInviteResult> GenerateInvite(const base::Context& ctx, int64_t source_id,
                                                    const std::string& repo_path, const std::string& passphrase);
  // Joins the repository of the code. A code that does not open with the
  // passphrase, or has expired, changes nothing.
  base::Result<JoinTeamResult> JoinTeam(const base::Context& ctx, const std::string& code,
                                        const std::string& passphrase);
  // The clear header of a code; an expired code is reported, not refused.
  base::Result<InviteInfo> DecodeInviteInfo(const std::string& code);

 private:
  base::Result<int64_t> setupBackend(const base::Context& ctx, const cloud::CloudBackendCreateRequest& cfg);
  base::Result<source::Source> setupSource(const base::Context& ctx, const std::string& repo_path,
                                           const std::string& source_name, const std::string& cloud_id);

  InviteServiceDeps d_;
  std::mutex joinMu_;
};

}  // namespace tarnel::services
