/*
 * Id mappings of mounts: the same inode shows different owners through
 * different mounts. Inodes hold kernel ids; checks compare mount-view ids,
 * made with make_vfsuid/make_vfsgid and turned back with from_vfsuid/
 * from_vfsgid. The identity mapping serves every ordinary mount.
 */
#pragma once

#include <norva/types.h>
#include <norva/uidgid.h>

struct user_namespace;

struct mnt_idmap {
	id_map uid_map;
	id_map gid_map;
	int count;
};

/* Mount-view ids. */
struct vfsuid_t {
	u32 val;
};
struct vfsgid_t {
	u32 val;
};

#define INVALID_ID 0xffffffffu

extern "C" {
extern mnt_idmap nop_mnt_idmap;
extern mnt_idmap invalid_mnt_idmap;

vfsuid_t make_vfsuid(const mnt_idmap *idmap, user_namespace *fs_ns, kuid_t kuid);
vfsgid_t make_vfsgid(const mnt_idmap *idmap, user_namespace *fs_ns, kgid_t kgid);
kuid_t from_vfsuid(const mnt_idmap *idmap, user_namespace *fs_ns, vfsuid_t vfsuid);
kgid_t from_vfsgid(const mnt_idmap *idmap, user_namespace *fs_ns, vfsgid_t vfsgid);
/* The caller's file-system gid or one of its supplementary groups. */
bool vfsgid_in_group_p(vfsgid_t vfsgid);
mnt_idmap *mnt_idmap_ref_get(mnt_idmap *idmap);
void mnt_idmap_ref_put(mnt_idmap *idmap);

/*
 * The extents of the user (or group) map as text for mount reports, each
 * "first lower count" and a NUL: the number of lines, -EAGAIN when the
 * record's buffer filled up; nothing for the static mappings.
 */
struct seq_file;
[[nodiscard]] int mnt_idmap_show(const mnt_idmap *idmap, seq_file *m, bool user_map);
/*
 * A counted mapping copied from two maps, or from a user namespace's: -EINVAL
 * for an empty map, -ENOMEM; maps of more than five extents get separate
 * sorted arrays.
 */
[[nodiscard]] mnt_idmap *mnt_idmap_alloc_maps(const id_map *uid_map, const id_map *gid_map);
[[nodiscard]] mnt_idmap *mnt_idmap_alloc(user_namespace *ns);
}

static inline bool vfsuid_valid(vfsuid_t u)
{
	return u.val != INVALID_ID;
}
static inline bool vfsgid_valid(vfsgid_t g)
{
	return g.val != INVALID_ID;
}
static inline bool vfsuid_eq_kuid(vfsuid_t u, kuid_t k)
{
	return vfsuid_valid(u) && u.val == k.val;
}
static inline bool vfsuid_eq(vfsuid_t a, vfsuid_t b)
{
	return vfsuid_valid(a) && a.val == b.val;
}
