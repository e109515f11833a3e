/*
 * The console's NAND controller: a block of 32-bit big-endian registers at
 * 0x0D010000 on the Dodavaziv interrupt line 1, driving one 8-bit chip of
 * 2048 + 64-byte pages, 64 pages a block, 4096 blocks.
 *
 * A command is set up in the address, buffer and confirm registers and
 * started by writing NAND_CMD with NAND_CMD_EXEC: the controller sends the
 * first command byte, the address bytes of the mask (column low, column
 * high, row low, middle, high), the confirm byte when NAND_CONFIRM_VALID is
 * set, waits for the chip when NAND_CMD_WAIT is set, and moves LENGTH bytes
 * by DMA between the data buffer and the chip (NAND_CMD_READ from the chip,
 * NAND_CMD_WRITE to it). NAND_CMD_EXEC reads 1 until the command ends;
 * NAND_CMD_ERROR then reports the chip's fail status bit, and the interrupt
 * line is raised while NAND_IRQ's pending bit is set (when the command
 * asked for it with NAND_CMD_IRQ).
 *
 * With NAND_CMD_ECC, a page read from column 0 delivers the code of every
 * whole 512-byte step it read to the ECC buffer (4 bytes a step), and a
 * page program from column 0 stores the code of every step it wrote in the
 * page's spare area at NAND_CODE_OFFSET + 4 × step, in place of the bytes
 * sent there. A step's code is its 3-byte Hamming code (computed below)
 * followed by 0xFF; an erased step's code is therefore all 0xFF.
 */
#ifndef HW_DODAVAZIV_NAND_H
#define HW_DODAVAZIV_NAND_H

#include <stdint.h>

constexpr uint32_t NAND_BASE = 0x0d010000;
constexpr uint32_t NAND_SIZE = 0x20;
constexpr unsigned NAND_IRQ_LINE = 1;

constexpr uint32_t NAND_CMD = 0x00;
constexpr uint32_t NAND_CONFIRM = 0x04;
constexpr uint32_t NAND_COLUMN = 0x08;
constexpr uint32_t NAND_ROW = 0x0c;
constexpr uint32_t NAND_DATA_BUF = 0x10;
constexpr uint32_t NAND_ECC_BUF = 0x14;
constexpr uint32_t NAND_IRQ = 0x18;

constexpr uint32_t NAND_CMD_EXEC = 1u << 31;
constexpr uint32_t NAND_CMD_IRQ = 1u << 30;
constexpr uint32_t NAND_CMD_ERROR = 1u << 29;
constexpr unsigned NAND_CMD_ADDR_SHIFT = 24; /* 5 bits: column 0-1, row 0-2 */
constexpr uint32_t NAND_ADDR_COLUMN = 0x03, NAND_ADDR_ROW = 0x1c, NAND_ADDR_ONE = 0x01;
constexpr unsigned NAND_CMD_OPCODE_SHIFT = 16;
constexpr uint32_t NAND_CMD_WAIT = 1u << 15;
constexpr uint32_t NAND_CMD_READ = 1u << 14;
constexpr uint32_t NAND_CMD_WRITE = 1u << 13;
constexpr uint32_t NAND_CMD_ECC = 1u << 12;
constexpr uint32_t NAND_CMD_LENGTH_MASK = 0xfff;
constexpr uint32_t NAND_CONFIRM_VALID = 1u << 8;
constexpr uint32_t NAND_IRQ_PENDING = 1u; /* write 1 to clear */

constexpr unsigned NAND_PAGE_SIZE = 2048, NAND_SPARE_SIZE = 64, NAND_PAGES_PER_BLOCK = 64,
		   NAND_BLOCKS = 4096;
constexpr unsigned NAND_STEP_SIZE = 512, NAND_STEPS = NAND_PAGE_SIZE / NAND_STEP_SIZE;
constexpr unsigned NAND_CODE_BYTES = 4, NAND_CODE_OFFSET = 48;

constexpr uint32_t nand_command(uint8_t opcode, uint32_t addr_mask, uint32_t flags, uint32_t length)
{
	return NAND_CMD_EXEC | (addr_mask << NAND_CMD_ADDR_SHIFT) |
	       (uint32_t(opcode) << NAND_CMD_OPCODE_SHIFT) | flags |
	       (length & NAND_CMD_LENGTH_MASK);
}

/*
 * The 3-byte Hamming code of a 256- or 512-byte step, bit by bit from its
 * definition: each code bit is the inverted parity of the data bits it
 * covers. Byte 0 covers the byte offset's bits 4-7 (bit 2k+1: offset bit
 * k+4 set, bit 2k: clear), byte 1 offset bits 0-3, byte 2 bits 7-2 the bit
 * number's bits 0-2 (bit 2k+3: set, 2k+2: clear), bits 1-0 offset bit 8
 * (512-byte steps; both 1 for 256-byte steps).
 */
constexpr void nand_step_hamming(const uint8_t *data, unsigned step, uint8_t code[3])
{
	uint32_t row_set = 0, row_clear = 0; /* parity of offset bit n set / clear */
	uint8_t columns = 0;
	for (unsigned a = 0; a < step; a++) {
		uint8_t v = data[a];
		columns ^= v;
		unsigned p = 0;
		for (unsigned b = 0; b < 8; b++)
			p ^= (v >> b) & 1;
		for (unsigned n = 0; n < 9; n++) {
			if (a & (1u << n))
				row_set ^= p << n;
			else
				row_clear ^= p << n;
		}
	}
	auto parity = [](uint32_t v) {
		unsigned p = 0;
		for (; v; v &= v - 1)
			p ^= 1;
		return p;
	};
	uint8_t c0 = 0, c1 = 0, c2 = 0;
	for (unsigned k = 0; k < 4; k++) {
		c0 |= uint8_t(((row_set >> (k + 4)) & 1) << (2 * k + 1));
		c0 |= uint8_t(((row_clear >> (k + 4)) & 1) << (2 * k));
		c1 |= uint8_t(((row_set >> k) & 1) << (2 * k + 1));
		c1 |= uint8_t(((row_clear >> k) & 1) << (2 * k));
	}
	constexpr uint8_t set_mask[3] = {0xaa, 0xcc, 0xf0}, clear_mask[3] = {0x55, 0x33, 0x0f};
	for (unsigned k = 0; k < 3; k++) {
		c2 |= uint8_t(parity(columns & set_mask[k]) << (2 * k + 3));
		c2 |= uint8_t(parity(columns & clear_mask[k]) << (2 * k + 2));
	}
	if (step == 512)
		c2 |= uint8_t(((row_set >> 8) & 1) << 1 | ((row_clear >> 8) & 1));
	code[0] = uint8_t(~c0);
	code[1] = uint8_t(~c1);
	code[2] = uint8_t(step == 512 ? ~c2 : (~c2 | 3));
}

#endif
