/*
 * Runs the peer stores against a real database file that is created and migrated afresh for each
 * test. The five stores share one database handle, so a test can write through a store and then
 * look at the raw columns with SQL, or plant a row with SQL that the store itself would not write
 * and read it back through the store. Times are in microseconds; where a store stamps the time
 * itself, the test takes the clock beforehand and expects a value no smaller. The last test closes
 * the handle on purpose to see how errors come out.
 */
#include "pkg/infra/sqlite/peer_repos.h"

#include <gtest/gtest.h>

#include "pkg/base/testing/testing.h"
#include "pkg/base/time.h"
#include "pkg/infra/machinekey/machinekey.h"
#include "pkg/infra/sqlite/testing/test_util.h"

namespace tarnel::sqlite {
namespace {

using peer::Device;
using peer::InviteCode;
using peer::Peer;
using peer::ReceiveRepo;
using peer::SyncSession;
using testing::CaptureLog;
using testing::Count;
using testing::OpenAt;
using testing::TempDir;

using base::testing::bg;
// Lower-case hex SHA-256 of the test credentials (from sha256sum).
const std::string kOurSecretHash = "6260e446339dc91b6b7b58727937ca569704df0267da068402042b5645e5636d";
// Hash of "new-ours", which the update test sets; the constant above belongs to "our-secret".
const std::string kNewOursHash = "15ad52808f954bd192feee0f04e78213382b433ea556154e9734b40d6f83f2f8";

// Passed to the store as its key function and also called directly by the tests. It must return
// the same 32 bytes on each call, or a token sealed by the store could not be opened here.
base::SecretBytes TestKey() { return base::SecretBytes(base::Bytes(32, 0x5a)); }

// Returns the first column of the row as text. The query's status is dropped, so a failed query
// and an empty result both give "<no row>", which stays distinct from a column holding empty text.
std::string Column(DB& db, const std::string& sql, Args args = {}) {
  std::string out = "<no row>";
  (void)db.QueryRow(bg, sql, args, [&](const Row& r) -> base::Status {
    out = r.Text(0);
    return base::Status();
  });
  return out;
}

class PeerReposTest : public ::testing::Test {
 protected:
  // The order matters: the handle is checked before it is dereferenced, and the migrations run
  // before any store touches a table. A failed ASSERT here makes gtest skip the test body.
  void SetUp() override {
    db = OpenAt(dir.path().string() + "/tarnel.db");
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(RunMigrations(*db).ok());
    peers = NewPeerRepoSQLite(db, TestKey);
    devices = NewPeerDeviceStore(db);
    receive = NewReceiveRepoSQLite(db);
    sessions = NewSyncSessionSQLite(db);
    invites = NewInviteCodeSQLite(db);
  }
  // Only the device id varies, so two calls with the same id collide on it. PairedAt and OurToken
  // are left unset for tests that need them to fill in.
  static Peer NewPeer(const std::string& device) {
    Peer p;
    p.DeviceID = device;
    p.Name = "pc-" + device;
    p.Fingerprint = "fp";
    p.CACert = "-----BEGIN CERTIFICATE-----";
    p.Host = "10.0.0.1:9275";
    p.Token = "peer-issued-token";
    p.TokenHash = "th";
    return p;
  }
  // Declared first so that it is destroyed last: the stores and the handle let go of the database
  // before its directory object goes away.
  TempDir dir;
  std::shared_ptr<DB> db;
  std::shared_ptr<PeerRepoSQLite> peers;
  std::shared_ptr<PeerDeviceStore> devices;
  std::shared_ptr<ReceiveRepoSQLite> receive;
  std::shared_ptr<SyncSessionSQLite> sessions;
  std::shared_ptr<InviteCodeSQLite> invites;
};

TEST_F(PeerReposTest, CreateSealsTheTokenAndKeepsOnlyTheHashOfOurs) {
  Peer p = NewPeer("dev1");
  p.OurToken = "our-secret";
  // A hash that does not match OurToken. Create must replace it with the hash computed from the
  // plain value, in the caller's record as well as in the row.
  p.OurTokenHash = "stale";
  p.AltHosts = {"192.168.1.5:9275", "host.local:9275"};
  const int64_t before = base::Now().UnixMicro();
  ASSERT_TRUE(peers->Create(bg, &p).ok());
  EXPECT_GT(p.ID, 0);
  EXPECT_GE(p.PairedAt, before);
  EXPECT_EQ(p.OurTokenHash, kOurSecretHash);

  EXPECT_EQ(Column(*db, "SELECT our_token FROM peers"), "");
  EXPECT_EQ(Column(*db, "SELECT our_token_hash FROM peers"), p.OurTokenHash);
  // Checked in two steps: the column differs from the plain token, and opening it with the same
  // key gives the token back. The first alone would also pass for a damaged value.
  const std::string stored = Column(*db, "SELECT token FROM peers");
  EXPECT_NE(stored, "peer-issued-token");
  auto opened = machinekey::DecryptAESGCM(stored, TestKey().view());
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(std::string(opened->begin(), opened->end()), "peer-issued-token");

  auto got = peers->GetByID(bg, p.ID);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->Token, "peer-issued-token");
  // The plain credential cannot be read back after Create; from then on only the hash identifies
  // it.
  EXPECT_EQ(got->OurToken, "");
  EXPECT_EQ(got->OurTokenHash, p.OurTokenHash);
  EXPECT_EQ(got->AltHosts, p.AltHosts);
  EXPECT_EQ(got->CACert, p.CACert);
  EXPECT_EQ(got->PairedAt, p.PairedAt);

