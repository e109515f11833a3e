/*
 * Templates and their instances: the template list, the attribute records
 * a template's create operation reads, spawns (counted links from an
 * instance to the algorithms it is built on), naming and registration of
 * instances, the retirement of instances whose inner algorithms go away or
 * are superseded, and the deferred freeing of retired instances.
 */
#define pr_fmt(fmt) "crypto: " fmt

#include <norva/bug.h>
#include <norva/crypto/api.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/module.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>

#include "internal.h"

extern "C" {
// Builds algorithms out of others and takes them apart again when an inner one goes. A create
// operation reads its attribute records, ties spawns to inner algorithms, names the instance and
// registers it, which lists it as an algorithm and under its template. Retirement follows the
// users lists from an inner algorithm to the instances above it, moves those to their template's
// dead list and hands the algorithms to the caller for release. The last release marks an
// instance, and the template's work frees it. crypto_algorithm_sem guards the lists and the spawn
// links.
constinit LIST_HEAD(crypto_template_list);
}

namespace
{

/* An instance's count when its destroy hook ran: the free work may take it. */
constexpr int INSTANCE_RELEASED = -1;

crypto_tmpl_instance *instance_of(crypto_algorithm *alg)
{
	return crypto_alg_instance(alg);
}

// Freeing waits for this work because a last reference can be dropped with crypto_algorithm_sem
// held, while a free operation that calls crypto_drop_spawn needs to take it. Marked instances are
// therefore moved to a private list under the semaphore and freed after it; the others stay on the
// dead list for a later run.
void crypto_free_instances(work_item *work)
{
	crypto_instance_template *tmpl = record_of(work, crypto_instance_template, free_work);
	hash_list_head ready = {nullptr};
	crypto_tmpl_instance *inst;
	hash_list_node *n;
	down_write(&crypto_algorithm_sem);
	hash_list_for_each_entry_safe(inst, n, &tmpl->dead, list)
	{
		if (int(refcount_read(&inst->alg.refcnt)) != INSTANCE_RELEASED)
			continue;
		hash_list_del(&inst->list);
		hash_list_add_head(&inst->list, &ready);
	}
	up_write(&crypto_algorithm_sem);
	hash_list_for_each_entry_safe(inst, n, &ready, list) inst->alg.frontend->free(inst);
}

/* The destroy hook of instances: the template's work frees them later. */
void crypto_destroy_instance(crypto_algorithm *alg)
{
	crypto_tmpl_instance *inst = instance_of(alg);
	refcount_set(&alg->refcnt, INSTANCE_RELEASED);
	schedule_work(&inst->tmpl->free_work);
}

// The algorithm list's reference moves with the instance to retired, and crypto_release_retired
// drops it. The dead flag makes a second call do nothing, as happens when two dead spawns belong
// to one instance.
void crypto_retire_instance(crypto_tmpl_instance *inst, list_head *retired)
    REQUIRES(crypto_algorithm_sem)
{
	if (inst->alg.flags & ALG_F_DEAD)
		return;
	inst->alg.flags |= ALG_F_DEAD;
	BUG_ON(!list_empty(&inst->alg.users));
	list_move(&inst->alg.list, retired);
	hash_list_del(&inst->list);
	hash_list_add_head(&inst->list, &inst->tmpl->dead);
}

/*
 * Depth-first from a spawn: whether it stays alive. A spawn dies unless it
 * is registered and its instance is the replacement; one that leads to a
 * live spawn below it is revived, so the path to the replacement survives.
 * Every spawn met is taken off its users list and collected.
 */
bool crypto_walk_spawn(crypto_alg_spawn *spawn, crypto_algorithm *origin,
		       crypto_algorithm *replacement, list_head *met) REQUIRES(crypto_algorithm_sem)
{
	list_move(&spawn->list, met);
	crypto_tmpl_instance *inst = spawn->inst;
	// Say B is built on A, and C, the replacement for A, is built on B. B's spawn on A is first
	// marked dead; the walk then meets C's spawn on B, which lives because C is the replacement,
	// and that clears the mark on B's spawn. Neither B nor C is retired.
	spawn->dead = !spawn->registered || &inst->alg != replacement;
	if (!spawn->registered || &inst->alg == replacement)
		return !spawn->dead;
	BUG_ON(&inst->alg == origin);
	/* An instance not yet on the list has no users list to walk. */
	if (!inst->alg.users.next)
		return false;
	while (!list_empty(&inst->alg.users)) {
		crypto_alg_spawn *child =
		    list_first_entry(&inst->alg.users, crypto_alg_spawn, list);
		if (crypto_walk_spawn(child, origin, replacement, met))
			spawn->dead = false;
	}
	return !spawn->dead;
}

} // namespace

