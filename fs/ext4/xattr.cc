/*
 * ext4 extended attributes: the in-inode area and the attribute block
 * with their checks, hashes and block checksum, values kept in attribute
 * inodes, get and list, and the "user.", "trusted." and "gnu." handlers.
 * Setting writes the in-inode area or the attribute block, which identical
 * lists share, and large values into attribute inodes shared by content.
 */
#include "ext4.h"
#include "ext4_inline.h"

#include <norva/bug.h>
#include <norva/capability.h>
#include <norva/crc32c.h>
#include <norva/dcache.h>
#include <norva/fs_attr.h>
#include <norva/simple_xattr.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/libfs.h>
#include <norva/mbcache.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/workqueue.h>
#include <norva/xattr.h>

namespace
{

constinit bool signed_hash_warned = false;

u32 rotl(u32 x, unsigned s)
{
	return (x << s) | (x >> (32 - s));
}

/* The in-inode area of a raw inode: header, first entry and end; false when it has none. */
bool ibody_area(inode *i, const ext4_disk_inode *raw, const char **header,
		const ext4_disk_xattr_entry **first, const char **end)
{
	ext4_fs_info *s = EXT4_SB(i->sb);
	u32 extra = EXT4_I(i)->i_extra_isize;
	if (s->inode_size <= EXT4_GOOD_OLD_INODE_SIZE || !extra ||
	    s->inode_size < EXT4_GOOD_OLD_INODE_SIZE + extra + 8)
		return false;
	*header = reinterpret_cast<const char *>(raw) + EXT4_GOOD_OLD_INODE_SIZE + extra;
	*first = reinterpret_cast<const ext4_disk_xattr_entry *>(*header + 4);
	*end = reinterpret_cast<const char *>(raw) + s->inode_size;
	return true;
}

/*
 * The in-inode area of an inode whose state says it holds attributes, checked again before each
 * use (the inode's buffer may have changed since the inode was read): at least the header and one
 * terminator, the magic, then the entries.
 */
int ibody_checked_area(inode *i, const char *function, unsigned line, const ext4_disk_inode *raw,
		       const ext4_disk_xattr_entry **first, const char **end)
{
	const char *header;
	const char *reason = nullptr;
	if (!ibody_area(i, raw, &header, first, end))
		reason = "in-inode xattr block too small";
	else if (le32_to_cpu(*reinterpret_cast<const le32 *>(header)) != EXT4_XATTR_MAGIC)
		reason = "bad magic number in in-inode xattr";
	if (reason) {
		__ext4_error_inode(i, function, line, 0, -EUCLEAN, "corrupted in-inode xattr: %s",
				   reason);
		return -EUCLEAN;
	}
	return __ext4_xattr_check_entries(i, function, line, 0, *first,
					  reinterpret_cast<const char *>(*first), *end);
}

/* Finds (index, name) from first: 0 with *found, -ENODATA (stopped there), or -EUCLEAN. */
int xattr_find_entry(inode *i, const ext4_disk_xattr_entry *first, const char *end, int index,
		     const char *name, bool sorted, const ext4_disk_xattr_entry **found)
{
	if (!name)
		return -EINVAL;
	u32 name_len = u32(strlen(name));
	const ext4_disk_xattr_entry *e = first;
	for (; !ext4_xattr_is_last(e); e = ext4_xattr_next(e)) {
		if (reinterpret_cast<const char *>(ext4_xattr_next(e)) >= end) {
			ext4_error_inode(i, 0, "corrupted xattr entries");
			return -EUCLEAN;
		}
		int cmp = index - e->e_name_index;
		if (!cmp)
			cmp = int(name_len) - int(e->e_name_len);
		if (!cmp)
			cmp = memcmp(name, e->e_name, name_len);
		if (!cmp) {
			*found = e;
			return 0;
		}
		if (sorted && cmp < 0)
			break;
	}
	*found = e;
	return -ENODATA;
}

/* Reads an attribute inode's value; the inode is checked as the owner's. */
int ext4_xattr_inode_iget(inode *parent, u32 ino, u32 expected_hash, inode **out)
{
	super_block *sb = parent->sb;
	if (ino == parent->ino) {
		ext4_error(sb, "Parent and EA inode have the same ino %lu", (unsigned long)ino);
		return -EUCLEAN;
	}
	inode *ea = __ext4_iget(sb, ino, EXT4_IGET_EA_INODE, "ext4_xattr_inode_iget", __LINE__);
	if (is_error_ptr(ea)) {
		int err = int(ptr_error(ea));
		ext4_error(sb, "error while reading EA inode %lu err=%d", (unsigned long)ino, err);
		return err;
	}
	ext4_iloc iloc = {};
	int err = __ext4_get_inode_loc(sb, ino, nullptr, &iloc, nullptr);
	if (err) {
		iput(ea);
		return err;
	}
	auto *raw = reinterpret_cast<const ext4_disk_inode *>(iloc.bh->b_addr + iloc.offset);
	u32 stored_hash = le32_to_cpu(raw->atime);
	u64 refs = (u64(le32_to_cpu(raw->ctime)) << 32) | le32_to_cpu(raw->version_lo);
	bool one_parent = expected_hash != stored_hash && le32_to_cpu(raw->mtime) == parent->ino &&
			  le32_to_cpu(raw->generation) == parent->generation;
	brelse(iloc.bh);
	if (one_parent) {
		EXT4_I(ea)->i_state_flags |= EXT4_STATE_ONE_PARENT_EA;
		refs = 1;
	}
	if (ea->nlink != 1 || !refs) {
		ext4_error(sb, "EA inode %lu has unexpected i_nlink=%u ref_count=%llu",
			   (unsigned long)ino, unsigned(ea->nlink), (unsigned long long)refs);
		iput(ea);
		return -EUCLEAN;
	}
	*out = ea;
	return 0;
}

/* Reads the first len bytes of an attribute inode's value (a hole is corruption). */
int ea_inode_read(inode *ea, void *buffer, u32 len)
{
	u32 bsize = ext4_block_size(ea->sb);
	for (u32 b = 0, done = 0; done < len; b++) {
		buffer_head *bh = ext4_read_block_buffer(nullptr, ea, b, 0);
		if (is_error_ptr(bh))
			return int(ptr_error(bh));
		if (!bh)
			return -EUCLEAN;
		u32 n = min<u32>(bsize, len - done);
		memcpy(static_cast<char *>(buffer) + done, bh->b_addr, n);
		brelse(bh);
		done += n;
	}
	return 0;
}

void ea_inode_put(inode *ea);

int ext4_xattr_inode_get(inode *parent, const ext4_disk_xattr_entry *e, void *buffer, size_t size)
{
	inode *ea;
	u32 value_size = le32_to_cpu(e->e_value_size);
	int err = ext4_xattr_inode_iget(parent, le32_to_cpu(e->e_value_inum),
					le32_to_cpu(e->e_hash), &ea);
	if (err)
		return err;
	ext4_fs_info *s = EXT4_SB(parent->sb);
	u32 stored_hash = 0;
	if (u64(ea->size) != value_size) {
		ext4_warning_inode(ea, "ea_inode file size=%llu entry size=%zu",
				   (unsigned long long)ea->size, size_t(value_size));
		err = -EUCLEAN;
		goto out;
	}
	err = ea_inode_read(ea, buffer, value_size);
	if (err)
		goto out;
	if (!(EXT4_I(ea)->i_state_flags & EXT4_STATE_ONE_PARENT_EA)) {
		ext4_iloc iloc = {};
		err = __ext4_get_inode_loc(ea->sb, ea->ino, nullptr, &iloc, nullptr);
		if (err)
			goto out;
		stored_hash = le32_to_cpu(
		    reinterpret_cast<const ext4_disk_inode *>(iloc.bh->b_addr + iloc.offset)
			->atime);
		brelse(iloc.bh);
		u32 hash = crc32c(s->csum_seed, buffer, value_size);
		bool ok = hash == stored_hash;
		if (ok) {
			le32 word = cpu_to_le32(hash);
			u32 eh = le32_to_cpu(e->e_hash);
			if (ext4_xattr_entry_hash(e->e_name, e->e_name_len, &word, 1, false) !=
			    eh) {
				ok = ext4_xattr_entry_hash(e->e_name, e->e_name_len, &word, 1,
							   true) == eh;
				if (ok && !signed_hash_warned) {
					signed_hash_warned = true;
					pr_warn("ext4: filesystem with signed xattr name hash");
				}
			}
		}
		if (!ok) {
			ext4_warning_inode(ea, "EA inode hash validation failed");
			err = -EUCLEAN;
		} else if (s->ea_inode_cache) {
			(void)mb_cache_entry_add(s->ea_inode_cache, GFP_NOFS, hash, ea->ino, true);
		}
	}
out:
	ea_inode_put(ea);
	return err;
}

/* The size and copy rules of a found entry whose inline value lies in [base, end). */
int entry_value_get(inode *i, const ext4_disk_xattr_entry *e, const char *base, const char *end,
		    void *buffer, size_t size)
{
	u32 value_size = le32_to_cpu(e->e_value_size);
	if (value_size > EXT4_XATTR_SIZE_MAX)
		return -ERANGE;
	if (!buffer)
		return int(value_size);
	if (size < value_size)
		return -ERANGE;
	if (e->e_value_inum.raw) {
		int err = ext4_xattr_inode_get(i, e, buffer, size);
		return err ? err : int(value_size);
	}
	const char *value = base + le16_to_cpu(e->e_value_offs);
	if (value + value_size > end)
		return -ERANGE;
	memcpy(buffer, value, value_size);
	return int(value_size);
}

int ext4_xattr_ibody_get(inode *i, int index, const char *name, void *buffer, size_t size)
{
	if (!(EXT4_I(i)->i_state_flags & EXT4_STATE_XATTR))
		return -ENODATA;
	ext4_iloc iloc = {};
	int err = __ext4_get_inode_loc(i->sb, i->ino, nullptr, &iloc, nullptr);
	if (err)
		return err;
	auto *raw = reinterpret_cast<const ext4_disk_inode *>(iloc.bh->b_addr + iloc.offset);
	const char *end;
	const ext4_disk_xattr_entry *first, *e;
	err = ibody_checked_area(i, "ext4_xattr_ibody_get", __LINE__, raw, &first, &end);
	if (err) {
		brelse(iloc.bh);
		return err;
	}
	err = xattr_find_entry(i, first, end, index, name, false, &e);
	if (!err)
		err =
		    entry_value_get(i, e, reinterpret_cast<const char *>(first), end, buffer, size);
	brelse(iloc.bh);
	return err;
}

/* Reads and checks the attribute block: the buffer or an error. */
buffer_head *ext4_xattr_get_block(inode *i)
{
	ext4_incore_inode *ei = EXT4_I(i);
	ext4_fs_info *s = EXT4_SB(i->sb);
	u32 size = ext4_block_size(i->sb);
	buffer_head *bh = __bread(i->sb->bdev, ei->i_file_acl, size);
	if (!bh)
		return error_ptr<buffer_head>(-EIO);
	if (buffer_test(bh, BH_ext4_verified))
		return bh;
	auto *h = reinterpret_cast<const ext4_disk_xattr_header *>(bh->b_addr);
	const char *reason = nullptr;
	int err = -EUCLEAN;
	if (le32_to_cpu(h->h_magic) != EXT4_XATTR_MAGIC || le32_to_cpu(h->h_blocks) != 1) {
		reason = "invalid header";
	} else if (ext4_has_metadata_csum(s)) {
		buffer_lock(bh);
		u32 c = ext4_xattr_block_csum(s, ei->i_file_acl, bh->b_addr, size);
		unlock_buffer(bh);
		if (c != le32_to_cpu(h->h_checksum)) {
			reason = "invalid checksum";
			err = -EBADMSG;
		}
	}
	if (reason) {
		__ext4_error_inode(i, "ext4_xattr_block_get", __LINE__, ei->i_file_acl, err,
				   "corrupted xattr block %llu: %s",
				   (unsigned long long)ei->i_file_acl, reason);
		brelse(bh);
		return error_ptr<buffer_head>(err);
	}
	err = __ext4_xattr_check_entries(i, "ext4_xattr_block_get", __LINE__, ei->i_file_acl,
					 reinterpret_cast<const ext4_disk_xattr_entry *>(h + 1),
					 bh->b_addr, bh->b_addr + size);
	if (err) {
		brelse(bh);
		return error_ptr<buffer_head>(err);
	}
	buffer_set(bh, BH_ext4_verified);
	if (s->ea_block_cache && h->h_hash.raw)
		(void)mb_cache_entry_add(s->ea_block_cache, GFP_NOFS, le32_to_cpu(h->h_hash),
					 ei->i_file_acl, le32_to_cpu(h->h_refcount) < 1024);
	return bh;
}

/* A search over one attribute area: value offsets count from base; here is the entry found,
 * or the place a new one would go. */
struct ext4_xattr_search {
	char *base;
	ext4_disk_xattr_entry *first;
	char *end;
	ext4_disk_xattr_entry *here;
	int not_found; /* 0 found, -ENODATA not */
};

/* One attribute change: no value removes the name; in_inode puts the value into an
 * attribute inode (value_ea: the one already holding it, which the entry then names). */
struct ext4_xattr_info {
	int name_index;
	const char *name;
	const void *value;
	size_t value_len;
	bool in_inode;
	inode *value_ea;
};

/* The search over the inode's attribute block, with the block's buffer (none: no block). */
struct ext4_xattr_block_search {
	ext4_xattr_search s;
	buffer_head *bh;
};

/* Looks the name up in the attribute block (read and checked); 0 or the read's error. The
 * caller releases bs->bh. */
int ext4_xattr_block_find(inode *i, int index, const char *name, ext4_xattr_block_search *bs)
{
	*bs = {};
	bs->s.not_found = -ENODATA;
	if (!EXT4_I(i)->i_file_acl)
		return 0;
	buffer_head *bh = ext4_xattr_get_block(i);
	if (is_error_ptr(bh))
		return int(ptr_error(bh));
	bs->bh = bh;
	bs->s.base = bh->b_addr;
	bs->s.first = reinterpret_cast<ext4_disk_xattr_entry *>(bh->b_addr + 32);
	bs->s.end = bh->b_addr + ext4_block_size(i->sb);
	const ext4_disk_xattr_entry *here;
	int err = xattr_find_entry(i, bs->s.first, bs->s.end, index, name, true, &here);
	if (err && err != -ENODATA) {
		brelse(bh);
		bs->bh = nullptr;
		return err;
	}
	bs->s.here = const_cast<ext4_disk_xattr_entry *>(here);
	bs->s.not_found = err;
	return 0;
}

int ext4_xattr_block_get(inode *i, int index, const char *name, void *buffer, size_t size)
{
	ext4_xattr_block_search bs;
	TRY(ext4_xattr_block_find(i, index, name, &bs));
	int err = bs.s.not_found;
	if (!err)
		err = entry_value_get(i, bs.s.here, bs.s.base, bs.s.end, buffer, size);
	if (bs.bh)
		brelse(bs.bh);
	return err;
}

/* The handler serving a name index for listing, or null. */
const xattr_prefix_handler *handler_of(int index);

/* Appends the listed names of an area; the bytes used so far come in and go out as *used. */
int list_entries(dentry *d, const ext4_disk_xattr_entry *e, char *buffer, size_t size, size_t *used)
{
	for (; !ext4_xattr_is_last(e); e = ext4_xattr_next(e)) {
		const xattr_prefix_handler *h = handler_of(e->e_name_index);
		if (!h || (h->list && !h->list(d)))
			continue;
		const char *prefix = h->prefix ? h->prefix : h->name;
		size_t plen = strlen(prefix);
		size_t n = plen + e->e_name_len + 1;
		if (buffer) {
			if (*used + n > size)
				return -ERANGE;
			memcpy(buffer + *used, prefix, plen);
			memcpy(buffer + *used + plen, e->e_name, e->e_name_len);
			buffer[*used + n - 1] = '\0';
		}
		*used += n;
	}
	return 0;
}

bool list_user(dentry *d)
{
	return EXT4_SB(d->sb)->mount_opt & EXT4_OPT_XATTR_USER;
}

bool list_trusted(dentry *)
{
	return capable(CAP_SYS_ADMIN);
}

int get_user(const xattr_prefix_handler *h, dentry *, inode *i, const char *suffix, void *buffer,
	     size_t size)
{
	if (!(EXT4_SB(i->sb)->mount_opt & EXT4_OPT_XATTR_USER))
		return -EOPNOTSUPP;
	int index = !strcmp(h->prefix, "gnu.") ? EXT4_XATTR_INDEX_HURD : EXT4_XATTR_INDEX_USER;
	return ext4_xattr_get(i, index, suffix, buffer, size);
}

int get_trusted(const xattr_prefix_handler *, dentry *, inode *i, const char *suffix, void *buffer,
		size_t size)
{
	return ext4_xattr_get(i, EXT4_XATTR_INDEX_TRUSTED, suffix, buffer, size);
}

/* The 64-bit reference count of an attribute inode in its slot. */
u64 slot_refs(const ext4_disk_inode *raw)
{
	return (u64(le32_to_cpu(raw->ctime)) << 32) | le32_to_cpu(raw->version_lo);
}

/*
 * Gives up a reference to an attribute inode taken by a look-up. The last
 * one waits for the volume's release work: dropping it may evict and free
 * the inode, which needs a handle of its own, outside the caller's handle
 * and attribute lock.
 */
void ea_inode_put(inode *ea)
{
	if (!ea)
		return;
	if (!(EXT4_I(ea)->i_flags & EXT4_EA_INODE_FL))
		pr_warn_once("ext4: releasing inode %llu as an attribute inode",
			     (unsigned long long)ea->ino);
	if (atomic_read(&ea->refcount) > 1) {
		iput(ea);
		return;
	}
	ext4_fs_info *s = EXT4_SB(ea->sb);
	spin_lock(&s->ea_release_lock);
	EXT4_I(ea)->i_ea_release_next = s->ea_release_list;
	s->ea_release_list = ea;
	spin_unlock(&s->ea_release_lock);
	(void)queue_delayed_work(system_dfl_wq, &s->ea_release_work, 1);
}

void ea_release_work_fn(work_item *w)
{
	auto *dw = record_of(w, delayed_work_item, work);
	ext4_fs_info *s = record_of(dw, ext4_fs_info, ea_release_work);
	spin_lock(&s->ea_release_lock);
	inode *list = s->ea_release_list;
	s->ea_release_list = nullptr;
	spin_unlock(&s->ea_release_lock);
	while (list) {
		inode *next = EXT4_I(list)->i_ea_release_next;
		iput(list);
		list = next;
	}
}

/* The space charge of a value kept in an attribute inode: whole clusters, in 512-byte units. */
u64 value_charge(inode *parent, u32 len)
{
	ext4_fs_info *s = EXT4_SB(parent->sb);
	u64 cluster = u64(ext4_block_size(parent->sb)) * s->cluster_ratio;
	return ((u64(len) + cluster - 1) / cluster * cluster) >> 9;
}

/*
 * Changes an attribute inode's reference count by delta (+1 or -1). The
 * first reference gives it its link and takes it off the orphan list; the
 * last one going takes the link and puts it there, so that it is freed at
 * its eviction, or after a crash by orphan processing.
 */
int ext4_xattr_inode_update_ref(jbd2_journal_handle *h, inode *ea, int delta)
{
	down_write(&ea->i_rwsem);
	ext4_iloc iloc = {};
	int err = ext4_reserve_inode_write(h, ea, &iloc);
	if (err) {
		up_write(&ea->i_rwsem);
		return err;
	}
	auto *raw = reinterpret_cast<ext4_disk_inode *>(iloc.bh->b_addr + iloc.offset);
	u64 refs = slot_refs(raw);
	if ((!refs && delta < 0) || (refs == ~0ull && delta > 0)) {
		ext4_error_inode(ea, 0,
				 "EA inode %llu ref wraparound: ref_count=%lld ref_change=%d",
				 (unsigned long long)ea->ino, (long long)refs, delta);
		brelse(iloc.bh);
		up_write(&ea->i_rwsem);
		return -EUCLEAN;
	}
	refs += u64(s64(delta));
	raw->version_lo = cpu_to_le32(u32(refs));
	ea->ctime_sec = s64(refs >> 32);
	ea->ctime_nsec = 0;
	bool linked = delta > 0 && refs == 1, unlinked = delta < 0 && !refs;
	if (linked) {
		if (ea->nlink)
			pr_warn_once("EA inode %llu i_nlink=%u", (unsigned long long)ea->ino,
				     unsigned(ea->nlink));
		set_nlink(ea, 1);
	} else if (unlinked) {
		if (ea->nlink != 1)
			pr_warn_once("EA inode %llu i_nlink=%u", (unsigned long long)ea->ino,
				     unsigned(ea->nlink));
		clear_nlink(ea);
	}
	err = ext4_do_update_inode(h, ea, &iloc);
	if (err)
		ext4_warning_inode(ea, "ext4_do_update_inode() failed ret=%d", err);
	else if (linked)
		err = ext4_orphan_del(h, ea);
	else if (unlinked)
		err = ext4_orphan_add(h, ea);
	up_write(&ea->i_rwsem);
	return err;
}

/* A failed set gives back the reference it took on ea and the owner's charge for its value. */
void ea_undo_new_reference(jbd2_journal_handle *h, inode *i, inode *ea, u32 len)
{
	int ref_err = ext4_xattr_inode_update_ref(h, ea, -1);
	if (ref_err)
		ext4_warning_inode(ea, "dec ref error=%d", ref_err);
	else
		i->blocks -= min(i->blocks, value_charge(i, len));
}

/* Drops the reference an entry holds on attribute inode inum; refunds the owner's charge. */
int ea_drop_entry(jbd2_journal_handle *h, inode *parent, u32 inum, u32 entry_hash, u32 size,
		  bool refund)
{
	inode *ea;
	int err = ext4_xattr_inode_iget(parent, inum, entry_hash, &ea);
	if (err)
		return err;
	err = ext4_xattr_inode_update_ref(h, ea, -1);
	if (err)
		ext4_warning_inode(ea, "ea_inode dec ref err=%d", err);
	else if (refund && !(EXT4_I(ea)->i_state_flags & EXT4_STATE_ONE_PARENT_EA))
		parent->blocks -= min(parent->blocks, value_charge(parent, size));
	ea_inode_put(ea);
	return err;
}

/* Raises (delta 1) or drops (-1) the references of the attribute inodes an area names, but skip. */
int ea_change_refs(jbd2_journal_handle *h, inode *parent, const ext4_disk_xattr_entry *e,
		   const char *end, u32 skip, int delta)
{
	int err = 0;
	for (; reinterpret_cast<const char *>(e) + 4 <= end && !ext4_xattr_is_last(e);
	     e = ext4_xattr_next(e)) {
		u32 inum = le32_to_cpu(e->e_value_inum);
		if (!inum || inum == skip)
			continue;
		inode *ea;
		int r = ext4_xattr_inode_iget(parent, inum, le32_to_cpu(e->e_hash), &ea);
		if (!r) {
			r = ext4_xattr_inode_update_ref(h, ea, delta);
			ea_inode_put(ea);
		}
		if (r) {
			ext4_warning_inode(
			    parent, delta > 0 ? "inc ref error %d" : "ea_inode dec ref err=%d", r);
			if (!err)
				err = r;
			if (delta > 0)
				break;
		}
	}
	return err;
}

void set_block_csum(ext4_fs_info *s, u64 block, char *data, u32 bsize);

/*
 * Drops the references of every attribute inode the area from e names (in bh, under write
 * access: the inode's slot or the block), each entry cleared in the same transaction; unless
 * skip_refunds the owner's charge for each goes too. The handle is topped up for each one and
 * restarted when its transaction cannot grow, the changes so far logged first (a block's
 * checksum recomputed).
 */
void ext4_xattr_inode_dec_ref_all(jbd2_journal_handle *h, inode *parent, buffer_head *bh,
				  ext4_disk_xattr_entry *e, bool block, int extra_credits,
				  bool skip_refunds)
{
	super_block *sb = parent->sb;
	ext4_fs_info *s = EXT4_SB(sb);
	const int revokes = int(s->cluster_ratio);
	const char *end = bh->b_addr + ext4_block_size(sb);
	if (!block) {
		/* The inode area ends with the parent's slot. */
		ext4_iloc iloc = {};
		int err = ext4_get_inode_loc(parent, &iloc);
		if (err) {
			ext4_error_inode(parent, 0, "parent inode loc (error %d)", err);
			return;
		}
		end = iloc.bh->b_addr + iloc.offset + s->inode_size;
		brelse(iloc.bh);
	}
	bool dirty = false, cleared = false;
	auto log_changes = [&]() {
		if (!dirty)
			return;
		if (block)
			set_block_csum(s, bh->b_blocknr, bh->b_addr, ext4_block_size(sb));
		int err = ext4_handle_dirty_metadata(h, nullptr, bh);
		if (err)
			ext4_warning(sb, "Handle metadata (error %d)", err);
		dirty = false;
	};
	for (; reinterpret_cast<const char *>(e) + 4 <= end && !ext4_xattr_is_last(e);
	     e = ext4_xattr_next(e)) {
		u32 inum = le32_to_cpu(e->e_value_inum);
		if (!inum)
			continue;
		inode *ea;
		if (ext4_xattr_inode_iget(parent, inum, le32_to_cpu(e->e_hash), &ea))
			continue;
		int credits = 2 + extra_credits;
		int err = ext4_journal_ensure_credits_at(h, credits, credits, revokes);
		if (err == 1) {
			log_changes();
			err = jbd2_handle_restart(h, credits, revokes, GFP_NOFS);
			if (!err) {
				int w = ext4_journal_get_write_access(h, sb, bh, EXT4_TRIGGER_NONE);
				if (w) {
					ext4_warning_inode(parent, "Re-get write access err=%d", w);
					ea_inode_put(ea);
					continue;
				}
			}
		}
		if (err) {
			ext4_warning_inode(parent, "Ensure credits err=%d", err);
			ea_inode_put(ea);
			continue;
		}
		err = ext4_xattr_inode_update_ref(h, ea, -1);
		if (err) {
			ext4_warning_inode(parent, "ea_inode dec ref err=%d", err);
		} else {
			if (!skip_refunds &&
			    !(EXT4_I(ea)->i_state_flags & EXT4_STATE_ONE_PARENT_EA))
				parent->blocks -=
				    min(parent->blocks,
					value_charge(parent, le32_to_cpu(e->e_value_size)));
			e->e_value_inum = cpu_to_le32(0);
			e->e_value_size = cpu_to_le32(0);
			dirty = cleared = true;
		}
		ea_inode_put(ea);
	}
	/* The area's entries were cleared in this transaction (a block is being freed: its
	 * checksum is not recomputed). */
	if (cleared) {
		int err = ext4_handle_dirty_metadata(h, nullptr, bh);
		if (err)
			ext4_warning_inode(parent, "handle dirty metadata err=%d", err);
	}
}

/* Writes a new attribute inode's value into its blocks, journalled like metadata. */
int ext4_xattr_inode_write(jbd2_journal_handle *h, inode *ea, const void *value, u32 len)
{
	u32 bsize = ext4_block_size(ea->sb);
	for (u32 b = 0, done = 0; done < len; b++) {
		buffer_head *bh = ext4_getblk(h, ea, b, EXT4_GET_BLOCKS_CREATE);
		if (is_error_ptr(bh))
			return int(ptr_error(bh));
		if (!bh) {
			ext4_error_inode(ea, 0, "ext4_getblk() return bh = NULL");
			return -EUCLEAN;
		}
		buffer_lock(bh);
		int err = ext4_journal_get_create_access(h, ea->sb, bh, EXT4_TRIGGER_NONE);
		if (err) {
			unlock_buffer(bh);
			brelse(bh);
			return err;
		}
		u32 n = min(bsize, len - done);
		memcpy(bh->b_addr, static_cast<const char *>(value) + done, n);
		memset(bh->b_addr + n, 0, bsize - n);
		buffer_set(bh, BH_uptodate);
		unlock_buffer(bh);
		err = ext4_handle_dirty_metadata(h, ea, bh);
		brelse(bh);
		if (err)
			return err;
		done += n;
	}
	ea->size = len;
	EXT4_I(ea)->i_disksize = len;
	return ext4_mark_inode_dirty(h, ea);
}

/* A cached attribute inode holding exactly value (with hash), with a reference; or null. */
inode *ext4_xattr_inode_cache_find(inode *parent, const void *value, u32 len, u32 hash)
{
	mb_cache *cache = EXT4_SB(parent->sb)->ea_inode_cache;
	if (!cache)
		return nullptr;
	char *copy = static_cast<char *>(kmalloc(len, GFP_NOFS));
	if (!copy)
		return nullptr;
	inode *found = nullptr;
	for (mb_cache_entry *ce = mb_cache_entry_first(cache, hash); ce && !found;
	     ce = mb_cache_entry_next(cache, ce)) {
		/* Read as is: a candidate whose last reference went a moment ago (its
		 * release still queued) has no link yet and is taken back by the
		 * reference raise below. */
		inode *ea = __ext4_iget(parent->sb, u32(ce->value), EXT4_IGET_EA_INODE,
					"ext4_xattr_inode_cache_find", __LINE__);
		if (is_error_ptr(ea))
			continue;
		ext4_iloc iloc = {};
		bool same = u64(ea->size) == len && !ea_inode_read(ea, copy, len) &&
			    !__ext4_get_inode_loc(ea->sb, ea->ino, nullptr, &iloc, nullptr);
		if (same) {
			auto *raw = reinterpret_cast<const ext4_disk_inode *>(iloc.bh->b_addr +
									      iloc.offset);
			same = le32_to_cpu(raw->atime) == hash &&
			       crc32c(EXT4_SB(parent->sb)->csum_seed, copy, len) == hash &&
			       !memcmp(copy, value, len);
		}
		if (iloc.bh)
			brelse(iloc.bh);
		if (same) {
			mb_cache_entry_mark_referenced(cache, ce);
			found = ea;
			mb_cache_entry_drop(cache, ce);
			break;
		}
		ea_inode_put(ea);
	}
	kfree(copy);
	return found;
}

/*
 * The attribute inode for value, with one reference more for the entry
 * about to name it and its clusters charged to the parent: an existing one
 * holding the same bytes, or a new one.
 */
int ext4_xattr_inode_lookup_create(jbd2_journal_handle *h, inode *parent, const void *value,
				   u32 len, inode **out)
{
	super_block *sb = parent->sb;
	ext4_fs_info *s = EXT4_SB(sb);
	u32 hash = crc32c(s->csum_seed, value, len);
	inode *ea = ext4_xattr_inode_cache_find(parent, value, len, hash);
	if (ea) {
		int err = ext4_xattr_inode_update_ref(h, ea, 1);
		if (err) {
			ea_inode_put(ea);
			return err;
		}
		parent->blocks += value_charge(parent, len);
		*out = ea;
		return 0;
	}
	if (!sb->root) {
		ext4_warning(sb, "refuse to create EA inode when umounting");
		return -EINVAL;
	}
	ext4_owner owner = {parent->uid, parent->gid};
	jbd2_journal_handle *eh = h;
	ea = ext4_new_inode(&eh, sb->root->d_inode, MODE_REG | 0600, nullptr, 0, &owner,
			    EXT4_EA_INODE_FL);
	if (is_error_ptr(ea))
		return int(ptr_error(ea));
	ea->ops = &ext4_file_inode_operations;
	ea->fops = &ext4_file_operations;
	ea->data.ops = ext4_choose_mapping_ops(ea);
	/* The value hash lives in the access time, the count's high half in the change time. */
	ea->atime_sec = hash;
	ea->atime_nsec = 0;
	ea->ctime_sec = 0;
	ea->ctime_nsec = 0;
	unlock_new_inode(ea);
	ext4_iloc iloc = {};
	int err = ext4_mark_inode_dirty(h, ea);
	if (!err)
		err = ext4_reserve_inode_write(h, ea, &iloc);
	if (!err) {
		reinterpret_cast<ext4_disk_inode *>(iloc.bh->b_addr + iloc.offset)->version_lo =
		    cpu_to_le32(1);
		err = ext4_do_update_inode(h, ea, &iloc);
	}
	if (!err)
		err = ext4_xattr_inode_write(h, ea, value, len);
	if (err) {
		if (ext4_xattr_inode_update_ref(h, ea, -1))
			ext4_warning_inode(ea, "cleanup dec ref error %d", err);
		ea_inode_put(ea);
		return err;
	}
	if (s->ea_inode_cache)
		(void)mb_cache_entry_add(s->ea_inode_cache, GFP_NOFS, hash, ea->ino, true);
	parent->blocks += value_charge(parent, len);
	*out = ea;
	return 0;
}

/*
 * The attribute inode for xi's value with one reference more for the entry about to name it
 * and its clusters charged to the parent: the one given (an entry moving between areas keeps
 * its attribute inode, so the move creates none), else a look-up or a new one.
 */
int ea_reference_for(jbd2_journal_handle *h, inode *parent, const ext4_xattr_info *xi, inode **out)
{
	WARN_ON_ONCE(!xi->value_len);
	if (!xi->value_ea)
		return ext4_xattr_inode_lookup_create(h, parent, xi->value, u32(xi->value_len),
						      out);
	TRY(ext4_xattr_inode_update_ref(h, xi->value_ea, 1));
	ihold(xi->value_ea);
	parent->blocks += value_charge(parent, u32(xi->value_len));
	*out = xi->value_ea;
	return 0;
}

/* The value hash of an attribute inode (its access time). */
u32 ea_inode_hash(const inode *ea)
{
	return u32(ea->atime_sec);
}

/* The inode's space charge for one attribute block (a cluster), in 512-byte units. */
u64 cluster_sectors(inode *i)
{
	return u64(EXT4_SB(i->sb)->cluster_ratio) << (i->sb->blocksize_bits - 9);
}

/* The entry hash of a value kept in attribute inode ea. */
u32 ea_entry_hash(const char *name, u32 name_len, inode *ea)
{
	le32 word = cpu_to_le32(ea_inode_hash(ea));
	return ext4_xattr_entry_hash(name, name_len, &word, 1, false);
}

const ext4_disk_xattr_entry *block_first(const char *block)
{
	return reinterpret_cast<const ext4_disk_xattr_entry *>(block +
							       sizeof(ext4_disk_xattr_header));
}

/* Whether the attribute block b holds the same list as img (same entries and values). */
bool same_block(const char *img, const char *b, u32 bsize)
{
	const ext4_disk_xattr_entry *x = block_first(img), *y = block_first(b);
	for (; !ext4_xattr_is_last(x) && !ext4_xattr_is_last(y);
	     x = ext4_xattr_next(x), y = ext4_xattr_next(y)) {
		if (reinterpret_cast<const char *>(ext4_xattr_next(y)) + 4 > b + bsize)
			return false;
		if (x->e_hash.raw != y->e_hash.raw || x->e_name_index != y->e_name_index ||
		    x->e_name_len != y->e_name_len || x->e_value_size.raw != y->e_value_size.raw ||
		    x->e_value_inum.raw != y->e_value_inum.raw ||
		    memcmp(x->e_name, y->e_name, x->e_name_len))
			return false;
		u32 vs = le32_to_cpu(x->e_value_size), oy = le16_to_cpu(y->e_value_offs);
		if (!x->e_value_inum.raw && vs &&
		    (oy + vs > bsize || memcmp(img + le16_to_cpu(x->e_value_offs), b + oy, vs)))
			return false;
	}
	return ext4_xattr_is_last(x) && ext4_xattr_is_last(y);
}

void set_block_csum(ext4_fs_info *s, u64 block, char *data, u32 bsize)
{
	if (ext4_has_metadata_csum(s))
		reinterpret_cast<ext4_disk_xattr_header *>(data)->h_checksum =
		    cpu_to_le32(ext4_xattr_block_csum(s, block, data, bsize));
}

/*
 * Shares a cached attribute block identical to img: *out is its number
 * with one reference more charged to the inode (or self, when the block
 * found is the one the inode has), or 0 when there is none.
 */
int share_cached_block(jbd2_journal_handle *h, inode *i, const char *img, u64 self, u64 *out)
{
	ext4_fs_info *s = EXT4_SB(i->sb);
	mb_cache *cache = s->ea_block_cache;
	u32 bsize = ext4_block_size(i->sb);
	u32 hash = le32_to_cpu(reinterpret_cast<const ext4_disk_xattr_header *>(img)->h_hash);
	*out = 0;
	if (!cache || !hash)
		return 0;
	for (mb_cache_entry *ce = mb_cache_entry_first(cache, hash); ce;
	     ce = mb_cache_entry_next(cache, ce)) {
		if (ce->value == self) {
			*out = self;
			mb_cache_entry_drop(cache, ce);
			return 0;
		}
		buffer_head *bh = __bread(i->sb->bdev, ce->value, bsize);
		if (!bh) {
			ext4_error_inode(i, 0, "block %lu read error", (unsigned long)ce->value);
			mb_cache_entry_drop(cache, ce);
			return -EIO;
		}
		auto *hdr = reinterpret_cast<ext4_disk_xattr_header *>(bh->b_addr);
		if (le32_to_cpu(hdr->h_magic) != EXT4_XATTR_MAGIC ||
		    !same_block(img, bh->b_addr, bsize)) {
			brelse(bh);
			continue;
		}
		int err = ext4_journal_get_write_access(h, i->sb, bh, EXT4_TRIGGER_NONE);
		if (err) {
			brelse(bh);
			mb_cache_entry_drop(cache, ce);
			return err;
		}
		buffer_lock(bh);
		u32 refs = le32_to_cpu(hdr->h_refcount) + 1;
		if (refs > EXT4_XATTR_REFCOUNT_MAX) {
			clear_bit(MB_CACHE_ENTRY_REUSABLE, &ce->flags);
			unlock_buffer(bh);
			brelse(bh);
			continue;
		}
		hdr->h_refcount = cpu_to_le32(refs);
		if (refs == EXT4_XATTR_REFCOUNT_MAX)
			clear_bit(MB_CACHE_ENTRY_REUSABLE, &ce->flags);
		set_block_csum(s, ce->value, bh->b_addr, bsize);
		unlock_buffer(bh);
		err = ext4_handle_dirty_metadata(h, i, bh);
		brelse(bh);
		if (!err) {
			i->blocks += cluster_sectors(i);
			*out = ce->value;
		}
		mb_cache_entry_drop(cache, ce);
		return err;
	}
	return 0;
}

/* Writes img to a new block near the start of the inode's group: its number in *out. */
int write_new_block(jbd2_journal_handle *h, inode *i, char *img, u64 *out)
{
	ext4_fs_info *s = EXT4_SB(i->sb);
	u32 bsize = ext4_block_size(i->sb);
	ext4_alloc_request ar = {};
	ar.inode = i;
	ar.len = 1;
	ar.goal = ext4_group_first_block(s, u32((i->ino - 1) / s->inodes_per_group));
	ar.flags = ALLOC_HINT_METADATA;
	int err;
	u64 block = ext4_mb_allocate(h, &ar, &err);
	if (!block)
		return err;
	buffer_head *bh = bdev_getblk(i->sb->bdev, block, bsize, GFP_NOFS);
	if (!bh) {
		(void)ext4_mb_free_new_run(h, i, block, 1);
		return -ENOMEM;
	}
	buffer_lock(bh);
	err = ext4_journal_get_create_access(h, i->sb, bh, EXT4_TRIGGER_NONE);
	if (err) {
		unlock_buffer(bh);
		brelse(bh);
		(void)ext4_mb_free_new_run(h, i, block, 1);
		return -EIO;
	}
	memcpy(bh->b_addr, img, bsize);
	set_block_csum(s, block, bh->b_addr, bsize);
	buffer_set(bh, BH_uptodate);
	buffer_set(bh, BH_ext4_verified);
	unlock_buffer(bh);
	u32 hash = le32_to_cpu(reinterpret_cast<const ext4_disk_xattr_header *>(img)->h_hash);
	if (s->ea_block_cache && hash)
		(void)mb_cache_entry_add(s->ea_block_cache, GFP_NOFS, hash, block, true);
	err = ext4_handle_dirty_metadata(h, i, bh);
	brelse(bh);
	i->blocks += cluster_sectors(i);
	*out = block;
	return err;
}

/*
 * Drops the inode's reference to the attribute block bh: the last one
 * frees the block (its cache entry goes first, once nobody uses it) with
 * the references it holds on attribute inodes; an earlier one lowers the
 * count, and a block back below the limit can be shared again. The inode's
 * space charge goes either way.
 */
int ext4_xattr_release_block(jbd2_journal_handle *h, inode *i, buffer_head *bh, int extra_credits)
{
	ext4_fs_info *s = EXT4_SB(i->sb);
	mb_cache *cache = s->ea_block_cache;
	u64 block = bh->b_blocknr;
	u32 bsize = ext4_block_size(i->sb);
	auto *hdr = reinterpret_cast<ext4_disk_xattr_header *>(bh->b_addr);
	int err = ext4_journal_get_write_access(h, i->sb, bh, EXT4_TRIGGER_NONE);
	if (err) {
		ext4_error_inode(i, block, "error %d getting write access to xattr block", err);
		return err;
	}
	for (;;) {
		buffer_lock(bh);
		if (le32_to_cpu(hdr->h_refcount) != 1)
			break;
		mb_cache_entry *ce =
		    cache ? mb_cache_entry_remove_if_idle(cache, le32_to_cpu(hdr->h_hash), block)
			  : nullptr;
		if (ce) {
			unlock_buffer(bh);
			mb_cache_entry_wait_idle(ce);
			mb_cache_entry_drop(cache, ce);
			continue;
		}
		unlock_buffer(bh);
		if (ext4_has_incompat(s, EXT4_INCOMPAT_EA_INODE))
			ext4_xattr_inode_dec_ref_all(
			    h, i, bh, const_cast<ext4_disk_xattr_entry *>(block_first(bh->b_addr)),
			    true, extra_credits, true);
		/* Freeing forgets the buffer with one reference: the caller keeps its own. */
		atomic_inc(&bh->b_refs);
		err = ext4_free_blocks(h, i, bh, block, 1, EXT4_FREE_METADATA | EXT4_FREE_FORGET);
		if (err == -EFSCORRUPTED)
			brelse(bh);
		return err;
	}
	u32 refs = le32_to_cpu(hdr->h_refcount) - 1;
	hdr->h_refcount = cpu_to_le32(refs);
	if (refs == EXT4_XATTR_REFCOUNT_MAX - 1 && cache) {
		mb_cache_entry *ce = mb_cache_entry_lookup(cache, le32_to_cpu(hdr->h_hash), block);
		if (ce) {
			set_bit(MB_CACHE_ENTRY_REUSABLE, &ce->flags);
			mb_cache_entry_drop(cache, ce);
		}
	}
	set_block_csum(s, block, bh->b_addr, bsize);
	unlock_buffer(bh);
	err = ext4_handle_dirty_metadata(h, i, bh);
	if (inode_needs_sync(i))
		ext4_handle_sync(h);
	i->blocks -= cluster_sectors(i);
	return err;
}

/* Records on the volume that attributes are in use. */
int ext4_xattr_update_super_block(jbd2_journal_handle *h, super_block *sb)
{
	ext4_fs_info *s = EXT4_SB(sb);
	if (ext4_has_compat(s, EXT4_COMPAT_EXT_ATTR) || !le32_to_cpu(s->es->rev_level))
		return 0;
	TRY(ext4_journal_get_write_access(h, sb, s->sbh, EXT4_TRIGGER_NONE));
	buffer_lock(s->sbh);
	s->es->feature_compat =
	    cpu_to_le32(le32_to_cpu(s->es->feature_compat) | EXT4_COMPAT_EXT_ATTR);
	if (ext4_has_metadata_csum(s))
		s->es->checksum = cpu_to_le32(ext4_superblock_csum(s->es));
	unlock_buffer(s->sbh);
	return ext4_handle_dirty_metadata(h, nullptr, s->sbh);
}

/* A value's room in an area: its length rounded up to whole words. */
constexpr size_t value_room(size_t len)
{
	return (len + 3) & ~size_t(3);
}

/* The value's bytes (zeros for the zero marker) and the padding up to room bytes. */
void copy_value(char *to, const ext4_xattr_info *xi, size_t room)
{
	size_t n = xi->value == EXT4_XATTR_ZERO_VALUE ? 0 : xi->value_len;
	if (n)
		memcpy(to, xi->value, n);
	memset(to + n, 0, room - n);
}

/*
 * Finds the inline-data entry of the inode area again after the entries moved; 0 when
 * there is none any more.
 */
int refresh_inline_off(inode *i, const ext4_xattr_search *s)
{
	ext4_incore_inode *ei = EXT4_I(i);
	auto *raw = reinterpret_cast<const ext4_disk_inode *>(s->base - 4 - ei->i_extra_isize -
							      EXT4_GOOD_OLD_INODE_SIZE);
	ei->i_inline_off = 0;
	ei->i_inline_size = 0;
	return ext4_find_inline_data_nolock(i, raw, s->first, s->end);
}

/*
 * Changes one entry of an area in place (the inode area, or a block or its copy): the
 * value xi gives (none removes the entry; new_ea: the value's attribute inode) for the
 * entry s found, or a new entry at s's insertion point. Entries stay where they are and
 * values packed against the area's end; an old value's room closes up, a new one is taken
 * below the lowest value. -ENOSPC (the area unchanged) when the result does not fit.
 */
int ext4_xattr_set_entry(const ext4_xattr_info *xi, ext4_xattr_search *s, jbd2_journal_handle *h,
			 inode *i, inode *new_ea, bool is_block)
{
	ext4_disk_xattr_entry *here = s->here;
	const size_t name_len = strlen(xi->name);
	const bool found = !s->not_found;
	const u32 old_inum = found ? le32_to_cpu(here->e_value_inum) : 0;
	const size_t old_size =
	    found && !old_inum ? value_room(le32_to_cpu(here->e_value_size)) : 0;
	const size_t new_size = xi->value && !xi->in_inode ? value_room(xi->value_len) : 0;
	const size_t area = size_t(s->end - s->base);

	/* The same room: the value is overwritten where it is. */
	if (old_size && new_size && old_size == new_size) {
		char *val = s->base + le16_to_cpu(here->e_value_offs);
		copy_value(val, xi, new_size);
		here->e_value_size = cpu_to_le32(u32(xi->value_len));
		goto update_hash;
	}
	{
		size_t min_offs = area;
		ext4_disk_xattr_entry *last = s->first;
		for (; !ext4_xattr_is_last(last); last = ext4_xattr_next(last)) {
			if (reinterpret_cast<const char *>(ext4_xattr_next(last)) >= s->end) {
				ext4_error_inode(i, 0, "corrupted xattr entries");
				return -EUCLEAN;
			}
			if (!last->e_value_inum.raw && last->e_value_size.raw)
				min_offs = min(min_offs, size_t(le16_to_cpu(last->e_value_offs)));
		}
		const size_t entry_len = ext4_xattr_entry_len(u32(name_len));
		if (xi->value) {
			ssize_t free =
			    ssize_t(min_offs) - (reinterpret_cast<char *>(last) - s->base) - 4;
			if (found)
				free += ssize_t(entry_len + old_size);
			if (free < ssize_t(entry_len + new_size))
				return -ENOSPC;
			/* A block keeps room for further names once large values can go to
			 * attribute inodes. */
			u32 bsize = ext4_block_size(i->sb);
			if (is_block && new_size &&
			    ext4_has_incompat(EXT4_SB(i->sb), EXT4_INCOMPAT_EA_INODE) &&
			    ssize_t(min_offs + old_size) - ssize_t(new_size) <
				ssize_t(min(bsize / 8, 1024u)))
				return -ENOSPC;
		}
		if (old_size && le16_to_cpu(here->e_value_offs) < min_offs) {
			ext4_error_inode(i, 0, "corrupted xattr: value offset %zu < min_offs %zu",
					 size_t(le16_to_cpu(here->e_value_offs)), min_offs);
			return -EUCLEAN;
		}
		/* The old value's attribute inode loses this entry's reference and the owner
		 * its charge; nothing below can fail. */
		if (old_inum)
			TRY(ea_drop_entry(h, i, old_inum, le32_to_cpu(here->e_hash),
					  le32_to_cpu(here->e_value_size), true));

		if (old_size) {
			/* Close the old value's room: the values below it move up. */
			size_t offs = le16_to_cpu(here->e_value_offs);
			memmove(s->base + min_offs + old_size, s->base + min_offs, offs - min_offs);
			memset(s->base + min_offs, 0, old_size);
			min_offs += old_size;
			for (ext4_disk_xattr_entry *e = s->first; !ext4_xattr_is_last(e);
			     e = ext4_xattr_next(e)) {
				size_t o = le16_to_cpu(e->e_value_offs);
				if (!e->e_value_inum.raw && e->e_value_size.raw && o < offs)
					e->e_value_offs = cpu_to_le16(u16(o + old_size));
			}
		}
		if (!xi->value) {
			if (found) {
				/* The entries behind it and the terminator close the gap. */
				char *next = reinterpret_cast<char *>(here) + entry_len;
				char *tail = reinterpret_cast<char *>(last) + 4;
				memmove(here, next, size_t(tail - next));
				memset(tail - entry_len, 0, entry_len);
				if (!is_block && (EXT4_I(i)->i_flags & EXT4_INLINE_DATA_FL)) {
					int err = refresh_inline_off(i, s);
					if (err) {
						ext4_warning_inode(i,
								   "unable to update i_inline_off");
						return err;
					}
				}
			}
			goto update_hash;
		}
		if (!found) {
			/* A new entry at the insertion point. */
			char *at = reinterpret_cast<char *>(here);
			memmove(at + entry_len, at,
				size_t(reinterpret_cast<char *>(last) + 4 - at));
			memset(at, 0, entry_len);
			here->e_name_len = u8(name_len);
			here->e_name_index = u8(xi->name_index);
			memcpy(here->e_name, xi->name, name_len);
		} else {
			here->e_value_inum = {};
			here->e_value_offs = {};
			here->e_value_size = {};
		}
		if (new_ea) {
			here->e_value_inum = cpu_to_le32(u32(new_ea->ino));
		} else if (xi->value_len) {
			size_t offs = min_offs - new_size;
			copy_value(s->base + offs, xi, new_size);
			here->e_value_offs = cpu_to_le16(u16(offs));
		}
		here->e_value_size = cpu_to_le32(u32(xi->value_len));
	}
update_hash:
	if (xi->value) {
		if (new_ea)
			here->e_hash = cpu_to_le32(ea_entry_hash(xi->name, u32(name_len), new_ea));
		else if (is_block)
			here->e_hash = cpu_to_le32(
			    ext4_xattr_entry_hash(xi->name, u32(name_len),
						  reinterpret_cast<const le32 *>(
						      s->base + le16_to_cpu(here->e_value_offs)),
						  u32(new_size / 4), false));
		else
			here->e_hash = {};
	}
	if (is_block) {
		auto *hdr = reinterpret_cast<ext4_disk_xattr_header *>(s->base);
		hdr->h_hash = cpu_to_le32(ext4_xattr_block_hash(hdr, s->end));
	}
	return 0;
}

/* The search over the inode's own area, with the slot's buffer (under write access when set
 * through). */
struct ext4_xattr_ibody_find {
	ext4_xattr_search s;
	ext4_iloc iloc;
};

/*
 * Looks (index, name) up in the inode area of raw. An inode without an area leaves s.base
 * null; an area without attributes is taken as empty (cleared when it holds stale bytes).
 */
int ext4_xattr_ibody_search(inode *i, ext4_disk_inode *raw, int index, const char *name,
			    ext4_xattr_search *s)
{
	*s = {};
	s->not_found = -ENODATA;
	const char *header_c, *end_c;
	const ext4_disk_xattr_entry *first_c;
	if (!ibody_area(i, raw, &header_c, &first_c, &end_c))
		return 0;
	s->first = const_cast<ext4_disk_xattr_entry *>(first_c);
	s->base = reinterpret_cast<char *>(s->first);
	s->end = const_cast<char *>(end_c);
	s->here = s->first;
	if (!(EXT4_I(i)->i_state_flags & EXT4_STATE_XATTR) ||
	    le32_to_cpu(*reinterpret_cast<const le32 *>(header_c)) != EXT4_XATTR_MAGIC) {
		if (!ext4_xattr_is_last(s->first))
			memset(s->base, 0, size_t(s->end - s->base));
		return 0;
	}
	TRY(ibody_checked_area(i, "ext4_xattr_ibody_find", __LINE__, raw, &first_c, &end_c));
	const ext4_disk_xattr_entry *here;
	int err = xattr_find_entry(i, s->first, s->end, index, name, false, &here);
	if (err && err != -ENODATA)
		return err;
	s->here = const_cast<ext4_disk_xattr_entry *>(here);
	s->not_found = err;
	return 0;
}

/* The area header's magic and the inode's state follow whether the list holds entries. */
void ibody_header_update(inode *i, const ext4_xattr_search *s)
{
	auto *header = reinterpret_cast<le32 *>(s->base - 4);
	if (!ext4_xattr_is_last(s->first)) {
		*header = cpu_to_le32(EXT4_XATTR_MAGIC);
		EXT4_I(i)->i_state_flags |= EXT4_STATE_XATTR;
	} else {
		*header = {};
		EXT4_I(i)->i_state_flags &= ~EXT4_STATE_XATTR;
	}
}

/*
 * Sets xi in the inode's own area (s searched it; the caller holds write access to the slot
 * and writes it back). A value for an attribute inode gets one first; it goes again when the
 * entry cannot take it.
 */
int ext4_xattr_ibody_set(jbd2_journal_handle *h, inode *i, const ext4_xattr_info *xi,
			 ext4_xattr_search *s)
{
	if (!s->base)
		return -ENOSPC;
	inode *ea = nullptr;
	if (xi->value && xi->in_inode)
		TRY(ea_reference_for(h, i, xi, &ea));
	int err = ext4_xattr_set_entry(xi, s, h, i, ea, false);
	if (err) {
		if (ea) {
			ea_undo_new_reference(h, i, ea, u32(ea->size));
			ea_inode_put(ea);
		}
		return err;
	}
	ibody_header_update(i, s);
	/* The inline data's entry stays where it is; its value may have changed size. */
	if (xi->name_index == EXT4_XATTR_INDEX_SYSTEM && !strcmp(xi->name, "data") && xi->value) {
		ext4_incore_inode *ei = EXT4_I(i);
		auto *raw = s->base - 4 - ei->i_extra_isize - EXT4_GOOD_OLD_INODE_SIZE;
		ei->i_inline_off = u16(reinterpret_cast<char *>(s->here) - raw);
		ei->i_inline_size = u16(EXT4_MIN_INLINE_DATA_SIZE + xi->value_len);
	}
	if (ea)
		ea_inode_put(ea);
	return 0;
}

/*
 * Sets xi in the inode's attribute block (bs searched it). A block the inode alone uses (one
 * reference, its cache entry idle) is changed in place; a shared one is copied first. The
 * result then joins an identical cached block when there is one, else stays where it is or
 * goes to a new block; the old block loses the inode's reference when the inode leaves it,
 * and an empty list leaves the inode without a block.
 */
int ext4_xattr_block_set(jbd2_journal_handle *h, inode *i, const ext4_xattr_info *xi,
			 ext4_xattr_block_search *bs)
{
	ext4_incore_inode *ei = EXT4_I(i);
	ext4_fs_info *s = EXT4_SB(i->sb);
	mb_cache *cache = s->ea_block_cache;
	u32 bsize = ext4_block_size(i->sb);
	ext4_xattr_search *xs = &bs->s;
	buffer_head *old = bs->bh;
	u64 old_block = old ? old->b_blocknr : 0, new_block = 0;
	inode *ea = nullptr;
	char *copy = nullptr;
	const char *img = nullptr;
	bool in_place = false;
	u32 refund = 0;
	int err = 0;
	if (xi->value && xi->in_inode)
		TRY(ea_reference_for(h, i, xi, &ea));
	if (old) {
		err = ext4_journal_get_write_access(h, i->sb, old, EXT4_TRIGGER_NONE);
		if (err)
			goto cleanup;
		buffer_lock(old);
		auto *hdr = reinterpret_cast<ext4_disk_xattr_header *>(old->b_addr);
		if (le32_to_cpu(hdr->h_refcount) == 1) {
			/* An entry in use means another inode is about to share the block. */
			mb_cache_entry *ce = cache ? mb_cache_entry_remove_if_idle(
							 cache, le32_to_cpu(hdr->h_hash), old_block)
						   : nullptr;
			if (!ce) {
				u32 old_hash = le32_to_cpu(hdr->h_hash);
				err = ext4_xattr_set_entry(xi, xs, h, i, ea, true);
				if (!err)
					set_block_csum(s, old_block, old->b_addr, bsize);
				else if (cache && old_hash)
					/* Unchanged: it can still be shared. */
					(void)mb_cache_entry_add(cache, GFP_NOFS, old_hash,
								 old_block, true);
				unlock_buffer(old);
				if (err == -EUCLEAN)
					goto bad_block;
				if (err)
					goto cleanup;
				err = ext4_handle_dirty_metadata(h, i, old);
				if (err)
					goto cleanup;
				in_place = true;
				img = old->b_addr;
			} else {
				unlock_buffer(old);
				mb_cache_entry_drop(cache, ce);
			}
		} else {
			unlock_buffer(old);
		}
		if (!in_place) {
			copy = static_cast<char *>(kmalloc(bsize, GFP_NOFS));
			if (!copy) {
				err = -ENOMEM;
				goto cleanup;
			}
			memcpy(copy, old->b_addr, bsize);
			ptrdiff_t shift = copy - old->b_addr;
			xs->base += shift;
			xs->first = reinterpret_cast<ext4_disk_xattr_entry *>(
			    reinterpret_cast<char *>(xs->first) + shift);
			xs->end += shift;
			xs->here = reinterpret_cast<ext4_disk_xattr_entry *>(
			    reinterpret_cast<char *>(xs->here) + shift);
			reinterpret_cast<ext4_disk_xattr_header *>(copy)->h_refcount =
			    cpu_to_le32(1);
			if (!xs->not_found && xs->here->e_value_inum.raw) {
				/* The old block keeps its reference to that attribute inode; the
				 * inode's charge for it goes. */
				inode *old_ea;
				if (!ext4_xattr_inode_iget(i, le32_to_cpu(xs->here->e_value_inum),
							   le32_to_cpu(xs->here->e_hash),
							   &old_ea)) {
					if (!(EXT4_I(old_ea)->i_state_flags &
					      EXT4_STATE_ONE_PARENT_EA))
						refund = le32_to_cpu(xs->here->e_value_size);
					ea_inode_put(old_ea);
				}
				xs->here->e_value_inum = {};
				xs->here->e_value_size = {};
			}
			err = ext4_xattr_set_entry(xi, xs, h, i, ea, true);
			if (err == -EUCLEAN)
				goto bad_block;
			if (err)
				goto cleanup;
			img = copy;
		}
	} else {
		copy = static_cast<char *>(kzalloc(bsize, GFP_NOFS));
		if (!copy) {
			err = -ENOMEM;
			goto cleanup;
		}
		auto *hdr = reinterpret_cast<ext4_disk_xattr_header *>(copy);
		hdr->h_magic = cpu_to_le32(EXT4_XATTR_MAGIC);
		hdr->h_blocks = cpu_to_le32(1);
		hdr->h_refcount = cpu_to_le32(1);
		xs->base = copy;
		xs->first = reinterpret_cast<ext4_disk_xattr_entry *>(copy + sizeof(*hdr));
		xs->end = copy + bsize;
		xs->here = xs->first;
		xs->not_found = -ENODATA;
		err = ext4_xattr_set_entry(xi, xs, h, i, ea, true);
		if (err == -EUCLEAN)
			goto bad_block;
		if (err)
			goto cleanup;
		img = copy;
	}
	if (!ext4_xattr_is_last(block_first(img))) {
		u32 hash =
		    le32_to_cpu(reinterpret_cast<const ext4_disk_xattr_header *>(img)->h_hash);
		err = share_cached_block(h, i, img, in_place ? old_block : 0, &new_block);
		if (err)
			goto cleanup;
		if (!new_block && in_place) {
			new_block = old_block;
			if (cache && hash)
				(void)mb_cache_entry_add(cache, GFP_NOFS, hash, old_block, true);
		} else if (!new_block) {
			/* A new block holds a reference of its own to each attribute inode; the
			 * new value's was taken by its look-up. */
			u32 skip = ea ? u32(ea->ino) : 0;
			err = ea_change_refs(h, i, block_first(img), img + bsize, skip, 1);
			if (!err)
				err = write_new_block(h, i, const_cast<char *>(img), &new_block);
			if (err) {
				(void)ea_change_refs(h, i, block_first(img), img + bsize, skip, -1);
				goto cleanup;
			}
		} else if (!in_place && ea) {
			/* The shared block names ea already, with its own reference. */
			int ref_err = ext4_xattr_inode_update_ref(h, ea, -1);
			if (ref_err)
				ext4_warning_inode(ea, "dec ref error=%d", ref_err);
		}
	}
	if (refund)
		i->blocks -= min(i->blocks, value_charge(i, refund));
	ei->i_file_acl = new_block;
	if (old && new_block != old_block)
		err = ext4_xattr_release_block(h, i, old, 0);
	goto cleanup;
bad_block:
	ext4_error_inode(i, old_block, "bad block %llu", (unsigned long long)ei->i_file_acl);
cleanup:
	if (ea) {
		if (err)
			ea_undo_new_reference(h, i, ea, u32(xi->value_len));
		ea_inode_put(ea);
	}
	kfree(copy);
	return err;
}

/* Whether the entry s found already holds exactly this value in its area. */
bool value_unchanged(const ext4_xattr_search *s, const ext4_xattr_info *xi)
{
	const ext4_disk_xattr_entry *e = s->here;
	if (s->not_found || e->e_value_inum.raw || le32_to_cpu(e->e_value_size) != xi->value_len)
		return false;
	if (!xi->value_len)
		return true;
	const char *v = s->base + le16_to_cpu(e->e_value_offs);
	if (v + xi->value_len > s->end)
		return false;
	if (xi->value == EXT4_XATTR_ZERO_VALUE)
		return !memchr_inv(v, 0, xi->value_len);
	return !memcmp(v, xi->value, xi->value_len);
}

/* The buffer credits a handle has left for an attribute change, or -ENOSPC. */
int check_set_credits(jbd2_journal_handle *h, inode *i, size_t size, int flags);

/*
 * Sets (value) or removes (none) one attribute in the caller's handle, under the attribute
 * write lock. Flags: XATTR_CREATE, XATTR_REPLACE.
 */
int xattr_set_handle(jbd2_journal_handle *h, inode *i, int index, const char *name,
		     const void *value, size_t size, int flags)
{
	ext4_incore_inode *ei = EXT4_I(i);
	super_block *sb = i->sb;
	if (strlen(name) > 255)
		return -ERANGE;
	ext4_xattr_info xi = {index, name, value, value ? size : 0, false, nullptr};
	ext4_xattr_ibody_find is = {};
	ext4_xattr_block_search bs = {};
	bs.s.not_found = -ENODATA;
	bool changing = false;
	if (ext4_handle_valid(h))
		TRY(check_set_credits(h, i, xi.value_len, flags));
	/* A new inode's slot starts from zeros. */
	if (ei->i_state_flags & EXT4_STATE_NEW)
		TRY(ext4_mark_inode_dirty(h, i));
	int err = ext4_reserve_inode_write(h, i, &is.iloc);
	if (err)
		return err;
	auto *raw = reinterpret_cast<ext4_disk_inode *>(is.iloc.bh->b_addr + is.iloc.offset);
	err = ext4_xattr_ibody_search(i, raw, index, name, &is.s);
	if (!err && is.s.not_found)
		err = ext4_xattr_block_find(i, index, name, &bs);
	if (err)
		goto out;
	if (is.s.not_found && bs.s.not_found) {
		err = flags & XATTR_REPLACE ? -ENODATA : 0;
		if (!value)
			goto out;
		if (err)
			goto out;
	} else if (flags & XATTR_CREATE) {
		err = -EEXIST;
		goto out;
	}
	changing = true;
	if (!value) {
		err = !is.s.not_found ? ext4_xattr_ibody_set(h, i, &xi, &is.s)
				      : ext4_xattr_block_set(h, i, &xi, &bs);
	} else if (value_unchanged(is.s.not_found ? &bs.s : &is.s, &xi)) {
		goto out;
	} else {
		ext4_xattr_info none = xi;
		none.value = nullptr;
		none.value_len = 0;
		if (ext4_has_incompat(EXT4_SB(sb), EXT4_INCOMPAT_EA_INODE) &&
		    value_room(size) > ext4_block_size(sb) - 56)
			xi.in_inode = true;
		for (;;) {
			err = ext4_xattr_ibody_set(h, i, &xi, &is.s);
			if (!err) {
				if (!bs.s.not_found)
					err = ext4_xattr_block_set(h, i, &none, &bs);
				break;
			}
			if (err != -ENOSPC)
				break;
			if (!bs.bh && ei->i_file_acl) {
				err = ext4_xattr_block_find(i, index, name, &bs);
				if (err)
					break;
			}
			err = ext4_xattr_block_set(h, i, &xi, &bs);
			if (!err) {
				if (!is.s.not_found)
					err = ext4_xattr_ibody_set(h, i, &none, &is.s);
				break;
			}
			if (err != -ENOSPC || xi.in_inode || !xi.value_len ||
			    !ext4_has_incompat(EXT4_SB(sb), EXT4_INCOMPAT_EA_INODE))
				break;
			/* Neither place has room: the value goes to an attribute inode. The
			 * block search is taken again (a failed set may have copied it). */
			xi.in_inode = true;
			if (bs.bh)
				brelse(bs.bh);
			err = ext4_xattr_block_find(i, index, name, &bs);
			if (err)
				break;
		}
	}
	if (!err)
		err = ext4_xattr_update_super_block(h, sb);
	if (!err) {
		inode_set_ctime_current(i);
		(void)inode_maybe_inc_iversion(i, true);
		err = ext4_do_update_inode(h, i, &is.iloc);
		if (!err && inode_needs_sync(i))
			ext4_handle_sync(h);
	}
out:
	/* Fast commits log the inode without its attributes. */
	if (changing)
		ext4_fc_set_ineligible(sb, EXT4_FC_REASON_XATTR, h);
	if (is.iloc.bh)
		brelse(is.iloc.bh);
	if (bs.bh)
		brelse(bs.bh);
	return err;
}

/* Attributes naming attribute inodes in the inode's block (one credit each to copy it); the
 * caller holds the attribute lock. */
u32 block_ea_entries(inode *i)
{
	if (!EXT4_I(i)->i_file_acl)
		return 0;
	u32 n = 0;
	buffer_head *bh = ext4_xattr_get_block(i);
	if (!is_error_ptr(bh)) {
		for (auto *e = block_first(bh->b_addr); !ext4_xattr_is_last(e);
		     e = ext4_xattr_next(e))
			n += e->e_value_inum.raw != 0;
		brelse(bh);
	}
	return n;
}

/* The credits of one change, the attribute lock held. */
int set_credits(inode *i, size_t size, int flags)
{
	super_block *sb = i->sb;
	int credits = EXT4_XATTR_SET_CREDITS + 1;
	if (!ext4_has_incompat(EXT4_SB(sb), EXT4_INCOMPAT_EA_INODE))
		return credits;
	u32 bsize = ext4_block_size(sb);
	/* A new attribute inode, its bitmaps and descriptor, its value blocks with their maps. */
	credits += 4 + 3 * int((size + bsize - 1) / bsize + 1);
	/* Dropping the old value's attribute inode. */
	if (!(flags & XATTR_CREATE))
		credits += 4 + 2 * int(65536 / bsize + 1);
	return credits + int(block_ea_entries(i));
}

int check_set_credits(jbd2_journal_handle *h, inode *i, size_t size, int flags)
{
	return ext4_handle_buffer_credits(h) < set_credits(i, size, flags) ? -ENOSPC : 0;
}

} // namespace

