/*
 * Replay of ext4 fast commits at mount: the journal hands over each block of
 * its fast-commit area twice, once to scan (records are checked, the block
 * ranges they add are remembered, and every tail's checksum makes the
 * records before it valid), then to replay the valid records onto the
 * volume without a journal: block ranges, names and inode images. The
 * blocks of every inode touched are then marked in use.
 */
#include "ext4.h"
#include "ext4_inline.h"

#include <norva/blkdev.h>
#include <norva/crc32c.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/jbd2.h>
#include <norva/slab.h>
#include <norva/string.h>

namespace
{

constexpr int SCAN_PASS = 0;

super_block *journal_sb(jbd2_journal *j)
{
	return static_cast<super_block *>(j->fs_private);
}

/* The value lengths a scan accepts, per tag. */
bool value_len_valid(const ext4_fs_info *s, u32 tag, u32 len)
{
	switch (tag) {
	case EXT4_FC_TAG_ADD_RANGE:
		return len == sizeof(ext4_fc_add_range);
	case EXT4_FC_TAG_DEL_RANGE:
		return len == sizeof(ext4_fc_del_range);
	case EXT4_FC_TAG_CREAT:
	case EXT4_FC_TAG_LINK:
	case EXT4_FC_TAG_UNLINK:
		return len >= sizeof(ext4_fc_dentry_info) + 1 &&
		       len <= sizeof(ext4_fc_dentry_info) + EXT4_NAME_LEN;
	case EXT4_FC_TAG_INODE:
		return len >= sizeof(le32) + EXT4_GOOD_OLD_INODE_SIZE &&
		       len <= sizeof(le32) + s->inode_size;
	case EXT4_FC_TAG_PAD:
		return true;
	case EXT4_FC_TAG_TAIL:
		return len >= sizeof(ext4_fc_tail);
	case EXT4_FC_TAG_HEAD:
		return len == sizeof(ext4_fc_head);
	default:
		return false;
	}
}

template <typename T>
T read_value(const u8 *p)
{
	T v;
	memcpy(&v, p, sizeof(v));
	return v;
}

u64 extent_pblk(const ext4_disk_extent &ex)
{
	return u64(le32_to_cpu(ex.ee_start_lo)) | (u64(le16_to_cpu(ex.ee_start_hi)) << 32);
}

u32 extent_len(const ext4_disk_extent &ex)
{
	u32 len = le16_to_cpu(ex.ee_len);
	return len > EXT4_EXT_INIT_MAX_LEN ? len - EXT4_EXT_INIT_MAX_LEN : len;
}

int scan_block(jbd2_journal *j, buffer_head *bh, int index, u32 expected_tid)
{
	super_block *sb = journal_sb(j);
	ext4_fs_info *s = EXT4_SB(sb);
	ext4_fc_replay_state *st = &s->fc_replay;
	const u8 *base = reinterpret_cast<const u8 *>(bh->b_addr);
	u32 bsize = j->block_size;
	if (index == 0 && st->fc_replay_expected_off == 0) {
		st->fc_replay_num_tags = 0;
		st->fc_cur_tag = 0;
		st->fc_crc = 0;
		st->fc_regions_used = 0;
		st->fc_regions_valid = 0;
		auto tl = read_value<ext4_fc_tl>(base);
		if (le16_to_cpu(tl.fc_tag) != EXT4_FC_TAG_HEAD)
			return 0;
	}
	if (index != st->fc_replay_expected_off)
		return -EFSCORRUPTED;
	st->fc_replay_expected_off++;
	int ret = 1;
	for (u32 at = 0; at + sizeof(ext4_fc_tl) <= bsize;) {
		auto tl = read_value<ext4_fc_tl>(base + at);
		u32 tag = le16_to_cpu(tl.fc_tag), len = le16_to_cpu(tl.fc_len);
		const u8 *val = base + at + sizeof(tl);
		if (at + sizeof(tl) + len > bsize || !value_len_valid(s, tag, len))
			return st->fc_replay_num_tags ? 0 : -ECANCELED;
		switch (tag) {
		case EXT4_FC_TAG_ADD_RANGE: {
			auto a = read_value<ext4_fc_add_range>(val);
			int err = ext4_fc_replay_note_region(
			    sb, le32_to_cpu(a.fc_ino), le32_to_cpu(a.fc_ex.ee_block),
			    extent_pblk(a.fc_ex), extent_len(a.fc_ex), false);
			if (err)
				return err;
			break;
		}
		case EXT4_FC_TAG_HEAD: {
			auto h = read_value<ext4_fc_head>(val);
			if (le32_to_cpu(h.fc_features))
				return -EOPNOTSUPP;
			if (le32_to_cpu(h.fc_tid) != expected_tid)
				return 0;
			break;
		}
		case EXT4_FC_TAG_TAIL: {
			st->fc_cur_tag++;
			auto t = read_value<ext4_fc_tail>(val);
			st->fc_crc = crc32c(st->fc_crc, base + at, sizeof(tl) + sizeof(le32));
			if (le32_to_cpu(t.fc_crc) != st->fc_crc ||
			    le32_to_cpu(t.fc_tid) != expected_tid) {
				st->fc_crc = 0;
				return st->fc_replay_num_tags ? 0 : -EFSBADCRC;
			}
			st->fc_replay_num_tags = st->fc_cur_tag;
			st->fc_regions_valid = st->fc_regions_used;
			st->fc_crc = 0;
			at += sizeof(tl) + len;
			continue;
		}
		default:
			break;
		}
		st->fc_cur_tag++;
		st->fc_crc = crc32c(st->fc_crc, base + at, sizeof(tl) + len);
		at += sizeof(tl) + len;
	}
	return ret;
}

/* Runs step(h) under a replay handle (the volume has no live journal while it replays):
 * its error, else the stop's. */
template <typename Step>
int in_replay_handle(super_block *sb, Step step)
{
	jbd2_journal_handle *h = ext4_journal_start_sb(sb, EXT4_HT_MISC, 0);
	if (is_error_ptr(h))
		return int(ptr_error(h));
	int err = step(h);
	int err2 = ext4_journal_stop(h);
	return err ? err : err2;
}

inode *replay_iget(super_block *sb, u32 ino)
{
	return __ext4_iget(sb, ino, EXT4_IGET_NORMAL, __func__, __LINE__);
}

/* Room for one more entry in a replay array, which grows 4 entries at a time. */
template <typename T>
int room_for_one(T **array, int used, int *size)
{
	if (used < *size)
		return 0;
	auto *grown = static_cast<T *>(kmalloc(sizeof(T) * size_t(*size + 4), GFP_KERNEL));
	if (!grown)
		return -ENOMEM;
	if (used)
		memcpy(grown, *array, sizeof(T) * size_t(used));
	kfree(*array);
	*array = grown;
	*size += 4;
	return 0;
}

int remember_inode(ext4_fs_info *s, u32 ino)
{
	ext4_fc_replay_state *st = &s->fc_replay;
	for (int k = 0; k < st->fc_modified_inodes_used; k++)
		if (st->fc_modified_inodes[k] == ino)
			return 0;
	TRY(room_for_one(&st->fc_modified_inodes, st->fc_modified_inodes_used,
			 &st->fc_modified_inodes_size));
	st->fc_modified_inodes[st->fc_modified_inodes_used++] = ino;
	return 0;
}

/* The extents below the end of file join their neighbours, the tree as shallow as it can be;
 * the inode is marked dirty. */
int shrink_to_size(jbd2_journal_handle *h, inode *i)
{
	ext4_incore_inode *ei = EXT4_I(i);
	u64 end = (u64(i->size) + ext4_block_size(i->sb) - 1) >> i->sb->blocksize_bits;
	down_write(&ei->i_data_sem);
	int err = ext4_ext_replay_shrink_inode(h, i, u32(min<u64>(end, 0xFFFFFFFFu)));
	up_write(&ei->i_data_sem);
	ext4_es_drop_range(i, 0, 0xFFFFFFFFu);
	return err;
}

/* Logical blocks [lblk, +len) of the inode map to pblk from now on. */
int replay_add_range(super_block *sb, const ext4_fc_add_range &a)
{
	ext4_fs_info *s = EXT4_SB(sb);
	u32 ino = le32_to_cpu(a.fc_ino);
	inode *i = replay_iget(sb, ino);
	if (is_error_ptr(i))
		return 0;
	int err = remember_inode(s, ino);
	if (err) {
		iput(i);
		return err;
	}
	if (!(EXT4_I(i)->i_flags & EXT4_EXTENTS_FL)) {
		/* Never written: block-mapped files go by full commits. */
		iput(i);
		return -EFSCORRUPTED;
	}
	bool unwritten = le16_to_cpu(a.fc_ex.ee_len) > EXT4_EXT_INIT_MAX_LEN;
	u32 cur = le32_to_cpu(a.fc_ex.ee_block), left = extent_len(a.fc_ex);
	u64 pblk = extent_pblk(a.fc_ex);
	ext4_incore_inode *ei = EXT4_I(i);
	err = in_replay_handle(sb, [&](jbd2_journal_handle *h) {
		int step_err = 0;
		while (left && !step_err) {
			ext4_map_request map = {};
			map.m_lblk = cur;
			map.m_len = left;
			down_write(&ei->i_data_sem);
			int ret = ext4_ext_map_blocks(i, &map);
			if (ret == 0) {
				step_err =
				    ext4_ext_insert_range(h, i, cur, pblk, map.m_len, unwritten);
			} else if (ret > 0 && map.m_pblk != pblk) {
				/* Mapped elsewhere: the old blocks go, the logged ones take their
				 * place. */
				step_err = ext4_ext_punch_range(h, i, cur, cur + map.m_len);
				if (!step_err)
					step_err = ext4_ext_insert_range(h, i, cur, pblk, map.m_len,
									 unwritten);
			} else if (ret > 0 && bool(map.m_flags & EXT4_MAP_UNWRITTEN) != unwritten) {
				/* The same blocks in another state: preallocated at the last full
				 * commit and written since, or zeroed since. */
				step_err = ext4_ext_replay_update_ex(h, i, cur, map.m_len, pblk,
								     unwritten);
			} else if (ret < 0) {
				step_err = ret;
			}
			up_write(&ei->i_data_sem);
			ext4_es_drop_range(i, cur, map.m_len);
			cur += map.m_len;
			pblk += map.m_len;
			left -= map.m_len;
		}
		return step_err ? step_err : shrink_to_size(h, i);
	});
	iput(i);
	return err;
}

int replay_del_range(super_block *sb, const ext4_fc_del_range &d)
{
	ext4_fs_info *s = EXT4_SB(sb);
	u32 ino = le32_to_cpu(d.fc_ino);
	inode *i = replay_iget(sb, ino);
	if (is_error_ptr(i))
		return 0;
	int err = remember_inode(s, ino);
	if (!err && !(EXT4_I(i)->i_flags & EXT4_EXTENTS_FL))
		err = -EFSCORRUPTED;
	if (!err)
		err = in_replay_handle(sb, [&](jbd2_journal_handle *h) {
			u32 first = le32_to_cpu(d.fc_lblk);
			u64 end = min<u64>(u64(first) + le32_to_cpu(d.fc_len), 0xFFFFFFFFu);
			ext4_incore_inode *ei = EXT4_I(i);
			down_write(&ei->i_data_sem);
			/* The range's blocks are free in the bitmaps whatever state they had. */
			int ret = 0;
			for (u64 cur = first; cur < end && ret >= 0;) {
				ext4_map_request map = {};
				map.m_lblk = u32(cur);
				map.m_len = u32(end - cur);
				ret = ext4_ext_map_blocks(i, &map);
				if (ret > 0)
					ext4_mb_mark_bb(sb, map.m_pblk, map.m_len, false);
				cur += max(map.m_len, 1u);
			}
			if (ret >= 0)
				ret = ext4_ext_replay_remove_range(h, i, first, u32(end));
			up_write(&ei->i_data_sem);
			ext4_es_drop_range(i, first, u32(end - first));
			return ret ? ret : shrink_to_size(h, i);
		});
	iput(i);
	return err;
}

/* Links i under name in the directory parent_ino: a missing directory or a name already
 * there counts as done. A new name of an existing file (a link) counts one more link; the name
 * of a new inode leaves its count to the create. */
int replay_add_name(super_block *sb, u32 parent_ino, const hashed_name *name, inode *i,
		    bool counts_link)
{
	inode *dir = replay_iget(sb, parent_ino);
	if (is_error_ptr(dir))
		return 0;
	ext4_disk_dirent *de = nullptr;
	buffer_head *bh = ext4_find_entry_by_name(dir, name->name, name->len, &de, nullptr);
	int err = 0;
	if (is_error_ptr(bh)) {
		err = int(ptr_error(bh));
	} else if (bh) {
		brelse(bh);
	} else if (counts_link && !mode_is_dir(i->mode)) {
		err = __ext4_link(dir, i, nullptr, name);
	} else {
		err = in_replay_handle(sb, [&](jbd2_journal_handle *h) {
			int ret = __ext4_add_entry(h, name, dir, i);
			if (ret || !mode_is_dir(i->mode))
				return ret;
			inc_nlink(dir);
			return ext4_mark_inode_dirty(h, dir);
		});
	}
	iput(dir);
	return err == -EEXIST ? 0 : err;
}

/* The name goes and i loses a link, as the unlink or rmdir that was logged did; with none left
 * i is freed (blocks and number) when the caller lets it go. A name already gone, or naming
 * another inode, or a directory not empty here, is left as it is. */
int replay_remove_name(super_block *sb, u32 parent_ino, const hashed_name *name, inode *i)
{
	inode *dir = replay_iget(sb, parent_ino);
	if (is_error_ptr(dir))
		return 0;
	int err = mode_is_dir(i->mode) ? __ext4_rmdir(dir, name, i, nullptr)
				       : __ext4_unlink(dir, name, i, nullptr);
	iput(dir);
	return err == -ENOENT || err == -ENOTEMPTY ? 0 : err;
}

int replay_name(super_block *sb, u32 tag, const u8 *val, u32 len)
{
	auto d = read_value<ext4_fc_dentry_info>(val);
	u32 parent_ino = le32_to_cpu(d.fc_parent_ino), ino = le32_to_cpu(d.fc_ino);
	hashed_name name = {};
	name.name = reinterpret_cast<const char *>(val + sizeof(d));
	name.len = len - u32(sizeof(d));
	if (tag == EXT4_FC_TAG_UNLINK || tag == EXT4_FC_TAG_LINK) {
		inode *i = replay_iget(sb, ino);
		if (is_error_ptr(i))
			return 0;
		int err = tag == EXT4_FC_TAG_LINK ? replay_add_name(sb, parent_ino, &name, i, true)
						  : replay_remove_name(sb, parent_ino, &name, i);
		iput(i);
		return err;
	}
	/* Create: the inode (its image replayed just before) gets its number, a directory a
	 * fresh first block (the image's size and index flag speak of blocks no record brings;
	 * the names logged after it fill the new one), and its name. */
	inode *i = replay_iget(sb, ino);
	if (is_error_ptr(i))
		/* No links: created and removed again while open, nothing to name. */
		return ptr_error(i) == -ESTALE ? 0 : -EINVAL;
	int err = ext4_mark_inode_used(sb, ino, false);
	if (err) {
		iput(i);
		return err;
	}
	if (mode_is_dir(i->mode)) {
		inode *dir = replay_iget(sb, parent_ino);
		if (is_error_ptr(dir)) {
			iput(i);
			return 0;
		}
		EXT4_I(i)->i_flags &= ~EXT4_INDEX_FL;
		err = in_replay_handle(sb, [&](jbd2_journal_handle *h) {
			int ret = ext4_dir_init_new(h, dir, i);
			return ret ? ret : ext4_mark_inode_dirty(h, i);
		});
		iput(dir);
		if (err) {
			iput(i);
			return 0;
		}
	}
	err = replay_add_name(sb, parent_ino, &name, i, false);
	if (!err && !mode_is_dir(i->mode) && i->nlink != 1) {
		/* Links logged after the create count from its one. */
		set_nlink(i, 1);
		err = in_replay_handle(
		    sb, [&](jbd2_journal_handle *h) { return ext4_mark_inode_dirty(h, i); });
	}
	iput(i);
	return err;
}

struct block_marker {
	super_block *sb;
};

void mark_blocks(void *arg, u64 pblk, u32 len, bool)
{
	ext4_mb_mark_bb(static_cast<block_marker *>(arg)->sb, pblk, len, true);
}

/*
 * The on-disk slot takes the logged image; the block area stays the tree built so far. An
 * image without links is of a file removed while still open: nothing names it, the mount
 * would delete it as an orphan, so it is not brought back (its logged unlink freed it, or
 * frees it when one follows).
 */
int replay_inode(super_block *sb, const u8 *val, u32 len)
{
	ext4_fs_info *s = EXT4_SB(sb);
	u32 ino = le32_to_cpu(read_value<le32>(val));
	const u8 *image = val + sizeof(le32);
	u32 image_len = len - u32(sizeof(le32));
	if (!le16_to_cpu(read_value<le16>(image + offsetof(ext4_disk_inode, links_count))))
		return 0;
	TRY(remember_inode(s, ino));
	auto logged_flags = le32_to_cpu(read_value<le32>(image + offsetof(ext4_disk_inode, flags)));
	if (!(logged_flags & EXT4_EXTENTS_FL)) {
		/* The tree in the slot is not kept: its blocks go back (a kept tree is marked in
		 * use again once every record is replayed, so it is not freed meanwhile). */
		inode *old = replay_iget(sb, ino);
		if (!is_error_ptr(old)) {
			int err = ext4_ext_replay_free_blocks(old);
			iput(old);
			TRY(err);
		}
	}
	ext4_iloc iloc = {};
	TRY(__ext4_get_inode_loc(sb, ino, nullptr, &iloc, nullptr));
	u8 *slot = reinterpret_cast<u8 *>(iloc.bh->b_addr) + iloc.offset;
	auto *raw = reinterpret_cast<ext4_disk_inode *>(slot);
	constexpr u32 area = offsetof(ext4_disk_inode, block);
	constexpr u32 area_end = offsetof(ext4_disk_inode, generation);
	static_assert(area == 40 && area_end == 100);
	buffer_lock(iloc.bh);
	memcpy(slot, image, area);
	memcpy(slot + area_end, image + area_end, image_len - area_end);
	if (logged_flags & EXT4_EXTENTS_FL) {
		auto *eh = reinterpret_cast<ext4_disk_extent_header *>(raw->block);
		if (le16_to_cpu(eh->eh_magic) != EXT4_EXT_MAGIC) {
			memset(raw->block, 0, sizeof(raw->block));
			eh->eh_magic = cpu_to_le16(u16(EXT4_EXT_MAGIC));
			eh->eh_max = cpu_to_le16(4);
		}
	} else {
		/* Inline data, fast symbolic links and device numbers live in the area. */
		memcpy(slot + area, image + area, area_end - area);
	}
	if (ext4_has_metadata_csum(s)) {
		le32 le_ino = cpu_to_le32(ino);
		u32 seed = crc32c(crc32c(s->csum_seed, &le_ino, 4), &raw->generation, 4);
		u32 c = ext4_inode_checksum(s, raw, s->inode_size, seed);
		raw->checksum_lo = cpu_to_le16(u16(c));
		if (s->inode_size > EXT4_GOOD_OLD_INODE_SIZE && le16_to_cpu(raw->extra_isize) >= 4)
			raw->checksum_hi = cpu_to_le16(u16(c >> 16));
	}
	unlock_buffer(iloc.bh);
	mark_buffer_dirty(iloc.bh);
	int err = sync_dirty_buffer(iloc.bh);
	brelse(iloc.bh);
	if (err)
		return err;
	bool dir = (le16_to_cpu(raw->mode) & MODE_TYPE) == MODE_DIR;
	TRY(ext4_mark_inode_used(sb, ino, dir));
	inode *i = replay_iget(sb, ino);
	if (is_error_ptr(i))
		return -EFSCORRUPTED;
	err = in_replay_handle(sb, [&](jbd2_journal_handle *h) {
		if (!ext4_has_inline_data(i) && (EXT4_I(i)->i_flags & EXT4_EXTENTS_FL))
			return ext4_ext_replay_set_iblocks(h, i);
		return ext4_mark_inode_dirty(h, i);
	});
	iput(i);
	return err;
}

/* The blocks of every inode replayed are in use, tree blocks included. */
void mark_replayed_blocks(super_block *sb)
{
	ext4_fc_replay_state *st = &EXT4_SB(sb)->fc_replay;
	block_marker marker = {sb};
	for (int k = 0; k < st->fc_modified_inodes_used; k++) {
		inode *i = replay_iget(sb, st->fc_modified_inodes[k]);
		if (is_error_ptr(i))
			continue;
		if (!ext4_has_inline_data(i) && (EXT4_I(i)->i_flags & EXT4_EXTENTS_FL))
			(void)ext4_ext_walk_blocks(i, mark_blocks, &marker);
		iput(i);
	}
}

int replay_block(jbd2_journal *j, buffer_head *bh, int pass)
{
	super_block *sb = journal_sb(j);
	ext4_fs_info *s = EXT4_SB(sb);
	ext4_fc_replay_state *st = &s->fc_replay;
	if (st->fc_current_pass != pass) {
		st->fc_current_pass = pass;
		s->mount_state |= EXT4_STATE_FC_REPLAY;
		st->fc_cur_tag = 0;
	}
	if (st->fc_cur_tag >= st->fc_replay_num_tags) {
		if (st->fc_replay_num_tags)
			mark_replayed_blocks(sb);
		return 0;
	}
	const u8 *base = reinterpret_cast<const u8 *>(bh->b_addr);
	u32 bsize = j->block_size;
	for (u32 at = 0; at + sizeof(ext4_fc_tl) <= bsize;) {
		auto tl = read_value<ext4_fc_tl>(base + at);
		u32 tag = le16_to_cpu(tl.fc_tag), len = le16_to_cpu(tl.fc_len);
		const u8 *val = base + at + sizeof(tl);
		if (at + sizeof(tl) + len > bsize)
			return -EFSCORRUPTED;
		st->fc_cur_tag++;
		int err = 0;
		switch (tag) {
		case EXT4_FC_TAG_ADD_RANGE:
			err = replay_add_range(sb, read_value<ext4_fc_add_range>(val));
			break;
		case EXT4_FC_TAG_DEL_RANGE:
			err = replay_del_range(sb, read_value<ext4_fc_del_range>(val));
			break;
		case EXT4_FC_TAG_CREAT:
		case EXT4_FC_TAG_LINK:
		case EXT4_FC_TAG_UNLINK:
			err = replay_name(sb, tag, val, len);
			break;
		case EXT4_FC_TAG_INODE:
			err = replay_inode(sb, val, len);
			break;
		case EXT4_FC_TAG_PAD:
		case EXT4_FC_TAG_HEAD:
		case EXT4_FC_TAG_TAIL:
			break;
		default:
			err = -ECANCELED;
			break;
		}
		if (err)
			return err;
		at += sizeof(tl) + len;
		/* The last tag may end the area's last block: no call follows it. */
		if (st->fc_cur_tag >= st->fc_replay_num_tags) {
			mark_replayed_blocks(sb);
			return 0;
		}
	}
	return 1;
}

} // namespace

