/*
 * The file allocation table: one entry per cluster, 12, 16 or 32 bits wide,
 * holding the next cluster of its file, an end-of-chain mark or 0 for a
 * free cluster. Only the first copy is read; every change is copied to
 * the others. On top of single entries: allocating clusters as a chain,
 * appending to a file, cutting and freeing chains (with discard), counting
 * free clusters, trimming free space, and the FAT32 information sector.
 *
 * A cursor holds the sector buffers of its entry and keeps them while it
 * moves through the same sector, so a sequential walk reads each FAT
 * sector once; dirty FAT sectors are tied to the FAT pseudo inode.
 */
#include <asm/page.h>

#include <norva/backing-dev.h>
#include <norva/blkdev.h>
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/spinlock.h>
#include <norva/string.h>
#include <norva/writeback.h>

#include "fat.h"

namespace
{

/* The two bytes of a 12-bit entry share nibbles with its neighbours: read and change them together.
 */
DEFINE_SPINLOCK(fat12_entry_lock);

// A stored value at or above its width's constant reads back as FAT_ENT_EOF, so a bad-cluster mark
// ends a walk just as an end-of-chain mark does and callers compare with one value.
constexpr u32 FAT12_BAD = 0xFF7, FAT16_BAD = 0xFFF7, FAT32_BAD = 0x0FFFFFF7;
// A FAT32 entry carries its value in the low 28 bits, so a value returned as an int stays positive
// and leaves negative numbers for errors.
constexpr u32 FAT32_MASK = 0x0FFFFFFF;

super_block *cursor_sb(const fat_entry_cursor *c)
{
	return c->fat_inode->sb;
}

u32 sector_size_of(const super_block *sb)
{
	return 1u << sb->blocksize_bits;
}

// A 12-bit entry that straddles two sectors has changed a byte in each, so both buffers have to be
// marked.
void mark_fat_dirty(fat_entry_cursor *c)
{
	metadata_buffer_list *list = &FAT_I(c->fat_inode)->meta;
	mmb_mark_buffer_dirty(c->bhs[0], list);
	if (c->nr_bhs == 2)
		mmb_mark_buffer_dirty(c->bhs[1], list);
}

/* 12 bits. */

void fat12_locate(super_block *sb, u32 entry, u64 *sector, u32 *offset)
{
	fat_fs_info *sbi = FAT_SB(sb);
	// An entry takes one and a half bytes. With 512-byte sectors entry 341 starts at byte 341 +
	// 170 = 511, the last of sector 0, and runs into sector 1; entry 342 starts at byte 513,
	// offset 1 of sector 1.
	u32 bytes = entry + (entry >> 1);
	*sector = sbi->fat_start + (bytes >> sb->blocksize_bits);
	*offset = bytes & (sector_size_of(sb) - 1);
}

// Needs the buffers to match the offset: at the last byte of a sector the second half of the entry
// is the first byte of bhs[1], which fat12_read_sectors loads under the same test.
void fat12_set_pointer(fat_entry_cursor *c, u32 offset)
{
	u8 *base = reinterpret_cast<u8 *>(c->bhs[0]->b_addr);
	c->at.e12[0] = base + offset;
	if (offset == sector_size_of(cursor_sb(c)) - 1)
		c->at.e12[1] = reinterpret_cast<u8 *>(c->bhs[1]->b_addr);
	else
		c->at.e12[1] = base + offset + 1;
}

int fat12_read_sectors(super_block *sb, fat_entry_cursor *c, u64 sector, u32 offset)
{
	// On success the cursor owns one reference to each buffer and nr_bhs says how many;
	// fat_cursor_release gives them back.
	c->bhs[0] = fat_sector_recent(sb, sector, FAT_RECENT_READ);
	if (!c->bhs[0])
		goto failed;
	c->nr_bhs = 1;
	if (offset == sector_size_of(sb) - 1) {
		c->bhs[1] = fat_bread(sb, sector + 1);
		if (!c->bhs[1]) {
			// The cursor must not keep a buffer that is already released, or the next
			// fat_cursor_release would drop it twice.
			brelse(c->bhs[0]);
			c->bhs[0] = nullptr;
			c->nr_bhs = 0;
			// The message below should name the sector that failed, which is the second one.
			sector++;
			goto failed;
		}
		c->nr_bhs = 2;
	}
	return 0;
failed:
	fat_message_ratelimited(sb, KERN_ERR, "FAT read failed (blocknr %llu)",
				(unsigned long long)sector);
	return -EIO;
}

u32 fat12_get(fat_entry_cursor *c)
{
	spin_lock(&fat12_entry_lock);
	u32 b0 = *c->at.e12[0], b1 = *c->at.e12[1];
	spin_unlock(&fat12_entry_lock);
	// An even entry has its low byte first and its top nibble in the low half of the next byte; an
	// odd one starts in that byte's high half. Bytes 23 61 45 (hex) at offset 3 hold entry 2 =
	// 0x123 and entry 3 = 0x456: 0x23 | 0x6100 masked to 12 bits, and 0x6 | 0x450.
	u32 v = (c->entry & 1) ? (b0 >> 4) | (b1 << 4) : b0 | (b1 << 8);
	v &= 0xFFF;
	return v >= FAT12_BAD ? FAT_ENT_EOF : v;
}

void fat12_put(fat_entry_cursor *c, u32 v)
{
	if (v == FAT_ENT_EOF)
		v = 0xFFF;
	// The shared byte is read, changed and written back, so without the lock a concurrent reader
	// or writer of the neighbouring entry could see or store half of a change.
	spin_lock(&fat12_entry_lock);
	u8 *b0 = c->at.e12[0], *b1 = c->at.e12[1];
	if (c->entry & 1) {
		*b0 = u8((v << 4) | (*b0 & 0x0F));
		*b1 = u8(v >> 4);
	} else {
		*b0 = u8(v & 0xFF);
		*b1 = u8((*b1 & 0xF0) | (v >> 8));
	}
	spin_unlock(&fat12_entry_lock);
	mark_fat_dirty(c);
}

// Moves to the next entry if the held buffers cover it. On false the entry number has still
// advanced and the old buffers are still held, so the caller goes on with cursor_load, which
// releases them and reads the sectors of the new entry. A straddling entry also gives false from a
// single buffer, because its second sector has yet to be read.
bool fat12_next(fat_entry_cursor *c)
{
	super_block *sb = cursor_sb(c);
	c->entry++;
	u64 sector;
	u32 offset;
	fat12_locate(sb, c->entry, &sector, &offset);
	if (c->nr_bhs == 2) {
		/* From a straddling pair the next entry lies wholly in the second sector. */
		if (c->bhs[1]->b_blocknr == sector && offset != sector_size_of(sb) - 1) {
			// The second sector becomes the first: its reference moves along with the pointer, and
			// just the old first one is released.
			brelse(c->bhs[0]);
			c->bhs[0] = c->bhs[1];
			c->bhs[1] = nullptr;
			c->nr_bhs = 1;
			fat12_set_pointer(c, offset);
			return true;
		}
	} else if (c->nr_bhs == 1 && c->bhs[0]->b_blocknr == sector &&
		   offset != sector_size_of(sb) - 1) {
		fat12_set_pointer(c, offset);
		return true;
	}
	c->at.any = nullptr;
	return false;
}

/* 16 and 32 bits: entries never straddle. */

template <unsigned Shift>
void fat_wide_locate(super_block *sb, u32 entry, u64 *sector, u32 *offset)
{
	// Shift is the log2 of the entry size in bytes: 1 for 16 bits, 2 for 32. With 512-byte sectors
	// the 16-bit entry 300 is at byte 600, so sector 1, offset 88.
	u32 bytes = entry << Shift;
	*sector = FAT_SB(sb)->fat_start + (bytes >> sb->blocksize_bits);
	*offset = bytes & (sector_size_of(sb) - 1);
}

void fat_wide_set_pointer(fat_entry_cursor *c, u32 offset)
{
	c->at.any = reinterpret_cast<u8 *>(c->bhs[0]->b_addr) + offset;
}

int fat_wide_read_sectors(super_block *sb, fat_entry_cursor *c, u64 sector, u32)
{
	c->bhs[0] = fat_sector_recent(sb, sector, FAT_RECENT_READ);
	if (!c->bhs[0]) {
		fat_message_ratelimited(sb, KERN_ERR, "FAT read failed (blocknr %llu)",
					(unsigned long long)sector);
		return -EIO;
	}
	c->nr_bhs = 1;
	return 0;
}

u32 fat16_get(fat_entry_cursor *c)
{
	u32 v = le16_to_cpu(*c->at.e16);
	return v >= FAT16_BAD ? FAT_ENT_EOF : v;
}

void fat16_put(fat_entry_cursor *c, u32 v)
{
	*c->at.e16 = cpu_to_le16(u16(v == FAT_ENT_EOF ? 0xFFFF : v));
	mark_fat_dirty(c);
}

u32 fat32_get(fat_entry_cursor *c)
{
	u32 v = le32_to_cpu(*c->at.e32) & FAT32_MASK;
	return v >= FAT32_BAD ? FAT_ENT_EOF : v;
}

void fat32_put(fat_entry_cursor *c, u32 v)
{
	WARN_ON(v & ~FAT32_MASK);
	v &= FAT32_MASK;
	// The stored word has to be read before it is overwritten, since its top nibble is not part of
	// the value and is carried over.
	v |= le32_to_cpu(*c->at.e32) & ~FAT32_MASK; /* the top four bits stay */
	*c->at.e32 = cpu_to_le32(v);
	mark_fat_dirty(c);
}

template <typename Word>
bool fat_wide_next(fat_entry_cursor *c)
{
	// Like fat12_next, the entry number advances even when the sector is used up, so that
	// cursor_load can continue from it.
	c->entry++;
	auto *p = reinterpret_cast<Word *>(c->at.any) + 1;
	auto *end = reinterpret_cast<Word *>(c->bhs[0]->b_addr + c->bhs[0]->b_size);
	if (c->nr_bhs && p < end) {
		c->at.any = p;
		return true;
	}
	c->at.any = nullptr;
	return false;
}

constexpr fat_variant_ops fat12_ops = {
    .locate = fat12_locate,
    .set_pointer = fat12_set_pointer,
    .read_sectors = fat12_read_sectors,
    .get = fat12_get,
    .put = fat12_put,
    .next = fat12_next,
};
constexpr fat_variant_ops fat16_ops = {
    .locate = fat_wide_locate<1>,
    .set_pointer = fat_wide_set_pointer,
    .read_sectors = fat_wide_read_sectors,
    .get = fat16_get,
    .put = fat16_put,
    .next = fat_wide_next<le16>,
};
constexpr fat_variant_ops fat32_ops = {
    .locate = fat_wide_locate<2>,
    .set_pointer = fat_wide_set_pointer,
    .read_sectors = fat_wide_read_sectors,
    .get = fat32_get,
    .put = fat32_put,
    .next = fat_wide_next<le32>,
};

/* Whether the cursor's buffers hold the entry at sector/offset (dropping a no longer needed second
 * one). */
bool cursor_holds(fat_entry_cursor *c, u64 sector, u32 offset)
{
	// A block number match is enough for 16 and 32 bits; a 12-bit entry must also have its second
	// sector when it straddles. The cursor's fat_inode has to be set before this call, as the
	// superblock is found through it.
	if (!c->nr_bhs || c->bhs[0]->b_blocknr != sector)
		return false;
	if (FAT_SB(cursor_sb(c))->fat_bits != 12)
		return true;
	bool straddles = offset == sector_size_of(cursor_sb(c)) - 1;
	if (straddles)
		return c->nr_bhs == 2 && c->bhs[1]->b_blocknr == sector + 1;
	if (c->nr_bhs == 2) {
		brelse(c->bhs[1]);
		c->bhs[1] = nullptr;
		c->nr_bhs = 1;
	}
	return true;
}

/* Reads the sectors of the cursor's entry afresh. */
int cursor_load(super_block *sb, fat_entry_cursor *c)
{
	fat_fs_info *sbi = FAT_SB(sb);
	const fat_variant_ops *ops = sbi->fatent_ops;
	u64 sector;
	u32 offset;
	// On failure the cursor holds no buffers but keeps its entry number, and releasing it again
	// does nothing.
	ops->locate(sb, c->entry, &sector, &offset);
	u32 entry = c->entry;
	fat_cursor_release(c);
	c->entry = entry;
	c->fat_inode = sbi->fat_inode;
	TRY(ops->read_sectors(sb, c, sector, offset));
	ops->set_pointer(c, offset);
	return 0;
}

/* Adds the cursor's buffers (referenced) to a batch that has room for them. */
void collect_buffers(buffer_head **bhs, int *nr, const fat_entry_cursor *c)
{
	// A sector that several entries of a chain share is added once, so it is written and mirrored
	// once per batch. Each added buffer gets a reference of the batch's own, which lets the cursor
	// move on; release_buffers drops it.
	for (int k = 0; k < c->nr_bhs; k++) {
		bool held = false;
		for (int j = 0; j < *nr; j++)
			held |= bhs[j] == c->bhs[k];
		if (!held) {
			buffer_get(c->bhs[k]);
			bhs[(*nr)++] = c->bhs[k];
		}
	}
}

void release_buffers(buffer_head **bhs, int *nr)
{
	for (int k = 0; k < *nr; k++)
		brelse(bhs[k]);
	*nr = 0;
}

/* Writes a batch synchronously when the inode needs it, then copies it to the other FATs. */
int batch_write(inode *i, buffer_head **bhs, int nr)
{
	// The first FAT goes to disk before the copies are touched, and a failed write returns before
	// any copy is changed.
	if (inode_needs_sync(i))
		TRY(fat_sync_buffers(bhs, nr));
	return fat_mirror_copies(i->sb, bhs, nr);
}

/* The read-ahead window over the FAT in sectors. */
struct fat_readahead {
	u64 next;  /* the first sector not yet asked for */
	u64 limit; /* the last sector of the range */
	// In sectors; 0 turns read-ahead off.
	u32 window;
};

void readahead_init(super_block *sb, fat_readahead *ra, u32 first_entry, u32 last_entry)
{
	fat_fs_info *sbi = FAT_SB(sb);
	u32 pages = sb->bdi ? sb->bdi->readahead_pages : 0;
	u32 opt = sb->bdev && sb->bdev->queue ? sb->bdev->queue->limits.io_opt >> PAGE_SHIFT : 0;
	// Rounds down to a multiple of the device's preferred request size: 32 pages with a preferred
	// 12 give 24. A device preferring more than the window leaves it as it is.
	if (opt && pages > opt)
		pages = pages / opt * opt;
	// Twice the read-ahead pages, in sectors: with 4096-byte pages and 512-byte sectors 32 pages
	// become 32 << 4 = 512 sectors.
	ra->window = pages ? pages << (PAGE_SHIFT + 1 - sbi->sector_bits) : 0;
	u64 sector;
	u32 offset;
	sbi->fatent_ops->locate(sb, first_entry, &sector, &offset);
	ra->next = sector;
	sbi->fatent_ops->locate(sb, last_entry, &sector, &offset);
	// One past the sector of the last entry, so the limit itself is not read.
	ra->limit = sector + 1;
}

/* Asks for the window ahead of the cursor's sector once it crossed half of what is asked for. */
void readahead_advance(super_block *sb, fat_readahead *ra, u64 at)
{
	// With a window of 512 and a walk starting at sector 100, the first call asks for 100 to 356
	// and the call at 101 for 357 to 613. Then nothing is asked for until the walk reaches 358,
	// where 358 + 256 is no longer below 614.
	if (!ra->window || ra->next >= ra->limit || at + ra->window / 2 < ra->next)
		return;
	u64 end = min<u64>(max(ra->next, at) + ra->window / 2 + 1, ra->limit);
	// If the walk has overtaken the read-ahead, the sectors behind it are skipped.
	if (ra->next < at)
		ra->next = at;
	fat_read_ahead(sb, ra->next, u32(end - ra->next));
	ra->next = end;
}

// Valid after a successful cursor_load, when bhs[0] is set.
u64 cursor_sector(const fat_entry_cursor *c)
{
	return c->bhs[0]->b_blocknr;
}

} // namespace

