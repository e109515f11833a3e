/*
 * The legacy command interface of raw NAND: for controllers without an
 * execute-operation callback the operation builders send each command
 * with its column and page through send_command, which drives the
 * command and address latches through cmd_ctrl, and move data through
 * the byte hooks over the controller's data registers. Here are the two
 * send_command forms (small and large pages), the ready waits, and the
 * defaults the scan installs.
 */
#include <asm/io.h>
#include <asm/ppc_time.h>
#include <norva/errno.h>
#include <norva/jiffies.h>
#include <norva/printk.h>
#include <norva/rawnand.h>

namespace
{

constexpr u32 NAND_CMD_READ0 = 0x00, NAND_CMD_READ1 = 0x01, NAND_CMD_RNDOUT = 0x05,
	      NAND_CMD_PAGEPROG = 0x10, NAND_CMD_CACHEDPROG = 0x15, NAND_CMD_READSTART = 0x30,
	      NAND_CMD_READOOB = 0x50, NAND_CMD_ERASE1 = 0x60, NAND_CMD_STATUS = 0x70,
	      NAND_CMD_SEQIN = 0x80, NAND_CMD_RNDIN = 0x85, NAND_CMD_READID = 0x90,
	      NAND_CMD_ERASE2 = 0xd0, NAND_CMD_RNDOUTSTART = 0xe0, NAND_CMD_PARAM = 0xec,
	      NAND_CMD_GET_FEATURES = 0xee, NAND_CMD_SET_FEATURES = 0xef, NAND_CMD_RESET = 0xff;
constexpr u32 NO_COMMAND = u32(nand_cmd_none);
constexpr u8 STATUS_READY = 0x40;
constexpr unsigned READY_WAIT_JIFFIES = 400, STATUS_WAIT_JIFFIES = 250, PANIC_POLLS = 400;

constexpr u32 CE = nand_ctrl_chip_enable, CLE = nand_ctrl_command, ALE = nand_ctrl_address,
	      CHANGE = nand_ctrl_change;

raw_nand_legacy_hooks &hooks(raw_nand_chip *chip)
{
	return chip->legacy;
}

bool bus16(const raw_nand_chip *chip)
{
	return chip->chip_options & chip_opt_bus_16bit;
}

/* The commands whose single address byte and data travel 8 bits wide on any bus. */
bool eight_bit_opcode(u32 command)
{
	return command == NAND_CMD_READID || command == NAND_CMD_PARAM ||
	       command == NAND_CMD_GET_FEATURES || command == NAND_CMD_SET_FEATURES;
}

u8 status_byte(raw_nand_chip *chip)
{
	return hooks(chip).byte_in(chip);
}

/* Polls the status byte (after a READ STATUS) until ready or 250 jiffies have passed. */
void wait_status_ready(raw_nand_chip *chip)
{
	unsigned long end = jiffies + STATUS_WAIT_JIFFIES;
	do {
		if (status_byte(chip) & STATUS_READY)
			return;
	} while (!time_after(jiffies, end));
}

/* Whether the chip reports ready: its ready line, else the status byte's ready bit. */
bool chip_ready(raw_nand_chip *chip)
{
	if (hooks(chip).ready_line)
		return hooks(chip).ready_line(chip);
	return status_byte(chip) & STATUS_READY;
}

void column_change_delay(raw_nand_chip *chip)
{
	if (!(chip->chip_options & chip_opt_column_change_delay))
		return;
	const raw_nand_controller_callbacks *cb = chip->host_controller->callbacks;
	const raw_nand_interface_config *cfg = chip->active_timing;
	if (cb && cb->setup_interface && !(chip->chip_options & chip_opt_fixed_timings) && cfg &&
	    cfg->type == nand_interface_sdr)
		udelay((cfg->sdr.tCCS_min + 999999) / 1000000);
	else
		udelay(1);
}

/* The wait after a command that has nothing more to send. */
void wait_after(raw_nand_chip *chip, u32 command)
{
	if (command == NAND_CMD_RESET && !hooks(chip).ready_line) {
		udelay(hooks(chip).fixed_delay_us);
		hooks(chip).cmd_ctrl(chip, int(NAND_CMD_STATUS), CE | CLE | CHANGE);
		hooks(chip).cmd_ctrl(chip, nand_cmd_none, CE | CHANGE);
		wait_status_ready(chip);
		return;
	}
	if (!hooks(chip).ready_line) {
		udelay(hooks(chip).fixed_delay_us);
		return;
	}
	udelay(1);
	nand_wait_ready(chip);
}

/* Column and page cycles through cmd_ctrl; the column in bus words on a 16-bit bus. */
void send_address(raw_nand_chip *chip, u32 command, int column, int page, bool two_columns)
{
	u32 ctrl = CE | ALE | CHANGE;
	if (column != -1) {
		int c = column;
		if (bus16(chip) && !eight_bit_opcode(command))
			c >>= 1;
		hooks(chip).cmd_ctrl(chip, c & 0xff, ctrl);
		ctrl &= ~CHANGE;
		if (two_columns && !eight_bit_opcode(command))
			hooks(chip).cmd_ctrl(chip, (c >> 8) & 0xff, ctrl);
	}
	if (page != -1) {
		hooks(chip).cmd_ctrl(chip, page & 0xff, ctrl);
		hooks(chip).cmd_ctrl(chip, (page >> 8) & 0xff, CE | ALE);
		if (chip->chip_options & chip_opt_three_row_cycles)
			hooks(chip).cmd_ctrl(chip, (page >> 16) & 0xff, CE | ALE);
	}
}

/* ---- the default byte hooks over the data registers ---- */

u8 byte_in8(raw_nand_chip *chip)
{
	return in_8(static_cast<volatile u8 *>(hooks(chip).data_read_addr));
}

/* A 16-bit bus: the byte at the register's second address, its high byte read little-endian. */
u8 byte_in16(raw_nand_chip *chip)
{
	return u8(in_le16(static_cast<volatile u16 *>(hooks(chip).data_read_addr)) >> 8);
}

void bytes_in8(raw_nand_chip *chip, u8 *buf, u32 len)
{
	auto *reg = static_cast<volatile u8 *>(hooks(chip).data_read_addr);
	for (u32 i = 0; i < len; i++)
		buf[i] = in_8(reg);
}

void bytes_out8(raw_nand_chip *chip, const u8 *buf, u32 len)
{
	auto *reg = static_cast<volatile u8 *>(hooks(chip).data_write_addr);
	for (u32 i = 0; i < len; i++)
		out_8(reg, buf[i]);
}

/* Words of a 16-bit bus in the buffer's own byte order: the length is halved. */
void bytes_in16(raw_nand_chip *chip, u8 *buf, u32 len)
{
	auto *reg = static_cast<volatile u16 *>(hooks(chip).data_read_addr);
	for (u32 i = 0; i + 1 < len; i += 2) {
		u16 w = in_le16(reg);
		buf[i] = u8(w);
		buf[i + 1] = u8(w >> 8);
	}
}

void bytes_out16(raw_nand_chip *chip, const u8 *buf, u32 len)
{
	auto *reg = static_cast<volatile u16 *>(hooks(chip).data_write_addr);
	for (u32 i = 0; i + 1 < len; i += 2)
		out_le16(reg, u16(buf[i] | buf[i + 1] << 8));
}

void byte_out8(raw_nand_chip *chip, u8 byte)
{
	hooks(chip).bytes_out(chip, &byte, 1);
}

/* One 16-bit word whose value is the byte. */
void byte_out16(raw_nand_chip *chip, u8 byte)
{
	u8 word[2] = {byte, 0};
	hooks(chip).bytes_out(chip, word, 2);
}

/* Only target 0; -1 drops chip enable. */
void select_target_default(raw_nand_chip *chip, int cs)
{
	if (cs == -1)
		hooks(chip).cmd_ctrl(chip, nand_cmd_none, CHANGE);
	else if (cs != 0)
		pr_err("nand: invalid target %d\n", cs);
}

/* Switches each byte hook left at one width's default to the other's, for the bus's width. */
template <typename F>
void pick(F &hook, F eight, F sixteen, bool wide)
{
	if (!hook || hook == eight || hook == sixteen)
		hook = wide ? sixteen : eight;
}

} // namespace

