/*
 * Recursive CPU-time statistics of cgroups. The scheduler and the time
 * accounting add to per-CPU records of the running task's cgroup and put
 * the cgroup on a lock-less per-CPU backlog; a reader of "cpu.stat" (or a
 * cgroup's release) drains the backlog into a tree of updated cgroups and
 * folds each one's new time into its total and its parent's, children
 * first. The root's figures come from the kernel-wide counters instead.
 */
#include <asm/irqflags.h>
#include <norva/bug.h>
#include <norva/cputime.h>
#include <norva/errno.h>
#include <norva/percpu.h>
#include <norva/preempt.h>
#include <norva/rcupdate.h>
#include <norva/sched.h>
#include <norva/seq_file.h>

#include "cgroup_internal.h"

extern "C" {
constinit spinlock cgroup_stat_cpu_lock = __SPIN_LOCK_UNLOCKED(cgroup_stat_cpu_lock);
}

namespace
{

/* The self states whose statistics changed and that are not in the updated tree yet. */
llist_head cgroup_stat_backlog[NR_CPUS];

cgroup_stat_cpu *stat_of(cgroup_controller_state *s, int cpu)
{
	return per_cpu_ptr(s->stat_cpu, unsigned(cpu));
}

cgroup_controller_state *state_of_node(llist_node *n)
{
	return record_of(n, cgroup_stat_cpu, backlog_node)->owner;
}

/* The parent a state flushes into; none for a root (or a parent without statistics). */
cgroup_controller_state *stat_parent(cgroup_controller_state *s)
{
	cgroup_controller_state *p = s->parent;
	return p && p->stat_cpu ? p : nullptr;
}

void times_add(cgroup_cpu_times *to, const cgroup_cpu_times *a)
{
	to->system += a->system;
	to->user += a->user;
	to->sum_exec_runtime += a->sum_exec_runtime;
	to->nice += a->nice;
}

cgroup_cpu_times times_sub(const cgroup_cpu_times *a, const cgroup_cpu_times *b)
{
	return {a->system - b->system, a->user - b->user, a->sum_exec_runtime - b->sum_exec_runtime,
		a->nice - b->nice};
}

/* Links s and then its ancestors into the CPU's updated tree, up to one already on it. */
void updated_link(cgroup_controller_state *s, int cpu)
{
	for (; s; s = stat_parent(s)) {
		cgroup_stat_cpu *sc = stat_of(s, cpu);
		if (sc->updated_next)
			return;
		cgroup_controller_state *p = stat_parent(s);
		if (!p) {
			sc->updated_next = s;
			return;
		}
		cgroup_stat_cpu *pc = stat_of(p, cpu);
		sc->updated_next = pc->updated_children;
		pc->updated_children = s;
	}
}

void backlog_drain(int cpu)
{
	llist_node *n = llist_del_all(&cgroup_stat_backlog[cpu]);
	while (n) {
		llist_node *next = n->next;
		store_once(n->next, n);
		updated_link(state_of_node(n), cpu);
		n = next;
	}
}

/* Moves parent's updated children onto the chain at *level (linked by updated_next). */
void children_collect(cgroup_controller_state *parent, cgroup_controller_state **level, int cpu)
{
	cgroup_stat_cpu *pc = stat_of(parent, cpu);
	cgroup_controller_state *c = pc->updated_children;
	while (c != parent) {
		cgroup_stat_cpu *cc = stat_of(c, cpu);
		cgroup_controller_state *next = cc->updated_next;
		cc->updated_next = *level;
		*level = c;
		c = next;
	}
	pc->updated_children = parent;
}

/* A consistent copy of the CPU's current record of c. */
cgroup_cpu_times current_read(const cgroup_cpu_times_percpu *r)
{
	cgroup_cpu_times cur;
	u32 seq;
	do {
		while ((seq = load_once(r->seq)) & 1)
			barrier();
		barrier();
		cur = r->cur;
		barrier();
	} while (load_once(r->seq) != seq);
	return cur;
}

/* Folds what c's tasks ran on the CPU since the last flush into c and its parent. */
void base_flush(cgroup *c, int cpu)
{
	cgroup *p = cgroup_parent(c);
	if (!p || !c->stat_times)
		return; /* a root's figures come from the kernel-wide counters */
	cgroup_cpu_times_percpu *r = per_cpu_ptr(c->stat_times, unsigned(cpu));
	cgroup_cpu_times cur = current_read(r);
	cgroup_cpu_times delta = times_sub(&cur, &r->last);
	times_add(&c->stat_total, &delta);
	times_add(&r->last, &delta);
	times_add(&r->subtree, &delta);
	if (!cgroup_parent(p) || !p->stat_times)
		return; /* the root's direct children push nothing into it */
	delta = times_sub(&c->stat_total, &c->stat_last);
	times_add(&p->stat_total, &delta);
	times_add(&c->stat_last, &delta);
	delta = times_sub(&r->subtree, &r->last_subtree);
	times_add(&per_cpu_ptr(p->stat_times, unsigned(cpu))->subtree, &delta);
	times_add(&r->last_subtree, &delta);
}

} // namespace

