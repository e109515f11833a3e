/*
 * Keys: the registered types, serial numbers, owners' quotas, the life of
 * a key (allocation, instantiation, update, revocation, invalidation,
 * expiry, release) and the collector that reaps unreferenced keys and
 * unlinks dead ones. One sleeping lock serialises changes to keys and
 * keyrings; the serial list and the owner list sit under a spin lock so
 * that the last reference can be dropped from any context.
 */
#include <norva/cred.h>
#include <norva/err.h>
#include <norva/init.h>
#include <norva/sysctl.h>
#include <norva/errno.h>
#include <norva/key.h>
#include <norva/mm_helpers.h>
#include <norva/mutex.h>
#include <norva/printk.h>
#include <norva/random.h>
#include <norva/rwsem.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/spinlock.h>
#include <norva/string.h>
#include <norva/timekeeping.h>
#include <norva/wait.h>
#include <norva/workqueue.h>

#include "internal.h"

extern "C" {
// Owners with uid 0 are held to the root pair and other owners to the first pair. The values can
// change at run time through the settings below, so a charge looks them up afresh and a lowered
// limit affects new charges, not ones already made.
int key_quota_maxkeys = 200, key_quota_maxbytes = 20000;
int key_quota_root_maxkeys = 1000000, key_quota_root_maxbytes = 25000000;
// Seconds for which links to an expired key are kept before they count as dead. With 300, a key
// that expired at 1000 is unlinked from 1300 on, unless its type is reaped instantly.
int key_gc_delay = 300;
}

// Taken after a keyring's link locks and before the key's own semaphore; the instantiation paths
// below keep that order, and a new path must do the same to avoid deadlock.
DEFINE_MUTEX(key_construction_mutex);

