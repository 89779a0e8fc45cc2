// Small helpers shared by the files of the cloud blob store.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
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
// the texts added.
class AliveGatherer {
 public:
  void Add(std::string_view h) {
    Key k;
    if (!decode(h, &k)) {
      if (others_.find(std::string(h)) == others_.end()) others_.emplace(h);
      return;
    }
    insert(k);
  }
  size_t size() const { return count_ + others_.size(); }
  // Moves the other gatherer's hashes in and leaves it empty.
  void Merge(AliveGatherer& other) {
    for (size_t i = 0; i < other.used_.size(); ++i) {
      if (other.used_[i]) insert(other.slots_[i]);
    }
    others_.merge(other.others_);
    other = AliveGatherer();
  }
  // Every hash once, as text, sorted; the gatherer is left empty.
  std::vector<std::string> TakeSorted() {
    std::vector<std::string> out;
    out.reserve(size());
    for (size_t i = 0; i < used_.size(); ++i) {
      if (used_[i]) out.push_back(base::HexEncode(slots_[i]));
    }
    while (!others_.empty()) out.push_back(std::move(others_.extract(others_.begin()).value()));
    std::sort(out.begin(), out.end());
    *this = AliveGatherer();
    return out;
  }

 private:
  using Key = std::array<uint8_t, 32>;

  // Lower case only, unlike base::HexDecode: an upper-case text would not
  // come back as it was. No allocation: this runs once per hash read.
  static bool decode(std::string_view h, Key* k) {
    if (h.size() != 64) return false;
    for (size_t b = 0; b < 32; ++b) {
      const int hi = nibble(h[2 * b]), lo = nibble(h[2 * b + 1]);
      if (hi < 0 || lo < 0) return false;
      (*k)[b] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
  }
  static int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  }
  // All 32 bytes are mixed, so a crafted index cannot pile its hashes onto
  // one slot by a shared prefix alone.
  static uint64_t slotHash(const Key& k) {
    uint64_t w[4];
    std::memcpy(w, k.data(), sizeof w);
    uint64_t x =
        w[0] ^ (w[1] * 0x9e3779b97f4a7c15ULL) ^ (w[2] * 0xc2b2ae3d27d4eb4fULL) ^ (w[3] * 0x165667b19e3779f9ULL);
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return x;
  }
  void insert(const Key& k) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    const size_t mask = slots_.size() - 1;
    for (size_t i = slotHash(k) & mask;; i = (i + 1) & mask) {
      if (!used_[i]) {
        slots_[i] = k;
        used_[i] = 1;
        ++count_;
        return;
      }
      if (slots_[i] == k) return;
    }
  }
  void grow() {
    std::vector<Key> slots = std::move(slots_);
    std::vector<uint8_t> used = std::move(used_);
    slots_.assign(std::max<size_t>(slots.size() * 2, 1024), Key{});
    used_.assign(slots_.size(), 0);
    count_ = 0;
    for (size_t i = 0; i < used.size(); ++i) {
      if (used[i]) insert(slots[i]);
    }
  }

  std::vector<Key> slots_;
  std::vector<uint8_t> used_;
  size_t count_ = 0;
  std::unordered_set<std::string> others_;
};

}  // namespace tarnel::cloudstore::internal
