/*
 * The VFS object layer: in-memory inodes and the super blocks that own
 * them, with their operation tables. The page cache, open files and mounts
 * build on these; where their owners have not landed yet the records carry
 * the least fields the inode and dentry caches use.
 */
#pragma once

#include <norva/atomic.h>
#include <norva/gfp.h>
#include <norva/list.h>
#include <norva/list_lru.h>
#include <norva/mutex.h>
#include <norva/page_cache.h>
#include <norva/rcupdate.h>
#include <norva/rwsem.h>
#include <norva/spinlock.h>
#include <norva/types.h>
#include <norva/uidgid.h>

struct backing_dev_info;
struct dentry;
struct dentry_ops;
struct pipe_info;
struct file;
struct file_lock;
struct file_lease;
struct kiocb;
struct iov_iter;
struct vm_area_struct;
struct fs_type;
struct hashed_name;
struct inode;
struct kiocb;
struct iov_iter;
struct mnt_idmap;
struct vfsuid_t;
struct path;
struct posix_acl;
struct readdir_context;
struct stat_result;
struct poll_registration;
struct fiemap_request;
struct shrinker;
struct shrink_request;
struct super_block;
struct user_namespace;
struct vm_area_struct;
struct vm_area_descriptor;
struct link_release;

/* File types and permission bits of the mode word. */
#define MODE_TYPE        0xf000u
#define MODE_SOCK        0xc000u
#define MODE_LINK        0xa000u
#define MODE_REG         0x8000u
#define MODE_BLOCK       0x6000u
#define MODE_DIR         0x4000u
#define MODE_CHAR        0x2000u
#define MODE_FIFO        0x1000u
#define MODE_SETUID      0x800u
#define MODE_SETGID      0x400u
#define MODE_STICKY      0x200u
#define MODE_ALL_PERMS   0777u
#define MODE_EXEC_ALL    0111u
#define MODE_OTHER_WRITE 0002u
#define MODE_GROUP_WRITE 0020u
#define MODE_GROUP_EXEC  0010u

static inline bool mode_is_dir(unsigned m)
{
	return (m & MODE_TYPE) == MODE_DIR;
}
static inline bool mode_is_reg(unsigned m)
{
	return (m & MODE_TYPE) == MODE_REG;
}
static inline bool mode_is_lnk(unsigned m)
{
	return (m & MODE_TYPE) == MODE_LINK;
}
static inline bool mode_is_chr(unsigned m)
{
	return (m & MODE_TYPE) == MODE_CHAR;
}
static inline bool mode_is_blk(unsigned m)
{
	return (m & MODE_TYPE) == MODE_BLOCK;
}
static inline bool mode_is_fifo(unsigned m)
{
	return (m & MODE_TYPE) == MODE_FIFO;
}
static inline bool mode_is_sock(unsigned m)
{
	return (m & MODE_TYPE) == MODE_SOCK;
}

/* What a get_link operation leaves to run once the body is no longer needed. */
struct link_release {
	void (*func)(void *arg);
	void *arg;
};

static inline void link_release_run(link_release *r)
{
	if (r->func)
		r->func(r->arg);
	r->func = nullptr;
}

