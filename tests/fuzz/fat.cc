/*
 * FAT12, FAT16 and FAT32 images mounted read-only as vfat: the boot sector
 * and its geometry, the FAT32 information sector, then every directory
 * entry (long names and their checksums included), cluster chain and file
 * the walk of the tree reaches.
 */
#include "volume_world.h"

namespace
{

/*
 * The volume's size as its boot sector gives it, in 512-byte sectors: the
 * mount takes it so even when the disk is smaller.
 */
u64 volume_sectors(const std::vector<u8> &image)
{
	if (image.size() < 512)
		return 0;
	u32 sector = get_unaligned_le16(image.data() + 11);
	u32 total = get_unaligned_le16(image.data() + 19);
	if (!total)
		total = get_unaligned_le32(image.data() + 32);
	return u64(total) * sector / 512;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size)
{
	volume_world_start_fat();
	volume_world_run(data, size, "vfat", SB_F_RDONLY, "errors=remount-ro", volume_sectors);
	return 0;
}
