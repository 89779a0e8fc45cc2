/*
 * Checks blob reading, decryption and the shared backend table against real files, a key store on
 * a test database and fake remote backends. One environment supplies a helper with two
 * repositories, one with a saved key and one without, so the same bytes can be tried both ways.
 * Small builders produce the stored forms, and the tests compare what the helper returns with the
 * content they started from. The backend tests install an opener that counts its calls and keeps
 * each backend it made, which lets them see sharing and closing from outside the helper.
 */
#include "pkg/infra/services/repository/blob_access.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ombrel-core/compress/compress.h"
#include "ombrel-core/crypto/aes_encryptor.h"
#include "ombrel-core/crypto/metadata.h"
#include "ombrel-core/crypto/primitives.h"
#include "ombrel-core/crypto/records.h"
#include "ombrel-core/simple/layout.h"
#include "pkg/domain/cloud/testing/fake_backend.h"
#include "pkg/infra/services/repository/testing/repository_service_fixture.h"

namespace tarnel::services {
namespace {

using testing::WriteFile;

// A blob is named by the SHA-256 of its plaintext, not of its stored form. Tests with compressed
// or sealed data must therefore hash the content.
std::string hashOf(const base::Bytes& b) { return base::Sha256Hex(b); }

// The bytes depend only on the length and seed, so two calls with equal arguments give equal
// content; the qz3 case below relies on this. Unsigned arithmetic wraps by definition, and the top
// byte of each step is used because the low bits of such a generator repeat after short periods.
base::Bytes patternedBytes(size_t n, uint8_t seed) {
  base::Bytes b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : b) {
    x = x * 1103515245u + 12345u;
    c = static_cast<uint8_t>(x >> 24);
  }
  return b;
}

base::Bytes zstd(const base::Bytes& b) { return *ombrel::compress::SharedBlobZstd()->Compress(b); }

// A chunk of 0 is the default and serves the qz1 cases of the decoding table; its qz3 case passes
// 1.
base::Bytes encrypt(const base::Bytes& payload, const base::Bytes& key, int64_t chunk = 0) {
  return *ombrel::crypto::Encryptor(key, chunk).Encrypt(payload);
}

void putBE32(base::Bytes& b, uint32_t v) {
  // The highest byte goes first: 1016, which is 0x3F8, is appended as 00 00 03 F8.
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

// A QZ2 record (read-only format): "QZ2\0", chunk count, then per chunk its
// sealed size, a compressed flag, the IV and the sealed bytes.
base::Bytes qz2(const base::Bytes& payload, const base::Bytes& key, size_t chunk) {
  auto gcm = *ombrel::crypto::Gcm::New(key);
  base::Bytes out = {'Q', 'Z', '2', 0};
  // Rounds up so that a short tail gets its own chunk: with chunk 1000, 3000 bytes give 3 chunks
  // and 3001 give 4.
  size_t chunks = (payload.size() + chunk - 1) / chunk;
  putBE32(out, static_cast<uint32_t>(chunks));
  for (size_t i = 0; i < chunks; ++i) {
    base::ByteView part(payload.data() + i * chunk, std::min(chunk, payload.size() - i * chunk));
    // GCM adds a 16-byte tag to the plaintext length, so a 1000-byte part is recorded as 1016.
    putBE32(out, static_cast<uint32_t>(part.size() + 16));
    // The flag is zero because the part is sealed without being compressed first.
    out.push_back(0);
    // GCM must not reuse an IV under one key, so each chunk's IV is filled with its index plus
    // one. The value is cut to a byte, so IVs stay distinct for up to 256 chunks.
    base::Bytes iv(12, static_cast<uint8_t>(i + 1));
    out.insert(out.end(), iv.begin(), iv.end());
    size_t at = out.size();
    // Room for the ciphertext and tag must exist before Seal writes there. The position is kept as
    // an offset because resizing may move the buffer.
    out.resize(at + part.size() + 16);
    EXPECT_TRUE(gcm->Seal(iv, part, {}, out.data() + at).ok());
  }
  return out;
}

// The database is declared before the key store and helper, so it is built before them and
// destroyed after them. The test and the helper share one key store object, so a key saved through
// keys is at once visible to the helper.
struct BlobAccessEnv {
  BlobAccessEnv() {
    keys = sqlite::NewKeyStoreRepo(t.db, testing::MachineKey(1));
    helper.keyStore = keys;
    helper.encryptor = ombrel::crypto::NewAESEncryptor();
    repo = (t.dir.path() / "repo").string();
    locked = (t.dir.path() / "locked").string();
    // Only repo gets a key; locked uses the same store, so its failures come from the missing
    // entry and not from a missing store.
    EXPECT_TRUE(keys->SaveKey(ctx, repo, key).ok());
  }
  base::Context ctx = base::Context::Background();
  testing::TestDB t;
  std::shared_ptr<vault::KeyStore> keys;
  restoreHelper helper;
  base::Bytes key = patternedBytes(32, 7);
  std::string repo;    // has a key
  std::string locked;  // has none
};

TEST(ValidateBlobHash, OnlySixtyFourHexCharactersPass) {
  // Together with the two bytes of "é" this makes exactly 64 bytes, so that case gets past the
  // length check and tests the character check. The "../" case reaches 64 the same way, with 3 +
  // 61.
  const std::string hex62(62, 'a');
  struct Case {
    std::string hash;
    std::string err;  // empty: passes
  } cases[] = {
      {std::string(64, 'a'), ""},
      {std::string(64, 'F'), ""},
      {"0123456789abcdefABCDEF" + std::string(42, '9'), ""},
      {std::string(63, 'a'), "invalid blob hash length 63"},
      {std::string(65, 'a'), "invalid blob hash length 65"},
      {"", "invalid blob hash length 0"},
      {std::string(63, 'a') + "g", "invalid blob hash character 'g'"},
      {"../" + std::string(61, 'a'), "invalid blob hash character '.'"},
      {hex62 + "\xc3\xa9", "invalid blob hash character '\xc3\xa9'"},  // é: two bytes
  };
  for (const auto& c : cases) {
    auto st = validateBlobHash(c.hash);
    if (c.err.empty()) {
      EXPECT_TRUE(st.ok()) << c.hash << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.ok()) << c.hash;
      EXPECT_EQ(st.error().message(), c.err);
    }
  }
}

TEST(RestoreHelperBlobs, LocalBlobFilesAreReadByValidHashOnly) {
  BlobAccessEnv e;
  // getBlob neither decodes nor compares content with the hash, so arbitrary bytes will do as a
  // stored blob.
  base::Bytes stored = patternedBytes(100, 1);
  std::string h = hashOf(stored);
  WriteFile(ombrel::simple::BlobPath(e.repo, h), base::AsString(stored));
  auto got = e.helper.getBlob(e.ctx, e.repo, h);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, stored);

