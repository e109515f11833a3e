/*
 * The per-CPU batch through which folios of locked areas move onto the
 * unevictable list, so the node's list lock is taken once for many
 * folios. Folios faulted into a locked area are queued here by the LRU
 * addition; locking and unlocking mapped folios come with the lock calls.
 */
#pragma once

#include <norva/types.h>

struct folio;

/* What an entry asks for, in the low two bits of its folio pointer. */
#define MLOCK_OP_UNLOCK 0ul
#define MLOCK_OP_LOCK   1ul
#define MLOCK_OP_NEW    2ul /* a folio newly faulted into a locked area */
#define MLOCK_OP_MASK   3ul

#define MLOCK_BATCH_SIZE 31

struct mlock_batch {
	u8 nr;
	unsigned long entries[MLOCK_BATCH_SIZE];
};

extern "C" {
extern mlock_batch mlock_batches;

/* Marks a new folio mlocked and queues it for the unevictable list. */
void folio_mlock_queue_new(folio *f);
/* Processes this CPU's batch. */
void mlock_batch_drain_local(void);
}