namespace
{

kmem_cache *key_jar;
// Guards the serial tree and also key_next_id. It is taken with interrupts off because a key can
// be looked up or collected while other contexts run.
DEFINE_SPINLOCK(key_serial_lock);
rbtree_root key_serial_tree = RB_ROOT;
// Guards the owner list and the qnkeys and qnbytes totals of each record, so a limit check and its
// charge form one step.
DEFINE_SPINLOCK(key_owner_lock);
LIST_HEAD(key_owner_list);
DEFINE_RWSEM(key_types_sem);
LIST_HEAD(key_types_list);

// The static record of uid 0. It does not come from kzalloc, so key_owner_put never unlinks or
// frees it, whatever its count does.
key_owner_quota root_key_user = {
    .link = LIST_HEAD_INIT(root_key_user.link),
    .usage = ATOMIC_INIT(3),
    .nkeys = ATOMIC_INIT(2),
    .nikeys = ATOMIC_INIT(2),
    .uid = kuid_t{0},
    .qnkeys = 0,
    .qnbytes = 0,
    .cons_lock = MUTEX_INIT(root_key_user.cons_lock),
};

key_domain_tag default_domain_tag = {.id = 0, .usage = ATOMIC_INIT(1), .removed = false};
// Starts at 1 because an id of 0 means that none has been assigned yet.
u64 key_next_id = 1;

/* The collector's state. */
work_item key_gc_work;
delayed_work_item key_gc_timer;
// The time the timer is armed for, or KEY_EXPIRY_NEVER when it is idle. key_schedule_gc only ever
// moves it earlier.
s64 key_gc_next_run = KEY_EXPIRY_NEVER;
unsigned long key_gc_flags;
// Bit numbers in key_gc_flags. The first two are requests which a pass clears as it starts;
// KEY_GC_REAPING_TYPE stays set until the type's keys are dealt with, and unregister_key_type
// sleeps on it.
constexpr int KEY_GC_KEY_EXPIRED = 0, KEY_GC_REAP_TYPE = 1, KEY_GC_REAPING_TYPE = 2;
key_type *key_gc_dead_type;

unsigned key_limit_keys(kuid_t uid)
{
	// The settings are kept between 1 and 0x7fffffff, so the conversion to unsigned does not
	// change the value.
	return unsigned(uid.val == 0 ? key_quota_root_maxkeys : key_quota_maxkeys);
}
unsigned key_limit_bytes(kuid_t uid)
{
	return unsigned(uid.val == 0 ? key_quota_root_maxbytes : key_quota_maxbytes);
}

int key_setting_zero = 0, key_setting_one = 1, key_setting_max = 0x7fffffff;

#define KEY_SETTING(name, var, low)                                                                \
	{                                                                                          \
		.procname = name, .data = &(var), .maxlen = sizeof(int), .mode = 0644,             \
		.proc_handler = proc_dointvec_minmax, .poll_record = nullptr, .range_min = &(low), \
		.range_max = &key_setting_max                                                      \
	}

const sysctl_table_entry key_sysctls[] = {
    KEY_SETTING("maxkeys", key_quota_maxkeys, key_setting_one),
    KEY_SETTING("maxbytes", key_quota_maxbytes, key_setting_one),
    KEY_SETTING("root_maxkeys", key_quota_root_maxkeys, key_setting_one),
    KEY_SETTING("root_maxbytes", key_quota_root_maxbytes, key_setting_one),
    KEY_SETTING("gc_delay", key_gc_delay, key_setting_zero),
};

// The count of 5 given to the registration must match the entries of key_sysctls.
int key_sysctls_init(void)
{
	(void)register_sysctl_sz("kernel/keys", key_sysctls, 5);
	return 0;
}
early_initcall(key_sysctls_init);

// Finds the owner's record or creates it, returning it with a reference, or null when memory runs
// out. The allocation may sleep, so the lock is dropped for it and the list is searched again
// afterwards; if another task added the same uid meanwhile, that record is used and the fresh one
// freed.
key_owner_quota *key_owner_get(kuid_t uid)
{
	key_owner_quota *fresh = nullptr;
	for (;;) {
		unsigned long flags;
		spin_lock_irqsave(&key_owner_lock, flags);
		list_head *pos;
		list_head *before = &key_owner_list;
		list_for_each(pos, &key_owner_list)
		{
			key_owner_quota *u = list_entry(pos, key_owner_quota, link);
			if (u->uid.val == uid.val) {
				atomic_inc(&u->usage);
				spin_unlock_irqrestore(&key_owner_lock, flags);
				kfree(fresh);
				return u;
			}
			// The list is kept in ascending uid order. With 0, 1000 and 2000 present, uid 1500
			// stops at 2000 and goes just before it; when no larger uid exists, before stays the
			// list head and the record goes to the end.
			if (u->uid.val > uid.val) {
				before = pos;
				break;
			}
		}
		if (fresh) {
			list_add_tail(&fresh->link, before);
			spin_unlock_irqrestore(&key_owner_lock, flags);
			return fresh;
		}
		spin_unlock_irqrestore(&key_owner_lock, flags);
		fresh = static_cast<key_owner_quota *>(kzalloc(sizeof(*fresh), GFP_KERNEL));
		if (!fresh)
			return nullptr;
		atomic_set(&fresh->usage, 1);
		fresh->uid = uid;
		mutex_init_generic(&fresh->cons_lock);
	}
}

void key_owner_put(key_owner_quota *u)
{
	unsigned long flags;
	spin_lock_irqsave(&key_owner_lock, flags);
	// The count drops under the list lock, so key_owner_get cannot find a record between its last
	// put and its removal. The decrement comes first in the test so that it also happens for the
	// root record.
	bool last = atomic_dec_and_test(&u->usage) && u != &root_key_user;
	if (last)
		list_del(&u->link);
	spin_unlock_irqrestore(&key_owner_lock, flags);
	if (last)
		kfree(u);
}

kernel_key *serial_key(const rbtree_node *n)
{
	return rb_entry(const_cast<rbtree_node *>(n), kernel_key, serial_node);
}

/* Draws a serial of 3 or more and inserts the key in serial order. */
void key_alloc_serial(kernel_key *key)
{
	s32 serial;
	do {
		u32 r;
		get_random_bytes(&r, sizeof(r));
		// The shift is signed: a draw with the top bit set gives a negative number and is
		// repeated, as are 0, 1 and 2. A draw of 0x10 gives 8, and the largest possible draw is
		// 0x3fffffff.
		serial = s32(r) >> 1;
	} while (serial < 3);
	unsigned long flags;
	spin_lock_irqsave(&key_serial_lock, flags);
	rbtree_node *parent = nullptr, **link = &key_serial_tree.node;
	while (*link) {
		parent = *link;
		kernel_key *k = serial_key(parent);
		if (serial < k->serial) {
			link = &parent->left;
		} else if (serial > k->serial) {
			link = &parent->right;
		} else {
			/* Taken: walk on in order to the first gap, wrapping to 3 past the largest.
			 */
			for (;;) {
				// With serials 5, 6 and 8 in the tree and 5 drawn, 6 is tried and found taken,
				// then 7 is compared with 8 and is free. The successor of parent is the only key
				// that can hold the next number, so no fresh search is needed for each step.
				if (serial == 0x7fffffff) {
					serial = 3;
				} else {
					serial++;
				}
				rbtree_node *n =
				    serial == 3 ? rb_first(&key_serial_tree) : rb_next(parent);
				if (!n || serial_key(n)->serial != serial)
					break;
				parent = n;
			}
			/* Descend again for the place of the free number. */
			parent = nullptr;
			// The gap may belong in a different subtree from where the walk ended, so the link
			// position is found again from the root; the lock is still held, so the number stays
			// free.
			link = &key_serial_tree.node;
		}
	}
	key->serial = serial;
	rb_link_node(&key->serial_node, parent, link);
	rb_insert_color(&key->serial_node, &key_serial_tree);
	spin_unlock_irqrestore(&key_serial_lock, flags);
}

void key_gc_timer_fired(work_item *)
{
	// The timer is idle again. Without this reset, key_schedule_gc would take later deadlines as
	// already covered and would not arm it.
	key_gc_next_run = KEY_EXPIRY_NEVER;
	key_schedule_gc_links();
}

void key_free(kernel_key *key)
{
	// State 1 means a payload was set up. State 0 never had one and a negative state holds an
	// error number, so the type has nothing to destroy in either case.
	if (key->state == 1 && key->index_key.type->destroy)
		key->index_key.type->destroy(key);
	key_owner_quota *u = key->user;
	atomic_dec(&u->nkeys);
	// Both positive and negative instantiation counted the key in nikeys, so any nonzero state
	// gives it back.
	if (key->state != 0)
		atomic_dec(&u->nikeys);
	key_owner_put(u);
	// A tag lives until its last key is gone, even after key_domain_tag_remove. The default tag is
	// static and is left out.
	if (key->index_key.domain_tag && key->index_key.domain_tag != &default_domain_tag &&
	    atomic_dec_and_test(&key->index_key.domain_tag->usage))
		kfree(key->index_key.domain_tag);
	kfree(key->index_key.description);
	memset(key, 0, sizeof(*key));
	kmem_cache_free(key_jar, key);
}

} // namespace

/* An identifier, assigned once on first use: tasks may race to be first. */
u64 key_assign_id(u64 *id)
{
	unsigned long flags;
	spin_lock_irqsave(&key_serial_lock, flags);
	// Tested again under the lock: a task that lost the race sees the winner's number and returns
	// that instead of drawing another.
	if (!*id)
		*id = key_next_id++;
	u64 v = *id;
	spin_unlock_irqrestore(&key_serial_lock, flags);
	return v;
}

bool key_link_is_dead(const kernel_key *k, s64 limit)
{
	if (key_test_flag(k, KEY_FLAG_DEAD) || key_test_flag(k, KEY_FLAG_INVALIDATED))
		return true;
	if (k->index_key.domain_tag && k->index_key.domain_tag->removed)
		return true;
	// With expiry 1000 and a delay of 300, a limit of 1200 leaves the link alone and a limit of
	// 1300 makes it dead. key_validate refuses the key from 1000 on, so in between the link exists
	// but the key cannot be used.
	if (k->expiry != KEY_EXPIRY_NEVER) {
		s64 reap = k->expiry;
		if (!(k->index_key.type->flags & KEY_TYPE_INSTANT_REAP))
			reap += s64(key_gc_delay);
		if (reap <= limit)
			return true;
	}
	return false;
}

