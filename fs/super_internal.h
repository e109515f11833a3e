/* What the super-block files share: locking a super block that is born and not dying. */
#pragma once

#include <norva/types.h>

struct blk_device;
struct super_block;
struct super_dev_record;

extern "C" {
/*
 * Records that sb uses device dev (again): 0, -ENOMEM, or -EBUSY when a
 * new entry would be made while frozen_check (if given) is frozen.
 */
[[nodiscard]] int super_dev_register(super_block *sb, u32 dev, const blk_device *frozen_check);
/* One use fewer; the last removes the entry and the hold it had on sb. */
void super_dev_unregister(super_block *sb, u32 dev);
/*
 * The next live super block registered for dev after the walker's place
 * (prev: the one returned before, null to start), held passive and
 * waited for until born or dying; null at the end, the walker removed.
 */
super_block *super_dev_next(super_dev_record *cursor, u32 dev, super_block *prev);
/* Locks a super block that is born and not dying: false when it is dying. */
bool super_lock_live(super_block *sb, bool exclusive);
}
