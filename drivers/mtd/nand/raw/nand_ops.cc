/*
 * The NAND operations the raw core issues, built as instruction lists for
 * the controller's execute-operation callback: READ ID, READ STATUS, RESET,
 * BLOCK ERASE with its status check, READ PARAMETER PAGE, column changes,
 * plain data reads and the feature commands.
 */
#include <norva/errno.h>
#include <norva/printk.h>
#include <norva/rawnand.h>
#include <norva/slab.h>

namespace
{

// Turns raw NAND requests into instruction lists for the controller's exec_op or, when the
// controller has none, into calls on the chip's legacy hooks. Small builders make single
// instructions, the operation functions gather them in stack arrays with delays from the chip's
// current timings, and run hands the array over. Program and erase then read the status byte to
// learn whether the chip itself succeeded. A program may be split into begin, further data or
// column changes, and end, in that order, because the chip holds the open page between calls.
// Continuous reads share chip->sequential_read, which the start function fills and page reads
// advance. The closing accessors tell which part of an instruction a sub-operation covers.
constexpr u8 NAND_CMD_READID = 0x90, NAND_CMD_STATUS = 0x70, NAND_CMD_RESET = 0xff,
	     NAND_CMD_ERASE1 = 0x60, NAND_CMD_ERASE2 = 0xd0, NAND_CMD_PARAM = 0xec,
	     NAND_CMD_RNDOUT = 0x05, NAND_CMD_RNDOUTSTART = 0xe0, NAND_CMD_GET_FEATURES = 0xee,
	     NAND_CMD_SET_FEATURES = 0xef, NAND_CMD_READ0 = 0x00, NAND_CMD_READ1 = 0x01,
	     NAND_CMD_READOOB = 0x50, NAND_CMD_READSTART = 0x30, NAND_CMD_SEQIN = 0x80,
	     NAND_CMD_PAGEPROG = 0x10, NAND_CMD_READCACHESEQ = 0x31, NAND_CMD_READCACHEEND = 0x3f,
	     NAND_CMD_RNDIN = 0x85;
// Bit 0 of the status byte, set by the chip when a program or erase failed.
constexpr u8 NAND_STATUS_FAIL = 0x01;
/* The delays the builders take from the chip's current interface, SDR or NV-DDR. */
struct op_timings {
	// All fields are in picoseconds; ns() and ms() convert them just before they go into an
	// instruction.
	u64 tBERS_max, tPROG_max, tR_max, tRST_max;
	u32 tADL_min, tCCS_min, tFEAT_max, tRR_min, tWB_max;
};

// A template because the SDR and NV-DDR timing structs are different types that share these field
// names.
template <typename T>
op_timings delays_of(const T &t)
{
	// The values are matched to op_timings by position, so this order must follow the struct's
	// declaration.
	return {t.tBERS_max, t.tPROG_max, t.tR_max,  t.tRST_max, t.tADL_min,
		t.tCCS_min,  t.tFEAT_max, t.tRR_min, t.tWB_max};
}

const raw_nand_interface_config &interface_of(const raw_nand_chip *chip)
{
	// Without a negotiated timing the chip is driven with SDR mode 0, the slowest mode, so
	// operations can be built before any timing has been chosen.
	return chip->active_timing ? *chip->active_timing : raw_nand_sdr_mode0;
}

bool nvddr(const raw_nand_chip *chip)
{
	return interface_of(chip).type == nand_interface_nvddr;
}

op_timings timings(const raw_nand_chip *chip)
{
	const raw_nand_interface_config &c = interface_of(chip);
	// The type decides which member holds the timings; the other one must not be read.
	return c.type == nand_interface_nvddr ? delays_of(c.nvddr) : delays_of(c.sdr);
}

// Rounds up so that a minimum delay is never cut short: 12500 ps gives (12500 + 999) / 1000 = 13
// ns, not 12. Zero stays zero.
u32 ns(u64 ps)
{
	return u32((ps + 999) / 1000);
}

// Rounds up for timeouts. A 200 us wait is 200000000 ps and becomes 1 ms; rounding down would give
// a timeout of 0.
u32 ms(u64 ps)
{
	return u32((ps + 999999999) / 1000000000);
}

raw_nand_instruction command(u8 opcode)
{
	// Value initialisation leaves delay_ns at 0, so an instruction carries no delay unless
	// then_wait adds one.
	raw_nand_instruction i{};
	i.kind = nand_instr_kind::command;
	i.cmd.opcode = opcode;
	return i;
}

// Keeps the pointer, not a copy: the bytes must stay alive and unchanged until the operation has
// run.
raw_nand_instruction address(const u8 *bytes, u32 count)
{
	raw_nand_instruction i{};
	i.kind = nand_instr_kind::address;
	i.addr.count = count;
	i.addr.bytes = bytes;
	return i;
}

// force8 marks data that travels on the low eight lines even on a 16-bit bus, such as ID, status
// and feature bytes.
raw_nand_instruction data_in(void *buf, u32 length, bool force8 = false)
{
	raw_nand_instruction i{};
	i.kind = nand_instr_kind::data_in;
	i.data_in.length = length;
	i.data_in.buf = buf;
	i.data_in.force8 = force8;
	return i;
}

raw_nand_instruction data_out(const void *buf, u32 length, bool force8 = false)
{
	raw_nand_instruction i{};
	i.kind = nand_instr_kind::data_out;
	i.data_out.length = length;
	i.data_out.buf = buf;
	i.data_out.force8 = force8;
	return i;
}

/* The row cycles of a page: two, or three on chips that need them. */
u32 row_cycles(const raw_nand_chip *chip, u32 page, u8 *out)
{
	// Low byte first: page 0x12345 is sent as 0x45, 0x23 and, with three cycles, 0x01. out needs
	// room for three bytes.
	out[0] = u8(page);
	out[1] = u8(page >> 8);
	if (!(chip->chip_options & chip_opt_three_row_cycles))
		return 2;
	out[2] = u8(page >> 16);
	return 3;
}

/* Column then row cycles of a page access; -EINVAL past the page and its OOB. */
int address_cycles(const raw_nand_chip *chip, u32 page, u32 column, u32 len, u8 *out)
{
	const mtd_device *mtd = &chip->base.mtd;
	// The limit covers data and OOB together: with 2048 + 64 bytes, column 2048 and length 64 just
	// fit, and length 65 is refused.
	if (column + len > mtd->writesize + mtd->oobsize)
		return -EINVAL;
	bool small = mtd->writesize <= 512;
	/* Small pages address the OOB from its own start. */
	u32 c = small && column >= mtd->writesize ? column - mtd->writesize : column;
	// A 16-bit bus addresses words, so the byte column is halved, and an odd one has no word
	// address. Byte column 2048 becomes 1024, sent as 0x00, 0x04.
	if (chip->chip_options & chip_opt_bus_16bit) {
		if (c & 1) {
			pr_warn("nand: odd column %u on a 16-bit bus\n", column);
			return -EINVAL;
		}
		c >>= 1;
	}
	u32 n = 0;
	// Small pages get this single column cycle. On an 8-bit bus column 300 is sent as 44, and the
	// READ1 command chosen by small_page_pointer supplies the missing 256.
	out[n++] = u8(c);
	if (!small)
		out[n++] = u8(c >> 8);
	// At most two column and three row cycles, which is why callers pass a five-byte array.
	return int(n + row_cycles(chip, page, out + n));
}

// With check_only the controller is asked whether it could run the list, without running it. A
// controller without exec_op then answers 0, while a real run gets -ENOTSUPP.
int run(raw_nand_chip *chip, const raw_nand_instruction *instrs, u32 count, bool check_only)
{
	const raw_nand_controller_callbacks *cb = chip->host_controller->callbacks;
	if (!cb || !cb->exec_op)
		return check_only ? 0 : -ENOTSUPP;
	// A negative selected_target means no target is selected; the operation then names target 0.
	raw_nand_operation op = {.target =
				     chip->selected_target > 0 ? u32(chip->selected_target) : 0,
				 .deassert_wp = false,
				 .instrs = instrs,
				 .count = count};
	return cb->exec_op(chip, &op, check_only);
}

/* The same with write protection off for the operation. */
int run_unprotected(raw_nand_chip *chip, const raw_nand_instruction *instrs, u32 count)
{
	const raw_nand_controller_callbacks *cb = chip->host_controller->callbacks;
	if (!cb || !cb->exec_op)
		return -ENOTSUPP;
	raw_nand_operation op = {.target =
				     chip->selected_target > 0 ? u32(chip->selected_target) : 0,
				 .deassert_wp = true,
				 .instrs = instrs,
				 .count = count};
	return cb->exec_op(chip, &op, false);
}

// The timeout is in milliseconds, unlike the nanosecond delay that then_wait attaches to an
// instruction.
raw_nand_instruction wait_ready(u32 timeout_ms)
{
	raw_nand_instruction i{};
	i.kind = nand_instr_kind::wait_ready;
	i.wait.timeout_ms = timeout_ms;
	return i;
}

/* The instruction followed by a delay. */
raw_nand_instruction then_wait(raw_nand_instruction i, u64 ps)
{
	i.delay_ns = ns(ps);
	return i;
}

/* The read command that points a small page's access at its first, second half or OOB. */
u8 small_page_pointer(const raw_nand_chip *chip, u32 column)
{
	// On a 512-byte page with an 8-bit bus, columns 0 to 255 give READ0, 256 to 511 READ1, and 512
	// onwards READOOB. A 16-bit bus needs no READ1, since halved columns up to 255 fit in one
	// cycle.
	if (column >= chip->base.mtd.writesize)
		return NAND_CMD_READOOB;
	if (column >= 256 && !(chip->chip_options & chip_opt_bus_16bit))
		return NAND_CMD_READ1;
	return NAND_CMD_READ0;
}

/* PROGRAM PAGE up to its data, after the pointer small pages need; the count or an error. */
int program_begin(raw_nand_chip *chip, u32 page, u32 column, const void *buf, u32 len, u8 *addr,
		  raw_nand_instruction *ops)
{
	// addr is filled here but read when the list runs, so it belongs to the caller, who must keep
	// it alive until then. ops needs room for four instructions.
	int n = address_cycles(chip, page, column, len, addr);
	if (n < 0)
		return n;
	if (len && !buf)
		return -EINVAL;
	int count = 0;
	// SEQIN carries no half or OOB selection of its own, so on small pages the pointer command has
	// to come first.
	if (chip->base.mtd.writesize <= 512)
		ops[count++] = command(small_page_pointer(chip, column));
	ops[count++] = command(NAND_CMD_SEQIN);
	// The chip needs tADL between the last address cycle and the first data byte.
	ops[count++] = then_wait(address(addr, u32(n)), timings(chip).tADL_min);
	if (len)
		ops[count++] = data_out(buf, len);
	return count;
}

// A successful run says that the instructions were carried out, not that the cells took the data.
// This asks the chip and turns its fail bit into -EIO; an error in reading the status is passed on
// as it is.
int program_status(raw_nand_chip *chip)
{
	u8 status;
	int err = raw_nand_status_op(chip, &status);
	if (err)
		return err;
	return status & NAND_STATUS_FAIL ? -EIO : 0;
}

/* The last page of the block holding page. */
u32 block_end(const raw_nand_chip *chip, u32 page)
{
	u32 per_block = chip->base.geometry.pages_per_block;
	// With 64 pages per block, page 70 gives (1 + 1) * 64 - 1 = 127. pages_per_block must not be
	// zero.
	return (page / per_block + 1) * per_block - 1;
}

// Works out where the cached run starting at seq.first has to stop: at the end of its block or at
// seq.last, whichever comes first. With 64 pages per block, a read of 10 to 130 pauses at 63, then
// at 127, and ends at 130.
void set_pause(raw_nand_chip *chip)
{
	auto &seq = chip->sequential_read;
	u32 end = block_end(chip, seq.first);
	seq.pause = seq.last < end ? seq.last : end;
	// For pages 63 to 130 the first block offers one page. first moves to 64 and pause to 127, so
	// page 63 lies before first and takes the plain path in raw_nand_read_page_op.
	if (seq.first == seq.pause) {
		/* A run of one page is a plain read: start past it. */
		seq.first++;
		end = block_end(chip, seq.first);
		seq.pause = seq.last < end ? seq.last : end;
	}
	// One page or none is left for a run, so it is read plainly. For pages 63 to 64, first becomes
	// 64, equals last, and continuous mode ends.
	if (seq.first >= seq.last)
		seq.ongoing = false;
}

/* The instructions of a run's first page (with its address) or of a later one. */
u32 continuous_ops(raw_nand_chip *chip, bool first, bool pause, const u8 *addr, u32 cycles,
		   void *buf, u32 len, raw_nand_instruction *ops)
{
	const op_timings t = timings(chip);
	u32 n = 0;
	// The first page needs a full page read to load the array data; later pages send no address,
	// since the chip advances by itself. Pages of a run must therefore be read in ascending order
	// without gaps.
	if (first) {
		ops[n++] = command(NAND_CMD_READ0);
		ops[n++] = address(addr, cycles);
		ops[n++] = then_wait(command(NAND_CMD_READSTART), t.tWB_max);
		ops[n++] = then_wait(wait_ready(ms(t.tR_max)), t.tRR_min);
	}
	// READCACHESEQ makes the loaded page available and starts loading the next one; READCACHEEND
	// does the same without loading another. It must be used on the pause page, or the chip would
	// go on past the end of the run.
	ops[n++] =
	    then_wait(command(pause ? NAND_CMD_READCACHEEND : NAND_CMD_READCACHESEQ), t.tWB_max);
	ops[n++] = then_wait(wait_ready(ms(t.tR_max)), t.tRR_min);
	ops[n++] = data_in(buf, len);
	return n;
}

int continuous_read_page(raw_nand_chip *chip, u32 page, const u8 *addr, u32 cycles, void *buf,
			 u32 len)
{
	auto &seq = chip->sequential_read;
	bool pause = page == seq.pause;
	// Four instructions to open the run plus three for the page are the most continuous_ops
	// writes.
	raw_nand_instruction ops[7];
	u32 n = continuous_ops(chip, page == seq.first, pause, addr, cycles, buf, len, ops);
	int err = run(chip, ops, n, false);
	// The state moves on whether or not the read succeeded. Reaching last switches continuous mode
	// off, so later reads are plain again.
	if (page == seq.last)
		seq.ongoing = false;
	else if (pause) {
		/* The run ended with the last-page command: the next page starts a new one. */
		seq.first = page + 1;
		set_pause(chip);
	}
	return err;
}

/* ---- the legacy forms: commands through send_command, data through the byte hooks ---- */

raw_nand_legacy_hooks &legacy(raw_nand_chip *chip)
{
	return chip->legacy;
}

// With force8 the bytes come one at a time through byte_in; otherwise bytes_in moves the whole
// block in one call.
void legacy_read(raw_nand_chip *chip, void *buf, u32 len, bool force8)
{
	u8 *p = static_cast<u8 *>(buf);
	if (force8) {
		for (u32 i = 0; i < len; i++)
			p[i] = legacy(chip).byte_in(chip);
	} else {
		legacy(chip).bytes_in(chip, p, len);
	}
}

void legacy_write(raw_nand_chip *chip, const void *buf, u32 len, bool force8)
{
	const u8 *p = static_cast<const u8 *>(buf);
	if (force8) {
		for (u32 i = 0; i < len; i++)
			legacy(chip).byte_out(chip, p[i]);
	} else {
		legacy(chip).bytes_out(chip, p, len);
	}
}

/* The status wait_status returns: negative passed on, the fail bit -EIO. */
int legacy_status(raw_nand_chip *chip)
{
	// wait_status yields either a negative error or the chip's status byte, so the sign has to be
	// tested before the fail bit.
	int status = legacy(chip).wait_status(chip);
	if (status < 0)
		return status;
	return status & NAND_STATUS_FAIL ? -EIO : 0;
}

// Callers pass -1 for a column or page that the command does not take.
void legacy_command(raw_nand_chip *chip, u32 command, int column, int page)
{
	legacy(chip).send_command(chip, command, column, page);
}

/* A column and length within the page and its OOB, and a buffer for any data. */
int check_span(const raw_nand_chip *chip, u32 column, const void *buf, u32 len)
{
	const mtd_device *mtd = &chip->base.mtd;
	if (column + len > mtd->writesize + mtd->oobsize)
		return -EINVAL;
	return len && !buf ? -EINVAL : 0;
}

/*
 * On an NV-DDR bus every byte of an 8-bit transfer comes twice: read twice
 * the length into a bounce buffer and keep every second byte.
 */
int read_doubled(raw_nand_chip *chip, raw_nand_instruction *ops, u32 count, u32 data_index,
		 u8 *small_bounce, u32 small_room)
{
	raw_nand_instruction &in = ops[data_index];
	u32 len = in.data_in.length;
	u8 *out = static_cast<u8 *>(in.data_in.buf);
	u8 *tmp = small_bounce;
	// Up to 8 bytes fit the 16-byte array of run_read8; 9 bytes need 18 and are allocated.
	if (2 * len > small_room) {
		tmp = static_cast<u8 *>(kmalloc(2 * len, GFP_KERNEL));
		if (!tmp)
			return -ENOMEM;
	}
	// The caller's instruction is redirected to the bounce buffer and not restored, so the list
	// must not be run again after this returns.
	in.data_in.buf = tmp;
	in.data_in.length = 2 * len;
	int err = run(chip, ops, count, false);
	// For bytes A A B B the even positions 0 and 2 give A B. After an error the caller's buffer is
	// left untouched.
	if (!err)
		for (u32 i = 0; i < len; i++)
			out[i] = tmp[2 * i];
	if (tmp != small_bounce)
		kfree(tmp);
	return err;
}

/* Runs an operation whose last instruction reads 8-bit data, doubled on NV-DDR. */
int run_read8(raw_nand_chip *chip, raw_nand_instruction *ops, u32 count)
{
	// Other lists run unchanged. count must be at least 1, because the last instruction is
	// inspected.
	if (!nvddr(chip) || ops[count - 1].kind != nand_instr_kind::data_in)
		return run(chip, ops, count, false);
	u8 bounce[16];
	return read_doubled(chip, ops, count, count - 1, bounce, sizeof(bounce));
}

/* The column-change builders' checks: no column change on small pages (unknown size: allowed). */
int check_column_change(const raw_nand_chip *chip, u32 column, const void *buf, u32 len)
{
	u32 page = chip->base.mtd.writesize;
	if (len && !buf)
		return -EINVAL;
	// A writesize of 0 skips both this test and the range test below, as neither can be judged
	// before the page size is known.
	if (page && page <= 512)
		return -ENOTSUPP;
	if (page && column + len > page + chip->base.mtd.oobsize)
		return -EINVAL;
	return 0;
}

} // namespace

