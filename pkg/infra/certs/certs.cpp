// Local CA and server certificate over OpenSSL 3.
#include "pkg/infra/certs/certs.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "pkg/base/bytes.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/domain/peer/peer.h"
#include "pkg/platform/host.h"

namespace tarnel::certs {

namespace {

// Starts the CA's common name and is also how EnsureLocalCertWith recognises a server certificate
// of its own by its issuer. A changed prefix does not renew an existing CA, so certificates signed
// by it would fail that test and be issued again on every call.
constexpr std::string_view kCAPrefix = "Tarnel Backup Local CA";
constexpr int64_t kDay = 24 * 3600;

// Takes the free function as a template argument, so the smart pointers below carry no state
// beyond the pointer.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Reports the oldest queued OpenSSL error and empties the rest of the thread's queue, so a later
// failure cannot be blamed on a stale entry. With nothing queued the text is the operation alone.
std::string OpenSSLError(std::string_view what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof(buf));
  return std::string(what) + ": " + buf;
}

std::string Hex(const unsigned char* p, size_t n) { return base::HexEncode(base::ByteView(p, n)); }

struct PemBlock {
  std::string label;
  // Raw bytes that may include NUL, so it has to be handled by size and not as a C string.
  std::string der;
};

// Every PEM block of a text, in order.
std::vector<PemBlock> PemBlocks(std::string_view text) {
  std::vector<PemBlock> out;
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // The end of the text and a malformed block both end the loop. A damaged file therefore shows
    // up to the caller as fewer blocks, possibly none, and not as an error.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    out.push_back({name, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // Running out of blocks leaves a "no start line" error queued, which would otherwise surface in
  // a later message.
  ERR_clear_error();
  return out;
}

// An empty file gives an empty string, while one that cannot be opened or read gives nullopt.
// Callers treat both as no usable certificate, the first through an empty block list.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

X509Ptr ParseCert(const std::string& der) {
  // d2i_X509 moves the pointer it is given, hence the separate variable. Malformed input gives a
  // null result, which callers must test.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  return x;
}

KeyPtr ParseECKey(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  KeyPtr k(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  return k;
}

std::string CertDER(X509* x) {
  unsigned char* buf = nullptr;
  // With a null buffer OpenSSL allocates one itself, and that has to be released with OPENSSL_free
  // after the copy.
  int n = i2d_X509(x, &buf);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return out;
}

std::string PemEncode(std::string_view label, std::string_view der) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio(bio.get(), std::string(label).c_str(), "", reinterpret_cast<const unsigned char*>(der.data()),
                static_cast<long>(der.size()));
  char* data = nullptr;
  // Points into the BIO's own memory, so the text is copied before the BIO is freed on return.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// Writes a file atomically: a temporary file in the same folder with the
// final mode, flushed, then renamed over the target.
base::Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  // If no random bytes can be had, the suffix falls back to twelve zeros; O_EXCL still refuses to
  // open a file that already exists under that name.
  std::string tmp = path + ".tmp-" + base::HexEncode(base::RandomBytes(6).value_or(base::Bytes(6, 0)));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return base::Errorf("open %s: %s", tmp, std::strerror(errno));
  auto fail = [&](std::string_view op) {
    // errno is saved first, since close and unlink may overwrite it.
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return base::Errorf("%s %s: %s", op, tmp, std::strerror(e));
  };
  // The mode given to open is reduced by the process umask; fchmod sets exactly the one asked for.
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync");
  // Does not go through fail, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return base::Errorf("close %s: %s", tmp, std::strerror(errno));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::Errorf("rename %s: %s", path, std::strerror(e));
  }
  // The folder part of the path: "certs/ca.crt" gives "certs", and a bare "ca.crt" gives "." in
  // the next step.
  std::string dir = path.substr(0, path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/'));
  if (dir.empty()) dir = ".";
  // Flushing the folder makes the rename itself survive a crash. It is best effort: the new file
  // is already in place, so a failure here is not reported.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return base::OkStatus();
}

base::Status writePEM(const std::string& path, std::string_view label, std::string_view der, mode_t mode) {
  return WriteFileAtomic(path, PemEncode(label, der), mode);
}

// An IP address as 4 (IPv4, also from the IPv4-mapped IPv6 form) or 16 bytes.
std::optional<std::string> ParseIP(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(buf, kMapped, 12) == 0) return std::string(reinterpret_cast<char*>(buf + 12), 4);
    return std::string(reinterpret_cast<char*>(buf), 16);
  }
  return std::nullopt;
}

