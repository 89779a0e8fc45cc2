/*
 * Maps anonymous memory in whole 2 MiB steps and passes it from owner to owner by move. data_ and
 * mapped_ travel together because release() needs both to unmap. Resizing only changes size_ and
 * touches no memory.
 */
#include "ombrel-core/simple/large_buffer.h"

#include <sys/mman.h>

#include <cassert>
#include <new>
#include <utility>

namespace ombrel::simple {

namespace {
constexpr size_t kHugePage = size_t(2) << 20;
}

LargeBuffer::LargeBuffer(size_t capacity) : capacity_(capacity) {
  if (capacity == 0) return;
  // Rounds up to whole huge pages: 1 byte maps 2097152, 2097153 bytes map 4194304.
  mapped_ = (capacity + kHugePage - 1) / kHugePage * kHugePage;
  void* p = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  // Fewer page faults per buffer; refused where huge pages are off.
  (void)::madvise(p, mapped_, MADV_HUGEPAGE);
  data_ = static_cast<uint8_t*>(p);
}

LargeBuffer::~LargeBuffer() { release(); }

LargeBuffer::LargeBuffer(LargeBuffer&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      capacity_(std::exchange(o.capacity_, 0)),
      mapped_(std::exchange(o.mapped_, 0)) {}

LargeBuffer& LargeBuffer::operator=(LargeBuffer&& o) noexcept {
  if (this != &o) {
    // Drops the old mapping before its address is overwritten.
    release();
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    capacity_ = std::exchange(o.capacity_, 0);
    mapped_ = std::exchange(o.mapped_, 0);
  }
  return *this;
}

void LargeBuffer::resize(size_t n) {
  assert(n <= capacity_);
  size_ = n;
}

void LargeBuffer::release() {
  // Null after a move or an earlier release, so nothing is unmapped twice.
  if (data_ != nullptr) ::munmap(data_, mapped_);
  data_ = nullptr;
  size_ = capacity_ = mapped_ = 0;
}

}  // namespace ombrel::simple