  // This hash is well formed, so the error has to come from the file read and not from validation.
  std::string missing(64, 'b');
  EXPECT_EQ(e.helper.getBlob(e.ctx, e.repo, missing).error().message(),
            "blob " + missing + " not found in repo " + e.repo);
  // A folder in the blob's place cannot be read: the same message.
  std::string folder(64, 'c');
  std::filesystem::create_directories(ombrel::simple::BlobPath(e.repo, folder));
  EXPECT_EQ(e.helper.getBlob(e.ctx, e.repo, folder).error().message(),
            "blob " + folder + " not found in repo " + e.repo);
  // A hash that would leave the shard folder never becomes a path.
  WriteFile(e.repo + "/qz/secret.qz", "x");
  // Nine characters plus 55 make 64, so the length check passes and the leading dot is what gets
  // the hash refused.
  std::string escape = "../secret" + std::string(55, 'a');
  EXPECT_EQ(e.helper.getBlob(e.ctx, e.repo, escape).error().message(), "invalid blob hash character '.'");
}

TEST(RestoreHelperBlobs, DecryptDataNeedsTheRepositoryKeyOnlyForRecords) {
  BlobAccessEnv e;
  base::Bytes plain = patternedBytes(50, 2);
  // Plain bytes are read from the repository without a key on purpose, showing that the key is
  // looked up only for encrypted data.
  auto same = e.helper.decryptData(e.ctx, plain, e.locked, "abc");
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(*same, plain);

  base::Bytes record = encrypt(plain, e.key);
  EXPECT_EQ(e.helper.decryptData(e.ctx, record, e.locked, "abc").error().message(),
            "encrypted data abc requires encryption key but none available for repo " + e.locked);
  auto opened = e.helper.decryptData(e.ctx, record, e.repo, "abc");
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(*opened, plain);

  // Without an encryptor nothing is decrypted, even with a key stored.
  e.helper.encryptor.reset();
  EXPECT_EQ(e.helper.decryptData(e.ctx, record, e.repo, "abc").error().message(),
            "encrypted data abc requires encryption key but none available for repo " + e.repo);
}

