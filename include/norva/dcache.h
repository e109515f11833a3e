/*
 * The dentry cache: one record for every name the kernel has looked up
 * recently, under its parent, naming an inode or nothing (a negative
 * entry). A global hash of (parent, name) finds a child in one bucket walk,
 * lock-free under RCU (validated by the per-entry rename sequence) or with
 * the entry's lock. A second small table holds entries whose file-system
 * lookup is still running, so that parallel lookups of one name share it.
 */
#pragma once

#include <norva/list.h>
#include <norva/lockref.h>
#include <norva/rcupdate.h>
#include <norva/seqcount.h>
#include <norva/spinlock.h>
#include <norva/types.h>

struct dentry;
struct inode;
struct path;
struct super_block;
struct shrink_request;
struct file;
struct vfsmount;
struct mnt_idmap;

/* Names of at most this many bytes live in the entry itself. */
#define DNAME_INLINE_LEN 44

/* A name: its length and hash (compared together), and its characters (not always terminated). */
struct hashed_name {
	u32 len;
	u32 hash;
	const char *name;
};
static_assert(sizeof(hashed_name) == 12);

static inline u64 hashlen_make(u32 hash, u32 len)
{
	return (u64(len) << 32) | hash;
}
static inline u32 hashlen_len(u64 hl)
{
	return u32(hl >> 32);
}
static inline u32 hashlen_hash(u64 hl)
{
	return u32(hl);
}
static inline hashed_name hashed_name_of(const char *name, u32 len, u32 hash)
{
	hashed_name n;
	n.len = len;
	n.hash = hash;
	n.name = name;
	return n;
}

/* d_flags. */
#define DF_OP_HASH            0x1u
#define DF_OP_COMPARE         0x2u
#define DF_OP_REVALIDATE      0x4u
#define DF_OP_DELETE          0x8u
#define DF_OP_PRUNE           0x10u
#define DF_DISCONNECTED       0x20u
#define DF_REFERENCED         0x40u
#define DF_DONT_CACHE         0x80u
#define DF_CANNOT_MOUNT       0x100u
#define DF_HAS_WAITERS        0x200u
#define DF_ON_SHRINK_LIST     0x400u
#define DF_OP_WEAK_REVALIDATE 0x800u
#define DF_FS_RENAMED         0x1000u
#define DF_PARENT_WATCHED     0x2000u
#define DF_KILLED             0x4000u
#define DF_MOUNTED            0x8000u
#define DF_NEED_AUTOMOUNT     0x10000u
#define DF_MANAGE_TRANSIT     0x20000u
#define DF_ON_LRU             0x40000u
#define DF_TYPE_MASK          0x380000u
#define DF_TYPE_SHIFT         19
#define DF_OP_REAL            0x800000u
#define DF_IN_LOOKUP          0x1000000u
#define DF_CURSOR             0x2000000u
#define DF_NO_RCU_FREE        0x4000000u
#define DF_PERSISTENT         0x8000000u
/* The operation bits of a super block's default flags. */
#define DF_OP_BITS                                                                    \
	(DF_OP_HASH | DF_OP_COMPARE | DF_OP_REVALIDATE | DF_OP_DELETE | DF_OP_PRUNE | \
	 DF_OP_WEAK_REVALIDATE | DF_OP_REAL)

/* Values of the type field. */
enum dentry_type : u32 {
	DF_TYPE_NEGATIVE = 0,
	DF_TYPE_DIR = 2,
	DF_TYPE_DIR_NOLOOKUP = 3,
	DF_TYPE_REGULAR = 4,
	DF_TYPE_SPECIAL = 5,
	DF_TYPE_SYMLINK = 6,
};

