/*
 * The inode cache: in-memory inodes, found again by super block and number
 * or by a file system's test, counted and waited on. The hash is a table of
 * single-pointer buckets; lookups walk it under RCU and take a reference
 * without any lock when the inode is live and set up. The last reference,
 * the LRU and eviction are in inode_release.cc.
 */
#include <norva/blkdev.h>
#include <norva/backing-dev.h>
#include <norva/bug.h>
#include <norva/cdev.h>
#include <norva/dcache.h>
#include <norva/errno.h>
#include <norva/kstrtox.h>
#include <norva/mm.h>
#include <norva/mm_helpers.h>
#include <norva/page_cache.h>
#include <norva/pipe.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/init.h>
#include <norva/slab.h>
#include <norva/sysctl.h>
#include <norva/wait.h>

#include <asm/irqflags.h>

#include "fs_settings.h"
#include "internal.h"

namespace
{

// Finds, creates and publishes inodes in a shared hash. A lookup picks a bucket, bucket_find takes
// a reference there, and settle_found waits until a new inode is set up. Creators add their inode
// under inode_hash_lock while it is marked I_STATE_NEW, then end the set-up with unlock_new_inode
// or discard_new_inode, which wake the waiters. The hash lock is taken before an inode's own lock,
// and the super block's list lock only after both are released. The rest keeps reference and link
// counts, direct I/O waits, number generators and a fault-tolerant debug print.
DEFINE_SPINLOCK(inode_hash_lock);

constinit long nr_inodes;
constinit long nr_unused;
constinit u32 iunique_counter;

/* Stands in for the hash before start-up (host tests that skip it). */
hash_list_head fallback_bucket;

// Mixes the super block's address into the value, so equal inode numbers of different file systems
// tend to land in different buckets. Buckets are still shared, which is why walkers compare the
// super block too.
hash_list_head *inode_hash_bucket(super_block *sb, unsigned long hashval)
{
	if (!inode_hashtable)
		return &fallback_bucket;
	u64 v = hashval;
	u32 t = u32(v) * u32(uintptr_t(sb)) ^ u32((v + VFS_HASH_MULTIPLIER) >> 5);
	// Shifting a 32-bit value by 32 or more is undefined in C++, so such a shift is replaced by
	// its natural result, zero.
	u32 mixed = i_hash_shift >= 32 ? 0 : (t ^ VFS_HASH_MULTIPLIER) >> i_hash_shift;
	t ^= mixed;
	return &inode_hashtable[t & i_hash_mask];
}

bool inode_is_freeing(const inode *i)
{
	return i->state & (I_STATE_WILL_FREE | I_STATE_FREEING);
}

/*
 * Sleeps until a freeing inode has gone (its lock held on entry, released);
 * the caller rescans its bucket.
 */
void inode_wait_freeing(inode *i, bool hash_locked) NO_THREAD_SAFETY_ANALYSIS
{
	// An inode already off the hash will not be met by the rescan, so there is nothing to wait
	// for. Under the hash lock this should not happen, since removal needs that lock.
	if (!inode_is_hashed(i)) {
		WARN_ON_ONCE(hash_locked);
		spin_unlock(&i->lock);
		return;
	}
	waitqueue_head *wq = bit_waitqueue(&i->state, 0);
	wait_entry w;
	init_wait_entry(&w, 0);
	// The task queues itself before it drops the inode lock, so a wake that comes after the unlock
	// is not lost. RCU and the hash lock must be released for the sleep; both are held again on
	// return, but the caller's place in the bucket is no longer valid.
	prepare_to_wait(wq, &w, TASK_UNINTERRUPTIBLE);
	spin_unlock(&i->lock);
	rcu_read_unlock();
	if (hash_locked)
		spin_unlock(&inode_hash_lock);
	schedule();
	finish_wait(wq, &w);
	if (hash_locked)
		spin_lock(&inode_hash_lock);
	rcu_read_lock();
}

/* A reference without any lock when the inode is live, set up and referenced. */
bool inode_hash_try_get(inode *i)
{
	if (load_once(i->state) &
	    (I_STATE_NEW | I_STATE_WILL_FREE | I_STATE_FREEING | I_STATE_CREATING))
		return false;
	return atomic_inc_not_zero(&i->refcount);
}

// Separates the two cases in which a search returns null: none means no match was met, stale that
// the match is still marked I_STATE_CREATING.
enum class find_result { none, found, stale };

/*
 * The search of one bucket, under RCU: a referenced match (*isnew tells
 * whether it is still being set up), none, or stale (it is being created).
 */
template <typename Match>
inode *bucket_find(super_block *sb, hash_list_head *head, Match match, bool hash_locked,
		   bool *isnew, find_result *res) NO_THREAD_SAFETY_ANALYSIS
{
repeat:
	for (hash_list_node *n = rcu_dereference(head->first); n; n = rcu_dereference(n->next)) {
		inode *i = hash_list_entry(n, inode, hash_link);
		if (i->sb != sb || !match(i))
			continue;
		if (inode_hash_try_get(i)) {
			*isnew = false;
			*res = find_result::found;
			return i;
		}
		// The lock-free attempt fails for an idle inode with a zero count as well as for one in
		// transition; the inode lock settles which it is.
		spin_lock(&i->lock);
		if (inode_is_freeing(i)) {
			inode_wait_freeing(i, hash_locked);
			goto repeat;
		}
		if (i->state & I_STATE_CREATING) {
			spin_unlock(&i->lock);
			*res = find_result::stale;
			return nullptr;
		}
		// A count of zero may be raised here because the inode was seen not to be freeing under
		// this same lock.
		atomic_inc(&i->refcount);
		*isnew = i->state & I_STATE_NEW;
		spin_unlock(&i->lock);
		*res = find_result::found;
		return i;
	}
	*res = find_result::none;
	return nullptr;
}

inode *inode_hash_find_ino(super_block *sb, u64 ino, bool hash_locked, bool *isnew,
			   find_result *res)
{
	rcu_read_lock();
	inode *i = bucket_find(
	    sb, inode_hash_bucket(sb, (unsigned long)ino),
	    [ino](inode *c) { return c->ino == ino; }, hash_locked, isnew, res);
	rcu_read_unlock();
	return i;
}

inode *inode_hash_find(super_block *sb, unsigned long hashval, int (*test)(inode *, void *),
		       void *data, bool hash_locked, bool *isnew, find_result *res)
{
	rcu_read_lock();
	inode *i = bucket_find(
	    sb, inode_hash_bucket(sb, hashval), [&](inode *c) { return test(c, data) != 0; },
	    hash_locked, isnew, res);
	rcu_read_unlock();
	return i;
}

// The caller holds inode_hash_lock. The new node's own links are filled in before it is published,
// because walkers under RCU may follow them at once.
void hash_add_head(inode *i, hash_list_head *b)
{
	hash_list_node *first = b->first;
	i->hash_link.next = first;
	if (first)
		first->pprev = &i->hash_link.next;
	i->hash_link.pprev = &b->first;
	rcu_assign_pointer(b->first, &i->hash_link);
}

/* A found inode is returned after its set-up; an inode unhashed meanwhile is dropped: retry. */
inode *settle_found(inode *i, bool isnew, bool *retry)
{
	*retry = false;
	// The inode may be thrown away while we sleep. If it has left the hash, the reference is
	// dropped and the caller searches again, perhaps to find a successor.
	if (isnew) {
		inode_wait_new(i);
		if (!inode_is_hashed(i)) {
			iput(i);
			*retry = true;
			return nullptr;
		}
	}
	return i;
}

} // namespace

