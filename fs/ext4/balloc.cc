/*
 * Block groups: their descriptors (the split 32/64-bit fields and the
 * CRC-16 or CRC-32C checksum), the groups holding super-block backups,
 * where descriptor blocks lie (meta_bg included), the metadata at the start
 * of each group, the mount-time descriptor check, and the range check of
 * blocks found in files.
 */
#include "ext4.h"

#include <norva/crc16.h>
#include <norva/crc32c.h>
#include <norva/errno.h>
#include <norva/printk.h>

namespace
{

u64 join(le32 lo, le32 hi, const ext4_fs_info *s)
{
	u64 v = le32_to_cpu(lo);
	if (s->desc_size >= EXT4_DESC_SIZE_64)
		v |= u64(le32_to_cpu(hi)) << 32;
	return v;
}

u32 join16(le16 lo, le16 hi, const ext4_fs_info *s)
{
	u32 v = le16_to_cpu(lo);
	if (s->desc_size >= EXT4_DESC_SIZE_64)
		v |= u32(le16_to_cpu(hi)) << 16;
	return v;
}

bool is_power_of(u32 n, u32 base)
{
	while (n > 1) {
		if (n % base)
			return false;
		n /= base;
	}
	return n == 1;
}

} // namespace

extern "C" {

u64 ext4_block_bitmap(const ext4_fs_info *s, const ext4_disk_group_desc *d)
{
	return join(d->block_bitmap_lo, d->block_bitmap_hi, s);
}
u64 ext4_inode_bitmap(const ext4_fs_info *s, const ext4_disk_group_desc *d)
{
	return join(d->inode_bitmap_lo, d->inode_bitmap_hi, s);
}
u64 ext4_inode_table(const ext4_fs_info *s, const ext4_disk_group_desc *d)
{
	return join(d->inode_table_lo, d->inode_table_hi, s);
}
u32 ext4_free_group_clusters(const ext4_fs_info *s, const ext4_disk_group_desc *d)
{
	return join16(d->free_blocks_count_lo, d->free_blocks_count_hi, s);
}
u32 ext4_free_inodes_count(const ext4_fs_info *s, const ext4_disk_group_desc *d)
{
	return join16(d->free_inodes_count_lo, d->free_inodes_count_hi, s);
}
u32 ext4_used_dirs_count(const ext4_fs_info *s, const ext4_disk_group_desc *d)
{
	return join16(d->used_dirs_count_lo, d->used_dirs_count_hi, s);
}

ext4_disk_group_desc *ext4_get_group_desc(super_block *sb, u32 group, buffer_head **bh)
{
	ext4_fs_info *s = EXT4_SB(sb);
	if (group >= s->groups_count) {
		ext4_error(sb, "block_group >= groups_count - block_group = %u, groups_count = %u",
			   group, s->groups_count);
		return nullptr;
	}
	u32 block = group >> s->desc_per_block_bits;
	u32 offset = group & (s->desc_per_block - 1);
	buffer_head *b = s->group_desc ? s->group_desc[block] : nullptr;
	if (!b) {
		ext4_error(sb,
			   "Group descriptor not loaded - block_group = %u, group_desc = %u, "
			   "desc = %u",
			   group, block, offset);
		return nullptr;
	}
	if (bh)
		*bh = b;
	return reinterpret_cast<ext4_disk_group_desc *>(b->b_addr + offset * s->desc_size);
}

bool ext4_group_desc_csum_enabled(const ext4_fs_info *s)
{
	return ext4_has_metadata_csum(s) || ext4_has_ro_compat(s, EXT4_RO_COMPAT_GDT_CSUM);
}

u16 ext4_group_desc_checksum(const ext4_fs_info *s, u32 group, const ext4_disk_group_desc *d)
{
	constexpr u32 at = __builtin_offsetof(ext4_disk_group_desc, checksum);
	le32 le_group = cpu_to_le32(group);
	const u8 *raw = reinterpret_cast<const u8 *>(d);
	if (ext4_has_metadata_csum(s)) {
		u16 zero = 0;
		u32 c = crc32c(s->csum_seed, &le_group, 4);
		c = crc32c(c, raw, at);
		c = crc32c(c, &zero, 2);
		if (at + 2 < s->desc_size)
			c = crc32c(c, raw + at + 2, s->desc_size - at - 2);
		return u16(c & 0xFFFF);
	}
	if (!ext4_has_ro_compat(s, EXT4_RO_COMPAT_GDT_CSUM))
		return 0;
	u16 c = crc16(0xFFFF, s->es->uuid, 16);
	c = crc16(c, &le_group, 4);
	c = crc16(c, raw, at);
	if (ext4_has_incompat(s, EXT4_INCOMPAT_64BIT) && at + 2 < s->desc_size)
		c = crc16(c, raw + at + 2, s->desc_size - at - 2);
	return c;
}

bool ext4_group_has_super_backup(const ext4_fs_info *s, u32 group)
{
	if (group == 0)
		return true;
	if (ext4_has_compat(s, EXT4_COMPAT_SPARSE_SUPER2))
		return group == le32_to_cpu(s->es->backup_bgs[0]) ||
		       group == le32_to_cpu(s->es->backup_bgs[1]);
	if (group == 1 || !ext4_has_ro_compat(s, EXT4_RO_COMPAT_SPARSE_SUPER))
		return true;
	if (!(group & 1))
		return false;
	return is_power_of(group, 3) || is_power_of(group, 5) || is_power_of(group, 7);
}

u64 ext4_group_first_block(const ext4_fs_info *s, u32 group)
{
	return u64(group) * s->blocks_per_group + s->first_data_block;
}

u64 ext4_descriptor_block(const ext4_fs_info *s, u64 sb_dev_block, u32 i)
{
	if (!ext4_has_incompat(s, EXT4_INCOMPAT_META_BG) || i < le32_to_cpu(s->es->first_meta_bg))
		return sb_dev_block + 1 + i;
	u32 g = i * s->desc_per_block;
	u64 block = ext4_group_first_block(s, g);
	if (ext4_group_has_super_backup(s, g))
		block++;
	if (s->blocks_per_group && s->first_data_block == 0 && i == 0 &&
	    s->desc_per_block * s->desc_size == 1024)
		block++;
	return block;
}

u32 ext4_group_base_meta_blocks(const ext4_fs_info *s, u32 group)
{
	if (!ext4_group_has_super_backup(s, group))
		return 0;
	u32 first_meta = le32_to_cpu(s->es->first_meta_bg);
	if (!ext4_has_incompat(s, EXT4_INCOMPAT_META_BG))
		return 1 + s->gdb_count + le16_to_cpu(s->es->reserved_gdt_blocks);
	u32 metagroup = group / s->desc_per_block;
	if (metagroup < first_meta)
		return 1 + first_meta + le16_to_cpu(s->es->reserved_gdt_blocks);
	u32 first = metagroup * s->desc_per_block;
	bool holds = group == first || group == first + 1 || group == first + s->desc_per_block - 1;
	return 1 + (holds ? 1 : 0);
}

int ext4_check_descriptors(super_block *sb, u64 sb_block, bool writable)
{
	ext4_fs_info *s = EXT4_SB(sb);
	u64 first = s->first_data_block;
	u64 last_volume = s->blocks_count - 1;
	u64 gdt_first = sb_block + 1;
	u64 gdt_last = sb_block + (s->gdb_count ? s->gdb_count : 1);
	bool flex = ext4_has_incompat(s, EXT4_INCOMPAT_FLEX_BG);
	static const char *const what[3] = {"Block bitmap", "Inode bitmap", "Inode table"};
	for (u32 g = 0; g < s->groups_count; g++, first += s->blocks_per_group) {
		u64 last = (g == s->groups_count - 1 || flex) ? last_volume
							      : first + s->blocks_per_group - 1;
		u64 group_first = flex ? s->first_data_block : first;
		ext4_disk_group_desc *d = ext4_get_group_desc(sb, g, nullptr);
		if (!d)
			return -EIO;
		u64 blocks[3] = {ext4_block_bitmap(s, d), ext4_inode_bitmap(s, d),
				 ext4_inode_table(s, d)};
		for (int k = 0; k < 3; k++) {
			u64 start = blocks[k];
			u64 end = k == 2 ? start + s->itb_per_group - 1 : start;
			if (start == sb_block) {
				ext4_msg(
				    sb, KERN_ERR,
				    "ext4_check_descriptors: %s for group %u overlaps superblock",
				    what[k], g);
				if (writable)
					return -EUCLEAN;
			}
			if (start >= gdt_first && start <= gdt_last) {
				ext4_msg(
				    sb, KERN_ERR,
				    "ext4_check_descriptors: %s for group %u overlaps block group "
				    "descriptors",
				    what[k], g);
				if (writable)
					return -EUCLEAN;
			}
			if (start < group_first || end > last) {
				ext4_msg(
				    sb, KERN_ERR,
				    "ext4_check_descriptors: %s for group %u not in group (block "
				    "%llu)!",
				    what[k], g, (unsigned long long)start);
				return -EUCLEAN;
			}
		}
		if (ext4_group_desc_csum_enabled(s)) {
			u16 computed = ext4_group_desc_checksum(s, g, d);
			u16 stored = le16_to_cpu(d->checksum);
			if (computed != stored) {
				ext4_msg(
				    sb, KERN_ERR,
				    "ext4_check_descriptors: Checksum for group %u failed (%u!=%u)",
				    g, computed, stored);
				if (writable)
					return -EUCLEAN;
			}
		}
	}
	return 0;
}

bool ext4_inode_block_range_valid(inode *i, u64 start, u32 count)
{
	ext4_fs_info *s = EXT4_SB(i->sb);
	if (start < s->first_data_block || !count)
		return false;
	if (start + count < start || start + count > s->blocks_count)
		return false;
	return true;
}

} // extern "C"
