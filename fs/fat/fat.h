/*
 * FAT with long names ("vfat"): the records every part of the driver
 * shares. The on-disk records come first (all little-endian), then the
 * mounted volume (`fat_fs_info`) with its options, the in-memory inode
 * (`fat_incore_inode`), and the interfaces between the parts: the boot
 * sector and geometry, FAT entries and chains, the cluster cache and
 * block mapping, directories, names, files and file handles.
 *
 * Units: a "sector" is the volume's logical sector, which is also the
 * block size of its buffers; a cluster is a power-of-two run of sectors
 * and the data area starts with cluster 2. Lock order: the volume lock,
 * then the FAT lock.
 */
#pragma once

#include <norva/buffer_head.h>
#include <norva/byteorder.h>
#include <norva/fs.h>
#include <norva/kernel.h>
#include <norva/list.h>
#include <norva/mutex.h>
#include <norva/ratelimit.h>
#include <norva/rcupdate.h>
#include <norva/rwsem.h>
#include <norva/spinlock.h>
#include <norva/time64.h>
#include <norva/types.h>
#include <norva/uidgid.h>

struct codepage_table;
struct fs_context;
struct fs_type;
struct readdir_context;
struct dentry_ops;
struct exportfs_ops;

/* On-disk records. */

/* The boot sector's parameter block, assembled byte by byte (several fields are unaligned). */
struct fat_boot_params {
	u8 jump[3];
	u16 bytes_per_sector;
	u8 sectors_per_cluster;
	u16 reserved_sectors;
	u8 fat_count;
	u16 root_entries;
	u16 total_sectors_16;
	u8 media;
	u16 fat_sectors_16;
	u16 sectors_per_track;
	u16 heads;
	u32 total_sectors_32;
	/* The FAT32 extension. */
	u32 fat_sectors_32;
	u32 root_cluster;
	u16 fsinfo_sector;
	/* The state byte and volume id of the extension in use. */
	u8 state_16, state_32;
	u32 volume_id_16, volume_id_32;
};

/* Offsets of the boot sector. */
constexpr unsigned FAT_BS_STATE_16 = 37, FAT_BS_VOLUME_ID_16 = 39;
constexpr unsigned FAT_BS_STATE_32 = 65, FAT_BS_VOLUME_ID_32 = 67;
constexpr u8 FAT_STATE_DIRTY = 0x01;

/* The FAT32 file-system information sector. */
constexpr unsigned FSINFO_LEAD_SIG_AT = 0, FSINFO_STRUCT_SIG_AT = 484;
constexpr unsigned FSINFO_FREE_COUNT_AT = 488, FSINFO_NEXT_FREE_AT = 492;
constexpr u32 FSINFO_LEAD_SIG = 0x41615252, FSINFO_STRUCT_SIG = 0x61417272;

/* A 32-byte directory entry. */
struct fat_disk_dirent {
	u8 name[8];
	u8 ext[3];
	u8 attr;
	u8 case_flags;
	u8 create_cs;
	le16 create_time;
	le16 create_date;
	le16 access_date;
	le16 start_high;
	le16 write_time;
	le16 write_date;
	le16 start_low;
	le32 size;
};
static_assert(sizeof(fat_disk_dirent) == 32);
static_assert(__builtin_offsetof(fat_disk_dirent, attr) == 11);
static_assert(__builtin_offsetof(fat_disk_dirent, create_time) == 14);
static_assert(__builtin_offsetof(fat_disk_dirent, start_high) == 20);
static_assert(__builtin_offsetof(fat_disk_dirent, write_time) == 22);
static_assert(__builtin_offsetof(fat_disk_dirent, start_low) == 26);
static_assert(__builtin_offsetof(fat_disk_dirent, size) == 28);

