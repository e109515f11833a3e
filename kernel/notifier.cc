/*
 * Notifier chains. The first-entry pointer and each link are published
 * with release ordering, so that RCU readers of an atomic chain see
 * complete entries; a walk reads an entry's next pointer before calling
 * it, so a callback may remove itself.
 */
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/mutex.h>
#include <norva/notifier.h>
#include <norva/panic.h>
#include <norva/printk.h>
#include <norva/rcupdate.h>

namespace
{

/* Before the system leaves booting there is one task: no lock needed. */
bool booting(void)
{
	return kernel_phase == KERNEL_PHASE_BOOTING;
}

template <typename Op>
int blocking_write(notifier_chain_blocking *nh, Op op) NO_THREAD_SAFETY_ANALYSIS
{
	if (booting())
		return op();
	down_write(&nh->rwsem);
	int ret = op();
	up_write(&nh->rwsem);
	return ret;
}

template <typename Op>
int srcu_write(notifier_chain_srcu *nh, Op op) NO_THREAD_SAFETY_ANALYSIS
{
	if (booting())
		return op();
	mutex_lock(&nh->lock);
	int ret = op();
	mutex_unlock(&nh->lock);
	return ret;
}

template <typename Op>
int atomic_write(notifier_chain_atomic *nh, Op op)
{
	spin_guard_irqsave guard(&nh->lock);
	return op();
}

} // namespace

