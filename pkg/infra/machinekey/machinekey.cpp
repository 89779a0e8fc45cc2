// Loading, making and using the machine key.
#include "pkg/infra/machinekey/machinekey.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>

#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/base/time.h"
#include "pkg/platform/machine_seal.h"

namespace tarnel::machinekey {

namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

// The key length alone picks the AES variant: the 32-byte machine key gives AES-256, while 16 and
// 24 bytes are accepted from other callers. SealBytes and OpenBytes turn nullptr into KeySizeError
// before they touch any data.
const EVP_CIPHER* CipherFor(size_t key_len) {
  switch (key_len) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
    default: return nullptr;
  }
}

base::Error KeySizeError(size_t n) { return base::Errorf("crypto/aes: invalid key size %d", n); }

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Reads a whole file. Absent (nothing else) is std::nullopt; a file that
// exists but cannot be read is an error.
base::Result<std::optional<base::Bytes>> ReadKeyFile(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a symbolic link fails the regular-file check below. Even a
  // dangling one is an error and does not pass for a missing key.
  if (::lstat(path.c_str(), &st) != 0) {
    // Only ENOENT may count as absent. If, say, a permission error did too, LoadOrCreate would go
    // on to make a new key beside an existing one.
    if (errno == ENOENT) return std::optional<base::Bytes>();
    return base::Errorf("stat: %s", std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) return base::Error("not a regular file");
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Errorf("open: %s", std::strerror(errno));
  base::Bytes out;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    // The bytes read so far may be part of a plain key, so they are wiped before the buffer is
    // freed.
    base::SecureWipe(out.data(), out.size());
    return base::Error("read failed");
  }
  return std::optional<base::Bytes>(std::move(out));
}

// The word in what completes "cannot be ...": the sealed file keeps the default, the plain file
// passes "read" or "used".
base::Error Damaged(const std::string& path, const base::Status& why, const char* what = "decrypted") {
  return base::Errorf(
      "machinekey: key file %s exists but cannot be %s: %v; refusing to generate a replacement key (all "
      "existing encrypted data would become unrecoverable)",
      path, what, why);
}

// Writes a private file (0600) in full, replacing any earlier content.
base::Status WritePrivate(const std::string& path, base::ByteView data) {
  // The content goes to a neighbour in the same folder first, because rename replaces a file
  // atomically only within one filesystem. Readers of path see the old content or the whole new
  // one, never a part.
  std::string tmp = path + ".tmp";
  // O_TRUNC clears what an interrupted earlier run may have left under this name.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Errorf("open %s: %s", tmp, std::strerror(errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      // A signal came before anything was written, so the same range is tried again. Short writes
      // are covered by off: 20 of 32 bytes written leaves 12 for the next round.
      if (errno == EINTR) continue;
      // Saved first, since close and unlink may overwrite errno.
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return base::Errorf("write %s: %s", tmp, std::strerror(e));
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return base::Errorf("sync %s: %s", tmp, std::strerror(errno));
  }
  // Reached only after fsync succeeded, so path is not switched to content that is still waiting
  // to be written out.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::Errorf("rename %s: %s", path, std::strerror(e));
  }
  return base::Status();
}

// Adapts the platform's two free functions to Sealer. Where the platform offers no such service,
// Seal fails with ErrSealingUnavailable, which LoadOrCreate treats as normal and not as a fault.
class platformSealer final : public Sealer {
 public:
  base::Result<base::Bytes> Seal(base::ByteView plain) override { return platform::SealForCurrentUser(plain); }
  base::Result<base::Bytes> Unseal(base::ByteView sealed) override { return platform::UnsealForCurrentUser(sealed); }
};

const char* kComponent = "machinekey";

// Process-wide state of Get.
std::mutex g_mu;
// g_mu guards the directory, the mode and the created flag. The key itself is not under it: g_key
// is written once inside call_once, and readers reach it through Get, which returns after that
// write.
std::string g_data_dir;
std::string g_mode;
bool g_created = false;
std::once_flag g_once;
base::SecretBytes g_key;

}  // namespace

