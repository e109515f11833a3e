/*
 * Committing to a new program: past the point of no return the caller
 * gets the new credentials (set-user-ID and set-group-ID), becomes the
 * only thread, loses its close-on-exec descriptors and its old address
 * space, and takes the new program's name; the format handler then maps
 * the program, places the argument stack and settles the image.
 */
#include "exec_internal.h"
#include "exec_services.h"

#include <asm/current.h>
#include <asm/irqflags.h>
#include <asm/mmu.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/switch_to.h>
#include <norva/binfmts.h>
#include <norva/cgroup.h>
#include <norva/bug.h>
#include <norva/cred.h>
#include <norva/errno.h>
#include <norva/exec_state.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/mm.h>
#include <norva/mm_area.h>
#include <norva/nsproxy.h>
#include <norva/mm_helpers.h>
#include <norva/mnt_idmapping.h>
#include <norva/posix-timers.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/sched_classes.h>
#include <norva/pid.h>
#include <norva/signal.h>
#include <norva/rwsem.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/init.h>
#include <norva/sysctl.h>
#include <norva/taskstats.h>
#include <norva/task_create.h>
#include <norva/task_exit.h>
#include <norva/task_fs.h>
#include <norva/tlb_gather.h>

namespace
{

constexpr u32 PERSONALITY_SETID_CLEAR = 0x740000;
constexpr unsigned READ_IMPLIES_EXEC = 0x400000;
constexpr unsigned long SECURE_STACK_MAX = 0x800000;
constexpr unsigned long STACK_EXTRA = 0x20000;

/* Makes the task's signal actions its own: 0 or -ENOMEM. */
int unshare_signal_actions(task_struct *me) NO_THREAD_SAFETY_ANALYSIS
{
	sighand *old = me->sighand;
	if (refcount_read(&old->count) == 1)
		return 0;
	auto *fresh = static_cast<sighand *>(kmem_cache_alloc(sighand_cache, GFP_KERNEL));
	if (!fresh)
		return -ENOMEM;
	refcount_set(&fresh->count, 1);
	spin_lock_init(&fresh->siglock);
	init_waitqueue_head(&fresh->signalfd_wqh);
	unsigned long flags;
	spin_lock_irqsave(&old->siglock, flags);
	memcpy(fresh->action, old->action, sizeof(fresh->action));
	me->sighand = fresh;
	spin_unlock_irqrestore(&old->siglock, flags);
	sighand_put(old);
	return 0;
}

/*
 * A non-leader caller takes the leader's place once the leader is a
 * zombie: its start times, process ID, its thread-group, process-group
 * and session links, its place in the task list and among its parent's
 * children. The old leader, now holding the caller's thread ID, is marked
 * dead and released. 0, or -EAGAIN when the caller is killed while it
 * waits. The other threads are gone and group_exec_task is the caller.
 */
int exec_take_leader_place(task_struct *me) NO_THREAD_SAFETY_ANALYSIS
{
	signal_state *sig = me->signal;
	task_struct *leader = me->group_leader;
	unsigned long irq;
	for (;;) {
		/* The leader changes inside one thread-group change; none is held asleep. */
		cgroup_threadgroup_change_begin(me);
		irq = spin_lock_irqsave_flags(&tasklist_lock);
		/* A negative count makes the leader's exit wake the caller. */
		sig->notify_count = -1;
		if (leader->exit_state)
			break;
		cgroup_threadgroup_change_end(me);
		if (signal_fatal_pending(me)) {
			spin_unlock_irqrestore(&tasklist_lock, irq);
			return -EAGAIN;
		}
		store_once(me->run_state, u32(TASK_KILLABLE));
		spin_unlock_irqrestore(&tasklist_lock, irq);
		schedule();
		store_once(me->run_state, u32(TASK_RUNNING));
	}
	me->start_time = leader->start_time;
	me->start_boottime = leader->start_boottime;
	pid_exchange_tids(me, leader);
	pid_transfer(leader, me, PIDTYPE_TGID);
	pid_transfer(leader, me, PIDTYPE_PGID);
	pid_transfer(leader, me, PIDTYPE_SID);
	list_replace_init(&leader->tasks, &me->tasks);
	list_replace_init(&leader->sibling, &me->sibling);
	me->real_parent = leader->real_parent;
	me->parent = leader->parent;
	me->group_leader = me;
	leader->group_leader = me;
	me->exit_signal = SIGCHLD;
	leader->exit_signal = -1;
	leader->exit_state = TASK_EXIT_DEAD;
	/* A tracer waiting on the old leader learns that it is gone. */
	if (leader->ptrace)
		__wake_up(&leader->parent->signal->wait_chldexit, TASK_INTERRUPTIBLE, 1,
			  leader->parent);
	sig->notify_count = 0;
	spin_unlock_irqrestore(&tasklist_lock, irq);
	cgroup_threadgroup_change_end(me);
	task_release_dead(leader);
	return 0;
}

/*
 * Makes the caller the only thread of its process: the others get SIGKILL
 * and the caller waits, killably, until they are released (all but the
 * leader, which a non-leader caller replaces once it is a zombie).
 * 0, or -EAGAIN when the process is already exiting, another thread is
 * executing, or the caller is killed while it waits.
 */
int exec_kill_other_threads(task_struct *me) NO_THREAD_SAFETY_ANALYSIS
{
	signal_state *sig = me->signal;
	bool leading = me->group_leader == me;
	unsigned long flags;
	spin_lock_irqsave(&me->sighand->siglock, flags);
	if ((sig->flags & SIGNAL_STATE_GROUP_EXIT) || sig->group_exec_task) {
		spin_unlock_irqrestore(&me->sighand->siglock, flags);
		return -EAGAIN;
	}
	/* Each released thread counts up; the last one wakes the caller. A leader
	 * only becomes a zombie, so a non-leader caller does not wait for it here. */
	sig->group_exec_task = me;
	sig->notify_count = -(sig->nr_threads - (leading ? 1 : 2));
	for (list_head *n = sig->thread_head.next; n != &sig->thread_head; n = n->next) {
		auto *th = static_cast<task_struct *>(record_of(n, task_head, thread_node));
		if (th == me || th->exit_state)
			continue;
		signal_set_add(&th->pending.signal, SIGKILL);
		signal_wake_task(th, true);
	}
	int err = 0;
	for (;;) {
		store_once(me->run_state, u32(TASK_KILLABLE));
		if (!sig->notify_count)
			break;
		if (signal_fatal_pending(me)) {
			err = -EAGAIN;
			break;
		}
		spin_unlock_irqrestore(&me->sighand->siglock, flags);
		schedule();
		spin_lock_irqsave(&me->sighand->siglock, flags);
	}
	store_once(me->run_state, u32(TASK_RUNNING));
	spin_unlock_irqrestore(&me->sighand->siglock, flags);
	if (!err && !leading)
		err = exec_take_leader_place(me);
	spin_lock_irqsave(&me->sighand->siglock, flags);
	sig->group_exec_task = nullptr;
	sig->notify_count = 0;
	spin_unlock_irqrestore(&me->sighand->siglock, flags);
	return err;
}

/* The new address space becomes the task's; the old one is kept in the request. */
void switch_address_space(exec_request *req, task_struct *me)
{
	mm_struct *old = me->mm;
	mm_struct *fresh = req->new_mm;
	/* Leaving the old space releases a vfork parent and a thread joiner at once. */
	if (old) {
		mm_release_on_exit(me, old);
		tsacct_update_integrals(me);
	}
	/* The new program starts without membarrier registrations. */
	membarrier_exec_reset(fresh);
	/* Inspections of the process (the robust-list query) see the switch whole. */
	down_write(&me->signal->exec_update_lock);
	preempt_disable();
	unsigned long flags = arch_local_irq_save();
	mm_struct *prev_active = me->active_mm;
	me->mm = me->active_mm = fresh;
	ppc_switch_mm(prev_active ? &prev_active->arch : nullptr, &fresh->arch, me);
	arch_local_irq_restore(flags);
	preempt_enable();
	if (old) {
		WARN_ON_ONCE(old != prev_active);
		req->old_mm = old;
	} else if (prev_active) {
		mm_ref_drop(prev_active); /* the space a kernel thread borrowed */
	}
	req->new_mm = nullptr;
	up_write(&me->signal->exec_update_lock);
	futex_state_reset_after_exec(me);
}

/* The task name: the file's entry name, or the shown name after its last "/". */
void set_task_name(exec_request *req, task_struct *me)
{
	const char *name;
	if (req->name_from_dentry) {
		file *f = (req->handoff_flags & EXEC_HANDOFF_NAME_FROM_PASSED) ? req->passed_file
									       : req->load_file;
		name = exec_file_name(f);
	} else {
		name = req->shown_name;
		for (const char *p = name; *p; p++)
			if (*p == '/')
				name = p + 1;
	}
	(void)strscpy(me->comm, name);
}

} // namespace

