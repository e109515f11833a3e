/*
 * Memory technology devices: a flash chip (the master) or a partition of
 * one, numbered and reference-counted, read, written and erased through
 * the checked entry points of the core, shown as /dev/mtdN, /proc/mtd and
 * /sys/class/mtd.
 */
#pragma once

#include <norva/device.h>
#include <norva/list.h>
#include <norva/mutex.h>
#include <norva/notifier.h>
#include <norva/types.h>

struct module;
struct nvmem_provider;
struct mtd_device;

/* Device kinds. */
constexpr u8 MTD_TYPE_ABSENT = 0;
constexpr u8 MTD_TYPE_RAM = 1;
constexpr u8 MTD_TYPE_ROM = 2;
constexpr u8 MTD_TYPE_NOR = 3;
constexpr u8 MTD_TYPE_NAND = 4;
constexpr u8 MTD_TYPE_DATAFLASH = 6;
constexpr u8 MTD_TYPE_UBI = 7;
constexpr u8 MTD_TYPE_MLC_NAND = 8;

/* Capability bits. */
constexpr u32 MTD_FLAG_WRITEABLE = 0x400;
constexpr u32 MTD_FLAG_NO_ERASE = 0x1000;
constexpr u32 MTD_FLAG_POWERUP_LOCK = 0x2000;
constexpr u32 MTD_FLAG_SLC_ON_MLC = 0x4000;

constexpr unsigned MTD_CHAR_MAJOR = 90;
constexpr unsigned MTD_BLOCK_MAJOR = 31;
constexpr u64 MTD_NO_FAIL_ADDR = ~u64(0);

/* OOB request modes. */
constexpr u32 MTD_OOB_PLACE = 0;
constexpr u32 MTD_OOB_AUTO = 1;
constexpr u32 MTD_OOB_RAW = 2;

struct mtd_erase_request {
	u64 start;
	u64 length;
	u64 failed_at;
};

struct mtd_read_stats {
	u32 uncorrectable_count;
	u32 corrected_count;
	u32 max_flips;
};

struct mtd_oob_request {
	u32 mode;
	u32 data_len;
	u32 data_done;
	u32 oob_len;
	u32 oob_done;
	u32 oob_offset;
	u8 *data;
	u8 *oob;
	mtd_read_stats *stats;
};

struct mtd_otp_region_info {
	u32 start;
	u32 length;
	u32 locked;
};
static_assert(sizeof(mtd_otp_region_info) == 12);

struct mtd_erase_region {
	u64 offset;
	u32 erasesize;
	u32 numblocks;
	unsigned long *lockmap;
};

struct mtd_ecc_counters {
	u32 corrected_bits;
	u32 ecc_failures;
	u32 bad_blocks;
	u32 bbt_blocks;
};

/* An OOB region of a section: its byte offset in the OOB area and its length. */
struct mtd_oob_section {
	u32 offset;
	u32 length;
};

struct mtd_oob_layout_callbacks {
	int (*ecc)(mtd_device *mtd, int section, mtd_oob_section *region);
	int (*free)(mtd_device *mtd, int section, mtd_oob_section *region);
};

/* Where an MLC write unit sits: its pair in the erase block and its group in the pair. */
struct mtd_page_pair_position {
	s32 pair_index;
	s32 group_index;
};

/* The page pairing of an MLC chip: write units sharing one cell group. */
struct mtd_page_pairing_scheme {
	s32 group_count;
	int (*get_info)(mtd_device *mtd, int write_unit, mtd_page_pair_position *info);
	int (*get_write_unit)(mtd_device *mtd, const mtd_page_pair_position *info);
};

struct mtd_device {
	u8 type;
	u32 flags;
	u64 size;
	u32 erasesize;
	u32 writesize;
	u32 write_buffer_size;
	u32 oobsize;
	u32 oobavail;
	u32 erase_shift;
	u32 write_shift;
	u32 erase_mask;
	u32 write_mask;
	u32 bitflip_threshold;
	const char *name;
	s32 number;
	const mtd_oob_layout_callbacks *oob_layout_callbacks;
	const mtd_page_pairing_scheme *pairing_scheme;
	u32 ecc_step_size;
	u32 ecc_strength;
	s32 numeraseregions;
	mtd_erase_region *erase_regions;

