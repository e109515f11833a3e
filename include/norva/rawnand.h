/*
 * Raw NAND flash: the bus-independent NAND device (geometry, ECC settings,
 * base operations), the software Hamming code, the raw chip record a NAND
 * controller driver fills, the operations it executes, identification and
 * the scan that turns a prepared chip into a flash device with its
 * in-memory bad-block table.
 */
#pragma once

#include <norva/mtd.h>
#include <norva/mutex.h>
#include <norva/wait.h>
#include <norva/types.h>

struct of_node;
struct raw_nand_chip;

/* ---- the NAND device ---- */

enum nand_ecc_engine_type : u32 {
	ecc_engine_unset = 0,
	NAND_ECC_ENGINE_TYPE_NONE = 1,
	ecc_engine_soft = 2,
	ecc_engine_host = 3,
	ecc_engine_on_die = 4,
};
enum nand_ecc_placement : u32 {
	ecc_placement_unset = 0,
	ecc_placement_oob = 1,
	ecc_placement_interleaved = 2,
};
enum nand_ecc_algo : u32 {
	ecc_algo_unset = 0,
	ecc_algo_hamming = 1,
	ecc_algo_bch = 2,
	ecc_algo_rs = 3
};
constexpr u32 NAND_ECC_MAXIMIZE = 1;

struct nand_ecc_settings {
	nand_ecc_engine_type engine_type;
	nand_ecc_placement placement;
	nand_ecc_algo algo;
	u32 strength;
	u32 step_size;
	u32 flags;
};

struct nand_geometry {
	u32 bits_per_cell;
	u32 page_size;
	u32 oob_size;
	u32 pages_per_block;
	u32 blocks_per_lun;
	u32 max_bad_per_lun;
	u32 planes_per_lun;
	u32 luns_per_target;
	u32 targets;
};

struct nand_position {
	u32 target, lun, plane, block, page;
};

struct nand_base_device;
struct nand_base_ops {
	int (*erase)(nand_base_device *dev, const nand_position *pos);
	int (*mark_bad)(nand_base_device *dev, const nand_position *pos);
	bool (*is_bad)(nand_base_device *dev, const nand_position *pos);
};

struct nand_ecc_context {
	nand_ecc_settings settings;
	u32 step_count;
	u32 total;
	void *engine_data;
};

struct nand_base_device {
	mtd_device mtd;
	nand_geometry geometry;
	nand_ecc_settings default_settings;
	nand_ecc_settings chip_requirement;
	nand_ecc_settings user_settings;
	nand_ecc_context ecc;
	u32 lun_addr_shift;
	u32 block_addr_shift;
	u8 *block_status; /* 3 bits per erase block */
	const nand_base_ops *ops;
};
static_assert(__builtin_offsetof(nand_base_device, mtd) == 0);

/* A controller's possible ECC settings: steps with their strengths, and the size of each. */
struct ecc_step_info {
	u32 step_size;
	const u32 *strengths;
	u32 strength_count;
};
struct ecc_capability_table {
	const ecc_step_info *steps;
	u32 step_count;
	int (*bytes_per_step)(u32 step_size, u32 strength);
};

struct module;
extern "C" {
extern const mtd_oob_layout_callbacks nand_small_page_layout, nand_large_page_layout,
    nand_large_hamming_layout;
[[nodiscard]] int nand_base_init(nand_base_device *dev, const nand_base_ops *ops, module *owner);
void nand_base_cleanup(nand_base_device *dev);
void nand_offset_to_position(const nand_base_device *dev, u64 offset, nand_position *pos);
int nand_position_compare(const nand_position *a, const nand_position *b);
[[nodiscard]] int nand_base_max_bad_blocks(nand_base_device *dev, u64 offset, u64 length);
void nand_ecc_read_user_settings(nand_base_device *dev);
bool nand_ecc_meets_requirement(const nand_base_device *dev);
[[nodiscard]] int nand_ecc_choose_settings(raw_nand_chip *chip, const ecc_capability_table *caps,
					   int oobavail);
}

/* ---- the raw chip ---- */

