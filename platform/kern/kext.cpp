// The extension loader: load tags, start and stop, and the retains that hold an extension in.
// Two locks: `serial` keeps loads and unloads one at a time and is held while a start or stop
// routine runs; `table` guards the list of loaded extensions and is held only for short looks,
// never across a call into an extension, so a routine may retain, release or ask for its tag.
#include "sk/kextload.h"

#include "host/host.h"
#include "kpi/libkern.h"
#include "kpi/log.h"

#include <vector>

namespace {

enum class state { starting, loaded, stopping };

struct entry {
  kmod_info_t *ki;
  OSKextLoadTag tag;
  int retains;
  state st;
};

struct loader {
  host::mutex serial;
  host::mutex table;
  std::vector<entry> loaded; // in load order
  OSKextLoadTag next_tag = 1;
};

// Tag whose start or stop routine runs on this thread now, 0 when none.
thread_local OSKextLoadTag running = 0;

loader &ld() {
  static loader *l = new loader; // never destroyed: extensions may outlive static destruction
  return *l;
}

// The entry with tag, or nullptr. Caller holds the table lock.
entry *find_tag(loader &l, OSKextLoadTag tag) {
  for (entry &e : l.loaded)
    if (e.tag == tag) return &e;
  return nullptr;
}

void erase_tag(loader &l, OSKextLoadTag tag) {
  for (auto it = l.loaded.begin(); it != l.loaded.end(); ++it)
    if (it->tag == tag) {
      l.loaded.erase(it);
      return;
    }
}

bool terminated(const char *s, size_t n) { return memchr(s, 0, n) != nullptr; }

} // namespace

OSReturn sk_kext_load(kmod_info_t *ki) {
  if (ki == nullptr || ki->info_version != KMOD_INFO_VERSION ||
      !terminated(ki->name, KMOD_MAX_NAME) || !terminated(ki->version, KMOD_MAX_NAME) ||
      ki->name[0] == '\0' || ki->version[0] == '\0')
    return kOSKextReturnInvalidArgument;
  loader &l = ld();
  l.serial.lock();
  l.table.lock();
  for (entry &e : l.loaded) {
    if (strcmp(e.ki->name, ki->name) != 0) continue;
    OSReturn r = kOSKextReturnLoadedVersionDiffers;
    if (strcmp(e.ki->version, ki->version) == 0) {
      ki->id = e.tag;
      r = kOSReturnSuccess;
    }
    l.table.unlock();
    l.serial.unlock();
    return r;
  }
  OSKextLoadTag tag = l.next_tag++;
  bool listed = true;
  try {
    l.loaded.push_back({ki, tag, 0, state::starting});
  } catch (...) {
    listed = false;
  }
  if (!listed) {
    l.table.unlock();
    l.serial.unlock();
    return kOSKextReturnNoMemory;
  }
  ki->id = tag;
  running = tag;
  l.table.unlock();

  kern_return_t kr = ki->start != nullptr ? ki->start(ki, nullptr) : KERN_SUCCESS;

  l.table.lock();
  running = 0;
  if (kr == KERN_SUCCESS) {
    find_tag(l, tag)->st = state::loaded;
  } else {
    entry *e = find_tag(l, tag);
    if (e->retains != 0)
      kern_printf("kext: %s failed to start and left %d retain(s) behind\n", ki->name, e->retains);
    erase_tag(l, tag);
    ki->id = 0;
  }
  l.table.unlock();
  l.serial.unlock();
  return kr == KERN_SUCCESS ? kOSReturnSuccess : kOSKextReturnStartStopError;
}

OSReturn sk_kext_unload(OSKextLoadTag tag) {
  loader &l = ld();
  l.serial.lock();
  l.table.lock();
  entry *e = find_tag(l, tag);
  if (e == nullptr || e->retains != 0) {
    OSReturn r = e == nullptr ? kOSKextReturnNotFound : kOSKextReturnInUse;
    l.table.unlock();
    l.serial.unlock();
    return r;
  }
  e->st = state::stopping;
  kmod_info_t *ki = e->ki;
  running = tag;
  l.table.unlock();

  kern_return_t kr = ki->stop != nullptr ? ki->stop(ki, nullptr) : KERN_SUCCESS;

  l.table.lock();
  running = 0;
  if (kr == KERN_SUCCESS) {
    erase_tag(l, tag);
    ki->id = 0;
  } else {
    find_tag(l, tag)->st = state::loaded;
  }
  l.table.unlock();
  l.serial.unlock();
  return kr == KERN_SUCCESS ? kOSReturnSuccess : kOSKextReturnStartStopError;
}

OSKextLoadTag sk_kext_find(const char *identifier) {
  loader &l = ld();
  l.table.lock();
  OSKextLoadTag tag = kOSKextInvalidLoadTag;
  for (entry &e : l.loaded)
    if (e.st != state::starting && identifier != nullptr && strcmp(e.ki->name, identifier) == 0)
      tag = e.tag;
  l.table.unlock();
  return tag;
}

int sk_kext_retain_count(OSKextLoadTag tag) {
  loader &l = ld();
  l.table.lock();
  entry *e = find_tag(l, tag);
  int n = e != nullptr ? e->retains : -1;
  l.table.unlock();
  return n;
}

int sk_kext_loaded_count(void) {
  loader &l = ld();
  l.table.lock();
  int n = 0;
  for (entry &e : l.loaded)
    if (e.st != state::starting) n++;
  l.table.unlock();
  return n;
}

OSReturn OSKextRetainKextWithLoadTag(OSKextLoadTag tag) {
  if (tag == kOSKextInvalidLoadTag) return kOSKextReturnInvalidArgument;
  loader &l = ld();
  l.table.lock();
  entry *e = find_tag(l, tag);
  OSReturn r = kOSReturnSuccess;
  if (e == nullptr)
    r = kOSKextReturnNotFound;
  else if (e->st == state::stopping)
    r = kOSKextReturnStopping;
  else
    e->retains++;
  l.table.unlock();
  return r;
}

OSReturn OSKextReleaseKextWithLoadTag(OSKextLoadTag tag) {
  if (tag == kOSKextInvalidLoadTag) return kOSKextReturnInvalidArgument;
  loader &l = ld();
  l.table.lock();
  entry *e = find_tag(l, tag);
  OSReturn r = kOSReturnSuccess;
  if (e == nullptr) {
    r = kOSKextReturnNotFound;
  } else if (e->retains == 0) {
    r = kOSKextReturnInvalidArgument;
  } else {
    e->retains--;
  }
  l.table.unlock();
  if (r == kOSKextReturnInvalidArgument)
    kern_printf("OSKextReleaseKextWithLoadTag(): load tag %u holds no retain\n", tag);
  return r;
}

OSKextLoadTag OSKextGetCurrentLoadTag(void) {
  loader &l = ld();
  if (running != 0) return running;
  l.table.lock();
  OSKextLoadTag tag = kOSKextInvalidLoadTag;
  for (entry &e : l.loaded)
    if (e.st != state::starting) tag = e.tag;
  l.table.unlock();
  return tag;
}
