/*
 * Pid namespaces: the nesting of process numbering. A child namespace
 * numbers its processes from 1, and every process in it also has a number
 * in each ancestor. The first process made in a namespace is its reaper.
 *
 * Pid records of a level come from that level's cache. Each namespace
 * keeps its own "pid_max" setting in a set of its own.
 */
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/mutex.h>
#include <norva/pid.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/task_create.h>
#include <norva/ucount.h>

#include <asm/current.h>

namespace
{

// Creates, counts, nests and tears down pid namespaces, and keeps one record cache per nesting
// level. A new namespace holds a reference to its parent and a charge against a per-user limit.
// The last put only queues work, which unlinks the namespace, may go on to its ancestors, and
// leaves the memory to an RCU callback. The operation tables connect this to the generic namespace
// code, one for a task's own namespace and one for that of its future children. Initial namespaces
// are never counted or freed.
constexpr int UCOUNT_PID_NAMESPACES = 1;

/* Slot L holds the cache of level L; made once, never destroyed. */
kmem_cache *pid_level_caches[PID_NS_LEVEL_MAX + 1];
// Eight bytes hold "pid_", up to three digits and the closing zero.
char pid_level_cache_names[PID_NS_LEVEL_MAX + 1][8];
DEFINE_MUTEX(pid_level_caches_lock);

bool is_initial(const pid_namespace *ns)
{
	return ns->ns.unique_id <= NS_LAST_INITIAL_ID;
}

pid_namespace *pid_ns_of(namespace_common *ns)
{
	return record_of(ns, pid_namespace, ns);
}

void pid_ns_free_rcu(rcu_callback *head)
{
	pid_namespace *ns = record_of(head, pid_namespace, rcu);
	// The charge is returned together with the memory, so a namespace still waiting for its grace
	// period counts against the limit.
	dec_ucount(ns->ucounts_ref, UCOUNT_PID_NAMESPACES);
	kfree(ns);
}

/* The last reference went: unlink the namespace and free it, then drop its parent. */
void pid_ns_free_work(work_item *w)
{
	pid_namespace *ns = record_of(w, pid_namespace, free_work);
	while (ns && !is_initial(ns)) {
		// Read before call_rcu, after which the namespace may be gone.
		pid_namespace *parent = ns->parent;
		ns_tree_unlink(&ns->ns);
		pid_ns_settings_unregister(ns);
		namespace_common_release(&ns->ns);
		idr_destroy(&ns->numbers);
		call_rcu(&ns->rcu, pid_ns_free_rcu);
		// The freed child's reference to its parent is dropped here. If it was the last, the loop
		// frees the parent too, so a chain of abandoned levels goes in one run without recursion.
		if (!parent || is_initial(parent) || !refcount_dec_and_test(&parent->ns.ref_count))
			break;
		ns = parent;
	}
}

namespace_common *pid_ns_op_get(task_struct *t)
{
	pid_namespace *ns = task_active_pid_ns(t);
	return ns ? &pid_ns_get(ns)->ns : nullptr;
}

void pid_ns_op_put(namespace_common *ns)
{
	put_pid_ns(pid_ns_of(ns));
}

user_namespace *pid_ns_op_owner(namespace_common *ns)
{
	return pid_ns_of(ns)->user_ns;
}

int pid_ns_op_install(namespace_set_request *req, namespace_common *ns)
{
	return pid_ns_install(req, ns);
}

namespace_common *pid_ns_op_parent(namespace_common *ns)
{
	pid_namespace *parent = pid_ns_parent_get(pid_ns_of(ns));
	return is_error_ptr(parent) ? error_ptr<namespace_common>(int(ptr_error(parent)))
				    : &parent->ns;
}

/* The pid namespace the task's future children get their numbers in. */
namespace_common *pid_for_children_get(task_struct *t)
{
	pid_namespace *ns = task_nsproxy(t)->pid_ns_for_children;
	return ns ? &pid_ns_get(ns)->ns : nullptr;
}

} // namespace