extern "C" {

/*
 * The set-id rule on the credentials: a set-user-ID file makes its owner
 * the effective user; a set-group-ID file does the same for its group only
 * when the group may execute it (else the bit marks mandatory locking).
 */
void exec_apply_setid(exec_request *req, unsigned mode, kuid_t owner, kgid_t group)
{
	cred *c = req->new_cred;
	if (mode & MODE_SETUID) {
		req->personality_clear |= PERSONALITY_SETID_CLEAR;
		c->euid = owner;
	}
	if ((mode & (MODE_SETGID | MODE_GROUP_EXEC)) == (MODE_SETGID | MODE_GROUP_EXEC)) {
		req->personality_clear |= PERSONALITY_SETID_CLEAR;
		c->egid = group;
	}
}

void exec_note_unreadable_file(exec_request *req, file *f)
{
	if (!exec_file_readable(f))
		req->handoff_flags |= EXEC_HANDOFF_NOT_DUMPABLE;
}

int exec_commit_to_new_program(exec_request *req) NO_THREAD_SAFETY_ANALYSIS
{
	task_struct *me = get_current();
	if (req->preopened_interp)
		return -ENOEXEC;

	file *idf = req->creds_from_executable ? req->passed_file : req->load_file;
	inode *ino = idf->f_inode;
	if ((ino->mode & (MODE_SETUID | MODE_SETGID)) && !exec_file_nosuid(idf) &&
	    !task_no_new_privileges(me)) {
		down_read(&ino->i_rwsem);
		unsigned mode = ino->mode;
		kuid_t owner = ino->uid;
		kgid_t group = ino->gid;
		bool may = inode_permission(&nop_mnt_idmap, ino, PERM_EXEC) == 0;
		up_read(&ino->i_rwsem);
		if (may)
			exec_apply_setid(req, mode, owner, group);
	}
	int err = commoncap_bprm_creds_from_file(req, idf);
	if (err)
		return err;

	req->past_no_return = 1;
	if (me->signal && me->signal->nr_threads > 1) {
		err = exec_kill_other_threads(me);
		if (err)
			return err;
	}
	if (me->signal) {
		me->exit_signal = SIGCHLD;
		/* The CPU-time and POSIX timers (and their queued signals) end with the old
		 * program. */
		unsigned long irq = arch_local_irq_save();
		posix_cpu_timers_detach_all(me);
		arch_local_irq_restore(irq);
		posix_timers_release_all(&me->signal->posix_timers);
		signal_flush_itimer_signals();
	}

	if (me->fs)
		me->fs->in_exec = 0;
	err = exec_files_unshare_and_close();
	if (err)
		return err;
	err = task_namespaces_exec();
	if (err)
		return err;
	err = mm_exe_file_set(req->new_mm, (req->handoff_flags & EXEC_HANDOFF_NAME_FROM_PASSED)
					       ? req->passed_file
					       : req->load_file);
	if (err)
		return err;
	exec_note_unreadable_file(req, req->load_file);
	if (req->pass_exec_fd && req->passed_file)
		exec_note_unreadable_file(req, req->passed_file);
	exec_uncharge_arg_pages(req);
	task_exec_state *state = exec_state_alloc(req->owner_ns);
	if (!state)
		return -ENOMEM;
	switch_address_space(req, me);
	exec_state_put(exec_state_exchange(me, state));

	err = unshare_signal_actions(me);
	if (err)
		return err;
	me->flags &= ~(TASK_FLAG_NOT_EXECUTED | TASK_FLAG_NO_FREEZE | TASK_FLAG_FIXED_AFFINITY);
	ppc_flush_thread();
	me->personality &= ~req->personality_clear;
	if (req->secure_exec) {
		me->pdeath_signal = 0;
		if (req->stack_limit.cur > SECURE_STACK_MAX)
			req->stack_limit.cur = SECURE_STACK_MAX;
	}
	me->altstack_base = 0;
	me->altstack_size = 0;
	{
		const cred *c = req->new_cred;
		bool narrowed = (req->handoff_flags & EXEC_HANDOFF_NOT_DUMPABLE) ||
				!uid_eq(c->euid, c->uid) || !gid_eq(c->egid, c->gid);
		exec_state_set_dumpable(narrowed ? u32(suid_dumpable) : DUMP_MODE_USER);
	}
	set_task_name(req, me);
	me->self_exec_id++;
	signal_reset_handlers(me, false);

	err = cred_commit(req->new_cred);
	req->new_cred = nullptr;
	if (err) {
		exec_cred_guard_unlock();
		return err;
	}
	if (req->pass_exec_fd && req->passed_file) {
		file *f = req->passed_file;
		atomic_inc(&f->f_inode->writers);
		req->passed_file = nullptr;
		int fd = exec_fd_install(f);
		if (fd < 0) {
			fput(f);
			exec_cred_guard_unlock();
			return fd;
		}
		req->exec_fd_number = fd;
	}
	return 0;
}

int exec_place_stack(exec_request *req, unsigned long stack_top,
		     int stack_mode) NO_THREAD_SAFETY_ANALYSIS
{
	task_struct *me = get_current();
	mm_struct *mm = me->mm;
	vm_area_struct *area = req->stack_area;
	stack_top = (ppc_randomize_stack_top(stack_top) + PAGE_SIZE - 1) & PAGE_MASK;
	unsigned long size = area->end - area->start;
	if (mmap_min_addr > stack_top || size >= stack_top - mmap_min_addr)
		return -ENOMEM;
	unsigned long shift = area->end - stack_top;
	req->arg_top -= shift;
	req->name_addr -= shift;
	if (down_write_killable(&mm->map_lock))
		return -EINTR;
	u32 flags = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC | VM_GROWSDOWN |
		    VM_ACCOUNT | mm->default_flags;
	if (me->personality & READ_IMPLIES_EXEC)
		flags |= VM_EXEC;
	if (stack_mode == EXEC_STACK_EXEC)
		flags |= VM_EXEC;
	else if (stack_mode == EXEC_STACK_NOEXEC)
		flags &= ~VM_EXEC;
	int err = 0;
	{
		tlb_gather g;
		tlb_gather_begin(&g, mm);
		area_iterator it;
		area_iter_init(&it, mm, area->start);
		vm_area_struct *prev = nullptr;
		err = area_change_flags(&it, &g, area, &prev, area->start, area->end,
					flags | VM_SEQ_READ | VM_RAND_READ);
		tlb_gather_finish(&g);
	}
	if (!err && (flags & VM_EXEC))
		pr_warn_once("process '%pD4' started with executable stack\n", req->load_file);
	if (!err && shift)
		err = exec_stack_area_shift(area, shift);
	if (!err) {
		area->flags &= ~(VM_SEQ_READ | VM_RAND_READ);
		unsigned long stack_size = (area->end - area->start) + STACK_EXTRA;
		unsigned long cap = req->stack_limit.cur & PAGE_MASK;
		if (stack_size > cap)
			stack_size = cap;
		if (stack_size > area->end - area->start &&
		    area_grow_down(area, area->end - stack_size) < 0)
			err = -EFAULT;
	}
	up_write(&mm->map_lock);
	return err;
}

void exec_settle_new_image(exec_request *req)
{
	mm_struct *mm = get_current()->mm;
	mmap_layout_choose(mm, &req->stack_limit);
	exec_cred_guard_unlock();
	if (req->old_mm) {
		mm_struct *old = req->old_mm;
		u32 rss =
		    u32(old->rss[MM_FILEPAGES] + old->rss[MM_ANONPAGES] + old->rss[MM_SHMEMPAGES]);
		u32 high = old->rss_high_water > rss ? old->rss_high_water : rss;
		if (high > mm->rss_high_water)
			mm->rss_high_water = high;
		req->old_mm = nullptr;
		mm_users_put(old);
	}
}

int suid_dumpable;

namespace
{
int suid_dumpable_min = 0, suid_dumpable_max = 2;
} // namespace

/* The core-dump settings that depend on it come with core dumps. */
const sysctl_table_entry fs_exec_sysctls[1] = {
    {"suid_dumpable", &suid_dumpable, sizeof(int), 0644, proc_dointvec_minmax, nullptr,
     &suid_dumpable_min, &suid_dumpable_max},
};

void exec_set_format(binfmt_handler *handler)
{
	get_current()->mm->core_format = handler;
}

void exec_restore_stack_limit(exec_request *req) NO_THREAD_SAFETY_ANALYSIS
{
	task_struct *me = get_current();
	if (me->signal)
		me->signal->rlim[RLIMIT_STACK] = req->stack_limit;
}
}

SYSCTL_TABLE_LATE(fs_exec_sysctls_init, "fs", fs_exec_sysctls, 1);
