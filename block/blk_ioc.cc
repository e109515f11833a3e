/*
 * Per-task I/O contexts and I/O priorities: the context record with its
 * two reference counts, its copy or share at task creation and its end
 * with the task, the priority a task's bios get, the permission rules of
 * priority values, and system calls 273 (set) and 274 (get).
 */
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/elevator.h>
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/ioprio.h>
#include <norva/pid.h>
#include <norva/printk.h>
#include <norva/rcupdate.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/slab.h>
#include <norva/task_create.h>

#include <asm/current.h>

namespace
{

// Manages the I/O context a task may own or share, which holds its priority and one scheduler
// context (icq) per queue. Tasks attach through fork, a priority call or ioc_find_get_icq, and
// io_context_exit_task detaches them. active_ref counts attached tasks, which together hold a
// single refcount; when the last one leaves, the scheduler's exit hooks run and that reference is
// dropped. ioc_task_lock guards the tasks' pointers and icq_lock the links between contexts and
// queues. The cache must exist before the first allocation.
constinit kmem_cache *ioc_cache;

/* Guards every task's context pointer (one processor: a short interrupts-off section). */
constinit spinlock ioc_task_lock = __SPIN_LOCK_UNLOCKED(ioc_task_lock);

// Ignores both counts, so it is also used on a fresh context that was never attached to a task.
void ioc_free(blkdev_ioc *ioc)
{
	xa_destroy(&ioc->icq_tree);
	kmem_cache_free(ioc_cache, ioc);
}

/*
 * Guards the links between I/O contexts and queues (both lists, the index
 * and the hint) from either side; on one processor one lock serves both
 * orders of the walk.
 */
constinit spinlock icq_lock = __SPIN_LOCK_UNLOCKED(icq_lock);

void icq_free_after_grace(rcu_callback *head)
{
	io_sched_context *icq = record_of(head, io_sched_context, rcu);
	// The cache was noted by icq_destroy, so this callback needs neither the queue nor its
	// scheduler.
	kmem_cache_free(icq->cache, icq);
}

/* Runs the scheduler's exit hook of a context once. */
void icq_exit(io_sched_context *icq)
{
	// The hook may be asked for twice, at the last task's exit and again at destruction; the flag
	// lets it run once. Both callers hold icq_lock, so the hook must not sleep or take that lock.
	if (icq->flags & ICQ_EXITED)
		return;
	io_scheduler_type *type = icq->q->scheduler ? icq->q->scheduler->type : nullptr;
	if (type && type->ops.exit_io_context)
		type->ops.exit_io_context(icq);
	icq->flags |= ICQ_EXITED;
}

void icq_destroy(io_sched_context *icq) REQUIRES(icq_lock)
{
	if (icq->flags & ICQ_DESTROYED)
		return;
	blkdev_ioc *ioc = icq->ioc;
	(void)xa_erase(&ioc->icq_tree, icq->q->id);
	list_del_init(&icq->ioc_node);
	list_del_init(&icq->q_node);
	// A stale hint would let icq_lookup hand out a context that is about to be freed.
	if (ioc->icq_hint == icq)
		ioc->icq_hint = nullptr;
	icq_exit(icq);
	icq->flags |= ICQ_DESTROYED;
	icq->cache = icq->q->scheduler->type->icq_cache;
	call_rcu(&icq->rcu, icq_free_after_grace);
}

// Runs the hooks but leaves the contexts linked, since other holders of a reference may remain;
// unlinking is left to icq_destroy.
void ioc_exit_icqs(blkdev_ioc *ioc)
{
	unsigned long irq = spin_lock_irqsave_flags(&icq_lock);
	io_sched_context *icq;
	list_for_each_entry(icq, &ioc->icq_list, ioc_node)
	{
		icq_exit(icq);
	}
	spin_unlock_irqrestore(&icq_lock, irq);
}

void ioc_release_work(work_item *work)
{
	blkdev_ioc *ioc = record_of(work, blkdev_ioc, release_work);
	unsigned long irq = spin_lock_irqsave_flags(&icq_lock);
	// icq_destroy takes the entry off the list, which ends the loop. An empty list is fine too, as
	// ioc_clear_queue may have drained it since the work was queued.
	while (!list_empty(&ioc->icq_list))
		icq_destroy(list_first_entry(&ioc->icq_list, io_sched_context, ioc_node));
	spin_unlock_irqrestore(&icq_lock, irq);
	ioc_free(ioc);
}

io_sched_context *icq_lookup(blkdev_ioc *ioc, request_queue *q) REQUIRES(icq_lock)
{
	// The hint remembers the last context found and counts only if it belongs to this queue. The
	// lock is needed even for a lookup, because a hit in the tree rewrites the hint.
	io_sched_context *icq = ioc->icq_hint;
	if (icq && icq->q == q)
		return icq;
	icq = static_cast<io_sched_context *>(xa_load(&ioc->icq_tree, q->id));
	if (icq)
		ioc->icq_hint = icq;
	return icq;
}

io_sched_context *icq_create(blkdev_ioc *ioc, request_queue *q)
{
	io_scheduler_type *type = q->scheduler->type;
	auto *icq = static_cast<io_sched_context *>(kmem_cache_zalloc(type->icq_cache, GFP_ATOMIC));
	if (!icq)
		return nullptr;
	icq->ioc = ioc;
	icq->q = q;
	INIT_LIST_HEAD(&icq->q_node);
	INIT_LIST_HEAD(&icq->ioc_node);
	unsigned long irq = spin_lock_irqsave_flags(&icq_lock);
	// The caller's lookup and this insert are separate lock sections, so another task sharing the
	// context may have linked one for the same queue. The insert then fails, the new context is
	// freed and the existing one returned; null is left for a real insertion failure.
	if (xa_insert(&ioc->icq_tree, q->id, icq, GFP_ATOMIC) == 0) {
		list_add(&icq->ioc_node, &ioc->icq_list);
		list_add(&icq->q_node, &q->io_context_list);
		if (type->ops.init_io_context)
			type->ops.init_io_context(icq);
		spin_unlock_irqrestore(&icq_lock, irq);
		return icq;
	}
	kmem_cache_free(type->icq_cache, icq);
	icq = icq_lookup(ioc, q);
	spin_unlock_irqrestore(&icq_lock, irq);
	if (!icq)
		_printk(KERN_ERR "cfq: icq link failed!\n");
	return icq;
}

/* The priority a task of no explicit class gets from its scheduling policy and nice value. */
u16 derived_priority(const task_struct *t)
{
	unsigned cls = IOPRIO_CLASS_BE;
	if (t->policy == POLICY_IDLE)
		cls = IOPRIO_CLASS_IDLE;
	else if (t->policy == POLICY_FIFO || t->policy == POLICY_ROUND_ROBIN ||
		 t->policy == POLICY_DEADLINE)
		cls = IOPRIO_CLASS_RT;
	// Maps nice -20..19 onto levels 0..7: -20 gives 0, 0 gives 20 / 5 = 4, and 19 gives 39 / 5 =
	// 7.
	int level = (nice_of_prio(t->base_prio) + 20) / 5;
	if (level < 0 || level > 7)
		return u16(IOPRIO_CLASS_INVALID << IOPRIO_CLASS_SHIFT);
	return ioprio_value(cls, unsigned(level));
}

/* The effective priority: an explicit class of the context, else the derived one. */
u16 effective_priority(task_struct *t)
{
	// io_context_exit_task detaches under this lock before dropping its reference, so a context
	// seen here cannot be freed before its priority is read.
	unsigned long irq = spin_lock_irqsave_flags(&ioc_task_lock);
	blkdev_ioc *ioc = t->io_context;
	u16 v = ioc ? ioc->ioprio : 0;
	spin_unlock_irqrestore(&ioc_task_lock, irq);
	return ioprio_class_of(v) != IOPRIO_CLASS_NONE ? v : derived_priority(t);
}

/* Calls f on each target of a priority call (in an RCU read section); false when none could
 * be named. */
template <typename F>
void for_each_ioprio_target(int which, int who, F f)
{
	task_struct *me = get_current();
	// A who of 0 means the caller itself, and likewise its own group or real user id in the cases
	// below.
	if (which == IOPRIO_WHO_PROCESS) {
		task_struct *t = who ? pid_find_task_in_current_ns(who) : me;
		if (t)
			(void)f(t);
		return;
	}
	if (which == IOPRIO_WHO_PGRP) {
		pid *pgrp = who ? pid_find_in_current_ns(who) : me->signal->pids[PIDTYPE_PGID];
		if (!pgrp)
			return;
		// The outer walk goes over the group leaders linked to this pid, the inner one over the
		// threads of each. When f returns false, both walks stop.
		for (list_head *n = pgrp->tasks[PIDTYPE_PGID].next; n != &pgrp->tasks[PIDTYPE_PGID];
		     n = n->next) {
			auto *leader = static_cast<task_struct *>(
			    record_of(n, task_head, pid_links[PIDTYPE_PGID]));
			for (list_head *m = leader->signal->thread_head.next;
			     m != &leader->signal->thread_head; m = m->next) {
				if (!f(static_cast<task_struct *>(
					record_of(m, task_head, thread_node))))
					return;
			}
		}
		return;
	}
	kuid_t uid = who ? make_kuid(current_cred()->user_ns, u32(who)) : current_cred()->uid;
	if (!uid_valid(uid))
		return;
	// Starts after init_task, so that task itself is not visited.
	for (list_head *n = init_task.tasks.next; n != &init_task.tasks; n = n->next) {
		auto *leader = static_cast<task_struct *>(record_of(n, task_head, tasks));
		for (list_head *m = leader->signal->thread_head.next;
		     m != &leader->signal->thread_head; m = m->next) {
			auto *t = static_cast<task_struct *>(record_of(m, task_head, thread_node));
			// Ownership is tested per thread by real uid; threads for which the pid lookup gives 0
			// are passed over.
			if (!uid_eq(t->real_cred->uid, uid) ||
			    !__task_pid_nr_ns(t, PIDTYPE_PID, nullptr))
				continue;
			if (!f(t))
				return;
		}
	}
}

} // namespace

