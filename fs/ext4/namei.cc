/*
 * ext4 directories, read side: the entry record and its checks, the block
 * reader with its kinds and checksums (leaf tails and index tails), the
 * hashed index's descent and leaf stepping, and the name search behind
 * lookup (inline, index, then a cyclic linear scan read ahead in batches),
 * the parent lookup and the emptiness test.
 */
#include "ext4.h"
#include "ext4_inline.h"

#include <norva/crc32c.h>
#include <norva/dcache.h>
#include <asm/current.h>
#include <norva/err.h>
#include <norva/sched.h>
#include <norva/errno.h>
#include <norva/exportfs.h>
#include <norva/file.h>
#include <norva/kernel.h>
#include <norva/libfs.h>
#include <norva/page_cache.h>
#include <norva/printk.h>
#include <norva/string.h>

namespace
{

/* Entries of an encrypted and case-folded directory carry their hash pair. */
bool dirent_hashed_form(const inode *dir)
{
	// A null dir means the plain form. Callers pass null on purpose to get the size of a record
	// without the hash pair.
	if (!dir)
		return false;
	u32 flags = EXT4_I(const_cast<inode *>(dir))->i_flags;
	return (flags & EXT4_ENCRYPT_FL) && (flags & EXT4_CASEFOLD_FL);
}

ext4_disk_dirent *dirent_at(const char *area, u32 offset)
{
	return reinterpret_cast<ext4_disk_dirent *>(const_cast<char *>(area) + offset);
}

/* The tail of a checksummed leaf block, or null when the block has none. */
ext4_disk_dirent_tail *dirblock_tail(const char *buf, u32 size)
{
	// The tail is laid over the last bytes of the block and looks like an unused entry: inode
	// zero, record length 12, name length zero and a special file type. All four must match before
	// its checksum field means anything.
	auto *t = reinterpret_cast<ext4_disk_dirent_tail *>(const_cast<char *>(buf) + size -
							    sizeof(ext4_disk_dirent_tail));
	if (t->det_reserved_zero1.raw || le16_to_cpu(t->det_rec_len) != 12 ||
	    t->det_reserved_zero2 || t->det_reserved_ft != EXT4_DIRENT_TAIL_FT)
		return nullptr;
	return t;
}

// Tells an index block from a leaf by shape. Block 0 of an indexed directory is the root; any
// other block counts as a node when its first record spans the whole block, for example 4096 of
// 4096 bytes. A leaf made of one block-long record would look the same, so callers that need
// certainty state the kind they expect.
bool dirblock_is_index(inode *dir, u32 block, const char *buf)
{
	ext4_fs_info *s = EXT4_SB(dir->sb);
	if (!(EXT4_I(dir)->i_flags & EXT4_INDEX_FL) || !ext4_has_compat(s, EXT4_COMPAT_DIR_INDEX))
		return false;
	if (block == 0)
		return true;
	return ext4_dirent_len_decode(le16_to_cpu(dirent_at(buf, 0)->rec_len),
				      ext4_block_size(dir->sb)) == ext4_block_size(dir->sb);
}

// Covers everything up to the last used entry, then the tail's reserved word, then four zero bytes
// in place of the stored checksum. Unused entry slots between count and limit are left out, so the
// count must be right before this is called.
u32 ext4_dx_csum_compute(inode *dir, const char *block, u32 count_offset, u32 count,
			 const ext4_disk_dx_tail *t)
{
	u32 c = crc32c(EXT4_I(dir)->i_csum_seed, block, count_offset + count * 8);
	c = crc32c(c, &t->dt_reserved, 4);
	le32 zero = {};
	return crc32c(c, &zero, 4);
}

// The start of entry 0 is overlaid with the limit and count of its block. The argument must
// therefore be the first entry of an array, and that entry has no hash of its own.
u32 dx_get_count(const ext4_disk_dx_entry *e)
{
	return le16_to_cpu(reinterpret_cast<const ext4_disk_dx_countlimit *>(e)->count);
}
u32 dx_get_limit(const ext4_disk_dx_entry *e)
{
	return le16_to_cpu(reinterpret_cast<const ext4_disk_dx_countlimit *>(e)->limit);
}
u32 dx_get_block(const ext4_disk_dx_entry *e)
{
	// The low 28 bits are the block number and the top four are dropped: 0xA0000005 gives block 5.
	return le32_to_cpu(e->block) & 0x0FFFFFFFu;
}

// An exclusive bound on the levels below the root: a result of 2 admits 0 or 1, and 3 admits 0 to
// 2.
u32 dx_max_levels(const ext4_fs_info *s)
{
	return ext4_has_incompat(s, EXT4_INCOMPAT_LARGEDIR) ? 3 : 2;
}

/* Lookup through the index: a buffer with *found, null when absent, or an error. */
buffer_head *ext4_dx_find_entry(inode *dir, const char *name, u32 len, ext4_disk_dirent **found)
{
	ext4_dx_frame frames[EXT4_DX_MAX_FRAMES];
	ext4_dx_frame *frame;
	ext4_dx_hash_info hinfo = {};
	// On failure dx_probe has already dropped its buffers, so returning here leaks nothing. On
	// success the frames hold references until dx_release below.
	int err = dx_probe(name, len, dir, &hinfo, frames, &frame);
	if (err)
		return error_ptr<buffer_head>(err);
	u32 size = ext4_block_size(dir->sb);
	buffer_head *result = nullptr;
	for (;;) {
		u32 block = dx_get_block(frame->at);
		// With the leaf kind a hole comes back as an error and not as null, so testing for an
		// error pointer is enough.
		buffer_head *bh = ext4_dirblock_read(dir, block, dirblock_htree_leaf);
		if (is_error_ptr(bh)) {
			result = bh;
			break;
		}
		int r = ext4_search_dir(bh, bh->b_addr, size, dir, name, len,
					block << dir->sb->blocksize_bits, found);
		if (r == 1) {
			result = bh;
			break;
		}
		brelse(bh);
		// A damaged leaf is reported as EXT4_BAD_INDEX, which makes __ext4_find_entry fall back to
		// the linear scan. Read errors are passed up unchanged instead.
		if (r < 0) {
			result = error_ptr<buffer_head>(EXT4_BAD_INDEX);
			break;
		}
		// Entries with equal hashes can spill over into the following leaf, so a miss in this one
		// is final only when the next index entry does not continue the same hash.
		r = ext4_htree_next_block(dir, hinfo.hash, frame, frames, nullptr);
		if (r < 0) {
			ext4_warning_inode(dir, "error %d reading directory index block", r);
			result = error_ptr<buffer_head>(r);
			break;
		}
		if (r == 0)
			break;
	}
	dx_release(frames);
	return result;
}

/*
 * Scans blocks [from, to) of a linear directory, read ahead 8 at a time:
 * 1 with *result (the buffer) when found, 0 when not, or an error.
 */
int linear_scan_range(inode *dir, u32 from, u32 to, const char *name, u32 len,
		      ext4_disk_dirent **found, buffer_head **result)
{
	constexpr u32 batch_max = 8;
	u32 size = ext4_block_size(dir->sb);
	// The block number advances inside the inner loop, one step per slot including holes, so the
	// next batch starts where this one ended. With from 3 and to 14 the batches are 3 to 10 and 11
	// to 13.
	for (u32 block = from; block < to;) {
		u32 n = min<u32>(batch_max, to - block);
		buffer_head *batch[batch_max] = {};
		buffer_head *reads[batch_max];
		int live = 0;
		for (u32 k = 0; k < n; k++) {
			// Maps the blocks without reading them. A hole yields null and is skipped later; an
			// error drops the references gathered so far in this batch.
			buffer_head *bh = ext4_getblk(nullptr, dir, block + k, 0);
			if (is_error_ptr(bh)) {
				for (u32 j = 0; j < k; j++)
					brelse(batch[j]);
				return int(ptr_error(bh));
			}
			batch[k] = bh;
			if (bh && !buffer_uptodate(bh))
				reads[live++] = bh;
		}
		if (live)
			__bh_read_batch(live, reads, 0, false);
		int ret = 0;
		for (u32 k = 0; k < n; k++, block++) {
			buffer_head *bh = batch[k];
			batch[k] = nullptr;
			if (!bh)
				continue;
			// Once there is a hit or an error, the rest of the batch is walked just to drop its
			// references.
			if (ret) {
				brelse(bh);
				continue;
			}
			__wait_on_buffer(bh);
			if (!buffer_uptodate(bh)) {
				__ext4_error_inode(dir, "__ext4_find_entry", __LINE__, 0, -EIO,
						   "reading directory lblock %lu",
						   (unsigned long)block);
				brelse(bh);
				ret = -EIO;
				continue;
			}
			// Index blocks have no leaf tail, so the leaf checksum is not applied to them. They do
			// turn up here when a broken index sends the search to the linear scan.
			if (!buffer_test(bh, BH_ext4_verified) &&
			    !dirblock_is_index(dir, block, bh->b_addr) &&
			    !ext4_dirblock_csum_verify(dir, bh)) {
				__ext4_error_inode(dir, "__ext4_find_entry", __LINE__, 0, -EBADMSG,
						   "checksumming directory block %lu",
						   (unsigned long)block);
				brelse(bh);
				ret = -EBADMSG;
				continue;
			}
			buffer_set(bh, BH_ext4_verified);
			int r = ext4_search_dir(bh, bh->b_addr, size, dir, name, len,
						block << dir->sb->blocksize_bits, found);
			if (r == 1) {
				// Remembers the block of the hit, so the next linear search begins there. The
				// buffer's reference passes to the caller, because the found entry points into its
				// data.
				EXT4_I(dir)->i_dir_start_lookup = block;
				*result = bh;
				ret = 1;
				continue;
			}
			brelse(bh);
			ret = r;
		}
		if (ret)
			return ret;
	}
	return 0;
}

/* The linear scan: every block once, cyclically from the lookup-start hint. */
buffer_head *ext4_linear_find_entry(inode *dir, const char *name, u32 len, ext4_disk_dirent **found)
{
	u32 nblocks = u32(u64(dir->size) >> dir->sb->blocksize_bits);
	if (!nblocks)
		return nullptr;
	ext4_incore_inode *ei = EXT4_I(dir);
	// The hint may lie past the end if the directory has shrunk, in which case the scan starts at
	// block 0. With 10 blocks and a hint of 6, blocks 6 to 9 are scanned first and then 0 to 5.
	u32 start = ei->i_dir_start_lookup < nblocks ? ei->i_dir_start_lookup : 0;
	buffer_head *bh = nullptr;
	int r = linear_scan_range(dir, start, nblocks, name, len, found, &bh);
	if (!r)
		r = linear_scan_range(dir, 0, start, name, len, found, &bh);
	/* The directory may have grown meanwhile: the new tail blocks too. */
	u32 now = u32(u64(dir->size) >> dir->sb->blocksize_bits);
	if (!r && now > nblocks)
		r = linear_scan_range(dir, nblocks, now, name, len, found, &bh);
	if (r < 0)
		return error_ptr<buffer_head>(r);
	return r ? bh : nullptr;
}

/* The inode number check of lookup and of the parent lookup. */
bool dir_inode_number_valid(const ext4_fs_info *s, u32 ino)
{
	// Accepts the root or an ordinary inode up to the filesystem's count. Other reserved numbers
	// below first_ino are refused, as no directory entry should name them.
	return ino == EXT4_ROOT_INO ||
	       (ino >= s->first_ino && ino <= le32_to_cpu(s->es->inodes_count));
}

} // namespace