extern "C" {

constexpr namespace_operations pid_ns_ops = {.kind_name = "pid",
					     .display_name = nullptr,
					     .get_of_task = pid_ns_op_get,
					     .put_ref = pid_ns_op_put,
					     .install_in = pid_ns_op_install,
					     .owner_ns = pid_ns_op_owner,
					     .parent_ns = pid_ns_op_parent};
// Differs from the table above in its names and in where a task's namespace is read: from the set
// used for children, not from the task's own pid.
constexpr namespace_operations pid_for_children_ns_ops = {.kind_name = "pid_for_children",
							  .display_name = "pid",
							  .get_of_task = pid_for_children_get,
							  .put_ref = pid_ns_op_put,
							  .install_in = pid_ns_op_install,
							  .owner_ns = pid_ns_op_owner,
							  .parent_ns = pid_ns_op_parent};

pid_namespace *pid_ns_parent_get(pid_namespace *ns)
{
	pid_namespace *mine = task_active_pid_ns(get_current());
	/* Only ancestors at or below the caller's own namespace. */
	if (!ns->parent || ns == mine || !pid_ns_is_descendant(ns->parent, mine))
		return error_ptr<pid_namespace>(-EPERM);
	return pid_ns_get(ns->parent);
}

kmem_cache *pid_level_cache(unsigned level)
{
	if (level > PID_NS_LEVEL_MAX)
		return nullptr;
	kmem_cache *cache = load_once(pid_level_caches[level]);
	if (cache)
		return cache;
	mutex_lock(&pid_level_caches_lock);
	// Looked at again under the mutex, since another caller may have made the cache after the
	// unlocked read.
	cache = pid_level_caches[level];
	if (!cache) {
		char *name = pid_level_cache_names[level];
		if (level)
			snprintf(name, sizeof(pid_level_cache_names[0]), "pid_%u", level + 1);
		else
			memcpy(name, "pid", sizeof("pid"));
		cache_create_args args{};
		// The numbers follow the record in memory, one per level from 0, so level 1 needs room for
		// two. That count is also in the name, "pid_2".
		cache = __kmem_cache_create_args(
		    name, sizeof(pid) + (level + 1) * sizeof(pid_number), &args, SLABF_HWALIGN);
		// A failed creation stores null, so a later call tries again.
		store_once(pid_level_caches[level], cache);
	}
	mutex_unlock(&pid_level_caches_lock);
	return cache;
}

pid_namespace *pid_ns_get(pid_namespace *ns)
{
	if (ns && !is_initial(ns))
		refcount_inc(&ns->ns.ref_count);
	return ns;
}

void put_pid_ns(pid_namespace *ns)
{
	if (!ns || is_initial(ns) || !refcount_dec_and_test(&ns->ns.ref_count))
		return;
	// Puts can come from an RCU callback such as pid_free_rcu, so the teardown itself is left to a
	// work item.
	schedule_work(&ns->free_work);
}

// Without CL_NEWPID this only takes another reference to the old namespace. Otherwise the result
// starts with no reaper, so its first pid must be number 1.
pid_namespace *pid_ns_copy(u64 flags, user_namespace *user_ns, pid_namespace *old)
{
	if (!(flags & CL_NEWPID))
		return pid_ns_get(old);
	/* Only the initial user namespace exists: it contains every other. */
	if (old != task_active_pid_ns(get_current()))
		return error_ptr<pid_namespace>(-EINVAL);
	unsigned level = old->level + 1;
	if (level > PID_NS_LEVEL_MAX)
		return error_ptr<pid_namespace>(-ENOSPC);
	ucounts *uc = inc_ucount(user_ns, current_cred()->euid, UCOUNT_PID_NAMESPACES);
	if (!uc)
		return error_ptr<pid_namespace>(-ENOSPC);
	auto *ns = static_cast<pid_namespace *>(kzalloc(sizeof(pid_namespace), GFP_KERNEL));
	int err = -ENOMEM;
	// The error stays -ENOMEM if either the memory or the cache is missing. The kfree below
	// accepts null.
	if (ns && (ns->pid_cache = pid_level_cache(level)))
		err = namespace_common_setup(&ns->ns, u32(CL_NEWPID), &pid_ns_ops, 0);
	if (err) {
		kfree(ns);
		dec_ucount(uc, UCOUNT_PID_NAMESPACES);
		return error_ptr<pid_namespace>(err);
	}
	idr_init(&ns->numbers);
	ns->pid_max = PID_LIMIT_MAX;
	err = pid_ns_settings_register(ns);
	if (err) {
		namespace_common_release(&ns->ns);
		kfree(ns);
		dec_ucount(uc, UCOUNT_PID_NAMESPACES);
		return error_ptr<pid_namespace>(err);
	}
	ns->level = level;
	// The parent is referenced only after the last step that can fail, so the error paths need not
	// put it.
	ns->parent = pid_ns_get(old);
	ns->user_ns = user_ns;
	ns->ucounts_ref = uc;
	ns->pid_alloc_word = pidns_accepting;
	work_init(&ns->free_work, pid_ns_free_work);
	// Takes the highest value among all ancestors: scopes 0, 2 and 1 give 2.
	for (pid_namespace *a = old; a; a = a->parent)
		if (a->memfd_noexec_scope > ns->memfd_noexec_scope)
			ns->memfd_noexec_scope = a->memfd_noexec_scope;
	// Linked last, when the fields above are filled in.
	ns_tree_link(&ns->ns);
	return ns;
}

bool pid_ns_is_descendant(pid_namespace *ns, pid_namespace *ancestor)
{
	// A namespace counts as its own descendant. After the walk both are at the same level, so one
	// pointer comparison decides.
	if (ns->level < ancestor->level)
		return false;
	while (ns->level > ancestor->level)
		ns = ns->parent;
	return ns == ancestor;
}

int pid_ns_install(namespace_set_request *req, namespace_common *common)
{
	TRY(ns_install_check(req, common));
	pid_namespace *ns = pid_ns_of(common);
	pid_namespace *active = task_active_pid_ns(get_current());
	// A caller may only choose its own namespace or one below it. Its own numbers stay as they
	// are; only later children are placed there.
	if (!active || !pid_ns_is_descendant(ns, active))
		return -EINVAL;
	put_pid_ns(req->set->pid_ns_for_children);
	req->set->pid_ns_for_children = pid_ns_get(ns);
	return 0;
}

} // extern "C"