  Peer dup = NewPeer("dev1");
  auto st = peers->Create(bg, &dup);
  ASSERT_FALSE(st.ok());
  // rfind with position 0 can match only at the start, so this is a prefix test. The next check
  // shows that the added prefix does not hide the constraint error from isUniqueConstraintError.
  EXPECT_EQ(st.error().message().rfind("peer create: ", 0), 0u);
  EXPECT_TRUE(isUniqueConstraintError(st.error())) << st.error().message();
}

TEST_F(PeerReposTest, LookupsAndNotFound) {
  // Pairing times 100, 300, 200 for a, b, c give the order b, c, a when sorted newest first. That
  // differs from insertion order and from its reverse, so a listing sorted by id would fail.
  Peer a = NewPeer("a");
  a.PairedAt = 100;
  Peer b = NewPeer("b");
  b.PairedAt = 300;
  Peer c = NewPeer("c");
  c.PairedAt = 200;
  for (Peer* p : {&a, &b, &c}) ASSERT_TRUE(peers->Create(bg, p).ok());

  auto list = peers->List(bg);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].DeviceID, "b");  // newest pairing first
  EXPECT_EQ((*list)[1].DeviceID, "c");
  EXPECT_EQ((*list)[2].DeviceID, "a");
  EXPECT_EQ(peers->GetByDeviceID(bg, "c")->ID, c.ID);

  // "A" is looked up while "a" exists, so device ids must match by case.
  for (auto r : {peers->GetByID(bg, 999), peers->GetByDeviceID(bg, "zz"), peers->GetByDeviceID(bg, "A")}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "peer not found");
    EXPECT_TRUE(base::Is(r.error(), peer::ErrPeerNotFound));
  }
  ASSERT_TRUE(peers->Delete(bg, a.ID).ok());
  EXPECT_TRUE(base::Is(peers->GetByID(bg, a.ID), peer::ErrPeerNotFound));
  // Deleting a row that is already gone succeeds, so a caller may repeat a delete.
  EXPECT_TRUE(peers->Delete(bg, a.ID).ok());
}

TEST_F(PeerReposTest, PlainOurTokenIsRepairedOnFirstRead) {
  // Planted with SQL because Create would hash the credential. The first row has a plain value and
  // no hash; the second has both, and its hash is deliberately not derived from "x", so
  // recomputing it would show.
  ASSERT_TRUE(db->Exec(bg,
                       "INSERT INTO peers (device_id, our_token, our_token_hash, paired_at) VALUES "
                       "('old', 'our-secret', '', 1), ('old2', 'x', 'given', 2)")
                  .ok());
  auto got = peers->GetByDeviceID(bg, "old");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->OurToken, "");
  EXPECT_EQ(got->OurTokenHash, kOurSecretHash);
  // The row is checked as well as the returned record, since a repair made only in memory would
  // pass the checks above.
  EXPECT_EQ(Column(*db, "SELECT our_token FROM peers WHERE device_id = 'old'"), "");
  EXPECT_EQ(Column(*db, "SELECT our_token_hash FROM peers WHERE device_id = 'old'"), kOurSecretHash);

  // A hash that is already there is kept; the listing repairs too.
  auto list = peers->List(bg);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM peers WHERE our_token != ''"), 0);
  EXPECT_EQ(Column(*db, "SELECT our_token_hash FROM peers WHERE device_id = 'old2'"), "given");
}

