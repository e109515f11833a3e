/*
 * Kernel threads. Every thread is made by process creation (task_create
 * through kernel_thread_create) and ends through the task exit path; its
 * kthread_record hangs off the task from creation to release. Threads made
 * for a requester come from thread 2, "kthreadd", and start asleep: they
 * run their function only when woken and only if no stop came first.
 *
 * A thread returned by kthread_create_on_node carries one task reference
 * for its requester, which kthread_stop_put drops.
 */
#include <norva/freezer.h>
#include <norva/completion.h>
#include <norva/cpuhotplug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/kthread.h>
#include <norva/list.h>
#include <norva/mm_area.h>
#include <norva/mm_helpers.h>
#include <norva/mutex.h>
#include <norva/pid.h>
#include <norva/sched.h>
#include <norva/sched_classes.h>
#include <norva/signal.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>

#include <norva/bug.h>

#include <asm/current.h>
#include <asm/irqflags.h>
#include <asm/mmu.h>
#include <asm/thread_info.h>

#include <stdarg.h>

/* What every kernel thread keeps, reached from its task. */
struct kthread_record {
	int (*fn)(void *);
	void *data;
	u32 flags;
	int cpu;
	int node; /* -1: no node */
	bool started;
	int result;
	completion parked;
	/* Completed by the exit path (the task's vfork-done pointer). */
	completion exited;
	char full_name[64];
	task_struct *task;
	/* On the hot-plug list while the thread's affinity follows CPUs coming online. */
	list_head hotplug_link;
	u32 *preferred; /* preferred CPUs, or none */
};

