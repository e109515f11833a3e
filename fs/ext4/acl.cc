/*
 * POSIX access-control lists kept as attributes: the access list under name
 * index 2 and a directory's default list under index 3, both with an empty
 * name. The value is a version word and the entries back to back, the
 * owner, owning group, mask and others in 4 bytes and named users and
 * groups in 8 (with the id as the initial namespace sees it).
 */
#include "ext4.h"

#include <norva/err.h>
#include <norva/fs_attr.h>
#include <norva/posix_acl.h>
#include <norva/simple_xattr.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/uidgid.h>

namespace
{

constexpr u32 EXT4_ACL_VERSION = 1;

// Both layouts begin with the tag and permissions, so ext4_acl_from_disk can load this short form
// first and learn from the tag whether a longer entry is there.
struct ext4_acl_short {
	le16 tag;
	le16 perm;
};
struct ext4_acl_long {
	le16 tag;
	le16 perm;
	le32 id;
};
// Entries are copied by sizeof and the value's size is computed by arithmetic, so any padding
// would break both.
static_assert(sizeof(ext4_acl_short) == 4 && sizeof(ext4_acl_long) == 8);

bool short_tag(u16 tag)
{
	return tag == ACL_E_OWNER || tag == ACL_E_OWNING_GROUP || tag == ACL_E_MASK ||
	       tag == ACL_E_OTHERS;
}

int name_index(int type)
{
	return type == ACL_ACCESS ? EXT4_XATTR_INDEX_ACL_ACCESS : EXT4_XATTR_INDEX_ACL_DEFAULT;
}

/* The value's entry count from its size, -1 when no layout gives that size. */
int count_of(size_t size)
{
	// Even an empty list has the 4-byte version word.
	if (size < 4)
		return -1;
	size_t r = size - 4;
	// Fewer than 16 bytes of entries can only be up to three short ones: a 16-byte value leaves 12
	// and gives 3.
	if (r < 16)
		return r % 4 ? -1 : int(r / 4);
	// From 16 bytes on, four short entries are assumed and the rest counted as long ones: a
	// 28-byte value leaves 24, so (24 - 16) / 8 + 4 = 5. This is only arithmetic;
	// ext4_acl_from_disk confirms it against the tags.
	return (r - 16) % 8 ? -1 : int((r - 16) / 8 + 4);
}

} // namespace

