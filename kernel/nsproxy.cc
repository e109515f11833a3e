/*
 * Namespace sets (norva/nsproxy.h): their creation for new tasks and
 * unsharing, the switch of a task's set, entering the namespaces of
 * another process through its pid handle (call 350) and the listing of
 * namespace ids (call 470).
 *
 * The initial UTS namespace carries its common part here rather than in
 * its record; a new UTS namespace is a copy of the caller's strings and a
 * new network namespace a bare record. The id trees (one per kind,
 * one of every namespace, one per owning user namespace) change under one
 * sequence count with preemption off; readers retry while it moves.
 */
#include <norva/capability.h>
#include <norva/cgroup.h>
#include <norva/cred.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fdtable.h>
#include <norva/file.h>
#include <norva/kernel.h>
#include <norva/mnt_namespace.h>
#include <norva/mutex.h>
#include <norva/net_namespace.h>
#include <norva/ipc.h>
#include <norva/nsfs.h>
#include <norva/nsproxy.h>
#include <norva/pid.h>
#include <norva/pidfs.h>
#include <norva/sched.h>
#include <norva/seqcount.h>
#include <norva/sprintf.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/task_create.h>
#include <norva/task_fs.h>
#include <norva/time_namespace.h>
#include <norva/timekeeping.h>
#include <norva/ucount.h>
#include <norva/user_copy.h>
#include <norva/uts_namespace.h>
#include <norva/workqueue.h>

#include <asm/current.h>
#include <asm/irqflags.h>

