// The memory arena of the buffer cache: one region allocated and touched up front, handed out
// in power-of-two blocks from 512 bytes to 1 MiB by a buddy allocator, so that buffers of mixed
// sizes recycle the same memory and nothing is allocated or touched for the first time on the
// I/O path. Not thread-safe: the buffer cache calls it under its own mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sk {

class arena;

// One block handed out; owner is nullptr when the arena had no room.
struct arena_block {
  arena *owner = nullptr;
  char *addr = nullptr;
  uint32_t unit = 0; // index of the block's first 512-byte unit
  int order = 0;     // log2 of the block's size
};

class arena {
public:
  static constexpr int min_order = 9;  // 512 bytes
  static constexpr int max_order = 20; // 1 MiB

  // A region of bytes (rounded up to whole MiB, at least 1 MiB), page-aligned, allocated and
  // touched; every block is aligned to its size (at most a page). Returns
  // nullptr when the host cannot give the memory.
  static arena *create(size_t bytes);
  ~arena();
  arena(const arena &) = delete;
  arena &operator=(const arena &) = delete;

  // A block of at least size bytes (1 to 1 MiB), or {} when no free block is large enough.
  arena_block alloc(uint32_t size);
  // Gives back a block that alloc of this arena returned; buddies merge again.
  void free(const arena_block &b);

  size_t capacity() const { return bytes_; }
  size_t in_use() const { return used_; }
  // The largest block that alloc could give now, in bytes (0 when full).
  size_t largest_free() const;

private:
  arena() = default;
  void push(uint32_t unit, int order);
  void unlink(uint32_t unit, int order);

  static constexpr uint32_t none = 0xffffffffu;
  static constexpr size_t page = 4096;
  static constexpr int norders = max_order - min_order + 1;
  char *raw_ = nullptr;  // as the host gave it
  char *base_ = nullptr; // page-aligned start of the blocks
  size_t bytes_ = 0, used_ = 0;
  uint32_t head_[norders];
  std::vector<uint32_t> next_, prev_;
  std::vector<int8_t> free_order_; // per unit: order of the free block starting there, or -1
};

} // namespace sk
