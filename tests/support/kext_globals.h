// The extension's module-wide state set up for one test, as the module start makes it: the lock
// group and lock attributes, the memory tag and the error reporter, in objects of the test's own
// (the globals they replace are put back afterwards, and the tag is checked empty at the end).
// Also the other set-ups several test helpers share: a volume record holding only geometry, an
// image attached as a block device (with its device vnode when the test reads through it), and
// the extension's lines of the captured kernel log.
#pragma once

#include "kpi/kernel.h"
#include "ntfs_volume.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kt {

// ntfs_lock_grp_attr, ntfs_lock_grp, ntfs_lock_attr and ntfs_malloc_tag made under name (group
// and tag), and ntfs_debug_init, for the life of the object. The destructor fails the test when
// allocations of the tag are left (the tag is then not freed), and the lock group's free panics
// when a lock made in it was not destroyed.
class KextGlobals {
public:
	explicit KextGlobals(const char *name);
	~KextGlobals();
	KextGlobals(const KextGlobals &) = delete;
	KextGlobals &operator=(const KextGlobals &) = delete;

	// Whether every object was made (the constructor also fails the test when one was not).
	bool ok() const { return grp_attr_ && grp_ && attr_ && tag_; }
	OSMallocTag tag() const { return tag_; }

private:
	lck_grp_attr_t *saved_grp_attr_, *grp_attr_ = nullptr;
	lck_grp_t *saved_grp_, *grp_ = nullptr;
	lck_attr_t *saved_attr_, *attr_ = nullptr;
	OSMallocTag saved_tag_, tag_ = nullptr;
};

// Fills the geometry fields of a volume record (sizes, masks, shifts) from a sector and a
// cluster size, both powers of two, and the NTFS version (3.1, or 1.2 for major 1).
void set_geometry(ntfs_volume *v, uint32_t sector_size, uint32_t cluster_size, unsigned major = 3);

// An image attached as a block device under a fresh name ("/dev/diskNs1") with the device's
// sector (and first block) size and sk::dev_* flags; with_vnode: the device vnode is taken too.
// At the end the vnode's buffers are written and dropped, the vnode is released, injected
// faults are switched off and the device is detached.
struct AttachedDevice {
	std::string image, name;
	dev_t dev = NODEV;
	vnode_t vp = nullptr;
	int seq = 0; // the number in the name, unique in the process

	AttachedDevice(const std::string &image, uint32_t sector_size, uint32_t flags,
		       bool with_vnode);
	~AttachedDevice();
	AttachedDevice(const AttachedDevice &) = delete;
	AttachedDevice &operator=(const AttachedDevice &) = delete;
};

// The extension's lines ("NTFS-fs ...") of the captured kernel log; the log is emptied.
std::vector<std::string> take_ntfs_log();

} // namespace kt
