/*
 * The task record and the scheduler's interface: task states, the one run
 * queue, the scheduling classes' operation table, the fair entity, and the
 * sleeping, waking and preemption calls.
 *
 * The record is 2048 bytes. Its first words are ppc_thread_info (the
 * preemption count at word 0); the processor thread state lies at the fixed
 * offset the exception entry reaches through SPRG3.
 */
#pragma once

#include <asm/current.h>
#include <asm/processor.h>
#include <norva/cputime_types.h>
#include <norva/futex.h>
#include <norva/hrtimer.h>
#include <norva/list.h>
#include <norva/pelt.h>
#include <norva/posix-timers.h>
#include <norva/plist.h>
#include <norva/preempt.h>
#include <norva/rbtree.h>
#include <norva/rcupdate.h>
#include <norva/refcount.h>
#include <norva/rseq.h>
#include <norva/seccomp.h>
#include <norva/signal_types.h>
#include <norva/spinlock.h>
#include <asm/thread_info.h>
#include <norva/types.h>

/* Task states (run_state); a sleeping state is a set bit. */
#define TASK_RUNNING         0x0000
#define TASK_INTERRUPTIBLE   0x0001
#define TASK_UNINTERRUPTIBLE 0x0002
#define TASK_STOPPED         0x0004
#define TASK_TRACED          0x0008
#define TASK_EXIT_DEAD       0x0010
#define TASK_EXIT_ZOMBIE     0x0020
#define TASK_EXIT_TRACE      0x0030 /* collected by a foreign tracer, back to the real parent */
#define TASK_PARKED          0x0040
#define TASK_DEAD            0x0080
#define TASK_WAKEKILL        0x0100
#define TASK_WAKING          0x0200
#define TASK_NOLOAD          0x0400
#define TASK_NEW             0x0800
#define TASK_RTLOCK_WAIT     0x1000
#define TASK_FREEZABLE       0x2000
#define TASK_FROZEN          0x8000
#define TASK_NORMAL          (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)
#define TASK_KILLABLE        (TASK_WAKEKILL | TASK_UNINTERRUPTIBLE)
#define TASK_IDLE            (TASK_UNINTERRUPTIBLE | TASK_NOLOAD)
/* States whose blocking dequeue carries the special flag. */
#define TASK_SPECIAL_MASK 0x82cc

/* Process flags (flags). */
#define TASK_FLAG_IDLE          0x00000002u
#define TASK_FLAG_EXITING       0x00000004u
#define TASK_FLAG_USED_SUPER    0x00000100u /* a capability check passed */
#define TASK_FLAG_WORKER        0x00000020u
#define TASK_FLAG_NO_FREEZE     0x00008000u
#define TASK_FLAG_KERNEL_THREAD 0x00200000u
/* The task that drives a system sleep: the freezer passes it by. */
#define TASK_FLAG_SUSPENDING 0x80000000u
/* The initial task's timer slack, which every task inherits. */
#define TIMER_SLACK_DEFAULT_NS 50000

#define TASK_FLAG_RANDOMIZE      0x00400000u /* randomise the address-space layout */
#define TASK_FLAG_FIXED_AFFINITY 0x04000000u
#define TASK_FLAG_PLUG_STAMP     0x20000000u
#define TASK_FLAG_NOT_EXECUTED   0x00000040u /* forked, no exec since */
#define TASK_FLAG_NPROC_EXCEEDED 0x00001000u /* the user is over its process limit */
#define TASK_FLAG_IN_EXEC        0x40000000u /* between the start of an exec and its end */
/* Taking long-term pins: new allocations stay out of movable memory. */
#define TASK_FLAG_PIN_SCOPE 0x10000000u
/* Allocations of the task start no I/O (a section that holds a queue frozen). */
#define TASK_FLAG_NOIO_SCOPE 0x00080000u
/*
 * Allocations of the task recurse into no file system (folios held locked,
 * a journal handle held); the allocator's TF_MEMALLOC_NOFS is this bit.
 */
#define TASK_FLAG_NOFS_RECLAIM 0x00040000u
/* The task is reclaiming memory (the allocator's TF_MEMALLOC). */
#define TASK_FLAG_RECLAIMING 0x00000800u

/* The per-task bit word: bits set atomically, some never cleared. */
#define TASK_BIT_NO_NEW_PRIVILEGES 0x00000001u /* no exec gains privileges; never cleared */
/* Inside a page fault on an area that keeps recency (set and cleared by the fault). */
#define TASK_BIT_FAULT_RECENCY 0x00000004u

