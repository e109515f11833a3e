/*
 * ext4 (also serving ext2 and ext3 volumes): the on-disk records of the
 * super block, group descriptors, inodes, extent trees and directory
 * entries, all little-endian and converted at each access; the in-memory
 * volume and inode records; and the functions the parts of the file system
 * call in one another.
 */
#pragma once

#include <norva/atomic64.h>
#include <norva/buffer_head.h>
#include <norva/byteorder.h>
#include <norva/dcache.h>
#include <norva/fs.h>
#include <norva/completion.h>
#include <norva/jbd2.h>
#include <norva/kobject.h>
#include <norva/list.h>
#include <norva/mm_types.h>
#include <norva/mnt_idmapping.h>
#include <norva/mutex.h>
#include <norva/ratelimit.h>
#include <norva/rbtree.h>
#include <norva/rwsem.h>
#include <norva/spinlock.h>
#include <norva/timer.h>
#include <norva/workqueue.h>
#include <norva/types.h>

struct jbd2_journal;
struct ext4_system_zone_set;
struct shrinker;
struct seq_file;

/* The buddy orders of the largest block size (128 KiB: shift 17, orders 0 to 18). */
#define EXT4_MAX_BUDDY_ORDERS 19

/* Per-group allocator state: the state bits, the free-space summary the buddy keeps. */
struct ext4_group_state {
	unsigned long bb_state;
	rbtree_root bb_free_root;
	s32 bb_first_free;
	s32 bb_free;
	s32 bb_fragments;
	int bb_avg_fragment_size_order;
	int bb_largest_free_order;
	u32 bb_group;
	list_head bb_prealloc_list;
	/* The block bitmap's checksum as last computed here (bb_csum_known), so that a change
	 * of a few bits updates it instead of checksumming the whole bitmap again. */
	u32 bb_bitmap_csum;
	bool bb_csum_known;
	/* Inode allocation (shared) against the zeroing of the inode table (exclusive). */
	rwsem alloc_sem;
	/* Free runs per order; last, since a record holds only the orders of its block size
	 * (block-size shift + 2 entries). */
	s32 bb_counters[EXT4_MAX_BUDDY_ORDERS];
};
#define EXT4_GROUP_NEED_INIT_BIT        0
#define EXT4_GROUP_WAS_TRIMMED_BIT      1
#define EXT4_GROUP_BITMAP_READ_BIT      4
#define EXT4_GROUP_BBITMAP_CORRUPT_BIT  2
#define EXT4_GROUP_IBITMAP_CORRUPT_BIT  3
#define EXT4_GROUP_INFO_BBITMAP_CORRUPT 0x4u
#define EXT4_GROUP_INFO_IBITMAP_CORRUPT 0x8u

/* One error as recorded in memory until the super block is next written. */
struct ext4_error_info {
	int code;
	u32 line;
	u32 ino;
	u64 block;
	const char *function;
	s64 time;
};
struct fs_context;
struct readahead_request;
struct bio;
struct swap_area;
struct fs_param_entry;
struct fs_parameter;

#define EXT4_SUPER_MAGIC 0xEF53u

/* ---- Super block ---- */

struct ext4_disk_super {
	le32 inodes_count;            /* 0x000 */
	le32 blocks_count_lo;         /* 0x004 */
	le32 r_blocks_count_lo;       /* 0x008 */
	le32 free_blocks_count_lo;    /* 0x00C */
	le32 free_inodes_count;       /* 0x010 */
	le32 first_data_block;        /* 0x014 */
	le32 log_block_size;          /* 0x018 */
	le32 log_cluster_size;        /* 0x01C */
	le32 blocks_per_group;        /* 0x020 */
	le32 clusters_per_group;      /* 0x024 */
	le32 inodes_per_group;        /* 0x028 */
	le32 mtime;                   /* 0x02C */
	le32 wtime;                   /* 0x030 */
	le16 mnt_count;               /* 0x034 */
	le16 max_mnt_count;           /* 0x036 */
	le16 magic;                   /* 0x038 */
	le16 state;                   /* 0x03A */
	le16 errors;                  /* 0x03C */
	le16 minor_rev_level;         /* 0x03E */
	le32 lastcheck;               /* 0x040 */
	le32 checkinterval;           /* 0x044 */
	le32 creator_os;              /* 0x048 */
	le32 rev_level;               /* 0x04C */
	le16 def_resuid;              /* 0x050 */
	le16 def_resgid;              /* 0x052 */
	le32 first_ino;               /* 0x054 */
	le16 inode_size;              /* 0x058 */
	le16 block_group_nr;          /* 0x05A */
	le32 feature_compat;          /* 0x05C */
	le32 feature_incompat;        /* 0x060 */
	le32 feature_ro_compat;       /* 0x064 */
	u8 uuid[16];                  /* 0x068 */
	char volume_name[16];         /* 0x078 */
	char last_mounted[64];        /* 0x088 */
	u8 algorithm_and_prealloc[6]; /* 0x0C8 */
	le16 reserved_gdt_blocks;     /* 0x0CE */
	u8 journal_uuid[16];          /* 0x0D0 */
	le32 journal_inum;            /* 0x0E0 */
	le32 journal_dev;             /* 0x0E4 */
	le32 last_orphan;             /* 0x0E8 */
	le32 hash_seed[4];            /* 0x0EC */
	u8 def_hash_version;          /* 0x0FC */
	u8 jnl_backup_type;           /* 0x0FD */
	le16 desc_size;               /* 0x0FE */
	le32 default_mount_opts;      /* 0x100 */
	le32 first_meta_bg;           /* 0x104 */
	le32 mkfs_time;               /* 0x108 */
	le32 jnl_blocks[17];          /* 0x10C */
	le32 blocks_count_hi;         /* 0x150 */
	le32 r_blocks_count_hi;       /* 0x154 */
	le32 free_blocks_count_hi;    /* 0x158 */
	le16 s_min_extra_isize;       /* 0x15C */
	le16 s_want_extra_isize;      /* 0x15E */
	le32 flags;                   /* 0x160 */
	le16 raid_stride;             /* 0x164 */
	le16 mmp_interval;            /* 0x166 */
	le64 mmp_block;               /* 0x168 */
	le32 raid_stripe_width;       /* 0x170 */
	u8 log_groups_per_flex;       /* 0x174 */
	u8 checksum_type;             /* 0x175 */
	u8 encryption_level;          /* 0x176 */
	u8 reserved_pad;              /* 0x177 */
	le64 kbytes_written;          /* 0x178 */
	u8 snapshot[20];              /* 0x180 */
	le32 errors_count;            /* 0x194 */
	le32 first_error_time;        /* 0x198 */
	le32 first_error_ino;         /* 0x19C */
	le64 first_error_block;       /* 0x1A0 */
	u8 first_error_func[32];      /* 0x1A8 */
	le32 first_error_line;        /* 0x1C8 */
	le32 last_error_time;         /* 0x1CC */
	le32 last_error_ino;          /* 0x1D0 */
	le32 last_error_line;         /* 0x1D4 */
	le64 last_error_block;        /* 0x1D8 */
	u8 last_error_func[32];       /* 0x1E0 */
	u8 mount_opts[64];            /* 0x200 */
	le32 usr_quota_inum;          /* 0x240 */
	le32 grp_quota_inum;          /* 0x244 */
	le32 overhead_clusters;       /* 0x248 */
	le32 backup_bgs[2];           /* 0x24C */
	u8 encrypt_fields[20];        /* 0x254 */
	le32 lpf_ino;                 /* 0x268 */
	le32 prj_quota_inum;          /* 0x26C */
	le32 checksum_seed;           /* 0x270 */
	u8 wtime_hi;                  /* 0x274 */
	u8 mtime_hi;
	u8 mkfs_time_hi;
	u8 lastcheck_hi;
	u8 first_error_time_hi;
	u8 last_error_time_hi;
	u8 first_error_errcode; /* 0x27A */
	u8 last_error_errcode;  /* 0x27B */
	le16 encoding;          /* 0x27C */
	le16 encoding_flags;    /* 0x27E */
	le32 orphan_file_inum;  /* 0x280 */
	le16 def_resuid_hi;     /* 0x284 */
	le16 def_resgid_hi;     /* 0x286 */
	le32 reserved[93];      /* 0x288 */
	le32 checksum;          /* 0x3FC */
};
#define EXT4_SB_FIELD_AT(field, at) static_assert(__builtin_offsetof(ext4_disk_super, field) == at)
EXT4_SB_FIELD_AT(inodes_count, 0x000);
EXT4_SB_FIELD_AT(blocks_count_lo, 0x004);
EXT4_SB_FIELD_AT(r_blocks_count_lo, 0x008);
EXT4_SB_FIELD_AT(free_blocks_count_lo, 0x00C);
EXT4_SB_FIELD_AT(free_inodes_count, 0x010);
EXT4_SB_FIELD_AT(first_data_block, 0x014);
EXT4_SB_FIELD_AT(log_block_size, 0x018);
EXT4_SB_FIELD_AT(log_cluster_size, 0x01C);
EXT4_SB_FIELD_AT(blocks_per_group, 0x020);
EXT4_SB_FIELD_AT(clusters_per_group, 0x024);
EXT4_SB_FIELD_AT(inodes_per_group, 0x028);
EXT4_SB_FIELD_AT(mtime, 0x02C);
EXT4_SB_FIELD_AT(wtime, 0x030);
EXT4_SB_FIELD_AT(mnt_count, 0x034);
EXT4_SB_FIELD_AT(max_mnt_count, 0x036);
EXT4_SB_FIELD_AT(magic, 0x038);
EXT4_SB_FIELD_AT(state, 0x03A);
EXT4_SB_FIELD_AT(errors, 0x03C);
EXT4_SB_FIELD_AT(minor_rev_level, 0x03E);
EXT4_SB_FIELD_AT(lastcheck, 0x040);
EXT4_SB_FIELD_AT(checkinterval, 0x044);
EXT4_SB_FIELD_AT(creator_os, 0x048);
EXT4_SB_FIELD_AT(rev_level, 0x04C);
EXT4_SB_FIELD_AT(def_resuid, 0x050);
EXT4_SB_FIELD_AT(def_resgid, 0x052);
EXT4_SB_FIELD_AT(first_ino, 0x054);
EXT4_SB_FIELD_AT(inode_size, 0x058);
EXT4_SB_FIELD_AT(block_group_nr, 0x05A);
EXT4_SB_FIELD_AT(feature_compat, 0x05C);
EXT4_SB_FIELD_AT(feature_incompat, 0x060);
EXT4_SB_FIELD_AT(feature_ro_compat, 0x064);
EXT4_SB_FIELD_AT(uuid, 0x068);
EXT4_SB_FIELD_AT(volume_name, 0x078);
EXT4_SB_FIELD_AT(last_mounted, 0x088);
EXT4_SB_FIELD_AT(algorithm_and_prealloc, 0x0C8);
EXT4_SB_FIELD_AT(reserved_gdt_blocks, 0x0CE);
EXT4_SB_FIELD_AT(journal_uuid, 0x0D0);
EXT4_SB_FIELD_AT(journal_inum, 0x0E0);
EXT4_SB_FIELD_AT(journal_dev, 0x0E4);
EXT4_SB_FIELD_AT(last_orphan, 0x0E8);
EXT4_SB_FIELD_AT(hash_seed, 0x0EC);
EXT4_SB_FIELD_AT(def_hash_version, 0x0FC);
EXT4_SB_FIELD_AT(jnl_backup_type, 0x0FD);
EXT4_SB_FIELD_AT(desc_size, 0x0FE);
EXT4_SB_FIELD_AT(default_mount_opts, 0x100);
EXT4_SB_FIELD_AT(first_meta_bg, 0x104);
EXT4_SB_FIELD_AT(mkfs_time, 0x108);
EXT4_SB_FIELD_AT(jnl_blocks, 0x10C);
EXT4_SB_FIELD_AT(blocks_count_hi, 0x150);
EXT4_SB_FIELD_AT(r_blocks_count_hi, 0x154);
EXT4_SB_FIELD_AT(free_blocks_count_hi, 0x158);
EXT4_SB_FIELD_AT(s_min_extra_isize, 0x15C);
EXT4_SB_FIELD_AT(s_want_extra_isize, 0x15E);
EXT4_SB_FIELD_AT(flags, 0x160);
EXT4_SB_FIELD_AT(raid_stride, 0x164);
EXT4_SB_FIELD_AT(mmp_interval, 0x166);
EXT4_SB_FIELD_AT(mmp_block, 0x168);
EXT4_SB_FIELD_AT(raid_stripe_width, 0x170);
EXT4_SB_FIELD_AT(log_groups_per_flex, 0x174);
EXT4_SB_FIELD_AT(checksum_type, 0x175);
EXT4_SB_FIELD_AT(encryption_level, 0x176);
EXT4_SB_FIELD_AT(reserved_pad, 0x177);
EXT4_SB_FIELD_AT(kbytes_written, 0x178);
EXT4_SB_FIELD_AT(snapshot, 0x180);
EXT4_SB_FIELD_AT(errors_count, 0x194);
EXT4_SB_FIELD_AT(first_error_time, 0x198);
EXT4_SB_FIELD_AT(first_error_ino, 0x19C);
EXT4_SB_FIELD_AT(first_error_block, 0x1A0);
EXT4_SB_FIELD_AT(first_error_func, 0x1A8);
EXT4_SB_FIELD_AT(first_error_line, 0x1C8);
EXT4_SB_FIELD_AT(last_error_time, 0x1CC);
EXT4_SB_FIELD_AT(last_error_ino, 0x1D0);
EXT4_SB_FIELD_AT(last_error_line, 0x1D4);
EXT4_SB_FIELD_AT(last_error_block, 0x1D8);
EXT4_SB_FIELD_AT(last_error_func, 0x1E0);
EXT4_SB_FIELD_AT(mount_opts, 0x200);
EXT4_SB_FIELD_AT(usr_quota_inum, 0x240);
EXT4_SB_FIELD_AT(grp_quota_inum, 0x244);
EXT4_SB_FIELD_AT(overhead_clusters, 0x248);
EXT4_SB_FIELD_AT(backup_bgs, 0x24C);
EXT4_SB_FIELD_AT(encrypt_fields, 0x254);
EXT4_SB_FIELD_AT(lpf_ino, 0x268);
EXT4_SB_FIELD_AT(prj_quota_inum, 0x26C);
EXT4_SB_FIELD_AT(checksum_seed, 0x270);
EXT4_SB_FIELD_AT(wtime_hi, 0x274);
EXT4_SB_FIELD_AT(mtime_hi, 0x275);
EXT4_SB_FIELD_AT(mkfs_time_hi, 0x276);
EXT4_SB_FIELD_AT(lastcheck_hi, 0x277);
EXT4_SB_FIELD_AT(first_error_time_hi, 0x278);
EXT4_SB_FIELD_AT(last_error_time_hi, 0x279);
EXT4_SB_FIELD_AT(first_error_errcode, 0x27A);
EXT4_SB_FIELD_AT(last_error_errcode, 0x27B);
EXT4_SB_FIELD_AT(encoding, 0x27C);
EXT4_SB_FIELD_AT(encoding_flags, 0x27E);
EXT4_SB_FIELD_AT(orphan_file_inum, 0x280);
EXT4_SB_FIELD_AT(def_resuid_hi, 0x284);
EXT4_SB_FIELD_AT(def_resgid_hi, 0x286);
EXT4_SB_FIELD_AT(reserved, 0x288);
EXT4_SB_FIELD_AT(checksum, 0x3FC);
static_assert(sizeof(ext4_disk_super) == 1024);

/* Feature bits. */
#define EXT4_COMPAT_HAS_JOURNAL   0x0004u
#define EXT4_COMPAT_EXT_ATTR      0x0008u
#define EXT4_COMPAT_RESIZE_INODE  0x0010u
#define EXT4_COMPAT_DIR_INDEX     0x0020u
#define EXT4_COMPAT_SPARSE_SUPER2 0x0200u
#define EXT4_COMPAT_FAST_COMMIT   0x0400u
#define EXT4_COMPAT_STABLE_INODES 0x0800u
#define EXT4_COMPAT_ORPHAN_FILE   0x1000u

#define EXT4_INCOMPAT_FILETYPE    0x00002u
#define EXT4_INCOMPAT_RECOVER     0x00004u
#define EXT4_INCOMPAT_JOURNAL_DEV 0x00008u
#define EXT4_INCOMPAT_META_BG     0x00010u
#define EXT4_INCOMPAT_EXTENTS     0x00040u
#define EXT4_INCOMPAT_64BIT       0x00080u
#define EXT4_INCOMPAT_MMP         0x00100u
#define EXT4_INCOMPAT_FLEX_BG     0x00200u
#define EXT4_INCOMPAT_EA_INODE    0x00400u
#define EXT4_INCOMPAT_CSUM_SEED   0x02000u
#define EXT4_INCOMPAT_LARGEDIR    0x04000u
#define EXT4_INCOMPAT_INLINE_DATA 0x08000u
#define EXT4_INCOMPAT_ENCRYPT     0x10000u
#define EXT4_INCOMPAT_CASEFOLD    0x20000u
#define EXT4_INCOMPAT_SUPPORTED   0x3E7D6u

#define EXT4_RO_COMPAT_SPARSE_SUPER   0x00001u
#define EXT4_RO_COMPAT_LARGE_FILE     0x00002u
#define EXT4_RO_COMPAT_HUGE_FILE      0x00008u
#define EXT4_RO_COMPAT_GDT_CSUM       0x00010u
#define EXT4_RO_COMPAT_DIR_NLINK      0x00020u
#define EXT4_RO_COMPAT_EXTRA_ISIZE    0x00040u
#define EXT4_RO_COMPAT_QUOTA          0x00100u
#define EXT4_RO_COMPAT_BIGALLOC       0x00200u
#define EXT4_RO_COMPAT_METADATA_CSUM  0x00400u
#define EXT4_RO_COMPAT_READONLY       0x01000u
#define EXT4_RO_COMPAT_PROJECT        0x02000u
#define EXT4_RO_COMPAT_VERITY         0x08000u
#define EXT4_RO_COMPAT_ORPHAN_PRESENT 0x10000u
#define EXT4_RO_COMPAT_SUPPORTED      0x1A77Fu

