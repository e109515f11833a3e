/*
 * Process creation: the creation flag word, the internal creation request
 * every entry fills in (fork, the create-task calls, kernel threads, thread
 * 1), the creation routines, and the task record's lifetime (references,
 * the kernel stack and its two-slot cache).
 */
#pragma once

#include <norva/compiler.h>
#include <norva/spinlock.h>
#include <norva/task_exit.h>
#include <norva/types.h>

struct pid;
struct task_struct;
struct saved_regs;
struct kmem_cache;

/* The creation flag word (64 bits; the legacy call sees the low 32). */
#define CL_EXIT_SIGNAL_MASK 0x000000ffull
#define CL_NEWTIME          0x00000080ull
#define CL_SHARE_VM         0x00000100ull
#define CL_SHARE_FS         0x00000200ull
#define CL_SHARE_FILES      0x00000400ull
#define CL_SHARE_SIGHAND    0x00000800ull
#define CL_PIDFD            0x00001000ull
#define CL_PTRACE           0x00002000ull
#define CL_VFORK            0x00004000ull
#define CL_PARENT           0x00008000ull
#define CL_THREAD           0x00010000ull
#define CL_NEWNS            0x00020000ull
#define CL_SYSVSEM          0x00040000ull
#define CL_SETTLS           0x00080000ull
#define CL_PARENT_SETTID    0x00100000ull
#define CL_CHILD_CLEARTID   0x00200000ull
#define CL_DETACHED         0x00400000ull
#define CL_UNTRACED         0x00800000ull
#define CL_CHILD_SETTID     0x01000000ull
#define CL_NEWCGROUP        0x02000000ull
#define CL_NEWUTS           0x04000000ull
#define CL_NEWIPC           0x08000000ull
#define CL_NEWUSER          0x10000000ull
#define CL_NEWPID           0x20000000ull
#define CL_NEWNET           0x40000000ull
#define CL_IO               0x80000000ull
#define CL_CLEAR_SIGHAND    (1ull << 32)
#define CL_INTO_CGROUP      (1ull << 33)
#define CL_AUTOREAP         (1ull << 34)
#define CL_NO_NEW_PRIVS     (1ull << 35)
#define CL_PIDFD_AUTOKILL   (1ull << 36)
#define CL_NEWNS_ROOT_ONLY  (1ull << 37)

/* The one-bit options of task_create_args, most significant first. */
#define TASK_CREATE_KTHREAD      0x10u
#define TASK_CREATE_IO_WORKER    0x08u
#define TASK_CREATE_USER_WORKER  0x04u
#define TASK_CREATE_NO_FILES     0x02u
#define TASK_CREATE_TAKE_INIT_FS 0x01u

#define TASK_CREATE_MAX_PIDS 32

/* The internal creation request. */
struct task_create_args {
	u64 flags;
	unsigned long pidfd;
	unsigned long child_tid;
	unsigned long parent_tid;
	const char *name; /* a kernel thread's command name, or none */
	int exit_signal;
	u32 options; /* TASK_CREATE_* */
	unsigned long stack;
	unsigned long stack_size;
	unsigned long tls;
	const int *requested_pids; /* kernel array, innermost namespace first */
	unsigned requested_pid_count;
	int cgroup;
	int idle;
	int (*fn)(void *arg);
	void *fn_arg;
	/* Filled by the control-group check of creation for its commit or cancel. */
	struct cgroup *cgroup_target;
	struct cgroup_membership_set *cgroup_set;
	int cgroup_kill_seq;
	bool cgroup_child_locked;
};

/* The extended call's argument record: 64-bit fields in the processor's byte order. */
struct task_create_user_args {
	u64 flags;
	u64 pidfd_address;
	u64 child_tid_address;
	u64 parent_tid_address;
	u64 exit_signal_number;
	u64 stack_base;
	u64 stack_length;
	u64 thread_pointer;
	u64 requested_pids;
	u64 requested_pid_count;
	u64 cgroup_descriptor;
};
static_assert(sizeof(task_create_user_args) == 88);

#define TASK_CREATE_ARGS_SIZE_V0  64u
#define TASK_CREATE_ARGS_SIZE_V1  80u
#define TASK_CREATE_ARGS_SIZE_V2  88u
#define TASK_CREATE_ARGS_SIZE_MAX 4096u

