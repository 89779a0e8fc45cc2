// The diagnose service: which rules a scope runs, the result's id and
// shape, the refusals, and the TLS wiring.
#include <gtest/gtest.h>

#include "pkg/base/testing/testing.h"
#include "pkg/infra/services/diagnose/testing/diagnose_fixture.h"
#include "pkg/infra/services/diagnose/testing/fake_collector.h"
#include "pkg/infra/services/snapshot/ai_service.h"

namespace tarnel::services {
namespace {

using base::testing::bg;
using testing::EveryActionContext;
using testing::FakeCollector;

// These tests drive the service with the real rules and a fake collector, so what a diagnosis
// finds depends on the context the test puts in the fake. The fixture joins service and executor
// in both directions, because a repair looks its action up through a new diagnosis. The fake clock
// stands still unless a test advances it, which makes ids exact. The last test builds its own
// services, with the real collector first and a fake one after, to follow the TLS wiring through
// to a repair.
class DiagnoseService : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters: the service takes the executor in its constructor, so the executor comes
    // first and learns of the service afterwards. Without the last call each repair would fail at
    // its lookup.
    executor = NewRepairExecutor({});
    svc = NewDiagnoseService(fake, NewDiagnoseRules(), executor, clock);
    executor->SetDiagnoseService(svc);
  }
  std::shared_ptr<FakeCollector> fake = std::make_shared<FakeCollector>();
  std::shared_ptr<base::FakeClock> clock =
      std::make_shared<base::FakeClock>(base::Time::FromUnixMilli(1'800'000'000'123));
  std::shared_ptr<RepairExecutor> executor;
  std::shared_ptr<diagnoseService> svc;
};

TEST_F(DiagnoseService, ScopeSelection) {
  struct Case {
    // The five named scopes cover 2 + 5 + 2 + 2 + 3 = 14 of the 15 rules, so one rule is reached
    // only through the full list. The last four rows all select that list: "auto", the empty
    // scope, a wrong case and an unknown name.
    const char* scope;
    size_t rules;
  } cases[] = {{"tls", 2}, {"backup_failure", 5}, {"gc_issues", 2}, {"repo_health", 2}, {"cloud_sync", 3}, {"auto", 15},
               {"", 15},   {"TLS", 15},           {"nope", 15}};
  for (const auto& c : cases) EXPECT_EQ(svc->selectRules(c.scope).size(), c.rules) << c.scope;

  fake->Set(EveryActionContext(4));
  auto tls = svc->Diagnose(bg, {"tls", 0, ""});
  ASSERT_TRUE(tls.ok());
  ASSERT_EQ(tls->Hints.size(), 2u);
  // The order of the two hints is part of the check, as it follows the registration order of the
  // rules.
  EXPECT_EQ(tls->Hints[0].RepairActions.at(0).ID, "trust_ca");
  EXPECT_EQ(tls->Hints[1].RepairActions.at(0).ID, "restart_server");
  auto all = svc->Diagnose(bg, {"TLS", 0, ""});
  ASSERT_TRUE(all.ok());
  // The result keeps the scope as requested, even though no rule has it and the full list ran.
  EXPECT_EQ(all->Scope, "TLS");
  std::vector<std::string> categories;
  // Twelve categories from fifteen rules: three rules find nothing in this context. Repeated
  // categories come from separate rules and are not merged.
  for (const auto& h : all->Hints) categories.push_back(h.Category);
  // Every rule with a finding, in registration order (memory is fine).
  EXPECT_EQ(categories, (std::vector<std::string>{"database", "disk", "backup", "backup", "safety", "gc", "manifest",
                                                  "cloud_sync", "cloud_sync", "gc", "tls", "tls"}));
  EXPECT_EQ(all->Context, fake->context);

  // The result reads back as it was written.
  auto parsed = base::JsonParse(base::JsonEncode(ai::ToJson(*all)));
  ASSERT_TRUE(parsed.ok());
  ai::DiagnoseResult back;
  ASSERT_TRUE(ai::FromJson(*parsed, &back).ok());
  EXPECT_EQ(back, *all);
  ai::RepairRequest req;
  ASSERT_TRUE(
      ai::FromJson(*base::JsonParse(R"({"repair_id":"trust_ca","params":{"backend_id":3},"confirmed":true})"), &req)
          .ok());
  // The request's JSON has no source id, so the expected value holds 0 there.
  EXPECT_EQ(req, (ai::RepairRequest{"trust_ca", base::Json{{"backend_id", 3}}, 0, true}));
  // Params must be a JSON object; a list is refused when the request is parsed.
  EXPECT_FALSE(ai::FromJson(*base::JsonParse(R"({"repair_id":"x","params":[1]})"), &req).ok());
}