/* Chip option bits. */
constexpr u32 chip_opt_bus_16bit = 0x2;
constexpr u32 chip_opt_cache_program = 0x8;
constexpr u32 chip_opt_wait_ready_after_read = 0x100;
constexpr u32 chip_opt_no_subpage_program = 0x200;
constexpr u32 chip_opt_skip_wp_check = 0x400;
constexpr u32 chip_opt_read_only = 0x800;
constexpr u32 chip_opt_subpage_read = 0x1000;
constexpr u32 chip_opt_scrambling_wanted = 0x2000;
constexpr u32 chip_opt_three_row_cycles = 0x4000;
constexpr u32 chip_opt_no_table_scan = 0x10000;
constexpr u32 chip_opt_quiet_when_absent = 0x40000;
constexpr u32 chip_opt_auto_bus_width = 0x80000;
constexpr u32 chip_opt_dma_buffers = 0x100000;
constexpr u32 chip_opt_column_change_delay = 0x200000;
constexpr u32 chip_opt_boot_medium = 0x400000;
constexpr u32 chip_opt_fixed_timings = 0x800000;
constexpr u32 chip_opt_marker_first_page = 0x1000000;
constexpr u32 chip_opt_marker_second_page = 0x2000000;
constexpr u32 chip_opt_marker_last_page = 0x4000000;
constexpr u32 chip_opt_no_markers = 0x8000000;

/* Bad-block table option bits. */
constexpr u32 bbt_opt_bits_mask = 0x0f; /* bits per block on flash: 1, 2, 4 or 8 */
constexpr u32 bbt_opt_from_last_block = 0x10;
constexpr u32 bbt_opt_fixed_page = 0x20;
constexpr u32 bbt_opt_per_chip = 0x80;
constexpr u32 bbt_opt_versioned = 0x100;
constexpr u32 bbt_opt_create = 0x200;
constexpr u32 bbt_opt_create_blank = 0x400;
constexpr u32 bbt_opt_writable = 0x2000;
constexpr u32 bbt_opt_keep_block_content = 0x4000;
constexpr u32 bbt_opt_on_flash = 0x20000; /* the table lives on the flash */
constexpr u32 bbt_opt_in_data_area = 0x40000;
constexpr u32 bbt_opt_ignore_oob_markers = 0x80000; /* no factory markers in the OOB */
constexpr u32 bbt_opt_scan_allocated = 0x80000000u;

/* Where a bad-block table is kept and how it is recognised. */
struct nand_bbt_table_desc {
	u32 options;
	s32 pages[8]; /* per chip, -1 when not found */
	u32 offs;     /* of the pattern, in the OOB or at the data's start */
	u32 veroffs;
	u8 version[8];
	u32 len; /* of the pattern */
	u32 maxblocks;
	u32 reserved_block_code;
	const u8 *pattern;
};

/* One instruction of an operation. */
enum class nand_instr_kind : u8 { command, address, data_in, data_out, wait_ready };
struct raw_nand_instruction {
	nand_instr_kind kind;
	union {
		struct {
			u8 opcode;
		} cmd;
		struct {
			u32 count;
			const u8 *bytes;
		} addr;
		struct {
			u32 length;
			void *buf;
			bool force8; /* one byte per cycle on the low data lines */
		} data_in;
		struct {
			u32 length;
			const void *buf;
			bool force8;
		} data_out;
		struct {
			u32 timeout_ms;
		} wait;
	};
	u32 delay_ns;
};
struct raw_nand_operation {
	u32 target;
	bool deassert_wp; /* write protection off for this operation (erase) */
	const raw_nand_instruction *instrs;
	u32 count;
};