/* The feature sets the "ext2" and "ext3" types accept. */
#define EXT2_INCOMPAT_ACCEPTED   0x12u
#define EXT3_INCOMPAT_ACCEPTED   0x16u
#define EXT23_RO_COMPAT_ACCEPTED 0x7u

/* Super-block state bits. */
#define EXT4_STATE_VALID     0x0001u
#define EXT4_STATE_ERROR     0x0002u
#define EXT4_STATE_ORPHAN_FS 0x0004u
#define EXT4_STATE_FC_REPLAY 0x0020u

/* ---- Group descriptors ---- */

struct ext4_disk_group_desc {
	le32 block_bitmap_lo;
	le32 inode_bitmap_lo;
	le32 inode_table_lo;
	le16 free_blocks_count_lo;
	le16 free_inodes_count_lo;
	le16 used_dirs_count_lo;
	le16 flags;
	le32 exclude_bitmap_lo;
	le16 block_bitmap_csum_lo;
	le16 inode_bitmap_csum_lo;
	le16 itable_unused_lo;
	le16 checksum;
	le32 block_bitmap_hi;
	le32 inode_bitmap_hi;
	le32 inode_table_hi;
	le16 free_blocks_count_hi;
	le16 free_inodes_count_hi;
	le16 used_dirs_count_hi;
	le16 itable_unused_hi;
	le32 exclude_bitmap_hi;
	le16 block_bitmap_csum_hi;
	le16 inode_bitmap_csum_hi;
	le32 reserved;
};
static_assert(sizeof(ext4_disk_group_desc) == 64);
static_assert(__builtin_offsetof(ext4_disk_group_desc, checksum) == 0x1E);
static_assert(__builtin_offsetof(ext4_disk_group_desc, block_bitmap_hi) == 0x20);
static_assert(__builtin_offsetof(ext4_disk_group_desc, itable_unused_hi) == 0x32);
static_assert(__builtin_offsetof(ext4_disk_group_desc, block_bitmap_csum_hi) == 0x38);

#define EXT4_DESC_SIZE_32  32u
#define EXT4_DESC_SIZE_64  64u
#define EXT4_DESC_SIZE_MAX 1024u

#define EXT4_BG_INODE_UNINIT 0x1u
#define EXT4_BG_BLOCK_UNINIT 0x2u
#define EXT4_BG_INODE_ZEROED 0x4u

/* The multiple-mount-protection block (its first 1024 bytes; mmp.cc). */
struct ext4_disk_mmp {
	le32 magic;
	le32 seq;
	le64 time;
	u8 nodename[64];
	u8 bdevname[32];
	le16 check_interval;
	le16 pad1;
	le32 reserved[226];
	le32 checksum;
};
static_assert(sizeof(ext4_disk_mmp) == 1024);
static_assert(__builtin_offsetof(ext4_disk_mmp, nodename) == 0x10);
static_assert(__builtin_offsetof(ext4_disk_mmp, check_interval) == 0x70);
static_assert(__builtin_offsetof(ext4_disk_mmp, checksum) == 0x3FC);

#define EXT4_MMP_MAGIC              0x004D4D50u
#define EXT4_MMP_SEQ_CLEAN          0xFF4D4D50u
#define EXT4_MMP_SEQ_FSCK           0xE24D4D50u
#define EXT4_MMP_SEQ_MAX            0xE24D4D4Fu
#define EXT4_MMP_MIN_CHECK_INTERVAL 5u
#define EXT4_MMP_MAX_CHECK_INTERVAL 300u

/* ---- Inodes ---- */

#define EXT4_N_BLOCKS 15

struct ext4_disk_inode {
	le16 mode;
	le16 uid_lo;
	le32 size_lo;
	le32 atime;
	le32 ctime;
	le32 mtime;
	le32 dtime;
	le16 gid_lo;
	le16 links_count;
	le32 blocks_lo;
	le32 flags;
	le32 version_lo;
	le32 block[EXT4_N_BLOCKS];
	le32 generation;
	le32 file_acl_lo;
	le32 size_high;
	le32 obso_faddr;
	le16 blocks_high;
	le16 file_acl_high;
	le16 uid_high;
	le16 gid_high;
	le16 checksum_lo;
	le16 reserved;
	le16 extra_isize;
	le16 checksum_hi;
	le32 ctime_extra;
	le32 mtime_extra;
	le32 atime_extra;
	le32 crtime;
	le32 crtime_extra;
	le32 version_hi;
	le32 projid;
};
static_assert(sizeof(ext4_disk_inode) == 160);
static_assert(__builtin_offsetof(ext4_disk_inode, block) == 40);
static_assert(__builtin_offsetof(ext4_disk_inode, generation) == 100);
static_assert(__builtin_offsetof(ext4_disk_inode, checksum_lo) == 124);
static_assert(__builtin_offsetof(ext4_disk_inode, extra_isize) == 128);
static_assert(__builtin_offsetof(ext4_disk_inode, projid) == 156);

/* The newest revision known here (variable inode size and first inode); the default
 * limit of mounts between checks a writable mount stores where the volume has none. */
#define EXT4_DYNAMIC_REV         1u
#define EXT4_DFL_MAX_MNT_COUNT   20u
#define EXT4_GOOD_OLD_INODE_SIZE 128u
#define EXT4_GOOD_OLD_FIRST_INO  11u
#define EXT4_ROOT_INO            2u
#define EXT4_BOOT_LOADER_INO     5u

/* Inode flags. */
#define EXT4_COMPR_FL        0x4u
#define EXT4_SYNC_FL         0x8u
#define EXT4_IMMUTABLE_FL    0x10u
#define EXT4_APPEND_FL       0x20u
#define EXT4_NODUMP_FL       0x40u
#define EXT4_NOATIME_FL      0x80u
#define EXT4_ENCRYPT_FL      0x800u
#define EXT4_INDEX_FL        0x1000u
#define EXT4_JOURNAL_DATA_FL 0x4000u
#define EXT4_DIRSYNC_FL      0x10000u
#define EXT4_HUGE_FILE_FL    0x40000u
#define EXT4_EXTENTS_FL      0x80000u
#define EXT4_VERITY_FL       0x100000u
#define EXT4_EA_INODE_FL     0x200000u
#define EXT4_INLINE_DATA_FL  0x10000000u
#define EXT4_PROJINHERIT_FL  0x20000000u
#define EXT4_CASEFOLD_FL     0x40000000u

/* Flags of __ext4_iget. */
#define EXT4_IGET_NORMAL   0x0u
#define EXT4_IGET_SPECIAL  0x1u
#define EXT4_IGET_HANDLE   0x2u
#define EXT4_IGET_BAD      0x4u
#define EXT4_IGET_EA_INODE 0x8u
#define EXT4_IGET_ORPHAN   0x10u /* an orphan's inode: no links is no error */

/* ---- Extent trees ---- */

#define EXT4_EXT_MAGIC        0xF30Au
#define EXT4_EXT_MAX_DEPTH    5
#define EXT4_EXT_INIT_MAX_LEN 32768u

struct ext4_disk_extent_header {
	le16 eh_magic;
	le16 eh_entries;
	le16 eh_max;
	le16 eh_depth;
	le32 eh_generation;
};
struct ext4_disk_extent {
	le32 ee_block;
	le16 ee_len;
	le16 ee_start_hi;
	le32 ee_start_lo;
};
struct ext4_disk_extent_index {
	le32 ei_block;
	le32 ei_leaf_lo;
	le16 ei_leaf_hi;
	le16 ei_unused;
};
struct ext4_disk_extent_tail {
	le32 et_checksum;
};
static_assert(sizeof(ext4_disk_extent_header) == 12 && sizeof(ext4_disk_extent) == 12 &&
	      sizeof(ext4_disk_extent_index) == 12);

/* ---- Directory entries ---- */

struct ext4_disk_dirent {
	le32 inode;
	le16 rec_len;
	u8 name_len;
	u8 file_type;
	char name[255];
};
static_assert(__builtin_offsetof(ext4_disk_dirent, name) == 8);

struct ext4_disk_dirent_tail {
	le32 det_reserved_zero1;
	le16 det_rec_len;
	u8 det_reserved_zero2;
	u8 det_reserved_ft;
	le32 det_checksum;
};
static_assert(sizeof(ext4_disk_dirent_tail) == 12);
#define EXT4_DIRENT_TAIL_FT 0xDEu

/* Bit n of an on-disk bitmap is bit n % 8 of byte n / 8, whatever the word order. */
namespace ext4_bits
{
inline bool bit_test(const u8 *map, u32 n)
{
	return (map[n >> 3] >> (n & 7)) & 1;
}
inline void bit_set(u8 *map, u32 n)
{
	map[n >> 3] |= u8(1u << (n & 7));
}
inline void bit_clear(u8 *map, u32 n)
{
	map[n >> 3] &= u8(~(1u << (n & 7)));
}
} // namespace ext4_bits

/* ---- In memory ---- */

/*
 * A run of clusters freed under a transaction, given to the buddy when that
 * transaction commits: on the volume's freed-data list of the transaction's
 * parity (then on the discard list) and in its group's pending-free tree,
 * ordered by first cluster.
 */
struct ext4_free_data {
	list_head link;
	rbtree_node node;
	u32 group;
	u32 first;
	u32 count;
	u32 tid;
};

/* ---- Fast commits (fast_commit.cc, fast_commit_replay.cc) ---- */

/* Record tags of the fast-commit area. */
#define EXT4_FC_TAG_ADD_RANGE 1u
#define EXT4_FC_TAG_DEL_RANGE 2u
#define EXT4_FC_TAG_CREAT     3u
#define EXT4_FC_TAG_LINK      4u
#define EXT4_FC_TAG_UNLINK    5u
#define EXT4_FC_TAG_INODE     6u
#define EXT4_FC_TAG_PAD       7u
#define EXT4_FC_TAG_TAIL      8u
#define EXT4_FC_TAG_HEAD      9u

/* Every record starts with its tag and value length; values follow unaligned. */
struct ext4_fc_tl {
	le16 fc_tag;
	le16 fc_len;
};
struct ext4_fc_head {
	le32 fc_features;
	le32 fc_tid;
};
struct ext4_fc_add_range {
	le32 fc_ino;
	ext4_disk_extent fc_ex;
};
struct ext4_fc_del_range {
	le32 fc_ino;
	le32 fc_lblk;
	le32 fc_len;
};
struct ext4_fc_dentry_info {
	le32 fc_parent_ino;
	le32 fc_ino;
};
struct ext4_fc_tail {
	le32 fc_tid;
	le32 fc_crc;
};
static_assert(sizeof(ext4_fc_tl) == 4 && sizeof(ext4_fc_head) == 8 &&
	      sizeof(ext4_fc_add_range) == 16 && sizeof(ext4_fc_del_range) == 12 &&
	      sizeof(ext4_fc_dentry_info) == 8 && sizeof(ext4_fc_tail) == 8);

/* Why a transaction cannot be fast-committed (counted per volume, shown in "fc_info"). */
enum ext4_fc_reason : int {
	EXT4_FC_REASON_XATTR = 0,
	EXT4_FC_REASON_CROSS_RENAME,
	EXT4_FC_REASON_JOURNAL_FLAG_CHANGE,
	EXT4_FC_REASON_NOMEM,
	EXT4_FC_REASON_SWAP_BOOT,
	EXT4_FC_REASON_RESIZE,
	EXT4_FC_REASON_RENAME_DIR,
	EXT4_FC_REASON_FALLOC_RANGE,
	EXT4_FC_REASON_INODE_JOURNAL_DATA,
	EXT4_FC_REASON_ENCRYPTED_FILENAME,
	EXT4_FC_REASON_MIGRATE,
	EXT4_FC_REASON_VERITY,
	EXT4_FC_REASON_MOVE_EXT,
	EXT4_FC_REASON_MAX
};

/* A logged block range of a snapshot. */
struct ext4_fc_range {
	list_head link;
	u32 tag; /* add or delete range */
	u32 lblk;
	u32 len;
	u64 pblk;
	bool unwritten;
};

/* An inode as a fast commit logs it, taken with handles blocked. */
struct ext4_fc_snapshot {
	list_head ranges;
	u32 inode_len;
	u8 raw[]; /* the on-disk inode image, inode_len bytes */
};

/* A name created, linked or unlinked since the last full commit. */
struct ext4_fc_name_update {
	u32 op; /* create, link or unlink tag */
	u32 parent_ino;
	u32 ino;
	u32 name_len;
	list_head link;    /* in a volume name queue */
	list_head in_list; /* in the inode's create list */
	char *name;        /* short_name, or an allocated copy of a longer name */
	char short_name[32];
};

struct ext4_fc_stats {
	unsigned long fc_num_commits;
	unsigned long fc_ineligible_commits;
	unsigned long fc_failed_commits;
	unsigned long fc_skipped_commits;
	unsigned long fc_numblks;
	u64 s_fc_avg_commit_time;
	int fc_ineligible_reason_count[EXT4_FC_REASON_MAX];
	u64 snap_inodes;
	u64 snap_ranges;
	u64 lock_total_ns;
	u64 lock_max_ns;
	u64 lock_periods;
	u64 fail_es_miss;
	u64 fail_es_delayed;
	u64 fail_es_other;
	u64 fail_inodes_cap;
	u64 fail_ranges_cap;
	u64 fail_nomem;
	u64 fail_inode_loc;
	u64 fail_no_snap;
};

/* A block range logged for an inode, recorded while scanning for replay. */
struct ext4_fc_alloc_region {
	u32 lblk;
	u64 pblk;
	u32 ino;
	u32 len;
};

struct ext4_fc_replay_state {
	int fc_replay_num_tags;
	int fc_replay_expected_off;
	int fc_current_pass;
	int fc_cur_tag;
	u32 fc_crc;
	ext4_fc_alloc_region *fc_regions;
	int fc_regions_size;
	int fc_regions_used;
	int fc_regions_valid;
	u32 *fc_modified_inodes;
	int fc_modified_inodes_used;
	int fc_modified_inodes_size;
};

/* The allocator's counters; the per-criterion ones are indexed by the scan criterion. */
constexpr int EXT4_MB_CRITERIA = 5;
struct ext4_mb_statistics {
	u32 reqs;
	u32 success;
	u32 allocated;
	u32 ex_scanned;
	u32 cr_ex_scanned[EXT4_MB_CRITERIA];
	u32 groups_scanned;
	u32 goal_hits;
	u32 stream_goal_hits;
	u32 len_goal_hits;
	u32 order2_hits;
	u32 breaks;
	u32 lost_chunks;
	u32 preallocated;
	u32 discarded;
	u64 cr_groups_considered[EXT4_MB_CRITERIA];
	u64 cr_hits[EXT4_MB_CRITERIA];
	u64 cr_failed[EXT4_MB_CRITERIA];
};

/* The free counts of one flexible group, kept in step with its groups' descriptors. */
struct ext4_flex_group {
	atomic64 free_clusters;
	atomic_t free_inodes;
	atomic_t used_dirs;
};
static_assert(sizeof(ext4_flex_group) == 16);

