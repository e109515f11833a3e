/*
 * Identity, session and priority system calls: the user and group ids of
 * the caller's credentials, process groups and sessions, and nice values.
 *
 * Least forms: one user namespace maps every id to itself; a nice value
 * is set through the scheduler's requeue bracket, as its policy calls
 * will. A user-ID change adjusts the capability sets (leaving root drops
 * them) before its commit, and a new real user ID is charged to its
 * per-user record.
 */
#include <norva/tty.h>
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/key.h>
#include <norva/errno.h>
#include <norva/identity.h>
#include <norva/pid.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/task_create.h>
#include <norva/ucount.h>
#include <norva/uid_cache.h>
#include <norva/user_copy.h>

#include <asm/current.h>

namespace
{

constexpr u32 ID_UNCHANGED = 0xffffffffu;
constexpr int CAP_SETUID_NR = 7;
constexpr int CAP_SETGID_NR = 6;
constexpr int CAP_SYS_NICE_NR = 23;
constexpr int NICE_MIN = -20, NICE_MAX = 19;
constexpr int PRIO_PROCESS = 0, PRIO_PGRP = 1, PRIO_USER = 2;
/* Task flag: the process has not executed a program since its creation. */

bool privileged(int cap)
{
	return ns_capable(current_cred()->user_ns, cap);
}

/* The id fields are one-word records; these views read and write their values. */
u32 &id_at(cred *c, size_t offset)
{
	return *reinterpret_cast<u32 *>(reinterpret_cast<char *>(c) + offset);
}

struct id_offsets {
	size_t real, effective, saved, fs;
	int cap;
	bool users; /* user ids: the capability sets follow their changes */
};

constexpr id_offsets user_ids = {__builtin_offsetof(cred, uid),
				 __builtin_offsetof(cred, euid),
				 __builtin_offsetof(cred, suid),
				 __builtin_offsetof(cred, fsuid),
				 CAP_SETUID_NR,
				 true};
constexpr id_offsets group_ids = {__builtin_offsetof(cred, gid),
				  __builtin_offsetof(cred, egid),
				  __builtin_offsetof(cred, sgid),
				  __builtin_offsetof(cred, fsgid),
				  CAP_SETGID_NR,
				  false};

u32 old_id(const id_offsets &, size_t which)
{
	return id_at(const_cast<cred *>(current_cred()), which);
}

/* Whether the new user is over the caller's process limit: the next fork is refused then. */
void process_limit_recheck(const cred *c)
{
	task_struct *t = get_current();
	if (c->ucounts_ref && c->user != &uid_entry_root &&
	    ucounts_rlimit_over(c->ucounts_ref, UCOUNT_RLIMIT_NPROC,
				t->signal->rlim[RLIMIT_NPROC].cur))
		t->flags |= TASK_FLAG_NPROC_EXCEEDED;
	else
		t->flags &= ~TASK_FLAG_NPROC_EXCEEDED;
}

/* A new file-system uid or gid is followed by the owner of the thread keyring. */
void keyrings_follow_fs_ids(cred *c)
{
	const cred *old = current_cred();
	if (!uid_eq(c->fsuid, old->fsuid))
		key_fs_uid_follow(c);
	if (!gid_eq(c->fsgid, old->fsgid))
		key_fs_gid_follow(c);
}

/*
 * Commits the prepared copy, or drops it and refuses. A user-id change
 * (kind: one of the UID_CHANGE_ kinds, 0 for group ids) first adjusts the
 * capability sets, which may refuse it.
 */
long finish(cred *c, bool allowed, int kind)
{
	if (!allowed) {
		cred_abort(c);
		return -EPERM;
	}
	if (kind) {
		if (int err = commoncap_task_fix_setuid(c, current_cred(), kind)) {
			cred_abort(c);
			return err;
		}
	}
	/* A new real user is charged to its record, and its per-user counts, before the commit. */
	if (!uid_eq(c->uid, current_cred()->uid)) {
		uid_entry *u = uid_entry_get(c->uid);
		if (!u) {
			cred_abort(c);
			return -EAGAIN;
		}
		uid_entry_put(c->user);
		c->user = u;
		if (cred_ucounts_update(c)) {
			cred_abort(c);
			return -EAGAIN;
		}
		process_limit_recheck(c);
	}
	keyrings_follow_fs_ids(c);
	return cred_commit(c);
}

/* An id of the caller's namespace as a kernel id; "unchanged" stays, an unmapped id is false. */
bool id_to_kernel(const id_offsets &f, u32 *id)
{
	if (*id == ID_UNCHANGED)
		return true;
	user_namespace *ns = current_cred()->user_ns;
	u32 k = f.users ? make_kuid(ns, *id).val : make_kgid(ns, *id).val;
	if (k == INVALID_UID_VALUE)
		return false;
	*id = k;
	return true;
}

/* A kernel id as the caller's namespace shows it. */
u32 id_to_user(const id_offsets &f, u32 k)
{
	user_namespace *ns = current_cred()->user_ns;
	return f.users ? from_kuid_munged(ns, kuid_t{k}) : from_kgid_munged(ns, kgid_t{k});
}

long set_id(const id_offsets &f, u32 id)
{
	if (id == ID_UNCHANGED || !id_to_kernel(f, &id))
		return -EINVAL;
	cred *c = prepare_creds();
	if (!c)
		return -ENOMEM;
	bool allowed = true;
	if (privileged(f.cap)) {
		id_at(c, f.real) = id_at(c, f.saved) = id;
	} else if (id != old_id(f, f.real) && id != old_id(f, f.saved)) {
		allowed = false;
	}
	id_at(c, f.effective) = id_at(c, f.fs) = id;
	return finish(c, allowed, f.users ? UID_CHANGE_ID : 0);
}

long set_real_effective(const id_offsets &f, u32 real, u32 effective)
{
	if (!id_to_kernel(f, &real) || !id_to_kernel(f, &effective))
		return -EINVAL;
	cred *c = prepare_creds();
	if (!c)
		return -ENOMEM;
	bool priv = privileged(f.cap);
	bool allowed = true;
	u32 old_real = old_id(f, f.real), old_eff = old_id(f, f.effective);
	if (real != ID_UNCHANGED) {
		id_at(c, f.real) = real;
		allowed &= priv || real == old_real || real == old_eff;
	}
	if (effective != ID_UNCHANGED) {
		id_at(c, f.effective) = effective;
		allowed &= priv || effective == old_real || effective == old_eff ||
			   effective == old_id(f, f.saved);
	}
	if (real != ID_UNCHANGED || (effective != ID_UNCHANGED && effective != old_real))
		id_at(c, f.saved) = id_at(c, f.effective);
	id_at(c, f.fs) = id_at(c, f.effective);
	return finish(c, allowed, f.users ? UID_CHANGE_REAL_EFF : 0);
}

long set_real_effective_saved(const id_offsets &f, u32 real, u32 effective, u32 saved)
{
	if (!id_to_kernel(f, &real) || !id_to_kernel(f, &effective) || !id_to_kernel(f, &saved))
		return -EINVAL;
	auto same = [&](u32 v, size_t which) { return v == ID_UNCHANGED || v == old_id(f, which); };
	if (same(real, f.real) && same(effective, f.effective) && same(saved, f.saved) &&
	    (effective == ID_UNCHANGED || effective == old_id(f, f.fs)))
		return 0;
	bool priv = privileged(f.cap);
	auto known = [&](u32 v) {
		return v == ID_UNCHANGED || v == old_id(f, f.real) || v == old_id(f, f.effective) ||
		       v == old_id(f, f.saved);
	};
	if (!priv && (!known(real) || !known(effective) || !known(saved)))
		return -EPERM;
	cred *c = prepare_creds();
	if (!c)
		return -ENOMEM;
	if (real != ID_UNCHANGED)
		id_at(c, f.real) = real;
	if (effective != ID_UNCHANGED)
		id_at(c, f.effective) = effective;
	if (saved != ID_UNCHANGED)
		id_at(c, f.saved) = saved;
	id_at(c, f.fs) = id_at(c, f.effective);
	return finish(c, true, f.users ? UID_CHANGE_REAL_EFF_SET : 0);
}

long get_three(const id_offsets &f, unsigned long a, unsigned long b, unsigned long c3)
{
	const size_t which[3] = {f.real, f.effective, f.saved};
	const unsigned long to[3] = {a, b, c3};
	for (int i = 0; i < 3; i++) {
		u32 v = id_to_user(f, old_id(f, which[i]));
		if (_copy_to_user(reinterpret_cast<void *>(to[i]), &v, sizeof(v)))
			return -EFAULT;
	}
	return 0;
}

long set_fs_id(const id_offsets &f, u32 id)
{
	u32 old = id_to_user(f, old_id(f, f.fs));
	if (id == ID_UNCHANGED || !id_to_kernel(f, &id) || id == old_id(f, f.fs))
		return old;
	bool allowed = id == old_id(f, f.real) || id == old_id(f, f.effective) ||
		       id == old_id(f, f.saved) || privileged(f.cap);
	if (!allowed)
		return old;
	cred *c = prepare_creds();
	if (!c)
		return old;
	id_at(c, f.fs) = id;
	if (f.users && commoncap_task_fix_setuid(c, current_cred(), UID_CHANGE_FS)) {
		cred_abort(c);
		return old;
	}
	keyrings_follow_fs_ids(c);
	(void)cred_commit(c);
	return old;
}

task_struct *task_or_caller(int nr)
{
	return nr ? pid_find_task_in_current_ns(nr) : get_current();
}

/* The process group or session number of a process (0: the caller), or -ESRCH. */
long group_number_of(int nr, int kind)
{
	rcu_read_lock();
	task_struct *p = task_or_caller(nr);
	long ret = p ? __task_pid_nr_ns(p, kind, nullptr) : -ESRCH;
	rcu_read_unlock();
	return ret ? ret : -ESRCH;
}

int nice_of(const task_struct *t)
{
	return nice_of_prio(t->base_prio);
}

void nice_set(task_struct *t, int nice)
{
	unsigned long flags = run_queue_lock_irqsave(&sched_run_queue);
	sched_requeue_context ctx;
	sched_requeue_begin(&ctx, t, QUEUE_DEL_SAVE);
	t->base_prio = prio_of_nice(nice);
	if (t->policy == POLICY_NORMAL || t->policy == POLICY_BATCH || t->policy == POLICY_IDLE)
		t->normal_priority = t->prio = t->base_prio;
	sched_set_load_weight(t, true);
	sched_requeue_end(&ctx);
	run_queue_unlock_irqrestore(&sched_run_queue, flags);
}

int priority_set_one(task_struct *t, int nice, int result)
{
	const cred *mine = current_cred();
	const cred *theirs = t->real_cred;
	if (!uid_eq(theirs->uid, mine->euid) && !uid_eq(theirs->euid, mine->euid) &&
	    !ns_capable(theirs->user_ns, CAP_SYS_NICE_NR))
		return -EPERM;
	if (nice < nice_of(t)) {
		unsigned long ceiling = t->signal->rlim[RLIMIT_NICE].cur;
		if (u64(20 - nice) > ceiling && !ns_capable(theirs->user_ns, CAP_SYS_NICE_NR))
			return -EACCES;
	}
	nice_set(t, nice);
	return result == -ESRCH ? 0 : result;
}

/* Calls f on every target of a priority call; false when which is unknown. */
template <typename F>
bool for_each_priority_target(int which, int who, F f)
{
	task_struct *me = get_current();
	if (which == PRIO_PROCESS) {
		task_struct *t = task_or_caller(who);
		if (t)
			f(t);
		return true;
	}
	if (which == PRIO_PGRP) {
		pid *pgrp = who ? pid_find_in_current_ns(who) : me->signal->pids[PIDTYPE_PGID];
		if (!pgrp)
			return true;
		list_head *n;
		for (n = pgrp->tasks[PIDTYPE_PGID].next; n != &pgrp->tasks[PIDTYPE_PGID];
		     n = n->next) {
			auto *leader = static_cast<task_struct *>(
			    record_of(n, task_head, pid_links[PIDTYPE_PGID]));
			list_head *m;
			for (m = leader->signal->thread_head.next;
			     m != &leader->signal->thread_head; m = m->next)
				f(static_cast<task_struct *>(record_of(m, task_head, thread_node)));
		}
		return true;
	}
	if (which == PRIO_USER) {
		kuid_t uid = who ? kuid_t{u32(who)} : current_cred()->uid;
		list_head *n;
		for (n = init_task.tasks.next; n != &init_task.tasks; n = n->next) {
			auto *leader = static_cast<task_struct *>(record_of(n, task_head, tasks));
			list_head *m;
			for (m = leader->signal->thread_head.next;
			     m != &leader->signal->thread_head; m = m->next) {
				auto *t = static_cast<task_struct *>(
				    record_of(m, task_head, thread_node));
				if (uid_eq(t->real_cred->uid, uid))
					f(t);
			}
		}
		return true;
	}
	return false;
}

} // namespace

