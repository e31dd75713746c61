// The stand-in's extension loader: loads a module record (kpi/kext.h) by calling its start
// routine and unloads it by calling its stop routine, as the kernel's loader does for kextload
// and kextunload. Loads and unloads are serialised: one start or stop routine runs at a time, and
// the loader holds none of its locks that the routine's calls (retains, releases) need.
#pragma once

#include "kpi/kext.h"

// Loads the extension described by ki: assigns a new load tag (never reused), stores it in
// ki->id, and calls ki->start(ki, NULL). Returns:
//  kOSReturnSuccess: loaded (also when an extension with the same identifier and version is
//    already loaded: nothing is started again and ki->id receives the loaded one's tag);
//  kOSKextReturnInvalidArgument: ki NULL, wrong info_version, empty or unterminated name/version;
//  kOSKextReturnLoadedVersionDiffers: another version of the identifier is loaded;
//  kOSKextReturnStartStopError: start returned something other than KERN_SUCCESS; nothing stays
//    loaded and ki->id is 0 again.
// May sleep (in start). The caller holds no lock the start routine might need.
OSReturn sk_kext_load(kmod_info_t *ki);

// Unloads the extension with load tag tag: refused with kOSKextReturnInUse while it holds a
// retain (stop is not called), kOSKextReturnNotFound for an unknown tag. Otherwise calls
// stop(ki, NULL): anything other than KERN_SUCCESS gives kOSKextReturnStartStopError and leaves it
// loaded and retainable; success unloads it (ki->id becomes 0) and returns kOSReturnSuccess.
// While stop runs, retains are refused with kOSKextReturnStopping. May sleep (in stop).
OSReturn sk_kext_unload(OSKextLoadTag tag);

// The load tag of the loaded extension with this identifier, or kOSKextInvalidLoadTag.
OSKextLoadTag sk_kext_find(const char *identifier);
// Retains held on a loaded extension, or -1 when no extension with that tag is loaded.
int sk_kext_retain_count(OSKextLoadTag tag);
// Number of loaded extensions.
int sk_kext_loaded_count(void);
