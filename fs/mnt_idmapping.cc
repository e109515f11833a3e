/*
 * Id mappings of mounts. The identity mapping serves ordinary mounts and
 * the invalid one maps everything to -1; both are static and never counted.
 * A counted mapping holds a user and a group map of extents: up to five
 * inline, more in a forward array (sorted by first id) and a reverse array
 * (sorted by lower id).
 */
#include <norva/bug.h>
#include <norva/cred.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/mnt_idmapping.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/sort.h>
#include <norva/string.h>

#include <norva/init.h>
#include <norva/sysctl.h>

#include "fs_settings.h"

// Translates user and group ids between a file system's view and a mount's view. make_vfsuid and
// make_vfsgid first express a kernel id in the file system's namespace, then map it down;
// from_vfsuid and from_vfsgid undo the two steps in the opposite order. The two static mappings
// are recognised by address before any map is read. A counted mapping owns its own copies of the
// extents, made by copy_map and freed when mnt_idmap_ref_put drops the last reference.
int overflow_uid = 65534;
int overflow_gid = 65534;
static constinit int id_zero = 0, id_max = 65535;

// The limits are passed by address; a write outside 0 to 65535 is refused and the old value stays.
extern "C" const sysctl_table_entry fs_shared_sysctls[2] = {
    {"overflowuid", &overflow_uid, sizeof(int), 0644, proc_dointvec_minmax, nullptr, &id_zero,
     &id_max},
    {"overflowgid", &overflow_gid, sizeof(int), 0644, proc_dointvec_minmax, nullptr, &id_zero,
     &id_max},
};
SYSCTL_TABLE_LATE(fs_shared_sysctls_init, "fs", fs_shared_sysctls, 2);

namespace
{

const id_map_extent *extents_of(const id_map *m, bool reverse)
{
	// nr_extents alone decides which storage is valid: 5 extents are read inline whatever the
	// direction, 6 from one of the arrays.
	if (m->nr_extents <= ID_MAP_INLINE_EXTENTS)
		return m->extent;
	return reverse ? m->reverse : m->forward;
}

/* Down: first.. to lower_first..; up: the other way. -1 when no extent covers id. */
u32 map_id(const id_map *m, u32 id, bool up)
{
	return up ? idmap_map_up(m, id) : idmap_map_down(m, id);
}

int copy_map(id_map *dst, const id_map *src)
{
	if (!src->nr_extents)
		return -EINVAL;
	if (src->nr_extents <= ID_MAP_INLINE_EXTENTS) {
		*dst = *src;
		return 0;
	}
	size_t bytes = sizeof(id_map_extent) * src->nr_extents;
	auto *fwd = static_cast<id_map_extent *>(kmalloc(bytes, GFP_KERNEL));
	auto *rev = static_cast<id_map_extent *>(kmalloc(bytes, GFP_KERNEL));
	if (!fwd || !rev) {
		kfree(fwd);
		kfree(rev);
		return -ENOMEM;
	}
	memcpy(fwd, src->forward, bytes);
	// The second copy also starts from forward; sorting it by lower id is what makes it the
	// reverse array.
	memcpy(rev, src->forward, bytes);
	sort(fwd, src->nr_extents, sizeof(id_map_extent), idmap_extent_by_first, nullptr);
	sort(rev, src->nr_extents, sizeof(id_map_extent), idmap_extent_by_lower, nullptr);
	// dst is written only once nothing more can fail, so an error leaves it without arrays to
	// free.
	dst->forward = fwd;
	dst->reverse = rev;
	dst->nr_extents = src->nr_extents;
	return 0;
}

} // namespace

