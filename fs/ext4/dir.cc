/*
 * ext4 directory files: open and release with the per-file reader record,
 * listings and seeking. Directories that may be hashed (indexed, one block
 * long, or inline on a volume with the index feature) are listed in hash
 * order: the names of one index leaf (or one run of leaves sharing a hash)
 * are fetched into a red-black tree by (hash, minor hash) and handed out
 * from there, with hash cookies as positions, so a listing survives
 * changes between calls. Other directories are listed in block order with
 * byte offsets as positions.
 */
#include "ext4.h"
#include "ext4_inline.h"

#include <asm/current.h>
#include <norva/err.h>
#include <norva/sched.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/filelock.h>
#include <norva/kernel.h>
#include <norva/libfs.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/string.h>

namespace
{

// The 32-bit form is the default: it is chosen when neither flag is set, and it wins when both
// are.
bool wants_32bit_positions(const file *f)
{
	return (f->mode & FM_HASH_32BIT) || !(f->mode & FM_HASH_64BIT);
}

// Packs a hash pair into a position. Halving major keeps the result non-negative and drops its
// lowest bit. Major 0x80000002 with minor 5 gives 0x4000000100000005 in the 64-bit form and
// 0x40000001 in the 32-bit form; pos2maj_hash turns both back into 0x80000002.
s64 hash2pos(const file *f, u32 major, u32 minor)
{
	if (wants_32bit_positions(f))
		return s64(major >> 1);
	return s64((u64(major >> 1) << 32) | minor);
}

u32 pos2maj_hash(const file *f, s64 pos)
{
	if (wants_32bit_positions(f))
		return u32(u64(pos) << 1);
	return u32(u64(pos) >> 32) << 1;
}

// A 32-bit position has no room for the minor hash, so a listing resumed from one starts at the
// first name of that major hash.
u32 pos2min_hash(const file *f, s64 pos)
{
	return wants_32bit_positions(f) ? 0 : u32(u64(pos));
}

s64 dir_eof(const file *f)
{
	return wants_32bit_positions(f) ? s64(EXT4_HTREE_EOF_32BIT) : EXT4_HTREE_EOF_64BIT;
}

ext4_dir_reader *reader_of(file *f)
{
	return static_cast<ext4_dir_reader *>(f->private_data);
}

ext4_dir_name_node *node_of(rbtree_node *n)
{
	return n ? record_of(n, ext4_dir_name_node, link) : nullptr;
}

// Empties the tree without recursion and clears the two pointers that lead into it. The hash pair
// to resume from is kept, so the caller can refill from the same place.
void free_tree(ext4_dir_reader *r)
{
	/* Post-order: children before their parent, chains after their head. */
	rbtree_node *n = r->root.node;
	while (n) {
		if (n->left) {
			n = n->left;
			continue;
		}
		if (n->right) {
			n = n->right;
			continue;
		}
		rbtree_node *parent = rb_parent(n);
		// Unhooking the node makes the parent look childless on this side; otherwise the walk
		// would descend into freed memory when it returns there.
		if (parent) {
			if (parent->left == n)
				parent->left = nullptr;
			else
				parent->right = nullptr;
		}
		ext4_dir_name_node *node = node_of(n);
		while (node) {
			ext4_dir_name_node *next = node->next;
			kfree(node);
			node = next;
		}
		n = parent;
	}
	r->root.node = nullptr;
	r->current_node = nullptr;
	r->leftover = nullptr;
}

/* Stores the names of one leaf at or after the start pair: the count or an error. */
int htree_dirblock_to_tree(file *f, inode *dir, u32 block, const ext4_dx_hash_info *hinfo,
			   u32 start_hash, u32 start_minor_hash)
{
	buffer_head *bh = __ext4_dirblock_read(dir, block, dirblock_htree_leaf,
					       "htree_dirblock_to_tree", __LINE__);
	if (is_error_ptr(bh))
		return int(ptr_error(bh));
	if (EXT4_I(dir)->i_flags & EXT4_ENCRYPT_FL) {
		brelse(bh);
		return -EOPNOTSUPP;
	}
	u32 size = ext4_block_size(dir->sb);
	bool csum = ext4_has_metadata_csum(EXT4_SB(dir->sb));
	u32 top = size - ext4_dirent_min_len(0, csum ? nullptr : dir);
	int count = 0;
	for (u32 at = 0; at < top;) {
		auto *de = reinterpret_cast<ext4_disk_dirent *>(bh->b_addr + at);
		// A bad record ends the scan of this block but is not returned as an error: the names
		// stored before it still count.
		if (__ext4_verify_dirent("htree_dirblock_to_tree", __LINE__, dir, nullptr, de, bh,
					 bh->b_addr, size, (block << dir->sb->blocksize_bits) + at))
			break;
		u32 rlen = ext4_dirent_len_decode(le16_to_cpu(de->rec_len), size);
		// Inode number 0 marks an unused record, which is stepped over by its length.
		if (de->inode.raw) {
			// Each name is hashed in a fresh copy, because the result is written into the
			// structure that also carries the hash settings.
			ext4_dx_hash_info h = *hinfo;
			int err = __ext4fs_dirhash(dir, de->name, de->name_len, &h);
			if (err) {
				brelse(bh);
				return err;
			}
			// Leaves out names before the resume point. From (0x20, 5), a name at (0x20, 4) is
			// dropped, while (0x20, 5) and (0x22, 0) are kept.
			if (h.hash > start_hash ||
			    (h.hash == start_hash && h.minor_hash >= start_minor_hash)) {
				err = ext4_dir_tree_insert(reader_of(f), h.hash, h.minor_hash, de,
							   de->name, de->name_len);
				if (err) {
					brelse(bh);
					return err;
				}
				count++;
			}
		}
		at += rlen;
	}
	brelse(bh);
	return count;
}

/* Fetches one leaf (or one run of leaves sharing a hash) into the tree. */
int ext4_dir_fill_tree(file *f, u32 start_hash, u32 start_minor_hash, u32 *next_hash)
{
	inode *dir = f->f_inode;
	ext4_fs_info *s = EXT4_SB(dir->sb);
	ext4_dx_hash_info hinfo = {};
	if (!(EXT4_I(dir)->i_flags & EXT4_INDEX_FL)) {
		// Without an index, one fetch covers the inline data or the single block, so next_hash is
		// set to ~0, the mark for nothing further.
		ext4_dir_hash_info(dir, s->def_hash_version, &hinfo);
		*next_hash = ~0u;
		if (ext4_has_inline_data(dir)) {
			int has_inline = 1;
			int count = ext4_inlinedir_to_tree(f, dir, &hinfo, start_hash,
							   start_minor_hash, &has_inline);
			// If the call cleared has_inline, the names are no longer in the inode and block 0 is
			// read instead.
			if (has_inline)
				return count;
		}
		return htree_dirblock_to_tree(f, dir, 0, &hinfo, start_hash, start_minor_hash);
	}
	ext4_dx_frame frames[EXT4_DX_MAX_FRAMES];
	ext4_dx_frame *frame;
	hinfo.hash = start_hash;
	hinfo.minor_hash = 0;
	int err = dx_probe(nullptr, 0, dir, &hinfo, frames, &frame);
	if (err)
		return err;
	ext4_dir_reader *r = reader_of(f);
	int count = 0;
	/*
	 * "." and ".." of the root block come first, with the pairs (0, 0) and (2, 0),
	 * under their own names whatever length the records give.
	 */
	const char *root = frames[0].bh->b_addr;
	if (!start_hash && !start_minor_hash) {
		auto *de = reinterpret_cast<const ext4_disk_dirent *>(root);
		err = ext4_dir_tree_insert(r, 0, 0, de, ".", 1);
		if (err)
			goto out;
		count++;
	}
	// A listing resumed at (2, 0) has passed "." already, so only ".." is added; from (0, 0) both
	// are.
	if (start_hash < 2 || (start_hash == 2 && !start_minor_hash)) {
		auto *de = reinterpret_cast<const ext4_disk_dirent *>(root + 12);
		err = ext4_dir_tree_insert(r, 2, 0, de, "..", 2);
		if (err)
			goto out;
		count++;
	}
	for (;;) {
		if (signal_fatal_pending(current)) {
			err = -ERESTARTSYS;
			goto out;
		}
		int n = htree_dirblock_to_tree(f, dir, le32_to_cpu(frame->at->block) & 0x0FFFFFFF,
					       &hinfo, start_hash, start_minor_hash);
		if (n < 0) {
			err = n;
			goto out;
		}
		count += n;
		u32 hashval = 0;
		int ret = ext4_htree_next_block(dir, 1, frame, frames, &hashval);
		if (ret < 0) {
			err = ret;
			goto out;
		}
		if (ret == 0) {
			*next_hash = ~0u;
			break;
		}
		*next_hash = hashval;
		// Stops only with something to show and at a hash boundary. An odd hashval says that the
		// next leaf continues the same hash, and its names must join this tree: 0x41 reads on,
		// 0x42 stops and becomes the next start.
		if (count && !(hashval & 1))
			break;
	}
	// From here err carries the number of names, which shares the exit with the error codes.
	err = count;
out:
	dx_release(frames);
	return err;
}

/* Emits a node and its chain; true when the caller's buffer filled (the refused name is kept). */
bool call_filldir(file *f, readdir_context *ctx, ext4_dir_name_node *node)
{
	inode *dir = f->f_inode;
	if (!node) {
		ext4_msg(dir->sb, KERN_ERR,
			 "%s:%d: inode #%llu: comm %s: called with null fname?!?", "call_filldir",
			 __LINE__, (unsigned long long)dir->ino, current->comm);
		return false;
	}
	ext4_dir_reader *r = reader_of(f);
	// Set before the names are emitted, so a refused name is found again from here. The whole
	// chain shares this one position; only leftover remembers the place within it.
	ctx->pos = hash2pos(f, node->hash, node->minor_hash);
	for (; node; node = node->next) {
		if (!dir_emit(ctx, node->name, node->name_len, node->inode,
			      ext4_dirent_listing_type(dir->sb, node->file_type))) {
			r->leftover = node;
			return true;
		}
	}
	return false;
}

/* The hash-ordered listing: 0, an error, or the bad-index result. */
int ext4_dx_readdir(file *f, readdir_context *ctx)
{
	inode *dir = f->f_inode;
	ext4_dir_reader *r = reader_of(f);
	int ret = 0;
	if (!r->initialised) {
		r->curr_hash = pos2maj_hash(f, ctx->pos);
		r->curr_minor_hash = pos2min_hash(f, ctx->pos);
		r->initialised = true;
	}
	if (ctx->pos == dir_eof(f))
		return 0;
	// A position other than the one saved at the end of the last call means a seek came between,
	// so the fetched names belong to another place.
	if (ctx->pos != r->last_pos) {
		free_tree(r);
		r->curr_hash = pos2maj_hash(f, ctx->pos);
		r->curr_minor_hash = pos2min_hash(f, ctx->pos);
	}
	// The last call stopped inside a chain whose head is still current_node. The rest of the chain
	// goes out first, then the walk moves on to the next node.
	if (r->leftover) {
		ext4_dir_name_node *left = r->leftover;
		r->leftover = nullptr;
		if (call_filldir(f, ctx, left))
			goto done;
		goto next_node;
	}
	if (!r->current_node)
		r->current_node = rb_first(&r->root);
	for (;;) {
		// Refills when the tree is used up or the directory has changed. The current pair already
		// names the next node to list, so the refill does not bring back names before it.
		if (!r->current_node || dir->version != r->cookie) {
			free_tree(r);
			r->cookie = dir->version;
			ret =
			    ext4_dir_fill_tree(f, r->curr_hash, r->curr_minor_hash, &r->next_hash);
			if (ret < 0)
				goto done;
			if (ret == 0) {
				ctx->pos = dir_eof(f);
				break;
			}
			// A positive count means names were stored, so the tree is not empty below; callers
			// expect 0 for success.
			ret = 0;
			r->current_node = rb_first(&r->root);
		}
		{
			ext4_dir_name_node *node = node_of(r->current_node);
			r->curr_hash = node->hash;
			r->curr_minor_hash = node->minor_hash;
			if (call_filldir(f, ctx, node))
				break;
		}
	next_node:
		// The pair is advanced before the next node is emitted, so that a refill at the top of the
		// loop starts with names not yet handed out.
		r->current_node = rb_next(r->current_node);
		if (r->current_node) {
			ext4_dir_name_node *node = node_of(r->current_node);
			r->curr_hash = node->hash;
			r->curr_minor_hash = node->minor_hash;
		} else {
			if (r->next_hash == ~0u) {
				ctx->pos = dir_eof(f);
				break;
			}
			// The tree is used up but a further leaf exists: current_node is null now, which makes
			// the loop fetch from this hash.
			r->curr_hash = r->next_hash;
			r->curr_minor_hash = 0;
		}
	}
done:
	// Saved so that the next call can tell a plain continuation from a seek.
	r->last_pos = ctx->pos;
	return ret;
}

/* The block-order listing with byte offsets as positions. */
int ext4_linear_readdir(file *f, readdir_context *ctx)
{
	inode *dir = f->f_inode;
	super_block *sb = dir->sb;
	ext4_dir_reader *r = reader_of(f);
	u32 size = ext4_block_size(sb);
	bool csum = ext4_has_metadata_csum(EXT4_SB(sb));
	u32 min1 = ext4_dirent_min_len(1, csum ? nullptr : dir);
	while (ctx->pos < dir->size) {
		if (signal_fatal_pending(current))
			return -ERESTARTSYS;
		u32 n = u32(u64(ctx->pos) >> sb->blocksize_bits);
		u32 offset = u32(ctx->pos & (size - 1));
		buffer_head *bh = ext4_read_block_buffer(nullptr, dir, n, 0);
		if (is_error_ptr(bh))
			return int(ptr_error(bh));
		// A hole in the directory: go on at the next block. With 4096-byte blocks, position 5000
		// is in block 1 and moves to 8192.
		if (!bh) {
			ctx->pos = (s64(n) + 1) << sb->blocksize_bits;
			continue;
		}
		// The flag on the buffer spares later calls the checksum; a block that fails it is
		// reported and passed over whole.
		if (!buffer_test(bh, BH_ext4_verified)) {
			if (!ext4_dirblock_csum_verify(dir, bh)) {
				__ext4_error_inode(dir, "ext4_readdir", __LINE__, bh->b_blocknr,
						   -EBADMSG,
						   "directory fails checksum at offset %llu",
						   (unsigned long long)ctx->pos);
				ctx->pos = (s64(n) + 1) << sb->blocksize_bits;
				brelse(bh);
				continue;
			}
			buffer_set(bh, BH_ext4_verified);
		}
		/* The directory changed since the last call: find the record at or after offset. */
		if (r->cookie != dir->version) {
			// Record boundaries may have moved, so they are walked from the block's start. With
			// records of 12, 12 and 24 bytes, offset 40 becomes 48.
			u32 at = 0;
			while (at <= size - min1 && at < offset) {
				auto *de =
				    reinterpret_cast<const ext4_disk_dirent *>(bh->b_addr + at);
				u32 rec = ext4_dirent_len_decode(le16_to_cpu(de->rec_len), size);
				// A length below the minimum cannot be a real record, and a length of 0 would keep
				// this loop from ending.
				if (rec < min1)
					break;
				at += rec;
			}
			offset = at;
			ctx->pos = (s64(n) << sb->blocksize_bits) + at;
			r->cookie = dir->version;
		}
		if (offset && offset < size && offset > size - (csum ? 12 : min1)) {
			__ext4_error_inode(dir, "ext4_readdir", __LINE__, bh->b_blocknr, -EUCLEAN,
					   "bad entry in directory: %s - offset=%u, size=%lu",
					   "directory entry too close to block end", offset,
					   (unsigned long)size);
			ctx->pos = (s64(n) + 1) << sb->blocksize_bits;
			brelse(bh);
			continue;
		}
		while (ctx->pos < dir->size && offset < size) {
			auto *de = reinterpret_cast<ext4_disk_dirent *>(bh->b_addr + offset);
			if (__ext4_verify_dirent("ext4_readdir", __LINE__, dir, f, de, bh,
						 bh->b_addr, size, offset)) {
				ctx->pos = (s64(n) + 1) << sb->blocksize_bits;
				break;
			}
			u32 rec = ext4_dirent_len_decode(le16_to_cpu(de->rec_len), size);
			// When the caller's buffer is full, the position still points at the refused record,
			// so the next call begins with it.
			if (de->inode.raw &&
			    !dir_emit(ctx, de->name, de->name_len, le32_to_cpu(de->inode),
				      ext4_dirent_listing_type(sb, de->file_type))) {
				brelse(bh);
				return 0;
			}
			offset += rec;
			ctx->pos += rec;
		}
		brelse(bh);
		/* The tail of a checksummed block is passed over as a record. */
		if ((ctx->pos & (size - 1)) && ctx->pos < dir->size)
			ctx->pos =
			    s64(((u64(ctx->pos) >> sb->blocksize_bits) + 1) << sb->blocksize_bits);
	}
	return 0;
}

const file_ops ext4_dir_operations_table = {
    .seek = ext4_dir_seek,
    .read = generic_read_dir,
    .iterate_directory = ext4_readdir,
    .ioctl = reinterpret_cast<file_op_slot>(ext4_file_ioctl),
    .open = ext4_dir_file_open,
    .release = ext4_dir_file_release,
    .sync = ext4_sync_file,
    .set_lease = generic_setlease,
};

} // namespace