// The output is nonce, ciphertext, tag in one buffer. GCM does not pad, so 6 plain bytes give 12 +
// 6 + 16 = 34.
base::Result<base::Bytes> SealBytes(base::ByteView plain, base::ByteView key) {
  const EVP_CIPHER* cipher = CipherFor(key.size());
  if (!cipher) return KeySizeError(key.size());
  base::Bytes out(kNonceSize + plain.size() + kTagSize);
  // The nonce must be new for each call: using one twice under the same key breaks GCM's secrecy
  // and its authentication. If no random bytes can be had, nothing is sealed.
  BASE_RETURN_IF_ERROR(base::FillRandom(std::span<uint8_t>(out.data(), kNonceSize)));
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> c(EVP_CIPHER_CTX_new());
  int len = 0;
  // The nonce is read from the front of out. No nonce length is set because 12 bytes is GCM's
  // default in OpenSSL. The tag exists only after EncryptFinal, so it is fetched last.
  if (!c || EVP_EncryptInit_ex(c.get(), cipher, nullptr, key.data(), out.data()) != 1 ||
      EVP_EncryptUpdate(c.get(), out.data() + kNonceSize, &len, plain.data(), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.get(), out.data() + kNonceSize + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + kNonceSize + plain.size()) != 1) {
    return base::Error("cipher: seal failed");
  }
  return out;
}

