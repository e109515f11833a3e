/*
 * The control-group core's records, shared by its files: hierarchies,
 * cgroups with their self state, membership sets and the links between
 * sets and cgroups, and the two core locks.
 *
 * There are no resource controllers: a cgroup groups tasks, knows whether
 * it is populated and can be killed as a whole. Every membership set hashes
 * to chain 0 of the set table.
 */
#pragma once

#include <norva/notifier.h>

#include <norva/atomic.h>
#include <norva/cgroup.h>
#include <norva/cputime_types.h>
#include <norva/kernfs.h>
#include <norva/list.h>
#include <norva/llist.h>
#include <norva/mutex.h>
#include <norva/percpu_rwsem.h>
#include <norva/rcupdate.h>
#include <norva/refcount.h>
#include <norva/spinlock.h>
#include <norva/timer.h>
#include <norva/types.h>
#include <norva/workqueue.h>

struct cred;
struct fs_type;
struct kernfs_open_record;
struct seq_file;

struct cgroup;
struct cgroup_hierarchy;
struct task_struct;

/* Self-state flags. */
#define CGROUP_STATE_NO_REF   0x1u
#define CGROUP_STATE_ONLINE   0x2u
#define CGROUP_STATE_RELEASED 0x4u
#define CGROUP_STATE_VISIBLE  0x8u /* the interface files exist */

/* A limit of this value reads "max". */
#define CGROUP_LIMIT_MAX 2147483647

#define CGROUP_SET_CHAINS 128

struct cgroup_stat_cpu;

struct cgroup_controller_state {
	cgroup *owner;
	refcount_t refs;
	list_head sibling;  /* in the parent's children list */
	list_head children; /* live and draining children, oldest first */
	u32 flags;
	u64 serial;
	work_item release_work;
	rcu_callback rcu;
	cgroup_controller_state *parent;
	int nr_populated_sets;     /* populated sets linked directly here */
	int nr_populated_children; /* children populated themselves or below */
	/* CPU-time statistics: this state's per-CPU place in the updated tree, and its link
	 * in a flush list. */
	cgroup_stat_cpu *stat_cpu;
	cgroup_controller_state *flush_next;
};

/* Cgroup flag bits. */
#define CGROUP_FLAG_NOTIFY_ON_RELEASE 0 /* legacy: run the release agent once it empties */
#define CGROUP_FLAG_CLONE_CHILDREN    1 /* legacy: kept for the file, nothing to clone */
#define CGROUP_FLAG_FREEZE            2 /* a freeze is in force (own request or an ancestor's) */
#define CGROUP_FLAG_FROZEN            3

/* The task-bits mark of a task sitting in the freezer trap. */
#define TASK_BIT_CGROUP_FROZEN 0x00000002u

struct cgroup_freeze_state {
	bool freeze;   /* the cgroup's own request */
	bool e_freeze; /* own request or the parent's effective one */
	int nr_frozen_descendants;
	int nr_frozen_tasks;
	u32 seq; /* odd while the two times change */
	u64 freeze_start_ns;
	u64 frozen_ns;
};

/* A file whose change notifications are rate-limited: at most one per 10 jiffies. */
struct cgroup_notify_file {
	kernfs_node *kn; /* none while the file does not exist; set with interrupts off */
	unsigned long last;
	timer_list timer;
};

/* CPU time in ns. */
struct cgroup_cpu_times {
	u64 system;
	u64 user;
	u64 sum_exec_runtime;
	u64 nice;
};

/*
 * One CPU's share of a cgroup's time: cur is what its tasks ran here,
 * last what of it is already in the cgroup's total, subtree this CPU's
 * share of the subtree's time and last_subtree what of that is already in
 * the parent. The update count is odd while cur changes.
 */
struct cgroup_cpu_times_percpu {
	u32 seq;
	cgroup_cpu_times cur;
	cgroup_cpu_times last;
	cgroup_cpu_times subtree;
	cgroup_cpu_times last_subtree;
};

/*
 * A state's place in one CPU's tree of updated states: the head of its
 * updated children (the state itself ends the list, so an empty list
 * points at it), its link in the parent's list (none when off it; a root
 * points at itself while on the tree) and its backlog node (pointing at
 * itself while off the backlog).
 */
struct cgroup_stat_cpu {
	cgroup_controller_state *updated_children;
	cgroup_controller_state *updated_next;
	llist_node backlog_node;
	cgroup_controller_state *owner;
};

