// A table of 32-byte blob digests to 64-bit values, held in one array
// (open addressing with linear probing). A look-up reads one or two cache
// lines where a map of nodes follows a bucket and one or two node pointers:
// a rerun looks up every unchanged file's blob, so the misses add up.
// Not safe for concurrent use: the caller locks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

namespace ombrel::simple {

class DigestTable {
 public:
  using Digest = std::array<uint8_t, 32>;

  // The value of d, or null when d is not held.
  const int64_t* Find(const Digest& d) const {
    if (slots_.empty()) return nullptr;
    for (size_t i = home(d);; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.value == kEmpty) return nullptr;
      if (s.key == d) return &s.value;
    }
  }
  bool Contains(const Digest& d) const { return Find(d) != nullptr; }

  // Holds d with v unless d is held already; the held value and whether
  // d was new. v may be any value but the lowest int64_t.
  std::pair<int64_t*, bool> TryEmplace(const Digest& d, int64_t v) {
    if ((size_ + 1) * kLoadDen > slots_.size() * kLoadNum) grow(size_ + 1);
    for (size_t i = home(d);; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.value == kEmpty) {
        s.key = d;
        s.value = v;
        ++size_;
        return {&s.value, true};
      }
      if (s.key == d) return {&s.value, false};
    }
  }

  // Drops d; false when it was not held. The entries after it in its run
  // move back into the room, so that every look-up still finds its entry
  // without markers left behind.
  bool Erase(const Digest& d) {
    if (slots_.empty()) return false;
    size_t i = home(d);
    for (;; i = (i + 1) & mask_) {
      if (slots_[i].value == kEmpty) return false;
      if (slots_[i].key == d) break;
    }
    for (size_t j = (i + 1) & mask_; slots_[j].value != kEmpty; j = (j + 1) & mask_) {
      // The entry at j may fill the hole at i unless its home lies
      // cyclically within (i, j]: there it would be passed over.
      const size_t k = home(slots_[j].key);
      const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
      if (stays) continue;
      slots_[i] = slots_[j];
      i = j;
    }
    slots_[i].value = kEmpty;
    --size_;
    return true;
  }

  // Room for n entries without growing.
  void Reserve(size_t n) {
    if (n * kLoadDen > slots_.size() * kLoadNum) grow(n);
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  // Marks a free slot: no value of an entry.
  static constexpr int64_t kEmpty = std::numeric_limits<int64_t>::min();
  // At most 7 entries in 10 slots.
  static constexpr size_t kLoadNum = 7, kLoadDen = 10;

  struct Slot {
    Digest key{};
    int64_t value = kEmpty;
  };

  // Digests are hashes: their first bytes spread as well as any hash of them.
  size_t home(const Digest& d) const {
    uint64_t h;
    std::memcpy(&h, d.data(), sizeof h);
    return static_cast<size_t>(h) & mask_;
  }

  void grow(size_t n) {
    size_t cap = 16;
    while (n * kLoadDen > cap * kLoadNum) cap *= 2;
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(cap, Slot{});
    mask_ = cap - 1;
    for (const Slot& s : old) {
      if (s.value == kEmpty) continue;
      size_t i = home(s.key);
      while (slots_[i].value != kEmpty) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

}  // namespace ombrel::simple
