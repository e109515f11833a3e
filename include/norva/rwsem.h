/*
 * Reader-writer semaphores: many readers or one writer, waiters in arrival
 * order, with a hand-over rule so that neither side starves. The count
 * word holds the writer bit, the waiters and hand-over flags and the
 * readers in units of 0x100; the owner word names the writer, or a recent
 * reader with the reader-owned mark.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/lock_wait_list.h>
#include <norva/spinlock.h>
#include <norva/types.h>

#define RWSEM_WRITER         0x1u
#define RWSEM_WAITERS        0x2u
#define RWSEM_HANDOFF        0x4u
#define RWSEM_READER_UNIT    0x100u
#define RWSEM_READ_SLOW_MASK 0x80000007u
#define RWSEM_HELD_MASK      0xffffff01u
#define RWSEM_OWNER_READERS  0x1u
#define RWSEM_OWNER_NO_SPIN  0x2u
/* Readers granted by one wake-up at most. */
#define RWSEM_GRANT_READERS_MAX 256

struct CAPABILITY("rwsem") rwsem {
	u32 count_word;
	u32 owner_word;
	lock_wait_link *waiter_head;
	[[no_unique_address]] spinlock wait_lock;
};

#define RWSEM_INIT(name)                                                                  \
	{                                                                                 \
		.count_word = 0, .owner_word = 0, .waiter_head = nullptr, .wait_lock = {} \
	}
#define DEFINE_RWSEM(name) rwsem name = RWSEM_INIT(name)

extern "C" {
void __init_rwsem(rwsem *sem, const char *name, void *key);
void down_read(rwsem *sem) ACQUIRE_SHARED(sem);
[[nodiscard]] int down_read_interruptible(rwsem *sem) TRY_ACQUIRE_SHARED(0, sem);
[[nodiscard]] int down_read_killable(rwsem *sem) TRY_ACQUIRE_SHARED(0, sem);
/* 1 when taken, 0 when not. */
[[nodiscard]] int down_read_trylock(rwsem *sem) TRY_ACQUIRE_SHARED(1, sem);
void up_read(rwsem *sem) RELEASE_SHARED(sem);
void down_write(rwsem *sem) ACQUIRE(sem);
[[nodiscard]] int down_write_killable(rwsem *sem) TRY_ACQUIRE(0, sem);
[[nodiscard]] int down_write_trylock(rwsem *sem) TRY_ACQUIRE(1, sem);
void up_write(rwsem *sem) RELEASE(sem);
/* The writer becomes a reader; waiting readers come in at once. */
void downgrade_write(rwsem *sem) NO_THREAD_SAFETY_ANALYSIS;
}

static inline void rwsem_init(rwsem *sem)
{
	__init_rwsem(sem, "rwsem", nullptr);
}
/* Whether tasks are queued for the semaphore (a hint for holders that may yield it). */
static inline bool rwsem_has_waiters(const rwsem *sem)
{
	return __atomic_load_n(&sem->count_word, __ATOMIC_RELAXED) & RWSEM_WAITERS;
}