namespace
{

/*
 * The first key above serial that still has users, with a new reference,
 * so that the collector can sleep on it with the serial lock dropped.
 */
kernel_key *key_gc_next(s32 serial)
{
	unsigned long flags;
	spin_lock_irqsave(&key_serial_lock, flags);
	// Descends for the smallest serial above the given one: each larger node is remembered and its
	// left side tried for a closer one. With 3, 7 and 9 in the tree, 7 yields 9, and 9 yields
	// none.
	rbtree_node *n = key_serial_tree.node, *best = nullptr;
	while (n) {
		if (serial_key(n)->serial > serial) {
			best = n;
			n = n->left;
		} else {
			n = n->right;
		}
	}
	kernel_key *k = nullptr;
	// A key whose count has reached zero may still be in the tree; it must not be revived, so the
	// walk passes on to the next one.
	for (; best; best = rb_next(best))
		if (atomic_inc_not_zero(&serial_key(best)->usage)) {
			k = serial_key(best);
			break;
		}
	spin_unlock_irqrestore(&key_serial_lock, flags);
	return k;
}

/* One pass of the collector. */
void key_garbage_collector(work_item *)
{
	s64 limit = ktime_get_real_seconds();
	s64 new_timer = KEY_EXPIRY_NEVER;
	LIST_HEAD(graveyard);
	bool scan_links = false, reap_type = false;
	// Each request bit is fetched and cleared in one atomic step before the work starts. A request
	// made later sets the bit again and queues another pass, so it is not lost.
	if (__atomic_fetch_and(&key_gc_flags, ~(1ul << KEY_GC_KEY_EXPIRED), __ATOMIC_SEQ_CST) &
	    (1ul << KEY_GC_KEY_EXPIRED))
		scan_links = true;
	if (__atomic_fetch_and(&key_gc_flags, ~(1ul << KEY_GC_REAP_TYPE), __ATOMIC_SEQ_CST) &
	    (1ul << KEY_GC_REAP_TYPE))
		reap_type = true;
	key_type *dead = key_gc_dead_type;

	/* Unreferenced keys go to the graveyard. */
	unsigned long flags;
	spin_lock_irqsave(&key_serial_lock, flags);
	rbtree_node *node, *next;
	for (node = rb_first(&key_serial_tree); node; node = next) {
		// Read before rb_erase, which would leave the node unusable for stepping on.
		next = rb_next(node);
		kernel_key *k = serial_key(node);
		// The flag is tested, not the usage count: after the count reaches zero, key_put_last
		// still reads the key to return its quota, and clears the flag only when it has finished.
		if (!key_test_flag(k, KEY_FLAG_USER_ALIVE)) {
			rb_erase(node, &key_serial_tree);
			list_add_tail(&k->serial_link, &graveyard);
		}
	}

	/* The walks below hold the serial lock too, so that no insertion reshapes the tree
	 * under them. Keys of a type being removed lose their type and permissions. */
	for (node = rb_first(&key_serial_tree); node; node = rb_next(node)) {
		kernel_key *k = serial_key(node);
		// With the dead flag set, key_link_is_dead reports links to these keys at once, and a
		// permission word of 0 grants nothing to later callers.
		if (reap_type && dead && k->index_key.type == dead) {
			k->flags |= 1ul << KEY_FLAG_DEAD;
			k->perm = 0;
		}
		if (k->expiry != KEY_EXPIRY_NEVER) {
			s64 reap = k->expiry;
			if (!(k->index_key.type->flags & KEY_TYPE_INSTANT_REAP))
				reap += s64(key_gc_delay);
			// new_timer keeps the earliest expiry still pending, without the delay, which is added
			// when the timer is set. With a limit of 1100 and a delay of 300, keys expiring at
			// 1000 and 1500 give new_timer 1000 and the next run at 1300.
			if (reap > limit && k->expiry < new_timer)
				new_timer = k->expiry;
		}
	}
	spin_unlock_irqrestore(&key_serial_lock, flags);

	/*
	 * Restrictions naming the dead type are dropped and links to dead keys
	 * removed (which may leave more keys unreferenced); these take the
	 * keyrings' semaphores, so each key is held with the serial lock dropped.
	 */
	if (scan_links || reap_type) {
		// Serials begin at 3, so starting above 0 covers the whole tree.
		for (kernel_key *k = key_gc_next(0); k;) {
			if (k->index_key.type == &key_type_keyring) {
				if (reap_type && dead && k->restrict_link)
					keyring_restriction_drop_type(k, dead);
				keyring_collect_dead(k, limit);
			}
			// The next key is found while k is still held, since its serial is needed for the step
			// and key_put may drop the last reference.
			kernel_key *after = key_gc_next(k->serial);
			key_put(k);
			k = after;
		}
	}
	// Keys that remain referenced outlive the type, so each has its payload destroyed by that type
	// and is then moved to key_type_dead. This follows the scan of the keyrings and must end
	// before the waiting unregister_key_type returns.
	if (reap_type && dead) {
		for (kernel_key *k = key_gc_next(0); k;) {
			if (k->index_key.type == dead) {
				down_write(&k->sem);
				// The write semaphore keeps holders of the key's semaphore from seeing the payload
				// half torn down.
				if (k->state == 1 && dead->destroy)
					dead->destroy(k);
				k->index_key.type = &key_type_dead;
				memset(k->payload, 0xbd, sizeof(k->payload));
				up_write(&k->sem);
			}
			kernel_key *after = key_gc_next(k->serial);
			key_put(k);
			k = after;
		}
	}

	if (new_timer != KEY_EXPIRY_NEVER)
		key_schedule_gc(new_timer + key_gc_delay);
	// Remembered now because the loop below empties the list. The keys are already out of the
	// tree, and the grace period lets RCU readers that still hold pointers to them finish; it
	// sleeps, so no lock is held here.
	bool again = !list_empty(&graveyard);
	if (again)
		synchronize_rcu();
	while (!list_empty(&graveyard)) {
		kernel_key *k = list_entry(graveyard.next, kernel_key, serial_link);
		list_del(&k->serial_link);
		key_free(k);
	}
	// The waiter is released only after the graveyard has been freed: key_free may call the dying
	// type's destroy, so the type must stay in place until then.
	if (reap_type && dead) {
		__atomic_fetch_and(&key_gc_flags, ~(1ul << KEY_GC_REAPING_TYPE), __ATOMIC_SEQ_CST);
		wake_up_bit(&key_gc_flags, KEY_GC_REAPING_TYPE);
	}
	/* Freed keys may have held the last links to others. */
	if (again)
		schedule_work(&key_gc_work);
}

void key_clear_construct_bit(kernel_key *key)
{
	if (key_test_flag(key, KEY_FLAG_USER_CONSTRUCT)) {
		// The bit is cleared before the wake-up, so that a woken waiter does not find it still set
		// and go back to sleep.
		key->flags &= ~(1ul << KEY_FLAG_USER_CONSTRUCT);
		wake_up_bit(&key->flags, KEY_FLAG_USER_CONSTRUCT);
	}
}

/* The expiry rule of an instantiation with a prep expiry. */
void key_apply_expiry(kernel_key *key, s64 expiry)
{
	// The collector is asked for at the moment the links become dead by the rule of
	// key_link_is_dead. For expiry 1000 and a delay of 300 that is 1300, or 1000 for a type reaped
	// instantly.
	key->expiry = expiry;
	if (expiry != KEY_EXPIRY_NEVER)
		key_schedule_gc(expiry + ((key->index_key.type->flags & KEY_TYPE_INSTANT_REAP)
					      ? 0
					      : key_gc_delay));
}

/* With a keyring, its slot was prepared by key_link_begin (edit). */
int key_instantiate_held(kernel_key *key, key_prep_payload *prep, kernel_key *keyring,
			 assoc_array_edit_script **edit, kernel_key *authkey)
{
	// A key is instantiated once: a second attempt, even on a negative key, gets -EBUSY and
	// changes nothing.
	if (key->state != 0)
		return -EBUSY;
	// The type's step runs first because it can fail, for instance on quota; the key then stays in
	// state 0, unlinked, and the caller discards the edit.
	int ret = key->index_key.type->instantiate(key, prep);
	if (ret)
		return ret;
	atomic_inc(&key->user->nikeys);
	// Set before the construct bit is cleared, so that tasks woken by the bit find the outcome in
	// state.
	key->state = 1;
	key_clear_construct_bit(key);
	if (keyring) {
		// A key linked at instantiation into a keyring marked KEEP takes over that mark.
		if (key_test_flag(keyring, KEY_FLAG_KEEP))
			key->flags |= 1ul << KEY_FLAG_KEEP;
		key_link_commit(keyring, key, edit);
	}
	// The authorisation is spent once the key is built: after this key_validate refuses it with
	// -ENOKEY.
	if (authkey)
		key_invalidate(authkey);
	if (prep->expiry != KEY_EXPIRY_NEVER)
		key_apply_expiry(key, prep->expiry);
	return 0;
}

/*
 * Instantiation under the construction mutex and the key's semaphore; links
 * into keyring, whose slot the caller prepared (edit), when given.
 */
int key_instantiate_locked(kernel_key *key, key_prep_payload *prep, kernel_key *keyring,
			   assoc_array_edit_script **edit, kernel_key *authkey)
{
	mutex_lock(&key_construction_mutex);
	down_write(&key->sem);
	int ret = key_instantiate_held(key, prep, keyring, edit, authkey);
	up_write(&key->sem);
	mutex_unlock(&key_construction_mutex);
	return ret;
}

} // namespace