namespace
{

constexpr u32 NS_KIND_MNT = 0x00020000;
constexpr u32 NS_KIND_UTS = 0x04000000;
constexpr u32 NS_KIND_IPC = 0x08000000;
constexpr u32 NS_KIND_USER = 0x10000000;
constexpr u32 NS_KIND_PID = 0x20000000;
constexpr u32 NS_KIND_NET = 0x40000000;
constexpr u32 NS_KIND_CGROUP = 0x02000000;
constexpr u32 NS_KIND_TIME = 0x00000080;
constexpr u32 UNSHARE_NEWNS_ROOT_ONLY = 0x00100000;
constexpr u32 UCOUNT_UTS_NAMESPACES = 2;
constexpr u32 UCOUNT_CGROUP_NAMESPACES = 6;
constexpr unsigned long LIST_COUNT_MAX = 1000000;
constexpr u32 LIST_REQUEST_SIZE_MAX = 4096;
constexpr u64 LIST_OWN_USER_NS = ~0ull;
/* Inode numbers of the namespace files of new namespaces (the namespace file system's range). */
constexpr u32 NS_INUM_FIRST = 0xf0000000;

kmem_cache *nsproxy_cache;
seqcount ns_tree_seq;
u64 ns_last_id = 9;
constexpr u32 NS_KINDS[] = {NS_KIND_MNT, NS_KIND_UTS,    NS_KIND_IPC, NS_KIND_USER,
			    NS_KIND_PID, NS_KIND_CGROUP, NS_KIND_NET, NS_KIND_TIME};
ns_tree ns_kind_trees[ARRAY_SIZE(NS_KINDS)];
ns_tree ns_global_tree;

/* Where each tree's node lies in the common part. */
constexpr size_t KIND_NODE = __builtin_offsetof(namespace_common, kind_node);
constexpr size_t GLOBAL_NODE = __builtin_offsetof(namespace_common, global_node);
constexpr size_t OWNER_NODE = __builtin_offsetof(namespace_common, owner_node);

ns_tree_node *tree_node(namespace_common *ns, size_t off)
{
	return reinterpret_cast<ns_tree_node *>(reinterpret_cast<char *>(ns) + off);
}

namespace_common *tree_ns(const rbtree_node *n, size_t off)
{
	return reinterpret_cast<namespace_common *>(
	    const_cast<char *>(reinterpret_cast<const char *>(n)) - off);
}

ns_tree *kind_tree(u32 kind)
{
	for (unsigned i = 0; i < ARRAY_SIZE(NS_KINDS); i++)
		if (NS_KINDS[i] == kind)
			return &ns_kind_trees[i];
	return nullptr;
}

ns_tree *owner_tree(namespace_common *ns)
{
	user_namespace *owner = ns->kind_ops->owner_ns(ns);
	return owner ? &owner->owned_namespaces : nullptr;
}

void tree_insert(ns_tree *t, namespace_common *ns, size_t off)
{
	ns_tree_node *me = tree_node(ns, off);
	rbtree_node **link = &t->root.node, *parent = nullptr;
	while (*link) {
		parent = *link;
		link = ns->unique_id < tree_ns(parent, off)->unique_id ? &parent->left
								       : &parent->right;
	}
	rb_link_node(&me->node, parent, link);
	rb_insert_color(&me->node, &t->root);
	rbtree_node *prev = rb_prev(&me->node);
	list_add(&me->link, prev ? &record_of(prev, ns_tree_node, node)->link : &t->list);
}

void tree_remove(ns_tree *t, namespace_common *ns, size_t off)
{
	ns_tree_node *me = tree_node(ns, off);
	if (!t || RB_EMPTY_NODE(&me->node))
		return;
	rb_erase(&me->node, &t->root);
	RB_CLEAR_NODE(&me->node);
	list_del_init(&me->link);
}

/* The namespace with an id above id (exactly id when exact), the lowest such; or none. */
namespace_common *tree_search(const ns_tree *t, u64 id, size_t off, bool exact)
{
	namespace_common *best = nullptr;
	for (const rbtree_node *n = t->root.node; n;) {
		namespace_common *ns = tree_ns(n, off);
		if (exact && ns->unique_id == id)
			return ns;
		if (ns->unique_id > id) {
			best = ns;
			n = n->left;
		} else {
			n = n->right;
		}
	}
	return exact ? nullptr : best;
}

/* tree_search as a reader with preemption off: retried while a writer changes the trees. */
namespace_common *tree_search_stable(const ns_tree *t, u64 id, size_t off, bool exact)
{
	namespace_common *ns;
	u32 seq;
	do {
		seq = seqcount_read_begin(&ns_tree_seq);
		ns = tree_search(t, id, off, exact);
	} while (seqcount_read_retry(&ns_tree_seq, seq));
	return ns;
}

namespace_common *tree_read(const ns_tree *t, u64 id, size_t off, bool exact)
{
	preempt_disable();
	namespace_common *ns = tree_search_stable(t, id, off, exact);
	preempt_enable();
	return ns;
}

void trees_write_begin(void)
{
	preempt_disable();
	seqcount_write_begin(&ns_tree_seq);
}

void trees_write_end(void)
{
	seqcount_write_end(&ns_tree_seq);
	preempt_enable();
}
u32 ns_inum_next = NS_INUM_FIRST;

bool is_initial(const namespace_common *ns)
{
	return ns->unique_id <= NS_LAST_INITIAL_ID;
}

/* A user namespace is owned by its parent; the initial one by none. */
user_namespace *user_owner(namespace_common *ns)
{
	return record_of(ns, user_namespace, ns)->parent;
}

user_namespace *net_owner(namespace_common *ns)
{
	return record_of(ns, net_namespace, ns)->user_ns;
}

void put_user(namespace_common *ns)
{
	user_ns_put(record_of(ns, user_namespace, ns));
}

/* The parent of a user namespace below the caller's own, with a reference. */
namespace_common *user_parent(namespace_common *ns)
{
	user_namespace *u = record_of(ns, user_namespace, ns);
	if (!u->parent || u == current_cred()->user_ns)
		return error_ptr<namespace_common>(-EPERM);
	return &user_ns_get(u->parent)->ns;
}

namespace_common *get_uts(task_struct *t);
namespace_common *get_user(task_struct *t);
user_namespace *user_owner(namespace_common *ns);
user_namespace *net_owner(namespace_common *ns);
void put_user(namespace_common *ns);
namespace_common *get_cgroup(task_struct *t);
namespace_common *get_net(task_struct *t);
int install_uts(namespace_set_request *req, namespace_common *ns);
int install_user(namespace_set_request *req, namespace_common *ns);
int install_cgroup(namespace_set_request *req, namespace_common *ns);
int install_net(namespace_set_request *req, namespace_common *ns);
void put_uts(namespace_common *ns);
user_namespace *uts_owner(namespace_common *ns);
void put_cgroup(namespace_common *ns);
user_namespace *cgroup_owner(namespace_common *ns);
void put_net(namespace_common *ns);

constexpr namespace_operations uts_ops = {.kind_name = "uts",
					  .display_name = nullptr,
					  .get_of_task = get_uts,
					  .put_ref = put_uts,
					  .install_in = install_uts,
					  .owner_ns = uts_owner,
					  .parent_ns = nullptr};
constexpr namespace_operations cgroup_ops = {.kind_name = "cgroup",
					     .display_name = nullptr,
					     .get_of_task = get_cgroup,
					     .put_ref = put_cgroup,
					     .install_in = install_cgroup,
					     .owner_ns = cgroup_owner,
					     .parent_ns = nullptr};
/* The common parts of the initial records that keep none of their own yet. */
constinit namespace_common initial_uts_common =
    NS_COMMON_INITIAL(NS_KIND_UTS, uts_ops, 0xeffffffe, 2);

/* A UTS namespace of its own: the common part beside a copy of the strings. */
/* A cgroup namespace other than the initial one: its owner, count and root set. */
struct cgroup_ns_record {
	cgroup_namespace cg;
	user_namespace *user_ns; /* owning, referenced */
	ucounts *ucounts_ref;
	cgroup_membership_set *root_set; /* referenced */
};

struct uts_ns_record {
	namespace_common ns;
	user_namespace *user_ns; /* owning, referenced */
	ucounts *ucounts_ref;
	uts_namespace uts;
};

namespace_common *uts_common(uts_namespace *uts)
{
	if (uts == &init_uts_ns)
		return &initial_uts_common;
	return &record_of(uts, uts_ns_record, uts)->ns;
}

uts_namespace *uts_of(namespace_common *ns)
{
	if (ns == &initial_uts_common)
		return &init_uts_ns;
	return &record_of(ns, uts_ns_record, ns)->uts;
}

void common_get(namespace_common *ns)
{
	if (!is_initial(ns))
		refcount_inc(&ns->ref_count);
}

namespace_common *get_uts(task_struct *t)
{
	namespace_common *ns = uts_common(task_nsproxy(t)->uts_ns);
	common_get(ns);
	return ns;
}
namespace_common *get_user(task_struct *t)
{
	return &user_ns_get(t->cred->user_ns)->ns;
}
namespace_common *get_cgroup(task_struct *t)
{
	namespace_common *ns = &task_nsproxy(t)->cgroup_ns->ns;
	common_get(ns);
	return ns;
}

void put_cgroup(namespace_common *ns)
{
	if (is_initial(ns) || !refcount_dec_and_test(&ns->ref_count))
		return;
	cgroup_ns_record *r = record_of(ns, cgroup_ns_record, cg.ns);
	ns_tree_unlink(ns);
	cgroup_namespace_set_put(r->root_set);
	dec_ucount(r->ucounts_ref, UCOUNT_CGROUP_NAMESPACES);
	user_ns_put(r->user_ns);
	namespace_common_release(ns);
	kfree(r);
}

user_namespace *cgroup_owner(namespace_common *ns)
{
	return is_initial(ns) ? &init_user_ns : record_of(ns, cgroup_ns_record, cg.ns)->user_ns;
}

/* A new cgroup namespace rooted at the caller's cgroups, or old with a reference. */
cgroup_namespace *cgroup_namespace_copy(u64 flags, user_namespace *user_ns, cgroup_namespace *old)
{
	BUG_ON(!old);
	if (!(flags & NS_KIND_CGROUP)) {
		common_get(&old->ns);
		return old;
	}
	if (!ns_capable(user_ns, CAP_SYS_ADMIN))
		return error_ptr<cgroup_namespace>(-EPERM);
	ucounts *uc = inc_ucount(user_ns, current_cred()->euid, UCOUNT_CGROUP_NAMESPACES);
	if (!uc)
		return error_ptr<cgroup_namespace>(-ENOSPC);
	cgroup_membership_set *root = cgroup_namespace_set_of_current();
	auto *r = static_cast<cgroup_ns_record *>(kzalloc(sizeof(cgroup_ns_record), GFP_KERNEL));
	int err = r ? namespace_common_setup(&r->cg.ns, NS_KIND_CGROUP, &cgroup_ops, 0) : -ENOMEM;
	if (err) {
		kfree(r);
		cgroup_namespace_set_put(root);
		dec_ucount(uc, UCOUNT_CGROUP_NAMESPACES);
		return error_ptr<cgroup_namespace>(err);
	}
	r->user_ns = user_ns_get(user_ns);
	r->ucounts_ref = uc;
	r->root_set = root;
	ns_tree_link(&r->cg.ns);
	return &r->cg;
}
namespace_common *get_net(task_struct *t)
{
	namespace_common *ns = &task_nsproxy(t)->net_ns->ns;
	common_get(ns);
	return ns;
}

void put_uts(namespace_common *ns)
{
	if (is_initial(ns) || !refcount_dec_and_test(&ns->ref_count))
		return;
	uts_ns_record *r = record_of(ns, uts_ns_record, ns);
	ns_tree_unlink(ns);
	dec_ucount(r->ucounts_ref, UCOUNT_UTS_NAMESPACES);
	user_ns_put(r->user_ns);
	namespace_common_release(ns);
	kfree(r);
}

user_namespace *uts_owner(namespace_common *ns)
{
	return is_initial(ns) ? &init_user_ns : record_of(ns, uts_ns_record, ns)->user_ns;
}

void put_net(namespace_common *ns)
{
	net_namespace_put(record_of(ns, net_namespace, ns));
}

int install_uts(namespace_set_request *req, namespace_common *ns)
{
	TRY(ns_install_check(req, ns));
	common_get(ns);
	put_uts(uts_common(req->set->uts_ns));
	req->set->uts_ns = uts_of(ns);
	return 0;
}
int install_user(namespace_set_request *req, namespace_common *ns)
{
	return user_ns_install(req, ns);
}
int install_cgroup(namespace_set_request *req, namespace_common *ns)
{
	TRY(ns_install_check(req, ns));
	if (&req->set->cgroup_ns->ns == ns)
		return 0;
	common_get(ns);
	put_cgroup(&req->set->cgroup_ns->ns);
	req->set->cgroup_ns = record_of(ns, cgroup_namespace, ns);
	return 0;
}
int install_net(namespace_set_request *req, namespace_common *ns)
{
	TRY(ns_install_check(req, ns));
	common_get(ns);
	net_namespace_put(req->set->net_ns);
	req->set->net_ns = record_of(ns, net_namespace, ns);
	return 0;
}

/* The namespaces of a set, the pid and time namespaces for children included. */
template <typename Fn>
void for_each_member(nsproxy *set, Fn fn)
{
	fn(uts_common(set->uts_ns));
	fn(set->mnt_ns ? &set->mnt_ns->ns : nullptr);
	fn(&set->ipc_ns->ns);
	fn(&set->pid_ns_for_children->ns);
	fn(&set->net_ns->ns);
	fn(&set->time_ns->ns);
	fn(&set->time_ns_for_children->ns);
	fn(&set->cgroup_ns->ns);
}

nsproxy *set_alloc(void)
{
	auto *set = static_cast<nsproxy *>(kmem_cache_zalloc(nsproxy_cache, GFP_KERNEL));
	if (set)
		refcount_set(&set->count, 1);
	return set;
}

/* A set's references on both time-namespace links. */
void time_links_get(nsproxy *set)
{
	(void)time_ns_get(set->time_ns);
	(void)time_ns_get(set->time_ns_for_children);
}

void set_free(nsproxy *set)
{
	mnt_namespace_put(set->mnt_ns);
	put_uts(uts_common(set->uts_ns));
	ipc_namespace_put(set->ipc_ns);
	put_pid_ns(set->pid_ns_for_children);
	net_namespace_put(set->net_ns);
	time_ns_put(set->time_ns);
	time_ns_put(set->time_ns_for_children);
	put_cgroup(&set->cgroup_ns->ns);
	kmem_cache_free(nsproxy_cache, set);
}

/* A copy of the caller's UTS strings in a namespace of its own. */
uts_namespace *uts_namespace_copy(u64 flags, user_namespace *user_ns,
				  uts_namespace *old) NO_THREAD_SAFETY_ANALYSIS
{
	namespace_common *common = uts_common(old);
	if (!(flags & NS_KIND_UTS)) {
		common_get(common);
		return old;
	}
	ucounts *uc = inc_ucount(user_ns, current_cred()->euid, UCOUNT_UTS_NAMESPACES);
	if (!uc)
		return error_ptr<uts_namespace>(-ENOSPC);
	auto *r = static_cast<uts_ns_record *>(kzalloc(sizeof(uts_ns_record), GFP_KERNEL));
	int err = r ? namespace_common_setup(&r->ns, NS_KIND_UTS, &uts_ops, 0) : -ENOMEM;
	if (err) {
		kfree(r);
		dec_ucount(uc, UCOUNT_UTS_NAMESPACES);
		return error_ptr<uts_namespace>(err);
	}
	r->user_ns = user_ns_get(user_ns);
	r->ucounts_ref = uc;
	__init_rwsem(&r->uts.sem, "&uts->sem", nullptr);
	down_read(&old->sem);
	memcpy(&r->uts.name, &old->name, sizeof(r->uts.name));
	up_read(&old->sem);
	ns_tree_link(&r->ns);
	return &r->uts;
}

/* The task that fd's pid handle names, with a reference; or an error pointer. */
task_struct *pidfd_task(file *f)
{
	pid *p = pidfs_file_to_pid(f);
	if (is_error_ptr(p))
		return error_ptr<task_struct>(-EINVAL);
	task_struct *t = pid_get_task_ref(p, PIDTYPE_PID);
	return t ? t : error_ptr<task_struct>(-ESRCH);
}

/* The namespaces of kinds in flags, taken from target's set into the request's. */
int install_from_task(namespace_set_request *req, task_struct *target, u32 flags)
{
	const u32 order[] = {NS_KIND_USER, NS_KIND_MNT,    NS_KIND_UTS, NS_KIND_IPC,
			     NS_KIND_PID,  NS_KIND_CGROUP, NS_KIND_NET, NS_KIND_TIME};
	const namespace_operations *ops[] = {&user_ns_ops,     &mnt_ns_operations, &uts_ops,
					     &ipc_ns_ops,      &pid_ns_ops,        &cgroup_ops,
					     &net_ns_kind_ops, &time_ns_ops};
	for (unsigned i = 0; i < ARRAY_SIZE(order); i++) {
		if (!(flags & order[i]))
			continue;
		namespace_common *ns = ops[i]->get_of_task(target);
		int err = ops[i]->install_in(req, ns);
		ops[i]->put_ref(ns);
		if (err)
			return err;
	}
	return 0;
}

/* The listing's visibility rule for a caller that may not see all: its own namespaces. */
bool caller_sees(namespace_common *ns)
{
	if (ns_caller_sees_all())
		return true;
	namespace_common *own = ns->kind_ops->get_of_task(get_current());
	bool same = own == ns;
	ns->kind_ops->put_ref(own);
	return same;
}

} // namespace