/* Scheduling policies. */
#define POLICY_NORMAL      0
#define POLICY_FIFO        1
#define POLICY_ROUND_ROBIN 2
#define POLICY_BATCH       3
#define POLICY_IDLE        5
#define POLICY_DEADLINE    6

#define PRIO_FAIR_FIRST 100
#define PRIO_NICE_0     120
constexpr int prio_of_nice(int nice)
{
	return nice + PRIO_NICE_0;
}
constexpr int nice_of_prio(int prio)
{
	return prio - PRIO_NICE_0;
}

#define SLEEP_FOREVER 0x7fffffffL

/* Modes of schedule_core. */
#define SWITCH_MODE_NORMAL  0
#define SWITCH_MODE_PREEMPT 1
#define SWITCH_MODE_IDLE    (-1)

/* Enqueue flags. */
#define QUEUE_ADD_WAKEUP      0x01u
#define QUEUE_ADD_RESTORE     0x02u
#define QUEUE_ADD_MOVE        0x04u
#define QUEUE_ADD_CLOCK_DONE  0x08u
#define QUEUE_ADD_DELAYED     0x20u
#define QUEUE_ADD_HEAD        0x10000u
#define QUEUE_ADD_REPLENISH   0x20000u
#define QUEUE_ADD_MIGRATED    0x40000u
#define QUEUE_ADD_INITIAL     0x80000u
#define QUEUE_ADD_RQ_SELECTED 0x100000u
/* Internal to the fair class's placement: the entity is not the running one. */
#define QUEUE_ADD_NOT_CURR 0x200000u

/* Dequeue flags. */
#define QUEUE_DEL_SLEEP      0x01u
#define QUEUE_DEL_SAVE       0x02u
#define QUEUE_DEL_MOVE       0x04u
#define QUEUE_DEL_CLOCK_DONE 0x08u
#define QUEUE_DEL_DELAYED    0x20u
#define QUEUE_DEL_CLASS      0x40u
#define QUEUE_DEL_SPECIAL    0x10000u

/* Wake flags. */
#define WAKE_EXEC        0x02
#define WAKE_FORK        0x04
#define WAKE_PLAIN       0x08
#define WAKE_SYNC        0x10
#define WAKE_MIGRATED    0x20
#define WAKE_CURRENT_CPU 0x40
#define WAKE_RQ_SELECTED 0x80

/* Fair tunables. */
#define SCHED_BASE_SLICE_NS     700000ull
#define SCHED_MIGRATION_COST_NS 500000ull
#define SCHED_SLICE_MIN_NS      100000ull
#define SCHED_SLICE_MAX_NS      100000000ull
#define SCHED_TICK_NS           1000000ull
#define WEIGHT_NICE_0           1024u

/* The pick's request to pick again. */
#define SCHED_RETRY_TASK (reinterpret_cast<task_struct *>(~0ul))

struct task_struct;
struct cred;
struct run_queue;

struct entity_weight {
	u32 weight;
	u32 inv_weight; /* 0: not computed yet */
};

/* The fair entity of a task. */
struct sched_fair_entity {
	entity_weight load;
	entity_weight key_weight;
	u64 deadline;
	rbtree_node tree_node;
	u64 sub_min_vruntime;
	u64 sub_min_slice;
	u64 sub_max_slice;
	list_head list_link;
	u8 on_queue;
	u8 delayed;
	u8 deadline_relative;
	u8 slice_custom;
	u64 exec_start;
	u64 sum_exec_runtime;
	u64 slice_start_runtime;
	u64 vruntime;
	s64 lag;
	u64 protect_until;
	u64 slice;
	u64 nr_migrations;
	load_avg_record avg;
};

/* The fair queue. */
struct cfs_rq {
	entity_weight load;
	u32 nr_queued;
	u32 h_nr_queued;
	u32 h_nr_runnable;
	u32 h_nr_idle;
	s64 sum_w_vruntime;
	u64 sum_weight;
	u64 zero_vruntime;
	u32 sum_shift;
	rbtree_root_cached timeline;
	sched_fair_entity *curr;
	sched_fair_entity *next_buddy;
	load_avg_record avg;
	/*
	 * The averages of tasks that left the queue for good (died), added
	 * with interrupts off and folded into avg at its next update.
	 */
	struct {
		u32 count;
		u32 load_avg;
		u32 util_avg;
		u32 runnable_avg;
	} removed;
};

/* The real-time part of a task. */
struct rt_entity {
	list_head prio_link;
	u32 ticks_since_wake;
	unsigned long ticks_stamp;
	u32 slice_left;
	u16 queued;
	u16 listed;
	plist_item push_link;
};