extern "C" {

int ext4_xattr_set_credits(inode *i, size_t size, int flags)
{
	down_read(&EXT4_I(i)->xattr_sem);
	int credits = set_credits(i, size, flags);
	up_read(&EXT4_I(i)->xattr_sem);
	return credits;
}

} // extern "C"

namespace
{

/* Takes the attribute lock for writing; the extra fields do not grow meanwhile. Returns
 * whether they were kept from growing before. */
bool ext4_write_lock_xattr(inode *i) NO_THREAD_SAFETY_ANALYSIS
{
	ext4_incore_inode *ei = EXT4_I(i);
	down_write(&ei->xattr_sem);
	bool was = ei->i_state_flags & EXT4_STATE_NO_EXPAND;
	ei->i_state_flags |= EXT4_STATE_NO_EXPAND;
	return was;
}

void ext4_write_unlock_xattr(inode *i, bool no_expand) NO_THREAD_SAFETY_ANALYSIS
{
	ext4_incore_inode *ei = EXT4_I(i);
	if (!no_expand)
		ei->i_state_flags &= ~EXT4_STATE_NO_EXPAND;
	up_write(&ei->xattr_sem);
}

/* Sets or removes one attribute in a handle of its own, under the attribute lock; a
 * shortage of space is retried while the allocator's retry test says commits may free some. */
int xattr_set(inode *i, int index, const char *name, const void *value, size_t size, int flags)
{
	TRY(ext4_emergency_check(i->sb));
	int retries = 0;
	for (;;) {
		jbd2_journal_handle *h = ext4_journal_start(
		    i, EXT4_HT_XATTR, ext4_xattr_set_credits(i, value ? size : 0, flags));
		if (is_error_ptr(h))
			return int(ptr_error(h));
		bool no_expand = ext4_write_lock_xattr(i);
		int err = xattr_set_handle(h, i, index, name, value, size, flags);
		/* A removal makes room: the extra fields may grow again. */
		if (!err && !value)
			no_expand = false;
		ext4_write_unlock_xattr(i, no_expand);
		int err2 = ext4_journal_stop(h);
		if (err == -ENOSPC && ext4_retry_after_enospc(i->sb, &retries))
			continue;
		return err ? err : err2;
	}
}

int set_attr(const xattr_prefix_handler *handler, mnt_idmap *, dentry *, inode *i,
	     const char *suffix, const void *value, size_t size, int flags)
{
	if (i->sb->flags & SB_F_RDONLY)
		return -EROFS;
	int index = int(handler->flags);
	if (index == EXT4_XATTR_INDEX_USER && !(EXT4_SB(i->sb)->mount_opt & EXT4_OPT_XATTR_USER))
		return -EOPNOTSUPP;
	return xattr_set(i, index, suffix, value, size, flags);
}

constexpr xattr_prefix_handler user_handler = {
    .name = nullptr,
    .prefix = XATTR_USER_PREFIX,
    .flags = EXT4_XATTR_INDEX_USER,
    .list = list_user,
    .get = get_user,
    .set = set_attr,
};
constexpr xattr_prefix_handler trusted_handler = {
    .name = nullptr,
    .prefix = XATTR_TRUSTED_PREFIX,
    .flags = EXT4_XATTR_INDEX_TRUSTED,
    .list = list_trusted,
    .get = get_trusted,
    .set = set_attr,
};
constexpr xattr_prefix_handler hurd_handler = {
    .name = nullptr,
    .prefix = "gnu.",
    .flags = EXT4_XATTR_INDEX_HURD,
    .list = list_user,
    .get = get_user,
    .set = set_attr,
};

const xattr_prefix_handler *handler_of(int index)
{
	switch (index) {
	case EXT4_XATTR_INDEX_USER:
		return &user_handler;
	case EXT4_XATTR_INDEX_TRUSTED:
		return &trusted_handler;
	case EXT4_XATTR_INDEX_HURD:
		return &hurd_handler;
	}
	return nullptr;
}

} // namespace

