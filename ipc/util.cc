/*
 * System V IPC core (norva/ipc.h): the registries with their key tables,
 * identifiers and index allocation, the access test, the common get, the
 * user permission blocks, and the IPC namespace's life (creation, the
 * namespace operations, the deferred free of the last reference).
 */
/* An object is looked up and locked in one function and unlocked in another (after the
 * kind's work on it): the analysis cannot follow those hand-offs. */
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#include <norva/boot_options.h>
#include <norva/bug.h>
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/ipc.h>
#include <norva/kernel.h>
#include <norva/panic.h>
#include <norva/printk.h>
#include <norva/proc_fs.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/task_create.h>
#include <norva/ucount.h>
#include <norva/workqueue.h>

#include <asm/current.h>

namespace
{

// Maintains the registries that find System V objects by index or by key, and the life of the IPC
// namespaces that own them. sysv_ipc_get holds a registry's rwsem for writing while it finds a key
// or has the kind create an object; sysv_ipc_enter publishes an object and sysv_ipc_remove
// withdraws it. Lookups that lock an object do so inside an RCU read section, and sysv_ipc_ref_put
// delays the free by a grace period to match. The last put of a namespace only queues it on
// free_list, and a work item tears it down later.
constexpr int UCOUNT_IPC_NAMESPACES = 3;
constexpr int INT_MAX_VALUE = 0x7fffffff;

// The table hashes the key stored inside each object, so ipc_key must not change while the object
// is linked; sysv_ipc_forget_key unlinks first and resets the key afterwards.
constexpr rhashtable_params key_params = {
    .nelem_hint = 0,
    .key_len = sizeof(u32),
    .key_offset = __builtin_offsetof(sysv_ipc_perm, ipc_key),
    .head_offset = __builtin_offsetof(sysv_ipc_perm, key_link),
    .max_size = 0,
    .min_size = 0,
    .unbounded_chains = 0,
    .automatic_shrinking = 1,
    .hashfn = nullptr,
    .obj_hashfn = nullptr,
    .obj_cmpfn = nullptr,
};

/* The namespaces waiting for their free work, and the work. */
ipc_namespace *free_list;
void free_work_fn(work_item *);
work_item free_work;
bool free_work_ready;

/* The highest populated index below old (-1 if none), by a binary search over old's bits. */
int highest_below(sysv_ipc_ids *ids, int old)
{
	int found = -1;
	int lo = 0, hi = old - 1;
	// Each probe asks for the first populated index at or after mid. With old = 9 and indexes 2
	// and 5 in use, mid = 4 finds 5, the probes at 7 and 6 find nothing, and 5 is returned. For
	// old = 0 the loop does not run.
	while (lo <= hi) {
		int mid = lo + (hi - lo) / 2;
		unsigned long next = unsigned(mid);
		void *p = idr_get_next_from(&ids->index_map, &next);
		if (p && int(next) <= hi) {
			found = int(next);
			lo = int(next) + 1;
		} else {
			hi = mid - 1;
		}
	}
	return found;
}

ipc_namespace *ipc_of(namespace_common *ns)
{
	return record_of(ns, ipc_namespace, ns);
}

// Yields null for a task that has no nsproxy; otherwise the reference taken here is given back
// through ns_put.
namespace_common *ns_get(task_struct *t)
{
	nsproxy *set = t->nsproxy;
	if (!set)
		return nullptr;
	return &ipc_namespace_get(set->ipc_ns)->ns;
}

void ns_put(namespace_common *ns)
{
	ipc_namespace_put(ipc_of(ns));
}

int ns_install(namespace_set_request *req, namespace_common *ns)
{
	ipc_namespace *ipc = ipc_of(ns);
	// The caller needs CAP_SYS_ADMIN twice: over the user namespace owning the target, and in its
	// own, which is that of the new credentials when the request brings them.
	if (!ns_capable(ipc->user_ns, CAP_SYS_ADMIN) ||
	    !ns_capable(req->new_cred ? req->new_cred->user_ns : current_cred()->user_ns,
			CAP_SYS_ADMIN))
		return -EPERM;
	ipc_namespace *old = req->set->ipc_ns;
	// The new reference is taken before the old one is dropped, so installing the namespace
	// already in place cannot free it.
	req->set->ipc_ns = ipc_namespace_get(ipc);
	ipc_namespace_put(old);
	return 0;
}

user_namespace *ns_owner(namespace_common *ns)
{
	return ipc_of(ns)->user_ns;
}

/* The limits every namespace starts with. */
void limits_init(ipc_namespace *ns)
{
	ns->msgmax = 8192;
	ns->msgmnb = 16384;
	ns->msgmni = 32000;
	ns->msg_bytes_total = 0;
	ns->msg_count_total = 0;
	ns->sem_per_set = 32000;
	ns->sem_total = 1024000000;
	ns->sem_ops_per_call = 500;
	ns->sem_sets = 32000;
	ns->sem_in_use = 0;
	ns->shmmax = 0xfeffffff;
	ns->shmall = 0xfeffffff;
	ns->shmmni = 4096;
	ns->shm_rmid_forced = 0;
	ns->shm_pages_in_use = 0;
}

// Takes down the registries in the reverse of the order in which ipc_namespace_copy builds them.
// The structure itself goes last because each earlier step still reads it.
void namespace_free(ipc_namespace *ns)
{
	shm_namespace_exit(ns);
	sem_namespace_exit(ns);
	msg_namespace_exit(ns);
	ipc_namespace_settings_retire(ns);
	dec_ucount(ns->ucounts_ref, UCOUNT_IPC_NAMESPACES);
	user_ns_put(ns->user_ns);
	namespace_common_release(&ns->ns);
	kfree(ns);
}

void free_work_fn(work_item *)
{
	// Takes the whole list in one step. A put that comes later finds free_list empty and schedules
	// the work again, so nothing is stranded.
	unsigned long irq = arch_local_irq_save();
	ipc_namespace *list = free_list;
	free_list = nullptr;
	arch_local_irq_restore(irq);
	// One grace period serves the whole batch, letting RCU readers that still hold a pointer to
	// one of these namespaces finish.
	synchronize_rcu();
	while (list) {
		ipc_namespace *next = list->free_next;
		namespace_free(list);
		list = next;
	}
}

} // namespace

