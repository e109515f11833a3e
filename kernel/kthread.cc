/*
 * Kernel threads. A thread's memory is one 16 KB block of the page
 * allocator: its 8 KB kernel stack at the (16 KB-aligned) start, its task
 * record above the stack, and the thread's own record above that. The
 * task record starts as a copy of the creator's and is handed to the
 * processor set-up (ppc_copy_thread) and the scheduler.
 *
 * What is not here yet: the creation daemon (the requester starts the
 * thread itself), process-ID allocation beyond a counter, task references
 * and the exit path (a thread that ends switches away for good; its block
 * is freed by kthread_stop_put, or never for a plain kernel thread).
 */
#include <norva/completion.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/gfp.h>
#include <norva/kthread.h>
#include <norva/sched.h>
#include <norva/sprintf.h>
#include <norva/string.h>

#include <asm/current.h>
#include <asm/switch_to.h>
#include <asm/thread_info.h>

#include <stdarg.h>

namespace
{

/* Bit of kthread_record.flags: kthread_stop_put has asked the thread to end. */
constexpr u32 KTHREAD_FLAG_STOP = 0x1;

/* What a thread made by kthread_create_on_node keeps. */
struct kthread_record {
	int (*fn)(void *);
	void *data;
	u32 flags;
	/* The requester's wait for the thread to be ready; cleared once signalled. */
	completion *created;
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

/* Process IDs handed out so far; the initial task is 0. */
int last_thread_pid;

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
	t->pid = ++last_thread_pid;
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

	if (k->flags & KTHREAD_FLAG_STOP)
		return -EINTR;
	return k->fn(k->data);
}

} // namespace

extern "C" {

task_struct *kthread_create_on_node(int (*fn)(void *), void *data, int, const char *namefmt, ...)
{
	char name[sizeof(task_struct::comm)];
	va_list args;
	va_start(args, namefmt);
	(void)vsnprintf_clamped(name, sizeof(name), namefmt, args);
	va_end(args);

	completion created;
	completion_init(&created);
	task_struct *t = thread_make(kthread_entry, nullptr, name, 0);
	if (is_error_ptr(t))
		return t;
	kthread_record *k = &tail_of(t)->kthread;
	k->fn = fn;
	k->data = data;
	k->created = &created;
	tail_of(t)->start_arg = k;
	sched_wake_new_task(t);
	wait_for_completion(&created);
	return t;
}

bool kthread_should_stop(void)
{
	task_struct *t = current;
	return task_has_block(t) && (load_once(tail_of(t)->kthread.flags) & KTHREAD_FLAG_STOP);
}

int kthread_stop_put(task_struct *t)
{
	thread_block_tail *tail = tail_of(t);
	store_once(tail->kthread.flags, tail->kthread.flags | KTHREAD_FLAG_STOP);
	thread_flags_set(&t->thread_info, THREAD_NOTIFY_SIGNAL);
	(void)wake_up_process(t);
	wait_for_completion(&tail->exited);
	int result = tail->result;
	free_pages(block_of(t), THREAD_BLOCK_ORDER);
	return result;
}
}