base::Result<base::Bytes> OpenBytes(base::ByteView sealed, base::ByteView key) {
  const EVP_CIPHER* cipher = CipherFor(key.size());
  if (!cipher) return KeySizeError(key.size());
  // The two length checks differ in their message: 11 bytes are "too short", while 12 to 27 bytes
  // hold a nonce but no full tag and are reported as a failed authentication.
  if (sealed.size() < kNonceSize) return base::Error("ciphertext too short");
  if (sealed.size() < kNonceSize + kTagSize) return base::Error("cipher: message authentication failed");
  // For example, 34 sealed bytes leave 34 - 12 - 16 = 6. Zero is valid and means an empty
  // plaintext; the checks above keep the subtraction from wrapping.
  const size_t ct_len = sealed.size() - kNonceSize - kTagSize;
  base::Bytes out(ct_len);
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> c(EVP_CIPHER_CTX_new());
  int len = 0;
  // Copied because the OpenSSL call takes a non-const pointer and sealed is a read-only view.
  base::Bytes tag(sealed.end() - kTagSize, sealed.end());
  // DecryptFinal is the step that compares the tag, so the tag has to be set before it. Until it
  // succeeds, out holds unverified plaintext.
  bool ok = c && EVP_DecryptInit_ex(c.get(), cipher, nullptr, key.data(), sealed.data()) == 1 &&
            EVP_DecryptUpdate(c.get(), out.data(), &len, sealed.data() + kNonceSize, static_cast<int>(ct_len)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(c.get(), out.data() + len, &len) == 1;
  // A wrong key and altered bytes end here alike, with one message; the unverified plaintext is
  // wiped and not handed out.
  if (!ok) {
    base::SecureWipe(out.data(), out.size());
    return base::Error("cipher: message authentication failed");
  }
  return out;
}

base::Result<std::string> EncryptAESGCM(base::ByteView plain, base::ByteView key) {
  base::Bytes sealed = BASE_TRY(SealBytes(plain, key));
  return base::Base64Encode(sealed);
}

base::Result<base::Bytes> DecryptAESGCM(std::string_view text, base::ByteView key) {
  base::Bytes raw = BASE_TRY(base::Base64Decode(text));
  return OpenBytes(raw, key);
}

std::shared_ptr<Sealer> PlatformSealer() { return std::make_shared<platformSealer>(); }

namespace {

// Where the platform has no data-protection service (Linux), the key lives
// in its private plain file by design, with the consent flow of that mode:
// said once per start, at info level, with what protects it instead.
void logPlainByDesign(const std::string& plainPath) {
  base::Log().Info(
      "machine key kept in a private plain file (mode 0600 in a 0700 folder): this platform has no data-protection "
      "service to seal it",
      {{"component", kComponent}, {"path", plainPath}});
}

}  // namespace

// Tries the sealed file, then the plain one, then makes a key, and stops at the first that exists.
// A failing Seal never loses a key, it only leaves the mode at plaintext; a failing Unseal is
// fatal. Created is set in the last step alone.
base::Result<LoadedKey> LoadOrCreate(const std::string& data_dir, Sealer& sealer) {
  const std::string dir = data_dir + "/keys";
  const std::string sealed_path = dir + "/mk.dpapi";
  const std::string plain_path = dir + "/mk";
  ::mkdir(dir.c_str(), 0700);  // an error shows up when a file is written
  ::chmod(dir.c_str(), 0700);

  // 1. The sealed file, when present, is the key; it is never replaced,
  // nor is one that cannot be read or is empty.
  auto sealed = ReadKeyFile(sealed_path);
  if (!sealed.ok()) return Damaged(sealed_path, sealed.error());
  if (*sealed) {
    if ((*sealed)->empty()) return Damaged(sealed_path, base::Error("the file is empty"));
    auto opened = sealer.Unseal(**sealed);
    base::Status why;
    // The size is checked even after a successful Unseal, as a blob may open properly and still
    // not hold a key.
    if (opened.ok() && opened->size() == kKeySize) {
      return LoadedKey{base::SecretBytes::Adopt(std::move(*opened)), kModeDPAPI};
    }
    if (opened.ok()) {
      why = base::Errorf("decrypted key has %d bytes, want 32", opened->size());
      base::SecureWipe(opened->data(), opened->size());
    } else {
      why = opened.error();
    }
    return Damaged(sealed_path, why);
  }

  // 2. The plain file: use it, and move it under protection when possible.
  // One that exists but cannot be read or has another size than a key
  // stops the start like a damaged sealed key: only a missing file makes a
  // new key.
  auto plainFile = ReadKeyFile(plain_path);
  if (!plainFile.ok()) return Damaged(plain_path, plainFile.error(), "read");
  // The size must match exactly: 33 bytes, such as a key with a newline appended, are refused and
  // not trimmed.
  if (*plainFile && (*plainFile)->size() != kKeySize) {
    const size_t n = (*plainFile)->size();
    base::SecureWipe((*plainFile)->data(), n);
    return Damaged(plain_path, base::Errorf("the file has %d bytes, want 32", n), "used");
  }
  if (*plainFile) {
    base::SecretBytes key = base::SecretBytes::Adopt(std::move(**plainFile));
    // Failure to seal is not fatal here, because the key already rests in the plain file and will
    // be found again on the next start.
    auto s = sealer.Seal(key.view());
    if (!s.ok()) {
      if (base::Is(s.error(), platform::ErrSealingUnavailable)) {
        logPlainByDesign(plain_path);
      } else {
        base::Log().Error("DPAPI encryption failed, machine key remains in plaintext",
                          {{"component", kComponent}, {"path", plain_path}, {"error", s.error()}});
      }
      return LoadedKey{std::move(key), kModePlaintext};
    }
    // The sealed copy must be in place before the plain file is removed. A stop between the two
    // leaves both with the same key, and the next start takes the sealed one.
    base::Status w = WritePrivate(sealed_path, *s);
    if (!w.ok()) {
      base::Log().Error("DPAPI write failed, machine key remains in plaintext",
                        {{"component", kComponent}, {"path", plain_path}, {"error", w.error()}});
      return LoadedKey{std::move(key), kModePlaintext};
    }
    ::unlink(plain_path.c_str());
    return LoadedKey{std::move(key), kModeDPAPI};
  }

  // 3. A key in the shared temporary folder is never adopted: another local
  // user could have planted it. A new key is made instead.
  auto fresh = base::RandomBytes(kKeySize);
  if (!fresh.ok()) return base::Errorf("machinekey: secure random source failed: %w", fresh.error());
  base::SecretBytes key = base::SecretBytes::Adopt(std::move(*fresh));
  auto s = sealer.Seal(key.view());
  if (s.ok()) {
    // Unlike in step 2, a failed write is fatal: this key exists nowhere on disk yet, and anything
    // sealed with it would be lost at the next start.
    base::Status w = WritePrivate(sealed_path, *s);
    if (!w.ok()) {
      return base::Errorf(
          "machinekey: cannot persist key to %s: %v; refusing to run with an unpersisted key because a restart would "
          "rotate it and make all encrypted data unrecoverable",
          sealed_path, w.error());
    }
    return LoadedKey{std::move(key), kModeDPAPI, true};
  }
  // Any sealing failure leads here, not just a missing service; the reason only decides how it is
  // logged below.
  base::Status w = WritePrivate(plain_path, key.view());
  if (!w.ok()) {
    return base::Errorf(
        "machinekey: cannot persist key to %s: %v; refusing to run with an unpersisted key because a restart would "
        "rotate it and make all encrypted data unrecoverable",
        plain_path, w.error());
  }
  if (base::Is(s.error(), platform::ErrSealingUnavailable)) {
    logPlainByDesign(plain_path);
  } else {
    base::Log().Error(
        "DPAPI encryption failed, machine key stored as plaintext — this is insecure; investigate DPAPI availability "
        "(domain policy / service account context)",
        {{"component", kComponent}, {"path", plain_path}, {"error", s.error()}});
  }
  return LoadedKey{std::move(key), kModePlaintext, true};
}

// A call after the first Get does not reload the key, yet NeedsConsent and GrantConsent would then
// look in the new directory.
void Init(const std::string& data_dir) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_data_dir = data_dir;
}