// Turns a name into an inode and attaches it to the dentry. A missing name is not an error: the
// inode stays null and d_splice_alias is called with it. Numbers read from disk are checked before
// any inode is loaded, and corruption comes back as -EUCLEAN.
dentry *ext4_lookup(inode *dir, dentry *d, unsigned)
{
	if (d->name.len > EXT4_NAME_LEN)
		return error_ptr<dentry>(-ENAMETOOLONG);
	ext4_disk_dirent *de = nullptr;
	buffer_head *bh = ext4_find_entry_by_name(dir, d->name.name, d->name.len, &de, nullptr);
	if (is_error_ptr(bh))
		return error_ptr_cast<dentry>(bh);
	inode *i = nullptr;
	if (bh) {
		// The entry lies inside the buffer, so the number must be copied out before brelse.
		u32 ino = le32_to_cpu(de->inode);
		brelse(bh);
		if (!dir_inode_number_valid(EXT4_SB(dir->sb), ino)) {
			ext4_error_inode(dir, 0, "bad inode number: %u", ino);
			return error_ptr<dentry>(-EUCLEAN);
		}
		// An entry other than the dots that leads back to its own directory would make a loop in
		// the tree.
		if (ino == dir->ino) {
			ext4_error_inode(dir, 0, "'%.*s' linked to parent dir", int(d->name.len),
					 d->name.name);
			return error_ptr<dentry>(-EUCLEAN);
		}
		i = __ext4_iget(dir->sb, ino, EXT4_IGET_NORMAL, "ext4_lookup", __LINE__);
		if (is_error_ptr(i)) {
			// A stale inode behind a live entry means the directory refers to something deleted.
			// That is corruption, so the code is changed from -ESTALE to -EUCLEAN.
			if (ptr_error(i) == -ESTALE) {
				ext4_error_inode(dir, 0, "deleted inode referenced: %u", ino);
				return error_ptr<dentry>(-EUCLEAN);
			}
			return error_ptr_cast<dentry>(i);
		}
		if ((EXT4_I(dir)->i_flags & EXT4_ENCRYPT_FL) &&
		    (mode_is_dir(i->mode) || mode_is_lnk(i->mode))) {
			ext4_warning_inode(i, "Inconsistent encryption contexts: %llu/%llu",
					   (unsigned long long)dir->ino,
					   (unsigned long long)i->ino);
			iput(i);
			return error_ptr<dentry>(-EPERM);
		}
	}
	return d_splice_alias(i, d);
}