TEST_F(DiagnoseService, IDsByTheMillisecondAndEmptyHints) {
  base::testing::CaptureLog log;
  auto a = svc->Diagnose(bg, {"auto", 3, ""});
  // The clock has not moved since the first call, so both ids end in 123; one millisecond later
  // the id ends in 124.
  auto b = svc->Diagnose(bg, {"auto", 3, ""});
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->ID, "diag-1800000000123");
  EXPECT_EQ(a->ID, b->ID);
  clock->Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(svc->Diagnose(bg, {"auto", 3, ""})->ID, "diag-1800000000124");
  EXPECT_EQ(fake->requests.at(0).SourceID, 3);
  // The fake was given no context, so no rule finds anything, and an empty hint list is left out
  // of the JSON rather than written as an empty array.
  EXPECT_EQ(base::JsonEncode(ai::ToJson(*a)), R"({"id":"diag-1800000000123","scope":"auto","context":{}})");
  // One line for each of the three successful diagnoses above.
  EXPECT_EQ(log.Count("msg=\"diagnose completed\" component=diagnose scope=auto hints=0"), 3u);
}

TEST_F(DiagnoseService, FailuresAndRefusals) {
  fake->error = "boom";
  auto d = svc->Diagnose(bg, {"auto", 0, ""});
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(), "collect diagnose context: boom");
  auto r = svc->Repair(bg, ai::RepairRequest{"trust_ca", base::Json::object(), 0, true});
  ASSERT_FALSE(r.ok());
  // The collector's error gains one prefix in Diagnose and another in the executor's lookup, which
  // shows that a repair runs a diagnosis before it does anything else.
  EXPECT_EQ(r.error().message(), "diagnose for repair lookup: collect diagnose context: boom");

  // Without an executor the service still builds, and Repair refuses before any lookup.
  auto bare = NewDiagnoseService(fake, NewDiagnoseRules(), nullptr);
  EXPECT_EQ(bare->Repair(bg, {}).error().message(), "repair executor not available");
  EXPECT_EQ(bare->GenerateNote(bg, 1, 0).error().message(), "use AIService.GenerateNote instead");
  EXPECT_EQ(bare->DetectState(bg, 1).error().message(), "use AIService.DetectState instead");
  EXPECT_EQ(bare->GenerateWorkflow(bg, "x").error().message(), "use AIService.GenerateWorkflow instead");
}

TEST_F(DiagnoseService, SetTLSProvidersReachesOnlyTheDiagnoseService) {
  testing::TestDB tdb;
  auto real = NewDiagnoseContextCollector({});
  auto exec = NewRepairExecutor({});
  std::shared_ptr<ai::Service> diag = NewDiagnoseService(real, NewDiagnoseRules(), exec);
  exec->SetDiagnoseService(diag);
  auto tls = std::make_shared<testing::FakeTLS>();
  tls->status.Enabled = true;
  tls->status.CATrusted = false;
  tls->status.Platform = "linux";

  // Another service, or none: nothing is set.
  std::shared_ptr<ai::Service> notes = NewAIService(nullptr, nullptr);
  SetTLSProviders(notes, tls, tls);
  SetTLSProviders(nullptr, tls, tls);
  EXPECT_FALSE(real->Collect(bg, {})->TLSStatus);
  // Confirmed is already true, so the failure comes from the lookup and not from the confirmation
  // check.
  auto before = diag->Repair(bg, ai::RepairRequest{"trust_ca", base::Json::object(), 0, true});
  ASSERT_FALSE(before.ok());  // no TLS state yet, so no trust finding

  SetTLSProviders(diag, tls, tls);
  EXPECT_EQ(real->Collect(bg, {})->TLSStatus, tls->status);
  auto trusted = diag->Repair(bg, ai::RepairRequest{"trust_ca", base::Json::object(), 0, true});
  ASSERT_TRUE(trusted.ok()) << trusted.error().message();
  EXPECT_TRUE(trusted->Success);
  // Exactly one import: the refused attempt above never got as far as the repairer.
  EXPECT_EQ(tls->trusts.load(), 1);

  // A collector of another kind is left alone; the repairer still arrives.
  auto other = std::make_shared<FakeCollector>();
  // The trust_ca finding now comes from the prepared context, as this collector takes no TLS
  // provider. Success therefore shows that the repairer was set on its own.
  other->Set(EveryActionContext(1));
  auto exec2 = NewRepairExecutor({});
  std::shared_ptr<ai::Service> diag2 = NewDiagnoseService(other, NewDiagnoseRules(), exec2);
  exec2->SetDiagnoseService(diag2);
  SetTLSProviders(diag2, tls, tls);
  EXPECT_TRUE(diag2->Repair(bg, ai::RepairRequest{"trust_ca", base::Json::object(), 0, true})->Success);
}

}  // namespace
}  // namespace tarnel::services
