/*
 * What the lock engine and the lease code share: the inode contexts, the
 * held list and the blocking relations.
 */
#pragma once

#include <norva/filelock.h>

file_lock_ctx *lock_ctx_of(inode *i);
file_lock_ctx *lock_ctx_get(inode *i, u8 type);
void lock_insert_held(file_lock_core *c, list_head *pos);
void lock_delete_held(file_lock_core *c, list_head *dispose);
void lock_dispose_all(list_head *dispose);
void lock_wake_blocked(file_lock_core *blocker);
void lock_queue_behind(file_lock_core *blocker, file_lock_core *waiter);
void lock_withdraw(file_lock_core *waiter);

void lease_free(file_lease *l);
/* At the final release of an open file: its leases go. */
void lease_release_file(file *f);
int lease_init(void);
