// The local CA in the user's NSS certificate database, and the TLS status
// read from the server certificate.
#include "pkg/infra/certs/trust.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "pkg/base/bytes.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"

namespace tarnel::certs {

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using TrustCertPtr = std::unique_ptr<X509, X509Free>;

// Holds copies of the text values, so it stays valid after the X509 it was read from is freed.
struct ParsedCert {
  std::string sha1;     // lower-case hex of the DER
  std::string subject;  // "CN=..." (RFC 2253 form)
  std::string commonName;
};

// "/etc/tls/server.crt" gives "/etc/tls", "/server.crt" gives "/" and a bare "server.crt" gives
// ".", so the result can always take "/name" behind it.
std::string DirOf(const std::string& file) {
  size_t slash = file.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return file.substr(0, slash);
}

// Binary mode keeps the bytes as they are. An empty file is no error here: it gives an empty
// string, which ParseFirst then reports as having no block.
base::Result<std::string> ReadTrustFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Errorf("open %s: %s", path, std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string NameText(X509_NAME* name) {
  BIO* bio = BIO_new(BIO_s_mem());
  // Clearing ESC_MSB leaves non-ASCII letters as UTF-8 instead of backslash escapes. IsTarget
  // compares this text directly with kLegacyCASubject, so a change of flags could stop old CAs
  // from matching.
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// Takes the first CN of the name. A name without one, or one that cannot be converted to UTF-8,
// gives an empty string, and TrustLocalCA then keeps its default nickname.
std::string CommonName(X509_NAME* name) {
  int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (idx < 0) return {};
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

ParsedCert Describe(X509* x) {
  ParsedCert c;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The digest is taken over the whole DER encoding, so certificates with equal subjects are still
  // told apart by it.
  X509_digest(x, EVP_sha1(), md, &len);
  c.sha1 = base::HexEncode(base::ByteView(md, len));
  c.subject = NameText(X509_get_subject_name(x));
  c.commonName = CommonName(X509_get_subject_name(x));
  return c;
}

// Every certificate of a PEM text, in order.
std::vector<ParsedCert> ParseAll(std::string_view pem) {
  std::vector<ParsedCert> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  // Blocks are read until one read fails, which is also how the end of the text shows itself. That
  // last failure leaves an entry in OpenSSL's error queue, hence the clearing below.
  for (;;) {
    TrustCertPtr x(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    if (!x) break;
    out.push_back(Describe(x.get()));
  }
  ERR_clear_error();
  BIO_free(bio);
  return out;
}

// The first PEM block of the text as a certificate; the two failures are
// told apart as the callers' messages need.
struct FirstCert {
  // Null both when there was no PEM block and when the block's bytes are not a certificate;
  // noBlock is true only in the first case.
  TrustCertPtr cert;
  bool noBlock = false;
};
FirstCert ParseFirst(std::string_view pem) {
  FirstCert out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // This call accepts a block of any label, so a text that starts with a key block counts as a
  // malformed certificate, not as a missing block.
  if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
    out.noBlock = true;
  } else {
    // d2i_X509 moves the pointer it is given, so it gets a copy and data still points at the start
    // of the buffer for the free below.
    const unsigned char* p = data;
    out.cert.reset(d2i_X509(nullptr, &p, len));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  BIO_free(bio);
  return out;
}

// The current CA of the folder, with the messages of the clean-up.
base::Result<ParsedCert> LoadCurrentCA(const std::string& certDir) {
  auto pem = ReadTrustFile(certDir + "/ca.crt");
  if (!pem.ok()) return base::Errorf("read CA cert: %w", pem.error());
  FirstCert first = ParseFirst(*pem);
  if (first.noBlock) return base::Error("parse CA cert PEM failed");
  if (!first.cert) return base::Errorf("parse CA cert: %w", base::Error("malformed certificate"));
  return Describe(first.cert.get());
}

// Only the part before the first comma is about SSL: "C,," and "CT,C,C" pass, while ",," and
// "u,C,C" do not. The match is case-sensitive, so a lower-case "c" is not enough.
bool TrustsServerCerts(const std::string& trust) {
  std::string ssl = trust.substr(0, trust.find(','));
  return ssl.find('C') != std::string::npos;
}

// The thumbprint test protects the current CA even when its own subject is the legacy one.
bool IsTarget(const ParsedCert& c, const ParsedCert& current) {
  return (c.subject == current.subject || c.subject == kLegacyCASubject) && c.sha1 != current.sha1;
}

base::Logger TLSLog() { return base::Log().With({{"component", "tls"}}); }

}  // namespace

base::Json ToJson(const TLSStatus& s) {
  base::Json j = base::Json::object();
  j["enabled"] = s.Enabled;
  j["ca_trusted"] = s.CATrusted;
  if (s.CertExpiry != 0) j["cert_expiry"] = s.CertExpiry;
  // A count of 0 days also drops this member, so a certificate with 5 hours left shows cert_expiry
  // but no days_to_expiry.
  if (s.DaysToExpiry != 0) j["days_to_expiry"] = s.DaysToExpiry;
  if (!s.SANs.empty()) j["sans"] = s.SANs;
  if (!s.CustomSANs.empty()) j["custom_sans"] = s.CustomSANs;
  if (!s.DetectedSANs.empty()) j["detected_sans"] = s.DetectedSANs;
  if (!s.Platform.empty()) j["platform"] = s.Platform;
  return j;
}

base::Result<std::string> sha1Fingerprint(std::string_view pem) {
  FirstCert first = ParseFirst(pem);
  if (first.noBlock) return base::Error("no PEM block");
  if (!first.cert) return base::Error("malformed certificate");
  return Describe(first.cert.get()).sha1;
}

// Looks for the current CA by thumbprint in the PEM of each nickname whose flags trust it for
// servers. The nickname itself is not compared, so a CA filed under another name is found too.
bool IsCATrusted(const std::string& certDir, const platform::NSSStore& store) {
  auto current = LoadCurrentCA(certDir);
  if (!current.ok()) return false;
  auto entries = store.List();
  if (!entries.ok()) return false;
  std::set<std::string> seen;
  for (const auto& e : *entries) {
    // The flags are tested before the nickname is marked as seen, so an entry without server trust
    // does not hide a later trusted one of the same nickname.
    if (!TrustsServerCerts(e.trust) || !seen.insert(e.nickname).second) continue;
    auto pem = store.ExportPEM(e.nickname);
    if (!pem.ok()) continue;
    for (const auto& c : ParseAll(*pem)) {
      if (c.sha1 == current->sha1) return true;
    }
  }
  return false;
}

// Works one nickname at a time: export its certificates, pick the targets, delete, export again
// and count what is left. Only an unreadable current CA or a failed listing ends it with an error;
// a nickname that cannot be exported is passed over.
base::Result<CleanupResult> CleanOldCAs(const std::string& certDir, const platform::NSSStore& store) {
  auto current = LoadCurrentCA(certDir);
  if (!current.ok()) return current.error();
  auto entries = store.List();
  if (!entries.ok()) return base::Errorf("list user certificates: %w", entries.error());

  CleanupResult res;
  std::set<std::string> seen;
  for (const auto& e : *entries) {
    // One export returns all the certificates of a nickname, so handling it again for a second
    // list entry would count blocked ones twice.
    if (!seen.insert(e.nickname).second) continue;
    auto pem = store.ExportPEM(e.nickname);
    if (!pem.ok()) continue;
    std::vector<ParsedCert> certs = ParseAll(*pem);
    // Keyed by thumbprint, so a certificate that appears twice in the export counts once.
    std::set<std::string> targets;
    bool hadCurrent = false;
    for (const auto& c : certs) {
      if (IsTarget(c, *current)) targets.insert(c.sha1);
      if (c.sha1 == current->sha1) hadCurrent = true;
    }
    if (targets.empty()) continue;

    // NSS files every certificate of one subject under one nickname and
    // deletes one of them per call, in its own order; delete until no old
    // CA is left, at most once per certificate filed there.
    std::set<std::string> remaining = targets;
    bool currentLeft = hadCurrent;
    // With an old and the current CA under one nickname, the bound is 2. If the first delete takes
    // the current CA, remaining still holds the old one and a second delete takes that; if the
    // first takes the old one, the loop ends and the current CA was never touched.
    for (size_t attempt = 0; attempt < certs.size() && !remaining.empty(); ++attempt) {
      // A refused delete ends the loop with remaining as it last stood, so those certificates are
      // counted as blocked.
      if (!store.Delete(e.nickname).ok()) break;
      auto after = store.ExportPEM(e.nickname);
      std::vector<ParsedCert> left = after.ok() ? ParseAll(*after) : std::vector<ParsedCert>{};
      // Both results are rebuilt from the new export, since the delete does not say which
      // certificate it took.
      remaining.clear();
      currentLeft = false;
      for (const auto& c : left) {
        if (targets.count(c.sha1)) remaining.insert(c.sha1);
        if (c.sha1 == current->sha1) currentLeft = true;
      }
    }
    // With two targets and one left over, this adds 1 to removed and 1 to blocked.
    res.removed += static_cast<int>(targets.size() - remaining.size());
    res.blocked += static_cast<int>(remaining.size());
    // The current CA may have been filed under the same nickname and gone
    // with the old ones: put it back as it was.
    if (hadCurrent && !currentLeft) {
      auto st = store.Add(e.nickname, e.trust, certDir + "/ca.crt");
      // A failed restore does not fail the clean-up. When TrustLocalCA is the caller, its later
      // trust check misses the CA and it tries to add it again.
      if (!st.ok()) {
        TLSLog().Warn("could not restore the current CA after removing stale ones", {{"error", st.message()}});
      }
    }
  }
  return res;
}

// The steps run in a fixed order: read the CA file, check the store, clean up, check trust, add. A
// missing CA file is therefore reported ahead of a missing database.
base::Status TrustLocalCA(const std::string& certDir, const platform::NSSStore& store) {
  const std::string caPath = certDir + "/ca.crt";
  auto pem = ReadTrustFile(caPath);
  if (!pem.ok()) return base::Errorf("CA cert not found at %s: %w", caPath, pem.error());
  // Without a database there is nothing to install into; say why.
  auto avail = store.Available();
  if (!avail.ok()) return base::Errorf("cannot trust the local CA: %w", avail.error());

  auto cleaned = CleanOldCAs(certDir, store);
  if (!cleaned.ok()) {
    // A ca.crt that does not parse also ends up here. The trust check then reads false, the
    // default nickname is kept, and the result is whatever Add reports for the file.
    TLSLog().Warn("CleanOldCAs failed during TrustLocalCA, continuing", {{"error", cleaned.error().message()}});
  } else {
    if (cleaned->removed > 0) {
      TLSLog().Info("Cleaned stale Tarnel CAs during trust install", {{"removed", cleaned->removed}});
    }
    if (cleaned->blocked > 0) {
      TLSLog().Warn("Stale Tarnel CAs remain in the user trust store and could not be removed",
                    {{"blocked", cleaned->blocked},
                     {"hint", base::Format("run `certutil -D -d sql:%s -n <nickname>` by hand", store.dbDir())}});
    }
  }

  // This must follow the clean-up, which can delete the current CA and fail to put it back; an
  // earlier answer could be out of date.
  if (IsCATrusted(certDir, store)) return base::OkStatus();

  std::string nickname = "Tarnel Backup Local CA";
  FirstCert first = ParseFirst(*pem);
  if (first.cert) {
    std::string cn = CommonName(X509_get_subject_name(first.cert.get()));
    if (!cn.empty()) nickname = cn;
  }
  // Also reached when the CA is in the store without the "C" flag, because IsCATrusted reads false
  // for it.
  auto st = store.Add(nickname, kCATrustFlags, caPath);
  if (!st.ok()) {
    // Only a timeout gets a message of its own; it wraps the error, so callers can still test for
    // ErrCommandTimeout.
    if (base::Is(st.error(), platform::ErrCommandTimeout)) {
      return base::Errorf("certutil timed out (likely blocked by security software): %w", st.error());
    }
    return st.error();
  }
  return base::OkStatus();
}

TLSStatus BuildTLSStatus(const TLSStatusInputs& in) {
  TLSStatus s;
  s.Platform = kPlatformName;
  // TLS counts as enabled only when both files are configured; otherwise just the platform is
  // reported.
  if (in.certFile.empty() || in.keyFile.empty()) return s;
  s.Enabled = true;
  const std::string dir = DirOf(in.certFile);
  // Calling an empty std::function throws, so without a callback the CA stays reported as not
  // trusted.
  if (in.caTrusted) s.CATrusted = in.caTrusted(dir);

  auto pem = ReadTrustFile(dir + "/server.crt");
  if (pem.ok()) {
    FirstCert first = ParseFirst(*pem);
    if (first.cert) {
      X509* x = first.cert.get();
      const ASN1_TIME* notAfter = X509_get0_notAfter(x);
      struct tm tm {};
      if (ASN1_TIME_to_tm(notAfter, &tm) == 1) {
        // timegm reads the fields as UTC, which certificate times are in; mktime would shift the
        // result by the local time zone.
        int64_t expiry = static_cast<int64_t>(timegm(&tm));
        s.CertExpiry = expiry;
        // Both divisions cut toward zero: 36 hours left gives 1 day, 36 hours past gives -1, and
        // anything within 24 hours of expiry on either side gives 0.
        int64_t hours = (expiry - in.now.Unix()) / 3600;
        s.DaysToExpiry = hours / 24;
      }
      GENERAL_NAMES* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
      if (names) {
        std::vector<std::string> ips, dns;
        for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
          const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
          if (gn->type == GEN_IPADD) {
            const ASN1_OCTET_STRING* ip = gn->d.iPAddress;
            char buf[64] = {};
            // The extension holds raw address bytes, 4 for IPv4 and 16 for IPv6; an entry of
            // another length is left out.
            if (ip->length == 4) {
              inet_ntop(AF_INET, ip->data, buf, sizeof(buf));
              ips.emplace_back(buf);
            } else if (ip->length == 16) {
              inet_ntop(AF_INET6, ip->data, buf, sizeof(buf));
              ips.emplace_back(buf);
            }
          } else if (gn->type == GEN_DNS) {
            const ASN1_IA5STRING* d = gn->d.dNSName;
            dns.emplace_back(reinterpret_cast<const char*>(d->data), static_cast<size_t>(d->length));
          }
        }
        GENERAL_NAMES_free(names);
        // Addresses come first and DNS names after them, whatever their order in the certificate.
        s.SANs = ips;
        s.SANs.insert(s.SANs.end(), dns.begin(), dns.end());
      }
    }
  }
  if (in.customSANs) s.CustomSANs = in.customSANs();
  s.DetectedSANs = in.detectedSANs;
  return s;
}

}  // namespace tarnel::certs