/* One mounted volume. */
struct ext4_fs_info {
	/* Geometry. */
	u32 desc_size;
	u32 inodes_per_block;
	u32 blocks_per_group;
	u32 clusters_per_group;
	u32 inodes_per_group;
	u32 itb_per_group;
	u32 gdb_count;
	u32 desc_per_block;
	u32 groups_count;
	u32 blockfile_groups;
	u64 overhead;
	u32 cluster_ratio;
	u32 cluster_bits;
	u64 bitmap_maxbytes;
	u64 blocks_count;
	u32 first_data_block;
	u32 addr_per_block_bits;
	u32 desc_per_block_bits;
	/* The super block's buffer and the record inside it; the descriptor buffers. */
	buffer_head *sbh;
	ext4_disk_super *es;
	buffer_head **group_desc;
	/* Super-block number in use (1 KiB units) and its device block. */
	u64 sb_block;
	u64 sb_dev_block;
	u16 mount_state;
	u32 inode_size;
	u32 first_ino;
	u32 inode_readahead_blks;
	u32 hash_seed[4];
	u8 def_hash_version;
	u8 hash_unsigned;
	u32 csum_seed;
	u64 free_clusters;
	u64 free_inodes;
	u64 dirs;
	u64 reserved_clusters;
	u64 dirty_clusters;
	u64 pending_free;
	u32 enospc_retry_exceeded;
	super_block *sb;
	jbd2_journal *journal;
	u32 commit_interval;
	u32 want_extra_isize;
	u32 min_extra_isize;
	/* One more than the mount count at the last "Unable to expand inode" warning, or 0. */
	u32 expand_warned_mounts;
	bool silent;
	/* Mount options (options.cc): both words, the words after the on-disk defaults. */
	u32 mount_opt;
	u32 mount_opt2;
	u32 def_mount_opt;
	u32 def_mount_opt2;
	u32 resuid;
	u32 resgid;
	u32 stripe;
	u32 min_batch_time;
	u32 max_batch_time;
	u32 max_dir_size_kb;
	u32 li_wait_mult;
	u32 journal_ioprio;
	/* The external journal's device (the option's, 32-bit encoding; 0: none given) and its
	 * open file while mounted. */
	u32 journal_dev;
	file *journal_bdev_file;
	/* The state flags of the volume (shut down, emergency read-only). */
	unsigned long vol_flags;
	/* Error handling (super.cc): rate limits, counts and the pending record. */
	ratelimit_state err_ratelimit;
	ratelimit_state warning_ratelimit;
	ratelimit_state msg_ratelimit;
	u32 msg_count;
	u32 warning_count;
	u32 errors_pending;
	ext4_error_info first_error;
	ext4_error_info last_error;
	spinlock error_lock;
	timer_list err_report;
	u32 err_report_sec;
	work_item sb_update_work;
	/* "ext4-rsv-conversion": unwritten extents become written after their data is on disk. */
	workqueue *rsv_conversion_wq;
	/* Write-back runs under it shared; changing an inode's journalling mode takes it alone. */
	rwsem writepages_lock;
	/* The allocator's group records: a table of rows, one row of desc_per_block record
	 * pointers per descriptor block (records from the block size's groupinfo cache); the
	 * table is replaced (copied, the old one freed after a grace period) when online resize
	 * outgrows it, the rows and records never move. */
	ext4_group_state ***group_states;
	u32 group_rows;
	u32 group_table_slots;
	/* With flexible groups (log_groups_per_flex non-zero): one record pointer per flexible
	 * group, in an array of flex_groups_allocated slots (a power-of-two byte size) that
	 * online resize replaces (copied, the old one freed after a grace period); the records
	 * never move. */
	u32 log_groups_per_flex;
	ext4_flex_group **flex_groups;
	u32 flex_groups_allocated;
	/* The system zone (block_validity.cc), when block validity is on. */
	ext4_system_zone_set *system_blks;
	/* The extent-status shrinker: inodes with reclaimable entries, statistics. */
	list_head es_list;
	u32 es_nr_inode;
	spinlock es_list_lock;
	shrinker *es_shrinker;
	u64 es_hits;
	u64 es_misses;
	u64 es_all_cnt;
	u64 es_shk_cnt;
	u64 es_scan_avg_ns;
	u64 es_scan_max_ns;
	u32 es_shrunk_avg;
	/* The attribute-block cache (keys: block hashes, values: block numbers). */
	struct mb_cache *ea_block_cache;
	/* The attribute-inode cache (keys: value hashes, values: inode numbers). */
	struct mb_cache *ea_inode_cache;
	/* Attribute inodes whose last reference waits for the release work (outside any
	 * handle or attribute lock). */
	spinlock ea_release_lock;
	inode *ea_release_list GUARDED_BY(ea_release_lock);
	delayed_work_item ea_release_work;
	/* The buddy layout: each order's byte offset in the buddy block and its bit count. */
	u16 buddy_order_offsets[EXT4_MAX_BUDDY_ORDERS];
	u32 buddy_order_bits[EXT4_MAX_BUDDY_ORDERS];
	/* The internal inode whose page cache holds each group's bitmap and buddy. */
	inode *buddy_cache;
	/* The locality-group preallocation size in clusters, the volume's locality group (one
	 * processor) and the last group a stream allocation used. */
	u32 mb_group_prealloc;
	struct ext4_cpu_locality_group *mb_locality_group;
	u32 mb_last_group;
	/* Groups whose bitmaps one prefetch reads, and the groups scanned before it stops. */
	u32 mb_prefetch;
	u32 mb_prefetch_limit;
	/* Group-lock contention (0 to 8) and the buddies generated, with their time. */
	u32 lock_contention;
	u32 buddies_generated;
	u64 generation_time;
	/* The allocator's statistics ("mb_stats"), gathered while the mb_stats setting is on. */
	ext4_mb_statistics mb_st;
	/* The device's write-back error cursor as last seen, and its lock. */
	u32 bdev_wb_err;
	spinlock bdev_wb_err_lock;
	/* The orphan chain in memory, newest first, and the lock of it and the on-disk chain. */
	list_head orphans;
	mutex orphan_lock;
	/* The orphan file: its blocks (pinned from mount to unmount), each block's free
	 * slot count, and the file's checksum seed; no blocks: not in use. */
	u32 orphan_blocks;
	u32 orphan_csum_seed;
	struct ext4_orphan_block_info *orphan_info;
	jbd2_buffer_triggers orphan_trigger;
	/* Runs freed by transactions not yet committed (ext4_free_data), one list per parity
	 * of the transaction id; committed runs waiting for their discard; the lock of all
	 * three and of pending_free. The discard work runs on the unbound queue and gives way
	 * while an allocation retries for space (alloc_retry_pending). */
	list_head freed_data[2];
	list_head discard_list;
	spinlock freed_lock;
	work_item discard_work;
	atomic_t alloc_retry_pending;
	/* The checksum triggers of journalled buffers, by trigger type (none yet). */
	struct jbd2_buffer_triggers *triggers[1];
	/* Fast commits: inodes and names changed since the last full commit (main queues,
	 * and staging ones for changes made while a commit runs), the bytes written to the
	 * fast-commit area since then, the block being filled, the lock of all these, the
	 * count of completed fast commits, the ineligible transaction and flag. */
	list_head fc_q[2];
	list_head fc_dentry_q[2];
	u32 fc_bytes;
	buffer_head *fc_bh;
	mutex fc_lock;
	atomic_t fc_subtid;
	u32 fc_ineligible_tid;
	bool fc_ineligible;
	waitqueue_head fc_wait;
	ext4_fc_stats fc_stats;
	ext4_fc_replay_state fc_replay;
	/* The volume's directory of status files (status.cc), or null. */
	struct proc_dir_entry *proc_dir;
	/* Multiple-mount protection (mmp.cc): the block's buffer and the thread that
	 * rewrites it, while the volume is mounted writable. */
	buffer_head *mmp_bh;
	task_struct *mmp_thread;
	/* The volume's lazy-initialisation request (lazyinit.cc), or null. */
	struct ext4_li_request *li_request;
	/* Settings kept for the settings files (sysfs.cc): the inode goal, the allocator's
	 * statistics switch and scan limits, the extent zero-out limit, the minimum length
	 * of the last trim, the periodic super-block update thresholds. */
	u32 inode_goal;
	u32 mb_stats;
	u32 mb_max_to_scan;
	u32 mb_min_to_scan;
	u32 mb_order2_reqs;
	u32 mb_stream_request;
	u32 mb_max_linear_groups;
	u32 mb_best_avail_max_trim_order;
	u32 extent_max_zeroout_kb;
	unsigned long last_trim_minblks;
	u32 sb_update_sec;
	u32 sb_update_kb;
	/* The lifetime write count at mount, and the device's written sectors then. */
	u64 kbytes_written_at_mount;
	u64 sectors_written_at_mount;
	/* /sys/fs/ext4/<device>: its object, released when the completion fires. */
	kobject s_kobj;
	completion s_kobj_unregister;
	/* Serialises the directory's creation, removal and error notifications. */
	mutex s_kobj_lock;
	bool s_kobj_added;
};

#define EXT4_FC_Q_MAIN    0
#define EXT4_FC_Q_STAGING 1

/* Option word 1. */
#define EXT4_OPT_NO_MBCACHE       0x00000001u
#define EXT4_OPT_GRPID            0x00000004u
#define EXT4_OPT_DEBUG            0x00000008u
#define EXT4_OPT_ERRORS_CONT      0x00000010u
#define EXT4_OPT_ERRORS_RO        0x00000020u
#define EXT4_OPT_ERRORS_PANIC     0x00000040u
#define EXT4_OPT_ERRORS_MASK      0x00000070u
#define EXT4_OPT_MINIX_DF         0x00000080u
#define EXT4_OPT_NORECOVERY       0x00000100u
#define EXT4_OPT_JOURNAL_DATA     0x00000400u
#define EXT4_OPT_ORDERED_DATA     0x00000800u
#define EXT4_OPT_WRITEBACK_DATA   0x00000C00u
#define EXT4_OPT_DATA_MASK        0x00000C00u
#define EXT4_OPT_NO_UID32         0x00002000u
#define EXT4_OPT_XATTR_USER       0x00004000u
#define EXT4_OPT_POSIX_ACL        0x00008000u
#define EXT4_OPT_NO_AUTO_DA_ALLOC 0x00010000u
#define EXT4_OPT_BARRIER          0x00020000u
#define EXT4_OPT_QUOTA_MASK       0x003C0000u
#define EXT4_OPT_DIOREAD_NOLOCK   0x00400000u
#define EXT4_OPT_JOURNAL_CHECKSUM 0x00800000u
#define EXT4_OPT_JOURNAL_ASYNC    0x01000000u
#define EXT4_OPT_WARN_ON_ERROR    0x02000000u
#define EXT4_OPT_NO_PREFETCH_BMAP 0x04000000u
#define EXT4_OPT_DELALLOC         0x08000000u
#define EXT4_OPT_DATA_ERR_ABORT   0x10000000u
#define EXT4_OPT_BLOCK_VALIDITY   0x20000000u
#define EXT4_OPT_DISCARD          0x40000000u
#define EXT4_OPT_INIT_ITABLE      0x80000000u
/* Option word 2. */
#define EXT4_OPT2_EXPLICIT_DELALLOC     0x001u
#define EXT4_OPT2_STD_GROUP_SIZE        0x002u
#define EXT4_OPT2_HURD_COMPAT           0x004u
#define EXT4_OPT2_EXPLICIT_JOURNAL_CSUM 0x008u
#define EXT4_OPT2_JOURNAL_FAST_COMMIT   0x010u
#define EXT4_OPT2_MB_OPTIMIZE_SCAN      0x080u
#define EXT4_OPT2_ABORT                 0x100u

/* Volume state flags (bit numbers of vol_flags). */
#define EXT4_FLAGS_RESIZING     0 /* a resize or a super-block rewrite runs */
#define EXT4_FLAGS_SHUTDOWN     1
#define EXT4_FLAGS_EMERGENCY_RO 3

/* Numeric options given (bits of ext4_mount_context::given). */
#define EXT4_GIVEN_DATA             0x0001u
#define EXT4_GIVEN_JOURNAL_DEV      0x0002u
#define EXT4_GIVEN_JOURNAL_IOPRIO   0x0004u
#define EXT4_GIVEN_WANT_EXTRA_ISIZE 0x0008u
#define EXT4_GIVEN_MAX_BATCH_TIME   0x0010u
#define EXT4_GIVEN_MIN_BATCH_TIME   0x0020u
#define EXT4_GIVEN_INODE_READAHEAD  0x0040u
#define EXT4_GIVEN_LI_WAIT_MULT     0x0080u
#define EXT4_GIVEN_MAX_DIR_SIZE_KB  0x0100u
#define EXT4_GIVEN_STRIPE           0x0200u
#define EXT4_GIVEN_RESUID           0x0400u
#define EXT4_GIVEN_RESGID           0x0800u
#define EXT4_GIVEN_COMMIT_INTERVAL  0x1000u
#define EXT4_GIVEN_SB_BLOCK         0x2000u
#define EXT4_GIVEN_MB_OPTIMIZE_SCAN 0x4000u

/* Flags of an option-table row (and their union over the options named). */
#define EXT4_ROW_SET         0x01u
#define EXT4_ROW_CLEAR       0x02u
#define EXT4_ROW_EXPLICIT    0x04u
#define EXT4_ROW_NO_EXT2     0x08u
#define EXT4_ROW_NO_EXT3     0x10u
#define EXT4_ROW_UNSUPPORTED 0x20u
#define EXT4_ROW_WORD2       0x40u

/* What one mount or reconfigure request asks for, before it is applied. */
struct ext4_mount_context {
	u32 mask1, value1;
	u32 mask2, value2;
	u32 row_flags;
	u32 given;
	u32 sb_mask, sb_value; /* VFS super-block flags */
	bool reconfigure;
	u64 sb_block;
	u32 journal_dev;
	u32 journal_ioprio;
	u32 want_extra_isize;
	u32 max_batch_time;
	u32 min_batch_time;
	u32 inode_readahead_blks;
	u32 li_wait_mult;
	u32 max_dir_size_kb;
	u32 stripe;
	u32 resuid;
	u32 resgid;
	u32 commit_interval;
};

/* One range of an inode's extent-status cache. */
struct extent_status {
	rbtree_node node;
	u32 es_lblk;
	u32 es_len;
	u64 es_pblk; /* bits 0-58 the physical block, 59-63 the kind and referenced bits */
};
#define ES_SHIFT      59
#define ES_WRITTEN    0x01u
#define ES_UNWRITTEN  0x02u
#define ES_DELAYED    0x04u
#define ES_HOLE       0x08u
#define ES_REFERENCED 0x10u

static inline u32 ext4_es_kind(const extent_status *es)
{
	return u32(es->es_pblk >> ES_SHIFT) & (ES_WRITTEN | ES_UNWRITTEN | ES_DELAYED | ES_HOLE);
}
static inline u64 ext4_es_pblk(const extent_status *es)
{
	return es->es_pblk & ((u64(1) << ES_SHIFT) - 1);
}

/* The dynamic state bits of an inode. */
#define EXT4_STATE_NEW             0x1u
#define EXT4_STATE_XATTR           0x2u
#define EXT4_STATE_NO_EXPAND       0x4u
#define EXT4_STATE_MAY_INLINE_DATA 0x8u
#define EXT4_STATE_EXT_PRECACHED   0x10u
#define EXT4_STATE_ONE_PARENT_EA   0x100u
#define EXT4_STATE_ORPHAN          0x200u  /* on the orphan chain */
#define EXT4_STATE_ORPHAN_FILE     0x400u  /* in a slot of the orphan file */
#define EXT4_STATE_DA_ALLOC_CLOSE  0x800u  /* truncated to 0: the next close writes it out */
#define EXT4_STATE_NEWENTRY        0x1000u /* linked into a directory since last written */
#define EXT4_STATE_MIGRATING       0x2000u /* being converted to extents; allocation clears it */
constexpr unsigned EXT4_STATE_NEWENTRY_BIT = 12;
static_assert(EXT4_STATE_NEWENTRY == 1u << EXT4_STATE_NEWENTRY_BIT);

/* One inode in memory. */
struct ext4_incore_inode {
	le32 i_data[EXT4_N_BLOCKS];
	u32 i_dtime;
	u64 i_file_acl;
	u32 i_block_group;
	u32 i_dir_start_lookup;
	unsigned long i_state_flags;
	u32 i_flags;
	u64 i_disksize;
	rwsem i_data_sem;
	inode vfs_inode;
	s64 i_crtime;
	u32 i_crtime_nsec;
	u16 i_extra_isize;
	u32 i_csum_seed;
	u32 i_projid;
	u32 i_last_alloc_group;
	/* Extended attributes and inline data: the offset of the inline-data entry in the
	 * on-disk inode (0: none), the inline size (60 + its value), and the lock of both. */
	u16 i_inline_off;
	/* The next attribute inode of the volume's release list. */
	inode *i_ea_release_next;
	u32 i_inline_size;
	rwsem xattr_sem;
	/* The extent-status cache (extents_status.cc). */
	rbtree_root i_es_root;
	extent_status *i_es_hint;
	spinlock i_es_lock;
	list_head i_es_list;
	u32 i_es_all_nr;
	u32 i_es_shk_nr;
	u32 i_es_shrink_lblk;
	u64 i_es_seq;
	/* Clusters allocated while they still held delayed blocks (no reservation left). */
	rbtree_root i_pending_root;
	/* Dirty metadata buffers of the inode on volumes without a journal (made on first use). */
	metadata_buffer_list *i_meta_list;
	/* The ordered-data record: blocks allocated under a transaction are written before it
	 * commits (set up on first use). */
	jbd2_inode i_jinode;
	bool i_jinode_live;
	/* A buffered write's end logs the inode itself: the VFS's dirtying adds nothing. */
	bool i_logging_write;
	/* The link of the in-memory orphan chain (orphan.cc); in the orphan file, the slot. */
	list_head i_orphan;
	u32 i_orphan_slot;
	/* Delayed allocation: clusters reserved for delayed blocks, under their lock; set
	 * while write-back allocates them (the data comes out of the reservation). */
	u32 i_reserved_clusters;
	spinlock i_reservation_lock;
	bool i_delalloc_mapping;
	/* Write-back records whose unwritten ranges wait for conversion, the lock of that list
	 * (taken from completions, with interrupts off) and the work item that converts them. */
	list_head i_rsv_conversion_list;
	spinlock i_completed_io_lock;
	work_item i_rsv_conversion_work;
	/* Fast commits: the link in a volume queue, the create records naming this inode,
	 * the tracked block range (length 0: none), the snapshot, the transaction that last
	 * changed it, the state bits below, and the lock of range and transaction. */
	list_head i_fc_list;
	list_head i_fc_dilist;
	u32 i_fc_lblk_start;
	u32 i_fc_lblk_len;
	ext4_fc_snapshot *i_fc_snap;
	u32 i_fc_tid;
	u32 i_fc_state;
	spinlock i_fc_lock;
	/* The transactions that last changed the inode and its data (what fsync and fdatasync
	 * wait for); 0 until a handle changes it. */
	u32 i_sync_tid;
	u32 i_datasync_tid;
	/* The file's preallocations by logical start, their lock and the count not deleted. */
	rbtree_root i_prealloc_root;
	spinlock i_prealloc_lock;
	u32 i_prealloc_active;
};

#define EXT4_FC_STATE_COMMITTING 0x1u
#define EXT4_FC_STATE_FLUSHING   0x2u
#define EXT4_FC_STATE_REQUEUE    0x4u

static inline ext4_incore_inode *EXT4_I(inode *i)
{
	return record_of(i, ext4_incore_inode, vfs_inode);
}
static inline ext4_fs_info *EXT4_SB(super_block *sb)
{
	return static_cast<ext4_fs_info *>(sb->fs_info);
}

/* A mapping request and its result. */
struct ext4_map_request {
	u64 m_pblk;
	u32 m_lblk;
	u32 m_len;
	u32 m_flags;
	u64 m_seq;
};

/* Result bits of a mapping (the same values as the buffer state bits it copies). */
#define EXT4_MAP_MAPPED       0x10u
#define EXT4_MAP_NEW          0x20u
#define EXT4_MAP_DELAYED      0x100u
#define EXT4_MAP_BOUNDARY     0x200u
#define EXT4_MAP_UNWRITTEN    0x800u
#define EXT4_MAP_LAST_IN_LEAF 0x8000000u
#define EXT4_MAP_FLAGS        0x8000B30u

/* Mapping request flags. */
#define EXT4_GET_BLOCKS_CREATE             0x1u
#define EXT4_GET_BLOCKS_UNWRIT             0x2u /* create as unwritten */
#define EXT4_GET_BLOCKS_CREATE_UNWRIT      0x3u
#define EXT4_GET_BLOCKS_PRE_IO             0x8u  /* new and split extents stay unmerged */
#define EXT4_GET_BLOCKS_CONVERT            0x10u /* exactly the range becomes written */
#define EXT4_GET_BLOCKS_METADATA_NOFAIL    0x20u /* tree blocks may come from the reserve */
#define EXT4_GET_BLOCKS_NO_NORMALIZE       0x40u
#define EXT4_GET_BLOCKS_CONVERT_UNWRITTEN  0x100u /* written blocks become unwritten */
#define EXT4_GET_BLOCKS_ZERO               0x200u /* new blocks are zeroed on disk */
#define EXT4_GET_BLOCKS_CACHED_NOWAIT      0x800u
#define EXT4_GET_BLOCKS_IO_SUBMIT          0x400u
#define EXT4_GET_BLOCKS_QUERY_LAST_IN_LEAF 0x1000u /* a partial cache hit asks the tree */
#define EXT4_GET_BLOCKS_NO_CACHE           0x40000000u
/* What reaches the lookup-only step. */
#define EXT4_GET_BLOCKS_QUERY_MASK 0x70001000u
/* The extent code's own lookup bits among them: leaves met are not cached, a verified node is
 * checked and cached again, memory may not fail. */
