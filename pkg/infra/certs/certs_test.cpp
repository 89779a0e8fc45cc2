#include "pkg/infra/certs/certs.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/base/bytes.h"

namespace tarnel::certs {
namespace {

namespace fs = std::filesystem;
constexpr int64_t kDay = 24 * 3600;

std::string Slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Spit(const std::string& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

std::vector<X509*> ReadCerts(const std::string& path) {
  std::vector<X509*> out;
  BIO* bio = BIO_new_file(path.c_str(), "r");
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.push_back(x);
  BIO_free(bio);
  return out;
}

struct Certs {
  explicit Certs(const std::string& path) : list(ReadCerts(path)) {}
  ~Certs() {
    for (auto* x : list) X509_free(x);
  }
  std::vector<X509*> list;
};

int RangeCount(X509* ca, bool* critical) {
  int idx = X509_get_ext_by_NID(ca, NID_name_constraints, -1);
  if (idx < 0) return -1;
  *critical = X509_EXTENSION_get_critical(X509_get_ext(ca, idx)) == 1;
  auto* nc = static_cast<NAME_CONSTRAINTS*>(X509_get_ext_d2i(ca, NID_name_constraints, nullptr, nullptr));
  int n = sk_GENERAL_SUBTREE_num(nc->permittedSubtrees);
  NAME_CONSTRAINTS_free(nc);
  return n;
}

std::string CN(X509_NAME* n) {
  char buf[256];
  X509_NAME_get_text_by_NID(n, NID_commonName, buf, sizeof(buf));
  return buf;
}

// A self-signed CA of our own making, for the cases the code never makes.
void WriteForeignCA(const std::string& dir, const std::string& cn, const char* key_usage) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3650 * kDay);
  X509_set_pubkey(x, key);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  for (auto [nid, val] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"}, std::pair{NID_key_usage, key_usage},
                          std::pair{NID_subject_key_identifier, "hash"}}) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, val);
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
  }
  X509_sign(x, key, EVP_sha256());
  BIO* b = BIO_new_file((dir + "/ca.crt").c_str(), "w");
  PEM_write_bio_X509(b, x);
  BIO_free(b);
  b = BIO_new_file((dir + "/ca.key").c_str(), "w");
  PEM_write_bio_PrivateKey_traditional(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  BIO_free(b);
  X509_free(x);
  EVP_PKEY_free(key);
}

class CertsTest : public ::testing::Test {
 public:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tarnel-certs-" + base::HexEncode(base::RandomBytes(6).value()));
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }
  void TearDown() override { fs::remove_all(dir_); }

  base::Result<LocalCert> Ensure(const std::vector<std::string>& extras, int64_t days_later = 0) {
    EnsureOptions o{base::Time::FromUnix(t0_ + days_later * kDay), std::string("host1")};
    return EnsureLocalCertWith(dir_.string(), extras, o);
  }
  std::string P(const char* name) const { return (dir_ / name).string(); }
  std::string Snapshot() const {
    return Slurp(P("ca.crt")) + Slurp(P("ca.key")) + Slurp(P("server.crt")) + Slurp(P("server.key"));
  }

  fs::path dir_;
  int64_t t0_ = base::Now().Unix();
};

