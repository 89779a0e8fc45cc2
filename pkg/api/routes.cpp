// The route table: every handler family in its fixed order, then "/" for
// the web interface.
//
// How a handler family is built (copy this for a new one):
// - A family is a class with one method per endpoint, in its own files:
//   `<family>_endpoints.h` and `.cpp`. Its handlers never see the server.
// - The family's deps record (`<Family>Deps`, in the family header) names
//   only what its handlers call: container services as shared pointers
//   (absent ones stay empty and the handlers answer as for an absent
//   service) and, where needed, the narrow server views of family.h
//   (ServerInfo, SessionTable, LoginGuard, ...), which outlive the route
//   table. Services that the deferred start publishes later (`Late<T>`)
//   are passed as getters and read at every request.
// - `routes_<family>.cpp` defines `register<Family>Routes(Server&)`: it
//   fills the deps record from the container (`s.ctr()`) and the server,
//   makes one family object and adds its rows with `s.handle`, wrapped in
//   `s.withAuth` / `s.withReadonly` as the route requires, binding the
//   methods with `bindHandler`. Only these files and the server's own files
//   include server.h.
//   Start runs the registration under the server lock: fill the deps and add
//   rows only, never call a server view there.
// - Adding a family: its two files and its routes file, plus one call
//   below. No header that another family includes changes.
#include "pkg/api/auth/auth_endpoints.h"
#include "pkg/api/auth/key_endpoints.h"
#include "pkg/api/auth/token_endpoints.h"
#include "pkg/api/auth/totp_endpoints.h"
#include "pkg/api/backup/backup_endpoints.h"
#include "pkg/api/backup/engine_endpoints.h"
#include "pkg/api/backup/session_endpoints.h"
#include "pkg/api/backup/staging_endpoints.h"
#include "pkg/api/cloud/cloud_endpoints.h"
#include "pkg/api/feedback/feedback_endpoints.h"
#include "pkg/api/maintenance/cross_repo_endpoints.h"
#include "pkg/api/maintenance/note_endpoints.h"
#include "pkg/api/maintenance/oversight_endpoints.h"
#include "pkg/api/maintenance/retention_endpoints.h"
#include "pkg/api/notify/notify_endpoints.h"
#include "pkg/api/peer/peer_wire_endpoints.h"
#include "pkg/api/repositories/recovery_endpoints.h"
#include "pkg/api/repositories/repo_import_endpoints.h"
#include "pkg/api/repositories/repository_endpoints.h"
#include "pkg/api/server.h"
#include "pkg/api/snapshots/download_endpoints.h"
#include "pkg/api/snapshots/restore_endpoints.h"
#include "pkg/api/snapshots/snapshot_endpoints.h"
#include "pkg/api/snapshots/webdav_sessions.h"
#include "pkg/api/sources/source_endpoints.h"
#include "pkg/api/sources/source_preview_endpoints.h"
#include "pkg/api/sources/volume_endpoints.h"
#include "pkg/api/system/fs_endpoints.h"
#include "pkg/api/system/health_endpoints.h"
#include "pkg/api/system/settings_endpoints.h"
#include "pkg/api/system/status_endpoints.h"
#include "pkg/api/system/webui.h"
#include "pkg/api/team/team_endpoints.h"
#include "pkg/api/trust/trust_endpoints.h"

namespace tarnel::api {

void Server::handle(std::string_view pattern, http::Handler h) {
  if (!building_) {
    registerError_ = base::Errorf("register %s: no route table is being built", pattern);
    return;
  }
  if (auto st = building_->Handle(pattern, std::move(h)); !st.ok() && registerError_.ok()) registerError_ = st;
}

void Server::registerRoutes() {
  registerAuthRoutes(*this);
  registerHealthRoutes(*this);
  registerStatusRoutes(*this);
  registerSourceRoutes(*this);
  registerSourcePreviewRoutes(*this);
  registerBackupRoutes(*this);
  registerVolumeRoutes(*this);
  registerSnapshotRoutes(*this);
  registerRestoreRoutes(*this);
  registerRepositoryRoutes(*this);
  registerRetentionRoutes(*this);
  registerOversightRoutes(*this);
  registerTOTPRoutes(*this);
  registerSettingsRoutes(*this);
  registerTokenRoutes(*this);
  registerKeyRoutes(*this);
  registerDownloadRoutes(*this);
  registerWebDAVRoutes(*this);
  registerTrustRoutes(*this);
  registerFsRoutes(*this);
  registerSessionRoutes(*this);
  registerStagingRoutes(*this);
  registerRecoveryRoutes(*this);
  registerRepoImportRoutes(*this);
  registerEngineRoutes(*this);
  registerNoteRoutes(*this);
  registerCrossRepoRoutes(*this);
  registerCloudRoutes(*this);
  registerFeedbackRoutes(*this);
  registerNotifyRoutes(*this);
  registerTeamRoutes(*this);
  registerPeerRoutes(*this);
  // Last: "/" takes every path no other route takes.
  registerWebUIRoutes(*this);
}

}  // namespace tarnel::api