extern "C" {

int ext4_fc_replay_block(jbd2_journal *j, buffer_head *bh, int pass, int index, u32 expected_tid)
{
	if (pass == SCAN_PASS) {
		EXT4_SB(journal_sb(j))->fc_replay.fc_current_pass = SCAN_PASS;
		return scan_block(j, bh, index, expected_tid);
	}
	return replay_block(j, bh, pass);
}

int ext4_fc_replay_note_region(super_block *sb, u32 ino, u32 lblk, u64 pblk, u32 len, bool replay)
{
	ext4_fc_replay_state *st = &EXT4_SB(sb)->fc_replay;
	if (replay && st->fc_regions_used != st->fc_regions_valid)
		st->fc_regions_used = st->fc_regions_valid;
	TRY(room_for_one(&st->fc_regions, st->fc_regions_used, &st->fc_regions_size));
	st->fc_regions[st->fc_regions_used++] = {lblk, pblk, ino, len};
	return 0;
}

bool ext4_fc_replay_is_excluded(super_block *sb, u64 block)
{
	const ext4_fc_replay_state *st = &EXT4_SB(sb)->fc_replay;
	for (int k = 0; k < st->fc_regions_valid; k++) {
		const ext4_fc_alloc_region &r = st->fc_regions[k];
		if (r.ino && r.len && block >= r.pblk && block < r.pblk + r.len)
			return true;
	}
	return false;
}

void ext4_fc_replay_finish(super_block *sb)
{
	ext4_fs_info *s = EXT4_SB(sb);
	ext4_fc_replay_state *st = &s->fc_replay;
	s->mount_state &= u16(~EXT4_STATE_FC_REPLAY);
	kfree(st->fc_regions);
	kfree(st->fc_modified_inodes);
	memset(st, 0, sizeof(*st));
}

} // extern "C"
