/*
 * POSIX access-control lists: the in-memory list, its little-endian
 * attribute encoding, the access check, the chmod and inheritance rules,
 * validation and the two per-inode cache slots that file systems fill
 * through their ACL operations.
 */
#pragma once

#include <norva/byteorder.h>
#include <norva/rcupdate.h>
#include <norva/refcount.h>
#include <norva/types.h>

struct dentry;
struct inode;
struct mnt_idmap;
struct user_namespace;
struct xattr_prefix_handler;

/* Entry tags, in the order a valid list carries them. */
constexpr u16 ACL_E_OWNER = 0x01;
constexpr u16 ACL_E_USER = 0x02;
constexpr u16 ACL_E_OWNING_GROUP = 0x04;
constexpr u16 ACL_E_GROUP = 0x08;
constexpr u16 ACL_E_MASK = 0x10;
constexpr u16 ACL_E_OTHERS = 0x20;

/* Entry permission bits. */
constexpr u16 ACL_PERM_READ = 0x4;
constexpr u16 ACL_PERM_WRITE = 0x2;
constexpr u16 ACL_PERM_EXEC = 0x1;
constexpr u16 ACL_PERM_ALL = 0x7;

/* The two lists of an inode. */
constexpr int ACL_ACCESS = 0x8000;
constexpr int ACL_DEFAULT = 0x4000;

/* Slot value: ask the file system on every read (never cached). */
#define ACL_ASK_EACH_TIME ((posix_acl *)0xfffffffdUL)

/* Version of the attribute encoding. */
constexpr u32 ACL_EXTERNAL_VERSION = 2;
/* The id of an encoded entry that names nobody. */
constexpr u32 ACL_NO_ID = 0xffffffffu;

struct posix_acl_entry {
	u16 tag;
	u16 perm;
	/* Kernel uid or gid for ACL_E_USER and ACL_E_GROUP; unused for the others. */
	u32 id;
};
static_assert(sizeof(posix_acl_entry) == 8);

struct posix_acl {
	refcount_t refcount;
	u32 count;
	rcu_callback rcu;
	posix_acl_entry entries[];
};
static_assert(offsetof(posix_acl, count) == 4 && offsetof(posix_acl, rcu) == 8);
static_assert(offsetof(posix_acl, entries) == 8 + 2 * sizeof(void *));

/* The attribute value: a header, then one record per entry. */
struct acl_external_header {
	le32 version;
};
struct acl_external_entry {
	le16 tag;
	le16 perm;
	le32 id;
};
static_assert(sizeof(acl_external_header) == 4 && sizeof(acl_external_entry) == 8);
static_assert(offsetof(acl_external_entry, perm) == 2 && offsetof(acl_external_entry, id) == 4);

static inline size_t acl_external_size(u32 count)
{
	return sizeof(acl_external_header) + size_t(count) * sizeof(acl_external_entry);
}

#define acl_for_each_entry(pa, acl) \
	for (pa = (acl)->entries; pa < (acl)->entries + (acl)->count; pa++)

extern "C" {
/* Lifetime. */
posix_acl *posix_acl_alloc(u32 count, u32 gfp);
void posix_acl_init(posix_acl *acl, u32 count);
posix_acl *posix_acl_clone(const posix_acl *acl, u32 gfp);
posix_acl *posix_acl_from_mode(unsigned mode, u32 gfp);
/* One more reference (null passes through); the last drop frees after a grace period. */
posix_acl *posix_acl_hold(posix_acl *acl);
void posix_acl_drop(posix_acl *acl);

/* The cache slots; type is ACL_ACCESS or ACL_DEFAULT. */
posix_acl *get_cached_acl_rcu(inode *i, int type);
posix_acl *acl_cache_get(inode *i, int type);
void set_cached_acl(inode *i, int type, posix_acl *acl);
void forget_cached_acl(inode *i, int type);
void forget_all_cached_acls(inode *i);
/* A referenced list, null (none) or an error pointer. */
posix_acl *acl_get_cached_or_read(mnt_idmap *idmap, dentry *d, inode *i, int type);
posix_acl *get_inode_acl(inode *i, int type);
/* Releases what both slots hold, for an inode going away. */
void posix_acl_release_slots(inode *i);

/* Checks and changes. */
[[nodiscard]] int posix_acl_access_check(mnt_idmap *idmap, const inode *i, const posix_acl *acl,
					 int want);
[[nodiscard]] int posix_acl_equiv_mode(const posix_acl *acl, unsigned *mode);
[[nodiscard]] int posix_acl_check_valid(user_namespace *ns, const posix_acl *acl);
[[nodiscard]] int posix_acl_apply(mnt_idmap *idmap, dentry *d, int type, posix_acl *acl);
[[nodiscard]] int vfs_set_acl(mnt_idmap *idmap, dentry *d, const char *name, posix_acl *acl);
[[nodiscard]] int vfs_remove_acl(mnt_idmap *idmap, dentry *d, const char *name);
posix_acl *vfs_get_acl(mnt_idmap *idmap, dentry *d, const char *name);
[[nodiscard]] ssize_t acl_xattr_get(mnt_idmap *idmap, dentry *d, const char *name, void *buffer,
				    size_t size);
/* The type an attribute name stands for, or 0. */
int posix_acl_type_of_name(const char *name);

/* The attribute encoding, ids named in the given user namespace. */
posix_acl *posix_acl_from_xattr(user_namespace *ns, const void *value, size_t size);
void *posix_acl_to_xattr(user_namespace *ns, const posix_acl *acl, size_t *size, u32 gfp);

/* Mode changes and inheritance. */
[[nodiscard]] int posix_acl_chmod(mnt_idmap *idmap, dentry *d, unsigned mode);
[[nodiscard]] int posix_acl_create(inode *dir, unsigned *mode, posix_acl **default_acl,
				   posix_acl **access_acl);
[[nodiscard]] int posix_acl_update_mode(mnt_idmap *idmap, inode *i, unsigned *mode,
					posix_acl **acl);
/* The inheritance step alone: 1 when the result is not equivalent to the mode. */
[[nodiscard]] int posix_acl_inherit(posix_acl *acl, unsigned *mode);
/* The chmod step alone, on an unshared list. */
[[nodiscard]] int posix_acl_apply_mode(posix_acl *acl, unsigned mode);

/* In-memory file systems. */
[[nodiscard]] int posix_acl_init_cached(inode *dir, inode *i);
[[nodiscard]] int acl_set_in_memory(mnt_idmap *idmap, dentry *d, posix_acl *acl, int type);
[[nodiscard]] int posix_acl_list_names(inode *i, char **buffer, size_t *remaining, size_t *total);

/* The two list-only attribute handlers. */
extern const xattr_prefix_handler acl_access_name_handler;
extern const xattr_prefix_handler acl_default_name_handler;
}