TEST_F(PeerReposTest, LegacyColumnsReadLeniently) {
  CaptureLog log;
  const std::string plain(64, 'f');
  // The token is plain text rather than something sealed under the test key, and alt_hosts is not
  // valid JSON. Neither may make the read fail: the token comes back as stored and the host list
  // comes back empty with a log entry.
  ASSERT_TRUE(
      db->Exec(bg, "INSERT INTO peers (device_id, token, alt_hosts) VALUES ('p', ?, '{not json')", {plain}).ok());
  auto got = peers->GetByDeviceID(bg, "p");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Token, plain);  // stored in plain by an earlier version
  EXPECT_TRUE(got->AltHosts.empty());
  EXPECT_EQ(log.Count("peer alt_hosts decode failed"), 1u);

  // The next write seals it.
  ASSERT_TRUE(peers->Update(bg, *got).ok());
  const std::string stored = Column(*db, "SELECT token FROM peers");
  EXPECT_NE(stored, plain);
  // The sealed value opens to the same token, so moving from plain to sealed storage loses
  // nothing.
  EXPECT_EQ(peers->GetByID(bg, got->ID)->Token, plain);
}

TEST_F(PeerReposTest, UpdateWritesAllButIdentityAndStampsLastSeen) {
  Peer p = NewPeer("dev");
  p.PairedAt = 111;
  p.LastSeenAt = 5;
  ASSERT_TRUE(peers->Create(bg, &p).ok());
  EXPECT_EQ(Column(*db, "SELECT alt_hosts FROM peers"), "");  // no alternatives: empty text

  Peer u = p;
  // Device id and pairing time are changed here to show that Update ignores them; the stored
  // values stay "dev" and 111.
  u.DeviceID = "changed";
  u.PairedAt = 999;
  u.LastSeenAt = 6;  // old; the update stamps its own time
  u.Name = "renamed";
  u.Host = "h2";
  u.AltHosts = {"h3"};
  u.RevokedAt = 77;
  // A new plain credential in an update takes the same path as in Create: its hash replaces the
  // stored one and the plain column stays empty.
  u.OurToken = "new-ours";
  u.DeviceType = "laptop";
  const int64_t before = base::Now().UnixMicro();
  ASSERT_TRUE(peers->Update(bg, u).ok());
  EXPECT_EQ(u.LastSeenAt, 6);  // the caller's record is left alone

  auto got = peers->GetByID(bg, p.ID);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->DeviceID, "dev");
  EXPECT_EQ(got->PairedAt, 111);
  EXPECT_GE(got->LastSeenAt, before);
  EXPECT_EQ(got->Name, "renamed");
  EXPECT_EQ(got->Host, "h2");
  EXPECT_EQ(got->AltHosts, std::vector<std::string>{"h3"});
  EXPECT_TRUE(got->IsRevoked());
  EXPECT_EQ(got->DeviceType, "laptop");
  EXPECT_EQ(got->OurTokenHash, kNewOursHash);
  EXPECT_EQ(Column(*db, "SELECT our_token FROM peers"), "");

  // 4242 lies far before the time Update has just stamped, yet it is stored as given:
  // UpdateLastSeen trusts the caller's time and can move it backwards.
  ASSERT_TRUE(peers->UpdateLastSeen(bg, p.ID, "10.1.1.1", 4242).ok());
  ASSERT_TRUE(peers->UpdateTrustSync(bg, p.ID, "cafp", "unreachable").ok());
  got = peers->GetByID(bg, p.ID);
  EXPECT_EQ(got->LastSeenAt, 4242);
  EXPECT_EQ(got->LastSeenIP, "10.1.1.1");
  EXPECT_EQ(got->TrustSyncCA, "cafp");
  EXPECT_EQ(got->TrustSyncError, "unreachable");
  // UpdateTrustSync takes no time argument; the store stamps this one itself.
  EXPECT_GE(got->TrustSyncAt, before);

  EXPECT_TRUE(peers->Update(bg, NewPeer("ghost")).ok());  // id 0: no row, no error
}