/* SDR bus timings, in picoseconds. */
struct nand_sdr_timings {
	u64 tBERS_max;
	u32 tCCS_min;
	u64 tPROG_max;
	u64 tR_max;
	u32 tALH_min, tADL_min, tALS_min, tAR_min, tCEA_max, tCEH_min, tCH_min, tCHZ_max, tCLH_min,
	    tCLR_min, tCLS_min, tCOH_min, tCS_min, tDH_min, tDS_min, tFEAT_max, tIR_min, tITC_max,
	    tRC_min, tREA_max, tREH_min, tRHOH_min, tRHW_min, tRHZ_max, tRLOH_min, tRP_min, tRR_min;
	u64 tRST_max;
	u32 tWB_max, tWC_min, tWH_min, tWHR_min, tWP_min, tWW_min;
};
/* NV-DDR bus timings, in picoseconds. */
struct nand_nvddr_timings {
	u64 tBERS_max;
	u32 tCCS_min;
	u64 tPROG_max;
	u64 tR_max;
	u32 tAC_min, tAC_max, tADL_min, tCAD_min, tCAH_min, tCALH_min, tCALS_min, tCAS_min,
	    tCEH_min, tCH_min, tCK_min, tCS_min, tDH_min, tDQSCK_min, tDQSCK_max, tDQSD_min,
	    tDQSD_max, tDQSHZ_max, tDQSQ_max, tDS_min, tDSC_min, tFEAT_max, tITC_max, tQHS_max,
	    tRHW_min, tRR_min;
	u64 tRST_max;
	u32 tWB_max, tWHR_min, tWRCK_min, tWW_min;
};
constexpr u32 nand_interface_sdr = 0, nand_interface_nvddr = 1;
struct raw_nand_interface_config {
	u32 type;
	u32 timing_mode;
	union {
		nand_sdr_timings sdr;
		nand_nvddr_timings nvddr;
	};
};

struct raw_nand_controller_callbacks {
	int (*attach_chip)(raw_nand_chip *chip);
	void (*detach_chip)(raw_nand_chip *chip);
	int (*exec_op)(raw_nand_chip *chip, const raw_nand_operation *op, bool check_only);
	/* target -1: whether the controller could run this interface, the bus untouched */
	int (*setup_interface)(raw_nand_chip *chip, int target,
			       const raw_nand_interface_config *config);
};

struct raw_nand_controller {
	mutex lock;
	const raw_nand_controller_callbacks *callbacks;
	u8 write_protect_off; /* non-zero: the chip is never write-protected */
	u8 supported_ops;     /* ctl_op_* bits, set by the scan */
};
constexpr u8 ctl_op_data_only_read = 0x80, ctl_op_continuous_read = 0x40;

/* cmd_ctrl's control bits; the byte nand_cmd_none sends nothing and only sets the lines. */
constexpr u32 nand_ctrl_chip_enable = 0x01, nand_ctrl_command = 0x02, nand_ctrl_address = 0x04,
	      nand_ctrl_change = 0x80;
constexpr int nand_cmd_none = -1;

/*
 * The command interface of controllers without an execute-operation
 * callback: commands with their column and page, byte and buffer moves
 * through the data registers, the ready line. Every hook may be empty;
 * the scan fills the defaults.
 */
struct raw_nand_legacy_hooks {
	volatile void *data_read_addr;
	volatile void *data_write_addr;
	void (*select_target_hook)(raw_nand_chip *chip, int cs);
	u8 (*byte_in)(raw_nand_chip *chip);
	void (*byte_out)(raw_nand_chip *chip, u8 byte);
	void (*bytes_out)(raw_nand_chip *chip, const u8 *buf, u32 len);
	void (*bytes_in)(raw_nand_chip *chip, u8 *buf, u32 len);
	void (*cmd_ctrl)(raw_nand_chip *chip, int byte, u32 ctrl);
	void (*send_command)(raw_nand_chip *chip, u32 command, int column, int page);
	int (*ready_line)(raw_nand_chip *chip);
	int (*wait_status)(raw_nand_chip *chip);
	int (*features_set_hook)(raw_nand_chip *chip, u8 addr, const u8 *params);
	int (*features_get_hook)(raw_nand_chip *chip, u8 addr, u8 *params);
	u32 fixed_delay_us;
	raw_nand_controller dummy_controller;
};

