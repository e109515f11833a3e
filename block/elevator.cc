/*
 * The I/O scheduler registry and the per-queue instance: registration and
 * lookup by name or alias, the sort-tree and merge-hash helpers schedulers
 * use, the merge entry points of bio and request merging, the scheduler
 * tag sets, attaching, detaching and switching, the default choice when a
 * queue is registered, the "scheduler" file and the "elevator=" option.
 */
#include <norva/elevator.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/mm.h>
#include <norva/ioprio.h>
#include <norva/kernel.h>
#include <norva/module.h>
#include <norva/printk.h>
#include <norva/rwsem.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/string_helpers.h>
#include <norva/sysfs.h>
#include <norva/xarray.h>

#include "blk_mq_internal.h"

namespace
{

// Protects elv_list and the links of the types on it. It is a spinlock, so work that may sleep,
// such as creating a cache or loading a module, has to stay outside.
constinit spinlock elv_list_lock = __SPIN_LOCK_UNLOCKED(elv_list_lock);
// The head points to itself from the start, so a scheduler can register without an earlier set-up
// call.
constinit list_head elv_list = {&elv_list, &elv_list};

// Lower bounds for the per-context records of a scheduler; elv_register() refuses a type that asks
// for less. On 32-bit builds the assertion below stops the build if io_sched_context outgrows 28
// bytes.
constexpr u32 ICQ_MIN_SIZE = 28, ICQ_MIN_ALIGN = 4;
static_assert(sizeof(void *) != 4 || sizeof(io_sched_context) <= ICQ_MIN_SIZE);

// The alias may be null. Since do_switch() compares with this too, asking for the alias of the
// current scheduler counts as no change.
bool type_named(const io_scheduler_type *t, const char *name)
{
	return !strcmp(t->name, name) || (t->alias && !strcmp(t->alias, name));
}

io_scheduler_type *find_locked(const char *name) REQUIRES(elv_list_lock)
{
	io_scheduler_type *t;
	list_for_each_entry(t, &elv_list, link)
	{
		if (type_named(t, name))
			return t;
	}
	return nullptr;
}

/* The type of a name or alias, with a reference on its module; none when unknown or going. */
io_scheduler_type *find_get(const char *name)
{
	spin_lock(&elv_list_lock);
	io_scheduler_type *t = find_locked(name);
	// The module reference is taken while the list is still locked. After the unlock
	// elv_unregister() could remove the type, and nothing would keep its module loaded.
	if (t && !try_module_get(t->owner))
		t = nullptr;
	spin_unlock(&elv_list_lock);
	return t;
}

// Accepts null, so callers can pass the result of a failed find_get() or the missing type of
// "none".
void type_put(io_scheduler_type *t)
{
	if (t)
		module_put(t->owner);
}

// The first sector after the request: start 100 with 8 sectors gives 108, where a bio must begin
// to be appended. The merge hash is searched by this value, so a request whose end moves must be
// hashed again.
u64 rq_end_sector(const blk_request *rq)
{
	return rq->sector + blk_rq_sectors(rq);
}

/* Inline in both merge look-ups: it runs for every bio and every inserted request. */
__always_inline blk_request *rqhash_find(request_queue *q, u64 offset)
{
	io_scheduler_queue *e = q->scheduler;
	hash_list_node *n = e->hash[elv_hash_bucket(offset)].first;
	while (n) {
		// Read before the node may be unlinked below, which resets its links.
		hash_list_node *next = n->next;
		blk_request *rq = record_of(n, blk_request, hash_link);
		BUG_ON(!(rq->flags & RF_HASHED));
		// Requests that can no longer take a merge are taken out of the hash as the search meets
		// them; the flag must be cleared together with the link.
		if (!rq_mergeable(rq)) {
			hash_list_del_init(&rq->hash_link);
			rq->flags &= ~RF_HASHED;
		} else if (rq_end_sector(rq) == offset) {
			return rq;
		}
		n = next;
	}
	return nullptr;
}

/* The scheduler's own look-up, the last step of finding a merge. */
__always_inline int find_by_type(request_queue *q, blk_request **req, bio *b)
{
	io_scheduler_queue *e = q->scheduler;
	return e->type->ops.find_merge ? e->type->ops.find_merge(q, req, b) : MERGE_NONE;
}

/* A hashed request ending where the bio starts: a back (or discard) merge if it takes it. */
__noinline int find_after_hash(request_queue *q, blk_request **req, bio *b, blk_request *rq)
{
	if (elv_bio_merge_ok(rq, b)) {
		*req = rq;
		// With more than one discard segment allowed, the bio becomes a further range of the
		// request instead of extending it.
		return req_op(rq) == IO_OP_DISCARD && q->limits.max_discard_segments > 1
			   ? MERGE_DISCARD
			   : MERGE_BACK;
	}
	// The hash knows where requests end and nothing else. After a refusal the scheduler may still
	// find another place, such as a request that starts where the bio ends.
	return find_by_type(q, req, b);
}

__always_inline int find_in_hash(request_queue *q, blk_request **req, bio *b)
{
	// With this flag the search ends at the last-merge candidate, which find_merge() has tested by
	// now.
	if (blk_queue_flag_test(QF_NO_EXT_MERGES, q))
		return MERGE_NONE;
	blk_request *rq = rqhash_find(q, b->pos.sector);
	if (rq)
		return find_after_hash(q, req, b, rq);
	return find_by_type(q, req, b);
}

/* The last-merge candidate adjoins the bio (or is a discard): it, if it takes the bio. */
__noinline int find_after_candidate(request_queue *q, blk_request **req, bio *b, blk_request *last)
{
	int kind = rq_bio_merge_kind(last, b);
	// If the candidate cannot take the bio after all, the search goes on, because a different
	// request may still end where the bio starts.
	if (kind != MERGE_NONE && elv_bio_merge_ok(last, b)) {
		*req = last;
		return kind;
	}
	return find_in_hash(q, req, b);
}

/*
 * Finding a merge for a bio. Inline with its cheap tests only: the calls
 * that check a found request are made apart, so that the common search that
 * finds nothing keeps no registers across calls.
 */
__always_inline int find_merge(request_queue *q, blk_request **req, bio *b)
{
	io_scheduler_queue *e = q->scheduler;
	if (!e || blk_queue_flag_test(QF_NOMERGES, q) || (b->op_flags & IOF_NOMERGE_FLAGS))
		return MERGE_NONE;
	/* The position test first: it is the cheap one, and most bios fail it. */
	blk_request *last = q->last_merge;
	// For a candidate covering sectors 100 to 107, a bio at 108 fits behind it, and an 8-sector
	// bio at 92 fits in front, as 100 - 8 = 92. Discards pass whatever their position, since their
	// ranges need not adjoin.
	if (last && (req_op(last) == IO_OP_DISCARD || rq_end_sector(last) == b->pos.sector ||
		     last->sector - bio_sectors(b) == b->pos.sector))
		return find_after_candidate(q, req, b, last);
	return find_in_hash(q, req, b);
}

/* The scheduler merge once a candidate was found: true when the bio was merged. */
__noinline bool merge_into(request_queue *q, bio *b, unsigned segs, blk_request **freed,
			   blk_request *rq, int kind)
{
	// This path and the failing ones do not write *freed, so its value means something to the
	// caller only if it was set beforehand.
	if (kind == MERGE_DISCARD)
		return rq_bio_discard_merge(q, rq, b) == MERGE_RESULT_MERGED;
	if (kind != MERGE_BACK && kind != MERGE_FRONT)
		return false;
	bool back = kind == MERGE_BACK;
	// Asked here because the candidate may come from the scheduler's own find_merge, which does
	// not pass through elv_bio_merge_ok().
	if (!iosched_allow_bio_merge(rq, b) ||
	    (back ? rq_bio_back_merge(rq, b, segs) : rq_bio_front_merge(rq, b, segs)) !=
		MERGE_RESULT_MERGED)
		return false;
	/* The grown request may now join its neighbour in the scheduler's order. */
	blk_request *other = back ? iosched_latter_request(q, rq) : iosched_former_request(q, rq);
	*freed = !other ? nullptr
		 : back ? rq_attempt_merge(q, rq, other)
			: rq_attempt_merge(q, other, rq);
	// Reached without a joined neighbour, the request has just grown by the bio, and the scheduler
	// and the hash are told of that.
	if (!*freed)
		iosched_merged_request(q, rq, kind);
	return true;
}

// Must run after the end sector has changed, so that the request is added under its new key.
void rqhash_reposition(request_queue *q, blk_request *rq)
{
	elv_rqhash_del(q, rq);
	elv_rqhash_add(q, rq);
}

// Runs when the last reference to the object goes. The type_put() pairs with the reference taken
// in instance_alloc(). The file table has to live this long because the sysfs attributes are
// embedded in it. Tags and scheduler data are not freed here; instance_drop() does that first.
void instance_release(kobject *obj)
{
	io_scheduler_queue *e = record_of(obj, io_scheduler_queue, object);
	type_put(e->type);
	kfree(e->files);
	kfree(e);
}

} // namespace

