// Everything the kernel offers a file system extension: the one header the extension includes.
#pragma once

#include "kpi/types.h"
#include "kpi/errno.h"
#include "kpi/libkern.h"
#include "kpi/log.h"
#include "kpi/malloc.h"
#include "kpi/locks.h"
#include "kpi/sync.h"
#include "kpi/time.h"
#include "kpi/kauth.h"
#include "kpi/uio.h"
#include "kpi/utf8.h"
#include "kpi/kext.h"
#include "kpi/buf.h"
#include "kpi/disk.h"