extern "C" {

void nand_wait_ready(raw_nand_chip *chip)
{
	if (!hooks(chip).ready_line) {
		udelay(hooks(chip).fixed_delay_us);
		return;
	}
	if (chip->panic_write) {
		for (unsigned i = 0; i < PANIC_POLLS; i++) {
			if (hooks(chip).ready_line(chip))
				return;
			udelay(1000);
		}
		return;
	}
	unsigned long end = jiffies + READY_WAIT_JIFFIES;
	do {
		if (hooks(chip).ready_line(chip))
			return;
	} while (!time_after(jiffies, end));
	if (!hooks(chip).ready_line(chip) && printk_ratelimit())
		pr_warn("timeout while waiting for chip to become ready\n");
}

int raw_nand_default_wait_status(raw_nand_chip *chip)
{
	udelay(1);
	hooks(chip).send_command(chip, NAND_CMD_STATUS, -1, -1);
	if (chip->panic_write) {
		for (unsigned i = 0; i < PANIC_POLLS && !chip_ready(chip); i++)
			udelay(1000);
	} else {
		unsigned long end = jiffies + READY_WAIT_JIFFIES;
		while (!chip_ready(chip) && !time_after(jiffies, end))
			;
	}
	u8 status = status_byte(chip);
	if (!(status & STATUS_READY))
		pr_warn("nand: chip still busy after its status wait\n");
	return status;
}

void raw_nand_command_small(raw_nand_chip *chip, u32 command, int column, int page)
{
	u32 writesize = chip->base.mtd.writesize;
	if (command == NAND_CMD_SEQIN) {
		u32 pointer;
		if (column >= int(writesize)) {
			column -= int(writesize);
			pointer = NAND_CMD_READOOB;
		} else if (column > 255) {
			column -= 256;
			pointer = NAND_CMD_READ1;
		} else {
			pointer = NAND_CMD_READ0;
		}
		hooks(chip).cmd_ctrl(chip, int(pointer), CE | CLE | CHANGE);
		hooks(chip).cmd_ctrl(chip, int(command), CE | CLE);
	} else if (command != NO_COMMAND) {
		hooks(chip).cmd_ctrl(chip, int(command), CE | CLE | CHANGE);
	}
	send_address(chip, command, column, page, false);
	hooks(chip).cmd_ctrl(chip, nand_cmd_none, CE | CHANGE);
	switch (command) {
	case NAND_CMD_PAGEPROG:
	case NAND_CMD_ERASE1:
	case NAND_CMD_ERASE2:
	case NAND_CMD_SEQIN:
	case NAND_CMD_STATUS:
	case NAND_CMD_READID:
	case NAND_CMD_SET_FEATURES:
	case NO_COMMAND:
		return;
	case NAND_CMD_READ0:
		if (column == -1 && page == -1)
			return;
		break;
	default:
		break;
	}
	wait_after(chip, command);
}

void raw_nand_command_large(raw_nand_chip *chip, u32 command, int column, int page)
{
	if (command == NAND_CMD_READOOB) {
		column += int(chip->base.mtd.writesize);
		command = NAND_CMD_READ0;
	}
	if (command != NO_COMMAND)
		hooks(chip).cmd_ctrl(chip, int(command), CE | CLE | CHANGE);
	send_address(chip, command, column, page, true);
	hooks(chip).cmd_ctrl(chip, nand_cmd_none, CE | CHANGE);
	switch (command) {
	case NAND_CMD_CACHEDPROG:
	case NAND_CMD_PAGEPROG:
	case NAND_CMD_ERASE1:
	case NAND_CMD_ERASE2:
	case NAND_CMD_SEQIN:
	case NAND_CMD_SET_FEATURES:
	case NAND_CMD_STATUS:
	case NAND_CMD_READID:
	case NO_COMMAND:
		return;
	case NAND_CMD_RNDIN:
		column_change_delay(chip);
		return;
	case NAND_CMD_RNDOUT:
		hooks(chip).cmd_ctrl(chip, int(NAND_CMD_RNDOUTSTART), CE | CLE | CHANGE);
		hooks(chip).cmd_ctrl(chip, nand_cmd_none, CE | CHANGE);
		column_change_delay(chip);
		return;
	case NAND_CMD_READ0:
		if (column == -1 && page == -1)
			return;
		/* A read with its address starts with READ START and waits. */
		hooks(chip).cmd_ctrl(chip, int(NAND_CMD_READSTART), CE | CLE | CHANGE);
		hooks(chip).cmd_ctrl(chip, nand_cmd_none, CE | CHANGE);
		break;
	default:
		break;
	}
	wait_after(chip, command);
}

void raw_nand_legacy_set_defaults(raw_nand_chip *chip)
{
	if (!raw_nand_uses_legacy(chip))
		return;
	raw_nand_legacy_hooks &h = hooks(chip);
	bool wide = bus16(chip);
	if (!h.fixed_delay_us)
		h.fixed_delay_us = 20;
	if (!h.send_command)
		h.send_command = raw_nand_command_small;
	if (!h.wait_status)
		h.wait_status = raw_nand_default_wait_status;
	if (!h.select_target_hook)
		h.select_target_hook = select_target_default;
	pick(h.byte_in, byte_in8, byte_in16, wide);
	pick(h.byte_out, byte_out8, byte_out16, wide);
	pick(h.bytes_in, bytes_in8, bytes_in16, wide);
	pick(h.bytes_out, bytes_out8, bytes_out16, wide);
}

int raw_nand_legacy_check(raw_nand_chip *chip)
{
	if (!raw_nand_uses_legacy(chip))
		return 0;
	const raw_nand_legacy_hooks &h = hooks(chip);
	if (!h.cmd_ctrl && !(h.send_command && h.select_target_hook)) {
		pr_err("->legacy.cmd_ctrl() should be provided\n");
		return -EINVAL;
	}
	return 0;
}

void raw_nand_legacy_select_large(raw_nand_chip *chip)
{
	if (chip->base.mtd.writesize > 512 && hooks(chip).send_command == raw_nand_command_small)
		hooks(chip).send_command = raw_nand_command_large;
}

} // extern "C"
