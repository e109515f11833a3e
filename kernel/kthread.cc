/*
 * Kernel threads. A thread's memory is one 16 KB block of the page
 * allocator: its 8 KB kernel stack at the (16 KB-aligned) start, its task
 * record above the stack, and the thread's own record above that. The
 * task record starts as a copy of the creator's and is handed to the
 * processor set-up (ppc_copy_thread) and the scheduler.
 *
 * What is not here yet: task references and the exit path (a thread
 * that ends switches away for good; its block is freed by kthread_stop,
 * or never for a plain kernel thread, and its process ID is kept).
 */
#include <norva/completion.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/gfp.h>
#include <norva/kthread.h>
#include <norva/list.h>
#include <norva/pid.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>

#include <norva/bug.h>

#include <asm/current.h>
#include <asm/irqflags.h>
#include <asm/switch_to.h>
#include <asm/thread_info.h>

#include <stdarg.h>

namespace
{

/* Bits of kthread_record.flags. */
/* Clone flags: the daemon's own (0x600), and its threads' (0x611 with SIGCHLD). */
constexpr unsigned long KTHREADD_CLONE_FLAGS = 0x600;
constexpr unsigned long KTHREAD_CLONE_FLAGS = 0x611;

constexpr u32 KTHREAD_FLAG_PER_CPU = 0x1; /* bound to one CPU, rebound when unparked */
constexpr u32 KTHREAD_FLAG_STOP = 0x2;    /* a stop was requested */
constexpr u32 KTHREAD_FLAG_PARK = 0x4;    /* a park was requested */

/* What a thread made by kthread_create_on_node keeps. */
struct kthread_record {
	int (*fn)(void *);
	void *data;
	u32 flags;
	int cpu;
	bool started;
	bool is_kthread;
	/* The requester's wait for the thread to be ready; cleared once signalled. */
	completion *created;
	completion parked;
	char full_name[64];
};

/* The top of a thread's block, above its task record. */
struct thread_block_tail {
	int (*start_fn)(void *);
	void *start_arg;
	int result;
	completion exited;
	kthread_record kthread;
};

constexpr unsigned THREAD_BLOCK_ORDER = 2;
constexpr unsigned long THREAD_BLOCK_SIZE = 4096ul << THREAD_BLOCK_ORDER;
static_assert(THREAD_BLOCK_SIZE == THREAD_ALIGN);
static_assert(THREAD_SIZE + TASK_STRUCT_SIZE + sizeof(thread_block_tail) <= THREAD_BLOCK_SIZE);

unsigned long block_of(task_struct *t)
{
	return reinterpret_cast<unsigned long>(t) - THREAD_SIZE;
}

thread_block_tail *tail_of(task_struct *t)
{
	return reinterpret_cast<thread_block_tail *>(reinterpret_cast<char *>(t) +
						     TASK_STRUCT_SIZE);
}

/* Whether t lives in a block of this file (the initial task does not). */
bool task_has_block(task_struct *t)
{
	return reinterpret_cast<unsigned long>(task_stack_base(t)) == block_of(t);
}

[[noreturn]] void thread_exit(int result)
{
	thread_block_tail *tail = tail_of(current);
	tail->result = result;
	/* Held until the switch away, so that a woken stopper cannot free the block under us. */
	preempt_disable();
	complete_all(&tail->exited);
	sched_task_dead_switch();
	__builtin_unreachable();
}

/* The first function of every thread of this file. */
int thread_start(void *arg)
{
	auto *tail = static_cast<thread_block_tail *>(arg);
	thread_exit(tail->start_fn(tail->start_arg));
}

/* A new, not yet runnable thread that will run fn(arg): the task or an error pointer. */
task_struct *thread_make(int (*fn)(void *), void *arg, const char *name, unsigned long flags)
{
	unsigned long block = get_free_pages_noprof(GFP_KERNEL, THREAD_BLOCK_ORDER);
	if (!block)
		return error_ptr<task_struct>(-ENOMEM);
	task_struct *parent = current;
	auto *t = reinterpret_cast<task_struct *>(block + THREAD_SIZE);
	memcpy(static_cast<void *>(t), parent, sizeof(*t));
	memset(&t->thread_info, 0, sizeof(t->thread_info));
	task_stack_base(t) = reinterpret_cast<void *>(block);
	t->flags = TASK_FLAG_KERNEL_THREAD;
	t->saved_run_state = 0;
	t->picked_by_server = nullptr;
	t->iowait_mark = t->remote_wake_mark = 0;
	t->migrate_off_count = 0;
	t->nvcsw = t->nivcsw = 0;
	t->lock_waited_on = nullptr;
	t->wake_queue_link = nullptr;
	t->user_ns = t->system_ns = t->guest_ns = 0;
	t->adjusted_times = {};
	posix_cputimers_task_init(&t->cputimers);
	/* The thread's number comes from the process-ID allocator, as a created task's does. */
	pid *number = pid_alloc(&init_pid_ns, nullptr, 0);
	if (is_error_ptr(number)) {
		free_pages(block, THREAD_BLOCK_ORDER);
		return error_ptr<task_struct>(int(ptr_error(number)));
	}
	t->thread_pid = number;
	t->pid = number->numbers[0].nr;
	for (list_head &l : t->pid_links)
		INIT_LIST_HEAD(&l);
	pid_attach(t, PIDTYPE_PID);
	(void)strscpy(t->comm, name);
	u32 pgdir = parent->thread.pgdir_phys;
	memset(&t->thread, 0, sizeof(t->thread));
	t->thread.pgdir_phys = pgdir;

	thread_block_tail *tail = tail_of(t);
	memset(tail, 0, sizeof(*tail));
	tail->start_fn = fn;
	tail->start_arg = arg;
	completion_init(&tail->exited);

	clone_request req{.flags = flags, .stack = 0, .tls = 0, .fn = thread_start, .fn_arg = tail};
	int err = ppc_copy_thread(t, &req);
	if (!err)
		err = sched_fork_setup(flags, t);
	if (!err)
		err = sched_fork_attach(t);
	if (err) {
		free_pages(block, THREAD_BLOCK_ORDER);
		return error_ptr<task_struct>(err);
	}
	return t;
}

/* The record of a thread made by kthread_create_on_node, or null. */
kthread_record *kthread_of(task_struct *t)
{
	if (!t || !task_has_block(t))
		return nullptr;
	kthread_record *k = &tail_of(t)->kthread;
	return k->is_kthread ? k : nullptr;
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

/* The body of a thread of kthread_create_on_node: ready, asleep, then its function. */
int kthread_entry(void *arg)
{
	auto *k = static_cast<kthread_record *>(arg);
	completion *created = k->created;
	k->created = nullptr;

	store_once(current->run_state, u32(TASK_UNINTERRUPTIBLE));
	preempt_disable();
	complete(created);
	schedule_preempt_disabled_step();
	preempt_enable();

	k->started = true;
	if (kthread_flag(k, KTHREAD_FLAG_STOP))
		return -EINTR;
	kthread_park_self(k);
	return k->fn(k->data);
}

/* A pending creation for the daemon. */
struct kthread_create_request {
	int (*fn)(void *);
	void *data;
	char name[sizeof(kthread_record::full_name)];
	task_struct *result;
	completion *done;
	list_head list;
};

constinit list_head create_requests = LIST_HEAD_INIT(create_requests);
constinit task_struct *kthreadd_task;

/* Makes the thread of a request: asleep until woken, as the requester expects. */
task_struct *kthread_make(int (*fn)(void *), void *data, const char *name)
{
	completion created;
	completion_init(&created);
	task_struct *t = thread_make(kthread_entry, nullptr, name, KTHREAD_CLONE_FLAGS);
	if (is_error_ptr(t))
		return t;
	kthread_record *k = &tail_of(t)->kthread;
	k->fn = fn;
	k->data = data;
	k->cpu = -1;
	k->is_kthread = true;
	completion_init(&k->parked);
	(void)strscpy(k->full_name, name);
	k->created = &created;
	tail_of(t)->start_arg = k;
	sched_wake_new_task(t);
	wait_for_completion(&created);
	return t;
}

/* Thread 2: creates every kernel thread on request. */
int kthread_daemon_main(void *)
{
	task_struct *self = current;
	(void)strscpy(self->comm, "kthreadd");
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
			req->result = kthread_make(req->fn, req->data, req->name);
			complete(req->done);
		}
	}
}

} // namespace

