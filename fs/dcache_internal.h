/* What the dentry-cache files share: tables, counters, names and the kill chain. */
#pragma once

#include <norva/atomic.h>
#include <norva/completion.h>

#include "internal.h"

/* A name of DNAME_INLINE_LEN bytes or more, shared after renames and by snapshots. */
struct external_name {
	atomic_t count;
	rcu_callback rcu;
	char chars[];
};

/* A task waiting for a dying entry's final kill. */
struct dentry_kill_waiter {
	dentry_kill_waiter *next;
	completion done;
};

constexpr unsigned IN_LOOKUP_ORDER = 10;
constexpr unsigned IN_LOOKUP_BUCKETS = 1u << IN_LOOKUP_ORDER;

extern hash_list_head *dentry_hashtable;
extern unsigned d_hash_shift;
extern hash_list_head in_lookup_hashtable[IN_LOOKUP_BUCKETS];
/* The bucket locks of both tables (preemption off on this processor). */
extern spinlock dentry_bucket_lock;

extern long nr_dentry, nr_dentry_unused, nr_dentry_negative;
void dentry_counter_add(long *counter, long n);

hash_list_head *d_hash(u32 hash);
hash_list_head *in_lookup_hash(const dentry *parent, u32 hash);
void hash_add_published(hash_list_node *n, hash_list_head *h);
void hash_unlink_keep_next(hash_list_node *n);
external_name *external_name_of(const dentry *d);
bool dname_external(const dentry *d);
void external_name_put(external_name *n);
void d_hash_locked(dentry *d);
void dentry_set_inode_locked(dentry *d, inode *i);
void dentry_wake_lookup_waiters(dentry *d);
void in_lookup_unhash(dentry *d);
/* Frees the memory (after a grace period unless DF_NO_RCU_FREE). */
void dentry_free(dentry *d);
/* With d locked at count 0: kills it and every parent its death leaves unreferenced. */
void dentry_kill_chain(dentry *d);
