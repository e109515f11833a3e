/*
 * In-memory extended attributes: a resizable hash table keyed by (owner,
 * name), created on the first store and installed with a compare-and-swap,
 * and each owner's entries on its own list in creation order. Readers run
 * under RCU without locks; stores of one owner are serialised by its caller
 * (the inode lock); entries are freed after a grace period.
 */
#include <norva/bug.h>
#include <norva/capability.h>
#include <norva/errno.h>
#include <norva/err.h>
#include <norva/mm_helpers.h>
#include <norva/posix_acl.h>
#include <norva/simple_xattr.h>
#include <norva/slab.h>
#include <norva/string.h>

#include <asm/cmpxchg.h>

namespace
{

struct xattr_key {
	const list_head *owner;
	const char *name;
	u32 name_len;
	u32 key_hash;
};

/*
 * The hash of (owner, name) without the table's seed, computed once per
 * lookup and kept in each entry: a table's bucket hash mixes it with the
 * seed in one step, and chain entries of other keys are passed over
 * without touching their names.
 */
u32 key_hash_of(const list_head *owner, const char *name, u32 name_len)
{
	u32 owner_word = u32(reinterpret_cast<uintptr_t>(owner));
	return rht_hash_bytes(name, name_len, rht_hash_one_word(owner_word, 0));
}

xattr_key key_of(const list_head *owner, const char *name)
{
	u32 len = u32(strlen(name));
	return {owner, name, len, key_hash_of(owner, name, len)};
}

u32 xattr_hashfn(const void *data, u32, u32 seed)
{
	return rht_hash_one_word(static_cast<const xattr_key *>(data)->key_hash, seed);
}

u32 xattr_obj_hashfn(const void *data, u32, u32 seed)
{
	return rht_hash_one_word(static_cast<const simple_xattr_entry *>(data)->key_hash, seed);
}

int xattr_obj_cmpfn(rhashtable_compare_arg *arg, const void *obj)
{
	const auto *key = static_cast<const xattr_key *>(arg->key);
	const auto *entry = static_cast<const simple_xattr_entry *>(obj);
	if (entry->key_hash != key->key_hash || entry->owner != key->owner ||
	    load_once(entry->superseded))
		return 1;
	return entry->name_len != key->name_len || memcmp(entry->name, key->name, key->name_len);
}

constexpr rhashtable_params xattr_table_params = {
    .nelem_hint = 0,
    .key_len = 0,
    .key_offset = 0,
    .head_offset = offsetof(simple_xattr_entry, hash_link),
    .max_size = 0,
    .min_size = 0,
    .unbounded_chains = 0,
    .automatic_shrinking = 1,
    .hashfn = xattr_hashfn,
    .obj_hashfn = xattr_obj_hashfn,
    .obj_cmpfn = xattr_obj_cmpfn,
};

rhashtable *table_of(simple_xattr_table *slot)
{
	return static_cast<rhashtable *>(rcu_dereference(slot->ht));
}

/* The slot's table, creating and installing one if none is there yet. */
rhashtable *table_get_or_create(simple_xattr_table *slot)
{
	rhashtable *ht = table_of(slot);
	if (ht)
		return ht;
	ht = static_cast<rhashtable *>(kmalloc(sizeof(*ht), GFP_KERNEL));
	if (!ht)
		return error_ptr<rhashtable>(-ENOMEM);
	if (int err = rhashtable_init(ht, &xattr_table_params); err) {
		kfree(ht);
		return error_ptr<rhashtable>(err);
	}
	uintptr_t won = arch_cmpxchg32(reinterpret_cast<volatile u32 *>(&slot->ht), 0,
				       u32(reinterpret_cast<uintptr_t>(ht)));
	if (won) {
		/* Another store installed its table first: use that one. */
		rhashtable_destroy(ht);
		kfree(ht);
		return reinterpret_cast<rhashtable *>(won);
	}
	return ht;
}

/* One allocation: the record, its value, then its name, so a hit touches one block. */
simple_xattr_entry *entry_alloc(const list_head *owner, const char *name, const void *value,
				size_t size)
{
	size_t name_len = strlen(name) + 1;
	size_t total = sizeof(simple_xattr_entry) + size + name_len;
	if (total < size)
		return nullptr;
	auto *entry = static_cast<simple_xattr_entry *>(kvmalloc(total, GFP_KERNEL));
	if (!entry)
		return nullptr;
	entry->name = entry->value + size;
	memcpy(entry->name, name, name_len);
	entry->owner = owner;
	entry->name_len = u32(name_len - 1);
	entry->key_hash = key_hash_of(owner, name, entry->name_len);
	entry->size = u32(size);
	entry->superseded = 0;
	entry->hash_link.next = nullptr;
	INIT_LIST_HEAD(&entry->owner_link);
	memcpy(entry->value, value, size);
	return entry;
}

void entry_free(simple_xattr_entry *entry)
{
	kvfree(entry);
}

void entry_free_rcu(rcu_callback *head)
{
	entry_free(record_of(head, simple_xattr_entry, rcu));
}

/* Owner lists are walked by readers under RCU: publish each link with release order. */
void owner_list_add_tail(list_head *entry, list_head *head)
{
	list_head *prev = head->prev;
	entry->next = head;
	entry->prev = prev;
	rcu_assign_pointer(prev->next, entry);
	head->prev = entry;
}

void owner_list_replace(list_head *old, list_head *entry)
{
	entry->next = old->next;
	entry->prev = old->prev;
	rcu_assign_pointer(entry->prev->next, entry);
	entry->next->prev = entry;
}

void owner_list_del(list_head *entry)
{
	store_once(entry->prev->next, entry->next);
	entry->next->prev = entry->prev;
	/* Readers standing on the entry keep its next pointer; only prev is poisoned. */
	entry->prev = link_poison<list_head *>(LINK_POISON_PREV);
}

size_t entry_space(const simple_xattr_entry *entry)
{
	return simple_xattr_entry_overhead + strlen(entry->name) + entry->size;
}

/* Appends one name with its NUL; ERANGE when a buffer is given and it does not fit. */
int list_one(const char *name, char **buffer, size_t *room, size_t *total)
{
	size_t len = strlen(name) + 1;
	if (*buffer) {
		if (*room < len)
			return -ERANGE;
		memcpy(*buffer, name, len);
		*buffer += len;
		*room -= len;
	}
	*total += len;
	return 0;
}

} // namespace