#define EXT4_EX_NOCACHE     0x40000000u
#define EXT4_EX_FORCE_CACHE 0x20000000u
#define EXT4_EX_NOFAIL      0x10000000u
static_assert(EXT4_EX_NOCACHE == EXT4_GET_BLOCKS_NO_CACHE);
/* Conversion of unwritten blocks once their data is on disk. */
#define EXT4_GET_BLOCKS_IO_CONVERT_EXT                                                         \
	(EXT4_GET_BLOCKS_CREATE_UNWRIT | EXT4_GET_BLOCKS_CONVERT | EXT4_GET_BLOCKS_IO_SUBMIT | \
	 EXT4_GET_BLOCKS_NO_CACHE)

/* Where an inode lies in its table. */
struct ext4_iloc {
	buffer_head *bh;
	u32 offset;
	u32 block_group;
};

static inline bool ext4_has_incompat(const ext4_fs_info *s, u32 bits)
{
	return le32_to_cpu(s->es->feature_incompat) & bits;
}
static inline bool ext4_has_ro_compat(const ext4_fs_info *s, u32 bits)
{
	return le32_to_cpu(s->es->feature_ro_compat) & bits;
}
static inline bool ext4_has_compat(const ext4_fs_info *s, u32 bits)
{
	return le32_to_cpu(s->es->feature_compat) & bits;
}
static inline bool ext4_has_metadata_csum(const ext4_fs_info *s)
{
	return ext4_has_ro_compat(s, EXT4_RO_COMPAT_METADATA_CSUM);
}
static inline u32 ext4_block_size(const super_block *sb)
{
	return 1u << sb->blocksize_bits;
}

/* Metadata reads (super.cc): a locked buffer, then with the lock taken here. */
extern "C" int ext4_read_bh(buffer_head *bh, u32 op_flags, buffer_end_fn end_io, bool wait);
extern "C" int ext4_read_bh_lock(buffer_head *bh, u32 op_flags, bool wait);
extern "C" buffer_head *ext4_sb_bread(super_block *sb, u64 block, u32 op_flags);
extern "C" buffer_head *ext4_sb_bread_unmovable(super_block *sb, u64 block);
extern "C" void ext4_sb_breadahead_unmovable(super_block *sb, u64 block);

/* Makes a metadata buffer up to date, reading it if needed: 0 or -EIO. */
static inline int ext4_buffer_read_wait(buffer_head *bh)
{
	return buffer_uptodate(bh) ? 0 : ext4_read_bh_lock(bh, 0, true);
}