extern "C" {

void key_schedule_gc(s64 at)
{
	s64 now = ktime_get_real_seconds();
	// A deadline already reached queues the work directly. While a type is being reaped any
	// request does so too, instead of waiting for the timer.
	if (at <= now || (key_gc_flags & (1ul << KEY_GC_REAPING_TYPE))) {
		schedule_work(&key_gc_work);
		return;
	}
	// One timer serves all keys, so only an earlier deadline rearms it. Later ones are picked up
	// by the next pass, which computes the earliest expiry still pending.
	if (at < key_gc_next_run) {
		key_gc_next_run = at;
		(void)mod_delayed_work_on(WORK_CPU_UNBOUND, system_percpu_wq, &key_gc_timer,
					  __msecs_to_jiffies(u32((at - now) * 1000)));
	}
}

void key_schedule_gc_links(void)
{
	// The bit goes in before the work is queued, so the pass it starts sees it. Without the bit a
	// pass frees unreferenced keys but does not scan the keyrings for dead links.
	__atomic_fetch_or(&key_gc_flags, 1ul << KEY_GC_KEY_EXPIRED, __ATOMIC_SEQ_CST);
	schedule_work(&key_gc_work);
}

void key_caches_boot_init(void)
{
	cache_create_args args{};
	args.align = 8;
	// SLABF_PANIC stops the boot if the cache cannot be made, so key_jar is used elsewhere without
	// a null test.
	key_jar = __kmem_cache_create_args("key_jar", sizeof(kernel_key), &args, SLABF_PANIC);
	work_init(&key_gc_work, key_garbage_collector);
	delayed_work_init(&key_gc_timer, key_gc_timer_fired);
	list_add_tail(&key_type_keyring.link, &key_types_list);
	list_add_tail(&key_type_dead.link, &key_types_list);
	list_add_tail(&key_type_user.link, &key_types_list);
	list_add_tail(&key_type_logon.link, &key_types_list);
	list_add_tail(&key_type_request_key_auth.link, &key_types_list);
	// Listed here so that key_owner_get finds this record for uid 0 and does not allocate a second
	// one.
	list_add_tail(&root_key_user.link, &key_owner_list);
}

int register_key_type(key_type *type)
{
	// Held for writing across both the name check and the insertion, so two tasks cannot register
	// the same name; the second gets -EEXIST.
	down_write(&key_types_sem);
	list_head *pos;
	list_for_each(pos, &key_types_list)
	{
		if (!KLIBC(strcmp)(list_entry(pos, key_type, link)->name, type->name)) {
			up_write(&key_types_sem);
			return -EEXIST;
		}
	}
	list_add(&type->link, &key_types_list);
	up_write(&key_types_sem);
	pr_notice("Key type %s registered\n", type->name);
	return 0;
}

void unregister_key_type(key_type *type) NO_THREAD_SAFETY_ANALYSIS
{
	// The write lock waits for users of key_type_find to release the list, and once the type is
	// unlinked no new user can find it.
	down_write(&key_types_sem);
	list_del_init(&type->link);
	// Readers may look up other types while the collector works, but another registration or
	// removal must wait, which keeps key_gc_dead_type to one type at a time.
	downgrade_write(&key_types_sem);
	// Stored before the request bits are set, because the collector reads it after seeing them.
	key_gc_dead_type = type;
	__atomic_fetch_or(&key_gc_flags, (1ul << KEY_GC_REAPING_TYPE) | (1ul << KEY_GC_REAP_TYPE),
			  __ATOMIC_SEQ_CST);
	schedule_work(&key_gc_work);
	// The bit is tested again after each wake-up, since waking alone does not prove that the
	// reaping is complete.
	while (key_gc_flags & (1ul << KEY_GC_REAPING_TYPE))
		(void)out_of_line_wait_on_bit(&key_gc_flags, KEY_GC_REAPING_TYPE, bit_wait,
					      TASK_UNINTERRUPTIBLE);
	key_gc_dead_type = nullptr;
	up_read(&key_types_sem);
	pr_notice("Key type %s unregistered\n", type->name);
}

/* Returns with the type list held for reading; key_type_release drops it. */
key_type *key_type_find(const char *name) NO_THREAD_SAFETY_ANALYSIS
{
	down_read(&key_types_sem);
	list_head *pos;
	list_for_each(pos, &key_types_list)
	{
		key_type *t = list_entry(pos, key_type, link);
		if (t->name[0] != name[0])
			continue;
		/* Type names are short: compared here rather than by a call of strcmp. */
		const char *a = t->name, *b = name;
		// Stops at the first difference or at the end of t->name. For "user" against "users" it
		// stops with a NUL against an 's', which differ; only two NULs together mean equal names.
		while (*a && *a == *b)
			a++, b++;
		if (*a == *b)
			return t;
	}
	up_read(&key_types_sem);
	return error_ptr<key_type>(-ENOKEY);
}

void key_type_release(key_type *) NO_THREAD_SAFETY_ANALYSIS
{
	up_read(&key_types_sem);
}

kernel_key *key_allocate(key_type *type, const char *description, kuid_t uid, kgid_t gid,
			 const cred *, u32 perm, unsigned options, key_restriction *restrict_link)
{
	if (!description || !*description)
		return error_ptr<kernel_key>(-EINVAL);
	if (type->check_description) {
		int ret = type->check_description(description);
		if (ret < 0)
			return error_ptr<kernel_key>(ret);
	}
	size_t desclen = KLIBC(strlen)(description);
	if (desclen > 4095)
		return error_ptr<kernel_key>(-EINVAL);
	// The charge covers the type's default payload, the description and its NUL. A default of 32
	// and the description "abc" give 36 bytes.
	size_t quotalen = type->def_datalen + desclen + 1;
	key_owner_quota *u = key_owner_get(uid);
	if (!u)
		return error_ptr<kernel_key>(-ENOMEM);
	bool charge = !(options & KEY_ALLOC_NOT_IN_QUOTA);
	if (charge) {
		unsigned long flags;
		spin_lock_irqsave(&key_owner_lock, flags);
		unsigned maxkeys = key_limit_keys(uid), maxbytes = key_limit_bytes(uid);
		unsigned sum = u->qnbytes + unsigned(quotalen);
		// With a limit of 200 keys, an owner holding 199 may add one and an owner holding 200 may
		// not. The last comparison catches a byte total that wrapped round.
		// KEY_ALLOC_QUOTA_OVERRUN ignores the result but is still charged.
		bool over = unsigned(u->qnkeys) + 1 > maxkeys || sum > maxbytes || sum < u->qnbytes;
		if (over && !(options & KEY_ALLOC_QUOTA_OVERRUN)) {
			spin_unlock_irqrestore(&key_owner_lock, flags);
			key_owner_put(u);
			return error_ptr<kernel_key>(-EDQUOT);
		}
		u->qnkeys++;
		u->qnbytes = sum;
		spin_unlock_irqrestore(&key_owner_lock, flags);
	}
	kernel_key *key = static_cast<kernel_key *>(kmem_cache_zalloc(key_jar, GFP_KERNEL));
	char *desc = key ? kstrdup(description, GFP_KERNEL) : nullptr;
	// The charge was made before the allocation, so a failure here has to give back both the key
	// and the bytes, then the owner reference.
	if (!desc) {
		if (key)
			kmem_cache_free(key_jar, key);
		if (charge) {
			unsigned long flags;
			spin_lock_irqsave(&key_owner_lock, flags);
			u->qnkeys--;
			u->qnbytes -= unsigned(quotalen);
			spin_unlock_irqrestore(&key_owner_lock, flags);
		}
		key_owner_put(u);
		return error_ptr<kernel_key>(-ENOMEM);
	}
	atomic_set(&key->usage, 1);
	__init_rwsem(&key->sem, "&key->sem", nullptr);
	key->index_key.type = type;
	key->index_key.description = desc;
	// The reference from key_owner_get passes to the key and is dropped in key_free or when the
	// owner changes.
	key->user = u;
	key->quotalen = u32(quotalen);
	key->datalen = u32(type->def_datalen);
	key->uid = uid;
	key->gid = gid;
	key->perm = perm;
	key->expiry = KEY_EXPIRY_NEVER;
	key->last_used_at = ktime_get_real_seconds();
	key->restrict_link = restrict_link;
	key->flags = 1ul << KEY_FLAG_USER_ALIVE;
	if (charge)
		key->flags |= 1ul << KEY_FLAG_IN_QUOTA;
	if (options & KEY_ALLOC_BUILT_IN)
		key->flags |= 1ul << KEY_FLAG_BUILTIN;
	if (options & KEY_ALLOC_UID_KEYRING)
		key->flags |= 1ul << KEY_FLAG_UID_KEYRING;
	if (options & KEY_ALLOC_SET_KEEP)
		key->flags |= 1ul << KEY_FLAG_KEEP;
	key->index_key.domain_tag = &default_domain_tag;
	atomic_inc(&default_domain_tag.usage);
	atomic_inc(&u->nkeys);
	key_set_index_hash(&key->index_key);
	// Comes last because the key can be found by key_lookup as soon as it is in the tree, so its
	// other fields must be set by then. It is still in state 0, from the zeroed allocation.
	key_alloc_serial(key);
	return key;
}

int key_charge_payload(kernel_key *key, size_t datalen)
{
	if (datalen != key->datalen && key_test_flag(key, KEY_FLAG_IN_QUOTA)) {
		key_owner_quota *u = key->user;
		// Signed, so a payload that shrinks gives a negative delta: from 100 to 60 it is -40, and
		// the unsigned addition takes an owner's 500 down to 460.
		int delta = int(datalen) - int(key->datalen);
		unsigned long flags;
		spin_lock_irqsave(&key_owner_lock, flags);
		unsigned sum = u->qnbytes + unsigned(delta);
		// Only growth is refused. Shrinking is accepted even when the owner is over a limit that
		// was lowered later.
		if (delta > 0 && (sum > key_limit_bytes(u->uid) || sum < u->qnbytes)) {
			spin_unlock_irqrestore(&key_owner_lock, flags);
			return -EDQUOT;
		}
		u->qnbytes = sum;
		key->quotalen += unsigned(delta);
		spin_unlock_irqrestore(&key_owner_lock, flags);
	}
	key->datalen = u32(datalen);
	return 0;
}

int generic_key_instantiate(kernel_key *key, key_prep_payload *prep)
{
	// Charged before the payload moves, so that -EDQUOT leaves the pointers with prep, for
	// free_parse to deal with.
	int ret = key_charge_payload(key, prep->quotalen);
	if (ret)
		return ret;
	for (int i = 0; i < 4; i++) {
		key->payload[i] = prep->payload[i];
		// The key owns the payload now. Clearing the pointer keeps free_parse, which callers run
		// after success too, from seeing it.
		prep->payload[i] = nullptr;
	}
	return 0;
}

int key_instantiate_and_link(kernel_key *key, const void *data, size_t datalen, kernel_key *keyring,
			     kernel_key *authkey)
{
	key_prep_payload prep{};
	prep.data = data;
	prep.datalen = datalen;
	prep.quotalen = key->index_key.type->def_datalen;
	prep.expiry = KEY_EXPIRY_NEVER;
	key_type *type = key->index_key.type;
	// Parsing comes before any lock is taken, and free_parse is called at the end even when
	// parsing failed.
	int ret = type->parse ? type->parse(&prep) : 0;
	/* The keyring's slot is prepared first: a keyring that cannot take the link leaves
	 * the key uninstantiated. */
	if (!ret && keyring) {
		ret = key_link_mutex(keyring, &key->index_key);
		if (ret)
			keyring = nullptr;
	}
	if (!ret) {
		assoc_array_edit_script *edit = nullptr;
		if (keyring) {
			edit = key_link_begin(keyring, &key->index_key);
			if (is_error_ptr(edit)) {
				// A failed begin still leaves the keyring locked, so key_link_end must run; edit
				// is cleared because there is nothing to discard.
				ret = int(ptr_error(edit));
				edit = nullptr;
			} else if (keyring->restrict_link) {
				ret = keyring->restrict_link->check(keyring, type, prep.payload,
								    keyring->restrict_link->key);
			}
		}
		if (!ret)
			ret = key_instantiate_locked(key, &prep, keyring, &edit, authkey);
		// After a commit edit is none and this just unlocks. If the restriction or the
		// instantiation failed, the edit is still here and is discarded with its charge returned.
		if (keyring)
			key_link_end(keyring, &key->index_key, edit);
	}
	if (type->free_parse)
		type->free_parse(&prep);
	return ret;
}

int key_instantiate_negative(kernel_key *key, unsigned timeout, unsigned error, kernel_key *keyring,
			     kernel_key *authkey)
{
	// A restriction judges a payload, and a negative key has none to show it.
	if (keyring && keyring->restrict_link)
		return -EPERM;
	assoc_array_edit_script *edit = nullptr;
	if (keyring) {
		int ret = key_link_mutex(keyring, &key->index_key);
		if (ret)
			return ret;
		edit = key_link_begin(keyring, &key->index_key);
		if (is_error_ptr(edit)) {
			key_link_end(keyring, &key->index_key, nullptr);
			return int(ptr_error(edit));
		}
	}
	mutex_lock(&key_construction_mutex);
	down_write(&key->sem);
	// The answer when another task has already settled the key; the prepared edit is then
	// discarded by key_link_end.
	int ret = -EBUSY;
	if (key->state == 0) {
		atomic_inc(&key->user->nikeys);
		// The state holds the negated error: 126 is stored as -126. An error of 0, or one that is
		// negative as an int, is stored as -1, so the state cannot be mistaken for 0 or for a
		// positive key.
		key->state = s16(-(int(error) > 0 ? int(error) : 1));
		// A negative key always gets an expiry: a timeout of 60 set at 1000 ends at 1060, and a
		// timeout of 0 means that it has expired already.
		key_apply_expiry(key, ktime_get_real_seconds() + timeout);
		key_clear_construct_bit(key);
		if (keyring)
			key_link_commit(keyring, key, &edit);
		if (authkey)
			key_invalidate(authkey);
		ret = 0;
	}
	up_write(&key->sem);
	mutex_unlock(&key_construction_mutex);
	if (keyring)
		key_link_end(keyring, &key->index_key, edit);
	return ret;
}

int key_update_payload(key_ref_t key_ref, const void *data, size_t datalen)
{
	kernel_key *key = key_ref_to_ptr(key_ref);
	int ret = key_check_permission(key_ref, current_cred(), KEY_NEED_WRITE);
	if (ret < 0)
		return ret;
	key_type *type = key->index_key.type;
	if (!type->update)
		return -EOPNOTSUPP;
	key_prep_payload prep{};
	prep.data = data;
	prep.datalen = datalen;
	prep.quotalen = type->def_datalen;
	prep.expiry = KEY_EXPIRY_NEVER;
	ret = type->parse ? type->parse(&prep) : 0;
	if (!ret) {
		down_write(&key->sem);
		ret = type->update(key, &prep);
		// A successful update also turns a negative key into a positive one. nikeys is left alone
		// because it counted the key when it became negative.
		if (!ret)
			key->state = 1;
		up_write(&key->sem);
	}
	if (type->free_parse)
		type->free_parse(&prep);
	return ret;
}

key_ref_t key_add_or_update(key_ref_t keyring_ref, const char *type_name, const char *description,
			    const void *data, size_t datalen, u32 perm, unsigned options)
{
	// The type list stays held for reading until an exit below, so the type cannot be unregistered
	// meanwhile. An unknown type is reported as -ENODEV, not as the lookup's -ENOKEY.
	key_type *type = key_type_find(type_name);
	if (is_error_ptr(type))
		return key_ref_of_error(-ENODEV);
	kernel_key *keyring = key_ref_to_ptr(keyring_ref);
	const cred *c = current_cred();
	key_prep_payload prep{};
	key_index_key index{};
	assoc_array_edit_script *edit = nullptr;
	key_ref_t result;
	int ret = -EINVAL;
	// A missing description is allowed only for a type with a parse step, which may supply one
	// from the data.
	if (!type->instantiate || (!description && !type->parse))
		goto out_type;
	ret = -ENOTDIR;
	if (keyring->index_key.type != &key_type_keyring)
		goto out_type;
	prep.data = data;
	prep.datalen = datalen;
	prep.quotalen = type->def_datalen;
	prep.expiry = KEY_EXPIRY_NEVER;
	ret = type->parse ? type->parse(&prep) : 0;
	if (ret)
		goto out_free;
	// This string belongs to prep, so free_parse must not run until the index and the new key,
	// which copies it, are finished with.
	if (!description)
		description = prep.description;
	ret = -EINVAL;
	if (!description || KLIBC(strlen)(description) > 4095)
		goto out_free;
	index.type = type;
	index.description = description;
	index.domain_tag = key_default_domain_tag();
	key_set_index_hash(&index);
	ret = key_link_mutex(keyring, &index);
	if (ret)
		goto out_free;
	edit = key_link_begin(keyring, &index);
	if (is_error_ptr(edit)) {
		ret = int(ptr_error(edit));
		edit = nullptr;
	} else if (!(options & KEY_ALLOC_BYPASS_RESTRICTION) && keyring->restrict_link) {
		ret = keyring->restrict_link->check(keyring, type, prep.payload,
						    keyring->restrict_link->key);
	}
	if (!ret)
		ret = key_check_permission(keyring_ref, c, KEY_NEED_WRITE);
	// Failures of the begin, the restriction and the write permission meet here, since the keyring
	// is locked in each case and must go through key_link_end.
	if (ret) {
		key_link_end(keyring, &index, edit);
		goto out_free;
	}
	// A type that can update reuses a matching key already in the keyring; for other types a new
	// key is made and its link replaces the equal one.
	if (type->update) {
		key_ref_t found = keyring_find_to_update(keyring_ref, &index);
		if (found) {
			/* The keyring is let go before the key is updated. */
			key_link_end(keyring, &index, edit);
			kernel_key *k = key_ref_to_ptr(found);
			ret = key_wait_constructed(k, true);
			// An interrupted wait ends the call. Any other wait result is replaced by the
			// permission check, so a key that was built as negative can still be updated.
			if (ret != -ERESTARTSYS)
				ret = key_check_permission(found, c, KEY_NEED_WRITE);
			if (!ret) {
				down_write(&k->sem);
				ret = type->update(k, &prep);
				if (!ret)
					k->state = 1;
				up_write(&k->sem);
			}
			if (ret) {
				key_put(k);
				goto out_free;
			}
			// The reference that came with found goes to the caller; the error path above drops it
			// instead.
			result = found;
			goto out_done;
		}
	}
	if (perm == KEY_PERM_UNDEF) {
		perm =
		    KEY_POS_VIEW | KEY_POS_SEARCH | KEY_POS_LINK | KEY_POS_SETATTR | KEY_USR_VIEW;
		if (type->read)
			perm |= KEY_POS_READ;
		if (type == &key_type_keyring || type->update)
			perm |= KEY_POS_WRITE;
	}
	{
		kernel_key *key =
		    key_allocate(type, description, c->fsuid, c->fsgid, c, perm, options, nullptr);
		if (is_error_ptr(key)) {
			key_link_end(keyring, &index, edit);
			ret = int(ptr_error(key));
			goto out_free;
		}
		ret = key_instantiate_locked(key, &prep, keyring, &edit, nullptr);
		key_link_end(keyring, &index, edit);
		// On failure the key was not linked, so this put drops its only reference and leaves it to
		// the collector.
		if (ret) {
			key_put(key);
			goto out_free;
		}
		// The link took a reference of its own, so the one from key_allocate goes to the caller.
		// The key counts as possessed if the keyring was.
		result = make_key_ref(key, is_key_possessed(keyring_ref));
	}
out_done:
	if (type->free_parse)
		type->free_parse(&prep);
	key_type_release(type);
	return result;
out_free:
	if (type->free_parse)
		type->free_parse(&prep);
out_type:
	key_type_release(type);
	return key_ref_of_error(ret);
}

void key_revoke(kernel_key *key)
{
	down_write(&key->sem);
	// The atomic fetch tells the first revocation from later ones, so the type's revoke step runs
	// at most once for a key.
	if (!(__atomic_fetch_or(&key->flags, 1ul << KEY_FLAG_REVOKED, __ATOMIC_SEQ_CST) &
	      (1ul << KEY_FLAG_REVOKED))) {
		if (key->index_key.type->revoke)
			key->index_key.type->revoke(key);
		s64 now = ktime_get_real_seconds();
		// The expiry is only moved earlier: a key that expired at 900 and is revoked at 1000 keeps
		// 900. A finite expiry is what lets the collector remove the links in time.
		if (key->expiry == 0 || key->expiry > now) {
			key->expiry = now;
			key_schedule_gc(now + key_gc_delay);
		}
	}
	up_write(&key->sem);
}

void key_invalidate(kernel_key *key)
{
	// A quick exit without the semaphore. Two tasks may both pass it, so the fetch below decides
	// which of them was first and asks for the scan.
	if (key_test_flag(key, KEY_FLAG_INVALIDATED))
		return;
	down_write(&key->sem);
	bool first =
	    !(__atomic_fetch_or(&key->flags, 1ul << KEY_FLAG_INVALIDATED, __ATOMIC_SEQ_CST) &
	      (1ul << KEY_FLAG_INVALIDATED));
	up_write(&key->sem);
	if (first)
		key_schedule_gc_links();
}

void key_set_timeout(kernel_key *key, unsigned seconds)
{
	down_write(&key->sem);
	// Zero removes the limit instead of expiring the key at once; 60 set at 1000 gives an expiry
	// of 1060.
	if (!seconds)
		key->expiry = KEY_EXPIRY_NEVER;
	else
		key_apply_expiry(key, ktime_get_real_seconds() + seconds);
	up_write(&key->sem);
}

kernel_key *key_lookup(s32 serial)
{
	unsigned long flags;
	spin_lock_irqsave(&key_serial_lock, flags);
	rbtree_node *n = key_serial_tree.node;
	while (n) {
		kernel_key *k = serial_key(n);
		if (serial < k->serial) {
			n = n->left;
		} else if (serial > k->serial) {
			n = n->right;
		} else {
			// A key whose last reference has gone stays in the tree until the collector takes it
			// out. It is reported as not found, since its count must not rise from zero again.
			if (!atomic_inc_not_zero(&k->usage))
				break;
			spin_unlock_irqrestore(&key_serial_lock, flags);
			return k;
		}
	}
	spin_unlock_irqrestore(&key_serial_lock, flags);
	return error_ptr<kernel_key>(-ENOKEY);
}

int key_validate(const kernel_key *key)
{
	// The order decides the error when several apply: invalidated comes before revoked, and
	// revoked before expired. key_revoke also brings the expiry to now, and such a key still
	// answers -EKEYREVOKED.
	if (key_test_flag(key, KEY_FLAG_INVALIDATED))
		return -ENOKEY;
	if (key_test_flag(key, KEY_FLAG_REVOKED) || key_test_flag(key, KEY_FLAG_DEAD))
		return -EKEYREVOKED;
	if (key->expiry != KEY_EXPIRY_NEVER && ktime_get_real_seconds() >= key->expiry)
		return -EKEYEXPIRED;
	return 0;
}

namespace
{

/* The last reference has gone: the quota is returned and the collector told. */
__noinline void key_put_last(kernel_key *key)
{
	// The quota is returned here and not in key_free, so an owner at the limit can add a key
	// without waiting for the collector. quotalen includes the later changes made by
	// key_charge_payload.
	if (key_test_flag(key, KEY_FLAG_IN_QUOTA)) {
		unsigned long flags;
		spin_lock_irqsave(&key_owner_lock, flags);
		key->user->qnkeys--;
		key->user->qnbytes -= key->quotalen;
		spin_unlock_irqrestore(&key_owner_lock, flags);
	}
	// This must be the last access to the key: once the flag is clear, a running pass may take it
	// out of the tree and free it.
	__atomic_fetch_and(&key->flags, ~(1ul << KEY_FLAG_USER_ALIVE), __ATOMIC_SEQ_CST);
	schedule_work(&key_gc_work);
}

} // namespace

void key_put(kernel_key *key)
{
	if (key && atomic_dec_and_test(&key->usage))
		key_put_last(key);
}

kernel_key *key_hold(kernel_key *key)
{
	// A plain increment, so the caller must already have a reference or another guarantee that the
	// count is not zero.
	if (key)
		atomic_inc(&key->usage);
	return key;
}

void key_domain_tag_remove(key_domain_tag *tag)
{
	// Links to keys with this tag count as dead from here on. If keys still use the tag, the scan
	// unlinks them and key_free releases it with the last one.
	tag->removed = true;
	if (atomic_dec_and_test(&tag->usage))
		kfree(tag);
	else
		key_schedule_gc_links();
}

} // extern "C"

