/*
 * Namespace sets: every task points at the set of namespaces it lives in
 * (all but the user namespace, which hangs off the credentials). A set is
 * shared by the tasks created without new namespaces and copied whenever
 * one member changes. The part common to the namespace records carries
 * their kind, identity numbers and active-use count; namespaces with an id
 * of at most 8 are the initial ones, never counted or freed.
 */
#pragma once

#include <norva/atomic.h>
#include <norva/byteorder.h>
#include <norva/list.h>
#include <norva/rbtree.h>
#include <norva/refcount.h>
#include <norva/types.h>

struct cred;
struct mnt_namespace;
struct pid_namespace;
struct task_fs_state;
struct task_struct;
struct user_namespace;
struct uts_namespace;
struct namespace_set_request;

/* The last id of the initial namespaces; new namespaces take ids from 10 on. */
constexpr u64 NS_LAST_INITIAL_ID = 8;
/* The kind flags of every namespace (the creation flags of the kinds). */
constexpr u32 NS_KIND_FLAGS = 0x7e020080;

struct namespace_common;

/* Namespaces by id: a red-black tree and a list in the same order. */
struct ns_tree {
	rbtree_root root;
	list_head list;
};
#define NS_TREE_INIT(name)                         \
	{                                          \
		RB_ROOT, LIST_HEAD_INIT(name.list) \
	}

/* Membership of one tree. */
struct ns_tree_node {
	rbtree_node node;
	list_head link;
};

/* The common part of an initial namespace: fixed inode number and id, active from the start. */
#define NS_COMMON_INITIAL(kind, ops_, inum_, id_)                                             \
	{                                                                                     \
		.ref_count = REFCOUNT_INIT(1), .kind_flag = (kind), .cached_dentry = nullptr, \
		.kind_ops = &(ops_), .inode_number = (inum_), .unique_id = (id_),             \
		.active_refs = ATOMIC_INIT(1)                                                 \
	}

/* What a namespace kind does; one constant table per kind (and per "ns" link). */
struct namespace_operations {
	const char *kind_name;
	/* Shown in link texts in place of kind_name when set. */
	const char *display_name;
	/* The namespace of the task's set (or credentials) with a counted reference, or none. */
	namespace_common *(*get_of_task)(task_struct *t);
	void (*put_ref)(namespace_common *ns);
	/* Puts ns into the request's set: 0 or an error. */
	int (*install_in)(namespace_set_request *req, namespace_common *ns);
	user_namespace *(*owner_ns)(namespace_common *ns);
	/* The parent with a counted reference, or an error pointer; only pid and user kinds. */
	namespace_common *(*parent_ns)(namespace_common *ns);
};

struct namespace_common {
	refcount_t ref_count;
	u32 kind_flag; /* the kind's creation flag */
	void *cached_dentry;
	const namespace_operations *kind_ops;
	u32 inode_number;
	u64 unique_id;
	atomic_t active_refs;
	ns_tree_node kind_node;   /* the tree of its kind */
	ns_tree_node global_node; /* the tree of every namespace */
	ns_tree_node owner_node;  /* its owning user namespace's tree */
	list_head aux;            /* the namespace file system's list */
};

/* The IPC namespace lives in norva/ipc.h; the kinds whose subsystems are not here yet keep the
 * common part only. */
struct ipc_namespace;
struct time_namespace;
struct cgroup_namespace {
	namespace_common ns;
};
/* The network namespace lives in norva/net_namespace.h. */
struct net_namespace;

struct nsproxy {
	refcount_t count;
	uts_namespace *uts_ns;
	ipc_namespace *ipc_ns;
	mnt_namespace *mnt_ns;
	pid_namespace *pid_ns_for_children;
	net_namespace *net_ns;
	time_namespace *time_ns;
	time_namespace *time_ns_for_children;
	cgroup_namespace *cgroup_ns;
};

