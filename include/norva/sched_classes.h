/*
 * The real-time and deadline classes' interfaces beyond the class tables:
 * their settings, deadline admission and the fair server, the root domain
 * and CPU priority map, membarrier, task placement and the priority-
 * inheritance boost, the scheduling policy calls and the load averages.
 */
#pragma once

#include <norva/completion.h>
#include <norva/rcupdate.h>
#include <norva/sched.h>
#include <norva/types.h>
#include <norva/workqueue.h>

struct sysctl_table_entry;
struct mm_struct;
struct pid_namespace;

/* The default round-robin slice, in ticks and in ms (1000 ticks a second). */
#define RR_TIMESLICE_DEFAULT 100

/* The CPU priority map: index 0 normal, 1..99 real-time levels, 100 above them. */
#define CPUPRI_VECTORS 101
#define CPUPRI_INVALID (-1)
#define CPUPRI_HIGHER  100

/* The capacity of a full-speed CPU. */
#define CPU_CAPACITY_FULL 1024ul

struct cpupri_vector {
	u32 count;
	u32 mask;
};

struct cpupri_map {
	cpupri_vector vectors[CPUPRI_VECTORS];
	int *cpu_priority;
};

/* The deadline bandwidth of a root domain (ratios with 20 fraction bits). */
struct dl_bw {
	u64 bw; /* all ones: unlimited */
	u64 total_bw;
};

/*
 * The processors running deadline work, a max-heap by their earliest
 * deadline (the root has the latest), and the set with no deadline work.
 * items[pos] holds the heap entries; items[cpu].index is where CPU cpu
 * stands in the heap, -1 when it is not there.
 */
struct dl_heap_item {
	u64 deadline;
	int cpu;
	int index;
};

struct latest_dl_heap {
	int size;
	u32 free_cpus;
	dl_heap_item *items;
};

struct sched_root_domain {
	u32 span_cpus;
	u32 online_cpus;
	int refcount;
	u8 overload_mark;
	u8 overutil_mark;
	/* Processors holding pushable real-time or deadline tasks, and how many. */
	u32 rt_overload_cpus;
	int rt_overload_count;
	u32 dl_overload_cpus;
	int dl_overload_count;
	dl_bw dl_bandwidth;
	u64 visit_generation;
	latest_dl_heap dl_heap;
	cpupri_map cpupri;
	rcu_callback rcu;
};

/* The kernel's scheduling attribute record (host order). */
struct sched_attr {
	u32 size;
	u32 policy;
	u64 flags;
	s32 nice;
	u32 priority;
	u64 runtime;
	u64 deadline;
	u64 period;
	u32 util_min;
	u32 util_max;
};
static_assert(sizeof(sched_attr) == 56);

#define SCHED_ATTR_SIZE_FIRST 48
#define SCHED_ATTR_SIZE       56

/* Attribute flags. */
#define SCHED_FLAG_RESET_ON_FORK 0x01u
#define SCHED_FLAG_RECLAIM       0x02u
#define SCHED_FLAG_DL_OVERRUN    0x04u
#define SCHED_FLAG_KEEP_POLICY   0x08u
#define SCHED_FLAG_KEEP_PARAMS   0x10u
#define SCHED_FLAG_UTIL_MIN      0x20u
#define SCHED_FLAG_UTIL_MAX      0x40u
#define SCHED_FLAG_SPECIAL       0x10000000u
#define SCHED_FLAGS_KNOWN        0x1000007fu
/* The legacy calls' reset-at-fork bit of the policy argument. */
#define SCHED_POLICY_RESET_ON_FORK 0x40000000

/* Affinity request flags. */
#define AFFINITY_CHECK           0x1u
#define AFFINITY_MIGRATE_DISABLE 0x2u
#define AFFINITY_MIGRATE_ENABLE  0x4u
#define AFFINITY_USER            0x8u
/* A user mask: the word and room for the record that frees it later. */
#define USER_MASK_BYTES 8

struct affinity_request {
	const u32 *new_mask;
	u32 *user_mask;
	u32 request_flags;
};

