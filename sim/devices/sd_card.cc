/*
 * The memory card model: the SD card states and commands of the SD
 * physical layer (identification, data transfer, erase, application
 * commands), and the eMMC variant's CMD1, EXT_CSD and CMD6 writes.
 */
#include "sd_card.h"

#include <algorithm>
#include <cstring>

namespace sim
{

namespace
{

/* R1 card status bits. */
constexpr uint32_t WP_VIOLATION = 1u << 26;
constexpr uint32_t OUT_OF_RANGE = 1u << 31, ERASE_SEQ_ERROR = 1u << 28, COM_CRC_ERROR = 1u << 23,
		   ILLEGAL_COMMAND = 1u << 22, CARD_ERROR = 1u << 20, SWITCH_ERROR = 1u << 7,
		   READY_FOR_DATA = 1u << 8, APP_CMD = 1u << 5;

// The busy bit works inverted: it reads 1 once power-up has finished, so a host polls until it is
// set.
constexpr uint32_t OCR_BUSY = 1u << 31, OCR_CCS = 1u << 30, OCR_VOLTAGES = 0x00ff8000,
		   OCR_S18 = 1u << 24;

/* Stores value in bits hi..lo of a 128-bit register held as four words, most significant first. */
void put_bits(uint32_t r[4], unsigned hi, unsigned lo, uint64_t value)
{
	// Bit 127 is the top bit of r[0] and bit 0 the lowest of r[3]. A field may cross words: for
	// 73..62, bits 62 and 63 land in r[2] and the rest in r[1]. Value bits beyond the field are
	// dropped.
	for (unsigned b = lo; b <= hi; b++, value >>= 1) {
		unsigned word = 3 - b / 32, bit = b % 32;
		r[word] = (r[word] & ~(1u << bit)) | (uint32_t(value & 1) << bit);
	}
}

// Bitwise CRC with polynomial x^7 + x^3 + 1, highest bit first, starting from 0.
uint8_t crc7(const uint8_t *p, size_t n)
{
	uint8_t crc = 0;
	for (size_t i = 0; i < n; i++)
		for (int b = 7; b >= 0; b--) {
			bool in = ((p[i] >> b) & 1) ^ ((crc >> 6) & 1);
			crc = uint8_t((crc << 1) & 0x7f);
			if (in)
				crc ^= 0x09;
		}
	return crc;
}

/* The CRC7 byte (bits 7-1, bit 0 set) of a register's first 15 bytes. */
void seal(uint32_t r[4])
{
	// Works on the bytes in the order they are sent, so any change to bits 127-8 must come before
	// sealing.
	uint8_t bytes[15];
	for (int i = 0; i < 15; i++)
		bytes[i] = uint8_t(r[i / 4] >> (24 - 8 * (i % 4)));
	put_bits(r, 7, 0, (unsigned(crc7(bytes, 15)) << 1) | 1);
}

} // namespace

sd_card::sd_card(uint64_t size, variant v) : image(size, 0), kind(v)
{
	build_registers();
}

// Fills the identification registers from the variant and the image size. The order within matters
// at the end: both are sealed after their last field is set.
void sd_card::build_registers()
{
	memset(cid, 0, sizeof(cid));
	memset(csd, 0, sizeof(csd));
	uint64_t size = image.size();
	if (kind == variant::emmc) {
		put_bits(cid, 127, 120, 0x15); /* manufacturer */
		put_bits(cid, 113, 112, 1);    /* BGA device */
		put_bits(cid, 111, 104, 0x01); /* OEM */
		const char name[] = "MODEL1";
		for (int i = 0; i < 6; i++)
			put_bits(cid, 103 - 8 * i, 96 - 8 * i, uint8_t(name[i]));
		put_bits(cid, 55, 48, 0x10);       /* revision */
		put_bits(cid, 47, 16, 0x12345678); /* serial */
		put_bits(cid, 15, 8, 0x1c);        /* month 1, year offset 12 */
		put_bits(csd, 127, 126, 3);        /* structure in EXT_CSD */
		put_bits(csd, 125, 122, 4);        /* system version 4 */
		put_bits(csd, 119, 112, 0x27);     /* TAAC */
		put_bits(csd, 103, 96, 0x32);      /* TRAN_SPEED 26 MHz */
		put_bits(csd, 95, 84, 0x0f5);      /* command classes */
		put_bits(csd, 83, 80, 9);
		// The 12-bit size field can't express this capacity, so it is set to all ones and the host
		// takes the sector count from EXT_CSD.
		if (block_addressed()) {
			put_bits(csd, 73, 62, 0xfff); /* over 2 GB: size in EXT_CSD */
			put_bits(csd, 49, 47, 7);
		} else {
			/* (C_SIZE + 1) << (C_SIZE_MULT + 2) blocks of 512 bytes. */
			uint64_t blocks = size / 512;
			// Looks for the smallest multiplier that fits the size in 12 bits. 64 MiB is 131072
			// blocks: mult 3 makes units of 32 blocks, 4096 of them, stored as 4095.
			unsigned mult = 0;
			while (mult < 7 && blocks / (4u << mult) > 4096)
				mult++;
			put_bits(csd, 73, 62, blocks / (4u << mult) - 1);
			put_bits(csd, 49, 47, mult);
		}
		put_bits(csd, 28, 26, 2);
		put_bits(csd, 25, 22, 9);
		ext_csd.assign(512, 0);
		ext_csd[192] = 8; /* revision */
		uint32_t sectors = uint32_t(size / 512);
		memcpy(&ext_csd[212], &sectors, 4); /* little-endian */
		ext_csd[196] = 0x07;                /* card type: high speed 26 and 52 */
		ext_csd[224] = 1;                   /* high-capacity erase size */
		ext_csd[248] = 5;                   /* CMD6 time-out: 50 ms */
		ext_csd[247] = 10;                  /* long power-off time: 100 ms */
		ext_csd[231] = 0x40;                /* secure features: sanitize */
	} else {
		put_bits(cid, 127, 120, 0x03);   /* manufacturer */
		put_bits(cid, 119, 104, 0x5344); /* OEM "SD" */
		const char name[] = "SU32G";
		for (int i = 0; i < 5; i++)
			put_bits(cid, 103 - 8 * i, 96 - 8 * i, uint8_t(name[i]));
		put_bits(cid, 63, 56, 0x80);          /* revision 8.0 */
		put_bits(cid, 55, 24, 0x0badcafe);    /* serial */
		put_bits(cid, 19, 8, (20u << 4) | 6); /* June 2020 */
		if (kind == variant::sdhc) {
			put_bits(csd, 127, 126, 1);
			put_bits(csd, 119, 112, 0x0e); /* TAAC 1 ms */
			put_bits(csd, 103, 96, 0x32);  /* 25 MHz */
			put_bits(csd, 95, 84, 0x5b5);
			put_bits(csd, 83, 80, 9);
			// Capacity in units of 512 KiB, less one: 32 GiB is stored as 65535.
			put_bits(csd, 69, 48, size / (512 * 1024) - 1);
			put_bits(csd, 46, 46, 1); /* ERASE_BLK_EN */
			put_bits(csd, 45, 39, 0x7f);
			put_bits(csd, 28, 26, 2);
			put_bits(csd, 25, 22, 9);
		} else {
			/* C_SIZE and C_SIZE_MULT for 512-byte blocks: (c + 1) << (mult + 2) blocks.
			 */
			uint64_t blocks = size / 512;
			unsigned mult = 0;
			while (mult < 7 && blocks / (4u << mult) > 4096)
				mult++;
			put_bits(csd, 127, 126, 0);
			put_bits(csd, 119, 112, 0x26); /* TAAC */
			put_bits(csd, 111, 104, 0);
			put_bits(csd, 103, 96, 0x32);
			put_bits(csd, 95, 84, 0x5b5);
			put_bits(csd, 83, 80, 9);
			put_bits(csd, 73, 62, blocks / (4u << mult) - 1);
			put_bits(csd, 61, 59, 7);
			put_bits(csd, 58, 56, 7);
			put_bits(csd, 55, 53, 7);
			put_bits(csd, 52, 50, 7);
			put_bits(csd, 49, 47, mult);
			put_bits(csd, 46, 46, 1);
			put_bits(csd, 45, 39, 0x7f);
			put_bits(csd, 28, 26, 2);
			put_bits(csd, 25, 22, 9);
		}
	}
	seal(cid);
	seal(csd);
}

// Puts the R1 word together: pending error events, the state's number from bit 9 up, and the flags
// that follow from the current state. It clears nothing; the callers that report it do.
uint32_t sd_card::status(uint32_t extra) const
{
	uint32_t s = events | extra | (uint32_t(st == state::ina ? 0 : int(st)) << 9);
	if (st == state::tran || st == state::rcv)
		s |= READY_FOR_DATA;
	if (app_cmd)
		s |= APP_CMD;
	if (bkops_urgent)
		s |= 1u << 6; /* exception event */
	return s;
}

bool sd_card::block_addressed() const
{
	return kind == variant::sdhc || (kind == variant::emmc && image.size() > (2ull << 30));
}

// Command arguments count 512-byte blocks on high-capacity cards and bytes on the others: argument
// 8 is byte 4096 or byte 8.
uint64_t sd_card::byte_address(uint32_t arg) const
{
	return block_addressed() ? uint64_t(arg) * 512 : arg;
}

// One poll of the busy line. With busy_left 2 it answers true twice, and the third poll ends
// programming and returns the card to the transfer state.
bool sd_card::busy()
{
	if (!busy_left) {
		if (st == state::prg)
			st = state::tran;
		return false;
	}
	busy_left--;
	return true;
}

// Sends a register as a data block: the bytes are copied and the next read_block() returns them
// and ends the phase.
void sd_card::set_register_data(const uint8_t *p, uint32_t len)
{
	reg_data.assign(p, p + len);
	ph = phase::reg;
	st = state::data;
}

void sd_card::start_read(uint64_t addr, uint32_t blocks)
{
	// Tests the first block alone; read_block() tests each one as it is reached, so a transfer can
	// begin well and run off the end later.
	if (addr + 512 > area().size()) {
		events |= OUT_OF_RANGE;
		return;
	}
	data_addr = addr;
	blocks_left = blocks;
	// A count of 0 means no length was set, and the transfer runs until CMD12.
	open_ended = !blocks;
	ph = phase::read;
	st = state::data;
}

void sd_card::start_write(uint64_t addr, uint32_t blocks)
{
	if (addr + 512 > area().size()) {
		events |= OUT_OF_RANGE;
		return;
	}
	data_addr = addr;
	blocks_left = blocks;
	open_ended = !blocks;
	// Both counts belong to a single transfer, so ACMD22 and write_fail_after start from 0 with
	// each new write.
	written_now = 0;
	well_written_blocks = 0;
	ph = phase::write;
	st = state::rcv;
}

// Loses the volatile state: address, bus settings, phase, events and cache. The stored data and
// the rest of EXT_CSD survive.
void sd_card::power_off()
{
	st = state::idle;
	init_polls = 0;
	ocr = 0;
	rca = 0;
	bus_width = 1;
	high_speed = false;
	signal_1v8 = false;
	bus_speed = drive_strength = current_limit = 0;
	ph = phase::none;
	app_cmd = false;
	events = 0;
	busy_left = 0;
	// Clearing the partition selection makes area() the user area again. The test is needed
	// because EXT_CSD is filled for eMMC alone.
	if (kind == variant::emmc)
		ext_csd[179] &= uint8_t(~7u);
	asleep = false;
	cache_on = false;
	ext_pm_status = 0;
	power_offs++;
}

/* The pages CMD48 reads: the general information, then the two functions' pages. */
std::vector<uint8_t> sd_card::ext_page(uint32_t fno, uint32_t page)
{
	std::vector<uint8_t> p(512, 0);
	auto le16 = [&p](unsigned at, unsigned v) {
		p[at] = uint8_t(v);
		p[at + 1] = uint8_t(v >> 8);
	};
	auto le32 = [&](unsigned at, uint32_t v) {
		le16(at, v & 0xffff);
		le16(at + 2, v >> 16);
	};
	if (fno == 0 && page == 0) {
		le16(0, 0);   /* revision */
		le16(2, 512); /* length */
		p[4] = 2;     /* extensions */
		le16(16, 1);  /* power management at function 1, page 1, offset 0 */
		// Offset of the next entry in the list of extensions, 64 here; the entry at 64 holds 0 and
		// ends the list.
		le16(16 + 40, 64);
		p[16 + 42] = 1;
		// Register address: offset in bits 0-8, page from bit 9, function from bit 18.
		le32(16 + 44, 1u << 18 | 1u << 9);
		le16(64, 2); /* performance at function 2, page 2 */
		le16(64 + 40, 0);
		p[64 + 42] = 1;
		le32(64 + 44, 2u << 18 | 2u << 9 | (ext_perf_offset & 0x1ff));
	} else if (fno == 1 && page == 1) {
		p[0] = 1;                    /* revision */
		p[1] = 0x10 | ext_pm_status; /* power-off notification; bit 0 ready */
	} else if (fno == 2 && page == 2 && ext_perf_offset + 6 < 512) {
		p[ext_perf_offset] = 1;     /* revision */
		p[ext_perf_offset + 4] = 1; /* cache */
		// The cache-enable byte lies 260 past the start of the register set and is shown only if
		// that is still inside the page. ext_write_byte() uses the same offset.
		if (ext_perf_offset + 260 < 512)
			p[ext_perf_offset + 260] = cache_on;
	}
	return p;
}

// Effect of a CMD49 byte. Bit 0 at offset 2 of the power page is the power-off notification, which
// reads as ready straight away; a write to a place not known here is counted and otherwise
// ignored.
void sd_card::ext_write_byte(uint32_t fno, uint32_t page, uint32_t offset, uint8_t value)
{
	if (fno == 1 && page == 1 && offset == 2 && (value & 1)) {
		power_off_notifies++;
		ext_pm_status = 1;
	} else if (fno == 2 && page == 2 && offset == ext_perf_offset + 260) {
		cache_on = value & 1;
	} else if (fno == 2 && page == 2 && offset == ext_perf_offset + 261 && (value & 1)) {
		cache_flushes++; /* written back at once: the bit reads 0 */
	} else {
		stray_ext_writes++;
	}
}

// Runs one command. Removal, scripted failures and sleep come first, then application commands,
// then the plain ones. A command that is refused gets no response, as on a real bus, and shows up
// as an error bit in the next status.
sd_card::answer sd_card::command(uint32_t opcode, uint32_t arg)
{
	answer a;
	if (removed) {
		a.res = result::timeout;
		return a;
	}
	bool acmd = app_cmd;
	// Application commands are logged with 100 added, so ACMD41 appears as 141.
	opcodes.push_back(acmd ? 100 + opcode : opcode);
	// The scripted failures return before app_cmd is cleared, so a command repeated after one is
	// still taken as an application command.
	if (cmd_timeouts) {
		cmd_timeouts--;
		a.res = result::timeout;
		return a;
	}
	if (cmd_crc_errors) {
		cmd_crc_errors--;
		events |= COM_CRC_ERROR;
		a.res = result::crc_error;
		return a;
	}
	// Programming that has run out of busy polls ends here too, for a host that sends its next
	// command without calling busy().
	if (st == state::prg && !busy_left)
		st = state::tran;
	bool emmc = kind == variant::emmc;
	/* eMMC asleep (CMD5): only CMD0 and the awakening CMD5 are heard. */
	if (asleep && opcode != 0 && opcode != 5) {
		a.res = result::timeout;
		return a;
	}
	// The prefix covers one command. Since the flag is now clear, application commands pass
	// APP_CMD to r1() to have it in their response.
	app_cmd = false;
	/* The status reported is the one before the command; errors clear once reported. */
	auto r1 = [&](uint32_t extra = 0) {
		a.resp[0] = status(extra);
		events = 0;
	};
	auto illegal = [&] {
		events |= ILLEGAL_COMMAND;
		a.res = result::timeout;
	};
	// The upper half of the argument holds the card address in the commands that select a card.
	bool addressed = (arg >> 16) == rca;
	if (acmd && !emmc) {
		switch (opcode) {
		case 6: /* bus width */
			if (st != state::tran)
				return illegal(), a;
			bus_width = (arg & 3) == 2 ? 4 : 1;
			r1(APP_CMD);
			return a;
		case 13: { /* SD status, 64 bytes */
			if (st != state::tran)
				return illegal(), a;
			r1(APP_CMD);
			uint8_t ssr[64] = {};
			ssr[0] = bus_width == 4 ? 0x80 : 0;
			ssr[8] = 0x04;  /* speed class 10 */
			ssr[10] = 0x90; /* AU size 9 (4 MiB) */
			ssr[11] = 0x00;
			ssr[12] = 0x00;
			ssr[13] = 0x20; /* erase size 32 AUs */
			ssr[14] = 0x0a; /* erase time-out */
			set_register_data(ssr, 64);
			return a;
		}
		case 22: { /* blocks written well */
			if (st != state::tran)
				return illegal(), a;
			// Status first, since set_register_data() changes the state and the response must show
			// the one before.
			r1(APP_CMD);
			uint8_t n[4] = {
			    uint8_t(well_written_blocks >> 24), uint8_t(well_written_blocks >> 16),
			    uint8_t(well_written_blocks >> 8), uint8_t(well_written_blocks)};
			set_register_data(n, 4);
			return a;
		}
		case 41: /* operating condition */
			if (st != state::idle)
				return illegal(), a;
			last_op_cond_arg = arg;
			// An argument without voltages is an inquiry: it reports the range and doesn't advance
			// the power-up.
			if (arg & OCR_VOLTAGES) {
				// With init_busy_polls at 2, two requests are answered as busy and the third finds
				// the card ready.
				if (init_polls++ >= init_busy_polls) {
					// High capacity is confirmed when the host announced support for it in the
					// same bit, and 1.8 V is offered when asked for and not already in use.
					ocr = OCR_BUSY | OCR_VOLTAGES |
					      (kind == variant::sdhc && (arg & OCR_CCS) ? OCR_CCS
											: 0) |
					      (uhs && !signal_1v8 && (arg & OCR_S18) ? OCR_S18 : 0);
					st = state::ready;
				}
			}
			a.resp[0] = st == state::ready ? ocr : (OCR_VOLTAGES);
			return a;
		case 51: { /* SCR, 8 bytes */
			if (st != state::tran)
				return illegal(), a;
			r1(APP_CMD);
			uint8_t scr[8] = {0x02, 0x35, 0x80, uint8_t(offers_cmd23 ? 0x03 : 0x00),
					  0,    0,    0,    0};
			/* structure 0, version 2; security 3 (SDHC), widths 1 and 4;
			 * version 3; CMD20/23 bits */
			if (kind == variant::sdsc)
				scr[1] = 0x25;
			if (ext_regs) {
				scr[2] |= 0x04; /* version 4 */
				scr[3] |= 0x04; /* CMD48 and CMD49 */
			}
			set_register_data(scr, 8);
			return a;
		}
		default:
			break; /* the others are plain commands */
		}
	}
	switch (opcode) {
	case 0:
		// This argument puts the card in the inactive state, and a plain CMD0 doesn't bring it
		// out; power_off() does.
		if (arg == 0xf0f0f0f0)
			st = state::ina;
		else if (st != state::ina) {
			st = state::idle;
			asleep = false;
			init_polls = 0;
			ocr = 0;
			rca = 0;
			bus_width = 1;
			high_speed = false;
			ph = phase::none;
		}
		a.res = result::ok;
		return a;
	case 1: /* eMMC operating condition */
		if (!emmc || st != state::idle)
			return illegal(), a;
		if (init_polls++ >= init_busy_polls) {
			// 2 << 29 sets bit 30, which announces addressing by sector.
			ocr = OCR_BUSY | 0x00ff8080 | (block_addressed() ? (2u << 29) : 0);
			st = state::ready;
		} else {
			ocr = 0x00ff8080;
		}
		a.resp[0] = ocr;
		return a;
	case 2:
		if (st != state::ready)
			return illegal(), a;
		st = state::ident;
		memcpy(a.resp, cid, sizeof(cid));
		return a;
	case 3:
		if (st != state::ident && st != state::stby)
			return illegal(), a;
		// An eMMC device is given its address by the host, while an SD card chooses one and
		// publishes it.
		if (emmc) {
			rca = uint16_t(arg >> 16);
			r1();
		} else {
			rca = 0x1234;
			uint32_t s = status();
			/* R6: the new address, and status bits 23, 22, 19, 12-0. */
			a.resp[0] = (uint32_t(rca) << 16) | ((s >> 8) & 0xc000) |
				    ((s >> 6) & 0x2000) | (s & 0x1fff);
			events = 0;
		}
		st = state::stby;
		return a;
	case 48:
		/* eMMC with its command queue on: task management (argument 1 discards them all).
		 */
		if (emmc && ext_csd[15] && st == state::tran) {
			r1();
			if ((arg & 0xf) == 1)
				queue_discards++;
			return a;
		}
		[[fallthrough]];
	case 49:
		if (!ext_regs || emmc || st != state::tran)
			return illegal(), a;
		r1();
		{
			// Fields of the extension argument. The length is stored less one, so 0 asks for one
			// byte; bytes past the end of the page are left as zeros.
			uint32_t fno = (arg >> 27) & 0xf, page = (arg >> 18) & 0x1ff,
				 offset = (arg >> 9) & 0x1ff, len = (arg & 0x1ff) + 1;
			if (opcode == 48) {
				std::vector<uint8_t> p = ext_page(fno, page), block(512, 0);
				for (uint32_t i = 0; i < len && offset + i < 512; i++)
					block[i] = p[offset + i];
				set_register_data(block.data(), 512);
			} else {
				// Kept in the argument's own layout for write_block(), which takes the fields
				// apart when the data arrives.
				ext_target = fno << 27 | page << 18 | offset << 9;
				ph = phase::ext_write;
				st = state::rcv;
			}
		}
		return a;
	case 5:
		// An awake card must be deselected to go to sleep. Otherwise the command falls through to
		// the I/O commands and gets no answer, as on a memory card.
		if (emmc && (arg >> 16) == rca && (st == state::stby || asleep)) {
			/* SLEEP_AWAKE: bit 15 sends a deselected card to sleep, clear wakes it. */
			asleep = arg & (1u << 15);
			if (asleep)
				sleeps++;
			a.resp[0] = status();
			return a;
		}
		[[fallthrough]];
	case 52:
	case 53: /* no I/O functions: no answer */
		a.res = result::timeout;
		return a;
	case 6:
		if (emmc) { /* SWITCH: write an EXT_CSD byte */
			if (st != state::tran)
				return illegal(), a;
			// Argument 0x03b90100 has access 3 (write byte), index 185 and value 1.
			uint32_t access = (arg >> 24) & 3, index = (arg >> 16) & 0xff,
				 value = (arg >> 8) & 0xff;
			r1();
			// The response has already been built, so a switch error shows in the next status. A
			// refused switch also goes through the busy period.
			if (refuse_switch && refuse_switch(index, value))
				events |= SWITCH_ERROR;
			else if (access == 3 && index == 165)
				sanitizes++; /* a start bit, not kept */
			else if (access == 3 && index == 164 && value == 1) {
				bkops_runs++; /* a start bit: the work is done at once */
				bkops_urgent = false;
				ext_csd[246] = 0;
			} else if (access == 3 && index < 512)
				ext_csd[index] = uint8_t(value);
			else
				events |= SWITCH_ERROR;
			st = state::prg;
			busy_left = busy_polls;
			return a;
		} else { /* SWITCH_FUNC: 64-byte status */
			if (st != state::tran)
				return illegal(), a;
			r1();
			uint8_t sw[64] = {};
			sw[0] = 0;
			sw[1] = 200;                                /* maximum current, mA */
			sw[13] = high_speed_function ? 0x03 : 0x01; /* group 1: functions 0 and 1 */
			if (uhs) {
				sw[13] = 0x1f; /* SDR12, SDR25, SDR50, SDR104, DDR50 */
				sw[9] = 0x0f;  /* driver types B, A, C, D */
				sw[7] = 0x0f;  /* 200 to 800 mA */
			}
			// Function 0xf means no change and reports the current one. With bit 31 clear the
			// command is a query and leaves the settings alone.
			uint32_t fn = arg & 0xf;
			bool set = arg >> 31;
			// A function the card lacks is reported as 0xf and not applied: function 3 without UHS
			// gives 0xf.
			uint32_t chosen = fn == 0xf ? (high_speed ? 1 : bus_speed)
					  : (fn == 1 && !high_speed_function) ? 0xf
					  : (fn > 1 && (!uhs || fn > 4))      ? 0xf
									      : fn;
			if (set && chosen == 1)
				high_speed = true;
			if (set && chosen == 0)
				high_speed = false;
			if (set && chosen != 0xf)
				bus_speed = chosen;
			/* Groups 3 (driver strength) and 4 (current limit): 0-3 on a UHS card. */
			uint32_t drv = (arg >> 8) & 0xf, cur = (arg >> 12) & 0xf;
			drv = drv == 0xf ? drive_strength : (uhs && drv <= 3 ? drv : 0xf);
			cur = cur == 0xf ? current_limit : (uhs && cur <= 3 ? cur : 0xf);
			if (set && drv != 0xf)
				drive_strength = drv;
			if (set && cur != 0xf)
				current_limit = cur;
			// Group 4 in the high half, group 3 in the low: current limit 1 with driver strength 2
			// gives 0x12.
			sw[15] = uint8_t((cur & 0xf) << 4 | (drv & 0xf));
			sw[16] = uint8_t(chosen);
			sw[17] = 1; /* structure version */
			set_register_data(sw, 64);
			return a;
		}
	case 7:
		if (addressed && (st == state::stby || st == state::dis)) {
			r1();
			// Changed after r1(), so the response still shows the state in which the card was
			// selected.
			st = state::tran;
		} else if (!addressed && st != state::idle) {
			st = state::stby; /* deselected: no answer */
			a.res = result::timeout;
		} else {
			return illegal(), a;
		}
		return a;
	case 8:
		if (emmc) { /* EXT_CSD read */
			if (st != state::tran)
				return illegal(), a;
			r1();
			// The hook edits a copy: the host sees the altered bytes while the card goes on
			// working from its own.
			if (ext_csd_view) {
				std::vector<uint8_t> copy = ext_csd;
				ext_csd_view(copy);
				set_register_data(copy.data(), 512);
			} else {
				set_register_data(ext_csd.data(), 512);
			}
			return a;
		}
		// Answered in the idle state alone, that is, before ACMD41 has made the card ready.
		if (st != state::idle)
			return illegal(), a;
		a.resp[0] = arg & 0xfff; /* the voltage accepted and the echo */
		return a;
	case 9:
	case 10:
		if (st != state::stby || !addressed)
			return illegal(), a;
		memcpy(a.resp, opcode == 9 ? csd : cid, sizeof(csd));
		return a;
	case 12:
		if (st != state::data && st != state::rcv)
			return illegal(), a;
		// The response is built before data_end(), so it reports the data or receive state that
		// the command ended.
		r1();
		data_end();
		return a;
	case 13:
		if (!addressed || st == state::idle || st == state::ready || st == state::ident)
			return illegal(), a;
		r1();
		// A status poll uses up busy time like a call of busy(). With busy_left 1 this answer
		// still says programming, and the next command finds the transfer state.
		if (st == state::prg && busy_left)
			busy_left--;
		return a;
	case 11: /* voltage switch: a UHS card that offered 1.8 V, before identification */
		// Accepted once, between ACMD41 and CMD2; signal_1v8 then also stops ACMD41 from offering
		// the switch again.
		if (!uhs || emmc || st != state::ready || signal_1v8)
			return illegal(), a;
		r1();
		signal_1v8 = true;
		voltage_switches++;
		return a;
	case 14: /* bus test read: the complement of what CMD19 sent */
	case 19: /* bus test write */
		if (!emmc || st != state::tran)
			return illegal(), a;
		r1();
		if (opcode == 19) {
			ph = phase::bus_test;
			st = state::rcv;
			return a;
		}
		{
			std::vector<uint8_t> back = bus_test_data;
			// A good bus returns each byte inverted; a broken one returns it unchanged, so the
			// host's comparison fails.
			for (uint8_t &b : back)
				b = bus_test_broken ? b : uint8_t(~b);
			set_register_data(back.data(), uint32_t(back.size()));
		}
		return a;
	case 16:
		if (st != state::tran)
			return illegal(), a;
		blocklen = arg;
		r1();
		return a;
	case 17:
	case 18:
	case 24:
	case 25: {
		if (st != state::tran)
			return illegal(), a;
		r1();
		bool single = opcode == 17 || opcode == 24;
		bool boot_area = &area() == &boot[0] || &area() == &boot[1];
		// Refusals go into this command's own response, and no data phase begins: the card stays
		// in the transfer state.
		if (byte_address(arg) + 512 > area().size())
			a.resp[0] |= OUT_OF_RANGE;
		else if (opcode >= 24 && boot_area && (ext_csd[173] & 0x05))
			a.resp[0] |= WP_VIOLATION; /* boot write protection */
		else if (opcode < 24)
			start_read(byte_address(arg), single ? 1 : pre_count);
		else
			start_write(byte_address(arg), single ? 1 : pre_count);
		// CMD23 applies to the one transfer after it, even if that transfer was refused.
		pre_count = 0;
		return a;
	}
	case 23:
		if (st != state::tran || (!emmc && !offers_cmd23))
			return illegal(), a;
		pre_count = arg & 0xffff;
		r1();
		return a;
	case 32:
	case 35:
		if (st != state::tran)
			return illegal(), a;
		erase_start = arg;
		// Setting the end as well makes a start without an end command erase a single block, and
		// means the end must be sent second.
		erase_end = arg;
		r1();
		return a;
	case 33:
	case 36:
		if (st != state::tran)
			return illegal(), a;
		erase_end = arg;
		r1();
		return a;
	case 38: {
		if (st != state::tran)
			return illegal(), a;
		r1();
		// The end block is included. On a block-addressed card, start 8 and end 15 cover bytes
		// 4096 up to 8192.
		uint64_t from = byte_address(erase_start), to = byte_address(erase_end) + 512;
		if (to > image.size() || from >= to) {
			a.resp[0] |= ERASE_SEQ_ERROR;
			return a;
		}
		std::fill(image.begin() + long(from), image.begin() + long(to), uint8_t(0));
		st = state::prg;
		busy_left = busy_polls;
		return a;
	}
	case 55:
		// A card in the idle state has no address yet, so the prefix is accepted there whatever
		// the argument.
		if (st != state::idle && !addressed)
			return illegal(), a;
		app_cmd = true;
		r1(APP_CMD);
		return a;
	default:
		return illegal(), a;
	}
}

// Gives the host the next block of the current phase, either a register or data from the selected
// area. A call outside a read phase sets an error event and times out.
sd_card::result sd_card::read_block(uint8_t *buf, uint32_t len)
{
	if (removed)
		return result::timeout;
	if (data_timeouts) {
		data_timeouts--;
		return result::timeout;
	}
	if (ph == phase::reg) {
		// A register may be shorter than the buffer, and the rest is filled with zeros.
		memset(buf, 0, len);
		memcpy(buf, reg_data.data(), std::min<size_t>(len, reg_data.size()));
		data_end();
		return result::ok;
	}
	if (ph != phase::read || data_addr + len > area().size()) {
		events |= OUT_OF_RANGE;
		return result::timeout;
	}
	if (&area() == &rpmb) {
		/* The response to the last request, once. */
		memset(buf, 0, len);
		memcpy(buf, rpmb_response.data(), std::min<size_t>(len, rpmb_response.size()));
	} else {
		memcpy(buf, &area()[data_addr], len);
	}
	data_addr += len;
	if (!open_ended && --blocks_left == 0)
		data_end();
	// The block has been copied and counted by now, so after this error the card stands at the
	// next block, and a retry has to start a new read.
	if (data_crc_errors) {
		data_crc_errors--;
		return result::crc_error;
	}
	return result::ok;
}

// Takes one block in whichever receive phase the last command opened. A bus test or extension
// write ends after its single block; a normal write goes on until its count or CMD12.
sd_card::result sd_card::write_block(const uint8_t *buf, uint32_t len)
{
	if (removed)
		return result::timeout;
	if (data_timeouts) {
		data_timeouts--;
		return result::timeout;
	}
	if (ph == phase::bus_test) {
		bus_test_data.assign(buf, buf + len);
		ph = phase::none;
		st = state::tran;
		return result::ok;
	}
	if (ph == phase::ext_write) {
		// A single byte of the block is used, since the model writes extension registers one byte
		// at a time.
		ext_write_byte((ext_target >> 27) & 0xf, (ext_target >> 18) & 0x1ff,
			       (ext_target >> 9) & 0x1ff, buf[0]);
		ph = phase::none;
		st = state::tran;
		return result::ok;
	}
	if (ph != phase::write || data_addr + len > area().size()) {
		events |= OUT_OF_RANGE;
		return result::timeout;
	}
	// Unlike in read_block(), the error comes before the data is stored, so neither the address
	// nor the counts move.
	if (data_crc_errors) {
		data_crc_errors--;
		return result::crc_error;
	}
	// With write_fail_after at 3, three blocks of a transfer are stored and the fourth is refused;
	// ACMD22 then reports 3.
	if (write_fail_after >= 0 && written_now >= uint32_t(write_fail_after)) {
		events |= CARD_ERROR;
		return result::crc_error; /* the card's CRC status token: data not taken */
	}
	if (&area() == &rpmb && len == 512) {
		rpmb_request(buf);
	} else {
		memcpy(&area()[data_addr], buf, len);
		// Reports changes to the user area; writes to boot partitions and RPMB frames don't reach
		// the hook.
		if (on_write && &area() == &image)
			on_write(data_addr, buf, len);
	}
	data_addr += len;
	written_now++;
	well_written_blocks = written_now;
	if (!open_ended && --blocks_left == 0)
		data_end();
	return result::ok;
}

// Closes a data phase, whether by count, by CMD12 or after a register. A write leads to
// programming with its busy time, anything else straight back to the transfer state.
void sd_card::data_end()
{
	// Read before the phase is cleared, since it decides the next state.
	bool wrote = ph == phase::write;
	ph = phase::none;
	if (st == state::data || st == state::rcv) {
		st = wrote ? state::prg : state::tran;
		if (wrote) {
			// busy_polls sets the normal length. The write whose number is stuck_write gets the
			// largest count instead, so the card looks stuck to any host with a time-out. Writes
			// are counted per transfer, not per block.
			busy_left = busy_polls;
			if (++writes == stuck_write)
				busy_left = ~0u;
			// After this many writes the device asks for background operations, through the status
			// bit and byte 246, until CMD6 starts them.
			if (kind == variant::emmc && writes == bkops_after) {
				bkops_urgent = true;
				ext_csd[246] = 2;
			}
		}
	}
}

namespace
{

/* SHA-256 and HMAC-SHA256, for the RPMB frames' MACs. */
struct sha256 {
	// Initial hash values of the standard. An object hashes one message: add() any number of
	// times, then finish() once.
	uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
			 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
	uint8_t block[64] = {};
	size_t used = 0;
	uint64_t total = 0;