/* A 32-byte long-name slot; its name pieces are byte arrays (unaligned UTF-16). */
struct fat_disk_lfn_slot {
	u8 ordinal;
	u8 name_1[10];
	u8 attr;
	u8 reserved;
	u8 checksum;
	u8 name_2[12];
	le16 start;
	u8 name_3[4];
};
static_assert(sizeof(fat_disk_lfn_slot) == 32);
static_assert(__builtin_offsetof(fat_disk_lfn_slot, checksum) == 13);
static_assert(__builtin_offsetof(fat_disk_lfn_slot, name_2) == 14);
static_assert(__builtin_offsetof(fat_disk_lfn_slot, start) == 26);
static_assert(__builtin_offsetof(fat_disk_lfn_slot, name_3) == 28);

/* Attribute bits. */
constexpr u8 FAT_ATTR_RO = 0x01, FAT_ATTR_HIDDEN = 0x02, FAT_ATTR_SYS = 0x04,
	     FAT_ATTR_VOLUME = 0x08, FAT_ATTR_DIR = 0x10, FAT_ATTR_ARCH = 0x20;
constexpr u8 FAT_ATTR_LFN = 0x0F;
/* The attributes an entry keeps beyond what a mode says, with and without read-only. */
constexpr u8 FAT_ATTR_KEPT = FAT_ATTR_HIDDEN | FAT_ATTR_SYS | FAT_ATTR_VOLUME | FAT_ATTR_ARCH;
/* Case flags of a short entry: show the base or the extension in lower case. */
constexpr u8 FAT_CASE_LOWER_BASE = 0x08, FAT_CASE_LOWER_EXT = 0x10;
/* Name byte 0: never used, deleted, and the stand-in for a real first byte 0xE5. */
constexpr u8 FAT_NAME_FREE = 0x00, FAT_NAME_DELETED = 0xE5, FAT_NAME_E5 = 0x05;
constexpr u8 FAT_LFN_LAST = 0x40;
constexpr unsigned FAT_LFN_UNITS_PER_SLOT = 13, FAT_LFN_MAX_SLOTS = 20;
constexpr unsigned FAT_NAME_MAX_UNITS = 255;
constexpr unsigned FAT_SHORT_NAME_LEN = 11;

/* Times: the smallest and largest encodable instants. */
constexpr u16 FAT_DATE_MIN = 0x0021, FAT_TIME_MIN = 0;
constexpr u16 FAT_DATE_MAX = 0xFF9F, FAT_TIME_MAX = 0xBF7D;
constexpr u8 FAT_FINE_MAX = 199;

/* Cluster numbers: the first of the data area, and the in-memory end-of-chain and free values. */
constexpr u32 FAT_FIRST_CLUSTER = 2;
constexpr u32 FAT_ENT_EOF = 0x0FFFFFFF;
constexpr u32 FAT_ENT_FREE = 0;
/* Inode numbers: the root directory and the information-sector pseudo inode. */
constexpr u64 FAT_ROOT_INO = 1, FAT_FSINFO_INO = 2;
constexpr u32 FAT_MAGIC = 0x4D44;
/* Directories never grow past this many bytes. */
constexpr u32 FAT_DIR_MAX_BYTES = 0x200000;
/* The slots of the largest long name plus its short entry. */
constexpr unsigned FAT_MAX_SLOTS = FAT_LFN_MAX_SLOTS + 1;
/* A long name's work buffer: 261 UTF-16 units, then the display form. */
constexpr unsigned FAT_NAME_BUFFER = 4096, FAT_NAME_UNITS_ROOM = 261;
constexpr unsigned FAT_SHORT_DISPLAY_ROOM = 73;
/* Buffers one allocation or freeing pass collects before writing them. */
constexpr int FAT_MAX_BATCH = 8;

/* The mount options. */