extern "C" {

int cgroup_stat_state_init(cgroup_controller_state *s)
{
	cgroup *c = s->owner;
	bool made_times = false;
	if (!c->stat_times) {
		c->stat_times = alloc_percpu_gfp(cgroup_cpu_times_percpu, GFP_KERNEL);
		if (!c->stat_times)
			return -ENOMEM;
		made_times = true;
	}
	s->stat_cpu = alloc_percpu_gfp(cgroup_stat_cpu, GFP_KERNEL);
	if (!s->stat_cpu) {
		if (made_times) {
			free_percpu(c->stat_times);
			c->stat_times = nullptr;
		}
		return -ENOMEM;
	}
	int cpu;
	for_each_possible_cpu(cpu)
	{
		cgroup_stat_cpu *sc = stat_of(s, cpu);
		sc->updated_children = s;
		sc->updated_next = nullptr;
		sc->backlog_node.next = &sc->backlog_node;
		sc->owner = s;
		per_cpu_ptr(c->stat_times, unsigned(cpu))->seq = 0;
	}
	return 0;
}

void cgroup_stat_state_exit(cgroup_controller_state *s)
{
	if (!s->stat_cpu)
		return;
	cgroup_stat_flush(s);
	int cpu;
	for_each_possible_cpu(cpu)
	{
		cgroup_stat_cpu *sc = stat_of(s, cpu);
		if (WARN_ON_ONCE(sc->updated_children != s || sc->updated_next ||
				 load_once(sc->backlog_node.next) != &sc->backlog_node))
			break;
	}
	free_percpu(s->stat_cpu);
	s->stat_cpu = nullptr;
	if (s == &s->owner->self && s->owner->stat_times) {
		free_percpu(s->owner->stat_times);
		s->owner->stat_times = nullptr;
	}
}

void cgroup_stat_boot_init(void)
{
	int cpu;
	for_each_possible_cpu(cpu) init_llist_head(&cgroup_stat_backlog[cpu]);
}

void cgroup_stat_updated(cgroup_controller_state *s, int cpu)
{
	if (!s->stat_cpu || cpu != 0)
		return;
	preempt_disable();
	llist_node *n = &stat_of(s, cpu)->backlog_node;
	llist_node *self = n;
	/* Already on the backlog, or an interrupt took it off its self mark first. */
	if (load_once(n->next) == n &&
	    __atomic_compare_exchange_n(&n->next, &self, static_cast<llist_node *>(nullptr), false,
					__ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
		llist_add(n, &cgroup_stat_backlog[cpu]);
	preempt_enable_quiet();
}

cgroup_controller_state *cgroup_stat_flush_list_build(cgroup_controller_state *root, int cpu)
{
	backlog_drain(cpu);
	cgroup_stat_cpu *rc = stat_of(root, cpu);
	if (!rc->updated_next)
		return nullptr;
	/* Take root's subtree off the tree: unlink it from its parent's list. */
	if (cgroup_controller_state *p = stat_parent(root)) {
		cgroup_controller_state **link = &stat_of(p, cpu)->updated_children;
		while (*link != root) {
			if (WARN_ON_ONCE(*link == p))
				break;
			link = &stat_of(*link, cpu)->updated_next;
		}
		if (*link == root)
			*link = rc->updated_next;
	}
	rc->updated_next = nullptr;

	cgroup_controller_state *head = root;
	root->flush_next = nullptr;
	cgroup_controller_state *level = nullptr;
	children_collect(root, &level, cpu);
	while (level) {
		cgroup_controller_state *next_level = nullptr;
		for (cgroup_controller_state *s = level; s;) {
			cgroup_stat_cpu *sc = stat_of(s, cpu);
			cgroup_controller_state *next = sc->updated_next;
			sc->updated_next = nullptr;
			s->flush_next = head;
			head = s;
			children_collect(s, &next_level, cpu);
			s = next;
		}
		level = next_level;
	}
	return head;
}

void cgroup_stat_flush(cgroup_controller_state *s)
{
	if (!s->stat_cpu)
		return;
	int cpu;
	for_each_possible_cpu(cpu)
	{
		unsigned long irq = spin_lock_irqsave_flags(&cgroup_stat_cpu_lock);
		for (cgroup_controller_state *f = cgroup_stat_flush_list_build(s, cpu); f;
		     f = f->flush_next)
			if (f == &f->owner->self)
				base_flush(f->owner, cpu);
		spin_unlock_irqrestore(&cgroup_stat_cpu_lock, irq);
	}
}

cgroup_cpu_times_percpu *cgroup_cputime_account_begin(cgroup *c, unsigned long *irq)
{
	preempt_disable();
	cgroup_cpu_times_percpu *r = this_cpu_ptr(c->stat_times);
	*irq = arch_local_irq_save();
	store_once(r->seq, r->seq + 1);
	barrier();
	return r;
}

void cgroup_cputime_account_end(cgroup *c, cgroup_cpu_times_percpu *r, unsigned long irq)
{
	barrier();
	store_once(r->seq, r->seq + 1);
	arch_local_irq_restore(irq);
	cgroup_stat_updated(&c->self, 0);
	preempt_enable_quiet();
}

cgroup *cgroup_task_dfl(task_struct *t)
{
	cgroup_membership_set *s = load_once(t->cgroup_set);
	return s ? s->dfl_cgroup : nullptr;
}

u64 cgroup_task_dfl_serial(task_struct *t)
{
	unsigned long irq = arch_local_irq_save();
	cgroup *c = cgroup_task_dfl(t);
	u64 serial = c ? c->self.serial : 0;
	arch_local_irq_restore(irq);
	return serial;
}

/* A root is not charged: its figures come from the kernel-wide counters. */
void cgroup_account_exec_time(cgroup *c, u64 ns)
{
	if (!c || !c->self.parent || !c->stat_times)
		return;
	unsigned long irq;
	cgroup_cpu_times_percpu *r = cgroup_cputime_account_begin(c, &irq);
	r->cur.sum_exec_runtime += ns;
	cgroup_cputime_account_end(c, r, irq);
}

void cgroup_account_cputime_kind(cgroup *c, int kind, u64 ns)
{
	if (!c || !c->self.parent || !c->stat_times)
		return;
	unsigned long irq;
	cgroup_cpu_times_percpu *r = cgroup_cputime_account_begin(c, &irq);
	switch (kind) {
	case TIME_NICE:
		r->cur.nice += ns;
		r->cur.user += ns;
		break;
	case TIME_USER:
		r->cur.user += ns;
		break;
	case TIME_SYSTEM:
	case TIME_SOFTIRQ:
	case TIME_IRQ:
		r->cur.system += ns;
		break;
	default:
		break;
	}
	cgroup_cputime_account_end(c, r, irq);
}

int cgroup_cpu_stat_show(seq_file *sf, cgroup *c)
{
	cgroup_cpu_times t = {};
	if (cgroup_parent(c)) {
		cgroup_stat_flush(&c->self);
		unsigned long irq = spin_lock_irqsave_flags(&cgroup_stat_cpu_lock);
		t = c->stat_total;
		task_cpu_times cur = {t.system, t.user, t.sum_exec_runtime};
		cputime_split_adjust(&cur, &c->stat_prev, &t.user, &t.system);
		spin_unlock_irqrestore(&cgroup_stat_cpu_lock, irq);
	} else {
		const u64 *k = sched_cpu_times.totals;
		t.user = k[TIME_USER] + k[TIME_NICE];
		t.system = k[TIME_SYSTEM] + k[TIME_IRQ] + k[TIME_SOFTIRQ];
		t.sum_exec_runtime = t.user + t.system;
		t.nice = k[TIME_NICE];
	}
	seq_printf(sf, "usage_usec %llu\nuser_usec %llu\nsystem_usec %llu\nnice_usec %llu\n",
		   (unsigned long long)(t.sum_exec_runtime / 1000),
		   (unsigned long long)(t.user / 1000), (unsigned long long)(t.system / 1000),
		   (unsigned long long)(t.nice / 1000));
	return 0;
}

} // extern "C"
