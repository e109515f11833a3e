/*
 * Reference-counted lists. The list lock is empty on this uniprocessor:
 * list changes run with preemption disabled, iteration steps with
 * interrupts off as well. Callbacks run outside those sections.
 */
#include <norva/bug.h>
#include <norva/klist.h>
#include <norva/preempt.h>
#include <norva/sched.h>

#include <asm/irqflags.h>

namespace
{

// The low bit of a member's list word marks it as killed; the other bits are the list's address.
// This needs lists at even addresses, which klist_append checks.
constexpr uintptr_t klist_dead = 1;

/* A task waiting in klist_remove_and_wait for its member's release. */
struct klist_remove_waiter {
	list_head link;
	// Compared by address on release, so one queue can serve the members of different lists.
	klist_member *node;
	task_struct *task;
	// Tells a real release from any other wake-up; the waiter sleeps again until it is set.
	bool woken;
};

// The entries live on the stacks of the waiting tasks, so each must be unlinked before its task
// may return.
list_head klist_remove_waiters = LIST_HEAD_INIT(klist_remove_waiters);

klist *member_list(const klist_member *n)
{
	return reinterpret_cast<klist *>(n->list_word & ~klist_dead);
}

bool member_dead(const klist_member *n)
{
	return n->list_word & klist_dead;
}

/* Unlinks a member whose last reference went, and wakes its waiters. */
void member_release(klist_member *n)
{
	// The list's own reference goes only through a kill, so a count of zero on a live member means
	// an unbalanced put.
	WARN_ON(!member_dead(n));
	list_del(&n->link);
	// From here klist_node_present is false and the list can no longer be found from the member,
	// which is why callers fetch the put callback beforehand.
	n->list_word = 0;
	klist_remove_waiter *w, *next;
	list_for_each_entry_safe(w, next, &klist_remove_waiters, link)
	{
		if (w->node != n)
			continue;
		list_del(&w->link);
		// With preemption off the waiter cannot run yet, so its stack entry is still there for the
		// wake-up below.
		store_once(w->woken, true);
		wake_up_process(w->task);
	}
}

/* Drops a reference (killing the member first when asked); true when it was the last. */
bool member_put_locked(klist_member *n, bool kill)
{
	if (kill) {
		WARN_ON(member_dead(n));
		// The member stays linked while references remain, so an iterator standing on it can still
		// find its neighbours.
		n->list_word |= klist_dead;
	}
	if (!refcount_dec_and_test(&n->count))
		return false;
	member_release(n);
	return true;
}

void member_put(klist_member *n, bool kill)
{
	// Read before the reference drops, because a release clears the list word. The callback runs
	// last and may free the member.
	void (*put)(klist_member *) = member_list(n)->put;
	preempt_disable();
	bool last = member_put_locked(n, kill);
	preempt_enable();
	if (last && put)
		put(n);
}

/* One step of an iteration; `forward` picks the direction. */
klist_member *iter_step(klist_iterator *i, bool forward)
{
	klist_member *last = i->cur;
	void (*put)(klist_member *) = i->list->put;
	unsigned long flags = arch_local_irq_save();
	preempt_disable();
	list_head *pos;
	bool released = false;
	if (last) {
		// The neighbour is taken before the put, since a release unlinks `last` and its links are
		// then useless. Preemption stays off, so the neighbour cannot go away in between.
		pos = forward ? last->link.next : last->link.prev;
		released = member_put_locked(last, false);
	} else {
		pos = forward ? i->list->members.next : i->list->members.prev;
	}
	i->cur = nullptr;
	for (; pos != &i->list->members; pos = forward ? pos->next : pos->prev) {
		klist_member *n = list_entry(pos, klist_member, link);
		if (member_dead(n))
			continue;
		// Taken inside the section, this reference keeps the member linked until the iterator
		// steps on or ends.
		refcount_inc(&n->count);
		i->cur = n;
		break;
	}
	preempt_enable();
	arch_local_irq_restore(flags);
	if (released && put)
		put(last);
	return i->cur;
}

} // namespace

extern "C" {

void klist_setup(klist *k, void (*get)(klist_member *), void (*put)(klist_member *))
{
	INIT_LIST_HEAD(&k->members);
	k->get = get;
	k->put = put;
}

void klist_append(klist_member *n, klist *k)
{
	INIT_LIST_HEAD(&n->link);
	// This first reference belongs to the list and is the one klist_remove_node drops.
	refcount_set(&n->count, 1);
	uintptr_t word = reinterpret_cast<uintptr_t>(k);
	WARN_ON(word & klist_dead);
	n->list_word = word;
	if (k->get)
		k->get(n);
	preempt_disable();
	list_add_tail(&n->link, &k->members);
	preempt_enable();
}

bool klist_node_present(const klist_member *n)
{
	// Stays true for a killed member until its last reference goes.
	return n->list_word != 0;
}

void klist_remove_node(klist_member *n)
{
	member_put(n, true);
}

void klist_remove_and_wait(klist_member *n)
{
	klist_remove_waiter waiter = {.link = {}, .node = n, .task = current, .woken = false};
	preempt_disable();
	// Queued before the kill, or a release within klist_remove_node would find no waiter to wake
	// and the loop would never end.
	list_add(&waiter.link, &klist_remove_waiters);
	preempt_enable();

	klist_remove_node(n);
	for (;;) {
		// The state is set before the test, so a wake-up arriving between the test and schedule()
		// puts the task back to running and is not lost.
		store_once(current->run_state, u32(TASK_UNINTERRUPTIBLE));
		if (load_once(waiter.woken))
			break;
		schedule();
	}
	store_once(current->run_state, u32(TASK_RUNNING));
}

void klist_iter_begin(klist *k, klist_iterator *i)
{
	i->list = k;
	i->cur = nullptr;
}

void klist_iter_begin_at(klist *k, klist_iterator *i, klist_member *n)
{
	i->list = k;
	// A null member, or one whose count has already reached zero, makes the iteration start from
	// the list's end instead. Otherwise the first step goes to the neighbour of `n`, not to `n`
	// itself.
	i->cur = n && refcount_inc_not_zero(&n->count) ? n : nullptr;
}

klist_member *klist_iter_next(klist_iterator *i)
{
	return iter_step(i, true);
}

klist_member *klist_iter_prev(klist_iterator *i)
{
	return iter_step(i, false);
}

void klist_iter_end(klist_iterator *i)
{
	// Needed when a walk stops early; after a walk that ran to its end no reference is held and
	// this does nothing.
	if (i->cur) {
		member_put(i->cur, false);
		i->cur = nullptr;
	}
}
}