extern "C" {

// The choice between the two paths depends on exec_op alone. host_controller must already be set,
// since it is dereferenced without a test.
bool raw_nand_uses_legacy(const raw_nand_chip *chip)
{
	const raw_nand_controller_callbacks *cb = chip->host_controller->callbacks;
	return !cb || !cb->exec_op;
}

int raw_nand_exec(raw_nand_chip *chip, const raw_nand_instruction *instrs, u32 count)
{
	return run(chip, instrs, count, false);
}

// addr selects which ID area is read. The bytes are read with force8, one at a time on the legacy
// path and undoubled by run_read8 on NV-DDR.
int raw_nand_read_id_op(raw_nand_chip *chip, u8 addr, u8 *buf, u32 len)
{
	if (len && !buf)
		return -EINVAL;
	if (raw_nand_uses_legacy(chip)) {
		legacy_command(chip, NAND_CMD_READID, addr, -1);
		legacy_read(chip, buf, len, true);
		return 0;
	}
	raw_nand_instruction ops[] = {command(NAND_CMD_READID),
				      then_wait(address(&addr, 1), timings(chip).tADL_min),
				      data_in(buf, len, true)};
	// For len 0 the data instruction stays in the array but is left out of the count, since a
	// controller should not see an empty transfer.
	return len ? run_read8(chip, ops, 3) : run(chip, ops, 2, false);
}

// A null status sends the command alone. The chip then stays in status output mode until another
// command, such as the READ0 of raw_nand_exit_status_op.
int raw_nand_status_op(raw_nand_chip *chip, u8 *status)
{
	if (raw_nand_uses_legacy(chip)) {
		legacy_command(chip, NAND_CMD_STATUS, -1, -1);
		if (status)
			*status = legacy(chip).byte_in(chip);
		return 0;
	}
	raw_nand_instruction ops[] = {then_wait(command(NAND_CMD_STATUS), timings(chip).tADL_min),
				      data_in(status, 1, true)};
	return status ? run_read8(chip, ops, 2) : run(chip, ops, 1, false);
}

// READ0 without address cycles switches the chip's output from the status byte back to the page
// data it holds, without loading the page again.
int raw_nand_exit_status_op(raw_nand_chip *chip)
{
	if (raw_nand_uses_legacy(chip)) {
		legacy_command(chip, NAND_CMD_READ0, -1, -1);
		return 0;
	}
	raw_nand_instruction ops[] = {command(NAND_CMD_READ0)};
	return run(chip, ops, 1, false);
}

int raw_nand_reset_op(raw_nand_chip *chip)
{
	if (raw_nand_uses_legacy(chip)) {
		legacy_command(chip, NAND_CMD_RESET, -1, -1);
		return 0;
	}
	const op_timings t = timings(chip);
	// tWB must pass before the ready line is looked at, because the chip may not yet show busy
	// right after the command.
	raw_nand_instruction ops[] = {then_wait(command(NAND_CMD_RESET), t.tWB_max),
				      wait_ready(ms(t.tRST_max))};
	return raw_nand_exec(chip, ops, 2);
}

int raw_nand_erase_op(raw_nand_chip *chip, u32 block)
{
	// Turns a block number into the number of its first page. With shifts 17 and 11, block 5
	// becomes row 5 << 6 = 320, sent as 0x40, 0x01.
	u32 row = block << (chip->erase_shift - chip->page_shift);
	if (raw_nand_uses_legacy(chip)) {
		legacy_command(chip, NAND_CMD_ERASE1, -1, int(row));
		legacy_command(chip, NAND_CMD_ERASE2, -1, -1);
		return legacy_status(chip);
	}
	u8 addr[3];
	u32 cycles = row_cycles(chip, row, addr);
	const op_timings t = timings(chip);
	// An erase sends row cycles and no column; the second command confirms it and starts the work.
	raw_nand_instruction ops[] = {command(NAND_CMD_ERASE1), address(addr, cycles),
				      then_wait(command(NAND_CMD_ERASE2), t.tWB_max),
				      wait_ready(ms(t.tBERS_max))};
	// Write protection has to be lifted for the erase. The status is read as a separate operation,
	// and only if the erase ran without error.
	int err = run_unprotected(chip, ops, 4);
	return err ? err : program_status(chip);
}

// Puts the question to the controller without touching the chip; 0 means that the list is
// supported.
int raw_nand_check_op(raw_nand_chip *chip, const raw_nand_instruction *instrs, u32 count)
{
	return run(chip, instrs, count, true);
}

// With len 0 the page is loaded into the chip without any transfer, and raw_nand_read_data_op or a
// column change can fetch parts of it later.
int raw_nand_read_page_op(raw_nand_chip *chip, u32 page, u32 column, void *buf, u32 len)
{
	if (raw_nand_uses_legacy(chip)) {
		if (int err = check_span(chip, column, buf, len))
			return err;
		legacy_command(chip, NAND_CMD_READ0, int(column), int(page));
		if (len)
			legacy_read(chip, buf, len, false);
		return 0;
	}
	u8 addr[5];
	int n = address_cycles(chip, page, column, len, addr);
	if (n < 0)
		return n;
	if (len && !buf)
		return -EINVAL;
	u32 writesize = chip->base.mtd.writesize;
	const op_timings t = timings(chip);
	// Pages before first, such as a lone page at the end of a block, do not belong to the cached
	// run and fall through to the plain read.
	if (writesize > 512 && chip->sequential_read.ongoing && page >= chip->sequential_read.first)
		return continuous_read_page(chip, page, addr, u32(n), buf, len);
	if (writesize > 512) {
		raw_nand_instruction ops[] = {command(NAND_CMD_READ0), address(addr, u32(n)),
					      then_wait(command(NAND_CMD_READSTART), t.tWB_max),
					      then_wait(wait_ready(ms(t.tR_max)), t.tRR_min),
					      data_in(buf, len)};
		return run(chip, ops, len ? 5 : 4, false);
	}
	// Small pages have no READSTART: the chip begins loading after the last address cycle, so tWB
	// follows the address instead of a second command.
	u8 opcode = small_page_pointer(chip, column);
	raw_nand_instruction ops[] = {command(opcode), then_wait(address(addr, u32(n)), t.tWB_max),
				      then_wait(wait_ready(ms(t.tR_max)), t.tRR_min),
				      data_in(buf, len)};
	return run(chip, ops, len ? 4 : 3, false);
}

int raw_nand_read_oob_op(raw_nand_chip *chip, u32 page, u32 column, void *buf, u32 len)
{
	// column counts from the start of the OOB here, so it is checked against oobsize alone before
	// it is shifted.
	if (column + len > chip->base.mtd.oobsize)
		return -EINVAL;
	if (raw_nand_uses_legacy(chip)) {
		if (len && !buf)
			return -EINVAL;
		// READOOB already points at the OOB, so the hook gets the column without writesize added.
		legacy_command(chip, NAND_CMD_READOOB, int(column), int(page));
		if (len)
			legacy_read(chip, buf, len, false);
		return 0;
	}
	// OOB column 2 of a 2048-byte page becomes column 2050. On a 512-byte page it becomes 514,
	// which address_cycles and small_page_pointer turn back into READOOB with column 2.
	return raw_nand_read_page_op(chip, page, chip->base.mtd.writesize + column, buf, len);
}

// Sends the page address and optional first data but no confirm command. Nothing is written to the
// array until raw_nand_prog_page_end_op.
int raw_nand_prog_page_begin_op(raw_nand_chip *chip, u32 page, u32 column, const void *buf, u32 len)
{
	if (raw_nand_uses_legacy(chip)) {
		if (int err = check_span(chip, column, buf, len))
			return err;
		legacy_command(chip, NAND_CMD_SEQIN, int(column), int(page));
		if (len)
			legacy_write(chip, buf, len, false);
		return 0;
	}
	u8 addr[5];
	raw_nand_instruction ops[4];
	int count = program_begin(chip, page, column, buf, len, addr, ops);
	return count < 0 ? count : run(chip, ops, u32(count), false);
}

// Continues the transfer of a program already begun, at the chip's current column. Zero length is
// an error here, unlike in the begin function.
int raw_nand_write_data_op(raw_nand_chip *chip, const void *buf, u32 len, bool force8)
{
	if (!len || !buf)
		return -EINVAL;
	if (raw_nand_uses_legacy(chip)) {
		legacy_write(chip, buf, len, force8);
		return 0;
	}
	raw_nand_instruction ops[] = {data_out(buf, len, force8)};
	return run(chip, ops, 1, false);
}

// PAGEPROG starts writing the chip's register to the array. The result is known after the wait,
// from the status byte.
int raw_nand_prog_page_end_op(raw_nand_chip *chip)
{
	if (raw_nand_uses_legacy(chip)) {
		legacy_command(chip, NAND_CMD_PAGEPROG, -1, -1);
		return legacy_status(chip);
	}
	const op_timings t = timings(chip);
	raw_nand_instruction ops[] = {then_wait(command(NAND_CMD_PAGEPROG), t.tWB_max),
				      wait_ready(ms(t.tPROG_max))};
	int err = run(chip, ops, 2, false);
	return err ? err : program_status(chip);
}

int raw_nand_prog_page_op(raw_nand_chip *chip, u32 page, u32 column, const void *buf, u32 len)
{
	if (raw_nand_uses_legacy(chip)) {
		if (int err = raw_nand_prog_page_begin_op(chip, page, column, buf, len))
			return err;
		return raw_nand_prog_page_end_op(chip);
	}
	u8 addr[5];
	// Up to four instructions from program_begin, plus the confirm and the wait.
	raw_nand_instruction ops[6];
	int count = program_begin(chip, page, column, buf, len, addr, ops);
	if (count < 0)
		return count;
	ops[count++] = then_wait(command(NAND_CMD_PAGEPROG), timings(chip).tWB_max);
	ops[count++] = wait_ready(ms(timings(chip).tPROG_max));
	// Address, data and confirm go out as one operation, so the controller sees the whole program
	// at once.
	int err = run(chip, ops, u32(count), false);
	return err ? err : program_status(chip);
}

void raw_nand_wait_read_ready(raw_nand_chip *chip)
{
	// Does nothing for chips without this option. A failed wait is logged and not returned, so
	// callers cannot learn of it from this function.
	if (!(chip->chip_options & chip_opt_wait_ready_after_read))
		return;
	if (raw_nand_uses_legacy(chip)) {
		nand_wait_ready(chip);
		return;
	}
	raw_nand_instruction ops[] = {wait_ready(ms(timings(chip).tR_max))};
	if (run(chip, ops, 1, false))
		pr_warn("nand: chip not ready after a page read\n");
}

int raw_nand_check_continuous_read(raw_nand_chip *chip)
{
	u8 addr[5] = {};
	u8 byte;
	// Two column cycles plus two or three row cycles. The address bytes stay zero, as the list is
	// checked and not run.
	u32 cycles = chip->chip_options & chip_opt_three_row_cycles ? 5 : 4;
	raw_nand_instruction ops[7];
	// Two shapes are tried: a run's opening page with its address, and its closing page without
	// one. Any refusal becomes -EOPNOTSUPP.
	u32 n = continuous_ops(chip, true, false, addr, cycles, &byte, 1, ops);
	if (raw_nand_check_op(chip, ops, n))
		return -EOPNOTSUPP;
	n = continuous_ops(chip, false, true, addr, cycles, &byte, 1, ops);
	return raw_nand_check_op(chip, ops, n) ? -EOPNOTSUPP : 0;
}

// Call before reading pages first to last, both included. A range of one page leaves continuous
// mode off, and set_pause may switch it off again when too little remains after a block end.
void raw_nand_continuous_read_start(raw_nand_chip *chip, u32 first, u32 last)
{
	auto &seq = chip->sequential_read;
	seq.ongoing = first < last;
	seq.first = first;
	seq.last = last;
	if (seq.ongoing)
		set_pause(chip);
}

int raw_nand_read_param_page_op(raw_nand_chip *chip, u8 addr, void *buf, u32 len)
{
	if (len && !buf)
		return -EINVAL;
	if (raw_nand_uses_legacy(chip)) {
		legacy_command(chip, NAND_CMD_PARAM, addr, -1);
		legacy_read(chip, buf, len, true);
		return 0;
	}
	const op_timings t = timings(chip);
	// The address byte is followed by tWB and a wait of up to tR, because the chip loads the
	// parameter page from its array like any other page.
	raw_nand_instruction ops[] = {
	    command(NAND_CMD_PARAM), then_wait(address(&addr, 1), t.tWB_max),
	    then_wait(wait_ready(ms(t.tR_max)), t.tRR_min), data_in(buf, len, true)};
	return run(chip, ops, len ? 4 : 3, false);
}

// Moves the output position within the page the chip has already loaded, so no row is sent and the
// array is not read again.
int raw_nand_change_read_column_op(raw_nand_chip *chip, u32 column, void *buf, u32 len, bool force8)
{
	if (int err = check_column_change(chip, column, buf, len))
		return err;
	if (raw_nand_uses_legacy(chip)) {
		legacy_command(chip, NAND_CMD_RNDOUT, int(column), -1);
		if (len)
			legacy_read(chip, buf, len, force8);
		return 0;
	}
	u8 addr[2] = {u8(column), u8(column >> 8)};
	raw_nand_instruction ops[] = {
	    command(NAND_CMD_RNDOUT), address(addr, 2),
	    then_wait(command(NAND_CMD_RNDOUTSTART), timings(chip).tCCS_min),
	    data_in(buf, len, force8)};
	return run(chip, ops, len ? 4 : 3, false);
}

// Moves the input position inside a program that has been begun, so it belongs between the begin
// and end calls. Nothing is committed here.
int raw_nand_change_write_column_op(raw_nand_chip *chip, u32 column, const void *buf, u32 len,
				    bool force8)
{
	if (int err = check_column_change(chip, column, buf, len))
		return err;
	if (raw_nand_uses_legacy(chip)) {
		legacy_command(chip, NAND_CMD_RNDIN, int(column), -1);
		if (len)
			legacy_write(chip, buf, len, force8);
		return 0;
	}
	u8 addr[2] = {u8(column), u8(column >> 8)};
	raw_nand_instruction ops[] = {command(NAND_CMD_RNDIN),
				      then_wait(address(addr, 2), timings(chip).tCCS_min),
				      data_out(buf, len, force8)};
	return run(chip, ops, len ? 3 : 2, false);
}

// Takes the next bytes from whatever the chip is currently putting out, so a command that selects
// output must have come first. With check_only the legacy path returns 0 and reads nothing.
int raw_nand_read_data_op(raw_nand_chip *chip, void *buf, u32 len, bool force8, bool check_only)
{
	if (!len || !buf)
		return -EINVAL;
	if (raw_nand_uses_legacy(chip)) {
		if (!check_only)
			legacy_read(chip, buf, len, force8);
		return 0;
	}
	raw_nand_instruction ops[] = {data_in(buf, len, force8)};
	if (force8 && !check_only)
		return run_read8(chip, ops, 1);
	return run(chip, ops, 1, check_only);
}

/* Feature access the chip allows: its feature commands and the address in its lists. */
int raw_nand_get_features(raw_nand_chip *chip, u8 addr, u8 *params)
{
	// Each list is a bitmap with 32 addresses to a word: address 0x90 is 144, so word 4, bit 16.
	// An address up to 255 reaches word 7, so eight words are needed.
	if (!chip->has_feature_commands ||
	    !(chip->readable_features[addr >> 5] & (1u << (addr & 31))))
		return -ENOTSUPP;
	// A hook set by the driver replaces the standard operation, but the address lists above still
	// apply.
	if (chip->legacy.features_get_hook)
		return chip->legacy.features_get_hook(chip, addr, params);
	return raw_nand_get_features_op(chip, addr, params);
}

int raw_nand_set_features(raw_nand_chip *chip, u8 addr, const u8 *params)
{
	if (!chip->has_feature_commands ||
	    !(chip->settable_features[addr >> 5] & (1u << (addr & 31))))
		return -ENOTSUPP;
	if (chip->legacy.features_set_hook)
		return chip->legacy.features_set_hook(chip, addr, params);
	return raw_nand_set_features_op(chip, addr, params);
}

// Transfers four parameter bytes, so params must have room for four. The address lists are not
// consulted here; raw_nand_get_features does that.
int raw_nand_get_features_op(raw_nand_chip *chip, u8 addr, u8 *params)
{
	if (raw_nand_uses_legacy(chip)) {
		legacy_command(chip, NAND_CMD_GET_FEATURES, addr, -1);
		legacy_read(chip, params, 4, true);
		return 0;
	}
	const op_timings t = timings(chip);
	raw_nand_instruction ops[] = {
	    command(NAND_CMD_GET_FEATURES), then_wait(address(&addr, 1), t.tWB_max),
	    then_wait(wait_ready(ms(t.tFEAT_max)), t.tRR_min), data_in(params, 4, true)};
	// On NV-DDR the four bytes arrive as eight, which fit the stack bounce buffer without an
	// allocation.
	return run_read8(chip, ops, 4);
}

int raw_nand_set_features_op(raw_nand_chip *chip, u8 addr, const u8 *params)
{
	if (raw_nand_uses_legacy(chip)) {
		legacy_command(chip, NAND_CMD_SET_FEATURES, addr, -1);
		legacy_write(chip, params, 4, true);
		return legacy_status(chip);
	}
	const op_timings t = timings(chip);
	// tADL separates the address from the first parameter byte; tWB follows the last one, so that
	// the wait does not see the chip as still ready.
	raw_nand_instruction ops[] = {
	    command(NAND_CMD_SET_FEATURES), then_wait(address(&addr, 1), t.tADL_min),
	    then_wait(data_out(params, 4, true), t.tWB_max), wait_ready(ms(t.tFEAT_max))};
	return run(chip, ops, 4, false);
}

} // extern "C"

