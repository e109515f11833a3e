/*
 * FAT directories: arrays of 32-byte entries, read through the device's
 * buffers of the sectors the block map gives (the FAT12/16 root is a fixed
 * run of sectors). Walking entries, assembling long names from their
 * slots, the display forms of names (UTF-8, or the I/O character set with
 * "?" or ":xxxx" for what it cannot show), the name searches, adding and
 * removing entries, new directories with "." and "..", directory reading
 * (with "." and ".." made up for the root) and the two requests that read
 * one entry with both of its names.
 *
 * A cursor's position is the byte offset after the entry it holds.
 */
#include <norva/bug.h>
#include <norva/dcache.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/filelock.h>
#include <norva/ioctl.h>
#include <norva/libfs.h>
#include <norva/nls.h>
#include <norva/printk.h>
#include <norva/rwsem.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/user_copy.h>
#include <norva/writeback.h>

#include "fat.h"

namespace
{

constexpr u32 DIRENT = sizeof(fat_disk_dirent);
constexpr u8 DOT_NAME[FAT_SHORT_NAME_LEN + 1] = ".          ";
constexpr u8 DOTDOT_NAME[FAT_SHORT_NAME_LEN + 1] = "..         ";
/* The display half of a name buffer, after the UTF-16 units. */
constexpr unsigned DISPLAY_AT = FAT_NAME_UNITS_ROOM * 2;
constexpr unsigned DISPLAY_ROOM = FAT_NAME_BUFFER - DISPLAY_AT;

/* The results of long-name assembly besides success (0) and errors. */
enum lfn_status {
	LFN_INVALID = 1,      /* skip the entry */
	LFN_NOT_LONGNAME = 2, /* look at the entry afresh, as a short one */
	LFN_END = 3,          /* the directory ended */
};

// Either mark lets a slot be reused. FAT_NAME_FREE also says that no used entry follows it, which
// fat_add_entries checks and this test does not tell apart.
bool name_is_free(const fat_disk_dirent *de)
{
	return de->name[0] == FAT_NAME_FREE || de->name[0] == FAT_NAME_DELETED;
}

const fat_disk_dirent *sector_base(const buffer_head *bh)
{
	return reinterpret_cast<const fat_disk_dirent *>(bh->b_addr);
}

// Needs a cursor that holds a buffer: the index is the distance of de from the start of that
// buffer's data.
u32 index_in_sector(const fat_dir_cursor *c)
{
	return u32(c->de - sector_base(c->bh));
}

// An entry is identified by its sector number and its index there, so the result must be taken
// before the cursor gives up its buffer.
s64 cursor_i_pos(const fat_fs_info *sbi, const fat_dir_cursor *c)
{
	return fat_make_i_pos(sbi, c->bh->b_blocknr, index_in_sector(c));
}

// Leaves pos alone, so a walk can go on from the same byte offset: fat_dir_next_entry reads the
// sector again when the cursor holds no buffer.
void cursor_release(fat_dir_cursor *c)
{
	brelse(c->bh);
	c->bh = nullptr;
	c->de = nullptr;
}

// Each buffer dirtied in this code goes on this list of the directory being changed. For a new
// directory's first cluster that is the parent's list.
metadata_buffer_list *dir_meta(inode *dir)
{
	return &FAT_I(dir)->meta;
}

/* The 13 UTF-16 units of a slot, in host order. */
void slot_units(const fat_disk_lfn_slot *s, u16 *out)
{
	// A slot stores its units in three separate pieces of 5, 6 and 2, and the first piece starts
	// at an odd byte, hence the unaligned little-endian reads.
	for (unsigned k = 0; k < 5; k++)
		out[k] = get_unaligned_le16(s->name_1 + 2 * k);
	for (unsigned k = 0; k < 6; k++)
		out[5 + k] = get_unaligned_le16(s->name_2 + 2 * k);
	for (unsigned k = 0; k < 2; k++)
		out[11 + k] = get_unaligned_le16(s->name_3 + 2 * k);
}

/*
 * Assembles the long name whose first stored slot the cursor holds; on
 * success the cursor holds its short entry and *slots their number.
 */
int lfn_collect(inode *dir, fat_dir_cursor *c, u16 *units, int *slots)
{
// Whenever the sequence breaks at another long-name slot, assembly starts over from that slot,
// because it may itself begin a complete name.
restart:
	const auto *s = reinterpret_cast<const fat_disk_lfn_slot *>(c->de);
	if (!(s->ordinal & FAT_LFN_LAST))
		return LFN_INVALID;
	// The slots are stored last part first, so the first one read carries the total: an ordinal
	// byte of 0x42 means two slots, this being the second.
	int n = s->ordinal & ~FAT_LFN_LAST;
	// This bounds every index into units below. It also turns away a deleted slot reached through
	// a restart: its first byte 0xE5 without the last-slot bit is 165, far past the limit.
	if (n < 1 || n > int(FAT_LFN_MAX_SLOTS))
		return LFN_INVALID;
	u8 checksum = s->checksum;
	*slots = n;
	// Slot n holds the units from 13 * (n - 1) on. For a 20-unit name in two slots, slot 2 fills
	// units 13 to 25 and slot 1 then fills 0 to 12.
	slot_units(s, units + FAT_LFN_UNITS_PER_SLOT * (n - 1));
	// A name that fills its last slot completely has no terminator on disk. With 13 units in one
	// slot, this zero at index 13 is what ends the string.
	units[FAT_LFN_UNITS_PER_SLOT * n] = 0;
	for (int k = n - 1; k >= 1; k--) {
		// A failed step has already released the cursor, so after LFN_END the caller must not look
		// at c->de.
		if (fat_dir_next_entry(dir, c) < 0)
			return LFN_END;
		s = reinterpret_cast<const fat_disk_lfn_slot *>(c->de);
		if (s->attr != FAT_ATTR_LFN)
			return LFN_NOT_LONGNAME;
		// The ordinals must count down to 1 without a gap and all slots must carry the same
		// checksum. Otherwise slots of two different names would be joined into one.
		if ((s->ordinal & ~FAT_LFN_LAST) != k || s->checksum != checksum)
			goto restart;
		slot_units(s, units + FAT_LFN_UNITS_PER_SLOT * (k - 1));
	}
	if (fat_dir_next_entry(dir, c) < 0)
		return LFN_END;
	// Slot 1 has been read, so another long-name slot here starts a new sequence and the one
	// collected has no short entry.
	if (c->de->attr == FAT_ATTR_LFN)
		goto restart;
	if (name_is_free(c->de) || (c->de->attr & FAT_ATTR_VOLUME))
		return LFN_INVALID;
	// The checksum ties the slots to the 11 bytes of the short name. If it differs, the slots are
	// leftovers of another entry, and this short entry is still valid by itself.
	if (fat_short_name_checksum(c->de->name) != checksum)
		return LFN_NOT_LONGNAME;
	return 0;
}

/* Display names compared as the check option says. */
bool names_equal(const fat_fs_info *sbi, const u8 *a, int alen, const u8 *b, int blen)
{
	if (alen != blen)
		return false;
	if (fat_case_sensitive(sbi))
		return !memcmp(a, b, size_t(alen));
	return codepage_strnicmp_equal(sbi->nls_io, a, b, u32(alen));
}

/* Walks the short entries for the first one pred accepts. */
template <typename Pred>
int short_entry_search(inode *dir, fat_slot_position *sinfo, Pred pred)
{
	fat_fs_info *sbi = FAT_SB(dir->sb);
	fat_dir_cursor c = {0, nullptr, nullptr};
	while (fat_dir_next_short(dir, &c) >= 0) {
		if (!pred(c.de))
			continue;
		sinfo->first_slot_offset = c.pos - DIRENT;
		sinfo->nr_slots = 1;
		sinfo->de = c.de;
		sinfo->bh = c.bh;
		sinfo->i_pos = cursor_i_pos(sbi, &c);
		return 0;
	}
	cursor_release(&c);
	return -ENOENT;
}

/* Zeroed sectors from first, used ones counted, written in batches when the directory asks. */
int zero_sectors(inode *dir, u64 first, u32 count)
{
	super_block *sb = dir->sb;
	buffer_head *bhs[FAT_MAX_BATCH];
	int nr = 0, err = 0;
	for (u32 k = 0; k < count && !err; k++) {
		buffer_head *bh = fat_getblk(sb, first + k);
		if (!bh) {
			err = -ENOMEM;
			break;
		}
		// The contents are made here and not read from disk, so the buffer is filled and flagged
		// up to date under its lock, before others can take it as valid.
		buffer_lock(bh);
		memset(bh->b_addr, 0, bh->b_size);
		buffer_set(bh, BH_uptodate);
		unlock_buffer(bh);
		mmb_mark_buffer_dirty(bh, dir_meta(dir));
		bhs[nr++] = bh;
		if (nr == FAT_MAX_BATCH) {
			if (fat_dir_needs_sync(dir))
				err = fat_sync_buffers(bhs, nr);
			for (int j = 0; j < nr; j++)
				brelse(bhs[j]);
			nr = 0;
		}
	}
	// The last batch is usually not full and has not been written in the loop. After an error it
	// is only released.
	if (!err && nr && fat_dir_needs_sync(dir))
		err = fat_sync_buffers(bhs, nr);
	for (int j = 0; j < nr; j++)
		brelse(bhs[j]);
	return err;
}

/* Marks count entries from byte offset pos on deleted, sector by sector. */
int entries_mark_deleted(inode *dir, s64 pos, int count)
{
	fat_dir_cursor c = {pos, nullptr, nullptr};
	int err = 0;
	while (count) {
		if (fat_dir_next_entry(dir, &c) < 0) {
			err = -EIO;
			break;
		}
		const fat_disk_dirent *end = sector_base(c.bh) + FAT_SB(dir->sb)->dir_per_sector;
		int marked = 0;
		for (fat_disk_dirent *de = c.de; count && de < end; de++, count--, marked++)
			de->name[0] = FAT_NAME_DELETED;
		mmb_mark_buffer_dirty(c.bh, dir_meta(dir));
		if (fat_dir_needs_sync(dir))
			err = sync_dirty_buffer(c.bh);
		/* On at the first entry not marked, read afresh. */
		c.pos += s64(DIRENT) * (marked - 1);
		cursor_release(&c);
		if (err)
			break;
	}
	cursor_release(&c);
	return err;
}

/* Appends slots to a directory in new clusters; the first of them on success. */
int entries_in_new_clusters(inode *dir, const fat_disk_dirent *slots, int n, u32 *first)
{
	super_block *sb = dir->sb;
	fat_fs_info *sbi = FAT_SB(sb);
	// With 512-byte clusters, 17 slots are 544 bytes and take two clusters. The array has room for
	// no more than two.
	int count = int(DIV_ROUND_UP(u32(n) * DIRENT, sbi->cluster_size));
	u32 clusters[2];
	BUG_ON(count > 2);
	TRY(fat_alloc_chain(dir, clusters, count));
	const u8 *from = reinterpret_cast<const u8 *>(slots);
	u32 left = u32(n) * DIRENT;
	int err = 0;
	for (int k = 0; k < count && !err; k++) {
		u64 sector = fat_cluster_sector(sbi, clusters[k]);
		u32 used = 0;
		while (left && used < sbi->sectors_per_cluster) {
			buffer_head *bh = fat_getblk(sb, sector + used);
			if (!bh) {
				err = -ENOMEM;
				break;
			}
			u32 copy = min(left, bh->b_size);
			buffer_lock(bh);
			memcpy(bh->b_addr, from, copy);
			// What follows the copied slots is zeroed, because a zero first byte marks an entry as
			// free and the end of the directory. Stale bytes would be read as entries.
			memset(bh->b_addr + copy, 0, bh->b_size - copy);
			buffer_set(bh, BH_uptodate);
			unlock_buffer(bh);
			mmb_mark_buffer_dirty(bh, dir_meta(dir));
			if (fat_dir_needs_sync(dir))
				err = sync_dirty_buffer(bh);
			brelse(bh);
			from += copy;
			left -= copy;
			used++;
		}
		// The sectors of this cluster that got no slots need the same zeroing.
		if (!err)
			err = zero_sectors(dir, sector + used, sbi->sectors_per_cluster - used);
	}
	if (!err)
		err = fat_chain_add(dir, clusters[0], count);
	if (err) {
		(void)fat_free_clusters(dir, clusters[0]);
		return err;
	}
	// A directory's size counts whole clusters. An odd one is rounded up before the new clusters
	// are added: with 4096-byte clusters, 5000 becomes 8192, and one more cluster makes it 12288.
	if (dir->size & (sbi->cluster_size - 1)) {
		fat_error(sb, "Odd directory size");
		dir->size = ALIGN<s64>(dir->size, s64(sbi->cluster_size));
	}
	dir->size += s64(count) << sbi->cluster_shift;
	FAT_I(dir)->reserved_size = dir->size;
	*first = clusters[0];
	return 0;
}

} // namespace