/* One file of an "iosched" directory: its entry in the scheduler's table. */
struct iosched_file {
	// Embedded, so that the callbacks can get from the attribute sysfs hands them back to this
	// record and its entry.
	sysfs_attribute attr;
	const io_sched_attribute *entry;
};

namespace
{

ssize_t iosched_file_show(kobject *obj, sysfs_attribute *attr, char *buf)
{
	const iosched_file *f = record_of(attr, iosched_file, attr);
	return elv_attr_show(record_of(obj, io_scheduler_queue, object), f->entry, buf);
}

ssize_t iosched_file_store(kobject *obj, sysfs_attribute *attr, const char *buf, size_t count)
{
	const iosched_file *f = record_of(attr, iosched_file, attr);
	return elv_attr_store(record_of(obj, io_scheduler_queue, object), f->entry, buf, count);
}

constexpr sysfs_show_store_ops iosched_file_ops = {.show = iosched_file_show,
						   .store = iosched_file_store};

constexpr ktype instance_type = {.release = instance_release, .sysfs_ops = &iosched_file_ops};

/*
 * The scheduler's "iosched" directory under its queue's, with one file per
 * entry (stopping at the first file that cannot be made): 0, or the error
 * when the directory itself cannot be made.
 */
int instance_register(request_queue *q, io_scheduler_queue *e, bool uevent)
{
	// Without a registered queue directory there is nowhere to put the files. That counts as
	// success, and the scheduler works without them.
	if (!q->disk || !blk_queue_flag_test(QF_REGISTERED, q) ||
	    !(q->disk->queue_kobj.state & KOBJ_IN_SYSFS))
		return 0;
	unsigned n = 0;
	for (const io_sched_attribute *a = e->type->attrs; a && a->name; a++)
		n++;
	// The table is built once and then belongs to the instance. A type without attributes leaves
	// it null.
	if (!e->files && n) {
		e->files =
		    static_cast<iosched_file *>(kcalloc(n, sizeof(iosched_file), GFP_KERNEL));
		if (!e->files)
			return -ENOMEM;
		for (unsigned i = 0; i < n; i++) {
			e->files[i].attr = {e->type->attrs[i].name, e->type->attrs[i].mode};
			e->files[i].entry = &e->type->attrs[i];
		}
	}
	int err = kobject_add(&e->object, &q->disk->queue_kobj, "iosched");
	if (err)
		return err;
	for (unsigned i = 0; i < n; i++) {
		if (sysfs_create_file_ns(&e->object, &e->files[i].attr, nullptr))
			break;
	}
	if (uevent)
		(void)kobject_uevent(&e->object, KOBJ_ADD);
	return 0;
}

void instance_unregister(io_scheduler_queue *e)
{
	// instance_register() may have succeeded without making a directory, so there may be nothing
	// to remove.
	if (!(e->object.state & KOBJ_IN_SYSFS))
		return;
	(void)kobject_uevent(&e->object, KOBJ_REMOVE);
	kobject_del(&e->object);
}

io_scheduler_queue *instance_alloc(request_queue *q, io_scheduler_type *type)
{
	auto *e = static_cast<io_scheduler_queue *>(
	    __kmalloc_node_noprof(sizeof(io_scheduler_queue), GFP_KERNEL | __GFP_ZERO, q->node));
	if (!e)
		return nullptr;
	(void)try_module_get(type->owner);
	e->type = type;
	// From here the instance is reference-counted and must be freed through kobject_put(), not
	// kfree().
	kobject_init(&e->object, &instance_type);
	mutex_init_generic(&e->attr_lock);
	return e;
}

/* Gives each hardware queue its scheduler tags, or takes them back (none). */
void hw_queues_set_tags(request_queue *q, io_sched_tags *tags)
{
	// A pool with one tag set has a single table in tags->tags, which the hardware queues share.
	// Indexing it by queue would run past the array, as sched_tags_make() sizes it for one entry.
	bool one = q->tag_pool->flags & TPF_ONE_TAG_SET;
	for (u32 i = 0; i < q->hw_queue_count; i++)
		q->hw_queues[i]->scheduler_tags = !tags ? nullptr
						  : one ? tags->tags[0]
							: tags->tags[i];
}

void release_sched_tags(request_queue *q)
{
	// Detaches the tags without freeing them; they still belong to the instance or to the caller's
	// resources. The depths return to those of the pool.
	hw_queues_set_tags(q, nullptr);
	if (q->tag_pool->flags & TPF_ONE_TAG_SET)
		q->sched_shared_tags = nullptr;
	blk_queue_flag_clear(QF_SINGLE_QUEUE_SCHED, q);
	q->nr_requests = q->async_depth = q->tag_pool->depth;
}

/*
 * Scheduler tags for nr requests over hw_count hardware queues (one shared
 * set of 2048 for a pool with one tag set).
 */
io_sched_tags *sched_tags_make(request_queue *q, u32 nr, u32 hw_count, gfp_mask gfp)
{
	blk_mq_tag_pool *pool = q->tag_pool;
	bool one = pool->flags & TPF_ONE_TAG_SET;
	unsigned sets = one ? 1 : hw_count;
	auto *t = static_cast<io_sched_tags *>(
	    kzalloc(sizeof(io_sched_tags) + sets * sizeof(blk_mq_tag_table *), gfp));
	if (!t)
		return nullptr;
	t->nr_hw_queues = sets;
	t->nr_requests = nr;
	// The shared table is made with 2048 entries, while nr_requests keeps the depth asked for;
	// blk_mq_init_sched() narrows the bitmap to that depth.
	u32 depth = one ? 2048 : t->nr_requests;
	for (unsigned i = 0; i < sets; i++) {
		t->tags[i] = blk_mq_tags_alloc_with_requests(pool, i, depth);
		if (!t->tags[i]) {
			// Undoes the tables made so far: a failure at index 2 frees 1 and then 0, and the loop
			// stops when the index tested is 0.
			while (i--)
				blk_mq_tags_free_with_requests(pool, t->tags[i], i);
			kfree(t);
			return nullptr;
		}
	}
	return t;
}

io_sched_tags *sched_tags_alloc_for(request_queue *q, u32 nr)
{
	return sched_tags_make(q, nr, q->hw_queue_count, GFP_KERNEL);
}

/* The depth of new scheduler tags: twice the pool's depth, at most 256. */
u32 sched_tags_depth(const request_queue *q)
{
	// A pool depth of 64 gives 128; from 128 upwards the result stays at 256.
	return 2 * min(q->tag_pool->depth, 128u);
}

void sched_tags_free(request_queue *q, io_sched_tags *t)
{
	if (!t)
		return;
	for (unsigned i = 0; i < t->nr_hw_queues; i++)
		blk_mq_tags_free_with_requests(q->tag_pool, t->tags[i], i);
	kfree(t);
}

void resources_free(request_queue *q, const io_scheduler_type *type, io_sched_resources *res)
{
	sched_tags_free(q, res->tags);
	// Both pointers are cleared after use, so a second call on the same resources frees nothing
	// twice.
	res->tags = nullptr;
	if (res->data && type && type->ops.free_data)
		type->ops.free_data(res->data);
	res->data = nullptr;
}

/* Frees a detached instance with its resources. */
void instance_drop(request_queue *q, io_scheduler_queue *e)
{
	io_sched_resources res = {e->data, e->tags};
	// The resources go first: the put may free the instance and drop its hold on the module whose
	// free_data is needed here.
	resources_free(q, e->type, &res);
	kobject_put(&e->object);
}

/* The switch under the freeze and the elevator lock: 0 or the attach's error. */
int switch_locked(request_queue *q, io_sched_switch *s) REQUIRES(q->elevator_lock)
{
	WARN_ON_ONCE(!q->freeze_count);
	io_scheduler_type *target = nullptr;
	if (strcmp(s->name, "none")) {
		target = s->type;
		if (!target)
			return -EINVAL;
	}
	// The freeze keeps requests out and quiescing stops dispatch, so no one uses the scheduler
	// while it is exchanged. The old one must be detached before the new one is attached, because
	// the attach overwrites q->scheduler and the tags of the hardware queues.
	blk_mq_quiesce_queue(q);
	if (q->scheduler) {
		s->old_e = q->scheduler;
		blk_mq_exit_sched(q, s->old_e);
	}
	int err = 0;
	if (target) {
		err = blk_mq_init_sched(q, target, &s->res);
		if (!err)
			s->new_e = q->scheduler;
	} else {
		release_sched_tags(q);
		q->scheduler = nullptr;
	}
	blk_mq_unquiesce_queue(q);
	// The earlier scheduler is detached by this point, so a failed attach leaves the queue with
	// none.
	if (err)
		pr_warn("elv: switch to \"%s\" failed, falling back to \"none\"\n", s->name);
	return err;
}

/*
 * Publishes a finished switch: the old instance goes; the new one is
 * registered. 0, or the error of the new instance's directory.
 */
int switch_publish(request_queue *q, io_sched_switch *s)
{
	if (s->old_e) {
		// The directory is removed while the instance and its file table still exist; dropping the
		// instance first could free them under sysfs.
		instance_unregister(s->old_e);
		instance_drop(q, s->old_e);
		s->old_e = nullptr;
	}
	// A switch to "none" has no new instance and ends here.
	if (!s->new_e)
		return 0;
	int err = instance_register(q, s->new_e, !s->no_uevent);
	if (!err)
		set_bit(IOS_REGISTERED, &s->new_e->flags);
	return err;
}

/* Takes an attached instance that could not be published off its queue again. */
void switch_take_back(request_queue *q, io_sched_switch *s)
{
	// Publishing comes after the queue was unfrozen, so requests may already be going through the
	// new scheduler. It has to be frozen again before the detach.
	blk_mq_freeze_queue_nomemsave(q);
	mutex_lock(&q->elevator_lock);
	blk_mq_exit_sched(q, s->new_e);
	mutex_unlock(&q->elevator_lock);
	blk_mq_unfreeze_queue_nomemrestore(q);
	instance_drop(q, s->new_e);
	// Tells do_switch() that nothing is attached. The tags and data were moved into the instance
	// at the attach, so its later resources_free() finds them gone.
	s->new_e = nullptr;
}

// Takes a reference on the type and allocates tags and data before the freeze, as an allocation
// that waits for I/O could otherwise wait on this very queue. The exchange then runs frozen and
// under elevator_lock. The sysfs work in switch_publish() follows after both are given up. The
// caller must not hold elevator_lock.
int do_switch(request_queue *q, io_sched_switch *s)
{
	if (strcmp(s->name, "none")) {
		s->type = find_get(s->name);
		if (!s->type)
			return -EINVAL;
		// When the wanted scheduler is already in place no resources are needed, and the
		// comparison under the lock below skips the exchange.
		if (!(q->scheduler && type_named(q->scheduler->type, s->name))) {
			int err = blk_mq_sched_resources_alloc(q, s->type, &s->res);
			if (err) {
				type_put(s->type);
				return err;
			}
		}
	}
	blk_mq_freeze_queue_nomemsave(q);
	blk_mq_cancel_work(q);
	mutex_lock(&q->elevator_lock);
	int err = 0;
	bool same =
	    q->scheduler ? type_named(q->scheduler->type, s->name) : !strcmp(s->name, "none");
	if (!same)
		err = switch_locked(q, s);
	mutex_unlock(&q->elevator_lock);
	blk_mq_unfreeze_queue_nomemrestore(q);
	if (!err) {
		err = switch_publish(q, s);
		if (err)
			switch_take_back(q, s);
	}
	// With no new instance the resources were not handed over and are still owned here: this
	// covers a failed attach. For an unchanged scheduler or "none" they are empty and the call
	// does nothing.
	if (!s->new_e)
		resources_free(q, s->type, &s->res);
	type_put(s->type);
	return err;
}

} // namespace

