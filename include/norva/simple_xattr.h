/*
 * In-memory extended attributes for file systems without backing storage:
 * one table per file system keyed by (owner, name), where the owner is the
 * address of an object's list head that also strings that object's entries
 * together in creation order.
 */
#pragma once

#include <norva/atomic.h>
#include <norva/list.h>
#include <norva/rcupdate.h>
#include <norva/rhashtable.h>
#include <norva/types.h>

struct simple_xattr_entry {
	rhash_head hash_link;
	const list_head *owner;
	list_head owner_link;
	rcu_callback rcu;
	char *name;
	u32 name_len;
	/* The seedless hash of (owner, name). */
	u32 key_hash;
	u32 size;
	/* Set while a replacement is being published: lookups skip the entry. */
	u32 superseded;
	char value[];
};

/* The table slot: null until the first store installs a table. */
struct simple_xattr_table {
	rhashtable *ht;
};

/* Per-owner limits: attribute count and total value bytes. */
struct simple_xattr_limits {
	atomic_t count;
	atomic_t bytes;
};

constexpr int simple_xattr_max_count = 128;
constexpr int simple_xattr_max_bytes = 0x20000;
/* The space an entry is reported as when freed, beside its name and value. */
constexpr size_t simple_xattr_entry_overhead = 40;

constexpr int XATTR_CREATE = 0x1;
constexpr int XATTR_REPLACE = 0x2;

struct inode;

extern "C" {
[[nodiscard]] ssize_t simple_xattr_fetch(simple_xattr_table *slot, const list_head *owner,
					 const char *name, void *buffer, size_t size);
/* The replaced entry, null, or an error pointer. A null value removes. */
[[nodiscard]] simple_xattr_entry *simple_xattr_store(simple_xattr_table *slot, list_head *owner,
						     const char *name, const void *value,
						     size_t size, int flags);
[[nodiscard]] int simple_xattr_store_limited(simple_xattr_table *slot, list_head *owner,
					     simple_xattr_limits *limits, const char *name,
					     const void *value, size_t size, int flags);
[[nodiscard]] ssize_t simple_xattr_list_names(inode *ino, const list_head *owner, char *buffer,
					      size_t size);
void simple_xattrs_remove_all(simple_xattr_table *slot, list_head *owner, size_t *freed);
void simple_xattrs_table_destroy(simple_xattr_table *slot);
void simple_xattr_free_deferred(simple_xattr_entry *entry);
}

static inline void simple_xattr_limits_init(simple_xattr_limits *limits)
{
	atomic_set(&limits->count, 0);
	atomic_set(&limits->bytes, 0);
}