extern "C" {

// Turns the 16-bit stored length into bytes. Both 0 and 0xFFFF stand for a whole block, so the
// result is never zero for a real block size. With 128 KiB blocks, 0x1171 decodes to 0x1170 plus 1
// << 16, which is 70000.
u32 ext4_dirent_len_decode(u32 len, u32 block_size)
{
	if (len == 0 || len == 0xFFFF)
		return block_size;
	/* The low bits carry bits 16-17 only where a record can be that long. */
	if (block_size < 65536)
		return len;
	return (len & 0xFFFC) | ((len & 3) << 16);
}

// The inverse of ext4_dirent_len_decode. Lengths are multiples of 4, which leaves the two low bits
// free for bits 16 and 17: 70000 is 0x11170 and is stored as 0x1171. A full block of 65536 becomes
// 0xFFFF and a larger full block becomes 0. A length that breaks the rules stops the kernel.
u32 ext4_dirent_len_encode(u32 len, u32 block_size)
{
	BUG_ON(len > block_size || block_size > (1u << 18) || (len & 3));
	if (len < 65536)
		return len;
	if (len == block_size)
		return block_size == 65536 ? 0xFFFF : 0;
	return (len & 0xFFFC) | ((len >> 16) & 3);
}

// Eight bytes of header plus the name, rounded up to 4, plus 8 for the hash pair where the
// directory carries one. A 5-byte name needs 16 bytes, or 24 with the pair; a 255-byte name needs
// 264 or 272, which still fits the final mask.
u32 ext4_dirent_min_len(u32 name_len, const inode *dir)
{
	u32 len = (name_len + 8 + 3) & ~3u;
	if (dirent_hashed_form(dir))
		len += 8;
	return len & 0x1FC;
}

// Maps the stored type through a table indexed by it. The result is 0 when the filesystem does not
// record types or the value lies outside the table.
unsigned ext4_dirent_listing_type(const super_block *sb, u8 file_type)
{
	static constexpr u8 types[8] = {0, 8, 4, 2, 6, 1, 12, 10};
	if (!ext4_has_incompat(EXT4_SB(const_cast<super_block *>(sb)), EXT4_INCOMPAT_FILETYPE))
		return 0;
	return file_type < 8 ? types[file_type] : 0;
}

// Returns 0 for a sound record and 1 after logging the first problem found. The offset argument
// serves the message alone; the bounds are worked out from the position of the record within area.
int __ext4_verify_dirent(const char *function, unsigned line, inode *dir, file *f,
			 const ext4_disk_dirent *de, buffer_head *bh, const char *area, u32 size,
			 u32 offset)
{
	ext4_fs_info *s = EXT4_SB(dir->sb);
	u32 rlen = ext4_dirent_len_decode(le16_to_cpu(de->rec_len), ext4_block_size(dir->sb));
	u32 next = u32(reinterpret_cast<const char *>(de) - area) + rlen;
	// The dots and the checksum tail never carry the hash pair, even in a directory whose other
	// entries do, so they are held to the plain minimum size.
	bool fake = (de->name_len == 1 && de->name[0] == '.') ||
		    (de->name_len == 2 && de->name[0] == '.' &&
		     (de->name[1] == '.' || de->name[1] == '\0')) ||
		    de->file_type == EXT4_DIRENT_TAIL_FT;
	const inode *form = fake ? nullptr : dir;
	// The smallest thing that may follow a record. With checksums that can be the 12-byte tail, so
	// the plain minimum applies. For 4096 bytes and a minimum of 12, a record ending at 4088 is
	// refused, while one ending at 4084 or exactly 4096 passes.
	u32 min1 = ext4_dirent_min_len(1, ext4_has_metadata_csum(s) ? nullptr : form);
	const char *problem = nullptr;
	if (rlen < ext4_dirent_min_len(1, form))
		problem = "rec_len is smaller than minimal";
	else if (rlen % 4)
		problem = "rec_len % 4 != 0";
	else if (rlen < ext4_dirent_min_len(de->name_len, form))
		problem = "rec_len is too small for name_len";
	else if (s32(next) > s32(size))
		problem = "directory entry overrun";
	else if (next > size - min1 && next != size)
		problem = "directory entry too close to block end";
	else if (le32_to_cpu(de->inode) > le32_to_cpu(s->es->inodes_count))
		problem = "inode out of bounds";
	else if (next == size && de->name_len == 1 && de->name[0] == '.')
		problem = "'.' directory cannot be the last in data block";
	if (!problem)
		return 0;
	inode *target = f ? f->f_inode : dir;
	__ext4_error_inode(target, function, line, bh ? bh->b_blocknr : 0, -EUCLEAN,
			   "bad entry in directory: %s - offset=%u, inode=%u, rec_len=%d, "
			   "size=%d fake=%d",
			   problem, offset, le32_to_cpu(de->inode), int(rlen), int(size),
			   int(fake));
	return 1;
}

} // extern "C"