#define RT_PRIO_LISTS 100
/* The real-time queue: one list per priority, a bitmap of the non-empty ones. */
struct rt_rq {
	u32 prio_bitmap[4];
	list_head prio_lists[RT_PRIO_LISTS];
	u32 rt_nr_running;
	u32 rr_count;
	int top_prio;
	int top_pushable_prio;
	u8 push_overload;
	plist_root push_candidates;
	int counted_in_rq;
};

/* State bits of a deadline entity. */
constexpr u32 st_throttled = 0x80000000u;
constexpr u32 st_yielded = 0x40000000u;
constexpr u32 st_non_contending = 0x20000000u;
constexpr u32 st_overrun = 0x10000000u;
constexpr u32 st_server = 0x08000000u;
constexpr u32 st_server_active = 0x04000000u;
constexpr u32 st_defer = 0x02000000u;
constexpr u32 st_defer_armed = 0x01000000u;
constexpr u32 st_defer_running = 0x00800000u;
constexpr u32 st_server_idle = 0x00400000u;
constexpr u32 st_bw_attached = 0x00200000u;
/* Kept flags of the attribute record. */
#define DL_FLAG_RECLAIM 0x2u
#define DL_FLAG_OVERRUN 0x4u
#define DL_FLAG_SPECIAL 0x10000000u
#define DL_FLAGS_KEPT   (DL_FLAG_RECLAIM | DL_FLAG_OVERRUN | DL_FLAG_SPECIAL)

/* A constant-bandwidth server: a deadline task's part, or the fair server. */
struct dl_entity {
	rbtree_node tree_node;
	u64 param_runtime;
	u64 param_deadline;
	u64 param_period;
	u64 param_bw;
	u64 param_density;
	s64 runtime;
	u64 deadline;
	u32 param_flags;
	u32 state_bits;
	hrtimer replenish_timer;
	hrtimer contend_timer;
	run_queue *server_rq;
	task_struct *(*server_pick)(dl_entity *server);
	dl_entity *pi_entity;
	rbtree_node pushable_node; /* in the run queue's pushable_tree while pushable */
};

/* The deadline queue. */
struct dl_rq {
	rbtree_root_cached deadline_tree;
	u32 dl_nr_running;
	u64 earliest_deadline;
	u64 earliest_pushable;
	u8 push_overload;
	dl_entity *current_entity;
	rbtree_root_cached pushable_tree;
	u64 active_bw;
	u64 queue_bw;
	u64 spare_bw;
	u64 max_usable_bw;
	u64 reclaim_ratio;
};

/*
 * A scheduling class: 28 slots in this order; an empty slot means the
 * class does not support the operation.
 */
struct sched_class_ops {
	void (*enqueue)(run_queue *rq, task_struct *t, unsigned flags);
	bool (*dequeue)(run_queue *rq, task_struct *t, unsigned flags);
	void (*yield_turn)(run_queue *rq);
	bool (*yield_turn_to)(run_queue *rq, task_struct *t);
	void (*check_preempt)(run_queue *rq, task_struct *t, int wake_flags);
	int (*pre_pick_balance)(run_queue *rq, void *cookie);
	task_struct *(*pick)(run_queue *rq, void *cookie);
	void (*put_prev)(run_queue *rq, task_struct *prev, task_struct *next);
	void (*set_next)(run_queue *rq, task_struct *t, int first);
	int (*select_cpu)(task_struct *t, int cpu, int wake_flags);
	void (*migrate)(task_struct *t, int new_cpu);
	void (*woken)(run_queue *rq, task_struct *t);
	void (*set_cpus)(task_struct *t, void *request);
	void (*online)(run_queue *rq);
	void (*offline)(run_queue *rq);
	run_queue *(*find_lock_queue)(task_struct *t, run_queue *rq);
	void (*tick)(run_queue *rq, task_struct *curr, int queued);
	void (*fork)(task_struct *t);
	void (*dead)(task_struct *t);
	void (*leaving)(run_queue *rq, task_struct *t);
	void (*left)(run_queue *rq, task_struct *t);
	void (*joining)(run_queue *rq, task_struct *t);
	void (*joined)(run_queue *rq, task_struct *t);
	u64 (*prio_key)(run_queue *rq, task_struct *t);
	void (*priority_changed)(run_queue *rq, task_struct *t, u64 old_key);
	void (*reweight)(run_queue *rq, task_struct *t, const entity_weight *lw);
	unsigned (*rr_interval)(run_queue *rq, task_struct *t);
	void (*update_current)(run_queue *rq);
};
static_assert(sizeof(sched_class_ops) == 28 * sizeof(void *));