extern "C" {
/* Super block (super.cc). */
u32 ext4_superblock_csum(const ext4_disk_super *es);
bool ext4_superblock_csum_verify(const ext4_disk_super *es);
u64 ext4_blocks_count(const ext4_disk_super *es);
u64 ext4_r_blocks_count(const ext4_disk_super *es);
u64 ext4_free_blocks_count(const ext4_disk_super *es);
/* A 40-bit time from its low word and high byte, and the split of a time (clamped). */
s64 ext4_sb_time_get(le32 lo, u8 hi);
/* A revision-0 volume raised to revision 1 before a feature bit is set on it. */
void ext4_update_dynamic_rev(super_block *sb);
void ext4_sb_time_set(le32 *lo, u8 *hi, s64 t);
/* The error code stored for an error number. */
u8 ext4_errno_to_code(int error);
/* The byte position of "sb=" in 1 KiB units: its device block and offset there. */
void ext4_sb_location(u64 sb_block, u32 block_size, u64 *block, u32 *offset);
/* Geometry from a super block: 0 or -EINVAL (with the message logged). */
int ext4_sb_geometry(super_block *sb, ext4_fs_info *s, ext4_disk_super *es, u32 block_size,
		     u64 device_blocks);
int ext4_commit_super(super_block *sb);
/* The super block's counters, write time, error record and checksum from memory. */
void ext4_update_super(super_block *sb);
void __ext4_error(super_block *sb, const char *function, unsigned line, bool force_ro, int error,
		  u64 block, const char *fmt, ...) __printf(7, 8);
void __ext4_error_inode(inode *i, const char *function, unsigned line, u64 block, int error,
			const char *fmt, ...) __printf(6, 7);
void __ext4_std_error(super_block *sb, const char *function, unsigned line, int error);
void __ext4_msg(super_block *sb, const char *prefix, const char *fmt, ...) __printf(3, 4);
void __ext4_warning(super_block *sb, const char *function, unsigned line, const char *fmt, ...)
    __printf(4, 5);
void __ext4_warning_inode(inode *i, const char *function, unsigned line, const char *fmt, ...)
    __printf(4, 5);
/* The error numbers' texts ("Corrupt filesystem", ...), buf for the others. */
const char *ext4_decode_error(super_block *sb, int error, char buf[16]);
/* -EIO when shut down, -EROFS when emergency read-only, else 0. */
int ext4_emergency_check(super_block *sb);
/* Notes an error in memory; the next super-block write stores it. */
void ext4_error_note(ext4_fs_info *s, int error, u32 ino, u64 block, const char *function,
		     unsigned line, s64 now);
/* Stores the first and last error records and adds the pending count. */
void ext4_error_record_store(ext4_disk_super *es, const ext4_error_info *first,
			     const ext4_error_info *last, u32 pending);
void ext4_errors_to_super(ext4_fs_info *s);
void ext4_errors_init(ext4_fs_info *s);
void ext4_errors_stop(ext4_fs_info *s);
/* An error in one group ("group %u, "), reported by code that holds the group. */
void __ext4_grp_locked_error(super_block *sb, u32 group, const char *function, unsigned line,
			     u64 ino, u64 block, const char *fmt, ...) __printf(7, 8);
void ext4_mark_group_bitmap_corrupted(super_block *sb, u32 group, u32 flags);
/* Shutdown codes 0 (freeze the device first), 1 (commit first) and 2. */
int ext4_force_shutdown(super_block *sb, u32 code);
ext4_group_state *ext4_group_state_lookup(super_block *sb, u32 group);
/* The record of the flexible group holding group, or null without flexible groups. */
ext4_flex_group *ext4_flex_group_of(ext4_fs_info *s, u32 group);
/* Makes room for the flexible groups of ngroups groups (mount, online resize). */
[[nodiscard]] int ext4_alloc_flex_groups(super_block *sb, u32 ngroups);
/* Sets up the flexible groups at mount and adds every group's counts to its own. */
[[nodiscard]] int ext4_fill_flex_info(super_block *sb);
void ext4_free_flex_groups(ext4_fs_info *s);
/* Adds a group's descriptor counts to its flexible group's record. */
void ext4_flex_group_add_counts(super_block *sb, u32 group, const ext4_disk_group_desc *d);

/* Mount options (options.cc). */
extern const fs_param_entry ext4_param_specs[];
int ext4_parse_one(fs_context *fc, ext4_mount_context *ctx, fs_parameter *param);
int ext4_check_options(ext4_mount_context *ctx, super_block *sb, const char *type, u32 inode_size);
void ext4_apply_options(ext4_mount_context *ctx, ext4_fs_info *s);
void ext4_set_default_options(ext4_fs_info *s, const char *type);
int ext4_apply_sb_options(fs_context *fc, ext4_mount_context *caller, ext4_fs_info *s,
			  const char *type);
void ext4_show_mount_options(seq_file *m, super_block *sb, bool all);

/* The extent-status cache (extents_status.cc). */
int ext4_es_caches_create(void);
/* The object caches of fast-commit name updates and logged ranges. */
[[nodiscard]] int ext4_fc_caches_init(void);
void ext4_fc_caches_exit(void);
void ext4_es_caches_destroy(void);
void ext4_es_tree_reset(inode *i);
/* The entry covering block, copied to *out; next_block: the next entry's start or 0. */
bool ext4_es_find_mapping(inode *i, u32 block, u32 *next_block, extent_status *out, u64 *seq);
/* The cache report (control request 0xC020662A), in mapping-report records. */
[[nodiscard]] int ext4_es_report_cache(inode *i, struct fiemap_request *req, u64 start, u64 len);
/* Adds what a lookup learnt without overriding what the cache holds. */
void ext4_es_cache_extent(inode *i, u32 first, u32 len, u64 pblk, u32 kind);
/* Makes [first, first + len) exactly this entry. */
void ext4_es_store_extent(inode *i, u32 first, u32 len, u64 pblk, u32 kind, bool resv_used);
void ext4_es_drop_range(inode *i, u32 first, u32 len);
/* Marks [first, first + len), a hole, delayed: written in the page cache, not yet allocated.
 * first_allocated / last_allocated: the cluster of the first / last block is allocated
 * already, so its delayed blocks hold no reservation (a pending record says so). */
void ext4_es_store_delayed(inode *i, u32 first, u32 len, bool first_allocated, bool last_allocated);
/* Whether any entry of a kind in kinds lies in the cluster of block. */
bool ext4_es_cluster_has(inode *i, u32 kinds, u32 block);
void ext4_pending_tree_reset(inode *i);
/* Whether the cluster of block has a pending record; dropping it. */
bool ext4_pending_present(inode *i, u32 block);
void ext4_pending_drop(inode *i, u32 block);
/* Drops every entry but the delayed ones, and the precached state. */
void ext4_es_drop_discretionary(inode *i);
/* The first entry of a kind in kinds that overlaps [first, last], copied whole to *out
 * (length 0: none). */
void ext4_es_first_match(inode *i, u32 kinds, u32 first, u32 last, extent_status *out);
/* The first delayed run inside [first, last]: its start and length, clipped to the range. */
static inline bool ext4_es_find_delayed(inode *i, u32 first, u32 last, u32 *start, u32 *len)
{
	extent_status es;
	ext4_es_first_match(i, ES_DELAYED, first, last, &es);
	if (!es.es_len)
		return false;
	*start = es.es_lblk > first ? es.es_lblk : first;
	u32 end = es.es_lblk + es.es_len - 1;
	*len = (end < last ? end : last) - *start + 1;
	return true;
}
/* One shrinker scan of up to n entries: the number freed. */
u32 ext4_es_shrink(ext4_fs_info *s, long n);
int ext4_es_shrinker_setup(ext4_fs_info *s);
void ext4_es_shrinker_teardown(ext4_fs_info *s);
void ext4_es_stats_show(seq_file *m, ext4_fs_info *s);

/* Block bitmaps (balloc.cc). */
#define BH_ext4_verified        (BH_private_start + 10)
#define BH_ext4_bitmap_uptodate (BH_private_start + 12)
#define ALLOC_USE_ROOT_BLOCKS   0x1000u
#define ALLOC_USE_RESERVED      0x2000u
void ext4_block_to_group_offset(const ext4_fs_info *s, u64 block, u32 *group, u32 *offset);
u32 ext4_block_to_group(const ext4_fs_info *s, u64 block);
u32 ext4_group_cluster_count(const ext4_fs_info *s, u32 group);
u32 ext4_group_free_clusters_initial(const ext4_fs_info *s, u32 group,
				     const ext4_disk_group_desc *d);
u32 ext4_bitmap_count_free(const u8 *map, u32 bytes);
void ext4_bitmap_pad_tail(u8 *map, u32 start, u32 end);
bool ext4_block_bitmap_csum_check(const ext4_fs_info *s, const ext4_disk_group_desc *d,
				  const u8 *map);
void ext4_block_bitmap_csum_store(const ext4_fs_info *s, ext4_disk_group_desc *d, const u8 *map);
/* The CRC-32C register after bytes zero bytes more (what crc32c(crc, zeros, bytes) gives). */
u32 ext4_crc32c_zeros(u32 crc, u32 bytes);
/* The checksum of the block bitmap after bytes [at, at + len) of it changed from old to new
 * (crc: its checksum before; the bitmap is bitmap_bytes long). */
u32 ext4_bitmap_csum_update(u32 crc, const u8 *old_bytes, const u8 *new_bytes, u32 at, u32 len,
			    u32 bitmap_bytes);
bool ext4_inode_bitmap_csum_check(const ext4_fs_info *s, const ext4_disk_group_desc *d,
				  const u8 *map);
void ext4_inode_bitmap_csum_store(const ext4_fs_info *s, ext4_disk_group_desc *d, const u8 *map);
/* The buffer of a group's block or inode bitmap, its block checked to lie in the volume. */
buffer_head *ext4_group_bitmap_buffer(super_block *sb, u32 group, u64 block, bool inode_bitmap);
/* The read completion of bitmap reads: up to date and bitmap up to date on success. */
void ext4_bitmap_read_done(struct bio *b);
/* Inode bitmaps (ialloc.cc): read or synthesised, and verified. */
buffer_head *ext4_read_inode_bitmap(super_block *sb, u32 group);
int ext4_validate_inode_bitmap(super_block *sb, const ext4_disk_group_desc *d, u32 group,
			       buffer_head *bh);
/* Builds the bitmap of a group never written: 0, -EBADMSG or -EUCLEAN. */
int ext4_init_block_bitmap(super_block *sb, u8 *map, u32 group, const ext4_disk_group_desc *d);
int ext4_validate_block_bitmap(super_block *sb, const ext4_disk_group_desc *d, u32 group,
			       buffer_head *bh);
buffer_head *ext4_read_block_bitmap_nowait(super_block *sb, u32 group, bool ignore_locked);
int ext4_wait_block_bitmap(super_block *sb, u32 group, buffer_head *bh);
buffer_head *ext4_read_block_bitmap_sync(super_block *sb, u32 group);
u64 ext4_sum_group_free_clusters(super_block *sb);
/* privileged: the caller is the reserved user or group, or may override limits. */
bool ext4_free_space_available(const ext4_fs_info *s, u64 n, u32 flags, bool privileged);
/* Adds count to the dirty clusters: 0, or -ENOSPC when they are not there. */
int ext4_reserve_free_clusters(ext4_fs_info *s, u64 count, u32 flags, bool privileged);
/* Whether an allocation that found no space should try again (*retries counts). */
bool ext4_retry_after_enospc(super_block *sb, int *retries);
u64 ext4_inode_goal_block(inode *i, int pid);

/* Groups (balloc.cc). */
ext4_disk_group_desc *ext4_get_group_desc(super_block *sb, u32 group, buffer_head **bh);
u64 ext4_block_bitmap(const ext4_fs_info *s, const ext4_disk_group_desc *d);
u64 ext4_inode_bitmap(const ext4_fs_info *s, const ext4_disk_group_desc *d);
u64 ext4_inode_table(const ext4_fs_info *s, const ext4_disk_group_desc *d);
u32 ext4_free_group_clusters(const ext4_fs_info *s, const ext4_disk_group_desc *d);
u32 ext4_free_inodes_count(const ext4_fs_info *s, const ext4_disk_group_desc *d);
void ext4_free_group_clusters_set(const ext4_fs_info *s, ext4_disk_group_desc *d, u32 count);
/* Stores the descriptor's checksum when the volume keeps them. */
void ext4_group_desc_csum_store(const ext4_fs_info *s, u32 group, ext4_disk_group_desc *d);
/* True when checksums are off or the stored one matches. */
bool ext4_group_desc_csum_check(const ext4_fs_info *s, u32 group, const ext4_disk_group_desc *d);
u32 ext4_used_dirs_count(const ext4_fs_info *s, const ext4_disk_group_desc *d);
u16 ext4_group_desc_checksum(const ext4_fs_info *s, u32 group, const ext4_disk_group_desc *d);
bool ext4_group_desc_csum_enabled(const ext4_fs_info *s);
bool ext4_group_has_super_backup(const ext4_fs_info *s, u32 group);
u64 ext4_group_first_block(const ext4_fs_info *s, u32 group);
/* Device block of descriptor block i. */
u64 ext4_descriptor_block(const ext4_fs_info *s, u64 sb_dev_block, u32 i);
/* The descriptor blocks a group holds (its backups, or its meta group's). */
u32 ext4_group_gdt_blocks(const ext4_fs_info *s, u32 group);
/* The two rules it chooses between: backups of the whole table, or meta_bg's own block. */
u32 ext4_group_gdt_blocks_plain(const ext4_fs_info *s, u32 group);
u32 ext4_group_gdt_blocks_metabg(const ext4_fs_info *s, u32 group);
/* The metadata blocks at the start of a group (super block copy and descriptors). */
u32 ext4_group_base_meta_blocks(const ext4_fs_info *s, u32 group);
int ext4_check_descriptors(super_block *sb, u64 sb_dev_block, bool writable);

/* The system zone (block_validity.cc). */
int ext4_system_zone_init_cache(void);
void ext4_system_zone_cache_destroy(void);
ext4_system_zone_set *ext4_system_zone_set_alloc(void);
void ext4_system_zone_set_free(ext4_system_zone_set *set);
int ext4_system_zone_add(ext4_system_zone_set *set, u64 start, u32 count, u32 ino);
int ext4_system_zone_build(super_block *sb);
void ext4_system_zone_release(super_block *sb);
/* The check against one set: ino 0 for a check without an inode. */
bool ext4_zone_range_valid(const ext4_fs_info *s, const ext4_system_zone_set *set, u32 ino,
			   u64 start, u32 count);
bool ext4_block_range_valid(super_block *sb, inode *i, u64 start, u32 count);
bool ext4_inode_block_range_valid(inode *i, u64 start, u32 count);
int ext4_block_array_check(const char *function, unsigned line, inode *i, const le32 *blocks,
			   u32 count);

/* Inodes and mapping (inode.cc). */
inode *__ext4_iget(super_block *sb, u64 ino, unsigned flags, const char *function, unsigned line);
/* Where inode ino lies, its table block up to date; in_memory (when given) may build a block
 * no other live inode shares instead of reading it; *failed gets the block a read failed on. */
int __ext4_get_inode_loc(super_block *sb, u64 ino, inode *in_memory, ext4_iloc *iloc, u64 *failed);
/* The same for an inode, a read failure reported against it; without the in-memory short
 * cut; and without any I/O (-EAGAIN unless the table block is cached and up to date). */
int ext4_get_inode_loc(inode *i, ext4_iloc *iloc);
int __ext4_get_inode_loc_noinmem(inode *i, ext4_iloc *iloc);
int ext4_get_inode_loc_noio(inode *i, ext4_iloc *iloc);
int ext4_map_blocks(void *handle, inode *i, ext4_map_request *map, unsigned flags);
/* The steps of a mapping: the lookup (data-map lock held for reading), joining the next
 * leaf's extent, the allocation (held for writing) and the check of a mapped result. */
int ext4_map_query_blocks(jbd2_journal_handle *h, inode *i, ext4_map_request *map, unsigned flags);
int ext4_map_query_blocks_next_in_leaf(jbd2_journal_handle *h, inode *i, ext4_map_request *map,
				       u32 asked);
int ext4_map_create_blocks(jbd2_journal_handle *h, inode *i, ext4_map_request *map, unsigned flags);
int ext4_check_mapped_range(inode *i, unsigned line, const ext4_map_request *map);
/* The journal's ordered-data record of the inode, attached on first need. */
int ext4_attach_journal_record(inode *i);
/* Writes the metadata buffers and the slot of an inode on a volume without a journal. */
int ext4_sync_inode_metadata(inode *i);
/* Writing inodes: the slot taken under a handle, filled and dirtied; the VFS's hooks. */
int ext4_reserve_inode_write(jbd2_journal_handle *h, inode *i, ext4_iloc *iloc);
int ext4_do_update_inode(jbd2_journal_handle *h, inode *i, ext4_iloc *iloc);
/* Grows the extra fields of the inode in iloc (under write access) to want bytes; a failure
 * to move attributes away sets *no_expand. */
int __ext4_expand_extra_isize(inode *i, u32 want, ext4_iloc *iloc, jbd2_journal_handle *h,
			      bool *no_expand);
int ext4_mark_inode_dirty_at(jbd2_journal_handle *h, inode *i, const char *function, unsigned line);
void ext4_dirty_inode(inode *i, int flags);
int ext4_write_inode_request(inode *i, void *request);
/* The owner a new inode is given instead of the usual rule. */
struct ext4_owner {
	kuid_t uid;
	kgid_t gid;
};
/*
 * A new inode of mode for dir, hashed, locked and written (ialloc.cc). name: the new name, for
 * spreading top-level directories, or null; goal: the inode number tried first (0: the usual
 * group choice); owner: or null; flags: inode flags added to the inherited ones. *hp is the
 * caller's handle; when it is null, a handle of type with credits (plus the inherited ACLs'
 * cost) is started only once a free bit is found, and left in *hp, for the caller to stop,
 * on failure too.
 */
inode *__ext4_new_inode(mnt_idmap *idmap, jbd2_journal_handle **hp, inode *dir, u32 mode,
			const hashed_name *name, u32 goal, const ext4_owner *owner, u32 flags,
			unsigned type, unsigned line, int credits);
/* Under the caller's handle h. */
#define ext4_new_inode(h, dir, mode, name, goal, owner, flags) \
	__ext4_new_inode(&nop_mnt_idmap, h, dir, mode, name, goal, owner, flags, 0, __LINE__, 0)
/* Starting *hp (null on entry) when a free inode is found. */
#define ext4_new_inode_start_handle(idmap, hp, dir, mode, name, owner, type, credits) \
	__ext4_new_inode(idmap, hp, dir, mode, name, 0, owner, 0, type, __LINE__, credits)
/* Gives back an inode (a failed creation's, or one deleted at eviction) under the handle. */
void ext4_free_inode(jbd2_journal_handle *h, inode *i);
/* An evicted inode's in-memory state let go: attribute-inode state, metadata list, the VFS
 * inode, preallocations, extent-status entries, the journal's record. */
void ext4_clear_evicted_inode(inode *i);
struct ext4_dx_hash_info;
/* Directory changes (namei_write.cc): a name for i added to dir; a name removed, which must
 * name ino; one record of a block deleted. */
int __ext4_add_entry(jbd2_journal_handle *h, const hashed_name *name, inode *dir, inode *i);
int ext4_dir_remove_name(jbd2_journal_handle *h, inode *dir, const hashed_name *name, u64 ino);
int ext4_delete_entry(jbd2_journal_handle *h, inode *dir, ext4_disk_dirent *de, buffer_head *bh);
/* The bodies of link, unlink and rmdir, without a dentry for replay (not reported to fast
 * commit). */
int __ext4_link(inode *dir, inode *i, dentry *d, const hashed_name *name);
int __ext4_unlink(inode *dir, const hashed_name *name, inode *i, dentry *d);
int __ext4_rmdir(inode *dir, const hashed_name *name, inode *i, dentry *d);
/* A block of name records: one entry added (de chosen, or none to look for room), the block
 * written with its tail checksum, an index node written with its checksum. */
int add_dirent_to_buf(jbd2_journal_handle *h, const hashed_name *name, inode *dir, inode *i,
		      ext4_disk_dirent *de, buffer_head *bh, const ext4_dx_hash_info *hinfo);
int ext4_handle_dirty_dirblock(jbd2_journal_handle *h, inode *dir, buffer_head *bh);
int ext4_handle_dirty_dx_node(jbd2_journal_handle *h, inode *dir, buffer_head *bh);
/* The directory's next block, zeroed, locked and under create access; the size follows. */
buffer_head *ext4_append(jbd2_journal_handle *h, inode *dir, u32 *block);
/* Without the index feature a changed directory loses its index flag. */
void ext4_dx_flag_refresh(inode *dir);
dentry *ext4_lookup(inode *dir, dentry *d, unsigned flags);
/* Truncation and attribute changes (truncate.cc). */
int ext4_truncate_in(jbd2_journal_handle *h, inode *i);
/* The credits a block-mapped file's truncation (re)starts with. */
int ext4_truncate_credits(inode *i);
/* Regular files, directories and symbolic links that are not fast ones have blocks to cut. */
bool ext4_truncatable(inode *i);
/* After a failed or short write beyond the size: the blocks past it go (orphan-protected). */
void ext4_undo_failed_write(inode *i);
int ext4_end_failed_write(jbd2_journal_handle *h, inode *i);
int ext4_truncate(inode *i);
int ext4_setattr(mnt_idmap *idmap, dentry *d, void *arg);
void ext4_evict_delete(inode *i);
/* fsync of files and directories (file.cc). */
int ext4_sync_file(file *f, s64 start, s64 end, int datasync);
/* Journal-less volumes: the inodes of the directories newly linked above i are written. */
int ext4_sync_parents(inode *i);
/* The classic orphan chain (orphan.cc). */
void ext4_orphan_setup(ext4_fs_info *s);
int ext4_orphan_add(jbd2_journal_handle *h, inode *i);
int ext4_orphan_del(jbd2_journal_handle *h, inode *i);
void ext4_orphan_list_cleanup(super_block *sb, ext4_disk_super *es);
/* The orphan file: loaded at every mount, released at unmount. */
[[nodiscard]] int ext4_init_orphan_info(super_block *sb);
void ext4_orphan_info_release(ext4_fs_info *s);
bool ext4_orphan_file_is_empty(ext4_fs_info *s);
void ext4_orphan_file_block_trigger(jbd2_buffer_triggers *t, buffer_head *bh, void *data,
				    size_t size);
/* Block callbacks: the common worker, plain (create allocates), unwritten creation. */
int ext4_map_buffer_flags(inode *i, u64 block, buffer_head *bh, unsigned flags);
int ext4_map_buffer(inode *i, u64 block, buffer_head *bh, int create);
int ext4_map_buffer_unwritten(inode *i, u64 block, buffer_head *bh, int create);
buffer_head *ext4_getblk(void *handle, inode *i, u32 block, unsigned flags);
buffer_head *ext4_read_block_buffer(void *handle, inode *i, u32 block, unsigned flags);
/* count blocks from first into bhs (null for holes), read; with wait all up to date or -EIO. */
int ext4_read_block_buffers(inode *i, u32 first, u32 count, bool wait, buffer_head **bhs);
s64 ext4_disk_size_of(const ext4_disk_inode *raw, bool large);
s64 ext4_inode_time_decode(le32 seconds, const le32 *extra, u32 *nsec);
void ext4_inode_dev_decode(const ext4_disk_inode *raw, u32 *major, u32 *minor);
u32 ext4_inode_checksum(const ext4_fs_info *s, const ext4_disk_inode *raw, u32 slot_size, u32 seed);
/* Stores the slot's checksum when the volume has metadata checksums. */
void ext4_inode_checksum_store(const ext4_fs_info *s, ext4_disk_inode *raw, u32 seed);
extern const mapping_operations ext4_mapping_ops;
/* The mapping operations' slots that the delayed-allocation table shares. */
int ext4_read_folio_op(file *, folio *f);
void ext4_readahead_op(readahead_request *req);
u64 ext4_bmap_op(page_cache_mapping *m, u64 block);
int ext4_swap_activate(swap_area *area, file *f, u32 *span);
/* Reading folios (read.cc): one folio (readahead null) or a readahead window. */
int ext4_read_pages(inode *i, readahead_request *ra, folio *f);
void ext4_read_end_io(bio *b);
/*
 * The word a write begin hands its write end (through the cookie): the delayed-allocation
 * write fell back to allocating at once, or the write went into the inode. The handle of a
 * write that needs one runs in the task between the two.
 */
constexpr uintptr_t EXT4_WRITE_IMMEDIATE = 0x1;
constexpr uintptr_t EXT4_WRITE_INLINE = 0x2;
[[nodiscard]] int ext4_write_begin(kiocb *, page_cache_mapping *m, s64 pos, unsigned len,
				   folio **out, void **cookie);
/* The same, with the bits of the write word the caller has set already. */
[[nodiscard]] int ext4_write_begin_word(kiocb *req, page_cache_mapping *m, s64 pos, unsigned len,
					folio **out, void **cookie, uintptr_t word);
/* Maps (with h, or none for delayed blocks) and reads what a write of [pos, pos + len) into
 * the locked folio f needs; -EAGAIN when h cannot take another block. */
[[nodiscard]] int ext4_prepare_folio_buffers(jbd2_journal_handle *h, folio *f, s64 pos,
					     unsigned len, get_block_callback map_block);
/* Buffered writes of i map new blocks unwritten (converted after their I/O): the
 * "dioread_nolock" option with delayed allocation, extent-mapped regular files not
 * journalling their data. */
bool ext4_unwritten_buffered_writes(inode *i);
/* The block callback of a write that allocates at once. */
get_block_callback ext4_write_block_callback(inode *i);
int ext4_write_end(kiocb *req, page_cache_mapping *m, s64 pos, unsigned len, unsigned copied,
		   folio *f, void *cookie);

/* Journalled data (inode_journal.cc). */
extern const mapping_operations ext4_journalled_mapping_ops;
/* The folio flag of a journalled folio dirtied behind the journal (write-back journals it). */
constexpr unsigned EXT4_FOLIO_CHECKED = PG_owner_priv_1;
typedef int (*ext4_buffer_fn)(jbd2_journal_handle *h, inode *i, buffer_head *bh);
/* Calls fn for the folio's buffers overlapping [from, to); *partial (when asked) is set when
 * a buffer outside the range is not up to date. The first error is returned. */
int ext4_for_each_folio_buffer(jbd2_journal_handle *h, inode *i, buffer_head *head, size_t from,
			       size_t to, bool *partial, ext4_buffer_fn fn);
[[nodiscard]] int do_journal_get_write_access(jbd2_journal_handle *h, inode *i, buffer_head *bh);
/* A data buffer dirtied as journalled metadata (a regular file's folio is dirtied too). */
[[nodiscard]] int ext4_dirty_journalled_data(jbd2_journal_handle *h, buffer_head *bh);
int ext4_journal_buffer_written(jbd2_journal_handle *h, inode *i, buffer_head *bh);
int ext4_zero_new_journalled_buffers(jbd2_journal_handle *h, inode *i, folio *f, size_t from,
				     size_t to);
/* Journals the folio's buffers of [0, len): write access, then each dirtied for the journal. */
[[nodiscard]] int ext4_journal_data_buffers(jbd2_journal_handle *h, folio *f, size_t len);
int ext4_journalled_write_end(kiocb *req, page_cache_mapping *m, s64 pos, unsigned len,
			      unsigned copied, folio *f, void *cookie);
bool ext4_mark_journalled_folio_dirty(page_cache_mapping *m, folio *f);
bool ext4_mark_folio_dirty(page_cache_mapping *m, folio *f);
void ext4_drop_folio_range(folio *f, size_t offset, size_t length);
void ext4_drop_journalled_folio_range(folio *f, size_t offset, size_t length);
bool ext4_try_release_folio(folio *f, gfp_mask gfp);
void ext4_wait_for_tail_folio_commit(inode *i, s64 size);

/* Delayed allocation (delalloc.cc). */
extern const mapping_operations ext4_da_mapping_ops;
/* The table a regular file's data uses: delayed allocation where the mount and file allow. */
const mapping_operations *ext4_choose_mapping_ops(inode *i);
[[nodiscard]] int ext4_change_inode_journal_flag(inode *i, bool on);
[[nodiscard]] int ext4_reserve_delayed_clusters(inode *i, u32 n);
void ext4_da_update_reserve_space(inode *i, u32 used, bool claim);
void ext4_da_release_space(inode *i, u32 n);
bool ext4_should_leave_delalloc(super_block *sb);
[[nodiscard]] int ext4_flush_delayed_data(inode *i);
int ext4_map_buffer_delayed(inode *i, u64 block, buffer_head *bh, int create);
/* Write-back (writeback.cc): the write-pages operation of every data mapping table, and the
 * journal's ordered-data write, which never allocates. */
int ext4_write_pages_op(page_cache_mapping *m, writeback_request *req);
int ext4_submit_ordered_data(jbd2_inode *ji);

/* Write-back completion records (page_io.cc). */
#define EXT4_IO_END_UNWRITTEN 0x1u
#define EXT4_IO_END_FAILED    0x2u
struct ext4_io_end {
	list_head list;
	jbd2_journal_handle *handle;
	inode *inode;
	bio *bio; /* completed descriptors, chained through their owner data */
	u32 flag;
	atomic_t count;
	list_head list_vec;
};
struct ext4_io_end_vec {
	list_head list;
	s64 offset;
	s64 size;
};
struct ext4_submit_record {
	writeback_request *req;
	bio *bio;
	ext4_io_end *io_end;
	u64 next_block;
};
[[nodiscard]] int ext4_page_io_caches_init(void);
void ext4_page_io_caches_exit(void);
ext4_io_end *ext4_io_end_create(inode *i, gfp_mask gfp);
ext4_io_end_vec *ext4_io_end_add_range(ext4_io_end *io);
ext4_io_end_vec *ext4_io_end_last_range(ext4_io_end *io);
ext4_io_end *ext4_io_end_get(ext4_io_end *io);
void ext4_io_end_put(ext4_io_end *io);
int ext4_io_end_put_now(ext4_io_end *io);
void ext4_io_end_free(ext4_io_end *io);
int ext4_io_end_complete(ext4_io_end *io);
void ext4_end_bio(bio *b);
void ext4_write_bio_finish(bio *b);
void ext4_rsv_conversion_work(work_item *w);
void ext4_submit_record_init(ext4_submit_record *r, writeback_request *req);
void ext4_submit_pending_bio(ext4_submit_record *r);
int ext4_write_folio_buffers(ext4_submit_record *r, folio *f, size_t len);
/* Converts the record's ranges to written extents in its reserved handle (or own handles). */
int ext4_convert_unwritten_io_end_vec(jbd2_journal_handle *h, ext4_io_end *io);

/* Direct I/O and bmap; reports, seeking and swap files. */
extern const struct iomap_callbacks ext4_iomap_callbacks;
extern const struct iomap_callbacks ext4_iomap_report_callbacks;
int ext4_map_report(inode *i, fiemap_request *req, u64 start, u64 len);
/* A report's range against the file's largest size: -EINVAL, -EFBIG or the length cut. */
int ext4_map_report_range_fit(inode *i, u64 start, u64 *len);
/* The mapping report of an inode's extended attributes. */
extern const struct iomap_callbacks ext4_xattr_map_report;

/* Extents (extents.cc). */
int ext4_ext_check_inode(inode *i);
/* Frees the blocks of [first, end) (trees of depth 0 and 1); the caller holds i_data_sem. */
[[nodiscard]] int ext4_punch_hole(file *f, s64 offset, s64 length);
int ext4_file_getattr_op(mnt_idmap *idmap, const path *p, stat_result *stat, u32 mask, unsigned);
int ext4_getattr_op(mnt_idmap *idmap, const path *p, stat_result *stat, u32 mask, unsigned);
/* 1: direct I/O at the device's alignment; 0: none for this file. */
u32 ext4_direct_io_alignment(inode *i);
[[nodiscard]] int ext4_ext_punch_range(jbd2_journal_handle *h, inode *i, u32 first, u32 end);
int ext4_ext_map_blocks(inode *i, ext4_map_request *map);
/* The hole [start, start + length) around block, cut at delayed data, enters the extent-status
 * cache; its length from block on (up to the delayed data over block, when some is there). */
u32 ext4_ext_cache_hole(inode *i, u32 block, u32 start, u32 length);
/* 1 when a block of logical cluster lclu is mapped, 0 when none is, or an error. */
int ext4_clu_mapped(inode *i, u32 lclu);
/* With clusters: when block's cluster is the first or last one of extent ex, the physical
 * block it takes there and how many blocks from it (up to len, next: the next extent's
 * start) can share the cluster. */
bool ext4_ext_implied_cluster(inode *i, const struct ext4_disk_extent *ex, u32 block, u32 len,
			      u32 next, u64 *pblk, u32 *out_len);
/* Whether the inode has delayed blocks (reserved, or in clusters already allocated). */
bool ext4_has_delayed_data(inode *i);
/* 0: nothing allocated or delayed in block's cluster, 1: a delayed block, 2: allocated. */
int ext4_cluster_alloc_state(inode *i, u32 block);
/* Gives a freed cluster that still holds delayed blocks back to delayed allocation. */
void ext4_cluster_give_back(inode *i, u32 block);
/* Maps [lblk, +len) to pblk as one extent, written unless asked (its blocks are already
 * taken). */
int ext4_ext_insert_range(jbd2_journal_handle *h, inode *i, u32 lblk, u64 pblk, u32 len,
			  bool unwritten = false);
/* The credits inserting [lblk, +len) needs: 8 when lblk's leaf has room, else a chunk's. */
[[nodiscard]] int ext4_ext_insert_credits(inode *i, u32 lblk, u32 len);
/* Cuts the extent holding lblk (if it starts before it) in two at lblk; the two stay apart. */
int ext4_split_extent_at_block(jbd2_journal_handle *h, inode *i, u32 lblk);
/* Moves the extents at or after start by shift blocks: direction 0 left, 1 right. */
int ext4_ext_shift_extents(jbd2_journal_handle *h, inode *i, u32 start, u32 shift, int direction);
[[nodiscard]] int ext4_collapse_range(file *f, s64 offset, s64 length);
/* Space requests (fallocate.cc): the fallocate entry, the allocation loop (byte range, the
 * size to reach or 0, mapping flags) and the size update (bit 0: the size changed, bit 1:
 * the size on disk). */
long ext4_file_fallocate(file *f, int mode, s64 offset, s64 len);
[[nodiscard]] int ext4_alloc_file_blocks(inode *i, s64 offset, s64 len, s64 new_size,
					 unsigned flags);
unsigned ext4_update_file_size(inode *i, s64 new_size);
/* Zeroes [pos, pos + len) of one block in the page cache when it holds data (truncate.cc). */
[[nodiscard]] int ext4_zero_block_part(inode *i, s64 pos, u32 len, bool *zeroed,
				       bool *written_zeroed);
/* The buffer of pos's block with its folio locked (null for a hole), or an error. */
buffer_head *ext4_load_tail_buffer(inode *i, s64 pos);
/* Zeroes from from to the end of its block (not past end), ordered before the size. */
[[nodiscard]] int ext4_block_zero_eof(inode *i, s64 from, s64 end);
/* The partial blocks of [start, start + length) zeroed; *flags bit 0 (head) and 1 (tail) tell
 * which held written data. */
[[nodiscard]] int ext4_zero_range_edges(inode *i, s64 start, s64 length, unsigned *flags);
/* Before a punch, the size on disk covers what is punched below the size. */
[[nodiscard]] int ext4_update_disksize_before_punch(inode *i, s64 offset, s64 length);
/* The page cache of [start, end) dropped, partial pages' user mappings write-protected. */
[[nodiscard]] int ext4_drop_page_cache_blocks(inode *i, s64 start, s64 end);
int ext4_truncate_folio_mappings(inode *i, s64 start, s64 end);
/* The mapping's invalidate lock must be held. */
[[nodiscard]] int ext4_check_layout_lock(inode *i);
[[nodiscard]] int ext4_insert_range(file *f, s64 offset, s64 length);
/* Calls fn for every data run and every tree block (meta) under the inode's extent root. */
typedef void (*ext4_block_walk_fn)(void *arg, u64 pblk, u32 len, bool meta);
int ext4_ext_walk_blocks(inode *i, ext4_block_walk_fn fn, void *arg);
/* Reads the whole tree and caches every extent; a tree deeper than the root gets the
 * precached state. */
[[nodiscard]] int ext4_ext_precache(inode *i);
/* An extent-mapped inode cut to its size: the size on disk follows, the blocks past it go. */
int ext4_ext_truncate(jbd2_journal_handle *h, inode *i);
/* An empty extent root written into the inode, the inode marked dirty. */
int ext4_ext_tree_init(jbd2_journal_handle *h, inode *i);
/* Maps [m_lblk, +m_len) with the mapping flags: a hole's blocks are allocated (unwritten
 * with EXT4_GET_BLOCKS_UNWRIT) and their extent inserted; a write converts the unwritten
 * blocks it reaches; EXT4_GET_BLOCKS_CONVERT_UNWRITTEN makes written blocks unwritten. */
int ext4_ext_map_create(jbd2_journal_handle *h, inode *i, ext4_map_request *map, unsigned flags);
/* Exchanges the blocks of [b1, +count) of i1 with those of [b2, +count) of i2, extent by
 * extent, skipping holes on either side; i2's new extents are unwritten with mark_unwritten.
 * The number of blocks exchanged; the first error in *out_err. Both data-map locks held. */
u32 ext4_swap_extents(jbd2_journal_handle *h, inode *i1, inode *i2, u32 b1, u32 b2, u32 count,
		      bool mark_unwritten, int *out_err);
/* Makes the unwritten blocks under [offset, offset + len) written, in the caller's handle or
 * in one of its own per mapping; *converted (when given) counts the blocks. */
[[nodiscard]] int ext4_convert_unwritten_extents(jbd2_journal_handle *h, inode *i, s64 offset,
						 s64 len, u32 *converted);
/* Fast-commit replay: [start, +len), cut out of its extent where needed, maps pblk with the
 * given written state. */
[[nodiscard]] int ext4_ext_replay_update_ex(jbd2_journal_handle *h, inode *i, u32 start, u32 len,
					    u64 pblk, bool unwritten);
/* Fast-commit replay: [first, end) leaves the tree; the data blocks stay as the bitmaps
 * have them (the replay marks them itself), emptied tree blocks are freed. */
[[nodiscard]] int ext4_ext_replay_remove_range(jbd2_journal_handle *h, inode *i, u32 first,
					       u32 end);
/* Fast-commit replay: the extents below block end join their neighbours, and a single
 * leaf that fits moves back into the inode. */
[[nodiscard]] int ext4_ext_replay_shrink_inode(jbd2_journal_handle *h, inode *i, u32 end);
/* Fast-commit replay: the block count becomes the data and tree blocks of the tree. */
[[nodiscard]] int ext4_ext_replay_set_iblocks(jbd2_journal_handle *h, inode *i);
/* Fast-commit replay: every data and tree block of the file is marked free in the bitmaps
 * and recorded as a replay region. */
[[nodiscard]] int ext4_ext_replay_free_blocks(inode *i);
/* Zeroes count blocks from pblk on the device. */
[[nodiscard]] int ext4_zero_device_blocks(inode *i, u64 pblk, u32 count);
/* Zeroes the blocks of a leaf entry on the device. */
[[nodiscard]] int ext4_ext_zero_blocks(inode *i, const ext4_disk_extent *ex);
/* Removes [s, e] from the extent tree (e = 0xFFFFFFFE: to the end of the file) and frees
 * its blocks; the caller holds the data-map lock for writing. */
int ext4_ext_remove_space(jbd2_journal_handle *h, inode *i, u32 s, u32 e);
/* The freeing flags of an inode's data blocks: metadata and forget for directories, symbolic
 * links and attribute-value inodes, forget for journalled data, none otherwise. */
unsigned ext4_ext_free_flags(inode *i);
/* Credits for a step under the data-map lock (held for writing): 0 when the handle has them,
 * 1 when it was restarted (the lock dropped meanwhile), or an error. */
[[nodiscard]] int ext4_ext_credits_or_restart(jbd2_journal_handle *h, inode *i, int needed,
					      int restart, int revokes);
int ext4_ext_verify_node(const char *function, unsigned line, inode *i, ext4_disk_extent_header *eh,
			 int depth, u64 pblk, u32 first_block);

/* Block pointers (indirect.cc). */
int ext4_block_to_path(inode *i, u32 block, u32 offsets[4], int *boundary);
int ext4_ind_map_blocks(inode *i, ext4_map_request *map);
int ext4_ind_map_create(jbd2_journal_handle *h, inode *i, ext4_map_request *map);
u64 ext4_max_bitmap_size(u32 block_bits, bool huge_files);

/* Directories (namei.cc, dir.cc). */
extern const inode_operations ext4_dir_inode_operations;
extern const file_ops ext4_dir_operations;
extern const inode_operations ext4_file_inode_operations;
extern const file_ops ext4_file_operations;
extern const inode_operations ext4_fast_symlink_inode_operations;
extern const inode_operations ext4_symlink_inode_operations;
extern const inode_operations ext4_encrypted_symlink_inode_operations;
extern const struct exportfs_ops ext4_export_ops;
}

