/*
 * Where a task may run and at which priority it runs while it holds a
 * priority-inheritance lock: allowed-CPU masks and their user copies,
 * migration-disabled sections, the CPU choice, affinity changes, the
 * priority-inheritance boost, and the task inspection helpers. Masks are
 * one word and only bit 0 (the one CPU) counts; every placement ends at 0.
 */
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/hrtimer.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/sched_classes.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/task_create.h>
#include <norva/workqueue.h>
#include <asm/call_trace.h>
#include <asm/switch_to.h>

#include "sched_internal.h"

/* The run queue's push stop work; one run queue, one item. */
sched_stop_work sched_push_work;

namespace
{

constexpr u32 POSSIBLE_CPUS = 1u;

inline int mask_weight(u32 m)
{
	return __builtin_popcount(m & POSSIBLE_CPUS);
}

/* The one-CPU mask a migration-disabled task is held to while switched out. */
u32 cpu0_mask = 1u;

void stop_work_run(work_item *w)
{
	auto *s = static_cast<sched_stop_work *>(record_of(w, sched_stop_work, work));
	preempt_disable();
	s->fn(s->arg);
	preempt_enable();
}

/*
 * The push stop work: a task that still has migration disabled asks again
 * at its migrate-enable; otherwise its class looks for another run queue,
 * of which there is none here.
 */
void push_stop_run(void *arg)
{
	auto *t = static_cast<task_struct *>(arg);
	run_queue *rq;
	unsigned long flags = task_run_queue_lock(t, &rq);
	if (t->migrate_off_count) {
		t->move_flags |= 1u;
	} else {
		t->move_flags &= ~1u;
		if (t->class_ops->find_lock_queue)
			WARN_ON_ONCE(t->class_ops->find_lock_queue(t, rq));
	}
	rq->push_in_progress = 0;
	run_queue_unlock_irqrestore(rq, flags);
	task_put(t);
}

/* What a change that leaves the task in place has still to do once the locks are dropped. */
struct affinity_followup {
	bool push;
	sched_pending_move *done;
};

int affinity_apply_checked(task_struct *t, affinity_request *req, affinity_followup *after)
{
	u32 valid = POSSIBLE_CPUS; /* online = active = possible: one CPU */
	u32 mask = *req->new_mask;
	if (!(t->flags & TASK_FLAG_KERNEL_THREAD) && (mask & ~POSSIBLE_CPUS))
		return -EINVAL;
	if ((req->request_flags & AFFINITY_CHECK) && (t->flags & TASK_FLAG_FIXED_AFFINITY))
		return -EINVAL;
	if (!(req->request_flags & AFFINITY_MIGRATE_ENABLE)) {
		if ((mask & POSSIBLE_CPUS) == (t->allowed_cpus & POSSIBLE_CPUS)) {
			if (req->request_flags & AFFINITY_USER) {
				u32 *m = t->user_allowed_cpus;
				t->user_allowed_cpus = req->user_mask;
				req->user_mask = m;
			}
			return 0;
		}
		if (t == current && t->migrate_off_count && !(mask & 1u)) {
			WARN_ON_ONCE(1);
			return -EBUSY;
		}
	}
	if (!(mask & valid))
		return -EINVAL;
	sched_apply_affinity(t, req);
	/* The task's CPU stays allowed: nothing moves. */
	if ((req->request_flags & AFFINITY_MIGRATE_ENABLE) && (t->move_flags & 1u) &&
	    !sched_run_queue.push_in_progress) {
		sched_run_queue.push_in_progress = 1;
		task_get(t);
		after->push = true;
	}
	if (t->pending_move && !t->pending_move->stop_pending) {
		after->done = t->pending_move;
		t->pending_move = nullptr;
	}
	return 0;
}

/* The state letter's index: highest set bit of the low state bits, plus one. */
int state_index(u32 state)
{
	u32 x = state & 0x7f;
	if ((state & TASK_IDLE) == TASK_IDLE)
		return 8;
	if (state & (TASK_RTLOCK_WAIT | TASK_FROZEN))
		return 2;
	return x ? 32 - __builtin_clz(x) : 0;
}

} // namespace

