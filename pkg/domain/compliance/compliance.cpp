// JSON forms of the compliance records.
#include "pkg/domain/compliance/service.h"
#include "pkg/domain/jsonrec/jsonrec.h"

namespace tarnel::compliance {

using base::Json;
using jsonrec::Put;
using jsonrec::PutOmit;

Json ToJson(const RuleResult& r) {
  Json j = Json::object();
  Put(j, "passed", r.Passed);
  Put(j, "details", r.Details);
  PutOmit(j, "missing", r.Missing);
  return j;
}

// Compliant is copied as the caller set it, not worked out here from the three rules. Each rule is
// assigned as a nested object, so rule3, rule2 and rule1 are present even when a rule failed.
Json ToJson(const ComplianceStatus& s) {
  Json j = Json::object();
  Put(j, "source_id", s.SourceID);
  Put(j, "source_name", s.SourceName);
  Put(j, "compliant", s.Compliant);
  j["rule3"] = ToJson(s.Rule3);
  j["rule2"] = ToJson(s.Rule2);
  j["rule1"] = ToJson(s.Rule1);
  PutOmit(j, "warnings", s.Warnings);
  return j;
}

}  // namespace tarnel::compliance
