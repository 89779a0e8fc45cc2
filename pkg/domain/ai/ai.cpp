// JSON forms of the assistant records.
#include "pkg/domain/ai/ai.h"

#include "pkg/domain/jsonrec/jsonrec.h"

namespace tarnel::ai {

using base::Json;
using jsonrec::Put;
using jsonrec::PutOmit;

Json ToJson(const SourceState& s) {
  Json j = Json::object();
  Put(j, "source_id", s.SourceID);
  Put(j, "state", s.State);
  PutOmit(j, "suggestion", s.Suggestion);
  return j;
}

Json ToJson(const WorkflowStep& s) {
  Json j = Json::object();
  Put(j, "name", s.Name);
  Put(j, "description", s.Description);
  Put(j, "action", s.Action);
  return j;
}

Json ToJson(const Workflow& w) {
  Json j = Json::object();
  Json steps = Json::array();
  for (const auto& s : w.Steps) steps.push_back(ToJson(s));
  j["steps"] = std::move(steps);
  return j;
}

}  // namespace tarnel::ai