extern "C" {

void fat_read_ahead(super_block *sb, u64 first, u32 count)
{
	// The plug gathers the single-sector requests so that neighbours can be merged before they go
	// to the device.
	blk_submit_plug plug;
	blk_start_plug(&plug);
	for (u32 k = 0; k < count; k++)
		__breadahead(sb->bdev, first + k, sector_size_of(sb));
	blk_finish_plug(&plug);
}

// fat_bits must be set first; a width other than 12 or 16 is treated as 32.
void fat_variant_select(fat_fs_info *sbi)
{
	switch (sbi->fat_bits) {
	case 12:
		// One and a half bytes per entry cannot be expressed as a shift.
		sbi->fatent_shift = -1;
		sbi->fatent_ops = &fat12_ops;
		break;
	case 16:
		sbi->fatent_shift = 1;
		sbi->fatent_ops = &fat16_ops;
		break;
	default:
		sbi->fatent_shift = 2;
		sbi->fatent_ops = &fat32_ops;
		break;
	}
}

// Leaves entry and fat_inode alone. The cursor can be released again or loaded anew afterwards,
// because the count and pointers are cleared.
void fat_cursor_release(fat_entry_cursor *c)
{
	for (int k = 0; k < c->nr_bhs; k++)
		brelse(c->bhs[k]);
	c->nr_bhs = 0;
	c->bhs[0] = c->bhs[1] = nullptr;
	c->at.any = nullptr;
}

// Returns the entry's value (the next cluster, FAT_ENT_FREE or FAT_ENT_EOF) or a negative error.
// The cursor must have been initialised and stays on the entry, so the caller can follow up with a
// put or fat_entry_write; it is released by the caller, also after an error.
int fat_ent_read(inode *i, fat_entry_cursor *c, u32 entry)
{
	super_block *sb = i->sb;
	fat_fs_info *sbi = FAT_SB(sb);
	if (!fat_valid_cluster(sbi, entry)) {
		fat_cursor_release(c);
		fat_error_ratelimited(sb, "invalid access to FAT (entry 0x%08x)", entry);
		return -EIO;
	}
	const fat_variant_ops *ops = sbi->fatent_ops;
	u64 sector;
	u32 offset;
	ops->locate(sb, entry, &sector, &offset);
	// cursor_holds reaches the superblock through this field, so it is set even for a fresh
	// cursor.
	c->fat_inode = sbi->fat_inode;
	if (!cursor_holds(c, sector, offset)) {
		c->entry = entry;
		TRY(cursor_load(sb, c));
	} else {
		c->entry = entry;
		ops->set_pointer(c, offset);
	}
	return int(ops->get(c));
}

int fat_sync_buffers(buffer_head **bhs, int count)
{
	// The writes are all started before the first wait, so the device can work on them together.
	// An error does not stop the waiting: when this returns, no buffer of the batch is still being
	// written by it.
	for (int k = 0; k < count; k++)
		write_dirty_buffer(bhs[k], 0);
	int err = 0;
	for (int k = 0; k < count; k++) {
		buffer_wait(bhs[k]);
		if (!buffer_uptodate(bhs[k]))
			err = -EIO;
	}
	return err;
}

/*
 * A file growing a cluster at a time reads, links and mirrors the same FAT
 * sector again and again: the sector read last and the mirror sector
 * written last stay referenced, and asking for either again takes them
 * without a search of the device's buffer cache.
 */
buffer_head *fat_sector_recent(super_block *sb, u64 sector, fat_recent_use use)
{
	fat_fs_info *sbi = FAT_SB(sb);
	spin_lock(&sbi->recent_lock);
	buffer_head *bh = sbi->recent_fat[use];
	// A mirror buffer need not be up to date, as the caller overwrites its whole content; for the
	// same reason a miss uses fat_getblk and saves a read.
	if (bh && bh->b_blocknr == sector && (use == FAT_RECENT_MIRROR || buffer_uptodate(bh))) {
		buffer_get(bh);
		spin_unlock(&sbi->recent_lock);
		return bh;
	}
	// The read may sleep, so it runs without the spinlock. Two callers may miss at once; the later
	// one then replaces the earlier one's buffer in the slot and drops the slot's reference to it.
	spin_unlock(&sbi->recent_lock);
	bh = use == FAT_RECENT_READ ? fat_bread(sb, sector) : fat_getblk(sb, sector);
	if (!bh)
		return nullptr;
	// One reference is for the slot and the other, from the lookup above, for the caller.
	buffer_get(bh);
	spin_lock(&sbi->recent_lock);
	buffer_head *old = sbi->recent_fat[use];
	sbi->recent_fat[use] = bh;
	spin_unlock(&sbi->recent_lock);
	if (old)
		brelse(old);
	return bh;
}

// Gives back the slots' references. It takes no lock, so nothing else may be using the slots at
// this point.
void fat_sector_recent_drop(super_block *sb)
{
	fat_fs_info *sbi = FAT_SB(sb);
	for (buffer_head *&bh : sbi->recent_fat) {
		if (bh)
			brelse(bh);
		bh = nullptr;
	}
}

int fat_mirror_copies(super_block *sb, buffer_head **bhs, int count)
{
	fat_fs_info *sbi = FAT_SB(sb);
	metadata_buffer_list *list = &FAT_I(sbi->fat_inode)->meta;
	for (int copy = 1; copy < sbi->fat_count; copy++) {
		for (int k = 0; k < count; k++) {
			// Copies lie one FAT length apart: with fat_length 32, sector 5 of the first FAT has
			// its second copy at 37 and a third at 69. With a single FAT the loop does not run.
			u64 sector = bhs[k]->b_blocknr + u64(copy) * sbi->fat_length;
			buffer_head *c = fat_sector_recent(sb, sector, FAT_RECENT_MIRROR);
			if (!c)
				return -ENOMEM;
			// The buffer lock keeps a write-out from picking up a half-copied sector.
			buffer_lock(c);
			memcpy(c->b_addr, bhs[k]->b_addr, c->b_size);
			buffer_set(c, BH_uptodate);
			unlock_buffer(c);
			mmb_mark_buffer_dirty(c, list);
			int err = 0;
			if (sb->flags & SB_F_SYNC)
				err = sync_dirty_buffer(c);
			brelse(c);
			if (err)
				return err;
		}
	}
	return 0;
}

// The cursor must stand on the entry and previous must be its present value, since that is what is
// put back when mirroring fails.
int fat_entry_write(inode *i, fat_entry_cursor *c, u32 value, u32 previous, bool wait)
{
	const fat_variant_ops *ops = FAT_SB(i->sb)->fatent_ops;
	ops->put(c, value);
	if (wait)
		TRY(fat_sync_buffers(c->bhs, c->nr_bhs));
	int err = fat_mirror_copies(i->sb, c->bhs, c->nr_bhs);
	if (err) {
		/* The first FAT keeps the old link. */
		ops->put(c, previous);
		if (wait)
			(void)fat_sync_buffers(c->bhs, c->nr_bhs);
	}
	return err;
}

int fat_alloc_chain(inode *i, u32 *clusters, int n)
{
	super_block *sb = i->sb;
	fat_fs_info *sbi = FAT_SB(sb);
	const fat_variant_ops *ops = sbi->fatent_ops;
	// Each cluster adds at most two buffers to the batch (a straddling 12-bit entry), so n up to
	// half the batch size cannot overflow bhs.
	BUG_ON(n <= 0 || n > FAT_MAX_BATCH / 2);

	mutex_lock(&sbi->fat_lock);
	// The count can refuse a request at once when it is known to be right; otherwise the table is
	// searched.
	if (sbi->free_clusters_valid && sbi->free_clusters < u32(n)) {
		mutex_unlock(&sbi->fat_lock);
		return -ENOSPC;
	}
	buffer_head *bhs[FAT_MAX_BATCH];
	int nr_bhs = 0, taken = 0, err = 0;
	fat_entry_cursor c, prev;
	fat_cursor_init(&c);
	fat_cursor_init(&prev);
	bool have_prev = false;
	// Counts from 2 up to max_cluster, so one pass looks at each cluster once, wherever it starts.
	// With max_cluster 10 and next_free 8 the search visits 9, then wraps to 2 and ends at 8:
	// eight entries.
	u32 examined = FAT_FIRST_CLUSTER;
	c.entry = sbi->next_free + 1;
	while (examined < sbi->max_cluster) {
		if (c.entry >= sbi->max_cluster)
			c.entry = FAT_FIRST_CLUSTER;
		err = cursor_load(sb, &c);
		if (err)
			goto out;
		do {
			if (ops->get(&c) == FAT_ENT_FREE) {
				u32 entry = c.entry;
				// The new cluster is marked as the end before its predecessor is pointed at it, so
				// the part taken so far is a complete chain at each step. Taking 9 and then 2
				// stores 9 = end, 2 = end, 9 = 2.
				ops->put(&c, FAT_ENT_EOF);
				if (have_prev)
					ops->put(&prev, entry);
				collect_buffers(bhs, &nr_bhs, &c);
				sbi->next_free = entry;
				if (sbi->free_clusters != FAT_FREE_UNKNOWN)
					sbi->free_clusters--;
				clusters[taken++] = entry;
				if (taken == n)
					goto out;
				/* The batch holds its buffers; the copy needs no reference. */
				prev = c;
				have_prev = true;
			}
			if (++examined >= sbi->max_cluster)
				break;
		} while (ops->next(&c) && c.entry < sbi->max_cluster);
	}
	// The whole table was searched and what was free has been taken. If the partial chain is freed
	// below, fat_free_clusters adds its clusters back to this count.
	sbi->free_clusters = 0;
	sbi->free_clusters_valid = true;
	err = -ENOSPC;
out:
	// Must come before the clean-up below, because fat_free_clusters takes the same mutex.
	mutex_unlock(&sbi->fat_lock);
	fat_mark_fsinfo_dirty(sb);
	fat_cursor_release(&c);
	if (!err)
		err = batch_write(i, bhs, nr_bhs);
	release_buffers(bhs, &nr_bhs);
	// clusters[0] heads the chain built so far, so freeing from there returns everything taken.
	if (err && taken)
		(void)fat_free_clusters(i, clusters[0]);
	return err;
}

// Frees the chain from the given cluster to its end. The caller has to have detached it from the
// file first. The FAT mutex is held throughout, so a cluster being discarded cannot be allocated
// meanwhile.
int fat_free_clusters(inode *i, u32 cluster)
{
	super_block *sb = i->sb;
	fat_fs_info *sbi = FAT_SB(sb);
	const fat_variant_ops *ops = sbi->fatent_ops;
	buffer_head *bhs[FAT_MAX_BATCH];
	int nr_bhs = 0, err = 0;
	bool fsinfo_dirty = false;
	fat_entry_cursor c;
	fat_cursor_init(&c);
	u32 run_first = cluster;
	int next;

	mutex_lock(&sbi->fat_lock);
	do {
		next = fat_ent_read(i, &c, cluster);
		if (next < 0) {
			err = next;
			break;
		}
		// A chain that leads to a free entry is damaged; going on from 0 would make no sense.
		if (next == int(FAT_ENT_FREE)) {
			fat_error(sb, "%s: deleting FAT entry beyond EOF", "fat_free_clusters");
			err = -EIO;
			break;
		}
		// For the chain 5, 6, 7, 20 the link 7 to 20 breaks the run: 5 to 7 are discarded (three
		// clusters) and run_first becomes 20. The end mark is not entry + 1 either, so the last
		// run is discarded too.
		if ((sbi->options.flags & FAT_OPT_DISCARD) && u32(next) != c.entry + 1) {
			/* The run of contiguous clusters just passed. */
			unsigned shift = sbi->sector_bits - 9;
			u64 first = fat_cluster_sector(sbi, run_first);
			u64 count = u64(c.entry - run_first + 1) * sbi->sectors_per_cluster;
			(void)blkdev_issue_discard(sb->bdev, first << shift, count << shift,
						   GFP_NOFS);
			run_first = u32(next);
		}
		// The link was read into next beforehand; clearing the entry loses it.
		ops->put(&c, FAT_ENT_FREE);
		if (sbi->free_clusters != FAT_FREE_UNKNOWN) {
			sbi->free_clusters++;
			fsinfo_dirty = true;
		}
		// Makes room before collecting, counting the cursor's buffers as if none were in the batch
		// yet.
		if (nr_bhs + c.nr_bhs > FAT_MAX_BATCH) {
			err = batch_write(i, bhs, nr_bhs);
			release_buffers(bhs, &nr_bhs);
			if (err)
				break;
		}
		collect_buffers(bhs, &nr_bhs, &c);
		cluster = u32(next);
	} while (u32(next) != FAT_ENT_EOF);
	if (!err)
		err = batch_write(i, bhs, nr_bhs);
	fat_cursor_release(&c);
	release_buffers(bhs, &nr_bhs);
	mutex_unlock(&sbi->fat_lock);
	if (fsinfo_dirty)
		fat_mark_fsinfo_dirty(sb);
	return err;
}

// Links an allocated chain of count clusters, starting at first_new, to the end of the file. On an
// error the new clusters stay with the caller, which frees them as fat_append_cluster does.
int fat_chain_add(inode *i, u32 first_new, int count)
{
	super_block *sb = i->sb;
	fat_fs_info *sbi = FAT_SB(sb);
	fat_incore_inode *fi = FAT_I(i);
	u32 new_fclus = 0;
	// i->blocks counts 512-byte units: with 4096-byte clusters 24 blocks >> 3 are 3 clusters.
	u64 have = i->blocks >> (sbi->cluster_shift - 9);
	if (fi->first_cluster) {
		fat_entry_cursor c;
		fat_cursor_init(&c);
		/*
		 * The chain's last cluster: the one the allocated size names when the
		 * run last mapped holds it and its entry ends the chain, else the walk.
		 */
		u32 fclus = u32(have - 1), dclus;
		// Stands for "no usable hint". A failed read or an entry that does not end the chain leads
		// to the walk in the same way.
		int ret = -1;
		if (have && fat_cache_hint_holds(i, fclus, &dclus))
			ret = fat_ent_read(i, &c, dclus);
		if (u32(ret) != FAT_ENT_EOF) {
			ret = fat_get_cluster(i, FAT_ENT_EOF, &fclus, &dclus);
			if (ret >= 0)
				ret = fat_ent_read(i, &c, dclus);
		}
		if (ret >= 0)
			ret = fat_entry_write(i, &c, first_new, u32(ret), inode_needs_sync(i));
		fat_cursor_release(&c);
		if (ret < 0)
			return ret;
		new_fclus = fclus + 1;
	} else {
		// An empty file has no entry to link from: the inode itself points at the chain.
		fi->first_cluster = first_new;
		fi->logical_start = first_new;
		__mark_inode_dirty(i, I_DIRTY_SYNC);
		if (mode_is_dir(i->mode) && fat_dir_needs_sync(i))
			TRY(fat_sync_inode_now(i));
	}
	// The position found by following the chain must agree with the allocated size. If it does
	// not, the cached runs cannot be relied on and are dropped; the clusters are linked and
	// counted all the same.
	if (new_fclus != have) {
		fat_error_ratelimited(sb, "clusters badly computed (%d != %llu)", int(new_fclus),
				      (unsigned long long)have);
		fat_cache_drop_all(i);
	} else if (count == 1) {
		fat_cache_hint_appended(i, new_fclus, first_new);
	}
	i->blocks += u64(count) << (sbi->cluster_shift - 9);
	return 0;
}

int fat_append_cluster(inode *i)
{
	u32 cluster;
	TRY(fat_alloc_chain(i, &cluster, 1));
	int err = fat_chain_add(i, cluster, 1);
	if (err)
		(void)fat_free_clusters(i, cluster);
	return err;
}

int fat_truncate_chain(inode *i, s64 size)
{
	super_block *sb = i->sb;
	fat_fs_info *sbi = FAT_SB(sb);
	fat_incore_inode *fi = FAT_I(i);
	if (fi->reserved_size > size)
		fi->reserved_size = size;
	// Rounds up to whole clusters: with 4096-byte clusters size 5000 keeps 2 and size 0 keeps
	// none, which frees the chain from its first cluster.
	u32 keep = u32((size + sbi->cluster_size - 1) >> sbi->cluster_shift);
	if (!fi->first_cluster)
		return 0;
	fat_cache_drop_all(i);
	u32 first = fi->first_cluster, free_from = first;
	if (!keep) {
		fi->first_cluster = 0;
		fi->logical_start = 0;
	}
	fi->attrs |= FAT_ATTR_ARCH;
	fat_time_truncate(i, nullptr, FAT_TRUNC_MTIME);
	// The inode is updated before the clusters are freed, so that an emptied file does not point
	// at clusters that may already belong to another. If the synchronous write fails, the start is
	// restored and nothing has been freed.
	if (fat_dir_needs_sync(i)) {
		int err = fat_sync_inode_now(i);
		if (err) {
			fi->first_cluster = first;
			fi->logical_start = first;
			return err;
		}
	} else {
		__mark_inode_dirty(i, I_DIRTY_SYNC);
	}
	if (keep) {
		u32 fclus, dclus;
		int ret = fat_get_cluster(i, keep - 1, &fclus, &dclus);
		if (ret < 0)
			return ret;
		// The chain already ends at or before the new last cluster, so there is nothing to cut.
		if (u32(ret) == FAT_ENT_EOF)
			return 0;
		fat_entry_cursor c;
		fat_cursor_init(&c);
		ret = fat_ent_read(i, &c, dclus);
		if (u32(ret) == FAT_ENT_EOF) {
			fat_cursor_release(&c);
			return 0;
		}
		if (ret == int(FAT_ENT_FREE)) {
			fat_error(sb, "%s: invalid cluster chain (i_pos %lld)", "fat_free",
				  (long long)fi->i_pos);
			ret = -EIO;
		} else if (ret > 0) {
			// The new end is stored first and the tail freed afterwards; ret still holds the old
			// link, which is where the tail begins.
			int err =
			    fat_entry_write(i, &c, FAT_ENT_EOF, u32(ret), inode_needs_sync(i));
			if (err)
				ret = err;
		}
		fat_cursor_release(&c);
		if (ret < 0)
			return ret;
		free_from = u32(ret);
		/*
		 * The walk to the new last cluster may have cached the contiguous
		 * clusters after it, which are no longer the file's.
		 */
		fat_cache_drop_all(i);
	}
	i->blocks = u64(keep) << (sbi->cluster_shift - 9);
	int err = fat_free_clusters(i, free_from);
	if (sbi->options.flags & FAT_OPT_FLUSH) {
		(void)write_inode_now(i, 0);
		(void)filemap_flush(i->mapping);
		(void)filemap_flush(sb->bdev->bd_inode->mapping);
	}
	return err;
}

// Counts the free clusters by reading the whole first FAT, unless a valid count is already there.
// The mutex keeps allocations and frees from changing the table under the count, and a read error
// leaves the stored count as it was.
int fat_count_free(super_block *sb)
{
	fat_fs_info *sbi = FAT_SB(sb);
	const fat_variant_ops *ops = sbi->fatent_ops;
	int err = 0;
	mutex_lock(&sbi->fat_lock);
	if (sbi->free_clusters != FAT_FREE_UNKNOWN && sbi->free_clusters_valid)
		goto out;
	{
		// These variables live in their own block because C++ does not allow the goto above to
		// jump past their initialisation into their scope.
		fat_entry_cursor c;
		fat_cursor_init(&c);
		fat_readahead ra;
		readahead_init(sb, &ra, FAT_FIRST_CLUSTER, sbi->max_cluster - 1);
		u32 free = 0;
		c.entry = FAT_FIRST_CLUSTER;
		while (c.entry < sbi->max_cluster) {
			err = cursor_load(sb, &c);
			if (err)
				break;
			readahead_advance(sb, &ra, cursor_sector(&c));
			do {
				if (ops->get(&c) == FAT_ENT_FREE)
					free++;
			} while (ops->next(&c) && c.entry < sbi->max_cluster);
		}
		fat_cursor_release(&c);
		if (!err) {
			sbi->free_clusters = free;
			sbi->free_clusters_valid = true;
		}
	}
out:
	mutex_unlock(&sbi->fat_lock);
	if (!err)
		fat_mark_fsinfo_dirty(sb);
	return err;
}

// Discards free runs of at least minlen within a byte range and reports the discarded bytes in
// range->len, also after an error. The inode serves just to find the superblock.
int fat_trim_range(inode *i, fat_trim_request *range)
{
	super_block *sb = i->sb;
	fat_fs_info *sbi = FAT_SB(sb);
	const fat_variant_ops *ops = sbi->fatent_ops;
	// Byte values are cut down to whole clusters, and the start is raised to the first real
	// cluster. With 4096-byte clusters start 0 and len 40960 give first 2 and last 2 + 10 - 1 =
	// 11.
	u64 first = max<u64>(range->start >> sbi->cluster_shift, FAT_FIRST_CLUSTER);
	u64 length = range->len >> sbi->cluster_shift;
	u64 minimum = range->minlen >> sbi->cluster_shift;
	if (first >= sbi->max_cluster || length < 1)
		return -EINVAL;
	u64 last = min<u64>(first + length - 1, sbi->max_cluster - 1);
	u64 trimmed = 0, run = 0;
	int err = 0;
	unsigned shift = sbi->sector_bits - 9;
	auto discard_run = [&](u32 end_entry) -> int {
		if (run < minimum || !run)
			return 0;
		// end_entry is the entry after the run: a run of 3 ending before entry 10 starts at 7.
		u32 run_first = end_entry - u32(run);
		u64 sector = fat_cluster_sector(sbi, run_first);
		u64 count = run * sbi->sectors_per_cluster;
		int ret = blkdev_issue_discard(sb->bdev, sector << shift, count << shift, GFP_NOFS);
		// A device without discard is no error; the run is just not counted as trimmed.
		if (ret == -EOPNOTSUPP)
			return 0;
		if (ret)
			return ret;
		trimmed += run;
		return 0;
	};

	fat_entry_cursor c;
	fat_cursor_init(&c);
	fat_readahead ra;
	readahead_init(sb, &ra, u32(first), u32(last));
	mutex_lock(&sbi->fat_lock);
	c.entry = u32(first);
	while (c.entry <= last) {
		err = cursor_load(sb, &c);
		if (err)
			break;
		readahead_advance(sb, &ra, cursor_sector(&c));
		bool more;
		do {
			if (ops->get(&c) == FAT_ENT_FREE) {
				// run carries over from one FAT sector to the next, so a free run is not split at
				// a sector boundary.
				run++;
			} else {
				err = discard_run(c.entry);
				run = 0;
				if (err)
					break;
			}
			more = ops->next(&c);
		} while (more && c.entry <= last);
		if (err)
			break;
		// Checked once per loaded sector, as walking a large FAT can take long and holds the mutex
		// meanwhile.
		if (signal_fatal_pending(get_current())) {
			err = -ERESTARTSYS;
			break;
		}
	}
	// A run that reaches the end of the range has no used entry after it to trigger the discard.
	if (!err)
		err = discard_run(u32(last) + 1);
	fat_cursor_release(&c);
	mutex_unlock(&sbi->fat_lock);
	range->len = trimmed << sbi->cluster_shift;
	return err;
}

// Does nothing on a read-only mount, on FAT12 or FAT16, or without an information inode, so
// callers need not check.
void fat_mark_fsinfo_dirty(super_block *sb)
{
	fat_fs_info *sbi = FAT_SB(sb);
	if ((sb->flags & SB_F_RDONLY) || !fat_is_fat32(sbi) || !sbi->fsinfo_inode)
		return;
	__mark_inode_dirty(sbi->fsinfo_inode, I_DIRTY_SYNC);
}

// Puts the in-memory count and search position into the information sector and marks it dirty
// without waiting for the write. A value still unknown leaves the stored field alone.
int fat_clusters_flush(super_block *sb)
{
	fat_fs_info *sbi = FAT_SB(sb);
	if (!fat_is_fat32(sbi))
		return 0;
	buffer_head *bh = fat_bread(sb, sbi->fsinfo_sector);
	if (!bh) {
		fat_message(sb, KERN_ERR, "bread failed in fat_clusters_flush");
		return -EIO;
	}
	u8 *p = reinterpret_cast<u8 *>(bh->b_addr);
	u32 lead = get_unaligned_le32(p + FSINFO_LEAD_SIG_AT);
	u32 strukt = get_unaligned_le32(p + FSINFO_STRUCT_SIG_AT);
	if (lead != FSINFO_LEAD_SIG || strukt != FSINFO_STRUCT_SIG) {
		// A sector with wrong signatures is reported and left untouched, and the call still
		// succeeds: these fields are hints, not part of the chains.
		fat_message(sb, KERN_ERR, "Invalid FSINFO signature: 0x%08x, 0x%08x (sector = %lu)",
			    lead, strukt, (unsigned long)sbi->fsinfo_sector);
	} else {
		if (sbi->free_clusters != FAT_FREE_UNKNOWN)
			put_unaligned_le32(sbi->free_clusters, p + FSINFO_FREE_COUNT_AT);
		if (sbi->next_free != FAT_FREE_UNKNOWN)
			put_unaligned_le32(sbi->next_free, p + FSINFO_NEXT_FREE_AT);
		mark_buffer_dirty(bh);
	}
	brelse(bh);
	return 0;
}

} // extern "C"
