// Installing a completion filter on a busy buffer: the routine that buf_biodone calls first,
// with the buffer's data, before the I/O completes.
#pragma once

#include "kpi/kernel.h"

// When bp is busy (owned by the caller): stores its current completion routine and context in
// *old_iodone and *old_transact (each only when not NULL), installs filter and transaction, and
// sets B_FILTER. A buffer that is not busy is left unchanged (the out-arguments too).
void buf_setfilter_new(buf_t bp, buf_iodone_t filter, void *transaction, buf_iodone_t *old_iodone,
		       void **old_transact);
