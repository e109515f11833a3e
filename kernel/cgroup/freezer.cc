/*
 * The cgroup2 freezer: a request travels down a subtree, marking every
 * user task with the freeze-trap bit; each task stops in the trap on its
 * way to user mode and counts itself frozen; a cgroup is frozen when a
 * freeze is in force and all its tasks sit in the trap, and that state
 * climbs to the ancestors.
 */
#include <norva/bug.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/task_create.h>
#include <norva/timekeeping.h>

#include "cgroup_internal.h"

namespace
{

bool frozen_bit(const cgroup *c)
{
	return c->flags & (1ul << CGROUP_FLAG_FROZEN);
}

bool freeze_in_force(const cgroup *c)
{
	return c->flags & (1ul << CGROUP_FLAG_FREEZE);
}

/* Sets the frozen bit to v; whether it changed (and the events file was notified). */
bool set_frozen_bit(cgroup *c, bool v)
{
	if (frozen_bit(c) == v)
		return false;
	if (v)
		c->flags |= 1ul << CGROUP_FLAG_FROZEN;
	else
		c->flags &= ~(1ul << CGROUP_FLAG_FROZEN);
	cgroup_notify_events(c);
	return true;
}

/* The first cgroup after root's subtree in a pre-order walk from top. */
cgroup *skip_subtree(cgroup *pos, cgroup *top)
{
	while (pos != top) {
		cgroup *parent = cgroup_parent(pos);
		if (cgroup *next = cgroup_next_child(pos, parent))
			return next;
		pos = parent;
	}
	return nullptr;
}

/* Freezes or thaws every user task of c's own sets. */
void apply_to_tasks(cgroup *c, bool freeze)
{
	/* Each pass marks one task that is not yet in the wanted state. */
	for (;;) {
		task_struct *pick = nullptr;
		unsigned long irq = spin_lock_irqsave_flags(&cgroup_set_lock);
		for (list_head *l = c->links.next; l != &c->links && !pick; l = l->next) {
			auto *link = list_entry(l, cgroup_membership_link, cgroup_node);
			for (list_head *n = link->set->tasks.next; n != &link->set->tasks;
			     n = n->next) {
				task_struct *t = static_cast<task_struct *>(
				    record_of(n, task_head, cgroup_set_node));
				if (t->flags & TASK_FLAG_KERNEL_THREAD)
					continue;
				if (bool(load_once(t->job_state) & JOB_TRAP_FREEZE) == freeze)
					continue;
				pick = t;
				task_get(t);
				break;
			}
		}
		spin_unlock_irqrestore(&cgroup_set_lock, irq);
		if (!pick)
			return;
		cgroup_freezer_apply(pick, freeze);
		bool done = bool(load_once(pick->job_state) & JOB_TRAP_FREEZE) == freeze;
		task_put(pick);
		if (!done)
			return; /* a dying task: nothing more to do for it */
	}
}

} // namespace