extern "C" {

int kthread_daemon_create(void)
{
	task_struct *t =
	    thread_make(kthread_daemon_main, nullptr, "kthreadd", KTHREADD_CLONE_FLAGS);
	if (is_error_ptr(t))
		return int(ptr_error(t));
	kthreadd_task = t;
	sched_wake_new_task(t);
	return t->pid;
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

	task_struct *t;
	if (!kthreadd_task || current == kthreadd_task) {
		/* Before the daemon exists (or from it): made here. */
		t = kthread_make(fn, data, req->name);
	} else {
		completion done;
		completion_init(&done);
		req->done = &done;
		unsigned long flags = arch_local_irq_save();
		list_add_tail(&req->list, &create_requests);
		arch_local_irq_restore(flags);
		(void)wake_up_process(kthreadd_task);
		wait_for_completion(&done);
		t = req->result;
	}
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
	t->flags |= TASK_FLAG_FIXED_AFFINITY;
	kthread_of(t)->cpu = int(cpu);
	return t;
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
	const char *name = k ? k->full_name : t->comm;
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
	thread_block_tail *tail = tail_of(t);
	kthread_flag_set(k, KTHREAD_FLAG_STOP);
	kthread_unpark(t);
	thread_flags_set(&t->thread_info, THREAD_NOTIFY_SIGNAL);
	(void)wake_up_process(t);
	wait_for_completion(&tail->exited);
	return tail->result;
}

int kthread_stop_put(task_struct *t)
{
	int result = kthread_stop(t);
	free_pages(block_of(t), THREAD_BLOCK_ORDER);
	return result;
}
}
