// Buffers of chunk-sized bytes (megabytes) that live for one task.
//
// Each buffer is a mapping of its own, with huge pages where the system
// offers them, unmapped when the buffer is dropped. Buffers of this size
// handed between the threads of a run would otherwise stay behind in the
// allocator's per-thread arenas after they are freed; mapped on their own,
// what a run holds is what its tasks hold at the moment.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pkg/base/bytes.h"

namespace ombrel::simple {

class LargeBuffer {
 public:
  LargeBuffer() = default;
  // Room for capacity bytes, of which none are in use; throws
  // std::bad_alloc when the system has no memory to map.
  explicit LargeBuffer(size_t capacity);
  ~LargeBuffer();
  LargeBuffer(LargeBuffer&& o) noexcept;
  LargeBuffer& operator=(LargeBuffer&& o) noexcept;
  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  // n must not exceed the capacity; the bytes a resize adds hold what
  // they held (zero when never written): the caller writes them.
  void resize(size_t n);
  base::ByteView view() const { return base::ByteView(data_, size_); }

 private:
  void release();
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  size_t mapped_ = 0;
};

}  // namespace ombrel::simple
