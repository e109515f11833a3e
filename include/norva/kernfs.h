/*
 * The hierarchical node file system: trees of named nodes (directories,
 * attribute files and symbolic links) that kernel components publish to
 * user space. A hierarchy is one tree with its own root, id allocator and
 * locks; each node carries an active-reference count that removal drains,
 * so a node can go away while callers may still be inside its operations.
 * Attribute files get their behaviour from a `kernfs_file_ops` table; each
 * mount of a hierarchy is an instance bound to one namespace tag.
 */
#pragma once

#include <norva/atomic.h>
#include <norva/idr.h>
#include <norva/list.h>
#include <norva/mutex.h>
#include <norva/rbtree.h>
#include <norva/rcupdate.h>
#include <norva/rwsem.h>
#include <norva/spinlock.h>
#include <norva/types.h>
#include <norva/wait.h>

struct dentry;
struct file;
struct fs_context;
struct inode;
struct kernfs_hierarchy;
struct kernfs_open_record;
struct namespace_common;
struct poll_registration;
struct seq_file;
struct super_block;
struct vm_area_struct;

/* Node flags: the type in the low four bits, then the state. */
#define KERNFS_DIR          0x1u
#define KERNFS_FILE         0x2u
#define KERNFS_LINK         0x4u
#define KERNFS_TYPE_MASK    0xfu
#define KERNFS_ACTIVATED    0x10u
#define KERNFS_NS           0x20u
#define KERNFS_HAS_SEQ_SHOW 0x40u
#define KERNFS_HAS_MMAP     0x80u
#define KERNFS_HIDDEN       0x200u
#define KERNFS_SUICIDAL     0x400u
#define KERNFS_SUICIDED     0x800u
#define KERNFS_EMPTY_DIR    0x1000u
#define KERNFS_HAS_RELEASE  0x2000u
#define KERNFS_REMOVING     0x4000u

/* Hierarchy flags. */
#define KERNFS_ROOT_CREATE_DEACTIVATED 0x1u
#define KERNFS_ROOT_EXTRA_OPEN_PERM    0x2u
#define KERNFS_ROOT_SUPPORT_EXPORTOP   0x4u
#define KERNFS_ROOT_SUPPORT_USER_XATTR 0x8u
#define KERNFS_ROOT_INVARIANT_PARENT   0x10u

/* The value of a deactivated node's active count. */
#define KERNFS_INACTIVE_BIAS (int(0x80000001u))

/* Change flags of kernfs_node_set_attrs. */
#define KERNFS_ATTR_MODE  0x1u
#define KERNFS_ATTR_UID   0x2u
#define KERNFS_ATTR_GID   0x4u
#define KERNFS_ATTR_ATIME 0x10u
#define KERNFS_ATTR_MTIME 0x20u
#define KERNFS_ATTR_CTIME 0x40u

/* File-handle type of a node id in two words. */
#define KERNFS_FILEID_NODE 0xfe

struct kernfs_time {
	s64 sec;
	u32 nsec;
};

/* Owner, times and extended attributes of a node, made on first need. */
struct kernfs_node_attrs {
	u32 uid, gid;
	kernfs_time atime, mtime, ctime;
	void *xattrs;
	atomic_t user_xattr_count;
	atomic_t user_xattr_size;
};

struct kernfs_file_ops;

struct kernfs_node {
	atomic_t ref_count;
	atomic_t active_count;
	kernfs_node *parent;
	const char *name;
	rbtree_node sibling_link;
	const namespace_common *ns_tag;
	u32 hash;
	u16 flags;
	u16 mode;
	union {
		struct {
			unsigned long subdir_count;
			rbtree_root child_tree;
			kernfs_hierarchy *hierarchy;
			u32 revision;
		} dir;
		struct {
			kernfs_node *link_target;
		} symlink;
		struct {
			const kernfs_file_ops *file_ops;
			struct kernfs_open_set *open_record;
			s64 size;
			kernfs_node *notify_link;
		} attr;
	};
	u64 id;
	void *owner_data;
	kernfs_node_attrs *attrs;
	rcu_callback rcu;
};

/* Optional callbacks of a hierarchy, in order. */
struct kernfs_hierarchy_ops {
	int (*show_options)(seq_file *sf, kernfs_hierarchy *root);
	int (*mkdir)(kernfs_node *parent, const char *name, u16 mode);
	int (*rmdir)(kernfs_node *kn);
	int (*rename)(kernfs_node *kn, kernfs_node *new_parent, const char *new_name);
	int (*show_path)(seq_file *sf, kernfs_node *kn, kernfs_hierarchy *root);
};

struct kernfs_hierarchy {
	kernfs_node *root_node;
	u32 flags;
	idr ids;
	u32 last_number;
	u32 generation;
	const kernfs_hierarchy_ops *ops;
	list_head instances;
	waitqueue_head deactivate_waitq;
	rwsem kernfs_rwsem;
	rwsem kernfs_iattr_rwsem;
	rwsem kernfs_supers_rwsem;
	rcu_callback rcu;
	void *xattrs;
};

/* One open of an attribute file. */
struct kernfs_open_record {
	kernfs_node *kn;
	file *f;
	seq_file *seq;
	void *priv;
	mutex op_mutex;
	mutex buffer_mutex;
	int event;
	list_head list;
	char *prealloc_buf;
	size_t max_write_len;
	bool mapped;
	bool released;
	const void *vm_ops;
};