extern "C" {

int cgroup_task_count(const cgroup *c)
{
	int n = 0;
	for (list_head *l = c->links.next; l != &c->links; l = l->next)
		n += list_entry(l, cgroup_membership_link, cgroup_node)->set->nr_tasks;
	return n;
}

void cgroup_freezer_apply(task_struct *t, bool freeze)
{
	unsigned long flags;
	if (!task_sighand_lock(t, &flags))
		return;
	if (freeze) {
		t->job_state |= JOB_TRAP_FREEZE;
		signal_wake_task(t, false);
	} else {
		t->job_state &= ~JOB_TRAP_FREEZE;
		(void)sched_wake_up_state(t, TASK_INTERRUPTIBLE);
	}
	task_sighand_unlock(t, flags);
}

void cgroup_frozen_update(cgroup *g)
{
	bool frozen = freeze_in_force(g) && g->freezer.nr_frozen_tasks == cgroup_task_count(g);
	if (!set_frozen_bit(g, frozen))
		return;
	/* The ancestors: each changed one counts as one more changed descendant above it. */
	int step = 1;
	for (cgroup *a = cgroup_parent(g); a; a = cgroup_parent(a)) {
		if (frozen) {
			a->freezer.nr_frozen_descendants += step;
			if (!(freeze_in_force(a) &&
			      a->freezer.nr_frozen_descendants == a->nr_descendants))
				continue;
		} else {
			a->freezer.nr_frozen_descendants -= step;
		}
		if (set_frozen_bit(a, frozen))
			step++;
	}
}

void cgroup_freeze_set(cgroup *k, bool freeze)
{
	if (k->freezer.freeze == freeze)
		return;
	k->freezer.freeze = freeze;
	u64 ts = u64(ktime_get());
	bool applied = false;
	for (cgroup *d = cgroup_next_descendant_pre(nullptr, k); d;) {
		if (!cgroup_is_online(d)) {
			d = cgroup_next_descendant_pre(d, k);
			continue;
		}
		cgroup *parent = cgroup_parent(d);
		bool e = d->freezer.freeze || (parent && parent->freezer.e_freeze);
		if (e == d->freezer.e_freeze) {
			d = skip_subtree(d, k);
			continue;
		}
		d->freezer.e_freeze = e;
		applied = true;
		unsigned long irq = spin_lock_irqsave_flags(&cgroup_set_lock);
		d->freezer.seq++;
		if (e) {
			d->flags |= 1ul << CGROUP_FLAG_FREEZE;
			d->freezer.freeze_start_ns = ts;
		} else {
			d->flags &= ~(1ul << CGROUP_FLAG_FREEZE);
			d->freezer.frozen_ns += ts - d->freezer.freeze_start_ns;
		}
		d->freezer.seq++;
		spin_unlock_irqrestore(&cgroup_set_lock, irq);
		apply_to_tasks(d, e);
		irq = spin_lock_irqsave_flags(&cgroup_set_lock);
		if (d->nr_descendants == d->freezer.nr_frozen_descendants)
			cgroup_frozen_update(d);
		spin_unlock_irqrestore(&cgroup_set_lock, irq);
		d = cgroup_next_descendant_pre(d, k);
	}
	if (!applied)
		cgroup_notify_events(k);
}

void cgroup_freezer_migrate_task(task_struct *t, cgroup *src, cgroup *dst)
{
	if (t->flags & TASK_FLAG_KERNEL_THREAD)
		return;
	bool marked = t->task_bits & TASK_BIT_CGROUP_FROZEN;
	if (!freeze_in_force(src) && !freeze_in_force(dst) && !marked)
		return;
	if (marked) {
		src->freezer.nr_frozen_tasks--;
		WARN_ON_ONCE(src->freezer.nr_frozen_tasks < 0);
		dst->freezer.nr_frozen_tasks++;
	}
	cgroup_frozen_update(dst);
	cgroup_frozen_update(src);
}

u64 cgroup_frozen_usec(cgroup *c)
{
	for (;;) {
		u32 seq = load_once(c->freezer.seq);
		if (seq & 1)
			continue;
		u64 ns = c->freezer.frozen_ns;
		if (freeze_in_force(c))
			ns += u64(ktime_get()) - c->freezer.freeze_start_ns;
		if (load_once(c->freezer.seq) == seq)
			return ns / 1000;
	}
}

bool cgroup_freezer_marked(const task_struct *t)
{
	return load_once(t->task_bits) & TASK_BIT_CGROUP_FROZEN;
}

void cgroup_freezer_enter(void)
{
	task_struct *me = get_current();
	if (me->task_bits & TASK_BIT_CGROUP_FROZEN)
		return;
	unsigned long irq = spin_lock_irqsave_flags(&cgroup_set_lock);
	me->task_bits |= TASK_BIT_CGROUP_FROZEN;
	cgroup *g = me->cgroup_set ? me->cgroup_set->dfl_cgroup : nullptr;
	if (g) {
		g->freezer.nr_frozen_tasks++;
		cgroup_frozen_update(g);
	}
	spin_unlock_irqrestore(&cgroup_set_lock, irq);
}

void cgroup_freezer_leave(bool always)
{
	task_struct *me = get_current();
	unsigned long irq = spin_lock_irqsave_flags(&cgroup_set_lock);
	cgroup *g = me->cgroup_set ? me->cgroup_set->dfl_cgroup : nullptr;
	if (!g) {
		me->task_bits &= ~TASK_BIT_CGROUP_FROZEN;
	} else if (always || !freeze_in_force(g)) {
		g->freezer.nr_frozen_tasks--;
		WARN_ON_ONCE(g->freezer.nr_frozen_tasks < 0);
		WARN_ON_ONCE(!(me->task_bits & TASK_BIT_CGROUP_FROZEN));
		me->task_bits &= ~TASK_BIT_CGROUP_FROZEN;
		cgroup_frozen_update(g);
	} else if (!(me->job_state & JOB_TRAP_FREEZE)) {
		/* Still frozen: straight back into the trap. */
		unsigned long flags;
		if (task_sighand_lock(me, &flags)) {
			me->job_state |= JOB_TRAP_FREEZE;
			thread_flags_set(&me->thread_info, THREAD_SIGNAL_PENDING);
			task_sighand_unlock(me, flags);
		}
	}
	spin_unlock_irqrestore(&cgroup_set_lock, irq);
}

} // extern "C"
