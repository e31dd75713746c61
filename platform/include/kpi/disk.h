// Disk ioctls: what a file system may ask of the block device it is mounted on, through
// VNOP_IOCTL on the device vnode. The codes are the platform's (_IOR/_IOW('d', n, type)).
//
// Contract of the device's answers (block devices of the stand-in, platform/dev):
// - DKIOCGETBLOCKSIZE: data points to a uint32_t that receives the current block size in bytes.
// - DKIOCSETBLOCKSIZE: data points to a uint32_t holding the new block size: a power of two, at
//   least the device's physical sector size and at most 65536; EINVAL otherwise (the size is
//   then unchanged). Block numbers of later I/O count blocks of the new size; buffers cached on
//   the device under the old size are written out if delayed and dropped first.
// - DKIOCGETBLOCKCOUNT: data points to a uint64_t that receives the number of whole blocks of
//   the current block size.
// - Any other code: ENOTTY. None of them sleeps for long.
#pragma once

#include "kpi/types.h"

#define DKIOCGETBLOCKSIZE 0x40046418u  // _IOR('d', 24, uint32_t)
#define DKIOCSETBLOCKSIZE 0x80046418u  // _IOW('d', 24, uint32_t)
#define DKIOCGETBLOCKCOUNT 0x40086419u // _IOR('d', 25, uint64_t)
