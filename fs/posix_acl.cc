/*
 * Access-control lists in memory: their lifetime, the two cache slots of
 * an inode, the access check, equivalence with the mode bits, validation,
 * the chmod and inheritance rules and the little-endian attribute encoding.
 * A published list never changes; changes are made on a clone.
 */
#include <norva/bug.h>
#include <norva/cred.h>
#include <norva/dcache.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fs.h>
#include <norva/mnt_idmapping.h>
#include <norva/posix_acl.h>
#include <norva/slab.h>
#include <norva/string.h>

#include <asm/current.h>

#include "posix_acl_internal.h"

namespace
{

// Picks the field that caches the list of the given type, as an address, so that callers can
// exchange it atomically. A type other than the two known ones is a caller's mistake and ends in
// BUG().
posix_acl **slot_of(inode *i, int type)
{
	switch (type) {
	case ACL_ACCESS:
		return &i->acl;
	case ACL_DEFAULT:
		return &i->default_acl;
	}
	BUG();
	return nullptr;
}

/* Slot values with the low bit set are markers, not lists. */
bool is_list(const posix_acl *acl)
{
	// Null is no list either: in a slot it is the cached answer that the inode has none.
	return acl && !(uintptr_t(acl) & 1);
}

posix_acl *slot_exchange(posix_acl **slot, posix_acl *value)
{
	// The exchange works on 32-bit words, so the build must stop where pointers are wider.
	static_assert(sizeof(posix_acl *) == sizeof(u32));
	return reinterpret_cast<posix_acl *>(
	    arch_xchg32(reinterpret_cast<volatile u32 *>(slot), u32(uintptr_t(value))));
}

// Runs after the grace period that posix_acl_drop() asked for, when no RCU reader can still hold a
// pointer to the list.
void acl_free_rcu(rcu_callback *head)
{
	kfree(record_of(head, posix_acl, rcu));
}

/* The marker a reader leaves while it asks the file system. */
posix_acl *reader_marker(void)
{
	// The low bit marks it as no list, and the task's address makes it differ from the marker of
	// every other reader, so a later compare-and-exchange recognises only its own claim.
	return reinterpret_cast<posix_acl *>(uintptr_t(current) + 1);
}

// Every wanted bit must be present: perm 5 does not satisfy want 6, and want 0 always passes.
bool has_perms(const posix_acl_entry *pa, unsigned want)
{
	return (pa->perm & want) == want;
}

/* A kernel id as the given namespace names it, or ACL_NO_ID. */
u32 id_in_namespace(user_namespace *, u32 kernel_id)
{
	/* Namespaces map every valid id to itself. */
	return kernel_id;
}

} // namespace

