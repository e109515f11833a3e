/*
 * Per-CPU reference counts: a fast per-CPU mode for long-lived objects that
 * is switched, once they are "killed", to one shared atomic count whose
 * reaching zero calls the release callback.
 *
 * The counter word holds the address of the per-CPU counter with two flags
 * in its low bits (bit 0 atomic mode, bit 1 dead); once the counter is freed
 * it holds the flags and the folded count shifted left by two.
 */
#pragma once

#include <asm/irqflags.h>
#include <norva/atomic.h>
#include <norva/gfp.h>
#include <norva/percpu.h>
#include <norva/rcupdate.h>

struct percpu_ref;
typedef void (*percpu_ref_func_t)(percpu_ref *ref);

#define __PERCPU_REF_ATOMIC      1ul
#define __PERCPU_REF_DEAD        2ul
#define __PERCPU_REF_ATOMIC_DEAD (__PERCPU_REF_ATOMIC | __PERCPU_REF_DEAD)
#define __PERCPU_REF_FLAG_BITS   2

/* Set-up flags. */
#define PERCPU_REF_INIT_ATOMIC  (1u << 0)
#define PERCPU_REF_INIT_DEAD    (1u << 1)
#define PERCPU_REF_ALLOW_REINIT (1u << 2)

/* Added to the shared count while the per-CPU counter is in use. */
#define PERCPU_COUNT_BIAS 0x80000000u

/* Bits of the data block's flag byte. */
#define PERCPU_REF_FORCE_ATOMIC 0x80u
#define PERCPU_REF_REINIT_OK    0x40u

struct percpu_ref_data {
	atomic_t count;
	percpu_ref_func_t release;
	percpu_ref_func_t confirm_switch; /* set while a switch to atomic mode waits */
	u8 flags;
	rcu_callback rcu;
	percpu_ref *ref;
};
static_assert(sizeof(percpu_ref_data) == 28);
static_assert(__builtin_offsetof(percpu_ref_data, flags) == 12);
static_assert(__builtin_offsetof(percpu_ref_data, rcu) == 16);
static_assert(__builtin_offsetof(percpu_ref_data, ref) == 24);

struct percpu_ref {
	unsigned long percpu_count_ptr;
	percpu_ref_data *data;
};
static_assert(sizeof(percpu_ref) == 8);

extern "C" {
[[nodiscard]] int percpu_ref_setup(percpu_ref *ref, percpu_ref_func_t release, unsigned flags,
				   gfp_mask gfp);
void percpu_ref_release_storage(percpu_ref *ref);
void percpu_ref_free_counter(percpu_ref *ref);
void percpu_ref_to_atomic(percpu_ref *ref, percpu_ref_func_t confirm);
void percpu_ref_to_atomic_wait(percpu_ref *ref);
void percpu_ref_to_percpu(percpu_ref *ref);
void percpu_ref_kill_and_confirm(percpu_ref *ref, percpu_ref_func_t confirm_kill);
void percpu_ref_revive(percpu_ref *ref);
void percpu_ref_restart(percpu_ref *ref);
bool percpu_ref_counts_zero(percpu_ref *ref);
}

/* The per-CPU counter while the reference is in per-CPU mode, else nullptr. */
static inline int *percpu_ref_percpu_counter(const percpu_ref *ref)
{
	unsigned long word = load_once(ref->percpu_count_ptr);
	if (word & __PERCPU_REF_ATOMIC_DEAD)
		return nullptr;
	return reinterpret_cast<int *>(word);
}

static inline void percpu_ref_get_many(percpu_ref *ref, int nr)
{
	rcu_read_lock();
	if (int *counter = percpu_ref_percpu_counter(ref)) {
		unsigned long flags = arch_local_irq_save();
		*this_cpu_ptr(counter) += nr;
		arch_local_irq_restore(flags);
	} else {
		atomic_add(nr, &ref->data->count);
	}
	rcu_read_unlock();
}

static inline void percpu_ref_put_many(percpu_ref *ref, int nr)
{
	rcu_read_lock();
	if (int *counter = percpu_ref_percpu_counter(ref)) {
		unsigned long flags = arch_local_irq_save();
		*this_cpu_ptr(counter) -= nr;
		arch_local_irq_restore(flags);
	} else if (atomic_sub_return(nr, &ref->data->count) == 0) {
		ref->data->release(ref);
	}
	rcu_read_unlock();
}

static inline void percpu_ref_get(percpu_ref *ref)
{
	percpu_ref_get_many(ref, 1);
}

static inline void percpu_ref_put(percpu_ref *ref)
{
	percpu_ref_put_many(ref, 1);
}

/* Takes a reference unless the count is zero. */
[[nodiscard]] static inline bool percpu_ref_tryget(percpu_ref *ref)
{
	bool ok = true;
	rcu_read_lock();
	if (int *counter = percpu_ref_percpu_counter(ref)) {
		unsigned long flags = arch_local_irq_save();
		*this_cpu_ptr(counter) += 1;
		arch_local_irq_restore(flags);
	} else {
		ok = atomic_inc_not_zero(&ref->data->count);
	}
	rcu_read_unlock();
	return ok;
}

/* Takes a reference unless the reference was killed. */
[[nodiscard]] static inline bool percpu_ref_tryget_live(percpu_ref *ref)
{
	bool ok = false;
	rcu_read_lock();
	if (int *counter = percpu_ref_percpu_counter(ref)) {
		unsigned long flags = arch_local_irq_save();
		*this_cpu_ptr(counter) += 1;
		arch_local_irq_restore(flags);
		ok = true;
	} else if (!(load_once(ref->percpu_count_ptr) & __PERCPU_REF_DEAD)) {
		ok = atomic_inc_not_zero(&ref->data->count);
	}
	rcu_read_unlock();
	return ok;
}

static inline void percpu_ref_kill(percpu_ref *ref)
{
	percpu_ref_kill_and_confirm(ref, nullptr);
}

static inline bool percpu_ref_is_dying(const percpu_ref *ref)
{
	return ref->percpu_count_ptr & __PERCPU_REF_DEAD;
}