struct dentry {
	u32 d_flags;
	seqcount rename_seq;
	hash_list_node hash_link;
	dentry *parent;
	hashed_name name;
	inode *d_inode;
	unsigned char inline_name[DNAME_INLINE_LEN];
	const struct dentry_ops *ops;
	super_block *sb;
	u32 fs_time;
	void *fs_data;
	lockref refs;
	list_head lru_link;
	hash_list_node sibling_link;
	hash_list_head children;
	union {
		hash_list_node alias_link;
		/* After death: the waiters for the final kill, then the release. */
		struct dentry_kill_waiter *kill_waiters;
		rcu_callback rcu;
	};
};

/* The 15 dentry operations, in slot order. */
struct dentry_ops {
	int (*revalidate)(inode *dir, const hashed_name *name, dentry *d, unsigned flags);
	int (*weak_revalidate)(dentry *d, unsigned flags);
	int (*hash)(const dentry *parent, hashed_name *name);
	int (*compare)(const dentry *d, u32 len, const char *str, const hashed_name *name);
	int (*delete_)(const dentry *d);
	int (*init)(dentry *d);
	void (*release)(dentry *d);
	void (*prune)(dentry *d);
	void (*iput)(dentry *d, inode *i);
	char *(*dname)(dentry *d, char *buf, int len);
	vfsmount *(*automount)(path *p);
	int (*manage)(const path *p, bool rcu);
	dentry *(*real)(dentry *d, int type);
	bool (*unalias_trylock)(const dentry *d);
	void (*unalias_unlock)(const dentry *d);
};
static_assert(sizeof(dentry_ops) == 15 * sizeof(void *));

/* A copy of a name that survives renames. */
struct dentry_name_snapshot {
	hashed_name name;
	unsigned char inline_name[DNAME_INLINE_LEN];
};

/* Answers of a subtree walk's callback. */
enum dentry_walk_result {
	DW_CONTINUE = 0,
	DW_QUIT = 1,
	DW_NORETRY = 2,
	DW_SKIP = 3,
};

/* A sequence lock: an exclusive writer (a spin lock) and a sequence count. */
struct seq_lock {
	seqcount seq;
	[[no_unique_address]] spinlock lock;
};

