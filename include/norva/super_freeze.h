/*
 * Freezing super blocks: the three protection levels writers enter, the
 * freeze and thaw of one super block by its holders, the system-wide
 * freeze of suspend, the emergency actions of the system-request keys and
 * the block layer's freeze and thaw of the file systems on a device.
 */
#pragma once

#include <norva/types.h>

struct blk_device;
struct super_block;

/* Holders of a freeze. */
constexpr unsigned FREEZE_KERNEL = 0x1;
constexpr unsigned FREEZE_USER = 0x2;
constexpr unsigned FREEZE_NEST = 0x4;
constexpr unsigned FREEZE_OWNED = 0x8;

extern "C" {
/* The level semaphores of a new super block: 0 or -ENOMEM. */
[[nodiscard]] int super_freeze_levels_init(super_block *sb);
void super_freeze_levels_free(super_block *sb);
/* Level 1 (writes), level 2 (page faults), level 3 (internal changes). */
void sb_start_write(super_block *sb);
[[nodiscard]] bool sb_start_write_trylock(super_block *sb);
void sb_end_write(super_block *sb);
void sb_start_pagefault(super_block *sb);
void sb_end_pagefault(super_block *sb);
void sb_start_intwrite(super_block *sb);
void sb_end_intwrite(super_block *sb);
/* Level 1 around a write to a regular file (nothing for other files). */
void file_start_write(struct file *f);
void file_end_write(struct file *f);
/* 0 or a negative error (1 after an inconsistency warning). */
[[nodiscard]] int freeze_super(super_block *sb, unsigned who, const void *owner);
[[nodiscard]] int thaw_super(super_block *sb, unsigned who, const void *owner);
/* The thaw for a caller holding the umount lock for writing, which it releases. */
[[nodiscard]] int super_thaw_locked(super_block *sb, unsigned who, const void *owner);
void filesystems_freeze(bool all);
void filesystems_thaw(void);
void emergency_thaw_start(void);
/* The emergency thaw's work (it frees its item), queued by emergency_thaw_start. */
void emergency_thaw_work(struct work_item *w);
void emergency_remount_start(void);
/*
 * The block layer's callbacks on the file systems registered for a
 * device (each entered with the device's holder lock, which it releases):
 * freeze (the error of a lone super block, else the device's sync), sync,
 * loss (each file system's own handling, else a sync unless by surprise,
 * its dentries and idle inodes dropped and a shutdown), and thaw (an error
 * only when exactly one super block was involved).
 */
[[nodiscard]] int super_holder_freeze(blk_device *bdev);
void super_holder_sync(blk_device *bdev);
void super_holder_mark_dead(blk_device *bdev, bool surprise);
[[nodiscard]] int super_holder_thaw(blk_device *bdev);
}