	int (*erase)(mtd_device *mtd, mtd_erase_request *req);
	int (*point)(mtd_device *mtd, u64 from, u64 len, u64 *retlen, void **virt, u64 *phys);
	int (*unpoint)(mtd_device *mtd, u64 from, u64 len);
	int (*read)(mtd_device *mtd, u64 from, u64 len, u64 *retlen, u8 *buf);
	int (*write)(mtd_device *mtd, u64 to, u64 len, u64 *retlen, const u8 *buf);
	int (*panic_write)(mtd_device *mtd, u64 to, u64 len, u64 *retlen, const u8 *buf);
	int (*read_oob)(mtd_device *mtd, u64 from, mtd_oob_request *req);
	int (*write_oob)(mtd_device *mtd, u64 to, mtd_oob_request *req);
	int (*get_factory_otp_info)(mtd_device *mtd, u64 len, u64 *retlen,
				    mtd_otp_region_info *buf);
	int (*read_factory_otp)(mtd_device *mtd, u64 from, u64 len, u64 *retlen, u8 *buf);
	int (*get_user_otp_info)(mtd_device *mtd, u64 len, u64 *retlen, mtd_otp_region_info *buf);
	int (*read_user_otp)(mtd_device *mtd, u64 from, u64 len, u64 *retlen, u8 *buf);
	int (*write_user_otp)(mtd_device *mtd, u64 to, u64 len, u64 *retlen, const u8 *buf);
	int (*lock_user_otp)(mtd_device *mtd, u64 from, u64 len);
	int (*erase_user_otp)(mtd_device *mtd, u64 from, u64 len);
	int (*writev)(mtd_device *mtd, const void *vecs, unsigned long count, u64 to, u64 *retlen);
	void (*sync)(mtd_device *mtd);
	int (*lock)(mtd_device *mtd, u64 ofs, u64 len);
	int (*unlock)(mtd_device *mtd, u64 ofs, u64 len);
	int (*is_locked)(mtd_device *mtd, u64 ofs, u64 len);
	int (*block_is_reserved)(mtd_device *mtd, u64 ofs);
	int (*block_is_bad)(mtd_device *mtd, u64 ofs);
	int (*block_mark_bad)(mtd_device *mtd, u64 ofs);
	int (*max_bad_blocks)(mtd_device *mtd, u64 ofs, u64 len);
	int (*suspend)(mtd_device *mtd);
	void (*resume)(mtd_device *mtd);
	void (*reboot)(mtd_device *mtd);
	int (*get_device)(mtd_device *mtd);
	void (*put_device)(mtd_device *mtd);

	bool panic_write_done;
	notifier_entry reboot_hook;
	mtd_ecc_counters ecc_counters;
	s32 subpage_shift;
	void *private_data;
	module *owner_module;
	device dev;
	u32 refcount;
	nvmem_provider *content_nvmem;
	nvmem_provider *user_otp_nvmem;
	nvmem_provider *factory_otp_nvmem;
	mtd_device *parent;
	list_head children;
	list_head partition_link;
	u64 offset_in_parent;
	u64 size_in_parent;
	u32 partition_flags;
	mutex tree_lock;
	mutex char_dev_lock;
	bool suspended;
};

/* A partition as a driver's table or a partition parser describes it. */
struct mtd_partition_desc {
	const char *name;
	const char *const *parser_types; /* for subpartitions; none: the default list */
	u64 size;                        /* 0: up to the end of the parent */
	u64 offset;                      /* or append (-1), next block (-2), retain (-3) */
	u32 clear_flags;                 /* taken from the parent's flags */
	u32 set_flags;                   /* added */
	of_node *of_node;
};

/* A named partition parser. */
struct mtd_partition_parser {
	list_head link;
	module *owner_module;
	const char *name;
	const char *const *dt_match_table; /* compatible strings, ending with none */
	/* The number of partitions (> 0) in a new array, 0 for none, or < 0. */
	int (*parse_partitions)(mtd_device *master, const mtd_partition_desc **parts, void *data);
	void (*release_partitions)(const mtd_partition_desc *parts, int count);
};

static inline mtd_device *mtd_of_device(device *dev)
{
	return static_cast<mtd_device *>(dev_get_drvdata(dev));
}

static inline bool mtd_is_partition(const mtd_device *mtd)
{
	return mtd->parent != nullptr;
}

static inline mtd_device *mtd_get_master(mtd_device *mtd)
{
	while (mtd->parent)
		mtd = mtd->parent;
	return mtd;
}