extern "C" {

int elv_register(io_scheduler_type *t)
{
	if (WARN_ON_ONCE(!t->ops.request_finish))
		return -EINVAL;
	if (WARN_ON_ONCE(!t->ops.requests_insert || !t->ops.request_dispatch))
		return -EINVAL;
	if (t->icq_size) {
		if (WARN_ON_ONCE(t->icq_size < ICQ_MIN_SIZE || t->icq_align < ICQ_MIN_ALIGN))
			return -EINVAL;
		snprintf(t->icq_cache_name, sizeof(t->icq_cache_name), "%s_io_cq", t->name);
		cache_create_args args{};
		args.align = t->icq_align;
		// Made before the list lock is taken, since creating a cache may sleep. A name clash is
		// therefore found afterwards, and that path has to destroy the cache again.
		t->icq_cache = __kmem_cache_create_args(t->icq_cache_name, t->icq_size, &args, 0);
		if (!t->icq_cache)
			return -ENOMEM;
	}
	spin_lock(&elv_list_lock);
	// The new name is compared with the names and the aliases of the registered types.
	if (find_locked(t->name)) {
		spin_unlock(&elv_list_lock);
		if (t->icq_cache) {
			kmem_cache_destroy(t->icq_cache);
			t->icq_cache = nullptr;
		}
		return -EBUSY;
	}
	list_add_tail(&t->link, &elv_list);
	spin_unlock(&elv_list_lock);
	pr_info("io scheduler %s registered\n", t->name);
	return 0;
}

void elv_unregister(io_scheduler_type *t)
{
	spin_lock(&elv_list_lock);
	list_del_init(&t->link);
	spin_unlock(&elv_list_lock);
	if (t->icq_cache) {
		// Waits for RCU callbacks already queued, which may still return objects to the cache.
		// Destroying it earlier would pull it from under them.
		rcu_barrier();
		kmem_cache_destroy(t->icq_cache);
		t->icq_cache = nullptr;
	}
}

blk_request *elv_rb_former_request(request_queue *, blk_request *rq)
{
	// A request outside the sort tree has an empty node and so no neighbour; stepping from such a
	// node would be meaningless.
	rbtree_node *n = RB_EMPTY_NODE(&rq->sort_node) ? nullptr : rb_prev(&rq->sort_node);
	return n ? rb_entry(n, blk_request, sort_node) : nullptr;
}

blk_request *elv_rb_latter_request(request_queue *, blk_request *rq)
{
	rbtree_node *n = RB_EMPTY_NODE(&rq->sort_node) ? nullptr : rb_next(&rq->sort_node);
	return n ? rb_entry(n, blk_request, sort_node) : nullptr;
}

bool iosched_allow_bio_merge(blk_request *rq, bio *b)
{
	request_queue *q = rq->queue;
	io_scheduler_queue *e = q->scheduler;
	// No scheduler, or one without the callback, allows the merge.
	return !e || !e->type->ops.may_merge || e->type->ops.may_merge(q, rq, b);
}

bool elv_bio_merge_ok(blk_request *rq, bio *b)
{
	return rq_accepts_bio(rq, b) && iosched_allow_bio_merge(rq, b);
}

int iosched_find_merge(request_queue *q, blk_request **req, bio *b)
{
	return find_merge(q, req, b);
}

bool blk_mq_sched_try_merge(request_queue *q, bio *b, unsigned segs, blk_request **freed)
{
	blk_request *rq = nullptr;
	int kind = find_merge(q, &rq, b);
	if (kind == MERGE_NONE)
		return false;
	return merge_into(q, b, segs, freed, rq, kind);
}

bool blk_mq_sched_try_insert_merge(request_queue *q, blk_request *rq, list_head *free)
{
	if (blk_queue_flag_test(QF_NOMERGES, q) || !rq_mergeable(rq))
		return false;
	/* The candidate's position is tested here first: most inserted requests do not adjoin it.
	 */
	blk_request *last = q->last_merge;
	// The new request can be appended when the candidate ends where it starts. It is then absorbed
	// and put on the free list for the caller to release.
	if (last && (req_op(last) == IO_OP_DISCARD || rq_end_sector(last) == rq->sector) &&
	    rq_attempt_merge(q, last, rq)) {
		list_add(&rq->link, free);
		return true;
	}
	if (blk_queue_flag_test(QF_NO_EXT_MERGES, q))
		return false;
	bool merged = false;
	for (;;) {
		// Each success may close another gap. A request at 200 joins one covering 100 to 199; the
		// search then looks for a request ending at 100 to absorb that one in turn. Absorbed
		// requests collect on the free list.
		blk_request *before = rqhash_find(q, rq->sector);
		if (!before || !rq_attempt_merge(q, before, rq))
			break;
		list_add(&rq->link, free);
		merged = true;
		rq = before;
	}
	return merged;
}

blk_request *iosched_latter_request(request_queue *q, blk_request *rq)
{
	io_scheduler_queue *e = q->scheduler;
	return e && e->type->ops.request_after ? e->type->ops.request_after(q, rq) : nullptr;
}

blk_request *iosched_former_request(request_queue *q, blk_request *rq)
{
	io_scheduler_queue *e = q->scheduler;
	return e && e->type->ops.request_before ? e->type->ops.request_before(q, rq) : nullptr;
}

void iosched_merged_request(request_queue *q, blk_request *rq, int kind)
{
	io_scheduler_queue *e = q->scheduler;
	if (!e)
		return;
	if (e->type->ops.request_absorbed)
		e->type->ops.request_absorbed(q, rq, kind);
	// A back merge moves the end and so the hash key: 100 + 8 is found under 108, and 8 more
	// sectors make it 116. After a front merge it starts at 92 with 16 sectors and still ends at
	// 108, so its place stays right.
	if (kind == MERGE_BACK)
		rqhash_reposition(q, rq);
	q->last_merge = rq;
}

void iosched_merged_requests(request_queue *q, blk_request *rq, blk_request *next)
{
	io_scheduler_queue *e = q->scheduler;
	if (!e)
		return;
	if (e->type->ops.requests_joined)
		e->type->ops.requests_joined(q, rq, next);
	// The surviving request took over the sectors of the next one, so its end has moved and it
	// must be hashed again.
	rqhash_reposition(q, rq);
	q->last_merge = rq;
}

namespace
{

/* Scheduler tags for hw_count hardware queues and the type's data: 0 or -ENOMEM. */
int resources_make(request_queue *q, io_scheduler_type *type, io_sched_resources *res, u32 hw_count,
		   gfp_mask gfp)
{
	res->data = nullptr;
	res->tags = sched_tags_make(q, sched_tags_depth(q), hw_count, gfp);
	if (!res->tags)
		return -ENOMEM;
	if (type->ops.alloc_data) {
		void *d = type->ops.alloc_data(q);
		// An error from alloc_data is reported as -ENOMEM whatever its code. The tags are freed
		// first, so a failure leaves the caller nothing to release.
		if (is_error_ptr(d)) {
			sched_tags_free(q, res->tags);
			res->tags = nullptr;
			return -ENOMEM;
		}
		res->data = d;
	}
	return 0;
}

} // namespace

int blk_mq_sched_resources_alloc(request_queue *q, io_scheduler_type *type, io_sched_resources *res)
{
	return resources_make(q, type, res, q->hw_queue_count, GFP_KERNEL);
}

void blk_mq_sched_resources_free_pool(xarray *prepared)
{
	unsigned long id;
	void *entry;
	xa_for_each(prepared, id, entry)
	{
		auto *p = static_cast<io_sched_prepared *>(entry);
		// Entries used by elevator_reattach() have had their resources emptied, so this frees just
		// what was not handed over. The type reference is dropped here in both cases.
		resources_free(p->q, p->type, &p->res);
		type_put(p->type);
		kfree(p);
	}
	xa_destroy(prepared);
}

int blk_mq_sched_resources_alloc_pool(blk_mq_tag_pool *pool, xarray *prepared, u32 hw_count)
{
	request_queue *q;
	list_for_each_entry(q, &pool->queues, tag_pool_link)
	{
		// A queue without a scheduler gets no entry, and elevator_reattach() with a null entry
		// simply unfreezes it.
		if (!q->scheduler)
			continue;
		auto *p =
		    static_cast<io_sched_prepared *>(kzalloc(sizeof(io_sched_prepared), GFP_NOIO));
		if (!p)
			goto fail;
		p->q = q;
		p->type = q->scheduler->type;
		if (!try_module_get(p->type->owner)) {
			/* Its module is going: the queue comes back without a scheduler. */
			kfree(p);
			// Skipping is not an error, so the remaining queues are still prepared.
			continue;
		}
		if (resources_make(q, p->type, &p->res, hw_count, GFP_NOIO) ||
		    is_error_ptr(xa_store(prepared, q->id, p, GFP_NOIO))) {
			// This entry is not in the array, so it is undone by hand; the jump then frees the
			// entries stored for earlier queues.
			resources_free(q, p->type, &p->res);
			type_put(p->type);
			kfree(p);
			goto fail;
		}
	}
	return 0;
fail:
	blk_mq_sched_resources_free_pool(prepared);
	return -ENOMEM;
}

void blk_mq_sched_resources_free(request_queue *q, io_sched_resources *res)
{
	resources_free(q, q->scheduler ? q->scheduler->type : nullptr, res);
}

int blk_mq_init_sched(request_queue *q, io_scheduler_type *type, io_sched_resources *res)
{
	io_scheduler_queue *e = instance_alloc(q, type);
	if (!e)
		return -ENOMEM;
	e->tags = res->tags;
	e->data = res->data;
	q->nr_requests = res->tags->nr_requests;
	if (q->tag_pool->flags & TPF_ONE_TAG_SET) {
		q->sched_shared_tags = res->tags->tags[0];
		blk_mq_tag_table *shared = q->sched_shared_tags;
		// The shared table is larger than the depth in use. Its normal tags are cut to nr_requests
		// less the reserved ones: with 256 requests and 1 reserved tag, 255 remain.
		sbitmap_queue_resize(&shared->normal_bits, q->nr_requests - shared->reserved_count);
	}
	hw_queues_set_tags(q, res->tags);
	// Ownership has moved to the instance. Clearing the caller's copy keeps its later
	// resources_free() from freeing the tags and data again.
	res->tags = nullptr;
	res->data = nullptr;
	int err = type->ops.init_queue(q, e);
	if (err) {
		release_sched_tags(q);
		// The instance does not stay, so ownership goes back to the caller, who frees the
		// resources. The put releases the instance alone.
		res->tags = e->tags;
		res->data = e->data;
		kobject_put(&e->object);
		q->scheduler = nullptr;
		return err;
	}
	// Set after init_queue has succeeded, and before the hardware queue callbacks, which may
	// therefore look up the scheduler through the queue.
	q->scheduler = e;
	if (type->ops.init_hw_queue) {
		for (u32 i = 0; i < q->hw_queue_count; i++) {
			err = type->ops.init_hw_queue(q->hw_queues[i], i);
			if (err) {
				// Here the instance is attached and owns its resources, so it is detached and
				// dropped whole and the caller's copy stays empty.
				blk_mq_exit_sched(q, e);
				instance_drop(q, e);
				return err;
			}
		}
	}
	return 0;
}

void blk_mq_exit_sched(request_queue *q, io_scheduler_queue *e)
{
	const io_scheduler_ops &ops = e->type->ops;
	for (u32 i = 0; i < q->hw_queue_count; i++) {
		blk_mq_hw_queue *hctx = q->hw_queues[i];
		// Hardware queues without scheduler data are skipped, which makes this usable after an
		// attach that failed halfway through them.
		if (hctx->scheduler_data && ops.exit_hw_queue) {
			ops.exit_hw_queue(hctx, i);
			hctx->scheduler_data = nullptr;
		}
	}
	mutex_lock(&e->attr_lock);
	// The contexts tied to this queue are cleared before exit_queue takes down the scheduler's own
	// state.
	ioc_clear_queue(q);
	if (ops.exit_queue)
		ops.exit_queue(e);
	mutex_unlock(&e->attr_lock);
	release_sched_tags(q);
	set_bit(IOS_DYING, &e->flags);
	q->scheduler = nullptr;
	// The candidate was left by the old scheduler; kept, it would be offered for merging under the
	// next one.
	q->last_merge = nullptr;
}

void elevator_exit_queue(request_queue *q)
{
	io_scheduler_queue *e = q->scheduler;
	if (!e)
		return;
	// Detach first, then remove the directory, then free: the last step gives up the tags and may
	// free the instance itself.
	blk_mq_exit_sched(q, e);
	instance_unregister(e);
	instance_drop(q, e);
}

int elevator_switch_to(request_queue *q, const char *name, bool no_uevent)
{
	io_sched_switch s = {};
	s.name = name;
	s.no_uevent = no_uevent;
	return do_switch(q, &s);
}

void elevator_set_none(request_queue *q)
{
	int err = elevator_switch_to(q, "none", false);
	if (err < 0)
		pr_warn("%s: set none elevator failed %d\n", "elevator_set_none", err);
}

void elevator_reattach(request_queue *q, io_sched_prepared *p)
{
	WARN_ON_ONCE(!q->freeze_count);
	io_sched_switch s = {};
	int err = 0;
	if (p) {
		s.name = p->type->name;
		s.no_uevent = true;
		s.type = p->type;
		s.res = p->res;
		// The resources now belong to the switch below. Emptying the entry stops
		// blk_mq_sched_resources_free_pool() from freeing them a second time.
		p->res = {};
		// A queue that is dying or no longer registered gets no scheduler; its prepared resources
		// are freed at the end.
		if (blk_queue_dying(q) || !blk_queue_flag_test(QF_REGISTERED, q)) {
			err = -ENODEV;
		} else {
			mutex_lock(&q->elevator_lock);
			err = switch_locked(q, &s);
			mutex_unlock(&q->elevator_lock);
		}
	}
	// The caller's freeze ends here on every path, with or without a prepared scheduler.
	blk_mq_unfreeze_queue_nomemrestore(q);
	if (!p)
		return;
	// Unlike do_switch(), a failure to make the directory is only logged, and the scheduler stays
	// attached.
	if (!err && switch_publish(q, &s))
		pr_warn("%s: the scheduler's settings directory was not made again\n",
			q->disk ? q->disk->disk_name : "queue");
	if (!s.new_e)
		resources_free(q, s.type, &s.res);
}

void elevator_set_default(request_queue *q)
{
	blk_queue_flag_clear(QF_NO_SCHED_SWITCH, q);
	if (q->tag_pool->flags & TPF_NO_DEFAULT_SCHED)
		return;
	io_scheduler_type *t = find_get("mq-deadline");
	if (!t)
		return;
	// Other queues, with several hardware queues and separate tag sets, stay without a scheduler.
	// The reference held across the switch keeps the name valid for it and for the warning.
	if (q->hw_queue_count == 1 || (q->tag_pool->flags & TPF_ONE_TAG_SET)) {
		int err = elevator_switch_to(q, t->name, true);
		if (err < 0)
			pr_warn(
			    "\"%s\" elevator initialization, failed %d, falling back to \"none\"\n",
			    t->name, err);
	}
	type_put(t);
}

io_sched_tags *elevator_sched_tags_alloc(request_queue *q, u32 nr)
{
	return sched_tags_alloc_for(q, nr);
}

void elevator_sched_tags_free(request_queue *q, io_sched_tags *tags)
{
	sched_tags_free(q, tags);
}

// The queue must have a scheduler. Its hardware queues are pointed at the new tags before the old
// set is returned, which the caller then owns.
io_sched_tags *elevator_sched_tags_swap(request_queue *q, io_sched_tags *tags)
{
	io_scheduler_queue *e = q->scheduler;
	io_sched_tags *old = e->tags;
	e->tags = tags;
	hw_queues_set_tags(q, tags);
	return old;
}

long elv_iosched_show(request_queue *q, char *page)
{
	size_t len = 0;
	mutex_lock(&q->elevator_lock);
	io_scheduler_type *cur = q->scheduler ? q->scheduler->type : nullptr;
	// The current choice is in brackets: "none [mq-deadline] " with that scheduler attached,
	// "[none] mq-deadline " without one.
	len += size_t(snprintf(page + len, PAGE_SIZE - len, cur ? "none " : "[none] "));
	spin_lock(&elv_list_lock);
	io_scheduler_type *t;
	list_for_each_entry(t, &elv_list, link)
	{
		len += size_t(
		    snprintf(page + len, PAGE_SIZE - len, t == cur ? "[%s] " : "%s ", t->name));
	}
	spin_unlock(&elv_list_lock);
	len += size_t(snprintf(page + len, PAGE_SIZE - len, "\n"));
	mutex_unlock(&q->elevator_lock);
	return long(len);
}

long elv_iosched_store(request_queue *q, const char *page, size_t count)
{
	if (!blk_queue_flag_test(QF_REGISTERED, q))
		return -ENOENT;
	// Holds 15 characters and the terminator; longer input is cut. strim() then removes the
	// newline that a shell write leaves at the end.
	char name[16];
	(void)sized_strscpy(name, page, sizeof(name));
	char *n = strim(name);
	io_scheduler_type *t = find_get(n);
	// An unknown name gets one try at loading a module called after it, for example
	// "kyber-iosched". This runs before the locks below are taken. The reference found keeps the
	// type registered until the switch is done.
	if (!t && strcmp(n, "none")) {
		(void)__request_module(false, "%s-iosched", n);
		t = find_get(n);
	}
	rwsem *update = &q->tag_pool->update_nr_hwq_lock;
	long ret;
	// Trying instead of waiting: while the number of hardware queues is being changed, the writer
	// gets -EBUSY.
	if (!down_read_trylock(update)) {
		ret = -EBUSY;
	} else {
		// The flag serves as a try-lock between writers, so of two switches at once the second
		// gets -EBUSY. Whoever sets it here clears it again.
		if (test_and_set_bit(QF_NO_SCHED_SWITCH, &q->flags)) {
			ret = -EBUSY;
		} else {
			int err = elevator_switch_to(q, n, false);
			// Returning the full count tells the writer that its input was consumed.
			ret = err ? err : long(count);
			blk_queue_flag_clear(QF_NO_SCHED_SWITCH, q);
		}
		up_read(update);
	}
	type_put(t);
	return ret;
}

long elv_attr_show(io_scheduler_queue *e, const io_sched_attribute *attr, char *page)
{
	// An entry without a show function gives -EIO. The function itself runs with attr_lock held
	// and must not take it again.
	if (!attr->show)
		return -EIO;
	mutex_lock(&e->attr_lock);
	long ret = test_bit(IOS_DYING, &e->flags) ? -ENODEV : attr->show(e, page);
	mutex_unlock(&e->attr_lock);
	return ret;
}

long elv_attr_store(io_scheduler_queue *e, const io_sched_attribute *attr, const char *page,
		    size_t count)
{
	if (!attr->store)
		return -EIO;
	mutex_lock(&e->attr_lock);
	long ret = test_bit(IOS_DYING, &e->flags) ? -ENODEV : attr->store(e, page, count);
	mutex_unlock(&e->attr_lock);
	return ret;
}

// The value of the option is not looked at; a warning is all that comes of it.
int elevator_boot_option(char *)
{
	pr_warn("Kernel parameter elevator= does not have any effect anymore.\n"
		"Please use sysfs to set IO scheduler for individual devices.\n");
	return 1;
}

} // extern "C"
