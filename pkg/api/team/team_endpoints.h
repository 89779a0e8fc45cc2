// The team invite family: an invite code for one cloud repository of a
// source, the information a code shows before joining, and the join, which
// sets up the backend and a source bound to the shared repository. Codes
// carry the backend's credentials sealed under a passphrase that the
// inviting user hands over separately; the invite and the join take it.
//
// The invite service is published by the deferred start and read at every
// request; until then the routes answer 503. The handlers keep no state.
#pragma once

#include <functional>
#include <memory>

#include "pkg/api/family.h"

namespace tarnel::app {
class Inviter;
}

namespace tarnel::api {

class Server;

struct TeamDeps {
  // The invite service; empty or answering null: 503 service_unavailable.
  std::function<std::shared_ptr<app::Inviter>()> invites;
  // Called after a successful join, in this order (either may be empty).
  std::function<void()> onConfigChange;
  std::function<void()> onSourceChange;
};

class TeamEndpoints {
 public:
  explicit TeamEndpoints(TeamDeps deps) : d_(std::move(deps)) {}
  void handleTeamInvite(http::ResponseWriter& w, http::Request& r);
  void handleTeamJoin(http::ResponseWriter& w, http::Request& r);
  void handleTeamInviteInfo(http::ResponseWriter& w, http::Request& r);

 private:
  std::shared_ptr<app::Inviter> inviter(http::ResponseWriter& w) const;

  TeamDeps d_;
};

// Routes of the team invite family (routes_team.cpp).
void registerTeamRoutes(Server& s);

}  // namespace tarnel::api
