/*
 * ext4 directory changes inside one block, before any journalling: finding
 * room for a name, filling a record, deleting one, the empty checksum tail,
 * the checksums of leaves and index blocks, the check of an index root's
 * "." and "..", and the pieces of a leaf split (the hash map, its sort, the
 * move and compaction, the new index entry). The journalled operations
 * that use them come with the write path.
 */
#include "ext4.h"

#include <norva/bug.h>
#include <norva/crc32c.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/printk.h>
#include <norva/string.h>

namespace
{

// Edits directory blocks in place, as chains of records whose lengths must add up to the area in
// use. Adding a name takes two steps: ext4_find_dest_de picks a record with room, then
// ext4_dirent_fill carves the new one out of it. A leaf split maps the live records by hash, sorts
// the map, moves the upper part and repacks the rest; dx_insert_block then publishes the new block
// under the returned hash. Nothing here takes journal access, so callers obtain it themselves and
// set the checksum after the last edit.
bool hashed_form(const inode *dir)
{
	u32 flags = EXT4_I(const_cast<inode *>(dir))->i_flags;
	return (flags & EXT4_ENCRYPT_FL) && (flags & EXT4_CASEFOLD_FL);
}

ext4_disk_dirent *dirent_at(char *area, u32 offset)
{
	return reinterpret_cast<ext4_disk_dirent *>(area + offset);
}

// Lengths pass through the decode and encode helpers because a 16-bit field cannot hold 65536, the
// length of a record filling a 64 KiB block.
u32 rec_len_of(const inode *dir, const ext4_disk_dirent *de)
{
	return ext4_dirent_len_decode(le16_to_cpu(de->rec_len), ext4_block_size(dir->sb));
}

void set_rec_len(const inode *dir, ext4_disk_dirent *de, u32 len)
{
	de->rec_len = cpu_to_le16(u16(ext4_dirent_len_encode(len, ext4_block_size(dir->sb))));
}

/* The hash pair stored after the padded name of a hashed-form entry. */
le32 *stored_hashes(ext4_disk_dirent *de)
{
	return reinterpret_cast<le32 *>(de->name + ((de->name_len + 3) & ~3u));
}

// A zero inode number marks a free record, so a name left behind in one does not match.
bool name_equal(const ext4_disk_dirent *de, const char *name, u32 len)
{
	return de->inode.raw && de->name_len == len && !memcmp(de->name, name, len);
}

} // namespace

