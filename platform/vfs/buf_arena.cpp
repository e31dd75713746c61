// The buffer cache's buddy arena: free lists per block order, threaded through side arrays
// indexed by 512-byte unit (the free memory itself is never written by the allocator).
#include "vfs/buf_arena.h"

#include "host/host.h"

#include <cstring>

namespace sk {

arena *arena::create(size_t bytes) {
  const size_t top = size_t(1) << max_order;
  bytes = bytes < top ? top : (bytes + top - 1) / top * top;
  arena *a = new arena;
  // Blocks are aligned to their size within the region; the region itself to a page.
  a->raw_ = static_cast<char *>(host::mem_alloc(bytes + page));
  if (!a->raw_) {
    delete a;
    return nullptr;
  }
  a->base_ = a->raw_ + (page - reinterpret_cast<uintptr_t>(a->raw_) % page) % page;
  // Touch every page now, so that no buffer pays for the first touch of fresh memory.
  memset(a->base_, 0, bytes);
  a->bytes_ = bytes;
  size_t units = bytes >> min_order;
  a->next_.assign(units, none);
  a->prev_.assign(units, none);
  a->free_order_.assign(units, -1);
  for (int i = 0; i < norders; ++i) a->head_[i] = none;
  uint32_t per_top = uint32_t(1) << (max_order - min_order);
  for (uint32_t u = static_cast<uint32_t>(units); u >= per_top; u -= per_top)
    a->push(u - per_top, max_order); // lowest addresses first in the list
  return a;
}

arena::~arena() {
  if (raw_) host::mem_free(raw_);
}

void arena::push(uint32_t unit, int order) {
  int i = order - min_order;
  next_[unit] = head_[i];
  prev_[unit] = none;
  if (head_[i] != none) prev_[head_[i]] = unit;
  head_[i] = unit;
  free_order_[unit] = static_cast<int8_t>(order);
}

void arena::unlink(uint32_t unit, int order) {
  int i = order - min_order;
  if (prev_[unit] != none) next_[prev_[unit]] = next_[unit];
  else head_[i] = next_[unit];
  if (next_[unit] != none) prev_[next_[unit]] = prev_[unit];
  next_[unit] = prev_[unit] = none;
  free_order_[unit] = -1;
}

arena_block arena::alloc(uint32_t size) {
  int order = min_order;
  while (order < max_order && (uint32_t(1) << order) < size) ++order;
  if (size == 0 || size > (uint32_t(1) << max_order)) return {};
  int k = order;
  while (k <= max_order && head_[k - min_order] == none) ++k;
  if (k > max_order) return {};
  uint32_t unit = head_[k - min_order];
  unlink(unit, k);
  while (k > order) {
    --k;
    push(unit + (uint32_t(1) << (k - min_order)), k); // the upper half stays free
  }
  used_ += size_t(1) << order;
  arena_block b;
  b.owner = this;
  b.addr = base_ + (size_t(unit) << min_order);
  b.unit = unit;
  b.order = order;
  return b;
}

void arena::free(const arena_block &b) {
  uint32_t unit = b.unit;
  int order = b.order;
  used_ -= size_t(1) << order;
  while (order < max_order) {
    uint32_t buddy = unit ^ (uint32_t(1) << (order - min_order));
    if (buddy >= free_order_.size() || free_order_[buddy] != order) break;
    unlink(buddy, order);
    if (buddy < unit) unit = buddy;
    ++order;
  }
  push(unit, order);
}

size_t arena::largest_free() const {
  for (int k = max_order; k >= min_order; --k)
    if (head_[k - min_order] != none) return size_t(1) << k;
  return 0;
}

} // namespace sk