/* The 26 inode operations, in slot order. */
struct inode_operations {
	dentry *(*lookup)(inode *dir, dentry *d, unsigned walk_flags);
	const char *(*get_link)(dentry *d, inode *i, link_release *release);
	int (*permission)(mnt_idmap *idmap, inode *i, int mask);
	posix_acl *(*get_inode_acl)(inode *i, int type, bool rcu);
	int (*readlink)(dentry *d, char *buf, int len);
	int (*create)(mnt_idmap *idmap, inode *dir, dentry *d, unsigned mode, bool excl);
	int (*link)(dentry *old, inode *dir, dentry *d);
	int (*unlink)(inode *dir, dentry *d);
	int (*symlink)(mnt_idmap *idmap, inode *dir, dentry *d, const char *body);
	dentry *(*mkdir)(mnt_idmap *idmap, inode *dir, dentry *d, unsigned mode);
	int (*rmdir)(inode *dir, dentry *d);
	int (*mknod)(mnt_idmap *idmap, inode *dir, dentry *d, unsigned mode, u32 rdev);
	int (*rename)(mnt_idmap *idmap, inode *old_dir, dentry *old, inode *new_dir, dentry *d,
		      unsigned flags);
	int (*setattr)(mnt_idmap *idmap, dentry *d, void *attr);
	int (*getattr)(mnt_idmap *idmap, const path *p, stat_result *stat, u32 mask,
		       unsigned flags);
	ssize_t (*listxattr)(dentry *d, char *list, size_t size);
	int (*fiemap)(inode *i, fiemap_request *request, u64 start, u64 len);
	int (*update_time)(inode *i, int flags);
	void (*flush_lazy_times)(inode *i);
	int (*atomic_open)(inode *dir, dentry *d, file *f, unsigned open_flags, unsigned mode);
	int (*tmpfile)(mnt_idmap *idmap, inode *dir, file *f, unsigned mode);
	posix_acl *(*get_acl)(mnt_idmap *idmap, dentry *d, int type);
	int (*set_acl)(mnt_idmap *idmap, dentry *d, posix_acl *acl, int type);
	int (*fileattr_set)(mnt_idmap *idmap, dentry *d, void *attr);
	int (*fileattr_get)(dentry *d, void *attr);
	void *(*get_offset_ctx)(inode *i);
};
static_assert(sizeof(inode_operations) == 26 * sizeof(void *));

/* The 34 words of a file's operation table; the slots not yet called are untyped. */
typedef void (*file_op_slot)(void);
struct file_ops {
	void *owner;
	unsigned long op_flags;
	s64 (*seek)(file *f, s64 offset, int whence);
	/* Into and from a user buffer; the position is updated by what moved. */
	ssize_t (*read)(file *f, char *buf, size_t count, s64 *pos);
	ssize_t (*write)(file *f, const char *buf, size_t count, s64 *pos);
	ssize_t (*read_iterator)(kiocb *req, iov_iter *to);
	ssize_t (*write_iterator)(kiocb *req, iov_iter *from);
	file_op_slot poll_completions;
	/* Emits entries from the context's position on; 0 or a negative error. */
	int (*iterate_directory)(file *f, readdir_context *ctx);
	/* Registers on the wait queues it may wake; the events ready now. */
	u32 (*poll)(file *f, poll_registration *reg);
	file_op_slot ioctl, ioctl_32bit;
	/* Attaches the file to a new memory area (its operations, its private data). */
	int (*map)(file *f, vm_area_struct *area);
	int (*open)(inode *i, file *f);
	/* On every close of a descriptor; the owner is the closing descriptor table. */
	int (*flush)(file *f, void *owner);
	int (*release)(inode *i, file *f);
	/* Makes [start, end] durable; datasync: the data and what reading it needs. */
	int (*sync)(file *f, s64 start, s64 end, int datasync);
	int (*async_notify)(int fd, file *f, int on);
	/* A byte-range lock request (command and lock record). */
	int (*lock)(file *f, int cmd, void *lock);
	/* The file's own choice of an address for a new mapping: the address or an error. */
	unsigned long (*find_unmapped_area)(file *f, unsigned long addr, unsigned long len,
					    unsigned long pgoff, unsigned long flags);
	/* May refuse new status flags (F_SETFL): 0 or a negative error. */
	int (*flags_check)(int flags);
	/* A whole-file lock request (command and lock record). */
	int (*whole_file_lock)(file *f, int cmd, void *lock);
	file_op_slot splice_write, splice_read, splice_end;
	/* Sets, changes or removes a lease (type 2) on the open file. */
	int (*set_lease)(file *f, int type, file_lease **lease, void **priv);
	/* Allocates, zeroes or frees space of the file (the allocation mode bits). */
	long (*allocate_space)(file *f, int mode, s64 offset, s64 len);
	/* Appends the file's own lines to its descriptor's fdinfo text. */
	void (*show_descriptor_info)(struct seq_file *m, file *f);
	file_op_slot copy_range, remap_range, advise, reserved31, reserved32;
	/* Describes the memory area a mapping of the file wants; 0 or a negative error. */
	int (*prepare_map)(vm_area_descriptor *desc);
};
static_assert(sizeof(file_ops) == 34 * sizeof(void *));