namespace
{

/* Whether a record names the name (lengths and bytes equal). */
bool ext4_dirent_name_equal(const char *name, u32 len, const ext4_disk_dirent *de)
{
	return de->name_len == len && !memcmp(de->name, name, len);
}

} // namespace

extern "C" {

// Walks the records of one area and returns 1 with the match, 0 when the name is absent, or
// -EUCLEAN. The buffer reference stays with the caller, who must keep it while using the found
// entry.
int ext4_search_dir(buffer_head *bh, const char *area, u32 size, inode *dir, const char *name,
		    u32 len, u32 offset, ext4_disk_dirent **found)
{
	bool hashed = dirent_hashed_form(dir);
	// Stops where not even a header and one name byte would fit: for 4096 bytes the last start
	// considered is below 4087. Testing size first keeps the unsigned subtraction from wrapping.
	for (u32 at = 0; size > 9 && at < size - 9;) {
		auto *de = dirent_at(area, at);
		// The name must lie inside the area before its bytes are compared. Records with inode zero
		// are unused, and this also passes over the checksum tail.
		if (at + 8 + de->name_len <= size &&
		    (!hashed || at + ext4_dirent_min_len(de->name_len, dir) <= size) &&
		    de->inode.raw && ext4_dirent_name_equal(name, len, de)) {
			// The full check runs on a record that matches. Others are stepped over by length
			// alone, which keeps long scans cheap.
			if (__ext4_verify_dirent("ext4_search_dir", __LINE__, dir, nullptr, de, bh,
						 area, size, offset))
				return -EUCLEAN;
			*found = de;
			return 1;
		}
		u32 step =
		    ext4_dirent_len_decode(le16_to_cpu(de->rec_len), ext4_block_size(dir->sb));
		if (!step)
			return -EUCLEAN;
		if (step % 4) {
			/* The next record would lie off its alignment: this one is corrupt. */
			(void)__ext4_verify_dirent("ext4_search_dir", __LINE__, dir, nullptr, de,
						   bh, area, size, offset);
			return -EUCLEAN;
		}
		offset += step;
		at += step;
	}
	return 0;
}

// Checks that the records tile the area exactly. Each accepted record is at least 12 bytes long
// and ends within the area, so the walk moves forward and cannot run past the end.
int ext4_check_all_de(inode *dir, buffer_head *bh, const char *area, u32 size)
{
	u32 offset = 0;
	while (offset < size) {
		ext4_disk_dirent *de = dirent_at(area, offset);
		if (__ext4_verify_dirent("ext4_check_all_de", __LINE__, dir, nullptr, de, bh, area,
					 size, offset))
			return -EUCLEAN;
		offset +=
		    ext4_dirent_len_decode(le16_to_cpu(de->rec_len), ext4_block_size(dir->sb));
	}
	return offset == size ? 0 : -EUCLEAN;
}

// Returns 1 when the leaf is good or the filesystem has no metadata checksums, and 0 otherwise.
// The sum starts from the directory's own seed, so a block copied from another directory should
// not match. The caller reports the failure and sets the verified bit.
int ext4_dirblock_csum_verify(inode *dir, buffer_head *bh)
{
	if (!ext4_has_metadata_csum(EXT4_SB(dir->sb)))
		return 1;
	u32 size = ext4_block_size(dir->sb);
	ext4_disk_dirent_tail *t = dirblock_tail(bh->b_addr, size);
	if (!t) {
		ext4_warning_inode(dir,
				   "No space for directory leaf checksum. Please run e2fsck -D.");
		return 0;
	}
	return le32_to_cpu(t->det_checksum) ==
	       crc32c(EXT4_I(dir)->i_csum_seed, bh->b_addr, size - EXT4_DIRENT_TAIL_SIZE);
}

// Returns a referenced buffer, an error pointer, or null for a hole. Null is possible just for
// kinds other than index and hashed leaf, and for blocks other than 0, so callers using those
// kinds must test for it.
buffer_head *__ext4_dirblock_read(inode *dir, u32 block, ext4_dirblock_kind kind,
				  const char *function, unsigned line)
{
	// Only whole blocks inside the size are readable: with size 8192 and 4096-byte blocks, 0 and 1
	// pass and 2 is refused.
	if (u64(block) >= (u64(dir->size) >> dir->sb->blocksize_bits)) {
		__ext4_error_inode(dir, function, line, 0, -EUCLEAN,
				   "Attempting to read directory block (%u) that is past i_size "
				   "(%llu)",
				   block, (unsigned long long)dir->size);
		return error_ptr<buffer_head>(-EUCLEAN);
	}
	buffer_head *bh = ext4_read_block_buffer(nullptr, dir, block, 0);
	if (is_error_ptr(bh)) {
		__ext4_warning_inode(dir, function, line,
				     "inode #%llu: lblock %lu: comm %s: error %d reading directory "
				     "block",
				     (unsigned long long)dir->ino, (unsigned long)block,
				     current->comm, int(ptr_error(bh)));
		return bh;
	}
	if (!bh) {
		if (kind == dirblock_index || kind == dirblock_htree_leaf || block == 0) {
			__ext4_error_inode(dir, function, line, 0, -EUCLEAN,
					   "Directory hole found for htree %s block %u",
					   kind == dirblock_index ? "index" : "leaf", block);
			return error_ptr<buffer_head>(-EUCLEAN);
		}
		return nullptr;
	}
	bool is_index = dirblock_is_index(dir, block, bh->b_addr);
	if (kind == dirblock_index && !is_index) {
		__ext4_error_inode(dir, function, line, bh->b_blocknr, -EUCLEAN,
				   "directory leaf block found instead of index block");
		brelse(bh);
		return error_ptr<buffer_head>(-EUCLEAN);
	}
	// The verified bit stays on the buffer, so the checksum is computed once and not at every read
	// of a cached block.
	if (!ext4_has_metadata_csum(EXT4_SB(dir->sb)) || buffer_test(bh, BH_ext4_verified))
		return bh;
	// The shape test cannot prove that a block is an index node. The index checksum is therefore
	// checked when the caller asked for an index; otherwise the block is returned without the
	// verified bit, so a later index read still checks it.
	if (is_index) {
		if (kind == dirblock_index) {
			if (!ext4_dx_csum_verify(dir, bh->b_addr)) {
				__ext4_error_inode(dir, function, line, bh->b_blocknr, -EBADMSG,
						   "Directory index failed checksum");
				brelse(bh);
				return error_ptr<buffer_head>(-EBADMSG);
			}
			buffer_set(bh, BH_ext4_verified);
		}
		return bh;
	}
	if (!ext4_dirblock_csum_verify(dir, bh)) {
		__ext4_error_inode(dir, function, line, bh->b_blocknr, -EBADMSG,
				   "Directory block failed checksum");
		brelse(bh);
		return error_ptr<buffer_head>(-EBADMSG);
	}
	buffer_set(bh, BH_ext4_verified);
	return bh;
}

/* ---- The hashed index ---- */

u32 ext4_dx_root_limit(const inode *dir, u32 info_length)
{
	u32 entry_space = ext4_block_size(dir->sb) - EXT4_DX_ROOT_INFO_AT - info_length;
	if (ext4_has_metadata_csum(EXT4_SB(dir->sb)))
		entry_space -= sizeof(ext4_disk_dx_tail);
	return entry_space / sizeof(ext4_disk_dx_entry);
}

// The number of entries a node can hold once its leading empty record and the checksum tail are
// taken off. For a plain directory with 4096-byte blocks that is 4088 / 8 = 511, and the tail
// costs one slot, leaving 510. dx_probe requires the stored limit to equal this.
u32 ext4_dx_node_limit(const inode *dir)
{
	u32 entry_space = ext4_block_size(dir->sb) - ext4_dirent_min_len(0, dir);
	if (ext4_has_metadata_csum(EXT4_SB(dir->sb)))
		entry_space -= sizeof(ext4_disk_dx_tail);
	return entry_space / sizeof(ext4_disk_dx_entry);
}

// Finds the limit and count by the block's layout. One record spanning the block marks a node. A
// 12-byte first record, followed by one covering the remaining size - 12 bytes, marks a root,
// whose info must also have the expected form. Anything else returns 0 and leaves offset unset.
int ext4_dx_countlimit_find(const super_block *sb, const char *block, u32 *offset)
{
	u32 size = ext4_block_size(sb);
	const ext4_disk_dirent *de = dirent_at(block, 0);
	u32 rlen = ext4_dirent_len_decode(le16_to_cpu(de->rec_len), size);
	if (rlen == size) {
		*offset = EXT4_DX_NODE_ENTRIES;
		return 1;
	}
	if (rlen != 12)
		return 0;
	const ext4_disk_dirent *dotdot = dirent_at(block, 12);
	if (ext4_dirent_len_decode(le16_to_cpu(dotdot->rec_len), size) != size - 12)
		return 0;
	const ext4_disk_dx_root_info *info =
	    &reinterpret_cast<const ext4_disk_dx_root *>(block)->info;
	if (info->reserved_zero.raw || info->info_length != 8)
		return 0;
	*offset = EXT4_DX_ROOT_ENTRIES;
	return 1;
}

int ext4_dx_csum_verify(inode *dir, const char *block)
{
	if (!ext4_has_metadata_csum(EXT4_SB(dir->sb)))
		return 1;
	u32 offset;
	if (!ext4_dx_countlimit_find(dir->sb, block, &offset)) {
		__ext4_warning_inode(dir, "ext4_dx_csum_verify", __LINE__,
				     "dir seems corrupt?  Run e2fsck -D.");
		return 0;
	}
	auto *c = reinterpret_cast<const ext4_disk_dx_countlimit *>(block + offset);
	u32 limit = le16_to_cpu(c->limit), count = le16_to_cpu(c->count);
	// The limit comes from disk and decides where the tail is read, so it is bounded before the
	// tail pointer is formed. The count is bounded next, as it decides how many bytes are summed.
	if (offset + limit * 8 > ext4_block_size(dir->sb) - sizeof(ext4_disk_dx_tail)) {
		__ext4_warning_inode(dir, "ext4_dx_csum_verify", __LINE__,
				     "No space for directory leaf checksum. Please run e2fsck -D.");
		return 0;
	}
	if (count > limit)
		return 0;
	auto *t = reinterpret_cast<const ext4_disk_dx_tail *>(block + offset + limit * 8);
	return le32_to_cpu(t->dt_checksum) == ext4_dx_csum_compute(dir, block, offset, count, t);
}

void ext4_dir_hash_info(inode *dir, u32 root_version, ext4_dx_hash_info *hinfo)
{
	ext4_fs_info *s = EXT4_SB(dir->sb);
	hinfo->hash_version = root_version;
	// The older hashes exist in signed and unsigned char variants, and the filesystem's setting is
	// added to select one. Versions above EXT4_HASH_TEA are left as they are.
	if (root_version <= EXT4_HASH_TEA)
		hinfo->hash_version += s->hash_unsigned;
	hinfo->seed = s->hash_seed;
}

// Every slot is visited whatever the depth, which relies on dx_probe having zeroed the array.
// Clearing the pointers makes a second call harmless.
void dx_release(ext4_dx_frame *frames)
{
	for (int k = 0; k < EXT4_DX_MAX_FRAMES; k++) {
		brelse(frames[k].bh);
		frames[k].bh = nullptr;
	}
}

// Descends from the root to the index entry covering the hash, leaving one frame per level with
// its block and position. On success the frames own their buffers and last points to the deepest.
// On failure all are released, and EXT4_BAD_INDEX means the index itself is unusable. With hinfo
// but no name, the hash already in hinfo is searched for.
int dx_probe(const char *name, u32 len, inode *dir, ext4_dx_hash_info *hinfo, ext4_dx_frame *frames,
	     ext4_dx_frame **last)
{
	ext4_fs_info *s = EXT4_SB(dir->sb);
	memset(frames, 0, sizeof(ext4_dx_frame) * EXT4_DX_MAX_FRAMES);
	buffer_head *bh = __ext4_dirblock_read(dir, 0, dirblock_index, "dx_probe", __LINE__);
	if (is_error_ptr(bh))
		return int(ptr_error(bh));
	frames[0].bh = bh;
	ext4_dx_frame *frame = frames;
	int ret = EXT4_BAD_INDEX;
	ext4_disk_dx_root_info *info = &reinterpret_cast<ext4_disk_dx_root *>(bh->b_addr)->info;
	u32 version = info->hash_version;
	// The path of blocks walked so far, with the root as block 0 in the first slot. It is declared
	// before the first goto because C++ forbids jumping over an initialised variable.
	u32 blocks[EXT4_DX_MAX_FRAMES] = {};
	u32 levels, limit, count;
	ext4_disk_dx_entry *entries;
	if (version != EXT4_HASH_LEGACY && version != EXT4_HASH_HALF_MD4 &&
	    version != EXT4_HASH_TEA && version != EXT4_HASH_SIPHASH) {
		ext4_warning_inode(dir, "Unrecognised inode hash code %u", version);
		goto fail;
	}
	// SipHash and the hash pair stored in entries go together, so having one without the other
	// means that the flags and the index disagree.
	if (dirent_hashed_form(dir) != (version == EXT4_HASH_SIPHASH)) {
		if (version == EXT4_HASH_SIPHASH)
			ext4_warning_inode(dir, "Hash code is SIPHASH, but hash not in dirent");
		else
			ext4_warning_inode(dir, "Hash in dirent, but hash is not SIPHASH");
		goto fail;
	}
	if (hinfo) {
		ext4_dir_hash_info(dir, version, hinfo);
		if (name) {
			int err = __ext4fs_dirhash(dir, name, len, hinfo);
			if (err) {
				ret = err;
				goto fail_quiet;
			}
		}
	}
	if (info->unused_flags & 1) {
		ext4_warning_inode(dir, "Unimplemented hash flags: %#06x", info->unused_flags);
		goto fail;
	}
	levels = info->indirect_levels;
	if (levels >= dx_max_levels(s)) {
		ext4_warning(dir->sb,
			     "Directory (ino: %llu) htree depth %#06x exceedsupported value",
			     (unsigned long long)dir->ino, dx_max_levels(s));
		if (!ext4_has_incompat(s, EXT4_INCOMPAT_LARGEDIR))
			ext4_warning(dir->sb, "Enable large directory feature to access it");
		goto fail;
	}
	if (info->info_length % 4) {
		/* The entries after it would lie off their alignment. */
		ext4_warning_inode(dir, "dx root: info length %u is not a multiple of 4",
				   info->info_length);
		goto fail;
	}
	entries = reinterpret_cast<ext4_disk_dx_entry *>(bh->b_addr + EXT4_DX_ROOT_INFO_AT +
							 info->info_length);
	// The stored limit must equal the one computed from the block size, info length and checksum
	// feature. This catches a damaged root before its entries are searched.
	if (dx_get_limit(entries) != ext4_dx_root_limit(dir, info->info_length)) {
		ext4_warning_inode(dir, "dx entry: limit %u != root limit %u",
				   dx_get_limit(entries),
				   ext4_dx_root_limit(dir, info->info_length));
		goto fail;
	}
	for (u32 level = 0;; level++) {
		count = dx_get_count(entries);
		limit = dx_get_limit(entries);
		if (!count || count > limit) {
			ext4_warning_inode(dir, "dx entry: count %u beyond limit %u", count, limit);
			goto fail;
		}
		/* The last entry whose hash is at most the search hash; entry 0 has none. */
		u32 hash = hinfo ? hinfo->hash : 0;
		// With hashes 0x100, 0x200 and 0x300 in entries 1 to 3 and a search hash of 0x250, the
		// loop ends with p at entry 3, so entry 2 is taken. A hash below all of them leaves p at
		// entry 1 and selects entry 0.
		ext4_disk_dx_entry *p = entries + 1, *q = entries + count - 1;
		while (p <= q) {
			ext4_disk_dx_entry *m = p + (q - p) / 2;
			if (le32_to_cpu(m->hash) > hash)
				q = m - 1;
			else
				p = m + 1;
		}
		frame->entries = entries;
		frame->at = p - 1;
		u32 block = dx_get_block(frame->at);
		// A child that is already on the path would send the descent round in a loop. After root 0
		// and node 5, an entry pointing to 0 or 5 is refused.
		for (u32 k = 0; k <= level; k++) {
			if (blocks[k] == block) {
				ext4_warning_inode(dir,
						   "dx entry: tree cycle block %u points back to "
						   "block %u",
						   blocks[level], block);
				goto fail;
			}
		}
		// At the last index level the chosen entry points to a leaf, which is left for the caller
		// to read.
		if (level == levels) {
			*last = frame;
			return 0;
		}
		if (level + 1 < EXT4_DX_MAX_FRAMES)
			blocks[level + 1] = block;
		frame++;
		bh = __ext4_dirblock_read(dir, block, dirblock_index, "dx_probe", __LINE__);
		if (is_error_ptr(bh)) {
			ret = int(ptr_error(bh));
			goto fail_quiet;
		}
		frame->bh = bh;
		entries = reinterpret_cast<ext4_disk_dx_entry *>(bh->b_addr + EXT4_DX_NODE_ENTRIES);
		if (dx_get_limit(entries) != ext4_dx_node_limit(dir)) {
			ext4_warning_inode(dir, "dx entry: limit %u != node limit %u",
					   dx_get_limit(entries), ext4_dx_node_limit(dir));
			goto fail;
		}
	}
fail:
	ext4_warning_inode(dir, "Corrupt directory, running e2fsck is recommended");
// Hash failures and failed block reads enter here with their own error code, skipping the
// corruption warning.
fail_quiet:
	dx_release(frames);
	return ret;
}

// Moves the frames to the next leaf in hash order. Returns 1 when there is one worth reading, 0 at
// the end or when the hash does not continue, or a read error. It climbs until some level has
// another entry, then descends again along the first entries.
int ext4_htree_next_block(inode *dir, u32 hash, ext4_dx_frame *frame, ext4_dx_frame *frames,
			  u32 *start_hash)
{
	ext4_dx_frame *p = frame;
	int passed = 0;
	for (;;) {
		p->at++;
		if (p->at < p->entries + dx_get_count(p->entries))
			break;
		if (p == frames)
			return 0;
		passed++;
		p--;
	}
	u32 bhash = le32_to_cpu(p->at->hash);
	if (start_hash)
		*start_hash = bhash;
	// The low bit of an index entry's hash marks a run continued from the previous leaf. Searching
	// for 0x1000, a next entry of 0x1001 goes on and 0x2000 stops. A caller passing an odd hash
	// skips this test and simply takes the next leaf.
	if (!(hash & 1) && (bhash & ~1u) != hash)
		return 0;
	while (passed--) {
		buffer_head *bh = __ext4_dirblock_read(dir, dx_get_block(p->at), dirblock_index,
						       "ext4_htree_next_block", __LINE__);
		if (is_error_ptr(bh))
			return int(ptr_error(bh));
		p++;
		// The old buffer is dropped after the new one has been read, so on an error the frame
		// still owns a valid buffer for dx_release.
		brelse(p->bh);
		p->bh = bh;
		p->entries = p->at =
		    reinterpret_cast<ext4_disk_dx_entry *>(bh->b_addr + EXT4_DX_NODE_ENTRIES);
	}
	return 1;
}

/* ---- Search, lookup, parent, emptiness ---- */

buffer_head *__ext4_find_entry(inode *dir, const ext4_dir_name *fname, ext4_disk_dirent **found,
			       int *inlined)
{
	const char *name = fname->name;
	u32 len = fname->len;
	if (inlined)
		*inlined = 0;
	if (len > EXT4_NAME_LEN)
		return nullptr;
	ext4_fs_info *s = EXT4_SB(dir->sb);
	if (ext4_has_inline_data(dir)) {
		int has_inline = 1;
		buffer_head *bh = ext4_inline_find_entry(dir, name, len, found, &has_inline);
		// The inline search may clear this flag to say that the data is no longer inline; the
		// block-based search then takes over.
		if (has_inline) {
			if (inlined)
				*inlined = 1;
			return bh;
		}
	}
	// The dots are plain records in block 0 even when the directory is indexed, where that block
	// is the root, so they are looked up there without hashing.
	bool dots = (len == 1 && name[0] == '.') || (len == 2 && name[0] == '.' && name[1] == '.');
	if (dots) {
		buffer_head *bh = ext4_dirblock_read(dir, 0, dirblock_any);
		if (is_error_or_null(bh))
			return bh;
		int r = ext4_search_dir(bh, bh->b_addr, ext4_block_size(dir->sb), dir, name, len, 0,
					found);
		if (r == 1)
			return bh;
		brelse(bh);
		return r < 0 ? error_ptr<buffer_head>(r) : nullptr;
	}
	if ((EXT4_I(dir)->i_flags & EXT4_INDEX_FL) && ext4_has_compat(s, EXT4_COMPAT_DIR_INDEX)) {
		buffer_head *bh = ext4_dx_find_entry(dir, name, len, found);
		// Falls through to the linear scan when the index is unusable. A hit, a miss or any other
		// error is final.
		if (!is_error_ptr(bh) || ptr_error(bh) != EXT4_BAD_INDEX)
			return bh;
	}
	return ext4_linear_find_entry(dir, name, len, found);
}

buffer_head *ext4_find_entry_by_name(inode *dir, const char *name, u32 len,
				     ext4_disk_dirent **found, int *inlined)
{
	ext4_dir_name fname = {name, len};
	return __ext4_find_entry(dir, &fname, found, inlined);
}

// Finds the parent by searching the directory for its ".." entry, for a handle whose path is not
// known. A missing entry gives -ENOENT, and the number is checked as in lookup before the inode is
// loaded.
dentry *ext4_get_parent(dentry *child)
{
	inode *i = child->d_inode;
	ext4_disk_dirent *de = nullptr;
	buffer_head *bh = ext4_find_entry_by_name(i, "..", 2, &de, nullptr);
	if (is_error_ptr(bh))
		return error_ptr_cast<dentry>(bh);
	if (!bh)
		return error_ptr<dentry>(-ENOENT);
	u32 ino = le32_to_cpu(de->inode);
	brelse(bh);
	if (!dir_inode_number_valid(EXT4_SB(i->sb), ino)) {
		ext4_error_inode(i, 0, "bad parent inode number: %u", ino);
		return error_ptr<dentry>(-EUCLEAN);
	}
	inode *parent = __ext4_iget(i->sb, ino, EXT4_IGET_NORMAL, "ext4_get_parent", __LINE__);
	if (is_error_ptr(parent))
		return error_ptr_cast<dentry>(parent);
	return d_obtain_alias(parent);
}

// True when no entry in use follows the dots. Bad dots, a size too small for them and read errors
// all answer false, so a directory that cannot be examined counts as not empty.
bool ext4_empty_dir(inode *dir)
{
	if (ext4_has_inline_data(dir)) {
		int has_inline = 1;
		bool empty = empty_inline_dir(dir, &has_inline);
		if (has_inline)
			return empty;
	}
	super_block *sb = dir->sb;
	u32 size = ext4_block_size(sb);
	// Both dots take 12 bytes, so anything under 24 cannot be a directory in block form.
	if (u64(dir->size) <
	    u64(ext4_dirent_min_len(1, nullptr) + ext4_dirent_min_len(2, nullptr))) {
		ext4_error_inode(dir, 0, "invalid size");
		return false;
	}
	buffer_head *bh = ext4_dirblock_read(dir, 0, dirblock_any);
	if (is_error_or_null(bh))
		return false;
	ext4_disk_dirent *de = dirent_at(bh->b_addr, 0);
	bool ok = !ext4_verify_dirent(dir, nullptr, de, bh, bh->b_addr, size, 0) &&
		  le32_to_cpu(de->inode) == dir->ino && de->name_len == 1 && de->name[0] == '.';
	u32 offset = ok ? ext4_dirent_len_decode(le16_to_cpu(de->rec_len), size) : 0;
	// The second record is reached through the length of the first. The check on the first refuses
	// a '.' that ends the block, so the second lies inside it.
	if (ok) {
		de = dirent_at(bh->b_addr, offset);
		ok = !ext4_verify_dirent(dir, nullptr, de, bh, bh->b_addr, size, offset) &&
		     de->inode.raw && de->name_len == 2 && de->name[0] == '.' && de->name[1] == '.';
	}
	if (!ok) {
		ext4_warning_inode(dir, "directory missing '.'");
		brelse(bh);
		return false;
	}
	// In an indexed directory ".." covers the rest of the root block: 12 + 4084 = 4096, so the
	// scan goes straight on to block 1.
	offset += ext4_dirent_len_decode(le16_to_cpu(de->rec_len), size);
	u64 pos = offset;
	while (pos < u64(dir->size)) {
		// A new block begins here, so the previous buffer is dropped and the next one read. After
		// a hole the buffer is null and the position moves on by a whole block.
		if (!(pos & (size - 1))) {
			brelse(bh);
			u32 lblock = u32(pos >> sb->blocksize_bits);
			bh = ext4_dirblock_read(dir, lblock, dirblock_any);
			if (bh == nullptr) {
				pos += size;
				continue;
			}
			if (is_error_ptr(bh))
				return false;
		}
		u32 at = u32(pos & (size - 1));
		de = dirent_at(bh->b_addr, at);
		if (ext4_verify_dirent(dir, nullptr, de, bh, bh->b_addr, size, at)) {
			// A damaged record has no usable length, so the scan resumes at the next block: from
			// 5000 with 4096-byte blocks, (5000 | 4095) + 1 is 8192.
			pos = (pos | (size - 1)) + 1;
			continue;
		}
		if (de->inode.raw) {
			brelse(bh);
			return false;
		}
		pos += ext4_dirent_len_decode(le16_to_cpu(de->rec_len), size);
	}
	brelse(bh);
	return true;
}

} // extern "C"