TEST(RestoreHelperBlobs, ManifestDataDecryptsOrComesBackUnchanged) {
  BlobAccessEnv e;
  base::Bytes doc = base::ToBytes("{\"version\":2}");
  base::Bytes compressed = zstd(doc);
  // A manifest that is compressed but not sealed comes back still compressed, because this method
  // only decrypts.
  EXPECT_EQ(e.helper.decryptManifestData(e.ctx, compressed, e.locked), compressed);
  auto sealed = *ombrel::crypto::EncryptManifest(doc, e.key);
  EXPECT_EQ(e.helper.decryptManifestData(e.ctx, sealed, e.repo), doc);
  // No key: the sealed bytes stay, for the parser to report.
  EXPECT_EQ(e.helper.decryptManifestData(e.ctx, sealed, e.locked), sealed);
}

// Every stored form the engine writes or once wrote decodes to the content;
// damage and a missing key are errors, never served bytes. The same holds
// for blob files read into one pair of buffers kept from blob to blob, as a
// restore's readers keep theirs: what one blob left in them never shows in
// the next.
TEST(RestoreHelperBlobs, DecodeBlobOverEveryStoredForm) {
  BlobAccessEnv e;
  base::Bytes small = patternedBytes(3000, 3);
  base::Bytes big = patternedBytes(4194304 + 10, 4);
  // Stored bytes that look compressed are ambiguous. This content is stored once as it is and once
  // compressed again, and both must give back the same frame, which only the hash can settle.
  base::Bytes frame = zstd(patternedBytes(2000, 5));  // content that is itself a zstd frame
  base::Bytes repetitive(100000, 'z');
  base::Bytes flipped = small;
  flipped[1234] ^= 0x01;
  // Damage inside a sealed record is caught by decryption, before any hash comparison, so its case
  // expects a decrypt error instead of the corrupt-blob message.
  base::Bytes sealedFlipped = encrypt(small, e.key);
  sealedFlipped[40] ^= 0x01;
  // A broken frame must be reported as a hash mismatch, not with an error from the decompressor.
  base::Bytes zstdFlipped = zstd(repetitive);
  zstdFlipped[zstdFlipped.size() / 2] ^= 0x01;
  // Content that starts like a zstd frame and is none: stored as it is.
  base::Bytes fakeFrame = patternedBytes(5000, 8);
  std::copy_n(frame.begin(), 4, fakeFrame.begin());

  // The blob's name is taken from content even where stored is damaged. The expected err is
  // searched for within the message, so the single word "decrypt" is enough for the sealed case.
  struct Case {
    const char* name;
    base::Bytes stored;
    base::Bytes content;
    std::string repo;
    std::string err;  // empty: decodes to content
  } cases[] = {
      {"plain", small, small, e.locked, ""},
      {"zstd", zstd(repetitive), repetitive, e.locked, ""},
      {"frame stored raw", frame, frame, e.locked, ""},
      {"frame stored compressed", zstd(frame), frame, e.locked, ""},
      {"frame magic without a frame", fakeFrame, fakeFrame, e.locked, ""},
      {"qz1 small", encrypt(zstd(repetitive), e.key), repetitive, e.repo, ""},
      {"qz1 large", encrypt(big, e.key), big, e.repo, ""},
      {"qz2", qz2(small, e.key, 1000), small, e.repo, ""},
      {"qz3", encrypt(patternedBytes(100001, 6), e.key, 1), patternedBytes(100001, 6), e.repo, ""},
      {"flipped byte", flipped, small, e.locked,
       "blob " + hashOf(small).substr(0, 8) + " is corrupt: content does not match its hash"},
      {"flipped sealed byte", sealedFlipped, small, e.repo, "decrypt"},
      {"flipped compressed byte", zstdFlipped, repetitive, e.locked,
       "blob " + hashOf(repetitive).substr(0, 8) + " is corrupt: content does not match its hash"},
      {"qz1 large again", encrypt(big, e.key), big, e.repo, ""},
      {"plain after large", small, small, e.locked, ""},
      {"missing key", encrypt(small, e.key), small, e.locked,
       "encrypted data " + hashOf(small) + " requires encryption key but none available for repo " + e.locked},
  };
  // The order of the cases matters: the large ones leave more than 4 MiB in these buffers, and a
  // 3000-byte blob follows, so leftover length or bytes would show up in the comparison.
  base::Bytes blob, spare;  // kept across the cases
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string h = hashOf(c.content);
    auto got = e.helper.decodeBlob(e.ctx, c.stored, c.repo, h);
    const std::string path = ombrel::simple::BlobPath(c.repo, h);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // Several cases share content and repository and hence a path, for example "plain" and
    // "flipped byte", so truncation must drop the earlier form. The temporary stream closes at the
    // end of this statement, which puts the bytes in the file before readBlobInto opens it.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(c.stored.data()), static_cast<std::streamsize>(c.stored.size()));
    auto into = e.helper.readBlobInto(e.ctx, "restore-1", c.repo, h, blob, spare);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of content.
      EXPECT_TRUE(*got == c.content);
      ASSERT_TRUE(into.ok()) << into.error().message();
      EXPECT_TRUE(blob == c.content) << "read into kept buffers";
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.error().message().find(c.err), std::string::npos) << got.error().message();
      ASSERT_FALSE(into.ok());
      // Decoding from memory and reading through the file must fail with the same text, so callers
      // see no difference between the two routes.
      EXPECT_EQ(into.error().message(), got.error().message());
    }
  }
  EXPECT_EQ(e.helper.decodeBlob(e.ctx, small, e.locked, "xyz").error().message(), "invalid blob hash length 3");
  EXPECT_EQ(e.helper.readBlobInto(e.ctx, "restore-1", e.locked, "xyz", blob, spare).error().message(),
            "invalid blob hash length 3");
}

