/*
 * The boot sector at mount: its parameter block assembled byte by byte,
 * the six checks in their order, the fallback for DOS 1.x floppies that
 * have no parameter block, and the volume's geometry: where the FATs, the
 * fixed root directory and the data area lie, how many clusters there are
 * and how wide a FAT entry is (12 bits up to 4084 clusters; 32 bits only
 * for a volume whose 16-bit FAT size is 0).
 */
#include <norva/blkdev.h>
#include <norva/errno.h>
#include <norva/printk.h>
#include <norva/sprintf.h>

#include "fat.h"

namespace
{

// Cluster counts, not cluster numbers. The first one also picks the width: 4084 clusters give
// 12-bit entries, 4085 give 16-bit ones.
constexpr u32 FAT12_MAX_CLUSTERS = 0xFF4, FAT16_MAX_CLUSTERS = 0xFFF4;
constexpr u32 FAT32_MAX_CLUSTERS = 0x0FFFFFF6;
constexpr u32 FAT_MAX_FILE_BYTES = 0xFFFFFFFF;

/* The default parameters of DOS 1.x floppies by their size in 512-byte sectors. */
struct floppy_defaults {
	u32 sectors;
	u8 sectors_per_cluster;
	u16 root_entries;
	u16 fat_sectors;
};
// Keyed by exact device size: 320, 360, 640 and 720 sectors of 512 bytes are 160, 180, 320 and 360
// KiB. Both FATs have the fat_sectors length given here.
constexpr floppy_defaults floppies[] = {
    {320, 1, 64, 1},
    {360, 1, 64, 2},
    {640, 2, 112, 1},
    {720, 2, 112, 2},
};

constexpr const char *NOT_DOS1X = "This doesn't look like a DOS 1.x volume";

// Accepts 0xF0 and 0xF8 to 0xFF; 0xF1 to 0xF7 are refused.
bool media_valid(u8 media)
{
	return media == 0xF0 || media >= 0xF8;
}

// Counts trailing zero bits, so 512 gives 9. The result is a logarithm only for a power of two,
// and the builtin is undefined for 0, so callers pass sizes that fat_boot_params_check has vetted
// or that come from the floppy table.
unsigned log2_of(u32 power)
{
	return unsigned(__builtin_ctz(power));
}

/* The volume's first and last representable instants. */
void time_range_set(super_block *sb)
{
	fat_fs_info *sbi = FAT_SB(sb);
	sb->time_min = fat_time_to_unix(sbi, FAT_TIME_MIN, FAT_DATE_MIN, 0).tv_sec;
	sb->time_max = fat_time_to_unix(sbi, FAT_TIME_MAX, FAT_DATE_MAX, 0).tv_sec;
}

/* The FAT32 information sector: the search hint and the free count when both signatures hold. */
int fsinfo_read(super_block *sb)
{
	// Only a failed read is an error. A wrong signature is logged and returns 0, leaving the
	// unknown count and default hint that fat_read_geometry stored beforehand.
	fat_fs_info *sbi = FAT_SB(sb);
	buffer_head *bh = fat_bread(sb, sbi->fsinfo_sector);
	if (!bh) {
		fat_message(sb, KERN_ERR, "bread failed, FSINFO block (sector = %lu)",
			    (unsigned long)sbi->fsinfo_sector);
		return -EIO;
	}
	const u8 *p = reinterpret_cast<const u8 *>(bh->b_addr);
	u32 lead = get_unaligned_le32(p + FSINFO_LEAD_SIG_AT);
	u32 strukt = get_unaligned_le32(p + FSINFO_STRUCT_SIG_AT);
	if (lead != FSINFO_LEAD_SIG || strukt != FSINFO_STRUCT_SIG) {
		fat_message(sb, KERN_WARNING,
			    "Invalid FSINFO signature: 0x%08x, 0x%08x (sector = %lu)", lead, strukt,
			    (unsigned long)sbi->fsinfo_sector);
	} else {
		// Both values are taken raw from disk here; fat_read_geometry bounds them once it knows
		// the cluster count.
		sbi->next_free = get_unaligned_le32(p + FSINFO_NEXT_FREE_AT);
		sbi->free_clusters = get_unaligned_le32(p + FSINFO_FREE_COUNT_AT);
		// Without this option the count is kept but not marked valid.
		if (sbi->options.flags & FAT_OPT_USEFREE)
			sbi->free_clusters_valid = true;
	}
	brelse(bh);
	return 0;
}

// Gives -EINVAL for contents that are not a usable FAT volume, as opposed to the -EIO of failed
// reads. Silent mounts get the same code without the message.
int not_valid(super_block *sb, bool silent)
{
	if (!silent)
		fat_message(sb, KERN_INFO, "Can't find a valid FAT filesystem");
	return -EINVAL;
}

} // namespace