/* ---- Directories: entries, name hashes, the hashed index, listing ---- */

#define EXT4_NAME_LEN 255u
/* The checksum tail's size in a leaf block of a checksummed volume. */
#define EXT4_DIRENT_TAIL_SIZE 12u

/* The kinds of a directory-block read. */
enum ext4_dirblock_kind { dirblock_any, dirblock_index, dirblock_leaf, dirblock_htree_leaf };

/* Hash algorithm codes. */
#define EXT4_HASH_LEGACY            0u
#define EXT4_HASH_HALF_MD4          1u
#define EXT4_HASH_TEA               2u
#define EXT4_HASH_LEGACY_UNSIGNED   3u
#define EXT4_HASH_HALF_MD4_UNSIGNED 4u
#define EXT4_HASH_TEA_UNSIGNED      5u
#define EXT4_HASH_SIPHASH           6u

/* End-of-directory positions of hash-ordered listings. */
#define EXT4_HTREE_EOF_32BIT 0x7FFFFFFFu
#define EXT4_HTREE_EOF_64BIT 0x7FFFFFFFFFFFFFFFll

/* Super-block flags saying how names were hashed. */
#define EXT4_FLAGS_SIGNED_HASH   0x1u
#define EXT4_FLAGS_UNSIGNED_HASH 0x2u

struct ext4_dx_hash_info {
	u32 hash;
	u32 minor_hash;
	u32 hash_version;
	const u32 *seed;
};

struct ext4_disk_dx_entry {
	le32 hash;
	le32 block;
};
struct ext4_disk_dx_countlimit {
	le16 limit;
	le16 count;
};
struct ext4_disk_dx_root_info {
	le32 reserved_zero;
	u8 hash_version;
	u8 info_length;
	u8 indirect_levels;
	u8 unused_flags;
};
struct ext4_disk_dx_tail {
	le32 dt_reserved;
	le32 dt_checksum;
};
static_assert(sizeof(ext4_disk_dx_entry) == 8 && sizeof(ext4_disk_dx_countlimit) == 4 &&
	      sizeof(ext4_disk_dx_root_info) == 8 && sizeof(ext4_disk_dx_tail) == 8);
/* "." and ".." at the head of an index root: fixed records, four name bytes each. */
struct ext4_disk_dx_dot_record {
	le32 inode;
	le16 rec_len;
	u8 name_len;
	u8 file_type;
	char name[4];
};
/* Block 0 of an indexed directory: "." and "..", the info, then the entries. */
struct ext4_disk_dx_root {
	ext4_disk_dx_dot_record dot;
	ext4_disk_dx_dot_record dotdot;
	ext4_disk_dx_root_info info;
	ext4_disk_dx_entry entries[1]; /* count and limit in place of the first hash */
};
/* Offsets in an index root: the info after "." and "..", the entries after the info. */
#define EXT4_DX_ROOT_INFO_AT 24u
#define EXT4_DX_ROOT_ENTRIES 32u
static_assert(__builtin_offsetof(ext4_disk_dx_root, info) == EXT4_DX_ROOT_INFO_AT &&
	      __builtin_offsetof(ext4_disk_dx_root, entries) == EXT4_DX_ROOT_ENTRIES);
#define EXT4_DX_NODE_ENTRIES 8u

/* One level of a descent through the index. */
struct ext4_dx_frame {
	buffer_head *bh;
	ext4_disk_dx_entry *entries;
	ext4_disk_dx_entry *at;
};
#define EXT4_DX_MAX_FRAMES 3

/* The bad-index result: callers ignore the index and work linearly. */
#define EXT4_BAD_INDEX (-4094)

/* Directory-file modes asking for 32- or 64-bit hash positions. */
#define FM_HASH_32BIT 0x40000000u
#define FM_HASH_64BIT 0x80000000u

struct rbtree_node;
/* The per-open-file state of a hash-ordered listing. */
struct ext4_dir_reader {
	rbtree_root root;
	rbtree_node *current_node;
	struct ext4_dir_name_node *leftover;
	s64 last_pos;
	u32 curr_hash;
	u32 curr_minor_hash;
	u32 next_hash;
	u64 cookie;
	bool initialised;
};

/* One name fetched into a reader's tree. */
struct ext4_dir_name_node {
	u32 hash;
	u32 minor_hash;
	rbtree_node link;
	ext4_dir_name_node *next;
	u32 inode;
	u8 name_len;
	u8 file_type;
	char name[];
};

extern "C" {
/* Entries (namei.cc). */
u32 ext4_dirent_len_decode(u32 value, u32 block_size);
u32 ext4_dirent_len_encode(u32 len, u32 block_size);
u32 ext4_dirent_min_len(u32 name_len, const inode *dir);
unsigned ext4_dirent_listing_type(const super_block *sb, u8 file_type);
int __ext4_verify_dirent(const char *function, unsigned line, inode *dir, file *f,
			 const ext4_disk_dirent *de, buffer_head *bh, const char *area, u32 size,
			 u32 offset);
int ext4_search_dir(buffer_head *bh, const char *area, u32 size, inode *dir, const char *name,
		    u32 len, u32 offset, ext4_disk_dirent **found);
int ext4_check_all_de(inode *dir, buffer_head *bh, const char *area, u32 size);
buffer_head *__ext4_dirblock_read(inode *dir, u32 block, ext4_dirblock_kind kind,
				  const char *function, unsigned line);
int ext4_dirblock_csum_verify(inode *dir, buffer_head *bh);
/* The hashed index (namei.cc). */
int ext4_dx_countlimit_find(const super_block *sb, const char *block, u32 *offset);
int ext4_dx_csum_verify(inode *dir, const char *block);
u32 ext4_dx_root_limit(const inode *dir, u32 info_length);
u32 ext4_dx_node_limit(const inode *dir);
int dx_probe(const char *name, u32 len, inode *dir, ext4_dx_hash_info *hinfo, ext4_dx_frame *frames,
	     ext4_dx_frame **last);
int ext4_htree_next_block(inode *dir, u32 hash, ext4_dx_frame *frame, ext4_dx_frame *frames,
			  u32 *start_hash);
void dx_release(ext4_dx_frame *frames);
/* Search and lookup (namei.cc). */
/* A name looked up in a directory. */
struct ext4_dir_name {
	const char *name;
	u32 len;
};
/* The buffer holding the entry for a name (with it in *found), none when absent, or an error;
 * *inlined tells whether it lies in the inode. The second builds the name record. */
buffer_head *__ext4_find_entry(inode *dir, const ext4_dir_name *fname, ext4_disk_dirent **found,
			       int *inlined);
buffer_head *ext4_find_entry_by_name(inode *dir, const char *name, u32 len,
				     ext4_disk_dirent **found, int *inlined);
dentry *ext4_get_parent(dentry *child);
bool ext4_empty_dir(inode *dir);
/* The hash of a directory, for its index root's version (namei.cc). */
void ext4_dir_hash_info(inode *dir, u32 root_version, ext4_dx_hash_info *hinfo);
/* Name hashes (hash.cc). */
int __ext4fs_dirhash(const inode *dir, const char *name, u32 len, ext4_dx_hash_info *hinfo);
void ext4_hash_pack_signed(const char *msg, u32 len, u32 *buf, u32 num);
void ext4_hash_pack_unsigned(const char *msg, u32 len, u32 *buf, u32 num);
/* Directory files (dir.cc). */
int ext4_dir_file_open(inode *i, file *f);
int ext4_dir_file_release(inode *i, file *f);
void ext4_dir_reader_free(ext4_dir_reader *r);
int ext4_readdir(file *f, readdir_context *ctx);
s64 ext4_dir_seek(file *f, s64 offset, int whence);
bool ext4_dir_is_hashed(inode *dir);
/* Stores the entry de under the name given (name_len bytes: the record's, or a dot entry's). */
int ext4_dir_tree_insert(ext4_dir_reader *r, u32 hash, u32 minor_hash, const ext4_disk_dirent *de,
			 const char *name, u32 name_len);
}

/* ---- Extended attributes ---- */

#define EXT4_XATTR_MAGIC             0xEA020000u
#define EXT4_XATTR_SIZE_MAX          (1u << 24)
#define EXT4_XATTR_INDEX_USER        1
#define EXT4_XATTR_INDEX_ACL_ACCESS  2
#define EXT4_XATTR_INDEX_ACL_DEFAULT 3
#define EXT4_XATTR_INDEX_TRUSTED     4
#define EXT4_XATTR_INDEX_SECURITY    6
#define EXT4_XATTR_INDEX_SYSTEM      7
#define EXT4_XATTR_INDEX_HURD        10

struct ext4_disk_xattr_header {
	le32 h_magic;
	le32 h_refcount;
	le32 h_blocks;
	le32 h_hash;
	le32 h_checksum;
	le32 h_reserved[3];
};
static_assert(sizeof(ext4_disk_xattr_header) == 32);
/* Inodes one attribute block may serve. */
#define EXT4_XATTR_REFCOUNT_MAX 1024u
/* Journal credits of one attribute change: the owner inode, the old block, a new block with
 * its bitmap and descriptor, the old block's bitmap and descriptor. */
#define EXT4_XATTR_SET_CREDITS 7

struct ext4_disk_xattr_entry {
	u8 e_name_len;
	u8 e_name_index;
	le16 e_value_offs;
	le32 e_value_inum;
	le32 e_value_size;
	le32 e_hash;
	char e_name[];
};
static_assert(sizeof(ext4_disk_xattr_entry) == 16);

static inline u32 ext4_xattr_entry_len(u32 name_len)
{
	return (name_len + 16 + 3) & ~3u;
}
static inline ext4_disk_xattr_entry *ext4_xattr_next(const ext4_disk_xattr_entry *e)
{
	return reinterpret_cast<ext4_disk_xattr_entry *>(
	    const_cast<char *>(reinterpret_cast<const char *>(e)) +
	    ext4_xattr_entry_len(e->e_name_len));
}
static inline bool ext4_xattr_is_last(const ext4_disk_xattr_entry *e)
{
	return !*reinterpret_cast<const u32 *>(e);
}