// The same folding for addresses read back from a certificate, so that CoversNames compares like
// with like.
std::string NormalizeIP(std::string_view raw) {
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (raw.size() == 16 && std::memcmp(raw.data(), kMapped, 12) == 0) return std::string(raw.substr(12));
  return std::string(raw);
}

struct IPNet {
  std::string ip;    // 4 or 16 bytes
  std::string mask;  // same length
};

// Needs well-formed text with a slash, as the address is dereferenced and the bit count parsed
// without a check. The callers pass the fixed private list or text built by permittedIPRangesFor.
IPNet ParseCIDR(std::string_view cidr) {
  size_t slash = cidr.find('/');
  IPNet n;
  n.ip = *ParseIP(cidr.substr(0, slash));
  int bits = std::stoi(std::string(cidr.substr(slash + 1)));
  n.mask.assign(n.ip.size(), '\0');
  // Sets the mask bit by bit from the top of each byte. For /12 the first byte becomes 0xff and
  // the second 0xf0, which is 255.240.0.0.
  for (int i = 0; i < bits; ++i) n.mask[static_cast<size_t>(i / 8)] |= static_cast<char>(0x80 >> (i % 8));
  return n;
}

bool NetContains(const IPNet& net, const std::string& ip) {
  // An IPv4 address is never inside an IPv6 range, nor the reverse.
  if (ip.size() != net.ip.size()) return false;
  for (size_t i = 0; i < ip.size(); ++i) {
    if ((ip[i] & net.mask[i]) != (net.ip[i] & net.mask[i])) return false;
  }
  return true;
}

// "Public" here means outside the eight ranges of permittedPrivateIPRanges, and nothing more.
bool IsPublicIP(const std::string& ip) {
  for (const auto& r : permittedPrivateIPRanges()) {
    if (NetContains(ParseCIDR(r), ip)) return false;
  }
  return true;
}

std::string IPText(const std::string& ip) {
  char buf[INET6_ADDRSTRLEN];
  // Any size other than 4 is read as 16 bytes, so the input must come from ParseIP or have the
  // same form.
  inet_ntop(ip.size() == 4 ? AF_INET : AF_INET6, ip.data(), buf, sizeof(buf));
  return buf;
}

// The permitted IP ranges of a CA's name constraints.
std::vector<IPNet> PermittedRanges(X509* ca) {
  std::vector<IPNet> out;
  auto* nc = static_cast<NAME_CONSTRAINTS*>(X509_get_ext_d2i(ca, NID_name_constraints, nullptr, nullptr));
  // A CA without name constraints yields an empty list, which caCoversPublicIPs treats as covering
  // no public address.
  if (!nc) return out;
  for (int i = 0; nc->permittedSubtrees && i < sk_GENERAL_SUBTREE_num(nc->permittedSubtrees); ++i) {
    GENERAL_SUBTREE* st = sk_GENERAL_SUBTREE_value(nc->permittedSubtrees, i);
    if (st->base->type != GEN_IPADD) continue;
    ASN1_OCTET_STRING* os = st->base->d.iPAddress;
    int len = ASN1_STRING_length(os);
    if (len != 8 && len != 32) continue;
    const char* d = reinterpret_cast<const char*>(ASN1_STRING_get0_data(os));
    size_t half = static_cast<size_t>(len / 2);
    out.push_back({std::string(d, half), std::string(d + half, half)});
  }
  NAME_CONSTRAINTS_free(nc);
  return out;
}

// Looks at public addresses alone; DNS names and private addresses are passed over. With no public
// address among the extras the answer is true whatever the CA permits.
bool caCoversPublicIPs(X509* ca, const std::vector<std::string>& extras) {
  std::vector<IPNet> ranges = PermittedRanges(ca);
  for (const auto& name : extras) {
    auto ip = ParseIP(name);
    if (!ip || !IsPublicIP(*ip)) continue;
    bool covered = false;
    for (const auto& r : ranges) covered = covered || NetContains(r, *ip);
    if (!covered) return false;
  }
  return true;
}

std::string IssuerCN(X509* x) {
  X509_NAME* n = X509_get_issuer_name(x);
  int idx = X509_NAME_get_index_by_NID(n, NID_commonName, -1);
  // No common name gives an empty string, which fails the caller's prefix test and leads to a new
  // server certificate.
  if (idx < 0) return {};
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(n, idx));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
}