struct cgroup {
	cgroup_controller_state self; /* first: a state pointer is a cgroup pointer */
	unsigned long flags;
	int level;
	int max_depth;
	int nr_descendants;
	int nr_dying_descendants;
	int max_descendants;
	int nr_populated_domain_children;
	int nr_populated_threaded_children;
	int nr_threaded_children;
	int kill_seq;
	kernfs_node *kn;
	kernfs_node *procs_kn;
	cgroup_notify_file events_file;
	cgroup_hierarchy *hierarchy;
	list_head links; /* cgroup_membership_link records */
	cgroup *domain;
	cgroup_freeze_state freezer;
	/* CPU time: the per-CPU records, the part of the total already pushed into the
	 * parent, the subtree's total (changed only by flushes) and the user/system split
	 * last shown. */
	cgroup_cpu_times_percpu *stat_times;
	cgroup_cpu_times stat_last;
	cgroup_cpu_times stat_total;
	cputime_adjusted stat_prev;
	/* Legacy hierarchies: the cached id lists of "tasks" and "cgroup.procs". */
	list_head pid_lists;
	mutex pid_list_mutex;
	work_item release_agent_work;
};

/* Hierarchy flags. */
#define CGROUP_HIER_NOPREFIX           0x2u
#define CGROUP_HIER_XATTR              0x4u
#define CGROUP_HIER_NSDELEGATE         0x8u
#define CGROUP_HIER_FAVORDYNMODS       0x10u
#define CGROUP_HIER_CPUSET_V2          0x10000u
#define CGROUP_HIER_MEMORY_LOCALEVENTS 0x20000u
#define CGROUP_HIER_MEMORY_RECURSIVE   0x40000u
#define CGROUP_HIER_MEMORY_HUGETLB     0x80000u
#define CGROUP_HIER_PIDS_LOCALEVENTS   0x100000u

/* The private part of a cgroup mount context; kernfs reads its first member. */
struct cgroup_mount_context {
	kernfs_mount_context kfc;
	cgroup_hierarchy *hierarchy;
	u32 flags;
	/* Legacy mounts only. */
	bool clone_children;
	bool none;
	bool all;
	u32 controller_mask;
	char *name;
	char *release_agent;
};

struct cgroup_hierarchy {
	kernfs_hierarchy *kf_root;
	u32 controller_mask; /* always 0 */
	int id;
	list_head node;
	atomic_t nr_cgroups;
	u32 flags;
	char name[64];
	/* A legacy hierarchy's release agent (4096 bytes, under its lock); null on the default one.
	 */
	char *release_agent_path;
	spinlock release_agent_lock;
	cgroup root;
};

struct cgroup_membership_set {
	refcount_t refs;
	cgroup_membership_set *domain_set;
	cgroup *dfl_cgroup;
	int nr_tasks;
	list_head tasks;
	list_head migrating_tasks;
	list_head dying_tasks;
	list_head chain; /* in cgroup_set_table */
	list_head links; /* one link per hierarchy, in hierarchy order */
	/* A migration's state: its place among the preloaded sets, the cgroups it moves
	 * from and to, the set its tasks go to, and its place in the task set. */
	list_head preload_node;
	cgroup *mg_src_cgroup;
	cgroup *mg_dst_cgroup;
	cgroup_membership_set *mg_dst_set;
	list_head mg_node;
	bool dead;
	rcu_callback rcu;
};

struct cgroup_membership_link {
	cgroup *cgrp;
	cgroup_membership_set *set;
	list_head cgroup_node;
	list_head set_node;
};

