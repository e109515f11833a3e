/*
 * Process exit and wait: the exit of the running task (re-parenting its
 * children, becoming a zombie and telling the parent), the release of a
 * dead task from every table, the orphaned process-group rule, and the
 * wait calls that collect zombies.
 *
 * Least forms: no control groups exist yet, so their exit steps are empty.
 */
#include <norva/ioprio.h>
#include <norva/oom.h>
#include <norva/page_frag.h>
#include <norva/tty.h>
#include <norva/bug.h>
#include <norva/cgroup.h>
#include <norva/completion.h>
#include <norva/coredump.h>
#include <norva/cred.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/futex.h>
#include <norva/fdtable.h>
#include <norva/init.h>
#include <norva/ioctl.h>
#include <norva/ipc.h>
#include <norva/kernel.h>
#include <norva/kthread.h>
#include <norva/mm_area.h>
#include <norva/nsproxy.h>
#include <norva/panic.h>
#include <norva/pid.h>
#include <norva/pidfs.h>
#include <norva/proc_fs.h>
#include <norva/posix-timers.h>
#include <norva/preempt.h>
#include <norva/printk.h>
#include <norva/ptrace.h>
#include <norva/resource.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/splice.h>
#include <norva/taskstats.h>
#include <norva/task_fs.h>
#include <norva/string.h>
#include <norva/sysctl.h>
#include <norva/task_create.h>
#include <norva/task_exit.h>
#include <norva/task_work.h>
#include <norva/time64.h>
#include <norva/ucount.h>
#include <norva/user_copy.h>
#include <norva/wait.h>
#include <norva/writeback.h>

#include <asm/current.h>
#include <asm/irqflags.h>
#include <asm/thread_info.h>

namespace
{

/* Task flag: past the core-dump rendezvous of the exit. */
constexpr u32 TASK_FLAG_EXIT_PAST_DUMP = 0x8u;

task_struct *task_of_thread_node(list_head *n)
{
	return static_cast<task_struct *>(record_of(n, task_head, thread_node));
}

task_struct *task_of_sibling(list_head *n)
{
	return static_cast<task_struct *>(record_of(n, task_head, sibling));
}

bool thread_group_empty(task_struct *t)
{
	return t->signal->nr_threads == 1;
}

bool is_leader(task_struct *t)
{
	return t->group_leader == t;
}

bool same_process(task_struct *a, task_struct *b)
{
	return a->signal == b->signal;
}

/* A live thread of t's process other than t (no exiting flag), or none. */
task_struct *live_thread_of(task_struct *t)
{
	task_struct *found = nullptr;
	list_head *n;
	for (n = t->signal->thread_head.next; n != &t->signal->thread_head; n = n->next) {
		task_struct *th = task_of_thread_node(n);
		if (th != t && !(th->flags & TASK_FLAG_EXITING)) {
			found = th;
			break;
		}
	}
	return found;
}

/*
 * Whether the process group would be orphaned without ignored: no member
 * has a real parent in another group of the same session (members whose
 * parent is process 1, and dead members alone in their process, do not
 * count).
 */
bool pgrp_orphaned(pid *pgrp, task_struct *ignored) REQUIRES(tasklist_lock)
{
	list_head *n;
	for (n = pgrp->tasks[PIDTYPE_PGID].next; n != &pgrp->tasks[PIDTYPE_PGID]; n = n->next) {
		auto *p =
		    static_cast<task_struct *>(record_of(n, task_head, pid_links[PIDTYPE_PGID]));
		if (p == ignored || (p->exit_state && thread_group_empty(p)) ||
		    p->real_parent->tgid == 1)
			continue;
		signal_state *ps = p->real_parent->signal;
		if (ps->pids[PIDTYPE_PGID] != pgrp &&
		    ps->pids[PIDTYPE_SID] == p->signal->pids[PIDTYPE_SID])
			return false;
	}
	return true;
}

bool pgrp_has_stopped(pid *pgrp) REQUIRES(tasklist_lock)
{
	list_head *n;
	for (n = pgrp->tasks[PIDTYPE_PGID].next; n != &pgrp->tasks[PIDTYPE_PGID]; n = n->next) {
		auto *p =
		    static_cast<task_struct *>(record_of(n, task_head, pid_links[PIDTYPE_PGID]));
		if (p->signal->flags & SIGNAL_STATE_STOPPED)
			return true;
	}
	return false;
}

/* The orphaned process-group rule: a newly orphaned group with a stopped member is hung up. */
void orphaned_pgrp_check(task_struct *t, task_struct *parent) REQUIRES(tasklist_lock)
{
	pid *pgrp = t->signal->pids[PIDTYPE_PGID];
	task_struct *ignored = nullptr;
	if (!parent) {
		parent = t->real_parent;
		ignored = t;
	}
	if (!pgrp || parent->signal->pids[PIDTYPE_PGID] == pgrp ||
	    parent->signal->pids[PIDTYPE_SID] != t->signal->pids[PIDTYPE_SID])
		return;
	if (pgrp_orphaned(pgrp, ignored) && pgrp_has_stopped(pgrp)) {
		(void)signal_kill_process_group(pgrp, SIGHUP, 1);
		(void)signal_kill_process_group(pgrp, SIGCONT, 1);
	}
}

/*
 * Tells the parent that t (a leader alone in its process) has exited:
 * the child record and the exit signal, and a wake-up of its waiters.
 * True when nobody will wait: the task is to be reaped at once.
 */
} // namespace