/* Walks every key in serial order under the service lock (for /proc/keys). */
void key_for_each(void (*fn)(kernel_key *key, void *arg), void *arg)
{
	// fn runs under a spin lock with interrupts off: it must not sleep, nor call key_lookup or
	// anything else that takes the serial lock. It may also be given keys whose count is already
	// zero.
	unsigned long flags;
	spin_lock_irqsave(&key_serial_lock, flags);
	rcu_read_lock();
	for (rbtree_node *n = rb_first(&key_serial_tree); n; n = rb_next(n))
		fn(serial_key(n), arg);
	rcu_read_unlock();
	spin_unlock_irqrestore(&key_serial_lock, flags);
}

void key_owner_for_each(void (*fn)(key_owner_quota *u, void *arg), void *arg)
{
	// fn must not sleep here either, nor find or drop an owner, since both take this same lock.
	unsigned long flags;
	spin_lock_irqsave(&key_owner_lock, flags);
	list_head *pos;
	list_for_each(pos, &key_owner_list) fn(list_entry(pos, key_owner_quota, link), arg);
	spin_unlock_irqrestore(&key_owner_lock, flags);
}

key_owner_quota *key_owner_find(kuid_t uid)
{
	// Creates the record when the uid has none, so null means that memory ran out. The caller
	// gives the reference back with key_owner_drop.
	return key_owner_get(uid);
}

