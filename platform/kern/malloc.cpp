// Kernel memory tags. Each tag keeps a table of its live allocations (address -> size and
// sequence number), so every OSFree is checked against the size allocated, unknown addresses and
// double frees are caught, and freeing a tag lists what it still holds. New memory is filled with
// a pattern so that code relying on zeroed memory shows up. Failures can be injected (fault.cpp).
#include "kpi/malloc.h"

#include "host/host.h"
#include "kern/kern_internal.h"
#include "kpi/libkern.h"
#include "kpi/log.h"
#include "sk/testctl.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

struct OSMallocTag_ {
  char name[64];
  uint32_t flags;
  host::mutex lock; // guards live
  struct alloc_info {
    uint32_t size;
    uint64_t seq;
  };
  std::unordered_map<void *, alloc_info> live;
  uint64_t live_bytes = 0;
};

namespace {

// Every live tag, so that a free under the wrong tag can be told apart from an unknown address.
host::mutex &tags_lock() {
  static host::mutex m;
  return m;
}
std::vector<OSMallocTag> &tags() {
  static std::vector<OSMallocTag> v;
  return v;
}
std::atomic<uint64_t> alloc_seq{0};

constexpr unsigned char fill_pattern = 0xA5;

void *tag_alloc(uint32_t size, OSMallocTag tag, const char *caller) {
  if (tag == nullptr) panic("%s(): NULL tag", caller);
  if (sk::alloc_should_fail()) return nullptr;
  void *p = host::mem_alloc(size);
  if (p == nullptr) return nullptr;
  memset(p, fill_pattern, size);
  uint64_t seq = alloc_seq.fetch_add(1) + 1;
  tag->lock.lock();
  tag->live.emplace(p, OSMallocTag_::alloc_info{size, seq});
  tag->live_bytes += size;
  tag->lock.unlock();
  return p;
}

} // namespace

OSMallocTag OSMalloc_Tagalloc(const char *str, uint32_t flags) {
  if (sk::alloc_should_fail()) return nullptr;
  OSMallocTag tag = new (std::nothrow) OSMallocTag_;
  if (tag == nullptr) return nullptr;
  kern_strlcpy(tag->name, str != nullptr ? str : "", sizeof(tag->name));
  tag->flags = flags;
  tags_lock().lock();
  tags().push_back(tag);
  tags_lock().unlock();
  return tag;
}