extern "C" {
extern mutex cgroup_tree_mutex;
/* The thread-group locks: the global one, ready once start-up made it, and whether moves
 * lock one thread group at a time. */
extern percpu_rwsem cgroup_global_threadgroup_lock;
extern bool cgroup_threadgroup_lock_ready;
extern bool cgroup_dynmods_flag;
extern spinlock cgroup_set_lock;
extern cgroup_hierarchy cgroup_default_hierarchy;
extern cgroup_membership_set cgroup_initial_set;
extern list_head cgroup_set_table[CGROUP_SET_CHAINS];
extern int cgroup_set_count;
extern list_head cgroup_hierarchy_list;
extern workqueue *cgroup_release_queue;

/* Self-state references; static (root) states are not counted. */
void cgroup_get(cgroup *c);
void cgroup_put(cgroup *c);
bool cgroup_tryget_online(cgroup *c);

bool cgroup_is_online(const cgroup *c);
bool cgroup_is_populated(const cgroup *c);
cgroup *cgroup_parent(const cgroup *c);
/* Pre-order walk of root's subtree, root first; tree mutex or RCU held. */
cgroup *cgroup_next_descendant_pre(cgroup *pos, cgroup *root);
cgroup *cgroup_next_child(cgroup *pos, cgroup *parent);

/* Threaded-mode predicates; tree mutex or set lock held. */
bool cgroup_is_threaded(const cgroup *c);
bool cgroup_is_thread_root(const cgroup *c);
bool cgroup_is_valid_domain(const cgroup *c);
bool cgroup_can_be_thread_root(const cgroup *c);

/* The set for a task of old moving to c, referenced; null without memory. Tree mutex held. */
cgroup_membership_set *cgroup_membership_set_find(cgroup_membership_set *old, cgroup *c);
void cgroup_membership_set_get(cgroup_membership_set *set);
void cgroup_membership_set_put(cgroup_membership_set *set);
void cgroup_membership_set_put_locked(cgroup_membership_set *set) REQUIRES(cgroup_set_lock);
void cgroup_task_move_set(task_struct *t, cgroup_membership_set *from, cgroup_membership_set *to,
			  bool migrating) REQUIRES(cgroup_set_lock);
void cgroup_populated_update(cgroup *c, bool populated) REQUIRES(cgroup_set_lock);
/* The cgroup of a set in a hierarchy. */
cgroup *cgroup_of_set(const cgroup_membership_set *set, const cgroup_hierarchy *h);

/* Moves a task (or its whole thread group) into dst; tree mutex held. */
[[nodiscard]] int cgroup_migrate(task_struct *t, bool threadgroup, cgroup *dst);
/* The events of the migration notification chain, and the record it is given. */
constexpr unsigned long CGROUP_MIGRATE_PREPARE = 0, CGROUP_MIGRATE_COMMIT = 1,
			CGROUP_MIGRATE_CANCEL = 2;
struct cgroup_migration_note {
	task_struct *task;
	cgroup *src; /* none at commit */
	cgroup *dst;
};
extern notifier_chain_blocking cgroup_migration_notifier;
/* Sends SIGKILL to every user task of c's subtree; tree mutex held. */
void cgroup_kill_subtree(cgroup *c);

/* The freezer. */
void cgroup_freeze_set(cgroup *c, bool freeze) REQUIRES(cgroup_tree_mutex);
void cgroup_frozen_update(cgroup *c) REQUIRES(cgroup_set_lock);
void cgroup_freezer_migrate_task(task_struct *t, cgroup *src, cgroup *dst)
    REQUIRES(cgroup_set_lock);
/* Marks (or clears) a task's freeze trap and wakes it; outside the set lock. */
void cgroup_freezer_apply(task_struct *t, bool freeze);
u64 cgroup_frozen_usec(cgroup *c);
int cgroup_task_count(const cgroup *c) REQUIRES(cgroup_set_lock);

/* Entry flags of the interface-file tables. */
#define CFT_ONLY_ON_ROOT 0x1u
#define CFT_NOT_ON_ROOT  0x2u
#define CFT_DELEGATABLE  0x4u

struct cgroup_file_type {
	const char *name;
	u32 flags;
	int (*show)(seq_file *sf, cgroup *c);
	ssize_t (*write)(cgroup *c, kernfs_open_record *of, char *buf, size_t bytes);
};

/* The cgroup a fork into a cgroup directory descriptor joins, referenced, after the
 * caller's rights to move itself there: 0 or an error (tree mutex held). */
[[nodiscard]] int cgroup_fork_target_find(int dir_fd, bool threadgroup, cgroup **out)
    REQUIRES(cgroup_tree_mutex);
/* Switches favordynmods for a hierarchy (once on, moves lock thread groups one by one). */
void cgroup_dynmods_favor(cgroup_hierarchy *h, bool on);
/* The cgroup of a directory node (RCU or tree mutex held). */
cgroup *cgroup_of_dir(kernfs_node *kn);
/* The cgroup of a directory or of one of its files, locked live: tree mutex held, online. */
cgroup *cgroup_lock_live(kernfs_node *kn) TRY_ACQUIRE(true, cgroup_tree_mutex);
/* s without its leading and trailing blanks (cut in place). */
char *cgroup_strip(char *s);
/* The process id a move writes (0: the writer): 0, or -EINVAL for a bad or negative one. */
[[nodiscard]] int cgroup_write_parse_pid(char *buf, int *nr);
/* The attach lock of a move: the global lock's write side, none, or the group's own. */
#define CGROUP_ATTACH_GLOBAL 0
#define CGROUP_ATTACH_NONE   1
#define CGROUP_ATTACH_GROUP  2
void cgroup_attach_lock(int mode, task_struct *t);
void cgroup_attach_unlock(int mode, task_struct *t);
/* The task a move names, referenced (its leader for a whole group) and locked in the mode
 * given back; -ESRCH when none, -EINVAL for one that may not move. */
task_struct *cgroup_write_target_task(int nr, bool threadgroup, int *mode);
/* Whether writer is root or the task's owner (its real or saved user id). */
bool cgroup_writer_owns_task(const cred *writer, const task_struct *t);
/* A hierarchy's rules for moving t into dst: 0 or the error. */
typedef int (*cgroup_move_check)(kernfs_open_record *of, task_struct *t, cgroup *dst,
				 bool threadgroup);
/* A write of "cgroup.procs", "cgroup.threads" or "tasks": parse, look up, check, move. */
ssize_t cgroup_move_write(kernfs_open_record *of, char *buf, size_t bytes, bool threadgroup,
			  cgroup_move_check check);
/* A root cgroup of a new hierarchy, or a new cgroup, before it is linked anywhere. */
void cgroup_record_init(cgroup *c);

/*
 * CPU-time statistics. Per-state setup (0 or -ENOMEM) and teardown, which
 * flushes the state into its parent first; the start-up of the backlog;
 * marking a state updated on a CPU; folding every pending update of a
 * subtree into the totals; and "cpu.stat".
 */
[[nodiscard]] int cgroup_stat_state_init(cgroup_controller_state *s);
void cgroup_stat_state_exit(cgroup_controller_state *s);
void cgroup_stat_boot_init(void);
void cgroup_stat_updated(cgroup_controller_state *s, int cpu);
void cgroup_stat_flush(cgroup_controller_state *s);
int cgroup_cpu_stat_show(seq_file *sf, cgroup *c);
/* The flush lock of a CPU, and the flush list of root's subtree on that CPU (the backlog
 * drained into the tree first), deepest first and root last; none without updates. */
extern spinlock cgroup_stat_cpu_lock;
cgroup_controller_state *cgroup_stat_flush_list_build(cgroup_controller_state *root, int cpu)
    REQUIRES(cgroup_stat_cpu_lock);
/* The bracket of an update of c's records on this CPU. */
cgroup_cpu_times_percpu *cgroup_cputime_account_begin(cgroup *c, unsigned long *irq);
void cgroup_cputime_account_end(cgroup *c, cgroup_cpu_times_percpu *r, unsigned long irq);

/* Every open interface file: the opener's cgroup namespace (referenced), by which writes
 * are judged, and a legacy id-list file's mark that it has read. */
struct cgroup_file_context {
	cgroup_namespace *ns;
	bool pid_list_read;
};
/* The opener's cgroup namespace of an open interface file; the current task's without
 * one. */
cgroup_namespace *cgroup_file_ns(kernfs_open_record *of);
/* The root cgroup of ns in the default hierarchy; none for the initial namespace. */
cgroup *cgroup_namespace_root_cgroup(cgroup_namespace *ns);

/* The interface files of c; tree mutex held. */
[[nodiscard]] int cgroup_files_populate(cgroup *c);
void cgroup_notify_events(cgroup *c);
extern const kernfs_hierarchy_ops cgroup_kf_ops;
/* Set once the default hierarchy has been mounted. */
extern bool cgroup2_visible;

/* The boot options' choices. */
extern bool cgroup_favordynmods_default;
extern bool cgroup_no_v1_named;
extern bool cgroup_debug_files;
extern bool cgroup_v1_proc;

/* Legacy named hierarchies: the "cgroup" type, their files and the release agent. */
extern fs_type cgroup_fs_type;
extern const cgroup_file_type cgroup_legacy_files[];
extern const unsigned cgroup_legacy_file_count;
/* Queues c's release agent when c has emptied with notify_on_release set. */
void cgroup_release_check(cgroup *c);
/* Tears down a legacy hierarchy once its root's last reference has gone. */
void cgroup_hierarchy_destroy(cgroup_hierarchy *h);
/* Frees every cached id list of c, at its free stage. */
void cgroup_pid_list_destroy_all(cgroup *c);
/* The release-agent work of a cgroup. */
void cgroup_release_agent_run(work_item *w);
/* Creates the work queue of the id lists; start-up, once work queues can be made. */
[[nodiscard]] int cgroup_legacy_init(void);
/* The legacy hierarchies' directory operations and their hooks. */
extern const kernfs_hierarchy_ops cgroup_legacy_kf_ops;
int cgroup_legacy_show_options(seq_file *sf, kernfs_hierarchy *kf);
int cgroup_legacy_rename(kernfs_node *kn, kernfs_node *new_parent, const char *new_name);
}
