/*
 * What a raw NAND chip answers at detection: its ID bytes, the ONFI and
 * JEDEC signatures and their parameter pages (with the extended page), and
 * whatever else the maker's set-up reads. The chip is scanned on a
 * controller that runs each operation on the input's answers, with the
 * software Hamming code (the bad-block table scan is left out: it reads
 * pages, not what detection parses); a chip found is cleaned up again,
 * with nothing left behind.
 *
 * The input: [0..7] the ID; [8] bits 0-1 the number of targets that
 * answer, less one, bit 2 a 16-bit bus asked for; [9..12] the answer to
 * READ ID at 0x20, [13..17] at 0x40; then the bytes every other read
 * streams (a parameter page from its start, a page or a column change from
 * its column), zeros after them. Features read back what was set.
 */
#include "../../lib/test_errno.h"

#include <cstring>

#include <norva/rawnand.h>

#include "idle_clock.h"

namespace
{

constexpr size_t ID = 0, FLAGS = 8, SIG_ONFI = 9, SIG_JEDEC = 13, STREAM = 18;

struct nand_fuzz {
	raw_nand_chip chip;
	raw_nand_controller ctl;
	const u8 *data;
	size_t size;
	u32 pos; /* where the next data read starts in the stream */
	u8 features[256][4];
};

nand_fuzz *of(raw_nand_chip *chip)
{
	return static_cast<nand_fuzz *>(chip->private_data);
}

/* Input bytes [at, at + n) into out, zeros past the input. */
void give(const nand_fuzz *f, size_t at, u8 *out, u32 n)
{
	for (u32 i = 0; i < n; i++)
		out[i] = at + i < f->size ? f->data[at + i] : 0;
}

int fuzz_exec(raw_nand_chip *chip, const raw_nand_operation *op, bool check_only)
{
	nand_fuzz *f = of(chip);
	if (check_only)
		return 0;
	u8 opcode = 0xff;
	const raw_nand_instruction *addr = nullptr;
	for (u32 i = 0; i < op->count; i++) {
		const raw_nand_instruction &in = op->instrs[i];
		if (in.kind == nand_instr_kind::command && opcode == 0xff)
			opcode = in.cmd.opcode;
		else if (in.kind == nand_instr_kind::address && !addr)
			addr = &in;
	}
	u8 a0 = addr ? addr->addr.bytes[0] : 0;
	u32 column = addr && addr->addr.count >= 2 ? u32(a0 | addr->addr.bytes[1] << 8) : a0;
	switch (opcode) {
	case 0xec: /* READ PARAMETER PAGE */
		f->pos = 0;
		break;
	case 0x00: /* READ PAGE */
	case 0x05: /* CHANGE READ COLUMN */
		if (addr)
			f->pos = column;
		break;
	case 0xef: /* SET FEATURES */
		for (u32 i = 0; i < op->count; i++)
			if (op->instrs[i].kind == nand_instr_kind::data_out)
				memcpy(f->features[a0], op->instrs[i].data_out.buf,
				       op->instrs[i].data_out.length < 4
					   ? op->instrs[i].data_out.length
					   : 4);
		return 0;
	default:
		break;
	}
	for (u32 i = 0; i < op->count; i++) {
		const raw_nand_instruction &in = op->instrs[i];
		if (in.kind != nand_instr_kind::data_in)
			continue;
		u8 *out = static_cast<u8 *>(in.data_in.buf);
		u32 n = in.data_in.length;
		switch (opcode) {
		case 0x90: { /* READ ID */
			u32 targets = 1 + (f->size > FLAGS ? f->data[FLAGS] & 3 : 0);
			if (a0 == 0x20)
				give(f, SIG_ONFI, out, n < 4 ? n : 4);
			else if (a0 == 0x40)
				give(f, SIG_JEDEC, out, n < 5 ? n : 5);
			else if (a0 == 0 && op->target < targets)
				give(f, ID, out, n < 8 ? n : 8);
			else
				memset(out, 0, n);
			break;
		}
		case 0x70: /* READ STATUS: ready, not protected */
			memset(out, 0xe0, n);
			break;
		case 0xee: /* GET FEATURES */
			memset(out, 0, n);
			memcpy(out, f->features[a0], n < 4 ? n : 4);
			break;
		default:
			give(f, STREAM + f->pos, out, n);
			f->pos += n;
			break;
		}
	}
	return 0;
}

int fuzz_attach(raw_nand_chip *chip)
{
	chip->ecc.engine_type = ecc_engine_soft;
	chip->ecc.algo = ecc_algo_hamming;
	return 0;
}

const raw_nand_controller_callbacks fuzz_callbacks = {fuzz_attach, nullptr, fuzz_exec, nullptr};

void run(const u8 *data, size_t size)
{
	auto *f = new nand_fuzz{};
	f->data = data;
	f->size = size;
	mutex_init_generic(&f->ctl.lock);
	f->ctl.callbacks = &fuzz_callbacks;
	f->chip.host_controller = &f->ctl;
	f->chip.private_data = f;
	f->chip.chip_options = chip_opt_no_table_scan;
	if (size > FLAGS && (data[FLAGS] & 4))
		f->chip.chip_options |= chip_opt_bus_16bit;
	if (raw_nand_scan(&f->chip, 4, raw_nand_builtin_ids) == 0)
		raw_nand_cleanup(&f->chip);
	delete f;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size)
{
	return idle_clock_input(
	    size, 8192, nullptr, [] {}, [&] { run(data, size); });
}
