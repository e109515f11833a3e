/*
 * A memory card as its bus sees it: an SD card (SDHC by default, SDSC on
 * request) or an eMMC device over an image in memory, with its states,
 * R1 status, registers and data commands. A host driver (the fake host of
 * the card layer's tests, or the console's controller model) hands it one
 * command at a time and then the data phase, block by block.
 *
 * Knobs make the faults a host must survive: CRC errors and time-outs on
 * commands and data, a write failing after N blocks, busy periods after
 * programming, removal, and for eMMC refused switches, EXT_CSD bytes that
 * change with the bus, and a failing bus test.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace sim
{

class sd_card
{
public:
	enum class variant { sdhc, sdsc, emmc };

	/* The outcome of a command, as a host controller sees it. */
	enum class result { ok, timeout, crc_error };

	struct answer {
		result res = result::ok;
		uint32_t resp[4] = {}; /* 48-bit responses in word 0; 136-bit in words 0-3 */
	};

	sd_card(uint64_t size, variant v = variant::sdhc);

	answer command(uint32_t opcode, uint32_t arg);

	/* The data phase of the last command: one block each call. */
	result read_block(uint8_t *buf, uint32_t len);
	result write_block(const uint8_t *buf, uint32_t len);
	/* The end of a data phase (the last block, or CMD12). */
	void data_end();

	/*
	 * The slot's supply switched off: the card forgets its address, width,
	 * speed and (eMMC) partition choice, and answers from idle; counted.
	 */
	void power_off();
	unsigned power_offs = 0;
	unsigned sleeps = 0; /* eMMC: CMD5 sleeps */
	unsigned writes = 0; /* write commands whose data phase ended */

	/* Busy (DAT0 low) after programming: the number of polls it lasts. */
	bool busy();
	/* Whether data commands take block numbers (else byte addresses). */
	bool block_addressed() const;
	/*
	 * eMMC: two boot partitions of boot_mult × 128 KiB and an RPMB
	 * partition of rpmb_mult × 128 KiB beside the user area, chosen by the
	 * partition-access bits of EXT_CSD byte 179.
	 */
	void add_hardware_partitions(unsigned boot_mult, unsigned rpmb_mult);
	/* eMMC: one EXT_CSD byte as the card reports it (card type 196, say). */
	void set_ext_csd(unsigned index, uint8_t value) { ext_csd.at(index) = value; }
	uint8_t ext_csd_byte(unsigned index) const { return ext_csd.at(index); }

	std::vector<uint8_t> image;
	std::vector<uint8_t> boot[2];
	/*
	 * The replay-protected area: 256-byte half-sectors written and read by
	 * authenticated frames (HMAC-SHA256 over bytes 228-511 of a frame).
	 */
	std::vector<uint8_t> rpmb;
	bool rpmb_key_set = false;
	uint8_t rpmb_key[32] = {};
	uint32_t rpmb_counter = 0;
	variant kind;
	uint16_t rca = 0;

	/* Knobs. */
	unsigned cmd_crc_errors = 0;  /* the next N commands end with a CRC error */
	unsigned cmd_timeouts = 0;    /* the next N commands go unanswered */
	unsigned data_crc_errors = 0; /* the next N data blocks carry a CRC error */
	unsigned data_timeouts = 0;   /* the next N data blocks never come */
	int write_fail_after = -1;    /* writes fail after this many blocks (-1: never) */
	unsigned busy_polls = 0;      /* busy polls after each write or erase */
	unsigned stuck_write = 0;     /* this write (from 1) stays busy until the supply goes */
	/*
	 * eMMC: after this write (from 1) the card needs background operations
	 * urgently (status bit 6, EXT_CSD byte 246 at 2) until they are started.
	 */
	unsigned bkops_after = 0;
	unsigned bkops_runs = 0;
	/*
	 * SD extension registers (CMD48/49): a power-management function
	 * with power-off notification and a performance function with a
	 * cache, whose register set starts at ext_perf_offset of its page.
	 */
	bool ext_regs = false;
	unsigned ext_perf_offset = 16;
	unsigned cache_flushes = 0, power_off_notifies = 0;
	unsigned stray_ext_writes = 0; /* CMD49s to no register of the two functions */
	bool cache_on = false;
	unsigned init_busy_polls = 3; /* ACMD41 or CMD1 answers busy this many times */
	bool removed = false;
	bool offers_cmd23 = true; /* the SCR's CMD23 support bit */
	/*
	 * UHS-I: 1.8 V offered in the ACMD41 answer when asked, CMD11 taken
	 * once before identification; SDR12-SDR104 and DDR50, driver types
	 * B/A/C/D and 200-800 mA listed by CMD6, and selected by it.
	 */
	bool uhs = false;
	bool signal_1v8 = false;
	unsigned voltage_switches = 0;
	uint32_t bus_speed = 0, drive_strength = 0, current_limit = 0;
	uint32_t last_op_cond_arg = 0; /* the last ACMD41 argument */
	bool high_speed_function = true;
	/* eMMC: a SWITCH write this refuses ends in the switch-error status bit. */
	std::function<bool(uint32_t index, uint32_t value)> refuse_switch;
	/* eMMC: sees (and may change) each EXT_CSD copy that CMD8 sends. */
	std::function<void(std::vector<uint8_t> &ext_csd)> ext_csd_view;
	/* eMMC bus test: CMD14 sends the complement of CMD19's block unless this is set. */
	bool bus_test_broken = false;

	/* What the card has seen. */
	std::vector<uint32_t> opcodes;    /* every command received (ACMDs as 100 + n) */
	uint32_t well_written_blocks = 0; /* ACMD22's count for the last write */
	unsigned sanitizes = 0;           /* eMMC: sanitize operations started */
	unsigned queue_discards = 0;      /* eMMC: CMD48s discarding the command queue */
	/* Told of each block written to the user area (its byte offset). */
	std::function<void(uint64_t at, const uint8_t *p, uint32_t len)> on_write;
	uint32_t bus_width = 1;
	bool high_speed = false;

	uint32_t cid[4] = {}, csd[4] = {};
	uint32_t ocr = 0;

