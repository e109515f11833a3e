/*
 * The shrinker registry and the pass that runs every shrinker with a
 * pressure derived from the scan priority. The list is changed under the
 * registry mutex and read under RCU; a reference keeps a shrinker alive
 * while its operations run outside the RCU section.
 */
#include <norva/bug.h>
#include <norva/mutex.h>
#include <norva/printk.h>
#include <norva/shrinker.h>
#include <norva/slab.h>
#include <norva/vmstat.h>

namespace
{

DEFINE_MUTEX(shrinker_mutex);
LIST_HEAD(shrinker_list);

/* With one node, every shrinker keeps its owed work in word 0. */
atomic_t *deferred_word(shrinker *s, int nid)
{
	return &s->nr_deferred[(s->flags & SHRINKER_FLAG_NODE_AWARE) ? nid : 0];
}

/* Appends for lock-free readers: the entry is complete before it is reachable. */
void list_add_tail_published(list_head *entry, list_head *head)
{
	list_head *prev = head->prev;
	entry->next = head;
	entry->prev = prev;
	rcu_assign_pointer(prev->next, entry);
	head->prev = entry;
}

void shrinker_release(shrinker *s)
{
	if (refcount_dec_and_test(&s->refcount))
		complete(&s->done);
}

void shrinker_free_rcu(rcu_callback *head)
{
	shrinker *s = record_of(head, shrinker, rcu);
	kfree(s->nr_deferred);
	kfree(s);
}

long scan_one(shrinker *s, shrink_request *req, int priority)
{
	long batch = s->batch ? s->batch : SHRINK_DEFAULT_BATCH;
	long freeable = s->count(s, req);
	if (freeable == 0 || freeable == SHRINK_RESULT_EMPTY)
		return 0;

	bool use_deferred = !(req->group && (s->flags & SHRINKER_FLAG_GROUP_AWARE));
	atomic_t *word = deferred_word(s, req->nid);
	long deferred = use_deferred ? atomic_xchg(word, 0) : 0;

	u64 delta;
	if (s->seeks)
		delta = (u64(freeable >> priority) * 4) / u64(s->seeks);
	else
		delta = u64(freeable) / 2;
	u64 total = u64(deferred >> priority) + delta;
	if (total > 2 * u64(freeable))
		total = 2 * u64(freeable);

	long freed = 0;
	u64 scanned = 0;
	while (total >= u64(batch) || total >= u64(freeable)) {
		unsigned long n = (unsigned long)(total < u64(batch) ? total : u64(batch));
		req->nr_to_scan = n;
		req->nr_scanned = n;
		long ret = s->scan(s, req);
		if (ret == SHRINK_RESULT_STOP)
			break;
		freed += ret;
		vm_event_count(VE_SLABS_SCANNED, req->nr_scanned);
		total = total > req->nr_scanned ? total - req->nr_scanned : 0;
		scanned += req->nr_scanned;
	}

	s64 owed = s64(deferred) + s64(delta) - s64(scanned);
	if (owed < 0)
		owed = 0;
	if (owed > 2 * s64(freeable))
		owed = 2 * s64(freeable);
	if (use_deferred)
		atomic_add(int(owed), word);
	return freed == SHRINK_RESULT_EMPTY ? 0 : freed;
}

} // namespace

extern "C" {

shrinker *shrinker_alloc(unsigned flags, const char *fmt, ...)
{
	auto *s = static_cast<shrinker *>(kzalloc(sizeof(shrinker), GFP_KERNEL));
	if (!s)
		return nullptr;
	s->nr_deferred = static_cast<atomic_t *>(kzalloc(sizeof(atomic_t), GFP_KERNEL));
	if (!s->nr_deferred) {
		kfree(s);
		return nullptr;
	}
	s->flags = (flags | SHRINKER_FLAG_ALLOCATED) & ~SHRINKER_FLAG_GROUP_AWARE;
	s->seeks = SHRINK_DEFAULT_SEEKS;
	INIT_LIST_HEAD(&s->link);
	return s;
}

void shrinker_register(shrinker *s)
{
	if (!(s->flags & SHRINKER_FLAG_ALLOCATED)) {
		_printk(KERN_WARNING "Must use shrinker_alloc() to dynamically allocate the "
				     "shrinker\n");
		return;
	}
	mutex_lock(&shrinker_mutex);
	list_add_tail_published(&s->link, &shrinker_list);
	s->flags |= SHRINKER_FLAG_REGISTERED;
	mutex_unlock(&shrinker_mutex);
	completion_init(&s->done);
	refcount_set(&s->refcount, 1);
}

void shrinker_free(shrinker *s)
{
	if (!s)
		return;
	if (s->flags & SHRINKER_FLAG_REGISTERED) {
		shrinker_release(s);
		wait_for_completion(&s->done);
	}
	mutex_lock(&shrinker_mutex);
	if (s->flags & SHRINKER_FLAG_REGISTERED)
		list_del(&s->link);
	s->flags &= ~SHRINKER_FLAG_REGISTERED;
	mutex_unlock(&shrinker_mutex);
	call_rcu(&s->rcu, shrinker_free_rcu);
}

unsigned long shrinkers_scan_all(gfp_mask gfp, int nid, void *group, int priority)
{
	unsigned long freed = 0;
	rcu_read_lock();
	shrinker *s;
	list_for_each_entry(s, &shrinker_list, link)
	{
		if (!refcount_inc_not_zero(&s->refcount))
			continue;
		rcu_read_unlock();
		shrink_request req = {.gfp = gfp, .nid = nid, .group = group};
		freed += (unsigned long)scan_one(s, &req, priority);
		rcu_read_lock();
		/* The reference keeps s, and so its link, valid for the next step. */
		shrinker_release(s);
	}
	rcu_read_unlock();
	return freed;
}
}
