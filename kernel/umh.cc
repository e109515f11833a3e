/*
 * The user-mode helper. A request is queued as a work item on
 * "events_unbound"; the worker starts the helper thread, which adjusts
 * its credentials to "bset" and "inheritable" and executes the program.
 * The waiter and the helper side hand the request over through the
 * completion pointer, so exactly one of them frees it.
 */
#include <norva/bug.h>
#include <norva/capability.h>
#include <norva/completion.h>
#include <norva/binfmts.h>
#include <norva/cred.h>
#include <norva/do_mounts.h>
#include <norva/init.h>
#include <norva/errno.h>
#include <norva/jiffies.h>
#include <norva/rwsem.h>
#include <norva/sched.h>
#include <norva/sched_classes.h>
#include <norva/signal.h>
#include <norva/signal_calls.h>
#include <norva/slab.h>
#include <norva/spinlock.h>
#include <norva/sysctl.h>
#include <norva/task_create.h>
#include <norva/task_exit.h>
#include <norva/task_fs.h>
#include <norva/umh.h>
#include <norva/wait.h>

#include <asm/current.h>
#include <asm/irqflags.h>

namespace
{

constexpr capability_set CAP_ALL = CAP_FULL_SET; /* capabilities 0-40 */
constexpr long DISABLE_TIMEOUT = 5000;           /* 5 s */

constinit int disable_depth = UMH_DISABLED;
constinit rwsem disable_sem = RWSEM_INIT(disable_sem);
waitqueue_head enabled_wq = {{}, LIST_HEAD_INIT(enabled_wq.waiters)};
waitqueue_head running_wq = {{}, LIST_HEAD_INIT(running_wq.waiters)};
atomic_t running_helpers;
constinit spinlock caps_lock;
constinit capability_set helper_bset GUARDED_BY(caps_lock) = CAP_ALL;
constinit capability_set helper_inheritable GUARDED_BY(caps_lock) = CAP_ALL;

constexpr u32 HELPER_UMASK = 022;
/* A helper that nobody waits for is thread 1's child, like an orphan. */
constexpr unsigned long NO_WAIT_THREAD_FLAGS = CL_PARENT | SIGCHLD;
static_assert(NO_WAIT_THREAD_FLAGS == 0x8011);

int exec_program(const char *path, char **argv, char **envp)
{
	return exec_from_kernel(path, argv, envp);
}

/*
 * The helper runs in the root and working directory of thread 1, in a
 * context of its own: thread creation gave it a copy of thread 1's.
 */
void helper_fs_adopt(task_struct *me)
{
	if (me->fs)
		me->fs->umask = HELPER_UMASK;
}

void request_free(usermodehelper_request *req)
{
	if (req->cleanup)
		req->cleanup(req);
	kfree(req);
}

/* Hands the request back: to its waiter, or freed here when nobody waits. */
void request_complete(usermodehelper_request *req)
{
	unsigned long flags = arch_local_irq_save();
	completion *comp = req->complete;
	req->complete = nullptr;
	arch_local_irq_restore(flags);
	if (comp)
		complete(comp);
	else
		request_free(req);
}

/*
 * The helper thread up to its program: 0 once the program is executing,
 * else the error that stopped it.
 */
int helper_prepare_and_exec(usermodehelper_request *req)
{
	task_struct *me = get_current();
	unsigned long irq;
	if (task_sighand_lock(me, &irq)) {
		signal_reset_handlers(me, true);
		task_sighand_unlock(me, irq);
	}
	helper_fs_adopt(me);
	set_user_nice(me, 0);

	cred *new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	unsigned long flags = spin_lock_irqsave_flags(&caps_lock);
	new_cred->cap_bset &= helper_bset;
	new_cred->cap_inheritable &= helper_inheritable;
	spin_unlock_irqrestore(&caps_lock, flags);
	if (req->init) {
		if (int err = req->init(req, new_cred)) {
			cred_abort(new_cred);
			return err;
		}
	}
	if (int err = cred_commit(new_cred))
		return err;
	wait_for_initramfs();
	return usermodehelper_exec_fn(req->path, req->argv, req->envp);
}

/*
 * The result of a wait-for-exit request: the exit status, except that a
 * helper which exits 0 because its exec failed reports that failure.
 */
int wait_proc_result(int status, int exec_error)
{
	return status == 0 && exec_error < 0 ? exec_error : status;
}

void request_runner(work_item *work)
{
	auto *req = record_of(work, usermodehelper_request, work);
	const usermodehelper_thread_ops *ops = usermodehelper_threads;
	if (req->wait & UMH_WAIT_PROC) {
		/* The worker reaps the helper itself: its exit must not be discarded. */
		kernel_sigaction(SIGCHLD, SIGNAL_HANDLER_DEFAULT);
		int nr = ops->start(usermodehelper_thread, req, SIGCHLD);
		if (nr < 0) {
			req->retval = nr;
		} else {
			int status = 0;
			int ret = ops->wait(nr, &status);
			req->retval = ret < 0 ? ret : wait_proc_result(status, req->exec_error);
		}
		kernel_sigaction(SIGCHLD, SIGNAL_HANDLER_IGNORE);
		request_complete(req);
	} else {
		int nr = ops->start(usermodehelper_thread, req, NO_WAIT_THREAD_FLAGS);
		if (nr < 0) {
			req->retval = nr;
			request_complete(req);
		}
	}
}

constexpr usermodehelper_thread_ops thread_ops = {
    .start = user_mode_thread_create,
    .wait = wait_child_exit,
};

void running_put()
{
	if (atomic_dec_and_test(&running_helpers))
		wake_up_all(&running_wq);
}

int caps_handler(const sysctl_table_entry *e, int write, char *buf, size_t *lenp, s64 *ppos)
{
	if (write && (!capable(CAP_SETPCAP) || !capable(CAP_SYS_MODULE)))
		return -EPERM;
	auto *mask = static_cast<capability_set *>(e->data);
	unsigned long flags = spin_lock_irqsave_flags(&caps_lock);
	capability_set cur = *mask;
	spin_unlock_irqrestore(&caps_lock, flags);
	unsigned long words[2] = {(unsigned long)(cur & 0xffffffffu), (unsigned long)(cur >> 32)};
	sysctl_table_entry t = *e;
	t.data = words;
	t.maxlen = sizeof(words);
	t.range_min = t.range_max = nullptr;
	int ret = proc_doulongvec_minmax(&t, write, buf, lenp, ppos);
	if (ret < 0 || !write)
		return ret;
	capability_set written = capability_set(words[1]) << 32 | words[0];
	flags = spin_lock_irqsave_flags(&caps_lock);
	*mask &= written; /* a write only removes capabilities */
	spin_unlock_irqrestore(&caps_lock, flags);
	return 0;
}

} // namespace

