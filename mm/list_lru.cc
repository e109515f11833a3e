/*
 * Per-node object lists. With one node and no memory groups a list is one
 * part: a list head, its count under the part's lock and the node's atomic
 * count, which counting reads without the lock.
 */
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/list_lru.h>
#include <norva/rcupdate.h>
#include <norva/slab.h>

#include <asm/irqflags.h>

namespace
{

// Keeps objects on one locked list and lets a callback decide the fate of each during a walk.
// Insertion and removal change both counters together under the lock, while a walk splits the
// work: the callback lowers nr_items through the isolate helpers and walk_part lowers node_items
// from the returned status. The node and group arguments select nothing, as there is a single
// part.
list_lru_one *lru_part(list_lru *lru)
{
	return lru->node;
}

unsigned long walk_part(list_lru *lru, list_lru_isolate_fn isolate, void *arg,
			unsigned long *remaining, bool irq_off) NO_THREAD_SAFETY_ANALYSIS
{
	list_lru_one *part = lru_part(lru);
	unsigned long isolated = 0;
restart:
	if (irq_off)
		spin_lock_irq(&part->lock);
	else
		spin_lock(&part->lock);
	for (list_head *item = part->list.next, *next; item != &part->list; item = next) {
		// Saved first, because the callback may unlink the item or move it to another list.
		next = item->next;
		// The budget belongs to the caller and is charged for each item offered, including one
		// offered again after a restart, so retries cannot go on forever.
		if (!*remaining)
			break;
		--*remaining;
		switch (isolate(item, part, arg)) {
		case LRU_WALK_REMOVED:
			atomic_dec(&part->node_items);
			isolated++;
			break;
		// For both retry results the callback must have released the lock: the restart takes it
		// again and begins at the head, since the saved next may be gone.
		case LRU_WALK_REMOVED_RETRY:
			atomic_dec(&part->node_items);
			isolated++;
			goto restart;
		case LRU_WALK_ROTATE:
			list_move_tail(item, &part->list);
			break;
		case LRU_WALK_SKIP:
			break;
		case LRU_WALK_RETRY:
			goto restart;
		case LRU_WALK_STOP:
			/* The callback released the lock. */
			return isolated;
		default:
			BUG();
		}
	}
	if (irq_off)
		spin_unlock_irq(&part->lock);
	else
		spin_unlock(&part->lock);
	return isolated;
}

} // namespace

extern "C" {

int __list_lru_init(list_lru *lru, bool group_aware, shrinker *s)
{
	// Zeroed memory gives both counters their starting value.
	auto *part = static_cast<list_lru_one *>(kzalloc(sizeof(list_lru_one), GFP_KERNEL));
	if (!part)
		return -ENOMEM;
	spin_lock_init(&part->lock);
	INIT_LIST_HEAD(&part->list);
	lru->node = part;
	return 0;
}

void list_lru_destroy(list_lru *lru)
{
	kfree(lru->node);
	lru->node = nullptr;
}

bool list_lru_insert(list_lru *lru, list_head *item, int nid, void *group)
{
	list_lru_one *part = lru_part(lru);
	spin_lock(&part->lock);
	// An item linked to itself is on no list, so a second insertion changes nothing and returns
	// false. Items must be initialised before first use, and removal uses list_del_init to keep
	// this test valid.
	bool added = list_empty(item);
	if (added) {
		list_add_tail(item, &part->list);
		part->nr_items++;
		atomic_inc(&part->node_items);
	}
	spin_unlock(&part->lock);
	return added;
}

bool list_lru_add_obj(list_lru *lru, list_head *item)
{
	return list_lru_insert(lru, item, 0, nullptr);
}

bool list_lru_remove(list_lru *lru, list_head *item, int nid, void *group)
{
	list_lru_one *part = lru_part(lru);
	spin_lock(&part->lock);
	bool removed = !list_empty(item);
	if (removed) {
		list_del_init(item);
		part->nr_items--;
		atomic_dec(&part->node_items);
	}
	spin_unlock(&part->lock);
	return removed;
}

bool list_lru_del_obj(list_lru *lru, list_head *item)
{
	return list_lru_remove(lru, item, 0, nullptr);
}

unsigned long list_lru_count_one(list_lru *lru, int nid, void *group) NO_THREAD_SAFETY_ANALYSIS
{
	rcu_read_lock();
	long n = load_once(lru_part(lru)->nr_items);
	rcu_read_unlock();
	// The count is read without the part's lock, so it is only a snapshot; a negative one is
	// reported as 0.
	return n < 0 ? 0 : (unsigned long)n;
}

unsigned long list_lru_count_node(list_lru *lru, int nid)
{
	int n = atomic_read(&lru_part(lru)->node_items);
	return n < 0 ? 0 : (unsigned long)n;
}

// Called from a walk's callback with the lock held; the callback must then return a removed
// status, or node_items keeps counting the item.
void list_lru_isolate(list_lru_one *part, list_head *item) NO_THREAD_SAFETY_ANALYSIS
{
	list_del_init(item);
	part->nr_items--;
}

void list_lru_isolate_move(list_lru_one *part, list_head *item,
			   list_head *head) NO_THREAD_SAFETY_ANALYSIS
{
	list_move(item, head);
	part->nr_items--;
}

unsigned long list_lru_walk_one(list_lru *lru, int nid, void *group, list_lru_isolate_fn isolate,
				void *arg, unsigned long *remaining)
{
	return walk_part(lru, isolate, arg, remaining, false);
}

unsigned long list_lru_walk_one_irqsafe(list_lru *lru, int nid, void *group,
					list_lru_isolate_fn isolate, void *arg,
					unsigned long *remaining)
{
	return walk_part(lru, isolate, arg, remaining, true);
}

unsigned long list_lru_walk_node(list_lru *lru, int nid, list_lru_isolate_fn isolate, void *arg,
				 unsigned long *remaining)
{
	return walk_part(lru, isolate, arg, remaining, false);
}
}
