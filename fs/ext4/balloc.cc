/*
 * Block groups: their descriptors (the split 32/64-bit fields and the
 * CRC-16 or CRC-32C checksum), the groups holding super-block backups,
 * where descriptor blocks lie (meta_bg included), the metadata at the start
 * of each group and the mount-time descriptor check; block bitmaps (read,
 * built for uninitialised groups, checked), bitmap checksums, the free-space
 * test and the default goal of a file.
 */
#include "ext4.h"

#include <norva/rcupdate.h>
#include <norva/crc16.h>
#include <norva/crc32c.h>
#include <norva/bitmap.h>
#include <norva/blk_types.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/jbd2.h>
#include <norva/printk.h>
#include <norva/stat.h>
#include <norva/string.h>

namespace
{

// The high half exists only in descriptors of the 64-bit size; in shorter ones those bytes lie
// beyond the descriptor. With lo 0x10 and hi 1 the result is 0x100000010 for the large size and
// 0x10 for the small.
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

// Divides until 1 is left: 49 by 7 goes 7, 1 and passes, while 45 by 3 goes 15, 5 and fails. 1
// counts as a power of any base and 0 does not.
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
// Leaves the descriptor's checksum stale, so ext4_group_desc_csum_store has to follow once all
// fields are changed.
void ext4_free_group_clusters_set(const ext4_fs_info *s, ext4_disk_group_desc *d, u32 count)
{
	d->free_blocks_count_lo = cpu_to_le16(u16(count));
	if (s->desc_size >= EXT4_DESC_SIZE_64)
		d->free_blocks_count_hi = cpu_to_le16(u16(count >> 16));
}
void ext4_group_desc_csum_store(const ext4_fs_info *s, u32 group, ext4_disk_group_desc *d)
{
	if (ext4_group_desc_csum_enabled(s))
		d->checksum = cpu_to_le16(ext4_group_desc_checksum(s, group, d));
}
bool ext4_group_desc_csum_check(const ext4_fs_info *s, u32 group, const ext4_disk_group_desc *d)
{
	return !ext4_group_desc_csum_enabled(s) ||
	       ext4_group_desc_checksum(s, group, d) == le16_to_cpu(d->checksum);
}
u32 ext4_free_inodes_count(const ext4_fs_info *s, const ext4_disk_group_desc *d)
{
	return join16(d->free_inodes_count_lo, d->free_inodes_count_hi, s);
}
u32 ext4_used_dirs_count(const ext4_fs_info *s, const ext4_disk_group_desc *d)
{
	return join16(d->used_dirs_count_lo, d->used_dirs_count_hi, s);
}

// The result points into the buffer that holds the descriptor and no reference is taken for the
// caller. Null means a group out of range or a descriptor block that is not loaded; *bh is then
// left unset.
ext4_disk_group_desc *ext4_get_group_desc(super_block *sb, u32 group, buffer_head **bh)
{
	ext4_fs_info *s = EXT4_SB(sb);
	if (group >= s->groups_count) {
		ext4_error(sb, "block_group >= groups_count - block_group = %u, groups_count = %u",
			   group, s->groups_count);
		return nullptr;
	}
	// With 64 descriptors to a block, group 130 is in block 130 >> 6 = 2 at index 130 & 63 = 2.
	// The mask needs desc_per_block to be a power of two.
	u32 block = group >> s->desc_per_block_bits;
	u32 offset = group & (s->desc_per_block - 1);
	/* Online resize replaces the array as a whole; the buffers themselves stay. */
	rcu_read_lock();
	buffer_head **table = rcu_dereference(s->group_desc);
	buffer_head *b = table ? table[block] : nullptr;
	rcu_read_unlock();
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

// Both forms mix in the group number, so a descriptor that ends up in another group's place fails
// the check. CRC-32C wins when both features are set, and only its low 16 bits are kept.
u16 ext4_group_desc_checksum(const ext4_fs_info *s, u32 group, const ext4_disk_group_desc *d)
{
	constexpr u32 at = __builtin_offsetof(ext4_disk_group_desc, checksum);
	le32 le_group = cpu_to_le32(group);
	const u8 *raw = reinterpret_cast<const u8 *>(d);
	if (ext4_has_metadata_csum(s)) {
		// The checksum cannot cover itself: here two zero bytes take its place, while the CRC-16
		// form below leaves the field out altogether.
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
	// This feature names at most two backup groups in the super block and overrides the power rule
	// below.
	if (ext4_has_compat(s, EXT4_COMPAT_SPARSE_SUPER2))
		return group == le32_to_cpu(s->es->backup_bgs[0]) ||
		       group == le32_to_cpu(s->es->backup_bgs[1]);
	if (group == 1 || !ext4_has_ro_compat(s, EXT4_RO_COMPAT_SPARSE_SUPER))
		return true;
	// Powers of 3, 5 and 7 are odd, so even groups need no division.
	if (!(group & 1))
		return false;
	// Groups 9, 25 and 49 hold a copy; 15 does not, since it mixes two bases.
	return is_power_of(group, 3) || is_power_of(group, 5) || is_power_of(group, 7);
}

u64 ext4_group_first_block(const ext4_fs_info *s, u32 group)
{
	return u64(group) * s->blocks_per_group + s->first_data_block;
}

// Gives the place of the i-th descriptor block. Blocks before the first meta group follow the
// super block in one run; later ones lie in the first group of their own meta group.
u64 ext4_descriptor_block(const ext4_fs_info *s, u64 sb_dev_block, u32 i)
{
	if (!ext4_has_incompat(s, EXT4_INCOMPAT_META_BG) || i < le32_to_cpu(s->es->first_meta_bg))
		return sb_dev_block + 1 + i;
	// With 64 descriptors to a block, block 3 describes groups 192 to 255 and is therefore kept in
	// group 192.
	u32 g = i * s->desc_per_block;
	u64 block = ext4_group_first_block(s, g);
	// A super-block copy takes the group's first block and pushes the descriptors one further.
	if (ext4_group_has_super_backup(s, g))
		block++;
	// The product is the block size. With 1 KiB blocks counted from block 0, the primary super
	// block is block 1 rather than 0, so the first descriptor block moves to 2.
	if (s->blocks_per_group && s->first_data_block == 0 && i == 0 &&
	    s->desc_per_block * s->desc_size == 1024)
		block++;
	return block;
}

u32 ext4_group_gdt_blocks_plain(const ext4_fs_info *s, u32 group)
{
	if (!ext4_group_has_super_backup(s, group))
		return 0;
	return ext4_has_incompat(s, EXT4_INCOMPAT_META_BG) ? le32_to_cpu(s->es->first_meta_bg)
							   : s->gdb_count;
}

// Returns 1 for the three groups of a meta group that hold its descriptor block, otherwise 0. With
// 64 to a block, groups 128, 129 and 191 hold one and group 130 does not.
u32 ext4_group_gdt_blocks_metabg(const ext4_fs_info *s, u32 group)
{
	u32 first = group / s->desc_per_block * s->desc_per_block;
	return group == first || group == first + 1 || group == first + s->desc_per_block - 1;
}

u32 ext4_group_gdt_blocks(const ext4_fs_info *s, u32 group)
{
	if (ext4_has_incompat(s, EXT4_INCOMPAT_META_BG) &&
	    group / s->desc_per_block >= le32_to_cpu(s->es->first_meta_bg))
		return ext4_group_gdt_blocks_metabg(s, group);
	return ext4_group_gdt_blocks_plain(s, group);
}

/*
 * Metadata blocks for inode i near goal: *count (or one) asked, *count given back; blocks
 * whose space delayed allocation reserved are counted in the inode's usage here.
 */
u64 ext4_alloc_meta_blocks(jbd2_journal_handle *h, inode *i, u64 goal, u32 flags, u32 *count,
			   int *err)
{
	ext4_alloc_request ar = {};
	ar.inode = i;
	ar.goal = goal;
	ar.len = count ? *count : 1;
	ar.flags = flags;
	u64 block = ext4_mb_allocate(h, &ar, err);
	// On failure the count becomes 0, so a caller cannot take its request for a result.
	if (count)
		*count = block ? ar.len : 0;
	if (block && !*err && (flags & ALLOC_DELALLOC_RESERVED)) {
		ext4_fs_info *s = EXT4_SB(i->sb);
		// The length is in clusters: 2 clusters of 16 blocks of 4 KiB are 2 << (4 + 12) = 131072
		// bytes.
		inode_add_bytes(i, s64(u64(ar.len) << (s->cluster_bits + i->sb->blocksize_bits)));
		(void)ext4_mark_inode_dirty(h, i);
	}
	return block;
}

u32 ext4_group_base_meta_blocks(const ext4_fs_info *s, u32 group)
{
	u32 n = ext4_group_has_super_backup(s, group) ? 1 : 0;
	u32 metagroup = group / s->desc_per_block;
	// In the plain layout only groups with a super-block copy have anything here: with 2
	// descriptor blocks and 100 reserved ones that makes 1 + 2 + 100 = 103.
	if (!ext4_has_incompat(s, EXT4_INCOMPAT_META_BG) ||
	    metagroup < le32_to_cpu(s->es->first_meta_bg))
		return n ? 1 + ext4_group_gdt_blocks(s, group) +
			       le16_to_cpu(s->es->reserved_gdt_blocks)
			 : 0;
	/* Descriptor blocks of a meta group sit in its first, second and last group, with or
	 * without a super-block copy there. */
	return n + ext4_group_gdt_blocks(s, group);
}

// An address outside its permitted range fails the mount check in any mode. Overlap with the super
// block or descriptors and a wrong checksum are reported too, but fail only when the volume is to
// be written.
int ext4_check_descriptors(super_block *sb, u64 sb_block, bool writable)
{
	ext4_fs_info *s = EXT4_SB(sb);
	u64 first = s->first_data_block;
	u64 last_volume = s->blocks_count - 1;
	u64 gdt_first = sb_block + 1;
	/* Group 0's own descriptor blocks: on a volume switched to meta groups, only those
	 * before the first meta group. */
	u32 group0_gdt = ext4_group_gdt_blocks(s, 0);
	// Inclusive end: with the super block in block 0 and 3 descriptor blocks the range is 1 to 3.
	// At least the one block after the super block is guarded.
	u64 gdt_last = sb_block + (group0_gdt ? group0_gdt : 1);
	bool flex = ext4_has_incompat(s, EXT4_INCOMPAT_FLEX_BG);
	static const char *const what[3] = {"Block bitmap", "Inode bitmap", "Inode table"};
	for (u32 g = 0; g < s->groups_count; g++, first += s->blocks_per_group) {
		// With flex_bg a group's metadata may lie in another group, so the limits widen to the
		// whole volume; otherwise they are the group's own, and the last group ends with the
		// volume.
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
			// The bitmaps take one block each; only the inode table has a length.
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

} // extern "C"

/* ---- Block bitmaps ---- */

namespace
{

using ext4_bits::bit_set;
using ext4_bits::bit_test;

void bits_set(u8 *map, u32 start, u32 end)
{
	for (u32 n = start; n < end; n++)
		bit_set(map, n);
}

/* Whether block lies in group, and its cluster there. */
bool in_group(const ext4_fs_info *s, u32 group, u64 block, u32 *cluster)
{
	u64 first = ext4_group_first_block(s, group);
	if (block < first)
		return false;
	// With 16 blocks to a cluster, the block 35 past the group's start is in cluster 2. *cluster
	// is written only when the result is true.
	u64 offset = (block - first) >> s->cluster_bits;
	if (offset >= s->clusters_per_group)
		return false;
	*cluster = u32(offset);
	return true;
}

} // namespace

extern "C" {

// Either output may be null. With first_data_block 1, 8192 blocks per group and one block per
// cluster, block 8195 is 8194 blocks in: group 1, offset 2. A block below first_data_block would
// wrap around.
void ext4_block_to_group_offset(const ext4_fs_info *s, u64 block, u32 *group, u32 *offset)
{
	u64 rel = block - s->first_data_block;
	if (group)
		*group = u32(rel / s->blocks_per_group);
	if (offset)
		*offset = u32((rel % s->blocks_per_group) >> s->cluster_bits);
}

u32 ext4_block_to_group(const ext4_fs_info *s, u64 block)
{
	u32 group;
	// A standard group has as many clusters as one bitmap block has bits, so a shift replaces the
	// division. With 4 KiB blocks and one block per cluster the shift is 15, and block 70000 falls
	// in group 2 when counting starts at 0.
	if (s->mount_opt2 & EXT4_OPT2_STD_GROUP_SIZE)
		return u32((block - s->first_data_block) >>
			   (s->sb->blocksize_bits + s->cluster_bits + 3));
	ext4_block_to_group_offset(s, block, &group, nullptr);
	return group;
}

u32 ext4_group_cluster_count(const ext4_fs_info *s, u32 group)
{
	u64 blocks = s->blocks_per_group;
	// The last group gets only what remains of the volume.
	if (group + 1 == s->groups_count)
		blocks = s->blocks_count - s->first_data_block - u64(group) * s->blocks_per_group;
	// A partial cluster at the end counts as one: 100 blocks at 16 to a cluster give 7.
	return u32((blocks + s->cluster_ratio - 1) >> s->cluster_bits);
}

// Works out by arithmetic how many clusters remain free beside the group's own metadata, without
// building the bitmap. Structures can share a cluster, so most of the code serves to count each
// cluster once.
u32 ext4_group_free_clusters_initial(const ext4_fs_info *s, u32 group,
				     const ext4_disk_group_desc *d)
{
	u32 base =
	    (ext4_group_base_meta_blocks(s, group) + s->cluster_ratio - 1) >> s->cluster_bits;
	u32 overhead = base;
	u64 first = ext4_group_first_block(s, group);
	u64 last = first + s->blocks_per_group - 1;
	u64 t = ext4_inode_table(s, d), t_end = t + s->itb_per_group - 1;
	// Clips the inode table to this group, since it may lie partly or wholly in another.
	u64 it_first = max<u64>(t, first), it_last = min<u64>(t_end, last);
	// An empty range: while c_first stays at its maximum, every cluster compares as outside the
	// table.
	u32 c_first = ~0u, c_last = 0;
	if (it_first <= it_last) {
		c_first = u32((it_first - first) >> s->cluster_bits);
		c_last = u32((it_last - first) >> s->cluster_bits);
		overhead += c_last - c_first + 1;
		// The table may start within the last cluster of the base metadata, which base already
		// includes. With 16 blocks to a cluster, 5 base blocks and a table from block 5, both are
		// in cluster 0.
		if (base && c_first == base - 1)
			overhead--;
	}
	// Matches no real cluster, so the inode bitmap's test below also works when the block bitmap
	// is in another group.
	u32 bb_cluster = ~0u;
	u64 bb = ext4_block_bitmap(s, d), ib = ext4_inode_bitmap(s, d);
	if (ext4_block_to_group(s, bb) == group) {
		bb_cluster = u32((bb - first) >> s->cluster_bits);
		if (bb_cluster >= base && (bb_cluster < c_first || bb_cluster > c_last))
			overhead++;
	}
	if (ext4_block_to_group(s, ib) == group) {
		u32 c = u32((ib - first) >> s->cluster_bits);
		if (c >= base && (c < c_first || c > c_last) && c != bb_cluster)
			overhead++;
	}
	u32 clusters = ext4_group_cluster_count(s, group);
	return clusters > overhead ? clusters - overhead : 0;
}

u32 ext4_bitmap_count_free(const u8 *map, u32 bytes)
{
	u32 set = 0;
	for (u32 k = 0; k < bytes; k++)
		set += u32(__builtin_popcount(map[k]));
	return bytes * 8 - set;
}

// Bits past the group's last cluster are set so that they never look free;
// ext4_validate_block_bitmap demands the same.
void ext4_bitmap_pad_tail(u8 *map, u32 start, u32 end)
{
	bits_set(map, start, end);
}

} // extern "C"

namespace
{

/* A bitmap's checksum: 16 bits in lo, the high half only in descriptors of at least hi_from. */
bool bitmap_csum_check(const ext4_fs_info *s, le16 lo, le16 hi, u32 hi_from, const u8 *map,
		       u32 bytes)
{
	if (!ext4_has_metadata_csum(s))
		return true;
	u32 c = crc32c(s->csum_seed, map, bytes);
	u32 stored = le16_to_cpu(lo);
	// A descriptor too short for the high half can only vouch for 16 bits: a computed 0x1234ABCD
	// matches a stored 0xABCD.
	if (s->desc_size < hi_from)
		return stored == (c & 0xFFFF);
	return (stored | (u32(le16_to_cpu(hi)) << 16)) == c;
}

// Alters the descriptor, so it must come before ext4_group_desc_csum_store, whose checksum covers
// these fields.
void bitmap_csum_store(const ext4_fs_info *s, le16 *lo, le16 *hi, u32 hi_from, const u8 *map,
		       u32 bytes)
{
	if (!ext4_has_metadata_csum(s))
		return;
	u32 c = crc32c(s->csum_seed, map, bytes);
	*lo = cpu_to_le16(u16(c));
	if (s->desc_size >= hi_from)
		*hi = cpu_to_le16(u16(c >> 16));
}

} // namespace

extern "C" {

// Covers only the bytes for the group's clusters, not the whole block: 32768 clusters take 4096
// bytes.
bool ext4_block_bitmap_csum_check(const ext4_fs_info *s, const ext4_disk_group_desc *d,
				  const u8 *map)
{
	return bitmap_csum_check(s, d->block_bitmap_csum_lo, d->block_bitmap_csum_hi, 58, map,
				 s->clusters_per_group / 8);
}

void ext4_block_bitmap_csum_store(const ext4_fs_info *s, ext4_disk_group_desc *d, const u8 *map)
{
	bitmap_csum_store(s, &d->block_bitmap_csum_lo, &d->block_bitmap_csum_hi, 58, map,
			  s->clusters_per_group / 8);
}

u32 ext4_crc32c_zeros(u32 crc, u32 bytes)
{
	/* Each zero byte multiplies the register by x^8 modulo the polynomial; bit 31 stands
	 * for x^0. The shift over n bytes is the product of x^(8 d 16^j) over the hexadecimal
	 * digits d of n (position j), taken from a table: a bitmap of a 4 KiB block needs at
	 * most three products. */
	constexpr u32 poly = 0x82F63B78u;
	// Multiplies two polynomials in the reversed bit order. The loop goes through the bits of a
	// from x^0 upwards while b gains a factor x per step, a right shift here; the polynomial is
	// folded in when bit 0, the highest power, falls out.
	constexpr auto mulmod = [](u32 a, u32 b) {
		u32 product = 0;
		for (u32 m = 1u << 31; m; m >>= 1) {
			if (a & m)
				product ^= b;
			b = (b & 1) ? (b >> 1) ^ poly : b >> 1;
		}
		return product;
	};
	struct powers {
		// One row for each hexadecimal digit of a 32-bit length, one column for each digit value.
		u32 x[8][16];
	};
	constexpr powers p = [mulmod] {
		powers t{};
		u32 step = 1u << 23; /* x^8: one byte */
		for (auto &row : t.x) {
			row[0] = 1u << 31; /* x^0 */
			for (int d = 1; d < 16; d++)
				row[d] = mulmod(row[d - 1], step);
			// The row's last entry is step to the 15th power, so one more factor gives step to the
			// 16th, the base of the next digit.
			step = mulmod(row[15], step);
		}
		return t;
	}();
	// For 300 bytes, 0x12C, the digits 12, 2 and 1 select the shifts over 12, 32 and 256 bytes.
	// Zero digits cost nothing, and zero bytes in all return crc unchanged.
	for (int j = 0; bytes; bytes >>= 4, j++)
		if (bytes & 15)
			crc = mulmod(p.x[j][bytes & 15], crc);
	return crc;
}

// Updates a bitmap's checksum from the changed bytes alone. old_bytes and new_bytes point at the
// changed range itself, while at is its offset in the bitmap; at + len must not exceed
// bitmap_bytes, or the count of following bytes wraps.
u32 ext4_bitmap_csum_update(u32 crc, const u8 *old_bytes, const u8 *new_bytes, u32 at, u32 len,
			    u32 bitmap_bytes)
{
	/* The checksum is linear in the data for a given length: the change's own checksum,
	 * carried over the zero bytes after it, is what the old one differs by. */
	u8 delta[64];
	// Starts from zero, not from the seed, which is the same on both sides and cancels out.
	// Unchanged bytes before the range would leave a zero register at zero, so they need no work.
	u32 change = 0;
	for (u32 done = 0; done < len;) {
		u32 n = min<u32>(len - done, sizeof(delta));
		for (u32 k = 0; k < n; k++)
			delta[k] = old_bytes[done + k] ^ new_bytes[done + k];
		change = crc32c(change, delta, n);
		done += n;
	}
	// For 4 bytes changed at offset 100 of a 4096-byte bitmap, the change is carried over the
	// remaining 3992 bytes.
	return crc ^ ext4_crc32c_zeros(change, bitmap_bytes - at - len);
}

bool ext4_inode_bitmap_csum_check(const ext4_fs_info *s, const ext4_disk_group_desc *d,
				  const u8 *map)
{
	return bitmap_csum_check(s, d->inode_bitmap_csum_lo, d->inode_bitmap_csum_hi, 60, map,
				 s->inodes_per_group / 8);
}

void ext4_inode_bitmap_csum_store(const ext4_fs_info *s, ext4_disk_group_desc *d, const u8 *map)
{
	bitmap_csum_store(s, &d->inode_bitmap_csum_lo, &d->inode_bitmap_csum_hi, 60, map,
			  s->inodes_per_group / 8);
}

// Builds the bitmap of a group whose on-disk one was never written, purely from the layout and the
// descriptor. The caller has the buffer locked and sets its state flags afterwards.
int ext4_init_block_bitmap(super_block *sb, u8 *map, u32 group, const ext4_disk_group_desc *d)
{
	ext4_fs_info *s = EXT4_SB(sb);
	u32 size = ext4_block_size(sb);
	// The addresses used below come from the descriptor, so a bad checksum there rules out both of
	// the group's bitmaps.
	if (!ext4_group_desc_csum_check(s, group, d)) {
		ext4_mark_group_bitmap_corrupted(
		    sb, group, EXT4_GROUP_INFO_BBITMAP_CORRUPT | EXT4_GROUP_INFO_IBITMAP_CORRUPT);
		return -EBADMSG;
	}
	memset(map, 0, size);
	u32 base =
	    (ext4_group_base_meta_blocks(s, group) + s->cluster_ratio - 1) >> s->cluster_bits;
	// Keeps the base bits inside the one-block map: a 4096-byte map takes at most 32767 of them
	// here.
	if (base / 8 >= size)
		return -EUCLEAN;
	bits_set(map, 0, base);
	u32 c;
	// Metadata kept in another group sets no bit here. Several blocks in the same cluster just set
	// the same bit again.
	if (in_group(s, group, ext4_block_bitmap(s, d), &c))
		bit_set(map, c);
	if (in_group(s, group, ext4_inode_bitmap(s, d), &c))
		bit_set(map, c);
	u64 t = ext4_inode_table(s, d);
	for (u64 b = t; b < t + s->itb_per_group; b++)
		if (in_group(s, group, b, &c))
			bit_set(map, c);
	ext4_bitmap_pad_tail(map, ext4_group_cluster_count(s, group), size * 8);
	return 0;
}

int ext4_validate_block_bitmap(super_block *sb, const ext4_disk_group_desc *d, u32 group,
			       buffer_head *bh)
{
	ext4_fs_info *s = EXT4_SB(sb);
	if (s->mount_state & EXT4_STATE_FC_REPLAY)
		return 0;
	// The checks are made once per buffer contents; starting a new read clears the flag.
	if (buffer_test(bh, BH_ext4_verified))
		return 0;
	ext4_group_state *gs = ext4_group_state_lookup(sb, group);
	// A group already marked corrupt is refused without a second report.
	if (!gs || test_bit(EXT4_GROUP_BBITMAP_CORRUPT_BIT, &gs->bb_state))
		return -EUCLEAN;
	const u8 *map = reinterpret_cast<const u8 *>(bh->b_addr);
	if (!ext4_block_bitmap_csum_check(s, d, map)) {
		ext4_error(sb, "bg %u: bad block bitmap checksum", group);
		ext4_mark_group_bitmap_corrupted(sb, group, EXT4_GROUP_INFO_BBITMAP_CORRUPT);
		return -EBADMSG;
	}
	// Only without flex_bg must a group's bitmaps and inode table lie in the group itself, and so
	// appear as used in this map.
	if (!ext4_has_incompat(s, EXT4_INCOMPAT_FLEX_BG)) {
		u64 bad = 0;
		u32 c;
		u64 bb = ext4_block_bitmap(s, d), ib = ext4_inode_bitmap(s, d);
		u64 t = ext4_inode_table(s, d), t_end = t + s->itb_per_group - 1;
		u32 c_first, c_last;
		// The tests stop at the first offending block. The table's clusters are walked only after
		// both its ends proved to be in the group, since c_first and c_last are unset otherwise.
		if (!in_group(s, group, bb, &c) || !bit_test(map, c))
			bad = bb;
		else if (!in_group(s, group, ib, &c) || !bit_test(map, c))
			bad = ib;
		else if (!in_group(s, group, t, &c_first) || !in_group(s, group, t_end, &c_last))
			bad = t;
		else
			for (u32 n = c_first; n <= c_last && !bad; n++)
				if (!bit_test(map, n))
					bad = ext4_group_first_block(s, group) +
					      (u64(n) << s->cluster_bits);
		if (bad) {
			ext4_error(sb, "bg %u: block %llu: invalid block bitmap", group,
				   (unsigned long long)bad);
			ext4_mark_group_bitmap_corrupted(sb, group,
							 EXT4_GROUP_INFO_BBITMAP_CORRUPT);
			return -EUCLEAN;
		}
	}
	u32 clusters = ext4_group_cluster_count(s, group);
	// With 4 KiB blocks the map has 32768 bits; a last group of 20000 clusters must have bits
	// 20000 to 32767 set, or the allocator could hand out space past the volume's end.
	for (u32 n = clusters; n < ext4_block_size(sb) * 8; n++)
		if (!bit_test(map, n)) {
			ext4_error(sb,
				   "bg %u: block %llu: padding at end of block bitmap is not set",
				   group,
				   (unsigned long long)(ext4_group_first_block(s, group) +
							(u64(n) << s->cluster_bits)));
			ext4_mark_group_bitmap_corrupted(sb, group,
							 EXT4_GROUP_INFO_BBITMAP_CORRUPT);
			return -EUCLEAN;
		}
	// Set only after every check has passed, since it lets later callers skip them.
	buffer_set(bh, BH_ext4_verified);
	return 0;
}

} // extern "C"

namespace
{

// An up-to-date buffer only mirrors the disk block. The second flag says its contents count as the
// bitmap, which is not so for an uninitialised group until the map is built.
bool bitmap_usable(buffer_head *bh)
{
	return buffer_uptodate(bh) && buffer_test(bh, BH_ext4_bitmap_uptodate);
}

} // namespace

// Returns the buffer without reading it, and the caller releases it. An address outside the volume
// marks the matching bitmap corrupt; first_data_block is refused too, as group 0 begins there.
extern "C" buffer_head *ext4_group_bitmap_buffer(super_block *sb, u32 group, u64 block,
						 bool inode_bitmap)
{
	ext4_fs_info *s = EXT4_SB(sb);
	if (block <= s->first_data_block || block >= s->blocks_count) {
		if (inode_bitmap)
			ext4_error(sb, "Invalid inode bitmap blk %llu in block_group %u",
				   (unsigned long long)block, group);
		else
			ext4_error(sb, "Invalid block bitmap block %llu in block_group %u",
				   (unsigned long long)block, group);
		ext4_mark_group_bitmap_corrupted(sb, group,
						 inode_bitmap ? EXT4_GROUP_INFO_IBITMAP_CORRUPT
							      : EXT4_GROUP_INFO_BBITMAP_CORRUPT);
		return error_ptr<buffer_head>(-EUCLEAN);
	}
	buffer_head *bh = bdev_getblk(sb->bdev, block, ext4_block_size(sb), GFP_NOFS);
	if (!bh) {
		if (inode_bitmap)
			ext4_warning(
			    sb, "Cannot read inode bitmap - block_group = %u, inode_bitmap = %llu",
			    group, (unsigned long long)block);
		else
			ext4_warning(sb,
				     "Cannot get buffer for block bitmap - block_group = %u, "
				     "block_bitmap = %llu",
				     group, (unsigned long long)block);
		return error_ptr<buffer_head>(-ENOMEM);
	}
	return bh;
}

// Completes a read begun in ext4_read_block_bitmap_nowait. The flags are settled before the
// unlock, so whoever waits for the lock sees the outcome.
extern "C" void ext4_bitmap_read_done(bio *b)
{
	bool ok;
	buffer_head *bh = buffer_bio_complete(b, &ok);
	if (ok) {
		buffer_set(bh, BH_uptodate);
		buffer_set(bh, BH_ext4_bitmap_uptodate);
	} else {
		buffer_clear(bh, BH_uptodate);
	}
	unlock_buffer(bh);
}

namespace
{

// Takes over the caller's reference: it is passed on with the buffer on success and dropped on
// failure.
buffer_head *verified_or_error(super_block *sb, const ext4_disk_group_desc *d, u32 group,
			       buffer_head *bh)
{
	int err = ext4_validate_block_bitmap(sb, d, group, bh);
	if (err) {
		brelse(bh);
		return error_ptr<buffer_head>(err);
	}
	return bh;
}

} // namespace

extern "C" {

// Returns an error pointer, null if ignore_locked is set and the buffer is busy, or a buffer. That
// buffer may still be under read, so it must go through ext4_wait_block_bitmap before its bits are
// used.
buffer_head *ext4_read_block_bitmap_nowait(super_block *sb, u32 group, bool ignore_locked)
{
	ext4_fs_info *s = EXT4_SB(sb);
	ext4_disk_group_desc *d = ext4_get_group_desc(sb, group, nullptr);
	if (!d)
		return error_ptr<buffer_head>(-EUCLEAN);
	u64 block = ext4_block_bitmap(s, d);
	buffer_head *bh = ext4_group_bitmap_buffer(sb, group, block, false);
	if (is_error_ptr(bh))
		return bh;
	if (ignore_locked && buffer_locked(bh)) {
		brelse(bh);
		return nullptr;
	}
	if (bitmap_usable(bh))
		return verified_or_error(sb, d, group, bh);
	buffer_lock(bh);
	// Tested again under the lock, since another thread may have filled the buffer while this one
	// waited.
	if (bitmap_usable(bh)) {
		unlock_buffer(bh);
		return verified_or_error(sb, d, group, bh);
	}
	// The flag is honoured only where descriptors carry checksums. The on-disk block is then
	// ignored and the map built in place.
	if (ext4_group_desc_csum_enabled(s) && (le16_to_cpu(d->flags) & EXT4_BG_BLOCK_UNINIT)) {
		if (group == 0) {
			unlock_buffer(bh);
			ext4_error(sb, "Block bitmap for bg 0 marked uninitialized");
			brelse(bh);
			return error_ptr<buffer_head>(-EUCLEAN);
		}
		int err = ext4_init_block_bitmap(sb, reinterpret_cast<u8 *>(bh->b_addr), group, d);
		if (err) {
			unlock_buffer(bh);
			ext4_error(sb, "Failed to init block bitmap for group %u: %d", group, err);
			brelse(bh);
			return error_ptr<buffer_head>(err);
		}
		buffer_set(bh, BH_ext4_bitmap_uptodate);
		buffer_set(bh, BH_uptodate);
		// A built map counts as verified at once and is not compared with the checksum in the
		// descriptor.
		buffer_set(bh, BH_ext4_verified);
		unlock_buffer(bh);
		return bh;
	}
	// The block was already read in by other means and the group is not uninitialised, so its
	// contents are the bitmap; only the checks remain.
	if (buffer_uptodate(bh)) {
		buffer_set(bh, BH_ext4_bitmap_uptodate);
		unlock_buffer(bh);
		return verified_or_error(sb, d, group, bh);
	}
	// Tells ext4_wait_block_bitmap that a read was started and its result still has to be checked.
	buffer_set(bh, BH_new);
	buffer_clear(bh, BH_ext4_verified);
	buffer_set(bh, BH_meta);
	buffer_set(bh, BH_prio);
	// The buffer stays locked from here; ext4_bitmap_read_done unlocks it.
	buffer_submit_io(bh, IO_OP_READ | (ignore_locked ? IOF_READAHEAD : 0),
			 ext4_bitmap_read_done);
	return bh;
}

// Second half of a read begun without waiting. On failure the reference stays with the caller, who
// has to release the buffer, as ext4_read_block_bitmap_sync does.
int ext4_wait_block_bitmap(super_block *sb, u32 group, buffer_head *bh)
{
	// Without the flag no read is pending, and the buffer was checked or built before it was
	// handed out.
	if (!buffer_test(bh, BH_new))
		return 0;
	ext4_disk_group_desc *d = ext4_get_group_desc(sb, group, nullptr);
	if (!d)
		return -EUCLEAN;
	buffer_wait(bh);
	if (!buffer_uptodate(bh)) {
		__ext4_error(sb, __func__, __LINE__, false, -EIO, 0,
			     "Cannot read block bitmap - block_group = %u, block_bitmap = %llu",
			     group, (unsigned long long)ext4_block_bitmap(EXT4_SB(sb), d));
		ext4_mark_group_bitmap_corrupted(sb, group, EXT4_GROUP_INFO_BBITMAP_CORRUPT);
		return -EIO;
	}
	buffer_clear(bh, BH_new);
	return ext4_validate_block_bitmap(sb, d, group, bh);
}

buffer_head *ext4_read_block_bitmap_sync(super_block *sb, u32 group)
{
	buffer_head *bh = ext4_read_block_bitmap_nowait(sb, group, false);
	if (is_error_ptr(bh))
		return bh;
	int err = ext4_wait_block_bitmap(sb, group, bh);
	if (err) {
		brelse(bh);
		return error_ptr<buffer_head>(err);
	}
	return bh;
}

u64 ext4_sum_group_free_clusters(super_block *sb)
{
	ext4_fs_info *s = EXT4_SB(sb);
	u64 sum = 0;
	for (u32 g = 0; g < s->groups_count; g++) {
		ext4_disk_group_desc *d = ext4_get_group_desc(sb, g, nullptr);
		if (!d)
			continue;
		ext4_group_state *gs = ext4_group_state_lookup(sb, g);
		// Groups with a corrupt block bitmap are left out, so their recorded free clusters do not
		// enter the total.
		if (gs && test_bit(EXT4_GROUP_BBITMAP_CORRUPT_BIT, &gs->bb_state))
			continue;
		sum += ext4_free_group_clusters(s, d);
	}
	return sum;
}

// Tests the request against three limits, from strict to lax. With 1000 free, 100 dirty, 50 kept
// for root and 20 reserved, an ordinary caller gets at most 830 clusters, a privileged one 880,
// and one allowed to use the reserve 900.
bool ext4_free_space_available(const ext4_fs_info *s, u64 n, u32 flags, bool privileged)
{
	s64 free = s64(s->free_clusters), dirty = s64(s->dirty_clusters);
	s64 resv = s64(s->reserved_clusters);
	s64 rsv = s64(ext4_r_blocks_count(s->es) >> s->cluster_bits) + resv;
	if (free >= rsv + s64(n) + dirty)
		return true;
	// Decides alone for privileged callers; ALLOC_USE_RESERVED is looked at only for the others.
	if (privileged || (flags & ALLOC_USE_ROOT_BLOCKS))
		return free >= s64(n) + dirty + resv;
	if (flags & ALLOC_USE_RESERVED)
		return free >= s64(n) + dirty;
	return false;
}

int ext4_reserve_free_clusters(ext4_fs_info *s, u64 count, u32 flags, bool privileged)
{
	if (!ext4_free_space_available(s, count, flags, privileged))
		return -ENOSPC;
	// The free count stays as it is; the claim works by raising the dirty count, which later tests
	// add to their need.
	s->dirty_clusters += count;
	return 0;
}

// Tells whether an allocation that ran out of space is worth another try. The caller starts
// *retries at 0 and keeps it across tries: three calls may pass and the fourth gives up.
bool ext4_retry_after_enospc(super_block *sb, int *retries)
{
	ext4_fs_info *s = EXT4_SB(sb);
	// Without a journal no commit can release anything.
	if (!s->journal)
		return false;
	if (++*retries > 3) {
		s->enospc_retry_exceeded++;
		return false;
	}
	/* Discards of committed frees give way so that their runs are usable quickly. */
	if (s->mount_opt & EXT4_OPT_DISCARD) {
		atomic_inc(&s->alloc_retry_pending);
		flush_work(&s->discard_work);
		atomic_dec(&s->alloc_retry_pending);
	}
	// No freed clusters wait for a commit, so forcing one would gain nothing; a retry makes sense
	// only if space is available by now.
	if (!s->pending_free)
		return ext4_free_space_available(s, 1, 0, false);
	(void)jbd2_force_commit_nested(s->journal);
	return true;
}

u64 ext4_inode_goal_block(inode *i, int pid)
{
	ext4_fs_info *s = EXT4_SB(i->sb);
	u32 group = EXT4_I(i)->i_block_group;
	u32 flex = 1u << s->es->log_groups_per_flex;
	// Rounds down to the start of the flex group, and regular files go one group further: with 16
	// groups to a flex group, group 37 becomes 32, or 33 for a regular file.
	if (flex >= 4) {
		group &= ~(flex - 1);
		if (mode_is_reg(i->mode))
			group++;
	}
	u64 start = ext4_group_first_block(s, group);
	// With delayed allocation the goal does not depend on the process.
	if (s->mount_opt & EXT4_OPT_DELALLOC)
		return start;
	u64 last = s->blocks_count - 1;
	// Otherwise processes are spread over sixteen starting points: with 32768 blocks per group the
	// step is 2048, and pid 35 starts 3 * 2048 = 6144 blocks in. A short last group divides its
	// own length, which keeps the goal inside the volume.
	u64 step =
	    start + s->blocks_per_group <= last ? s->blocks_per_group / 16 : (last - start) / 16;
	return start + u64(pid % 16) * step;
}

} // extern "C"