extern "C" {

int ext4_xattr_set(inode *i, int index, const char *name, const void *value, size_t size, int flags)
{
	return xattr_set(i, index, name, value, size, flags);
}

int ext4_xattr_set_inline_value(jbd2_journal_handle *h, inode *i, const void *value, size_t size)
{
	ext4_xattr_info xi = {.name_index = EXT4_XATTR_INDEX_SYSTEM,
			      .name = "data",
			      .value = value,
			      .value_len = value ? size : 0};
	ext4_iloc iloc = {};
	TRY(ext4_reserve_inode_write(h, i, &iloc));
	auto *raw = reinterpret_cast<ext4_disk_inode *>(iloc.bh->b_addr + iloc.offset);
	ext4_xattr_search s;
	int err = ext4_xattr_ibody_search(i, raw, xi.name_index, xi.name, &s);
	if (!err && !value && s.not_found)
		err = -ENODATA;
	if (!err)
		err = ext4_xattr_ibody_set(h, i, &xi, &s);
	if (err) {
		brelse(iloc.bh);
		return err;
	}
	return ext4_do_update_inode(h, i, &iloc);
}

int ext4_xattr_delete_inode(jbd2_journal_handle *h, inode *i, int extra_credits)
{
	ext4_incore_inode *ei = EXT4_I(i);
	ext4_fs_info *s = EXT4_SB(i->sb);
	/* The handle first gets room for this step (restarted when its transaction cannot
	 * grow: the orphan record covers what was done before). */
	int revokes = int(s->cluster_ratio);
	int err = ext4_journal_ensure_credits_at(h, extra_credits, extra_credits, revokes);
	if (err > 0)
		err = jbd2_handle_restart(h, extra_credits, revokes, GFP_NOFS);
	if (err) {
		ext4_error_inode(i, 0, "ensure credits (error %d)", err);
		return err;
	}
	if (ext4_has_incompat(s, EXT4_INCOMPAT_EA_INODE) &&
	    (ei->i_state_flags & EXT4_STATE_XATTR)) {
		ext4_iloc iloc = {};
		err = __ext4_get_inode_loc(i->sb, i->ino, nullptr, &iloc, nullptr);
		if (err) {
			ext4_error_inode(i, 0, "inode loc (error %d)", err);
			return err;
		}
		auto *raw =
		    reinterpret_cast<const ext4_disk_inode *>(iloc.bh->b_addr + iloc.offset);
		const char *header, *end;
		const ext4_disk_xattr_entry *first;
		err = ext4_journal_get_write_access(h, i->sb, iloc.bh, EXT4_TRIGGER_NONE);
		if (err) {
			ext4_error_inode(i, 0, "write access (error %d)", err);
			brelse(iloc.bh);
			return err;
		}
		if (ibody_area(i, raw, &header, &first, &end) &&
		    le32_to_cpu(*reinterpret_cast<const le32 *>(header)) == EXT4_XATTR_MAGIC)
			ext4_xattr_inode_dec_ref_all(h, i, iloc.bh,
						     const_cast<ext4_disk_xattr_entry *>(first),
						     false, extra_credits, false);
		brelse(iloc.bh);
	}
	if (!ei->i_file_acl)
		return 0;
	buffer_head *bh = ext4_xattr_get_block(i);
	if (is_error_ptr(bh)) {
		err = int(ptr_error(bh));
		if (err == -EIO)
			ext4_error_inode(i, ei->i_file_acl, "block %llu read error",
					 (unsigned long long)ei->i_file_acl);
		return err;
	}
	/* The block's attribute inodes stop being charged to this inode. */
	if (ext4_has_incompat(s, EXT4_INCOMPAT_EA_INODE))
		for (auto *e = block_first(bh->b_addr); !ext4_xattr_is_last(e);
		     e = ext4_xattr_next(e)) {
			inode *ea;
			if (!e->e_value_inum.raw ||
			    ext4_xattr_inode_iget(i, le32_to_cpu(e->e_value_inum),
						  le32_to_cpu(e->e_hash), &ea))
				continue;
			if (!(EXT4_I(ea)->i_state_flags & EXT4_STATE_ONE_PARENT_EA))
				i->blocks -=
				    min(i->blocks, value_charge(i, le32_to_cpu(e->e_value_size)));
			ea_inode_put(ea);
		}
	err = ext4_xattr_release_block(h, i, bh, extra_credits);
	brelse(bh);
	if (err)
		return err;
	ei->i_file_acl = 0;
	ext4_fc_set_ineligible(i->sb, EXT4_FC_REASON_XATTR, h);
	err = ext4_mark_inode_dirty(h, i);
	if (err)
		ext4_error_inode(i, 0, "mark inode dirty (error %d)", err);
	return err;
}

int ext4_xattr_setup(super_block *sb)
{
	ext4_fs_info *s = EXT4_SB(sb);
	spin_lock_init(&s->ea_release_lock);
	delayed_work_init(&s->ea_release_work, ea_release_work_fn);
	if (s->mount_opt & EXT4_OPT_NO_MBCACHE)
		return 0;
	s->ea_block_cache = mb_cache_make(10);
	if (!s->ea_block_cache) {
		ext4_msg(sb, KERN_ERR, "Failed to create ea_block_cache");
		return -ENOMEM;
	}
	if (ext4_has_incompat(s, EXT4_INCOMPAT_EA_INODE)) {
		s->ea_inode_cache = mb_cache_make(10);
		if (!s->ea_inode_cache) {
			ext4_msg(sb, KERN_ERR, "Failed to create ea_inode_cache");
			return -ENOMEM;
		}
	}
	return 0;
}

void ext4_xattr_flush_releases(super_block *sb)
{
	ext4_fs_info *s = EXT4_SB(sb);
	if (!s->ea_release_work.work.func)
		return;
	(void)flush_delayed_work(&s->ea_release_work);
}

void ext4_xattr_teardown(super_block *sb)
{
	ext4_fs_info *s = EXT4_SB(sb);
	if (s->ea_release_work.work.func)
		(void)cancel_delayed_work_sync(&s->ea_release_work);
	if (s->ea_inode_cache) {
		mb_cache_release(s->ea_inode_cache);
		s->ea_inode_cache = nullptr;
	}
	if (s->ea_block_cache) {
		mb_cache_release(s->ea_block_cache);
		s->ea_block_cache = nullptr;
	}
}

void ext4_xattr_inode_forget(inode *ea)
{
	mb_cache *cache = EXT4_SB(ea->sb)->ea_inode_cache;
	if (!cache)
		return;
	for (;;) {
		mb_cache_entry *ce =
		    mb_cache_entry_remove_if_idle(cache, ea_inode_hash(ea), ea->ino);
		if (!ce)
			return;
		mb_cache_entry_wait_idle(ce);
		mb_cache_entry_drop(cache, ce);
	}
}

const xattr_prefix_handler *const ext4_xattr_handlers[] = {&user_handler, &trusted_handler,
							   &hurd_handler, nullptr};

u32 ext4_xattr_entry_hash(const char *name, u32 name_len, const le32 *value, u32 words,
			  bool signed_name)
{
	u32 hash = 0;
	for (u32 k = 0; k < name_len; k++) {
		u32 c = signed_name ? u32(s32(static_cast<signed char>(name[k])))
				    : u32(static_cast<u8>(name[k]));
		hash = rotl(hash, 5) ^ c;
	}
	for (u32 k = 0; k < words; k++)
		hash = rotl(hash, 16) ^ le32_to_cpu(value[k]);
	return hash;
}

u32 ext4_xattr_block_hash(const ext4_disk_xattr_header *h, const char *end)
{
	u32 hash = 0;
	auto *e = reinterpret_cast<const ext4_disk_xattr_entry *>(h + 1);
	for (; reinterpret_cast<const char *>(e) + 4 <= end && !ext4_xattr_is_last(e);
	     e = ext4_xattr_next(e)) {
		if (!e->e_hash.raw)
			return 0;
		hash = rotl(hash, 16) ^ le32_to_cpu(e->e_hash);
	}
	return hash;
}

u32 ext4_xattr_block_csum(const ext4_fs_info *s, u64 block, const char *data, u32 size)
{
	le64 number = cpu_to_le64(block);
	u32 c = crc32c(s->csum_seed, &number, 8);
	c = crc32c(c, data, 16);
	le32 zero = {};
	c = crc32c(c, &zero, 4);
	return crc32c(c, data + 20, size - 20);
}

int __ext4_xattr_check_entries(inode *i, const char *function, unsigned line, u64 block,
			       const ext4_disk_xattr_entry *first, const char *base,
			       const char *end)
{
	ext4_fs_info *s = EXT4_SB(i->sb);
	const char *reason = nullptr;
	const ext4_disk_xattr_entry *e = first;
	for (; !ext4_xattr_is_last(e); e = ext4_xattr_next(e)) {
		const char *next = reinterpret_cast<const char *>(ext4_xattr_next(e));
		if (next + 4 > end) {
			reason = "e_name out of bounds";
			goto bad;
		}
		if (memchr(e->e_name, 0, e->e_name_len)) {
			reason = "bad e_name length";
			goto bad;
		}
	}
	for (const ext4_disk_xattr_entry *v = first; !ext4_xattr_is_last(v);
	     v = ext4_xattr_next(v)) {
		u32 size = le32_to_cpu(v->e_value_size);
		u32 inum = le32_to_cpu(v->e_value_inum);
		if (ext4_has_incompat(s, EXT4_INCOMPAT_EA_INODE) && inum) {
			if (inum == EXT4_ROOT_INO || inum < s->first_ino ||
			    inum > le32_to_cpu(s->es->inodes_count)) {
				reason = "invalid ea_ino";
				goto bad;
			}
			if (!size) {
				reason = "invalid size in ea xattr";
				goto bad;
			}
			if (size > EXT4_XATTR_SIZE_MAX) {
				reason = "e_value size too large";
				goto bad;
			}
			continue;
		}
		if (inum) {
			reason = "ea_inode specified without ea_inode feature enabled";
			goto bad;
		}
		if (size > EXT4_XATTR_SIZE_MAX) {
			reason = "e_value size too large";
			goto bad;
		}
		if (!size)
			continue;
		u32 offs = le16_to_cpu(v->e_value_offs);
		if (offs > u32(end - base)) {
			reason = "e_value out of bounds";
			goto bad;
		}
		const char *value = base + offs;
		if (value < reinterpret_cast<const char *>(e) + 4 || size > u32(end - value) ||
		    ((size + 3) & ~3u) > u32(end - value)) {
			reason = "overlapping e_value ";
			goto bad;
		}
	}
	return 0;
bad:
	if (block)
		__ext4_error_inode(i, function, line, block, -EUCLEAN,
				   "corrupted xattr block %llu: %s", (unsigned long long)block,
				   reason);
	else
		__ext4_error_inode(i, function, line, 0, -EUCLEAN, "corrupted in-inode xattr: %s",
				   reason);
	return -EUCLEAN;
}

int ext4_iget_extra_inode(inode *i, const ext4_disk_inode *raw)
{
	ext4_incore_inode *ei = EXT4_I(i);
	ei->i_inline_off = 0;
	ei->i_inline_size = 0;
	const char *header, *end;
	const ext4_disk_xattr_entry *first;
	if (!ibody_area(i, raw, &header, &first, &end))
		return 0;
	if (le32_to_cpu(*reinterpret_cast<const le32 *>(header)) != EXT4_XATTR_MAGIC)
		return 0;
	ei->i_state_flags |= EXT4_STATE_XATTR;
	int err = __ext4_xattr_check_entries(i, "ext4_iget_extra_inode", __LINE__, 0, first,
					     reinterpret_cast<const char *>(first), end);
	if (err)
		return err;
	if (!(ei->i_flags & EXT4_INLINE_DATA_FL))
		return 0;
	TRY(ext4_find_inline_data_nolock(i, raw, first, end));
	if (ei->i_inline_off)
		ei->i_state_flags |= EXT4_STATE_MAY_INLINE_DATA;
	return 0;
}

int ext4_find_inline_data_nolock(inode *i, const ext4_disk_inode *raw,
				 const ext4_disk_xattr_entry *first, const char *end)
{
	ext4_incore_inode *ei = EXT4_I(i);
	const ext4_disk_xattr_entry *e;
	if (xattr_find_entry(i, first, end, EXT4_XATTR_INDEX_SYSTEM, "data", false, &e))
		return 0;
	if (e->e_value_inum.raw) {
		ext4_error_inode(i, 0, "inline data xattr refers to an external xattr inode");
		return -EFSCORRUPTED;
	}
	ei->i_inline_off =
	    u16(reinterpret_cast<const char *>(e) - reinterpret_cast<const char *>(raw));
	ei->i_inline_size = 60 + le32_to_cpu(e->e_value_size);
	return 0;
}

u32 get_max_inline_xattr_value_size(inode *i, const ext4_disk_inode *raw)
{
	const char *header, *end;
	const ext4_disk_xattr_entry *first;
	if (!ibody_area(i, raw, &header, &first, &end))
		return 0;
	u32 free = u32(end - header) - 4;
	u32 data_entry = ext4_xattr_entry_len(4);
	if (!(EXT4_I(i)->i_state_flags & EXT4_STATE_XATTR))
		return ((free - data_entry - 3 - 4) + 3) & ~3u;
	u32 min_offs = u32(end - reinterpret_cast<const char *>(first));
	const ext4_disk_xattr_entry *e = first;
	for (; !ext4_xattr_is_last(e); e = ext4_xattr_next(e)) {
		if (reinterpret_cast<const char *>(ext4_xattr_next(e)) >= end) {
			ext4_error_inode(i, 0, "corrupt xattr in inline inode");
			return 0;
		}
		if (!e->e_value_inum.raw && e->e_value_size.raw) {
			u32 offs = le16_to_cpu(e->e_value_offs);
			if (offs < min_offs)
				min_offs = offs;
		}
	}
	u32 used = u32(reinterpret_cast<const char *>(e) - reinterpret_cast<const char *>(first));
	s32 room = s32(min_offs) - s32(used) - 4;
	if (EXT4_I(i)->i_inline_off) {
		auto *data = reinterpret_cast<const ext4_disk_xattr_entry *>(
		    reinterpret_cast<const char *>(raw) + EXT4_I(i)->i_inline_off);
		return u32(room) + ((le32_to_cpu(data->e_value_size) + 3) & ~3u);
	}
	room -= s32(data_entry);
	return room > 3 ? u32(room) & ~3u : 0;
}

int ext4_xattr_get(inode *i, int index, const char *name, void *buffer, size_t size)
{
	if (strlen(name) > 255)
		return -ERANGE;
	ext4_incore_inode *ei = EXT4_I(i);
	down_read(&ei->xattr_sem);
	int err = ext4_xattr_ibody_get(i, index, name, buffer, size);
	if (err == -ENODATA)
		err = ext4_xattr_block_get(i, index, name, buffer, size);
	up_read(&ei->xattr_sem);
	return err;
}

ssize_t ext4_listxattr(dentry *d, char *buffer, size_t size)
{
	inode *i = d->d_inode;
	ext4_incore_inode *ei = EXT4_I(i);
	size_t used = 0;
	int err = 0;
	down_read(&ei->xattr_sem);
	if (ei->i_state_flags & EXT4_STATE_XATTR) {
		ext4_iloc iloc = {};
		err = __ext4_get_inode_loc(i->sb, i->ino, nullptr, &iloc, nullptr);
		if (!err) {
			auto *raw = reinterpret_cast<const ext4_disk_inode *>(iloc.bh->b_addr +
									      iloc.offset);
			const char *end;
			const ext4_disk_xattr_entry *first;
			err = ibody_checked_area(i, "ext4_xattr_ibody_list", __LINE__, raw, &first,
						 &end);
			if (!err)
				err = list_entries(d, first, buffer, size, &used);
			brelse(iloc.bh);
		}
	}
	if (!err && ei->i_file_acl)
		err = ext4_xattr_block_list(d, buffer, size, &used);
	up_read(&ei->xattr_sem);
	return err ? err : ssize_t(used);
}

int ext4_xattr_block_list(dentry *d, char *buffer, size_t size, size_t *used)
{
	buffer_head *bh = ext4_xattr_get_block(d->d_inode);
	if (is_error_ptr(bh))
		return int(ptr_error(bh));
	int err = list_entries(d, reinterpret_cast<const ext4_disk_xattr_entry *>(bh->b_addr + 32),
			       buffer, size, used);
	brelse(bh);
	return err;
}

} // extern "C"

