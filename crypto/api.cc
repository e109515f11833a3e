/*
 * The algorithm registry: registration with its validation and duplicate
 * rules, the lookup by name with masks and priorities, the placeholder
 * (larval) entries that lookups wait on while an algorithm is built, the
 * transforms with their contexts, and the single-block cipher. This system
 * has no self-tests: every algorithm is marked tested as it registers.
 */
#define pr_fmt(fmt) "crypto: " fmt

#include <norva/bug.h>
#include <norva/byteorder.h>
#include <norva/crypto/api.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/jiffies.h>
#include <norva/kernel.h>
#include <norva/module.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/slab.h>
#include <norva/string.h>

#include <asm/current.h>

#include "internal.h"

extern "C" {
// Keeps one list of algorithms and turns a name into a counted algorithm, then into a transform.
// Registration validates a record, checks it against the list, links it and retires instances
// built on what it supersedes. A lookup searches the list, then loads modules, and last adds a
// larval and asks the notifier chain to build the algorithm, while other matching lookups wait on
// that larval. A transform takes over the lookup's reference and gives it back when destroyed.
// crypto_algorithm_sem guards the list; retired algorithms are released after it is dropped.
constinit DEFINE_RWSEM(crypto_algorithm_sem);
constinit LIST_HEAD(crypto_algorithm_list);
constinit notifier_chain_blocking crypto_notify_chain =
    NOTIFIER_CHAIN_BLOCKING_INIT(crypto_notify_chain);
}