/* Inode operation-flag bits. */
#define IOP_FAST_PERM        0x1u /* no permission operation: generic checks only */
#define IOP_LOOKUP           0x2u /* has a lookup operation */
#define IOP_NOFOLLOW         0x4u /* has no get_link operation */
#define IOP_XATTR            0x8u
#define IOP_DEFAULT_READLINK 0x10u
#define IOP_MGTIME           0x20u
#define IOP_CACHED_LINK      0x40u
#define IOP_FILE_LOCKS       0x100u

/* Inode flags (persistent behaviour). */
#define INODE_F_SYNC      0x1u
#define INODE_F_NOATIME   0x2u
#define INODE_F_APPEND    0x4u
#define INODE_F_IMMUTABLE 0x8u
#define INODE_F_DEAD      0x10u /* a removed directory */
#define INODE_F_DIRSYNC   0x40u
#define INODE_F_NOCMTIME  0x80u
#define INODE_F_SWAPFILE  0x100u
#define INODE_F_PRIVATE   0x200u /* kept from security checks and notifications */
#define INODE_F_AUTOMOUNT 0x800u
#define INODE_F_ANON      0x80000u /* an anonymous inode */

/* Inode state bits. */
#define I_STATE_NEW           0x1u
#define I_STATE_SYNCING       0x2u
#define I_STATE_LRU_ISOLATING 0x4u
#define I_DIRTY_SYNC          0x10u
#define I_DIRTY_DATASYNC      0x20u
#define I_DIRTY_PAGES         0x40u
#define I_STATE_WILL_FREE     0x80u
#define I_STATE_FREEING       0x100u
#define I_STATE_CLEARED       0x200u
#define I_STATE_REFERENCED    0x400u
#define I_STATE_LINKABLE      0x800u
#define I_DIRTY_TIME          0x1000u
#define I_STATE_CREATING      0x8000u
#define I_STATE_DONTCACHE     0x10000u
#define I_SYNC_QUEUED         0x20000u
#define I_PINNED_FOR_WB       0x40000u
#define I_DIRTY_META_BUFFERS  0x80000u
#define I_DIRTY_ALL           (I_DIRTY_SYNC | I_DIRTY_DATASYNC | I_DIRTY_PAGES)

/* The cached-ACL value meaning "not read yet". */
#define ACL_NOT_CACHED ((posix_acl *)~0UL)

struct inode {
	u16 mode;
	u16 op_flags;
	u32 flags;
	posix_acl *acl;
	posix_acl *default_acl;
	kuid_t uid;
	kgid_t gid;
	const inode_operations *ops;
	super_block *sb;
	page_cache_mapping *mapping;
	pipe_info *pipe; /* a FIFO's pipe while it is open */
	u64 ino;
	u32 nlink;
	u32 rdev;
	s64 size;
	s64 atime_sec, mtime_sec, ctime_sec;
	u32 atime_nsec, mtime_nsec, ctime_nsec;
	u32 generation;
	u16 bytes;
	u8 blkbits;
	u8 write_hint;
	u64 blocks;
	u32 state;
	/* Jiffies when it became dirty, and when its timestamps became lazily dirty. */
	unsigned long dirtied_at;
	unsigned long time_dirtied_at;
	/* The inode's own lock (state, aliases) and the inode lock proper. */
	[[no_unique_address]] spinlock lock;
	rwsem i_rwsem;
	/* The directory-change sequence of parallel lookups (directories). */
	u32 dir_seq;
	hash_list_node hash_link;
	/* On one list of its device's writeback context. */
	list_head writeback_link;
	list_head lru_link;
	list_head sb_link;
	/* On its super block's list of inodes with folios under writeback. */
	list_head writeback_wait_link;
	union {
		hash_list_head dentry_aliases;
		rcu_callback rcu;
	};
	u64 version;
	u64 sequence;
	atomic_t refcount;
	atomic_t dio_count;
	atomic_t writers;
	const char *cached_link;
	union {
		const file_ops *fops;
		void (*free_inode)(inode *i);
	};
	void *lock_context;
	page_cache_mapping data;
	void *cdev;
	list_head device_link; /* on the cached cdev's inode list */
	u32 link_len;
	void *private_data;
	/* Change-notification marks on the inode and the union of their interest. */
	struct fsnotify_mark_connector *notify_marks;
	u32 notify_mask;
};

