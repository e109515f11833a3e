/*
 * The console's NAND controller ("nintendo,hollywood-nand"): one 8-bit
 * chip of 2048 + 64-byte pages behind a command register, with DMA of page
 * data and spare area through one coherent buffer and a 4-byte Hamming
 * code per 512-byte step made by the controller (include/hw). The chip
 * becomes the flash device "wii-nand"; writes stay off unless the
 * parameter "dodavaziv_nand.write_enable" is 1.
 *
 * Generic operations reach only what the page hooks do not: READ ID, READ
 * STATUS, RESET and BLOCK ERASE. Commands are short on this bus, so the
 * driver waits for the controller's busy flag rather than its interrupt.
 */
#include <asm/io.h>
#include <asm/linear_map.h>
#include <hw/dodavaziv_nand.h>
#include <norva/devres.h>
#include <norva/dma-mapping.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/of.h>
#include <norva/platform_device.h>
#include <norva/printk.h>
#include <norva/rawnand.h>
#include <norva/string.h>

extern "C" int dodavaziv_nand_write_enable;
int dodavaziv_nand_write_enable;

namespace
{

constexpr u32 BUS_BYTES = NAND_PAGE_SIZE + NAND_SPARE_SIZE;
constexpr u32 ECC_BYTES = NAND_STEPS * NAND_CODE_BYTES;
constexpr u32 POLL_LIMIT = 1000000;
constexpr u8 OP_READ_ID = 0x90, OP_STATUS = 0x70, OP_RESET = 0xff, OP_ERASE = 0x60,
	     OP_ERASE_CONFIRM = 0xd0, OP_READ = 0x00, OP_READ_CONFIRM = 0x30, OP_PROGRAM = 0x80,
	     OP_PROGRAM_CONFIRM = 0x10;

struct dodavaziv_nand {
	raw_nand_chip chip;
	raw_nand_controller controller;
	volatile u32 *regs;
	u8 *buffer;     /* the page with its spare area, then the codes of a read */
	dma_addr_t bus; /* the buffer, mapped for the controller while the driver is bound */
	device *dev;
};

dodavaziv_nand *host_of(raw_nand_chip *chip)
{
	return static_cast<dodavaziv_nand *>(chip->private_data);
}

/* Runs one command; 0, -EIO on the chip's fail bit, -ETIMEDOUT if it never ends. */
int run(dodavaziv_nand *h, u8 opcode, u32 addr_mask, u8 confirm, u32 column, u32 row, u32 flags,
	u32 length)
{
	/*
	 * The buffer stays mapped; each command hands over and takes back only
	 * the bytes it moves, in their direction, and the code area when a
	 * page read delivers codes (a bad-block scan reads 64 bytes a block).
	 */
	dma_direction dir = (flags & NAND_CMD_WRITE) ? DMA_DIR_TO_DEVICE : DMA_DIR_FROM_DEVICE;
	u32 span = (flags & (NAND_CMD_READ | NAND_CMD_WRITE)) ? length : 0;
	if ((flags & NAND_CMD_ECC) && (flags & NAND_CMD_READ))
		span = BUS_BYTES + ECC_BYTES;
	volatile u32 *regs = h->regs;
	dma_addr_t bus = h->bus;
	/*
	 * The command's operands take plain stores: the fenced write of the
	 * command register after them (its sync first) orders them before the
	 * controller starts, and the cache hand-over is done by then too.
	 */
	raw_out_be32(regs + NAND_COLUMN / 4, column);
	raw_out_be32(regs + NAND_ROW / 4, row);
	raw_out_be32(regs + NAND_DATA_BUF / 4, u32(bus));
	raw_out_be32(regs + NAND_ECC_BUF / 4, u32(bus) + BUS_BYTES);
	raw_out_be32(regs + NAND_CONFIRM / 4, confirm ? NAND_CONFIRM_VALID | confirm : 0);
	if (span)
		__dma_sync_single_for_device(h->dev, bus, span, dir);
	out_be32(regs + NAND_CMD / 4,
		 nand_command(opcode, addr_mask, flags | NAND_CMD_WAIT, length));
	int ret = -ETIMEDOUT;
	for (u32 n = 0; n < POLL_LIMIT; n++) {
		u32 v = in_be32(regs + NAND_CMD / 4);
		if (!(v & NAND_CMD_EXEC)) {
			ret = v & NAND_CMD_ERROR ? -EIO : 0;
			break;
		}
	}
	if (span && dir == DMA_DIR_FROM_DEVICE)
		__dma_sync_single_for_cpu(h->dev, bus, span, dir);
	if (ret == -ETIMEDOUT)
		dev_err(h->dev, "command 0x%02x timed out\n", opcode);
	return ret;
}

/* What the generic code may ask: READ ID, READ STATUS, RESET, BLOCK ERASE. */
int exec_op(raw_nand_chip *chip, const raw_nand_operation *op, bool check_only)
{
	dodavaziv_nand *h = host_of(chip);
	if (!op->count || op->instrs[0].kind != nand_instr_kind::command)
		return -EOPNOTSUPP;
	u8 opcode = op->instrs[0].cmd.opcode;
	const raw_nand_instruction *addr = nullptr, *in = nullptr;
	unsigned commands = 1;
	u8 confirm = 0;
	for (u32 i = 1; i < op->count; i++) {
		const raw_nand_instruction &ins = op->instrs[i];
		switch (ins.kind) {
		case nand_instr_kind::address:
			if (addr)
				return -EOPNOTSUPP;
			addr = &ins;
			break;
		case nand_instr_kind::data_in:
			if (in || ins.data_in.length > 64)
				return -EOPNOTSUPP;
			in = &ins;
			break;
		case nand_instr_kind::wait_ready:
			break;
		case nand_instr_kind::command:
			if (commands++ > 1 || opcode != OP_ERASE)
				return -EOPNOTSUPP;
			confirm = ins.cmd.opcode;
			break;
		default:
			return -EOPNOTSUPP;
		}
	}
	bool ok;
	switch (opcode) {
	case OP_READ_ID:
		ok = addr && addr->addr.count == 1 && in && commands == 1;
		break;
	case OP_STATUS:
		ok = !addr && in && commands == 1;
		break;
	case OP_RESET:
		ok = !addr && !in && commands == 1;
		break;
	case OP_ERASE:
		/* An erase comes with write protection lifted: the erase builder asks for it. */
		ok = addr && addr->addr.count == 3 && !in && confirm == OP_ERASE_CONFIRM &&
		     op->deassert_wp;
		break;
	default:
		ok = false;
	}
	if (!ok)
		return -EOPNOTSUPP;
	if (check_only)
		return 0;
	switch (opcode) {
	case OP_READ_ID: {
		int err = run(h, OP_READ_ID, NAND_ADDR_ONE, 0, addr->addr.bytes[0], 0,
			      NAND_CMD_READ, in->data_in.length);
		if (!err)
			memcpy(in->data_in.buf, h->buffer, in->data_in.length);
		return err;
	}
	case OP_STATUS: {
		int err = run(h, OP_STATUS, 0, 0, 0, 0, NAND_CMD_READ, in->data_in.length);
		if (!err)
			memcpy(in->data_in.buf, h->buffer, in->data_in.length);
		return err;
	}
	case OP_RESET:
		return run(h, OP_RESET, 0, 0, 0, 0, 0, 0);
	default: {
		if (!dodavaziv_nand_write_enable)
			return -EROFS;
		const u8 *b = addr->addr.bytes;
		u32 row = u32(b[0]) | u32(b[1]) << 8 | u32(b[2]) << 16;
		/* The fail bit is read back by the caller's READ STATUS. */
		int err = run(h, OP_ERASE, NAND_ADDR_ROW, OP_ERASE_CONFIRM, 0, row, 0, 0);
		return err == -EIO ? 0 : err;
	}
	}
}

/* Reads a page (and its spare area into oob_buffer); the most bitflips of a step. */
int read_page(raw_nand_chip *chip, u8 *buf, u32 page, bool ecc)
{
	dodavaziv_nand *h = host_of(chip);
	int err = run(h, OP_READ, NAND_ADDR_COLUMN | NAND_ADDR_ROW, OP_READ_CONFIRM, 0, page,
		      NAND_CMD_READ | (ecc ? NAND_CMD_ECC : 0), BUS_BYTES);
	if (err)
		return err;
	memcpy(buf, h->buffer, NAND_PAGE_SIZE);
	memcpy(chip->oob_buffer, h->buffer + NAND_PAGE_SIZE, NAND_SPARE_SIZE);
	if (!ecc)
		return 0;
	const u8 *calc = h->buffer + BUS_BYTES;
	const u8 *stored = chip->oob_buffer + NAND_CODE_OFFSET;
	int most = 0;
	for (u32 s = 0; s < NAND_STEPS; s++) {
		int r =
		    ecc_sw_hamming_correct(buf + s * NAND_STEP_SIZE, stored + s * NAND_CODE_BYTES,
					   calc + s * NAND_CODE_BYTES, NAND_STEP_SIZE, false);
		most = raw_nand_count_step(chip, r, most);
	}
	return most;
}

int write_page(raw_nand_chip *chip, const u8 *buf, bool oob_required, u32 page, bool ecc)
{
	dodavaziv_nand *h = host_of(chip);
	if (!dodavaziv_nand_write_enable)
		return -EROFS;
	memcpy(h->buffer, buf, NAND_PAGE_SIZE);
	if (oob_required)
		memcpy(h->buffer + NAND_PAGE_SIZE, chip->oob_buffer, NAND_SPARE_SIZE);
	else
		memset(h->buffer + NAND_PAGE_SIZE, 0xff, NAND_SPARE_SIZE);
	return run(h, OP_PROGRAM, NAND_ADDR_COLUMN | NAND_ADDR_ROW, OP_PROGRAM_CONFIRM, 0, page,
		   NAND_CMD_WRITE | (ecc ? NAND_CMD_ECC : 0), BUS_BYTES);
}

int page_read(raw_nand_chip *chip, u8 *buf, bool, u32 page)
{
	return read_page(chip, buf, page, true);
}

int page_read_raw(raw_nand_chip *chip, u8 *buf, bool, u32 page)
{
	return read_page(chip, buf, page, false);
}

int page_write(raw_nand_chip *chip, const u8 *buf, bool oob_required, u32 page)
{
	return write_page(chip, buf, oob_required, page, true);
}

int page_write_raw(raw_nand_chip *chip, const u8 *buf, bool oob_required, u32 page)
{
	return write_page(chip, buf, oob_required, page, false);
}

int oob_read_raw(raw_nand_chip *chip, u32 page)
{
	dodavaziv_nand *h = host_of(chip);
	int err = run(h, OP_READ, NAND_ADDR_COLUMN | NAND_ADDR_ROW, OP_READ_CONFIRM, NAND_PAGE_SIZE,
		      page, NAND_CMD_READ, NAND_SPARE_SIZE);
	if (!err)
		memcpy(chip->oob_buffer, h->buffer, NAND_SPARE_SIZE);
	return err;
}

int oob_write_raw(raw_nand_chip *chip, u32 page)
{
	dodavaziv_nand *h = host_of(chip);
	if (!dodavaziv_nand_write_enable)
		return -EROFS;
	memcpy(h->buffer, chip->oob_buffer, NAND_SPARE_SIZE);
	return run(h, OP_PROGRAM, NAND_ADDR_COLUMN | NAND_ADDR_ROW, OP_PROGRAM_CONFIRM,
		   NAND_PAGE_SIZE, page, NAND_CMD_WRITE, NAND_SPARE_SIZE);
}

int ecc_region(mtd_device *, int section, mtd_oob_section *region)
{
	if (section)
		return -ERANGE;
	*region = {NAND_CODE_OFFSET, NAND_STEPS * NAND_CODE_BYTES};
	return 0;
}

int free_region(mtd_device *, int section, mtd_oob_section *region)
{
	if (section)
		return -ERANGE;
	*region = {1, NAND_CODE_OFFSET - 1};
	return 0;
}

constexpr mtd_oob_layout_callbacks layout = {ecc_region, free_region};

int attach_chip(raw_nand_chip *chip)
{
	mtd_device *mtd = raw_nand_to_mtd(chip);
	if (mtd->writesize != NAND_PAGE_SIZE || mtd->oobsize != NAND_SPARE_SIZE ||
	    mtd->erasesize != NAND_PAGE_SIZE * NAND_PAGES_PER_BLOCK ||
	    mtd->size != u64(NAND_PAGE_SIZE) * NAND_PAGES_PER_BLOCK * NAND_BLOCKS)
		return -ENODEV;
	if (chip->table_options & bbt_opt_on_flash)
		return -EINVAL;
	chip->chip_options |= chip_opt_dma_buffers | chip_opt_no_subpage_program;
	chip->dma_alignment = 32;
	chip->ecc.engine_type = ecc_engine_host;
	chip->ecc.algo = ecc_algo_hamming;
	chip->ecc.step_size = NAND_STEP_SIZE;
	chip->ecc.code_bytes = NAND_CODE_BYTES;
	chip->ecc.strength = 1;
	chip->ecc.page_read = page_read;
	chip->ecc.page_read_raw = page_read_raw;
	chip->ecc.page_write = page_write;
	chip->ecc.page_write_raw = page_write_raw;
	chip->ecc.oob_read = chip->ecc.oob_read_raw = oob_read_raw;
	chip->ecc.oob_write = chip->ecc.oob_write_raw = oob_write_raw;
	mtd->oob_layout_callbacks = &layout;
	return 0;
}

constexpr raw_nand_controller_callbacks controller_callbacks = {attach_chip, nullptr, exec_op,
								nullptr};

void unmap_buffer(void *data)
{
	auto *h = static_cast<dodavaziv_nand *>(data);
	dma_unmap_phys_attrs(h->dev, h->bus, BUS_BYTES + ECC_BYTES, DMA_DIR_BOTH, 0);
}

int dodavaziv_nand_probe(platform_device *pdev)
{
	device *dev = &pdev->dev;
	auto *h =
	    static_cast<dodavaziv_nand *>(devm_kzalloc(dev, sizeof(dodavaziv_nand), GFP_KERNEL));
	if (!h)
		return -ENOMEM;
	h->dev = dev;
	void *regs = platform_devm_map_resource(pdev, 0);
	if (is_error_ptr(regs))
		return int(ptr_error(regs));
	h->regs = static_cast<volatile u32 *>(regs);
	h->buffer = static_cast<u8 *>(devm_kmalloc(dev, BUS_BYTES + ECC_BYTES, GFP_KERNEL));
	if (!h->buffer)
		return -ENOMEM;
	h->bus = dma_map_phys_attrs(dev, __pa(h->buffer), BUS_BYTES + ECC_BYTES, DMA_DIR_BOTH, 0);
	if (h->bus == DMA_MAPPING_FAILED)
		return -ENOMEM;
	if (int err = __devm_add_action(dev, unmap_buffer, h, "unmap_buffer"))
		return err;

	mutex_init_generic(&h->controller.lock);
	h->controller.callbacks = &controller_callbacks;
	h->controller.write_protect_off =
	    of_device_is_compatible(dev->of_node, "nintendo,latte-nand") ? 1 : 0;
	raw_nand_chip *chip = &h->chip;
	chip->host_controller = &h->controller;
	chip->private_data = h;
	mtd_device *mtd = raw_nand_to_mtd(chip);
	mtd->name = "wii-nand";
	mtd->dev.parent = dev;
	mtd->dev.of_node = dev->of_node;

	int err = raw_nand_scan(chip, 1, raw_nand_builtin_ids);
	if (err)
		return err;
	if (dodavaziv_nand_write_enable != 1)
		mtd->flags &= ~MTD_FLAG_WRITEABLE;
	err = mtd_register_with_partitions(mtd, nullptr, nullptr, nullptr, 0);
	if (err)
		raw_nand_cleanup(chip);
	return err;
}

const of_match_entry dodavaziv_nand_ids[] = {{"", "", "nintendo,hollywood-nand", nullptr}, {}};

constinit platform_driver dodavaziv_nand_driver = {
    .probe = dodavaziv_nand_probe,
    .remove = nullptr,
    .shutdown = nullptr,
    .suspend = nullptr,
    .resume = nullptr,
    .drv = {.name = "dodavaziv_nand", .of_match_table = dodavaziv_nand_ids},
    .id_table = nullptr,
    .prevent_deferred_probe = 0,
    .driver_managed_dma = 0,
};

} // namespace

extern "C" int dodavaziv_nand_driver_init(void)
{
	return __platform_driver_register(&dodavaziv_nand_driver, nullptr, "dodavaziv_nand");
}
device_initcall(dodavaziv_nand_driver_init);