/* Enqueue and dequeue flag of a task changing run queue (never here). */
#define DL_QUEUE_MIGRATING 0x10u

/* membarrier commands and per-address-space state. */
#define MEMBARRIER_QUERY                                0
#define MEMBARRIER_GLOBAL                               1
#define MEMBARRIER_GLOBAL_EXPEDITED                     2
#define MEMBARRIER_REGISTER_GLOBAL_EXPEDITED            4
#define MEMBARRIER_PRIVATE_EXPEDITED                    8
#define MEMBARRIER_REGISTER_PRIVATE_EXPEDITED           16
#define MEMBARRIER_PRIVATE_EXPEDITED_SYNC_CORE          32
#define MEMBARRIER_REGISTER_PRIVATE_EXPEDITED_SYNC_CORE 64
#define MEMBARRIER_PRIVATE_EXPEDITED_RSEQ               128
#define MEMBARRIER_REGISTER_PRIVATE_EXPEDITED_RSEQ      256
#define MEMBARRIER_GET_REGISTRATIONS                    512
#define MEMBARRIER_FLAG_CPU                             0x1u
#define MEMBARRIER_STATE_PRIVATE_READY                  0x1u
#define MEMBARRIER_STATE_PRIVATE                        0x2u
#define MEMBARRIER_STATE_GLOBAL_READY                   0x4u
#define MEMBARRIER_STATE_GLOBAL                         0x8u
#define MEMBARRIER_STATE_SYNC_CORE_READY                0x10u
#define MEMBARRIER_STATE_SYNC_CORE                      0x20u
#define MEMBARRIER_STATE_RSEQ_READY                     0x40u
#define MEMBARRIER_STATE_RSEQ                           0x80u

/* Load averages: 11 fraction bits, a 5 s window plus one tick. */
#define LOAD_AVG_SHIFT  11
#define LOAD_AVG_ONE    (1L << LOAD_AVG_SHIFT)
#define LOAD_AVG_WINDOW 5001
#define LOAD_AVG_EXP_1  1884
#define LOAD_AVG_EXP_5  2014
#define LOAD_AVG_EXP_15 2037

/* A function run from the system work queue with the preemption count raised. */
struct sched_stop_work {
	work_item work;
	void (*fn)(void *arg);
	void *arg;
};

/*
 * A move of a task that has migration disabled, waited for by the callers
 * that asked for it: completed once the task may stay where it is.
 */
struct sched_pending_move {
	int waiters;
	u8 stop_pending;
	completion wait;
	sched_stop_work stop_work;
	struct {
		task_struct *task;
		int cpu;
		sched_pending_move *move;
	} arg;
};