extern "C" bool signal_notify_parent_exit(task_struct *t, int sig)
{
	task_struct *parent = t->parent;
	signal_info info{};
	info.signo = sig;
	info.code = (t->exit_code & 0x7f) ? ((t->exit_code & 0x80) ? 3 : 2) : 1;
	info.child.pid = t->tgid;
	info.child.uid = t->real_cred->uid.val;
	info.child.status = (t->exit_code & 0x7f) ? (t->exit_code & 0x7f) : (t->exit_code >> 8);
	/* Its CPU times and those of its exited threads, in clock ticks. */
	const cputime_exited *gone = &t->signal->exited_times;
	info.child.utime = s32(time_nsec_to_clock_t(t->user_ns + gone->user_ns));
	info.child.stime = s32(time_nsec_to_clock_t(t->system_ns + gone->system_ns));

	bool traced = t->ptrace;
	bool autoreap = !traced && t->signal->reap_on_exit;
	spin_lock(&parent->sighand->siglock);
	sighand *psh = parent->sighand;
	if (sig == SIGCHLD && !traced) {
		signal_action *a = &psh->action[SIGCHLD - 1];
		if (a->handler == SIGNAL_HANDLER_IGNORE || (a->flags & ACT_NOCLDWAIT)) {
			autoreap = true;
			if (a->handler == SIGNAL_HANDLER_IGNORE)
				sig = 0;
		}
	}
	if (sig > 0 && sig <= SIGNAL_COUNT && (traced || !t->signal->reap_on_exit))
		(void)signal_send_locked(sig, &info, parent, SEND_PROCESS);
	spin_unlock(&parent->sighand->siglock);
	__wake_up(&parent->signal->wait_chldexit, TASK_INTERRUPTIBLE, 1, parent);
	return autoreap;
}