/* The operations of one kind of attribute file, in slot order. */
struct kernfs_file_ops {
	int (*open)(kernfs_open_record *of);
	void (*release)(kernfs_open_record *of);
	int (*show)(seq_file *sf, void *v);
	void *(*iter_start)(seq_file *sf, loff_t *pos);
	void *(*iter_next)(seq_file *sf, void *v, loff_t *pos);
	void (*iter_stop)(seq_file *sf, void *v);
	ssize_t (*read)(kernfs_open_record *of, char *buf, size_t bytes, loff_t off);
	size_t max_write_len;
	u8 keep_buffer;
	ssize_t (*write)(kernfs_open_record *of, char *buf, size_t bytes, loff_t off);
	u32 (*poll)(kernfs_open_record *of, poll_registration *reg);
	int (*mmap)(kernfs_open_record *of, vm_area_struct *area);
	s64 (*llseek)(kernfs_open_record *of, s64 offset, int whence);
};

/* The private record of a mount context that mounts a hierarchy. */
struct kernfs_mount_context {
	kernfs_hierarchy *hierarchy;
	const namespace_common *ns_tag;
	u32 magic;
	bool new_super;
};

static inline unsigned kernfs_type(const kernfs_node *kn)
{
	return kn->flags & KERNFS_TYPE_MASK;
}

static inline u32 kernfs_id_number(u64 id)
{
	return u32(id);
}

static inline u32 kernfs_id_generation(u64 id)
{
	return u32(id >> 32);
}

static inline bool kernfs_ns_enabled(const kernfs_node *kn)
{
	return kn->flags & KERNFS_NS;
}

extern "C" {
/* Start-up: the node and attribute caches, and the open-file mutexes. */
void kernfs_init(void);

[[nodiscard]] kernfs_hierarchy *kernfs_hierarchy_create(const kernfs_hierarchy_ops *ops, u32 flags,
							void *owner_data);
void kernfs_root_destroy(kernfs_hierarchy *root);
kernfs_node *kernfs_root_node(kernfs_hierarchy *root);
kernfs_hierarchy *kernfs_hierarchy_of(const kernfs_node *kn);

[[nodiscard]] kernfs_node *kernfs_make_dir(kernfs_node *parent, const char *name, u16 mode, u32 uid,
					   u32 gid, void *owner_data, const namespace_common *tag);
[[nodiscard]] kernfs_node *kernfs_make_empty_dir(kernfs_node *parent, const char *name);
[[nodiscard]] kernfs_node *kernfs_make_file(kernfs_node *parent, const char *name, u16 mode,
					    u32 uid, u32 gid, s64 size, const kernfs_file_ops *ops,
					    void *owner_data, const namespace_common *tag);
[[nodiscard]] kernfs_node *kernfs_make_link(kernfs_node *parent, const char *name,
					    kernfs_node *target);

kernfs_node *kernfs_lookup_child_ns(kernfs_node *parent, const char *name,
				    const namespace_common *tag);
kernfs_node *kernfs_lookup_by_id(kernfs_hierarchy *root, u64 id);
void kernfs_node_get_ref(kernfs_node *kn);
void kernfs_put(kernfs_node *kn);
[[nodiscard]] bool kernfs_active_get(kernfs_node *kn);
void kernfs_active_put(kernfs_node *kn);
bool kernfs_active(const kernfs_node *kn);

void kernfs_activate_subtree(kernfs_node *kn);
void kernfs_set_visible(kernfs_node *kn, bool visible);
void kernfs_remove_subtree(kernfs_node *kn);
[[nodiscard]] int kernfs_remove_child_ns(kernfs_node *parent, const char *name,
					 const namespace_common *tag);
bool kernfs_remove_from_inside(kernfs_node *kn);
void kernfs_drop_active_protection(kernfs_node *kn);
void kernfs_restore_active_protection(kernfs_node *kn);
[[nodiscard]] int kernfs_move_ns(kernfs_node *kn, kernfs_node *new_parent, const char *new_name,
				 const namespace_common *new_tag);
kernfs_node *kernfs_parent_get(kernfs_node *kn);

int kernfs_node_path_from(kernfs_node *to, kernfs_node *from, char *buf, size_t size);
int kernfs_node_name(kernfs_node *kn, char *buf, size_t size);
int kernfs_node_path(kernfs_node *kn, char *buf, size_t size);

/* The node's attribute record, made on first need; null without memory. */
kernfs_node_attrs *kernfs_node_attrs_get(kernfs_node *kn);
/* owner, group and times by the change flags; the mode with KERNFS_ATTR_MODE. */
[[nodiscard]] int kernfs_node_set_attrs(kernfs_node *kn, u32 change, u32 uid, u32 gid, u16 mode,
					const kernfs_time *atime, const kernfs_time *mtime,
					const kernfs_time *ctime);

/* Node files. */
void kernfs_notify_node(kernfs_node *kn);
u32 kernfs_change_poll(kernfs_open_record *of, poll_registration *reg);
bool kernfs_open_files_busy(kernfs_node *kn);
void kernfs_open_files_drain(kernfs_node *kn);
/* The open record of an attribute file's open file. */
kernfs_open_record *kernfs_open_record_of(file *f);

/* Mounts. */
[[nodiscard]] int kernfs_instance_get_tree(fs_context *fc);
void kernfs_instance_context_free(fs_context *fc);
void kernfs_instance_kill(super_block *sb);
kernfs_hierarchy *kernfs_instance_of(super_block *sb);
const namespace_common *kernfs_instance_tag(super_block *sb);
kernfs_node *kernfs_dentry_to_node(dentry *d);
dentry *kernfs_dentry_of_node(kernfs_node *kn, super_block *sb);
}
