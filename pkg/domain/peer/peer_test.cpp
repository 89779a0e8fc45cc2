/*
 * Checks the peer domain's pure helpers: the address list of a peer, blob and repository object
 * keys, manifest key detection, invite code splitting, CA fingerprints and the small state
 * predicates. Inputs are mostly literals, in tables that pair each key with its expected verdict.
 * The fingerprint test instead makes real certificates through MakeCert, which returns both the
 * PEM text and an independently computed hash to compare with. The tests share no state and can
 * run in any order.
 */
#include "pkg/domain/peer/peer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "pkg/base/json.h"

namespace tarnel::peer {
namespace {

using V = std::vector<std::string>;

TEST(PeerHostsTest, AddressListRules) {
  // Hosts puts a first, then walks the alternates: b is kept, the empty entry and the repeat of a
  // are skipped, c is kept and the second b is dropped.
  Peer p{.Host = "a", .AltHosts = {"b", "", "a", "c", "b"}};
  EXPECT_EQ(p.Hosts(), (V{"a", "b", "c"}));
  p.PruneAltHosts();
  EXPECT_EQ(p.AltHosts, (V{"b", "c"}));
  Peer empty{.AltHosts = {"b"}};
  EXPECT_EQ(empty.Hosts(), (V{"b"}));

  // Promoting b takes it out of the alternates and appends the old host at the end, so b, c
  // becomes c, a. Promoting the current host again changes nothing.
  Peer q{.Host = "a", .AltHosts = {"b", "c"}};
  q.PromoteHost("b");
  EXPECT_EQ(q.Host, "b");
  EXPECT_EQ(q.AltHosts, (V{"c", "a"}));
  q.PromoteHost("b");
  EXPECT_EQ(q.AltHosts, (V{"c", "a"}));
  // With no host set there is nothing to demote, so the alternates gain no empty entry.
  Peer r{.AltHosts = {"x"}};
  r.PromoteHost("d");
  EXPECT_EQ(r.Host, "d");
  EXPECT_EQ(r.AltHosts, (V{"x"}));

  // Three additions are ignored: b is already the main host, the empty string is no address and c
  // is already listed.
  q.AddAltHost("b");
  q.AddAltHost("");
  q.AddAltHost("c");
  EXPECT_EQ(q.AltHosts, (V{"c", "a"}));
  q.AddAltHost("e");
  EXPECT_EQ(q.AltHosts, (V{"c", "a", "e"}));
}

// The hash must have 64 hex digits in either case; h.substr(1) leaves 63 and fails. The folder
// needs two hex digits, so a and zz both fail.
TEST(ValidateBlobKeyTest, Table) {
  const std::string h(64, 'a');
  struct Case {
    std::string key;
    bool ok;
  } cases[] = {
      {"qz/ab/" + h + ".qz", true},
      {"qz/AB/" + std::string(64, 'F') + ".qz", true},
      {"qz/cd/" + h + ".qz", true},  // folder need not match the hash
      {"qz/ab/" + h.substr(1) + ".qz", false},
      {"qz/ab/" + h, false},
      {"qz/a/" + h + ".qz", false},
      {"qz/ab/x/" + h + ".qz", false},
      {"qx/ab/" + h + ".qz", false},
      {"qz/zz/" + h + ".qz", false},
  };
  for (const auto& c : cases) {
    base::Status st = ValidateBlobKey(c.key);
    EXPECT_EQ(st.ok(), c.ok) << c.key;
    if (!st.ok()) {
      EXPECT_TRUE(base::Is(st, ErrInvalidBlobKey));
      EXPECT_EQ(st.message(), "invalid blob key: \"" + c.key + "\"");
    }
  }
  // Upper-case digits are accepted in the key but come back in lower case, so hashes can be
  // compared as plain strings.
  auto hash = BlobKeyHash("qz/ab/" + std::string(64, 'F') + ".qz");
  ASSERT_TRUE(hash.ok());
  EXPECT_EQ(*hash, std::string(64, 'f'));
}

// Besides the path shape, two lengths are bounded: a segment of 200 bytes passes and 201 fails,
// while a whole key of 15 + 5 * 200 + 4 = 1019 bytes passes and one of 1026 fails. The explicit
// length 21 keeps the bytes after the embedded NUL in the string.
TEST(ValidateRepoObjectKeyTest, Table) {
  struct Case {
    std::string key;
    bool ok;
  } cases[] = {
      {"index.json", true},
      {".tarnel-backup/config.json", true},
      {".tarnel-backup", false},
      {".tarnel-backup/", false},
      {"/index.json", false},
      {".tarnel-backup/a/../b", false},
      {".tarnel-backup//x", false},
      {".tarnel-backup/x/", false},
      {".tarnel-backup/x.", false},
      {".tarnel-backup/x /y", false},
      {".tarnel-backup\\x", false},
      {".tarnel-backup/c:x", false},
      {"other/x", false},
      {"", false},
      {std::string(".tarnel-backup/R\0json", 21), false},
      {".tarnel-backup/a\nb", false},
      {".tarnel-backup/a\x7f", false},
      {".tarnel-backup/caf\xc3\xa9.json", true},
      {".tarnel-backup/" + std::string(200, 'n'), true},
      {".tarnel-backup/" + std::string(201, 'n'), false},
      {".tarnel-backup/" + std::string(200, 'd') + "/" + std::string(200, 'd') + "/" + std::string(200, 'd') + "/" +
           std::string(200, 'd') + "/" + std::string(200, 'd'),
       true},
      {".tarnel-backup/" + std::string(200, 'd') + "/" + std::string(200, 'd') + "/" + std::string(200, 'd') + "/" +
           std::string(200, 'd') + "/" + std::string(200, 'd') + "/eeeeee",
       false},
  };
  for (const auto& c : cases) {
    base::Status st = ValidateRepoObjectKey(c.key);
    EXPECT_EQ(st.ok(), c.ok) << c.key;
    if (!st.ok()) {
      EXPECT_TRUE(base::Is(st, ErrInvalidRepoObjectKey)) << c.key;
    }
  }
}

// Being under manifests/ is not enough: the _sources folder and names with the .alive marker are
// excluded, compressed or not.
TEST(IsManifestObjectKeyTest, Table) {
  EXPECT_TRUE(IsManifestObjectKey(".tarnel-backup/manifests/dev/1/100_dev.json.zst"));
  EXPECT_FALSE(IsManifestObjectKey(".tarnel-backup/manifests/_sources/dev/1.json.zst"));
  EXPECT_FALSE(IsManifestObjectKey(".tarnel-backup/manifests/dev/1/100.alive.json.zst"));
  EXPECT_FALSE(IsManifestObjectKey(".tarnel-backup/manifests/dev/1/100.alive.json"));
  EXPECT_FALSE(IsManifestObjectKey(".tarnel-backup/config.json"));
}

TEST(SplitInviteCodeTest, Table) {
  const std::string fp(64, 'e');
  auto a = SplitInviteCode("  AB12CD \n");
  EXPECT_EQ(a.Code, "AB12CD");
  EXPECT_EQ(a.Fingerprint, "");
  auto b = SplitInviteCode("AB12CD-" + fp);
  EXPECT_EQ(b.Code, "AB12CD");
  EXPECT_EQ(b.Fingerprint, fp);
  // A tail that is no full fingerprint is dropped, yet the code before the dash is still returned.
  auto c = SplitInviteCode("AB12CD-short");
  EXPECT_EQ(c.Code, "AB12CD");
  EXPECT_EQ(c.Fingerprint, "");
}

// A freshly generated self-signed certificate in PEM form, and its DER hash.
std::pair<std::string, std::string> MakeCert(const char* cn) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // Issuer equals subject, which makes the certificate self-signed. The name belongs to x and is
  // not freed separately.
  X509_set_issuer_name(x, name);
  // Signing comes after the fields are set, because the signature covers them.
  X509_sign(x, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The data pointer refers to memory owned by the BIO, so the text is copied before BIO_free.
  std::string pem(data, static_cast<size_t>(n));
  unsigned char md[32];
  unsigned int mdlen = 0;
  X509_digest(x, EVP_sha256(), md, &mdlen);
  std::string hex;
  for (unsigned i = 0; i < mdlen; ++i) {
    char buf[3];
    snprintf(buf, sizeof buf, "%02x", md[i]);
    hex += buf;
  }
  BIO_free(bio);
  X509_free(x);
  EVP_PKEY_free(key);
  return {pem, hex};
}

TEST(CACertFingerprintPEMTest, FirstCertificateOfABundle) {
  auto [pem1, fp1] = MakeCert("one");
  auto [pem2, fp2] = MakeCert("two");
  auto got = CACertFingerprintPEM("\n" + pem1 + pem2);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, fp1);
  EXPECT_NE(fp1, fp2);
  EXPECT_EQ(CACertFingerprintPEM("  ").error().message(), "empty CA certificate");
  EXPECT_EQ(CACertFingerprintPEM("hello").error().message(), "no PEM block in CA certificate");
  // AAAA is valid base64 for three zero bytes, so the PEM block is found and the failure comes
  // from parsing the certificate inside it.
  auto bad = CACertFingerprintPEM("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("parse CA certificate: ", 0), 0u);
}

TEST(PeerRecordsTest, FlagsAndSecretsStayOutOfJson) {
  Peer p{.ID = 1, .Token = "secret-token", .OurTokenHash = "h", .RevokedAt = 0};
  EXPECT_FALSE(p.IsRevoked());
  std::string j = base::JsonEncode(ToJson(p));
  EXPECT_EQ(j.find("secret-token"), std::string::npos);
  EXPECT_EQ(j.find("alt_hosts"), std::string::npos);
  // Expiry is strict: a code with limit 100 still works at 100 and has expired at 101. A limit of
  // 0 means it does not expire.
  InviteCode c{"X", 100, 0};
  EXPECT_TRUE(c.IsExpired(101));
  EXPECT_FALSE(c.IsExpired(100));
  InviteCode never{"X", 0, 0};
  EXPECT_FALSE(never.IsExpired(1 << 30));
  EXPECT_FALSE(c.IsUsed());
  EXPECT_TRUE(SyncSession{.Status = "active"}.IsActive());
  EXPECT_FALSE(SyncSession{.Status = "Active"}.IsActive());
}

}  // namespace
}  // namespace tarnel::peer
