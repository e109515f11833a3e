/*
 * What the parts of the crypto framework share: the registry's lock, the
 * steps of registration that instances reuse, the retirement of
 * dependents, larvals and the probe notification.
 */
#pragma once

#include <norva/crypto/api.h>
#include <norva/errno.h>
#include <norva/rwsem.h>
#include <norva/slab.h>
#include <norva/string.h>

extern "C" {
/* Guards the algorithm list, every users list and the template list. */
extern rwsem crypto_algorithm_sem;
extern list_head crypto_template_list GUARDED_BY(crypto_algorithm_sem);

[[nodiscard]] int crypto_validate_algorithm(crypto_algorithm *alg);
/* With the write lock held: -EEXIST, -EAGAIN, or 0 with alg on the list. */
[[nodiscard]] int crypto_insert_algorithm(crypto_algorithm *alg, list_head *retired)
    REQUIRES(crypto_algorithm_sem);
/* Unlinks and drops the records retirement collected (outside the lock). */
void crypto_release_retired(list_head *retired);
/*
 * With the write lock held: retires the instances built on alg, keeping
 * those that lead to replacement (none when alg goes away).
 */
void crypto_retire_dependents(crypto_algorithm *alg, list_head *retired,
			      crypto_algorithm *replacement) REQUIRES(crypto_algorithm_sem);
/* Marks alg dying: its transforms work on, lookups skip it. */
void crypto_mark_dying(crypto_algorithm *alg);
void crypto_algorithm_destroy(crypto_algorithm *alg);
/* The lookup without module requests, under the read lock (larvals included). */
crypto_algorithm *crypto_tested_lookup(const char *name, u32 type, u32 mask);
int crypto_notify_probe(unsigned long msg, void *data);
/* The checks and defaults of skcipher and lskcipher registrations. */
struct skcipher_common;
[[nodiscard]] int skcipher_prepare_common(skcipher_common *co, crypto_algorithm *base);
/*
 * The crypto manager's probe: the parameter record parsed from a larval's
 * name (none when the name is no template's), its attribute table, and
 * the build that runs the template and completes the larval (dropping one
 * count on it and freeing the record).
 */
struct cryptomgr_param;
cryptomgr_param *cryptomgr_param_alloc(crypto_larval_entry *larval);
crypto_attr_header **cryptomgr_param_table(cryptomgr_param *param);
void cryptomgr_build(cryptomgr_param *param);
/* The manager's notifier, registered in the built-in order. */
[[nodiscard]] int cryptomgr_start(void);
}

/* Registers count records in order; on a failure unregisters those done, last first. */
template <typename T, typename Reg, typename Unreg>
[[nodiscard]] int crypto_register_each(T *items, int count, Reg reg, Unreg unreg)
{
	for (int i = 0; i < count; i++) {
		int err = reg(&items[i]);
		if (err) {
			while (i-- > 0)
				unreg(&items[i]);
			return err;
		}
	}
	return 0;
}

template <typename T, typename Unreg>
void crypto_unregister_each(T *items, int count, Unreg unreg)
{
	for (int i = count - 1; i >= 0; i--)
		unreg(&items[i]);
}

/*
 * Runs op on the key, or on an aligned copy of it when its address has
 * bits inside the algorithm's alignment mask (the copy is zeroed and
 * freed afterwards; -ENOMEM when it cannot be made).
 */
template <typename F>
[[nodiscard]] int crypto_with_aligned_key(const u8 *key, unsigned length, uintptr_t mask, F op)
{
	if (!(reinterpret_cast<uintptr_t>(key) & mask))
		return op(key);
	u8 *buf = static_cast<u8 *>(kmalloc(length + mask, GFP_ATOMIC));
	if (!buf)
		return -ENOMEM;
	u8 *aligned = reinterpret_cast<u8 *>((reinterpret_cast<uintptr_t>(buf) + mask) & ~mask);
	memcpy(aligned, key, length);
	int err = op(aligned);
	kfree_sensitive(buf);
	return err;
}

static inline bool crypto_is_larval(const crypto_algorithm *alg)
{
	return alg->flags & ALG_F_LARVAL;
}

static inline crypto_larval_entry *crypto_larval_of(crypto_algorithm *alg)
{
	return reinterpret_cast<crypto_larval_entry *>(alg);
}