namespace
{

/* Where the inode area's values begin (relative to its first entry) and how long its entry
 * list is, terminator excluded. */
void ibody_extent(const ext4_disk_xattr_entry *first, u32 area, u32 *min_offs, u32 *list)
{
	*min_offs = area;
	const ext4_disk_xattr_entry *e = first;
	for (; !ext4_xattr_is_last(e); e = ext4_xattr_next(e))
		if (!e->e_value_inum.raw && le32_to_cpu(e->e_value_size)) {
			u32 offs = le16_to_cpu(e->e_value_offs);
			if (offs < *min_offs)
				*min_offs = offs;
		}
	*list = u32(reinterpret_cast<const char *>(e) - reinterpret_cast<const char *>(first));
}

/* The free room of the inode's attribute block (a whole block without one). */
int block_room(inode *i, u32 *room)
{
	u32 bsize = ext4_block_size(i->sb);
	*room = bsize;
	if (!EXT4_I(i)->i_file_acl)
		return 0;
	buffer_head *bh = ext4_xattr_get_block(i);
	if (is_error_ptr(bh))
		return int(ptr_error(bh));
	const ext4_disk_xattr_entry *first = block_first(bh->b_addr), *e = first;
	u32 min_offs = bsize;
	for (; !ext4_xattr_is_last(e); e = ext4_xattr_next(e))
		if (!e->e_value_inum.raw && le32_to_cpu(e->e_value_size))
			min_offs = min(min_offs, u32(le16_to_cpu(e->e_value_offs)));
	u32 used = u32(reinterpret_cast<const char *>(e) - bh->b_addr) + 4;
	*room = min_offs > used ? min_offs - used : 0;
	brelse(bh);
	return 0;
}

/*
 * Moves one in-inode attribute of raw into the block. A value kept in an attribute inode
 * stays there: the block's entry names the same inode (a reference more) before the inode
 * area's entry gives its own up, so the move creates no attribute inode. A legacy
 * single-owner attribute inode has no reference count to share: its value is read and
 * stored as a new one. Other values are copied first.
 */
int move_to_block(jbd2_journal_handle *h, inode *i, ext4_disk_inode *raw,
		  const ext4_disk_xattr_entry *e)
{
	static const char empty = 0;
	ext4_xattr_info xi = {.name_index = e->e_name_index,
			      .name = nullptr,
			      .value = &empty,
			      .value_len = le32_to_cpu(e->e_value_size)};
	char name[256];
	memcpy(name, e->e_name, e->e_name_len);
	name[e->e_name_len] = 0;
	xi.name = name;
	const u32 inum = le32_to_cpu(e->e_value_inum);
	char *value = nullptr;
	inode *ea = nullptr;
	int err = 0;
	if (inum) {
		xi.in_inode = true;
		err = ext4_xattr_inode_iget(i, inum, le32_to_cpu(e->e_hash), &ea);
		if (err)
			return err;
		if (EXT4_I(ea)->i_state_flags & EXT4_STATE_ONE_PARENT_EA) {
			value = static_cast<char *>(kvmalloc(xi.value_len, GFP_NOFS));
			err = value ? ea_inode_read(ea, value, u32(xi.value_len)) : -ENOMEM;
			xi.value = value;
		} else {
			xi.value_ea = ea;
		}
	} else if (xi.value_len) {
		value = static_cast<char *>(kvmalloc(xi.value_len, GFP_NOFS));
		if (!value)
			return -ENOMEM;
	}
	ext4_xattr_search is;
	ext4_xattr_block_search bs = {};
	if (!err)
		err = ext4_xattr_ibody_search(i, raw, xi.name_index, name, &is);
	if (!err && is.not_found)
		err = -ENODATA;
	if (!err && value && !inum) {
		memcpy(value, is.base + le16_to_cpu(is.here->e_value_offs), xi.value_len);
		xi.value = value;
	}
	if (!err)
		err = ext4_xattr_block_find(i, xi.name_index, name, &bs);
	if (!err)
		err = ext4_xattr_block_set(h, i, &xi, &bs);
	if (!err) {
		ext4_xattr_info none = {.name_index = xi.name_index, .name = name};
		err = ext4_xattr_ibody_set(h, i, &none, &is);
	}
	if (bs.bh)
		brelse(bs.bh);
	kvfree(value);
	ea_inode_put(ea);
	return err;
}

} // namespace

