/*
 * Process IDs: a pid record carries one number per pid-namespace level, from
 * the namespace it was made in up to the initial one.
 */
#pragma once

#include <norva/idr.h>
#include <norva/list.h>
#include <norva/nsproxy.h>
#include <norva/rcupdate.h>
#include <norva/refcount.h>
#include <norva/spinlock.h>
#include <norva/uidgid.h>
#include <norva/wait_head.h>
#include <norva/workqueue.h>

struct file;
struct task_struct;

/* The allocation word: new processes may be added; the low bits count numbers. */
constexpr u32 pidns_accepting = 0x80000000u;

#define PID_MAX_DEFAULT 4096
#define PID_LIMIT_MIN   301
#define PID_LIMIT_MAX   32768
/* After the cursor passes it, the search wraps here. */
#define PID_RESERVED 300

/* Kinds of task links. */
#define PIDTYPE_PID   0
#define PIDTYPE_TGID  1
#define PIDTYPE_PGID  2
#define PIDTYPE_SID   3
#define PIDTYPE_KINDS 4

/* Flags of a pid file. */
#define PIDFD_THREAD        0x80u
#define PIDFD_NONBLOCK      0x800u
#define PIDFD_ALLOW_NO_TASK 0x1000u
/* Handle values that name the caller itself. */
#define PIDFD_SELF_THREAD  (-10000)
#define PIDFD_SELF_PROCESS (-10001)

/* The deepest pid-namespace level. */
#define PID_NS_LEVEL_MAX 32

/* A pid namespace: numbers of one level below its parent's. */
struct pid_namespace {
	idr numbers;
	rcu_callback rcu;
	u32 pid_alloc_word;
	u32 memfd_noexec_scope; /* 0..2 */
	task_struct *child_reaper;
	struct kmem_cache *pid_cache; /* pid records of this level */
	unsigned level;
	int pid_max;
	pid_namespace *parent;   /* referenced; none for the initial one */
	user_namespace *user_ns; /* owning */
	struct ucounts *ucounts_ref;
	u32 reboot; /* exit code a reboot request gives the reaper; 0: none */
	namespace_common ns;
	work_item free_work;
	/* Its own "pid_max" setting: the set and the registration. */
	struct sysctl_set *settings_set;
	struct sysctl_table_header *settings;
};

struct pid_number {
	int nr;
	pid_namespace *ns;
};

struct pid {
	refcount_t count;
	unsigned level;
	list_head tasks[PIDTYPE_KINDS];
	/* The process directories' inodes of /proc, flushed when the pid goes. */
	hash_list_head inodes;
	[[no_unique_address]] spinlock inodes_lock;
	/* The process-handle file system's number, stash slot and attribute block. */
	u64 pid_inode_number;
	hash_list_node pid_number_link; /* in the file system's table of numbers */
	struct dentry *pid_cached_dentry;
	struct pidfs_attr *attr_block;
	/* Process handles polling for the exit sleep here. */
	waitqueue_head wait_pidfd;
	rcu_callback rcu;
	pid_number numbers[];
};