bool ExpiresBefore(X509* x, int64_t t) {
  // The comparison also returns a negative value when it fails, so a date that cannot be read
  // counts as expiring and leads to renewal.
  return ASN1_TIME_cmp_time_t(X509_get0_notAfter(x), static_cast<time_t>(t)) < 0;
}

base::Result<KeyPtr> NewKey() {
  KeyPtr k(EVP_EC_gen("P-256"));
  if (!k) return base::Error(OpenSSLError("EC key generation failed"));
  return k;
}

// The part that the CA and the server certificate share. Issuer, extensions and signature are left
// to the caller, and the public key set here must be in place before a "hash" key identifier is
// added.
base::Status SetCommon(X509* x, std::string_view cn, int64_t now, int64_t days, EVP_PKEY* pub) {
  // Versions count from 0, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x, 2);
  unsigned char serial[16];
  // A fresh random serial for each certificate keeps a renewed one distinct from its predecessor
  // under the same issuer.
  if (RAND_bytes(serial, sizeof(serial)) != 1) return base::Error(OpenSSLError("random serial"));
  BIGNUM* bn = BN_bin2bn(serial, sizeof(serial), nullptr);
  ASN1_INTEGER* ai = BN_to_ASN1_INTEGER(bn, nullptr);
  X509_set_serialNumber(x, ai);
  ASN1_INTEGER_free(ai);
  BN_free(bn);
  // This is the certificate's own name object, so the entry added next changes the certificate
  // directly.
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(std::string(cn).c_str()),
                             -1, -1, 0);
  // Starts an hour in the past, so a client whose clock runs slightly behind does not reject a
  // certificate made just now.
  ASN1_TIME_set(X509_getm_notBefore(x), static_cast<time_t>(now - 3600));
  ASN1_TIME_set(X509_getm_notAfter(x), static_cast<time_t>(now + days * kDay));
  X509_set_pubkey(x, pub);
  return base::OkStatus();
}

base::Status AddExt(X509* x, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Some values are worked out from these certificates: "hash" from the subject's public key,
  // "keyid:always" from the issuer's key identifier. Both must already be set when the extension
  // is built.
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return base::Error(OpenSSLError(base::Format("extension %s", value)));
  // Adds a copy, so the original is still freed here.
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  return base::OkStatus();
}