extern "C" {

void crypto_retire_dependents(crypto_algorithm *alg, list_head *retired,
			      crypto_algorithm *replacement)
{
	// Without a replacement the flags are compared with themselves, so every dependent is taken.
	// With one, a spawn whose mask covers a flag that differs between old and new is left where it
	// is: the replacement would not satisfy what it asked for.
	u32 reference = (replacement ? replacement : alg)->flags;
	LIST_HEAD(top);
	crypto_alg_spawn *spawn, *n;
	list_for_each_entry_safe(spawn, n, &alg->users, list)
	{
		if ((spawn->alg->flags ^ reference) & spawn->mask)
			continue;
		list_move(&spawn->list, &top);
	}
	LIST_HEAD(met);
	while (!list_empty(&top))
		(void)crypto_walk_spawn(list_first_entry(&top, crypto_alg_spawn, list), alg,
					replacement, &met);
	// Live spawns go back to their users lists first, so the second pass sees only dead ones. An
	// unregistered dead spawn has no listed instance to retire; its mark makes
	// crypto_instance_register answer -EAGAIN.
	list_for_each_entry_safe(spawn, n, &met, list)
	{
		if (!spawn->dead)
			list_move(&spawn->list, &spawn->alg->users);
	}
	list_for_each_entry_safe(spawn, n, &met, list)
	{
		list_del_init(&spawn->list);
		if (spawn->registered)
			crypto_retire_instance(spawn->inst, retired);
	}
}

int crypto_register_template(crypto_instance_template *tmpl)
{
	down_write(&crypto_algorithm_sem);
	crypto_instance_template *q;
	list_for_each_entry(q, &crypto_template_list, list) if (q == tmpl)
	{
		up_write(&crypto_algorithm_sem);
		return -EEXIST;
	}
	work_init(&tmpl->free_work, crypto_free_instances);
	list_add(&tmpl->list, &crypto_template_list);
	up_write(&crypto_algorithm_sem);
	return 0;
}

int crypto_register_templates(crypto_instance_template *tmpls, int count)
{
	return crypto_register_each(tmpls, count, crypto_register_template,
				    crypto_unregister_template);
}

// The template is unlinked first so that no new lookup finds it. Its instances are killed under
// the semaphore but freed after it is dropped, and by then only the list's reference may remain on
// each. The final flush keeps queued work from running on a template that is gone.
void crypto_unregister_template(crypto_instance_template *tmpl)
{
	LIST_HEAD(retired);
	down_write(&crypto_algorithm_sem);
	BUG_ON(list_empty(&tmpl->list) || !tmpl->list.next);
	list_del_init(&tmpl->list);
	crypto_tmpl_instance *inst;
	hash_list_node *n;
	hash_list_for_each_entry(inst, &tmpl->instances, list)
	{
		crypto_algorithm *alg = &inst->alg;
		BUG_ON(list_empty(&alg->list));
		alg->flags |= ALG_F_DEAD;
		list_del_init(&alg->list);
		crypto_retire_dependents(alg, &retired, nullptr);
	}
	up_write(&crypto_algorithm_sem);
	hash_list_for_each_entry_safe(inst, n, &tmpl->instances, list)
	{
		BUG_ON(refcount_read(&inst->alg.refcnt) != 1);
		hash_list_del(&inst->list);
		inst->alg.frontend->free(inst);
	}
	crypto_release_retired(&retired);
	(void)flush_work(&tmpl->free_work);
}

void crypto_unregister_templates(crypto_instance_template *tmpls, int count)
{
	crypto_unregister_each(tmpls, count, crypto_unregister_template);
}

// On success the caller owns a reference on the template's module. The semaphore is dropped before
// a module is requested, since a template registering itself takes it for writing.
crypto_instance_template *crypto_template_lookup(const char *name)
{
	for (int round = 0; round < 2; round++) {
		down_read(&crypto_algorithm_sem);
		crypto_instance_template *q;
		list_for_each_entry(q, &crypto_template_list, list)
		{
			if (!strcmp(q->name, name) && try_module_get(q->owner)) {
				up_read(&crypto_algorithm_sem);
				return q;
			}
		}
		up_read(&crypto_algorithm_sem);
		if (!round)
			(void)__request_module(true, "crypto-%s", name);
	}
	return nullptr;
}

const crypto_attr_type *crypto_get_attr_type(crypto_attr_header **table)
{
	crypto_attr_header *h = table[0];
	if (!h)
		return error_ptr<const crypto_attr_type>(-ENOENT);
	if (h->length < sizeof(crypto_attr_type) - sizeof(crypto_attr_header) + sizeof(*h) ||
	    h->type != CRYPTO_ATTR_TYPE)
		return error_ptr<const crypto_attr_type>(-EINVAL);
	return reinterpret_cast<const crypto_attr_type *>(h);
}

// mask_out receives the inherited flags the request wants clear, so that grabbing inner algorithms
// with it keeps out those that carry them. For one such flag of value 1, type 0 and mask 1 give (0
// ^ 1) & 1 & 1 = 1, while type 1 gives 0.
int crypto_check_attr_type(crypto_attr_header **table, u32 type, u32 *mask_out)
{
	const crypto_attr_type *t = crypto_get_attr_type(table);
	if (is_error_ptr(t))
		return int(ptr_error(t));
	if ((t->type ^ type) & t->mask)
		return -EINVAL;
	*mask_out = (t->type ^ ALG_F_INHERITED) & t->mask & ALG_F_INHERITED;
	return 0;
}

const char *crypto_attr_alg_name(crypto_attr_header *record)
{
	if (!record)
		return error_ptr<const char>(-ENOENT);
	if (record->length < sizeof(crypto_attr_alg) || record->type != CRYPTO_ATTR_ALG)
		return error_ptr<const char>(-EINVAL);
	auto *alg = reinterpret_cast<crypto_attr_alg *>(record);
	alg->name[CRYPTO_NAME_MAX - 1] = '\0';
	return alg->name;
}

// An error pointer as the name comes back as its code, so the result of crypto_attr_alg_name can
// be passed straight in. The spawn keeps the lookup's reference until its instance registers.
int crypto_grab_spawn(crypto_alg_spawn *spawn, crypto_tmpl_instance *inst, const char *name,
		      u32 type, u32 mask)
{
	if (WARN_ON_ONCE(!inst))
		return -EINVAL;
	if (is_error_ptr(name))
		return int(ptr_error(name));
	crypto_algorithm *alg =
	    crypto_find_algorithm(name, spawn->frontend, type | ALG_F_FIPS_INTERNAL, mask);
	if (is_error_ptr(alg))
		return int(ptr_error(alg));
	// The algorithm may have died between the lookup and this lock, so it is checked again before
	// linking.
	int err = -EAGAIN;
	down_write(&crypto_algorithm_sem);
	if (!crypto_is_moribund(alg)) {
		list_add(&spawn->list, &alg->users);
		spawn->alg = alg;
		spawn->mask = mask;
		spawn->next = inst->spawns;
		inst->spawns = spawn;
		inst->alg.flags |= alg->flags & ALG_F_INHERITED;
		err = 0;
	}
	up_write(&crypto_algorithm_sem);
	if (err)
		crypto_algorithm_release(alg);
	return err;
}

// A spawn that was never grabbed is ignored if its alg is null. A dead one is already unlinked,
// and a registered one no longer owns the lookup's reference.
void crypto_drop_spawn(crypto_alg_spawn *spawn)
{
	if (!spawn->alg)
		return;
	down_write(&crypto_algorithm_sem);
	if (!spawn->dead)
		list_del(&spawn->list);
	up_write(&crypto_algorithm_sem);
	if (!spawn->registered)
		crypto_algorithm_release(spawn->alg);
}

/* The inner algorithm of a live spawn, grabbed, or an error. */
static crypto_algorithm *crypto_spawn_alg(crypto_alg_spawn *spawn)
{
	crypto_algorithm *alg = error_ptr<crypto_algorithm>(-EAGAIN);
	bool going = false;
	down_read(&crypto_algorithm_sem);
	if (!spawn->dead) {
		alg = spawn->alg;
		if (!crypto_algorithm_grab(alg)) {
			going = true;
			alg = error_ptr<crypto_algorithm>(-EAGAIN);
		}
	}
	up_read(&crypto_algorithm_sem);
	if (going)
		crypto_mark_dying(spawn->alg);
	return alg;
}

crypto_transform *crypto_spawn_tfm(crypto_alg_spawn *spawn, u32 type, u32 mask)
{
	crypto_algorithm *alg = crypto_spawn_alg(spawn);
	if (is_error_ptr(alg))
		return error_ptr<crypto_transform>(ptr_error(alg));
	if ((alg->flags ^ type) & mask) {
		crypto_algorithm_release(alg);
		return error_ptr<crypto_transform>(-EINVAL);
	}
	crypto_transform *tfm = crypto_alloc_plain_transform(alg, type, mask);
	if (is_error_ptr(tfm))
		crypto_algorithm_release(alg);
	return tfm;
}

void *crypto_spawn_tfm2(crypto_alg_spawn *spawn)
{
	crypto_algorithm *alg = crypto_spawn_alg(spawn);
	if (is_error_ptr(alg))
		return alg;
	void *tfm = crypto_create_transform(alg, spawn->frontend, -1);
	if (is_error_ptr(tfm))
		crypto_algorithm_release(alg);
	return tfm;
}

int __crypto_inst_setname(crypto_tmpl_instance *inst, const char *tmpl_name,
			  const char *driver_prefix, crypto_algorithm *alg)
{
	// snprintf returns the length it needed without the terminator, so a result equal to
	// CRYPTO_NAME_MAX already means a cut name.
	if (snprintf(inst->alg.name, CRYPTO_NAME_MAX, "%s(%s)", tmpl_name, alg->name) >=
	    CRYPTO_NAME_MAX)
		return -ENAMETOOLONG;
	if (snprintf(inst->alg.driver_name, CRYPTO_NAME_MAX, "%s(%s)", driver_prefix,
		     alg->driver_name) >= CRYPTO_NAME_MAX)
		return -ENAMETOOLONG;
	return 0;
}

// The context starts at the next 32-byte boundary after the instance: an end at 0x1008 gives
// 0x1020. The allocation must allow for up to 31 skipped bytes.
void *crypto_instance_ctx(crypto_tmpl_instance *inst)
{
	uintptr_t p = reinterpret_cast<uintptr_t>(inst + 1);
	return reinterpret_cast<void *>((p + 31) & ~uintptr_t(31));
}

// Spawns are checked in a pass of their own before any is marked registered, so on -EAGAIN each
// still owns its reference and crypto_drop_spawn releases it. After the second pass those
// references are gone even if insertion fails.
int crypto_instance_register(crypto_instance_template *tmpl, crypto_tmpl_instance *inst)
{
	if (int err = crypto_validate_algorithm(&inst->alg))
		return err;
	inst->alg.owner = tmpl->owner;
	inst->alg.flags |= ALG_F_INSTANCE;
	inst->alg.destroy = crypto_destroy_instance;
	LIST_HEAD(retired);
	down_write(&crypto_algorithm_sem);
	/* An inner algorithm that died while the instance was built: build it again. */
	for (crypto_alg_spawn *s = inst->spawns; s; s = s->next)
		if (s->dead) {
			up_write(&crypto_algorithm_sem);
			return -EAGAIN;
		}
	u32 inner = 0;
	crypto_alg_spawn *s = inst->spawns;
	while (s) {
		crypto_alg_spawn *next = s->next;
		s->inst = inst;
		s->registered = true;
		inner |= s->alg->flags;
		/* The users link holds the spawn now; the lookup's count goes. */
		crypto_algorithm_release(s->alg);
		s = next;
	}
	inst->alg.flags |= inner & ALG_F_FIPS_INTERNAL;
	inst->tmpl = tmpl;
	hash_list_node_init(&inst->list);
	int err = crypto_insert_algorithm(&inst->alg, &retired);
	if (!err)
		hash_list_add_head(&inst->list, &tmpl->instances);
	up_write(&crypto_algorithm_sem);
	crypto_release_retired(&retired);
	return err;
}
}