// An opener that makes a new fake backend per open and counts the opens.
struct CountingOpener {
  std::atomic<int> opens{0};
  std::mutex mu;
  std::vector<std::shared_ptr<cloud::testing::FakeBackend>> made;
  // While this is not empty, each open fails with it as the message.
  std::string fail;
  // The lambda refers to this object, so the opener must outlive every call made through the
  // helper. Fields are read at call time, which lets a test change fail after installing the
  // function.
  BackendOpener fn() {
    return [this](const base::Context&, const std::string& path) -> base::Result<std::shared_ptr<cloud::Backend>> {
      // Failed opens are counted too, since the count rises before fail is looked at.
      ++opens;
      if (!fail.empty()) return base::Error(fail);
      auto b = std::make_shared<cloud::testing::FakeBackend>(path);
      b->SetObject("qz/aa/blob", "bytes");
      std::lock_guard l(mu);
      // Keeping a reference here lets a test ask whether a backend was closed after the helper has
      // dropped it from its table.
      made.push_back(b);
      return std::shared_ptr<cloud::Backend>(b);
    };
  }
};

TEST(RestoreHelperBackends, TasksShareOneBackendAndTheLastReleaseClosesIt) {
  BlobAccessEnv e;
  CountingOpener opener;
  e.helper.openBackend = opener.fn();
  const std::string path = "cloud://3/base";

  auto a = e.helper.getOrCreateCloudBackend(e.ctx, "restore-1", path);
  // The second task finds the entry already there and is added to its holders, so the opener is
  // not called again.
  auto b = e.helper.getOrCreateCloudBackend(e.ctx, "restore-2", path);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(opener.opens, 1);

  // Task 1 ends while task 2 still reads: the backend stays open.
  e.helper.closeCloudResources("restore-1");
  EXPECT_FALSE(opener.made[0]->closed());
  auto read = (*b)->Get(e.ctx, "qz/aa/blob");
  ASSERT_TRUE(read.ok());
  // restore-2 is still recorded as a holder, so this request is answered under the shared lock
  // alone.
  auto again = e.helper.getOrCreateCloudBackend(e.ctx, "restore-2", path);
  EXPECT_EQ(again->get(), b->get());
  EXPECT_EQ(opener.opens, 1);

  // Releasing twice, or a task that held nothing, changes nothing.
  e.helper.closeCloudResources("restore-1");
  e.helper.closeCloudResources("never-held");
  EXPECT_FALSE(opener.made[0]->closed());
  EXPECT_EQ(e.helper.openCloudBackends(), 1u);

  e.helper.closeCloudResources("restore-2");
  EXPECT_TRUE(opener.made[0]->closed());
  EXPECT_EQ(e.helper.openCloudBackends(), 0u);

  // A later read opens the backend afresh.
  auto fresh = e.helper.getOrCreateCloudBackend(e.ctx, "restore-3", path);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(opener.opens, 2);
  // The variable a still holds the first backend, so its address cannot have been reused and
  // differing pointers do prove a new object.
  EXPECT_NE(fresh->get(), a->get());
}

