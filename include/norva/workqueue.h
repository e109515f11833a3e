/*
 * Work queues: deferred functions (work items) run in process context by
 * the worker threads of shared pools, or in soft-interrupt context for
 * bottom-half queues. A queue (workqueue) links to its pools through
 * pool_workqueue records; the item's data word holds the link while it is
 * queued and the last pool's ID while it is not.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/list.h>
#include <norva/rcupdate.h>
#include <norva/timer.h>
#include <norva/types.h>

#include <stdarg.h>

struct task_struct;
struct work_item;
struct workqueue;

typedef void (*work_func)(work_item *work);

/* Data word bits while queued on a link (WORK_DATA_PWQ set). */
#define WORK_DATA_PENDING     0x1u
#define WORK_DATA_INACTIVE    0x2u
#define WORK_DATA_PWQ         0x4u
#define WORK_DATA_LINKED      0x8u
#define WORK_DATA_COLOR_SHIFT 4
#define WORK_DATA_PWQ_SHIFT   8
/* Off queue: the bottom-half bit, the disable count, the last pool's ID. */
#define WORK_DATA_OFFQ_BH            0x10u
#define WORK_DATA_OFFQ_DISABLE_SHIFT 5
#define WORK_DATA_OFFQ_DISABLE_MAX   0xffffu
#define WORK_DATA_OFFQ_POOL_SHIFT    21
#define WORK_DATA_OFFQ_POOL_NONE     0x7ffu
#define WORK_DATA_INIT               0xffe00000u

#define WORK_NR_COLORS   16
#define WORK_CPU_UNBOUND 1 /* the number of CPUs */

struct work_item {
	u32 data;
	list_head entry;
	work_func func;
};

#define WORK_ITEM_INIT(n, f)                                                            \
	{                                                                               \
		.data = WORK_DATA_INIT, .entry = LIST_HEAD_INIT((n).entry), .func = (f) \
	}

static inline void work_init(work_item *w, work_func f)
{
	w->data = WORK_DATA_INIT;
	INIT_LIST_HEAD(&w->entry);
	w->func = f;
}

struct delayed_work_item {
	work_item work;
	timer_list timer;
	workqueue *wq;
	int cpu;
};

struct rcu_work_item {
	work_item work;
	rcu_callback rcu;
	workqueue *wq;
};

/* Queue flags. */
#define WQ_BOTTOM_HALF      0x1u
#define WQ_UNBOUND          0x2u
#define WQ_FREEZE_ALLOWED   0x4u
#define WQ_MEM_RECLAIM      0x8u
#define WQ_HIGH_PRIORITY    0x10u
#define WQ_CPU_HEAVY        0x20u
#define WQ_SYSFS_VISIBLE    0x40u
#define WQ_POWER_SAVING     0x80u
#define WQ_PERCPU           0x100u
#define WQ_STATE_DESTROYING 0x8000u
#define WQ_STATE_DRAINING   0x10000u
#define WQ_ORDERED_QUEUE    0x20000u
#define WQ_LEGACY_QUEUE     0x40000u
#define WQ_DEPRECATED_ALIAS 0x80000u

#define WQ_MAX_ACTIVE         2048
#define WQ_DFL_ACTIVE         1024
#define WQ_UNBOUND_MAX_ACTIVE WQ_MAX_ACTIVE
#define WQ_DFL_MIN_ACTIVE     8
#define WQ_NAME_LEN           32

