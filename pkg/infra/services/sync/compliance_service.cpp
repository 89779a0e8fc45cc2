// The compliance check: copies counted from each source's repository paths.
#include "pkg/infra/services/sync/compliance_service.h"

#include <sys/stat.h>

#include "ombrel-core/simple/layout.h"
#include "pkg/base/format.h"
#include "pkg/domain/repository/layout.h"

namespace tarnel::services {
namespace {

using compliance::ComplianceStatus;
using compliance::RuleResult;

// Callers build the missing text in every case, and it is kept only on failure. With five copies
// "need -2 more copies" is formed and dropped here.
RuleResult rule(bool passed, std::string details, const std::string& missing) {
  RuleResult r;
  r.Passed = passed;
  r.Details = std::move(details);
  if (!passed) r.Missing = {missing};
  return r;
}

// A cloud path names a backend after its scheme.
bool isCloudCopy(const std::string& path) {
  return path.size() > repository::kCloudScheme.size() && repository::IsCloudPath(path);
}

// A local repository counts while its meta folder can be seen, whatever its
// kind; remote paths of other schemes never do.
bool isLocalCopy(const std::string& path) {
  if (repository::IsRemotePath(path) || path.find("://") != std::string::npos) return false;
  struct stat st {};
  // Looked up at each check, so a local repository whose meta folder cannot be reached at that
  // moment, for example on an unmounted disk, does not count.
  return ::stat(ombrel::simple::MetaDir(path).c_str(), &st) == 0;
}

class complianceService final : public compliance::Service {
 public:
  explicit complianceService(std::shared_ptr<source::SourceRepo> sources) : sourceRepo_(std::move(sources)) {}

  base::Result<ComplianceStatus> Check(const base::Context& ctx, int64_t source_id) override {
    auto src = BASE_TRY(sourceRepo_->GetByID(ctx, source_id));
    if (!src) return base::Errorf("source %d not found", source_id);
    ComplianceStatus out;
    out.SourceID = source_id;
    out.SourceName = src->Name;
    auto paths = sourceRepo_->GetRepoPaths(ctx, source_id);
    int64_t local = 0, clouds = 0;
    // If the paths cannot be read the loop sees none, and the answer is a status with all three
    // rules failed, not an error.
    for (const auto& p : paths.ok() ? *paths : std::vector<std::string>{}) {
      if (isCloudCopy(p)) {
        ++clouds;
      } else if (isLocalCopy(p)) {
        ++local;
      }
    }
    // Two local copies and one cloud copy make 3 and pass every rule. Three local copies pass the
    // first rule but fail the other two, so the source is not compliant.
    const int64_t copies = local + clouds;
    out.Rule3 = rule(copies >= 3, base::Format("%d copies", copies), base::Format("need %d more copies", 3 - copies));
    out.Rule2 = rule(local >= 1 && clouds >= 1, base::Format("local=%d cloud=%d", local, clouds),
                     "need both local and cloud storage");
    out.Rule1 = rule(clouds >= 1, base::Format("cloud=%d", clouds), "need at least 1 cloud copy");
    out.Compliant = out.Rule3.Passed && out.Rule2.Passed && out.Rule1.Passed;
    return out;
  }

  base::Result<std::vector<ComplianceStatus>> CheckAll(const base::Context& ctx) override {
    std::vector<ComplianceStatus> out;
    // A failed listing fails the whole call, while a source whose own check fails, say because it
    // was deleted meanwhile, is left out of the answer.
    for (const auto& s : BASE_TRY(sourceRepo_->List(ctx))) {
      auto st = Check(ctx, s.ID);
      if (st.ok()) out.push_back(std::move(*st));
    }
    return out;
  }

 private:
  std::shared_ptr<source::SourceRepo> sourceRepo_;
};

}  // namespace

std::shared_ptr<compliance::Service> NewComplianceService(std::shared_ptr<source::SourceRepo> sources) {
  return std::make_shared<complianceService>(std::move(sources));
}

}  // namespace tarnel::services