TEST_F(PeerReposTest, DeviceIdentityKeepsItsFirstCreationTime) {
  // Before the first save, Get succeeds with an empty optional, so a missing identity is not an
  // error.
  auto none = devices->Get(bg);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(devices->Save(bg, Device{"d1", "f1", "n1", 100}).ok());
  // The second save replaces id, fingerprint and name in the single row, but its time 200 is
  // dropped in favour of the first 100.
  ASSERT_TRUE(devices->Save(bg, Device{"d2", "f2", "n2", 200}).ok());
  auto got = devices->Get(bg);
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, (Device{"d2", "f2", "n2", 100}));
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM peer_device"), 1);
}

TEST_F(PeerReposTest, ReceiveReposAndTheFirstOwnerClaim) {
  ReceiveRepo a{0, "/srv/recv/a", "A", 0, ""};
  ReceiveRepo b{0, "/srv/recv/b", "B", 55, ""};
  const int64_t before = base::Now().UnixMicro();
  // b goes in before a and so gets the lower id, which makes the expected listing {b, a} differ
  // from path order. b keeps its given time 55, while a's zero is replaced by the current time.
  ASSERT_TRUE(receive->Create(bg, &b).ok());
  ASSERT_TRUE(receive->Create(bg, &a).ok());
  EXPECT_GE(a.CreatedAt, before);
  EXPECT_EQ(b.CreatedAt, 55);

  auto list = receive->List(bg);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(*list, (std::vector<ReceiveRepo>{b, a}));  // by id
  // Whole records can be compared because Create writes the new id and the stamped time back into
  // the caller's record.
  EXPECT_EQ(*receive->GetByPath(bg, "/srv/recv/a"), a);
  EXPECT_EQ(*receive->GetByID(bg, b.ID), b);
  EXPECT_TRUE(base::Is(receive->GetByPath(bg, "/srv/recv/A"), peer::ErrReceiveRepoNotFound));
  EXPECT_TRUE(base::Is(receive->GetByID(bg, 999), peer::ErrReceiveRepoNotFound));

  ReceiveRepo dup{0, "/srv/recv/a", "again", 0, ""};
  auto st = receive->Create(bg, &dup);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(isUniqueConstraintError(st.error())) << st.error().message();

  struct Claim {
    const char* device;
    bool want;
  };
  // The claims run in this order on one repository. The empty id must not take ownership, or
  // peer-1 could not win next. The repeated peer-1 claim gives false, so true means "became owner
  // now", not "is the owner".
  for (const Claim& c : {Claim{"", false}, Claim{"peer-1", true}, Claim{"peer-1", false}, Claim{"peer-2", false}}) {
    auto r = receive->ClaimOwner(bg, a.ID, c.device);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.want) << c.device;
  }
  EXPECT_EQ(receive->GetByID(bg, a.ID)->OwnerPeerDeviceID, "peer-1");
  EXPECT_FALSE(*receive->ClaimOwner(bg, 999, "peer-1"));

  ASSERT_TRUE(receive->Delete(bg, a.ID).ok());
  EXPECT_EQ(receive->List(bg)->size(), 1u);
}