extern "C" {

// The four type bits of mode index the table: 0100644 >> 12 is 8, which gives types[8] = 1. The
// mask keeps the index within 16 slots for any mode, and unused slots give 0.
u8 ext4_dirent_type_of_mode(u32 mode)
{
	static constexpr u8 types[16] = {0, 5, 3, 0, 2, 0, 4, 0, 1, 0, 7, 0, 6, 0, 0, 0};
	return types[(mode >> 12) & 15];
}

// First fit: the walk stops at the first record with enough room, so -EEXIST reports a duplicate
// only among the records visited before that. The size passed in must leave out the checksum tail,
// or the tail could be handed out as free space.
int ext4_find_dest_de(inode *dir, buffer_head *bh, char *area, u32 size, const char *name, u32 len,
		      ext4_disk_dirent **dest)
{
	u32 needed = ext4_dirent_min_len(len, dir);
	for (u32 offset = 0; offset + needed <= size;) {
		ext4_disk_dirent *de = dirent_at(area, offset);
		// The check comes before the length is used: a zero length would keep the walk in place
		// and a wild one would lead it out of the block.
		if (__ext4_verify_dirent("ext4_find_dest_de", __LINE__, dir, nullptr, de, bh, area,
					 size, offset))
			return -EUCLEAN;
		if (name_equal(de, name, len))
			return -EEXIST;
		u32 rlen = rec_len_of(dir, de);
		// A live record can give up only its slack: length 40 with 16 needed for its own name
		// leaves 24. A free record gives its full length.
		u32 room = de->inode.raw ? rlen - ext4_dirent_min_len(de->name_len, dir) : rlen;
		if (room >= needed) {
			*dest = de;
			return 0;
		}
		offset += rlen;
	}
	return -ENOSPC;
}

// Expects a record with enough room, as ext4_find_dest_de returns. A free record keeps the length
// it already has, so a caller laying out a fresh block must set rec_len first.
void ext4_dirent_fill(inode *dir, inode *new_inode, ext4_disk_dirent *de, const char *name, u32 len,
		      const ext4_dx_hash_info *hinfo)
{
	if (de->inode.raw) {
		u32 rlen = rec_len_of(dir, de);
		u32 keep = ext4_dirent_min_len(de->name_len, dir);
		auto *next =
		    reinterpret_cast<ext4_disk_dirent *>(reinterpret_cast<char *>(de) + keep);
		// A live record of length 40 that needs 16 shrinks to 16, and the new one starts 16 bytes
		// on with length 24. The sum stays 40, so the chain still ends where it did.
		set_rec_len(dir, next, rlen - keep);
		set_rec_len(dir, de, keep);
		de = next;
	}
	de->file_type = 0;
	de->inode = cpu_to_le32(u32(new_inode->ino));
	if (ext4_has_incompat(EXT4_SB(dir->sb), EXT4_INCOMPAT_FILETYPE))
		de->file_type = ext4_dirent_type_of_mode(new_inode->mode);
	de->name_len = u8(len);
	memcpy(de->name, name, len);
	if (hashed_form(dir) && hinfo) {
		le32 *h = stored_hashes(de);
		h[0] = cpu_to_le32(hinfo->hash);
		h[1] = cpu_to_le32(hinfo->minor_hash);
	}
}

// Walks from the start of the block because records have no back link and the predecessor must
// absorb the freed space. de_del is matched by address, so it must point into this area; otherwise
// the result is -ENOENT.
int ext4_generic_delete_entry(inode *dir, ext4_disk_dirent *de_del, buffer_head *bh, char *area,
			      u32 size, u32 csum_size)
{
	ext4_disk_dirent *prev = nullptr;
	for (u32 offset = 0; offset < size - csum_size;) {
		ext4_disk_dirent *de = dirent_at(area, offset);
		if (__ext4_verify_dirent("ext4_generic_delete_entry", __LINE__, dir, nullptr, de,
					 bh, area, size, offset))
			return -EUCLEAN;
		u32 rlen = rec_len_of(dir, de);
		if (de == de_del) {
			if (prev) {
				// A predecessor of 16 absorbing a record of 24 becomes 40, and later walks step
				// over the wiped bytes.
				set_rec_len(dir, prev, rec_len_of(dir, prev) + rlen);
				memset(de, 0, rlen);
			} else {
				// The first record has no predecessor, so it stays as a free one. Clearing starts
				// at byte 6 to preserve rec_len in bytes 4 and 5, without which the walk could not
				// go on.
				de->inode = {};
				memset(reinterpret_cast<char *>(de) + 6, 0, rlen - 6);
			}
			dir->version++;
			return 0;
		}
		prev = de;
		offset += rlen;
	}
	return -ENOENT;
}

// The tail is shaped like a free record with inode 0 and length 12, so code that knows nothing of
// checksums can step over it. The checksum stays zero until ext4_dirblock_csum_set runs.
void ext4_dirblock_tail_init(char *block, u32 block_size)
{
	auto *t = reinterpret_cast<ext4_disk_dirent_tail *>(block + block_size -
							    sizeof(ext4_disk_dirent_tail));
	memset(t, 0, sizeof(*t));
	t->det_rec_len = cpu_to_le16(u16(sizeof(*t)));
	t->det_reserved_ft = EXT4_DIRENT_TAIL_FT;
}

/* Stores a leaf's tail checksum: false when the block has no tail (then unchecked). */
bool ext4_dirblock_csum_set(inode *dir, char *block)
{
	if (!ext4_has_metadata_csum(EXT4_SB(dir->sb)))
		return true;
	u32 size = ext4_block_size(dir->sb);
	auto *t = reinterpret_cast<ext4_disk_dirent_tail *>(block + size - EXT4_DIRENT_TAIL_SIZE);
	if (t->det_reserved_zero1.raw || le16_to_cpu(t->det_rec_len) != 12 ||
	    t->det_reserved_zero2 || t->det_reserved_ft != EXT4_DIRENT_TAIL_FT) {
		ext4_warning_inode(dir,
				   "No space for directory leaf checksum. Please run e2fsck -D.");
		return false;
	}
	// In a 4096-byte block the tail starts at 4084 and the sum covers bytes 0 to 4083. Any later
	// change to those bytes needs a new sum.
	t->det_checksum =
	    cpu_to_le32(crc32c(EXT4_I(dir)->i_csum_seed, block, size - EXT4_DIRENT_TAIL_SIZE));
	return true;
}

// The tail's place follows from limit, but the sum covers just the count entries in use. With
// offset 32, limit 507 and count 3, the tail is at 4088 and the first 56 bytes are summed.
bool ext4_dx_csum_set(inode *dir, char *block)
{
	if (!ext4_has_metadata_csum(EXT4_SB(dir->sb)))
		return true;
	u32 offset;
	if (!ext4_dx_countlimit_find(dir->sb, block, &offset)) {
		__ext4_error_inode(dir, "ext4_dx_csum_set", __LINE__, 0, -EUCLEAN,
				   "dir seems corrupt?  Run e2fsck -D.");
		return false;
	}
	auto *c = reinterpret_cast<ext4_disk_dx_countlimit *>(block + offset);
	u32 limit = le16_to_cpu(c->limit), count = le16_to_cpu(c->count);
	if (offset + limit * 8 > ext4_block_size(dir->sb) - sizeof(ext4_disk_dx_tail)) {
		ext4_warning_inode(dir,
				   "No space for directory leaf checksum. Please run e2fsck -D.");
		return false;
	}
	auto *t = reinterpret_cast<ext4_disk_dx_tail *>(block + offset + limit * 8);
	u32 crc = crc32c(EXT4_I(dir)->i_csum_seed, block, offset + count * 8);
	crc = crc32c(crc, &t->dt_reserved, 4);
	// The checksum field counts as zero, so the stored value does not depend on what was there
	// before.
	le32 zero = {};
	t->dt_checksum = cpu_to_le32(crc32c(crc, &zero, 4));
	return true;
}

// A ".." reaching the block's end is refused too: in a 4096-byte block, 12 + 4084 is not below
// 4096. A block already laid out as an index root therefore fails, as does one with no names after
// "..".
int ext4_check_dx_root(inode *dir, const char *block)
{
	u32 size = ext4_block_size(dir->sb);
	auto *dot = reinterpret_cast<const ext4_disk_dirent *>(block);
	auto *dotdot = reinterpret_cast<const ext4_disk_dirent *>(block + 12);
	const char *problem = nullptr;
	if (dot->name_len != 1)
		problem = "invalid name_len for '.'";
	else if (dot->name[0] != '.')
		problem = "invalid name for '.'";
	else if (rec_len_of(dir, dot) >= size)
		problem = "invalid rec_len for '.'";
	else if (dotdot->name_len != 2)
		problem = "invalid name_len for '..'";
	else if (dotdot->name[0] != '.' || dotdot->name[1] != '.')
		problem = "invalid name for '..'";
	else if (12 + rec_len_of(dir, dotdot) >= size)
		problem = "invalid rec_len for '..'";
	if (!problem)
		return 0;
	__ext4_error_inode(dir, "ext4_check_dx_root", __LINE__, 0, -EUCLEAN,
			   "Corrupt dir, %s, running e2fsck is recommended", problem);
	return -EUCLEAN;
}

// Fills the map downwards from map_tail, which points one past its end, so on success the map
// begins at map_tail minus the returned count. Free and nameless records are left out.
int dx_make_map(inode *dir, buffer_head *bh, char *block, const ext4_dx_hash_info *hinfo,
		ext4_dx_map_entry *map_tail)
{
	u32 size = ext4_block_size(dir->sb);
	u32 end = size - (ext4_has_metadata_csum(EXT4_SB(dir->sb)) ? EXT4_DIRENT_TAIL_SIZE : 0);
	int count = 0;
	for (u32 offset = 0; offset < end;) {
		ext4_disk_dirent *de = dirent_at(block, offset);
		if (__ext4_verify_dirent("dx_make_map", __LINE__, dir, nullptr, de, bh, block, end,
					 offset))
			return -EUCLEAN;
		u32 rlen = rec_len_of(dir, de);
		if (de->name_len && de->inode.raw) {
			u32 hash;
			if (hashed_form(dir)) {
				hash = le32_to_cpu(stored_hashes(de)[0]);
			} else {
				// Hashing works on a copy because hinfo holds the hash of the name being added,
				// which the caller still needs to choose a half.
				ext4_dx_hash_info h = *hinfo;
				int err = __ext4fs_dirhash(dir, de->name, de->name_len, &h);
				if (err)
					return err;
				hash = h.hash;
			}
			map_tail--;
			map_tail->hash = hash;
			// Record offsets are multiples of 4, so the shifted value fits 16 bits even in a 64
			// KiB block.
			map_tail->offs = u16(offset >> 2);
			map_tail->size = u16(rlen);
			count++;
		}
		offset += rlen;
	}
	return count;
}

void dx_map_sort_by_hash(ext4_dx_map_entry *map, int count)
{
	int gap = count;
	/* Comb sort down to a gap of 2, then bubble passes until one swaps nothing. */
	while (gap > 2) {
		gap = gap * 10 / 13;
		// A gap of 9 or 10 becomes 11, so 13 elements use gaps 11, 8, 6, 4, 3 and 2.
		if (gap == 9 || gap == 10)
			gap = 11;
		for (int k = 0; k + gap < count; k++) {
			if (map[k + gap].hash < map[k].hash) {
				ext4_dx_map_entry t = map[k];
				map[k] = map[k + gap];
				map[k + gap] = t;
			}
		}
	}
	for (bool swapped = true; swapped;) {
		swapped = false;
		for (int k = 0; k + 1 < count; k++) {
			// The strict comparison leaves equal hashes alone; swapping them would keep the passes
			// running forever.
			if (map[k + 1].hash < map[k].hash) {
				ext4_dx_map_entry t = map[k];
				map[k] = map[k + 1];
				map[k + 1] = t;
				swapped = true;
			}
		}
	}
}

// Puts the entry right after frame->at, which must be the entry of the block that was split, to
// keep the index in hash order. With count 3 and at on entry 1, entry 2 moves to 3 and the new one
// takes slot 2. Entry 0, whose start holds limit and count, is never displaced.
void dx_insert_block(ext4_dx_frame *frame, u32 hash, u32 block)
{
	ext4_disk_dx_entry *entries = frame->entries, *old = frame->at;
	auto *cl = reinterpret_cast<ext4_disk_dx_countlimit *>(entries);
	u32 count = le16_to_cpu(cl->count);
	/* The callers rule both out: a violation is a fault of this code. */
	if (count >= le16_to_cpu(cl->limit)) {
		pr_crit("Assertion failure in %s() at %s:%d: '%s'\n", "dx_insert_block", __FILE__,
			__LINE__, "count < dx_get_limit(entries)");
		BUG();
	}
	if (old >= entries + count) {
		pr_crit("Assertion failure in %s() at %s:%d: '%s'\n", "dx_insert_block", __FILE__,
			__LINE__, "old < entries + count");
		BUG();
	}
	ext4_disk_dx_entry *slot = old + 1;
	memmove(slot + 1, slot, size_t(entries + count - slot) * sizeof(*slot));
	slot->hash = cpu_to_le32(hash);
	slot->block = cpu_to_le32(block);
	cl->count = cpu_to_le16(u16(count + 1));
}

// Every error return comes before old_block is touched, though new_block may by then hold map
// data. The checksums are left to the caller.
int ext4_dx_split_leaf(inode *dir, buffer_head *bh, char *old_block, char *new_block,
		       const ext4_dx_hash_info *hinfo, u32 *split_hash)
{
	u32 size = ext4_block_size(dir->sb);
	bool csum = ext4_has_metadata_csum(EXT4_SB(dir->sb));
	u32 usable = size - (csum ? EXT4_DIRENT_TAIL_SIZE : 0);
	/* The map grows down from the new block's end, which is filled only afterwards. */
	auto *map_end = reinterpret_cast<ext4_dx_map_entry *>(new_block + size);
	int count = dx_make_map(dir, bh, old_block, hinfo, map_end);
	if (count < 0)
		return count;
	ext4_dx_map_entry *map = map_end - count;
	dx_map_sort_by_hash(map, count);
	/* Split point: the upper half by bytes, counted from the highest hash. */
	u32 moved_bytes = 0;
	int split = count / 2;
	for (int k = count - 1; k >= 0; k--) {
		// A record moves while at least half of it fits in the half block. With four records of
		// 1000 bytes and size 4096, two move; the third fails since 2000 + 500 exceeds 2048,
		// giving split = 2.
		if (moved_bytes + map[k].size / 2 > size / 2) {
			split = k + 1;
			break;
		}
		moved_bytes += map[k].size;
	}
	// Fewer than two live names cannot be divided, and map[split - 1] below needs split to be at
	// least 1.
	if (split == 0 || split >= count) {
		__ext4_error_inode(dir, "do_split", __LINE__, 0, -EUCLEAN,
				   "bad indexed directory? hash=%08x:%08x count=%d move=%u",
				   hinfo->hash, hinfo->minor_hash, count, unsigned(count - split));
		return -EUCLEAN;
	}
	u32 hash2 = map[split].hash;
	// Names with one hash may straddle the split; the low bit of the index hash then records that
	// the run began in the previous block. Equal hashes of 0x5000 give 0x5001.
	u32 continued = hash2 == map[split - 1].hash ? 1 : 0;
	/*
	 * Move the upper entries, in hash order, to the new block's start and free them in
	 * the old one. Their map entries sit at the new block's very end, past what the
	 * moved half can reach.
	 */
	u32 at = 0;
	ext4_disk_dirent *last_new = nullptr;
	for (int k = split; k < count; k++) {
		auto *from = dirent_at(old_block, u32(map[k].offs) << 2);
		u32 len = ext4_dirent_min_len(from->name_len, dir);
		memcpy(new_block + at, from, len);
		last_new = dirent_at(new_block, at);
		set_rec_len(dir, last_new, len);
		// The freed record keeps its length because the compaction below still walks the old
		// chain.
		from->inode = {};
		memset(reinterpret_cast<char *>(from) + 6, 0, rec_len_of(dir, from) - 6);
		at += len;
	}
	/* Compact the old block. */
	u32 write = 0;
	ext4_disk_dirent *last_old = nullptr;
	for (u32 offset = 0; offset < usable;) {
		ext4_disk_dirent *de = dirent_at(old_block, offset);
		// The length is read before the record is moved or shortened, as either may overwrite it.
		// The write position never passes the read position, so unread records stay intact.
		u32 rlen = rec_len_of(dir, de);
		if (!rlen)
			break;
		if (de->inode.raw && de->name_len) {
			u32 len = ext4_dirent_min_len(de->name_len, dir);
			if (write != offset)
				memmove(old_block + write, de, len);
			last_old = dirent_at(old_block, write);
			set_rec_len(dir, last_old, len);
			write += len;
		}
		offset += rlen;
	}
	if (!last_old) {
		last_old = dirent_at(old_block, 0);
		write = 0;
	}
	// The last record is stretched to the end of the usable area: at offset 2000 of 4084 it gets
	// 2084. Stale bytes behind it become its slack instead of being read as records.
	set_rec_len(dir, last_old, usable - u32(reinterpret_cast<char *>(last_old) - old_block));
	if (last_new)
		set_rec_len(dir, last_new,
			    usable - u32(reinterpret_cast<char *>(last_new) - new_block));
	if (csum) {
		ext4_dirblock_tail_init(old_block, size);
		ext4_dirblock_tail_init(new_block, size);
	}
	*split_hash = hash2 + continued;
	return 0;
}

} // extern "C"