TEST(RestoreHelperBackends, ConcurrentFirstUsesOpenOneBackend) {
  BlobAccessEnv e;
  CountingOpener opener;
  e.helper.openBackend = opener.fn();
  std::vector<std::thread> threads;
  // The vector has its full size before the threads start, so each one writes its own element and
  // no lock is needed.
  std::vector<cloud::Backend*> got(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Eight threads share three task names: task-0 and task-1 are used by three threads each and
      // task-2 by two. Holders form a set, so one release per name is enough however many threads
      // asked.
      auto b = e.helper.getOrCreateCloudBackend(e.ctx, "task-" + std::to_string(i % 3), "peer://1/2");
      got[i] = b.ok() ? b->get() : nullptr;
    });
  }
  // All threads must be finished before got and the opener's list are read without a lock.
  for (auto& t : threads) t.join();
  EXPECT_EQ(opener.opens, 1);
  for (auto* p : got) EXPECT_EQ(p, got[0]);
  ASSERT_NE(got[0], nullptr);
  e.helper.closeCloudResources("task-0");
  e.helper.closeCloudResources("task-1");
  // task-2 is still recorded, so the backend has to be open after the first two releases.
  EXPECT_FALSE(opener.made[0]->closed());
  e.helper.closeCloudResources("task-2");
  EXPECT_TRUE(opener.made[0]->closed());
}

TEST(RestoreHelperBackends, OpenerFailureRecordsNothingAndShutdownClosesAll) {
  BlobAccessEnv e;
  CountingOpener opener;
  e.helper.openBackend = opener.fn();
  opener.fail = "cloud backend 9 not found";
  auto bad = e.helper.getOrCreateCloudBackend(e.ctx, "t", "cloud://9");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "cloud backend 9 not found");
  // The failed open must leave no entry, otherwise later calls would be handed a backend that does
  // not exist.
  EXPECT_EQ(e.helper.openCloudBackends(), 0u);

  opener.fail.clear();
  ASSERT_TRUE(e.helper.getOrCreateCloudBackend(e.ctx, "t1", "cloud://1").ok());
  ASSERT_TRUE(e.helper.getOrCreateCloudBackend(e.ctx, "t2", "cloud://2").ok());
  // Neither t1 nor t2 has released its backend, so this shows that shutdown ignores holders. The
  // opener's list has two entries, as the failed open made none.
  e.helper.closeAllCloudResources();
  EXPECT_EQ(e.helper.openCloudBackends(), 0u);
  for (auto& b : opener.made) EXPECT_TRUE(b->closed());

  // With no opener set, the helper must return an error before the call, since invoking an empty
  // std::function throws.
  restoreHelper bare;
  EXPECT_EQ(bare.getOrCreateCloudBackend(e.ctx, "t", "cloud://1").error().message(),
            "remote backend opener not configured");
}