/* The state of one enter call. */
struct namespace_set_request {
	u32 flags;
	nsproxy *set;
	task_fs_state *fs;
	cred *new_cred;
};

/* The request of the listing call (big-endian on the wire). */
struct namespace_list_request {
	be32 size;
	be32 reserved0;
	be64 start_id;
	be32 kinds;
	be32 reserved1;
	be64 user_ns_id;
};
static_assert(sizeof(namespace_list_request) == 32);

extern "C" {
extern nsproxy init_nsproxy;
extern ipc_namespace init_ipc_ns;
extern cgroup_namespace init_cgroup_ns;
extern net_namespace init_net;

/* Start-up: the "nsproxy" cache and the initial namespaces in the global list. */
void nsproxy_boot_init(void);

/* The common part of a new namespace: 0 or an error. */
[[nodiscard]] int namespace_common_setup(namespace_common *ns, u32 type,
					 const namespace_operations *ops, u32 inum);
void namespace_common_release(namespace_common *ns);
/* Installs need CAP_SYS_ADMIN over ns and over the request's own user namespace. */
[[nodiscard]] int ns_install_check(namespace_set_request *req, namespace_common *ns);
/* Gives ns the fixed id, or the next free one for 0. */
void ns_id_assign(namespace_common *ns, u64 id);
void ns_tree_link(namespace_common *ns);
void ns_tree_unlink(namespace_common *ns);
/* The namespace with this id (and kind, or any kind for 0), no reference taken. */
namespace_common *ns_tree_find_by_id(u64 id, u32 kind);
/*
 * Active use: a namespace's first active user makes it an active user of
 * its owning user namespace, and so on up the chain; the last one going
 * undoes that.
 */
void ns_active_ref_get(namespace_common *ns);
void ns_active_ref_put(namespace_common *ns);
extern const namespace_operations user_ns_ops;
bool ns_caller_sees_all(void);

/* A new set filled from t's, with new namespaces as flags ask; or an error pointer. */
[[nodiscard]] nsproxy *namespaces_create(u64 flags, task_struct *t, user_namespace *user_ns,
					 task_fs_state *fs);
/* Creation: the child t shares its creator's set or gets a new one; 0 or an error. */
[[nodiscard]] int namespaces_copy_for_fork(u64 flags, task_struct *t);
/* Unsharing: *out is a new set, or none when flags name no namespace; 0 or an error. */
[[nodiscard]] int namespaces_unshare(u64 flags, nsproxy **out, cred *new_cred, task_fs_state *fs);
void task_namespaces_switch(task_struct *t, nsproxy *set);
void task_namespaces_exit(task_struct *t);
void nsproxy_put(nsproxy *set);
/* Exec: the caller moves into its time namespace for children; 0 or an error. */
[[nodiscard]] int task_namespaces_exec(void);
/* The namespace after (or before) ns in id order, or -ENOENT at the end. */
[[nodiscard]] namespace_common *namespace_list_next(namespace_common *ns, bool back);

/* The operations of the links of a process's "ns" directory, in its order. */
constexpr unsigned NS_DIR_KINDS = 10;
extern const namespace_operations *const ns_dir_kind_ops[NS_DIR_KINDS];
/* The pid namespace for children of a task's set (the "pid_for_children" link). */
extern const namespace_operations pid_for_children_ns_ops;
/* The set a task lives in: the initial one for a kernel thread of the start-up. */
nsproxy *task_nsproxy(task_struct *t);

/* The UTS namespace of the current task's set. */
uts_namespace *current_uts_ns(void);

/* The operations of the network kind (the network namespace code makes its records with them). */
extern const namespace_operations net_ns_kind_ops;

/* Calls 350 and 470. */
[[nodiscard]] long enter_namespaces_call(int fd, int flags);
[[nodiscard]] long list_namespaces_call(unsigned long request, unsigned long ids,
					unsigned long count, unsigned flags);
}