extern "C" {

// A one-block directory counts as hashed even without an index, so positions handed out before it
// gains one are already hash positions.
bool ext4_dir_is_hashed(inode *dir)
{
	ext4_fs_info *s = EXT4_SB(dir->sb);
	if (!ext4_has_compat(s, EXT4_COMPAT_DIR_INDEX))
		return false;
	return (EXT4_I(dir)->i_flags & EXT4_INDEX_FL) ||
	       (u64(dir->size) >> dir->sb->blocksize_bits) == 1 || ext4_has_inline_data(dir);
}

int ext4_dir_tree_insert(ext4_dir_reader *r, u32 hash, u32 minor_hash, const ext4_disk_dirent *de,
			 const char *name, u32 name_len)
{
	// Zeroed memory with one spare byte leaves the name null-terminated and next empty.
	auto *node = static_cast<ext4_dir_name_node *>(
	    kzalloc(sizeof(ext4_dir_name_node) + name_len + 1, GFP_KERNEL));
	if (!node)
		return -ENOMEM;
	node->hash = hash;
	node->minor_hash = minor_hash;
	node->inode = le32_to_cpu(de->inode);
	node->name_len = u8(name_len);
	node->file_type = de->file_type;
	memcpy(node->name, name, name_len);
	rbtree_node **link = &r->root.node, *parent = nullptr;
	while (*link) {
		parent = *link;
		ext4_dir_name_node *at = node_of(parent);
		if (hash == at->hash && minor_hash == at->minor_hash) {
			// Names with an equal pair hang on the node in the tree, right behind it: adding A, B,
			// C gives the chain A, C, B.
			node->next = at->next;
			at->next = node;
			return 0;
		}
		if (hash < at->hash || (hash == at->hash && minor_hash < at->minor_hash))
			link = &parent->left;
		else
			link = &parent->right;
	}
	rb_link_node(&node->link, parent, link);
	rb_insert_color(&node->link, &r->root);
	return 0;
}

void ext4_dir_reader_free(ext4_dir_reader *r)
{
	if (!r)
		return;
	free_tree(r);
	kfree(r);
}

// The record belongs to the open file until release. Being zeroed, it starts with an empty tree
// and takes its hash pair from the position at the first hashed listing.
int ext4_dir_file_open(inode *, file *f)
{
	auto *r = static_cast<ext4_dir_reader *>(kzalloc(sizeof(ext4_dir_reader), GFP_KERNEL));
	if (!r)
		return -ENOMEM;
	f->private_data = r;
	return 0;
}

int ext4_dir_file_release(inode *, file *f)
{
	ext4_dir_reader_free(reader_of(f));
	f->private_data = nullptr;
	return 0;
}

int ext4_readdir(file *f, readdir_context *ctx)
{
	inode *dir = f->f_inode;
	ext4_fs_info *s = EXT4_SB(dir->sb);
	if (EXT4_I(dir)->i_flags & EXT4_ENCRYPT_FL)
		return -EOPNOTSUPP;
	if (ext4_dir_is_hashed(dir)) {
		int err = ext4_dx_readdir(f, ctx);
		// Only the bad-index result falls through to the listings below; other results, errors
		// included, are final.
		if (err != EXT4_BAD_INDEX)
			return err;
		/* A broken index: list the blocks in order from now on. */
		if (!ext4_has_metadata_csum(s))
			EXT4_I(dir)->i_flags &= ~EXT4_INDEX_FL;
	}
	if (ext4_has_inline_data(dir)) {
		int has_inline = 1;
		int err = ext4_read_inline_dir(f, ctx, &has_inline);
		if (has_inline)
			return err;
	}
	return ext4_linear_readdir(f, ctx);
}

s64 ext4_dir_seek(file *f, s64 offset, int whence)
{
	inode *dir = f->f_inode;
	s64 ret;
	// In a hashed directory the end is the end-of-listing cookie, not the byte size, since
	// positions are hashes.
	if (ext4_dir_is_hashed(dir))
		ret = generic_file_llseek_size(f, offset, whence, dir_eof(f), dir_eof(f));
	else
		ret = generic_file_llseek_size(f, offset, whence, dir->sb->maxbytes,
					       inode_size_read(dir));
	// A cookie that differs from the version makes the next listing distrust its saved state: the
	// hashed one refills its tree, the linear one looks for a record boundary again.
	if (ext4_dir_reader *r = reader_of(f))
		r->cookie = dir->version - 1;
	return ret;
}

} // extern "C"

// Gives the table a name outside the unnamed namespace that holds the original.
const file_ops ext4_dir_operations = ext4_dir_operations_table;
