/*
 * ext4 extended attributes: the in-inode area and the attribute block
 * with their checks, hashes and block checksum, values kept in attribute
 * inodes, get and list, and the "user.", "trusted." and "gnu." handlers.
 * Setting writes the in-inode area or the attribute block, which identical
 * lists share; values in attribute inodes are read only.
 */
#include "ext4.h"
#include "ext4_inline.h"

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
	int err = __ext4_get_inode_loc(sb, ino, &iloc);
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

int ext4_xattr_inode_get(inode *parent, const ext4_disk_xattr_entry *e, void *buffer, size_t size)
{
	inode *ea;
	u32 value_size = le32_to_cpu(e->e_value_size);
	int err = ext4_xattr_inode_iget(parent, le32_to_cpu(e->e_value_inum),
					le32_to_cpu(e->e_hash), &ea);
	if (err)
		return err;
	ext4_fs_info *s = EXT4_SB(parent->sb);
	u32 bsize = ext4_block_size(parent->sb);
	u32 stored_hash = 0;
	if (u64(ea->size) != value_size) {
		ext4_warning_inode(ea, "ea_inode file size=%llu entry size=%zu",
				   (unsigned long long)ea->size, size_t(value_size));
		err = -EUCLEAN;
		goto out;
	}
	for (u32 b = 0, done = 0; done < value_size; b++) {
		buffer_head *bh = ext4_read_block_buffer(nullptr, ea, b, 0);
		if (is_error_ptr(bh)) {
			err = int(ptr_error(bh));
			goto out;
		}
		if (!bh) {
			err = -EUCLEAN;
			goto out;
		}
		u32 n = min<u32>(bsize, value_size - done);
		memcpy(static_cast<char *>(buffer) + done, bh->b_addr, n);
		brelse(bh);
		done += n;
	}
	if (!(EXT4_I(ea)->i_state_flags & EXT4_STATE_ONE_PARENT_EA)) {
		ext4_iloc iloc = {};
		err = __ext4_get_inode_loc(ea->sb, ea->ino, &iloc);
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
		}
	}
