// The compliance check as its callers see it: each backup source measured
// against the 3-2-1 rule (three copies, on two kinds of storage, one of
// them off-site), counted from the source's repository paths. Only reads;
// safe from any number of tasks at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json_fwd.h"

namespace tarnel::compliance {

// The outcome of one rule; Missing says what would make it pass.
struct RuleResult {
  bool Passed = false;
  std::string Details;
  std::vector<std::string> Missing;
  bool operator==(const RuleResult&) const = default;
};

struct ComplianceStatus {
  int64_t SourceID = 0;
  std::string SourceName;
  bool Compliant = false;
  RuleResult Rule3;  // three copies
  RuleResult Rule2;  // local and cloud storage
  RuleResult Rule1;  // one copy off-site
  std::vector<std::string> Warnings;
  bool operator==(const ComplianceStatus&) const = default;
};

base::Json ToJson(const RuleResult& r);
base::Json ToJson(const ComplianceStatus& s);

class Service {
 public:
  virtual ~Service() = default;
  // The source's status; an unknown source fails as the source store does.
  virtual base::Result<ComplianceStatus> Check(const base::Context& ctx, int64_t source_id) = 0;
  // Every source whose check succeeds, in the store's order.
  virtual base::Result<std::vector<ComplianceStatus>> CheckAll(const base::Context& ctx) = 0;
};

}  // namespace tarnel::compliance