struct fserror_record;
/* The 25 super-block operations, in slot order. */
struct super_block_ops {
	inode *(*inode_alloc)(super_block *sb);
	void (*inode_destroy)(inode *i);
	void (*inode_free)(inode *i);
	void (*inode_dirtied)(inode *i, int flags);
	int (*inode_write)(inode *i, void *request);
	int (*inode_sync_metadata)(inode *i);
	int (*inode_drop_test)(inode *i);
	void (*inode_evict)(inode *i);
	void (*super_release)(super_block *sb);
	int (*fs_sync)(super_block *sb, int wait);
	int (*super_freeze)(super_block *sb, int who);
	int (*fs_freeze)(super_block *sb);
	int (*super_thaw)(super_block *sb, int who);
	int (*fs_unfreeze)(super_block *sb);
	int (*fs_statfs)(dentry *d, void *buf);
	void (*umount_start)(super_block *sb);
	int (*show_opts)(void *seq, dentry *root);
	int (*show_device)(void *seq, dentry *root);
	int (*show_root_path)(void *seq, dentry *root);
	int (*show_statistics)(void *seq, dentry *root);
	long (*cached_object_count)(super_block *sb, shrink_request *req);
	long (*cached_object_free)(super_block *sb, shrink_request *req);
	void (*device_removed)(super_block *sb, void *bdev);
	void (*fs_shutdown)(super_block *sb);
	/* A reported error (no file system here fills it). */
	void (*fs_error)(super_block *sb, fserror_record *report);
};
static_assert(sizeof(super_block_ops) == 25 * sizeof(void *));

/* Super-block flags. */
#define SB_F_RDONLY   0x1u
#define SB_F_SYNC     0x10u
#define SB_F_SILENT   0x8000u /* the mount logs no complaint about its source */
#define SB_F_POSIXACL 0x10000u
#define SB_F_DIRSYNC  0x80u
#define SB_F_DEAD     0x200000u
#define SB_F_DYING    0x1000000u
#define SB_F_LAZYTIME 0x2000000u
#define SB_F_BORN     0x20000000u
#define SB_F_ACTIVE   0x40000000u
/* A block-device file system: no security attributes to clear on write. */
#define SB_F_NOSEC 0x10000000u
/* In a reconfiguration request only: the change goes on whatever the file system answers. */
#define SB_F_FORCE 0x8000000u
/* The flags a reconfiguration may change. */
#define SB_F_RECONF_MASK 0x02800051u
/* Internal flags. */
#define SB_IF_NOEXEC         0x2u
#define SB_IF_NODEV          0x4u
#define SB_IF_STABLE_WRITES  0x8u
#define SB_IF_USERNS_VISIBLE 0x10u  /* shown whole to every namespace: never too revealing */
#define SB_IF_SKIP_SYNC      0x100u /* sync does not call its sync operation */
#define SB_IF_OWN_BDI        0x200u
#define SB_IF_RETIRED        0x800u /* no longer found by device lookups */
#define SB_IF_NOUMASK        0x1000u
#define SB_IF_NOIDMAP        0x2000u /* id-mapped mounts refused */
#define SB_IF_NO_SYNC_WAIT   0x8000u /* its data needs no integrity wait */

/* File-system type flags. */
#define FS_TYPE_NEEDS_DEVICE     0x1u
#define FS_TYPE_SUBTYPES         0x4u
#define FS_TYPE_USERNS_MOUNT     0x8u
#define FS_TYPE_PROC_MARK        0x10u
#define FS_TYPE_IDMAP_ALLOWED    0x20u
#define FS_TYPE_MGTIME           0x40u
#define FS_TYPE_LARGE_BLOCKS     0x80u
#define FS_TYPE_FREEZE_ALL       0x100u
#define FS_TYPE_USERNS_VISIBLE   0x200u
#define FS_TYPE_USERNS_ALLOWED   0x400u
#define FS_TYPE_NO_NOTIFY        0x800u
#define FS_TYPE_RENAME_MOVES_OWN 0x8000u

struct fs_context;
struct fs_param_entry;
struct module;

/*
 * A file-system type: a static record of the file system, registered
 * under its unique name. It is registered exactly when registry_back is
 * set.
 */