/* Flags of `fat_options`. */
constexpr u16 FAT_OPT_QUIET = 0x8000, FAT_OPT_SHOWEXEC = 0x4000, FAT_OPT_SYS_IMMUTABLE = 0x2000,
	      FAT_OPT_DOTSOK = 0x1000, FAT_OPT_VFAT = 0x0800, FAT_OPT_UTF8 = 0x0400,
	      FAT_OPT_UNI_XLATE = 0x0200, FAT_OPT_NUMTAIL = 0x0100, FAT_OPT_FLUSH = 0x0080,
	      FAT_OPT_NOCASE = 0x0040, FAT_OPT_USEFREE = 0x0020, FAT_OPT_TZ_SET = 0x0010,
	      FAT_OPT_RODIR = 0x0008, FAT_OPT_DISCARD = 0x0004, FAT_OPT_DOS1XFLOPPY = 0x0002,
	      FAT_OPT_DEBUG = 0x0001;

/* Shortname modes: display part in the low byte, creation part in the high byte. */
constexpr u16 FAT_SHORTNAME_LOWER = 0x0101, FAT_SHORTNAME_WIN95 = 0x0102,
	      FAT_SHORTNAME_WINNT = 0x0204, FAT_SHORTNAME_MIXED = 0x0104;
constexpr u16 FAT_SHOW_LOWER = 0x01, FAT_SHOW_WIN95 = 0x02, FAT_SHOW_WINNT = 0x04;
constexpr u16 FAT_CREATE_WIN95 = 0x0100, FAT_CREATE_WINNT = 0x0200;

enum fat_error_mode : u8 { FAT_ERRORS_CONTINUE = 1, FAT_ERRORS_PANIC = 2, FAT_ERRORS_RO = 3 };
enum fat_nfs_mode : u8 { FAT_NFS_OFF = 0, FAT_NFS_STALE_RW = 1, FAT_NFS_NOSTALE_RO = 2 };

constexpr u16 FAT_UTIME_UNSET = 0xFFFF;
/* The I/O character set of a mount that names none; never freed. */
extern const char fat_default_iocharset[];

struct fat_options {
	kuid_t uid;
	kgid_t gid;
	u16 fmask;
	u16 dmask;
	u16 codepage;
	s32 time_offset; /* minutes east of UTC */
	char *iocharset;
	u16 shortname;
	u8 check; /* 'r', 'n' or 's' */
	u8 errors;
	u8 nfs;
	u16 allow_utime;
	u16 flags;
};

/* The FAT walkers. */

struct fat_fs_info;

/* One position in the FAT: an entry and the sector buffers that hold it. */
struct fat_entry_cursor {
	u32 entry;
	union {
		u8 *e12[2]; /* the two bytes of a 12-bit entry, possibly in two buffers */
		le16 *e16;
		le32 *e32;
		void *any;
	} at;
	int nr_bhs;
	buffer_head *bhs[2];
	inode *fat_inode;
};

static inline void fat_cursor_init(fat_entry_cursor *c)
{
	c->entry = 0;
	c->at.any = nullptr;
	c->nr_bhs = 0;
	c->bhs[0] = c->bhs[1] = nullptr;
	c->fat_inode = nullptr;
}

/* Per width, in slot order. */
struct fat_variant_ops {
	/* The sector (absolute) and the byte offset in it of entry n. */
	void (*locate)(super_block *sb, u32 entry, u64 *sector, u32 *offset);
	void (*set_pointer)(fat_entry_cursor *c, u32 offset);
	/* Reads the sector of the entry (and for 12-bit entries its neighbour when needed). */
	int (*read_sectors)(super_block *sb, fat_entry_cursor *c, u64 sector, u32 offset);
	u32 (*get)(fat_entry_cursor *c);
	void (*put)(fat_entry_cursor *c, u32 value);
	/* Moves to the next entry inside the sectors held: whether it could. */
	bool (*next)(fat_entry_cursor *c);
};

/* The mounted volume. */
struct fat_fs_info {
	u16 sectors_per_cluster;
	u16 cluster_shift;
	u32 cluster_size;
	u8 fat_count;
	u8 fat_bits;
	u16 fat_start;
	u32 fat_length;
	u32 root_start;
	u16 root_entries;
	u32 data_start;
	u32 max_cluster;
	u32 root_cluster;
	u32 fsinfo_sector;

