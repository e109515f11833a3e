/*
 * The per-user record cache: eight hash buckets of records, one per real
 * user ID in use, looked up and changed with interrupts off.
 */
#include <norva/errno.h>
#include <norva/slab.h>
#include <norva/spinlock.h>
#include <norva/uid_cache.h>

namespace
{

// Must stay a power of two, because bucket_of() masks with this value minus 1.
constexpr unsigned UID_HASH_BUCKETS = 8;
constexpr int UID_RATELIMIT_INTERVAL = 1000; /* jiffies */
constexpr int UID_RATELIMIT_BURST = 100;

kmem_cache *uid_cache;
DEFINE_SPINLOCK(uid_hash_lock);
hash_list_head uid_hash[UID_HASH_BUCKETS] GUARDED_BY(uid_hash_lock);
bool root_hashed GUARDED_BY(uid_hash_lock);

hash_list_head *bucket_of(kuid_t uid) REQUIRES(uid_hash_lock)
{
	// User 1000 gives 1000 + 125 = 1125, and 1125 & 7 = 5.
	return &uid_hash[(uid.val + (uid.val >> 3)) & (UID_HASH_BUCKETS - 1)];
}

void entry_fill(uid_entry *u, kuid_t uid)
{
	// The first reference belongs to the caller of uid_entry_get(), not to the hash table.
	refcount_set(&u->count, 1);
	u->uid = uid;
	u->ratelimit.lock = __SPIN_LOCK_UNLOCKED(u->ratelimit.lock);
	u->ratelimit.interval = UID_RATELIMIT_INTERVAL;
	u->ratelimit.burst = UID_RATELIMIT_BURST;
	u->ratelimit.flags = 1;
}

/* The root record is hashed on first use, so that lookups before start-up find it too. */
void root_hash_once() REQUIRES(uid_hash_lock)
{
	if (root_hashed)
		return;
	// Set under the lock, so the record is linked once; adding it again would corrupt the list.
	root_hashed = true;
	hash_list_add_head(&uid_entry_root.hash_link, bucket_of(uid_entry_root.uid));
}

uid_entry *lookup_locked(kuid_t uid) REQUIRES(uid_hash_lock)
{
	root_hash_once();
	uid_entry *u;
	hash_list_for_each_entry(u, bucket_of(uid), hash_link)
	{
		// The reference is taken while the lock is held, so uid_entry_put() cannot free the record
		// between the match and the hold.
		if (uid_eq(u->uid, uid))
			return uid_entry_hold(u);
	}
	return nullptr;
}

} // namespace

extern "C" {

// Static rather than from the cache, with one reference from the start that no lookup took.
uid_entry uid_entry_root = {
    .count = REFCOUNT_INIT(1),
    .pipe_pages = 0,
    .epoll_watches = 0,
    .hash_link = {},
    .uid = {0},
    .ratelimit = RATELIMIT_STATE_INIT_FLAGS(uid_entry_root.ratelimit, UID_RATELIMIT_INTERVAL,
					    UID_RATELIMIT_BURST, 1),
};

// Must run before uid_entry_get() has to allocate. uid_entry_find() does not use the cache and
// works earlier.
void uid_cache_boot_init(void)
{
	cache_create_args args{};
	uid_cache = __kmem_cache_create_args("uid_cache", 64, &args, SLABF_PANIC);
}

uid_entry *uid_entry_find(kuid_t uid)
{
	unsigned long flags;
	spin_lock_irqsave(&uid_hash_lock, flags);
	uid_entry *u = lookup_locked(uid);
	spin_unlock_irqrestore(&uid_hash_lock, flags);
	return u;
}

uid_entry *uid_entry_get(kuid_t uid)
{
	if (uid_entry *u = uid_entry_find(uid))
		return u;
	// Allocated before the lock is taken, since GFP_KERNEL may sleep.
	auto *fresh = static_cast<uid_entry *>(kmem_cache_zalloc(uid_cache, GFP_KERNEL));
	if (!fresh)
		return nullptr;
	entry_fill(fresh, uid);
	unsigned long flags;
	spin_lock_irqsave(&uid_hash_lock, flags);
	/* Another thread may have made the same user's record meanwhile. */
	uid_entry *u = lookup_locked(uid);
	if (!u) {
		hash_list_add_head(&fresh->hash_link, bucket_of(uid));
		u = fresh;
		// Null marks the record as handed to the table; otherwise the spare one is freed after the
		// lock is released.
		fresh = nullptr;
	}
	spin_unlock_irqrestore(&uid_hash_lock, flags);
	if (fresh)
		kmem_cache_free(uid_cache, fresh);
	return u;
}

void uid_entry_put(uid_entry *u)
{
	if (!u)
		return;
	unsigned long flags;
	// The lock is taken only when the count reaches 0, and that step is atomic with it, so no
	// lookup can pick up the record before it is unlinked.
	if (!refcount_dec_and_lock_irqsave(&u->count, &uid_hash_lock, &flags))
		return;
	hash_list_del(&u->hash_link);
	spin_unlock_irqrestore(&uid_hash_lock, flags);
	// The root record is static storage and must not go to the cache.
	if (u != &uid_entry_root)
		kmem_cache_free(uid_cache, u);
}

} // extern "C"
