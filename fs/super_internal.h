/* What the super-block files share: locking a super block that is born and not dying. */
#pragma once

struct super_block;

extern "C" {
/* Locks a super block that is born and not dying: false when it is dying. */
bool super_lock_live(super_block *sb, bool exclusive);
}