extern "C" {

// Steps to the next entry of any kind, used or not. A cursor with only pos set starts at that
// offset. On a negative return the cursor holds no buffer, but pos still tells where the walk
// stopped.
int fat_dir_next_entry(inode *dir, fat_dir_cursor *c)
{
	super_block *sb = dir->sb;
	fat_fs_info *sbi = FAT_SB(sb);
	// While entries remain in the held sector, the step needs neither mapping nor reading. The
	// last entry of a sector falls through to the code below.
	if (c->bh && c->de && index_in_sector(c) < sbi->dir_per_sector - 1) {
		c->de++;
		c->pos += DIRENT;
		return 0;
	}
	cursor_release(c);
	for (;;) {
		u64 sector = u64(c->pos) >> sbi->sector_bits;
		u32 offset = u32(c->pos) & (sbi->sector_size - 1);
		u64 phys, count;
		// A mapping error and an unmapped sector both end the walk, so callers cannot tell a
		// failure here from the normal end.
		if (fat_map_block(dir, sector, &phys, &count, false, false) || !phys)
			return -1;
		/* The whole cluster is read ahead when a walk enters it. */
		if (!fat_is_fixed_root(dir) && sbi->sectors_per_cluster > 1 &&
		    !(sector & (sbi->sectors_per_cluster - 1))) {
			// If the cluster's first sector is already cached and valid, the whole cluster is
			// taken as read and no new read-ahead is started.
			buffer_head *cached =
			    buffer_find_get_block(sb->bdev, phys, sbi->sector_size);
			bool ready = cached && buffer_uptodate(cached);
			brelse(cached);
			if (!ready)
				fat_read_ahead(sb, phys, sbi->sectors_per_cluster);
		}
		buffer_head *bh = fat_bread(sb, phys);
		if (!bh) {
			fat_message_ratelimited(sb, KERN_ERR, "Directory bread(block %llu) failed",
						(unsigned long long)phys);
			// An unreadable sector is skipped, not treated as the end. With 512-byte sectors and
			// pos 544, offset is 32 and pos moves on by 480 to 1024, the next sector.
			c->pos += sbi->sector_size - offset;
			continue;
		}
		c->bh = bh;
		c->de = reinterpret_cast<fat_disk_dirent *>(bh->b_addr + offset);
		c->pos += DIRENT;
		return 0;
	}
}

// The volume bit excludes labels and also long-name slots, whose attribute value contains that
// bit.
int fat_dir_next_short(inode *dir, fat_dir_cursor *c)
{
	while (fat_dir_next_entry(dir, c) >= 0) {
		if (!name_is_free(c->de) && !(c->de->attr & FAT_ATTR_VOLUME))
			return 0;
	}
	return -ENOENT;
}

// units must end in a zero unless the volume uses UTF-8, where the length limit applies as well.
// The result is the number of bytes written, without the terminator.
int fat_utf16_to_display(super_block *sb, const u16 *units, u8 *out, int room)
{
	fat_fs_info *sbi = FAT_SB(sb);
	if (sbi->options.flags & FAT_OPT_UTF8)
		return utf16s_to_utf8s(units, int(FAT_NAME_UNITS_ROOM), UTF16_HOST_ORDER, out,
				       room);
	static constexpr char hex[] = "0123456789abcdef";
	u8 *op = out;
	const u16 *ip = units;
	// Stopping while more than one longest character still fits leaves space for the converted
	// unit and for the final zero.
	while (*ip && room > NLS_MAX_CHARSET_SIZE) {
		int n = sbi->nls_io->from_unicode(*ip, op, NLS_MAX_CHARSET_SIZE);
		if (n > 0) {
			op += n;
			room -= n;
		} else if (sbi->options.flags & FAT_OPT_UNI_XLATE) {
			// The unit is written as a colon and four hex digits, highest first: 0x20AC becomes
			// ":20ac".
			u16 u = *ip;
			*op++ = ':';
			*op++ = u8(hex[(u >> 12) & 15]);
			*op++ = u8(hex[(u >> 8) & 15]);
			*op++ = u8(hex[(u >> 4) & 15]);
			*op++ = u8(hex[u & 15]);
			room -= 5;
		} else {
			*op++ = '?';
			room--;
		}
		ip++;
	}
	if (*ip)
		fat_message(sb, KERN_WARNING, "filename was truncated while converting.");
	*op = 0;
	return int(op - out);
}

// Returns the length, or 0 for a name with nothing to show, which callers treat as no name.
// dots_ok matters only on volumes without long names.
int fat_short_to_display(super_block *sb, const fat_disk_dirent *de, u8 *out, bool dots_ok)
{
	fat_fs_info *sbi = FAT_SB(sb);
	const fat_options *o = &sbi->options;
	u8 name[FAT_SHORT_NAME_LEN];
	memcpy(name, de->name, sizeof(name));
	// A name that really begins with byte 0xE5 is stored with a substitute, since 0xE5 there would
	// mean deleted. The swap is made on a copy, and the entry stays as it is.
	if (name[0] == FAT_NAME_E5)
		name[0] = FAT_NAME_DELETED;
	bool winnt = o->shortname & FAT_SHOW_WINNT, lower_all = o->shortname & FAT_SHOW_LOWER;
	bool lower_base = lower_all || (winnt && (de->case_flags & FAT_CASE_LOWER_BASE));
	bool lower_ext = lower_all || (winnt && (de->case_flags & FAT_CASE_LOWER_EXT));
	unsigned base_len = 0;
	// The base ends at a zero byte or after 8 bytes, and then loses its trailing spaces; inner
	// spaces stay. "README  TXT" gives a base of 6 and an extension of 3.
	while (base_len < 8 && name[base_len])
		base_len++;
	while (base_len && name[base_len - 1] == ' ')
		base_len--;
	unsigned ext_len = 3;
	while (ext_len && (name[8 + ext_len - 1] == ' ' || !name[8 + ext_len - 1]))
		ext_len--;

	if (!fat_is_vfat(sbi)) {
		/* The bytes themselves, lower-cased unless nocase. */
		u8 *op = out;
		// A hidden file gets a leading dot only in this form and only when the mount asks for it.
		if (dots_ok && (de->attr & FAT_ATTR_HIDDEN))
			*op++ = '.';
		bool fold = !(o->flags & FAT_OPT_NOCASE);
		auto put = [&](u8 b) { *op++ = (fold && b >= 'A' && b <= 'Z') ? u8(b + 0x20) : b; };
		for (unsigned k = 0; k < base_len; k++)
			put(name[k]);
		if (ext_len) {
			*op++ = '.';
			for (unsigned k = 0; k < ext_len; k++)
				put(name[8 + k]);
		}
		*op = 0;
		return int(op - out);
	}

	// Room for 8 base units, a dot, 3 extension units and the terminating zero, 13 in all.
	u16 units[FAT_SHORT_NAME_LEN + 2];
	unsigned n = 0;
	auto put = [&](u8 b, bool lower) {
		// Lower-casing is done in the disk's code page, before conversion to Unicode. A byte with
		// no mapping becomes a question mark.
		if (lower)
			b = codepage_tolower(sbi->nls_disk, b);
		u16 u;
		units[n++] = sbi->nls_disk->to_unicode(&b, 1, &u) > 0 ? u : u16('?');
	};
	for (unsigned k = 0; k < base_len; k++)
		put(name[k], lower_base);
	if (ext_len) {
		units[n++] = '.';
		for (unsigned k = 0; k < ext_len; k++)
			put(name[8 + k], lower_ext);
	}
	units[n] = 0;
	if (!n)
		return 0;
	return fat_utf16_to_display(sb, units, out, int(FAT_SHORT_DISPLAY_ROOM));
}

// Each entry is tried under its short display name first and then under its long one, so either
// name finds the file. On success sinfo owns a buffer reference that the caller must release.
int fat_find_name(inode *dir, const u8 *name, int len, fat_slot_position *sinfo)
{
	super_block *sb = dir->sb;
	fat_fs_info *sbi = FAT_SB(sb);
	// One allocation holds the UTF-16 units and, from DISPLAY_AT on, their display form. GFP_NOFS
	// keeps the allocation from calling back into the filesystem.
	auto *buf = static_cast<u8 *>(kmalloc(FAT_NAME_BUFFER, GFP_NOFS));
	if (!buf)
		return -ENOMEM;
	u16 *units = reinterpret_cast<u16 *>(buf);
	u8 *display = buf + DISPLAY_AT;
	u8 short_display[FAT_SHORT_DISPLAY_ROOM + 1];
	fat_dir_cursor c = {0, nullptr, nullptr};
	int err = -ENOENT;
	while (fat_dir_next_entry(dir, &c) >= 0) {
	again:
		// Lies after the label so that a retry sets slots to 0 again: lfn_collect has already
		// stored a count when it finds that the short entry stands alone.
		int slots = 0;
		if (c.de->name[0] == FAT_NAME_DELETED)
			continue;
		if (c.de->attr != FAT_ATTR_LFN &&
		    ((c.de->attr & FAT_ATTR_VOLUME) || c.de->name[0] == FAT_NAME_FREE))
			continue;
		if (c.de->attr == FAT_ATTR_LFN) {
			int status = lfn_collect(dir, &c, units, &slots);
			if (status < 0) {
				err = status;
				break;
			}
			if (status == LFN_INVALID)
				continue;
			if (status == LFN_NOT_LONGNAME)
				goto again;
			if (status == LFN_END)
				break;
		}
		int slen = fat_short_to_display(sb, c.de, short_display,
						sbi->options.flags & FAT_OPT_DOTSOK);
		bool match = slen > 0 && names_equal(sbi, short_display, slen, name, len);
		if (!match && slots) {
			int llen = fat_utf16_to_display(sb, units, display, int(DISPLAY_ROOM));
			match = names_equal(sbi, display, llen, name, len);
		}
		if (!match)
			continue;
		sinfo->nr_slots = slots + 1;
		// pos is just after the short entry. With two long slots starting at 64, the short entry
		// is at 128 and pos is 160, so 160 - 3 * 32 gives 64 again.
		sinfo->first_slot_offset = c.pos - s64(DIRENT) * (slots + 1);
		sinfo->de = c.de;
		sinfo->bh = c.bh;
		sinfo->i_pos = cursor_i_pos(sbi, &c);
		// The reference now belongs to sinfo, so the release below must not drop it.
		c.bh = nullptr;
		err = 0;
		break;
	}
	cursor_release(&c);
	kfree(buf);
	return err;
}

// name is the 11-byte stored form, padded with spaces. It is compared as bytes, with no display
// conversion or case folding.
int fat_find_short(inode *dir, const u8 *name, fat_slot_position *sinfo)
{
	return short_entry_search(dir, sinfo, [name](const fat_disk_dirent *de) {
		return !strncmp(reinterpret_cast<const char *>(de->name),
				reinterpret_cast<const char *>(name), FAT_SHORT_NAME_LEN);
	});
}

int fat_find_by_start(inode *dir, u32 cluster, fat_slot_position *sinfo)
{
	const fat_fs_info *sbi = FAT_SB(dir->sb);
	return short_entry_search(dir, sinfo, [sbi, cluster](const fat_disk_dirent *de) {
		return fat_entry_start(sbi, de) == cluster;
	});
}

// On success the caller owns the reference in *bh, and *de points into that buffer.
int fat_find_dotdot(inode *dir, buffer_head **bh, fat_disk_dirent **de)
{
	fat_slot_position sinfo;
	TRY(short_entry_search(dir, &sinfo, [](const fat_disk_dirent *d) {
		return !memcmp(d->name, DOTDOT_NAME, FAT_SHORT_NAME_LEN);
	}));
	*bh = sinfo.bh;
	*de = sinfo.de;
	return 0;
}

// Labels and long-name slots do not count as contents, because fat_dir_next_short passes over
// them.
int fat_dir_is_empty(inode *dir)
{
	fat_dir_cursor c = {0, nullptr, nullptr};
	int err = 0;
	while (fat_dir_next_short(dir, &c) >= 0) {
		if (memcmp(c.de->name, DOT_NAME, FAT_SHORT_NAME_LEN) &&
		    memcmp(c.de->name, DOTDOT_NAME, FAT_SHORT_NAME_LEN)) {
			err = -ENOTEMPTY;
			break;
		}
	}
	cursor_release(&c);
	return err;
}

// Stored "." and ".." entries carry the directory attribute and are counted, so a new subdirectory
// gives 2. The root's made-up ones are not on disk and add nothing.
int fat_count_subdirs(inode *dir)
{
	fat_dir_cursor c = {0, nullptr, nullptr};
	int count = 0;
	while (fat_dir_next_short(dir, &c) >= 0)
		if (c.de->attr & FAT_ATTR_DIR)
			count++;
	cursor_release(&c);
	return count;
}

// slots holds the long-name slots in stored order and the short entry last. They go into the first
// run of n adjacent free entries, or into the free tail of the directory continued in new
// clusters. On success sinfo owns a reference to the short entry's buffer.
int fat_add_entries(inode *dir, const fat_disk_dirent *slots, int n, fat_slot_position *sinfo)
{
	super_block *sb = dir->sb;
	fat_fs_info *sbi = FAT_SB(sb);
	fat_incore_inode *fi = FAT_I(dir);
	constexpr int RUN_SECTORS = 4;
	buffer_head *run_bhs[RUN_SECTORS];
	int run_nr = 0, free_slots = 0, reused = 0, err = 0;
	bool end_marker = false;
	fat_dir_cursor c = {0, nullptr, nullptr};
	s64 run_start = 0;
	auto run_reset = [&]() {
		for (int k = 0; k < run_nr; k++)
			brelse(run_bhs[k]);
		run_nr = 0;
		free_slots = 0;
	};

	bool found = false;
	while (fat_dir_next_entry(dir, &c) >= 0) {
		if (c.pos >= s64(FAT_DIR_MAX_BYTES)) {
			err = -ENOSPC;
			goto fail;
		}
		if (name_is_free(c.de)) {
			if (!free_slots)
				run_start = c.pos - DIRENT;
			if (!run_nr || run_bhs[run_nr - 1] != c.bh) {
				BUG_ON(run_nr == RUN_SECTORS);
				// The cursor drops its reference when it moves to the next sector, so the run
				// takes its own to keep the buffers for the copy.
				buffer_get(c.bh);
				run_bhs[run_nr++] = c.bh;
			}
			if (c.de->name[0] == FAT_NAME_FREE)
				end_marker = true;
			if (++free_slots == n) {
				found = true;
				break;
			}
		} else {
			// Nothing in use may follow a never-used entry. Finding one means the directory is
			// damaged, and nothing is written.
			if (end_marker) {
				fat_error_ratelimited(sb,
						      "allocated dir entry found after "
						      "end-of-directory marker (i_pos %lld)",
						      (long long)fi->i_pos);
				err = -EIO;
				goto fail;
			}
			// The n entries must be adjacent, so a used entry discards the run collected so far.
			run_reset();
		}
	}
	cursor_release(&c);
	if (!found) {
		// The fixed root has no cluster chain to extend, so being full is final. Nothing has been
		// written yet.
		if (fat_is_fixed_root(dir)) {
			err = -ENOSPC;
			goto fail;
		}
		if (!fi->first_cluster) {
			fat_message(sb, KERN_ERR, "Corrupted directory (i_pos %lld)",
				    (long long)fi->i_pos);
			err = -EIO;
			goto fail;
		}
		// With no free entry at the tail, the slots begin where the new clusters will, at the
		// present end of the directory.
		if (!free_slots)
			run_start = dir->size;
	}

	/* The free entries found: the long-name sectors first, then the short entry's. */
	reused = free_slots;
	if (free_slots) {
		const u8 *from = reinterpret_cast<const u8 *>(slots);
		u32 left = u32(free_slots) * DIRENT;
		u32 offset = u32(run_start) & (sbi->sector_size - 1);
		bool short_here = free_slots == n;
		// If the run takes all the slots, its last sector holds the short entry and is left out of
		// the first write. In a synchronous directory the long-name sectors thus reach the disk
		// before the entry that makes the file visible.
		int long_only = run_nr - (short_here ? 1 : 0);
		for (int k = 0; k < run_nr; k++) {
			// With run_start 448, three slots and 512-byte sectors, the first sector takes 64
			// bytes at offset 448 and the second takes 32 at offset 0.
			u32 copy = min(sbi->sector_size - offset, left);
			memcpy(run_bhs[k]->b_addr + offset, from, copy);
			mmb_mark_buffer_dirty(run_bhs[k], dir_meta(dir));
			from += copy;
			left -= copy;
			offset = 0;
			if (k == long_only - 1 && fat_dir_needs_sync(dir))
				err = fat_sync_buffers(run_bhs, long_only);
			if (err)
				break;
		}
		if (!err && short_here && fat_dir_needs_sync(dir))
			err = sync_dirty_buffer(run_bhs[run_nr - 1]);
		run_reset();
		if (err) {
			(void)entries_mark_deleted(dir, run_start, n);
			return err;
		}
	}
	if (reused < n) {
		u32 first;
		// With three slots and one free entry at the tail, slot 0 is already in place and slots 1
		// and 2 go to the new clusters.
		err = entries_in_new_clusters(dir, slots + reused, n - reused, &first);
		if (err) {
			// The new clusters are already given back, so only the slots written into the old tail
			// need to be marked deleted.
			if (reused)
				(void)entries_mark_deleted(dir, run_start, reused);
			return err;
		}
	}

	{
		/* The short entry is the last slot. */
		fat_dir_cursor s = {run_start + s64(DIRENT) * (n - 1), nullptr, nullptr};
		if (fat_dir_next_entry(dir, &s) < 0)
			return -EIO;
		sinfo->first_slot_offset = run_start;
		sinfo->nr_slots = n;
		sinfo->de = s.de;
		sinfo->bh = s.bh;
		sinfo->i_pos = cursor_i_pos(sbi, &s);
		return 0;
	}

fail:
	cursor_release(&c);
	run_reset();
	return err;
}

// Consumes the buffer reference in sinfo, whether or not it succeeds. The sector with the short
// entry is dealt with first, since once that entry is gone the file is too.
int fat_entries_remove(inode *dir, fat_slot_position *sinfo)
{
	super_block *sb = dir->sb;
	buffer_head *bh = sinfo->bh;
	fat_disk_dirent *de = sinfo->de;
	const fat_disk_dirent *base = sector_base(bh);
	int left = sinfo->nr_slots;
	// Goes backwards from the short entry to the start of its sector at most. With four slots and
	// the short entry at index 1, two are marked here and the other two are left for
	// entries_mark_deleted.
	while (left && de >= base) {
		de->name[0] = FAT_NAME_DELETED;
		de--;
		left--;
	}
	mmb_mark_buffer_dirty(bh, dir_meta(dir));
	int err = fat_dir_needs_sync(dir) ? sync_dirty_buffer(bh) : 0;
	brelse(bh);
	sinfo->bh = nullptr;
	sinfo->de = nullptr;
	if (err)
		return err;
	(void)inode_maybe_inc_iversion(dir, true);
	// The remaining slots are the first ones, so they start at first_slot_offset. A failure only
	// leaves long slots without a short entry, which lookups ignore, so it is logged and the
	// removal still succeeds.
	if (left && entries_mark_deleted(dir, sinfo->first_slot_offset, left))
		fat_message(sb, KERN_WARNING, "Couldn't remove the long name slots");
	fat_time_truncate(dir, nullptr, FAT_TRUNC_ATIME | FAT_TRUNC_MTIME);
	__mark_inode_dirty(dir, I_DIRTY_SYNC);
	if (fat_dir_needs_sync(dir))
		(void)fat_sync_inode_now(dir);
	return 0;
}

// dir is the parent. The result is the new cluster's number or a negative error, which is why it
// is wider than a cluster number. The cluster is not linked to any entry here; that is left to the
// caller.
s64 fat_new_dir_cluster(inode *dir, const timespec64 *ts)
{
	super_block *sb = dir->sb;
	fat_fs_info *sbi = FAT_SB(sb);
	u32 cluster;
	TRY(fat_alloc_chain(dir, &cluster, 1));
	u64 sector = fat_cluster_sector(sbi, cluster);
	buffer_head *bh = fat_getblk(sb, sector);
	int err = -ENOMEM;
	if (!bh)
		goto fail;
	{
		le16 time, date;
		u8 fine;
		fat_time_from_unix(sbi, *ts, &time, &date, &fine);
		buffer_lock(bh);
		memset(bh->b_addr, 0, bh->b_size);
		auto *de = reinterpret_cast<fat_disk_dirent *>(bh->b_addr);
		memcpy(de[0].name, DOT_NAME, FAT_SHORT_NAME_LEN);
		memcpy(de[1].name, DOTDOT_NAME, FAT_SHORT_NAME_LEN);
		fat_entry_set_start(&de[0], cluster);
		// ".." points at the parent's start cluster, "." at the new cluster itself.
		fat_entry_set_start(&de[1], FAT_I(dir)->logical_start);
		for (int k = 0; k < 2; k++) {
			de[k].attr = FAT_ATTR_DIR;
			de[k].write_time = time;
			de[k].write_date = date;
			// Creation and access times are written only on volumes with long names; elsewhere
			// these fields stay zero from the memset.
			if (fat_is_vfat(sbi)) {
				de[k].create_time = time;
				de[k].create_date = date;
				de[k].access_date = date;
				de[k].create_cs = fine;
			}
		}
		buffer_set(bh, BH_uptodate);
		unlock_buffer(bh);
		mmb_mark_buffer_dirty(bh, dir_meta(dir));
	}
	// The rest of the cluster must be zero as well, or old data would be read as entries after
	// "..".
	err = zero_sectors(dir, sector + 1, sbi->sectors_per_cluster - 1);
	if (!err && fat_dir_needs_sync(dir))
		err = sync_dirty_buffer(bh);
	brelse(bh);
	if (!err)
		return cluster;
fail:
	(void)fat_free_clusters(dir, cluster);
	return err;
}

} // extern "C"