namespace
{

constexpr u32 MAX_ALIGN_MASK = 127;
constexpr u32 MAX_BLOCK_SIZE = 160;
// These two limits bound the stack buffer in crypto_cipher_encrypt_one: 16 bytes of block plus at
// most 15 skipped for alignment.
constexpr u32 CIPHER_MAX_ALIGN_MASK = 15;
constexpr u32 CIPHER_MAX_BLOCK_SIZE = 16;
/* A context is 32-byte aligned; the allocation may not be. */
constexpr size_t CTX_ALIGN = 32;

bool on_algorithm_list(const crypto_algorithm *alg) REQUIRES_SHARED(crypto_algorithm_sem)
{
	list_head *pos;
	list_for_each(pos, &crypto_algorithm_list) if (pos == &alg->list) return true;
	return false;
}

/* The copy of a DUP_FIRST record: the kind record around the algorithm, freed whole. */
void crypto_free_duplicate(crypto_algorithm *alg)
{
	size_t head = alg->frontend ? alg->frontend->algsize : 0;
	kfree(reinterpret_cast<u8 *>(alg) - head);
}

// An algorithm of the same name is superseded if the new one has at least its priority or the same
// driver name. It stays listed itself; only instances built on it are retired, so that later
// lookups build them anew on the better one. With 100 listed, a newcomer of 100 or 300 retires its
// dependents and one of 50 does not. The walk needs no safe iterator because q is never unlinked
// here.
void crypto_finish_registration(crypto_algorithm *alg, list_head *retired)
    REQUIRES(crypto_algorithm_sem)
{
	crypto_algorithm *q;
	list_for_each_entry(q, &crypto_algorithm_list, list)
	{
		if (q == alg || crypto_is_moribund(q) || crypto_is_larval(q))
			continue;
		if (strcmp(q->name, alg->name))
			continue;
		if (strcmp(q->driver_name, alg->driver_name) && q->priority > alg->priority)
			continue;
		crypto_retire_dependents(q, retired, alg);
	}
	(void)blocking_notifier_call_chain(&crypto_notify_chain, CRYPTO_MSG_LOADED, alg);
}

// Returns the match with a reference held, or null. A driver name match wins at once; otherwise
// the highest priority among equal names does, so 100, 300 and 200 yield the 300. On a tie the
// entry met first stays. The start value of -2 lets a larval, at -1, match while any registered
// algorithm, at 0 or more, still beats it.
crypto_algorithm *crypto_list_lookup(const char *name, u32 type, u32 mask)
    REQUIRES_SHARED(crypto_algorithm_sem)
{
	crypto_algorithm *q, *best = nullptr;
	int best_priority = -2;
	list_for_each_entry(q, &crypto_algorithm_list, list)
	{
		if (crypto_is_moribund(q) || ((q->flags ^ type) & mask))
			continue;
		bool exact = !strcmp(q->driver_name, name);
		bool candidate = !strcmp(q->name, name) && q->priority > best_priority;
		if (!exact && !candidate)
			continue;
		if (!crypto_algorithm_grab(q))
			continue;
		best_priority = q->priority;
		if (best)
			crypto_algorithm_release(best);
		best = q;
		if (exact)
			break;
	}
	return best;
}

void crypto_larval_free(crypto_algorithm *alg)
{
	crypto_larval_entry *larval = crypto_larval_of(alg);
	if (!is_error_or_null(larval->adult))
		crypto_algorithm_release(larval->adult);
	kfree(larval);
}

crypto_larval_entry *crypto_larval_alloc(const char *name, u32 type, u32 mask)
{
	auto *larval =
	    static_cast<crypto_larval_entry *>(kzalloc(sizeof(crypto_larval_entry), GFP_KERNEL));
	if (!larval)
		return error_ptr<crypto_larval_entry>(-ENOMEM);
	/* The type bits are narrowed to those the lookup looks at. */
	if (mask)
		type = (type & ~ALG_TYPE_MASK) | (type & mask & ALG_TYPE_MASK);
	larval->alg.flags = ALG_F_LARVAL | type;
	larval->alg.priority = -1;
	larval->alg.destroy = crypto_larval_free;
	larval->mask = mask;
	(void)sized_strscpy(larval->alg.name, name, CRYPTO_NAME_MAX);
	INIT_LIST_HEAD(&larval->alg.list);
	INIT_LIST_HEAD(&larval->alg.users);
	completion_init(&larval->done);
	return larval;
}

crypto_algorithm *crypto_larval_await(crypto_algorithm *alg, u32 type, u32 mask);

// The list is searched again under the write lock, because another caller may have added the
// algorithm or a larval since the last lookup. In that case the new larval is freed directly, as
// nobody else has seen it, and the found one is used or waited for.
crypto_algorithm *crypto_larval_add(const char *name, u32 type, u32 mask)
{
	crypto_larval_entry *larval = crypto_larval_alloc(name, type, mask);
	if (is_error_ptr(larval))
		return error_ptr<crypto_algorithm>(ptr_error(larval));
	/* One count for the list, one for the caller. */
	refcount_set(&larval->alg.refcnt, 2);
	down_write(&crypto_algorithm_sem);
	crypto_algorithm *alg = crypto_list_lookup(name, type, mask);
	if (!alg) {
		alg = &larval->alg;
		list_add(&alg->list, &crypto_algorithm_list);
	}
	up_write(&crypto_algorithm_sem);
	if (alg != &larval->alg) {
		kfree(larval);
		if (crypto_is_larval(alg))
			alg = crypto_larval_await(alg, type, mask);
	}
	return alg;
}

/* Unlinks a larval that is still listed, wakes its waiters and drops the list's count. */
void crypto_larval_finish(crypto_algorithm *alg)
{
	crypto_larval_entry *larval = crypto_larval_of(alg);
	down_write(&crypto_algorithm_sem);
	// list_del_init leaves the entry empty, so a second call finds it unlinked and the list's
	// reference is dropped just once.
	bool linked = !list_empty(&alg->list);
	if (linked)
		list_del_init(&alg->list);
	up_write(&crypto_algorithm_sem);
	if (!linked)
		return;
	complete_all(&larval->done);
	crypto_algorithm_unref(alg);
}

// Waits for a larval and returns the finished algorithm with a reference, or an error. It consumes
// the caller's reference on the larval in every case. A relookup may yield another larval, hence
// the loop.
crypto_algorithm *crypto_larval_await(crypto_algorithm *alg, u32 type, u32 mask)
{
	for (;;) {
		crypto_larval_entry *larval = crypto_larval_of(alg);
		bool test_larval = larval->alg.driver_name[0] != '\0';
		// A negative result means a fatal signal, zero a timeout, and a positive one that the
		// larval was completed.
		long left = wait_for_completion_killable_timed(&larval->done, CRYPTO_LARVAL_WAIT);
		crypto_algorithm *result = larval->adult;
		if (left < 0) {
			result = error_ptr<crypto_algorithm>(-EINTR);
		} else if (!left) {
			if (test_larval)
				crypto_larval_finish(alg);
			result = error_ptr<crypto_algorithm>(-ETIMEDOUT);
		} else if (!result || result == error_ptr<crypto_algorithm>(-EEXIST)) {
			// No adult, or -EEXIST because the algorithm was registered by someone else meanwhile,
			// leads to one more lookup by name; the code is returned only if that finds nothing.
			int err = result ? -EEXIST : -EAGAIN;
			result = crypto_tested_lookup(larval->alg.name, type, mask);
			if (!result)
				result = error_ptr<crypto_algorithm>(err);
		} else if (is_error_ptr(result)) {
			/* the build's error */
		} else if ((test_larval && !(result->flags & ALG_F_TESTED)) ||
			   (result->flags & ALG_F_FIPS_INTERNAL) ||
			   !crypto_algorithm_grab(result)) {
			result = error_ptr<crypto_algorithm>(-EAGAIN);
		}
		crypto_algorithm_release(alg);
		if (is_error_ptr(result) || !crypto_is_larval(result))
			return result;
		alg = result;
	}
}

} // namespace

