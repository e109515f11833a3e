/*
 * The dentry cache: records, the name hash, the two hash tables,
 * allocation, lock-free and locked lookup, aliases, instantiation, the
 * in-lookup state and name snapshots. The end of a dentry's life is in
 * dcache_release.cc, parallel lookup and moves in dcache_move.cc.
 *
 * On this one-processor build every spin lock here (the entry's, the
 * inode's, the buckets') is a preemption-disabled section, so the order
 * rules matter for sleeping and for readers, not for deadlock; the thread
 * analysis cannot follow the lock hand-offs of the kill chain.
 */
#pragma clang diagnostic ignored "-Wthread-safety-analysis"

#include <norva/fsnotify.h>
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/kstrtox.h>
#include <norva/mm.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/wait.h>

#include "dcache_internal.h"

// One lock serves the buckets of both hash tables. It is the innermost: the order is the inode's
// lock, then the entry's, then this one.
DEFINE_SPINLOCK(dentry_bucket_lock);

// Indexes with the top bits of the hash, where the closing multiplication of full_name_hash has
// mixed in all the lower ones.
hash_list_head *d_hash(u32 hash)
{
	return &dentry_hashtable[hash >> d_hash_shift];
}

hash_list_head *in_lookup_hash(const dentry *parent, u32 hash)
{
	// The division drops the lowest address bits, which alignment leaves with little variation.
	u32 h = (u32(uintptr_t(parent) / 32) + hash) * VFS_HASH_MULTIPLIER;
	return &in_lookup_hashtable[h >> (32 - IN_LOOKUP_ORDER)];
}

// Fills in the node's own links before the head points to it, so a lock-free reader that finds the
// node can go on to the rest of the chain.
void hash_add_published(hash_list_node *n, hash_list_head *h)
{
	hash_list_node *first = h->first;
	n->next = first;
	if (first)
		first->pprev = &n->next;
	n->pprev = &h->first;
	rcu_assign_pointer(h->first, n);
}

// Leaves n->next in place so that a reader standing on n can still finish the chain. The node must
// therefore not be reused before such readers are done.
void hash_unlink_keep_next(hash_list_node *n)
{
	hash_list_node *next = n->next;
	*n->pprev = next;
	if (next)
		next->pprev = n->pprev;
	n->pprev = nullptr;
}

// Steps back from the characters to the record around them, which is valid only while
// dname_external holds.
external_name *external_name_of(const dentry *d)
{
	return record_of(const_cast<char *>(d->name.name), external_name, chars[0]);
}

bool dname_external(const dentry *d)
{
	return d->name.name != reinterpret_cast<const char *>(d->inline_name);
}

// Derives the type bits and caches what it learns about the operations in i->op_flags, so later
// calls skip the pointer checks. Because of that write, the callers hold the inode's lock.
u32 inode_dentry_type(inode *i)
{
	u32 type;
	if (mode_is_dir(i->mode)) {
		type = DF_TYPE_DIR_NOLOOKUP;
		if (i->op_flags & IOP_LOOKUP) {
			type = DF_TYPE_DIR;
		} else if (i->ops && i->ops->lookup) {
			i->op_flags |= IOP_LOOKUP;
			type = DF_TYPE_DIR;
		}
	} else if (!(i->op_flags & IOP_NOFOLLOW) && i->ops && i->ops->get_link) {
		type = DF_TYPE_SYMLINK;
	} else {
		if (!(i->ops && i->ops->get_link))
			i->op_flags |= IOP_NOFOLLOW;
		type = mode_is_reg(i->mode) ? DF_TYPE_REGULAR : DF_TYPE_SPECIAL;
	}
	u32 flags = type << DF_TYPE_SHIFT;
	if (i->flags & INODE_F_AUTOMOUNT)
		flags |= DF_NEED_AUTOMOUNT;
	return flags;
}