GENERAL_NAME* IPName(const std::string& bytes) {
  GENERAL_NAME* g = GENERAL_NAME_new();
  ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(os, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // Hands the octet string over to the name; the caller in turn owns the name, usually by giving
  // it to a list.
  GENERAL_NAME_set0_value(g, GEN_IPADD, os);
  return g;
}

// A self-signed CA valid for 3650 days. Its name constraints list IP ranges only, and since
// constraints bind just the kinds of name they list, DNS names stay unrestricted.
base::Result<X509Ptr> MakeCA(EVP_PKEY* key, const std::string& cn, const std::vector<std::string>& extras,
                             int64_t now) {
  X509Ptr x(X509_new());
  BASE_RETURN_IF_ERROR(SetCommon(x.get(), cn, now, 3650, key));
  // Copies the subject, so it has to follow SetCommon, which fills it in.
  X509_set_issuer_name(x.get(), X509_get_subject_name(x.get()));
  // Certificate signing is the one usage granted. Adding CRL signing without distribution points
  // would make EnsureLocalCertWith reject this CA and regenerate it on every call.
  BASE_RETURN_IF_ERROR(AddExt(x.get(), x.get(), NID_key_usage, "critical,keyCertSign"));
  BASE_RETURN_IF_ERROR(AddExt(x.get(), x.get(), NID_basic_constraints, "critical,CA:TRUE"));
  BASE_RETURN_IF_ERROR(AddExt(x.get(), x.get(), NID_subject_key_identifier, "hash"));
  NAME_CONSTRAINTS* nc = NAME_CONSTRAINTS_new();
  nc->permittedSubtrees = sk_GENERAL_SUBTREE_new_null();
  for (const auto& r : permittedIPRangesFor(extras)) {
    IPNet net = ParseCIDR(r);
    GENERAL_SUBTREE* st = GENERAL_SUBTREE_new();
    // A new subtree comes with an empty base name, which is freed before the pointer is replaced
    // so that it does not leak.
    GENERAL_NAME_free(st->base);
    st->base = IPName(net.ip + net.mask);
    sk_GENERAL_SUBTREE_push(nc->permittedSubtrees, st);
  }
  // Encodes the constraints into the certificate as critical, so the structure can be freed
  // whether or not this succeeds.
  int ok = X509_add1_ext_i2d(x.get(), NID_name_constraints, nc, 1, X509V3_ADD_DEFAULT);
  NAME_CONSTRAINTS_free(nc);
  if (ok != 1) return base::Error(OpenSSLError("name constraints"));
  // Signing comes last because the signature covers everything set before it; a later change would
  // invalidate it.
  if (X509_sign(x.get(), key, EVP_sha256()) <= 0) return base::Error(OpenSSLError("sign"));
  return x;
}

base::Result<X509Ptr> MakeServer(EVP_PKEY* key, X509* ca, EVP_PKEY* ca_key, const std::vector<std::string>& extras,
                                 int64_t now) {
  X509Ptr x(X509_new());
  BASE_RETURN_IF_ERROR(SetCommon(x.get(), "Tarnel Backup", now, 825, key));
  X509_set_issuer_name(x.get(), X509_get_subject_name(ca));
  BASE_RETURN_IF_ERROR(AddExt(x.get(), ca, NID_key_usage, "critical,digitalSignature"));
  BASE_RETURN_IF_ERROR(AddExt(x.get(), ca, NID_ext_key_usage, "serverAuth"));
  // Records which CA key signed the certificate. EnsureLocalCertWith compares it with the CA's own
  // identifier to notice a replaced CA.
  BASE_RETURN_IF_ERROR(AddExt(x.get(), ca, NID_authority_key_identifier, "keyid:always"));
  // DNS names first, then IP addresses, each in the order given.
  std::vector<std::string> dns = {"localhost"};
  std::vector<std::string> ips = {*ParseIP("127.0.0.1"), *ParseIP("::1")};
  for (const auto& name : extras) {
    // An address has to go in as an IP entry, since clients do not match an address they connect
    // to against DNS entries.
    if (auto ip = ParseIP(name)) {
      ips.push_back(*ip);
    } else {
      dns.push_back(name);
    }
  }
  GENERAL_NAMES* san = sk_GENERAL_NAME_new_null();
  for (const auto& d : dns) {
    GENERAL_NAME* g = GENERAL_NAME_new();
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    ASN1_STRING_set(s, d.data(), static_cast<int>(d.size()));
    GENERAL_NAME_set0_value(g, GEN_DNS, s);
    sk_GENERAL_NAME_push(san, g);
  }
  // The list takes ownership of each pushed name, so the single free below releases them all.
  for (const auto& ip : ips) sk_GENERAL_NAME_push(san, IPName(ip));
  int ok = X509_add1_ext_i2d(x.get(), NID_subject_alt_name, san, 0, X509V3_ADD_DEFAULT);
  GENERAL_NAMES_free(san);
  if (ok != 1) return base::Error(OpenSSLError("subject alternative names"));
  if (X509_sign(x.get(), ca_key, EVP_sha256()) <= 0) return base::Error(OpenSSLError("sign"));
  return x;
}

std::string KeyDER(EVP_PKEY* k) {
  unsigned char* buf = nullptr;
  int n = i2d_PrivateKey(k, &buf);  // an EC key: the SEC 1 form
  // An empty string reports failure, which callers check before they write any file.
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return out;
}

// Whether every extra name is among the certificate's names.
bool CoversNames(X509* x, const std::vector<std::string>& extras) {
  auto* san = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  std::vector<std::string> dns;
  std::vector<std::string> ips;
  // A certificate without alternative names passes through with both lists empty, so it covers
  // nothing except an empty list of extras.
  for (int i = 0; san && i < sk_GENERAL_NAME_num(san); ++i) {
    GENERAL_NAME* g = sk_GENERAL_NAME_value(san, i);
    if (g->type == GEN_DNS) {
      dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                       static_cast<size_t>(ASN1_STRING_length(g->d.dNSName)));
    } else if (g->type == GEN_IPADD) {
      ips.push_back(NormalizeIP(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.iPAddress)),
                                            static_cast<size_t>(ASN1_STRING_length(g->d.iPAddress)))));
    }
  }
  if (san) GENERAL_NAMES_free(san);
  for (const auto& name : extras) {
    if (auto ip = ParseIP(name)) {
      // The test runs one way: each extra must be in the certificate, but names it has beyond them
      // are accepted. Dropping a name from the extras does not cause a new certificate.
      if (std::find(ips.begin(), ips.end(), *ip) == ips.end()) return false;
    } else if (std::find(dns.begin(), dns.end(), name) == dns.end()) {
      return false;
    }
  }
  return true;
}

