/*
 * What the two halves of the work queues share: the execution core
 * (workqueue.cc: data word, queueing, workers, flush) and creation and
 * start-up (workqueue_setup.cc: queues, pools, system queues, settings).
 */
#pragma once

#include <norva/atomic.h>
#include <norva/completion.h>
#include <norva/list.h>
#include <norva/moduleparam.h>
#include <norva/mutex.h>
#include <norva/spinlock.h>
#include <norva/timer.h>
#include <norva/workqueue.h>

#define POOL_FLAG_BH       0x1u
#define POOL_FLAG_MANAGING 0x2u
#define POOL_FLAG_DETACHED 0x4u

#define WORKER_STATE_DYING       0x2u
#define WORKER_STATE_IDLE        0x4u
#define WORKER_STATE_PREPARING   0x8u
#define WORKER_STATE_CPU_HEAVY   0x40u
#define WORKER_STATE_UNBOUND     0x80u
#define WORKER_STATE_REBOUND     0x100u
#define WORKER_STATE_NOT_RUNNING 0x1c8u

#define WORKER_COLOR_IDLE 2147483647

#define BUSY_HASH_BITS 6

/*
 * Pool and worker IDs come from small fixed maps: a handful of pools exist
 * on one CPU, and a pool never needs hundreds of workers.
 */
#define WORKER_POOL_IDS 64
#define WORKER_ID_WORDS 8

/* Indices of pool_workqueue.stats. */
enum pwq_stat {
	PWQ_STAT_STARTED,
	PWQ_STAT_COMPLETED,
	PWQ_STAT_CPU_TIME,
	PWQ_STAT_CPU_HEAVY,
	PWQ_STAT_CM_WAKEUP,
	PWQ_STAT_REPATRIATED,
	PWQ_STAT_MAYDAY,
	PWQ_STAT_RESCUED,
	PWQ_NR_STATS
};

/* Affinity scopes. */
enum {
	WQ_AFFN_DFL,
	WQ_AFFN_CPU,
	WQ_AFFN_SMT,
	WQ_AFFN_CACHE,
	WQ_AFFN_CACHE_SHARD,
	WQ_AFFN_NUMA,
	WQ_AFFN_SYSTEM,
};

struct unbound_pool_attrs {
	int nice;
	unsigned long cpumask;
	unsigned long pod_cpumask;
	u8 affn_strict;
	int affn_scope;
	u8 ordered;
};

struct workqueue_worker;

struct workqueue_worker_pool {
	spinlock lock;
	int cpu;
	int node;
	int id;
	unsigned flags;
	unsigned long watchdog_ts;
	int running_count;
	list_head worklist;
	int worker_count;
	int idle_count;
	list_head idle_list;
	timer_list idle_timer;
	work_item idle_cull_work;
	timer_list mayday_timer;
	hash_list_head busy_hash[1 << BUSY_HASH_BITS];
	workqueue_worker *manager;
	list_head workers;
	unsigned long worker_ids[WORKER_ID_WORDS]; /* worker IDs in use */
	unbound_pool_attrs attrs;
	list_head hash_link;
	int refcnt;
	workqueue_worker *bh_worker; /* the pseudo worker of a bottom-half pool */
};

/* Allocated 256-byte aligned (cache "pool_workqueue"): the data word keeps bits 8-31. */
struct pool_workqueue {
	workqueue_worker_pool *pool;
	workqueue *wq;
	int work_color;
	int flush_color;
	int refcnt;
	int in_flight_count[WORK_NR_COLORS];
	int active_items;
	bool plugged;
	list_head inactive_works;
	list_head pending_node; /* on a node_active_limit's wait list */
	list_head pwqs_node;
	list_head mayday_node;
	work_item rescue_cursor;
	u64 stats[PWQ_NR_STATS];
};

struct node_active_limit {
	int limit;
	atomic_t count;
	list_head pending_pwqs;
};

struct workqueue_flusher {
	list_head list;
	int flush_color;
	completion done;
};

struct workqueue_device;