// Needs the inode's and the entry's locks. The inode pointer and its type bits change inside one
// rename_seq write section, so a reader checking the count cannot pair a new inode with an old
// type.
void dentry_set_inode_locked(dentry *d, inode *i)
{
	u32 flags = (d->d_flags & ~(DF_TYPE_MASK | DF_NEED_AUTOMOUNT)) | inode_dentry_type(i);
	hash_list_add_head(&d->alias_link, &i->dentry_aliases);
	seqcount_write_begin(&d->rename_seq);
	d->d_inode = i;
	store_once(d->d_flags, flags);
	seqcount_write_end(&d->rename_seq);
	/* A parent whose marks watch children sees this entry's events. */
	inode *dir = d->parent && d->parent != d ? d->parent->d_inode : nullptr;
	if (dir && (load_once(dir->notify_mask) & FSN_CHILD))
		d->d_flags |= DF_PARENT_WATCHED;
	else
		d->d_flags &= ~DF_PARENT_WATCHED;
}

void dentry_attach_inode(dentry *d, inode *i)
{
	// alias_link doubles as the link in the in-lookup bucket, so an entry still in lookup cannot
	// join an inode's alias list.
	WARN_ON(d_in_lookup(d));
	// An entry on the LRU but not on a shrink list was counted as negative; gaining an inode ends
	// that.
	if ((d->d_flags & (DF_ON_LRU | DF_ON_SHRINK_LIST)) == DF_ON_LRU)
		dentry_counter_add(&nr_dentry_negative, -1);
	dentry_set_inode_locked(d, i);
}

// Runs under the entry's lock. Does not look for an equal name or an existing link, so the entry
// must be unhashed.
void d_hash_locked(dentry *d)
{
	hash_list_head *b = d_hash(d->name.hash);
	spin_lock(&dentry_bucket_lock);
	hash_add_published(&d->hash_link, b);
	spin_unlock(&dentry_bucket_lock);
}

void dentry_wake_lookup_waiters(dentry *d)
{
	if (d->d_flags & DF_HAS_WAITERS) {
		d->d_flags &= ~DF_HAS_WAITERS;
		wake_up_var(d);
	}
}

/* Removes an in-lookup entry from its bucket and clears the state (the entry's lock held). */
void in_lookup_unhash(dentry *d)
{
	spin_lock(&dentry_bucket_lock);
	hash_list_del_init(&d->alias_link);
	spin_unlock(&dentry_bucket_lock);
	d->d_flags &= ~DF_IN_LOOKUP;
	// Both links are cleared so that alias_link is free for the inode's alias list.
	d->alias_link.next = nullptr;
	d->alias_link.pprev = nullptr;
}

void dentry_free_rcu(rcu_callback *head)
{
	dentry *d = record_of(head, dentry, rcu);
	kmem_cache_free(dentry_cachep, d);
}

void dentry_free_with_name_rcu(rcu_callback *head)
{
	dentry *d = record_of(head, dentry, rcu);
	// The name goes first, since finding its record reads the dentry.
	kfree(external_name_of(d));
	kmem_cache_free(dentry_cachep, d);
}

void external_name_free_rcu(rcu_callback *head)
{
	kfree(record_of(head, external_name, rcu));
}

// Drops one reference. The last one frees the record only after a grace period, as lock-free
// readers may still be reading the characters.
void external_name_put(external_name *n)
{
	if (atomic_dec_and_test(&n->count))
		call_rcu(&n->rcu, external_name_free_rcu);
}

// An external name can outlive its dentry while a snapshot holds a reference. If this was the last
// one, a single callback frees both; otherwise only the dentry goes and the snapshot's release
// frees the name.
void dentry_free(dentry *d)
{
	if (dname_external(d)) {
		external_name *n = external_name_of(d);
		if (atomic_dec_and_test(&n->count)) {
			call_rcu(&d->rcu, dentry_free_with_name_rcu);
			return;
		}
	}
	// With this flag the memory is reused at once, so no lock-free reader may be able to reach
	// such an entry.
	if (d->d_flags & DF_NO_RCU_FREE)
		kmem_cache_free(dentry_cachep, d);
	else
		call_rcu(&d->rcu, dentry_free_rcu);
}