extern "C" {

int crypto_validate_algorithm(crypto_algorithm *alg)
{
	if (!alg->name[0] || !alg->driver_name[0])
		return -EINVAL;
	// The mask must be one less than a power of two: 7 & 8 is 0 and passes, 6 & 7 is 6 and fails.
	if ((alg->align_mask & (alg->align_mask + 1)) || alg->align_mask > MAX_ALIGN_MASK)
		return -EINVAL;
	if (alg->block_size > MAX_BLOCK_SIZE)
		return -EINVAL;
	if (!alg->frontend && (alg->flags & ALG_TYPE_MASK) == ALG_TYPE_CIPHER &&
	    (alg->align_mask > CIPHER_MAX_ALIGN_MASK || alg->block_size > CIPHER_MAX_BLOCK_SIZE))
		return -EINVAL;
	if (alg->priority < 0)
		return -EINVAL;
	// This first reference belongs to the algorithm list once the record is inserted.
	refcount_set(&alg->refcnt, 1);
	return 0;
}

// The caller holds the semaphore for writing and passes retired to crypto_release_retired after
// dropping it. Since there are no tests to wait for, the tested flag is set in the same locked
// step, so lookups never see the new entry without it.
int crypto_insert_algorithm(crypto_algorithm *alg, list_head *retired)
{
	if (alg->flags & ALG_F_DEAD)
		return -EAGAIN;
	INIT_LIST_HEAD(&alg->users);
	crypto_algorithm *q;
	list_for_each_entry(q, &crypto_algorithm_list, list)
	{
		if (q == alg)
			return -EEXIST;
		if (crypto_is_moribund(q))
			continue;
		if (crypto_is_larval(q)) {
			if (!strcmp(alg->driver_name, q->driver_name))
				return -EEXIST;
			continue;
		}
		// Several algorithms may share a name, but a driver name must match no other name or
		// driver name. Beside "aes" by "aes-generic", a second "aes" by "aes-fast" is accepted,
		// while an algorithm named "aes-generic" is refused.
		if (!strcmp(q->driver_name, alg->name) ||
		    !strcmp(q->driver_name, alg->driver_name) || !strcmp(q->name, alg->driver_name))
			return -EEXIST;
	}
	list_add(&alg->list, &crypto_algorithm_list);
	alg->flags |= ALG_F_TESTED;
	crypto_finish_registration(alg, retired);
	return 0;
}

void crypto_release_retired(list_head *retired)
{
	crypto_algorithm *alg, *n;
	list_for_each_entry_safe(alg, n, retired, list)
	{
		list_del_init(&alg->list);
		crypto_algorithm_unref(alg);
	}
}

// Takes the semaphore for writing, so the caller must not hold it.
void crypto_mark_dying(crypto_algorithm *alg)
{
	down_write(&crypto_algorithm_sem);
	alg->flags |= ALG_F_DYING;
	up_write(&crypto_algorithm_sem);
}

void crypto_algorithm_destroy(crypto_algorithm *alg)
{
	if (alg->frontend && alg->frontend->destroy)
		alg->frontend->destroy(alg);
	if (alg->destroy)
		alg->destroy(alg);
}

int crypto_register_alg(crypto_algorithm *alg)
{
	alg->flags &= ~ALG_F_DEAD;
	if (int err = crypto_validate_algorithm(alg))
		return err;
	if (alg->flags & ALG_F_DUP_FIRST) {
		if (alg->destroy) {
			WARN_ONCE(true, "Algorithm %s has a destroy hook; not duplicating it\n",
				  alg->driver_name);
		} else {
			// The kind record starts algsize bytes before the embedded algorithm, so the copy
			// begins there, and crypto_free_duplicate steps back by the same amount to free it.
			size_t head = alg->frontend ? alg->frontend->algsize : 0;
			u8 *copy = static_cast<u8 *>(kmalloc(head + sizeof(*alg), GFP_KERNEL));
			if (!copy)
				return -ENOMEM;
			memcpy(copy, reinterpret_cast<u8 *>(alg) - head, head + sizeof(*alg));
			alg = reinterpret_cast<crypto_algorithm *>(copy + head);
			alg->destroy = crypto_free_duplicate;
		}
	}
	LIST_HEAD(retired);
	down_write(&crypto_algorithm_sem);
	int err = crypto_insert_algorithm(alg, &retired);
	up_write(&crypto_algorithm_sem);
	if (err) {
		// Drops the only reference, which also frees a duplicate through its destroy hook.
		crypto_algorithm_unref(alg);
		return err;
	}
	crypto_release_retired(&retired);
	return 0;
}

int crypto_register_algs(crypto_algorithm *algs, int count)
{
	return crypto_register_each(algs, count, crypto_register_alg, crypto_unregister_alg);
}

void crypto_unregister_alg(crypto_algorithm *alg)
{
	LIST_HEAD(retired);
	down_write(&crypto_algorithm_sem);
	crypto_algorithm *target = nullptr;
	// The caller has the record it registered, not the copy on the list, so the copy is found by
	// its driver name.
	if (alg->flags & ALG_F_DUP_FIRST) {
		crypto_algorithm *q;
		list_for_each_entry(q, &crypto_algorithm_list,
				    list) if (!crypto_is_larval(q) && !(q->flags & ALG_F_DEAD) &&
					      !strcmp(q->driver_name, alg->driver_name))
		{
			target = q;
			break;
		}
	} else if (on_algorithm_list(alg)) {
		target = alg;
	}
	if (!target) {
		up_write(&crypto_algorithm_sem);
		WARN(true, "Algorithm %s is not registered", alg->driver_name);
		return;
	}
	target->flags |= ALG_F_DEAD;
	list_del_init(&target->list);
	crypto_retire_dependents(target, &retired, nullptr);
	up_write(&crypto_algorithm_sem);
	// Without a destroy hook nothing defers the end of the record until its last user is gone, so
	// only the list's reference should be left here.
	WARN_ON(!target->destroy && refcount_read(&target->refcnt) != 1);
	crypto_algorithm_unref(target);
	crypto_release_retired(&retired);
}

void crypto_unregister_algs(crypto_algorithm *algs, int count)
{
	crypto_unregister_each(algs, count, crypto_unregister_alg);
}

int crypto_notifier_register(notifier_entry *entry)
{
	return blocking_notifier_chain_register(&crypto_notify_chain, entry);
}

int crypto_notifier_unregister(notifier_entry *entry)
{
	return blocking_notifier_chain_unregister(&crypto_notify_chain, entry);
}

// Fails when the owning module is going away. The module is pinned first, so the count is not
// touched on failure.
bool crypto_algorithm_grab(crypto_algorithm *alg)
{
	if (!try_module_get(alg->owner))
		return false;
	refcount_inc(&alg->refcnt);
	return true;
}

void crypto_algorithm_unref(crypto_algorithm *alg)
{
	if (refcount_dec_and_test(&alg->refcnt))
		crypto_algorithm_destroy(alg);
}

void crypto_algorithm_release(crypto_algorithm *alg)
{
	// The owner is read first because the unref may free the algorithm.
	module *owner = alg->owner;
	crypto_algorithm_unref(alg);
	module_put(owner);
}

crypto_algorithm *crypto_tested_lookup(const char *name, u32 type, u32 mask)
{
	// Unless the caller mentions the tested flag, the first search requires it. If that finds
	// nothing, a second search without it tells a larval still being built, which is returned,
	// from an untested algorithm, which gives -ELIBBAD. The FIPS flag is left out of the first
	// search and judged on the result, so a refused algorithm gives -ENOENT instead of passing as
	// missing and starting a build.
	u32 tested = (type | mask) & ALG_F_TESTED ? 0 : ALG_F_TESTED;
	down_read(&crypto_algorithm_sem);
	crypto_algorithm *alg = crypto_list_lookup(name, (type | tested) & ~ALG_F_FIPS_INTERNAL,
						   (mask | tested) & ~ALG_F_FIPS_INTERNAL);
	if (alg) {
		bool refused = false;
		if (!crypto_is_larval(alg)) {
			if (!(type & ALG_F_FIPS_INTERNAL) && (alg->flags & ALG_F_FIPS_INTERNAL))
				refused = true;
			if ((type & mask & ALG_F_FIPS_INTERNAL) &&
			    !(alg->flags & ALG_F_FIPS_INTERNAL))
				refused = true;
		}
		if (refused) {
			crypto_algorithm_release(alg);
			alg = error_ptr<crypto_algorithm>(-ENOENT);
		}
	} else if (tested) {
		alg = crypto_list_lookup(name, type, mask);
		if (alg && !crypto_is_larval(alg)) {
			/* Only an algorithm that failed its test matches. */
			crypto_algorithm_release(alg);
			alg = error_ptr<crypto_algorithm>(-ELIBBAD);
		}
	}
	up_read(&crypto_algorithm_sem);
	return alg;
}

// NOTIFIER_DONE means no listener took the message, so the manager module is requested and the
// message sent once more.
int crypto_notify_probe(unsigned long msg, void *data)
{
	int ok = blocking_notifier_call_chain(&crypto_notify_chain, msg, data);
	if (ok == NOTIFIER_DONE) {
		(void)__request_module(true, "cryptomgr");
		ok = blocking_notifier_call_chain(&crypto_notify_chain, msg, data);
	}
	return ok;
}

crypto_algorithm *crypto_lookup_algorithm(const char *name, u32 type, u32 mask)
{
	// A caller that does not mention internal algorithms gets none: the bit is set in mask and
	// clear in type.
	if (!((type | mask) & ALG_F_INTERNAL))
		mask |= ALG_F_INTERNAL;
	if (!name)
		return error_ptr<crypto_algorithm>(-ENOENT);
	type &= ~(ALG_F_LARVAL | ALG_F_DEAD);
	mask &= ~(ALG_F_LARVAL | ALG_F_DEAD);

	crypto_algorithm *alg = crypto_tested_lookup(name, type, mask);
	if (!alg && !(mask & ALG_F_NOLOAD)) {
		(void)__request_module(true, "crypto-%s", name);
		// The second module name is skipped when the caller rules out algorithms that need a
		// fallback, with the flag set in mask and clear in type.
		if (!((type ^ ALG_F_NEED_FALLBACK) & mask & ALG_F_NEED_FALLBACK))
			(void)__request_module(true, "crypto-%s-all", name);
		alg = crypto_tested_lookup(name, type, mask);
	}
	if (is_error_ptr(alg))
		return alg;
	if (alg) {
		if (crypto_is_larval(alg))
			return crypto_larval_await(alg, type, mask);
		return alg;
	}
	if (mask & ALG_F_TESTED)
		return error_ptr<crypto_algorithm>(-ENOENT);
	crypto_algorithm *larval = crypto_larval_add(name, type, mask);
	if (is_error_ptr(larval) || !crypto_is_larval(larval))
		return larval;
	/* Our own larval: ask the crypto manager to build it. */
	crypto_algorithm *result;
	if (crypto_notify_probe(CRYPTO_MSG_REQUEST, larval) == NOTIFIER_STOP) {
		result = crypto_larval_await(larval, type, mask);
	} else {
		crypto_algorithm_release(larval);
		result = error_ptr<crypto_algorithm>(-ENOENT);
	}
	// The caller's reference on the larval is already gone on both paths; the list's reference has
	// kept it alive until this call unlinks it and wakes the other waiters.
	crypto_larval_finish(larval);
	return result;
}

crypto_algorithm *crypto_find_algorithm(const char *name, const crypto_frontend_type *frontend,
					u32 type, u32 mask)
{
	// The frontend's own type and mask bits override the caller's; only bits within maskclear pass
	// through.
	if (frontend) {
		type = (type & frontend->maskclear) | frontend->type;
		mask = (mask & frontend->maskclear) | frontend->maskset;
	}
	return crypto_lookup_algorithm(name, type, mask);
}

int crypto_alg_available(const char *name, u32 type, u32 mask)
{
	crypto_algorithm *alg = crypto_lookup_algorithm(name, type, mask);
	if (is_error_ptr(alg))
		return 0;
	crypto_algorithm_release(alg);
	return 1;
}

// Rounds up to 32 bytes and then to the algorithm's own alignment: with the transform ending at
// 0x1008 and a mask of 63, the result is 0x1020 and then 0x1040.
void *crypto_tfm_ctx(crypto_transform *tfm)
{
	uintptr_t p = reinterpret_cast<uintptr_t>(tfm + 1);
	p = (p + CTX_ALIGN - 1) & ~uintptr_t(CTX_ALIGN - 1);
	uintptr_t mask = tfm->alg->align_mask;
	return reinterpret_cast<void *>((p + mask) & ~mask);
}

// One allocation holds the frontend's part, the transform and the context, in that order, and the
// start of the frontend's part is returned. The 31 spare bytes cover rounding to 32; mask bits
// above that add more, for example 63 & ~31 = 32. On success the caller's reference on alg passes
// to the transform, on failure the caller keeps it.
void *crypto_create_transform(crypto_algorithm *alg, const crypto_frontend_type *frontend, int node)
{
	size_t extra = frontend->extsize ? frontend->extsize(alg)
					 : alg->context_size + (alg->align_mask & ~u32(31));
	size_t total = frontend->tfmsize + sizeof(crypto_transform) + CTX_ALIGN - 1 + extra;
	u8 *mem = static_cast<u8 *>(kzalloc(total, GFP_KERNEL));
	if (!mem)
		return error_ptr<void>(-ENOMEM);
	auto *tfm = reinterpret_cast<crypto_transform *>(mem + frontend->tfmsize);
	tfm->alg = alg;
	tfm->node = node;
	tfm->fallback = tfm;
	int err = frontend->init_tfm ? frontend->init_tfm(tfm) : 0;
	// If the frontend has set tfm->exit, the algorithm's own init is skipped; crypto_destroy_tfm
	// skips alg->exit under the same condition.
	if (!err && !tfm->exit && alg->init) {
		err = alg->init(tfm);
		if (err && tfm->exit)
			tfm->exit(tfm);
	}
	if (err) {
		if (err == -EAGAIN)
			crypto_mark_dying(alg);
		kfree(mem);
		return error_ptr<void>(err);
	}
	return mem;
}

void *crypto_alloc_transform(const char *name, const crypto_frontend_type *frontend, u32 type,
			     u32 mask, int node)
{
	for (;;) {
		crypto_algorithm *alg = crypto_find_algorithm(name, frontend, type, mask);
		if (is_error_ptr(alg))
			return alg;
		void *tfm = crypto_create_transform(alg, frontend, node);
		if (!is_error_ptr(tfm))
			return tfm;
		// A failed create leaves the reference here. On -EAGAIN the algorithm has been marked
		// dying and the name is looked up afresh, unless a fatal signal ends the loop.
		crypto_algorithm_release(alg);
		long err = ptr_error(tfm);
		if (err != -EAGAIN)
			return tfm;
		if (signal_fatal_pending(current))
			return error_ptr<void>(-EINTR);
	}
}

crypto_transform *crypto_alloc_plain_transform(crypto_algorithm *alg, u32 type, u32 mask)
{
	BUG_ON(alg->frontend || (alg->flags & ALG_TYPE_MASK) != ALG_TYPE_CIPHER);
	size_t total = sizeof(crypto_transform) + CTX_ALIGN - 1 + alg->context_size +
		       (alg->align_mask & ~u32(31));
	auto *tfm = static_cast<crypto_transform *>(kzalloc(total, GFP_KERNEL));
	if (!tfm)
		return error_ptr<crypto_transform>(-ENOMEM);
	tfm->alg = alg;
	tfm->node = -1;
	tfm->fallback = tfm;
	int err = alg->init ? alg->init(tfm) : 0;
	if (err) {
		if (err == -EAGAIN)
			crypto_mark_dying(alg);
		kfree(tfm);
		return error_ptr<crypto_transform>(err);
	}
	return tfm;
}

// mem is the start of the allocation and tfm the transform inside it. An error or null mem is
// ignored before tfm is touched. The exit hooks run while the algorithm is still referenced, and
// the memory is wiped as it is freed because it can hold keys.
void crypto_destroy_tfm(void *mem, crypto_transform *tfm)
{
	if (is_error_or_null(mem))
		return;
	crypto_algorithm *alg = tfm->alg;
	if (!tfm->exit && alg->exit)
		alg->exit(tfm);
	if (alg->frontend && tfm->exit)
		tfm->exit(tfm);
	crypto_algorithm_release(alg);
	kfree_sensitive(mem);
}

int crypto_cipher_setkey(crypto_transform *tfm, const u8 *key, unsigned length)
{
	const crypto_cipher_ops *ops = &tfm->alg->cipher;
	if (length < ops->min_keysize || length > ops->max_keysize)
		return -EINVAL;
	return crypto_with_aligned_key(key, length, tfm->alg->align_mask,
				       [&](const u8 *k) { return ops->setkey(tfm, k, length); });
}

void crypto_cipher_encrypt_one(crypto_transform *tfm, u8 *dst, const u8 *src)
{
	uintptr_t mask = tfm->alg->align_mask;
	if (!((reinterpret_cast<uintptr_t>(dst) | reinterpret_cast<uintptr_t>(src)) & mask)) {
		tfm->alg->cipher.encrypt(tfm, dst, src);
		return;
	}
	u8 stack[16 + 15];
	u32 bs = tfm->alg->block_size;
	// Misaligned buffers go through an aligned block on the stack, encrypted in place.
	u8 *tmp = reinterpret_cast<u8 *>((reinterpret_cast<uintptr_t>(stack) + mask) & ~mask);
	memcpy(tmp, src, bs);
	tfm->alg->cipher.encrypt(tfm, tmp, tmp);
	memcpy(dst, tmp, bs);
}

crypto_transform *crypto_alloc_cipher(const char *name, u32 type, u32 mask)
{
	type = (type & ~ALG_TYPE_MASK) | ALG_TYPE_CIPHER;
	mask |= ALG_TYPE_MASK;
	for (;;) {
		crypto_algorithm *alg = crypto_lookup_algorithm(name, type, mask);
		if (is_error_ptr(alg))
			return error_ptr<crypto_transform>(ptr_error(alg));
		crypto_transform *tfm = crypto_alloc_plain_transform(alg, type, mask);
		if (!is_error_ptr(tfm))
			return tfm;
		crypto_algorithm_release(alg);
		if (ptr_error(tfm) != -EAGAIN)
			return tfm;
		if (signal_fatal_pending(current))
			return error_ptr<crypto_transform>(-EINTR);
	}
}

void crypto_req_done(void *data, int err)
{
	auto *wait = static_cast<crypto_sync_wait *>(data);
	/* A backlogged request entered its queue: the result comes later. */
	if (err == -EINPROGRESS)
		return;
	wait->err = err;
	complete(&wait->done);
}

int crypto_wait_req(int err, crypto_sync_wait *wait)
{
	// Both codes mean the result comes through crypto_req_done, -EBUSY for a backlogged request.
	// The completion is reset so that wait can serve the next request; any other code is already
	// final.
	if (err == -EINPROGRESS || err == -EBUSY) {
		wait_for_completion(&wait->done);
		completion_reinit(&wait->done);
		err = wait->err;
	}
	return err;
}

// Adds one to a big-endian counter of any length, from its end, four bytes at a time while they
// last. A nonzero sum means no carry is left. For 00 ff ff ff ff the last word wraps to zero and
// the byte loop carries into the first byte, giving 01 00 00 00 00; a counter of all ff wraps to
// zero.
void crypto_inc(u8 *buf, unsigned length)
{
	u8 *p = buf + length;
	for (; length >= 4; length -= 4) {
		p -= 4;
		u32 c = get_unaligned_be32(p) + 1;
		put_unaligned_be32(c, p);
		if (c)
			return;
	}
	while (length--)
		if (++*--p)
			return;
}
}