namespace
{

bool subop_index_ok(const raw_nand_subop *subop, u32 index, bool want_data)
{
	if (index >= subop->count) {
		pr_warn("nand: sub-operation index %u past its %u instructions\n", index,
			subop->count);
		return false;
	}
	nand_instr_kind kind = subop->instrs[index].kind;
	bool data = kind == nand_instr_kind::data_in || kind == nand_instr_kind::data_out;
	// Data accessors accept both directions of transfer, address accessors just address
	// instructions. Any other pairing is warned about and refused.
	if (want_data ? !data : kind != nand_instr_kind::address) {
		pr_warn("nand: sub-operation instruction %u is of another kind\n", index);
		return false;
	}
	return true;
}

// Counts address cycles or data bytes. Commands and waits have no extent that could be split, so
// they give 0.
u32 instr_extent(const raw_nand_instruction &i)
{
	switch (i.kind) {
	case nand_instr_kind::address:
		return i.addr.count;
	case nand_instr_kind::data_in:
		return i.data_in.length;
	case nand_instr_kind::data_out:
		return i.data_out.length;
	default:
		return 0;
	}
}

/* Where the run starts within instruction index, and how much of it is in the run. */
u32 subop_start(const raw_nand_subop *subop, u32 index)
{
	// Only the first instruction can begin part-way, as the rest of it went out in an earlier
	// sub-operation.
	return index == 0 ? subop->first_offset : 0;
}

u32 subop_length(const raw_nand_subop *subop, u32 index)
{
	// A last_offset of 0 means the last instruction runs to its end. For a single 4096-byte
	// transfer, first_offset 1024 and last_offset 3072 give 2048 bytes; with last_offset 0 they
	// give 3072.
	u32 end = index == subop->count - 1 && subop->last_offset
		      ? subop->last_offset
		      : instr_extent(subop->instrs[index]);
	return end - subop_start(subop, index);
}

} // namespace

extern "C" {

// Returns 0 for a bad index or kind, which is also a valid start, so the logged warning is the
// only sign of misuse.
u32 raw_nand_subop_data_start(const raw_nand_subop *subop, u32 index)
{
	return subop_index_ok(subop, index, true) ? subop_start(subop, index) : 0;
}

u32 raw_nand_subop_data_len(const raw_nand_subop *subop, u32 index)
{
	return subop_index_ok(subop, index, true) ? subop_length(subop, index) : 0;
}

u32 raw_nand_subop_addr_start(const raw_nand_subop *subop, u32 index)
{
	return subop_index_ok(subop, index, false) ? subop_start(subop, index) : 0;
}

// Counts the address cycles to send in this sub-operation, starting at raw_nand_subop_addr_start.
// With five cycles and first_offset 3, the start is 3 and the count 2.
u32 raw_nand_subop_addr_cycles(const raw_nand_subop *subop, u32 index)
{
	return subop_index_ok(subop, index, false) ? subop_length(subop, index) : 0;
}

} // extern "C"