std::string JoinNames(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i];
  return out + "]";
}

// Keeps the folder private: created when missing, group and other bits
// removed when present.
base::Status PrivateDir(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return base::Errorf("stat %s: %s", dir, std::strerror(errno));
    // Makes one level only, so the parent must exist. EEXIST means that something else created it
    // since the stat and is not an error.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      return base::Errorf("mkdir %s: %s", dir, std::strerror(errno));
    return base::OkStatus();
  }
  if (!S_ISDIR(st.st_mode)) return base::Errorf("%s is not a directory", dir);
  // For mode 0750 the test gives 050, so the folder is set to 0700; a folder at 0700 is left
  // alone.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return base::Errorf("chmod %s: %s", dir, std::strerror(errno));
  }
  return base::OkStatus();
}

}  // namespace

// Serves both as the ranges put into a new CA and as what IsPublicIP calls private. A range added
// here reaches an existing CA only when that CA is regenerated for some other reason.
std::vector<std::string> permittedPrivateIPRanges() {
  return {"127.0.0.0/8",    "::1/128",        "10.0.0.0/8", "172.16.0.0/12",
          "192.168.0.0/16", "169.254.0.0/16", "fc00::/7",   "fe80::/10"};
}

std::vector<std::string> permittedIPRangesFor(const std::vector<std::string>& extraSANs) {
  auto out = permittedPrivateIPRanges();
  for (const auto& name : extraSANs) {
    auto ip = ParseIP(name);
    if (!ip || !IsPublicIP(*ip)) continue;
    // Adds a range of exactly one address, so the CA is widened no further than the names asked
    // for. DNS names and private addresses add nothing.
    out.push_back(IPText(*ip) + (ip->size() == 4 ? "/32" : "/128"));
  }
  return out;
}

std::optional<std::string> LocalHostname() {
  std::string h = platform::Hostname();
  if (h.empty()) return std::nullopt;
  return h;
}

std::string caSubjectCN(const std::optional<std::string>& hostname) {
  // A host without a name gives "Tarnel Backup Local CA (unknown)".
  std::string host = hostname && !hostname->empty() ? *hostname : "unknown";
  return std::string(kCAPrefix) + " (" + host + ")";
}

base::Result<LocalCert> EnsureLocalCert(const std::string& dir, const std::vector<std::string>& extraSANs) {
  // Supplies the current time and the host's name; everything else is in the function below, where
  // both can be chosen by the caller.
  return EnsureLocalCertWith(dir, extraSANs, EnsureOptions{base::Now(), LocalHostname()});
}