struct workqueue {
	list_head pwqs;
	list_head list;
	mutex mutex;
	int work_color;
	int flush_color;
	atomic_t nr_pwqs_to_flush;
	workqueue_flusher *first_flusher;
	list_head flusher_queue;
	list_head flusher_overflow;
	list_head maydays;
	workqueue_worker *rescuer;
	int nr_drainers;
	int saved_max_active;
	int saved_min_active;
	int max_active;
	int min_active;
	char name[WQ_NAME_LEN];
	unsigned flags;
	pool_workqueue *cpu_pwq; /* the one CPU's slot */
	pool_workqueue *dfl_pwq;
	node_active_limit *node_limits; /* unbound: node 0, then no node */
	unbound_pool_attrs *unbound_attrs;
	bool warned_deprecated;
	workqueue_device *sysfs_dev; /* the settings directory of a visible queue */
};

struct workqueue_worker {
	list_head entry; /* idle list */
	hash_list_node hentry;
	work_item *current_work;
	work_func current_func;
	pool_workqueue *current_pwq;
	unsigned long current_at;
	u64 current_runtime_mark;
	int current_color;
	list_head scheduled;
	task_struct *task;
	workqueue_worker_pool *pool;
	list_head node; /* on the pool's list of attached workers */
	unsigned long last_active;
	unsigned flags;
	int id;
	bool sleeping;
	char desc[WQ_NAME_LEN];
	workqueue *rescue_wq;
	work_func last_func;
};

extern "C" {
/* Shared state (workqueue_setup.cc). */
extern mutex wq_pool_mutex;
extern mutex wq_attach_mutex;
extern list_head workqueues;
extern bool wq_online;
extern bool wq_freezing;
extern workqueue_worker_pool *worker_pool_ids[WORKER_POOL_IDS];
extern workqueue_worker_pool wq_percpu_pools[2]; /* nice 0, nice -20 */
extern workqueue_worker_pool wq_bh_pools[2];
extern unsigned long wq_cpu_heavy_thresh_us;
extern bool wq_debug_force_rr_cpu;
/* The CPUs unbound pools may use, those asked for through the bus, and the isolated ones. */
extern unsigned long wq_unbound_cpumask, wq_requested_cpumask, wq_isolated_cpumask;
extern int wq_default_affinity_scope;
extern bool wq_power_efficient;
extern unsigned wq_cache_shard_size;
/* The "workqueue.default_affinity_scope" parameter's operations. */
extern const param_ops workqueue_scope_param_ops;
/*
 * Moves an unbound queue onto the pool of attrs (its items queued before
 * finish on the old one) and stores attrs as requested: 0, -EINVAL (not
 * unbound, a bad scope, or an ordered queue), -ENOMEM.
 */
[[nodiscard]] int workqueue_apply_unbound_attrs(workqueue *wq, const unbound_pool_attrs *attrs);
/* The settings directory of a visible queue on the "workqueue" bus. */
[[nodiscard]] int workqueue_sysfs_register(workqueue *wq);
void workqueue_sysfs_unregister(workqueue *wq);

/* The core's entries used by set-up (workqueue.cc). */
void workqueue_pool_init(workqueue_worker_pool *pool);
workqueue_worker *workqueue_pool_create_worker(workqueue_worker_pool *pool);
void workqueue_pool_release_workers(workqueue_worker_pool *pool);
void workqueue_adjust_max_active(workqueue *wq);
bool pwq_activate_first_inactive(pool_workqueue *pwq, bool fill);
bool workqueue_kick_pool(workqueue_worker_pool *pool);
int workqueue_rescuer_main(void *arg);
workqueue_worker *workqueue_worker_alloc(void);
/* The waiting task's process ID when work is a flush barrier, else -1. */
int workqueue_barrier_waiter(work_item *work);
/*
 * Whether pools get worker threads and queues rescuers once the queues are
 * online: host builds have no threads (their tests run work themselves).
 */
#ifdef NORVA_HOSTED_KERNEL
constexpr bool wq_has_threads = false;
#else
constexpr bool wq_has_threads = true;
#endif
#if defined(NORVA_HOSTED_KERNEL) || defined(NORVA_HOST_TEST)
/* Runs up to limit ready items of every pool on the calling task; the number run. */
unsigned workqueue_host_run_ready(unsigned limit);
#endif
}