struct xattr_prefix_handler;
extern "C" {
extern const xattr_prefix_handler *const ext4_xattr_handlers[];
[[nodiscard]] int ext4_xattr_get(inode *i, int index, const char *name, void *buffer, size_t size);
ssize_t ext4_listxattr(dentry *d, char *buffer, size_t size);
/* Appends the names of the attribute block (read, checked, cached) to the list at *used. */
int ext4_xattr_block_list(dentry *d, char *buffer, size_t size, size_t *used);
/* Sets (value) or removes one attribute, in the inode's own area or its attribute block. */
[[nodiscard]] int ext4_xattr_set(inode *i, int index, const char *name, const void *value,
				 size_t size, int flags);
/* The journal credits of one attribute change of a value of size bytes, with one for the
 * super block (flags: XATTR_CREATE for a pure creation). */
int ext4_xattr_set_credits(inode *i, size_t size, int flags);
/* A value argument that stands for size zero bytes (nothing to copy from). */
#define EXT4_XATTR_ZERO_VALUE (reinterpret_cast<const void *>(-1))
/* Sets the inline-data attribute ("system.data") in the inode's own area; no value removes it. */
[[nodiscard]] int ext4_xattr_set_inline_value(jbd2_journal_handle *h, inode *i, const void *value,
					      size_t size);
/* Drops the references of a deleted inode's attributes: its block, its attribute inodes. */
int ext4_xattr_delete_inode(jbd2_journal_handle *h, inode *i, int extra_credits);
/* The caches and the release work of attribute blocks and inodes, made at mount. */
int ext4_xattr_setup(super_block *sb);
/* Runs the pending releases of attribute inodes now (before unmounting). */
void ext4_xattr_flush_releases(super_block *sb);
void ext4_xattr_teardown(super_block *sb);
/* An evicted attribute inode leaves the attribute-inode cache. */
void ext4_xattr_inode_forget(inode *ea);
/* POSIX ACLs (acl.cc): the value size for count entries, the conversions, the inode slots, the
 * store and the inheritance of a new inode from its directory. */
size_t ext4_acl_size(u32 count);
void *ext4_acl_to_disk(const struct posix_acl *acl, size_t *size);
struct posix_acl *ext4_acl_from_disk(const void *value, size_t size);
struct posix_acl *ext4_get_acl(inode *i, int type, bool rcu);
[[nodiscard]] int ext4_set_acl(mnt_idmap *idmap, dentry *d, struct posix_acl *acl, int type);
[[nodiscard]] int ext4_store_acl(inode *i, int type, struct posix_acl *acl, int flags);
[[nodiscard]] int ext4_init_acl(inode *i, inode *dir);
u32 ext4_xattr_entry_hash(const char *name, u32 name_len, const le32 *value, u32 words,
			  bool signed_name);
u32 ext4_xattr_block_hash(const ext4_disk_xattr_header *h, const char *end);
u32 ext4_xattr_block_csum(const ext4_fs_info *s, u64 block, const char *data, u32 size);
/* Checks an area of entries and values (base: where value offsets count from). */
int __ext4_xattr_check_entries(inode *i, const char *function, unsigned line, u64 block,
			       const ext4_disk_xattr_entry *first, const char *base,
			       const char *end);
/* The in-inode area of an inode being read: its state bit, its checks, the inline-data entry. */
int ext4_iget_extra_inode(inode *i, const ext4_disk_inode *raw);
/* Where the inline data's "system.data" entry lies, from the entries of the in-inode area. */
int ext4_find_inline_data_nolock(inode *i, const ext4_disk_inode *raw,
				 const ext4_disk_xattr_entry *first, const char *end);
/* Grows an inode's extra fields to want bytes, moving attributes out of the way. */
int ext4_expand_extra_isize_ea(inode *i, u32 want, ext4_disk_inode *raw, jbd2_journal_handle *h);
/* The largest inline-data value the inode area can hold. */
u32 get_max_inline_xattr_value_size(inode *i, const ext4_disk_inode *raw);
}

/* One live entry of a leaf being split: its hash, offset / 4 and record length. */
struct ext4_dx_map_entry {
	u32 hash;
	u16 offs;
	u16 size;
};

extern "C" {
/* Changes inside one directory block (namei_change.cc). */
u8 ext4_dirent_type_of_mode(u32 mode);
int ext4_find_dest_de(inode *dir, buffer_head *bh, char *area, u32 size, const char *name, u32 len,
		      ext4_disk_dirent **dest);
void ext4_dirent_fill(inode *dir, inode *new_inode, ext4_disk_dirent *de, const char *name, u32 len,
		      const ext4_dx_hash_info *hinfo);
int ext4_generic_delete_entry(inode *dir, ext4_disk_dirent *de_del, buffer_head *bh, char *area,
			      u32 size, u32 csum_size);
void ext4_dirblock_tail_init(char *block, u32 block_size);
bool ext4_dirblock_csum_set(inode *dir, char *block);
bool ext4_dx_csum_set(inode *dir, char *block);
int ext4_check_dx_root(inode *dir, const char *block);
int dx_make_map(inode *dir, buffer_head *bh, char *block, const ext4_dx_hash_info *hinfo,
		ext4_dx_map_entry *map_tail);
void dx_map_sort_by_hash(ext4_dx_map_entry *map, int count);
void dx_insert_block(ext4_dx_frame *frame, u32 hash, u32 block);
/* Splits a full leaf into new_block: 0 with the new leaf's start hash (bit 0: continued). */
int ext4_dx_split_leaf(inode *dir, buffer_head *bh, char *old_block, char *new_block,
		       const ext4_dx_hash_info *hinfo, u32 *split_hash);
}

/* ---- Journal handles and credits (handles.cc) ---- */

/* Handle types. */
#define EXT4_HT_MISC         0u
#define EXT4_HT_INODE        1u
#define EXT4_HT_WRITE_PAGE   2u
#define EXT4_HT_MAP_BLOCKS   3u
#define EXT4_HT_DIR          4u
#define EXT4_HT_TRUNCATE     5u
#define EXT4_HT_QUOTA        6u
#define EXT4_HT_RESIZE       7u
#define EXT4_HT_MIGRATE      8u
#define EXT4_HT_MOVE_EXTENTS 9u
#define EXT4_HT_XATTR        10u
#define EXT4_HT_EXT_CONVERT  11u

/* Data modes of an inode. */
#define EXT4_DATA_JOURNAL   1u
#define EXT4_DATA_ORDERED   2u
#define EXT4_DATA_WRITEBACK 4u

/* Trigger types of write and create access. */
#define EXT4_TRIGGER_ORPHAN 0u
#define EXT4_TRIGGER_NONE   1u

/* The mark of a handle record that stands for a volume without a journal. */
#define EXT4_HANDLE_NOJOURNAL 0x80u

static inline bool ext4_handle_is_nojournal(const jbd2_journal_handle *h)
{
	return h && (h->flags & EXT4_HANDLE_NOJOURNAL);
}
/* A handle of the journal: one exists and it is not the no-journal one. */
static inline bool ext4_handle_valid(const jbd2_journal_handle *h)
{
	return h && !(h->flags & EXT4_HANDLE_NOJOURNAL);
}

/* The handle's transaction becomes the inode's last change, and with data its last data
 * change too. */
static inline void ext4_note_fsync_tid(const jbd2_journal_handle *h, ext4_incore_inode *ei,
				       bool data)
{
	if (!ext4_handle_valid(h))
		return;
	store_once(ei->i_sync_tid, h->transaction->id);
	if (data)
		store_once(ei->i_datasync_tid, h->transaction->id);
}

/* The handle's transaction commits before the handle's stop returns. */
static inline void ext4_handle_sync(jbd2_journal_handle *h)
{
	if (ext4_handle_valid(h))
		h->flags |= JBD2_HANDLE_SYNC;
}

extern "C" {
int ext4_journal_check_start(super_block *sb);
jbd2_journal_handle *ext4_journal_start_at(inode *i, super_block *sb, unsigned line, unsigned type,
					   int credits, int reserved, int revokes);
int ext4_journal_start_reserved_at(jbd2_journal_handle *h, unsigned line, unsigned type);
int ext4_journal_stop_at(const char *where, unsigned line, jbd2_journal_handle *h);
/* 0, 1 when the transaction cannot grow (restart the handle), -EROFS when aborted. */
int ext4_journal_ensure_credits_at(jbd2_journal_handle *h, int check, int extend, int revokes);
/* The buffer credits a handle has left after the revoke descriptors its revokes need. */
int ext4_handle_buffer_credits(const jbd2_journal_handle *h);
void ext4_abort_handle_report(const char *where, unsigned line, const char *op, buffer_head *bh,
			      jbd2_journal_handle *h, int err);
int __ext4_journal_get_write_access(const char *where, unsigned line, jbd2_journal_handle *h,
				    super_block *sb, buffer_head *bh, unsigned trigger);
int __ext4_journal_get_create_access(const char *where, unsigned line, jbd2_journal_handle *h,
				     super_block *sb, buffer_head *bh, unsigned trigger);
int __ext4_handle_dirty_metadata(const char *where, unsigned line, jbd2_journal_handle *h, inode *i,
				 buffer_head *bh);
int __ext4_forget(const char *where, unsigned line, jbd2_journal_handle *h, bool is_metadata,
		  inode *i, buffer_head *bh, u64 block);
unsigned ext4_data_mode_of(inode *i);
/* The inode's metadata-buffer list, made on first use (null when memory ran out). */
metadata_buffer_list *ext4_inode_meta_list(inode *i);
u32 ext4_ext_index_credits(inode *i, u32 extents);
u32 ext4_ind_write_credits(inode *i, u32 blocks);
u32 ext4_credits_for_mapping(inode *i, u32 blocks, u32 index_extents, u32 data_extents);
u32 ext4_credits_for_chunk(inode *i, u32 blocks);
u32 ext4_credits_for_write_chunk(inode *i, u32 blocks);
u32 ext4_journal_blocks_per_folio(inode *i);
int ext4_credits_ensure_one_block(jbd2_journal_handle *h, inode *i);
}

#define ext4_journal_start_sb(sb, type, credits)                       \
	ext4_journal_start_at(nullptr, sb, __LINE__, type, credits, 0, \
			      int(8 * EXT4_SB(sb)->cluster_ratio))
#define ext4_journal_start(i, type, credits)                          \
	ext4_journal_start_at(i, (i)->sb, __LINE__, type, credits, 0, \
			      int(8 * EXT4_SB((i)->sb)->cluster_ratio))
#define ext4_journal_stop(h) ext4_journal_stop_at(__func__, __LINE__, h)
#define ext4_journal_get_write_access(h, sb, bh, trigger) \
	__ext4_journal_get_write_access(__func__, __LINE__, h, sb, bh, trigger)
#define ext4_journal_get_create_access(h, sb, bh, trigger) \
	__ext4_journal_get_create_access(__func__, __LINE__, h, sb, bh, trigger)
#define ext4_handle_dirty_metadata(h, i, bh) \
	__ext4_handle_dirty_metadata(__func__, __LINE__, h, i, bh)
#define ext4_forget(h, is_metadata, i, bh, block) \
	__ext4_forget(__func__, __LINE__, h, is_metadata, i, bh, block)

/* ---- The buddy cache (mballoc.cc) ---- */

/* A group's loaded buddy: the allocator bitmap (order 0) and the buddy block of orders 1 up. */
struct ext4_buddy_handle {
	u8 *bd_buddy;
	u8 *bd_bitmap;
	ext4_group_state *bd_info;
	super_block *bd_sb;
	u16 bd_blkbits;
	u32 bd_group;
	struct folio *bd_buddy_folio;
	struct folio *bd_bitmap_folio;
};

/* A run of clusters inside one group. */
struct ext4_free_extent {
	u32 fe_logical;
	u32 fe_start;
	u32 fe_group;
	u32 fe_len;
};

/* Allocation flags. */
#define ALLOC_HINT_MERGE        0x0001u
#define ALLOC_HINT_RESERVED     0x0002u
#define ALLOC_HINT_METADATA     0x0004u
#define ALLOC_HINT_FIRST        0x0008u
#define ALLOC_HINT_BEST         0x0010u
#define ALLOC_HINT_DATA         0x0020u
#define ALLOC_HINT_NO_PREALLOC  0x0040u
#define ALLOC_HINT_GROUP        0x0080u
#define ALLOC_HINT_GOAL_ONLY    0x0100u
#define ALLOC_HINT_TRY_GOAL     0x0200u
#define ALLOC_DELALLOC_RESERVED 0x0400u
#define ALLOC_STREAM            0x0800u
#define ALLOC_STRICT_CHECK      0x4000u

/* What a caller asks the allocator for. */
struct ext4_alloc_request {
	inode *inode;
	u32 len;
	u32 logical;
	u32 lleft;
	u32 lright;
	u64 goal;
	u64 pleft;
	u64 pright;
	u32 flags;
};

/* One allocation in progress. */
struct ext4_allocation_context {
	inode *ac_inode;
	super_block *ac_sb;
	const ext4_alloc_request *ac_request;
	ext4_free_extent ac_o_ex;
	ext4_free_extent ac_g_ex;
	ext4_free_extent ac_b_ex;
	ext4_free_extent ac_f_ex;
	u32 ac_orig_goal_len;
	/* The group the next bitmap prefetch starts at, the reads issued, the last batch. */
	u32 ac_prefetch_grp;
	u32 ac_prefetch_ios;
	u32 ac_prefetch_nr;
	u32 ac_flags;
	int ac_first_err;
	u16 ac_groups_scanned;
	u16 ac_found;
	u16 ac_cx_found[5];
	u8 ac_status;
	u8 ac_criteria;
	u8 ac_2order;
	/* The folios of the group an extent was taken from, held until the context ends. */
	struct folio *ac_bitmap_folio;
	struct folio *ac_buddy_folio;
	struct ext4_prealloc_space *ac_pa;
	struct ext4_cpu_locality_group *ac_lg;
};

/* A preallocation: clusters kept for a file's next writes, or a pool of small files'. */
struct ext4_prealloc_space {
	rbtree_node pa_node;     /* the inode's tree (file preallocations) */
	list_head pa_lg_link;    /* a locality-group list */
	list_head pa_group_link; /* the group's preallocation list */
	list_head pa_tmp_link;   /* while being discarded */
	spinlock pa_lock;
	atomic_t pa_count;
	bool pa_deleted;
	u64 pa_pstart;
	u32 pa_lstart;
	u32 pa_len;
	u32 pa_free;
	u16 pa_type;
	inode *pa_inode;
};
#define EXT4_PA_FILE     0
#define EXT4_PA_LOCALITY 1

/* The locality group of small files' allocations: its lists by free count order. */
#define EXT4_LG_LISTS 10
struct ext4_cpu_locality_group {
	mutex lg_mutex;
	list_head lg_prealloc_list[EXT4_LG_LISTS];
	spinlock lg_prealloc_lock;
};
#define AC_STATUS_CONTINUE 1
#define AC_STATUS_FOUND    2
#define AC_STATUS_BREAK    3