/* The five classes in one array, in priority order. */
enum sched_class_index {
	SCHED_CLASS_STOP,
	SCHED_CLASS_DL,
	SCHED_CLASS_RT,
	SCHED_CLASS_FAIR,
	SCHED_CLASS_IDLE,
	SCHED_CLASS_COUNT
};
extern "C" const sched_class_ops sched_classes[SCHED_CLASS_COUNT];
#define stop_class     (&sched_classes[SCHED_CLASS_STOP])
#define deadline_class (&sched_classes[SCHED_CLASS_DL])
#define rt_class       (&sched_classes[SCHED_CLASS_RT])
#define fair_class     (&sched_classes[SCHED_CLASS_FAIR])
#define idle_class     (&sched_classes[SCHED_CLASS_IDLE])

/* Processor time by kind, in ns. */
enum cpu_time_kind {
	TIME_USER,
	TIME_NICE,
	TIME_SYSTEM,
	TIME_SOFTIRQ,
	TIME_IRQ,
	TIME_IDLE,
	TIME_IOWAIT,
	TIME_STEAL,
	TIME_GUEST,
	TIME_GUEST_NICE,
	TIME_KINDS
};

struct cpu_time_totals {
	u8 idle_tick_stopped;
	u8 idle_open;
	u32 idle_seq;
	u64 idle_start;
	u64 tick_stop_time;
	u64 tick_period_base;
	u64 idle_overlap;
	u64 totals[TIME_KINDS];
};

/* The head of the task record, everything before the thread state. */
struct task_head {
	ppc_thread_info thread_info; /* word 0: the preemption count */
	void *stack;                 /* the kernel stack's base, where the entry code reads it */
	u32 flags;                   /* process flags, where the switch code reads them */
	u32 run_state;
	u32 saved_run_state;
	u8 is_on_cpu;
	u8 queue_state; /* 0 not queued, 1 queued, 2 migrating */
	u8 sched_blocked;
	u8 wake_entry_type;
	int prio;
	int base_prio;
	int normal_priority;
	unsigned rt_prio_level;
	unsigned policy;
	const sched_class_ops *class_ops;
	sched_fair_entity se;
	void *picked_by_server;
	u8 reset_policy_on_fork;
	u8 counts_in_load;
	u8 iowait_mark;
	u8 remote_wake_mark;
	u16 migrate_off_count;
	u32 move_flags; /* bit 0: a push was asked for */
	u32 allowed_cpus;
	u32 *allowed_cpus_ref; /* the mask in force */
	u32 *user_allowed_cpus;
	int allowed_cpu_count;
	struct sched_pending_move *pending_move;
	rt_entity rt;
	dl_entity dl;
	/* Priority inheritance: the waiter that boosts, what the task waits on, its top waiters. */
	task_struct *pi_donor;
	struct rt_mutex_wait_node *pi_waiting_on;
	rbtree_root_cached top_waiters;
	unsigned long nvcsw;  /* voluntary switches */
	unsigned long nivcsw; /* involuntary switches */
	void *lock_waited_on;
	task_struct *wake_queue_link;
	u64 user_ns, system_ns, guest_ns;
	cputime_adjusted adjusted_times;
	int pid;
	char comm[16];
	/* Objective and subjective credentials; normally one record. */
	const struct cred *real_cred;
	const struct cred *cred;
	int pdeath_signal; /* sent when the parent dies; cleared on a privilege change */
	struct task_work_entry *task_works; /* newest first */
	unsigned personality;

