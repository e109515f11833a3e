/*
 * Making data durable: a super block's sync, the whole-system sync, a
 * file's range sync and the emergency sync of the magic keys.
 */
#pragma once

#include <norva/types.h>

struct file;
struct super_block;

/* Flags of a range sync. */
#define SYNC_RANGE_WAIT_BEFORE 0x1u
#define SYNC_RANGE_WRITE       0x2u
#define SYNC_RANGE_WAIT_AFTER  0x4u
#define SYNC_RANGE_ALL         0x7u

extern "C" {
/* The caller holds the umount lock; a read-only super block returns 0. */
[[nodiscard]] int sync_filesystem(super_block *sb);
/* Every flusher, every writable super block, then the block devices. */
void sync_all(void);
/* Queues the emergency sync (two rounds, then "Emergency Sync complete"). */
void sync_emergency_start(void);
[[nodiscard]] int file_sync_range(file *f, s64 offset, s64 count, unsigned flags);
}
