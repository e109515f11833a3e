/*
 * The NAND operations the raw core issues, built as instruction lists for
 * the controller's execute-operation callback: READ ID, READ STATUS, RESET
 * and BLOCK ERASE with its status check.
 */
#include <norva/errno.h>
#include <norva/rawnand.h>

namespace
{

constexpr u8 NAND_CMD_READID = 0x90, NAND_CMD_STATUS = 0x70, NAND_CMD_RESET = 0xff,
	     NAND_CMD_ERASE1 = 0x60, NAND_CMD_ERASE2 = 0xd0;
constexpr u8 NAND_STATUS_FAIL = 0x01;
constexpr u32 RESET_TIMEOUT_MS = 250, ERASE_TIMEOUT_MS = 66; /* mode 0: tRST, tBERS */

raw_nand_instruction command(u8 opcode)
{
	raw_nand_instruction i{};
	i.kind = nand_instr_kind::command;
	i.cmd.opcode = opcode;
	return i;
}

raw_nand_instruction address(const u8 *bytes, u32 count)
{
	raw_nand_instruction i{};
	i.kind = nand_instr_kind::address;
	i.addr.count = count;
	i.addr.bytes = bytes;
	return i;
}

raw_nand_instruction data_in(void *buf, u32 length)
{
	raw_nand_instruction i{};
	i.kind = nand_instr_kind::data_in;
	i.data_in.length = length;
	i.data_in.buf = buf;
	return i;
}

raw_nand_instruction wait_ready(u32 ms)
{
	raw_nand_instruction i{};
	i.kind = nand_instr_kind::wait_ready;
	i.wait.timeout_ms = ms;
	return i;
}

} // namespace

extern "C" {

int raw_nand_exec(raw_nand_chip *chip, const raw_nand_instruction *instrs, u32 count)
{
	const raw_nand_controller_callbacks *cb = chip->host_controller->callbacks;
	if (!cb || !cb->exec_op)
		return -EOPNOTSUPP;
	raw_nand_operation op = {0, instrs, count};
	return cb->exec_op(chip, &op, false);
}

int raw_nand_read_id_op(raw_nand_chip *chip, u8 addr, u8 *buf, u32 len)
{
	raw_nand_instruction ops[] = {command(NAND_CMD_READID), address(&addr, 1),
				      data_in(buf, len)};
	return raw_nand_exec(chip, ops, 3);
}

int raw_nand_status_op(raw_nand_chip *chip, u8 *status)
{
	raw_nand_instruction ops[] = {command(NAND_CMD_STATUS), data_in(status, 1)};
	return raw_nand_exec(chip, ops, 2);
}

int raw_nand_reset_op(raw_nand_chip *chip)
{
	raw_nand_instruction ops[] = {command(NAND_CMD_RESET), wait_ready(RESET_TIMEOUT_MS)};
	return raw_nand_exec(chip, ops, 2);
}

int raw_nand_erase_op(raw_nand_chip *chip, u32 block)
{
	u32 row = block << (chip->erase_shift - chip->page_shift);
	u8 addr[3] = {u8(row), u8(row >> 8), u8(row >> 16)};
	raw_nand_instruction ops[] = {command(NAND_CMD_ERASE1), address(addr, 3),
				      command(NAND_CMD_ERASE2), wait_ready(ERASE_TIMEOUT_MS)};
	int err = raw_nand_exec(chip, ops, 4);
	if (err)
		return err;
	u8 status;
	err = raw_nand_status_op(chip, &status);
	if (err)
		return err;
	return status & NAND_STATUS_FAIL ? -EIO : 0;
}

} // extern "C"