	mutex fat_lock;
	mutex build_inode_lock;
	mutex volume_lock;

	u32 next_free;
	u32 free_clusters; /* U32_MAX: unknown */
	bool free_clusters_valid;

	fat_options options;
	codepage_table *nls_disk;
	codepage_table *nls_io;
	const inode_operations *dir_ops;

	u32 dir_per_sector;
	u32 dir_per_sector_bits;
	u32 volume_id;
	int fatent_shift;
	const fat_variant_ops *fatent_ops;
	inode *fat_inode;
	inode *fsinfo_inode;
	/* The FAT sectors read and mirrored last, held referenced (fatent.cc). */
	[[no_unique_address]] spinlock recent_lock;
	buffer_head *recent_fat[2];

	ratelimit_state ratelimit;

	[[no_unique_address]] spinlock inode_hash_lock;
	hash_list_head inode_hashtable[256];
	[[no_unique_address]] spinlock dir_hash_lock;
	hash_list_head dir_hashtable[256];

	bool dirty_at_mount;
	rcu_callback rcu;

	/* Derived at mount. */
	u32 sector_size;
	u32 sector_bits;
	s64 max_bytes;
	s32 tz_offset; /* seconds added to a local FAT time to give UTC */
};

constexpr u32 FAT_FREE_UNKNOWN = U32_MAX;
constexpr unsigned FAT_HASH_BITS = 8;

static inline fat_fs_info *FAT_SB(const super_block *sb)
{
	return static_cast<fat_fs_info *>(sb->fs_info);
}

/* The in-memory inode. */
struct fat_cache_run;

struct fat_incore_inode {
	list_head cache_lru;
	int nr_caches;
	u32 cache_valid_id;
	/* The run of the last cluster mapped, while the cache's id is hint_id. */
	u32 hint_id;
	u32 hint_fclus;
	u32 hint_dclus;
	u32 hint_length;
	s64 reserved_size; /* clusters are attached up to here while writing */
	u32 first_cluster;
	u32 logical_start;
	u8 attrs;
	s64 i_pos; /* the entry's position; 0: none */
	hash_list_node fat_hash;
	hash_list_node dir_hash;
	rwsem truncate_lock;
	timespec64 crtime;
	metadata_buffer_list meta;
	[[no_unique_address]] spinlock cache_lock;
	inode vfs_inode;
};

static inline fat_incore_inode *FAT_I(inode *i)
{
	return record_of(i, fat_incore_inode, vfs_inode);
}
static inline const fat_incore_inode *FAT_I(const inode *i)
{
	return record_of(i, fat_incore_inode, vfs_inode);
}

static inline bool fat_is_vfat(const fat_fs_info *sbi)
{
	return sbi->options.flags & FAT_OPT_VFAT;
}
static inline bool fat_is_fat32(const fat_fs_info *sbi)
{
	return sbi->fat_bits == 32;
}
/* The fixed root directory of FAT12/16 (inode 1 without a cluster chain). */
static inline bool fat_is_fixed_root(const inode *i)
{
	return i->ino == FAT_ROOT_INO && !fat_is_fat32(FAT_SB(i->sb));
}
static inline u64 fat_cluster_sector(const fat_fs_info *sbi, u32 cluster)
{
	return sbi->data_start + u64(cluster - FAT_FIRST_CLUSTER) * sbi->sectors_per_cluster;
}
static inline bool fat_valid_cluster(const fat_fs_info *sbi, u32 cluster)
{
	return cluster >= FAT_FIRST_CLUSTER && cluster < sbi->max_cluster;
}
/* The 512-byte units of a byte count rounded up to clusters. */
static inline u64 fat_clusters_blocks(const fat_fs_info *sbi, s64 bytes)
{
	return u64(ALIGN<s64>(bytes, s64(sbi->cluster_size))) >> 9;
}
/* An entry's first cluster (the high half only on FAT32). */
static inline u32 fat_entry_start(const fat_fs_info *sbi, const fat_disk_dirent *de)
{
	u32 c = le16_to_cpu(de->start_low);
	if (fat_is_fat32(sbi))
		c |= u32(le16_to_cpu(de->start_high)) << 16;
	return c;
}
static inline void fat_entry_set_start(fat_disk_dirent *de, u32 cluster)
{
	de->start_low = cpu_to_le16(u16(cluster));
	de->start_high = cpu_to_le16(u16(cluster >> 16));
}
static inline bool fat_inode_needs_sync(inode *i)
{
	return inode_needs_sync(i);
}
static inline bool fat_dir_needs_sync(const inode *dir)
{
	return (dir->sb->flags & (SB_F_SYNC | SB_F_DIRSYNC)) ||
	       (dir->flags & (INODE_F_SYNC | INODE_F_DIRSYNC));
}
static inline bool fat_case_sensitive(const fat_fs_info *sbi)
{
	return sbi->options.check == 's';
}