TEST_F(CertsTest, EmptyFolderMakesCAAndServerCertificate) {
  auto r = Ensure({"nas.local", "192.168.1.20"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->caRegenerated);
  EXPECT_TRUE(r->serverRegenerated);
  EXPECT_EQ(r->certFile, P("server.crt"));
  EXPECT_EQ(r->keyFile, P("server.key"));

  // Private files and folder.
  auto mode = [](const std::string& p) {
    struct stat st;
    stat(p.c_str(), &st);
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode(dir_.string()), 0700u);
  EXPECT_EQ(mode(P("ca.key")), 0600u);
  EXPECT_EQ(mode(P("server.key")), 0600u);
  EXPECT_EQ(mode(P("ca.crt")), 0644u);
  EXPECT_EQ(mode(P("server.crt")), 0644u);
  EXPECT_NE(Slurp(P("ca.key")).find("-----BEGIN EC PRIVATE KEY-----"), std::string::npos);

  Certs chain(P("server.crt"));
  Certs ca(P("ca.crt"));
  ASSERT_EQ(chain.list.size(), 2u);
  ASSERT_EQ(ca.list.size(), 1u);
  EXPECT_EQ(X509_cmp(chain.list[1], ca.list[0]), 0);
  EXPECT_EQ(CN(X509_get_subject_name(ca.list[0])), "Tarnel Backup Local CA (host1)");
  EXPECT_EQ(CN(X509_get_subject_name(chain.list[0])), "Tarnel Backup");
  bool critical = false;
  EXPECT_EQ(RangeCount(ca.list[0], &critical), 8);
  EXPECT_TRUE(critical);
  EXPECT_EQ(X509_get_key_usage(ca.list[0]) & (KU_KEY_CERT_SIGN | KU_CRL_SIGN), static_cast<uint32_t>(KU_KEY_CERT_SIGN));

  // The chain verifies for every name, under the CA's name constraints.
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, ca.list[0]);
  for (const char* ip : {"127.0.0.1", "::1", "192.168.1.20"}) {
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, chain.list[0], nullptr);
    X509_VERIFY_PARAM_set1_ip_asc(X509_STORE_CTX_get0_param(ctx), ip);
    EXPECT_EQ(X509_verify_cert(ctx), 1) << ip << ": " << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
    X509_STORE_CTX_free(ctx);
  }
  for (const char* host : {"localhost", "nas.local"}) {
    EXPECT_EQ(X509_check_host(chain.list[0], host, 0, 0, nullptr), 1) << host;
  }
  X509_STORE_free(store);
}

TEST_F(CertsTest, SecondCallReusesEverything) {
  ASSERT_TRUE(Ensure({"nas.local"}).ok());
  std::string before = Snapshot();
  auto r = Ensure({"nas.local"});
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->caRegenerated);
  EXPECT_FALSE(r->serverRegenerated);
  EXPECT_EQ(Snapshot(), before);
  // A name dropped from the list keeps the certificate that carries it.
  r = Ensure({});
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->serverRegenerated);
}

TEST_F(CertsTest, ReuseRulesTable) {
  struct Case {
    std::string name;
    std::function<void(CertsTest&)> change;  // applied after a first good call
    std::vector<std::string> extras;
    int64_t days_later;
    bool ca_new;
    bool server_new;
  };
  const std::vector<Case> cases = {
      {"CA expiring in 29 days", nullptr, {}, 3650 - 29, true, true},
      // The CA stays; the server certificate is long past its 825 days.
      {"CA expiring in 31 days", nullptr, {}, 3650 - 31, false, true},
      {"server expiring in 31 days", nullptr, {}, 825 - 31, false, false},
      {"server expiring in 29 days", nullptr, {}, 825 - 29, false, true},
      {"private IP added", nullptr, {"192.168.1.20"}, 0, false, true},
      {"public IP added", nullptr, {"203.0.113.7"}, 0, true, true},
      {"DNS name added", nullptr, {"backup.example"}, 0, false, true},
      {"DNS names compare with case", nullptr, {"LOCALHOST"}, 0, false, true},
      {"chain missing",
       [](CertsTest& t) {
         std::string s = Slurp(t.P("server.crt"));
         Spit(t.P("server.crt"), s.substr(0, s.find("-----END CERTIFICATE-----") + 26));
       },
       {},
       0,
       false,
       true},
      {"server key of another pair",
       [](CertsTest& t) { Spit(t.P("server.key"), Slurp(t.P("ca.key"))); },
       {},
       0,
       false,
       true},
      {"CA key of another pair",
       [](CertsTest& t) { Spit(t.P("ca.key"), Slurp(t.P("server.key"))); },
       {},
       0,
       true,
       true},
      {"CA key missing", [](CertsTest& t) { fs::remove(t.P("ca.key")); }, {}, 0, true, true},
      {"damaged server certificate", [](CertsTest& t) { Spit(t.P("server.crt"), "garbage"); }, {}, 0, false, true},
      {"CA with CRL signing and no distribution point",
       [](CertsTest& t) { WriteForeignCA(t.dir_.string(), "Tarnel Backup Local CA", "critical,keyCertSign,cRLSign"); },
       {},
       0,
       true,
       true},
      {"server issued by a foreign CA",
       [](CertsTest& t) { WriteForeignCA(t.dir_.string(), "Other CA", "critical,keyCertSign"); },
       {},
       0,
       false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ASSERT_TRUE(Ensure({}).ok());
    if (c.change) c.change(*this);
    auto r = Ensure(c.extras, c.days_later);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->caRegenerated, c.ca_new);
    EXPECT_EQ(r->serverRegenerated, c.server_new);
    // Whatever happened, the result is a matching, chained pair.
    Certs chain(P("server.crt"));
    Certs ca(P("ca.crt"));
    ASSERT_EQ(chain.list.size(), 2u);
    EXPECT_EQ(X509_cmp(chain.list[1], ca.list[0]), 0);
    EXPECT_EQ(X509_check_issued(ca.list[0], chain.list[0]), X509_V_OK);
  }
}