	/* Lifetime and the process tree (creation, exit, the task list lock). */
	refcount_t usage;
	refcount_t stack_refs;
	int exit_state;
	int exit_code;
	int exit_signal; /* to the parent at exit; -1 for a thread */
	int tgid;
	task_struct *real_parent;
	task_struct *parent;
	task_struct *group_leader;
	list_head children;
	list_head sibling;
	list_head thread_node;
	list_head tasks;     /* the global task list, anchored in the initial task */
	list_head reap_link; /* an exit's list of tasks to release */
	/* The alternate signal stack. */
	unsigned long altstack_base;
	unsigned long altstack_size;
	u32 altstack_flags;
	struct pid *thread_pid;
	list_head pid_links[4];
	struct sighand *sighand;
	struct signal_state *signal;
	signal_set blocked;
	signal_set real_blocked;
	signal_set saved_sigmask;
	pending_signals pending;
	u32 job_state;
	struct completion *vfork_done;
	unsigned long set_child_tid;
	unsigned long clear_child_tid;
	/* The address space (null for kernel threads) and the one in use. */
	struct mm_struct *mm;
	struct mm_struct *active_mm;
	int pagefault_disabled;         /* while raised, a fault ends at its fix-up */
	unsigned long min_flt, maj_flt; /* page faults served without and with waiting */
	/* Lateness allowed to this task's timed sleeps, and the value it returns to. */
	u64 timer_slack_ns, default_timer_slack_ns;
	unsigned long dirtied_pages; /* page-cache pages dirtied, for the writer throttle */
	u64 start_time;
	u64 start_boottime;
	u64 parent_exec_id;
	u64 self_exec_id;
	/* What a task made with a thread function runs first. */
	int (*thread_fn)(void *);
	void *thread_arg;
	rcu_callback rcu; /* the record's release after the last reference */
	/* Root, working directory and umask: the owning reference and the record lookups use. */
	struct task_fs_state *fs;
	struct task_fs_state *fs_lookup;
	/* The namespaces the task lives in (null once it has exited). */
	struct nsproxy *nsproxy;
	/* The dump mode and exec namespace: shared by threads of one address space. */
	struct task_exec_state *exec_state;
	/* The innermost path walk: nested walks share its link budget. */
	struct path_walk_state *walk;
	/* The thread's CPU-time timers. */
	posix_cputimers cputimers;
	/* The descriptor table (null for a task without one). */
	struct fd_table *files;
	/* A kernel thread's own record (null for other tasks). */
	struct kthread_record *kthread;
	/* What system call 0 runs again for an interrupted call. */
	restart_record restart;
	/* The restartable-sequence registration. */
	rseq_state rseq;
	u32 task_bits; /* TASK_BIT_* */
	/* Block I/O: the two bio lists of a submission in progress, the plug, bytes read. */
	struct bio_list *bio_lists;
	struct blk_submit_plug *plug;
	u64 read_bytes;
	/* Memory integrals: resident and virtual pages times CPU ns (>> 10), and the CPU time
	 * (ns) when they last advanced. */
	u64 acct_rss_integral, acct_vm_integral, acct_last_cputime;
	/* Robust list, owned PI states, the exit clean-up's mutex and state. */
	futex_task_state futex;
	/*
	 * Tracing: the ptrace word, this tracer's tracees and the link in its
	 * tracer's list, the tracer's credentials at attach time, the event
	 * message and the record of the current stop (valid while stopped).
	 */
	u32 ptrace;
	list_head ptraced;
	list_head ptrace_entry;
	const struct cred *tracer_cred;
	u32 ptrace_message;
	signal_info *last_siginfo;
	/* Secure computing: the mode and the filter chain. */
	seccomp_state seccomp;
	/* System V IPC: the semaphore undo list and the segments this task created. */
	struct sysv_sem_undo_list *sysvsem_undo;
	list_head sysvshm_created;
	/* Control groups: the membership set and the node on one of its task lists. */
	struct cgroup_membership_set *cgroup_set;
	list_head cgroup_set_node;
	/* Splicing between two files: the task's own pipe, made on first use. */
	struct pipe_info *splice_pipe;
	/* The I/O context: priority and scheduler contexts (null until one is needed). */
	struct blkdev_ioc *io_context;
	/* The journal handle the task holds (at most one; nested starts share it). */
	struct jbd2_journal_handle *journal_handle;
	/* Pages to dirty before the throttle's next check (0: not yet set), its last pause. */
	unsigned long dirty_pause;
	unsigned long dirty_paused_at;
	/* Block bytes written on the task's behalf (beside read_bytes above). */
	u64 write_bytes;
	/* The page fragment the task's socket sends copy small pieces into (shared by its
	 * sockets; made on first use). */
	struct sock_page_fragment *task_frag;
};

struct task_struct : task_head {
	u8 head_room[TASK_THREAD_OFFSET - sizeof(task_head)];
	ppc_thread_state thread;
	u8 tail_room[TASK_STRUCT_SIZE - TASK_THREAD_OFFSET - sizeof(ppc_thread_state)];
};
static_assert(sizeof(task_struct) == TASK_STRUCT_SIZE);

/* Block writes submitted on the running task's behalf. */
static inline void task_account_write_bytes(u64 bytes)
{
	get_current()->write_bytes += bytes;
}
static_assert(sizeof(task_head) <= TASK_THREAD_OFFSET);
static_assert(__builtin_offsetof(task_head, stack) == TASK_STACK);
static_assert(__builtin_offsetof(task_head, flags) == TASK_FLAGS);

