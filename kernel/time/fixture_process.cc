/*
 * The time tests' process: the boot task gets a signal state with its
 * timers, a pid for every link kind, the initial credentials and a handler
 * for every signal, so that what the timers send waits in its queues
 * instead of ending it.
 */
#include <norva/cred.h>
#include <norva/err.h>
#include <norva/pid.h>
#include <norva/radix-tree.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/string.h>

#include <gtest/gtest.h>

namespace
{
alignas(64) signal_state process;
sighand handlers;
constexpr unsigned long USER_HANDLER = 0x10000;
} // namespace

void fixture_process_enter(task_struct *t)
{
	static bool booted;
	if (!booted) {
		radix_tree_boot_init();
		signals_boot_init();
		booted = true;
	}
	memset(static_cast<void *>(&process), 0, sizeof(process));
	refcount_set(&process.count, 1);
	atomic_set(&process.live, 1);
	process.nr_threads = process.quick_threads = 1;
	INIT_LIST_HEAD(&process.thread_head);
	INIT_LIST_HEAD(&process.shared_pending.list);
	init_waitqueue_head(&process.wait_chldexit);
	process.search_start_thread = t;
	memcpy(process.rlim, initial_resource_limits, sizeof(process.rlim));
	signal_state_timers_init(&process);
	INIT_LIST_HEAD(&t->thread_node);
	list_add_tail(&t->thread_node, &process.thread_head);
	INIT_LIST_HEAD(&t->pending.list);
	t->group_leader = t;
	t->signal = &process;
	refcount_set(&handlers.count, 1);
	spin_lock_init(&handlers.siglock);
	init_waitqueue_head(&handlers.signalfd_wqh);
	for (signal_action &a : handlers.action) /* set up before any lock user exists */
		a = {USER_HANDLER, 0, 0, {}};
	t->sighand = &handlers;
	t->real_cred = t->cred = &init_cred;
	posix_cputimers_task_init(&t->cputimers);

	pid *p = pid_alloc(&init_pid_ns, nullptr, 0);
	ASSERT_FALSE(is_error_ptr(p));
	t->thread_pid = p;
	t->pid = t->tgid = p->numbers[0].nr;
	for (int kind = PIDTYPE_PID; kind < PIDTYPE_KINDS; kind++) {
		if (kind != PIDTYPE_PID)
			process.pids[kind] = p;
		INIT_LIST_HEAD(&t->pid_links[kind]);
		pid_attach(t, kind);
	}
}

void fixture_process_leave(task_struct *t)
{
	for (int kind = PIDTYPE_PID; kind < PIDTYPE_KINDS; kind++)
		list_del_init(&t->pid_links[kind]);
	pid_free(t->thread_pid);
	signal_flush_queue(&process.shared_pending);
	t->signal = nullptr;
}

bool fixture_process_take_signal(task_struct *t, int sig) NO_THREAD_SAFETY_ANALYSIS
{
	if (!signal_set_has(&t->signal->shared_pending.signal, sig))
		return false;
	signal_set mask;
	memset(&mask, 0xff, sizeof(mask));
	mask.sig[(sig - 1) / 32] &= ~(1u << ((sig - 1) % 32));
	signal_info info;
	int type;
	unsigned long flags;
	if (!task_sighand_lock(t, &flags))
		return false;
	bool taken = signal_dequeue(&mask, &info, &type) == sig;
	task_sighand_unlock(t, flags);
	return taken;
}