	// n must be 1 to 31, as a shift by 32 is undefined.
	static uint32_t ror(uint32_t x, unsigned n) { return x >> n | x << (32 - n); }
	// Folds one full 64-byte block into h. The caller sets used back to 0.
	void compress()
	{
		static const uint32_t k[64] = {
		    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1,
		    0x923f82a4, 0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3,
		    0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786,
		    0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
		    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147,
		    0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13,
		    0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
		    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
		    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a,
		    0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208,
		    0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
		uint32_t w[64];
		for (int i = 0; i < 16; i++)
			w[i] = uint32_t(block[4 * i]) << 24 | uint32_t(block[4 * i + 1]) << 16 |
			       uint32_t(block[4 * i + 2]) << 8 | block[4 * i + 3];
		// Extends the 16 message words to 64, each from four earlier ones.
		for (int i = 16; i < 64; i++) {
			uint32_t s0 = ror(w[i - 15], 7) ^ ror(w[i - 15], 18) ^ (w[i - 15] >> 3);
			uint32_t s1 = ror(w[i - 2], 17) ^ ror(w[i - 2], 19) ^ (w[i - 2] >> 10);
			w[i] = w[i - 16] + s0 + w[i - 7] + s1;
		}
		uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6],
			 hh = h[7];
		for (int i = 0; i < 64; i++) {
			uint32_t t1 = hh + (ror(e, 6) ^ ror(e, 11) ^ ror(e, 25)) +
				      ((e & f) ^ (~e & g)) + k[i] + w[i];
			uint32_t t2 =
			    (ror(a, 2) ^ ror(a, 13) ^ ror(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
			// The working values move down one place from the bottom up, so each is read before it
			// is overwritten.
			hh = g;
			g = f;
			f = e;
			e = d + t1;
			d = c;
			c = b;
			b = a;
			a = t1 + t2;
		}
		h[0] += a;
		h[1] += b;
		h[2] += c;
		h[3] += d;
		h[4] += e;
		h[5] += f;
		h[6] += g;
		h[7] += hh;
	}
	// Bytes collect in block, and a full block is compressed at once, so used stays below 64
	// between calls.
	void add(const uint8_t *p, size_t n)
	{
		total += n;
		while (n--) {
			block[used++] = *p++;
			if (used == 64) {
				compress();
				used = 0;
			}
		}
	}
	void finish(uint8_t out[32])
	{
		// Taken before the padding, which also goes through add() and raises total.
		uint64_t bits = total * 8;
		uint8_t pad = 0x80;
		add(&pad, 1);
		pad = 0;
		// Leaves 8 bytes for the length. A 3-byte message gets 0x80 and 52 zeros to reach 56; one
		// of 60 bytes first fills its block and pads on into the next.
		while (used != 56)
			add(&pad, 1);
		for (int i = 7; i >= 0; i--) {
			uint8_t b = uint8_t(bits >> (8 * i));
			add(&b, 1);
		}
		for (int i = 0; i < 32; i++)
			out[i] = uint8_t(h[i / 4] >> (24 - 8 * (i % 4)));
	}
};

void hmac_sha256(const uint8_t key[32], const uint8_t *msg, size_t len, uint8_t out[32])
{
	// The 32-byte key is extended with zeros to the 64-byte block and combined with 0x36 for the
	// inner hash and 0x5c for the outer.
	uint8_t pad[64];
	sha256 inner, outer;
	for (int i = 0; i < 64; i++)
		pad[i] = uint8_t((i < 32 ? key[i] : 0) ^ 0x36);
	inner.add(pad, 64);
	inner.add(msg, len);
	uint8_t digest[32];
	inner.finish(digest);
	for (int i = 0; i < 64; i++)
		pad[i] = uint8_t((i < 32 ? key[i] : 0) ^ 0x5c);
	outer.add(pad, 64);
	outer.add(digest, 32);
	outer.finish(out);
}

/* Frame fields (big-endian). */
constexpr size_t RPMB_MAC = 196, RPMB_DATA = 228, RPMB_NONCE = 484, RPMB_COUNTER = 500,
		 RPMB_ADDRESS = 504, RPMB_COUNT = 506, RPMB_RESULT = 508, RPMB_TYPE = 510;
constexpr uint16_t RPMB_OK = 0, RPMB_GENERAL = 1, RPMB_AUTH = 2, RPMB_COUNTER_FAIL = 3,
		   RPMB_ADDRESS_FAIL = 4, RPMB_NO_KEY = 7;

uint16_t get16(const uint8_t *p)
{
	return uint16_t(p[0] << 8 | p[1]);
}
void put16(uint8_t *p, uint16_t v)
{
	p[0] = uint8_t(v >> 8);
	p[1] = uint8_t(v);
}
uint32_t get32(const uint8_t *p)
{
	return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
void put32(uint8_t *p, uint32_t v)
{
	for (int i = 0; i < 4; i++)
		p[i] = uint8_t(v >> (24 - 8 * i));
}

} // namespace

// Makes the file's private HMAC available outside, so that a host can build and check frames with
// the same code.
void rpmb_mac(const uint8_t key[32], const uint8_t *msg, size_t len, uint8_t out[32])
{
	hmac_sha256(key, msg, len, out);
}

void sd_card::add_hardware_partitions(unsigned boot_mult, unsigned rpmb_mult)
{
	if (kind != variant::emmc)
		return;
	ext_csd[226] = uint8_t(boot_mult);
	ext_csd[168] = uint8_t(rpmb_mult);
	// Sizes are in units of 128 KiB: a boot_mult of 32 gives two partitions of 4 MiB. Earlier
	// contents are replaced with zeros.
	boot[0].assign(size_t(boot_mult) << 17, 0);
	boot[1].assign(size_t(boot_mult) << 17, 0);
	rpmb.assign(size_t(rpmb_mult) << 17, 0);
}

// The storage that data commands work on, chosen by the low three bits of EXT_CSD byte 179. A
// partition that was never added is empty, so the range checks refuse access to it.
std::vector<uint8_t> &sd_card::area()
{
	if (kind != variant::emmc)
		return image;
	switch (ext_csd[179] & 7) {
	case 1:
		return boot[0];
	case 2:
		return boot[1];
	case 3:
		return rpmb;
	default:
		return image;
	}
}

/*
 * One request frame: key programming, counter read, authenticated write
 * and read (256 bytes at a half-sector address), result read. The answer
 * is the frame the next read of the partition returns.
 */
void sd_card::rpmb_request(const uint8_t *frame)
{
	uint16_t type = get16(frame + RPMB_TYPE);
	std::vector<uint8_t> resp(512, 0);
	uint16_t result = RPMB_OK;
	auto mac_ok = [&] {
		uint8_t mac[32];
		// The MAC covers the frame from the data field to the end, bytes 228 to 511, which is 284
		// bytes.
		hmac_sha256(rpmb_key, frame + RPMB_DATA, 512 - RPMB_DATA, mac);
		return memcmp(mac, frame + RPMB_MAC, 32) == 0;
	};
	switch (type) {
	case 0x0001: /* key programming: the last result only */
		// The key can be programmed once; a later attempt fails and leaves the first in place.
		if (rpmb_key_set) {
			result = RPMB_GENERAL;
		} else {
			memcpy(rpmb_key, frame + RPMB_MAC, 32);
			rpmb_key_set = true;
		}
		rpmb_last_result = result;
		rpmb_last_type = 0x0100;
		// Key programming and writes prepare no response frame. The host fetches their outcome
		// with a result read, which uses the saved result and type.
		return;
	case 0x0003: { /* authenticated write of one half-sector */
		uint16_t addr = get16(frame + RPMB_ADDRESS);
		// The first failed check decides the result: key, MAC, counter, then address and count.
		// The counter is trusted only after the MAC that covers it has matched.
		if (!rpmb_key_set)
			result = RPMB_NO_KEY;
		else if (!mac_ok())
			result = RPMB_AUTH;
		else if (get32(frame + RPMB_COUNTER) != rpmb_counter)
			result = RPMB_COUNTER_FAIL;
		else if ((size_t(addr) + 1) * 256 > rpmb.size() || get16(frame + RPMB_COUNT) != 1)
			result = RPMB_ADDRESS_FAIL;
		if (result == RPMB_OK) {
			memcpy(&rpmb[size_t(addr) * 256], frame + RPMB_DATA, 256);
			// Raised on success alone. A frame sent again then carries an old counter and is
			// refused.
			rpmb_counter++;
		}
		rpmb_last_result = result;
		rpmb_last_type = 0x0300;
		return;
	}
	case 0x0005: /* result read */
		put16(&resp[RPMB_RESULT], rpmb_last_result);
		put16(&resp[RPMB_TYPE], rpmb_last_type);
		put32(&resp[RPMB_COUNTER], rpmb_counter);
		break;
	case 0x0002: /* counter read */
		// The host's nonce goes back under the MAC, which ties the answer to this request.
		memcpy(&resp[RPMB_NONCE], frame + RPMB_NONCE, 16);
		put32(&resp[RPMB_COUNTER], rpmb_counter);
		put16(&resp[RPMB_RESULT], rpmb_key_set ? RPMB_OK : RPMB_NO_KEY);
		put16(&resp[RPMB_TYPE], 0x0200);
		break;
	case 0x0004: { /* authenticated read of one half-sector */
		uint16_t addr = get16(frame + RPMB_ADDRESS);
		memcpy(&resp[RPMB_NONCE], frame + RPMB_NONCE, 16);
		put16(&resp[RPMB_ADDRESS], addr);
		put16(&resp[RPMB_COUNT], 1);
		// Addresses count half-sectors of 256 bytes: address 3 needs a partition of at least 1024
		// bytes. Out of range, the data field stays zero.
		if ((size_t(addr) + 1) * 256 > rpmb.size())
			result = RPMB_ADDRESS_FAIL;
		else
			memcpy(&resp[RPMB_DATA], &rpmb[size_t(addr) * 256], 256);
		put16(&resp[RPMB_RESULT], rpmb_key_set ? result : RPMB_NO_KEY);
		put16(&resp[RPMB_TYPE], 0x0400);
		break;
	}
	default:
		put16(&resp[RPMB_RESULT], RPMB_GENERAL);
		// A response type is the request type moved to the high byte: 0x0004 is answered as
		// 0x0400.
		put16(&resp[RPMB_TYPE], uint16_t(type << 8));
		break;
	}
	// Done last, since it covers the fields set above. Without a key the MAC field stays zero.
	if (rpmb_key_set)
		hmac_sha256(rpmb_key, &resp[RPMB_DATA], 512 - RPMB_DATA, &resp[RPMB_MAC]);
	rpmb_response = resp;
}

} // namespace sim