namespace
{

/* The inode of a file handle: -ESTALE when it is gone or its generation differs. */
inode *ext4_nfs_get_inode(super_block *sb, u64 ino, u32 generation)
{
	inode *i = __ext4_iget(sb, ino, EXT4_IGET_HANDLE, "ext4_nfs_get_inode", __LINE__);
	if (is_error_ptr(i))
		return i;
	// A generation of zero in the handle matches any inode. Otherwise a difference means the
	// number was reused for another file, and the reference just taken is dropped.
	if (generation && i->generation != generation) {
		iput(i);
		return error_ptr<inode>(-ESTALE);
	}
	return i;
}

// The generic helper unpacks the handle and calls ext4_nfs_get_inode for the inode it names.
// ext4_fh_to_parent does the same for the parent recorded in the handle.
dentry *ext4_fh_to_dentry(super_block *sb, const u32 *words, int len, int type)
{
	return generic_fh_to_dentry(sb, words, len, type, ext4_nfs_get_inode);
}

dentry *ext4_fh_to_parent(super_block *sb, const u32 *words, int len, int type)
{
	return generic_fh_to_parent(sb, words, len, type, ext4_nfs_get_inode);
}

} // namespace

const exportfs_ops ext4_export_ops = {
    .encode_fh = generic_encode_ino32_fh,
    .fh_to_dentry = ext4_fh_to_dentry,
    .fh_to_parent = ext4_fh_to_parent,
    .get_name = nullptr,
    .get_parent = ext4_get_parent,
    .permission = nullptr,
    .open = nullptr,
};