extern "C" {
/* Sets the context up from a request: the request and goal extents, the order hint. */
void ext4_mb_init_context(ext4_allocation_context *ac, const ext4_alloc_request *ar);
/* Enlarges a data request's goal to a size class of the file, trimmed to the file's
 * preallocations. */
void ext4_mb_normalize_goal(ext4_allocation_context *ac);
/* Preallocations (prealloc.cc). */
int ext4_mb_prealloc_caches_init(void);
void ext4_mb_prealloc_caches_exit(void);
/* The allocator's caches, made at start-up; gone with the group records' caches at the
 * file system's shut-down. */
[[nodiscard]] int ext4_mb_caches_create(void);
void ext4_mb_exit_caches(void);
extern kmem_cache *ext4_ac_cachep;
bool ext4_mb_try_preallocs(ext4_allocation_context *ac);
int ext4_mb_alloc_prealloc_record(ext4_allocation_context *ac);
void ext4_mb_drop_unused_prealloc(ext4_allocation_context *ac);
void ext4_mb_new_file_prealloc(ext4_allocation_context *ac);
void ext4_mb_new_locality_prealloc(ext4_allocation_context *ac);
void ext4_mb_end_context(ext4_allocation_context *ac);
void ext4_mb_trim_to_preallocs(ext4_allocation_context *ac, u64 *start, u64 *end);
void ext4_discard_preallocations(inode *i);
u32 ext4_mb_discard_group_preallocations(super_block *sb, u32 group, bool *busy);
u32 ext4_mb_discard_all_preallocs(super_block *sb, u32 needed);
/* Marks used, in a group's allocator bitmap being built, the group's preallocated ranges. */
void ext4_mb_generate_from_prealloc(super_block *sb, u32 group, u8 *bitmap);
int ext4_mb_locality_setup(ext4_fs_info *s);
void ext4_mb_locality_teardown(super_block *sb);
/* Counts every change of the free space (runs used, freed, preallocations discarded). */
extern u64 ext4_discard_sequence;
/* Fills the order tables for a block size (shift 10 to 17): 0 or -EINVAL. */
int ext4_mb_order_tables_init(ext4_fs_info *s, u32 blocksize_bits);
u8 *mb_find_buddy_bitmap(ext4_buddy_handle *e4b, int order, u32 *bits);
int mb_find_order_for_cluster(ext4_buddy_handle *e4b, u32 cluster);
int mb_find_extent(ext4_buddy_handle *e4b, u32 start, u32 needed, ext4_free_extent *ex);
u32 mb_mark_extent_used(ext4_buddy_handle *e4b, const ext4_free_extent *ex);
void mb_free_blocks(inode *i, ext4_buddy_handle *e4b, u32 first, u32 count);
/* Builds the buddy block (all ones on entry) from the allocator bitmap; the group lock is held. */
void ext4_mb_generate_buddy(super_block *sb, u8 *buddy, const u8 *bitmap, u32 group,
			    ext4_group_state *grp);
int mb_fragment_size_order(super_block *sb, u32 len);
bool ext4_mb_optimised_scan(const ext4_fs_info *s);
/* Flags of ext4_mb_mark_context: count only the bits that change; write both buffers now. */
#define EXT4_MB_BITMAP_MARKED_CHECK 0x1u
#define EXT4_MB_SYNC_UPDATE         0x2u
/* Marks clusters used (set) or free in a group's on-disk bitmap and descriptor. */
int ext4_mb_mark_context(jbd2_journal_handle *h, super_block *sb, bool set, u32 group, u32 first,
			 u32 count, u32 flags, u32 *changed);
/* Marks a block range used or free without a handle, group by group. */
void ext4_mb_mark_bb(super_block *sb, u64 block, u32 len, bool set);
/* The first bit of map at or after from that is set (want_set) or clear; limit when none. */
u32 ext4_mb_next_bit(const u8 *map, u32 limit, u32 from, bool want_set);
/* Trim (trim.cc): the range in bytes, its length becoming the bytes trimmed. */
struct ext4_trim_range {
	u64 start;
	u64 len;
	u64 minlen;
};
static_assert(sizeof(ext4_trim_range) == 24);
[[nodiscard]] int ext4_trim_volume(super_block *sb, ext4_trim_range *range);
s64 ext4_trim_all_free(super_block *sb, u32 group, u32 first, u32 last, u32 minblocks);
/* Discards a group's free runs of at least minblocks in [start, max]; the group lock is held. */
s64 ext4_trim_free_runs(super_block *sb, ext4_buddy_handle *e4b, u32 start, u32 max, u32 minblocks);
void ext4_mb_groups_show(seq_file *m, super_block *sb);
void ext4_mb_stats_show(seq_file *m, super_block *sb);
void ext4_mb_structs_summary_show(seq_file *m, super_block *sb);
/* Reports a range of clusters [start, start + len) of a group to a free-range query. */
using ext4_free_range_fn = int (*)(super_block *sb, u32 group, u32 start, u32 len, void *priv);
/* The used range before the group's first free cluster (to meta, when given) and every free
 * run of clusters [first, last] (to free_fn), each called without the group lock. */
[[nodiscard]] int ext4_mb_query_free_ranges(super_block *sb, u32 group, u32 first, u32 last,
					    ext4_free_range_fn meta, ext4_free_range_fn free_fn,
					    void *priv);

/* Online defragmentation (move_extent.cc): moves the source's blocks of a range onto the
 * donor's, keeping the source's data; *moved counts the blocks moved. */
[[nodiscard]] int ext4_defrag_range(file *source, file *donor, u64 source_start, u64 donor_start,
				    u64 len, u64 *moved);
/* Both inodes' data-map locks, the one at the lower address first (ioctl.cc). */
void ext4_lock_two_block_maps(inode *a, inode *b);
void ext4_unlock_two_block_maps(inode *a, inode *b);

/* Online resize (resize.cc). The next group holding a super-block backup, from cursors that
 * start at 1, 5 and 7 (~0 when there is none). */
u32 ext4_list_backups(const ext4_fs_info *s, u32 *three, u32 *five, u32 *seven);
[[nodiscard]] int ext4_resize_begin(super_block *sb);
/* Ends a resize; after growth to a size, with the overhead recomputed and stored. */
int ext4_resize_end(super_block *sb, bool update_overhead);
/* Adds blocks of a grown group as free. */
[[nodiscard]] int ext4_group_add_blocks(jbd2_journal_handle *h, super_block *sb, u64 block,
					u32 count);
[[nodiscard]] int ext4_group_extend(super_block *sb, u64 new_count);
[[nodiscard]] int ext4_group_extend_no_check(super_block *sb, u64 old_count, u64 add);
/* Grows the volume to n blocks, adding groups in batches of up to a flexible group. */
[[nodiscard]] int ext4_resize_fs(super_block *sb, u64 n);
/* The add-one-group request's record (40 bytes as this processor lays it out). */
struct ext4_new_group_input {
	u32 group;
	u32 padding;
	u64 block_bitmap;
	u64 inode_bitmap;
	u64 inode_table;
	u32 blocks_count;
	u16 reserved_blocks;
	u16 unused;
};
static_assert(sizeof(ext4_new_group_input) == 40);
static_assert(__builtin_offsetof(ext4_new_group_input, blocks_count) == 32);
/* Appends the group the caller describes. */
[[nodiscard]] int ext4_group_add(super_block *sb, const ext4_new_group_input *input);
/* Metadata clusters of the whole volume: super-block copies, descriptors, bitmaps, tables,
 * the journal. */
u64 ext4_compute_overhead(ext4_fs_info *s);
/* Writes the in-memory overhead to every super-block copy (always with force, else only
 * when it is known and differs from the stored one). */
[[nodiscard]] int ext4_store_overhead(super_block *sb, bool force);

/* The file-system map (fsmap.cc): which physical ranges hold what; values in blocks. */
struct ext4_fsmap_rec {
	u32 dev;
	u32 flags;
	u64 pblk;
	u64 owner;
	u64 len;
};
struct ext4_fsmap_head {
	u32 iflags;
	u32 oflags;
	u32 count; /* capacity in records; 0 only counts */
	u32 entries;
	ext4_fsmap_rec keys[2];
};
constexpr u64 EXT4_FSMAP_OWNER(u32 type, u32 code)
{
	return (u64(type) << 32) | code;
}
constexpr u64 EXT4_FSMAP_OWN_FREE = EXT4_FSMAP_OWNER(0, 1),
	      EXT4_FSMAP_OWN_UNKNOWN = EXT4_FSMAP_OWNER(0, 2),
	      EXT4_FSMAP_OWN_FS = EXT4_FSMAP_OWNER('X', 1),
	      EXT4_FSMAP_OWN_LOG = EXT4_FSMAP_OWNER('X', 2),
	      EXT4_FSMAP_OWN_INODES = EXT4_FSMAP_OWNER('X', 5),
	      EXT4_FSMAP_OWN_GDT = EXT4_FSMAP_OWNER('f', 1),
	      EXT4_FSMAP_OWN_RESV_GDT = EXT4_FSMAP_OWNER('f', 2),
	      EXT4_FSMAP_OWN_BLKBM = EXT4_FSMAP_OWNER('f', 3),
	      EXT4_FSMAP_OWN_INOBM = EXT4_FSMAP_OWNER('f', 4);
constexpr u32 EXT4_FSMAP_SPECIAL_OWNER = 0x10, EXT4_FSMAP_LAST = 0x20;
constexpr u32 EXT4_FSMAP_HEAD_DEV_T = 1; /* device numbers in the 32-bit encoding */
using ext4_fsmap_format = int (*)(const ext4_fsmap_rec *rec, void *priv);
/* 0, 1 when the output is full (the caller resumes from its last record), or an error. */
[[nodiscard]] int ext4_getfsmap(super_block *sb, ext4_fsmap_head *head, ext4_fsmap_format fmt,
				void *priv);
/* Generates a group's buddy in the buddy cache if it still needs it. */
int ext4_mb_init_group_buddy(super_block *sb, u32 group, gfp_mask gfp);
/* Starts the bitmap reads of up to nr groups from group on (wrapping) that were never read,
 * still need their buddy and have free clusters; *issued counts the reads started. The group
 * after the last one visited. */
u32 ext4_mb_prefetch_bitmaps(super_block *sb, u32 group, u32 nr, u32 *issued);
/* Builds the buddies of the nr groups before group (wrapping) that still need one. */
void ext4_mb_prefetch_finish(super_block *sb, u32 group, u32 nr);
/* Loads a group's allocator bitmap and buddy into e4b, holding their folios. */
int ext4_mb_load_buddy_gfp(super_block *sb, u32 group, ext4_buddy_handle *e4b, gfp_mask gfp);
int ext4_mb_load_buddy_nofs(super_block *sb, u32 group, ext4_buddy_handle *e4b);
void ext4_mb_release_buddy(ext4_buddy_handle *e4b);
/* The group records from the descriptors at mount, and the allocator's settings. */
int ext4_mb_setup(super_block *sb);
void ext4_mb_teardown(super_block *sb);
[[nodiscard]] int ext4_mb_add_group_state(super_block *sb, u32 group,
					  const ext4_disk_group_desc *d);
/* The group-record cache of a block size (made at the first mount of that size). */
int ext4_groupinfo_create_slab(u32 blocksize_bits);
kmem_cache *ext4_groupinfo_cache(u32 blocksize_bits);
/* Makes room in the group table for ngroups groups (rows are made as groups are added). */
int ext4_mb_grow_group_table(super_block *sb, u32 ngroups);
void ext4_mb_free_group_table(ext4_fs_info *s);
void ext4_group_lock(super_block *sb, u32 group);
bool ext4_group_trylock(super_block *sb, u32 group);
void ext4_group_unlock(super_block *sb, u32 group);
/* One run for ar (mballoc_search.cc): from a preallocation, or found near the goal by the
 * scan criteria; the first block with ar->len set to the run's length, or 0 with *errp. */
u64 ext4_mb_allocate(jbd2_journal_handle *h, ext4_alloc_request *ar, int *errp);
/* Metadata blocks near goal through the allocator (balloc.cc): the first, or 0 with *err. */
u64 ext4_alloc_meta_blocks(jbd2_journal_handle *h, inode *i, u64 goal, u32 flags, u32 *count,
			   int *err);
/* Marks used, in a copy of a group's bitmap, the runs freed there that wait for their commit
 * (group lock held). */
void ext4_mb_mark_pending_frees(ext4_fs_info *s, u32 group, u8 *bitmap);
/* The freed-data lists, lock and discard work of a volume; the record cache. */
void ext4_mb_freeing_init(ext4_fs_info *s);
extern struct kmem_cache *ext4_free_data_cachep;
int ext4_free_data_cache_init(void);
/* Records a run freed under h in its group's pending-free tree (group lock held): a run
 * already recorded is reported and dropped, a neighbour of the same transaction absorbs it. */
void ext4_mb_free_metadata(jbd2_journal_handle *h, ext4_buddy_handle *e4b, ext4_free_data *fd);
/* After transaction tid committed: its freed runs join the buddy (then the discard list). */
void ext4_release_freed_data(super_block *sb, u32 tid);
void ext4_discard_work_run(work_item *w);
/* Discards count clusters of a group from its cluster first, waiting for the device. */
int ext4_discard_range_issue(super_block *sb, u32 group, u32 first, u32 count);
/* Frees a run the same handle allocated. */
int ext4_mb_free_new_run(jbd2_journal_handle *h, inode *i, u64 block, u32 count);
/* Freeing flags. */
#define EXT4_FREE_METADATA   0x01u /* tree or attribute blocks: always wait for the commit */
#define EXT4_FREE_FORGET     0x02u /* the blocks' buffers leave the journal (revoked) */
#define EXT4_FREE_VALIDATED  0x04u /* the range was checked against the system zones */
#define EXT4_FREE_NO_QUOTA   0x08u /* the inode's usage stays as it is */
#define EXT4_FREE_KEEP_FIRST 0x10u /* a partial first cluster stays used */
#define EXT4_FREE_KEEP_LAST  0x20u /* a partial last cluster stays used */
#define EXT4_FREE_RERESERVE  0x40u /* the caller gives the cluster back to a reservation */
/* Frees count blocks from block (bh: its buffer, for one block, or block 0 for the buffer's);
 * the clusters they touch go whole unless a keep flag keeps a partial end, and the inode's
 * usage and the free count follow (unless no-quota or re-reserve). Never fails toward the
 * caller's data: an error is reported here and returned so that the caller knows the range
 * (and its buffer) were left alone. */
int ext4_free_blocks(jbd2_journal_handle *h, inode *i, buffer_head *bh, u64 block, u32 count,
		     unsigned flags);
void ext4_mb_commit_done(jbd2_journal *j, jbd2_transaction_s *t);
}

#define ext4_verify_dirent(dir, f, de, bh, area, size, offset) \
	__ext4_verify_dirent(__func__, __LINE__, dir, f, de, bh, area, size, offset)
#define ext4_dirblock_read(dir, block, kind) \
	__ext4_dirblock_read(dir, block, kind, __func__, __LINE__)

#define ext4_error(sb, fmt, ...) \
	__ext4_error(sb, __func__, __LINE__, false, -EUCLEAN, 0, fmt, ##__VA_ARGS__)
#define ext4_abort(sb, err, fmt, ...) \
	__ext4_error(sb, __func__, __LINE__, true, err, 0, fmt, ##__VA_ARGS__)
#define ext4_warning(sb, fmt, ...) __ext4_warning(sb, __func__, __LINE__, fmt, ##__VA_ARGS__)
#define ext4_warning_inode(i, fmt, ...) \
	__ext4_warning_inode(i, __func__, __LINE__, fmt, ##__VA_ARGS__)
#define ext4_std_error(sb, err) __ext4_std_error(sb, __func__, __LINE__, err)
#define ext4_error_inode(i, block, fmt, ...) \
	__ext4_error_inode(i, __func__, __LINE__, block, -EUCLEAN, fmt, ##__VA_ARGS__)
#define ext4_msg(sb, level, fmt, ...) __ext4_msg(sb, level, fmt, ##__VA_ARGS__)
#define ext4_mark_inode_dirty(h, i)   ext4_mark_inode_dirty_at(h, i, __func__, __LINE__)

/* Fast commits (fast_commit.cc, fast_commit_replay.cc). */
extern "C" {
void ext4_fc_init(super_block *sb);
void ext4_fc_setup(super_block *sb, jbd2_journal *j);
void ext4_fc_inode_setup(inode *i);
void ext4_fc_replay_finish(super_block *sb);
void ext4_fc_set_ineligible(super_block *sb, int reason, jbd2_journal_handle *h);
void ext4_fc_note_inode(jbd2_journal_handle *h, inode *i);
void ext4_fc_note_range(jbd2_journal_handle *h, inode *i, u32 first, u32 last);
void ext4_fc_note_create(jbd2_journal_handle *h, inode *dir, const hashed_name *name, inode *i);
void ext4_fc_note_link(jbd2_journal_handle *h, inode *dir, const hashed_name *name, inode *i);
void ext4_fc_note_unlink(jbd2_journal_handle *h, inode *dir, const hashed_name *name, inode *i);
void ext4_fc_untrack_inode(inode *i);
[[nodiscard]] int ext4_fc_run_commit(jbd2_journal *j, u32 tid);
int ext4_fc_replay_block(jbd2_journal *j, buffer_head *bh, int pass, int index, u32 expected_tid);
void ext4_fc_after_commit(jbd2_journal *j, int full, u32 tid);
[[nodiscard]] int ext4_fc_replay_note_region(super_block *sb, u32 ino, u32 lblk, u64 pblk, u32 len,
					     bool replay);
bool ext4_fc_replay_is_excluded(super_block *sb, u64 block);
void ext4_fc_info_show(seq_file *m, super_block *sb);
/* Migration between block maps and extent trees (migrate.cc); the inode lock is held. */
[[nodiscard]] int ext4_ext_migrate(inode *i);
[[nodiscard]] int ext4_ind_migrate(inode *i);
/* Derives the VFS flags of an inode from its ext4 flags (inode.cc). */
void ext4_apply_inode_flags(inode *i, u32 flags);
/* Control requests (ioctl.cc). */
int ext4_file_attr_get(dentry *d, void *attr);
int ext4_file_attr_set(mnt_idmap *idmap, dentry *d, void *attr);
long ext4_file_ioctl(file *f, unsigned cmd, unsigned long arg);
/* Changes a super-block image in place (the primary's or a backup copy's). */
typedef void (*ext4_sb_setter)(ext4_fs_info *s, ext4_disk_super *es, const void *arg);
/* Applies the setter to the primary super block and to every backup copy. */
[[nodiscard]] int ext4_update_superblocks_fn(super_block *sb, ext4_sb_setter fn, const void *arg);
/* The settings files under /sys/fs/ext4 (sysfs.cc). */
[[nodiscard]] int ext4_sysfs_init(void);
void ext4_sysfs_defaults(ext4_fs_info *s);
[[nodiscard]] int ext4_sysfs_register(super_block *sb);
void ext4_sysfs_unregister(super_block *sb);
void ext4_sysfs_notify_errors(ext4_fs_info *s);
/* The status files under /proc/fs/ext4 (status.cc). */
void ext4_status_init(void);
void ext4_status_register(super_block *sb);
/* Multiple-mount protection (mmp.cc). */
u32 ext4_mmp_csum(const ext4_fs_info *s, const ext4_disk_mmp *m);
/* The sequence after seq (wrapping after the largest value a mounted node writes). */
u32 ext4_mmp_next_seq(u32 seq);
/* Seconds a mounting node waits on a block in use. */
u32 ext4_mmp_wait_seconds(u32 block_check, u32 sb_interval);
[[nodiscard]] int ext4_read_mmp_block(super_block *sb, buffer_head **bhp, u64 block);
[[nodiscard]] int ext4_multi_mount_protect(super_block *sb, u64 block);
void ext4_stop_mmpd(ext4_fs_info *s);
/* Lazy initialisation (lazyinit.cc): requests prefetch bitmaps, then zero inode tables. */
#define EXT4_LI_MODE_PREFETCH 0u
#define EXT4_LI_MODE_ITABLE   1u
/* The pause after each zeroed table: the first table's time times the multiplier. */
unsigned long ext4_li_pause(u64 first_table_ns, u32 wait_mult);
/* The first group whose inode table is not marked zeroed (the group count when none). */
u32 ext4_first_not_zeroed(super_block *sb);
[[nodiscard]] int ext4_register_li_request(super_block *sb, u32 first_not_zeroed);
void ext4_remove_li_request(super_block *sb);
/* Zeroes the unused part of a group's inode table and marks it zeroed (ialloc.cc). */
[[nodiscard]] int ext4_init_inode_table(super_block *sb, u32 group, bool barrier);
void ext4_status_unregister(super_block *sb);
/* Marks an inode number in use in its group (fast-commit replay, no journal). */
[[nodiscard]] int ext4_mark_inode_used(super_block *sb, u32 ino, bool dir);
/* The next clear bit of a group's inode bitmap from bit from (a recently deleted inode passed
 * over without a journal while another is free), or -1. */
int ext4_inode_bit_search(super_block *sb, const ext4_disk_group_desc *d, const u8 *map, u32 from);
/* An orphan chain's inode read and checked, or an error pointer (-EFSCORRUPTED: reported). */
inode *ext4_orphan_get(super_block *sb, u32 ino);
/* Sums over the group descriptors. */
u64 ext4_sum_free_inodes(super_block *sb);
u64 ext4_sum_used_dirs(super_block *sb);
/* A new directory's body, inline or its first block: "." and ".." (the parent), the rest free. */
[[nodiscard]] int ext4_dir_init_new(jbd2_journal_handle *h, inode *dir, inode *i);
/* Lays out a new first block bh (locked, zeroed) of dir: "." and "..", then the records of an
 * inline directory leaving the inode (records, size bytes) or one free record. Unlocks bh. */
[[nodiscard]] int ext4_dirblock_init_dots(jbd2_journal_handle *h, inode *dir, buffer_head *bh,
					  u32 parent_ino, const char *records, u32 size);
}
