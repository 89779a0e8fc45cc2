// A cloud collection in a process of its own, for the tests that kill it:
//   cloud_gc_child <webdav url> <user> <password> <base path> <data dir> <full|fast> <backend id>
// runs one collection of the backend (a WebDAV repository at the base path)
// with this installation's data folder and prints "done <deleted>" at its
// end; exit 1 when the collection fails ("failed <error>"). "full" is the
// full collection with a full scan, also while a directive would hand the
// run to the fast one.
//
// At each phase boundary (the names of RetentionService::setPhaseHookForTest)
// the child prints "phase <phase>". GC_PAUSE_AT=<phase> stops the collection
// at that boundary: the child prints "paused <phase>" and waits there until
// it is killed. Standard output is flushed after every line, so a test
// reading it knows where the child is.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "pkg/domain/source/testing/fake_source_repo.h"
#include "pkg/infra/retention/service.h"
#include "pkg/infra/retention/testing/cloud_fixture.h"
#include "pkg/infra/retention/testing/pause_hook.h"

namespace {

using namespace tarnel;

class OneBackend : public repository::CloudBackendRepo {
 public:
  explicit OneBackend(repository::CloudBackend b) : b_(std::move(b)) {}
  base::Status Create(const base::Context&, repository::CloudBackend*) override { return base::Error("read only"); }
  base::Result<int64_t> Deduplicate(const base::Context&) override { return int64_t{0}; }
  base::Status Delete(const base::Context&, int64_t) override { return base::Error("read only"); }
  base::Result<std::optional<repository::CloudBackend>> GetByID(const base::Context&, int64_t id) override {
    if (id != b_.ID) return std::optional<repository::CloudBackend>();
    return std::optional<repository::CloudBackend>(b_);
  }
  base::Result<std::vector<repository::CloudBackend>> List(const base::Context&) override {
    return std::vector<repository::CloudBackend>{b_};
  }
  base::Status Update(const base::Context&, const repository::CloudBackend&) override {
    return base::Error("read only");
  }

 private:
  repository::CloudBackend b_;
};

using retention::testing::SayLine;
using retention::testing::WebDAVFactory;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: cloud_gc_child url user password base data full|fast id\n");
    return 2;
  }
  const base::Context bg = base::Context::Background();
  repository::CloudBackend rec;
  rec.ID = std::atoll(argv[7]);
  rec.Type = "webdav";
  rec.Name = "dav";
  rec.Config.Type = "webdav";
  rec.Config.BasePath = argv[4];
  retention::ServiceDeps d;
  d.sourceRepo = std::make_shared<source::testing::FakeSourceRepo>();
  d.cloudBackendRepo = std::make_shared<OneBackend>(rec);
  d.backendFactory = std::make_shared<WebDAVFactory>(argv[1], argv[2], argv[3]);
  d.dataDir = argv[5];
  d.hostname = [] { return std::string("crash-child"); };
  auto svc = std::make_shared<retention::RetentionService>(bg, d);
  svc->setPhaseHookForTest(retention::testing::PauseAtHook(""));
  retention::SafetyParams p = retention::DefaultSafetyParams();
  p.MarginBetweenGC = base::Duration(0);
  const std::string mode = argv[6];
  p.FullScan = mode == "full";
  auto run = mode == "fast" ? svc->runCloudGCFast(bg, rec.ID, p) : svc->runCloudGCFull(bg, rec.ID, p, false);
  if (!run.err.ok()) {
    SayLine("failed " + run.err.message());
    return 1;
  }
  SayLine("done " + std::to_string(run.result.DeletedBlobHashes.size()));
  return 0;
}