extern "C" {

long gettid_call(void)
{
	return __task_pid_nr_ns(get_current(), PIDTYPE_PID, nullptr);
}

long getppid_call(void)
{
	rcu_read_lock();
	long nr = __task_pid_nr_ns(get_current()->real_parent, PIDTYPE_TGID, nullptr);
	rcu_read_unlock();
	return nr;
}

long getuid_call(void)
{
	const cred *c = current_cred();
	return from_kuid_munged(c->user_ns, c->uid);
}

long geteuid_call(void)
{
	const cred *c = current_cred();
	return from_kuid_munged(c->user_ns, c->euid);
}

long getgid_call(void)
{
	const cred *c = current_cred();
	return from_kgid_munged(c->user_ns, c->gid);
}

long getegid_call(void)
{
	const cred *c = current_cred();
	return from_kgid_munged(c->user_ns, c->egid);
}

long setuid_call(u32 uid)
{
	return set_id(user_ids, uid);
}

long setgid_call(u32 gid)
{
	return set_id(group_ids, gid);
}

long setreuid_call(u32 ruid, u32 euid)
{
	return set_real_effective(user_ids, ruid, euid);
}

long setregid_call(u32 rgid, u32 egid)
{
	return set_real_effective(group_ids, rgid, egid);
}

long setresuid_call(u32 ruid, u32 euid, u32 suid)
{
	return set_real_effective_saved(user_ids, ruid, euid, suid);
}

long setresgid_call(u32 rgid, u32 egid, u32 sgid)
{
	return set_real_effective_saved(group_ids, rgid, egid, sgid);
}

long getresuid_call(unsigned long ruid, unsigned long euid, unsigned long suid)
{
	return get_three(user_ids, ruid, euid, suid);
}

long getresgid_call(unsigned long rgid, unsigned long egid, unsigned long sgid)
{
	return get_three(group_ids, rgid, egid, sgid);
}

long setfsuid_call(u32 fsuid)
{
	return set_fs_id(user_ids, fsuid);
}

long setfsgid_call(u32 fsgid)
{
	return set_fs_id(group_ids, fsgid);
}

long setpgid_call(int nr, int pgid)
{
	task_struct *me = get_current();
	if (!nr)
		nr = me->group_leader->tgid;
	if (!pgid)
		pgid = nr;
	if (pgid < 0)
		return -EINVAL;
	long err;
	unsigned long irq = spin_lock_irqsave_flags(&tasklist_lock);
	task_struct *p = pid_find_task_in_current_ns(nr);
	pid *group = nullptr;
	if (!p) {
		err = -ESRCH;
	} else if (p->group_leader != p) {
		err = -EINVAL;
	} else if (p->real_parent->signal == me->signal) {
		if (p->signal->pids[PIDTYPE_SID] != me->signal->pids[PIDTYPE_SID])
			err = -EPERM;
		else if (!(p->flags & TASK_FLAG_NOT_EXECUTED))
			err = -EACCES;
		else
			err = 0;
	} else {
		err = p->signal == me->signal ? 0 : -ESRCH;
	}
	if (!err && p->signal->pids[PIDTYPE_SID] == p->thread_pid)
		err = -EPERM;
	if (!err) {
		group = p->thread_pid;
		if (pgid != nr) {
			group = pid_find_in_current_ns(pgid);
			task_struct *member = pid_first_task(group, PIDTYPE_PGID);
			if (!member ||
			    member->signal->pids[PIDTYPE_SID] != me->signal->pids[PIDTYPE_SID])
				err = -EPERM;
		}
	}
	pid *collected[PIDTYPE_KINDS] = {};
	if (!err && p->signal->pids[PIDTYPE_PGID] != group)
		pid_change(collected, p, PIDTYPE_PGID, group);
	spin_unlock_irqrestore(&tasklist_lock, irq);
	pid_free_collected(collected);
	return err;
}

long getpgid_call(int nr)
{
	return group_number_of(nr, PIDTYPE_PGID);
}

long getpgrp_call(void)
{
	return __task_pid_nr_ns(get_current(), PIDTYPE_PGID, nullptr);
}

long getsid_call(int nr)
{
	return group_number_of(nr, PIDTYPE_SID);
}

long setsid_call(void)
{
	task_struct *me = get_current();
	task_struct *leader = me->group_leader;
	pid *own = leader->thread_pid;
	long ret;
	unsigned long irq = spin_lock_irqsave_flags(&tasklist_lock);
	pid *collected[PIDTYPE_KINDS] = {};
	if (me->signal->pids[PIDTYPE_SID] == own || pid_first_task(own, PIDTYPE_PGID)) {
		ret = -EPERM;
	} else {
		pid_change(collected, leader, PIDTYPE_SID, own);
		pid_change(collected, leader, PIDTYPE_PGID, own);
		ret = pid_vnr(own);
	}
	spin_unlock_irqrestore(&tasklist_lock, irq);
	pid_free_collected(collected);
	if (ret >= 0)
		tty_session_drop();
	return ret;
}

long setpriority_call(int which, int who, int nice)
{
	if (which > PRIO_USER || which < PRIO_PROCESS)
		return -EINVAL;
	if (nice < NICE_MIN)
		nice = NICE_MIN;
	if (nice > NICE_MAX)
		nice = NICE_MAX;
	int result = -ESRCH;
	rcu_read_lock();
	(void)for_each_priority_target(
	    which, who, [&](task_struct *t) { result = priority_set_one(t, nice, result); });
	rcu_read_unlock();
	return result;
}

long getpriority_call(int which, int who)
{
	if (which > PRIO_USER || which < PRIO_PROCESS)
		return -EINVAL;
	long best = -ESRCH;
	rcu_read_lock();
	(void)for_each_priority_target(which, who, [&](task_struct *t) {
		long v = 20 - nice_of(t);
		if (v > best)
			best = v;
	});
	rcu_read_unlock();
	return best;
}

} // extern "C"