TEST_F(CertsTest, PublicIPGetsItsOwnRange) {
  auto r = Ensure({"203.0.113.7", "::ffff:198.51.100.9", "2001:db8::5", "10.1.2.3"});
  ASSERT_TRUE(r.ok());
  Certs ca(P("ca.crt"));
  bool critical = false;
  EXPECT_EQ(RangeCount(ca.list[0], &critical), 11);
  auto ranges = permittedIPRangesFor({"203.0.113.7", "::ffff:198.51.100.9", "2001:db8::5", "10.1.2.3", "name"});
  ASSERT_EQ(ranges.size(), 11u);
  EXPECT_EQ(ranges[8], "203.0.113.7/32");
  EXPECT_EQ(ranges[9], "198.51.100.9/32");
  EXPECT_EQ(ranges[10], "2001:db8::5/128");
  // The same public address again needs nothing new.
  r = Ensure({"203.0.113.7"});
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->caRegenerated);
}

TEST(CaSubjectCN, UnknownHost) {
  EXPECT_EQ(caSubjectCN(std::nullopt), "Tarnel Backup Local CA (unknown)");
  EXPECT_EQ(caSubjectCN(std::string()), "Tarnel Backup Local CA (unknown)");
  EXPECT_EQ(caSubjectCN(std::string("pc")), "Tarnel Backup Local CA (pc)");
}

TEST_F(CertsTest, Fingerprints) {
  ASSERT_TRUE(Ensure({}).ok());
  Certs chain(P("server.crt"));
  Certs ca(P("ca.crt"));
  auto sha = [](X509* x) {
    unsigned char* der = nullptr;
    int n = i2d_X509(x, &der);
    unsigned char sum[32];
    SHA256(der, static_cast<size_t>(n), sum);
    OPENSSL_free(der);
    return base::HexEncode(base::ByteView(sum, 32));
  };
  auto fp = CertFingerprint(P("server.crt"));
  ASSERT_TRUE(fp.ok());
  EXPECT_EQ(*fp, sha(chain.list[0]));
  auto cafp = CACertFingerprint(P("server.crt"));
  ASSERT_TRUE(cafp.ok());
  EXPECT_EQ(*cafp, sha(ca.list[0]));
  EXPECT_NE(*fp, *cafp);
  auto pem = ReadCACertPEM(P("server.crt"));
  ASSERT_TRUE(pem.ok());
  EXPECT_EQ(*pem, Slurp(P("ca.crt")));

  Spit(P("plain.txt"), "no pem here");
  EXPECT_EQ(CertFingerprint(P("plain.txt")).error().message(), "no PEM block in cert file");
  EXPECT_FALSE(CertFingerprint(P("missing.crt")).ok());
  fs::remove(P("ca.crt"));
  auto gone = CACertFingerprint(P("server.crt"));
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message().rfind("read CA cert: ", 0), 0u);
}

}  // namespace
}  // namespace tarnel::certs
