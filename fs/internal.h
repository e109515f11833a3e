/* What the files of the VFS object layer share among themselves. */
#pragma once

#include <norva/dcache.h>
#include <norva/fs.h>

/* The multiplier of the name, inode and in-lookup hashes (2^32 over the golden ratio). */
constexpr u32 VFS_HASH_MULTIPLIER = 0x61C88647u;

/* A statistics counter as reported: never below zero. */
static inline long counter_shown(long v)
{
	return v < 0 ? 0 : v;
}

void inode_wait_new(inode *i);
/* The wait key of an inode's state bit (0 new/freeing, 1 syncing, 2 isolating). */
void inode_wake_state(inode *i, int bit);
/* Evicts an inode marked freeing and off every LRU. */
void inode_evict(inode *i);
void inode_lru_remove(inode *i);
/* Under the inode's lock: on the LRU if clean, idle and cheap to keep. */
void inode_lru_park(inode *i, bool rotate);
/* Frees an inode that lost an insertion race: never visible, so never evicted. */
void inode_discard_fresh(inode *i);
/* Returns an inode to "inode_cache". */
void free_inode_nonrcu(inode *i);
/* Counter updates of the inode cache (interrupts off). */
void inode_count_add(long n);
void inode_idle_add(long n);
/* The last number get_next_ino handed out. */
extern unsigned last_ino;

struct kmem_cache;

/* The caches and hash tables, made at start-up (vfs_caches.cc). */
extern kmem_cache *inode_cachep;
extern kmem_cache *dentry_cachep;
extern kmem_cache *names_cachep;
extern hash_list_head *inode_hashtable;
extern unsigned i_hash_shift;
extern unsigned i_hash_mask;

/*
 * A busy inode left by an unmount: off its super block's list, its
 * operations the failing bad-inode tables, its super block the retired
 * one (never active, so the last put evicts it), its mapping its own.
 */
extern "C" void inode_retire_busy(inode *i, super_block *retired);

/* A "*hash_entries=" boot option's value into *entries: 1 consumed, 0 not handled. */
[[nodiscard]] int hash_entries_option(const char *value, unsigned long *entries);