extern "C" {

notifier_chain_atomic die_chain = NOTIFIER_CHAIN_ATOMIC_INIT(die_chain);

int notifier_entry_insert(notifier_entry **chain, notifier_entry *entry, bool unique_priority)
{
	while (*chain) {
		if (*chain == entry) {
			WARN(1, "notifier callback %ps already registered",
			     reinterpret_cast<void *>(entry->callback));
			return -EEXIST;
		}
		if (entry->priority > (*chain)->priority)
			break;
		if (unique_priority && entry->priority == (*chain)->priority)
			return -EBUSY;
		chain = &(*chain)->next;
	}
	entry->next = *chain;
	rcu_assign_pointer(*chain, entry);
	return 0;
}

int notifier_entry_remove(notifier_entry **chain, notifier_entry *entry)
{
	while (*chain) {
		if (*chain == entry) {
			rcu_assign_pointer(*chain, entry->next);
			return 0;
		}
		chain = &(*chain)->next;
	}
	return -ENOENT;
}

int notifier_walk(notifier_entry **chain, unsigned long event, void *arg, int nr_to_call,
		  int *nr_calls)
{
	int ret = NOTIFIER_DONE;
	notifier_entry *entry = rcu_dereference(*chain);
	while (entry && nr_to_call) {
		notifier_entry *next = rcu_dereference(entry->next);
		ret = entry->callback(entry, event, arg);
		if (nr_calls)
			(*nr_calls)++;
		nr_to_call--;
		if (ret & NOTIFIER_STOP_FLAG)
			break;
		entry = next;
	}
	return ret;
}

int notifier_walk_with_rollback(notifier_entry **chain, unsigned long up, unsigned long down,
				void *arg)
{
	int calls = 0;
	int ret = notifier_walk(chain, up, arg, -1, &calls);
	if (ret & NOTIFIER_STOP_FLAG)
		(void)notifier_walk(chain, down, arg, calls - 1, nullptr);
	return ret;
}

int atomic_notifier_chain_add(notifier_chain_atomic *nh, notifier_entry *entry)
{
	return atomic_write(nh, [&] { return notifier_entry_insert(&nh->head, entry, false); });
}

int atomic_notifier_chain_add_unique(notifier_chain_atomic *nh, notifier_entry *entry)
{
	return atomic_write(nh, [&] { return notifier_entry_insert(&nh->head, entry, true); });
}

int atomic_notifier_chain_remove(notifier_chain_atomic *nh, notifier_entry *entry)
{
	int ret = atomic_write(nh, [&] { return notifier_entry_remove(&nh->head, entry); });
	/* The caller may free the entry once readers are done with it. */
	synchronize_rcu();
	return ret;
}

int atomic_notifier_chain_invoke(notifier_chain_atomic *nh, unsigned long event, void *arg)
{
	rcu_read_lock();
	int ret = notifier_walk(&nh->head, event, arg, -1, nullptr);
	rcu_read_unlock();
	return ret;
}

bool atomic_notifier_chain_is_empty(notifier_chain_atomic *nh)
{
	return !rcu_dereference(nh->head);
}

int blocking_notifier_chain_register(notifier_chain_blocking *nh, notifier_entry *entry)
{
	return blocking_write(nh, [&] { return notifier_entry_insert(&nh->head, entry, false); });
}

int blocking_notifier_chain_register_unique(notifier_chain_blocking *nh, notifier_entry *entry)
{
	return blocking_write(nh, [&] { return notifier_entry_insert(&nh->head, entry, true); });
}

int blocking_notifier_chain_unregister(notifier_chain_blocking *nh, notifier_entry *entry)
{
	return blocking_write(nh, [&] { return notifier_entry_remove(&nh->head, entry); });
}

int blocking_notifier_call_chain(notifier_chain_blocking *nh, unsigned long event,
				 void *arg) NO_THREAD_SAFETY_ANALYSIS
{
	if (!rcu_dereference(nh->head))
		return NOTIFIER_DONE;
	down_read(&nh->rwsem);
	int ret = notifier_walk(&nh->head, event, arg, -1, nullptr);
	up_read(&nh->rwsem);
	return ret;
}

int blocking_notifier_call_with_rollback(notifier_chain_blocking *nh, unsigned long up,
					 unsigned long down, void *arg) NO_THREAD_SAFETY_ANALYSIS
{
	if (!rcu_dereference(nh->head))
		return NOTIFIER_DONE;
	down_read(&nh->rwsem);
	int ret = notifier_walk_with_rollback(&nh->head, up, down, arg);
	up_read(&nh->rwsem);
	return ret;
}

int raw_notifier_chain_add(notifier_chain_raw *nh, notifier_entry *entry)
{
	return notifier_entry_insert(&nh->head, entry, false);
}

int raw_notifier_chain_remove(notifier_chain_raw *nh, notifier_entry *entry)
{
	return notifier_entry_remove(&nh->head, entry);
}

int raw_notifier_chain_invoke(notifier_chain_raw *nh, unsigned long event, void *arg)
{
	return notifier_walk(&nh->head, event, arg, -1, nullptr);
}

int raw_notifier_call_with_rollback(notifier_chain_raw *nh, unsigned long up, unsigned long down,
				    void *arg)
{
	return notifier_walk_with_rollback(&nh->head, up, down, arg);
}

void srcu_notifier_chain_init(notifier_chain_srcu *nh)
{
	mutex_init_generic(&nh->lock);
	if (init_srcu_struct(&nh->srcu))
		panic("notifier: no sleepable-RCU domain for a chain");
	nh->head = nullptr;
}

int srcu_notifier_chain_add(notifier_chain_srcu *nh, notifier_entry *entry)
{
	return srcu_write(nh, [&] { return notifier_entry_insert(&nh->head, entry, false); });
}

int srcu_notifier_chain_remove(notifier_chain_srcu *nh, notifier_entry *entry)
{
	if (booting())
		return notifier_entry_remove(&nh->head, entry);
	int ret = srcu_write(nh, [&] { return notifier_entry_remove(&nh->head, entry); });
	if (!ret)
		synchronize_srcu(&nh->srcu);
	return ret;
}

int srcu_notifier_chain_invoke(notifier_chain_srcu *nh, unsigned long event, void *arg)
{
	int idx = srcu_read_lock(&nh->srcu);
	int ret = notifier_walk(&nh->head, event, arg, -1, nullptr);
	srcu_read_unlock(&nh->srcu, idx);
	return ret;
}

int die_notify(unsigned long event, const char *message, saved_regs *regs, long error_code,
	       int trap_number, int signal_number)
{
	die_event args = {regs, message, error_code, trap_number, signal_number};
	return atomic_notifier_chain_invoke(&die_chain, event, &args);
}

} // extern "C"