// Concurrent first callers block in call_once until one of them has loaded the key. The returned
// reference stays valid for the life of the process.
const base::SecretBytes& Get() {
  std::call_once(g_once, [] {
    // The directory is copied in a scope of its own. The lock is taken again further down in this
    // lambda, and std::mutex is not recursive, so holding it throughout would deadlock.
    std::string dir;
    {
      std::lock_guard<std::mutex> lk(g_mu);
      dir = g_data_dir;
    }
    auto sealer = PlatformSealer();
    auto loaded = LoadOrCreate(dir, *sealer);
    if (!loaded.ok()) {
      base::Log().Error(loaded.error().message(), {{"component", kComponent}});
      std::fprintf(stderr, "%s\n", loaded.error().message().c_str());
      std::exit(1);
    }
    g_key = std::move(loaded->Key);
    std::lock_guard<std::mutex> lk(g_mu);
    g_mode = loaded->Mode;
    g_created = loaded->Created;
  });
  return g_key;
}

bool Created() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_created;
}

std::string StorageMode() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_mode;
}

bool NeedsConsent() {
  std::string dir, mode;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    dir = g_data_dir;
    mode = g_mode;
  }
  // Before the first Get the mode is "", so the answer is false until the key is loaded.
  if (mode != kModePlaintext) return false;
  struct stat st;
  const std::string path = dir + "/keys/.plaintext-consent";
  if (::stat(path.c_str(), &st) == 0) return false;
  // Only a marker file that is truly absent asks for consent; other stat errors give false.
  return errno == ENOENT;
}

base::Status GrantConsent() {
  std::string dir, mode;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    dir = g_data_dir;
    mode = g_mode;
  }
  // NeedsConsent looks only at whether the file exists; the time and storage mode inside are a
  // record. The mode is the one held at the time of the call, "" before the first Get.
  std::string text = "consented=" + base::Now().UTC().FormatRFC3339() + "\nstorage=" + mode + "\n";
  ::mkdir((dir + "/keys").c_str(), 0700);
  return WritePrivate(dir + "/keys/.plaintext-consent", base::AsBytes(text));
}

}  // namespace tarnel::machinekey