extern "C" {
/* Real-time settings. */
extern int rr_timeslice_ticks;
extern int rr_timeslice_ms;
extern int rt_period_us;
extern int rt_runtime_us;
extern unsigned deadline_period_max_us;
extern unsigned deadline_period_min_us;
extern const sysctl_table_entry sched_rt_sysctls[3];
extern const sysctl_table_entry sched_deadline_sysctls[2];
extern const sysctl_table_entry rtmutex_sysctl_table[1];
[[nodiscard]] int rr_timeslice_setting_write(const sysctl_table_entry *e, int write, char *buf,
					     size_t *lenp, s64 *ppos);
[[nodiscard]] int rt_bandwidth_setting_write(const sysctl_table_entry *e, int write, char *buf,
					     size_t *lenp, s64 *ppos);

/* Deadline bandwidth and the fair server. */
void dl_bw_init(dl_bw *b);
void dl_rq_bw_init(dl_rq *q);
void dl_total_add(dl_bw *b, u64 bw, int cpus);
void dl_total_sub(dl_bw *b, u64 bw, int cpus);
bool dl_params_valid(const sched_attr *attr);
void dl_params_set(task_struct *t, const sched_attr *attr);
void dl_params_get(task_struct *t, sched_attr *attr, bool dynamic);
bool dl_params_changed(task_struct *t, const sched_attr *attr);
/* 0 admitted, -1 refused. */
[[nodiscard]] int dl_admit(task_struct *t, int policy, const sched_attr *attr);
[[nodiscard]] int dl_global_validate(void);
void dl_global_apply(void);
[[nodiscard]] int dl_server_params(dl_entity *e, u64 runtime, u64 period, bool init);
void fair_deadline_server_init(run_queue *rq);
void dl_server_activate(dl_entity *e);
void dl_server_deactivate(dl_entity *e);
void dl_server_charge_slow(dl_entity *e, s64 delta);
void dl_server_idle_time(dl_entity *e, s64 delta);
int dl_server_timer_fired(dl_entity *e);
void dl_server_rd_attach(dl_entity *e);
void dl_clear_params(dl_entity *e);
void dl_init_entity(task_struct *t);

/* Root domain, domains and the CPU priority map. */
extern sched_root_domain default_root_domain;
void root_domain_default_init(void);
[[nodiscard]] int root_domain_init(sched_root_domain *rd);
void run_queue_attach_root(run_queue *rq, sched_root_domain *rd);
/* The attributes of a domain set; an absent record counts as the default (-1). */
struct sched_domain_attr {
	int relax_level;
};
static_assert(sizeof(sched_domain_attr) == 4);
void sched_domains_init(u32 mask);
void sched_domains_build(u32 mask, const sched_domain_attr *attr);
/* Rebuilds when the set changes; no masks means one default set of every CPU. */
void sched_domains_partition(int count, const u32 *masks, const sched_domain_attr *attrs);
void domain_rebuild_lock(void);
void domain_rebuild_unlock(void);
int sched_option_verbose(char *value);
int sched_option_relax_domain_level(char *value);
extern int relax_domain_level;
int cpupri_convert(int prio);
void cpupri_map_set(cpupri_map *cp, int cpu, int prio);
int cpupri_lowest_find(cpupri_map *cp, task_struct *t, u32 *lowest_mask);
/* Whether the task fits on the CPU. */
using cpupri_fitness = bool (*)(task_struct *t, int cpu);
int cpupri_lowest_find_checked(cpupri_map *cp, task_struct *t, u32 *lowest_mask,
			       cpupri_fitness fits);
void root_domain_free(sched_root_domain *rd);
void capacity_list_scan(void);
[[nodiscard]] int capacity_list_count(void);

/* The latest-deadline heap. */
[[nodiscard]] int dl_heap_init(latest_dl_heap *h);
void dl_heap_free(latest_dl_heap *h);
void dl_heap_set(latest_dl_heap *h, int cpu, u64 deadline);
void dl_heap_clear(latest_dl_heap *h, int cpu, bool online);
int dl_heap_find(latest_dl_heap *h, task_struct *t, u32 *later_mask);
[[nodiscard]] int cpupri_map_init(cpupri_map *cp);
void cpupri_map_free(cpupri_map *cp);

/* membarrier. */
[[nodiscard]] int membarrier_call(int cmd, unsigned flags, int cpu);
void membarrier_exec_reset(mm_struct *mm);
void membarrier_rq_state_update(mm_struct *next);

/* Placement and priority inheritance. */
void migrate_disable(void);
void migrate_enable(void);
void sched_migrate_enable_slow(void);
/* Queues fn (arg) on the system work queue; only CPU 0 exists. */
bool sched_stop_work_queue(int cpu, void (*fn)(void *arg), void *arg, sched_stop_work *work);
void sched_migrate_disable_switch(task_struct *t);
[[nodiscard]] int set_cpus_allowed_ptr(task_struct *t, const u32 *mask);
[[nodiscard]] int sched_affinity_change(task_struct *t, affinity_request *req);
void sched_set_cpus_allowed_direct(task_struct *t, const u32 *mask);
void sched_apply_affinity(task_struct *t, affinity_request *req);
void sched_affinity_common(task_struct *t, affinity_request *req);
void sched_affinity_set_cpus(task_struct *t, void *request);
[[nodiscard]] int sched_dup_user_cpus(task_struct *dst, task_struct *src);
void sched_release_user_cpus(task_struct *t);
void sched_placement_init(task_struct *t);
void sched_pi_setprio(task_struct *t, task_struct *donor);
long sched_wait_task_inactive(task_struct *t, u32 state_mask);
char sched_task_state_letter(const task_struct *t);
void sched_print_task(task_struct *t);
const char *sched_preempt_model_str(void);

/* Policy changes. */
[[nodiscard]] int sched_attr_set(task_struct *t, const sched_attr *attr);
[[nodiscard]] int sched_attr_set_nocheck(task_struct *t, const sched_attr *attr);
[[nodiscard]] int sched_policy_set(task_struct *t, int policy, int priority);
[[nodiscard]] int sched_policy_set_nocheck(task_struct *t, int policy, int priority);
void sched_set_fifo_default(task_struct *t);
void sched_set_fifo_low(task_struct *t);
void sched_set_fifo_mid(task_struct *t);
void sched_set_normal_nice(task_struct *t, int nice);
void set_user_nice(task_struct *t, int nice);
bool sched_can_nice(task_struct *t, int nice);
int sched_task_prio(task_struct *t);

/* The system calls' bodies. */
[[nodiscard]] long sched_nice_call(int increment);
[[nodiscard]] long sched_setparam_call(int pid, const void *param);
[[nodiscard]] long sched_getparam_call(int pid, void *param);
[[nodiscard]] long sched_setscheduler_call(int pid, int policy, const void *param);
[[nodiscard]] long sched_getscheduler_call(int pid);
[[nodiscard]] long sched_yield_call(void);
[[nodiscard]] long sched_get_priority_max_call(int policy);
[[nodiscard]] long sched_get_priority_min_call(int policy);
[[nodiscard]] long sched_rr_get_interval_call(int pid, void *interval);
[[nodiscard]] long sched_rr_get_interval_time64_call(int pid, void *interval);
[[nodiscard]] long sched_setaffinity_call(int pid, unsigned len, const void *mask);
[[nodiscard]] long sched_getaffinity_call(int pid, unsigned len, void *mask);
[[nodiscard]] long sched_setattr_call(int pid, void *attr, unsigned flags);
[[nodiscard]] long sched_getattr_call(int pid, void *attr, unsigned size, unsigned flags);
[[nodiscard]] long membarrier_syscall(int cmd, unsigned flags, int cpu);

/* Reports. */
struct seq_file;
void sched_task_state_show(task_struct *t, pid_namespace *ns, seq_file *m);
int sched_task_state_reset(task_struct *t);
void sched_print_cfs_rq(seq_file *m, int cpu, cfs_rq *q);
void sched_print_rt_rq(seq_file *m, int cpu, rt_rq *q);
void sched_print_dl_rq(seq_file *m, int cpu, dl_rq *q);
void sched_state_dump(void);
void sched_show_tasks_in_state(u32 state_mask);
void sched_normalize_rt_tasks(void);

/* Load averages. */
extern long load_avg_tasks;
extern unsigned long load_avg_values[3];
extern unsigned long load_avg_due;
void sched_get_load_average(unsigned long loads[3], unsigned long offset, int shift);
void load_avg_tick_fold(run_queue *rq);
void load_avg_idle_enter(void);
void load_avg_idle_exit(void);
void sched_calc_global_load(void);
unsigned long load_avg_power(unsigned long x, unsigned long n);
}

/*
 * The fair class reports its tasks' running time to the fair server, at
 * the tick and wherever the server decides. The common case, a deferred
 * server with runtime left, only uses some up.
 */
static inline void dl_server_charge(dl_entity *e, s64 delta)
{
	u32 bits = e->state_bits;
	if (!(bits & st_server_active))
		return;
	if ((bits & (st_throttled | st_defer | st_yielded | st_server_idle)) ==
		(st_throttled | st_defer) &&
	    e->runtime > delta) {
		e->runtime -= delta;
		return;
	}
	dl_server_charge_slow(e, delta);
}

static inline void dl_server_flush(run_queue *rq)
{
	u32 pending = rq->fair_server_pending;
	if (!pending)
		return;
	rq->fair_server_pending = 0;
	dl_server_charge(&rq->fair_deadline_server, s64(pending));
}
