// Simulated user address spaces and the copies across the user/kernel boundary (copyin,
// copyout, copyinstr). A process's user memory is the set of host ranges mapped into it by the
// test controls of sk/user.h; every byte a copy touches must lie in one of them, or the copy
// fails with EFAULT before touching anything. Copies pin the mappings they use, so the copying
// itself runs without the table lock and an unmap waits for the copies in progress.
#include "sk/user.h"

#include "host/host.h"
#include "kpi/errno.h"
#include "kpi/kauth.h"
#include "kpi/libkern.h"
#include "kpi/uio.h"

#include <map>
#include <new>
#include <vector>

namespace {

constexpr user_addr_t page = 4096;
constexpr user_addr_t first_fresh = 0x10000000; // fresh mappings start here
constexpr user_addr_t top = user_addr_t{1} << 47; // user addresses stay below

struct mapping {
  user_addr_t start;
  size_t len;
  unsigned char *host;
  unsigned pins; // copies using the mapping right now
};

struct space {
  std::map<user_addr_t, mapping *> maps; // by start address; ranges never overlap
  user_addr_t next = first_fresh;
};

struct table {
  host::mutex lock;
  host::condvar unpinned; // broadcast when a pin count drops to 0
  std::map<pid_t, space> spaces;
};

table &tab() {
  static table *t = new table; // never destroyed: copies may run during static destruction
  return *t;
}

user_addr_t round_up(user_addr_t v) { return (v + page - 1) & ~(page - 1); }

// The mapping of sp holding address a, or nullptr. Caller holds the table lock.
mapping *find(space &sp, user_addr_t a) {
  auto it = sp.maps.upper_bound(a);
  if (it == sp.maps.begin()) return nullptr;
  --it;
  mapping *m = it->second;
  return a - m->start < m->len ? m : nullptr;
}

// Whether [a, a + len) meets a mapping of sp. Caller holds the table lock.
bool overlaps(space &sp, user_addr_t a, user_addr_t len) {
  auto it = sp.maps.lower_bound(a + len);
  if (it == sp.maps.begin()) return false;
  --it;
  mapping *m = it->second;
  return m->start + m->len > a;
}

int insert(space &sp, user_addr_t at, void *ptr, size_t len) {
  mapping *m = new (std::nothrow) mapping{at, len, static_cast<unsigned char *>(ptr), 0};
  if (m == nullptr) return ENOMEM;
  try {
    sp.maps.emplace(at, m);
  } catch (const std::bad_alloc &) {
    delete m;
    return ENOMEM;
  }
  return 0;
}

// Removes m from sp and frees it once no copy uses it. Caller holds the table lock.
void remove(table &t, space &sp, mapping *m) {
  sp.maps.erase(m->start); // no new copy can find it
  while (m->pins != 0) t.unpinned.wait(t.lock);
  delete m;
}

void unpin(table &t, mapping *m) {
  if (--m->pins == 0) t.unpinned.broadcast();
}

struct piece {
  mapping *m;
  unsigned char *host;
  size_t len;
};

// The pieces of one copy: nearly always one or two, kept inline so a copy allocates nothing.
class piece_list {
public:
  void push_back(const piece &p) {
    if (n_ < inline_max)
      small_[n_] = p;
    else
      more_.push_back(p);
    n_++;
  }
  size_t size() const { return n_; }
  piece &operator[](size_t i) { return i < inline_max ? small_[i] : more_[i - inline_max]; }
  void clear() {
    n_ = 0;
    more_.clear();
  }

private:
  static constexpr size_t inline_max = 4;
  piece small_[inline_max];
  std::vector<piece> more_;
  size_t n_ = 0;
};

// Resolves [uaddr, uaddr + len) in the current process and pins every mapping it spans. On
// success the pieces are in out (host address and length each) and 0 is returned; EFAULT when
// any byte is unmapped (nothing pinned).
int pin_range(user_addr_t uaddr, size_t len, piece_list &out) {
  if (uaddr == 0 || uaddr + len < uaddr) return EFAULT;
  table &t = tab();
  t.lock.lock();
  auto sit = t.spaces.find(proc_selfpid());
  if (sit == t.spaces.end()) {
    t.lock.unlock();
    return EFAULT;
  }
  user_addr_t a = uaddr;
  size_t left = len;
  while (left > 0) {
    mapping *m = find(sit->second, a);
    if (m == nullptr) {
      for (size_t i = 0; i < out.size(); i++) out[i].m->pins--; // nobody waited on these yet
      out.clear();
      t.lock.unlock();
      return EFAULT;
    }
    size_t off = static_cast<size_t>(a - m->start);
    size_t n = m->len - off < left ? m->len - off : left;
    m->pins++;
    out.push_back({m, m->host + off, n});
    a += n;
    left -= n;
  }
  t.lock.unlock();
  return 0;
}

void unpin_all(piece_list &pieces) {
  table &t = tab();
  t.lock.lock();
  for (size_t i = 0; i < pieces.size(); i++) unpin(t, pieces[i].m);
  t.lock.unlock();
}

user_addr_t map_fresh(pid_t pid, void *ptr, size_t len) {
  if (ptr == nullptr || len == 0 || len > top) return USER_ADDR_NULL;
  table &t = tab();
  t.lock.lock();
  space &sp = t.spaces[pid];
  user_addr_t at = sp.next;
  // Keep one unmapped page on each side, so the bytes next to a fresh mapping always fault.
  while (at + len + page <= top && overlaps(sp, at - page, round_up(len) + 2 * page)) {
    auto it = sp.maps.lower_bound(at + round_up(len) + page);
    --it;
    at = round_up(it->second->start + it->second->len) + page;
  }
  user_addr_t result = USER_ADDR_NULL;
  if (at + len + page <= top && insert(sp, at, ptr, len) == 0) {
    result = at;
    sp.next = round_up(at + len) + page;
  }
  t.lock.unlock();
  return result;
}

} // namespace