// Reads of any repository: a local path reads the blob file, a remote one
// the object under its blob key through the reading task's backend; both
// decode through the one checked decoder, and a malformed hash reaches
// neither a file nor a backend.
TEST(RestoreHelperBlobs, ReadBlobServesLocalAndRemoteRepositoriesAlike) {
  namespace fs = std::filesystem;
  BlobAccessEnv e;
  CountingOpener opener;
  e.helper.openBackend = opener.fn();
  const std::string remote = "peer://2/3";
  const base::Bytes content = patternedBytes(3000, 5);
  const std::string h = hashOf(content);
  auto record = *ombrel::crypto::Encryptor(e.key, 0).Encrypt(content);
  // Keys are stored by repository path, so the remote path needs its own entry even though the key
  // bytes are the same as for repo.
  ASSERT_TRUE(e.keys->SaveKey(e.ctx, remote, e.key).ok());
  fs::create_directories(fs::path(ombrel::simple::BlobPath(e.repo, h)).parent_path());
  std::ofstream(ombrel::simple::BlobPath(e.repo, h), std::ios::binary)
      .write(reinterpret_cast<const char*>(record.data()), static_cast<std::streamsize>(record.size()));

  auto local = e.helper.readBlob(e.ctx, "restore-1", e.repo, h);
  ASSERT_TRUE(local.ok()) << local.error().message();
  EXPECT_TRUE(*local == content);
  // A local path must not touch the backend table at all.
  EXPECT_EQ(opener.opens.load(), 0);

  // The first remote read opens the backend on demand, which is what fills made[0] for the steps
  // below. The object is not there yet, so the backend's own error comes through unchanged.
  auto absent = e.helper.readBlob(e.ctx, "restore-1", remote, h);
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().message(), "object not found: " + ombrel::simple::BlobKey(h));
  ASSERT_EQ(opener.made.size(), 1u);
  // Building the string from iterators keeps zero bytes in the binary record that a C-string
  // conversion would cut at.
  opener.made[0]->SetObject(ombrel::simple::BlobKey(h), std::string(record.begin(), record.end()));
  auto got = e.helper.readBlob(e.ctx, "restore-1", remote, h);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(*got == content);
  EXPECT_EQ(opener.opens.load(), 1) << "one backend per path";

  // Stored bytes of other content are refused, never served.
  opener.made[0]->SetObject(ombrel::simple::BlobKey(h), "other bytes");
  EXPECT_EQ(e.helper.readBlob(e.ctx, "restore-1", remote, h).error().message(),
            "blob " + h.substr(0, 8) + " is corrupt: content does not match its hash");

  // The count is taken before the malformed hash is tried, so an equal count afterwards proves
  // that no request reached the backend.
  const int gets = opener.made[0]->Calls("get");
  const std::string climbing = "../" + std::string(61, 'a');
  for (const auto& repo : {e.repo, remote}) {
    EXPECT_EQ(e.helper.fetchRawBlob(e.ctx, "restore-1", repo, climbing).error().message(),
              "invalid blob hash character '.'");
  }
  EXPECT_EQ(opener.made[0]->Calls("get"), gets);
  e.helper.closeCloudResources("restore-1");
  EXPECT_TRUE(opener.made[0]->closed());
}

}  // namespace
}  // namespace tarnel::services