/* The ECC control record: the settings and the page hooks. */
struct raw_nand_ecc_control {
	nand_ecc_engine_type engine_type;
	nand_ecc_placement placement;
	nand_ecc_algo algo;
	u32 step_size;
	u32 code_bytes;
	u32 code_total;
	u32 step_count;
	u32 strength;
	u32 ecc_flags; /* ecc_flag_* */
	u8 *computed_codes, *stored_codes;
	void (*hw_mode)(raw_nand_chip *chip, int mode);
	int (*compute)(raw_nand_chip *chip, const u8 *data, u8 *code);
	int (*fix)(raw_nand_chip *chip, u8 *data, u8 *read_code, u8 *calc_code);
	int (*subpage_read)(raw_nand_chip *chip, u32 column, u32 len, u8 *buf, u32 page);
	int (*page_read)(raw_nand_chip *chip, u8 *buf, bool oob_required, u32 page);
	int (*page_read_raw)(raw_nand_chip *chip, u8 *buf, bool oob_required, u32 page);
	int (*page_write)(raw_nand_chip *chip, const u8 *buf, bool oob_required, u32 page);
	int (*page_write_raw)(raw_nand_chip *chip, const u8 *buf, bool oob_required, u32 page);
	int (*oob_read)(raw_nand_chip *chip, u32 page);
	int (*oob_read_raw)(raw_nand_chip *chip, u32 page);
	int (*oob_write)(raw_nand_chip *chip, u32 page);
	int (*oob_write_raw)(raw_nand_chip *chip, u32 page);
};

constexpr u32 ecc_flag_erased_check = 1 << 0, ecc_flag_sm_order = 1 << 2;

struct nand_vendor_entry;

/* What a parameter page tells beyond the geometry, kept after the page is gone. */
struct onfi_summary {
	u16 version;          /* 10, 20, 21, 22 or 23 */
	u16 tPROG, tBERS, tR; /* microseconds */
	u16 tCCS;             /* nanoseconds */
	u16 sdr_modes, nvddr_modes;
	u16 vendor_revision;
	u8 vendor[88];
};

struct raw_nand_chip {
	nand_base_device base;
	u8 id_bytes[8];
	u32 id_length;
	char *model_name;
	bool has_feature_commands;
	bool has_read_cache;
	u32 settable_features[8]; /* bit maps of feature addresses */
	u32 readable_features[8];
	onfi_summary *onfi_info;
	const nand_vendor_entry *maker;
	void *maker_data;
	s32 retry_mode_count; /* read-retry modes, 0 when none */
	int (*set_retry_mode)(raw_nand_chip *chip, int mode);
	int (*pick_timings)(raw_nand_chip *chip, raw_nand_interface_config *config);
	const raw_nand_interface_config *active_timing;
	raw_nand_interface_config *chosen_timing;
	int (*power_down_hook)(raw_nand_chip *chip);
	int (*power_up_hook)(raw_nand_chip *chip);
	int (*protect_hook)(raw_nand_chip *chip, u64 ofs, u64 len);
	int (*unprotect_hook)(raw_nand_chip *chip, u64 ofs, u64 len);
	u32 chip_options;
	u32 table_options;
	u32 table_block_shift;
	nand_bbt_table_desc *table_main, *table_mirror, *marker_scan_desc;
	raw_nand_controller *host_controller;
	raw_nand_legacy_hooks legacy;
	bool panic_write; /* a panic write is running: waits poll without sleeping */
	raw_nand_ecc_control ecc;
	u32 dma_alignment;
	u32 marker_offset;
	u32 marker_min_bits;
	u32 page_shift;
	u32 erase_shift;
	u32 chip_shift;
	u32 page_mask;
	u32 subpage_size;
	u32 target_count;
	s32 cached_page;
	u32 cached_bitflips;
	u8 *page_buffer;
	u8 *oob_buffer;  /* after the page in page_buffer */
	u8 *block_table; /* two bits per erase block: 0 good, 1 worn, 2 reserved, 3 factory bad */
	mutex chip_lock;
	bool is_suspended;
	waitqueue_head resume_wq;
	s32 selected_target;
	struct protected_range {
		u64 offset, size;
	} * protected_ranges; /* ranges that must not be accessed */
	u8 protected_count;
	struct {
		bool ongoing;
		u32 first, pause, last; /* pages within the target */
	} sequential_read;
	void *private_data;
};
static_assert(__builtin_offsetof(raw_nand_chip, base) == 0);