void OSMalloc_Tagfree(OSMallocTag tag) {
  if (tag == nullptr) panic("OSMalloc_Tagfree(): NULL tag");
  tag->lock.lock();
  size_t n = tag->live.size();
  uint64_t bytes = tag->live_bytes;
  std::vector<std::pair<uint64_t, std::pair<void *, uint32_t>>> leaks;
  for (auto &[addr, info] : tag->live) leaks.push_back({info.seq, {addr, info.size}});
  tag->lock.unlock();
  if (n != 0) {
    std::sort(leaks.begin(), leaks.end());
    kern_printf("OSMalloc_Tagfree(): tag \"%s\" has %zu live allocations (%llu bytes):\n",
                tag->name, n, static_cast<unsigned long long>(bytes));
    for (auto &l : leaks)
      kern_printf("  leak: allocation #%llu of %u bytes at %p\n",
                  static_cast<unsigned long long>(l.first), l.second.second, l.second.first);
    // The tag stays alive (its memory too), so a test that catches the panic can go on.
    panic("OSMalloc_Tagfree(): tag \"%s\" freed with %zu live allocations (%llu bytes)", tag->name,
          n, static_cast<unsigned long long>(bytes));
  }
  tags_lock().lock();
  auto &v = tags();
  for (size_t i = 0; i < v.size(); i++) {
    if (v[i] == tag) {
      v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  tags_lock().unlock();
  delete tag;
}

void *OSMalloc(uint32_t size, OSMallocTag tag) { return tag_alloc(size, tag, "OSMalloc"); }

void *OSMalloc_noblock(uint32_t size, OSMallocTag tag) {
  return tag_alloc(size, tag, "OSMalloc_noblock");
}

void OSFree(void *addr, uint32_t size, OSMallocTag tag) {
  if (tag == nullptr) panic("OSFree(): NULL tag");
  if (addr == nullptr) panic("OSFree(): NULL address (size %u, tag \"%s\")", size, tag->name);
  tag->lock.lock();
  auto it = tag->live.find(addr);
  if (it == tag->live.end()) {
    tag->lock.unlock();
    // Name the tag that does own it, if any.
    std::string owner;
    tags_lock().lock();
    for (OSMallocTag t : tags()) {
      if (t == tag) continue;
      t->lock.lock();
      if (t->live.count(addr) != 0) owner = t->name;
      t->lock.unlock();
      if (!owner.empty()) break;
    }
    tags_lock().unlock();
    if (!owner.empty())
      panic("OSFree(): %p freed under tag \"%s\" but allocated under tag \"%s\"", addr, tag->name,
            owner.c_str());
    panic("OSFree(): %p (size %u) is not a live allocation of tag \"%s\" (double free or never "
          "allocated)",
          addr, size, tag->name);
  }
  uint32_t allocated = it->second.size;
  if (allocated != size) {
    tag->lock.unlock();
    panic("OSFree(): %p freed with size %u but allocated with size %u (tag \"%s\")", addr, size,
          allocated, tag->name);
  }
  tag->live.erase(it);
  tag->live_bytes -= size;
  tag->lock.unlock();
  host::mem_free(addr);
}

namespace sk {

uint64_t tag_live_count(OSMallocTag tag) {
  tag->lock.lock();
  uint64_t n = tag->live.size();
  tag->lock.unlock();
  return n;
}

uint64_t tag_live_bytes(OSMallocTag tag) {
  tag->lock.lock();
  uint64_t n = tag->live_bytes;
  tag->lock.unlock();
  return n;
}

uint64_t malloc_live_count() {
  uint64_t n = 0;
  tags_lock().lock();
  for (OSMallocTag t : tags()) n += tag_live_count(t);
  tags_lock().unlock();
  return n;
}

OSMallocTag tag_find(const char *name) {
  OSMallocTag found = nullptr;
  tags_lock().lock();
  for (OSMallocTag t : tags()) {
    if (strcmp(t->name, name) == 0) {
      found = t;
      break;
    }
  }
  tags_lock().unlock();
  return found;
}

} // namespace sk

// --- hash tables -------------------------------------------------------------------------------

int desiredvnodes = 16384;

namespace {

// The stand-in's own tag for the tables, so that a table never given back shows as a live
// allocation (sk::tag_find("kernel.hashinit")).
OSMallocTag hash_tag() {
  static OSMallocTag tag = [] {
    OSMallocTag t = new OSMallocTag_;
    kern_strlcpy(t->name, "kernel.hashinit", sizeof(t->name));
    t->flags = OSMT_DEFAULT;
    tags_lock().lock();
    tags().push_back(t);
    tags_lock().unlock();
    return t;
  }();
  return tag;
}

} // namespace

void *hashinit(int elements, int, u_long *hashmask) {
  if (elements <= 0) panic("hashinit(): bad count %d", elements);
  u_long size = 1;
  while (size <= static_cast<u_long>(elements) / 2) size <<= 1;
  void *tbl = OSMalloc(static_cast<uint32_t>(size * sizeof(void *)), hash_tag());
  if (tbl == nullptr) return nullptr;
  memset(tbl, 0, size * sizeof(void *));
  *hashmask = size - 1;
  return tbl;
}

void hashdestroy(void *hashtbl, int, u_long hashmask) {
  OSFree(hashtbl, static_cast<uint32_t>((hashmask + 1) * sizeof(void *)), hash_tag());
}