extern "C" {

/* Lifetime. */

posix_acl *posix_acl_alloc(u32 count, u32 gfp)
{
	// The largest count whose byte size still fits in size_t; without this bound the
	// multiplication below could wrap and give too small a buffer.
	size_t room = (~size_t(0) - sizeof(posix_acl)) / sizeof(posix_acl_entry);
	if (count > room)
		return nullptr;
	auto *acl = static_cast<posix_acl *>(
	    kmalloc(sizeof(posix_acl) + size_t(count) * sizeof(posix_acl_entry), gfp_mask(gfp)));
	if (acl)
		posix_acl_init(acl, count);
	// Null on failure, not an error pointer. The entries are still unset and the caller holds the
	// single reference.
	return acl;
}

void posix_acl_init(posix_acl *acl, u32 count)
{
	refcount_set(&acl->refcount, 1);
	acl->count = count;
}

posix_acl *posix_acl_clone(const posix_acl *acl, u32 gfp)
{
	if (!acl)
		return nullptr;
	size_t bytes = sizeof(posix_acl) + size_t(acl->count) * sizeof(posix_acl_entry);
	auto *copy = static_cast<posix_acl *>(kmalloc(bytes, gfp_mask(gfp)));
	if (copy) {
		memcpy(copy, acl, bytes);
		// The copy took over the original's count of holders too; the clone has just one, its
		// caller.
		refcount_set(&copy->refcount, 1);
	}
	return copy;
}

// Builds the minimal list of three entries, so mode 0754 gives owner 7, owning group 5 and others
// 4. Failure comes back as an error pointer, unlike in posix_acl_alloc().
posix_acl *posix_acl_from_mode(unsigned mode, u32 gfp)
{
	posix_acl *acl = posix_acl_alloc(3, gfp);
	if (!acl)
		return error_ptr<posix_acl>(-ENOMEM);
	acl->entries[0] = {ACL_E_OWNER, u16((mode >> 6) & 7), ACL_NO_ID};
	acl->entries[1] = {ACL_E_OWNING_GROUP, u16((mode >> 3) & 7), ACL_NO_ID};
	acl->entries[2] = {ACL_E_OTHERS, u16(mode & 7), ACL_NO_ID};
	return acl;
}

posix_acl *posix_acl_hold(posix_acl *acl)
{
	if (acl)
		refcount_inc(&acl->refcount);
	return acl;
}

void posix_acl_drop(posix_acl *acl)
{
	// The last holder may not free at once: acl_cache_get() may have loaded the pointer from a
	// slot and be about to look at its count.
	if (acl && refcount_dec_and_test(&acl->refcount))
		call_rcu(&acl->rcu, acl_free_rcu);
}

/* The cache slots. */

posix_acl *get_cached_acl_rcu(inode *i, int type)
{
	// No reference is taken, so the result is good only inside the caller's RCU read section, and
	// it may be a marker instead of a list.
	posix_acl *acl = load_once(*slot_of(i, type));
	if (acl == ACL_ASK_EACH_TIME && i->ops->get_inode_acl) {
		// If the file system answers with an error, the ACL_ASK_EACH_TIME marker is returned
		// unchanged.
		posix_acl *fresh = i->ops->get_inode_acl(i, type, true);
		if (!is_error_ptr(fresh))
			acl = fresh;
	}
	return acl;
}

posix_acl *acl_cache_get(inode *i, int type)
{
	posix_acl **slot = slot_of(i, type);
	rcu_read_lock();
	posix_acl *acl = rcu_dereference(*slot);
	/* A list being freed is as good as none cached. */
	if (is_list(acl) && !refcount_add_not_zero(1, &acl->refcount))
		acl = ACL_NOT_CACHED;
	rcu_read_unlock();
	return acl;
}

// The slot gets a reference of its own and the caller keeps his. The exchange hands the old value
// to exactly one changer, so the slot's reference to it is dropped once. The value must be null or
// a real list, since posix_acl_hold() would follow a marker.
void set_cached_acl(inode *i, int type, posix_acl *acl)
{
	posix_acl *old = slot_exchange(slot_of(i, type), posix_acl_hold(acl));
	if (is_list(old))
		posix_acl_drop(old);
}

void forget_cached_acl(inode *i, int type)
{
	posix_acl **slot = slot_of(i, type);
	posix_acl *old = load_once(*slot);
	for (;;) {
		// This marker is permanent: replacing it would make later reads cache a list the file
		// system wants to be asked for each time.
		if (old == ACL_ASK_EACH_TIME)
			return;
		// Overwriting a reader's marker here is intended: that reader's final exchange then fails,
		// and what may be an outdated list is not cached.
		posix_acl *seen = cmpxchg_ptr(slot, old, ACL_NOT_CACHED);
		if (seen == old)
			break;
		old = seen;
	}
	if (is_list(old))
		posix_acl_drop(old);
}

void forget_all_cached_acls(inode *i)
{
	forget_cached_acl(i, ACL_ACCESS);
	forget_cached_acl(i, ACL_DEFAULT);
}

void posix_acl_release_slots(inode *i)
{
	// Plain reads and writes, so nobody else may be using the inode's slots any more.
	if (is_list(i->acl))
		posix_acl_drop(i->acl);
	if (is_list(i->default_acl))
		posix_acl_drop(i->default_acl);
	i->acl = i->default_acl = ACL_NOT_CACHED;
}

posix_acl *acl_get_cached_or_read(mnt_idmap *idmap, dentry *d, inode *i, int type)
{
	posix_acl **slot = slot_of(i, type);
	posix_acl *acl = acl_cache_get(i, type);
	// Null is a full answer here, not a miss; only markers lead on to the file system.
	if (!acl || is_list(acl))
		return acl;
	if (!(i->sb->flags & SB_F_POSIXACL))
		return nullptr;
	/*
	 * The marker claims the slot for this read: whoever changes the slot
	 * meanwhile (a writer, a forget) wins, and the list read here is then
	 * handed to the caller without being cached.
	 */
	posix_acl *marker = reader_marker();
	(void)cmpxchg_ptr(slot, ACL_NOT_CACHED, marker);
	// The dentry operation is preferred, but get_inode_acl() has no dentry to give and so takes
	// the other branch.
	if (d && i->ops->get_acl)
		acl = i->ops->get_acl(idmap, d, type);
	else if (i->ops->get_inode_acl)
		acl = i->ops->get_inode_acl(i, type, false);
	else {
		// With no way to read a list, the absence itself is cached, which also replaces the
		// marker.
		set_cached_acl(i, type, nullptr);
		return nullptr;
	}
	if (is_error_ptr(acl)) {
		(void)cmpxchg_ptr(slot, marker, ACL_NOT_CACHED);
		return acl;
	}
	// The slot's reference must exist before the list is published: a forget right after the
	// exchange drops one, and would otherwise take the caller's. If the exchange fails, the extra
	// one is given back.
	posix_acl_hold(acl);
	if (cmpxchg_ptr(slot, marker, acl) != marker)
		posix_acl_drop(acl);
	return acl;
}

posix_acl *get_inode_acl(inode *i, int type)
{
	return acl_get_cached_or_read(&nop_mnt_idmap, nullptr, i, type);
}

/* Checks. */

int posix_acl_access_check(mnt_idmap *idmap, const inode *i, const posix_acl *acl, int want)
{
	unsigned w = unsigned(want) & ACL_PERM_ALL;
	user_namespace *fs_ns = i->sb->user_ns;
	kuid_t me = current_cred()->fsuid;
	bool group_matched = false;
	const posix_acl_entry *pa;
	const posix_acl_entry *end = acl->entries + acl->count;
	acl_for_each_entry(pa, acl)
	{
		switch (pa->tag) {
		case ACL_E_OWNER:
			if (vfsuid_eq_kuid(make_vfsuid(idmap, fs_ns, i->uid), me))
				return has_perms(pa, w) ? 0 : -EACCES;
			break;
		case ACL_E_USER:
			if (vfsuid_eq_kuid(make_vfsuid(idmap, fs_ns, kuid_t{pa->id}), me))
				goto mask;
			break;
		case ACL_E_OWNING_GROUP:
		case ACL_E_GROUP: {
			vfsgid_t g = pa->tag == ACL_E_OWNING_GROUP
					 ? make_vfsgid(idmap, fs_ns, i->gid)
					 : make_vfsgid(idmap, fs_ns, kgid_t{pa->id});
			if (vfsgid_in_group_p(g)) {
				if (has_perms(pa, w))
					goto mask;
				// The search goes on, as another of the caller's groups may grant the access, but
				// belonging to one rules out falling back to the others entry.
				group_matched = true;
			}
			break;
		}
		case ACL_E_MASK:
			break;
		case ACL_E_OTHERS:
			if (group_matched)
				return -EACCES;
			return has_perms(pa, w) ? 0 : -EACCES;
		default:
			return -EIO;
		}
	}
	return -EIO;

mask:
	// The mask comes after the user and group entries in a valid list, so the search starts behind
	// the match. Named user 7 with mask 4 and want 6 leaves 4, hence -EACCES.
	for (const posix_acl_entry *m = pa + 1; m < end; m++) {
		if (m->tag == ACL_E_MASK)
			return (pa->perm & m->perm & w) == w ? 0 : -EACCES;
	}
	return has_perms(pa, w) ? 0 : -EACCES;
}

// Returns 0 if the mode bits say all the list does, 1 if they cannot, and a negative error for an
// unknown tag. A null list leaves the mode untouched.
int posix_acl_equiv_mode(const posix_acl *acl, unsigned *mode)
{
	if (!acl)
		return 0;
	unsigned bits = 0;
	int not_equiv = 0;
	const posix_acl_entry *pa;
	acl_for_each_entry(pa, acl)
	{
		unsigned perm = pa->perm & ACL_PERM_ALL;
		switch (pa->tag) {
		case ACL_E_OWNER:
			bits |= perm << 6;
			break;
		case ACL_E_OWNING_GROUP:
			bits |= perm << 3;
			break;
		case ACL_E_OTHERS:
			bits |= perm;
			break;
		case ACL_E_MASK:
			// The mask replaces the owning group's bits: owner 7, owning group 5, mask 4 and
			// others 0 give 0740, not 0750.
			bits = (bits & ~0070u) | (perm << 3);
			not_equiv = 1;
			break;
		case ACL_E_USER:
		case ACL_E_GROUP:
			not_equiv = 1;
			break;
		default:
			return -EINVAL;
		}
	}
	if (mode)
		*mode = (*mode & ~0777u) | bits;
	return not_equiv;
}

// Walks the list as a state machine over the required tag order. An empty list fails, as it never
// reaches DONE.
int posix_acl_check_valid(user_namespace *ns, const posix_acl *acl)
{
	/* The next tag group allowed; DONE once the others entry closed the list. */
	enum { OWNER, USERS, GROUPS, OTHERS, DONE } state = OWNER;
	bool needs_mask = false;
	const posix_acl_entry *pa;
	acl_for_each_entry(pa, acl)
	{
		if (pa->perm & ~ACL_PERM_ALL)
			return -EINVAL;
		switch (pa->tag) {
		case ACL_E_OWNER:
			if (state != OWNER)
				return -EINVAL;
			state = USERS;
			break;
		case ACL_E_USER:
			if (state != USERS || id_in_namespace(ns, pa->id) == ACL_NO_ID)
				return -EINVAL;
			needs_mask = true;
			break;
		case ACL_E_OWNING_GROUP:
			if (state != USERS)
				return -EINVAL;
			state = GROUPS;
			break;
		case ACL_E_GROUP:
			if (state != GROUPS || id_in_namespace(ns, pa->id) == ACL_NO_ID)
				return -EINVAL;
			needs_mask = true;
			break;
		case ACL_E_MASK:
			if (state != GROUPS)
				return -EINVAL;
			state = OTHERS;
			break;
		case ACL_E_OTHERS:
			// The mask may be left out only if no named user or group came before; otherwise
			// others must follow it.
			if (state != OTHERS && !(state == GROUPS && !needs_mask))
				return -EINVAL;
			state = DONE;
			break;
		default:
			return -EINVAL;
		}
	}
	return state == DONE ? 0 : -EINVAL;
}

/* Changes on an unshared list. */

int posix_acl_inherit(posix_acl *acl, unsigned *mode)
{
	unsigned m = *mode;
	int not_equiv = 0;
	posix_acl_entry *group = nullptr, *mask = nullptr;
	posix_acl_entry *pa;
	acl_for_each_entry(pa, acl)
	{
		switch (pa->tag) {
		case ACL_E_OWNER:
			pa->perm &= u16((m >> 6) & 7);
			m &= (unsigned(pa->perm) << 6) | ~0700u;
			break;
		case ACL_E_USER:
		case ACL_E_GROUP:
			not_equiv = 1;
			break;
		case ACL_E_OWNING_GROUP:
			group = pa;
			break;
		case ACL_E_OTHERS:
			pa->perm &= u16(m & 7);
			m &= unsigned(pa->perm) | ~0007u;
			break;
		case ACL_E_MASK:
			mask = pa;
			not_equiv = 1;
			break;
		default:
			return -EIO;
		}
	}
	// The choice waits until the whole list is seen, because the mask comes after the owning group
	// and, when present, stands for the group bits.
	posix_acl_entry *g = mask ? mask : group;
	if (!g)
		return -EIO;
	g->perm &= u16((m >> 3) & 7);
	m &= (unsigned(g->perm) << 3) | ~0070u;
	*mode = (*mode & ~0777u) | (m & 0777u);
	return not_equiv;
}

int posix_acl_apply_mode(posix_acl *acl, unsigned mode)
{
	posix_acl_entry *group = nullptr, *mask = nullptr;
	posix_acl_entry *pa;
	acl_for_each_entry(pa, acl)
	{
		switch (pa->tag) {
		case ACL_E_OWNER:
			pa->perm = u16((mode >> 6) & 7);
			break;
		case ACL_E_USER:
		case ACL_E_GROUP:
			break;
		case ACL_E_OWNING_GROUP:
			group = pa;
			break;
		case ACL_E_MASK:
			mask = pa;
			break;
		case ACL_E_OTHERS:
			pa->perm = u16(mode & 7);
			break;
		default:
			return -EIO;
		}
	}
	// With a mask, the group bits of the mode go there and the owning group's entry keeps its own:
	// mode 0640 sets owner 6, mask 4 and others 0.
	posix_acl_entry *g = mask ? mask : group;
	if (!g)
		return -EIO;
	g->perm = u16((mode >> 3) & 7);
	return 0;
}

/* The attribute encoding. */

posix_acl *posix_acl_from_xattr(user_namespace *ns, const void *value, size_t size)
{
	if (!value || size < sizeof(acl_external_header))
		return error_ptr<posix_acl>(-EINVAL);
	acl_external_header header;
	memcpy(&header, value, sizeof(header));
	if (le32_to_cpu(header.version) != ACL_EXTERNAL_VERSION)
		return error_ptr<posix_acl>(-EOPNOTSUPP);
	size_t body = size - sizeof(header);
	if (body % sizeof(acl_external_entry))
		return error_ptr<posix_acl>(-EINVAL);
	size_t count = body / sizeof(acl_external_entry);
	// A header without entries means no list, which is null and not an error.
	if (!count)
		return nullptr;
	posix_acl *acl = posix_acl_alloc(u32(count), GFP_NOFS);
	if (!acl)
		return error_ptr<posix_acl>(-ENOMEM);
	const char *src = static_cast<const char *>(value) + sizeof(header);
	for (size_t k = 0; k < count; k++) {
		acl_external_entry e;
		memcpy(&e, src + k * sizeof(e), sizeof(e));
		posix_acl_entry *pa = &acl->entries[k];
		pa->tag = le16_to_cpu(e.tag);
		pa->perm = le16_to_cpu(e.perm);
		// Only named users and groups carry an id; whatever the other entries hold in that field
		// is ignored.
		pa->id = ACL_NO_ID;
		switch (pa->tag) {
		case ACL_E_OWNER:
		case ACL_E_OWNING_GROUP:
		case ACL_E_MASK:
		case ACL_E_OTHERS:
			break;
		case ACL_E_USER: {
			kuid_t k_id = make_kuid(ns, le32_to_cpu(e.id));
			if (!uid_valid(k_id))
				goto bad;
			pa->id = k_id.val;
			break;
		}
		case ACL_E_GROUP: {
			kgid_t k_id = make_kgid(ns, le32_to_cpu(e.id));
			if (!gid_valid(k_id))
				goto bad;
			pa->id = k_id.val;
			break;
		}
		default:
			goto bad;
		}
	}
	return acl;
bad:
	// Entries own nothing, so a half-filled list can be dropped like a complete one.
	posix_acl_drop(acl);
	return error_ptr<posix_acl>(-EINVAL);
}

void *posix_acl_to_xattr(user_namespace *ns, const posix_acl *acl, size_t *size, u32 gfp)
{
	*size = acl_external_size(acl->count);
	void *buffer = kmalloc(*size, gfp_mask(gfp));
	if (buffer)
		acl_encode(acl, &nop_mnt_idmap, nullptr, ns, buffer);
	// Null if the allocation failed, though the size is already set; otherwise the caller must
	// free the buffer.
	return buffer;
}

// The buffer must have room for acl_external_size(acl->count) bytes. Named ids pass through the
// mount's mapping first and then into the reader's namespace; other entries are written with
// ACL_NO_ID.
void acl_encode(const posix_acl *acl, mnt_idmap *idmap, user_namespace *fs_ns, user_namespace *ns,
		void *buffer)
{
	char *out = static_cast<char *>(buffer);
	acl_external_header header = {cpu_to_le32(ACL_EXTERNAL_VERSION)};
	memcpy(out, &header, sizeof(header));
	for (u32 k = 0; k < acl->count; k++) {
		const posix_acl_entry *pa = &acl->entries[k];
		u32 id = ACL_NO_ID;
		if (pa->tag == ACL_E_USER)
			id = id_in_namespace(ns, make_vfsuid(idmap, fs_ns, kuid_t{pa->id}).val);
		else if (pa->tag == ACL_E_GROUP)
			id = id_in_namespace(ns, make_vfsgid(idmap, fs_ns, kgid_t{pa->id}).val);
		acl_external_entry e = {cpu_to_le16(pa->tag), cpu_to_le16(pa->perm),
					cpu_to_le32(id)};
		memcpy(out + sizeof(header) + k * sizeof(e), &e, sizeof(e));
	}
}
}