namespace
{

/* Clone flags: the daemon's own (0x600), and its threads' (0x611 with SIGCHLD). */
constexpr unsigned long KTHREADD_CLONE_FLAGS = 0x600;
constexpr unsigned long KTHREAD_CLONE_FLAGS = 0x611;

/* Bits of kthread_record.flags. */
constexpr u32 KTHREAD_FLAG_PER_CPU = 0x1; /* bound to one CPU, rebound when unparked */
constexpr u32 KTHREAD_FLAG_STOP = 0x2;    /* a stop was requested */
constexpr u32 KTHREAD_FLAG_PARK = 0x4;    /* a park was requested */

/* The record of a kernel thread, or null. */
kthread_record *kthread_of(task_struct *t)
{
	if (!t || !(t->flags & TASK_FLAG_KERNEL_THREAD))
		return nullptr;
	return t->kthread;
}

void kthread_flag_set(kthread_record *k, u32 bit)
{
	unsigned long flags = arch_local_irq_save();
	k->flags |= bit;
	arch_local_irq_restore(flags);
}

void kthread_flag_clear(kthread_record *k, u32 bit)
{
	unsigned long flags = arch_local_irq_save();
	k->flags &= ~bit;
	arch_local_irq_restore(flags);
}

bool kthread_flag(kthread_record *k, u32 bit)
{
	return k && (load_once(k->flags) & bit);
}

void kthread_park_self(kthread_record *k)
{
	for (;;) {
		unsigned long flags = arch_local_irq_save();
		store_once(current->run_state, u32(TASK_PARKED));
		arch_local_irq_restore(flags);
		if (!kthread_flag(k, KTHREAD_FLAG_PARK))
			break;
		preempt_disable();
		complete(&k->parked);
		schedule_preempt_disabled_step();
		preempt_enable();
	}
	store_once(current->run_state, u32(TASK_RUNNING));
}

/* Threads whose affinity follows the CPUs coming online, under its mutex. */
constinit mutex hotplug_mutex = MUTEX_INIT(hotplug_mutex);
constinit list_head hotplug_threads = LIST_HEAD_INIT(hotplug_threads);

/*
 * The CPUs a thread prefers: its preferred mask, else the housekeeping
 * CPUs (every thread has node -1 here, and the one node holds them all),
 * kept to the housekeeping CPUs, or every CPU when nothing is left.
 */
u32 kthread_affinity_of(const kthread_record *k)
{
	const u32 housekeeping = u32(cpu_possible_bits());
	u32 mask = (k->preferred ? *k->preferred : housekeeping) & housekeeping;
	return mask ? mask : u32(cpu_possible_bits());
}

/* Caller holds hotplug_mutex. */
void kthread_affinity_apply(kthread_record *k)
{
	const u32 mask = kthread_affinity_of(k);
	(void)set_cpus_allowed_ptr(k->task, &mask);
}

/* "kthreads:online": every listed thread follows the CPU that came online. */
int kthreads_online_step(unsigned)
{
	int ret = 0;
	mutex_lock(&hotplug_mutex);
	kthread_record *k;
	list_for_each_entry(k, &hotplug_threads, hotplug_link)
	{
		if (WARN_ON_ONCE((k->task->flags & TASK_FLAG_FIXED_AFFINITY) ||
				 kthread_flag(k, KTHREAD_FLAG_PER_CPU))) {
			ret = -EINVAL;
			continue;
		}
		kthread_affinity_apply(k);
	}
	mutex_unlock(&hotplug_mutex);
	return ret;
}

/* A pending creation. */
struct kthread_create_request {
	int (*fn)(void *);
	void *data;
	char name[sizeof(kthread_record::full_name)];
	task_struct *result;
	/* The requester's wait; cleared by whichever side gives up first. */
	completion *done;
	list_head list;
};

constinit list_head create_requests = LIST_HEAD_INIT(create_requests);
constinit task_struct *kthreadd_task;

/* Takes the requester's completion out of req; null when it gave up. */
completion *request_take_done(kthread_create_request *req)
{
	unsigned long flags = arch_local_irq_save();
	completion *done = req->done;
	req->done = nullptr;
	arch_local_irq_restore(flags);
	return done;
}

/* The first code of a thread of kthread_create_on_node. */
int kthread_entry(void *arg)
{
	auto *req = static_cast<kthread_create_request *>(arg);
	task_struct *self = current;
	kthread_record *k = self->kthread;
	k->fn = req->fn;
	k->data = req->data;
	(void)strscpy(k->full_name, req->name);

	completion *done = request_take_done(req);
	if (!done) {
		/* The requester was killed while waiting: nobody wants this thread. */
		kfree(req);
		return -EINTR;
	}
	task_get(self); /* the requester's reference */
	store_once(self->run_state, u32(TASK_UNINTERRUPTIBLE));
	req->result = self;
	preempt_disable();
	complete(done);
	schedule_preempt_disabled_step();
	preempt_enable();

	k->started = true;
	if (!(self->flags & TASK_FLAG_FIXED_AFFINITY) && !k->preferred) {
		mutex_lock(&hotplug_mutex);
		kthread_affinity_apply(k);
		list_add_tail(&k->hotplug_link, &hotplug_threads);
		mutex_unlock(&hotplug_mutex);
	}
	if (kthread_flag(k, KTHREAD_FLAG_STOP))
		return -EINTR;
	kthread_park_self(k);
	return k->fn(k->data);
}

/* Starts the thread of a request; on failure hands the error to the requester. */
void kthread_request_start(kthread_create_request *req)
{
	int nr = kernel_thread_create(kthread_entry, req, req->name, KTHREAD_CLONE_FLAGS);
	if (nr >= 0)
		return;
	completion *done = request_take_done(req);
	if (!done) {
		kfree(req);
		return;
	}
	req->result = error_ptr<task_struct>(nr);
	complete(done);
}

/* Thread 2: creates every kernel thread on request. */
int kthread_daemon_main(void *)
{
	task_struct *self = current;
	(void)strscpy(self->comm, "kthreadd");
	/* Every signal ignored: its children, the kernel threads, are reaped as they end. */
	spin_lock_irq(&self->sighand->siglock);
	for (signal_action &a : self->sighand->action)
		a = signal_action{.handler = SIGNAL_HANDLER_IGNORE};
	spin_unlock_irq(&self->sighand->siglock);
	self->flags |= TASK_FLAG_NO_FREEZE;
	for (;;) {
		store_once(self->run_state, u32(TASK_INTERRUPTIBLE));
		unsigned long flags = arch_local_irq_save();
		bool empty = list_empty(&create_requests);
		arch_local_irq_restore(flags);
		if (empty)
			schedule();
		store_once(self->run_state, u32(TASK_RUNNING));
		for (;;) {
			flags = arch_local_irq_save();
			kthread_create_request *req = list_first_entry_or_null(
			    &create_requests, kthread_create_request, list);
			if (req)
				list_del_init(&req->list);
			arch_local_irq_restore(flags);
			if (!req)
				break;
			kthread_request_start(req);
		}
	}
}

} // namespace

