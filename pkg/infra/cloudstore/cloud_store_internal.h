// Small helpers shared by the files of the cloud blob store.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "pkg/base/bytes.h"

namespace tarnel::cloudstore::internal {

inline bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Runs job(0, w) .. job(count-1, w) on up to `tasks` threads, each taking
// the next number, and returns when all are done; w (below `tasks`) names
// the thread, so a job may keep per-thread state without a lock. The first exception a job throws
// is thrown again here once every thread has ended (the jobs not yet taken
// are then skipped), as it would be from a plain loop.
inline void ForEachConcurrently(size_t count, size_t tasks, const std::function<void(size_t, size_t)>& job) {
  const size_t threads = std::min(count, std::max<size_t>(tasks, 1));
  if (threads <= 1) {
    for (size_t i = 0; i < count; ++i) job(i, 0);
    return;
  }
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::exception_ptr first;
  auto run = [&](size_t worker) {
    for (size_t i = next++; i < count; i = next++) {
      try {
        job(i, worker);
      } catch (...) {
        std::lock_guard lock(mu);
        if (!first) first = std::current_exception();
        next = count;
      }
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(run, t);
  run(0);
  for (auto& t : pool) t.join();
  if (first) std::rethrow_exception(first);
}

// The distinct hashes one task of an alive listing has read. Successive
// manifests repeat nearly all their hashes, so the work is one look-up per
// hash read: a 64-character lower-case hex text (every hash a writer
// stores) is kept as its 32 bytes in an open-addressing table, which is
// several times smaller and faster than a node set of strings; any other
// text is kept as it stands in a set of its own, so Take returns exactly
// the texts added. An empty slot holds 32 zero bytes, so a look-up touches
// one slot array only; the all-zero hash itself is kept by a flag. The
// table of a long listing is larger than a processor's cache, so a look-up
// would mostly wait for memory: keys are held back in small batches whose
// slots are fetched ahead while the next texts are decoded.
class AliveGatherer {
 public:
  void Add(std::string_view h) {
    Key k;
    if (!decode(h, &k)) {
      if (others_.find(std::string(h)) == others_.end()) others_.emplace(h);
      return;
    }
    const uint64_t hash = slotHash(k);
    if (!slots_.empty()) __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
    pending_[pendingCount_++] = {k, hash};
    if (pendingCount_ == kBatch) flush();
  }
  size_t size() {
    flush();
    return count_ + (zero_ ? 1 : 0) + others_.size();
  }
  // Moves the other gatherer's hashes in and leaves it empty.
  void Merge(AliveGatherer& other) {
    other.flush();
    for (const Key& k : other.slots_) {
      if (!isEmpty(k)) insert(k);
    }
    zero_ = zero_ || other.zero_;
    others_.merge(other.others_);
    other = AliveGatherer();
  }
  // Every hash once, as text, sorted; the gatherer is left empty. The hex
  // text of lower-case digits sorts as its bytes do, so the keys are sorted
  // as bytes and written out in order, and the other texts are merged in.
  std::vector<std::string> TakeSorted() {
    flush();
    std::vector<Key> keys;
    keys.reserve(count_ + 1);
    for (const Key& k : slots_) {
      if (!isEmpty(k)) keys.push_back(k);
    }
    if (zero_) keys.push_back(Key{});
    std::sort(keys.begin(), keys.end(),
              [](const Key& a, const Key& b) { return std::memcmp(a.w, b.w, sizeof a.w) < 0; });
    std::vector<std::string> texts;
    texts.reserve(keys.size());
    for (const Key& k : keys) texts.push_back(hex(k));
    std::vector<std::string> others;
    others.reserve(others_.size());
    while (!others_.empty()) others.push_back(std::move(others_.extract(others_.begin()).value()));
    std::sort(others.begin(), others.end());
    std::vector<std::string> out;
    out.reserve(texts.size() + others.size());
    std::merge(std::make_move_iterator(texts.begin()), std::make_move_iterator(texts.end()),
               std::make_move_iterator(others.begin()), std::make_move_iterator(others.end()), std::back_inserter(out));
    *this = AliveGatherer();
    return out;
  }

 private:
  // The 32 bytes as four words, in the byte order of the text.
  struct Key {
    uint64_t w[4] = {0, 0, 0, 0};
  };
  static bool isEmpty(const Key& k) { return (k.w[0] | k.w[1] | k.w[2] | k.w[3]) == 0; }
  static bool same(const Key& a, const Key& b) {
    return ((a.w[0] ^ b.w[0]) | (a.w[1] ^ b.w[1]) | (a.w[2] ^ b.w[2]) | (a.w[3] ^ b.w[3])) == 0;
  }
  static std::string hex(const Key& k) {
    uint8_t bytes[32];
    std::memcpy(bytes, k.w, sizeof bytes);
    return base::HexEncode(base::ByteView(bytes, sizeof bytes));
  }

  // Lower case only, unlike base::HexDecode: an upper-case text would not
  // come back as it was. No allocation and no branch per character (digits
  // and letters of a hash alternate at random, so a test per character
  // mispredicts about once in two). This runs once per hash read, so eight
  // characters are decoded at once in one 64-bit word: each byte's range
  // tests come out in its high bit (adding to a byte below 0x80 a constant
  // of at most 0x80 carries nothing into the next byte; a byte of 0x80 or
  // more fails the text anyway), and the value of a digit or letter is its
  // low four bits, plus 9 for a letter.
  static bool decode(std::string_view h, Key* k) {
    if (h.size() != 64) return false;
    uint8_t bytes[32];
    if constexpr (std::endian::native == std::endian::little) {
      constexpr uint64_t ones = 0x0101010101010101ULL, high = 0x8080808080808080ULL;
      constexpr uint64_t pairLow = 0x00ff00ff00ff00ffULL;
      uint64_t bad = 0;
      for (size_t q = 0; q < 8; ++q) {
        uint64_t x;
        std::memcpy(&x, h.data() + 8 * q, sizeof x);
        const uint64_t digit = (x + (0x80 - '0') * ones) & ~(x + (0x7f - '9') * ones);
        const uint64_t letter = (x + (0x80 - 'a') * ones) & ~(x + (0x7f - 'f') * ones);
        bad |= (((digit | letter) & high) ^ high) | (x & high);
        const uint64_t v = (x & 0x0f0f0f0f0f0f0f0fULL) + ((x >> 6) & ones) * 9;
        // Each 16-bit lane: its first character's value above its second's.
        const uint64_t pairs = ((v & pairLow) << 4) | ((v >> 8) & pairLow);
        for (size_t b = 0; b < 4; ++b) bytes[4 * q + b] = static_cast<uint8_t>(pairs >> (16 * b));
      }
      if (bad != 0) return false;
    } else {
      uint8_t bad = 0;
      for (size_t b = 0; b < 32; ++b) {
        const uint8_t hi = kNibble[static_cast<unsigned char>(h[2 * b])];
        const uint8_t lo = kNibble[static_cast<unsigned char>(h[2 * b + 1])];
        bad |= hi | lo;
        bytes[b] = static_cast<uint8_t>(hi << 4 | (lo & 0x0f));
      }
      if ((bad & 0x80) != 0) return false;
    }
    std::memcpy(k->w, bytes, sizeof bytes);
    return true;
  }
  // The value of each lower-case hex digit, 0x80 for any other byte.
  static constexpr std::array<uint8_t, 256> kNibble = [] {
    std::array<uint8_t, 256> t{};
    for (auto& v : t) v = 0x80;
    for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<uint8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<uint8_t>(c - 'a' + 10);
    return t;
  }();
  // All 32 bytes are mixed, so a crafted index cannot pile its hashes onto
  // one slot by a shared prefix alone.
  static uint64_t slotHash(const Key& k) {
    uint64_t x =
        k.w[0] ^ (k.w[1] * 0x9e3779b97f4a7c15ULL) ^ (k.w[2] * 0xc2b2ae3d27d4eb4fULL) ^ (k.w[3] * 0x165667b19e3779f9ULL);
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return x;
  }
  void flush() {
    for (size_t i = 0; i < pendingCount_; ++i) insert(pending_[i].key, pending_[i].hash);
    pendingCount_ = 0;
  }
  void insert(const Key& k) { insert(k, slotHash(k)); }
  void insert(const Key& k, uint64_t hash) {
    if (isEmpty(k)) {
      zero_ = true;
      return;
    }
    if ((count_ + 1) * 2 > slots_.size()) grow();
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      Key& slot = slots_[i];
      if (isEmpty(slot)) {
        slot = k;
        ++count_;
        return;
      }
      if (same(slot, k)) return;
    }
  }
  void grow() {
    std::vector<Key> slots = std::move(slots_);
    slots_.assign(std::max<size_t>(slots.size() * 2, 1024), Key{});
    count_ = 0;
    for (const Key& k : slots) {
      if (!isEmpty(k)) insert(k);
    }
  }

  static constexpr size_t kBatch = 16;
  struct Pending {
    Key key;
    uint64_t hash;
  };

  std::vector<Key> slots_;
  std::array<Pending, kBatch> pending_;
  size_t pendingCount_ = 0;
  size_t count_ = 0;  // keys in slots_
  bool zero_ = false;
  std::unordered_set<std::string> others_;
};

}  // namespace tarnel::cloudstore::internal