TEST_F(PeerReposTest, SyncSessionsLifecycle) {
  SyncSession s;
  s.Token = "secret-session-token";
  s.TokenHash = "hash-1";
  s.PeerDeviceID = "peer-1";
  s.RepoID = 3;
  s.SourceID = 9;
  s.Status = "active";
  const int64_t before = base::Now().UnixMicro();
  ASSERT_TRUE(sessions->Create(bg, &s).ok());
  EXPECT_GT(s.ID, 0);
  EXPECT_GE(s.StartedAt, before);
  // A new session starts with its last activity equal to its start, so expiry has a time to
  // measure from before any update.
  EXPECT_EQ(s.UpdatedAt, s.StartedAt);
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM peer_sync_sessions WHERE token_hash = 'hash-1'"), 1);

  auto got = sessions->GetByTokenHash(bg, "hash-1");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Token, "");  // never stored
  EXPECT_EQ(got->PeerDeviceID, "peer-1");
  EXPECT_TRUE(got->IsActive());
  EXPECT_TRUE(base::Is(sessions->GetByTokenHash(bg, "nope"), peer::ErrSyncSessionNotFound));

  SyncSession u = *got;
  u.Status = "committed";
  u.CompletedAt = 500;
  u.ManifestPath = "m.json";
  u.Error = "";
  u.RepoID = 77;  // not written by an update
  // Given as 1 but replaced: Update stamps the current time, which is what counts as activity for
  // expiry.
  u.UpdatedAt = 1;
  ASSERT_TRUE(sessions->Update(bg, u).ok());
  got = sessions->GetByTokenHash(bg, "hash-1");
  EXPECT_EQ(got->Status, "committed");
  EXPECT_EQ(got->CompletedAt, 500);
  EXPECT_EQ(got->ManifestPath, "m.json");
  EXPECT_EQ(got->RepoID, 3);
  EXPECT_GE(got->UpdatedAt, before);
}

TEST_F(PeerReposTest, ActiveListingsAndExpiry) {
  const int64_t now = base::Now().UnixMicro();
  // 3,600,000,000 microseconds does not fit in 32 bits, hence the LL on the first factor.
  const int64_t hour = 3600LL * 1000000;
  struct Row {
    const char* hash;
    const char* device;
    int64_t repo;
    const char* status;
    int64_t started;
  };
  // Start times are spread so that each listing has one possible order. old-failed shares peer and
  // repository with the active rows, so only its status can keep it out.
  const Row rows[] = {
      {"old-active", "p1", 1, "active", now - 2 * hour},     {"new-active", "p1", 1, "active", now - 60 * 1000000},
      {"other-peer", "p2", 1, "active", now - 30 * 1000000}, {"other-repo", "p1", 2, "active", now - 10 * 1000000},
      {"old-failed", "p1", 1, "failed", now - 50 * hour},    {"busy-old", "p3", 3, "active", now - 2 * hour},
  };
  for (const auto& r : rows) {
    SyncSession s;
    s.TokenHash = r.hash;
    s.PeerDeviceID = r.device;
    s.RepoID = r.repo;
    s.Status = r.status;
    s.StartedAt = r.started;
    ASSERT_TRUE(sessions->Create(bg, &s).ok());
  }
  // An error becomes an empty list, which the comparisons below reject because each expects at
  // least one hash.
  auto hashes = [](const base::Result<std::vector<SyncSession>>& r) {
    std::vector<std::string> out;
    if (r.ok()) {
      for (const auto& s : *r) out.push_back(s.TokenHash);
    }
    return out;
  };
  // Newest start first: 30 seconds, 60 seconds, two hours ago. other-repo is newer than all of
  // them but belongs to repository 2.
  EXPECT_EQ(hashes(sessions->ListActiveByRepo(bg, 1)),
            (std::vector<std::string>{"other-peer", "new-active", "old-active"}));
  EXPECT_EQ(hashes(sessions->ListActiveByPeer(bg, "p1")),
            (std::vector<std::string>{"other-repo", "new-active", "old-active"}));

  // Expiry goes by the last activity, not by the start: a session begun two
  // hours ago that was busy a minute ago stays; one idle for two hours ends.
  ASSERT_TRUE(db->Exec(bg, "UPDATE peer_sync_sessions SET updated_at = started_at").ok());
  // Set by SQL because Update would stamp the current time instead of a chosen one.
  ASSERT_TRUE(
      db->Exec(bg, "UPDATE peer_sync_sessions SET updated_at = ? WHERE token_hash = 'busy-old'", {now - 60 * 1000000})
          .ok());
  // The age is in seconds while the columns hold microseconds. With 3600, old-active, idle for two
  // hours, is past the limit; busy-old, last active 60 seconds ago, is not, although it started
  // equally early.
  ASSERT_TRUE(sessions->CleanupExpired(bg, 3600).ok());
  EXPECT_EQ(sessions->GetByTokenHash(bg, "busy-old")->Status, "active");
  auto expired = sessions->GetByTokenHash(bg, "old-active");
  EXPECT_EQ(expired->Status, "expired");
  EXPECT_EQ(expired->Error, "session expired");
  EXPECT_GE(expired->CompletedAt, now);
  EXPECT_EQ(sessions->GetByTokenHash(bg, "old-failed")->Status, "failed");  // left alone, however old
  EXPECT_EQ(hashes(sessions->ListActiveByRepo(bg, 1)), (std::vector<std::string>{"other-peer", "new-active"}));
  EXPECT_EQ(hashes(sessions->ListActiveByRepo(bg, 3)), (std::vector<std::string>{"busy-old"}));
}

