/*
 * ext4 images mounted read-only: the super block and its geometry, the
 * group descriptors, the journal's super block and the features' checks,
 * then every inode, directory block (linear and indexed), extent tree,
 * block map, inline data, symbolic link and attribute block the walk of
 * the tree reaches.
 */
#include "stand_in_threads.h"
#include "volume_world.h"

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size)
{
	volume_world_start_ext4();
	volume_world_run(data, size, "ext4", SB_F_RDONLY, "errors=remount-ro");
	stand_in_thread::check_all_ended();
	return 0;
}
