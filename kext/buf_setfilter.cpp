// Installing a completion filter on a busy buffer: the buffer record's completion routine and
// context are swapped in place and the buffer is marked so that buf_biodone calls the routine
// as a filter before it completes the I/O.
#include "buf_setfilter.h"

void buf_setfilter_new(buf_t bp, buf_iodone_t filter, void *transaction, buf_iodone_t *old_iodone,
		       void **old_transact)
{
	// Only the owner of a busy buffer may change it.
	if (!(bp->b_lflags & BL_BUSY))
		return;
	if (old_iodone)
		*old_iodone = bp->b_iodone;
	if (old_transact)
		*old_transact = bp->b_transaction;
	bp->b_iodone = filter;
	bp->b_transaction = transaction;
	buf_setflags(bp, B_FILTER);
}