/* What sched_requeue_begin saved for sched_requeue_end. */
struct sched_requeue_context {
	task_struct *task;
	u64 old_key;
	const sched_class_ops *old_class;
	unsigned flags;
	bool queued;
	bool running;
};

/* The one run queue. */
struct run_queue {
	u32 nr_running;
	u32 wake_list_pending;
	u32 capacity;
	task_struct *curr;
	task_struct *idle_task;
	u64 nr_switches;
	unsigned long blocked_load_tick; /* jiffies of the last fold of idle averages */
	cfs_rq fair_queue;
	load_avg_record rt_avg; /* the real-time class's averages */
	load_avg_record dl_avg; /* the deadline class's averages */
	int nr_uninterruptible;
	const sched_class_ops *top_class;
	unsigned long next_balance;
	struct mm_struct *parked_mm; /* address space to drop after the switch */
	u64 clock_task;
	u64 clock_avg;
	u64 clock;
	u64 lost_idle_ns;
	u32 clock_flags; /* 0x1 skip requested, 0x2 skip active, 0x4 updated */
	u64 clock_avg_idle;
	u64 clock_idle_mark;
	u64 resched_seen_ns;
	int idle_at_tick;
	int cpu;
	int is_online;
	list_head fair_task_list;
	u64 idle_since;
	u64 avg_idle;
	u64 max_idle_balance_cost;
	unsigned long load_fold_due;
	hrtimer hr_tick_timer;
	u64 hr_tick_expiry;
	u64 hr_tick_delay;
	u32 hr_tick_state; /* 0 idle, 0x2 inside schedule_core, 0x4 start requested there */
	int iowait_count;
	rt_rq rt_queue;
	dl_rq dl_queue;
	dl_entity fair_deadline_server;
	/* Fair running time not yet reported to the server (ns; flushed every tick). */
	u32 fair_server_pending;
	dl_entity *active_server;
	struct sched_root_domain *root;
	u32 pinned_count;
	u8 push_in_progress;
	u32 barrier_state; /* the membarrier state of the running address space */
	long load_fold_active;
	u32 scratch_mask;
	/* The stop class's one task; stays empty: stop work runs on the system work queue. */
	task_struct *stop_task;
};

#define CLOCK_SKIP_REQUESTED 0x1u
#define CLOCK_SKIP_ACTIVE    0x2u
#define CLOCK_UPDATED        0x4u

/*
 * A list of tasks to wake once a lock is released; a task is on at most one.
 * The last task's link holds the tail marker 1.
 */
struct wake_queue {
	task_struct *first;
	task_struct **lastp;
};
#define WAKE_QUEUE_TAIL         (reinterpret_cast<task_struct *>(1ul))
#define DEFINE_WAKE_QUEUE(name) wake_queue name = {WAKE_QUEUE_TAIL, &name.first}

/*
 * Places a function among the scheduler's own: the sleeping and switching
 * routines that a waiting task's wait channel and the stored stack traces
 * look past.
 */
#define SCHED_TEXT __section(".scheduler.text")

