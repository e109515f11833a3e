/*
 * ext4 images mounted read-only: the super block and its geometry, the
 * group descriptors, the journal's super block and the features' checks,
 * then every inode, directory block (linear and indexed), extent tree,
 * block map, inline data, symbolic link and attribute block the walk of
 * the tree reaches.
 */
#include "volume_world.h"

#include <norva/mbcache.h>

extern "C" int ext4_init_fs(void);

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size)
{
	static bool ready = [] {
		volume_world::get();
		mb_cache_startup();
		return ext4_init_fs() == 0;
	}();
	if (!ready)
		__builtin_trap();
	volume_world_run(data, size, "ext4", SB_F_RDONLY, "errors=remount-ro");
	return 0;
}