namespace
{

/* The new parent of an exiting task's children. */
task_struct *new_parent_of_children(task_struct *t) REQUIRES(tasklist_lock)
{
	task_struct *th = live_thread_of(t);
	if (th)
		return th;
	pid_namespace *ns = task_active_pid_ns(t);
	task_struct *reaper = ns ? ns->child_reaper : nullptr;
	if (t->signal->has_child_subreaper) {
		for (task_struct *p = t->real_parent; p != &init_task && p != reaper;
		     p = p->real_parent) {
			if (!p->signal->is_child_subreaper)
				continue;
			if (!(p->flags & TASK_FLAG_EXITING))
				return p;
			if (task_struct *alive = live_thread_of(p))
				return alive;
		}
	}
	return reaper && reaper != t ? reaper : &init_task;
}

/* Re-parents the children and becomes a zombie; reaped tasks go on dead. */
void exit_notify(task_struct *t, bool group_dead, list_head *dead) REQUIRES(tasklist_lock)
{
	tracer_exit_all(t, dead);
	pid_namespace *ns = task_active_pid_ns(t);
	if (ns && ns->child_reaper == t) {
		task_struct *next = live_thread_of(t);
		if (next)
			ns->child_reaper = next;
	}
	if (!list_empty(&t->children)) {
		task_struct *np = new_parent_of_children(t);
		list_head *n;
		for (n = t->children.next; n != &t->children; n = n->next) {
			task_struct *child = task_of_sibling(n);
			signal_state *cs = child->signal;
			list_head *m;
			for (m = cs->thread_head.next; m != &cs->thread_head; m = m->next) {
				task_struct *th = task_of_thread_node(m);
				th->real_parent = np;
				if (!th->ptrace)
					th->parent = np;
				if (th->pdeath_signal)
					(void)signal_group_send(th->pdeath_signal, SEND_PRIVATE, th,
								SEND_PROCESS);
			}
			if (same_process(np, t))
				continue;
			if (!(child->exit_state & TASK_EXIT_DEAD))
				child->exit_signal = SIGCHLD;
			if (!child->ptrace && child->exit_state == TASK_EXIT_ZOMBIE &&
			    thread_group_empty(child) &&
			    signal_notify_parent_exit(child, child->exit_signal)) {
				child->exit_state = TASK_EXIT_DEAD;
				list_add_tail(&child->reap_link, dead);
			}
			orphaned_pgrp_check(child, t);
		}
		/* Every child moves to the end of the new parent's list. */
		while (!list_empty(&t->children)) {
			list_head *c = t->children.next;
			list_del_init(c);
			list_add_tail(c, &np->children);
		}
	}
	if (group_dead)
		orphaned_pgrp_check(t->group_leader, nullptr);

	t->exit_state = TASK_EXIT_ZOMBIE;
	bool autoreap;
	bool alone = is_leader(t) && thread_group_empty(t);
	if (t->ptrace)
		autoreap = signal_notify_parent_exit(
		    t, alone && same_process(t->parent, t->real_parent) ? t->exit_signal : SIGCHLD);
	else if (alone)
		autoreap = signal_notify_parent_exit(t, t->exit_signal);
	else
		autoreap = !is_leader(t);
	if (autoreap) {
		t->exit_state = TASK_EXIT_DEAD;
		list_add_tail(&t->reap_link, dead);
	}
	if (t->signal->notify_count < 0 && t->signal->group_exec_task)
		(void)wake_up_process(t->signal->group_exec_task);
}

} // namespace

