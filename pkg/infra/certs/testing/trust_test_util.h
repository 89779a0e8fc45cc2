// Certificates and files for the tests of the local CA's trust.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

namespace tarnel::certs::testing {

// A self-signed certificate with the given common name, valid from
// notBefore for the given seconds, with optional IP and DNS names.
inline std::string MakeCert(const std::string& cn, int64_t notBefore, int64_t seconds,
                            const std::vector<std::string>& sans = {}) {
  // Each call makes a new key, so two certificates with the same name and times still differ in
  // thumbprint.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The version field counts from zero: 2 means X.509 v3, the version that may carry extensions.
  X509_set_version(x, 2);
  // The serial rises with each call because NSS refuses two different certificates that share
  // issuer and serial, and the tests file several CAs of one name.
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  ASN1_TIME_set(X509_getm_notBefore(x), static_cast<time_t>(notBefore));
  ASN1_TIME_set(X509_getm_notAfter(x), static_cast<time_t>(notBefore + seconds));
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* bc = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE");
  X509_add_ext(x, bc, -1);
  X509_EXTENSION_free(bc);
  if (!sans.empty()) {
    std::string list;
    for (const auto& s : sans) {
      if (!list.empty()) list += ",";
      list += (s.find_first_not_of("0123456789.:abcdef") == std::string::npos ? "IP:" : "DNS:") + s;
    }
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, list.c_str());
    X509_add_ext(x, san, -1);
    X509_EXTENSION_free(san);
  }
  // Signing comes last because the signature covers the names, times, key and extensions set
  // above.
  X509_sign(x, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The bytes belong to the BIO, so they are copied before it is freed.
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  X509_free(x);
  EVP_PKEY_free(key);
  return pem;
}

inline void WriteFile(const std::filesystem::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

inline int64_t NowUnix() { return static_cast<int64_t>(::time(nullptr)); }

}  // namespace tarnel::certs::testing