constinit unsigned last_ino;

void inode_count_add(long n)
{
	// With interrupts off, a handler on this CPU cannot slip in between the read and the write of
	// the counter.
	unsigned long flags = arch_local_irq_save();
	nr_inodes += n;
	arch_local_irq_restore(flags);
}

void inode_idle_add(long n)
{
	unsigned long flags = arch_local_irq_save();
	nr_unused += n;
	arch_local_irq_restore(flags);
}

void free_inode_nonrcu(inode *i)
{
	kmem_cache_free(inode_cachep, i);
}

void inode_wake_state(inode *i, int bit)
{
	wake_up_bit(&i->state, bit);
}

// The first test spares a set-up inode the wait queue. The caller must hold a reference, or the
// inode could vanish during the sleep.
void inode_wait_new(inode *i)
{
	if (!(load_once(i->state) & I_STATE_NEW))
		return;
	wait_event(*bit_waitqueue(&i->state, 0), !(load_once(i->state) & I_STATE_NEW));
	WARN_ON(i->state & I_STATE_NEW);
}

extern "C" {

// The default until a file system installs its own operations: opening such an inode fails with
// -ENXIO.
const file_ops inode_default_fops = {
    .open = [](inode *, file *) { return -ENXIO; },
};
const inode_operations empty_inode_ops = {};
const super_block_ops empty_super_ops = {};

long inodes_in_existence(void)
{
	return counter_shown(nr_inodes);
}

long inodes_idle(void)
{
	return counter_shown(nr_unused);
}

void inode_state_read(unsigned long out[7])
{
	out[0] = (unsigned long)inodes_in_existence();
	out[1] = (unsigned long)inodes_idle();
	// Only the first two words carry counts; the rest are cleared to keep the seven-word layout.
	for (int k = 2; k < 7; k++)
		out[k] = 0;
}

namespace
{
/* "inode-nr" and "inode-state": the two counters refreshed before each read. */
unsigned long inode_state_words[7];
} // namespace

// Both entries show the same array: the first exposes its two leading words, the second all seven.
const sysctl_table_entry inodes_sysctls[2] = {
    {"inode-nr", inode_state_words, 2 * sizeof(unsigned long), 0444,
     sysctl_refreshed_ulong_handler<inode_state_read>, nullptr, nullptr, nullptr},
    {"inode-state", inode_state_words, sizeof(inode_state_words), 0444,
     sysctl_refreshed_ulong_handler<inode_state_read>, nullptr, nullptr, nullptr},
};

long inode_count_in_use(void)
{
	// The two counters are read one after the other and may not match, so a negative difference is
	// shown as zero.
	long n = inodes_in_existence() - inodes_idle();
	return n < 0 ? 0 : n;
}

// Resets the fields that a recycled slab object may still carry from its last use. The inode
// starts with one reference and one link, is neither hashed nor listed by this call, and is
// counted as existing from here on.
int inode_init_always_gfp(super_block *sb, inode *i, gfp_mask gfp)
{
	i->sb = sb;
	i->blkbits = sb->blocksize_bits;
	i->flags = 0;
	i->state = 0;
	i->sequence = 0;
	atomic_set(&i->refcount, 1);
	i->ops = &empty_inode_ops;
	i->fops = &inode_default_fops;
	i->ino = 0;
	i->nlink = 1;
	// This plain assignment clears old bits, so it must come before the xattr bit is added.
	i->op_flags = (sb->type && (sb->type->flags & FS_TYPE_MGTIME)) ? IOP_MGTIME : 0;
	if (sb->xattr_handlers)
		i->op_flags |= IOP_XATTR;
	i->uid = make_kuid(sb->user_ns, 0);
	i->gid = make_kgid(sb->user_ns, 0);
	atomic_set(&i->writers, 0);
	i->write_hint = 0;
	i->size = 0;
	i->blocks = 0;
	i->bytes = 0;
	i->generation = 0;
	i->cdev = nullptr;
	i->rdev = 0;
	i->dir_seq = 0;
	i->cached_link = nullptr;
	i->link_len = 0;
	spin_lock_init(&i->lock);
	rwsem_init(&i->i_rwsem);
	atomic_set(&i->dio_count, 0);
	page_cache_mapping *m = &i->data;
	*m = page_cache_mapping{};
	mapping_init_index(m);
	m->host = i;
	m->gfp = GFP_HIGHUSER | __GFP_MOVABLE;
	if (sb->iflags & SB_IF_STABLE_WRITES)
		m->flags |= MAPPING_STABLE_WRITES;
	// The inode starts out with its own embedded page cache; code elsewhere here goes through this
	// pointer rather than the embedded member.
	i->mapping = m;
	i->private_data = nullptr;
	i->acl = i->default_acl = ACL_NOT_CACHED;
	i->lock_context = nullptr;
	i->dentry_aliases.first = nullptr;
	i->notify_marks = nullptr;
	i->notify_mask = 0;
	inode_count_add(1);
	return 0;
}

// The inode returned is on neither the hash nor the super block's list; callers add it where they
// need it.
inode *inode_alloc_for_sb(super_block *sb)
{
	inode *i;
	if (sb->ops && sb->ops->inode_alloc)
		i = sb->ops->inode_alloc(sb);
	else
		i = static_cast<inode *>(
		    kmem_cache_alloc_lru_noprof(inode_cachep, &sb->inode_lru, GFP_KERNEL));
	if (!i)
		return nullptr;
	inode_init_always_gfp(sb, i, GFP_KERNEL);
	return i;
}

void inode_sb_list_add(inode *i)
{
	super_block *sb = i->sb;
	spin_lock(&sb->inode_list_lock);
	list_add(&i->sb_link, &sb->inodes);
	spin_unlock(&sb->inode_list_lock);
}

// The inode goes on the super block's list but not into the hash, so lookups will not find it
// until it is inserted.
inode *new_inode(super_block *sb)
{
	inode *i = inode_alloc_for_sb(sb);
	if (i)
		inode_sb_list_add(i);
	return i;
}

// No check for duplicates is made; callers that need one use the insert functions below.
void __insert_inode_hash(inode *i, unsigned long hashval)
{
	hash_list_head *b = inode_hash_bucket(i->sb, hashval);
	spin_lock(&inode_hash_lock);
	spin_lock(&i->lock);
	hash_add_head(i, b);
	spin_unlock(&i->lock);
	spin_unlock(&inode_hash_lock);
}

void __remove_inode_hash(inode *i)
{
	spin_lock(&inode_hash_lock);
	spin_lock(&i->lock);
	// Removing an inode that is not hashed changes nothing, so repeated calls do no harm.
	if (inode_is_hashed(i)) {
		/* The forward link stays for walkers already past this node. */
		hash_list_node *next = i->hash_link.next;
		*i->hash_link.pprev = next;
		if (next)
			next->pprev = i->hash_link.pprev;
		i->hash_link.pprev = nullptr;
	}
	spin_unlock(&i->lock);
	spin_unlock(&inode_hash_lock);
}

// Publishes an inode whose number the caller has already set, or returns -EBUSY if the number is
// taken. A match that is being freed, or that leaves the hash during its set-up, does not count as
// taken: the search starts over.
int insert_inode_locked(inode *i) NO_THREAD_SAFETY_ANALYSIS
{
	super_block *sb = i->sb;
	u64 ino = i->ino;
	hash_list_head *b = inode_hash_bucket(sb, (unsigned long)ino);
	for (;;) {
		inode *old = nullptr;
		spin_lock(&inode_hash_lock);
		for (hash_list_node *n = b->first; n && !old; n = n->next) {
			inode *c = hash_list_entry(n, inode, hash_link);
			if (c->ino == ino && c->sb == sb)
				old = c;
		}
		if (!old) {
			spin_lock(&i->lock);
			// Both marks are set before the inode becomes visible, so that other tasks never see
			// it as ready.
			i->state |= I_STATE_NEW | I_STATE_CREATING;
			hash_add_head(i, b);
			spin_unlock(&i->lock);
			spin_unlock(&inode_hash_lock);
			return 0;
		}
		spin_lock(&old->lock);
		if (inode_is_freeing(old)) {
			rcu_read_lock();
			inode_wait_freeing(old, true);
			rcu_read_unlock();
			spin_unlock(&inode_hash_lock);
			continue;
		}
		if (old->state & I_STATE_CREATING) {
			spin_unlock(&old->lock);
			spin_unlock(&inode_hash_lock);
			return -EBUSY;
		}
		// The reference keeps the other inode alive while its set-up is awaited without locks.
		atomic_inc(&old->refcount);
		spin_unlock(&old->lock);
		spin_unlock(&inode_hash_lock);
		inode_wait_new(old);
		bool hashed = inode_is_hashed(old);
		iput(old);
		if (hashed)
			return -EBUSY;
	}
}

// Returns the given inode if it was inserted, a referenced existing match, or null if the match is
// still being created or set fails. The caller keeps ownership of its inode unless that same
// pointer comes back.
inode *inode_insert5(inode *i, unsigned long hashval, int (*test)(inode *, void *),
		     int (*set)(inode *, void *), void *data)
{
	hash_list_head *b = inode_hash_bucket(i->sb, hashval);
	for (;;) {
		spin_lock(&inode_hash_lock);
		bool isnew;
		find_result res;
		// The hash lock stays held from this search to the insertion, so no other task can add a
		// match in between. It is released only while waiting for a freeing inode, after which the
		// bucket is searched afresh.
		inode *old = inode_hash_find(i->sb, hashval, test, data, true, &isnew, &res);
		if (res == find_result::stale) {
			spin_unlock(&inode_hash_lock);
			return nullptr;
		}
		if (old) {
			spin_unlock(&inode_hash_lock);
			bool retry;
			old = settle_found(old, isnew, &retry);
			if (retry)
				continue;
			return old;
		}
		// This runs under a spinlock and so must not sleep. It fills in the identity before the
		// inode is visible to other tasks' tests.
		if (set && set(i, data)) {
			spin_unlock(&inode_hash_lock);
			return nullptr;
		}
		spin_lock(&i->lock);
		i->state |= I_STATE_NEW;
		hash_add_head(i, b);
		spin_unlock(&i->lock);
		// An inode from new_inode is on the list already, whereas iget5_locked passes one that is
		// not.
		bool listed = !list_empty(&i->sb_link);
		spin_unlock(&inode_hash_lock);
		if (!listed)
			inode_sb_list_add(i);
		return i;
	}
}

int insert_inode_locked4(inode *i, unsigned long hashval, int (*test)(inode *, void *), void *data)
{
	// The mark makes concurrent searches report stale instead of waiting for this inode.
	i->state |= I_STATE_CREATING;
	inode *old = inode_insert5(i, hashval, test, nullptr, data);
	if (old != i) {
		// A different inode came back with a reference that this caller has no use for.
		if (old)
			iput(old);
		return -EBUSY;
	}
	return 0;
}

// Returns a referenced inode that has finished its set-up, or null; it may sleep. A match still
// marked as being created also gives null.
inode *ilookup5(super_block *sb, unsigned long hashval, int (*test)(inode *, void *), void *data)
{
	for (;;) {
		bool isnew, retry;
		find_result res;
		inode *i = inode_hash_find(sb, hashval, test, data, false, &isnew, &res);
		if (!i)
			return nullptr;
		i = settle_found(i, isnew, &retry);
		if (!retry)
			return i;
	}
}

inode *ilookup(super_block *sb, u64 ino)
{
	for (;;) {
		bool isnew, retry;
		find_result res;
		inode *i = inode_hash_find_ino(sb, ino, false, &isnew, &res);
		if (!i)
			return nullptr;
		i = settle_found(i, isnew, &retry);
		if (!retry)
			return i;
	}
}

// Returns a referenced inode for the number, or null when memory runs out. The caller must check
// for I_STATE_NEW: if it is set, the caller has to fill the inode in and end with unlock_new_inode
// or discard_new_inode.
inode *iget_locked(super_block *sb, u64 ino)
{
	hash_list_head *b = inode_hash_bucket(sb, (unsigned long)ino);
	for (;;) {
		bool isnew, retry;
		find_result res;
		inode *i = inode_hash_find_ino(sb, ino, false, &isnew, &res);
		if (!i) {
			inode *fresh = inode_alloc_for_sb(sb);
			if (!fresh)
				return nullptr;
			spin_lock(&inode_hash_lock);
			// Allocation may sleep and is done without the lock, so another task may have added
			// the number in the meantime.
			i = inode_hash_find_ino(sb, ino, true, &isnew, &res);
			if (!i) {
				fresh->ino = ino;
				spin_lock(&fresh->lock);
				fresh->state = I_STATE_NEW;
				hash_add_head(fresh, b);
				spin_unlock(&fresh->lock);
				spin_unlock(&inode_hash_lock);
				inode_sb_list_add(fresh);
				return fresh;
			}
			spin_unlock(&inode_hash_lock);
			inode_discard_fresh(fresh);
		}
		i = settle_found(i, isnew, &retry);
		if (!retry)
			return i;
	}
}

// The search comes first so that a hit costs no allocation. On a miss, inode_insert5 repeats it
// under the hash lock, and the spare inode is discarded if another one wins or set fails.
inode *iget5_locked(super_block *sb, unsigned long hashval, int (*test)(inode *, void *),
		    int (*set)(inode *, void *), void *data)
{
	inode *i = ilookup5(sb, hashval, test, data);
	if (i)
		return i;
	inode *fresh = inode_alloc_for_sb(sb);
	if (!fresh)
		return nullptr;
	i = inode_insert5(fresh, hashval, test, set, data);
	if (i != fresh)
		inode_discard_fresh(fresh);
	return i;
}

// Does not wait for set-up: *isnew tells whether it is still going on, and is written only when an
// inode is returned. A match that is being freed can still make the call sleep.
inode *inode_lookup_nowait(super_block *sb, unsigned long hashval, int (*test)(inode *, void *),
			   void *data, bool *isnew)
{
	find_result res;
	return inode_hash_find(sb, hashval, test, data, false, isnew, &res);
}

// The callback returns 0 to go on, 1 to accept, and anything else to stop with no result. It runs
// under the hash lock and must not sleep. No reference is taken on the inode returned.
inode *inode_hash_match_nowait(super_block *sb, unsigned long hashval,
			       int (*match)(inode *, unsigned long, void *), void *data)
{
	inode *found = nullptr;
	spin_lock(&inode_hash_lock);
	for (hash_list_node *n = inode_hash_bucket(sb, hashval)->first; n; n = n->next) {
		inode *i = hash_list_entry(n, inode, hash_link);
		if (i->sb != sb)
			continue;
		int r = match(i, hashval, data);
		if (r == 0)
			continue;
		if (r == 1)
			found = i;
		break;
	}
	spin_unlock(&inode_hash_lock);
	return found;
}

inode *iget5_locked_rcu(super_block *sb, unsigned long hashval, int (*test)(inode *, void *),
			int (*set)(inode *, void *), void *data)
{
	/* ilookup5 already searches without the hash lock first. */
	return iget5_locked(sb, hashval, test, set, data);
}

// For callers that know another reference remains; reaching zero here would skip the work iput
// does for the last one, hence the warning.
void inode_put_not_last(inode *i)
{
	WARN_ON(atomic_dec_return(&i->refcount) == 0);
}

bool inode_needs_sync(const inode *i)
{
	if ((i->sb->flags & SB_F_SYNC) || (i->flags & INODE_F_SYNC))
		return true;
	return mode_is_dir(i->mode) &&
	       ((i->sb->flags & SB_F_DIRSYNC) || (i->flags & INODE_F_DIRSYNC));
}

void inode_nohighmem(inode *i)
{
	// Pages for this mapping then come from memory the kernel can address directly, without a
	// temporary mapping.
	i->mapping->gfp = GFP_USER;
}

bool inode_dio_finished(const inode *i)
{
	return atomic_read(&i->dio_count) == 0;
}

void inode_dio_done(inode *i)
{
	if (atomic_dec_and_test(&i->dio_count))
		wake_up_var(&i->dio_count);
}

void inode_dio_wait(inode *i)
{
	wait_event(*__var_waitqueue(&i->dio_count), atomic_read(&i->dio_count) == 0);
}

int inode_dio_wait_interruptible(inode *i)
{
	waitqueue_head *wq = __var_waitqueue(&i->dio_count);
	wait_entry w;
	init_wait_entry(&w, 0);
	int err = 0;
	for (;;) {
		long pending = prepare_to_wait_event(wq, &w, TASK_INTERRUPTIBLE);
		// The count is tested before the signal, so I/O that has finished gives success even if a
		// signal is pending.
		if (atomic_read(&i->dio_count) == 0)
			break;
		if (pending) {
			err = int(pending);
			break;
		}
		schedule();
	}
	finish_wait(wq, &w);
	return err;
}

// The pointer carries no reference and may go stale once RCU is left; iunique uses it only as a
// yes or no.
inode *inode_hash_peek_ino(super_block *sb, u64 ino)
{
	rcu_read_lock();
	inode *found = nullptr;
	for (hash_list_node *n = rcu_dereference(inode_hash_bucket(sb, (unsigned long)ino)->first);
	     n; n = rcu_dereference(n->next)) {
		inode *i = hash_list_entry(n, inode, hash_link);
		if (i->ino == ino && i->sb == sb && !inode_is_freeing(i)) {
			found = i;
			break;
		}
	}
	rcu_read_unlock();
	return found;
}

u64 iunique(super_block *sb, u32 reserved)
{
	static DEFINE_SPINLOCK(iunique_lock);
	spin_lock(&iunique_lock);
	u32 res;
	do {
		// Keeps results above the reserved range, also after the counter wraps. With reserved 2
		// and the counter at 0, the call yields 3 if that number is unused and leaves the counter
		// at 4.
		if (iunique_counter <= reserved)
			iunique_counter = reserved + 1;
		res = iunique_counter++;
	} while (inode_hash_peek_ino(sb, res));
	spin_unlock(&iunique_lock);
	return res;
}

unsigned get_next_ino(void)
{
	unsigned res;
	unsigned long flags = arch_local_irq_save();
	res = ++last_ino;
	// Zero is skipped when the counter wraps: after 0xffffffff comes 1.
	if (!res)
		res = ++last_ino;
	arch_local_irq_restore(flags);
	return res;
}

void inode_get_ref(inode *i)
{
	atomic_inc(&i->refcount);
}

// The caller must already hold a reference, so the count has to reach at least 2; less means the
// inode was idle.
void ihold(inode *i)
{
	WARN_ON(atomic_inc_return(&i->refcount) < 2);
}

inode *igrab(inode *i)
{
	if (atomic_inc_not_zero(&i->refcount))
		return i;
	// At a count of zero the inode may be idle or on its way out. Only its lock can tell; an idle
	// one is revived, a freeing one gives null.
	spin_lock(&i->lock);
	bool ok = !inode_is_freeing(i);
	if (ok)
		atomic_inc(&i->refcount);
	spin_unlock(&i->lock);
	return ok ? i : nullptr;
}

// Ends the set-up of a new inode, which must be complete by now, since waiting lookups return it
// as soon as they wake.
void unlock_new_inode(inode *i)
{
	spin_lock(&i->lock);
	WARN_ON(!(i->state & I_STATE_NEW));
	i->state &= ~(I_STATE_NEW | I_STATE_CREATING);
	spin_unlock(&i->lock);
	inode_wake_state(i, 0);
}

void discard_new_inode(inode *i)
{
	spin_lock(&i->lock);
	WARN_ON(!(i->state & I_STATE_NEW));
	// I_STATE_CREATING, if set, stays, so searches go on treating the abandoned inode as unusable
	// rather than ready.
	i->state &= ~I_STATE_NEW;
	spin_unlock(&i->lock);
	inode_wake_state(i, 0);
	iput(i);
}

// The super block counts its inodes without links in pending_removal. The four functions here
// change that count only when nlink goes to or from zero, so clearing twice counts once.
void clear_nlink(inode *i)
{
	if (i->nlink) {
		i->nlink = 0;
		atomic_inc(&i->sb->pending_removal);
	}
}

void set_nlink(inode *i, u32 n)
{
	if (!n) {
		clear_nlink(i);
		return;
	}
	if (!i->nlink)
		atomic_dec(&i->sb->pending_removal);
	i->nlink = n;
}

void drop_nlink(inode *i)
{
	WARN_ON(i->nlink == 0);
	if (i->nlink && !--i->nlink)
		atomic_inc(&i->sb->pending_removal);
}

void inc_nlink(inode *i)
{
	if (!i->nlink) {
		// Bringing back an inode with no links is expected only when it was marked linkable.
		WARN_ON(!(i->state & I_STATE_LINKABLE));
		atomic_dec(&i->sb->pending_removal);
	}
	i->nlink++;
}

// Other types, such as sockets, keep the operations already set; after inode_init_always_gfp those
// refuse to open.
void init_special_inode(inode *i, unsigned mode, u32 rdev)
{
	i->mode = u16(mode);
	if (mode_is_chr(mode)) {
		i->fops = &char_device_fops;
		i->rdev = rdev;
	} else if (mode_is_blk(mode)) {
		i->fops = &bdev_file_ops;
		i->rdev = rdev;
	} else if (mode_is_fifo(mode)) {
		i->fops = &pipe_fifo_fops;
	}
}

// *block holds the file's block number on entry and the mapped one on success; it is untouched on
// error.
int inode_map_block(inode *i, u64 *block)
{
	page_cache_mapping *m = i->mapping;
	if (!m->ops || !m->ops->bmap)
		return -EINVAL;
	*block = m->ops->bmap(m, *block);
	return 0;
}

/* Reads one object field that may lie in unmapped or freed memory. */
[[nodiscard]] static bool read_guarded(void *out, const void *field, size_t size)
{
	return copy_from_kernel_faultsafe(out, field, size) == 0;
}

// Meant for mappings that may be corrupt: each field is copied with a fault-tolerant read before
// use, and the print stops at the first one that cannot be read, showing what was gathered so far.
void mapping_debug_print(const page_cache_mapping *m)
{
	inode *host;
	const mapping_operations *ops;
	if (!read_guarded(&host, &m->host, sizeof(host)) ||
	    !read_guarded(&ops, &m->ops, sizeof(ops))) {
		pr_warn("invalid mapping:%px\n", m);
		return;
	}
	if (!host) {
		pr_warn("aops:%ps\n", ops);
		return;
	}
	u64 ino;
	hash_list_node *alias;
	if (!read_guarded(&ino, &host->ino, sizeof(ino)) ||
	    !read_guarded(&alias, &host->dentry_aliases.first, sizeof(alias))) {
		pr_warn("aops:%ps invalid inode:%px\n", ops, host);
		return;
	}
	if (!alias) {
		pr_warn("aops:%ps ino:%llx\n", ops, (unsigned long long)ino);
		return;
	}
	dentry *d = hash_list_entry(alias, dentry, alias_link);
	const char *name;
	if (!read_guarded(&name, &d->name.name, sizeof(name))) {
		pr_warn("aops:%ps ino:%llx invalid dentry:%px\n", ops, (unsigned long long)ino, d);
		return;
	}
	char text[64];
	if (strncpy_from_kernel_faultsafe(text, name, sizeof(text)) < 0)
		__builtin_strcpy(text, "<invalid>");
	pr_warn("aops:%ps ino:%llx dentry name(?):\"%s\"\n", ops, (unsigned long long)ino, text);
}

void inode_set_flags(inode *i, u32 flags, u32 mask)
{
	WARN_ON_ONCE(flags & ~mask);
	// A failed exchange reloads old, so the new value is worked out again from the current flags.
	// Old 0x5 with mask 0x3 and flags 0x2 gives 0x6: bits outside the mask survive.
	u32 old = load_once(i->flags);
	while (!__atomic_compare_exchange_n(&i->flags, &old, (old & ~mask) | flags, false,
					    __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
	}
}

void lock_two_nondirectories(inode *a, inode *b) NO_THREAD_SAFETY_ANALYSIS
{
	if (a)
		WARN_ON_ONCE(mode_is_dir(a->mode));
	if (b)
		WARN_ON_ONCE(mode_is_dir(b->mode));
	// Locking by rising address makes two tasks with the same pair agree on the order, so they
	// cannot deadlock. A null sorts first and is skipped, and the same inode given twice is locked
	// once.
	if (a > b) {
		inode *t = a;
		a = b;
		b = t;
	}
	if (a)
		down_write(&a->i_rwsem);
	if (b && b != a)
		down_write(&b->i_rwsem);
}

// Takes the arguments in either order, since the order of release does not matter.
void unlock_two_nondirectories(inode *a, inode *b) NO_THREAD_SAFETY_ANALYSIS
{
	if (a)
		up_write(&a->i_rwsem);
	if (b && b != a)
		up_write(&b->i_rwsem);
}
}

SYSCTL_TABLE_LATE(inodes_sysctls_init, "fs", inodes_sysctls, 2);
