/*
 * The per-CPU batch through which folios of locked areas move onto the
 * unevictable list, so the node's list lock is taken once for many
 * folios. Folios faulted into a locked area are queued here by the LRU
 * addition; locking and unlocking mapped folios come with the lock calls.
 */
#pragma once

#include <norva/types.h>

struct folio;
struct ucounts;
struct vm_area_struct;
struct area_iterator;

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
/* Queues a mapped folio to be locked (marking it mlocked) or unlocked. */
void folio_mlock_queue(folio *f);
void folio_munlock_queue(folio *f);
/* Processes this CPU's batch. */
void mlock_batch_drain_local(void);

/*
 * Gives [start, end) of an area the flag word fresh, locking or unlocking
 * its present folios and counting the locked pages; special and droppable
 * areas are left alone. *pprev becomes the area (or the error pointer).
 */
[[nodiscard]] int area_set_lock_flags(area_iterator *it, vm_area_struct *area,
				      vm_area_struct **pprev, unsigned long start,
				      unsigned long end, u32 fresh);
/* Locks [start, start + len) with the lock flags and faults it in. */
[[nodiscard]] int mlock_range(unsigned long start, unsigned long len, u32 flags);
long sys_mlock(unsigned long start, unsigned long len);
long sys_mlock2(unsigned long start, unsigned long len, unsigned long flags);
long sys_munlock(unsigned long start, unsigned long len);
long sys_mlockall(unsigned long flags);
long sys_munlockall(void);
long sys_msync(unsigned long start, unsigned long len, unsigned long flags);
/* Charges a locked shared-memory segment to the user's locked memory: whether allowed. */
[[nodiscard]] bool shm_lock_charge(unsigned long size, ucounts *counter);
void shm_lock_uncharge(unsigned long size, ucounts *counter);
}
