/*
 * Sends HTTP requests to a server built by the system fixture and checks both the answers and what
 * reaches the settings store and the running services. The fixture class places two rate limiters
 * in the container, and a derived fixture adds a staging service that records what it is told. A
 * test patches settings, then compares the JSON answer, a later GET, the limiter rates and the raw
 * stored text. The last tests leave the server aside and call the token masking and LAN address
 * filter directly, the latter on a hand-linked interface list.
 */
#include "pkg/api/system/settings_endpoints.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "ombrel-core/ratelimit/limiter.h"
#include "ombrel-core/simple/local_blob_store.h"
#include "ombrel-core/simple/pipeline.h"
#include "ombrel-core/simple/rate_limited_store.h"
#include "ombrel-core/simple/repo.h"
#include "pkg/api/testing/routes_system_test_util.h"
#include "pkg/base/testing/testing.h"
#include "pkg/domain/staging/staging.h"

namespace tarnel::api {
namespace {

using testing::Answer;
using testing::ErrorCode;

class SettingsEndpointsTest : public testing::SystemFixture {
 protected:
  void Extend() override {
    // The start rates 1000 and 2000 differ from each other and from the rates the tests patch in,
    // so a live update, or its absence, shows in Rate().
    ctr->UploadLimiter = ombrel::ratelimit::NewLimiter(1000, clock);
    ctr->DiskWriteLimiter = ombrel::ratelimit::NewLimiter(2000, clock);
  }
  void SetUp() override { Build(); }
  // Both limiters are reached through the container, so a test that replaces one must leave a
  // non-null limiter in its place.
  void TearDown() override {
    ctr->UploadLimiter->Stop();
    ctr->DiskWriteLimiter->Stop();
  }
  // The method can be replaced so that the same body also goes out as a PUT.
  Answer Patch(const std::string& body, const std::string& method = "PATCH") {
    return Call(Authed(method, "/api/v1/settings", body));
  }
  // Uses EXPECT because googletest's ASSERT macros return without a value and cannot stand in a
  // function that returns one. On a wrong status the failure is recorded and the body is still
  // returned.
  base::Json Get() {
    auto a = Call(Authed("GET", "/api/v1/settings"));
    EXPECT_EQ(a.status, 200);
    return a.json;
  }
};

// A staging service that only records the note retention it is given.
class RetentionRecordingStaging : public staging::Service {
 public:
  // -1 means that no retention has been handed over yet; the tests expect 14, so the two cannot be
  // confused.
  int days = -1;
  // The calls that these tests do not need answer with an error, so an unexpected use shows up as
  // a failure and not as an empty success.
  base::Result<staging::StagingResult> Push(const base::Context&, const staging::StagingRequest&) override {
    return base::Error("not used");
  }
  base::Result<staging::StagingResult> PushFiles(const base::Context&, int64_t, const std::string&,
                                                 std::vector<staging::FilePush>, const std::string&,
                                                 const std::string&) override {
    return base::Error("not used");
  }
  base::Result<staging::StagingSession> GetSession(const base::Context&, const std::string&) override {
    return base::Error("not used");
  }
  void SetBackupService(std::shared_ptr<backup::Service>) override {}
  void SetNoteRetentionDays(int d) override { days = d; }
  void SetOnNoteCreated(staging::NoteCreatedHook) override {}
  base::Status ProcessNext(const base::Context&) override { return base::Error("not used"); }
  base::Status ProcessRetryable(const base::Context&) override { return base::Error("not used"); }
  base::Status Cleanup(const base::Context&, int64_t) override { return base::Error("not used"); }
  void StartBackgroundProcessor(const base::Context&) override {}
  void Close() override {}
};

class SettingsWithStagingTest : public SettingsEndpointsTest {
 protected:
  // The base version must run too: it makes the limiters that TearDown stops.
  void Extend() override {
    SettingsEndpointsTest::Extend();
    ctr->StagingService = staging_;
  }
  // Made together with the fixture object, so it exists before SetUp builds the server. It keeps
  // the concrete type so that tests can read days.
  std::shared_ptr<RetentionRecordingStaging> staging_ = std::make_shared<RetentionRecordingStaging>();
};

TEST_F(SettingsWithStagingTest, NoteRetentionReachesTheRunningStagingServiceOnlyWhenStored) {
  // 14.7 is cut to 14 before it reaches the service, whose setter takes an int.
  ASSERT_EQ(Patch(R"({"ai_note_retention_days":14.7})").status, 200);
  EXPECT_EQ(staging_->days, 14);
  // A refused request changes neither the setting nor the running service.
  EXPECT_EQ(Patch(R"({"ai_note_retention_days":4294967296})").status, 400);
  // 4294967296 is 2^32, which would become 0 if narrowed to 32 bits. Still seeing 14 shows that
  // the value was refused before the setter was called.
  EXPECT_EQ(staging_->days, 14);
  EXPECT_EQ(Get()["ai_note_retention_days"], 14);
}

// Compares the encoded text, so the order of the keys counts as well as their values. The upload
// rate reads 0 although the limiter was started at 1000: GET shows the setting, not the limiter's
// rate.
TEST_F(SettingsEndpointsTest, GetShowsDefaultsWithFirstRun) {
  EXPECT_EQ(base::JsonEncode(Get()),
            R"({"language":"zh-CN","auto_start":false,"desktop_notify":true,"log_retention_days":90,)"
            R"("ai_note_retention_days":90,"max_concurrent_backups":4,"upload_rate_limit":0,)"
            R"("disk_write_rate_limit":0,"backup_window":"","catchup_enabled":true,"first_run":true})");
}

// One body mixes good values with a text where a number belongs, numbers out of range, a fraction,
// first_run and an unknown key. The whole request still answers 200, so such misfits are skipped
// or adjusted one by one.
TEST_F(SettingsEndpointsTest, PatchAppliesTypedKeysAndIsSeenAtOnce) {
  auto a = Patch(R"({"language":"en","auto_start":true,"desktop_notify":false,"log_retention_days":"30",)"
                 R"("ai_note_retention_days":14.7,"max_concurrent_backups":12,"upload_rate_limit":-5,)"
                 R"("disk_write_rate_limit":4096,"backup_window":"22:00-06:00","catchup_enabled":false,)"
                 R"("first_run":false,"unknown":1})");
  ASSERT_EQ(a.status, 200) << a.body;
  // The answer has the ten settings, not first_run.
  EXPECT_FALSE(a.json.contains("first_run"));
  // The exact size also proves that the unknown key is not echoed back.
  EXPECT_EQ(a.json.size(), 10u);
  EXPECT_EQ(a.json["language"], "en");
  EXPECT_EQ(a.json["auto_start"], true);
  EXPECT_EQ(a.json["desktop_notify"], false);
  EXPECT_EQ(a.json["log_retention_days"], 90);  // a text is ignored
  EXPECT_EQ(a.json["ai_note_retention_days"], 14);
  // 12 is above the upper bound, so it is clamped to 8; the live concurrency checked below must
  // show the clamped value, not the one sent.
  EXPECT_EQ(a.json["max_concurrent_backups"], 8);
  // A negative rate becomes 0, which means no limit.
  EXPECT_EQ(a.json["upload_rate_limit"], 0);
  EXPECT_EQ(a.json["disk_write_rate_limit"], 4096);
  EXPECT_EQ(a.json["backup_window"], "22:00-06:00");
  EXPECT_EQ(a.json["catchup_enabled"], false);

  // The running services got the new values.
  EXPECT_EQ(concurrency, 8);
  EXPECT_EQ(ctr->UploadLimiter->Rate(), 0);
  EXPECT_EQ(ctr->DiskWriteLimiter->Rate(), 4096);
  // Turning auto_start on must also register the server's path with the autostart manager.
  EXPECT_EQ(autostartMgr->enabledFor, "/opt/tarnel/tarnel-server");

  // GET sees the same values, first_run unchanged.
  base::Json g = Get();
  EXPECT_EQ(g["language"], "en");
  EXPECT_EQ(g["max_concurrent_backups"], 8);
  // The body asked for false, so true here shows that this endpoint leaves first_run alone.
  EXPECT_EQ(g["first_run"], true);
}

// The cut comes first and the clamp to 2..8 second: 1.9 becomes 1 and then 2, 5.99 becomes 5 and
// stays, -3 rises to 2, and 1e30 falls to 8.
TEST_F(SettingsEndpointsTest, NumbersAreCutTowardZeroThenClamped) {
  struct Case {
    std::string value;
    int want;
  } cases[] = {{"1.9", 2}, {"5.99", 5}, {"-3", 2}, {"1e30", 8}};
  for (const auto& c : cases) {
    auto a = Patch(R"({"max_concurrent_backups":)" + c.value + "}");
    ASSERT_EQ(a.status, 200) << c.value;
    EXPECT_EQ(a.json["max_concurrent_backups"], c.want) << c.value;
  }
  auto put = Patch(R"({"log_retention_days":-4})", "PUT");
  ASSERT_EQ(put.status, 200);
  EXPECT_EQ(put.json["log_retention_days"], 90);  // stored -4, read back as the default
  // Looks at the stored text itself, since the API shows 90 both for a missing value and for this
  // negative one.
  EXPECT_EQ(repo->Plain("log_retention_days"), "-4");
}

// The day limit follows from 86,400,000,000,000 nanoseconds a day: 106751 days fit in a signed
// 64-bit count, while 106752 days make 9,223,372,800,000,000,000, just above its maximum of
// 9,223,372,036,854,775,807. The cases run against one server, so each accepted value stays in
// force for the cases after it.
TEST_F(SettingsEndpointsTest, NumbersTheServerCannotHonourAreRefusedNamingTheField) {
  struct Case {
    std::string body;
    std::string message;  // "" : accepted
  } cases[] = {
      // The largest rate is honoured; one beyond the 64-bit range is not.
      {R"({"upload_rate_limit":9223372036854775807})", ""},
      {R"({"upload_rate_limit":9223372036854775808})",
       "upload_rate_limit must be at most 9223372036854775807 bytes per second"},
      {R"({"disk_write_rate_limit":1e30})",
       "disk_write_rate_limit must be at most 9223372036854775807 bytes per second"},
      {R"({"disk_write_rate_limit":9223372036854775807.0})",  // 2^63 as a double
       "disk_write_rate_limit must be at most 9223372036854775807 bytes per second"},
      // A negative rate, however large, still means no limit.
      {R"({"upload_rate_limit":-1e30})", ""},
      // Day counts end where a span of days no longer fits in nanoseconds.
      {R"({"log_retention_days":106751})", ""},
      {R"({"log_retention_days":106752})", "log_retention_days must be at most 106751 days"},
      {R"({"ai_note_retention_days":4294967296})", "ai_note_retention_days must be at most 106751 days"},
      {R"({"ai_note_retention_days":-4294967296})", ""},
      // Out-of-range concurrency keeps being clamped.
      {R"({"max_concurrent_backups":1e300})", ""},
  };
  for (const auto& c : cases) {
    auto a = Patch(c.body);
    if (c.message.empty()) {
      EXPECT_EQ(a.status, 200) << c.body << " " << a.body;
      continue;
    }
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_EQ(ErrorCode(a), "invalid_setting") << c.body;
    EXPECT_EQ(a.json["error"]["message"], c.message) << c.body;
  }

  // A refused value stops the whole request: nothing before or after it is
  // stored, and the limiters keep their rates.
  auto before = Get();
  // 1e9 days is over the limit and sits between valid keys, so storing values while still checking
  // later ones would leave a trace in the second GET.
  auto a = Patch(R"({"language":"fr","upload_rate_limit":77,"log_retention_days":1e9,"backup_window":"03:00-04:00"})");
  ASSERT_EQ(a.status, 400);
  auto after = Get();
  EXPECT_EQ(after, before);
  // The last accepted upload rate in the table was -1e30, so the limiter stands at 0 here, and a
  // leaked 77 would be noticed.
  EXPECT_EQ(ctr->UploadLimiter->Rate(), before["upload_rate_limit"].get<int64_t>());
}

// The largest accepted rate, stored through the API, limits a backup that
// still finishes: the engine's limiter is built from the stored setting as
// start-up builds it.
TEST_F(SettingsEndpointsTest, TheLargestAcceptedRateLetsABackupFinish) {
  auto a = Patch(R"({"upload_rate_limit":9223372036854775807,"disk_write_rate_limit":9223372036854775807})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(ctr->DiskWriteLimiter->Rate(), INT64_MAX);
  EXPECT_EQ(ctr->UploadLimiter->Rate(), INT64_MAX);
  // Read from the settings service and not from the answer, so the value has made the full way
  // through storage.
  const int64_t stored = settings->GetDiskWriteRateLimit(base::Context::Background());
  ASSERT_EQ(stored, INT64_MAX);

  base::testing::TempDir tmp;
  const auto src = tmp.path() / "src", root = tmp.path() / "repo";
  std::filesystem::create_directories(src / "sub");
  // Larger than one bucket refill's worth of a small rate, and split over
  // several files and chunks of the writer's waits.
  std::string big(3 << 20, 'x');
  // Fills the buffer with varied bytes that are the same on each run, in place of one repeated
  // letter. For i = 1 the product 2654435761 shifted right by 13 is 324027, whose low byte is 187.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  { std::ofstream(src / "big.bin", std::ios::binary) << big; }
  { std::ofstream(src / "sub" / "note.txt") << "hello"; }
  // Each temporary stream above is closed at the end of its statement, so both files are complete
  // on disk before the pipeline reads them.
  ASSERT_TRUE(ombrel::simple::InitRepo(root.string(), "dev1").ok());

  // No clock is passed, unlike in Extend, so the waits do not hang on the fixture's clock being
  // advanced. This limiter is separate from the two in the container.
  auto limiter = ombrel::ratelimit::NewLimiter(stored);
  auto store = ombrel::simple::NewRateLimitedBlobStore(ombrel::simple::NewLocalBlobStore(root.string()), limiter);
  ombrel::simple::PipelineConfig cfg;
  cfg.RepoRoot = root.string();
  cfg.SourceID = 1;
  cfg.SourceName = "docs";
  cfg.SourcePath = src.string();
  cfg.DeviceID = "dev1";
  cfg.WorkerCount = 2;
  auto p = ombrel::simple::NewSimplePipeline(store, cfg);
  auto r = p->Run(base::Context::Background());
  // Must be an ASSERT: the lines below dereference the result, which holds a value only on
  // success.
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(p->Close().ok());
  // The two files are big.bin and sub/note.txt, so the count also shows that subdirectories are
  // walked.
  EXPECT_EQ(r->NewFiles, 2);
  EXPECT_EQ(r->FailedFiles, 0);
  EXPECT_GE(r->UploadedBytes, 1);
  limiter->Stop();
}

TEST_F(SettingsEndpointsTest, AFailedKeyIsReportedWhileTheOthersAreStored) {
  // Makes the store fail for this one key while the other two can still be written.
  repo->failSet.insert("language");
  // The capture has to start before the request, or the lines checked below would be missed.
  base::testing::CaptureLog logs;
  auto a = Patch(R"({"language":"en","upload_rate_limit":500,"backup_window":"01:00-02:00"})");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(ErrorCode(a), "settings_save_failed");
  // The client gets a general message; the key and the cause go to the log only.
  EXPECT_EQ(a.json["error"]["message"], "Internal server error");
  EXPECT_EQ(logs.Count("settings save failed"), 1u);
  EXPECT_EQ(logs.Count("language: config set: database is locked"), 1u);
  // Keys after the failed one were applied, with their live updates.
  EXPECT_EQ(ctr->UploadLimiter->Rate(), 500);
  EXPECT_EQ(repo->Plain("backup_window"), "01:00-02:00");
}

TEST_F(SettingsEndpointsTest, BadBodiesAndMethods) {
  // The last two bodies are valid JSON but not objects, and they must get the same answer as text
  // that does not parse.
  for (const char* body : {"not json", "[1,2]", "\"text\""}) {
    auto a = Patch(body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(ErrorCode(a), "bad_request");
    EXPECT_EQ(a.json["error"]["message"], "Invalid JSON body");
  }
  auto del = Call(Authed("DELETE", "/api/v1/settings"));
  EXPECT_EQ(del.status, 405);
  EXPECT_EQ(del.json["error"]["message"], "Method not allowed");
  EXPECT_EQ(Call(Authed("POST", "/api/v1/settings/api-info")).status, 405);
}

// The same token is shown whole or masked depending on where the request comes from, not on
// whether it is authorised.
TEST_F(SettingsEndpointsTest, ApiInfoMasksTheTokenForAnyoneButTheLocalUser) {
  auto local = testing::Local("GET", "/api/v1/settings/api-info");
  local.header.Set("X-Tarnel-Token", srv->Token());
  auto a = Call(local);
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.json["token"], srv->Token());
  EXPECT_EQ(a.json["port"], 8443);
  EXPECT_EQ(a.json["listen_addr"], "0.0.0.0");
  EXPECT_EQ(a.json["scheme"], "http");
  EXPECT_EQ(a.json["tls_enabled"], false);
  EXPECT_TRUE(a.json["lan_ips"].is_array());

  auto remote = Call(Authed("GET", "/api/v1/settings/api-info"));
  const std::string tok = srv->Token();
  // Keeps four characters at each end; this form applies to tokens longer than eight characters.
  EXPECT_EQ(remote.json["token"], tok.substr(0, 4) + "****" + tok.substr(tok.size() - 4));
  // A forwarded local request is not directly local.
  local.header.Set("X-Forwarded-For", "203.0.113.9");
  // The correct token header is still set, so the forwarding header alone brings the masking. The
  // address is from a range reserved for documentation.
  EXPECT_NE(Call(local).json["token"], tok);
}

// With eight characters, showing four at each end would reveal the whole token, so masking by
// parts starts at nine, where one character stays hidden. An empty token gives the same stars and
// so cannot be told from a short one.
TEST(MaskTokenTest, ShortTokensAreFullyHidden) {
  EXPECT_EQ(maskToken(""), "****");
  EXPECT_EQ(maskToken("12345678"), "****");
  EXPECT_EQ(maskToken("123456789"), "1234****6789");
}

// An interface list built by hand in getifaddrs' form.
class IfaceList {
 public:
  // Without a mask the entry keeps its address but has a null ifa_netmask, a case that code
  // walking such a list has to handle.
  void Add4(const char* ip, bool withMask = true) {
    auto* a = New(AF_INET);
    inet_pton(AF_INET, ip, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr);
    if (!withMask) a->ifa_netmask = nullptr;
  }
  void Add6(const char* ip) {
    auto* a = New(AF_INET6);
    inet_pton(AF_INET6, ip, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr);
  }
  // An empty list is a null pointer, as in the C interface.
  const ifaddrs* head() const { return items_.empty() ? nullptr : &items_.front()->ifa; }

 private:
  struct Item {
    ifaddrs ifa{};
    // sockaddr_storage is large enough for both address families, so one item type serves IPv4 and
    // IPv6.
    sockaddr_storage addr{}, mask{};
  };
  ifaddrs* New(int family) {
    items_.push_back(std::make_unique<Item>());
    Item* it = items_.back().get();
    it->addr.ss_family = static_cast<sa_family_t>(family);
    it->mask.ss_family = static_cast<sa_family_t>(family);
    it->ifa.ifa_addr = reinterpret_cast<sockaddr*>(&it->addr);
    it->ifa.ifa_netmask = reinterpret_cast<sockaddr*>(&it->mask);
    // Links the former last item to the new one, which keeps the order of the Add calls.
    if (items_.size() > 1) items_[items_.size() - 2]->ifa.ifa_next = &it->ifa;
    return &it->ifa;
  }
  // Items are held by pointer because they point into themselves and at each other: when the
  // vector grows it moves the pointers, while the items stay where they are.
  std::vector<std::unique_ptr<Item>> items_;
};

// Dropped are the loopback address, the link-local ones of both families and the entry without a
// mask. The IPv4-mapped IPv6 address is kept and written in its IPv4 form, 10.0.0.7.
TEST(LANIPsTest, KeepsOnlyLANIPv4InOrder) {
  IfaceList l;
  l.Add4("127.0.0.1");
  l.Add4("192.168.1.20");
  l.Add4("169.254.3.4");
  l.Add6("fe80::1");
  l.Add6("::ffff:10.0.0.7");
  // A private address that would pass by its number, so the missing mask is what excludes it.
  l.Add4("172.16.0.1", /*withMask=*/false);
  l.Add4("192.168.1.20");  // duplicates stay
  EXPECT_EQ(lanIPsOf(l.head()), (std::vector<std::string>{"192.168.1.20", "10.0.0.7", "192.168.1.20"}));

  IfaceList onlyLocal;
  onlyLocal.Add4("127.0.0.1");
  onlyLocal.Add4("169.254.0.9");
  EXPECT_TRUE(lanIPsOf(onlyLocal.head()).empty());
}

}  // namespace
}  // namespace tarnel::api