extern "C" {

// The index width and ipc_mni must change together: ipc_mni is 1 << ipc_id_index_bits, so an index
// always fits the low part of an identifier and the sequence takes the bits above.
int ipc_id_index_bits = 15;
int ipc_mni = 32768;
int ipc_min_cyclic_range = 16;

const namespace_operations ipc_ns_ops = {.kind_name = "ipc",
					 .display_name = nullptr,
					 .get_of_task = ns_get,
					 .put_ref = ns_put,
					 .install_in = ns_install,
					 .owner_ns = ns_owner,
					 .parent_ns = nullptr};

// Static and never freed: ipc_namespace_get and ipc_namespace_put leave its count alone.
constinit ipc_namespace init_ipc_ns = {
    .ns = NS_COMMON_INITIAL(0x08000000, ipc_ns_ops, 0xefffffff, 1),
    .user_ns = &init_user_ns,
};

/* The option "ipcmni_extend": 24 index bits from start-up on. */
int ipc_option_mni_extend(char *)
{
	ipc_id_index_bits = 24;
	ipc_mni = 1 << 24;
	ipc_min_cyclic_range = 256;
	pr_info("IPCMNI extended to %d.\n", ipc_mni);
	return 0;
}

int sysv_ipc_ids_init(sysv_ipc_ids *ids)
{
	ids->object_count = 0;
	ids->sequence = 0;
	__init_rwsem(&ids->rwsem, "&ids->rwsem", nullptr);
	idr_init(&ids->index_map);
	ids->highest_index = -1;
	ids->recent_index = -1;
	if (rhashtable_init(&ids->key_table, &key_params))
		return -ENOMEM;
	// Set last, so sysv_ipc_ids_destroy does nothing for a registry whose key table could not be
	// set up, or on a second call.
	ids->tables_ready = true;
	return 0;
}

void sysv_ipc_ids_destroy(sysv_ipc_ids *ids)
{
	if (!ids->tables_ready)
		return;
	idr_destroy(&ids->index_map);
	rhashtable_destroy(&ids->key_table);
	ids->tables_ready = false;
}

ipc_namespace *current_ipc_ns(void)
{
	nsproxy *set = get_current()->nsproxy;
	return set ? set->ipc_ns : &init_ipc_ns;
}

// Returns 0 or -1, not an errno; the callers here turn a failure into -EACCES. The first matching
// class decides, so an owner with fewer rights than the group does not gain the group's.
int sysv_ipc_permission(ipc_namespace *ns, sysv_ipc_perm *perm, int flag)
{
	const cred *c = current_cred();
	int granted = perm->mode;
	if (uid_eq(c->euid, perm->cuid) || uid_eq(c->euid, perm->uid))
		granted >>= 6;
	else if (in_group_p(perm->cgid) || in_group_p(perm->gid))
		granted >>= 3;
	// Folds the three permission digits into one. A flag of 0444 becomes 4; against mode 0640 a
	// group member has 0640 >> 3, whose low digit is 4, and passes, while others have 0 and need
	// CAP_IPC_OWNER.
	int requested = (flag >> 6 | flag >> 3 | flag) & 7;
	if ((requested & ~granted & 7) && !ns_capable(ns->user_ns, CAP_IPC_OWNER))
		return -1;
	return 0;
}

// On success returns the index with perm_lock held, and the caller must unlock; on failure the
// lock is not held. The caller sets ipc_key beforehand and holds off other changes to the
// registry, as sysv_ipc_get does with the rwsem.
int sysv_ipc_enter(sysv_ipc_ids *ids, sysv_ipc_perm *perm, int limit)
{
	refcount_set(&perm->refs, 1);
	if (limit > ipc_mni)
		limit = ipc_mni;
	if (ids->object_count >= limit)
		return -ENOSPC;
	const cred *c = current_cred();
	perm->uid = perm->cuid = c->euid;
	perm->gid = perm->cgid = c->egid;
	perm->removed = false;
	spin_lock_init(&perm->perm_lock);
	/* Locked before it becomes visible: one processor, and the lock holds off preemption. */
	spin_lock(&perm->perm_lock);
	// The cyclic search covers about one and a half times the objects in use, which keeps indexes
	// low yet delays the reuse of a freed one. 100 objects give a range of 150; 4 give 6, raised
	// to ipc_min_cyclic_range.
	int top = ids->object_count * 3 / 2;
	if (top < ipc_min_cyclic_range)
		top = ipc_min_cyclic_range;
	if (top > ipc_mni)
		top = ipc_mni;
	int idx = idr_alloc_cyclic(&ids->index_map, perm, 0, top, GFP_NOWAIT);
	if (idx < 0) {
		perm->removed = true;
		spin_unlock(&perm->perm_lock);
		return idx;
	}
	// An index not above the previous one means the search has wrapped. Moving to a new sequence
	// gives a reused index a different identifier, so stale ones stop matching.
	if (idx <= ids->recent_index) {
		ids->sequence++;
		// Keeps identifiers from turning negative: with 15 index bits the sequence restarts at
		// 65535, with 24 at 127.
		if (ids->sequence >= (INT_MAX_VALUE >> ipc_id_index_bits))
			ids->sequence = 0;
	}
	ids->recent_index = idx;
	perm->sequence = ids->sequence;
	// With 15 index bits, sequence 2 and index 5 give 2 * 32768 + 5 = 65541.
	perm->ipc_id = int((unsigned(perm->sequence) << ipc_id_index_bits) + unsigned(idx));
	// Private objects stay out of the key table, so any number of them can share IPC_PRIVATE.
	if (perm->ipc_key != IPC_PRIVATE) {
		int err = rhashtable_insert_fast(&ids->key_table, &perm->key_link);
		if (err) {
			(void)idr_remove(&ids->index_map, unsigned(idx));
			perm->removed = true;
			spin_unlock(&perm->perm_lock);
			return err;
		}
	}
	ids->object_count++;
	if (idx > ids->highest_index)
		ids->highest_index = idx;
	return idx;
}

// Frees the key for a new object while this one stays reachable by identifier. Since the key
// becomes IPC_PRIVATE, a repeated call does nothing.
void sysv_ipc_forget_key(sysv_ipc_ids *ids, sysv_ipc_perm *perm)
{
	if (perm->ipc_key == IPC_PRIVATE)
		return;
	(void)rhashtable_remove_fast(&ids->key_table, &perm->key_link);
	perm->ipc_key = IPC_PRIVATE;
}

// Neither unlocks the object nor drops a reference; both stay with the caller. The removed mark
// tells those who were waiting for perm_lock that the object has gone.
void sysv_ipc_remove(sysv_ipc_ids *ids, sysv_ipc_perm *perm)
{
	int idx = perm->ipc_id & ((1 << ipc_id_index_bits) - 1);
	void *was = idr_remove(&ids->index_map, unsigned(idx));
	WARN_ON_ONCE(was != perm);
	sysv_ipc_forget_key(ids, perm);
	ids->object_count--;
	perm->removed = true;
	// The search is needed only when the top index goes; its slot is already empty by now.
	if (idx == ids->highest_index)
		ids->highest_index = highest_below(ids, idx);
}

// Ignores the sequence part, so a bare index works as well as a full identifier.
sysv_ipc_perm *sysv_ipc_lookup_index(sysv_ipc_ids *ids, int id)
{
	int idx = id & ((1 << ipc_id_index_bits) - 1);
	auto *p = static_cast<sysv_ipc_perm *>(idr_find(&ids->index_map, unsigned(idx)));
	return p ? p : error_ptr<sysv_ipc_perm>(-EINVAL);
}

sysv_ipc_perm *sysv_ipc_lookup(sysv_ipc_ids *ids, int id)
{
	sysv_ipc_perm *p = sysv_ipc_lookup_index(ids, id);
	if (is_error_ptr(p))
		return p;
	// Rejects an identifier whose slot has been filled again: 65541 fails once index 5 belongs to
	// sequence 3. A negative id shifts to a value above the sequence limit and never matches.
	if (unsigned(id) >> ipc_id_index_bits != p->sequence)
		return error_ptr<sysv_ipc_perm>(-EINVAL);
	return p;
}

// Success returns with perm_lock held and the RCU section closed. The removed mark is not tested
// here, so callers must look at it themselves.
sysv_ipc_perm *sysv_ipc_lock(sysv_ipc_ids *ids, int id, bool by_index)
{
	rcu_read_lock();
	sysv_ipc_perm *p = by_index ? sysv_ipc_lookup_index(ids, id) : sysv_ipc_lookup(ids, id);
	if (!is_error_ptr(p))
		spin_lock(&p->perm_lock);
	rcu_read_unlock();
	return p;
}

sysv_ipc_perm *sysv_ipc_lock_for_stat(ipc_namespace *ns, sysv_ipc_ids *ids, int id, bool by_index,
				      bool read_check)
{
	sysv_ipc_perm *p = sysv_ipc_lock(ids, id, by_index);
	if (is_error_ptr(p))
		return p;
	int err = 0;
	// Permission comes first, so a caller without read access gets -EACCES even for a removed
	// object.
	if (read_check && sysv_ipc_permission(ns, p, 0444))
		err = -EACCES;
	else if (p->removed)
		err = -EIDRM;
	if (!err)
		return p;
	spin_unlock(&p->perm_lock);
	return error_ptr<sysv_ipc_perm>(err);
}

void sysv_ipc_visit(sysv_ipc_ids *ids, void (*visit)(sysv_ipc_perm *perm, void *ctx), void *ctx)
{
	// The count is taken once at the start because visit may remove objects, as
	// sysv_ipc_destroy_all allows; a live count would end the walk early.
	int seen = 0, total = ids->object_count;
	for (int idx = 0; seen < total && idx < ipc_mni; idx++) {
		auto *p = static_cast<sysv_ipc_perm *>(idr_find(&ids->index_map, unsigned(idx)));
		if (!p)
			continue;
		seen++;
		visit(p, ctx);
	}
}

// Returns the object unlocked. Owner, creator or CAP_SYS_ADMIN qualifies; the mode bits play no
// part.
sysv_ipc_perm *sysv_ipc_lookup_for_control(ipc_namespace *ns, sysv_ipc_ids *ids, int id)
{
	sysv_ipc_perm *p = sysv_ipc_lookup(ids, id);
	if (is_error_ptr(p))
		return p;
	const cred *c = current_cred();
	if (uid_eq(c->euid, p->cuid) || uid_eq(c->euid, p->uid) ||
	    ns_capable(ns->user_ns, CAP_SYS_ADMIN))
		return p;
	return error_ptr<sysv_ipc_perm>(-EPERM);
}

int sysv_ipc_get(ipc_namespace *ns, sysv_ipc_ids *ids, const sysv_ipc_get_ops *ops,
		 sysv_ipc_params *params)
{
	// Held across both lookup and creation, so two callers with the same new key cannot both
	// create an object.
	down_write(&ids->rwsem);
	int ret;
	if (params->key == IPC_PRIVATE) {
		ret = ops->create_new(ns, params);
	} else {
		rcu_read_lock();
		auto *p =
		    static_cast<sysv_ipc_perm *>(rhashtable_lookup(&ids->key_table, &params->key));
		rcu_read_unlock();
		if (!p) {
			ret = (params->flags & IPC_CREAT) ? ops->create_new(ns, params) : -ENOENT;
		} else if ((params->flags & IPC_CREAT) && (params->flags & IPC_EXCL)) {
			ret = -EEXIST;
		} else {
			spin_lock(&p->perm_lock);
			// The first failing test sets the result: the kind's own checks, then permission, then
			// the attach check. Only when all pass does the identifier replace the zero.
			ret = ops->extra_checks ? ops->extra_checks(p, params) : 0;
			if (!ret && sysv_ipc_permission(ns, p, params->flags))
				ret = -EACCES;
			if (!ret && ops->attach_check)
				ret = ops->attach_check(p, params->flags);
			if (!ret)
				ret = p->ipc_id;
			spin_unlock(&p->perm_lock);
		}
	}
	up_write(&ids->rwsem);
	return ret;
}

int sysv_ipc_set_perm(const sysv_ipc_set_request *in, sysv_ipc_perm *perm)
{
	user_namespace *ns = current_cred()->user_ns;
	kuid_t uid = make_kuid(ns, in->uid);
	kgid_t gid = make_kgid(ns, in->gid);
	// Both ids are checked before anything is written, so a bad one leaves the object unchanged.
	if (!uid_valid(uid) || !gid_valid(gid))
		return -EINVAL;
	perm->uid = uid;
	perm->gid = gid;
	perm->mode = u16((perm->mode & ~IPC_MODE_BITS) | (in->mode & IPC_MODE_BITS));
	return 0;
}

// Ids are translated into the reader's user namespace; one with no mapping there shows as the
// overflow id instead of failing. The block is cleared first, so what is not set here reads as
// zero.
void sysv_ipc_perm_out(const sysv_ipc_perm *perm, sysv_ipc64_perm_user *out)
{
	user_namespace *ns = current_cred()->user_ns;
	*out = {};
	out->key = perm->ipc_key;
	out->uid = from_kuid_munged(ns, perm->uid);
	out->gid = from_kgid_munged(ns, perm->gid);
	out->cuid = from_kuid_munged(ns, perm->cuid);
	out->cgid = from_kgid_munged(ns, perm->cgid);
	out->mode = perm->mode;
	out->seq = u32(perm->sequence);
}

void sysv_ipc_perm_out_old(const sysv_ipc_perm *perm, sysv_ipc_old_perm_user *out)
{
	sysv_ipc64_perm_user wide;
	// Built from the wide block so that both layouts share one translation; the sequence keeps
	// only its low 16 bits.
	sysv_ipc_perm_out(perm, &wide);
	*out = {wide.key, wide.uid, wide.gid, wide.cuid, wide.cgid, wide.mode, u16(wide.seq), 0};
}

// Fails once the count has reached zero, so an object already handed to call_rcu cannot be
// revived.
bool sysv_ipc_ref_get(sysv_ipc_perm *perm)
{
	return refcount_inc_not_zero(&perm->refs);
}

void sysv_ipc_ref_put(sysv_ipc_perm *perm, rcu_callback_fn free_fn)
{
	if (refcount_dec_and_test(&perm->refs))
		call_rcu(&perm->rcu, free_fn);
}

void sysv_ipc_destroy_all(ipc_namespace *ns, sysv_ipc_ids *ids,
			  void (*destroy)(ipc_namespace *, sysv_ipc_perm *))
{
	struct destroy_request {
		ipc_namespace *ns;
		void (*destroy)(ipc_namespace *, sysv_ipc_perm *);
	} req = {ns, destroy};
	down_write(&ids->rwsem);
	sysv_ipc_visit(
	    ids,
	    [](sysv_ipc_perm *p, void *ctx) {
		    auto *r = static_cast<destroy_request *>(ctx);
		    // Locked here for the callback, which has to release it; the walk never unlocks.
		    spin_lock(&p->perm_lock);
		    r->destroy(r->ns, p);
	    },
	    &req);
	up_write(&ids->rwsem);
}

// An empty registry reports 0, not the -1 held in highest_index.
int sysv_ipc_highest_index(const sysv_ipc_ids *ids)
{
	if (!ids->object_count)
		return 0;
	if (ids->object_count == ipc_mni)
		return ipc_mni - 1;
	return ids->highest_index;
}

ipc_namespace *ipc_namespace_get(ipc_namespace *ns)
{
	if (ns != &init_ipc_ns)
		refcount_inc(&ns->ns.ref_count);
	return ns;
}

void ipc_namespace_put(ipc_namespace *ns)
{
	if (!ns || ns == &init_ipc_ns || !refcount_dec_and_test(&ns->ns.ref_count))
		return;
	// Taken out of the tree before it is queued, so it can no longer be found there while it waits
	// to be freed.
	ns_tree_unlink(&ns->ns);
	unsigned long irq = arch_local_irq_save();
	// Only the put that finds the list empty schedules the work; later ones join the batch already
	// on its way.
	bool first = !free_list;
	ns->free_next = free_list;
	free_list = ns;
	if (!free_work_ready) {
		work_init(&free_work, free_work_fn);
		free_work_ready = true;
	}
	arch_local_irq_restore(irq);
	if (first)
		(void)schedule_work(&free_work);
}

ipc_namespace *ipc_namespace_copy(u64 flags, user_namespace *user_ns, ipc_namespace *old)
{
	if (!(flags & 0x08000000))
		return ipc_namespace_get(old);
	ucounts *uc;
	for (;;) {
		uc = inc_ucount(user_ns, current_cred()->euid, UCOUNT_IPC_NAMESPACES);
		if (uc)
			break;
		// Namespaces waiting to be freed still count against the user's limit. While some are
		// queued, flush the work and try again; with none left, the limit is really reached.
		if (!load_once(free_list))
			return error_ptr<ipc_namespace>(-ENOSPC);
		(void)flush_work(&free_work);
	}
	auto *ns = static_cast<ipc_namespace *>(kzalloc(sizeof(ipc_namespace), GFP_KERNEL_ACCOUNT));
	int err = ns ? namespace_common_setup(&ns->ns, 0x08000000, &ipc_ns_ops, 0) : -ENOMEM;
	if (err) {
		kfree(ns);
		dec_ucount(uc, UCOUNT_IPC_NAMESPACES);
		return error_ptr<ipc_namespace>(err);
	}
	ns->user_ns = user_ns_get(user_ns);
	ns->ucounts_ref = uc;
	// From here err runs through a chain: each block starts only if the one before succeeded, and
	// a failing one undoes the registries already built. The common cleanup below then releases
	// the rest.
	err = ipc_namespace_settings_register(ns);
	if (!err) {
		limits_init(ns);
		err = msg_namespace_init(ns);
	}
	if (!err) {
		err = sem_namespace_init(ns);
		if (err)
			msg_namespace_exit(ns);
	}
	if (!err) {
		err = shm_namespace_init(ns);
		if (err) {
			sem_namespace_exit(ns);
			msg_namespace_exit(ns);
		}
	}
	if (err) {
		ipc_namespace_settings_retire(ns);
		user_ns_put(ns->user_ns);
		namespace_common_release(&ns->ns);
		kfree(ns);
		dec_ucount(uc, UCOUNT_IPC_NAMESPACES);
		return error_ptr<ipc_namespace>(err);
	}
	// Linked last, so that a lookup through the tree finds only a fully built namespace.
	ns_tree_link(&ns->ns);
	return ns;
}

/* Start-up, first part: the initial namespace's limits and its shared-memory registry. */
static int ipc_init(void)
{
	limits_init(&init_ipc_ns);
	if (shm_namespace_init(&init_ipc_ns))
		panic("ipc: shared-memory registry of the initial namespace");
	return 0;
}
pure_initcall(ipc_init);

/*
 * Second part, at the device level: the "sysvipc" directory, the initial
 * namespace's semaphore and message registries, the three listings, and
 * the initial namespace's settings.
 */
static int ipc_device_init(void)
{
	// Without the directory only the listings are skipped. The registries are still required and
	// their failure panics, whereas failed settings below give just a warning and -ENOMEM.
	proc_dir_entry *dir = proc_mkdir("sysvipc", nullptr);
	if (sem_namespace_init(&init_ipc_ns))
		panic("ipc: semaphore registry of the initial namespace");
	if (dir)
		sysvipc_listing_register(dir, IPC_SEM_IDS);
	if (msg_namespace_init(&init_ipc_ns))
		panic("ipc: message registry of the initial namespace");
	if (dir) {
		sysvipc_listing_register(dir, IPC_MSG_IDS);
		sysvipc_listing_register(dir, IPC_SHM_IDS);
	}
	if (ipc_namespace_settings_register(&init_ipc_ns)) {
		pr_warn("ipc sysctl registration failed\n");
		return -ENOMEM;
	}
	return 0;
}
device_initcall(ipc_device_init);

} // extern "C"