extern "C" {

constexpr namespace_operations user_ns_ops = {.kind_name = "user",
					      .display_name = nullptr,
					      .get_of_task = get_user,
					      .put_ref = put_user,
					      .install_in = install_user,
					      .owner_ns = user_owner,
					      .parent_ns = user_parent};

const namespace_operations net_ns_kind_ops = {.kind_name = "net",
					      .display_name = nullptr,
					      .get_of_task = get_net,
					      .put_ref = put_net,
					      .install_in = install_net,
					      .owner_ns = net_owner,
					      .parent_ns = nullptr};
constinit cgroup_namespace init_cgroup_ns = {
    NS_COMMON_INITIAL(NS_KIND_CGROUP, cgroup_ops, 0xeffffffb, 5)};

constinit nsproxy init_nsproxy = {
    .count = REFCOUNT_INIT(1),
    .uts_ns = &init_uts_ns,
    .ipc_ns = &init_ipc_ns,
    .mnt_ns = &init_mnt_ns,
    .pid_ns_for_children = &init_pid_ns,
    .net_ns = &init_net,
    .time_ns = &initial_time_ns,
    .time_ns_for_children = &initial_time_ns,
    .cgroup_ns = &init_cgroup_ns,
};

void nsproxy_boot_init(void)
{
	cache_create_args args{};
	args.align = 4;
	nsproxy_cache = __kmem_cache_create_args("nsproxy", sizeof(nsproxy), &args, SLABF_PANIC);
	namespace_common *initial[] = {&init_cgroup_ns.ns, &initial_uts_common, &init_user_ns.ns,
				       &init_pid_ns.ns,    &init_ipc_ns.ns,     &initial_time_ns.ns,
				       &init_net.ns,       &init_mnt_ns.ns};
	static bool linked;
	if (linked)
		return;
	linked = true;
	for (ns_tree &t : ns_kind_trees)
		t = NS_TREE_INIT(t);
	ns_global_tree = NS_TREE_INIT(ns_global_tree);
	for (namespace_common *ns : initial)
		ns_tree_link(ns);
}

int ns_install_check(namespace_set_request *req, namespace_common *ns)
{
	user_namespace *mine = req->new_cred ? req->new_cred->user_ns : current_cred()->user_ns;
	if (!ns_capable(ns->kind_ops->owner_ns(ns), CAP_SYS_ADMIN) ||
	    !ns_capable(mine, CAP_SYS_ADMIN))
		return -EPERM;
	return 0;
}

int namespace_common_setup(namespace_common *ns, u32 type, const namespace_operations *ops,
			   u32 inum)
{
	refcount_set(&ns->ref_count, 1);
	ns->kind_flag = type;
	ns->kind_ops = ops;
	ns->cached_dentry = nullptr;
	ns->unique_id = 0;
	ns_tree_node *nodes[] = {&ns->kind_node, &ns->global_node, &ns->owner_node};
	for (ns_tree_node *n : nodes) {
		RB_CLEAR_NODE(&n->node);
		INIT_LIST_HEAD(&n->link);
	}
	INIT_LIST_HEAD(&ns->aux);
	if (!inum) {
		if (ns_inum_next == 0)
			return -ENOSPC;
		inum = ns_inum_next++;
	}
	ns->inode_number = inum;
	atomic_set(&ns->active_refs, inum >= 0xeffffff8 && inum <= 0xefffffff ? 1 : 0);
	return 0;
}

void namespace_common_release(namespace_common *)
{
	/* The inode numbers are a plain counter until the namespace file system exists. */
}

void ns_id_assign(namespace_common *ns, u64 id)
{
	ns->unique_id = id ? id : ++ns_last_id;
}

void ns_tree_link(namespace_common *ns)
{
	trees_write_begin();
	if (!ns->unique_id)
		ns_id_assign(ns, 0);
	tree_insert(kind_tree(ns->kind_flag), ns, KIND_NODE);
	tree_insert(&ns_global_tree, ns, GLOBAL_NODE);
	if (ns_tree *owned = owner_tree(ns))
		tree_insert(owned, ns, OWNER_NODE);
	trees_write_end();
}

void ns_tree_unlink(namespace_common *ns)
{
	trees_write_begin();
	tree_remove(kind_tree(ns->kind_flag), ns, KIND_NODE);
	tree_remove(&ns_global_tree, ns, GLOBAL_NODE);
	tree_remove(owner_tree(ns), ns, OWNER_NODE);
	trees_write_end();
}

namespace_common *ns_tree_find_by_id(u64 id, u32 kind)
{
	if (!kind)
		return tree_read(&ns_global_tree, id, GLOBAL_NODE, true);
	ns_tree *t = kind_tree(kind);
	return t ? tree_read(t, id, KIND_NODE, true) : nullptr;
}

void ns_active_ref_get(namespace_common *ns)
{
	while (ns && !is_initial(ns) && atomic_inc_return(&ns->active_refs) == 1) {
		user_namespace *owner = ns->kind_ops->owner_ns(ns);
		ns = owner ? &owner->ns : nullptr;
	}
}

void ns_active_ref_put(namespace_common *ns)
{
	while (ns && !is_initial(ns) && atomic_dec_return(&ns->active_refs) == 0) {
		user_namespace *owner = ns->kind_ops->owner_ns(ns);
		ns = owner ? &owner->ns : nullptr;
	}
}

uts_namespace *current_uts_ns(void)
{
	return task_nsproxy(get_current())->uts_ns;
}

bool ns_caller_sees_all(void)
{
	return task_active_pid_ns(get_current()) == &init_pid_ns &&
	       ns_capable_noaudit(&init_user_ns, CAP_SYS_ADMIN);
}

nsproxy *namespaces_create(u64 flags, task_struct *t, user_namespace *user_ns, task_fs_state *fs)
{
	nsproxy *old = task_nsproxy(t);
	nsproxy *set = set_alloc();
	if (!set)
		return error_ptr<nsproxy>(-ENOMEM);
	memcpy(static_cast<void *>(set), old, sizeof(*set));
	refcount_set(&set->count, 1);
	long err;
	/* Made in this order; a failure undoes what was made, in reverse. */
	set->mnt_ns =
	    copy_mount_namespace(flags & (CL_NEWNS | CL_NEWNS_ROOT_ONLY), old->mnt_ns, user_ns, fs);
	if (is_error_ptr(set->mnt_ns)) {
		err = ptr_error(set->mnt_ns);
		goto free_set;
	}
	set->uts_ns = uts_namespace_copy(flags, user_ns, old->uts_ns);
	if (is_error_ptr(set->uts_ns)) {
		err = ptr_error(set->uts_ns);
		goto put_mnt;
	}
	set->ipc_ns = ipc_namespace_copy(flags, user_ns, old->ipc_ns);
	if (is_error_ptr(set->ipc_ns)) {
		err = ptr_error(set->ipc_ns);
		goto put_uts;
	}
	set->pid_ns_for_children = pid_ns_copy(flags, user_ns, old->pid_ns_for_children);
	if (is_error_ptr(set->pid_ns_for_children)) {
		err = ptr_error(set->pid_ns_for_children);
		goto put_ipc;
	}
	set->cgroup_ns = cgroup_namespace_copy(flags, user_ns, old->cgroup_ns);
	if (is_error_ptr(set->cgroup_ns)) {
		err = ptr_error(set->cgroup_ns);
		goto put_pid;
	}
	set->net_ns = net_namespace_copy(flags, user_ns, old->net_ns);
	if (is_error_ptr(set->net_ns)) {
		err = ptr_error(set->net_ns);
		goto put_cgroup;
	}
	set->time_ns_for_children = time_ns_copy(flags, user_ns, old->time_ns_for_children);
	if (is_error_ptr(set->time_ns_for_children)) {
		err = ptr_error(set->time_ns_for_children);
		goto put_net;
	}
	/*
	 * The set's own time namespace stays: a running task changes it only
	 * through a commit, which freezes the offsets and remaps its clocks.
	 */
	set->time_ns = time_ns_get(old->time_ns);
	return set;

put_net:
	net_namespace_put(set->net_ns);
put_cgroup:
	put_cgroup(&set->cgroup_ns->ns);
put_pid:
	put_pid_ns(set->pid_ns_for_children);
put_ipc:
	ipc_namespace_put(set->ipc_ns);
put_uts:
	put_uts(uts_common(set->uts_ns));
put_mnt:
	mnt_namespace_put(set->mnt_ns);
free_set:
	kmem_cache_free(nsproxy_cache, set);
	return error_ptr<nsproxy>(int(err));
}

int namespaces_copy_for_fork(u64 flags, task_struct *t)
{
	nsproxy *old = task_nsproxy(get_current());
	t->nsproxy = nullptr;
	if (!(flags & NS_KIND_FLAGS) && !(flags & CL_NEWNS_ROOT_ONLY)) {
		if ((flags & CL_SHARE_VM) || old->time_ns == old->time_ns_for_children) {
			if (old != &init_nsproxy)
				refcount_inc(&old->count);
			t->nsproxy = old;
			return 0;
		}
	} else if (!ns_capable(t->cred->user_ns, CAP_SYS_ADMIN)) {
		return -EPERM;
	}
	if ((flags & CL_NEWIPC) && (flags & CL_SYSVSEM))
		return -EINVAL;
	/* The new set starts from the creator's, read through the child without a reference. */
	t->nsproxy = old;
	nsproxy *set = namespaces_create(flags, t, t->cred->user_ns, t->fs);
	t->nsproxy = nullptr;
	if (is_error_ptr(set))
		return int(ptr_error(set));
	if (!(flags & CL_SHARE_VM))
		time_ns_join_for_children(set, t);
	for_each_member(set, ns_active_ref_get);
	t->nsproxy = set;
	return 0;
}

int namespaces_unshare(u64 flags, nsproxy **out, cred *new_cred, task_fs_state *fs)
{
	*out = nullptr;
	if (!(flags & (NS_KIND_FLAGS | UNSHARE_NEWNS_ROOT_ONLY)))
		return 0;
	user_namespace *user_ns = new_cred ? new_cred->user_ns : current_cred()->user_ns;
	if (!ns_capable(user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	if (flags & UNSHARE_NEWNS_ROOT_ONLY)
		flags = (flags & ~u64(UNSHARE_NEWNS_ROOT_ONLY)) | CL_NEWNS_ROOT_ONLY | CL_NEWNS;
	task_struct *me = get_current();
	nsproxy *set = namespaces_create(flags, me, user_ns, fs ? fs : me->fs);
	if (is_error_ptr(set))
		return int(ptr_error(set));
	*out = set;
	return 0;
}

void cgroup_namespace_root_set_replace(cgroup_namespace *ns, cgroup_membership_set *set)
{
	if (!ns || is_initial(&ns->ns))
		return;
	cgroup_ns_record *r = record_of(ns, cgroup_ns_record, cg);
	cgroup_membership_set *old = r->root_set;
	r->root_set = cgroup_namespace_set_get(set);
	cgroup_namespace_set_put(old);
}

cgroup_membership_set *cgroup_namespace_root_set(cgroup_namespace *ns)
{
	if (!ns || is_initial(&ns->ns))
		return nullptr;
	return record_of(ns, cgroup_ns_record, cg)->root_set;
}

void nsproxy_put(nsproxy *set)
{
	if (!set || set == &init_nsproxy)
		return;
	if (!refcount_dec_and_test(&set->count))
		return;
	for_each_member(set, ns_active_ref_put);
	set_free(set);
}

void task_namespaces_switch(task_struct *t, nsproxy *set)
{
	if (set)
		for_each_member(set, ns_active_ref_get);
	unsigned long irq = arch_local_irq_save();
	nsproxy *old = t->nsproxy;
	t->nsproxy = set;
	arch_local_irq_restore(irq);
	nsproxy_put(old);
}

void task_namespaces_exit(task_struct *t)
{
	task_namespaces_switch(t, nullptr);
}

int task_namespaces_exec(void)
{
	task_struct *me = get_current();
	nsproxy *old = task_nsproxy(me);
	if (old->time_ns == old->time_ns_for_children)
		return 0;
	nsproxy *set = namespaces_create(0, me, current_cred()->user_ns, me->fs);
	if (is_error_ptr(set))
		return int(ptr_error(set));
	time_ns_join_for_children(set, me);
	task_namespaces_switch(me, set);
	return 0;
}

namespace_common *namespace_list_next(namespace_common *ns, bool back)
{
	namespace_common *next;
	u32 seq;
	preempt_disable();
	do {
		seq = seqcount_read_begin(&ns_tree_seq);
		const list_head *link = &ns->global_node.link;
		const list_head *n = back ? link->prev : link->next;
		next =
		    n == &ns_global_tree.list || n == link
			? nullptr
			: record_of(const_cast<list_head *>(n), namespace_common, global_node.link);
	} while (seqcount_read_retry(&ns_tree_seq, seq));
	preempt_enable();
	return next ? next : error_ptr<namespace_common>(-ENOENT);
}

long enter_namespaces_call(int fd, int flags)
{
	file *f = fd >= 0 ? fget(u32(fd)) : nullptr;
	if (!f)
		return -EBADF;
	/* A namespace file names one namespace; a pid handle the namespaces of its process. */
	u32 kinds = u32(flags);
	long err = 0;
	task_struct *target = nullptr;
	namespace_set_request req{};
	namespace_common *one = nsfs_file_namespace(f);
	if (one) {
		if (kinds && kinds != one->kind_flag) {
			err = -EINVAL;
			goto out;
		}
		kinds = one->kind_flag;
	} else if (!kinds || (kinds & ~NS_KIND_FLAGS)) {
		err = -EINVAL;
		goto out;
	}
	if (one)
		goto prepare;
	target = pidfd_task(f);
	if (is_error_ptr(target)) {
		err = ptr_error(target);
		target = nullptr;
		goto out;
	}
	if (!ptrace_access_allowed(target, ACCESS_READ | ACCESS_REAL_IDS)) {
		err = -EPERM;
		goto out;
	}
	if (!target->nsproxy && target != &init_task) {
		err = -ESRCH;
		goto out;
	}
prepare:
	req.flags = kinds;
	req.set = set_alloc();
	if (!req.set) {
		err = -ENOMEM;
		goto out;
	}
	{
		nsproxy *mine = task_nsproxy(get_current());
		memcpy(static_cast<void *>(req.set), mine, sizeof(*mine));
		refcount_set(&req.set->count, 1);
		common_get(uts_common(req.set->uts_ns));
		mnt_namespace_get(req.set->mnt_ns);
		pid_ns_get(req.set->pid_ns_for_children);
		common_get(&req.set->net_ns->ns);
		(void)ipc_namespace_get(req.set->ipc_ns);
		common_get(&req.set->cgroup_ns->ns);
		time_links_get(req.set);
	}
	/* Entering a user namespace changes the credentials: prepared first, committed last. */
	if (kinds & NS_KIND_USER) {
		req.new_cred = prepare_creds();
		if (!req.new_cred) {
			err = -ENOMEM;
			goto out;
		}
	}
	err = one ? one->kind_ops->install_in(&req, one) : install_from_task(&req, target, kinds);
	if (!err) {
		if ((kinds & CL_NEWTIME) && kinds != CL_NEWNS)
			time_ns_commit(get_current(), req.set->time_ns);
		task_namespaces_switch(get_current(), req.set);
		req.set = nullptr;
		if (req.new_cred) {
			(void)cred_commit(req.new_cred);
			req.new_cred = nullptr;
		}
	}
out:
	if (req.new_cred)
		cred_abort(req.new_cred);
	if (req.set)
		set_free(req.set);
	if (target)
		task_put(target);
	fput(f);
	return err;
}

long list_namespaces_call(unsigned long request, unsigned long ids, unsigned long count,
			  unsigned flags)
{
	if (flags)
		return -EINVAL;
	if (count > LIST_COUNT_MAX)
		return -EOVERFLOW;
	auto *ids_addr = reinterpret_cast<u8 *>(ids);
	auto *req_addr = reinterpret_cast<const u8 *>(request);
	if (!user_range_ok(ids_addr, count * sizeof(u64)) ||
	    !user_range_ok(req_addr, sizeof(namespace_list_request)))
		return -EFAULT;
	be32 size_word;
	if (_copy_from_user(&size_word, req_addr, sizeof(size_word)))
		return -EFAULT;
	u32 size = be32_to_cpu(size_word);
	if (size > LIST_REQUEST_SIZE_MAX)
		return -E2BIG;
	if (size < sizeof(namespace_list_request))
		return -EINVAL;
	for (u32 off = sizeof(namespace_list_request); off < size; off++) {
		u8 b;
		if (_copy_from_user(&b, req_addr + off, 1))
			return -EFAULT;
		if (b)
			return -E2BIG;
	}
	namespace_list_request r;
	if (_copy_from_user(&r, req_addr, sizeof(r)))
		return -EFAULT;
	if (be32_to_cpu(r.reserved0))
		return -EINVAL;
	u32 kinds = be32_to_cpu(r.kinds);
	if (kinds & ~NS_KIND_FLAGS)
		return -EOPNOTSUPP;
	u64 start = be64_to_cpu(r.start_id);
	u64 owner_id = be64_to_cpu(r.user_ns_id);
	user_namespace *owner = nullptr;
	if (owner_id == LIST_OWN_USER_NS) {
		owner = user_ns_get(current_cred()->user_ns);
		if (!owner)
			return -EINVAL;
	} else if (owner_id) {
		namespace_common *found = ns_tree_find_by_id(owner_id, NS_KIND_USER);
		if (!found || !atomic_read(&found->active_refs) ||
		    (!is_initial(found) && !refcount_inc_not_zero(&found->ref_count)))
			return -EINVAL;
		owner = record_of(found, user_namespace, ns);
	}
	/* The owner's tree, one kind's, or the tree of every namespace. */
	const ns_tree *tree = &ns_global_tree;
	size_t off = GLOBAL_NODE;
	if (owner) {
		tree = &owner->owned_namespaces;
		off = OWNER_NODE;
	} else if (kinds && !(kinds & (kinds - 1))) {
		tree = kind_tree(kinds);
		off = KIND_NODE;
	}

	long stored = 0;
	if (start && !tree_read(tree, start, off, false))
		stored = -ENOENT;
	for (u64 cursor = start; stored >= 0 && u64(stored) < count;) {
		namespace_common *ns;
		bool held = false;
		preempt_disable();
		ns = tree_search_stable(tree, cursor, off, false);
		if (ns && (!kinds || (ns->kind_flag & kinds)) &&
		    (is_initial(ns) ||
		     (atomic_read(&ns->active_refs) && refcount_inc_not_zero(&ns->ref_count))))
			held = true;
		preempt_enable();
		if (!ns)
			break;
		cursor = ns->unique_id;
		if (!held)
			continue;
		be64 id = cpu_to_be64(ns->unique_id);
		bool report = caller_sees(ns);
		if (report && _copy_to_user(ids_addr + stored * sizeof(u64), &id, sizeof(id)))
			stored = -EFAULT;
		else if (report)
			stored++;
		if (!is_initial(ns))
			ns->kind_ops->put_ref(ns);
	}
	user_ns_put(owner);
	return stored;
}

constexpr const namespace_operations *ns_dir_kind_ops[NS_DIR_KINDS] = {
    &net_ns_kind_ops, &uts_ops,           &ipc_ns_ops, &pid_ns_ops,  &pid_for_children_ns_ops,
    &user_ns_ops,     &mnt_ns_operations, &cgroup_ops, &time_ns_ops, &time_for_children_ns_ops};

nsproxy *task_nsproxy(task_struct *t)
{
	return t->nsproxy ? t->nsproxy : &init_nsproxy;
}

} // extern "C"