struct fs_type {
	const char *name;
	unsigned flags;
	int (*context_init)(fs_context *fc);
	const fs_param_entry *parameters;
	void (*super_kill)(super_block *sb);
	module *owner;
	fs_type *registry_next;
	fs_type **registry_back;
	hash_list_head supers;
};

extern "C" {
/* The registry of file-system types. */
[[nodiscard]] int register_filesystem(fs_type *type);
[[nodiscard]] int unregister_filesystem(fs_type *type);
/* The type named by the text before the first '.', referenced; null when absent. */
fs_type *fs_type_find(const char *name);
void fs_type_get(fs_type *type);
void fs_type_put(fs_type *type);
struct seq_file;
/*
 * The names of the types that need a block device, each NUL-terminated:
 * their number; a name that does not fit stops the list with a warning.
 */
int list_bdev_fs_names(char *buf, size_t size);
/* The text of /proc/filesystems. */
int filesystems_proc_show(seq_file *m, void *v);
}

/* How far a super block is frozen, and by whom. */
enum super_freeze_level : u16 {
	SB_UNFROZEN = 0,
	SB_FREEZE_WRITE = 1,
	SB_FREEZE_PAGEFAULT = 2,
	SB_FREEZE_FS = 3,
	SB_FROZEN = 4,
};
struct percpu_rwsem;
/* The three level semaphores: writes, page faults, internal changes. */
constexpr int SB_FREEZE_LEVELS = 3;
/* The deepest stack of file systems one on another. */
constexpr u8 FS_STACK_DEPTH_MAX = 2;
struct super_freeze_state {
	super_freeze_level frozen;
	s32 kernel_holders;
	s32 user_holders;
	const void *owner;
	percpu_rwsem *levels;
};

/*
 * An entry of the device registry: a block device a super block uses. A
 * super block's own entry (for its dev) is inside it; one without an owner
 * is a walker's place in its chain.
 */
struct super_dev_record {
	hash_list_node link;
	super_block *owner;
	u32 dev;
	int count;
};

struct blk_device;

/* A mounted instance of a file-system type. */
struct super_block {
	u32 dev;
	super_dev_record dev_record;
	s64 maxbytes;
	const fs_type *type;
	const super_block_ops *ops;
	u32 flags;
	u32 iflags;
	u32 magic;
	u8 blocksize_bits;
	/* How many stacking file systems lie below this one (FS_STACK_DEPTH_MAX: none on top). */
	u8 stack_depth;
	dentry *root;
	rwsem umount;
	backing_dev_info *bdi;
	/* Direct-I/O completions run in process context here ("dio/<id>"), made on first need. */
	struct workqueue *dio_done_wq;
	void *fs_info;
	struct mtd_device *mtd; /* a flash file system's device (the reference of its mount) */
	char id[32];
	mutex rename_mutex;
	shrinker *cache_shrinker;
	user_namespace *user_ns;
	list_lru dentry_lru;
	list_lru inode_lru;
	/* Default flags (operation bits) and operations of new dentries. */
	u32 dentry_default_flags;
	const dentry_ops *dentry_default_ops;
	/* Roots of disconnected trees, through their sibling links. */
	hash_list_head disconnected_roots;
	[[no_unique_address]] spinlock disconnected_lock;
	[[no_unique_address]] spinlock inode_list_lock;
	list_head inodes GUARDED_BY(inode_list_lock);
	atomic_t pending_removal;
	/* The change-notification record (made with the first mark), the super block's interest. */
	struct fsnotify_sb_info *watchers;
	u32 notify_mask;
	/* On the global list (oldest first) and on its type's list. */
	list_head sb_list;
	hash_list_node type_link;
	/* Passive count (under the super-block list lock) keeps the memory; active the mount. */
	int passive;
	atomic_t active;
	u32 time_gran;
	s64 time_min;
	s64 time_max;
	/* Set once the timestamp-range warning was printed for it. */
	bool time_range_warned;
	char *subtype;
	hash_list_head pins;
	/* Non-zero while a read-only or read-write switch is under way. */
	u32 ro_transition;
	super_freeze_state freeze;
	rcu_callback rcu;
	/* Its mounts, through their super-block chain. */
	struct mount *mounts;
	/* The extended-attribute handlers, null-terminated; none: no attributes. */
	const struct xattr_prefix_handler *const *xattr_handlers;
	/* The file-handle operations; none: handles only name files (identifier-only). */
	const struct exportfs_ops *export_ops;
	/* Inodes with folios under writeback; interrupt-safe, as writeback ends in interrupts. */
	[[no_unique_address]] spinlock writeback_busy_lock;
	list_head writeback_busy GUARDED_BY(writeback_busy_lock);
	/* Serialises the waits of sync on the list above. */
	mutex sync_mutex;
	/* Writeback budgets are multiples of this many pages (a power of two). */
	u32 writeback_chunk_pages;
	/* Writeback errors of its inodes, reported once per open file by syncfs. */
	errseq_t wb_err;
	/* Pending error reports, plus one until the shutdown drains them. */
	atomic_t pending_error_reports;
	/* A block-device file system's device and the open file that holds it. */
	blk_device *bdev;
	struct file *bdev_file;
	/* The file system's identifier (uuid_len bytes of uuid; 0: none). */
	u8 uuid_len;
	u8 uuid[16];
	/* Its directory's name in the settings tree, under its type's ("": none). */
	char sysfs_name[37];
};

