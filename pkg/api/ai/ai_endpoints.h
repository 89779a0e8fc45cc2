// The AI assistance family: a generated note for a snapshot, a diagnosis
// of the server's state with suggested repairs, the execution of one
// repair, and the instruction document that tells an agent how to do it
// (ai_endpoints); and the integration files that teach AI coding tools in
// a project folder to call this server (ai_integration_endpoints.h).
//
// The diagnosis and the repair are limited per client (10 and 5 requests a
// minute) through the server's rate tables, checked before the body is
// read, and read their bodies through a 4096-byte limit.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "pkg/api/family.h"

namespace tarnel::ai {
class Service;
}
namespace tarnel::snapshot {
class Service;
}

namespace tarnel::api {

class Server;

// The instruction document, as built into the program.
std::string_view EmbeddedSkillDocument();

struct AIDeps {
  // The note writer (GenerateNote); absent: generate-note answers 503.
  std::shared_ptr<ai::Service> notes;
  // The diagnosis service (Diagnose, Repair); absent: 503.
  std::shared_ptr<ai::Service> diagnose;
  std::shared_ptr<snapshot::Service> snapshots;
  // The server's per-client windows of diagnoses and repairs, and the
  // caller's address as the server sees it.
  std::weak_ptr<AIRateLimits> limits;
  std::weak_ptr<ServerInfo> info;
  // Now in microseconds since the Unix epoch (the note's creation time).
  std::function<int64_t()> nowMicros;
};

class AIEndpoints {
 public:
  explicit AIEndpoints(AIDeps deps);
  void handleAIGenerateNote(http::ResponseWriter& w, http::Request& r);
  void handleAIDiagnose(http::ResponseWriter& w, http::Request& r);
  void handleAIRepair(http::ResponseWriter& w, http::Request& r);
  void handleAISkill(http::ResponseWriter& w, http::Request& r);

 private:
  AIDeps d_;
};

// Routes of the AI family and of the AI integration files (routes_ai.cpp).
void registerAIRoutes(Server& s);

}  // namespace tarnel::api