private:
	enum class state { idle, ready, ident, stby, tran, data, rcv, prg, dis, ina };
	enum class phase { none, read, write, reg, bus_test, ext_write };
	std::vector<uint8_t> ext_page(uint32_t fno, uint32_t page);
	void ext_write_byte(uint32_t fno, uint32_t page, uint32_t offset, uint8_t value);
	uint8_t ext_pm_status = 0;
	uint32_t ext_target = 0; /* CMD49's function, page and offset */

	uint32_t status(uint32_t extra = 0) const;
	uint64_t byte_address(uint32_t arg) const;
	void start_read(uint64_t addr, uint32_t blocks);
	void start_write(uint64_t addr, uint32_t blocks);
	void set_register_data(const uint8_t *p, uint32_t len);
	void build_registers();
	std::vector<uint8_t> &area();
	void rpmb_request(const uint8_t *frame);
	std::vector<uint8_t> rpmb_response; /* the frame the next read returns */
	uint16_t rpmb_last_result = 0, rpmb_last_type = 0;

	state st = state::idle;
	bool asleep = false;
	bool bkops_urgent = false;
	bool app_cmd = false;
	uint32_t events = 0; /* error bits reported in the next status */
	unsigned init_polls = 0;
	unsigned busy_left = 0;
	phase ph = phase::none;
	uint64_t data_addr = 0;
	uint32_t blocks_left = 0; /* 0 for an open-ended multi-block transfer */
	bool open_ended = false;
	uint32_t pre_count = 0; /* CMD23's block count */
	uint32_t written_now = 0;
	std::vector<uint8_t> reg_data;
	std::vector<uint8_t> bus_test_data; /* CMD19's block, for CMD14 */
	uint32_t erase_start = 0, erase_end = 0;
	uint32_t blocklen = 512;
	std::vector<uint8_t> ext_csd;
};

/* HMAC-SHA256 with a 32-byte key: the MAC of RPMB frames (bytes 228-511). */
void rpmb_mac(const uint8_t key[32], const uint8_t *msg, size_t len, uint8_t out[32]);

} // namespace sim
