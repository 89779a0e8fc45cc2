// Arrays of fixed-size records in anonymous mappings of their own.
//
// Lists of a record per file (the walk's list, the records of a manifest
// being built) are kept in blocks of a few hundred kilobytes that are freed
// one by one as the run takes them. A block of the heap would stay resident
// once freed (the allocator keeps what lies below its top) and could only
// be reused by the same arena; a block mapped on its own goes back to the
// system when it is dropped, and only the pages of the records written are
// resident while it is held.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

namespace ombrel::simple {

template <class T>
class RecordPages {
  static_assert(std::is_trivial_v<T>, "records are left uninitialised in their mapping");

 public:
  RecordPages() = default;
  // Room for n records, each left as the mapping gives it (zeros): the
  // caller writes a record before reading it. Throws std::bad_alloc when
  // the system has no memory to map.
  explicit RecordPages(size_t n) {
    if (n == 0) return;
    void* p = ::mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    p_.reset(static_cast<T*>(p));
    p_.get_deleter().bytes = n * sizeof(T);
  }

  T& operator[](size_t i) const { return p_.get()[i]; }
  // Unmaps the records.
  void reset() { p_.reset(); }

 private:
  struct Unmap {
    size_t bytes = 0;
    void operator()(T* p) const { ::munmap(p, bytes); }
  };
  std::unique_ptr<T, Unmap> p_;
};

// A list of records appended one by one, in blocks of kBlock records each
// mapped on its own (RecordPages), whose leading blocks are freed as the run
// takes the records in order.
template <class T, size_t kBlock>
class RecordBlocks {
 public:
  RecordBlocks() = default;
  // Copies hold their own blocks (of a list nothing was released from).
  RecordBlocks(const RecordBlocks& o) {
    for (size_t i = 0; i < o.n_; ++i) push_back(o[i]);
  }
  RecordBlocks& operator=(const RecordBlocks& o) {
    if (this != &o) *this = RecordBlocks(o);
    return *this;
  }
  RecordBlocks(RecordBlocks&&) noexcept = default;
  RecordBlocks& operator=(RecordBlocks&&) noexcept = default;

  T& operator[](size_t i) { return blocks_[i / kBlock][i % kBlock]; }
  const T& operator[](size_t i) const { return blocks_[i / kBlock][i % kBlock]; }
  void push_back(const T& v) {
    if (n_ % kBlock == 0) blocks_.emplace_back(kBlock);
    (*this)[n_++] = v;
  }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  // Frees the blocks whose records all lie before upTo: those records may
  // not be read any more. Starts after the blocks freed before, so a run
  // that releases once per record does constant work per call.
  void releaseBefore(size_t upTo) {
    for (; released_ < upTo / kBlock && released_ < blocks_.size(); ++released_) blocks_[released_].reset();
  }
  // Frees every block; the list is empty.
  void clear() {
    blocks_.clear();
    n_ = 0;
    released_ = 0;
  }

 private:
  std::vector<RecordPages<T>> blocks_;
  size_t n_ = 0;
  size_t released_ = 0;  // the blocks before this one are freed
};

}  // namespace ombrel::simple