extern "C" {
extern pid_namespace init_pid_ns;
extern const namespace_operations pid_ns_ops;

/* The namespace for children: old with a reference, or with CL_NEWPID a new child of it. */
[[nodiscard]] pid_namespace *pid_ns_copy(u64 flags, user_namespace *user_ns, pid_namespace *old);
pid_namespace *pid_ns_get(pid_namespace *ns);
/* The cache of pid records for namespaces of a level (0..32), made on first use; or none. */
struct kmem_cache *pid_level_cache(unsigned level);
void put_pid_ns(pid_namespace *ns);
/* The namespace's own "pid_max" setting in a set of its own: 0 or -ENOMEM; and its removal. */
[[nodiscard]] int pid_ns_settings_register(pid_namespace *ns);
void pid_ns_settings_unregister(pid_namespace *ns);
bool pid_ns_is_descendant(pid_namespace *ns, pid_namespace *ancestor);
/* ns's parent with a reference when the caller's own namespace is that parent or above; else
 * -EPERM. */
[[nodiscard]] pid_namespace *pid_ns_parent_get(pid_namespace *ns);
[[nodiscard]] int pid_ns_install(namespace_set_request *req, namespace_common *ns);

/* A new pid in ns; requested holds count numbers from the innermost level out. */
[[nodiscard]] pid *pid_alloc(pid_namespace *ns, const int *requested, unsigned count);
void pid_free(pid *p);
void put_pid(pid *p);
pid *find_pid_ns(int nr, pid_namespace *ns);
/* The pid with the lowest number at or above nr in ns (process-directory walks), or none. */
pid *pid_find_at_or_after(int nr, pid_namespace *ns);
int pid_nr_ns(const pid *p, const pid_namespace *ns);
void pid_ns_disable_allocation(pid_namespace *ns);

/* The initial pid record (number 0) of the idle task: a pid with its one number. */
struct initial_pid {
	refcount_t count;
	unsigned level;
	list_head tasks[PIDTYPE_KINDS];
	hash_list_head inodes;
	[[no_unique_address]] spinlock inodes_lock;
	u64 pid_inode_number;
	hash_list_node pid_number_link; /* in the file system's table of numbers */
	struct dentry *pid_cached_dentry;
	struct pidfs_attr *attr_block;
	waitqueue_head wait_pidfd;
	rcu_callback rcu;
	pid_number numbers[1];
};
static_assert(__builtin_offsetof(initial_pid, numbers) == __builtin_offsetof(pid, numbers));
static_assert(__builtin_offsetof(initial_pid, rcu) == __builtin_offsetof(pid, rcu));
static_assert(__builtin_offsetof(initial_pid, inodes) == __builtin_offsetof(pid, inodes));
extern initial_pid init_pid_record;
/* Start-up: the limits of the initial namespace; prints them. */
void pid_boot_init(void);

/* Task links, changed under the task-list lock. A pid left without tasks goes to the collector. */
pid *task_pid_of_kind(task_struct *t, int kind);
void pid_attach(task_struct *t, int kind);
void pid_detach(pid **collector, task_struct *t, int kind);
void pid_change(pid **collector, task_struct *t, int kind, pid *new_pid);
/* The new task takes the old one's link of that kind (1-3; kind 0 is refused). */
void pid_transfer(task_struct *old_task, task_struct *new_task, int kind);
/* Swaps the thread pids of two tasks and their places in the pids' lists. */
void pid_exchange_tids(task_struct *left, task_struct *right);
void pid_free_collected(pid **collector);

/* Lookups. */
task_struct *pid_first_task(pid *p, int kind);
pid *get_pid(pid *p);
pid *get_task_pid(task_struct *t, int kind);
pid *find_get_pid(int nr);
pid *pid_find_in_current_ns(int nr);
pid_namespace *task_active_pid_ns(task_struct *t);
int pid_vnr(const pid *p);
int __task_pid_nr_ns(task_struct *t, int kind, pid_namespace *ns);
/* The thread-group number of t in the caller's namespace (what getpid answers for t). */
int task_tgid_number(task_struct *t);
task_struct *pid_ns_find_task(int nr, pid_namespace *ns);
task_struct *pid_find_task_in_current_ns(int nr);
task_struct *pid_get_task_ref(pid *p, int kind);
task_struct *pid_get_task_by_number(int nr);

/* pid file descriptors: creation flags and calls 434 and 438. */
/*
 * A reserved close-on-exec descriptor and the handle file for p, not yet
 * installed; the descriptor number or a negative error.
 */
[[nodiscard]] int pidfd_file_prepare(pid *p, unsigned flags, file **out);
/* The pid of an open handle descriptor, referenced, and its file's flags; or an error pointer. */
[[nodiscard]] pid *pidfd_pid_get(int fd, u32 *file_flags);
/* The pid a handle or a PIDFD_SELF_* value names, referenced, with the handle's flags. */
[[nodiscard]] pid *pidfd_pid_resolve(int pidfd, u32 *file_flags);
/* The task a handle (or PIDFD_SELF_*) names, referenced; an error pointer such as -ESRCH. */
[[nodiscard]] task_struct *pidfd_get_task_ref(int pidfd, u32 *file_flags);
[[nodiscard]] long pidfd_open_call(int nr, unsigned flags);
[[nodiscard]] long pidfd_get_fd_call(int pidfd, int fd, unsigned flags);
}

static inline pid *init_pid(void)
{
	return reinterpret_cast<pid *>(&init_pid_record);
}