extern "C" {
extern seq_lock rename_lock;
extern seq_lock mountpoint_seq;

/* The hash of a name salted with its parent, and (len << 32) | hash of a string. */
u32 full_name_hash(const void *salt, const char *name, u32 len);
u64 hashlen_string(const void *salt, const char *name);

/* Start-up: the hash tables and the "dentry" cache. */
void dentry_cache_early_init(void);
void dentry_cache_init(void);
/* "dhash_entries=": 1 consumed, 0 not handled. */
int dentry_hash_entries_option(const char *value);
/* Buckets of the dentry hash (for the start-up report and the tests). */
unsigned dentry_hash_buckets(void);

/* Allocation. */
dentry *dentry_alloc_raw(super_block *sb, const hashed_name *name);
dentry *d_alloc(dentry *parent, const hashed_name *name);
dentry *dentry_alloc_anon(super_block *sb);
dentry *d_alloc_name(dentry *parent, const char *name);
dentry *cursor_dentry_alloc(dentry *parent);
dentry *pseudo_dentry_alloc(super_block *sb, const hashed_name *name);
/*
 * Names the unnamed dentry of a temporary file in place: -EINVAL unless it
 * is an unhashed, inline-named, negative child; -ENAMETOOLONG past 43 bytes.
 */
[[nodiscard]] int d_mark_tmpfile_name(file *f, const hashed_name *name);
void set_default_d_op(super_block *sb, const dentry_ops *ops);
dentry *d_make_root(inode *root);

/* Lookup. */
dentry *dentry_lookup_lockless(const dentry *parent, const hashed_name *name, u32 *seq);
dentry *dentry_lookup_locked(const dentry *parent, const hashed_name *name);
bool dentry_name_matches(const dentry *d, const dentry *parent, const hashed_name *name);
dentry *d_lookup(const dentry *parent, const hashed_name *name);
dentry *dentry_hash_lookup(dentry *parent, hashed_name *name);

/* Aliases and instantiation. */
dentry *d_find_any_alias(inode *i);
dentry *d_find_alias(inode *i);
dentry *d_obtain_alias(inode *i);
dentry *d_obtain_root(inode *i);
void d_instantiate(dentry *d, inode *i);
void d_instantiate_new(dentry *d, inode *i);
dentry *d_make_persistent(dentry *d, inode *i);
void d_make_discardable(dentry *d);
void d_add(dentry *d, inode *i);
void dentry_add_ops(dentry *d, inode *i, const dentry_ops *ops);
u32 dir_change_begin(inode *dir);
void dir_change_end(inode *dir, u32 n);
void __d_lookup_unhash_wake(dentry *d);
void dentry_lookup_finish(dentry *d);
void d_rehash(dentry *d);
void d_mark_dontcache(inode *i);

/* References. */
dentry *dentry_get(dentry *d);
dentry *dget_parent(dentry *d);
u64 d_parent_ino(dentry *d);
void dput(dentry *d);

/* Snapshots. */
void take_dentry_name_snapshot(dentry_name_snapshot *snap, dentry *d);
void release_dentry_name_snapshot(dentry_name_snapshot *snap);

/* Release, deletion and shrinking. */
void dput_to_shrink_list(dentry *d, list_head *list);
int __move_to_shrink_list(dentry *d, list_head *list);
void shrink_dentry_list(list_head *list);
void d_drop(dentry *d);
void __d_drop(dentry *d);
void d_delete(dentry *d);
void d_invalidate(dentry *d);
void shrink_dcache_parent(dentry *d);
void d_prune_aliases(inode *i);
void shrink_dcache_sb(super_block *sb);
long dentry_prune_sb(super_block *sb, shrink_request *req);
void dentry_cache_umount(super_block *sb);
void dentry_tree_walk(dentry *start, void *data, dentry_walk_result (*cb)(void *, dentry *));
unsigned long vfs_pressure_ratio(unsigned long value);
/* The counters: total, unreferenced, negative unreferenced. */
long dentries_total(void);
long dentries_unused(void);
long dentries_negative(void);

/* Parallel lookup, splicing and moving. */
dentry *d_alloc_parallel(dentry *parent, const hashed_name *name);
dentry *d_splice_alias_ops(inode *i, dentry *d, const dentry_ops *ops);
dentry *d_splice_alias(inode *i, dentry *d);
dentry *d_add_ci(dentry *d, inode *i, hashed_name *name);
void d_move(dentry *d, dentry *target);
void dentry_exchange(dentry *d1, dentry *d2);
dentry *ancestor_child_of(dentry *ancestor, dentry *d);
bool is_subdir(dentry *new_dentry, dentry *old_dentry);
[[nodiscard]] int dentry_mark_mounted(dentry *d);
}

static inline u32 dentry_type_of(const dentry *d)
{
	return (load_once(d->d_flags) & DF_TYPE_MASK) >> DF_TYPE_SHIFT;
}
static inline bool d_is_negative(const dentry *d)
{
	return dentry_type_of(d) == DF_TYPE_NEGATIVE;
}
static inline bool d_is_positive(const dentry *d)
{
	return !d_is_negative(d);
}
static inline bool d_is_dir(const dentry *d)
{
	u32 t = dentry_type_of(d);
	return t == DF_TYPE_DIR || t == DF_TYPE_DIR_NOLOOKUP;
}
static inline bool d_is_symlink(const dentry *d)
{
	return dentry_type_of(d) == DF_TYPE_SYMLINK;
}
static inline bool d_unhashed(const dentry *d)
{
	return !d->hash_link.pprev;
}
static inline bool d_is_root(const dentry *d)
{
	return d->parent == d;
}
static inline bool d_in_lookup(const dentry *d)
{
	return d->d_flags & DF_IN_LOOKUP;
}
static inline inode *d_inode(const dentry *d)
{
	return d->d_inode;
}
static inline int d_count(const dentry *d)
{
	return d->refs.count;
}
