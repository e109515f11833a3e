/*
 * ext4 images whose journal needs recovery, mounted read-write: the
 * journal's super block, the recovery passes over its descriptor, commit
 * and revoke blocks (the revoke table), the fast-commit area's replay, the
 * orphans the mount then releases and the super block it writes; then the
 * walk of the tree and the unmount, which commits and checkpoints what the
 * mount changed. The seeds are volumes cut by the simulator in the middle
 * of a write load (tools/run-crash --keep-cuts).
 */
#include "stand_in_threads.h"
#include "volume_world.h"

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size)
{
	volume_world_start_ext4();
	/* No thread here clears inode tables or reads bitmaps ahead. */
	volume_world_run(data, size, "ext4", 0,
			 "errors=remount-ro,noinit_itable,no_prefetch_block_bitmaps");
	stand_in_thread::check_all_ended();
	return 0;
}