extern "C" {
/* The inode cache. */
void inode_cache_early_init(void);
void inode_cache_init(void);
/* "ihash_entries=": 1 consumed, 0 not handled (the default stays). */
int inode_hash_entries_option(const char *value);
/* Start-up: the early dentry and inode hash tables, then the VFS caches. */
void vfs_caches_early_init(void);
void vfs_caches_init(void);
/* The caches, then the initial mount namespace with the boot root file system. */
void vfs_caches_boot_init(void);
extern const file_ops inode_default_fops;
extern const inode_operations empty_inode_ops;
extern const super_block_ops empty_super_ops;

/* Once per object of an inode cache: lists and links empty, never hashed. */
void inode_init_once(inode *i);
[[nodiscard]] inode *inode_alloc_for_sb(super_block *sb);
int inode_init_always_gfp(super_block *sb, inode *i, gfp_mask gfp);
[[nodiscard]] inode *new_inode(super_block *sb);
void inode_sb_list_add(inode *i);
void __insert_inode_hash(inode *i, unsigned long hashval);
void __remove_inode_hash(inode *i);
[[nodiscard]] int insert_inode_locked(inode *i);
inode *inode_insert5(inode *i, unsigned long hashval, int (*test)(inode *, void *),
		     int (*set)(inode *, void *), void *data);
[[nodiscard]] int insert_inode_locked4(inode *i, unsigned long hashval,
				       int (*test)(inode *, void *), void *data);
inode *iget_locked(super_block *sb, u64 ino);
inode *iget5_locked(super_block *sb, unsigned long hashval, int (*test)(inode *, void *),
		    int (*set)(inode *, void *), void *data);
inode *ilookup(super_block *sb, u64 ino);
inode *ilookup5(super_block *sb, unsigned long hashval, int (*test)(inode *, void *), void *data);
inode *inode_hash_peek_ino(super_block *sb, u64 ino);
u64 iunique(super_block *sb, u32 reserved);
unsigned get_next_ino(void);
void inode_get_ref(inode *i);
void ihold(inode *i);
inode *igrab(inode *i);
void unlock_new_inode(inode *i);
void discard_new_inode(inode *i);
void clear_nlink(inode *i);
void set_nlink(inode *i, u32 n);
void drop_nlink(inode *i);
void inc_nlink(inode *i);
void init_special_inode(inode *i, unsigned mode, u32 rdev);
/* The file system's block of *block, in place: 0, or -EINVAL without a block map. */
[[nodiscard]] int inode_map_block(inode *i, u64 *block);
/* Warning lines naming a damaged page's mapping, its inode and a name, each read fault-safe. */
void mapping_debug_print(const page_cache_mapping *m);
void inode_set_flags(inode *i, u32 flags, u32 mask);
void lock_two_nondirectories(inode *a, inode *b);
void unlock_two_nondirectories(inode *a, inode *b);
void inode_put_not_last(inode *i);
bool inode_needs_sync(const inode *i);
void inode_nohighmem(inode *i);
bool inode_dio_finished(const inode *i);
/* Ends one direct request counted on the inode, waking inode_dio_wait at zero. */
void inode_dio_done(inode *i);
void inode_dio_wait(inode *i);
/* The same, cut short by a signal: 0 or -ERESTARTSYS. */
[[nodiscard]] int inode_dio_wait_interruptible(inode *i);
/* Without waiting: *isnew tells whether the inode found is still being set up. */
inode *inode_lookup_nowait(super_block *sb, unsigned long hashval, int (*test)(inode *, void *),
			   void *data, bool *isnew);
/* match: 0 continue, 1 this one (no reference), other values stop (null). */
inode *inode_hash_match_nowait(super_block *sb, unsigned long hashval,
			       int (*match)(inode *, unsigned long, void *), void *data);
inode *iget5_locked_rcu(super_block *sb, unsigned long hashval, int (*test)(inode *, void *),
			int (*set)(inode *, void *), void *data);
/* Inodes in existence and idle (on LRU lists). */
long inodes_in_existence(void);
long inodes_idle(void);

/* Release, eviction and reclaim. */
void iput(inode *i);
int inode_just_drop(inode *i);
void clear_inode(inode *i);
void evict_inodes(super_block *sb);
void inode_lru_add(inode *i);
bool mapping_can_shrink(const page_cache_mapping *m);
/* The shrinker's inode half: the number freed from the super block's inode LRU. */
long inode_cache_prune(super_block *sb, shrink_request *req);
long inode_count_in_use(void);

/* "inode-nr" (2 values) and "inode-state" (7): in existence, idle, then zeros. */
void inode_state_read(unsigned long out[7]);

/* Symbolic-link bodies: -EINVAL for a dentry that is not a link. */
const char *vfs_get_link(dentry *d, link_release *release);
[[nodiscard]] int vfs_readlink(dentry *d, char *user_buf, int buflen);

/* Bad inodes. */
void make_bad_inode(inode *i);
bool is_bad_inode(const inode *i);
void iget_failed(inode *i);

/*
 * The caches of a hand-made super block: its dentry and inode lists with
 * the shrinker that splits a scan between them, and the no-op backing
 * device. 0 or -ENOMEM. The mount code makes super blocks itself later.
 */
[[nodiscard]] int super_caches_init(super_block *sb, const char *type_name);

/* The identifier of a super block: len bytes (at most 16) of id. */
static inline void super_set_uuid(super_block *sb, const u8 *id, unsigned len)
{
	if (len > sizeof(sb->uuid))
		len = sizeof(sb->uuid);
	for (unsigned k = 0; k < len; k++)
		sb->uuid[k] = id[k];
	sb->uuid_len = u8(len);
}

/* Super blocks: creation and sharing for a mount context, life cycle and teardown. */
[[nodiscard]] super_block *sget_fc(fs_context *fc, int (*test)(super_block *, fs_context *),
				   int (*set)(super_block *, fs_context *));
[[nodiscard]] int super_get_tree_generic(fs_context *fc, int (*test)(super_block *, fs_context *),
					 int (*fill)(super_block *, fs_context *));
[[nodiscard]] int get_tree_nodev(fs_context *fc, int (*fill)(super_block *, fs_context *));
[[nodiscard]] int get_tree_single(fs_context *fc, int (*fill)(super_block *, fs_context *));
[[nodiscard]] int get_tree_keyed(fs_context *fc, int (*fill)(super_block *, fs_context *),
				 void *key);
[[nodiscard]] int vfs_get_tree(fs_context *fc);
[[nodiscard]] int get_anon_bdev(u32 *dev);
void free_anon_bdev(u32 dev);
[[nodiscard]] int set_anon_super(super_block *sb, void *unused);
[[nodiscard]] int set_anon_super_fc(super_block *sb, fs_context *fc);
void kill_anon_super(super_block *sb);
void deactivate_locked_super(super_block *sb);
void deactivate_super(super_block *sb);
void super_shutdown_generic(super_block *sb);
void super_put_passive(super_block *sb);
/* The live super block of a device (for the old device statistics), and its release. */
[[nodiscard]] super_block *super_get_by_dev_locked(u32 dev, bool exclusive);
void super_unlock_put_passive(super_block *sb, bool exclusive);
/*
 * A backing device of the super block's own, named from the format (by
 * default the type name and a counter); unregistered at shutdown.
 */
[[nodiscard]] __printf(2, 3) int super_setup_bdi_name(super_block *sb, const char *fmt, ...);
[[nodiscard]] int super_setup_bdi(super_block *sb);
/* Modes of super_iterate: an exclusive lock, no lock, newest first. */
constexpr unsigned SUPER_ITER_EXCLUSIVE = 0x1;
constexpr unsigned SUPER_ITER_UNLOCKED = 0x2;
constexpr unsigned SUPER_ITER_REVERSE = 0x4;
/* Calls fn on every super block that is not dying, locked live unless SUPER_ITER_UNLOCKED. */
void super_iterate(void (*fn)(super_block *, void *), void *arg, unsigned mode);
void super_iterate_all(void (*fn)(super_block *, void *), void *arg);
void iterate_supers_type(fs_type *type, void (*fn)(super_block *, void *), void *arg);
/* A shared umount lock taken without waiting on a live, rooted super block. */
[[nodiscard]] bool super_trylock_shared_live(super_block *sb) TRY_ACQUIRE_SHARED(true, sb->umount);
[[nodiscard]] bool super_mount_capable(fs_context *fc);
/*
 * Applies a reconfiguration request to its super block, whose umount lock
 * the caller holds for writing (dropped while pins are killed before a
 * read-only switch).
 */
[[nodiscard]] int super_reconfigure(fs_context *fc);
void super_caches_destroy(super_block *sb);
long super_shrink_count(shrinker *s, shrink_request *req);
long super_shrink_scan(shrinker *s, shrink_request *req);
}

