/*
 * Signals: the initial process's handler table and process-wide state, and
 * the limit table every process starts with.
 */
#include <norva/signal.h>
#include <norva/sched.h>

#include <asm/current.h>

extern "C" {

/* In resource order: cpu, file size, data, stack, core, resident, processes, open files,
 * locked memory, address space, locks, pending signals, message queues, nice, real-time
 * priority, real-time time. */
constinit const resource_limit initial_resource_limits[RLIMIT_COUNT] = {
    {RLIM_INFINITY, RLIM_INFINITY},
    {RLIM_INFINITY, RLIM_INFINITY},
    {RLIM_INFINITY, RLIM_INFINITY},
    {8ul << 20, RLIM_INFINITY},
    {0, RLIM_INFINITY},
    {RLIM_INFINITY, RLIM_INFINITY},
    {0, 0}, /* set from the thread limit at start-up */
    {1024, 4096},
    {8ul << 20, 8ul << 20},
    {RLIM_INFINITY, RLIM_INFINITY},
    {RLIM_INFINITY, RLIM_INFINITY},
    {0, 0}, /* set from the thread limit at start-up */
    {819200, 819200},
    {0, 0},
    {0, 0},
    {RLIM_INFINITY, RLIM_INFINITY},
};

constinit sighand init_sighand = {
    .count = {1},
    .siglock = __SPIN_LOCK_UNLOCKED(init_sighand.siglock),
    .signalfd_wqh = WAITQUEUE_HEAD_INIT(init_sighand.signalfd_wqh),
    .action = {},
};

constinit signal_state init_signal_state = {
    .count = {1},
    .live = {1},
    .nr_threads = 1,
    .quick_threads = 1,
    .thread_head = LIST_HEAD_INIT(init_signal_state.thread_head),
    .wait_chldexit = WAITQUEUE_HEAD_INIT(init_signal_state.wait_chldexit),
    .search_start_thread = &init_task,
    .shared_pending = {LIST_HEAD_INIT(init_signal_state.shared_pending.list), {}},
    .multiprocess = HASH_LIST_HEAD_INIT,
    .group_exit_code = 0,
    .notify_count = 0,
    .group_exec_task = nullptr,
    .group_stop_count = 0,
    .flags = 0,
    .core_state = nullptr,
    .reap_on_exit = 0,
    .is_child_subreaper = 0,
    .has_child_subreaper = 0,
    .pids = {},
    .rlim = {},
    .oom_score_adj = 0,
    .oom_score_adj_min = 0,
};

unsigned long rlimit_current(int resource)
{
	return load_once(get_current()->signal->rlim[resource].cur);
}

} // extern "C"