TEST_F(PeerReposTest, InviteCodesAreUsedOnce) {
  ASSERT_TRUE(invites->Create(bg, InviteCode{"AB12CD", 1000, 0}).ok());
  ASSERT_TRUE(invites->Create(bg, InviteCode{"OLD", 10, 0}).ok());
  // The refused insert must leave the first row intact: the lookup below still finds 1000, not 5.
  EXPECT_FALSE(invites->Create(bg, InviteCode{"AB12CD", 5, 0}).ok());

  EXPECT_EQ(*invites->GetByCode(bg, "AB12CD"), (InviteCode{"AB12CD", 1000, 0}));
  EXPECT_TRUE(base::Is(invites->GetByCode(bg, "nope"), peer::ErrInvalidInviteCode));

  ASSERT_TRUE(invites->MarkUsed(bg, "AB12CD", 500).ok());
  EXPECT_EQ(invites->GetByCode(bg, "AB12CD")->UsedAt, 500);
  // A code already used and one that does not exist give the same message, so a caller cannot tell
  // them apart by it.
  for (const char* code : {"AB12CD", "unknown"}) {
    auto st = invites->MarkUsed(bg, code, 600);
    ASSERT_FALSE(st.ok()) << code;
    EXPECT_EQ(st.error().message(), "invalid or expired invite code");
  }
  // The refused second attempt at 600 did not overwrite the first use at 500.
  EXPECT_EQ(invites->GetByCode(bg, "AB12CD")->UsedAt, 500);

  // With cutoff 100, OLD (10) is removed and AB12CD (1000) stays. Being used does not get a code
  // removed here.
  ASSERT_TRUE(invites->CleanupExpired(bg, 100).ok());
  EXPECT_TRUE(base::Is(invites->GetByCode(bg, "OLD"), peer::ErrInvalidInviteCode));
  EXPECT_TRUE(invites->GetByCode(bg, "AB12CD").ok());
}

TEST_F(PeerReposTest, ErrorsCarryTheirPrefix) {
  // The stores still hold the closed handle, so each call below fails in the database layer with
  // the same cause.
  ASSERT_TRUE(db->Close().ok());
  Peer p = NewPeer("x");
  struct Case {
    base::Status st;
    const char* prefix;
  };
  // Get and List return a Result, so their error is pulled out into a Status by calling twice,
  // which works because a closed database fails both times. An unexpected success becomes an ok
  // Status and trips the first check in the loop.
  const Case cases[] = {
      {peers->List(bg).ok() ? base::Status() : peers->List(bg).error(), "peer list: "},
      {peers->GetByID(bg, 1).ok() ? base::Status() : peers->GetByID(bg, 1).error(), "peer get by id: "},
      {peers->Create(bg, &p), "peer create: "},
      {peers->Update(bg, p), "peer update: "},
      {devices->Save(bg, Device{"d", "", "", 0}), "peer device save: "},
      {invites->MarkUsed(bg, "c", 1), "invite code mark used: "},
      {sessions->CleanupExpired(bg, 1), "sync session cleanup: "},
      {receive->Delete(bg, 1), "receive repo delete: "},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.st.ok()) << c.prefix;
    EXPECT_EQ(c.st.error().message().rfind(c.prefix, 0), 0u) << c.st.error().message();
    // The prefix is added around the cause, not in place of it: callers can still match
    // ErrDBClosed.
    EXPECT_TRUE(base::Is(c.st, ErrDBClosed)) << c.st.error().message();
  }
}

}  // namespace
}  // namespace tarnel::sqlite