extern "C" {

/*
 * Grows the inode's extra fields to want bytes, moving its own attribute area up behind them;
 * attributes move out to the block until the area has the room (never the inline data). The
 * caller holds the attribute lock and write access to
 * the slot raw lies in.
 */
int ext4_expand_extra_isize_ea(inode *i, u32 want, ext4_disk_inode *raw, jbd2_journal_handle *h)
{
	ext4_incore_inode *ei = EXT4_I(i);
	ext4_fs_info *s = EXT4_SB(i->sb);
	bool tried_min = false;
	int err = 0;
	for (;;) {
		if (ei->i_extra_isize >= want)
			return 0;
		const u32 growth = want - ei->i_extra_isize;
		char *header =
		    reinterpret_cast<char *>(raw) + EXT4_GOOD_OLD_INODE_SIZE + ei->i_extra_isize;
		char *first = header + 4;
		const u32 area = u32(reinterpret_cast<char *>(raw) + s->inode_size - first);
		auto *entries = reinterpret_cast<ext4_disk_xattr_entry *>(first);
		u32 min_offs, list;
		ibody_extent(entries, area, &min_offs, &list);
		u32 free = min_offs > list + 4 ? min_offs - list - 4 : 0;
		err = 0;
		while (!err && free < growth) {
			u32 room;
			err = block_room(i, &room);
			if (err)
				break;
			if (free + room < growth) {
				err = -ENOSPC;
				break;
			}
			const u32 need = growth - free;
			const ext4_disk_xattr_entry *big = nullptr, *small = nullptr;
			u32 big_size = 0;
			for (const ext4_disk_xattr_entry *e = entries; !ext4_xattr_is_last(e);
			     e = ext4_xattr_next(e)) {
				if (e->e_name_index == EXT4_XATTR_INDEX_SYSTEM &&
				    e->e_name_len == 4 && !memcmp(e->e_name, "data", 4))
					continue;
				/* A value in an attribute inode takes no room of the area. */
				u32 size = ext4_xattr_entry_len(e->e_name_len) +
					   (e->e_value_inum.raw
						? 0
						: ((le32_to_cpu(e->e_value_size) + 3) & ~3u));
				if (size > room)
					continue;
				if (size >= need) {
					if (!big || size < big_size) {
						big = e;
						big_size = size;
					}
				} else {
					small = e;
				}
			}
			const ext4_disk_xattr_entry *chosen = big ? big : small;
			if (!chosen) {
				err = -ENOSPC;
				break;
			}
			err = move_to_block(h, i, raw, chosen);
			if (!err) {
				ibody_extent(entries, area, &min_offs, &list);
				free = min_offs > list + 4 ? min_offs - list - 4 : 0;
			}
		}
		if (!err) {
			/* Values stay where they are: their offsets from the moved first entry
			 * shrink by the growth. */
			bool has_area = ei->i_state_flags & EXT4_STATE_XATTR;
			if (has_area)
				for (auto *e = entries; !ext4_xattr_is_last(e);
				     e = ext4_xattr_next(e))
					if (!e->e_value_inum.raw && le32_to_cpu(e->e_value_size))
						e->e_value_offs = cpu_to_le16(
						    u16(le16_to_cpu(e->e_value_offs) - growth));
			memmove(header + growth, header, has_area ? 4 + list + 4 : 4);
			memset(header, 0, growth);
			ei->i_extra_isize = u16(want);
			raw->extra_isize = cpu_to_le16(u16(want));
			if (ei->i_flags & EXT4_INLINE_DATA_FL) {
				ei->i_inline_off = 0;
				const ext4_disk_xattr_entry *e;
				const char *end = reinterpret_cast<char *>(raw) + s->inode_size;
				if (has_area &&
				    !xattr_find_entry(
					i,
					reinterpret_cast<ext4_disk_xattr_entry *>(first + growth),
					end, EXT4_XATTR_INDEX_SYSTEM, "data", false, &e))
					ei->i_inline_off = u16(reinterpret_cast<const char *>(e) -
							       reinterpret_cast<char *>(raw));
			}
			return 0;
		}
		if (err == -ENOSPC && !tried_min && s->min_extra_isize &&
		    s->min_extra_isize < want && s->min_extra_isize > ei->i_extra_isize) {
			tried_min = true;
			want = s->min_extra_isize;
			continue;
		}
		break;
	}
	u16 mounts = le16_to_cpu(s->es->mnt_count);
	if (s->expand_warned_mounts != u32(mounts) + 1) {
		ext4_warning(i->sb, "Unable to expand inode %llu. Delete some EAs or run e2fsck.",
			     (unsigned long long)i->ino);
		s->expand_warned_mounts = u32(mounts) + 1;
	}
	return err;
}

} // extern "C"
