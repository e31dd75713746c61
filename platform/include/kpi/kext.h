// Kernel extensions: the module record an extension declares, and the retains that keep a
// loaded extension from being unloaded.
//
// An extension declares itself with KMOD_EXPLICIT_DECL(identifier, version, start, stop), which
// defines its module record under the one well-known C symbol "kmod_info" (exported with default
// visibility, so a loader can find it in a shared object with dlsym). The loader (sk/kextload.h)
// assigns the record a load tag (its id field), calls start, and later stop.
#pragma once

#include "kpi/types.h"

#define KMOD_MAX_NAME 64
#define KMOD_INFO_VERSION 1

typedef kern_return_t OSReturn;

struct kmod_info;
// Start and stop entry points: ki is the extension's own record, data is NULL here. Return
// KERN_SUCCESS, or KERN_FAILURE to refuse (a refused start leaves the extension unloaded; a
// refused stop leaves it loaded and working).
typedef kern_return_t kmod_start_func_t(struct kmod_info *ki, void *data);
typedef kern_return_t kmod_stop_func_t(struct kmod_info *ki, void *data);

typedef struct kmod_info {
  struct kmod_info *next;      // unused by the stand-in; 0
  int32_t info_version;        // KMOD_INFO_VERSION
  uint32_t id;                 // load tag while loaded, 0 otherwise (written by the loader)
  char name[KMOD_MAX_NAME];    // bundle identifier, e.g. "com.tevrin.ntfsext"
  char version[KMOD_MAX_NAME]; // bundle version, e.g. "3.14.3"
  int32_t reference_count;     // unused by the stand-in; 0
  kmod_start_func_t *start;    // may be NULL: nothing to do
  kmod_stop_func_t *stop;      // may be NULL: nothing to do
} kmod_info_t;

// The well-known symbol a bundle exports its record under.
#define KMOD_INFO_NAME kmod_info
#define KMOD_INFO_SYMBOL "kmod_info"

// Builds a record initialiser; usable for records of any name (tests declare several).
#define KMOD_INFO_INIT(identifier, vers, start_fn, stop_fn) \
  {nullptr, KMOD_INFO_VERSION, 0, identifier, vers, 0, start_fn, stop_fn}

// The record of the extension linked into this image (defined by its KMOD_EXPLICIT_DECL). The
// declaration gives the symbol C linkage, which the definition below inherits.
extern "C" kmod_info_t KMOD_INFO_NAME;

// Declares this extension's record. Use once per extension, at namespace scope of one source,
// followed by a semicolon.
#define KMOD_EXPLICIT_DECL(identifier, vers, start_fn, stop_fn)                   \
  __attribute__((visibility("default"))) kmod_info_t KMOD_INFO_NAME =            \
      KMOD_INFO_INIT(identifier, vers, start_fn, stop_fn)

// Result codes (the kernel's values).
#define kOSReturnSuccess KERN_SUCCESS
#define kOSReturnError ((OSReturn)0xdc000001)
#define kOSKextReturnInternalError ((OSReturn)0xdc008001)
#define kOSKextReturnNoMemory ((OSReturn)0xdc008002)
#define kOSKextReturnInvalidArgument ((OSReturn)0xdc008005)
#define kOSKextReturnNotFound ((OSReturn)0xdc008006)
#define kOSKextReturnLoadedVersionDiffers ((OSReturn)0xdc008014)
#define kOSKextReturnStartStopError ((OSReturn)0xdc008017)
#define kOSKextReturnInUse ((OSReturn)0xdc008018)
#define kOSKextReturnStopping ((OSReturn)0xdc00801a)

typedef uint32_t OSKextLoadTag;
#define kOSKextInvalidLoadTag ((OSKextLoadTag)(-1))

// Takes one retain on the loaded extension with load tag tag: while any retain is held the
// loader refuses to unload it. Returns kOSReturnSuccess; kOSKextReturnInvalidArgument for
// kOSKextInvalidLoadTag (what OSKextGetCurrentLoadTag answers when nothing is loaded);
// kOSKextReturnNotFound when no extension with that tag is loaded (nothing taken);
// kOSKextReturnStopping while its stop routine runs.
// Never sleeps; may be called from the extension's own start routine and from any thread.
OSReturn OSKextRetainKextWithLoadTag(OSKextLoadTag tag);
// Drops one retain taken with OSKextRetainKextWithLoadTag. Returns kOSReturnSuccess;
// kOSKextReturnNotFound when no extension with that tag is loaded; kOSKextReturnInvalidArgument
// for kOSKextInvalidLoadTag (nothing logged) or when it holds no retain (an unbalanced
// release: nothing changes, and the kernel log gets a line naming the tag). Never sleeps.
OSReturn OSKextReleaseKextWithLoadTag(OSKextLoadTag tag);

// The calling extension's own load tag. The stand-in cannot tell which extension calls, so it
// answers with the tag of the extension whose start or stop routine runs on the calling thread,
// else the tag of the extension loaded most recently that is still loaded, else
// kOSKextInvalidLoadTag. Never sleeps.
OSKextLoadTag OSKextGetCurrentLoadTag(void);