// Settles the CA first and the server certificate second, because the second is judged against and
// signed by the first. Files that pass the checks are left untouched, and the two flags in the
// result tell the caller what was replaced. Every failure returns at once, possibly after the CA
// files have been written; the next call starts from whatever is on disk.
base::Result<LocalCert> EnsureLocalCertWith(const std::string& dir, const std::vector<std::string>& extraSANs,
                                            const EnsureOptions& opts) {
  auto log = base::Log();
  const int64_t now = opts.now.Unix();
  const std::string caCertPath = dir + "/ca.crt";
  const std::string caKeyPath = dir + "/ca.key";
  LocalCert res;
  res.certFile = dir + "/server.crt";
  res.keyFile = dir + "/server.key";
  BASE_RETURN_IF_ERROR(PrivateDir(dir));

  // The CA.
  X509Ptr caCert;
  KeyPtr caKey;
  std::string caDER;
  {
    auto certText = ReadFile(caCertPath);
    auto keyText = ReadFile(caKeyPath);
    // Both files are needed: if either is gone, the pair counts as lost and is made anew.
    if (certText && keyText) {
      auto cb = PemBlocks(*certText);
      auto kb = PemBlocks(*keyText);
      if (!cb.empty()) {
        caCert = ParseCert(cb[0].der);
        // Keeps the stored bytes, which are appended to the server's chain further down if only
        // that certificate is renewed.
        if (caCert) caDER = cb[0].der;
      }
      if (!kb.empty()) caKey = ParseECKey(kb[0].der);
    }
  }
  // For a certificate without a key usage extension OpenSSL reports all bits set, so such a CA
  // counts as having CRL signing too.
  bool hasCRLSign = caCert && (X509_get_key_usage(caCert.get()) & KU_CRL_SIGN) != 0;
  bool crlDistPoints = false;
  if (caCert) {
    auto* dp =
        static_cast<CRL_DIST_POINTS*>(X509_get_ext_d2i(caCert.get(), NID_crl_distribution_points, nullptr, nullptr));
    crlDistPoints = dp && sk_DIST_POINT_num(dp) > 0;
    if (dp) CRL_DIST_POINTS_free(dp);
  }
  // The null tests come first and guard the calls after them. With the 30-day margin a 3650-day CA
  // is replaced from about day 3620.
  bool caNeedsRegen =
      !caCert || !caKey || ExpiresBefore(caCert.get(), now + 30 * kDay) || (hasCRLSign && !crlDistPoints);
  // A certificate and key that are not partners (an interrupted rewrite)
  // are made again together.
  if (!caNeedsRegen && X509_check_private_key(caCert.get(), caKey.get()) != 1) {
    ERR_clear_error();
    log.Info("EnsureLocalCert: CA key does not match certificate, regenerating CA", {{"component", "tls"}});
    caNeedsRegen = true;
  }
  // A client that honours the constraints would reject a server certificate naming a public
  // address outside them, so the CA has to be replaced before such a name can be used.
  if (!caNeedsRegen && !caCoversPublicIPs(caCert.get(), extraSANs)) {
    log.Info("EnsureLocalCert: CA NameConstraints don't cover public IP SANs, regenerating CA",
             {{"component", "tls"}, {"extra_sans", JoinNames(extraSANs)}});
    caNeedsRegen = true;
  }
  log.Info("EnsureLocalCert: CA check", {{"component", "tls"},
                                         {"caNeedsRegen", caNeedsRegen},
                                         {"caCertNil", !caCert},
                                         {"caKeyNil", !caKey},
                                         {"hasCRLSign", hasCRLSign},
                                         {"crlDistPoints", crlDistPoints}});
  if (caNeedsRegen) {
    // A regenerated CA gets a new key as well, so clients that trusted the old one have to be
    // given the new certificate.
    auto key = NewKey();
    if (!key.ok()) return base::Errorf("generate CA key: %w", key.error());
    auto cert = MakeCA(key->get(), caSubjectCN(opts.hostname), extraSANs, now);
    if (!cert.ok()) return base::Errorf("create CA certificate: %w", cert.error());
    caDER = CertDER(cert->get());
    std::string keyDER = KeyDER(key->get());
    // Tested before the first write, so a key that cannot be encoded leaves the old pair on disk.
    if (keyDER.empty()) return base::Errorf("marshal CA key: %w", base::Error(OpenSSLError("encode key")));
    if (auto st = writePEM(caCertPath, "CERTIFICATE", caDER, 0644); !st.ok()) {
      return base::Errorf("write CA cert: %w", st.error());
    }
    if (auto st = writePEM(caKeyPath, "EC PRIVATE KEY", keyDER, 0600); !st.ok()) {
      return base::Errorf("write CA key: %w", st.error());
    }
    caCert = std::move(*cert);
    caKey = std::move(*key);
    // Also forces a new server certificate below, since the old one was signed with the previous
    // key.
    res.caRegenerated = true;
  }

  // The server certificate.
  bool keep = false;
  {
    auto certText = ReadFile(res.certFile);
    auto keyText = ReadFile(res.keyFile);
    std::vector<PemBlock> cb;
    std::vector<PemBlock> kb;
    if (certText && keyText) {
      cb = PemBlocks(*certText);
      kb = PemBlocks(*keyText);
    }
    X509Ptr srv;
    KeyPtr srvKey;
    if (!cb.empty() && !kb.empty()) {
      srv = ParseCert(cb[0].der);
      srvKey = ParseECKey(kb[0].der);
    }
    // The same 30-day margin applies, so an 825-day certificate is replaced from about day 795.
    keep = srv && srvKey && !ExpiresBefore(srv.get(), now + 30 * kDay) &&
           IssuerCN(srv.get()).rfind(kCAPrefix, 0) == 0 && !res.caRegenerated;
    if (keep) {
      const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(caCert.get());
      const ASN1_OCTET_STRING* aki = X509_get0_authority_key_id(srv.get());
      // Catches a CA replaced by an earlier call that stopped before it wrote the server
      // certificate: caRegenerated is false now, and the issuer name may be identical, but the key
      // identifiers differ. If either certificate lacks one, the check is skipped.
      if (ski && aki && ASN1_OCTET_STRING_cmp(ski, aki) != 0) {
        log.Info("EnsureLocalCert: server cert AKI mismatch, re-signing",
                 {{"component", "tls"},
                  {"caSKI", Hex(ASN1_STRING_get0_data(ski), static_cast<size_t>(ASN1_STRING_length(ski)))},
                  {"srvAKI", Hex(ASN1_STRING_get0_data(aki), static_cast<size_t>(ASN1_STRING_length(aki)))}});
        keep = false;
      }
    }
    // The file must hold at least two blocks, the server certificate and the CA after it; one with
    // the server certificate alone is issued again.
    keep = keep && CoversNames(srv.get(), extraSANs) && cb.size() >= 2;
    if (keep && X509_check_private_key(srv.get(), srvKey.get()) != 1) {
      // The failed match leaves an error queued, which is removed so that it does not turn up in a
      // later message.
      ERR_clear_error();
      log.Info("EnsureLocalCert: server key does not match certificate, regenerating", {{"component", "tls"}});
      keep = false;
    }
  }
  if (keep) return res;

  auto key = NewKey();
  if (!key.ok()) return base::Errorf("generate server key: %w", key.error());
  auto cert = MakeServer(key->get(), caCert.get(), caKey.get(), extraSANs, now);
  if (!cert.ok()) return base::Errorf("create server certificate: %w", cert.error());
  // The server certificate comes first and its issuer second, the order in which TLS expects a
  // chain.
  std::string chain = PemEncode("CERTIFICATE", CertDER(cert->get())) + PemEncode("CERTIFICATE", caDER);
  std::string keyDER = KeyDER(key->get());
  if (keyDER.empty()) return base::Errorf("marshal server key: %w", base::Error(OpenSSLError("encode key")));
  // Certificate and key are two separate renames. If the process stops between them, the pair no
  // longer matches, and the key check above replaces both on the next call.
  if (auto st = WriteFileAtomic(res.certFile, chain, 0644); !st.ok()) {
    return base::Errorf("create cert file: %w", st.error());
  }
  if (auto st = writePEM(res.keyFile, "EC PRIVATE KEY", keyDER, 0600); !st.ok()) {
    return base::Errorf("write server key: %w", st.error());
  }
  res.serverRegenerated = true;
  return res;
}