extern "C" {

seq_lock rename_lock;
seq_lock mountpoint_seq;

/*
 * Byte at a time, salted with the parent's address. A known limit: with
 * few buckets, names that collide under this hash can be computed offline,
 * so one directory's names can be made to share a bucket.
 */
u32 full_name_hash(const void *salt, const char *name, u32 len)
{
	// The salt makes equal names in different directories hash differently. With salt 0, "a" (97)
	// adds 1552 + 6 and the step gives 1558 * 11 = 17138, before the final multiplication.
	u32 h = u32(uintptr_t(salt));
	for (u32 i = 0; i < len; i++) {
		u32 c = static_cast<unsigned char>(name[i]);
		h = (h + (c << 4) + (c >> 4)) * 11;
	}
	return h * VFS_HASH_MULTIPLIER;
}

// The salt must be the parent that will be searched, or a lookup computes another hash and misses
// the entry.
u64 hashlen_string(const void *salt, const char *name)
{
	u32 len = u32(strlen(name));
	return hashlen_make(full_name_hash(salt, name, len), len);
}

// Returns an unhashed negative entry with one reference, owned by the caller and its own parent.
// Without a name it is called "/".
dentry *dentry_alloc_raw(super_block *sb, const hashed_name *name)
{
	auto *d = static_cast<dentry *>(kmem_cache_alloc(dentry_cachep, GFP_KERNEL));
	if (!d)
		return nullptr;
	static const hashed_name slash = {.len = 1, .hash = 0, .name = "/"};
	if (!name)
		name = &slash;
	char *chars;
	d->inline_name[DNAME_INLINE_LEN - 1] = 0;
	// The longest inline name is DNAME_INLINE_LEN - 1 bytes, leaving room for the NUL.
	if (name->len >= DNAME_INLINE_LEN) {
		auto *ext = static_cast<external_name *>(kmalloc(
		    sizeof(external_name) + name->len + 1, GFP_KERNEL_ACCOUNT | __GFP_RECLAIMABLE));
		if (!ext) {
			kmem_cache_free(dentry_cachep, d);
			return nullptr;
		}
		atomic_set(&ext->count, 1);
		chars = ext->chars;
	} else {
		chars = reinterpret_cast<char *>(d->inline_name);
	}
	memcpy(chars, name->name, name->len);
	chars[name->len] = 0;
	d->name.len = name->len;
	d->name.hash = name->hash;
	d->name.name = chars;
	d->refs.count = 1;
	d->d_flags = sb->dentry_default_flags;
	d->rename_seq.sequence = 0;
	d->hash_link.next = nullptr;
	d->hash_link.pprev = nullptr;
	d->parent = d;
	d->d_inode = nullptr;
	d->ops = sb->dentry_default_ops;
	d->sb = sb;
	d->fs_time = 0;
	d->fs_data = nullptr;
	INIT_LIST_HEAD(&d->lru_link);
	hash_list_node_init(&d->sibling_link);
	d->children.first = nullptr;
	hash_list_node_init(&d->alias_link);
	// A failing init hook is undone with direct frees: nobody else has seen the entry, so no grace
	// period is needed. It is also not yet counted in nr_dentry.
	if (d->ops && d->ops->init && d->ops->init(d)) {
		if (dname_external(d))
			kfree(external_name_of(d));
		kmem_cache_free(dentry_cachep, d);
		return nullptr;
	}
	dentry_counter_add(&nr_dentry, 1);
	return d;
}

// The child holds a reference on its parent, taken under the same lock as the link into the
// children list. The entry is not hashed yet, so lookups do not find it.
dentry *d_alloc(dentry *parent, const hashed_name *name)
{
	dentry *d = dentry_alloc_raw(parent->sb, name);
	if (!d)
		return nullptr;
	spin_lock(&parent->refs.lock);
	parent->refs.count++;
	d->parent = parent;
	hash_list_add_head(&d->sibling_link, &parent->children);
	spin_unlock(&parent->refs.lock);
	return d;
}

dentry *dentry_alloc_anon(super_block *sb)
{
	return dentry_alloc_raw(sb, nullptr);
}

dentry *d_alloc_name(dentry *parent, const char *name)
{
	u64 hl = hashlen_string(parent, name);
	hashed_name q = hashed_name_of(name, hashlen_len(hl), hashlen_hash(hl));
	return d_alloc(parent, &q);
}

dentry *cursor_dentry_alloc(dentry *parent)
{
	dentry *d = dentry_alloc_anon(parent->sb);
	if (d) {
		d->d_flags |= DF_CURSOR | DF_NO_RCU_FREE;
		// Holds the parent by reference but stays off its children list.
		d->parent = dentry_get(parent);
	}
	return d;
}

dentry *pseudo_dentry_alloc(super_block *sb, const hashed_name *name)
{
	static const dentry_ops anon_ops = {};
	dentry *d = dentry_alloc_raw(sb, name);
	if (d) {
		d->d_flags |= DF_NO_RCU_FREE;
		// An empty table makes d->ops non-null while supplying no hooks.
		if (!sb->dentry_default_ops)
			d->ops = &anon_ops;
	}
	return d;
}

int d_mark_tmpfile_name(file *f, const hashed_name *name)
{
	dentry *d = f->f_path.dentry;
	// Only a fresh entry qualifies: inline name, no inode, unhashed and with a real parent. Being
	// unhashed, it can be renamed in place without moving between buckets.
	if (d->name.name != reinterpret_cast<const char *>(d->inline_name) || d->d_inode ||
	    !d_unhashed(d) || d->parent == d)
		return -EINVAL;
	if (name->len >= DNAME_INLINE_LEN)
		return -ENAMETOOLONG;
	// Parent before child is the lock order for two dentries.
	spin_lock(&d->parent->refs.lock);
	spin_lock(&d->refs.lock);
	memcpy(d->inline_name, name->name, name->len);
	d->inline_name[name->len] = 0;
	d->name.len = name->len;
	d->name.hash = name->hash;
	spin_unlock(&d->refs.lock);
	spin_unlock(&d->parent->refs.lock);
	return 0;
}

// Mirrors the hooks that are present as flag bits, so hot paths test d_flags instead of following
// ops. Entries copy both at allocation, so those that already exist keep their old settings.
void set_default_d_op(super_block *sb, const dentry_ops *ops)
{
	u32 flags = 0;
	if (ops) {
		if (ops->hash)
			flags |= DF_OP_HASH;
		if (ops->compare)
			flags |= DF_OP_COMPARE;
		if (ops->revalidate)
			flags |= DF_OP_REVALIDATE;
		if (ops->weak_revalidate)
			flags |= DF_OP_WEAK_REVALIDATE;
		if (ops->delete_)
			flags |= DF_OP_DELETE;
		if (ops->prune)
			flags |= DF_OP_PRUNE;
		if (ops->real)
			flags |= DF_OP_REAL;
	}
	sb->dentry_default_ops = ops;
	sb->dentry_default_flags = (sb->dentry_default_flags & ~DF_OP_BITS) | flags;
}

// Consumes the inode reference either way: the new root keeps it, or iput drops it when allocation
// fails.
dentry *d_make_root(inode *root)
{
	if (!root)
		return nullptr;
	dentry *d = dentry_alloc_anon(root->sb);
	if (!d) {
		iput(root);
		return nullptr;
	}
	d_instantiate(d, root);
	return d;
}

bool dentry_name_matches(const dentry *d, const dentry *parent, const hashed_name *name)
{
	// The parent's hook decides equality, and 0 means equal, as with memcmp.
	if (parent->d_flags & DF_OP_COMPARE)
		return parent->ops->compare(d, d->name.len, d->name.name, name) == 0;
	return d->name.len == name->len && !memcmp(d->name.name, name->name, name->len);
}

// Takes no reference. The caller must stay in its RCU read section and check *seqp against the
// entry's count before relying on the result.
dentry *dentry_lookup_lockless(const dentry *parent, const hashed_name *name, u32 *seqp)
{
	hash_list_head *b = d_hash(name->hash);
	if (!(parent->d_flags & DF_OP_COMPARE)) {
		for (hash_list_node *n = rcu_dereference(b->first); n;
		     n = rcu_dereference(n->next)) {
			dentry *d = hash_list_entry(n, dentry, hash_link);
			if (d->parent != parent || d->name.hash != name->hash ||
			    d->name.len != name->len)
				continue;
			// Read once, without waiting for a running writer. An odd value is rounded down before
			// it is returned: 7 becomes 6, which the count no longer matches, so the caller's
			// check fails and it retries.
			u32 seq = load_once(d->rename_seq.sequence);
			if (memcmp(d->name.name, name->name, name->len))
				continue;
			if (d_unhashed(d))
				continue;
			*seqp = seq & ~1u;
			return d;
		}
		return nullptr;
	}
	for (hash_list_node *n = rcu_dereference(b->first); n; n = rcu_dereference(n->next)) {
		dentry *d = hash_list_entry(n, dentry, hash_link);
	again:
		u32 seq = seqcount_read_begin(&d->rename_seq);
		if (d->parent != parent || d_unhashed(d) || d->name.hash != name->hash)
			continue;
		u32 len = d->name.len;
		const char *chars = d->name.name;
		// The length and the characters must belong to the same name before the hook sees them, so
		// a change in between samples this entry again.
		if (seqcount_read_retry(&d->rename_seq, seq))
			goto again;
		if (parent->ops->compare(d, len, chars, name))
			continue;
		*seqp = seq;
		return d;
	}
	return nullptr;
}

dentry *dentry_lookup_locked(const dentry *parent, const hashed_name *name)
{
	rcu_read_lock();
	dentry *found = nullptr;
	hash_list_head *b = d_hash(name->hash);
	for (hash_list_node *n = rcu_dereference(b->first); n; n = rcu_dereference(n->next)) {
		dentry *d = hash_list_entry(n, dentry, hash_link);
		// A cheap filter before taking the lock; parent, hashing and name are checked again under
		// it.
		if (d->name.hash != name->hash)
			continue;
		spin_lock(&d->refs.lock);
		if (d->parent == parent && !d_unhashed(d) && dentry_name_matches(d, parent, name)) {
			d->refs.count++;
			found = d;
		}
		spin_unlock(&d->refs.lock);
		if (found)
			break;
	}
	rcu_read_unlock();
	return found;
}

// Only a miss is repeated: a rename can move an entry to another chain under the walker and hide
// the name. A hit was confirmed under the entry's lock and stands.
dentry *d_lookup(const dentry *parent, const hashed_name *name)
{
	dentry *d;
	u32 seq;
	do {
		seq = seqcount_read_begin(&rename_lock.seq);
		d = dentry_lookup_locked(parent, name);
	} while (!d && seqcount_read_retry(&rename_lock.seq, seq));
	return d;
}

// Rewrites name->hash for this parent. The filesystem's hook may then replace it or reject the
// name with a negative error.
dentry *dentry_hash_lookup(dentry *parent, hashed_name *name)
{
	name->hash = full_name_hash(parent, name->name, name->len);
	if (parent->d_flags & DF_OP_HASH) {
		int err = parent->ops->hash(parent, name);
		if (err < 0)
			return error_ptr<dentry>(err);
	}
	return d_lookup(parent, name);
}

dentry *d_find_any_alias(inode *i)
{
	dentry *found = nullptr;
	spin_lock(&i->lock);
	for (hash_list_node *n = i->dentry_aliases.first; n && !found; n = n->next) {
		dentry *d = hash_list_entry(n, dentry, alias_link);
		spin_lock(&d->refs.lock);
		// An entry freed without a grace period must not be revived from a zero count; other
		// entries may be.
		if (!(d->d_flags & DF_NO_RCU_FREE) || d->refs.count > 0) {
			d->refs.count++;
			found = d;
		}
		spin_unlock(&d->refs.lock);
	}
	spin_unlock(&i->lock);
	return found;
}

dentry *d_find_alias(inode *i)
{
	dentry *found = nullptr;
	spin_lock(&i->lock);
	for (hash_list_node *n = i->dentry_aliases.first; n && !found; n = n->next) {
		dentry *d = hash_list_entry(n, dentry, alias_link);
		// A directory's alias serves even when unhashed; for other inodes only a hashed one
		// counts.
		if (mode_is_dir(i->mode) || !d_unhashed(d)) {
			dentry_get(d);
			found = d;
		}
	}
	spin_unlock(&i->lock);
	return found;
}

namespace
{
// Consumes the caller's inode reference on each path: a new dentry keeps it, otherwise iput drops
// it. A null inode becomes -ESTALE and an error pointer is passed on.
dentry *obtain_alias(inode *i, bool disconnected)
{
	if (!i)
		return error_ptr<dentry>(-ESTALE);
	if (is_error_ptr(i))
		return error_ptr<dentry>(ptr_error(i));
	dentry *d = d_find_any_alias(i);
	if (d) {
		iput(i);
		return d;
	}
	// The allocation may sleep and so runs without the inode's lock. Another task can add an alias
	// meanwhile, which is why the list is checked again below.
	dentry *fresh = dentry_alloc_anon(i->sb);
	if (!fresh) {
		iput(i);
		return error_ptr<dentry>(-ENOMEM);
	}
	spin_lock(&i->lock);
	for (hash_list_node *n = i->dentry_aliases.first; n; n = n->next) {
		d = hash_list_entry(n, dentry, alias_link);
		dentry_get(d);
		// Drops the lock before releasing the spare dentry and the inode, since those releases may
		// need locks of their own or sleep.
		spin_unlock(&i->lock);
		dput(fresh);
		iput(i);
		return d;
	}
	spin_lock(&fresh->refs.lock);
	fresh->d_flags |= disconnected ? DF_DISCONNECTED : 0;
	dentry_set_inode_locked(fresh, i);
	if (!disconnected) {
		spin_lock(&i->sb->disconnected_lock);
		// A root that is not marked disconnected is listed on the superblock through sibling_link,
		// which is free because it has no parent's list to join.
		hash_list_add_head(&fresh->sibling_link, &i->sb->disconnected_roots);
		spin_unlock(&i->sb->disconnected_lock);
	}
	spin_unlock(&fresh->refs.lock);
	spin_unlock(&i->lock);
	return fresh;
}
} // namespace

dentry *d_obtain_alias(inode *i)
{
	return obtain_alias(i, true);
}

dentry *d_obtain_root(inode *i)
{
	return obtain_alias(i, false);
}

// Takes over the caller's inode reference. A null inode leaves the entry negative, and an entry
// that already has an inode is a fatal error.
void d_instantiate(dentry *d, inode *i)
{
	BUG_ON(d_is_positive(d));
	if (!i)
		return;
	spin_lock(&i->lock);
	spin_lock(&d->refs.lock);
	dentry_attach_inode(d, i);
	spin_unlock(&d->refs.lock);
	spin_unlock(&i->lock);
}

void d_instantiate_new(dentry *d, inode *i)
{
	BUG_ON(!d || !i || d_is_positive(d));
	BUG_ON(!(i->state & I_STATE_NEW));
	spin_lock(&i->lock);
	spin_lock(&d->refs.lock);
	dentry_attach_inode(d, i);
	spin_unlock(&d->refs.lock);
	// Cleared only after the alias is in place, so whoever waits for the new state to end finds
	// the inode already attached.
	i->state &= ~(I_STATE_NEW | I_STATE_CREATING);
	spin_unlock(&i->lock);
	inode_wake_state(i, 0);
}

dentry *d_make_persistent(dentry *d, inode *i)
{
	WARN_ON(d_is_positive(d));
	WARN_ON(!i);
	spin_lock(&i->lock);
	spin_lock(&d->refs.lock);
	dentry_attach_inode(d, i);
	d->d_flags |= DF_PERSISTENT;
	// This reference belongs to the persistent mark, apart from the caller's own;
	// d_make_discardable gives it back.
	d->refs.count++;
	if (d_unhashed(d))
		d_hash_locked(d);
	spin_unlock(&d->refs.lock);
	spin_unlock(&i->lock);
	return d;
}

void d_make_discardable(dentry *d)
{
	spin_lock(&d->refs.lock);
	WARN_ON(!(d->d_flags & DF_PERSISTENT));
	d->d_flags &= ~DF_PERSISTENT;
	if (--d->refs.count) {
		spin_unlock(&d->refs.lock);
		return;
	}
	// Reached with the count at zero and the entry's lock still held; the lock passes to the kill
	// chain.
	dentry_kill_chain(d);
}

// Finishes a lookup in one step: leaves the in-lookup table, attaches the inode if there is one,
// and hashes the entry. With a null inode it becomes a hashed negative entry.
void dentry_add_ops(dentry *d, inode *i, const dentry_ops *ops)
{
	if (i)
		spin_lock(&i->lock);
	spin_lock(&d->refs.lock);
	inode *dir = nullptr;
	u32 n = 0;
	if (d_in_lookup(d)) {
		dir = d->parent->d_inode;
		// Keeps the directory's count odd while the entry moves from one table to the other, so a
		// parallel lookup that finds it in neither can tell that a change was under way.
		n = dir_change_begin(dir);
		// Has to precede attaching the inode, because both lists use alias_link.
		in_lookup_unhash(d);
	}
	if (ops) {
		WARN_ON_ONCE(d->ops);
		WARN_ON_ONCE(d->d_flags & DF_OP_BITS);
		d->ops = ops;
		// A scratch superblock lets set_default_d_op work out the flag bits for this one entry.
		super_block tmp{};
		set_default_d_op(&tmp, ops);
		d->d_flags |= tmp.dentry_default_flags;
	}
	if (i)
		dentry_set_inode_locked(d, i);
	d_hash_locked(d);
	if (dir)
		dir_change_end(dir, n);
	// Waiters are woken once the entry is hashed and complete.
	dentry_wake_lookup_waiters(d);
	spin_unlock(&d->refs.lock);
	if (i)
		spin_unlock(&i->lock);
}

void d_add(dentry *d, inode *i)
{
	dentry_add_ops(d, i, nullptr);
}

// An odd dir_seq means a change is running. The exchange moves an even value to odd, which admits
// one changer at a time, and returns the even value for dir_change_end.
u32 dir_change_begin(inode *dir)
{
	for (;;) {
		u32 n = load_once(dir->dir_seq);
		if (!(n & 1) && __atomic_compare_exchange_n(&dir->dir_seq, &n, n + 1, false,
							    __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
			return n;
		barrier();
	}
}

void dir_change_end(inode *dir, u32 n)
{
	// Makes the table changes visible before the count turns even again: 4 became 5 at the start
	// and becomes 6 here.
	smp_wmb();
	store_once(dir->dir_seq, n + 2);
}

void __d_lookup_unhash_wake(dentry *d)
{
	spin_lock(&d->refs.lock);
	in_lookup_unhash(d);
	dentry_wake_lookup_waiters(d);
	spin_unlock(&d->refs.lock);
}

void dentry_lookup_finish(dentry *d)
{
	// Does nothing if d_add has already ended the lookup; otherwise the entry leaves the in-lookup
	// table without being hashed.
	if (d_in_lookup(d))
		__d_lookup_unhash_wake(d);
}

// The entry must be unhashed: adding it again would overwrite links its old bucket still uses.
void d_rehash(dentry *d)
{
	spin_lock(&d->refs.lock);
	d_hash_locked(d);
	spin_unlock(&d->refs.lock);
}

void d_mark_dontcache(inode *i)
{
	spin_lock(&i->lock);
	for (hash_list_node *n = i->dentry_aliases.first; n; n = n->next) {
		dentry *d = hash_list_entry(n, dentry, alias_link);
		spin_lock(&d->refs.lock);
		d->d_flags |= DF_DONT_CACHE;
		spin_unlock(&d->refs.lock);
	}
	i->state |= I_STATE_DONTCACHE;
	spin_unlock(&i->lock);
}

dentry *dentry_get(dentry *d)
{
	if (d) {
		spin_lock(&d->refs.lock);
		d->refs.count++;
		spin_unlock(&d->refs.lock);
	}
	return d;
}

dentry *dget_parent(dentry *d)
{
	rcu_read_lock();
	u32 seq = seqcount_read_begin(&d->rename_seq);
	dentry *p = load_once(d->parent);
	// Fails on a parent whose count has already reached zero, which sends the call to the locked
	// loop.
	if (lockref_get_not_zero(&p->refs)) {
		// The reference counts only if no rename came between reading the parent and taking it;
		// otherwise it is for a former parent and is dropped.
		if (!seqcount_read_retry(&d->rename_seq, seq)) {
			rcu_read_unlock();
			return p;
		}
		rcu_read_unlock();
		dput(p);
	} else {
		rcu_read_unlock();
	}
	for (;;) {
		p = load_once(d->parent);
		spin_lock(&p->refs.lock);
		if (p == load_once(d->parent)) {
			BUG_ON(p->refs.count <= 0);
			p->refs.count++;
			spin_unlock(&p->refs.lock);
			return p;
		}
		spin_unlock(&p->refs.lock);
	}
}

// Reads the parent's inode number without a reference, and reads it again under the entry's lock
// if a rename raced. A parent without an inode gives 0.
u64 d_parent_ino(dentry *d)
{
	rcu_read_lock();
	u32 seq = seqcount_read_begin(&d->rename_seq);
	inode *i = load_once(d->parent)->d_inode;
	u64 ino = i ? i->ino : 0;
	bool changed = seqcount_read_retry(&d->rename_seq, seq);
	rcu_read_unlock();
	if (!changed)
		return ino;
	spin_lock(&d->refs.lock);
	ino = d->parent->d_inode ? d->parent->d_inode->ino : 0;
	spin_unlock(&d->refs.lock);
	return ino;
}

// Copies an inline name, or shares an external one by taking a reference, so the text stays
// unchanged through later renames. Each snapshot needs one release_dentry_name_snapshot.
void take_dentry_name_snapshot(dentry_name_snapshot *snap, dentry *d)
{
	rcu_read_lock();
	for (;;) {
		u32 seq = seqcount_read_begin(&d->rename_seq);
		snap->name.len = d->name.len;
		snap->name.hash = d->name.hash;
		const char *chars = load_once(d->name.name);
		bool external = chars != reinterpret_cast<const char *>(d->inline_name);
		if (external) {
			external_name *n =
			    record_of(const_cast<char *>(chars), external_name, chars[0]);
			// A zero count means the record is already on its way to being freed, so the name is
			// read afresh. RCU keeps its memory valid for this test.
			if (!atomic_inc_not_zero(&n->count))
				continue;
			snap->name.name = chars;
		} else {
			memcpy(snap->inline_name, d->inline_name, DNAME_INLINE_LEN);
			snap->name.name = reinterpret_cast<const char *>(snap->inline_name);
		}
		if (!seqcount_read_retry(&d->rename_seq, seq))
			break;
		// The name changed during the copy, so the reference taken in this round is returned
		// before the next.
		if (external)
			external_name_put(
			    record_of(const_cast<char *>(chars), external_name, chars[0]));
	}
	rcu_read_unlock();
}

void release_dentry_name_snapshot(dentry_name_snapshot *snap)
{
	// An inline snapshot points into itself and holds no reference, so there is nothing to drop.
	if (snap->name.name != reinterpret_cast<const char *>(snap->inline_name))
		external_name_put(
		    record_of(const_cast<char *>(snap->name.name), external_name, chars[0]));
}
}