void key_owner_drop(key_owner_quota *u)
{
	key_owner_put(u);
}

mutex *key_owner_construct_mutex(key_owner_quota *u)
{
	// The mutex lies inside the record, so the caller must keep its reference until after
	// unlocking.
	return &u->cons_lock;
}

key_domain_tag *key_default_domain_tag(void)
{
	return &default_domain_tag;
}

unsigned key_owner_limit_keys(kuid_t uid)
{
	return key_limit_keys(uid);
}

unsigned key_owner_limit_bytes(kuid_t uid)
{
	return key_limit_bytes(uid);
}

/* Moves the key's charge to a new owner (command 4): 0, -ENOMEM or -EDQUOT. */
int key_change_owner(kernel_key *key, kuid_t uid)
{
	key_owner_quota *nu = key_owner_get(uid);
	if (!nu)
		return -ENOMEM;
	key_owner_quota *old = key->user;
	if (key_test_flag(key, KEY_FLAG_IN_QUOTA)) {
		unsigned long flags;
		spin_lock_irqsave(&key_owner_lock, flags);
		// Both owners change under one hold of the lock, so the charge is never seen twice or
		// missing. The checks precede the first change, and a refusal leaves the key with its old
		// owner.
		unsigned sum = nu->qnbytes + key->quotalen;
		if (unsigned(nu->qnkeys) + 1 > key_limit_keys(uid) || sum > key_limit_bytes(uid) ||
		    sum < nu->qnbytes) {
			spin_unlock_irqrestore(&key_owner_lock, flags);
			key_owner_put(nu);
			return -EDQUOT;
		}
		nu->qnkeys++;
		nu->qnbytes = sum;
		old->qnkeys--;
		old->qnbytes -= key->quotalen;
		spin_unlock_irqrestore(&key_owner_lock, flags);
	}
	atomic_dec(&old->nkeys);
	atomic_inc(&nu->nkeys);
	if (key->state != 0) {
		atomic_dec(&old->nikeys);
		atomic_inc(&nu->nikeys);
	}
	key->user = nu;
	key->uid = uid;
	// Dropped only after the key points to the new owner, since this may free the old record.
	key_owner_put(old);
	return 0;
}