extern "C" {

int (*usermodehelper_exec_fn)(const char *path, char **argv, char **envp) = exec_program;
const usermodehelper_thread_ops *usermodehelper_threads = &thread_ops;

int usermodehelper_thread_body(usermodehelper_request *req)
{
	int ret = helper_prepare_and_exec(req);
	req->retval = ret;
	req->exec_error = ret;
	/* Once completed, the request may be gone: nothing below reads it. */
	if (!(req->wait & UMH_WAIT_PROC))
		request_complete(req);
	return ret;
}

int usermodehelper_thread(void *arg)
{
	/* After a successful exec the thread returns to its program. */
	if (usermodehelper_thread_body(static_cast<usermodehelper_request *>(arg)) < 0)
		exit_current_task(0);
	return 0;
}

const sysctl_table_entry usermodehelper_table[2] = {
    {"bset", &helper_bset, 2 * sizeof(unsigned long), 0600, caps_handler, nullptr, nullptr,
     nullptr},
    {"inheritable", &helper_inheritable, 2 * sizeof(unsigned long), 0600, caps_handler, nullptr,
     nullptr, nullptr},
};

capability_set usermodehelper_bset(void)
{
	unsigned long flags = spin_lock_irqsave_flags(&caps_lock);
	capability_set v = helper_bset;
	spin_unlock_irqrestore(&caps_lock, flags);
	return v;
}

capability_set usermodehelper_inheritable(void)
{
	unsigned long flags = spin_lock_irqsave_flags(&caps_lock);
	capability_set v = helper_inheritable;
	spin_unlock_irqrestore(&caps_lock, flags);
	return v;
}

usermodehelper_request *
usermodehelper_request_setup(const char *path, char **argv, char **envp, gfp_mask gfp,
			     int (*init)(usermodehelper_request *req, cred *new_cred),
			     void (*cleanup)(usermodehelper_request *req), void *data)
{
	auto *req =
	    static_cast<usermodehelper_request *>(kzalloc(sizeof(usermodehelper_request), gfp));
	if (!req)
		return nullptr;
	work_init(&req->work, request_runner);
	req->path = path;
	req->argv = argv;
	req->envp = envp;
	req->init = init;
	req->cleanup = cleanup;
	req->data = data;
	return req;
}

int usermodehelper_request_run(usermodehelper_request *req, int wait)
{
	if (!req->path) {
		request_free(req);
		return -EINVAL;
	}
	atomic_inc(&running_helpers);
	int ret = 0;
	if (load_once(disable_depth)) {
		request_free(req);
		ret = -EBUSY;
	} else if (!req->path[0]) {
		request_free(req);
	} else {
		completion done;
		completion_init(&done);
		req->wait = wait;
		req->complete = wait ? &done : nullptr;
		(void)queue_work(system_dfl_wq, &req->work);
		if (wait) {
			/* Killable waits come with killable completions; this one is not. */
			wait_for_completion(&done);
			ret = req->retval;
			request_free(req);
		}
	}
	running_put();
	return ret;
}

int usermodehelper_run(const char *path, char **argv, char **envp, int wait)
{
	gfp_mask gfp = wait == UMH_NO_WAIT ? GFP_ATOMIC : GFP_KERNEL;
	usermodehelper_request *req =
	    usermodehelper_request_setup(path, argv, envp, gfp, nullptr, nullptr, nullptr);
	if (!req)
		return -ENOMEM;
	return usermodehelper_request_run(req, wait);
}

/* Returns holding the semaphore for reading on success: the analysis cannot follow that. */
int usermodehelper_wait_enabled(bool) NO_THREAD_SAFETY_ANALYSIS
{
	down_read(&disable_sem);
	for (;;) {
		wait_entry entry;
		init_wait_entry(&entry, 0);
		(void)prepare_to_wait_event(&enabled_wq, &entry, TASK_INTERRUPTIBLE);
		int depth = load_once(disable_depth);
		if (!depth) {
			finish_wait(&enabled_wq, &entry);
			return 0; /* the semaphore stays held for reading */
		}
		up_read(&disable_sem);
		if (depth == UMH_DISABLED) {
			finish_wait(&enabled_wq, &entry);
			return -EAGAIN;
		}
		schedule();
		finish_wait(&enabled_wq, &entry);
		down_read(&disable_sem);
	}
}

void usermodehelper_read_unlock(void) NO_THREAD_SAFETY_ANALYSIS
{
	up_read(&disable_sem);
}

void usermodehelper_disable_depth_set(int depth)
{
	down_write(&disable_sem);
	store_once(disable_depth, depth);
	wake_up_all(&enabled_wq);
	up_write(&disable_sem);
}

int usermodehelper_disable(int depth)
{
	if (!depth)
		return -EINVAL;
	down_write(&disable_sem);
	store_once(disable_depth, depth);
	up_write(&disable_sem);

	long left = DISABLE_TIMEOUT;
	while (atomic_read(&running_helpers) && left > 0) {
		wait_entry entry;
		init_wait_entry(&entry, 0);
		(void)prepare_to_wait_event(&running_wq, &entry, TASK_UNINTERRUPTIBLE);
		if (atomic_read(&running_helpers))
			left = schedule_timeout(left);
		finish_wait(&running_wq, &entry);
	}
	if (!atomic_read(&running_helpers))
		return 0;
	usermodehelper_disable_depth_set(UMH_ENABLED);
	return -EAGAIN;
}
}

SYSCTL_TABLE_LATE(usermodehelper_sysctls_init, "kernel/usermodehelper", usermodehelper_table, 2);