/* The guard word at the lowest word of every kernel stack. */
#define TASK_STACK_END_MAGIC 0x57ac6e9du

extern "C" {
/* Tasks with a pid on the task list, their maximum ("threads-max"), creations ever, leaders. */
extern u32 task_count;
extern u32 task_limit;
extern u32 fork_count;
extern u32 group_leader_count;
u32 group_leader_count_read(void);
/* Depth-first over the descendants of top's process under the task-list lock: a positive
 * visitor result descends into that child's children, a negative one ends the walk (and is
 * returned). */
[[nodiscard]] int process_tree_walk(task_struct *top, int (*visit)(task_struct *child, void *data),
				    void *data);

/* Start-up: the task record cache, task_limit and the initial task's links. */
void fork_boot_init(void);
/* Start-up: the handler-table, signal-state, file and address-space caches. */
void proc_caches_boot_init(void);

/*
 * Builds a new task from the caller's as the request says. pid is normally
 * none (a new one is allocated). Returns the task, not yet runnable, or an
 * error pointer.
 */
[[nodiscard]] task_struct *task_copy(pid *p, int trace_event, int node, task_create_args *args);
/* Creates a task and wakes it: its process number in the caller's namespace or an error. */
[[nodiscard]] int task_create(task_create_args *args);
/* A kernel thread running fn(arg); the low byte of flags is the exit signal. */
[[nodiscard]] int kernel_thread_create(int (*fn)(void *), void *arg, const char *name,
				       unsigned long flags);
/* The same without the kernel-thread option, with process 1's file-system context. */
[[nodiscard]] int user_mode_thread_create(int (*fn)(void *), void *arg, unsigned long flags);

/* System calls 2, 189, 120, 435 and 232. */
[[nodiscard]] long fork_call(void);
[[nodiscard]] long vfork_call(void);
[[nodiscard]] long create_task_call(unsigned long flags, unsigned long stack,
				    unsigned long parent_tid, unsigned long tls,
				    unsigned long child_tid);
[[nodiscard]] long create_task_ext_call(unsigned long uargs, unsigned long size);
[[nodiscard]] long set_clear_tid_address_call(unsigned long address);
/* Call 282. */
[[nodiscard]] long unshare_call(unsigned long flags);

/* The extended call's copy and validation; kpids receives the requested numbers. */
[[nodiscard]] int task_create_user_args_copy(task_create_args *args, int *kpids,
					     unsigned long uargs, unsigned long size);
[[nodiscard]] int task_create_args_validate(task_create_args *args);

/* The task-list lock: the process tree, the task list and the pid links. */
extern spinlock tasklist_lock;
extern kmem_cache *task_struct_cache;

/* Task references: the last put frees the record after a grace period. */
void task_get(task_struct *t);
void task_put(task_struct *t);
/* What task_put does after the last reference went: the record goes after a grace period. */
void task_release_after_grace(task_struct *t);
void task_record_release(task_struct *t);

/* The kernel stack: guard word, the two-slot cache of freed stacks, the release. */
void task_stack_end_mark(task_struct *t);
[[nodiscard]] bool task_stack_cache_put(void *stack);
/* t's address space with a user reference; none for a kernel thread or a task without one. */
struct mm_struct *task_mm_acquire(task_struct *t);
/*
 * task_mm_acquire for an inspection in the given access mode: the caller's
 * own space, or one the caller may inspect (or read with CAP_PERFMON or
 * CAP_SYS_ADMIN); -ESRCH without a space, -EACCES otherwise.
 */
[[nodiscard]] struct mm_struct *task_mm_get_checked(task_struct *t, unsigned mode);
void *task_stack_cache_take(void);
/* The tear-down step of a processor going down: both cached stacks are freed; 0. */
int task_stack_cache_drain(unsigned cpu);
void task_stack_put(task_struct *t);
/* Add t's stack to the kernel-stack statistics at creation, and take it off again. */
void task_stack_charge(task_struct *t);
void task_stack_uncharge(task_struct *t);
/* A zeroed kernel stack, from the cache when it holds one; none on failure. */
void *task_stack_alloc(void);
/* Returns the record to its cache (the last step of the release). */
void task_record_free(task_struct *t);
}
