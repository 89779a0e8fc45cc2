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

namespace ombrel::simple {

template <class T>
class RecordPages {
  static_assert(std::is_trivial_v<T>, "records are left uninitialised in their mapping");

 public:
  RecordPages() = default;
  // Room for n records, each left as the mapping gives it (zeros): the
  // caller writes a record before reading it. Throws std::bad_alloc when
  // the system has no memory to map.
  explicit RecordPages(size_t n) : n_(n) {
    if (n == 0) return;
    void* p = ::mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    p_.reset(static_cast<T*>(p));
    p_.get_deleter().bytes = n * sizeof(T);
  }

  T* get() const { return p_.get(); }
  T& operator[](size_t i) const { return p_.get()[i]; }
  T& operator*() const { return *p_; }
  T* operator->() const { return p_.get(); }
  size_t size() const { return p_ ? n_ : 0; }
  explicit operator bool() const { return p_ != nullptr; }
  // Unmaps the records.
  void reset() { p_.reset(); }

 private:
  struct Unmap {
    size_t bytes = 0;
    void operator()(T* p) const { ::munmap(p, bytes); }
  };
  std::unique_ptr<T, Unmap> p_;
  size_t n_ = 0;
};

}  // namespace ombrel::simple