extern "C" {
extern const device_class mtd_class;
[[nodiscard]] int mtd_core_init(void);

/* Registration. */
[[nodiscard]] int mtd_register_with_partitions(mtd_device *mtd, const char *const *types,
					       void *parser_data, const mtd_partition_desc *parts,
					       int nr_parts);
[[nodiscard]] int mtd_unregister_master(mtd_device *mtd);
void mtd_register_partition_parser(mtd_partition_parser *parser, module *owner);
/* The parser of that name with a reference on its module, or none. */
mtd_partition_parser *mtd_find_partition_parser(const char *name);
[[nodiscard]] int mtd_register_device(mtd_device *mtd);
[[nodiscard]] int mtd_unregister_device(mtd_device *mtd);

/* References. */
mtd_device *get_mtd_device_num(mtd_device *mtd, int num);
mtd_device *get_mtd_device_nm(const char *name);
void put_mtd_device(mtd_device *mtd);

/*
 * The mount source of flash file systems: "mtd:NAME", "mtdN" or the path of
 * a flash block node finds the device, whose reference the super block
 * keeps in its mtd field; the type's super_kill then is
 * mtd_mount_source_kill_super, which drops it.
 */
struct fs_context;
struct super_block;
[[nodiscard]] int mtd_mount_source_get_tree(fs_context *fc,
					    int (*fill)(super_block *, fs_context *));
void mtd_mount_source_kill_super(super_block *sb);

/* Entry points. */
[[nodiscard]] int mtd_read(mtd_device *mtd, u64 from, u64 len, u64 *retlen, u8 *buf);
[[nodiscard]] int mtd_write_bytes(mtd_device *mtd, u64 to, u64 len, u64 *retlen, const u8 *buf);
[[nodiscard]] int mtd_read_with_oob(mtd_device *mtd, u64 from, mtd_oob_request *req);
[[nodiscard]] int mtd_write_with_oob(mtd_device *mtd, u64 to, mtd_oob_request *req);
[[nodiscard]] int mtd_erase_range(mtd_device *mtd, mtd_erase_request *req);
[[nodiscard]] int mtd_lock_range(mtd_device *mtd, u64 ofs, u64 len);
[[nodiscard]] int mtd_unlock_range(mtd_device *mtd, u64 ofs, u64 len);
[[nodiscard]] int mtd_range_is_locked(mtd_device *mtd, u64 ofs, u64 len);
[[nodiscard]] int mtd_block_is_reserved(mtd_device *mtd, u64 ofs);
[[nodiscard]] int mtd_block_is_bad(mtd_device *mtd, u64 ofs);
[[nodiscard]] int mtd_block_mark_bad(mtd_device *mtd, u64 ofs);
[[nodiscard]] int mtd_get_factory_otp_info(mtd_device *mtd, u64 len, u64 *retlen,
					   mtd_otp_region_info *buf);
[[nodiscard]] int mtd_get_user_otp_info(mtd_device *mtd, u64 len, u64 *retlen,
					mtd_otp_region_info *buf);
[[nodiscard]] int mtd_read_factory_otp(mtd_device *mtd, u64 from, u64 len, u64 *retlen, u8 *buf);
[[nodiscard]] int mtd_read_user_otp(mtd_device *mtd, u64 from, u64 len, u64 *retlen, u8 *buf);
[[nodiscard]] int mtd_write_user_otp(mtd_device *mtd, u64 to, u64 len, u64 *retlen, const u8 *buf);
[[nodiscard]] int mtd_lock_user_otp(mtd_device *mtd, u64 from, u64 len);
[[nodiscard]] int mtd_erase_user_otp(mtd_device *mtd, u64 from, u64 len);

/* The OOB layout by sections (the master's callbacks; -ERANGE past the last section). */
[[nodiscard]] int mtd_oob_ecc_region(mtd_device *mtd, int section, mtd_oob_section *region);
[[nodiscard]] int mtd_oob_free_region(mtd_device *mtd, int section, mtd_oob_section *region);
[[nodiscard]] int mtd_oob_find_ecc_region(mtd_device *mtd, u32 byte, int *section,
					  mtd_oob_section *region);
[[nodiscard]] int mtd_oob_get_ecc_bytes(mtd_device *mtd, u8 *out, const u8 *oob, u32 first,
					u32 count);
[[nodiscard]] int mtd_oob_set_ecc_bytes(mtd_device *mtd, const u8 *in, u8 *oob, u32 first,
					u32 count);
[[nodiscard]] int mtd_oob_get_free_bytes(mtd_device *mtd, u8 *out, const u8 *oob, u32 first,
					 u32 count);
[[nodiscard]] int mtd_oob_set_free_bytes(mtd_device *mtd, const u8 *in, u8 *oob, u32 first,
					 u32 count);
[[nodiscard]] int mtd_oob_count_free_bytes(mtd_device *mtd);

/* Page pairing and the I/O split of an SLC-emulating partition. */
int mtd_pairing_group_count(mtd_device *mtd);
[[nodiscard]] int mtd_pairing_to_write_unit(mtd_device *mtd, const mtd_page_pair_position *info);
[[nodiscard]] int mtd_emulated_slc_io(mtd_device *mtd, u64 offset, bool write,
				      mtd_oob_request *req);

/* OTP areas: their total size (0 when absent) and their read-only nvmem providers. */
[[nodiscard]] int mtd_otp_area_size(mtd_device *mtd, bool user);
nvmem_provider *mtd_register_otp_nvmem(mtd_device *mtd, const char *name, int size,
				       int (*read)(void *priv, unsigned offset, void *val,
						   size_t bytes));
int mtd_read_user_otp_nvmem(void *priv, unsigned offset, void *val, size_t bytes);
int mtd_read_factory_otp_nvmem(void *priv, unsigned offset, void *val, size_t bytes);

/* The character device's file operations (/dev/mtdN, /dev/mtdNro). */
extern const struct file_ops mtd_char_fops;
}