extern "C" {

// Fields are little-endian and some sit at odd offsets, so they are put together from bytes: 0x00
// at 11 and 0x02 at 12 make 0x0200, or 512. The 16-bit and 32-bit variants are both filled in,
// since the FAT width is not known yet; fat_read_geometry chooses between them.
void fat_boot_params_parse(const u8 *s, fat_boot_params *bpb)
{
	bpb->jump[0] = s[0];
	bpb->jump[1] = s[1];
	bpb->jump[2] = s[2];
	bpb->bytes_per_sector = u16(s[11] | s[12] << 8);
	bpb->sectors_per_cluster = s[13];
	bpb->reserved_sectors = u16(s[14] | s[15] << 8);
	bpb->fat_count = s[16];
	bpb->root_entries = u16(s[17] | s[18] << 8);
	bpb->total_sectors_16 = u16(s[19] | s[20] << 8);
	bpb->media = s[21];
	bpb->fat_sectors_16 = u16(s[22] | s[23] << 8);
	bpb->sectors_per_track = u16(s[24] | s[25] << 8);
	bpb->heads = u16(s[26] | s[27] << 8);
	bpb->total_sectors_32 = get_unaligned_le32(s + 32);
	bpb->fat_sectors_32 = get_unaligned_le32(s + 36);
	bpb->root_cluster = get_unaligned_le32(s + 44);
	bpb->fsinfo_sector = u16(s[48] | s[49] << 8);
	bpb->state_16 = s[FAT_BS_STATE_16];
	bpb->volume_id_16 = get_unaligned_le32(s + FAT_BS_VOLUME_ID_16);
	bpb->state_32 = s[FAT_BS_STATE_32];
	bpb->volume_id_32 = get_unaligned_le32(s + FAT_BS_VOLUME_ID_32);
}

int fat_boot_params_check(super_block *sb, const fat_boot_params *bpb, bool silent)
{
	const char *why = nullptr;
	// Declared outside the branches because why may point into it until the message is printed.
	char text[64];
	if (!bpb->reserved_sectors) {
		why = "bogus number of reserved sectors";
	} else if (!bpb->fat_count) {
		why = "bogus number of FAT structure";
	} else if (!media_valid(bpb->media)) {
		snprintf(text, sizeof(text), "invalid media value (0x%02x)", bpb->media);
		why = text;
	} else if (!is_power_of_2(bpb->bytes_per_sector) || bpb->bytes_per_sector < 512 ||
		   bpb->bytes_per_sector > 4096) {
		snprintf(text, sizeof(text), "bogus logical sector size %u", bpb->bytes_per_sector);
		why = text;
	} else if (!is_power_of_2(bpb->sectors_per_cluster)) {
		snprintf(text, sizeof(text), "bogus sectors per cluster %u",
			 bpb->sectors_per_cluster);
		why = text;
	} else if (!bpb->fat_sectors_16 && !bpb->fat_sectors_32) {
		why = "bogus number of FAT sectors";
	}
	if (!why)
		return 0;
	if (!silent)
		fat_message(sb, KERN_ERR, "%s", why);
	return -EINVAL;
}

// Tried only after the normal check has failed. It wants a boot jump, an all-zero parameter block
// and a known floppy size, in that order, and leaves *bpb untouched unless all three hold.
int fat_dos1x_params(super_block *sb, const u8 *s, fat_boot_params *bpb, bool silent)
{
	// Either a short jump followed by a NOP (EB xx 90) or a near jump (E9).
	if (!((s[0] == 0xEB && s[2] == 0x90) || s[0] == 0xE9)) {
		if (!silent)
			fat_message(sb, KERN_ERR, "%s; no bootstrapping code", NOT_DOS1X);
		return -EINVAL;
	}
	if (bpb->bytes_per_sector || bpb->sectors_per_cluster || bpb->reserved_sectors ||
	    bpb->fat_count || bpb->root_entries || bpb->total_sectors_16 || bpb->media ||
	    bpb->fat_sectors_16 || bpb->sectors_per_track || bpb->heads) {
		if (!silent)
			fat_message(sb, KERN_ERR, "%s; DOS 2.x BPB is non-zero", NOT_DOS1X);
		return -EINVAL;
	}
	u64 sectors = bdev_nr_sectors(sb->bdev);
	for (const floppy_defaults &f : floppies) {
		if (f.sectors != sectors)
			continue;
		if (!silent)
			fat_message(
			    sb, KERN_INFO,
			    "This looks like a DOS 1.x volume; assuming default BPB values");
		*bpb = {};
		bpb->jump[0] = s[0];
		bpb->bytes_per_sector = 512;
		bpb->reserved_sectors = 1;
		bpb->fat_count = 2;
		bpb->root_entries = f.root_entries;
		bpb->total_sectors_16 = u16(f.sectors);
		bpb->sectors_per_cluster = f.sectors_per_cluster;
		bpb->fat_sectors_16 = f.fat_sectors;
		// Fields not assigned above stay zero, the media byte among them. That is accepted because
		// fat_boot_params_check is not run again on these values.
		return 0;
	}
	if (!silent)
		fat_message(sb, KERN_WARNING,
			    "This looks like a DOS 1.x volume, but isn't a recognized floppy size "
			    "(%llu sectors)",
			    (unsigned long long)sectors);
	return -EINVAL;
}

// Fills the volume's fields step by step, each step using earlier ones, so after an error some are
// already set and the rest are not.
int fat_read_geometry(super_block *sb, bool silent)
{
	fat_fs_info *sbi = FAT_SB(sb);
	buffer_head *bh = fat_bread(sb, 0);
	if (!bh) {
		fat_message(sb, KERN_ERR, "unable to read boot sector");
		return -EIO;
	}
	fat_boot_params bpb;
	fat_boot_params_parse(reinterpret_cast<const u8 *>(bh->b_addr), &bpb);
	int err = fat_boot_params_check(sb, &bpb, silent);
	if (err && (sbi->options.flags & FAT_OPT_DOS1XFLOPPY))
		err = fat_dos1x_params(sb, reinterpret_cast<const u8 *>(bh->b_addr), &bpb, silent);
	// Released only now because the DOS 1.x fallback still reads the raw sector; from here on the
	// parsed copy is enough.
	brelse(bh);
	if (err)
		return not_valid(sb, silent);

	/* 1. The logical sector size against the device's block size. */
	u32 bsize = 1u << sb->blocksize_bits;
	// A device cannot be read in units smaller than its current block size, so this is refused,
	// while a larger logical sector is handled by raising the block size.
	if (bpb.bytes_per_sector < bsize) {
		fat_message(sb, KERN_ERR,
			    "logical sector size too small for device (logical sector size = %u)",
			    bpb.bytes_per_sector);
		return -EIO;
	}
	if (bpb.bytes_per_sector > bsize) {
		if (!sb_set_blocksize(sb, bpb.bytes_per_sector)) {
			fat_message(sb, KERN_ERR, "unable to set blocksize %u",
				    bpb.bytes_per_sector);
			return -EIO;
		}
		// Sector 0 is read again only to prove that reads work at the new size; its contents are
		// not parsed a second time.
		bh = fat_bread(sb, 0);
		if (!bh) {
			fat_message(sb, KERN_ERR,
				    "unable to read boot sector (logical sector size = %lu)",
				    (unsigned long)bpb.bytes_per_sector);
			return -EIO;
		}
		brelse(bh);
	}
	sbi->sector_size = bpb.bytes_per_sector;
	sbi->sector_bits = log2_of(bpb.bytes_per_sector);

	/* 2-4. Clusters, the first FAT, the free-space state, the time range. */
	sbi->sectors_per_cluster = bpb.sectors_per_cluster;
	sbi->cluster_size = u32(bpb.bytes_per_sector) * bpb.sectors_per_cluster;
	sbi->cluster_shift = u16(log2_of(sbi->cluster_size));
	sbi->max_bytes = FAT_MAX_FILE_BYTES;
	sbi->fat_count = bpb.fat_count;
	sbi->fat_start = bpb.reserved_sectors;
	sbi->fat_length = bpb.fat_sectors_16;
	// These defaults must come before fsinfo_read, which may overwrite them.
	sbi->free_clusters = FAT_FREE_UNKNOWN;
	sbi->free_clusters_valid = false;
	sbi->next_free = FAT_FIRST_CLUSTER;
	time_range_set(sb);

	/* 5-6. FAT32 and its information sector; the volume id. */
	bool fat32 = !bpb.fat_sectors_16 && bpb.fat_sectors_32;
	if (fat32) {
		sbi->fat_bits = 32;
		sbi->fat_length = bpb.fat_sectors_32;
		sbi->root_cluster = bpb.root_cluster;
		// A zero field means the usual place, sector 1.
		sbi->fsinfo_sector = bpb.fsinfo_sector ? bpb.fsinfo_sector : 1;
		TRY(fsinfo_read(sb));
	}
	sbi->volume_id = fat32 ? bpb.volume_id_32 : bpb.volume_id_16;

	/* 7-8. The fixed root directory and the data area. */
	sbi->dir_per_sector = bpb.bytes_per_sector / sizeof(fat_disk_dirent);
	sbi->dir_per_sector_bits = log2_of(sbi->dir_per_sector);
	// The FATs follow one another, then the root directory. A 320-sector floppy has 1 reserved
	// sector and 2 FATs of 1 sector, so its root starts at sector 3.
	sbi->root_start = sbi->fat_start + u32(sbi->fat_count) * sbi->fat_length;
	sbi->root_entries = bpb.root_entries;
	// The root directory must fill whole sectors, or the division below would round down and start
	// the data area inside it. With 16 entries of 32 bytes per 512-byte sector, 64 entries take 4
	// sectors.
	if (sbi->root_entries & (sbi->dir_per_sector - 1)) {
		if (!silent)
			fat_message(sb, KERN_ERR, "bogus number of directory entries (%u)",
				    sbi->root_entries);
		return not_valid(sb, silent);
	}
	sbi->data_start = sbi->root_start +
			  u32(sbi->root_entries) * sizeof(fat_disk_dirent) / bpb.bytes_per_sector;
	u32 total = bpb.total_sectors_16 ? bpb.total_sectors_16 : bpb.total_sectors_32;
	// Keeps the unsigned subtraction below from wrapping. Equality passes and gives zero clusters.
	if (total < sbi->data_start) {
		if (!silent)
			fat_message(sb, KERN_ERR, "data area starts beyond volume (%lu > %u)",
				    (unsigned long)sbi->data_start, total);
		return not_valid(sb, silent);
	}

	/* 9-10. The width by the cluster count, and the dirty flag. */
	u32 clusters = (total - sbi->data_start) / bpb.sectors_per_cluster;
	// Decided by the clusters in the data area, before the count is cut to what the FAT can
	// address.
	if (!fat32)
		sbi->fat_bits = clusters <= FAT12_MAX_CLUSTERS ? 12 : 16;
	sbi->dirty_at_mount = (fat32 ? bpb.state_32 : bpb.state_16) & FAT_STATE_DIRTY;

	/* 11-12. What the FATs can address, and the largest cluster number. */
	u64 addressable;
	// A 12-bit entry can straddle two sectors, so the whole FAT's bits are divided at once; wider
	// entries fit evenly in each sector. One 512-byte sector holds 4096 / 12 = 341 entries.
	if (sbi->fat_bits == 12)
		addressable = u64(bpb.bytes_per_sector) * sbi->fat_length * 8 / 12;
	else
		addressable = u64(bpb.bytes_per_sector * 8u / sbi->fat_bits) * sbi->fat_length;
	// The first two FAT entries stand for no cluster, so 341 entries address 339 clusters.
	addressable = addressable >= 2 ? addressable - 2 : 0;
	u64 count = min<u64>(clusters, addressable);
	u32 width_max = sbi->fat_bits == 12   ? FAT12_MAX_CLUSTERS
			: sbi->fat_bits == 16 ? FAT16_MAX_CLUSTERS
					      : FAT32_MAX_CLUSTERS;
	if (count > width_max) {
		if (!silent)
			fat_message(sb, KERN_ERR, "count of clusters too big (%u)", u32(count));
		return not_valid(sb, silent);
	}
	// One past the highest cluster number, as numbering starts at 2. The 320-sector floppy has 320
	// - 7 = 313 clusters, numbered 2 to 314, and max_cluster is 315.
	sbi->max_cluster = u32(count) + FAT_FIRST_CLUSTER;
	// An on-disk free count above the volume's cluster count cannot be right, so it goes back to
	// unknown.
	if (sbi->free_clusters != FAT_FREE_UNKNOWN && sbi->free_clusters > count) {
		sbi->free_clusters = FAT_FREE_UNKNOWN;
		sbi->free_clusters_valid = false;
	}
	// Brings any on-disk hint into range. The divisor is at least 2 even with no clusters. With
	// max_cluster 315, a hint of 316 becomes 1 and is then raised to 2.
	sbi->next_free %= sbi->max_cluster;
	if (sbi->next_free < FAT_FIRST_CLUSTER)
		sbi->next_free = FAT_FIRST_CLUSTER;
	return 0;
}

} // extern "C"