extern "C" {

// Inverse of count_of: 3 entries take 16 bytes, 4 take 20 by either formula, 5 take 28. Above
// four, exactly four entries are taken to be short.
size_t ext4_acl_size(u32 count)
{
	return count <= 4 ? 4 + 4 * size_t(count) : 8 * size_t(count) - 12;
}

// Returns a new buffer that the caller frees, or an error pointer, with *size written only on
// success. That size comes from the count, not from the bytes written, so the list must have the
// mix of short and long entries that ext4_acl_size assumes.
void *ext4_acl_to_disk(const posix_acl *acl, size_t *size)
{
	// Room for all entries being long, which is an upper bound. GFP_NOFS because ext4_set_acl gets
	// here with a journal handle open, and memory reclaim must not re-enter the filesystem.
	u8 *value = static_cast<u8 *>(kmalloc(4 + 8 * size_t(acl->count), GFP_NOFS));
	if (!value)
		return error_ptr<void>(-ENOMEM);
	le32 version = cpu_to_le32(EXT4_ACL_VERSION);
	memcpy(value, &version, 4);
	size_t at = 4;
	for (u32 k = 0; k < acl->count; k++) {
		const posix_acl_entry &e = acl->entries[k];
		if (e.tag == ACL_E_USER || e.tag == ACL_E_GROUP) {
			u32 id = e.tag == ACL_E_USER ? from_kuid(&init_user_ns, kuid_t{e.id})
						     : from_kgid(&init_user_ns, kgid_t{e.id});
			ext4_acl_long l = {cpu_to_le16(e.tag), cpu_to_le16(e.perm),
					   cpu_to_le32(id)};
			memcpy(value + at, &l, sizeof(l));
			at += sizeof(l);
		} else if (short_tag(e.tag)) {
			ext4_acl_short sh = {cpu_to_le16(e.tag), cpu_to_le16(e.perm)};
			memcpy(value + at, &sh, sizeof(sh));
			at += sizeof(sh);
		} else {
			kfree(value);
			return error_ptr<void>(-EINVAL);
		}
	}
	*size = ext4_acl_size(acl->count);
	return value;
}

// Has three outcomes: a new list owned by the caller, null for no value or a value with no
// entries, and an error pointer for a malformed value or lack of memory.
posix_acl *ext4_acl_from_disk(const void *value, size_t size)
{
	if (!value)
		return nullptr;
	const u8 *p = static_cast<const u8 *>(value), *end = p + size;
	le32 version;
	if (size < 4)
		return error_ptr<posix_acl>(-EINVAL);
	memcpy(&version, p, 4);
	if (le32_to_cpu(version) != EXT4_ACL_VERSION)
		return error_ptr<posix_acl>(-EINVAL);
	int count = count_of(size);
	if (count < 0)
		return error_ptr<posix_acl>(-EINVAL);
	if (count == 0)
		return nullptr;
	posix_acl *acl = posix_acl_alloc(u32(count), GFP_NOFS);
	if (!acl)
		return error_ptr<posix_acl>(-ENOMEM);
	p += 4;
	for (int k = 0; k < count; k++) {
		// Copied out instead of read in place, as the value is plain bytes with no promised
		// alignment.
		ext4_acl_short sh;
		if (p + sizeof(sh) > end)
			goto bad;
		memcpy(&sh, p, sizeof(sh));
		posix_acl_entry &e = acl->entries[k];
		e.tag = le16_to_cpu(sh.tag);
		e.perm = le16_to_cpu(sh.perm);
		e.id = 0;
		if (short_tag(e.tag)) {
			p += sizeof(sh);
		} else if (e.tag == ACL_E_USER || e.tag == ACL_E_GROUP) {
			ext4_acl_long l;
			// The first check covered only 4 bytes; a long entry needs 8 before the end.
			if (p + sizeof(l) > end)
				goto bad;
			memcpy(&l, p, sizeof(l));
			u32 id = le32_to_cpu(l.id);
			e.id = e.tag == ACL_E_USER ? make_kuid(&init_user_ns, id).val
						   : make_kgid(&init_user_ns, id).val;
			p += sizeof(l);
		} else {
			goto bad;
		}
	}
	// Catches a mix of entries that differs from the one count_of assumed: 28 bytes mean 5
	// entries, but five short ones use only 20 of the 24 bytes after the version.
	if (p != end)
		goto bad;
	return acl;
bad:
	posix_acl_drop(acl);
	return error_ptr<posix_acl>(-EINVAL);
}

posix_acl *ext4_get_acl(inode *i, int type, bool rcu)
{
	// The allocation and attribute read below may sleep, which an RCU path walk must not do;
	// -ECHILD makes the caller come back without RCU.
	if (rcu)
		return error_ptr<posix_acl>(-ECHILD);
	int index = name_index(type);
	// With no buffer the call only reports the size. The second call's result is judged afresh, so
	// a list that is gone by then also gives null.
	int size = ext4_xattr_get(i, index, "", nullptr, 0);
	if (size == -ENODATA || size == -ENOSYS)
		return nullptr;
	if (size < 0)
		return error_ptr<posix_acl>(size);
	if (size == 0)
		return error_ptr<posix_acl>(-EINVAL);
	void *value = kmalloc(size_t(size), GFP_NOFS);
	if (!value)
		return error_ptr<posix_acl>(-ENOMEM);
	int got = ext4_xattr_get(i, index, "", value, size_t(size));
	posix_acl *acl;
	if (got > 0)
		acl = ext4_acl_from_disk(value, size_t(got));
	else if (got == -ENODATA || got == -ENOSYS)
		acl = nullptr;
	else
		acl = error_ptr<posix_acl>(got ? got : -EINVAL);
	// The decoded list holds its own copy of the entries, so the raw value can go in every case.
	kfree(value);
	return acl;
}

/* Stores (or with no list removes) an ACL; flags as for setting an attribute. */
int ext4_store_acl(inode *i, int type, posix_acl *acl, int flags)
{
	if (type != ACL_ACCESS && type != ACL_DEFAULT)
		return -EINVAL;
	// Only directories have a default list: setting one elsewhere is refused, while removing one
	// succeeds with nothing to do.
	if (type == ACL_DEFAULT && !mode_is_dir(i->mode))
		return acl ? -EACCES : 0;
	void *value = nullptr;
	size_t size = 0;
	if (acl) {
		value = ext4_acl_to_disk(acl, &size);
		if (is_error_ptr(value))
			return int(ptr_error(value));
	}
	int err = ext4_xattr_set(i, name_index(type), "", value, size, flags);
	kfree(value);
	// The cache follows the attribute only once that is stored, so a failed store leaves the
	// cached list as it was.
	if (!err)
		set_cached_acl(i, type, acl);
	return err;
}

int ext4_set_acl(mnt_idmap *idmap, dentry *d, posix_acl *acl, int type)
{
	inode *i = d_inode(d);
	/* Credits for the value's size, as a replacement; a shortage of space is retried while
	 * the allocator's retry test says commits may free some. */
	size_t size = acl ? ext4_acl_size(acl->count) : 0;
	int retries = 0;
	for (;;) {
		// One handle covers the attribute and the mode, so both changes belong to the same
		// transaction.
		jbd2_journal_handle *h =
		    ext4_journal_start(i, EXT4_HT_XATTR, ext4_xattr_set_credits(i, size, 0));
		if (is_error_ptr(h))
			return int(ptr_error(h));
		unsigned mode = i->mode;
		bool update_mode = false;
		int err = 0;
		// The list and the mode are both passed by address, since an access list also determines
		// permission bits in the mode and either may be changed here.
		if (type == ACL_ACCESS && acl) {
			err = posix_acl_update_mode(idmap, i, &mode, &acl);
			update_mode = !err;
		}
		if (!err)
			err = ext4_store_acl(i, type, acl, 0);
		// The new mode reaches the inode only after the list is stored; a failed store leaves the
		// old mode in place.
		if (!err && update_mode && mode != i->mode) {
			i->mode = mode;
			timespec64 now = current_time(i);
			i->ctime_sec = now.tv_sec;
			i->ctime_nsec = u32(now.tv_nsec);
			err = ext4_mark_inode_dirty(h, i);
		}
		// Closed before the retry test, because that may force a commit and a commit waits for
		// open handles.
		int err2 = ext4_journal_stop(h);
		if (err == -ENOSPC && ext4_retry_after_enospc(i->sb, &retries))
			continue;
		return err ? err : err2;
	}
}

int ext4_init_acl(inode *i, inode *dir)
{
	unsigned mode = i->mode;
	posix_acl *default_acl = nullptr, *access_acl = nullptr;
	// Derives the new inode's mode and both lists from the directory; the two references are
	// dropped below.
	TRY(posix_acl_create(dir, &mode, &default_acl, &access_acl));
	i->mode = mode;
	int err = 0;
	/* The creating handle grows by the credits of storing the inherited lists. */
	jbd2_journal_handle *h = current->journal_handle;
	int credits = 0;
	if (default_acl)
		credits +=
		    ext4_xattr_set_credits(i, ext4_acl_size(default_acl->count), XATTR_CREATE);
	if (access_acl)
		credits +=
		    ext4_xattr_set_credits(i, ext4_acl_size(access_acl->count), XATTR_CREATE);
	// Nothing to extend without lists to store, without a handle or without a journal behind it.
	if (credits && h && ext4_handle_valid(h)) {
		int want = ext4_handle_buffer_credits(h) + credits;
		// The error is kept rather than returned, so that the code below still drops both lists.
		if (ext4_journal_ensure_credits_at(h, want, want, 0) < 0)
			err = -EROFS;
	}
	if (default_acl) {
		if (!err)
			err = ext4_store_acl(i, ACL_DEFAULT, default_acl, XATTR_CREATE);
		posix_acl_drop(default_acl);
	} else {
		// Caches the absence of a list, so that later checks need not search for the attribute.
		set_cached_acl(i, ACL_DEFAULT, nullptr);
	}
	if (access_acl) {
		if (!err)
			err = ext4_store_acl(i, ACL_ACCESS, access_acl, XATTR_CREATE);
		posix_acl_drop(access_acl);
	} else {
		set_cached_acl(i, ACL_ACCESS, nullptr);
	}
	return err;
}

} // extern "C"