extern "C" {

void sched_placement_init(task_struct *t)
{
	t->allowed_cpus = POSSIBLE_CPUS;
	t->allowed_cpus_ref = &t->allowed_cpus;
	t->allowed_cpu_count = 1;
	t->user_allowed_cpus = nullptr;
	t->pending_move = nullptr;
	t->move_flags = 0;
	t->migrate_off_count = 0;
}

void migrate_disable(void)
{
	task_struct *t = current;
	if (t->migrate_off_count) {
		t->migrate_off_count++;
		return;
	}
	preempt_disable();
	sched_run_queue.pinned_count++;
	t->migrate_off_count = 1;
	preempt_enable();
}

void migrate_enable(void)
{
	task_struct *t = current;
	if (t->migrate_off_count > 1) {
		t->migrate_off_count--;
		return;
	}
	WARN_ON_ONCE(!t->migrate_off_count);
	if (!t->migrate_off_count)
		return;
	preempt_disable();
	if (t->allowed_cpus_ref != &t->allowed_cpus)
		sched_migrate_enable_slow();
	t->migrate_off_count = 0;
	sched_run_queue.pinned_count--;
	preempt_enable();
}

void sched_migrate_enable_slow(void)
{
	task_struct *t = current;
	affinity_request req = {&t->allowed_cpus, nullptr, AFFINITY_MIGRATE_ENABLE};
	(void)sched_affinity_change(t, &req);
}

/* While switched out, a migration-disabled task is held to its own CPU. */
void sched_migrate_disable_switch(task_struct *t)
{
	if (!t->migrate_off_count || t->allowed_cpus_ref != &t->allowed_cpus)
		return;
	affinity_request req = {&cpu0_mask, nullptr, AFFINITY_MIGRATE_DISABLE};
	sched_apply_affinity(t, &req);
}

int set_cpus_allowed_ptr(task_struct *t, const u32 *mask)
{
	affinity_request req = {mask, nullptr, 0};
	return sched_affinity_change(t, &req);
}

int sched_affinity_change(task_struct *t, affinity_request *req)
{
	run_queue *rq;
	unsigned long flags = task_run_queue_lock(t, &rq);
	affinity_request narrowed = *req;
	if (t->user_allowed_cpus &&
	    !(req->request_flags &
	      (AFFINITY_MIGRATE_DISABLE | AFFINITY_MIGRATE_ENABLE | AFFINITY_USER))) {
		rq->scratch_mask = *req->new_mask & *t->user_allowed_cpus;
		if (rq->scratch_mask & POSSIBLE_CPUS)
			narrowed.new_mask = &rq->scratch_mask;
	}
	affinity_followup after = {false, nullptr};
	int ret = affinity_apply_checked(t, &narrowed, &after);
	req->user_mask = narrowed.user_mask;
	/* Preemption stays off from the release to the queueing of the push. */
	preempt_disable();
	run_queue_unlock_irqrestore(rq, flags);
	if (after.push)
		(void)sched_stop_work_queue(rq->cpu, push_stop_run, t, &sched_push_work);
	preempt_enable();
	if (after.done)
		complete_all(&after.done->wait);
	return ret;
}

bool sched_stop_work_queue(int cpu, void (*fn)(void *arg), void *arg, sched_stop_work *work)
{
	if (cpu != 0) {
		WARN_ON_ONCE(1);
		return false;
	}
	work_init(&work->work, stop_work_run);
	work->fn = fn;
	work->arg = arg;
	return queue_work_on(cpu, system_percpu_wq, &work->work);
}

void sched_set_cpus_allowed_direct(task_struct *t, const u32 *mask)
{
	affinity_request req = {mask, nullptr, AFFINITY_USER};
	sched_apply_affinity(t, &req);
	if (req.user_mask)
		kfree(req.user_mask); /* read only under the run-queue lock */
}

void sched_apply_affinity(task_struct *t, affinity_request *req)
{
	sched_requeue_context ctx;
	sched_requeue_begin(&ctx, t, QUEUE_DEL_SAVE | QUEUE_DEL_CLOCK_DONE);
	if (t->class_ops->set_cpus)
		t->class_ops->set_cpus(t, req);
	sched_requeue_end(&ctx);
}

void sched_affinity_common(task_struct *t, affinity_request *req)
{
	if (req->request_flags & (AFFINITY_MIGRATE_DISABLE | AFFINITY_MIGRATE_ENABLE)) {
		t->allowed_cpus_ref = const_cast<u32 *>(req->new_mask);
		return;
	}
	t->allowed_cpus = *req->new_mask;
	t->allowed_cpus_ref = &t->allowed_cpus;
	t->allowed_cpu_count = mask_weight(t->allowed_cpus);
	if (req->request_flags & AFFINITY_USER) {
		u32 *m = t->user_allowed_cpus;
		t->user_allowed_cpus = req->user_mask;
		req->user_mask = m;
	}
}

void sched_affinity_set_cpus(task_struct *t, void *request)
{
	sched_affinity_common(t, static_cast<affinity_request *>(request));
}

int sched_dup_user_cpus(task_struct *dst, task_struct *src)
{
	dst->user_allowed_cpus = nullptr;
	if (!load_once(src->user_allowed_cpus))
		return 0;
	auto *m = static_cast<u32 *>(kmalloc(USER_MASK_BYTES, GFP_KERNEL));
	if (!m)
		return -ENOMEM;
	unsigned long flags = run_queue_lock_irqsave(&sched_run_queue);
	if (src->user_allowed_cpus) {
		*m = *src->user_allowed_cpus;
		dst->user_allowed_cpus = m;
		m = nullptr;
	}
	run_queue_unlock_irqrestore(&sched_run_queue, flags);
	kfree(m);
	return 0;
}

void sched_release_user_cpus(task_struct *t)
{
	u32 *m = t->user_allowed_cpus;
	t->user_allowed_cpus = nullptr;
	kfree(m);
}

/* The late set-up's binding of the init thread to every CPU; it cannot be refused. */
void sched_bind_init_thread(task_struct *t)
{
	u32 all = POSSIBLE_CPUS;
	BUG_ON(set_cpus_allowed_ptr(t, &all) < 0);
	t->flags &= ~TASK_FLAG_FIXED_AFFINITY;
}

/*
 * A task whose chosen CPU is not allowed: CPU 0 (online while anything
 * runs) when the task allows it, else the task's mask is widened to every
 * CPU.
 */
int sched_fallback_cpu(task_struct *t, int cpu)
{
	if (*t->allowed_cpus_ref & 1u)
		return 0;
	u32 all = POSSIBLE_CPUS;
	sched_set_cpus_allowed_direct(t, &all);
	BUG_ON(!(*t->allowed_cpus_ref & 1u));
	if (t->mm && __printk_ratelimit("select_fallback_rq"))
		printk_deferred_emit(KERN_INFO "process %d (%s) no longer affine to cpu%d\n",
				     t->pid, t->comm, cpu);
	return 0;
}

int sched_select_cpu(task_struct *t, int cpu, int wake_flags)
{
	if (t->allowed_cpu_count > 1 && !t->migrate_off_count)
		cpu = t->class_ops->select_cpu(t, cpu, wake_flags);
	else
		cpu = __builtin_ctz(*t->allowed_cpus_ref | 0x80000000u);
	if (cpu == 0 && (*t->allowed_cpus_ref & 1u))
		return 0;
	return sched_fallback_cpu(t, cpu);
}

void sched_pi_setprio(task_struct *t, task_struct *donor)
{
	int prio = donor && donor->prio < t->normal_priority ? donor->prio : t->normal_priority;
	if (donor == t->pi_donor && prio == t->prio && prio >= 0)
		return;
	run_queue *rq = &sched_run_queue;
	unsigned long flags = run_queue_lock_irqsave(rq);
	rq_clock_update(rq);
	t->pi_donor = donor;
	if (prio == t->prio && prio >= 0)
		goto out;
	if (t == rq->idle_task) {
		WARN_ON_ONCE(t != rq->curr);
		WARN_ON_ONCE(t->pi_waiting_on);
		goto out;
	}
	{
		int old = t->prio;
		const sched_class_ops *cls = sched_class_for_prio(t->policy, prio);
		unsigned qflags = QUEUE_DEL_SAVE | QUEUE_DEL_MOVE | QUEUE_DEL_CLOCK_DONE;
		if (cls != t->class_ops)
			qflags |= QUEUE_DEL_CLASS;
		sched_requeue_context ctx;
		sched_requeue_begin(&ctx, t, qflags);
		if (prio < 0) {
			if (t->normal_priority >= 0 ||
			    (donor && donor->prio < 0 &&
			     s64(donor->dl.deadline - t->dl.deadline) < 0)) {
				t->dl.pi_entity = donor ? donor->dl.pi_entity : &t->dl;
				ctx.flags |= QUEUE_ADD_REPLENISH;
			} else {
				t->dl.pi_entity = &t->dl;
			}
		} else if (prio < PRIO_FAIR_FIRST) {
			if (old < 0) {
				t->dl.pi_entity = &t->dl;
				ctx.flags |= QUEUE_ADD_HEAD;
			} else if (old < prio) {
				ctx.flags |= QUEUE_ADD_HEAD;
			}
		} else {
			if (old < 0)
				t->dl.pi_entity = &t->dl;
			else if (old < PRIO_FAIR_FIRST)
				t->rt.ticks_since_wake = 0;
		}
		t->class_ops = cls;
		t->prio = prio;
		sched_requeue_end(&ctx);
	}
out:
	rq->clock_flags &= ~CLOCK_UPDATED;
	run_queue_unlock_irqrestore(rq, flags);
}

long sched_wait_task_inactive(task_struct *t, u32 state_mask)
{
	for (;;) {
		while (load_once(t->is_on_cpu)) {
			if (!(load_once(t->run_state) & state_mask) &&
			    !(load_once(t->saved_run_state) & state_mask))
				return 0;
			barrier();
		}
		run_queue *rq = &sched_run_queue;
		unsigned long flags = run_queue_lock_irqsave(rq);
		/* An entity whose sleep the fair class delayed is asleep: finish its dequeue. */
		if (t->class_ops == fair_class && t->se.delayed)
			(void)rq_dequeue_task(rq, t, QUEUE_DEL_SLEEP | QUEUE_DEL_DELAYED);
		bool running = t->is_on_cpu;
		bool queued = t->queue_state != 0;
		long ncsw = 0;
		if (t->run_state & state_mask) {
			ncsw = long(t->nvcsw | 0x80000000ul);
		} else if (t->saved_run_state & state_mask) {
			ncsw = long(t->nvcsw | 0x80000000ul);
			queued = true;
		}
		run_queue_unlock_irqrestore(rq, flags);
		if (!ncsw)
			return 0;
		if (running)
			continue;
		if (queued) {
			usleep_range_state(1000, 1000, TASK_UNINTERRUPTIBLE);
			continue;
		}
		return ncsw;
	}
}

char sched_task_state_letter(const task_struct *t)
{
	return "RSDTtXZPI"[state_index(t->run_state | u32(t->exit_state))];
}

void sched_print_task(task_struct *t)
{
	/* A task whose stack is already gone has nothing to show. */
	if (!ppc_try_get_task_stack(t))
		return;
	_printk(KERN_INFO "task:%-15.15s state:%c", t->comm, sched_task_state_letter(t));
	if (t->is_on_cpu)
		_printk(KERN_CONT "  running task    ");
	int ppid = t->real_parent && t->exit_state == 0 ? t->real_parent->pid : 0;
	_printk(KERN_CONT " stack:%-5lu pid:%-5d tgid:%-5d ppid:%-6d task_flags:0x%04x "
			  "flags:0x%08lx\n",
		0ul, t->pid, t->tgid, ppid, t->flags,
		static_cast<unsigned long>(thread_flags_read(&t->thread_info)));
	workqueue_print_worker_info(KERN_INFO, t);
	ppc_show_stack(t, nullptr, KERN_INFO);
	task_stack_put(t);
}

const char *sched_preempt_model_str(void)
{
	static char buf[128];
	if (!buf[0])
		KLIBC(snprintf)(buf, sizeof(buf), "PREEMPT%s", "LAZY");
	return buf;
}

} // extern "C"