extern "C" {

mnt_idmap nop_mnt_idmap = {};
mnt_idmap invalid_mnt_idmap = {};

// With an extent of first 0, lower_first 100000 and count 65536, file-system id 1000 becomes
// 101000, while 70000 is covered by no extent and becomes invalid.
vfsuid_t make_vfsuid(const mnt_idmap *idmap, user_namespace *fs_ns, kuid_t kuid)
{
	if (idmap == &nop_mnt_idmap)
		return {kuid.val};
	if (idmap == &invalid_mnt_idmap || kuid.val == INVALID_ID)
		return {INVALID_ID};
	/* The id as the file system's namespace knows it, then down through the mapping. */
	u32 id = fs_ns == &init_user_ns ? kuid.val : from_kuid(fs_ns, kuid);
	return {id == INVALID_ID ? INVALID_ID : map_id(&idmap->uid_map, id, false)};
}

vfsgid_t make_vfsgid(const mnt_idmap *idmap, user_namespace *fs_ns, kgid_t kgid)
{
	if (idmap == &nop_mnt_idmap)
		return {kgid.val};
	if (idmap == &invalid_mnt_idmap || kgid.val == INVALID_ID)
		return {INVALID_ID};
	u32 id = fs_ns == &init_user_ns ? kgid.val : from_kgid(fs_ns, kgid);
	return {id == INVALID_ID ? INVALID_ID : map_id(&idmap->gid_map, id, false)};
}

// In make_vfsuid's example 101000 goes back up to 1000, but 1000 lies outside the lower range and
// comes back invalid.
kuid_t from_vfsuid(const mnt_idmap *idmap, user_namespace *fs_ns, vfsuid_t vfsuid)
{
	if (idmap == &nop_mnt_idmap)
		return {vfsuid.val};
	if (idmap == &invalid_mnt_idmap || !vfsuid_valid(vfsuid))
		return {INVALID_ID};
	u32 id = map_id(&idmap->uid_map, vfsuid.val, true);
	if (id == INVALID_ID || fs_ns == &init_user_ns)
		return {id};
	return make_kuid(fs_ns, id);
}

kgid_t from_vfsgid(const mnt_idmap *idmap, user_namespace *fs_ns, vfsgid_t vfsgid)
{
	if (idmap == &nop_mnt_idmap)
		return {vfsgid.val};
	if (idmap == &invalid_mnt_idmap || !vfsgid_valid(vfsgid))
		return {INVALID_ID};
	u32 id = map_id(&idmap->gid_map, vfsgid.val, true);
	if (id == INVALID_ID || fs_ns == &init_user_ns)
		return {id};
	return make_kgid(fs_ns, id);
}

bool vfsgid_in_group_p(vfsgid_t vfsgid)
{
	// The mapped number is compared with the caller's groups as it stands. The validity test comes
	// first so that -1 never reaches the group lookup.
	return vfsgid_valid(vfsgid) && in_group_p(kgid_t{vfsgid.val});
}

mnt_idmap *mnt_idmap_ref_get(mnt_idmap *idmap)
{
	if (idmap != &nop_mnt_idmap && idmap != &invalid_mnt_idmap) {
		WARN_ON_ONCE(idmap->count <= 0);
		// Relaxed order is enough because the caller must already hold a reference, which keeps
		// the record alive.
		__atomic_add_fetch(&idmap->count, 1, __ATOMIC_RELAXED);
	}
	return idmap;
}

void mnt_idmap_ref_put(mnt_idmap *idmap)
{
	if (idmap == &nop_mnt_idmap || idmap == &invalid_mnt_idmap)
		return;
	// Acquire-release order makes the accesses of earlier holders complete before the last one
	// frees the maps.
	if (__atomic_sub_fetch(&idmap->count, 1, __ATOMIC_ACQ_REL) == 0) {
		id_map_free(&idmap->uid_map);
		id_map_free(&idmap->gid_map);
		kfree(idmap);
	}
}

// Returns the number of extents written, each ended by a zero byte, or 0 for the static mappings.
int mnt_idmap_show(const mnt_idmap *idmap, seq_file *m, bool user_map)
{
	if (idmap == &nop_mnt_idmap || idmap == &invalid_mnt_idmap)
		return 0;
	const id_map *map = user_map ? &idmap->uid_map : &idmap->gid_map;
	const id_map_extent *e = extents_of(map, false);
	int lines = 0;
	for (u32 k = 0; k < map->nr_extents; k++) {
		/* Readers are in the initial namespace, which sees every lower id as it is. */
		seq_printf(m, "%u %u %u", e[k].first, e[k].lower_first, e[k].count);
		seq_putc(m, '\0');
		if (seq_has_overflowed(m))
			return -EAGAIN;
		lines++;
	}
	return lines;
}

mnt_idmap *mnt_idmap_alloc_maps(const id_map *uid_map, const id_map *gid_map)
{
	auto *idmap = static_cast<mnt_idmap *>(kzalloc(sizeof(mnt_idmap), GFP_KERNEL));
	if (!idmap)
		return error_ptr<mnt_idmap>(-ENOMEM);
	// This first reference belongs to the caller, who gives it up with mnt_idmap_ref_put.
	idmap->count = 1;
	int err = copy_map(&idmap->uid_map, uid_map);
	if (!err) {
		err = copy_map(&idmap->gid_map, gid_map);
		if (err)
			id_map_free(&idmap->uid_map);
	}
	if (err) {
		kfree(idmap);
		return error_ptr<mnt_idmap>(err);
	}
	return idmap;
}
mnt_idmap *mnt_idmap_alloc(user_namespace *ns)
{
	// The maps are copied, so the result holds no pointer into ns; an empty map in ns gives
	// -EINVAL.
	return mnt_idmap_alloc_maps(&ns->uid_map, &ns->gid_map);
}
}