/* Buffers of the volume: one sector each. */
static inline buffer_head *fat_bread(super_block *sb, u64 sector)
{
	return __bread(sb->bdev, sector, 1u << sb->blocksize_bits);
}
static inline buffer_head *fat_getblk(super_block *sb, u64 sector)
{
	return bdev_getblk(sb->bdev, sector, 1u << sb->blocksize_bits, __GFP_MOVABLE);
}
/* A FAT sector read (read) or to be overwritten (mirror), through the ones used last. */
enum fat_recent_use { FAT_RECENT_READ, FAT_RECENT_MIRROR };

/* A directory's slot search result, passed between the directory and name layers. */
struct fat_slot_position {
	s64 first_slot_offset; /* byte offset of the first slot of the name */
	int nr_slots;          /* long slots plus the short entry */
	s64 i_pos;             /* the short entry's position */
	fat_disk_dirent *de;   /* inside bh */
	buffer_head *bh;
};

static inline void fat_slot_release(fat_slot_position *sinfo)
{
	brelse(sinfo->bh);
	sinfo->bh = nullptr;
}

/* A position in a directory: byte offset, sector buffer and entry. */
struct fat_dir_cursor {
	s64 pos;
	buffer_head *bh;
	fat_disk_dirent *de;
};

extern "C" {

/* Messages and errors (misc.cc). */
__printf(3, 4) void fat_message(super_block *sb, const char *level, const char *fmt, ...);
__printf(3, 4) void fat_volume_error(super_block *sb, bool report, const char *fmt, ...);
#define fat_error_ratelimited(sb, fmt, ...) \
	fat_volume_error(sb, __ratelimit(&FAT_SB(sb)->ratelimit), fmt, ##__VA_ARGS__)
#define fat_error(sb, fmt, ...) fat_volume_error(sb, true, fmt, ##__VA_ARGS__)
__printf(3, 4) void fat_message_ratelimited(super_block *sb, const char *level, const char *fmt,
					    ...);

/* Times (misc.cc). */
timespec64 fat_time_to_unix(const fat_fs_info *sbi, u16 time, u16 date, u8 fine);
void fat_time_from_unix(const fat_fs_info *sbi, timespec64 ts, le16 *time, le16 *date, u8 *fine);
/* Which times fat_time_truncate touches. */
constexpr int FAT_TRUNC_ATIME = 0x1, FAT_TRUNC_MTIME = 0x2;
void fat_time_truncate(inode *i, const timespec64 *now, int which);
int fat_update_time(inode *i, int which);
/* The 8-bit checksum of an 11-byte short name. */
u8 fat_short_name_checksum(const u8 *name);

/* The boot sector and geometry (bootsector.cc). */
void fat_boot_params_parse(const u8 *sector, fat_boot_params *bpb);
[[nodiscard]] int fat_boot_params_check(super_block *sb, const fat_boot_params *bpb, bool silent);
[[nodiscard]] int fat_dos1x_params(super_block *sb, const u8 *sector, fat_boot_params *bpb,
				   bool silent);
[[nodiscard]] int fat_read_geometry(super_block *sb, bool silent);

/* FAT entries and chains (fatent.cc). */
void fat_variant_select(fat_fs_info *sbi);
/* Starts reads of count sectors from first that are not cached yet. */
void fat_read_ahead(super_block *sb, u64 first, u32 count);
void fat_cursor_release(fat_entry_cursor *c);
[[nodiscard]] int fat_ent_read(inode *i, fat_entry_cursor *c, u32 entry);
[[nodiscard]] int fat_entry_write(inode *i, fat_entry_cursor *c, u32 value, u32 previous,
				  bool wait);
/* A FAT sector through the ones used last (see fat_recent_use). */
buffer_head *fat_sector_recent(super_block *sb, u64 sector, fat_recent_use use);
/* Lets the FAT sectors used last go (the volume's release). */
void fat_sector_recent_drop(super_block *sb);
[[nodiscard]] int fat_mirror_copies(super_block *sb, buffer_head **bhs, int count);
[[nodiscard]] int fat_sync_buffers(buffer_head **bhs, int count);
[[nodiscard]] int fat_alloc_chain(inode *i, u32 *clusters, int n);
[[nodiscard]] int fat_free_clusters(inode *i, u32 first);
[[nodiscard]] int fat_chain_add(inode *i, u32 first_new, int count);
[[nodiscard]] int fat_append_cluster(inode *i);
[[nodiscard]] int fat_truncate_chain(inode *i, s64 size);
[[nodiscard]] int fat_count_free(super_block *sb);
struct fat_trim_request {
	u64 start, len, minlen;
};
[[nodiscard]] int fat_trim_range(inode *i, fat_trim_request *range);
void fat_mark_fsinfo_dirty(super_block *sb);
[[nodiscard]] int fat_clusters_flush(super_block *sb);

/* The cluster cache and block mapping (cache.cc). */
[[nodiscard]] int fat_cache_start(void);
void fat_cache_stop(void);
void fat_cache_inode_init(fat_incore_inode *fi);
void fat_cache_drop_all(inode *i);
/* The first file clusters of the runs cached, most recently used first: their number. */
int fat_cache_runs_list(inode *i, u32 *file_clusters, int max);
[[nodiscard]] int fat_get_cluster(inode *i, u32 wanted, u32 *fclus, u32 *dclus);
/* The device cluster of a file cluster, 0 without clusters, or a negative error. */
[[nodiscard]] s64 fat_bmap_cluster(inode *i, u32 fclus);
/* Whether the run of the last cluster mapped holds file cluster fclus; *dclus is its place. */
bool fat_cache_hint_holds(inode *i, u32 fclus, u32 *dclus);
/* File cluster fclus, at dclus, was just linked to the chain's end: the run grows or restarts. */
void fat_cache_hint_appended(inode *i, u32 fclus, u32 dclus);
[[nodiscard]] int fat_map_block(inode *i, u64 sector, u64 *phys, u64 *count, bool create,
				bool for_bmap);
int fat_io_map_block(inode *i, u64 sector, buffer_head *bh, int create);
int fat_bmap_map_block(inode *i, u64 sector, buffer_head *bh, int create);
/* The number of clusters of a chain (the chain's length), or a negative error. */
[[nodiscard]] int fat_chain_length(inode *i, u32 *clusters);

/* Directories (dir.cc). */
extern const file_ops fat_dir_fops;
[[nodiscard]] int fat_dir_next_entry(inode *dir, fat_dir_cursor *c);
[[nodiscard]] int fat_dir_next_short(inode *dir, fat_dir_cursor *c);
[[nodiscard]] int fat_find_name(inode *dir, const u8 *name, int len, fat_slot_position *sinfo);
[[nodiscard]] int fat_find_short(inode *dir, const u8 *name, fat_slot_position *sinfo);
[[nodiscard]] int fat_find_by_start(inode *dir, u32 cluster, fat_slot_position *sinfo);
[[nodiscard]] int fat_find_dotdot(inode *dir, buffer_head **bh, fat_disk_dirent **de);
[[nodiscard]] int fat_dir_is_empty(inode *dir);
int fat_count_subdirs(inode *dir);
[[nodiscard]] int fat_add_entries(inode *dir, const fat_disk_dirent *slots, int nr_slots,
				  fat_slot_position *sinfo);
[[nodiscard]] int fat_entries_remove(inode *dir, fat_slot_position *sinfo);
[[nodiscard]] s64 fat_new_dir_cluster(inode *dir, const timespec64 *ts);
int fat_utf16_to_display(super_block *sb, const u16 *units, u8 *out, int room);
int fat_short_to_display(super_block *sb, const fat_disk_dirent *de, u8 *out, bool dots_ok);
[[nodiscard]] long fat_dir_control(file *f, unsigned cmd, unsigned long arg);
[[nodiscard]] int fat_dir_iterate(file *f, readdir_context *ctx);
static inline s64 fat_make_i_pos(const fat_fs_info *sbi, u64 sector, u32 index)
{
	return s64((sector << sbi->dir_per_sector_bits) | index);
}

/* The volume and inodes (inode.cc, super.cc). */
extern fs_type vfat_fs_type;
extern const file_ops fat_file_ops;
extern const inode_operations fat_file_inode_ops;
extern const mapping_operations fat_mapping_ops;
extern const super_block_ops fat_super_ops;
extern const exportfs_ops fat_export_ops, fat_export_ops_nostale;
inode *fat_inode_lookup(super_block *sb, s64 i_pos);
inode *fat_inode_from_entry(super_block *sb, const fat_disk_dirent *de, s64 i_pos);
[[nodiscard]] int fat_inode_fill(inode *i, const fat_disk_dirent *de);
/* A new inode's position (none), owner and group from the options, and a change-counter step. */
void fat_inode_owner_init(inode *i);
void fat_hash_attach(inode *i, s64 i_pos);
void fat_hash_detach(inode *i);
inode *fat_dir_hash_find(super_block *sb, u32 logical_start);
unsigned fat_mode_from_attrs(const fat_fs_info *sbi, u8 attrs, unsigned base, bool is_dir);
u8 fat_attrs_from_mode(const inode *i);
bool fat_mode_keeps_read_only(const fat_fs_info *sbi, const inode *i);
void fat_attrs_store(inode *i, u8 attrs);
void fat_dirty_flag_set(super_block *sb, bool set, bool force);
[[nodiscard]] int fat_sync_inode_now(inode *i);
[[nodiscard]] int fat_inode_write_entry(inode *i, bool wait);
int fat_inode_write(inode *i, void *request);
int fat_sync_inode_entry(inode *i);
void fat_inode_evict(inode *i);
[[nodiscard]] int fat_start(void);

/* Files (file.cc). */
[[nodiscard]] int fat_set_attributes(mnt_idmap *idmap, dentry *d, void *change);
[[nodiscard]] int fat_get_attributes(mnt_idmap *idmap, const path *p, stat_result *stat, u32 mask,
				     unsigned flags);
[[nodiscard]] int fat_fileattr_get(dentry *d, void *attr);
[[nodiscard]] long fat_ioctl(file *f, unsigned cmd, unsigned long arg);
[[nodiscard]] int fat_fsync(file *f, s64 start, s64 end, int datasync);
[[nodiscard]] int fat_expand_to_size(inode *i, s64 size);
void fat_undo_failed_write(inode *i, s64 end);

/* VFAT names (namei_vfat.cc). */
void vfat_volume_setup(super_block *sb);
extern const inode_operations vfat_dir_inode_ops;
extern const dentry_ops vfat_dentry_ops, vfat_ci_dentry_ops;

/* File handles (nfs.cc). */
dentry *fat_parent_of(dentry *child);
}