extern "C" {
extern run_queue sched_run_queue;
extern task_struct init_task;
extern int sched_started;
extern const u32 nice_weight_table[40];
extern const u32 nice_inverse_table[40];

/* Whether a code address lies in the scheduler's own functions. */
bool sched_in_sched_text(unsigned long addr);
/* The bounds of those functions in the console image. */
extern char _sschedtext[], _eschedtext[];

/* Identity of the running task for reports. */
const char *early_task_comm(void);
int early_task_pid(void);
unsigned early_task_uid(void);

/* The preemption model the stack dump's header line names. */
extern const char kernel_preempt_model[];

/* The scheduler clock in ns (0 until it is switched on). */
u64 sched_clock_gated(void);
/* Switches the scheduler clock on; start-up calls it once timekeeping runs. */
void sched_clock_boot_init(void);

void schedule(void);
void schedule_core(int mode);
void schedule_preempt_disabled_step(void);
void schedule_from_idle(void);
void io_schedule(void);
/* Marks the caller's coming sleeps as I/O wait; returns the old mark for the end call. */
[[nodiscard]] int sched_iowait_begin(void);
void sched_iowait_end(int old);
void sched_task_dead_switch(void);
bool sched_wake_task(task_struct *t, unsigned state_mask, int wake_flags);
int wake_up_process(task_struct *t);
int sched_wake_up_state(task_struct *t, unsigned state_mask);
void resched_current(run_queue *rq);
void resched_current_lazy(run_queue *rq);
void sched_resched_cpu(int cpu);
void sched_check_wakeup_preempt(run_queue *rq, task_struct *t, int wake_flags);
void sched_kick_task(task_struct *t);
void wake_queue_add(wake_queue *q, task_struct *t);
void wake_queue_add_safe(wake_queue *q, task_struct *t);
void wake_queue_wake_all(wake_queue *q);
void sched_tick_event(void);

void rq_clock_update(run_queue *rq);
void rq_enqueue_task(run_queue *rq, task_struct *t, unsigned flags);
bool rq_dequeue_task(run_queue *rq, task_struct *t, unsigned flags);
void rq_activate_task(run_queue *rq, task_struct *t, unsigned flags);
void rq_deactivate_task(run_queue *rq, task_struct *t, unsigned flags);
void sched_set_load_weight(task_struct *t, bool update);
/* The bracket around a change of a queued or running task's class, priority or weight. */
void sched_requeue_begin(sched_requeue_context *ctx, task_struct *t, unsigned flags);
void sched_requeue_end(sched_requeue_context *ctx);
const sched_class_ops *sched_class_for_prio(unsigned policy, int prio);
void sched_update_avg_idle(run_queue *rq);
int sched_select_cpu(task_struct *t, int cpu, int wake_flags);
/*
 * The run-queue lock. One processor: holding it is the preemption count
 * raised with interrupts off; the plain forms are for callers that already
 * have interrupts off.
 */
static inline void run_queue_lock(run_queue *)
{
	preempt_count_add(1);
}

static inline void run_queue_unlock(run_queue *)
{
	preempt_count_sub(1);
}

unsigned long run_queue_lock_irqsave(run_queue *rq);
void run_queue_unlock_irqrestore(run_queue *rq, unsigned long flags);
/*
 * The task's wake-up lock and its run queue's lock, once the task is not
 * migrating; released with run_queue_unlock_irqrestore on the queue stored.
 */
unsigned long task_run_queue_lock(task_struct *t, run_queue **rq);

[[nodiscard]] int sched_fork_setup(unsigned long clone_flags, task_struct *t);
[[nodiscard]] int sched_fork_attach(task_struct *t);
void sched_wake_new_task(task_struct *t);
void sched_finish_switch(task_struct *prev);
void sched_fork_return_tail(task_struct *prev);
void sched_make_idle_task(task_struct *t, int cpu);
void sched_boot_init(void);
void sched_late_init(void);

/* The idle loop: the last call of start-up; never returns. */
extern int idle_force_poll_count;
void idle_task_enter_loop(int state);
void idle_run_until_resched(void);
int sched_cpu_is_idle(int cpu);
/* The architecture's idle entry: the machine's power-save hook, interrupts off. */
void arch_idle_enter(void);
/* The boot options "nohlt" and "hlt" (handled: 1). */
int idle_option_nohlt(char *value);
int idle_option_hlt(char *value);

/* The high-resolution tick: a class's tick after delay_ns (at least 10 us). */
void sched_hrtick_start(run_queue *rq, u64 delay_ns);
/* At the exit of schedule_core: arms a start requested inside, or cancels on idle. */
void sched_hrtick_schedule_exit(run_queue *rq);

/* Queries and helpers of the core. */
unsigned sched_nr_running(void);
u64 sched_nr_switches(void);
unsigned sched_nr_iowait(void);
bool sched_task_on_cpu(task_struct *t);
/* runtime / period in units of 2^-20. */
u64 sched_to_ratio(u64 period, u64 runtime);
u64 sched_task_runtime(task_struct *t);
/* Where a sleeping task waits: 0 for none, the caller, a running, waking or queued task. */
unsigned long sched_get_wchan(task_struct *t);
/* Calls fn(t, arg) with the task's state held still; returns what fn returns. */
typedef int (*task_state_fn)(task_struct *t, void *arg);
int sched_task_call_func(task_struct *t, task_state_fn fn, void *arg);
/* The yield system call's body; returns 0. */
int sched_yield_current(void);
/* Sets the caller running, then yields as the system call does. */
void sched_yield_now(void);
/* With only the lock held and need-resched set: reschedules with it dropped; 1 then. */
int __cond_resched_lock(spinlock *lock);
/* -ESRCH with one runnable task; 0 when refused; 1 when the turn was given. */
[[nodiscard]] int sched_yield_to(task_struct *t, bool preempt);
void sched_rtmutex_before_sleep(void);
void sched_rtmutex_schedule(void);
void sched_rtmutex_after_sleep(void);
void sched_exec_balance(void);

/* The boot options "resched_latency_warn_ms=", "sched_proxy_exec", "sched_thermal_decay_shift=" (1:
 * consumed). */
extern int resched_latency_warn_ms;
int sched_option_resched_latency_warn_ms(char *value);
int sched_option_proxy_exec(char *value);
int sched_option_thermal_decay_shift(char *value);

/* Empty on this one-processor build until tickless idle arrives. */
void sched_wake_idle_cpu(int cpu);
void sched_nohz_idle_enter(void);
void sched_idle_interrupted(u64 now);

/* CPU-time accounting: the tick's charge and the idle periods of a stopped tick. */
extern cpu_time_totals sched_cpu_times;
void charge_tick(task_struct *t, int user_tick);
void charge_user_time(task_struct *t, u64 ns);
void charge_guest_time(task_struct *t, u64 ns);
void charge_system_time(task_struct *t, u32 hardirq_offset, u64 ns);
void charge_system_kind(task_struct *t, u64 ns, int kind);
void charge_idle_time(u64 ns);
void charge_cpu_total(task_struct *t, int kind, u64 ns);
void idle_tick_stop_mark(u64 now);
void sched_idle_exit_account(u64 now, u64 period_base);
/* The processor's idle and I/O-wait totals, the open idle period included (ns). */
u64 sched_cpu_idle_time(int cpu);
u64 sched_cpu_iowait_time(int cpu);
void sched_task_cputime_adjusted(task_struct *t, u64 *user, u64 *system);
/* A process's times: its exited threads' sums and every live thread's. */
void sched_thread_group_cputime(task_struct *t, task_cpu_times *out);
void sched_thread_group_cputime_adjusted(task_struct *t, u64 *user, u64 *system);
/* A thread leaving its process adds its times to the process's sums (signal lock held). */
void sched_thread_exit_cputime(task_struct *t);
void charge_irq_enter_hook(void);

/* Sleeps at most timeout jiffies (the timer subsystem's); the jiffies left. */
long schedule_timeout(long timeout);
long io_schedule_timeout(long timeout);

/* Whether a signal (any, or a fatal one) is pending for the task (signals' tests). */
bool signal_pending_check(const task_struct *t);
bool signal_fatal_pending(const task_struct *t);

/* The fair class, for the core and the tests. */
u64 fair_calc_delta(u64 delta, sched_fair_entity *se);
u64 fair_avg_vruntime(cfs_rq *q);
bool fair_entity_eligible(cfs_rq *q, sched_fair_entity *se);
void fair_init_queue(cfs_rq *q);
/* The fair part of a policy change: the nice level and the requested slice. */
void fair_set_params(task_struct *t, const struct sched_attr *attr);
/* A new task's first averages, at its first wake-up. */
void fair_init_entity_averages(sched_fair_entity *se);
void fair_post_init_averages(run_queue *rq, task_struct *t);
/* A task that died takes its averages off its fair queue. */
void fair_remove_averages(task_struct *t);
/* The scheduler soft interrupt: folds an idle queue's averages; no domain to balance. */
void fair_balance_softirq(void);
/* The CPU's fair utilisation (0..1024) were t to run on dst (-1: nowhere). */
unsigned long fair_cpu_util(int cpu, task_struct *t, int dst, int boost);
void charge_current_runtime(run_queue *rq);
}

static inline bool on_cpu_now(const task_struct *t)
{
	return t->is_on_cpu;
}

static inline bool task_thread_flag(const task_struct *t, u32 bit)
{
	return thread_flags_read(&t->thread_info) & bit;
}

/*
 * Whether a signal ends a sleep in this state (the wait steps' test),
 * inline: most sleeps find neither signal bit set and look no further.
 */
static inline bool signal_ends_sleep(const task_struct *t, u32 state)
{
	if (!(state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL)))
		return false;
	if (!task_thread_flag(t, THREAD_SIGNAL_PENDING | THREAD_NOTIFY_SIGNAL) ||
	    !signal_pending_check(t))
		return false;
	return (state & TASK_INTERRUPTIBLE) || signal_fatal_pending(t);
}

static inline bool task_no_new_privileges(const task_struct *t)
{
	return __atomic_load_n(&t->task_bits, __ATOMIC_RELAXED) & TASK_BIT_NO_NEW_PRIVILEGES;
}

static inline void task_set_no_new_privileges(task_struct *t)
{
	__atomic_fetch_or(&t->task_bits, TASK_BIT_NO_NEW_PRIVILEGES, __ATOMIC_RELAXED);
}
