/*
 * The page hooks a raw NAND chip gets when its controller brings none:
 * plain page and OOB transfers through the operation builders, the
 * software Hamming code computed and checked step by step, and the steps
 * of a host-hardware engine that computes each step's code as the data
 * passes.
 */
#include <norva/errno.h>
#include <norva/rawnand.h>

namespace
{

bool sm_order(const raw_nand_chip *chip)
{
	return chip->ecc.ecc_flags & ecc_flag_sm_order;
}

/* Corrects each step of a page from its stored and computed codes; the most bitflips. */
int fix_steps(raw_nand_chip *chip, u8 *buf, u32 first, u32 count)
{
	const raw_nand_ecc_control *ecc = &chip->ecc;
	int most = 0;
	for (u32 s = first; s < first + count; s++) {
		int r = ecc->fix(chip, buf + s * ecc->step_size,
				 ecc->stored_codes + s * ecc->code_bytes,
				 ecc->computed_codes + s * ecc->code_bytes);
		most = raw_nand_count_step(chip, r, most);
	}
	return most;
}

/* hw_mode's modes: before a step is read, before it is written. */
constexpr int ECC_MODE_READ = 0, ECC_MODE_WRITE = 1;

} // namespace

extern "C" {

int raw_nand_count_step(raw_nand_chip *chip, int result, int most)
{
	mtd_ecc_counters *c = &chip->base.mtd.ecc_counters;
	if (result < 0) {
		c->ecc_failures++;
		return most;
	}
	c->corrected_bits += u32(result);
	return result > most ? result : most;
}

int raw_nand_hamming_compute(raw_nand_chip *chip, const u8 *data, u8 *code)
{
	hamming_ecc_calculate(data, chip->ecc.step_size, code, sm_order(chip));
	return 0;
}

int raw_nand_hamming_fix(raw_nand_chip *chip, u8 *data, u8 *read_code, u8 *calc_code)
{
	return ecc_sw_hamming_correct(data, read_code, calc_code, chip->ecc.step_size,
				      sm_order(chip));
}

int raw_nand_page_read_raw(raw_nand_chip *chip, u8 *buf, bool oob_required, u32 page)
{
	mtd_device *mtd = &chip->base.mtd;
	int err = raw_nand_read_page_op(chip, page, 0, buf, mtd->writesize);
	if (!err && oob_required)
		err = raw_nand_read_data_op(chip, chip->oob_buffer, mtd->oobsize, false, false);
	return err;
}

int raw_nand_page_write_raw(raw_nand_chip *chip, const u8 *buf, bool oob_required, u32 page)
{
	mtd_device *mtd = &chip->base.mtd;
	int err = raw_nand_prog_page_begin_op(chip, page, 0, buf, mtd->writesize);
	if (!err && oob_required)
		err = raw_nand_write_data_op(chip, chip->oob_buffer, mtd->oobsize, false);
	return err ? err : raw_nand_prog_page_end_op(chip);
}

int raw_nand_oob_read(raw_nand_chip *chip, u32 page)
{
	mtd_device *mtd = &chip->base.mtd;
	return raw_nand_read_page_op(chip, page, mtd->writesize, chip->oob_buffer, mtd->oobsize);
}

int raw_nand_oob_write(raw_nand_chip *chip, u32 page)
{
	mtd_device *mtd = &chip->base.mtd;
	return raw_nand_prog_page_op(chip, page, mtd->writesize, chip->oob_buffer, mtd->oobsize);
}

int raw_nand_page_read_soft(raw_nand_chip *chip, u8 *buf, bool, u32 page)
{
	mtd_device *mtd = &chip->base.mtd;
	raw_nand_ecc_control *ecc = &chip->ecc;
	int err = ecc->page_read_raw(chip, buf, true, page);
	if (err)
		return err;
	for (u32 s = 0; s < ecc->step_count; s++)
		(void)ecc->compute(chip, buf + s * ecc->step_size,
				   ecc->computed_codes + s * ecc->code_bytes);
	err = mtd_oob_get_ecc_bytes(mtd, ecc->stored_codes, chip->oob_buffer, 0, ecc->code_total);
	if (err)
		return err;
	return fix_steps(chip, buf, 0, ecc->step_count);
}

int raw_nand_page_write_soft(raw_nand_chip *chip, const u8 *buf, bool, u32 page)
{
	mtd_device *mtd = &chip->base.mtd;
	raw_nand_ecc_control *ecc = &chip->ecc;
	for (u32 s = 0; s < ecc->step_count; s++)
		(void)ecc->compute(chip, buf + s * ecc->step_size,
				   ecc->computed_codes + s * ecc->code_bytes);
	int err =
	    mtd_oob_set_ecc_bytes(mtd, ecc->computed_codes, chip->oob_buffer, 0, ecc->code_total);
	return err ? err : ecc->page_write_raw(chip, buf, true, page);
}

/* The steps covering [column, column + len) only, with the whole OOB for their codes. */
int raw_nand_subpage_read_soft(raw_nand_chip *chip, u32 column, u32 len, u8 *buf, u32 page)
{
	mtd_device *mtd = &chip->base.mtd;
	raw_nand_ecc_control *ecc = &chip->ecc;
	u32 first = column / ecc->step_size;
	u32 last = (column + len - 1) / ecc->step_size;
	u32 count = last - first + 1, start = first * ecc->step_size;
	int err = raw_nand_read_page_op(chip, page, start, buf + start, count * ecc->step_size);
	if (err)
		return err;
	for (u32 s = first; s <= last; s++)
		(void)ecc->compute(chip, buf + s * ecc->step_size,
				   ecc->computed_codes + s * ecc->code_bytes);
	err = raw_nand_change_read_column_op(chip, mtd->writesize, chip->oob_buffer, mtd->oobsize,
					     false);
	if (!err)
		err = mtd_oob_get_ecc_bytes(mtd, ecc->stored_codes, chip->oob_buffer, 0,
					    ecc->code_total);
	return err ? err : fix_steps(chip, buf, first, count);
}

/*
 * Host-hardware ECC with the codes in the OOB: each step is read with the
 * engine armed and its code taken, then the OOB gives the stored codes; a
 * step the engine cannot correct may be an erased one.
 */
int raw_nand_page_read_host(raw_nand_chip *chip, u8 *buf, bool, u32 page)
{
	mtd_device *mtd = &chip->base.mtd;
	raw_nand_ecc_control *ecc = &chip->ecc;
	int err = raw_nand_read_page_op(chip, page, 0, nullptr, 0);
	for (u32 s = 0; !err && s < ecc->step_count; s++) {
		u8 *data = buf + s * ecc->step_size;
		ecc->hw_mode(chip, ECC_MODE_READ);
		err = raw_nand_read_data_op(chip, data, ecc->step_size, false, false);
		if (!err)
			(void)ecc->compute(chip, data, ecc->computed_codes + s * ecc->code_bytes);
	}
	if (!err)
		err = raw_nand_read_data_op(chip, chip->oob_buffer, mtd->oobsize, false, false);
	if (!err)
		err = mtd_oob_get_ecc_bytes(mtd, ecc->stored_codes, chip->oob_buffer, 0,
					    ecc->code_total);
	if (err)
		return err;
	int most = 0;
	for (u32 s = 0; s < ecc->step_count; s++) {
		u8 *data = buf + s * ecc->step_size;
		u8 *stored = ecc->stored_codes + s * ecc->code_bytes;
		int r = ecc->fix(chip, data, stored, ecc->computed_codes + s * ecc->code_bytes);
		if (r == -EBADMSG && (ecc->ecc_flags & ecc_flag_erased_check))
			r = nand_erased_chunk_test(data, int(ecc->step_size), stored,
						   int(ecc->code_bytes), nullptr, 0,
						   int(ecc->strength));
		most = raw_nand_count_step(chip, r, most);
	}
	return most;
}

int raw_nand_page_write_host(raw_nand_chip *chip, const u8 *buf, bool, u32 page)
{
	mtd_device *mtd = &chip->base.mtd;
	raw_nand_ecc_control *ecc = &chip->ecc;
	int err = raw_nand_prog_page_begin_op(chip, page, 0, nullptr, 0);
	for (u32 s = 0; !err && s < ecc->step_count; s++) {
		const u8 *data = buf + s * ecc->step_size;
		ecc->hw_mode(chip, ECC_MODE_WRITE);
		err = raw_nand_write_data_op(chip, data, ecc->step_size, false);
		if (!err)
			(void)ecc->compute(chip, data, ecc->computed_codes + s * ecc->code_bytes);
	}
	if (!err)
		err = mtd_oob_set_ecc_bytes(mtd, ecc->computed_codes, chip->oob_buffer, 0,
					    ecc->code_total);
	if (!err)
		err = raw_nand_write_data_op(chip, chip->oob_buffer, mtd->oobsize, false);
	return err ? err : raw_nand_prog_page_end_op(chip);
}

} // extern "C"