out:
	iput(ea);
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
	int err = __ext4_get_inode_loc(i->sb, i->ino, &iloc);
	if (err)
		return err;
	auto *raw = reinterpret_cast<const ext4_disk_inode *>(iloc.bh->b_addr + iloc.offset);
	const char *header, *end;
	const ext4_disk_xattr_entry *first, *e;
	if (!ibody_area(i, raw, &header, &first, &end)) {
		brelse(iloc.bh);
		return -ENODATA;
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

int ext4_xattr_block_get(inode *i, int index, const char *name, void *buffer, size_t size)
{
	if (!EXT4_I(i)->i_file_acl)
		return -ENODATA;
	buffer_head *bh = ext4_xattr_get_block(i);
	if (is_error_ptr(bh))
		return int(ptr_error(bh));
	const char *end = bh->b_addr + ext4_block_size(i->sb);
	const ext4_disk_xattr_entry *e;
	auto *first = reinterpret_cast<const ext4_disk_xattr_entry *>(bh->b_addr + 32);
	int err = xattr_find_entry(i, first, end, index, name, true, &e);
	if (!err)
		err = entry_value_get(i, e, bh->b_addr, end, buffer, size);
	brelse(bh);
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

/* One attribute of an area while the area is rebuilt. */
struct xattr_attr {
	u8 index;
	u8 name_len;
	const char *name;
	const char *value;
	u32 size;
	u32 hash;
};

constexpr u32 IBODY_MAX_ATTRS = 64;

/* The working copies of one rebuild of the in-inode area (at most 1 KiB here). */
struct ibody_scratch {
	xattr_attr attrs[IBODY_MAX_ATTRS];
	char copy[1024];
	char built[1024];
	char value[1024];
	le32 padded[256];
};

/* The inode's space charge for one attribute block (a cluster), in 512-byte units. */
u64 cluster_sectors(inode *i)
{
	return u64(EXT4_SB(i->sb)->cluster_ratio) << (i->sb->blocksize_bits - 9);
}

bool entry_is(const ext4_disk_xattr_entry *e, int index, const char *name, u32 name_len)
{
	return e->e_name_index == index && e->e_name_len == name_len &&
	       !memcmp(e->e_name, name, name_len);
}

/*
 * Rewrites the inode's own area with (index, name) set to value, or taken
 * out when there is none: entries packed from the area's start in their
 * order, values from its end. -ENOSPC, before any change, when the result
 * does not fit or the inode has no area.
 */
int ibody_rewrite(jbd2_journal_handle *h, inode *i, int index, const char *name, const void *value,
		  size_t size)
{
	ext4_incore_inode *ei = EXT4_I(i);
	u32 name_len = u32(strlen(name));
	ext4_iloc iloc = {};
	int err = ext4_reserve_inode_write(h, i, &iloc);
	if (err)
		return err;
	auto *raw = reinterpret_cast<ext4_disk_inode *>(iloc.bh->b_addr + iloc.offset);
	const char *header_c, *end_c;
	const ext4_disk_xattr_entry *first_c;
	auto *w = static_cast<ibody_scratch *>(kmalloc(sizeof(ibody_scratch), GFP_NOFS));
	xattr_attr *attrs = w ? w->attrs : nullptr;
	char *copy = w ? w->copy : nullptr;
	u32 n = 0;
	bool changed = false;
	if (!w) {
		err = -ENOMEM;
		goto out;
	}
	if (!ibody_area(i, raw, &header_c, &first_c, &end_c)) {
		err = -ENOSPC;
		goto out;
	}
	{
		char *header = const_cast<char *>(header_c);
		char *first = const_cast<char *>(reinterpret_cast<const char *>(first_c));
		u32 area = u32(end_c - first);
		if (area > sizeof(w->copy)) {
			err = -ENOSPC;
			goto out;
		}
		memcpy(copy, first, area);
		/* The present entries, the one named dropped. */
		if ((ei->i_state_flags & EXT4_STATE_XATTR) &&
		    le32_to_cpu(*reinterpret_cast<const le32 *>(header)) == EXT4_XATTR_MAGIC) {
			auto *e = reinterpret_cast<const ext4_disk_xattr_entry *>(copy);
			for (; !ext4_xattr_is_last(e); e = ext4_xattr_next(e)) {
				if (reinterpret_cast<const char *>(ext4_xattr_next(e)) + 4 >
					copy + area ||
				    e->e_value_inum.raw || n == IBODY_MAX_ATTRS) {
					err = -EOPNOTSUPP;
					goto out;
				}
				u32 vs = le32_to_cpu(e->e_value_size),
				    vo = le16_to_cpu(e->e_value_offs);
				if (vo + vs > area) {
					err = -EUCLEAN;
					goto out;
				}
				if (entry_is(e, index, name, name_len))
					continue;
				attrs[n++] = {
				    e->e_name_index,       e->e_name_len, e->e_name, copy + vo, vs,
				    le32_to_cpu(e->e_hash)};
			}
		}
		if (value) {
			if (size > sizeof(w->value) || n == IBODY_MAX_ATTRS) {
				err = -ENOSPC;
				goto out;
			}
			memcpy(w->value, value, size);
			attrs[n++] = {u8(index), u8(name_len), name, w->value, u32(size), 0};
		}
		/* The room the rebuilt area needs. */
		u32 need = 4;
		for (u32 k = 0; k < n; k++)
			need +=
			    ext4_xattr_entry_len(attrs[k].name_len) + ((attrs[k].size + 3) & ~3u);
		if (need > area) {
			err = -ENOSPC;
			goto out;
		}
		char *built = w->built;
		memset(built, 0, area);
		u32 at = 0, vend = area;
		for (u32 k = 0; k < n; k++) {
			auto *e = reinterpret_cast<ext4_disk_xattr_entry *>(built + at);
			vend -= (attrs[k].size + 3) & ~3u;
			memcpy(built + vend, attrs[k].value, attrs[k].size);
			e->e_name_len = attrs[k].name_len;
			e->e_name_index = attrs[k].index;
			e->e_value_offs = cpu_to_le16(u16(attrs[k].size ? vend : 0));
			e->e_value_size = cpu_to_le32(attrs[k].size);
			/* In-inode values carry no hash. */
			e->e_hash = cpu_to_le32(attrs[k].hash);
			memcpy(e->e_name, attrs[k].name, attrs[k].name_len);
			at += ext4_xattr_entry_len(attrs[k].name_len);
		}
		buffer_lock(iloc.bh);
		memcpy(first, built, area);
		*reinterpret_cast<le32 *>(header) = n ? cpu_to_le32(EXT4_XATTR_MAGIC) : le32{};
		unlock_buffer(iloc.bh);
		if (n)
			ei->i_state_flags |= EXT4_STATE_XATTR;
		else
			ei->i_state_flags &= ~EXT4_STATE_XATTR;
		changed = true;
	}
out:
	if (changed)
		err = ext4_mark_iloc_dirty(h, i, &iloc);
	else
		brelse(iloc.bh);
	kfree(w);
	return err;
}

int attr_cmp(const xattr_attr &a, const xattr_attr &b)
{
	if (a.index != b.index)
		return int(a.index) - int(b.index);
	if (a.name_len != b.name_len)
		return int(a.name_len) - int(b.name_len);
	return memcmp(a.name, b.name, a.name_len);
}

const ext4_disk_xattr_entry *block_first(const char *block)
{
	return reinterpret_cast<const ext4_disk_xattr_entry *>(block +
							       sizeof(ext4_disk_xattr_header));
}

/*
 * Builds in img (a zeroed block) the attribute block of old's entries (old
 * may be null) with (index, name) set to value, or taken out when there is
 * none: one reference, entries sorted by index, name length and name, values
 * packed from the block's end, entry and block hashes. The number of
 * entries; -ENOSPC when they do not fit; -EOPNOTSUPP for an old block naming
 * attribute inodes (their references are not kept here).
 */
int build_block(u32 bsize, const char *old, char *img, int index, const char *name,
		const void *value, size_t size, xattr_attr *attrs, u32 max)
{
	u32 name_len = u32(strlen(name));
	u32 n = 0;
	if (old)
		for (auto *e = block_first(old); !ext4_xattr_is_last(e); e = ext4_xattr_next(e)) {
			if (e->e_value_inum.raw)
				return -EOPNOTSUPP;
			if (entry_is(e, index, name, name_len))
				continue;
			if (n == max)
				return -ENOSPC;
			u32 vs = le32_to_cpu(e->e_value_size);
			attrs[n++] = {e->e_name_index,
				      e->e_name_len,
				      e->e_name,
				      old + le16_to_cpu(e->e_value_offs),
				      vs,
				      0};
		}
	if (value) {
		if (n == max)
			return -ENOSPC;
		attrs[n++] = {
		    u8(index), u8(name_len), name, static_cast<const char *>(value), u32(size), 0};
	}
	size_t need = sizeof(ext4_disk_xattr_header) + 4;
	for (u32 k = 0; k < n; k++)
		need +=
		    ext4_xattr_entry_len(attrs[k].name_len) + ((size_t(attrs[k].size) + 3) & ~3u);
	if (need > bsize)
		return -ENOSPC;
	for (u32 k = 1; k < n; k++) {
		xattr_attr a = attrs[k];
		u32 j = k;
		for (; j && attr_cmp(attrs[j - 1], a) > 0; j--)
			attrs[j] = attrs[j - 1];
		attrs[j] = a;
	}
	auto *hdr = reinterpret_cast<ext4_disk_xattr_header *>(img);
	hdr->h_magic = cpu_to_le32(EXT4_XATTR_MAGIC);
	hdr->h_refcount = cpu_to_le32(1);
	hdr->h_blocks = cpu_to_le32(1);
	u32 at = sizeof(ext4_disk_xattr_header), vend = bsize;
	for (u32 k = 0; k < n; k++) {
		const xattr_attr &a = attrs[k];
		auto *e = reinterpret_cast<ext4_disk_xattr_entry *>(img + at);
		u32 padded = (a.size + 3) & ~3u;
		vend -= padded;
		memcpy(img + vend, a.value, a.size);
		e->e_name_len = a.name_len;
		e->e_name_index = a.index;
		e->e_value_offs = cpu_to_le16(u16(a.size ? vend : 0));
		e->e_value_size = cpu_to_le32(a.size);
		memcpy(e->e_name, a.name, a.name_len);
		e->e_hash = cpu_to_le32(ext4_xattr_entry_hash(
		    a.name, a.name_len, reinterpret_cast<const le32 *>(img + vend), padded / 4,
		    false));
		at += ext4_xattr_entry_len(a.name_len);
	}
	hdr->h_hash = cpu_to_le32(ext4_xattr_block_hash(hdr, img + bsize));
	return int(n);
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
 * frees the block (its cache entry goes first, once nobody uses it); an
 * earlier one lowers the count, and a block back below the limit can be
 * shared again. The inode's space charge goes either way.
 */
int release_block(jbd2_journal_handle *h, inode *i, buffer_head *bh)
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
		/* Freeing forgets the buffer with one reference: the caller keeps its own. */
		atomic_inc(&bh->b_refs);
		err = ext4_free_blocks(h, i, bh, block, 1, true);
		if (err == -EFSCORRUPTED)
			brelse(bh);
		i->blocks -= cluster_sectors(i);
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
	i->blocks -= cluster_sectors(i);
	return err;
}

/*
 * Sets (value) or removes (none) one attribute in the inode's attribute
 * block. A block the inode alone uses (one reference, its cache entry idle)
 * is changed in place; a shared one is copied. The result then joins an
 * identical cached block when there is one, else stays where it is or goes
 * to a new block; the old block loses the inode's reference when the inode
 * leaves it, and an empty list leaves the inode without a block.
 */
int block_set(jbd2_journal_handle *h, inode *i, int index, const char *name, const void *value,
	      size_t size)
{
	ext4_incore_inode *ei = EXT4_I(i);
	ext4_fs_info *s = EXT4_SB(i->sb);
	mb_cache *cache = s->ea_block_cache;
	u32 bsize = ext4_block_size(i->sb);
	u64 old_block = ei->i_file_acl, new_block = 0;
	buffer_head *old = nullptr;
	if (old_block) {
		old = ext4_xattr_get_block(i);
		if (is_error_ptr(old))
			return int(ptr_error(old));
	}
	u32 max = (bsize - sizeof(ext4_disk_xattr_header)) / sizeof(ext4_disk_xattr_entry);
	char *img = static_cast<char *>(kzalloc(bsize, GFP_NOFS));
	auto *attrs = static_cast<xattr_attr *>(kmalloc(sizeof(xattr_attr) * max, GFP_NOFS));
	int err = -ENOMEM, n = 0;
	bool in_place = false;
	u32 hash = 0;
	if (!img || !attrs)
		goto out;
	n = build_block(bsize, old ? old->b_addr : nullptr, img, index, name, value, size, attrs,
			max);
	if (n < 0) {
		err = n;
		goto out;
	}
	err = 0;
	hash = le32_to_cpu(reinterpret_cast<const ext4_disk_xattr_header *>(img)->h_hash);
	if (n && old &&
	    le32_to_cpu(reinterpret_cast<ext4_disk_xattr_header *>(old->b_addr)->h_refcount) == 1) {
		err = ext4_journal_get_write_access(h, i->sb, old, EXT4_TRIGGER_NONE);
		if (err)
			goto out;
		buffer_lock(old);
		u32 old_hash =
		    le32_to_cpu(reinterpret_cast<ext4_disk_xattr_header *>(old->b_addr)->h_hash);
		/* An entry in use means another inode is about to share the block: copy it. */
		mb_cache_entry *ce =
		    cache ? mb_cache_entry_remove_if_idle(cache, old_hash, old_block) : nullptr;
		if (!ce) {
			memcpy(old->b_addr, img, bsize);
			set_block_csum(s, old_block, old->b_addr, bsize);
			in_place = true;
		}
		unlock_buffer(old);
		if (ce)
			mb_cache_entry_drop(cache, ce);
		if (in_place) {
			err = ext4_handle_dirty_metadata(h, i, old);
			if (err)
				goto out;
		}
	}
	if (n) {
		err = share_cached_block(h, i, img, in_place ? old_block : 0, &new_block);
		if (err)
			goto out;
		if (!new_block && in_place) {
			new_block = old_block;
			if (cache && hash)
				(void)mb_cache_entry_add(cache, GFP_NOFS, hash, old_block, true);
		} else if (!new_block) {
			err = write_new_block(h, i, img, &new_block);
			if (err)
				goto out;
		}
	}
	ei->i_file_acl = new_block;
	if (old && new_block != old_block)
		err = release_block(h, i, old);
out:
	if (old)
		brelse(old);
	kfree(attrs);
	kfree(img);
	return err;
}

/* Records on the volume that attributes are in use. */
int note_xattr_feature(jbd2_journal_handle *h, super_block *sb)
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

/*
 * Sets (value) or removes (none) one attribute in the caller's handle: a
 * value goes to the inode's own area when it fits there, else to the
 * attribute block, and leaves the other place. Flags: XATTR_CREATE,
 * XATTR_REPLACE. Inodes keeping inline data are left alone (-EOPNOTSUPP).
 */
int xattr_set_handle(jbd2_journal_handle *h, inode *i, int index, const char *name,
		     const void *value, size_t size, int flags)
{
	ext4_incore_inode *ei = EXT4_I(i);
	if (strlen(name) > 255)
		return -ERANGE;
	if (ext4_has_inline_data(i))
		return -EOPNOTSUPP;
	if (ei->i_state_flags & EXT4_STATE_NEW)
		TRY(ext4_mark_inode_dirty(h, i));
	int in_ibody = ext4_xattr_ibody_get(i, index, name, nullptr, 0), in_block = -ENODATA;
	if (in_ibody < 0 && in_ibody != -ENODATA)
		return in_ibody;
	if (in_ibody == -ENODATA && ei->i_file_acl) {
		in_block = ext4_xattr_block_get(i, index, name, nullptr, 0);
		if (in_block < 0 && in_block != -ENODATA)
			return in_block;
	}
	bool found_i = in_ibody >= 0, found_b = in_block >= 0;
	if (!found_i && !found_b) {
		if (flags & XATTR_REPLACE)
			return -ENODATA;
		if (!value)
			return 0;
	} else if (flags & XATTR_CREATE) {
		return -EEXIST;
	}
	/* Fast commits log the inode without its attributes. */
	ext4_fc_set_ineligible(i->sb, EXT4_FC_REASON_XATTR, h);
	int err;
	if (!value) {
		err = found_i ? ibody_rewrite(h, i, index, name, nullptr, 0)
			      : block_set(h, i, index, name, nullptr, 0);
	} else {
		err = ibody_rewrite(h, i, index, name, value, size);
		if (!err && found_b)
			err = block_set(h, i, index, name, nullptr, 0);
		if (err == -ENOSPC) {
			err = block_set(h, i, index, name, value, size);
			if (!err && found_i)
				err = ibody_rewrite(h, i, index, name, nullptr, 0);
		}
	}
	if (!err)
		err = note_xattr_feature(h, i->sb);
	if (err)
		return err;
	inode_set_ctime_current(i);
	(void)inode_maybe_inc_iversion(i, true);
	return ext4_mark_inode_dirty(h, i);
}

/* Sets or removes one attribute in a handle of its own (one credit more for the super
 * block), under the attribute lock. */
int xattr_set(inode *i, int index, const char *name, const void *value, size_t size, int flags)
{
	TRY(ext4_emergency_state(i->sb));
	jbd2_journal_handle *h = ext4_journal_start(i, EXT4_HT_XATTR, EXT4_XATTR_SET_CREDITS + 1);
	if (is_error_ptr(h))
		return int(ptr_error(h));
	down_write(&EXT4_I(i)->xattr_sem);
	int err = xattr_set_handle(h, i, index, name, value, size, flags);
	up_write(&EXT4_I(i)->xattr_sem);
	int err2 = ext4_journal_stop(h);
	return err ? err : err2;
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

int ext4_xattr_delete_inode(jbd2_journal_handle *h, inode *i)
{
	ext4_incore_inode *ei = EXT4_I(i);
	if (!ei->i_file_acl)
		return 0;
	buffer_head *bh = ext4_xattr_get_block(i);
	if (is_error_ptr(bh)) {
		int err = int(ptr_error(bh));
		if (err == -EIO)
			ext4_error_inode(i, ei->i_file_acl, "block %llu read error",
					 (unsigned long long)ei->i_file_acl);
		return err;
	}
	int err = release_block(h, i, bh);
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
	const ext4_disk_xattr_entry *e;
	if (xattr_find_entry(i, first, end, EXT4_XATTR_INDEX_SYSTEM, "data", false, &e))
		return 0;
	ei->i_inline_off =
	    u16(reinterpret_cast<const char *>(e) - reinterpret_cast<const char *>(raw));
	ei->i_inline_size = 60 + le32_to_cpu(e->e_value_size);
	return 0;
}

u32 ext4_get_max_inline_xattr_value_size(inode *i, const ext4_disk_inode *raw)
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
		err = __ext4_get_inode_loc(i->sb, i->ino, &iloc);
		if (!err) {
			auto *raw = reinterpret_cast<const ext4_disk_inode *>(iloc.bh->b_addr +
									      iloc.offset);
			const char *header, *end;
			const ext4_disk_xattr_entry *first;
			if (ibody_area(i, raw, &header, &first, &end))
				err = list_entries(d, first, buffer, size, &used);
			brelse(iloc.bh);
		}
	}
	if (!err && ei->i_file_acl) {
		buffer_head *bh = ext4_xattr_get_block(i);
		if (is_error_ptr(bh)) {
			err = int(ptr_error(bh));
		} else {
			err = list_entries(
			    d, reinterpret_cast<const ext4_disk_xattr_entry *>(bh->b_addr + 32),
			    buffer, size, &used);
			brelse(bh);
		}
	}
	up_read(&ei->xattr_sem);
	return err ? err : ssize_t(used);
}

} // extern "C"
