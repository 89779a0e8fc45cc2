// The removable-volume routes over the real repository and source
// services, with the mount table and block devices of a fake volume system
// (a stick cannot be plugged in by a test).
#include "pkg/api/sources/volume_endpoints.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/api/testing/server_test_util.h"
#include "pkg/base/json.h"
#include "pkg/infra/services/common/testing/trigger_test_util.h"
#include "pkg/infra/services/repository/testing/repository_service_fixture.h"
#include "pkg/infra/services/source/source_service.h"

namespace tarnel::api {
namespace {

namespace fs = std::filesystem;
using testing::Answer;
using testing::ErrorCode;

// Calls the handlers directly, without a router, so the id reaches them as an argument and the URL
// is not parsed for it. The service, the endpoints and stored() share env.sources, which lets a
// test compare an answer with what was really written.
class VolumeRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    services::SourceServiceDeps sd;
    sd.repo = env.sources;
    sd.configRepo = std::make_shared<services::testing::FakeConfigRepo>();
    sd.dataDir = env.Folder("data");
    sd.deviceID = "dev1";
    sd.hostname = [] { return std::string("host-a"); };
    sourceSvc = services::NewSourceService(std::move(sd));
    stick = env.Folder("stick");
    VolumeDeps d;
    // The endpoints keep this raw pointer. `volumes` is declared before `f`, so it is destroyed
    // after it and the pointer stays valid for the life of the endpoints.
    d.volumes = &volumes;
    d.repositories = env.svc;
    d.sources = sourceSvc;
    d.sourceRepo = env.sources;
    // Counts the calls of the hook, so a test can tell a stored change from a refused one.
    d.onConfigChange = [this] { ++configChanges; };
    f = std::make_shared<VolumeEndpoints>(std::move(d));
  }

  Answer removable(const std::string& method = "GET") {
    auto r = testing::Local(method, "/api/v1/volumes/removable");
    http::RecordingWriter w;
    f->handleRemovableVolumes(w, r);
    return answer(w);
  }
  Answer binding(const std::string& method, int64_t id, const std::string& body = "") {
    auto r = testing::Local(method, "/api/v1/sources/" + std::to_string(id) + "/volume-binding", body);
    http::RecordingWriter w;
    f->handleSourceVolumeBinding(w, r, id);
    return answer(w);
  }
  // A body that does not parse leaves `json` at its default, while status and body are still
  // filled for the failure message.
  static Answer answer(http::RecordingWriter& w) {
    Answer a;
    a.status = w.status();
    a.body = w.body();
    if (auto j = base::JsonParse(a.body); j.ok()) a.json = *j;
    return a;
  }
  // Writes the record straight to the repository store and creates no folder, which is how a test
  // can register a path that does not exist. A failed ASSERT leaves only this helper; the calling
  // test goes on.
  void addRepo(const std::string& path, const std::string& type = "local") {
    repository::Repository r;
    r.Path = path;
    r.Type = type;
    r.Format = repository::kFormatOMBREL;
    ASSERT_TRUE(env.repos->Create(ctx, &r).ok());
  }
  // Uses EXPECT and not ASSERT because the ASSERT macros return without a value and so do not fit
  // a function that returns an id. A failed creation gives 0.
  int64_t addSource(const std::string& folder) {
    fs::create_directories(folder);
    source::CreateSourceRequest req;
    req.Path = folder;
    req.Name = fs::path(folder).filename().string();
    req.Enabled = true;
    req.Schedule = "manual";
    req.RepoPaths = {env.Folder("repo")};
    auto s = sourceSvc->Create(ctx, req);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? s->ID : 0;
  }
  // Dereferences both the result and the optional without a test, so the id must belong to an
  // existing source.
  source::Source stored(int64_t id) { return **env.sources->GetByID(ctx, id); }

  const base::Context ctx = base::Context::Background();
  services::testing::RepoServiceEnv env;
  services::testing::FakeVolumes volumes;
  std::shared_ptr<services::SourceService> sourceSvc;
  std::shared_ptr<VolumeEndpoints> f;
  std::string stick;
  int configChanges = 0;
};

// Four repositories cover the outcomes: one on the stick is "online", one on no plugged volume is
// "fixed", one never created is "offline", and the cloud one is left out.
TEST_F(VolumeRoutesTest, RemovableVolumesWithTheStateOfEveryLocalRepository) {
  // With nothing plugged in and no repository, both keys must still be there as empty arrays.
  EXPECT_EQ(removable().json, base::JsonParse(R"({"volumes":[],"repo_status":[]})").value());

  volumes.Plug(stick, "ABCD-1234", "BACKUP");
  const std::string onStick = env.Folder("stick/repo");
  const std::string onDisk = env.Folder("disk-repo");
  const std::string gone = (fs::path(stick) / "never-made").string();
  addRepo(onStick);
  addRepo(onDisk);
  addRepo(gone);
  addRepo("cloud://1/base", "cloud");

  Answer a = removable();
  ASSERT_EQ(a.status, 200) << a.body;
  const base::Json view = {{"root_path", stick}, {"serial", "ABCD-1234"}, {"label", "BACKUP"}};
  EXPECT_EQ(a.json["volumes"], base::Json::array({view}));
  // Indexing the rows by path keeps the checks independent of the order in which the repositories
  // are listed.
  base::Json byPath = base::Json::object();
  for (const auto& s : a.json["repo_status"]) byPath[s.value("repo_path", "")] = s;
  ASSERT_EQ(byPath.size(), 3u) << a.body << ": the cloud repository is not listed";
  EXPECT_EQ(byPath[onStick], base::Json({{"repo_path", onStick}, {"status", "online"}, {"volume", view}}));
  EXPECT_EQ(byPath[onDisk], base::Json({{"repo_path", onDisk}, {"status", "fixed"}}));
  EXPECT_EQ(byPath[gone], base::Json({{"repo_path", gone}, {"status", "offline"}}))
      << "a folder that does not exist is offline";

  Answer post = removable("POST");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.json["error"].value("message", ""), "Only GET is supported");
}