static inline bool inode_is_hashed(const inode *i)
{
	return !hash_list_unhashed(&i->hash_link);
}

/* Access-mask bits of the permission checks. */
#define PERM_EXEC      0x1u
#define PERM_WRITE     0x2u
#define PERM_READ      0x4u
#define PERM_APPEND    0x8u
#define PERM_ACCESS    0x10u
#define PERM_OPEN      0x20u
#define PERM_CHDIR     0x40u
#define PERM_NOT_BLOCK 0x80u

extern "C" {
/* Permission checks; every owner comparison goes through the mount's id mapping. */
[[nodiscard]] int generic_permission(mnt_idmap *idmap, inode *i, int mask);
[[nodiscard]] int inode_permission(mnt_idmap *idmap, inode *i, int mask);
[[nodiscard]] int may_create_dentry(mnt_idmap *idmap, inode *dir, dentry *child);
[[nodiscard]] int may_delete_dentry(mnt_idmap *idmap, inode *dir, dentry *victim, bool isdir);
bool sticky_delete_denied(mnt_idmap *idmap, inode *dir, inode *i);
bool ids_unmapped(mnt_idmap *idmap, inode *i);
bool creator_ids_mapped(super_block *sb, mnt_idmap *idmap);
/* The hard-link rule for the source inode: 0, -EOVERFLOW or -EPERM. */
[[nodiscard]] int link_source_allowed(mnt_idmap *idmap, inode *source);
/*
 * The symbolic-link rule for the last component of a walk, from the link
 * and the owner (as the mount shows it) and mode the walk recorded of its
 * directory: 0, -EACCES (-ECHILD in lock-free mode).
 */
[[nodiscard]] int link_follow_allowed(mnt_idmap *idmap, inode *link, vfsuid_t dir_owner,
				      unsigned dir_mode, bool lock_free);
/* Open flags the open checks read. */
#define OPEN_F_TRUNC   0x200u
#define OPEN_F_APPEND  0x400u
#define OPEN_F_NOATIME 0x40000u
/*
 * The checks of an open: by type, then the inode's permission, then the
 * append-only and no-access-time rules. Device, FIFO and socket opens
 * lose the truncation flag in *open_flags.
 */
[[nodiscard]] int open_permission(mnt_idmap *idmap, const path *p, int acc, unsigned *open_flags);
/* False on a mount or super block where device files are not honoured. */
bool device_open_allowed(const path *p);
/* A mount or super block that forbids execution. */
bool path_is_noexec(const path *p);
/*
 * The sticky-create rule for opening an existing file with create, from the
 * owner (as the mount shows it) and mode of its directory: 0 or -EACCES.
 */
[[nodiscard]] int sticky_create_allowed(mnt_idmap *idmap, inode *i, vfsuid_t dir_owner,
					unsigned dir_mode);
}