extern "C" {

int kthread_daemon_create(void)
{
	int nr =
	    kernel_thread_create(kthread_daemon_main, nullptr, "kthreadd", KTHREADD_CLONE_FLAGS);
	if (nr < 0)
		return nr;
	rcu_read_lock();
	kthreadd_task = pid_find_task_in_current_ns(nr);
	rcu_read_unlock();
	return nr;
}

task_struct *kthread_daemon(void)
{
	return kthreadd_task;
}

task_struct *kthread_create_on_node(int (*fn)(void *), void *data, int, const char *namefmt, ...)
{
	auto *req = static_cast<kthread_create_request *>(
	    kzalloc(sizeof(kthread_create_request), GFP_KERNEL));
	if (!req)
		return error_ptr<task_struct>(-ENOMEM);
	va_list args;
	va_start(args, namefmt);
	(void)vsnprintf_clamped(req->name, sizeof(req->name), namefmt, args);
	va_end(args);
	req->fn = fn;
	req->data = data;
	INIT_LIST_HEAD(&req->list);
	completion done;
	completion_init(&done);
	req->done = &done;

	if (!kthreadd_task || current == kthreadd_task) {
		/* Before the daemon exists (or from it): started here. */
		kthread_request_start(req);
	} else {
		unsigned long flags = arch_local_irq_save();
		list_add_tail(&req->list, &create_requests);
		arch_local_irq_restore(flags);
		(void)wake_up_process(kthreadd_task);
	}
	if (wait_for_completion_killable(&done)) {
		/* Killed: the new thread frees the request unless it already answered. */
		if (request_take_done(req))
			return error_ptr<task_struct>(-EINTR);
		wait_for_completion(&done);
	}
	task_struct *t = req->result;
	kfree(req);
	return t;
}

task_struct *kthread_create_bound(int (*fn)(void *), void *data, unsigned cpu, const char *namefmt)
{
	char name[sizeof(kthread_record::full_name)];
	/* The caller's format takes exactly the CPU number. */
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-nonliteral"
	(void)snprintf(name, sizeof(name), namefmt, cpu);
#pragma clang diagnostic pop
	task_struct *t = kthread_create_on_node(fn, data, -1, "%s", name);
	if (is_error_ptr(t))
		return t;
	kthread_bind_cpu(t, cpu);
	kthread_of(t)->cpu = int(cpu);
	return t;
}

void kthread_bind_cpu_mask(task_struct *t, const u32 *mask)
{
	kthread_record *k = kthread_of(t);
	WARN_ON_ONCE(k && k->started);
	if (!sched_wait_task_inactive(t, TASK_UNINTERRUPTIBLE)) {
		WARN_ON(1);
		return;
	}
	sched_set_cpus_allowed_direct(t, mask);
	t->flags |= TASK_FLAG_FIXED_AFFINITY;
}

void kthread_bind_cpu(task_struct *t, unsigned cpu)
{
	const u32 mask = 1u << cpu;
	kthread_bind_cpu_mask(t, &mask);
}

int kthread_set_preferred_affinity(task_struct *t, const u32 *mask)
{
	kthread_record *k = kthread_of(t);
	if (!k || k->started || !sched_wait_task_inactive(t, TASK_UNINTERRUPTIBLE)) {
		WARN_ON(1);
		return -EINVAL;
	}
	WARN_ON_ONCE(k->preferred);
	auto *preferred = static_cast<u32 *>(kmalloc(sizeof(u32), GFP_KERNEL));
	if (!preferred)
		return -ENOMEM;
	mutex_lock(&hotplug_mutex);
	*preferred = *mask;
	kfree(k->preferred);
	k->preferred = preferred;
	if (WARN_ON_ONCE(!list_empty(&k->hotplug_link)))
		list_del(&k->hotplug_link);
	list_add_tail(&k->hotplug_link, &hotplug_threads);
	kthread_affinity_apply(k);
	mutex_unlock(&hotplug_mutex);
	return 0;
}

int kthread_online_init(void)
{
	return __cpuhp_setup_state(CPUHP_KTHREADS_ONLINE, "kthreads:online", true,
				   kthreads_online_step, nullptr, false);
}

int kthread_fork_node(task_struct *)
{
	return -1;
}

void *kthread_thread_data_safe(task_struct *t)
{
	/* A dump may hand in a damaged task: every read goes through the fault-safe copy. */
	u32 flags;
	kthread_record *k;
	void *data = nullptr;
	if (copy_from_kernel_faultsafe(&flags, &t->flags, sizeof(flags)) ||
	    !(flags & TASK_FLAG_KERNEL_THREAD) ||
	    copy_from_kernel_faultsafe(&k, &t->kthread, sizeof(k)) || !k ||
	    copy_from_kernel_faultsafe(&data, &k->data, sizeof(data)))
		return nullptr;
	return data;
}

void kthread_adopt_mm(mm_struct *mm)
{
	task_struct *t = current;
	WARN_ON_ONCE(!(t->flags & TASK_FLAG_KERNEL_THREAD) || t->mm);
	mm_ref_get(mm);
	unsigned long flags = arch_local_irq_save();
	mm_struct *old = t->active_mm;
	t->mm = mm;
	t->active_mm = mm;
	sched_run_queue.barrier_state = load_once(mm->membarrier_state);
	ppc_switch_mm(old ? &old->arch : nullptr, &mm->arch, t);
	arch_local_irq_restore(flags);
	/* The space borrowed before held a reference of its own. */
	if (old)
		mm_ref_drop(old);
}

void kthread_drop_mm(mm_struct *mm)
{
	task_struct *t = current;
	WARN_ON_ONCE(!(t->flags & TASK_FLAG_KERNEL_THREAD) || t->mm != mm);
	unsigned long flags = arch_local_irq_save();
	t->mm = nullptr;
	sched_run_queue.barrier_state = 0;
	arch_local_irq_restore(flags);
	/* The adoption's reference stays with the active space, now only borrowed. */
}

bool kthread_should_stop_freezable(bool *was_frozen)
{
	bool frozen = false;
	if (task_freeze_requested(current))
		frozen = __refrigerator(true);
	if (was_frozen)
		*was_frozen = frozen;
	return kthread_should_stop();
}

void kthread_mark_per_cpu(task_struct *t, int cpu)
{
	kthread_record *k = kthread_of(t);
	WARN_ON_ONCE(!(t->flags & TASK_FLAG_FIXED_AFFINITY));
	if (cpu < 0) {
		kthread_flag_clear(k, KTHREAD_FLAG_PER_CPU);
		return;
	}
	k->cpu = cpu;
	kthread_flag_set(k, KTHREAD_FLAG_PER_CPU);
}

bool kthread_bound_per_cpu(task_struct *t)
{
	return kthread_flag(kthread_of(t), KTHREAD_FLAG_PER_CPU);
}

bool kthread_should_stop(void)
{
	return kthread_flag(kthread_of(current), KTHREAD_FLAG_STOP);
}

bool kthread_should_park(void)
{
	return kthread_flag(kthread_of(current), KTHREAD_FLAG_PARK);
}

bool kthread_stop_or_park_pending(void)
{
	kthread_record *k = kthread_of(current);
	return kthread_flag(k, KTHREAD_FLAG_STOP) || kthread_flag(k, KTHREAD_FLAG_PARK);
}

void kthread_parkme(void)
{
	kthread_park_self(kthread_of(current));
}

int kthread_park(task_struct *t)
{
	kthread_record *k = kthread_of(t);
	if (WARN_ON(t->flags & TASK_FLAG_EXITING))
		return -ENOSYS;
	if (WARN_ON_ONCE(kthread_flag(k, KTHREAD_FLAG_PARK)))
		return -EBUSY;
	completion_reinit(&k->parked);
	kthread_flag_set(k, KTHREAD_FLAG_PARK);
	if (t != current) {
		(void)wake_up_process(t);
		/* Completed with preemption off just before the switch away. */
		wait_for_completion(&k->parked);
		WARN_ON_ONCE(load_once(t->run_state) != TASK_PARKED);
	}
	return 0;
}

void kthread_unpark(task_struct *t)
{
	kthread_record *k = kthread_of(t);
	if (!kthread_flag(k, KTHREAD_FLAG_PARK))
		return;
	kthread_flag_clear(k, KTHREAD_FLAG_PARK);
	(void)sched_wake_up_state(t, TASK_PARKED);
}

void *kthread_thread_data(task_struct *t)
{
	kthread_record *k = kthread_of(t);
	return k ? k->data : nullptr;
}

void kthread_full_name(char *buf, size_t size, task_struct *t)
{
	kthread_record *k = kthread_of(t);
	const char *name = k && k->full_name[0] ? k->full_name : t->comm;
	size_t len = strlen(name);
	if (len < size) {
		memcpy(buf, name, len);
		memset(buf + len, 0, size - len);
	} else if (size) {
		(void)strscpy(buf, t->comm, size);
	}
}

int kthread_stop(task_struct *t)
{
	kthread_record *k = kthread_of(t);
	task_get(t);
	kthread_flag_set(k, KTHREAD_FLAG_STOP);
	kthread_unpark(t);
	thread_flags_set(&t->thread_info, THREAD_NOTIFY_SIGNAL);
	(void)wake_up_process(t);
	wait_for_completion(&k->exited);
	int result = k->result;
	task_put(t);
	return result;
}

int kthread_stop_put(task_struct *t)
{
	int result = kthread_stop(t);
	task_put(t);
	return result;
}

int kthread_record_attach(task_struct *t)
{
	auto *k = static_cast<kthread_record *>(kzalloc(sizeof(kthread_record), GFP_KERNEL));
	if (!k)
		return -ENOMEM;
	k->cpu = -1;
	k->node = -1;
	k->task = t;
	INIT_LIST_HEAD(&k->hotplug_link);
	completion_init(&k->parked);
	completion_init(&k->exited);
	t->kthread = k;
	t->vfork_done = &k->exited;
	return 0;
}

void kthread_finish_exit(task_struct *t, int result)
{
	kthread_record *k = kthread_of(t);
	if (!k)
		return;
	k->result = result;
	mutex_lock(&hotplug_mutex);
	list_del_init(&k->hotplug_link);
	mutex_unlock(&hotplug_mutex);
	kfree(k->preferred);
	k->preferred = nullptr;
}

void kthread_record_free(task_struct *t)
{
	kfree(t->kthread);
	t->kthread = nullptr;
}
}

early_initcall(kthread_online_init);