user_addr_t sk_user_map(void *ptr, size_t len) { return map_fresh(proc_selfpid(), ptr, len); }

user_addr_t sk_user_map_pid(pid_t pid, void *ptr, size_t len) { return map_fresh(pid, ptr, len); }

int sk_user_map_at(user_addr_t uaddr, void *ptr, size_t len) {
  if (ptr == nullptr || len == 0 || uaddr == 0 || uaddr + len < uaddr || uaddr + len > top)
    return EINVAL;
  table &t = tab();
  t.lock.lock();
  space &sp = t.spaces[proc_selfpid()];
  int err = overlaps(sp, uaddr, len) ? EEXIST : insert(sp, uaddr, ptr, len);
  t.lock.unlock();
  return err;
}

int sk_user_unmap(user_addr_t uaddr) {
  table &t = tab();
  t.lock.lock();
  int err = ENOENT;
  auto sit = t.spaces.find(proc_selfpid());
  if (sit != t.spaces.end()) {
    auto it = sit->second.maps.find(uaddr);
    if (it != sit->second.maps.end()) {
      remove(t, sit->second, it->second);
      err = 0;
    }
  }
  t.lock.unlock();
  return err;
}

void sk_user_unmap_all(pid_t pid) {
  table &t = tab();
  t.lock.lock();
  auto sit = t.spaces.find(pid);
  if (sit != t.spaces.end()) {
    while (!sit->second.maps.empty()) remove(t, sit->second, sit->second.maps.begin()->second);
    t.spaces.erase(sit);
  }
  t.lock.unlock();
}

size_t sk_user_mapping_count(void) {
  table &t = tab();
  t.lock.lock();
  auto sit = t.spaces.find(proc_selfpid());
  size_t n = sit == t.spaces.end() ? 0 : sit->second.maps.size();
  t.lock.unlock();
  return n;
}

int copyin(const user_addr_t uaddr, void *kaddr, size_t len) {
  if (len == 0) return 0;
  piece_list pieces;
  int err = pin_range(uaddr, len, pieces);
  if (err != 0) return err;
  auto *dst = static_cast<unsigned char *>(kaddr);
  for (size_t i = 0; i < pieces.size(); i++) {
    memmove(dst, pieces[i].host, pieces[i].len);
    dst += pieces[i].len;
  }
  unpin_all(pieces);
  return 0;
}

int copyout(const void *kaddr, user_addr_t uaddr, size_t len) {
  if (len == 0) return 0;
  piece_list pieces;
  int err = pin_range(uaddr, len, pieces);
  if (err != 0) return err;
  auto *src = static_cast<const unsigned char *>(kaddr);
  for (size_t i = 0; i < pieces.size(); i++) {
    memmove(pieces[i].host, src, pieces[i].len);
    src += pieces[i].len;
  }
  unpin_all(pieces);
  return 0;
}

int copyinstr(const user_addr_t uaddr, void *kaddr, size_t len, size_t *done) {
  auto *dst = static_cast<unsigned char *>(kaddr);
  size_t copied = 0;
  int err = ENAMETOOLONG;
  // One mapping at a time: the string may end before a later mapping is even needed.
  while (copied < len) {
    piece_list pieces;
    user_addr_t a = uaddr + copied;
    if (a < uaddr || pin_range(a, 1, pieces) != 0) {
      err = EFAULT;
      break;
    }
    mapping *m = pieces[0].m;
    size_t avail = m->len - static_cast<size_t>(a - m->start);
    size_t n = avail < len - copied ? avail : len - copied;
    const unsigned char *src = pieces[0].host;
    const void *nul = memchr(src, 0, n);
    size_t take =
        nul != nullptr ? static_cast<size_t>(static_cast<const unsigned char *>(nul) - src) + 1 : n;
    memmove(dst + copied, src, take);
    copied += take;
    unpin_all(pieces);
    if (nul != nullptr) {
      err = 0;
      break;
    }
  }
  if (done != nullptr) *done = copied;
  return err;
}