static inline raw_nand_chip *raw_nand_of_mtd(mtd_device *mtd)
{
	return reinterpret_cast<raw_nand_chip *>(mtd);
}
static inline mtd_device *raw_nand_to_mtd(raw_nand_chip *chip)
{
	return &chip->base.mtd;
}

/* ---- identification ---- */

struct nand_chip_id_entry {
	const char *name;
	u8 id[8];
	u32 page_size;
	u32 chip_mib;
	u32 erase_size;
	u32 options;
	u16 id_length;
	u16 oob_size;
	u16 ecc_strength;
	u16 ecc_step;
};

struct nand_vendor_callbacks {
	int (*maker_detect)(raw_nand_chip *chip);
	int (*maker_init)(raw_nand_chip *chip);
	void (*maker_cleanup)(raw_nand_chip *chip);
	void (*maker_onfi_fixup)(raw_nand_chip *chip, u8 *page);
};

struct nand_vendor_entry {
	u32 id;
	const char *name;
	const nand_vendor_callbacks *callbacks; /* none for makers without their own code */
};

extern "C" {
extern const nand_chip_id_entry raw_nand_builtin_ids[];
const nand_vendor_entry *nand_vendor_lookup(u32 id);
u32 raw_nand_id_length(const u8 id[8]);
void raw_nand_decode_ext_id(raw_nand_chip *chip);

/* Parameter pages: 1 when found (geometry filled), 0 when not, negative on failure. */
u16 nand_param_crc16(const u8 *buf, u32 len);
[[nodiscard]] int raw_nand_onfi_detect(raw_nand_chip *chip);
[[nodiscard]] int raw_nand_jedec_detect(raw_nand_chip *chip);

/* ---- maker support ---- */
bool nand_chip_is_slc(raw_nand_chip *chip);
extern const nand_vendor_callbacks nand_samsung_callbacks, nand_toshiba_callbacks,
    nand_hynix_callbacks, nand_micron_callbacks, nand_amd_callbacks, nand_esmt_callbacks,
    nand_macronix_callbacks, nand_sandisk_callbacks;
extern const mtd_page_pairing_scheme nand_dist3_pairing;
/* Hynix read-retry data (8 copies of the counts and values): the values of mode m,
 * register r at values[m * registers + r]; -EIO when the copies do not agree or the
 * counts exceed what the buffer and the register list hold. */
[[nodiscard]] int hynix_parse_retry_otp(const u8 *buf, u32 len, u8 *modes, u8 *registers,
					u8 *values, u32 values_room);
/* Decoded on-die ECC status: the bitflips of the page, or -EBADMSG. */
[[nodiscard]] int toshiba_ecc_status_decode(raw_nand_chip *chip, const u8 *status, u32 steps);
[[nodiscard]] int micron_8bit_status_decode(raw_nand_chip *chip, u8 status);

/* ---- software Hamming and the erased-chunk test ---- */
void hamming_ecc_calculate(const u8 *data, u32 step, u8 *code, bool sm_order);
/* The software Hamming engine of a NAND device: its layout, settings and buffers. */
struct hamming_ecc_ctx {
	nand_base_device *dev;
	u8 *page_bounce, *oob_bounce; /* one allocation */
	u32 code_size;
	u8 *calc_buf, *code_buf;
	bool sm_order;
};
[[nodiscard]] int hamming_ecc_init(nand_base_device *dev);
void hamming_ecc_cleanup(nand_base_device *dev);
[[nodiscard]] int ecc_sw_hamming_correct(u8 *data, const u8 *read_code, const u8 *calc_code,
					 u32 step, bool sm_order);
[[nodiscard]] int nand_erased_chunk_test(void *data, int datalen, void *ecc, int ecclen,
					 void *extra, int extralen, int threshold);

/* ---- operations ---- */
[[nodiscard]] int raw_nand_exec(raw_nand_chip *chip, const raw_nand_instruction *instrs, u32 count);
[[nodiscard]] int raw_nand_read_id_op(raw_nand_chip *chip, u8 addr, u8 *buf, u32 len);
[[nodiscard]] int raw_nand_status_op(raw_nand_chip *chip, u8 *status);
[[nodiscard]] int raw_nand_reset_op(raw_nand_chip *chip);
[[nodiscard]] int raw_nand_erase_op(raw_nand_chip *chip, u32 block);
/* A run of an operation's instructions that a controller executes in one piece: from
 * first_offset into its first instruction to last_offset into its last (0: to its end). */
struct raw_nand_subop {
	const raw_nand_instruction *instrs;
	u32 count;
	u32 first_offset, last_offset;
};
u32 raw_nand_subop_data_start(const raw_nand_subop *subop, u32 index);
u32 raw_nand_subop_data_len(const raw_nand_subop *subop, u32 index);
u32 raw_nand_subop_addr_start(const raw_nand_subop *subop, u32 index);
u32 raw_nand_subop_addr_cycles(const raw_nand_subop *subop, u32 index);
[[nodiscard]] int raw_nand_check_op(raw_nand_chip *chip, const raw_nand_instruction *instrs,
				    u32 count);
[[nodiscard]] int raw_nand_read_page_op(raw_nand_chip *chip, u32 page, u32 column, void *buf,
					u32 len);
[[nodiscard]] int raw_nand_prog_page_op(raw_nand_chip *chip, u32 page, u32 column, const void *buf,
					u32 len);
[[nodiscard]] int raw_nand_prog_page_begin_op(raw_nand_chip *chip, u32 page, u32 column,
					      const void *buf, u32 len);
[[nodiscard]] int raw_nand_write_data_op(raw_nand_chip *chip, const void *buf, u32 len,
					 bool force8);
[[nodiscard]] int raw_nand_prog_page_end_op(raw_nand_chip *chip);
/* Chips that need it are waited for after each page read. */
void raw_nand_wait_read_ready(raw_nand_chip *chip);
/* Whether the controller takes both sequences of a continuous (cached sequential) read. */
[[nodiscard]] int raw_nand_check_continuous_read(raw_nand_chip *chip);
/* Starts a continuous read of pages first..last (within the target), pausing at block ends. */
void raw_nand_continuous_read_start(raw_nand_chip *chip, u32 first, u32 last);
[[nodiscard]] int raw_nand_read_param_page_op(raw_nand_chip *chip, u8 addr, void *buf, u32 len);
[[nodiscard]] int raw_nand_change_read_column_op(raw_nand_chip *chip, u32 column, void *buf,
						 u32 len, bool force8);
[[nodiscard]] int raw_nand_read_data_op(raw_nand_chip *chip, void *buf, u32 len, bool force8,
					bool check_only);
[[nodiscard]] int raw_nand_get_features(raw_nand_chip *chip, u8 addr, u8 *params);
[[nodiscard]] int raw_nand_set_features(raw_nand_chip *chip, u8 addr, const u8 *params);
[[nodiscard]] int raw_nand_get_features_op(raw_nand_chip *chip, u8 addr, u8 *params);
[[nodiscard]] int raw_nand_set_features_op(raw_nand_chip *chip, u8 addr, const u8 *params);
[[nodiscard]] int raw_nand_exit_status_op(raw_nand_chip *chip);
[[nodiscard]] int raw_nand_change_write_column_op(raw_nand_chip *chip, u32 column, const void *buf,
						  u32 len, bool force8);
[[nodiscard]] int raw_nand_read_oob_op(raw_nand_chip *chip, u32 page, u32 column, void *buf,
				       u32 len);
/* Whether the chip runs on the legacy command interface (no execute-operation callback). */
bool raw_nand_uses_legacy(const raw_nand_chip *chip);

/* ---- the legacy command interface ---- */
void raw_nand_command_small(raw_nand_chip *chip, u32 command, int column, int page);
void raw_nand_command_large(raw_nand_chip *chip, u32 command, int column, int page);
void raw_nand_legacy_set_defaults(raw_nand_chip *chip);
[[nodiscard]] int raw_nand_legacy_check(raw_nand_chip *chip);
/* After identification: pages above 512 bytes take the large-page command. */
void raw_nand_legacy_select_large(raw_nand_chip *chip);
void nand_wait_ready(raw_nand_chip *chip);
int raw_nand_default_wait_status(raw_nand_chip *chip);

/* The console controller's "write_enable" parameter: 1 lets the flash be written. */
extern int dodavaziv_nand_write_enable;

/* ---- the scan and the clean-up ---- */
[[nodiscard]] int raw_nand_scan(raw_nand_chip *chip, u32 maxchips, const nand_chip_id_entry *table);
void raw_nand_cleanup(raw_nand_chip *chip);
void raw_nand_select_target(raw_nand_chip *chip, u32 target);
void raw_nand_deselect_target(raw_nand_chip *chip);
[[nodiscard]] int raw_nand_block_checkbad(raw_nand_chip *chip, u64 ofs);
[[nodiscard]] int raw_nand_erase_nand(raw_nand_chip *chip, mtd_erase_request *req, int allowbbt);
[[nodiscard]] int raw_nand_write_marker(raw_nand_chip *chip, u64 ofs);

/* ---- bus timings ---- */
extern const raw_nand_interface_config raw_nand_sdr_mode0;
[[nodiscard]] int raw_nand_fill_interface(raw_nand_chip *chip, raw_nand_interface_config *config,
					  u32 type, u32 mode);
u32 raw_nand_best_sdr_mode(const nand_sdr_timings *given);
u32 raw_nand_best_nvddr_mode(const nand_nvddr_timings *given);
[[nodiscard]] int raw_nand_choose_sdr(raw_nand_chip *chip, raw_nand_interface_config *config,
				      const nand_sdr_timings *given);
[[nodiscard]] int raw_nand_choose_nvddr(raw_nand_chip *chip, raw_nand_interface_config *config,
					const nand_nvddr_timings *given);
[[nodiscard]] int raw_nand_choose_interface(raw_nand_chip *chip);
[[nodiscard]] int raw_nand_setup_interface(raw_nand_chip *chip, int target);
[[nodiscard]] int raw_nand_reset_interface(raw_nand_chip *chip, int target);
[[nodiscard]] int raw_nand_reset(raw_nand_chip *chip, int target);

/* ---- the default page hooks ---- */
/* Counts one step's correction result (bitflips, or negative when uncorrectable) in the
 * chip's counters; the most bitflips of the page so far. */
int raw_nand_count_step(raw_nand_chip *chip, int result, int most);
int raw_nand_hamming_compute(raw_nand_chip *chip, const u8 *data, u8 *code);
int raw_nand_hamming_fix(raw_nand_chip *chip, u8 *data, u8 *read_code, u8 *calc_code);
int raw_nand_page_read_raw(raw_nand_chip *chip, u8 *buf, bool oob_required, u32 page);
int raw_nand_page_write_raw(raw_nand_chip *chip, const u8 *buf, bool oob_required, u32 page);
int raw_nand_oob_read(raw_nand_chip *chip, u32 page);
int raw_nand_oob_write(raw_nand_chip *chip, u32 page);
int raw_nand_page_read_soft(raw_nand_chip *chip, u8 *buf, bool oob_required, u32 page);
int raw_nand_page_write_soft(raw_nand_chip *chip, const u8 *buf, bool oob_required, u32 page);
int raw_nand_subpage_read_soft(raw_nand_chip *chip, u32 column, u32 len, u8 *buf, u32 page);
/* A host-hardware engine's steps (hw_mode, compute, fix) with the codes in the OOB. */
int raw_nand_page_read_host(raw_nand_chip *chip, u8 *buf, bool oob_required, u32 page);
int raw_nand_page_write_host(raw_nand_chip *chip, const u8 *buf, bool oob_required, u32 page);

/* ---- the bad-block table ---- */
[[nodiscard]] int nand_bbt_init(raw_nand_chip *chip);
void nand_bbt_release(raw_nand_chip *chip);
int nand_bbt_isbad(raw_nand_chip *chip, u64 offset, int allowbbt);
int nand_bbt_isreserved(raw_nand_chip *chip, u64 offset);
[[nodiscard]] int nand_bbt_markbad(raw_nand_chip *chip, u64 offset);
}