// SHA-256 over the DER bytes of the first block, as 64 hex digits. For a chain file that is the
// server certificate, and line wrapping or text around the PEM block makes no difference.
base::Result<std::string> CertFingerprint(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return base::Errorf("read cert file: %w", base::Errorf("open %s: %s", path, std::strerror(errno)));
  auto blocks = PemBlocks(*text);
  if (blocks.empty()) return base::Error("no PEM block in cert file");
  // Parsed only to refuse something that is not a certificate; the digest is taken from the bytes
  // of the file.
  if (!ParseCert(blocks[0].der)) return base::Errorf("parse certificate: %w", base::Error("malformed certificate"));
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(blocks[0].der.data()), blocks[0].der.size(), sum);
  return Hex(sum, sizeof(sum));
}

base::Result<std::string> ReadCACertPEM(const std::string& serverCertPath) {
  size_t slash = serverCertPath.find_last_of('/');
  // The CA is expected beside the server certificate under the name EnsureLocalCertWith gives it;
  // a bare file name means the current folder.
  std::string dir = slash == std::string::npos ? "." : serverCertPath.substr(0, slash);
  std::string path = dir + "/ca.crt";
  auto text = ReadFile(path);
  if (!text) return base::Errorf("open %s: %s", path, std::strerror(errno));
  return *text;
}

base::Result<std::string> CACertFingerprint(const std::string& serverCertPath) {
  auto pem = ReadCACertPEM(serverCertPath);
  if (!pem.ok()) return base::Errorf("read CA cert: %w", pem.error());
  // The peer code works out the fingerprint from the PEM text, so its form follows that function
  // and not CertFingerprint.
  return peer::CACertFingerprintPEM(*pem);
}

}  // namespace tarnel::certs