extern "C" {
extern workqueue *system_percpu_wq, *system_highpri_wq, *system_long_wq, *system_dfl_wq,
    *system_freezable_wq, *system_power_efficient_wq, *system_bh_wq, *system_bh_highpri_wq;

/* Queueing: true when queued, false when already pending or disabled. */
bool queue_work_on(int cpu, workqueue *wq, work_item *work);
bool queue_work_on_node(int node, workqueue *wq, work_item *work);
bool queue_delayed_work_on(int cpu, workqueue *wq, delayed_work_item *dwork, unsigned long delay);
/* Re-arms the item whatever its state; whether it was pending. */
bool mod_delayed_work_on(int cpu, workqueue *wq, delayed_work_item *dwork, unsigned long delay);
bool queue_work_after_rcu(workqueue *wq, rcu_work_item *rwork);
void delayed_work_timer_fn(timer_list *timer);
[[nodiscard]] int queue_work_on_each_cpu(work_func func);

/* Cancelling and disabling: whether the item was pending. */
bool cancel_work(work_item *work);
bool cancel_work_sync(work_item *work);
bool cancel_delayed_work(delayed_work_item *dwork);
bool cancel_delayed_work_sync(delayed_work_item *dwork);
bool disable_work(work_item *work);
bool disable_work_sync(work_item *work);
bool disable_delayed_work(delayed_work_item *dwork);
bool disable_delayed_work_sync(delayed_work_item *dwork);
/* Lowers the disable count: true when it reaches 0. */
bool work_enable(work_item *work);
bool enable_delayed_work(delayed_work_item *dwork);

/* Waiting: flush_work is false when the item was idle. */
bool flush_work(work_item *work);
bool flush_delayed_work(delayed_work_item *dwork);
void __flush_workqueue(workqueue *wq);
void drain_workqueue(workqueue *wq);

/* 0x1 pending, 0x2 running. */
unsigned work_busy(work_item *work);
work_item *current_work(void);
bool workqueue_current_is_rescuer(void);
__printf(1, 2) void work_set_description(const char *fmt, ...);

/* The scheduler's hooks for tasks with the work-queue worker flag. */
void workqueue_worker_wake_hook(task_struct *task);
void workqueue_worker_sleep_hook(task_struct *task);
void workqueue_worker_tick_hook(task_struct *task);
struct workqueue_worker *workqueue_current_worker(void);

/* Runs the normal (high-priority) bottom-half pool from its soft interrupt. */
void workqueue_bh_run(bool high);

/* Creation and settings. */
__printf(1, 4) workqueue *alloc_workqueue_noprof(const char *fmt, unsigned flags, int max_active,
						 ...);
void destroy_workqueue(workqueue *wq);
void workqueue_set_max_active(workqueue *wq, int max_active);
void workqueue_set_min_active_limit(workqueue *wq, int min_active);
int workqueue_max_active(workqueue *wq);
int workqueue_min_active(workqueue *wq);
/*
 * The settings files of a visible queue: shows fill a page and return its
 * length; stores return 0, -EINVAL or -ENOMEM. "nice", "cpumask",
 * "affinity_scope" and "affinity_strict" exist for unbound queues only.
 */
[[nodiscard]] int workqueue_per_cpu_show(workqueue *wq, char *buf);
[[nodiscard]] int workqueue_max_active_show(workqueue *wq, char *buf);
[[nodiscard]] int workqueue_max_active_store(workqueue *wq, const char *buf);
[[nodiscard]] int workqueue_nice_show(workqueue *wq, char *buf);
[[nodiscard]] int workqueue_nice_store(workqueue *wq, const char *buf);
[[nodiscard]] int workqueue_cpumask_show(workqueue *wq, char *buf);
[[nodiscard]] int workqueue_cpumask_store(workqueue *wq, const char *buf);
[[nodiscard]] int workqueue_affinity_scope_show(workqueue *wq, char *buf);
[[nodiscard]] int workqueue_affinity_scope_store(workqueue *wq, const char *buf);
[[nodiscard]] int workqueue_affinity_strict_show(workqueue *wq, char *buf);
[[nodiscard]] int workqueue_affinity_strict_store(workqueue *wq, const char *buf);
/* The "workqueue" bus's own files, and the "workqueue.default_affinity_scope" parameter. */
[[nodiscard]] int workqueue_bus_cpumask_show(char *buf);
[[nodiscard]] int workqueue_bus_cpumask_store(const char *buf);
[[nodiscard]] int workqueue_bus_cpumask_requested_show(char *buf);
[[nodiscard]] int workqueue_bus_cpumask_isolated_show(char *buf);
[[nodiscard]] int workqueue_default_scope_show(char *buf);
[[nodiscard]] int workqueue_default_scope_store(const char *buf);
const char *workqueue_name(workqueue *wq);

/* "workqueue.unbound_cpus=": the CPUs unbound work may use, applied at start-up; 1. */
int workqueue_unbound_cpus_option(char *value);
extern unsigned long wq_cmdline_cpumask;
/* Start-up: before interrupts, then from the init thread. */
void workqueue_start_early(void);
void workqueue_start_threads(void);
void workqueue_start_topology(void);

/* Freezing around suspend. */
void workqueue_freeze_begin(void);
bool workqueue_freeze_busy(void);
void workqueue_show_freezable(void);
void workqueue_thaw_all(void);

/* Diagnostics. */
void workqueue_show_busy(void);
void workqueue_print_worker_info(const char *log_lvl, task_struct *task);
void workqueue_worker_comm(char *buf, size_t size, task_struct *task);

void delayed_work_init(delayed_work_item *dwork, work_func f);
}

static inline bool queue_work(workqueue *wq, work_item *work)
{
	return queue_work_on(WORK_CPU_UNBOUND, wq, work);
}

static inline bool schedule_work(work_item *work)
{
	return queue_work(system_percpu_wq, work);
}

static inline bool queue_delayed_work(workqueue *wq, delayed_work_item *dwork, unsigned long delay)
{
	return queue_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}