namespace
{

/* One entry's names for the directory-reading requests. */
struct fat_ioctl_dirent {
	u32 ino;
	u32 offset;
	u16 name_len;
	// Holds up to 255 bytes and a terminating zero; record_put cuts longer names.
	char name[256];
	// Named padding up to the 4-byte alignment, so that clearing a record clears these bytes too
	// before it is copied to user space.
	u8 pad[2];
};
static_assert(sizeof(fat_ioctl_dirent) == 268);

constexpr unsigned VFAT_READDIR_BOTH = 0x42187201, VFAT_READDIR_SHORT = 0x42187202;

/* What a directory-reading request delivers its one entry into. */
struct fat_ioctl_sink {
	// sink_plain gets only this member's address and finds the enclosing sink from it.
	readdir_context ctx;
	fat_ioctl_dirent *user;
	bool short_only;
	// Set once an entry has been taken, and also the request's return value.
	int delivered;
	int error;
};

bool record_put(fat_ioctl_dirent *user, const char *name, int len, u32 ino, u32 offset)
{
	fat_ioctl_dirent r = {};
	len = min(len, 255);
	memcpy(r.name, name, size_t(len));
	r.name[len] = 0;
	r.name_len = u16(len);
	r.ino = ino;
	r.offset = offset;
	return !_copy_to_user(user, &r, sizeof(r));
}

/* One name: record 1 has it, record 2 an empty name. */
bool sink_plain(readdir_context *ctx, const char *name, int len, s64 pos, u64 ino, unsigned)
{
	auto *s = record_of(ctx, fat_ioctl_sink, ctx);
	// Refusing the second entry ends the walk with the position at that entry's start, so the next
	// request begins with it.
	if (s->delivered)
		return false;
	s->delivered = 1;
	if (!record_put(&s->user[0], name, len, u32(ino), u32(pos)) ||
	    !record_put(&s->user[1], "", 0, 0, 0))
		s->error = -EFAULT;
	return true;
}

/* Both names: record 2 the long one with its number and offset, record 1 the short one. */
bool sink_both(fat_ioctl_sink *s, const u8 *long_name, int long_len, const u8 *short_name,
	       int short_len, u64 ino, s64 pos)
{
	if (s->delivered)
		return false;
	s->delivered = 1;
	if (!record_put(&s->user[1], reinterpret_cast<const char *>(long_name), long_len, u32(ino),
			u32(pos)) ||
	    !record_put(&s->user[0], reinterpret_cast<const char *>(short_name), short_len, 0, 0))
		s->error = -EFAULT;
	return true;
}

// Serves both ordinary reading (sink is null) and the two requests. ctx->pos is set to an entry's
// start before it is offered and moved past it once accepted, so a refused entry comes again on
// the next call.
int dir_walk(file *f, readdir_context *ctx, fat_ioctl_sink *sink)
{
	inode *dir = f->f_inode;
	super_block *sb = dir->sb;
	fat_fs_info *sbi = FAT_SB(sb);
	bool short_only = sink && sink->short_only;
	// For a request that wants only short names, long slots are skipped by the volume-bit test
	// instead of being assembled.
	bool vfat = fat_is_vfat(sbi) && !short_only;
	auto *buf = static_cast<u8 *>(kmalloc(FAT_NAME_BUFFER, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	u16 *units = reinterpret_cast<u16 *>(buf);
	u8 *long_display = buf + DISPLAY_AT;
	u8 short_display[FAT_SHORT_DISPLAY_ROOM + 1];
	int ret = 0;
	bool fake_offset = false;
	s64 cpos = ctx->pos;
	fat_dir_cursor c = {0, nullptr, nullptr};

	mutex_lock(&sbi->volume_lock);
	if (dir->ino == FAT_ROOT_INO) {
		if (!dir_emit_dots(ctx, dir->ino, d_parent_ino(f->f_path.dentry)))
			goto out;
		// In the root, positions 0 and 1 belong to the made-up dots, and 2 means both are done.
		// Real entries then start at byte offset 0, so the two numberings overlap there.
		if (ctx->pos == 2) {
			fake_offset = true;
			cpos = 0;
		}
	}
	// Any other position must be the start of an entry. Position 2 in the root has become 0 by now
	// and passes.
	if (cpos & (DIRENT - 1)) {
		ret = -ENOENT;
		goto out;
	}
	c.pos = cpos;
	while (fat_dir_next_entry(dir, &c) >= 0) {
	again:
		int slots = 0;
		if (vfat) {
			if (c.de->name[0] == FAT_NAME_DELETED)
				goto next;
			if (c.de->attr != FAT_ATTR_LFN &&
			    ((c.de->attr & FAT_ATTR_VOLUME) || c.de->name[0] == FAT_NAME_FREE))
				goto next;
		} else if ((c.de->attr & FAT_ATTR_VOLUME) || name_is_free(c.de)) {
			goto next;
		}
		if (vfat && c.de->attr == FAT_ATTR_LFN) {
			int status = lfn_collect(dir, &c, units, &slots);
			if (status < 0) {
				ret = status;
				break;
			}
			if (status == LFN_INVALID)
				goto next;
			if (status == LFN_NOT_LONGNAME)
				goto again;
			if (status == LFN_END)
				break;
		}
		{
			const u8 *name = short_display;
			int len = 0, short_len = 0;
			// The short form is needed if there is no long name, and also by a request, which may
			// report both.
			bool want_short = !slots || sink;
			if (want_short) {
				short_len = fat_short_to_display(
				    sb, c.de, short_display, sbi->options.flags & FAT_OPT_DOTSOK);
				len = short_len;
			}
			if (slots) {
				len = fat_utf16_to_display(sb, units, long_display,
							   int(DISPLAY_ROOM));
				name = long_display;
			} else if (!short_len) {
				goto next;
			}
			// Points at the first long slot, not the short entry, so that resuming here assembles
			// the whole name again.
			ctx->pos = c.pos - s64(DIRENT) * (slots + 1);
			// The root's first entry starts at offset 0. Reported as such, it would make a resumed
			// read give the dots again, so it is raised to 2.
			if (fake_offset && ctx->pos < 2)
				ctx->pos = 2;
			const char *text = reinterpret_cast<const char *>(name);
			bool emitted;
			if (!memcmp(c.de->name, DOT_NAME, FAT_SHORT_NAME_LEN)) {
				emitted = dir_emit(ctx, ".", 1, dir->ino, DT_DIR);
			} else if (!memcmp(c.de->name, DOTDOT_NAME, FAT_SHORT_NAME_LEN)) {
				emitted =
				    dir_emit(ctx, "..", 2, d_parent_ino(f->f_path.dentry), DT_DIR);
			} else {
				s64 i_pos = cursor_i_pos(sbi, &c);
				u64 ino;
				if (sbi->options.nfs == FAT_NFS_NOSTALE_RO) {
					/*
					 * The position, as the file's status reports it in
					 * this mode: a handle's reconnection finds a
					 * directory's name again by its number.
					 */
					ino = u64(i_pos);
				} else if (inode *cached = fat_inode_lookup(sb, i_pos)) {
					ino = cached->ino;
					iput(cached);
				} else {
					ino = iunique(sb, u32(FAT_ROOT_INO));
				}
				unsigned type = (c.de->attr & FAT_ATTR_DIR) ? DT_DIR : DT_REG;
				if (sink && slots)
					emitted = sink_both(sink, long_display, len, short_display,
							    short_len, ino, ctx->pos);
				else
					emitted = dir_emit(ctx, text, len, ino, type);
			}
			if (!emitted)
				goto out;
		}
	next:
		fake_offset = false;
		ctx->pos = c.pos;
	}
	/* A root read no entry of: past the dots still, or they come again without end. */
	ctx->pos = fake_offset && c.pos < 2 ? 2 : c.pos;
out:
	mutex_unlock(&sbi->volume_lock);
	cursor_release(&c);
	kfree(buf);
	return ret;
}

long fat_dir_readdir_request(file *f, unsigned cmd, unsigned long arg)
{
	inode *dir = f->f_inode;
	auto *user = reinterpret_cast<fat_ioctl_dirent *>(arg);
	u16 zero = 0;
	// Clearing the length first makes an untouched record read as empty at the end of the
	// directory, and a bad address fails before the walk begins.
	if (_copy_to_user(&user[0].name_len, &zero, sizeof(zero)))
		return -EFAULT;
	fat_ioctl_sink sink = {};
	sink.ctx.actor = sink_plain;
	sink.ctx.count = 1;
	sink.user = user;
	sink.short_only = cmd == VFAT_READDIR_SHORT;
	int ret = -ENOENT;
	down_read(&dir->i_rwsem);
	// A removed directory gives -ENOENT without being walked. The lock keeps that state from
	// changing during the walk.
	if (!(dir->flags & INODE_F_DEAD)) {
		sink.ctx.pos = f->pos;
		ret = dir_walk(f, &sink.ctx, &sink);
		f->pos = sink.ctx.pos;
	}
	up_read(&dir->i_rwsem);
	// A failed copy to the user outranks the walk's own result, which does not show it.
	if (sink.error)
		return sink.error;
	if (ret < 0)
		return ret;
	// 1 if an entry was delivered, 0 at the end of the directory.
	return sink.delivered;
}

} // namespace

extern "C" {

int fat_dir_iterate(file *f, readdir_context *ctx)
{
	return dir_walk(f, ctx, nullptr);
}

long fat_dir_control(file *f, unsigned cmd, unsigned long arg)
{
	if (cmd == VFAT_READDIR_BOTH || cmd == VFAT_READDIR_SHORT)
		return fat_dir_readdir_request(f, cmd, arg);
	return fat_ioctl(f, cmd, arg);
}

} // extern "C"

const file_ops fat_dir_fops = {
    .seek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_directory = fat_dir_iterate,
    .ioctl = reinterpret_cast<file_op_slot>(fat_dir_control),
    .sync = fat_fsync,
    .set_lease = generic_setlease,
};
