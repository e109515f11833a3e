/*
 * FAT12, FAT16 and FAT32 images mounted read-only as vfat: the boot sector
 * and its geometry, the FAT32 information sector, then every directory
 * entry (long names and their checksums included), cluster chain and file
 * the walk of the tree reaches.
 */
#include "volume_world.h"

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size)
{
	volume_world_start_fat();
	volume_world_run(data, size, "vfat", SB_F_RDONLY, "errors=remount-ro");
	return 0;
}