extern "C" {

/* The walk below one thread: the tree holds still under the task-list lock, so the way back up
 * is each child's real parent, whose children list holds it. */
static int walk_below(task_struct *root, int (*visit)(task_struct *, void *), void *data)
    REQUIRES(tasklist_lock)
{
	task_struct *parent = root;
	list_head *pos = root->children.next;
	for (;;) {
		if (pos == &parent->children) {
			if (parent == root)
				return 0;
			pos = parent->sibling.next;
			parent = parent->real_parent;
			continue;
		}
		task_struct *child = task_of_sibling(pos);
		int r = visit(child, data);
		if (r < 0)
			return r;
		if (r > 0 && !list_empty(&child->children)) {
			parent = child;
			pos = child->children.next;
		} else {
			pos = pos->next;
		}
	}
}

int process_tree_walk(task_struct *top, int (*visit)(task_struct *child, void *data), void *data)
{
	int r = 0;
	unsigned long irq = spin_lock_irqsave_flags(&tasklist_lock);
	list_head *n;
	for (n = top->signal->thread_head.next; r >= 0 && n != &top->signal->thread_head;
	     n = n->next)
		r = walk_below(task_of_thread_node(n), visit, data);
	spin_unlock_irqrestore(&tasklist_lock, irq);
	return r < 0 ? r : 0;
}

bool process_group_will_be_orphaned(pid *pgrp, task_struct *ignored)
{
	unsigned long irq = spin_lock_irqsave_flags(&tasklist_lock);
	bool orphaned = pgrp_orphaned(pgrp, ignored);
	spin_unlock_irqrestore(&tasklist_lock, irq);
	return orphaned;
}

bool current_process_group_is_orphaned(void)
{
	return process_group_will_be_orphaned(get_current()->signal->pids[PIDTYPE_PGID], nullptr);
}

void exit_current_task(int code)
{
	task_struct *t = get_current();
	WARN_ON_ONCE(arch_irqs_disabled_flags(arch_local_save_flags()));
	if (preempt_count() & PCOUNT_IN_INTERRUPT)
		panic("Aiee, killing interrupt handler!");
	if (t == sched_run_queue.idle_task)
		panic("Attempted to kill the idle task!");

	signal_state *sig = t->signal;
	unsigned long irq = spin_lock_irqsave_flags(&t->sighand->siglock);
	if (--sig->quick_threads == 0 && !(sig->flags & SIGNAL_STATE_GROUP_EXIT)) {
		sig->flags = SIGNAL_STATE_GROUP_EXIT;
		sig->group_exit_code = code;
		sig->group_stop_count = 0;
	}
	t->flags |= TASK_FLAG_EXIT_PAST_DUMP;
	/* A dump of the group under way parks this thread until it is written. */
	(void)coredump_rendezvous(t, irq);
	/* A tracer that asked for exit events sees the code first. */
	if (t->ptrace & (PTRACE_OPT_EXIT << PTRACE_WORD_OPTION_SHIFT))
		(void)ptrace_notify_trap(SIGTRAP | (PTRACE_EVENT_EXIT << 8), unsigned(code));
	/* Leaving the thread group: a move of the group sees the thread before or after. */
	cgroup_threadgroup_change_begin(t);
	irq = spin_lock_irqsave_flags(&t->sighand->siglock);
	t->flags |= TASK_FLAG_EXITING;
	spin_unlock_irqrestore(&t->sighand->siglock, irq);
	cgroup_threadgroup_change_end(t);
	seccomp_chain_detach(t);

	bool group_dead = atomic_dec_return(&sig->live) == 0;
	if (group_dead && t->tgid == 1)
		panic("Attempted to kill init! exitcode=0x%08x",
		      sig->group_exit_code ? sig->group_exit_code : code);
	t->exit_code = code;
	tsacct_update_integrals(t);
	taskstats_on_exit(t, group_dead);
	/* The last thread takes the process's timers with it. */
	if (group_dead) {
		hrtimer_cancel(&sig->itimers.real);
		posix_timers_release_all(&sig->posix_timers);
		usage_note_maxrss(sig, t->mm);
	}

	/* The vfork waiter (a kernel thread's stopper) and a thread joiner are told; the last user
	 * of the address space tears it down. */
	if (t->flags & TASK_FLAG_KERNEL_THREAD)
		kthread_finish_exit(t, code);
	mm_release_on_exit(t, t->mm);
	mm_release_own(t);
	if (oom_task_is_victim(t))
		oom_victim_exited();
	sem_undo_exit(t);
	shm_task_exit(t);
	task_files_exit(t);
	splice_task_exit(t);
	task_fs_exit(t);
	task_namespaces_exit(t);
	io_context_exit_task(t);
	/* What this task dirtied without being throttled for is charged to the next writers. */
	preempt_disable();
	dirty_pages_leaked += t->dirtied_pages;
	preempt_enable();
	task_work_run_pending();
	/* After the deferred closes: no send of this task copies into its fragment any more. */
	task_page_frag_exit(t);
	/* The last thread of a session leader leaves its controlling terminal. */
	if (group_dead && sig->pids[PIDTYPE_SID] == t->group_leader->thread_pid)
		tty_disassociate_session(true);

	LIST_HEAD(dead);
	/*
	 * Once the zombie state is set the parent may reap this task while it
	 * is switched out below, and the pid goes with the reap: hold it for
	 * the process handles' note.
	 */
	pid *own = get_pid(t->thread_pid);
	irq = spin_lock_irqsave_flags(&tasklist_lock);
	exit_notify(t, group_dead, &dead);
	spin_unlock_irqrestore(&tasklist_lock, irq);
	/* After the zombie state is set, so that a woken poller sees it. */
	pidfs_note_exit(t);
	put_pid(own);
	while (!list_empty(&dead)) {
		task_struct *d =
		    static_cast<task_struct *>(record_of(dead.next, task_head, reap_link));
		list_del_init(dead.next);
		task_release_dead(d);
	}

	task_stack_uncharge(t);
	preempt_disable();
	sched_task_dead_switch();
	__builtin_unreachable();
}

atomic_t oops_count;
unsigned oops_limit = 10000;

const sysctl_table_entry kern_exit_table[1] = {
    {"oops_limit", &oops_limit, sizeof(unsigned), 0644, proc_douintvec, nullptr, nullptr, nullptr},
};

unsigned oops_count_read(void)
{
	return unsigned(atomic_read(&oops_count));
}

void oops_task_end(int sig)
{
	task_struct *t = get_current();
	if (preempt_count() & PCOUNT_IN_INTERRUPT)
		panic("Aiee, killing interrupt handler!");
	if (t->pid == 0)
		panic("Attempted to kill the idle task!");
	/* The crash may have struck anywhere: the exit needs interrupts and preemption back. */
	if (arch_irqs_disabled_flags(arch_local_save_flags())) {
		pr_info("note: %s[%d] exited with irqs disabled\n", t->comm, t->pid);
		arch_local_irq_enable();
	}
	if (int count = preempt_count()) {
		pr_info("note: %s[%d] exited with preempt_count %d\n", t->comm, t->pid, count);
		running_thread_info()->preempt_count = 0;
	}
	unsigned limit = load_once(oops_limit);
	if (unsigned(atomic_inc_return(&oops_count)) >= limit && limit)
		panic("Oopsed too often (kernel.oops_limit is %d)", int(limit));
	if (t->flags & TASK_FLAG_EXITING) {
		/*
		 * A crash inside the exit itself: the task cannot finish it. It
		 * stays dead and unreleased; its futex clean-up is cut short so
		 * that PI lockers waiting for its end go on. The extra reference
		 * keeps its record past the final switch.
		 */
		pr_alert("Fixing recursive fault but reboot is needed!\n");
		futex_teardown_abort(t);
		t->exit_state = TASK_EXIT_DEAD;
		task_get(t);
		preempt_disable();
		sched_task_dead_switch();
		__builtin_unreachable();
	}
	exit_current_task(sig);
}

void task_dead_finish(task_struct *t)
{
	if (!t->exit_state)
		return;
	cgroup_task_unlink_dead(t);
	task_stack_put(t);
	/* The record may only go now that nothing runs on it. */
	task_put(t);
}

void exit_process_group(int code)
{
	task_struct *t = get_current();
	signal_state *sig = t->signal;
	if (sig->flags & SIGNAL_STATE_GROUP_EXIT) {
		code = sig->group_exit_code;
	} else if (!sig->group_exec_task) {
		unsigned long irq = spin_lock_irqsave_flags(&t->sighand->siglock);
		if (sig->flags & SIGNAL_STATE_GROUP_EXIT) {
			code = sig->group_exit_code;
		} else {
			sig->group_exit_code = code;
			sig->flags = SIGNAL_STATE_GROUP_EXIT;
			list_head *n;
			for (n = sig->thread_head.next; n != &sig->thread_head; n = n->next) {
				task_struct *th = task_of_thread_node(n);
				if (th == t)
					continue;
				signal_set_add(&th->pending.signal, SIGKILL);
				signal_wake_task(th, true);
			}
		}
		spin_unlock_irqrestore(&t->sighand->siglock, irq);
	} else {
		code = 0;
	}
	exit_current_task(code);
}

void task_release_dead(task_struct *t)
{
	for (;;) {
		if (t->real_cred->ucounts_ref)
			(void)ucounts_rlimit_sub(t->real_cred->ucounts_ref, UCOUNT_RLIMIT_NPROC, 1);
		pid *thread_pid = get_pid(t->thread_pid);
		pid *collected[PIDTYPE_KINDS] = {};
		task_struct *leader = t->group_leader;
		task_struct *zap = nullptr;

		unsigned long irq = spin_lock_irqsave_flags(&tasklist_lock);
		if (t->ptrace)
			tracer_unlink(t);
		signal_state *sig = t->signal;
		spin_lock(&t->sighand->siglock);
		bool leading = is_leader(t);
		/* The thread's CPU-time timers stop; the leader's release takes the process's too.
		 */
		if (leading)
			posix_cpu_timers_detach_all(t);
		else
			posix_cpu_timers_detach_thread(t);
		if (!leading) {
			if (sig->notify_count < 0 && ++sig->notify_count == 0 &&
			    sig->group_exec_task)
				(void)wake_up_process(sig->group_exec_task);
			if (sig->search_start_thread == t)
				sig->search_start_thread = leader;
		}
		sched_thread_exit_cputime(t);
		usage_fold_exited_thread(t);
		sig->nr_threads--;
		task_count--;
		pid_detach(collected, t, PIDTYPE_PID);
		if (leading) {
			pid_detach(collected, t, PIDTYPE_TGID);
			pid_detach(collected, t, PIDTYPE_PGID);
			pid_detach(collected, t, PIDTYPE_SID);
			list_del_init(&t->tasks);
			list_del_init(&t->sibling);
			group_leader_count--;
		}
		list_del_init(&t->thread_node);
		sighand *sh = t->sighand;
		spin_unlock(&t->sighand->siglock);
		sighand_put(sh);
		t->sighand = nullptr;

		if (!leading && leader->exit_state == TASK_EXIT_ZOMBIE && !leader->ptrace &&
		    thread_group_empty(leader)) {
			if (sig->flags & SIGNAL_STATE_GROUP_EXIT)
				leader->exit_code = sig->group_exit_code;
			if (signal_notify_parent_exit(leader, leader->exit_signal)) {
				leader->exit_state = TASK_EXIT_DEAD;
				zap = leader;
			}
		}
		spin_unlock_irqrestore(&tasklist_lock, irq);

		proc_process_flush(thread_pid);
		put_pid(thread_pid);
		pid_free_collected(collected);
		if (leading)
			signal_flush_queue(&sig->shared_pending);
		signal_flush_queue(&t->pending);
		task_put(t);
		if (!zap)
			return;
		t = zap;
	}
}

/* The collection of one zombie for a wait; the child's pid or 0 when another waiter won. */
static int wait_collect_zombie(wait_request *req, task_struct *p) REQUIRES(tasklist_lock)
{
	/* A leader traced by another process goes back to its real parent once collected. */
	bool foreign = p->ptrace && !same_process(p->parent, p->real_parent) && is_leader(p);
	if (!(req->options & WAIT_EXITED))
		return 0;
	int status = (p->signal->flags & SIGNAL_STATE_GROUP_EXIT) ? p->signal->group_exit_code
								  : p->exit_code;
	int nr = pid_vnr(p->thread_pid);
	u32 uid = p->real_cred->uid.val;
	if (!(req->options & WAIT_NOWAIT)) {
		int expected = TASK_EXIT_ZOMBIE;
		if (!__atomic_compare_exchange_n(&p->exit_state, &expected,
						 foreign ? TASK_EXIT_TRACE : TASK_EXIT_DEAD, false,
						 __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
			return 0;
		if (!foreign)
			usage_add_reaped_child(p);
	}
	usage_collect(p, USAGE_BOTH, &req->usage);
	req->status = status;
	req->result.pid = nr;
	req->result.uid = uid;
	if (status & 0x7f) {
		req->result.cause = (status & 0x80) ? CHILD_DUMPED : CHILD_KILLED;
		req->result.status = status & 0x7f;
	} else {
		req->result.cause = CHILD_EXITED;
		req->result.status = status >> 8;
	}
	if (req->options & WAIT_NOWAIT)
		return nr;
	if (foreign) {
		/* Back to the real parent: dead when it asks for reaping, else a zombie again. */
		tracer_unlink(p);
		bool reap = signal_notify_parent_exit(p, p->exit_signal);
		p->exit_state = reap ? TASK_EXIT_DEAD : TASK_EXIT_ZOMBIE;
		if (!reap)
			return nr;
	}
	req->release = p;
	return nr;
}

/* One candidate child (traced: as its tracer): its pid when collected, 0 to go on. */
static int wait_consider(wait_request *req, task_struct *p, bool traced) REQUIRES(tasklist_lock)
{
	if (p->exit_state == TASK_EXIT_DEAD)
		return 0;
	if (req->type != WAIT_FOR_ANY &&
	    task_pid_of_kind(p, req->type == WAIT_FOR_PID ? PIDTYPE_TGID : PIDTYPE_PGID) !=
		req->pid)
		return 0;
	if (!traced && !(req->options & WAIT_ALL) &&
	    ((p->exit_signal != SIGCHLD) != !!(req->options & WAIT_CLONE)))
		return 0;
	if (p->exit_state == TASK_EXIT_TRACE) {
		if (!traced)
			req->no_task = 0;
		return 0;
	}
	if (!traced && p->ptrace && same_process(p->parent, p->real_parent))
		traced = true;
	if (p->exit_state == TASK_EXIT_ZOMBIE && (thread_group_empty(p) || !is_leader(p))) {
		if (traced || !p->ptrace)
			return wait_collect_zombie(req, p);
		req->no_task = 0;
		return 0;
	}
	req->no_task = 0;
	if (p->exit_state == TASK_EXIT_ZOMBIE)
		return 0;
	signal_state *ps = p->signal;
	if (traced && (p->job_state & JOB_TRACED) && !(p->job_state & JOB_LISTENING) &&
	    p->exit_code) {
		int code = p->exit_code;
		if (!(req->options & WAIT_NOWAIT))
			p->exit_code = 0;
		req->status = (code << 8) | 0x7f;
		req->result = {CHILD_TRAPPED, code, pid_vnr(p->thread_pid), p->real_cred->uid.val};
		return req->result.pid;
	}
	if ((req->options & WAIT_UNTRACED) && (ps->flags & SIGNAL_STATE_STOPPED) &&
	    ps->group_exit_code) {
		int code = ps->group_exit_code;
		if (!(req->options & WAIT_NOWAIT))
			ps->group_exit_code = 0;
		req->status = (code << 8) | 0x7f;
		req->result = {CHILD_STOPPED, code, pid_vnr(p->thread_pid), p->real_cred->uid.val};
		return req->result.pid;
	}
	if ((req->options & WAIT_CONTINUED) && (ps->flags & SIGNAL_STATE_CONTINUED)) {
		if (!(req->options & WAIT_NOWAIT))
			ps->flags &= ~SIGNAL_STATE_CONTINUED;
		req->status = 0xffff;
		req->result = {CHILD_CONTINUED, SIGCONT, pid_vnr(p->thread_pid),
			       p->real_cred->uid.val};
		return req->result.pid;
	}
	return 0;
}

static int wait_scan(wait_request *req)
{
	task_struct *me = get_current();
	req->no_task = -ECHILD;
	int ret = 0;
	unsigned long irq = spin_lock_irqsave_flags(&tasklist_lock);
	list_head *t;
	for (t = me->signal->thread_head.next; !ret && t != &me->signal->thread_head; t = t->next) {
		task_struct *th = task_of_thread_node(t);
		if ((req->options & WAIT_NOTHREAD) && th != me)
			continue;
		list_head *c;
		for (c = th->children.next; !ret && c != &th->children; c = c->next)
			ret = wait_consider(req, task_of_sibling(c), false);
		for (c = th->ptraced.next; !ret && c != &th->ptraced; c = c->next)
			ret = wait_consider(
			    req, static_cast<task_struct *>(record_of(c, task_head, ptrace_entry)),
			    true);
	}
	spin_unlock_irqrestore(&tasklist_lock, irq);
	if (req->release) {
		task_release_dead(req->release);
		req->release = nullptr;
	}
	if (ret)
		return ret;
	if (req->no_task || (req->options & WAIT_NOHANG))
		return req->no_task;
	return -ERESTARTSYS;
}

static int wait_wake(wait_entry *entry, unsigned mode, int flags, void *key)
{
	(void)flags;
	if (key && static_cast<task_struct *>(key) != entry->waiter &&
	    !same_process(static_cast<task_struct *>(key), entry->waiter))
		return 0;
	return sched_wake_up_state(entry->waiter, mode);
}

int wait_for_child(wait_request *req)
{
	task_struct *me = get_current();
	wait_entry entry;
	init_wait_entry(&entry, 0);
	entry.wake_fn = wait_wake;
	add_wait_queue(&me->signal->wait_chldexit, &entry);
	int ret;
	for (;;) {
		store_once(me->run_state, u32(TASK_INTERRUPTIBLE));
		ret = wait_scan(req);
		if (ret != -ERESTARTSYS || signal_pending_check(me))
			break;
		schedule();
	}
	store_once(me->run_state, u32(TASK_RUNNING));
	remove_wait_queue(&me->signal->wait_chldexit, &entry);
	return ret;
}

int wait_child_exit(int nr, int *status)
{
	wait_request req{};
	req.type = WAIT_FOR_PID;
	req.options = WAIT_EXITED;
	req.pid = find_get_pid(nr);
	if (!req.pid)
		return -ECHILD;
	int ret = wait_for_child(&req);
	put_pid(req.pid);
	if (ret > 0 && status)
		*status = req.status;
	return ret;
}

/* The collected child's usage record copied out; true on a fault. */
static bool wait_usage_store(unsigned long usage_addr, const wait_request *req)
{
	return _copy_to_user(reinterpret_cast<void *>(usage_addr), &req->usage, sizeof(req->usage));
}

long wait_rusage_call(int upid, unsigned long status_addr, int options, unsigned long usage_addr)
{
	if (options &
	    ~(WAIT_NOHANG | WAIT_UNTRACED | WAIT_CONTINUED | WAIT_NOTHREAD | WAIT_CLONE | WAIT_ALL))
		return -EINVAL;
	if (upid == int(0x80000000))
		return -ESRCH;
	wait_request req{};
	req.options = options | WAIT_EXITED;
	pid *held = nullptr;
	if (upid == -1) {
		req.type = WAIT_FOR_ANY;
	} else if (upid < 0) {
		req.type = WAIT_FOR_PGID;
		held = find_get_pid(-upid);
	} else if (upid == 0) {
		req.type = WAIT_FOR_PGID;
		held = get_pid(get_current()->signal->pids[PIDTYPE_PGID]);
	} else {
		req.type = WAIT_FOR_PID;
		held = find_get_pid(upid);
	}
	req.pid = held;
	long ret = (req.type != WAIT_FOR_ANY && !held) ? -ECHILD : wait_for_child(&req);
	put_pid(held);
	if (ret > 0 && status_addr) {
		if (_copy_to_user(reinterpret_cast<void *>(status_addr), &req.status, sizeof(int)))
			return -EFAULT;
	}
	if (ret > 0 && usage_addr && wait_usage_store(usage_addr, &req))
		return -EFAULT;
	return ret;
}

long waitpid_call(int upid, unsigned long status_addr, int options)
{
	return wait_rusage_call(upid, status_addr, options, 0);
}

long waitid_call(int which, int upid, unsigned long info_addr, int options,
		 unsigned long usage_addr)
{
	if (options & ~(WAIT_NOHANG | WAIT_STOPPED | WAIT_EXITED | WAIT_CONTINUED | WAIT_NOWAIT |
			WAIT_NOTHREAD | WAIT_ALL | WAIT_CLONE))
		return -EINVAL;
	if (!(options & (WAIT_STOPPED | WAIT_EXITED | WAIT_CONTINUED)))
		return -EINVAL;
	wait_request req{};
	req.options = options;
	pid *held = nullptr;
	bool handle_nohang = false;
	switch (which) {
	case 0:
		req.type = WAIT_FOR_ANY;
		break;
	case 1:
		if (upid <= 0)
			return -EINVAL;
		req.type = WAIT_FOR_PID;
		held = find_get_pid(upid);
		break;
	case 2:
		if (upid < 0)
			return -EINVAL;
		req.type = WAIT_FOR_PGID;
		held =
		    upid ? find_get_pid(upid) : get_pid(get_current()->signal->pids[PIDTYPE_PGID]);
		break;
	case 3: {
		if (upid < 0)
			return -EINVAL;
		u32 file_flags = 0;
		held = pidfd_pid_get(upid, &file_flags);
		if (is_error_ptr(held))
			return ptr_error(held);
		req.type = WAIT_FOR_PID;
		/* A non-blocking handle makes the wait non-blocking. */
		if ((file_flags & FILE_O_NONBLOCK) && !(options & WAIT_NOHANG)) {
			req.options |= WAIT_NOHANG;
			handle_nohang = true;
		}
		break;
	}
	default:
		return -EINVAL;
	}
	req.pid = held;
	long ret = (req.type != WAIT_FOR_ANY && !held) ? -ECHILD : wait_for_child(&req);
	put_pid(held);
	if (ret < 0)
		return ret;
	if (!ret && handle_nohang)
		return -EAGAIN;
	signal_info info{};
	if (ret > 0) {
		info.signo = SIGCHLD;
		info.code = req.result.cause;
		info.child.pid = req.result.pid;
		info.child.uid = req.result.uid;
		info.child.status = req.result.status;
	}
	if (info_addr) {
		u8 out[128] = {};
		memcpy(out, &info, sizeof(info));
		if (_copy_to_user(reinterpret_cast<void *>(info_addr), out, sizeof(out)))
			return -EFAULT;
	}
	if (usage_addr && ret > 0 && wait_usage_store(usage_addr, &req))
		return -EFAULT;
	return 0;
}

long exit_call(int status)
{
	exit_current_task((status & 0xff) << 8);
}

long exit_process_group_call(int status)
{
	exit_process_group((status & 0xff) << 8);
}

} // extern "C"

SYSCTL_TABLE_LATE(exit_sysctls_init, "kernel", kern_exit_table, 1);