// Walks one source through its whole cycle: unbound, bound, volume removed, unbound. Each step
// relies on the state the one before it left.
TEST_F(VolumeRoutesTest, BindingFollowsTheVolumeOfTheSourceFolder) {
  volumes.Plug(stick, "ABCD-1234", "BACKUP");
  // The folder lies one level below the mount point, so the lookup has to find the volume from a
  // path inside it.
  const int64_t id = addSource(stick + "/photos");

  Answer before = binding("GET", id);
  ASSERT_EQ(before.status, 200) << before.body;
  EXPECT_EQ(before.json,
            base::Json({{"enabled", false},
                        {"path_on_removable", true},
                        {"path_volume", {{"root_path", stick}, {"serial", "ABCD-1234"}, {"label", "BACKUP"}}}}));

  Answer on = binding("PUT", id, R"({"enabled":true})");
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(on.json.value("bound_serial", ""), "ABCD-1234");
  EXPECT_EQ(on.json.value("bound_label", ""), "BACKUP");
  EXPECT_TRUE(stored(id).VolumeBackupEnabled);
  EXPECT_EQ(stored(id).VolumeSerial, "ABCD-1234");
  // The GET before it must not count: only the one PUT has called the hook so far.
  EXPECT_EQ(configChanges, 1);

  // The stick is gone: the stored binding stays, the folder is not on a
  // removable volume now.
  volumes.Unplug(stick);
  Answer away = binding("GET", id);
  EXPECT_EQ(
      away.json,
      base::Json(
          {{"enabled", true}, {"bound_serial", "ABCD-1234"}, {"bound_label", "BACKUP"}, {"path_on_removable", false}}));

  // Sent while the stick is still away, which shows that a binding can be cleared without its
  // volume.
  Answer off = binding("PUT", id, R"({"enabled":false})");
  ASSERT_EQ(off.status, 200) << off.body;
  // The view leaves out empty values, so a cleared binding has no bound_ keys at all instead of
  // empty strings.
  EXPECT_FALSE(off.json.contains("bound_serial"));
  EXPECT_FALSE(off.json.contains("bound_label"));
  EXPECT_EQ(stored(id).VolumeSerial, "");
  EXPECT_EQ(stored(id).VolumeLabel, "");
}

// Each row fails at a different check or with a different input, and the checks after the loop
// make sure that no refusal stored a binding or called the hook.
TEST_F(VolumeRoutesTest, BindingRefusals) {
  volumes.Plug(env.Folder("blank"), "", "");  // a volume whose serial cannot be read
  const int64_t onDisk = addSource(env.Folder("disk-src"));
  const int64_t onBlank = addSource(env.Folder("blank") + "/src");
  const int64_t readOnly = addSource(env.Folder("ro-src"));
  source::UpdateSourceRequest u;
  // The flag is set by an update after creation, so the source exists normally and only the PUT
  // under test meets the read-only check.
  u.ReadOnly = true;
  ASSERT_TRUE(sourceSvc->Update(ctx, readOnly, u).ok());

  struct Case {
    std::string method;
    int64_t id;
    std::string body;
    int status;
    std::string code, message;
  };
  // Some rows also fix the order of checks. DELETE on id 9999 gives 404, while DELETE on an
  // existing source gives 405. The read-only source refuses even a PUT that would disable a
  // binding it never had.
  const Case cases[] = {
      {"PUT", 9999, R"({"enabled":true})", 404, "source_not_found", "source 9999 not found"},
      {"DELETE", 9999, "", 404, "source_not_found", "source 9999 not found"},
      {"DELETE", onDisk, "", 405, "method_not_allowed", "Only GET and PUT are supported"},
      {"PUT", readOnly, R"({"enabled":false})", 403, "read_only", "This source is read-only on this device"},
      {"PUT", onDisk, "on", 400, "bad_request", "Invalid JSON body"},
      {"PUT", onDisk, R"({"enabled":"yes"})", 400, "bad_request", "Invalid JSON body"},
      {"PUT", onDisk, R"({"enabled":true})", 400, "not_removable", "Source path is not on a removable volume"},
      {"PUT", onBlank, R"({"enabled":true})", 400, "volume_unavailable", "Failed to read volume serial number"},
  };
  for (const auto& c : cases) {
    // The expectations below are shared by all rows, so the trace is what names the failing one.
    SCOPED_TRACE(c.method + " " + std::to_string(c.id) + " " + c.body);
    Answer a = binding(c.method, c.id, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(ErrorCode(a), c.code);
    // A position of 0 means the message begins with the expected text; more text may follow it.
    EXPECT_EQ(a.json["error"].value("message", "").find(c.message), 0u) << a.body;
  }
  EXPECT_FALSE(stored(onDisk).VolumeBackupEnabled);
  EXPECT_FALSE(stored(onBlank).VolumeBackupEnabled);
  EXPECT_EQ(configChanges, 0);
}

}  // namespace
}  // namespace tarnel::api