extern "C" {

blkdev_ioc *alloc_io_context(gfp_mask gfp, int)
{
	auto *ioc = static_cast<blkdev_ioc *>(kmem_cache_zalloc(ioc_cache, gfp));
	if (!ioc)
		return nullptr;
	// One reference on behalf of all attached tasks, and one attached task. The zeroed priority is
	// class none, so the scheduling policy and nice value decide until one is set.
	atomic_set(&ioc->refcount, 1);
	atomic_set(&ioc->active_ref, 1);
	xa_init_flags(&ioc->icq_tree, 0);
	INIT_LIST_HEAD(&ioc->icq_list);
	work_init(&ioc->release_work, ioc_release_work);
	return ioc;
}

void get_io_context(blkdev_ioc *ioc)
{
	WARN_ON_ONCE(atomic_read(&ioc->refcount) <= 0);
	atomic_inc(&ioc->refcount);
}

// The last put frees at once when no scheduler context is linked; otherwise ioc_release_work
// destroys those first and then frees.
void put_io_context(blkdev_ioc *ioc)
{
	WARN_ON_ONCE(atomic_read(&ioc->refcount) <= 0);
	if (!atomic_dec_and_test(&ioc->refcount))
		return;
	unsigned long irq = spin_lock_irqsave_flags(&icq_lock);
	bool contexts = !list_empty(&ioc->icq_list);
	spin_unlock_irqrestore(&icq_lock, irq);
	if (contexts)
		(void)queue_work(system_power_efficient_wq, &ioc->release_work);
	else
		ioc_free(ioc);
}

int io_context_fork(u64 clone_flags, task_struct *t)
{
	blkdev_ioc *ioc = get_current()->io_context;
	t->io_context = nullptr;
	if (!ioc)
		return 0;
	if (clone_flags & CL_IO) {
		// Sharing raises active_ref alone, because the attached tasks hold one refcount between
		// them.
		atomic_inc(&ioc->active_ref);
		t->io_context = ioc;
		return 0;
	}
	// Without sharing, the child gets a context only if there is a priority worth inheriting, and
	// then just the priority is copied, not the scheduler contexts.
	if (!ioprio_valid_for_inheritance(ioc->ioprio))
		return 0;
	blkdev_ioc *copy = alloc_io_context(GFP_KERNEL, -1);
	if (!copy)
		return -ENOMEM;
	copy->ioprio = ioc->ioprio;
	t->io_context = copy;
	return 0;
}

void io_context_exit_task(task_struct *t)
{
	unsigned long irq = spin_lock_irqsave_flags(&ioc_task_lock);
	blkdev_ioc *ioc = t->io_context;
	t->io_context = nullptr;
	spin_unlock_irqrestore(&ioc_task_lock, irq);
	if (!ioc)
		return;
	// With two tasks sharing, the first exit takes active_ref from 2 to 1 and stops here; the
	// second reaches 0, runs the exit hooks and drops the joint reference.
	if (atomic_dec_and_test(&ioc->active_ref)) {
		ioc_exit_icqs(ioc);
		put_io_context(ioc);
	}
}

u16 task_io_priority(const task_struct *t)
{
	// Loaded once, so that the test and the read use the same context.
	blkdev_ioc *ioc = load_once(t->io_context);
	if (ioc && ioprio_class_of(ioc->ioprio) != IOPRIO_CLASS_NONE)
		return ioc->ioprio;
	return derived_priority(t);
}

int ioprio_check_cap(int ioprio)
{
	// Bits above the class are ignored: 0x14004 >> 13 is 10, whose low three bits give 2, best
	// effort, just as for 0x4004.
	unsigned cls = ioprio_class_of(unsigned(ioprio));
	switch (cls) {
	case IOPRIO_CLASS_RT:
		if (!capable(CAP_SYS_ADMIN) && !capable(CAP_SYS_NICE))
			return -EPERM;
		return 0;
	case IOPRIO_CLASS_NONE:
		// Class none carries no level, so 0x0002 is refused while 0 is accepted and returns the
		// task to its derived priority.
		return (ioprio & IOPRIO_LEVEL_MASK) ? -EINVAL : 0;
	case IOPRIO_CLASS_BE:
	case IOPRIO_CLASS_IDLE:
		return 0;
	default:
		return -EINVAL;
	}
}

int ioprio_set_for_task(task_struct *t, int ioprio)
{
	const cred *mine = current_cred();
	const cred *theirs = t->real_cred;
	// The target's real uid must match the caller's effective or real uid; otherwise CAP_SYS_NICE
	// is required.
	if (!uid_eq(theirs->uid, mine->euid) && !uid_eq(theirs->uid, mine->uid) &&
	    !capable(CAP_SYS_NICE))
		return -EPERM;
	if (int err = commoncap_task_setioprio(t, ioprio))
		return err;
	blkdev_ioc *fresh = nullptr;
	if (!load_once(t->io_context)) {
		// ioprio_set_call comes here inside an RCU read section, where an allocation must not
		// sleep.
		fresh = alloc_io_context(GFP_ATOMIC, -1);
		if (!fresh)
			return -ENOMEM;
	}
	unsigned long irq = spin_lock_irqsave_flags(&ioc_task_lock);
	if (fresh) {
		// An exiting task may already have passed io_context_exit_task, and a context attached now
		// would never be released. The call still reports success.
		if (t->flags & TASK_FLAG_EXITING) {
			spin_unlock_irqrestore(&ioc_task_lock, irq);
			ioc_free(fresh);
			return 0;
		}
		// Someone else may have attached a context since the unlocked test; theirs is kept and the
		// spare freed below.
		if (!t->io_context) {
			t->io_context = fresh;
			fresh = nullptr;
		}
	}
	// Tasks sharing the context all see the new value. The cast drops bits above 16, so 0x14004 is
	// stored as 0x4004.
	t->io_context->ioprio = u16(ioprio);
	spin_unlock_irqrestore(&ioc_task_lock, irq);
	if (fresh)
		ioc_free(fresh);
	return 0;
}

long ioprio_set_call(int which, int who, int ioprio)
{
	if (int err = ioprio_check_cap(ioprio))
		return err;
	if (which < IOPRIO_WHO_PROCESS || which > IOPRIO_WHO_USER)
		return -EINVAL;
	// Stays -ESRCH if no target is visited. The walk stops at the first failure and returns its
	// error, while targets already changed keep the new priority.
	long ret = -ESRCH;
	rcu_read_lock();
	for_each_ioprio_target(which, who, [&](task_struct *t) {
		ret = ioprio_set_for_task(t, ioprio);
		return ret == 0;
	});
	rcu_read_unlock();
	return ret;
}

long ioprio_get_call(int which, int who)
{
	if (which < IOPRIO_WHO_PROCESS || which > IOPRIO_WHO_USER)
		return -EINVAL;
	long ret = -ESRCH;
	rcu_read_lock();
	if (which == IOPRIO_WHO_PROCESS) {
		for_each_ioprio_target(which, who, [&](task_struct *t) {
			unsigned long irq = spin_lock_irqsave_flags(&ioc_task_lock);
			// For a single process the stored value is returned as it is, 0 without a context;
			// nothing is derived.
			ret = t->io_context ? t->io_context->ioprio : 0;
			spin_unlock_irqrestore(&ioc_task_lock, irq);
			return true;
		});
	} else {
		for_each_ioprio_target(which, who, [&](task_struct *t) {
			u16 v = effective_priority(t);
			// The smallest number is the strongest priority: of 0x4004 and 0x2007 the real-time
			// 0x2007 wins. Class none cannot win as 0, since effective_priority replaces it by the
			// derived value.
			if (ret == -ESRCH || v < u16(ret))
				ret = v;
			return true;
		});
	}
	rcu_read_unlock();
	return ret;
}

// Never creates anything and takes no reference; null means the current task has no context, or
// none for this queue.
io_sched_context *ioc_lookup_icq(request_queue *q)
{
	blkdev_ioc *ioc = get_current()->io_context;
	if (!ioc)
		return nullptr;
	unsigned long irq = spin_lock_irqsave_flags(&icq_lock);
	io_sched_context *icq = icq_lookup(ioc, q);
	spin_unlock_irqrestore(&icq_lock, irq);
	return icq;
}

io_sched_context *ioc_find_get_icq(request_queue *q)
{
	task_struct *me = get_current();
	blkdev_ioc *ioc = load_once(me->io_context);
	if (!ioc) {
		blkdev_ioc *fresh = alloc_io_context(GFP_ATOMIC, q->node);
		if (!fresh)
			return nullptr;
		unsigned long irq = spin_lock_irqsave_flags(&ioc_task_lock);
		// Tested again under the lock, since a priority call from another task may have attached a
		// context in the meantime.
		if (!me->io_context) {
			me->io_context = fresh;
			fresh = nullptr;
		}
		ioc = me->io_context;
		spin_unlock_irqrestore(&ioc_task_lock, irq);
		if (fresh)
			ioc_free(fresh);
	}
	// On success this reference stays with the caller, who must drop it with put_io_context; if no
	// scheduler context can be had, it is dropped here.
	get_io_context(ioc);
	unsigned long irq = spin_lock_irqsave_flags(&icq_lock);
	io_sched_context *icq = icq_lookup(ioc, q);
	spin_unlock_irqrestore(&icq_lock, irq);
	if (!icq)
		icq = icq_create(ioc, q);
	if (!icq)
		put_io_context(ioc);
	return icq;
}

// Unlinks from the queue's side what ioc_release_work unlinks from the task's side; the I/O
// contexts themselves live on.
void ioc_clear_queue(request_queue *q)
{
	unsigned long irq = spin_lock_irqsave_flags(&icq_lock);
	while (!list_empty(&q->io_context_list))
		icq_destroy(list_first_entry(&q->io_context_list, io_sched_context, q_node));
	spin_unlock_irqrestore(&icq_lock, irq);
}

int blk_ioc_start_up(void)
{
	cache_create_args args{};
	args.align = 8;
	// The result goes unchecked because SLABF_PANIC makes a failed creation fatal.
	ioc_cache = __kmem_cache_create_args("blkdev_ioc", sizeof(blkdev_ioc), &args, SLABF_PANIC);
	return 0;
}
subsys_initcall(blk_ioc_start_up);

} // extern "C"