extern "C" {

ssize_t simple_xattr_fetch(simple_xattr_table *slot, const list_head *owner, const char *name,
			   void *buffer, size_t size)
{
	ssize_t ret = -ENODATA;
	rcu_read_lock();
	rhashtable *ht = table_of(slot);
	if (ht) {
		xattr_key key = key_of(owner, name);
		auto *entry = static_cast<simple_xattr_entry *>(rhashtable_lookup(ht, &key));
		if (entry) {
			ret = entry->size;
			if (buffer) {
				if (size < entry->size)
					ret = -ERANGE;
				else
					memcpy(buffer, entry->value, entry->size);
			}
		}
	}
	rcu_read_unlock();
	return ret;
}

simple_xattr_entry *simple_xattr_store(simple_xattr_table *slot, list_head *owner, const char *name,
				       const void *value, size_t size, int flags)
{
	rhashtable *ht = table_of(slot);
	if (!ht) {
		if (!value)
			return (flags & XATTR_REPLACE) ? error_ptr<simple_xattr_entry>(-ENODATA)
						       : nullptr;
		ht = table_get_or_create(slot);
		if (is_error_ptr(ht))
			return error_ptr_cast<simple_xattr_entry>(ht);
	}
	simple_xattr_entry *fresh = nullptr;
	if (value) {
		fresh = entry_alloc(owner, name, value, size);
		if (!fresh)
			return error_ptr<simple_xattr_entry>(-ENOMEM);
	}
	xattr_key key = key_of(owner, name);
	rcu_read_lock();
	auto *old = static_cast<simple_xattr_entry *>(rhashtable_lookup(ht, &key));
	rcu_read_unlock();
	if (old) {
		if (flags & XATTR_CREATE) {
			if (fresh)
				entry_free(fresh);
			return error_ptr<simple_xattr_entry>(-EEXIST);
		}
		if (fresh) {
			/*
			 * The table has no in-place swap: hide the old entry from
			 * key comparisons, insert the new one, then unlink the old.
			 * A failed insert leaves the old entry as it was.
			 */
			store_once(old->superseded, 1u);
			void *res = rhashtable_insert_slow(ht, &key, &fresh->hash_link);
			if (is_error_ptr(res)) {
				store_once(old->superseded, 0u);
				entry_free(fresh);
				return error_ptr_cast<simple_xattr_entry>(res);
			}
			owner_list_replace(&old->owner_link, &fresh->owner_link);
		} else {
			owner_list_del(&old->owner_link);
		}
		(void)rhashtable_remove_fast(ht, &old->hash_link);
		return old;
	}
	if (flags & XATTR_REPLACE) {
		if (fresh)
			entry_free(fresh);
		return error_ptr<simple_xattr_entry>(-ENODATA);
	}
	if (!fresh)
		return nullptr;
	void *res = rhashtable_insert_slow(ht, &key, &fresh->hash_link);
	if (is_error_ptr(res)) {
		entry_free(fresh);
		return error_ptr_cast<simple_xattr_entry>(res);
	}
	owner_list_add_tail(&fresh->owner_link, owner);
	return nullptr;
}

int simple_xattr_store_limited(simple_xattr_table *slot, list_head *owner,
			       simple_xattr_limits *limits, const char *name, const void *value,
			       size_t size, int flags)
{
	/*
	 * The charge is decided once the name has been looked up: a replacement
	 * adds no attribute and costs only the growth of its value, so an object
	 * at its limits can still rewrite what it holds. Stores of one owner are
	 * serialised by the caller, so the lookup stays true until the store.
	 */
	int add_count = 0;
	int add_bytes = 0;
	if (value) {
		if (size > size_t(simple_xattr_max_bytes))
			return -ENOSPC;
		ssize_t old_size = simple_xattr_fetch(slot, owner, name, nullptr, 0);
		add_count = old_size >= 0 ? 0 : 1;
		add_bytes = int(size) - (old_size >= 0 ? int(old_size) : 0);
		if (add_count && atomic_add_return(1, &limits->count) > simple_xattr_max_count) {
			atomic_sub(1, &limits->count);
			return -ENOSPC;
		}
		if (add_bytes > 0 &&
		    atomic_add_return(add_bytes, &limits->bytes) > simple_xattr_max_bytes) {
			atomic_sub(add_bytes, &limits->bytes);
			atomic_sub(add_count, &limits->count);
			return -ENOSPC;
		}
	}
	simple_xattr_entry *old = simple_xattr_store(slot, owner, name, value, size, flags);
	if (is_error_ptr(old)) {
		if (add_bytes > 0)
			atomic_sub(add_bytes, &limits->bytes);
		atomic_sub(add_count, &limits->count);
		return int(ptr_error(old));
	}
	if (!old)
		return 0;
	if (value) {
		/* A shrinking replacement gives back the difference. */
		if (add_bytes < 0)
			atomic_sub(-add_bytes, &limits->bytes);
	} else {
		atomic_sub(int(old->size), &limits->bytes);
		atomic_sub(1, &limits->count);
	}
	simple_xattr_free_deferred(old);
	return 0;
}

ssize_t simple_xattr_list_names(inode *ino, const list_head *owner, char *buffer, size_t size)
{
	size_t total = 0;
	size_t room = size;
	if (ino) {
		if (int err = posix_acl_list_names(ino, &buffer, &room, &total))
			return err;
	}
	if (!owner)
		return ssize_t(total);
	bool trusted = capable_noaudit(CAP_SYS_ADMIN);
	int err = 0;
	rcu_read_lock();
	for (const list_head *pos = rcu_dereference(owner->next); pos != owner;
	     pos = rcu_dereference(pos->next)) {
		const auto *entry = record_of(pos, simple_xattr_entry, owner_link);
		if (!trusted && !strncmp(entry->name, "trusted.", 8))
			continue;
		err = list_one(entry->name, &buffer, &room, &total);
		if (err)
			break;
	}
	rcu_read_unlock();
	return err ? err : ssize_t(total);
}

void simple_xattrs_remove_all(simple_xattr_table *slot, list_head *owner, size_t *freed)
{
	rhashtable *ht = table_of(slot);
	while (owner->next != owner) {
		auto *entry = record_of(owner->next, simple_xattr_entry, owner_link);
		if (ht)
			(void)rhashtable_remove_fast(ht, &entry->hash_link);
		owner_list_del(&entry->owner_link);
		if (freed)
			*freed += entry_space(entry);
		simple_xattr_free_deferred(entry);
	}
}

void simple_xattrs_table_destroy(simple_xattr_table *slot)
{
	rhashtable *ht = table_of(slot);
	if (!ht)
		return;
	WARN_ON(atomic_read(&ht->nelems) != 0);
	rhashtable_destroy(ht);
	kfree(ht);
	store_once(slot->ht, nullptr);
}

void simple_xattr_free_deferred(simple_xattr_entry *entry)
{
	call_rcu(&entry->rcu, entry_free_rcu);
}
}
