/*
 * The bad-block table of raw NAND chips: two bits per erase block in
 * memory, filled at start from the factory markers of every block or from
 * tables kept in the last blocks of each chip (a main table and a mirror,
 * each with a version byte), and kept up to date as blocks go bad.
 */
#include <norva/errno.h>
#include <norva/printk.h>
#include <norva/rawnand.h>
#include <norva/slab.h>
#include <norva/string.h>

namespace
{

// Keeps one 2-bit state per erase block in chip->block_table and answers the bad and reserved
// queries from it. nand_bbt_init allocates that array and, when table descriptors exist, runs
// find_tables, check_create and reserve_table_blocks in that order, since each step relies on the
// pages the one before recorded; without descriptors it only scans the markers. The descriptors
// carry the page and version of each chip's table between calls. nand_bbt_markbad changes memory
// first, then update_tables raises the versions and store_one rewrites the flash copies. States
// are merged by OR, so a block's state never drops while the array lives.
constexpr u8 ENTRY_GOOD = 0, ENTRY_WORN = 1, ENTRY_RESERVED = 2, ENTRY_FACTORY_BAD = 3;

const u8 main_pattern[4] = {'B', 'b', 't', '0'};
const u8 mirror_pattern[4] = {'1', 't', 'b', 'B'};
// The literal 2 is the number of bits per block on flash, which bits_of takes back out of the
// options word.
constexpr u32 builtin_options = 2 | bbt_opt_from_last_block | bbt_opt_per_chip | bbt_opt_versioned |
				bbt_opt_create | bbt_opt_writable;

nand_bbt_table_desc builtin(const u8 *pattern, bool in_data)
{
	nand_bbt_table_desc d{};
	d.options = builtin_options | (in_data ? bbt_opt_in_data_area : 0) | bbt_opt_scan_allocated;
	// A page of -1 means that no table is known for that chip; find_tables, store_one and
	// check_create all test for it.
	for (s32 &p : d.pages)
		p = -1;
	// In the data area the pattern takes bytes 0 to 3 and the version byte 4, so table_start puts
	// the entries at byte 5. In the OOB the pattern takes bytes 8 to 11 and the version byte 12,
	// and the entries start at data byte 0.
	d.offs = in_data ? 0 : 8;
	d.veroffs = in_data ? 4 : 12;
	d.len = 4;
	d.maxblocks = 4;
	d.pattern = pattern;
	return d;
}

u32 total_blocks(const raw_nand_chip *chip)
{
	return u32(chip->base.mtd.size >> chip->table_block_shift);
}

u32 chip_blocks(const raw_nand_chip *chip)
{
	// With chip_shift 30 and table_block_shift 17 this gives 8192 blocks.
	return u32((u64(1) << chip->chip_shift) >> chip->table_block_shift);
}

u8 entry(const raw_nand_chip *chip, u32 block)
{
	// Four blocks share a byte, the lowest block in the lowest bits: block 6 is in byte 1, shifted
	// by 4.
	return (chip->block_table[block >> 2] >> ((block & 3) * 2)) & 3;
}

/* Entries are only ever raised. */
void set_entry(raw_nand_chip *chip, u32 block, u8 value)
{
	// The OR merges states instead of replacing them: a reserved block (2) that is then marked
	// worn (1) becomes 3, ENTRY_FACTORY_BAD. A caller therefore can't use this to return a block
	// to good.
	chip->block_table[block >> 2] |= u8(value << ((block & 3) * 2));
}

u64 block_offset(const raw_nand_chip *chip, u32 block)
{
	return u64(block) << chip->table_block_shift;
}

u32 first_page(const raw_nand_chip *chip, u32 block)
{
	// With 128 KiB blocks (shift 17) and 2 KiB pages (shift 11), block 3 starts at page 192.
	return block << (chip->table_block_shift - chip->page_shift);
}

/* The chips a descriptor covers, and the blocks of each. */
u32 chips_of(const raw_nand_chip *chip, const nand_bbt_table_desc *td)
{
	return td->options & bbt_opt_per_chip ? chip->target_count : 1;
}

u32 blocks_of(const raw_nand_chip *chip, const nand_bbt_table_desc *td)
{
	return td->options & bbt_opt_per_chip ? chip_blocks(chip) : total_blocks(chip);
}

/* Block j of a chip's search area: from its end downwards, or from its start upwards. */
u32 search_block(const raw_nand_chip *chip, const nand_bbt_table_desc *td, u32 i, u32 j)
{
	u32 per = blocks_of(chip, td);
	// With 1024 blocks per chip, chip 1 searched from its end gives blocks 2047, 2046, 2045 and so
	// on; searched from its start it gives 1024, 1025 and onwards.
	return td->options & bbt_opt_from_last_block ? (i + 1) * per - 1 - j : i * per + j;
}

u32 bits_of(const nand_bbt_table_desc *td)
{
	return td->options & bbt_opt_bits_mask;
}

/* Bytes of one chip's table, and where it starts in its first page. */
u32 table_bytes(const raw_nand_chip *chip, const nand_bbt_table_desc *td)
{
	// Rounded up to whole bytes: 1024 blocks at 2 bits need 256 bytes.
	return (blocks_of(chip, td) * bits_of(td) + 7) / 8;
}

u32 table_start(const nand_bbt_table_desc *td)
{
	if (!(td->options & bbt_opt_in_data_area))
		return 0;
	return td->len + (td->options & bbt_opt_versioned ? 1 : 0);
}

/* A page with its OOB, data into buf and OOB after a page of it. */
int read_page_with_oob(raw_nand_chip *chip, u32 page, u8 *buf)
{
	mtd_device *mtd = &chip->base.mtd;
	mtd_oob_request req = {};
	req.mode = MTD_OOB_PLACE;
	req.data = buf;
	req.data_len = mtd->writesize;
	req.oob = buf + mtd->writesize;
	req.oob_len = mtd->oobsize;
	return mtd_read_with_oob(mtd, u64(page) << chip->page_shift, &req);
}

/* Whether the pattern of a table lies on the factory-marker bytes themselves. */
bool pattern_on_markers(const raw_nand_chip *chip, const nand_bbt_table_desc *td)
{
	if (td->options & bbt_opt_in_data_area)
		return false;
	// A table whose pattern sits here would make its own block look factory-bad, so find_tables
	// must not use the marker check to skip blocks for such a descriptor.
	const nand_bbt_table_desc *scan = chip->marker_scan_desc;
	return td->offs >= scan->offs && td->offs < scan->offs + scan->len;
}

// Records in td, for each chip, the page and version of the first block in the search area that
// carries the pattern. Nothing is loaded here, and finding no table is no error: the page stays -1
// and check_create decides what to do.
void find_tables(raw_nand_chip *chip, u8 *buf, nand_bbt_table_desc *td)
{
	bool in_data = td->options & bbt_opt_in_data_area;
	u32 writesize = chip->base.mtd.writesize;
	bool check_markers = !pattern_on_markers(chip, td) &&
			     !(td->options & bbt_opt_ignore_oob_markers) &&
			     !(chip->chip_options & chip_opt_no_markers);
	for (u32 i = 0; i < chips_of(chip, td); i++) {
		td->version[i] = 0;
		td->pages[i] = -1;
		for (u32 j = 0; j < td->maxblocks; j++) {
			u32 block = search_block(chip, td, i, j);
			if (check_markers &&
			    raw_nand_block_checkbad(chip, block_offset(chip, block)))
				continue;
			int err = read_page_with_oob(chip, first_page(chip, block), buf);
			// Corrected and even uncorrectable data still goes to the pattern test, because the
			// pattern may be intact. If the table itself can't be read, load_table reports
			// -EBADMSG and check_create drops this copy.
			if (err < 0 && err != -EBADMSG && err != -EUCLEAN)
				continue;
			const u8 *at = in_data ? buf : buf + writesize;
			if (memcmp(at + td->offs, td->pattern, td->len))
				continue;
			td->pages[i] = s32(first_page(chip, block));
			if (td->options & bbt_opt_versioned)
				td->version[i] = at[td->veroffs];
			break;
		}
		if (td->pages[i] == -1)
			pr_warn("Bad block table not found for chip %d\n", int(i));
		else
			pr_info("Bad block table found at page %d, version 0x%02X\n", td->pages[i],
				td->version[i]);
	}
}

/* The table of chip i from its page into the in-memory table. */
int load_table(raw_nand_chip *chip, u8 *buf, nand_bbt_table_desc *td, u32 i)
{
	mtd_device *mtd = &chip->base.mtd;
	// An entry with all its bits set means a good block, so the mask is also the value to skip.
	u32 bits = bits_of(td), mask = (1u << bits) - 1;
	u32 len = table_bytes(chip, td), start = table_start(td);
	u64 from = u64(td->pages[i]) << chip->page_shift;
	// Per-chip tables count blocks from 0 within their chip, while the in-memory array counts
	// across all chips, hence the offset.
	u32 first = td->options & bbt_opt_per_chip ? i * chip_blocks(chip) : 0;
	int corrected = 0;
	u32 block = first;
	for (u32 done = 0; done < len;) {
		// The table is read in pieces of at most one erase block to fit the caller's buffer. Only
		// the first piece also carries the pattern and version bytes, so only there are start
		// bytes added to the read and skipped in the buffer.
		u32 piece = len - done < mtd->erasesize ? len - done : mtd->erasesize;
		mtd_oob_request req = {};
		req.data = buf;
		req.data_len = piece + (done ? 0 : start);
		int err = mtd_read_with_oob(mtd, from, &req);
		u64 at = from & ~u64(mtd->writesize);
		if (err == -EBADMSG) {
			pr_info("nand_bbt: ECC error in BBT at 0x%012llx\n", at);
			return err;
		}
		if (err == -EUCLEAN) {
			pr_info("nand_bbt: corrected error in BBT at 0x%012llx\n", at);
			corrected = err;
		} else if (err < 0) {
			pr_info("nand_bbt: error reading BBT\n");
			return err;
		}
		const u8 *p = buf + (done ? 0 : start);
		for (u32 k = 0; k < piece; k++)
			for (u32 shift = 0; shift < 8; shift += bits, block++) {
				// At 2 bits, a byte of 0xF3 gives 3, 0, 3, 3 from the low end: the second of its
				// four blocks is bad and the others are good.
				u32 v = (p[k] >> shift) & mask;
				if (v == mask)
					continue;
				u64 addr = block_offset(chip, block);
				if (td->reserved_block_code && v == td->reserved_block_code) {
					pr_info("nand_read_bbt: reserved block at 0x%012llx\n",
						addr);
					set_entry(chip, block, ENTRY_RESERVED);
					mtd->ecc_counters.bbt_blocks++;
					continue;
				}
				pr_info("nand_read_bbt: bad block at 0x%012llx\n", addr);
				// Zero is what store_one leaves for a factory-bad block. Other values that are
				// neither good nor the reserved code count as worn.
				set_entry(chip, block, v == 0 ? ENTRY_FACTORY_BAD : ENTRY_WORN);
				mtd->ecc_counters.bad_blocks++;
			}
		done += piece;
		from += req.data_len;
	}
	// Returns 0 or -EUCLEAN; the latter means that the entries are usable but the flash copy
	// should be rewritten, which check_create does.
	return corrected;
}

/* What each entry clears of the all-ones on-flash value. */
int entry_masks(const nand_bbt_table_desc *td, u8 masks[4])
{
	// Without a reserved code the mask is 0, so a reserved block is stored as good and its
	// reservation exists only in memory, where reserve_table_blocks sets it again at each start.
	u8 reserved = td->reserved_block_code ? u8(~td->reserved_block_code) : 0;
	switch (bits_of(td)) {
	case 1:
		masks[1] = masks[3] = 0x01;
		break;
	case 2:
		masks[1] = 0x01;
		masks[3] = 0x03;
		break;
	case 4:
		masks[1] = 0x0c;
		masks[3] = 0x0f;
		break;
	case 8:
		masks[1] = 0x0f;
		masks[3] = 0xff;
		break;
	default:
		return -EINVAL;
	}
	masks[0] = 0;
	masks[2] = reserved;
	return 0;
}

/* A failing table block: worn in memory, marked on flash, and the table moves on. */
void retire_table_block(raw_nand_chip *chip, u32 block)
{
	// Marking the block in memory comes first and doesn't depend on the marker write: it is what
	// keeps store_one from picking the block again, even if the flash marker fails.
	set_entry(chip, block, ENTRY_WORN);
	int err = raw_nand_write_marker(chip, block_offset(chip, block));
	if (err)
		pr_warn("nand_bbt: error %d while marking block %d bad\n", err, int(block));
}

int store_one(raw_nand_chip *chip, u8 *buf, nand_bbt_table_desc *td, const nand_bbt_table_desc *md,
	      u32 i)
{
	mtd_device *mtd = &chip->base.mtd;
	u32 bits = bits_of(td);
	u8 masks[4];
	if (entry_masks(td, masks))
		return -EINVAL;
	bool in_data = td->options & bbt_opt_in_data_area;
	u32 first = td->options & bbt_opt_per_chip ? i * chip_blocks(chip) : 0;
	u32 count = blocks_of(chip, td);
	u32 pages_per_block = mtd->erasesize / mtd->writesize;
	// Each pass tries one block. A failed erase or write retires that block and clears the page,
	// so the next pass searches for another; the loop ends with success, an error, or -ENOSPC once
	// no candidate is left.
	for (;;) {
		u32 block;
		// A known table is rewritten in place, so its old content is gone from the erase until the
		// write is done. Storing the two copies one after the other leaves the other one on flash
		// meanwhile.
		if (td->pages[i] != -1) {
			block = u32(td->pages[i]) >> (chip->table_block_shift - chip->page_shift);
		} else {
			bool found = false;
			for (u32 j = 0; j < td->maxblocks && !found; j++) {
				block = search_block(chip, td, i, j);
				u8 e = entry(chip, block);
				// Reserved blocks are accepted, since the table area is itself marked reserved.
				// The block that holds the other copy is excluded, or the two tables would
				// overwrite each other.
				found = e != ENTRY_WORN && e != ENTRY_FACTORY_BAD &&
					!(md && md->pages[i] == s32(first_page(chip, block)));
			}
			if (!found) {
				pr_err("No space left to write bad block table\n");
				return -ENOSPC;
			}
		}
		u64 to = block_offset(chip, block);
		u32 start = table_start(td);
		u32 len = table_bytes(chip, td);
		// Rounds up to whole pages, which relies on writesize being a power of two: 5 + 1024 bytes
		// with 2048-byte pages become 2048, one page.
		u32 data_len = (start + len + mtd->writesize - 1) & ~(mtd->writesize - 1);
		u32 pages = data_len / mtd->writesize;
		// The OOB bytes follow a full erase block of data; block_buffer_bytes sizes the buffer for
		// exactly this layout.
		u8 *oob = buf + mtd->erasesize;
		if (td->options & bbt_opt_keep_block_content) {
			mtd_oob_request req = {};
			req.mode = MTD_OOB_PLACE;
			req.data = buf;
			req.data_len = mtd->erasesize;
			req.oob = oob;
			req.oob_len = pages_per_block * mtd->oobsize;
			int err = mtd->read_oob(mtd, to, &req);
			if (err < 0 && err != -EBADMSG && err != -EUCLEAN) {
				pr_err("nand_bbt: error reading block for writing the bad block "
				       "table\n");
				return err;
			}
			if (err == -EBADMSG)
				pr_warn("nand_bbt: ECC error while reading block for writing bad "
					"block table\n");
			/* Less than the whole block read is a failed read like any other. */
			if (req.data_done != req.data_len || req.oob_done != req.oob_len)
				return -EIO;
			data_len = mtd->erasesize;
			pages = pages_per_block;
			// Only the table bytes are reset to all ones; the rest of the block is written back as
			// it was read. The reset is needed because the loop below can only clear bits.
			memset(buf + start, 0xff, len);
		} else {
			// All ones means good, so the loop below only has to clear bits for other states, and
			// any padding after the last entry loads as good.
			memset(buf, 0xff, data_len);
			memset(oob, 0xff, pages * mtd->oobsize);
		}
		if (in_data)
			memcpy(buf, td->pattern, td->len);
		else
			memcpy(oob + td->offs, td->pattern, td->len);
		if (td->options & bbt_opt_versioned)
			(in_data ? buf : oob)[td->veroffs] = td->version[i];
		for (u32 b = 0; b < count; b++) {
			u32 bit = b * bits;
			// For a worn block with b = 5 at 2 bits, bit is 10, so byte start + 1 is used with
			// shift 2. The mask 0x01 becomes 0x04 and 0xFF turns into 0xFB, which load_table reads
			// back as 2, worn.
			buf[start + bit / 8] &=
			    u8(~(u32(masks[entry(chip, first + b)]) << (bit % 8)));
		}
		mtd_erase_request er = {to, mtd->erasesize, MTD_NO_FAIL_ADDR};
		if (raw_nand_erase_nand(chip, &er, 1)) {
			pr_warn("nand_bbt: error while erasing BBT block %d\n", int(block));
			retire_table_block(chip, block);
			td->pages[i] = -1;
			continue;
		}
		mtd_oob_request req = {};
		req.mode = MTD_OOB_PLACE;
		req.data = buf;
		req.data_len = data_len;
		if (!in_data) {
			req.oob = oob;
			req.oob_len = pages * mtd->oobsize;
		}
		if (mtd->write_oob(mtd, to, &req)) {
			pr_warn("nand_bbt: error while writing BBT block %d\n", int(block));
			retire_table_block(chip, block);
			td->pages[i] = -1;
			continue;
		}
		pr_info("Bad block table written to 0x%012llx, version 0x%02X\n", to,
			td->version[i]);
		// Recorded only after the write succeeded, so later updates go to this block and the other
		// copy's search avoids it.
		td->pages[i] = s32(first_page(chip, block));
		return 0;
	}
}

int store_table(raw_nand_chip *chip, u8 *buf, nand_bbt_table_desc *td,
		const nand_bbt_table_desc *md, int chipnr)
{
	// A negative chipnr means every table of the descriptor; otherwise only that one is written.
	// The first failure stops the loop and leaves later chips unwritten.
	u32 from = chipnr < 0 ? 0 : u32(chipnr);
	u32 to = chipnr < 0 ? chips_of(chip, td) : from + 1;
	for (u32 i = from; i < to; i++) {
		int err = store_one(chip, buf, td, md, i);
		if (err) {
			pr_warn("nand_bbt: error while writing bad block table %d\n", err);
			return err;
		}
	}
	return 0;
}

/* The factory markers of one chip's blocks, or of all with chipnr -1. */
int create_bbt(raw_nand_chip *chip, int chipnr)
{
	mtd_device *mtd = &chip->base.mtd;
	pr_info("Scanning device for bad blocks\n");
	u32 first = 0, count = total_blocks(chip);
	if (chipnr >= 0) {
		if (u32(chipnr) >= chip->target_count) {
			pr_warn("create_bbt(): chipnr (%d) > available chips (%d)\n", chipnr,
				int(chip->target_count));
			return -EINVAL;
		}
		count = chip_blocks(chip);
		first = u32(chipnr) * count;
	}
	int ret = 0;
	mutex_lock(&chip->host_controller->lock);
	for (u32 b = first; b < first + count; b++) {
		int bad = raw_nand_block_checkbad(chip, block_offset(chip, b));
		// Only a positive result marks a block bad. ECC results are passed over, and any other
		// error ends the scan.
		if (bad < 0 && bad != -EBADMSG && bad != -EUCLEAN) {
			// Leaves by break, not return, so that the controller lock taken above is released.
			ret = bad;
			break;
		}
		if (bad > 0) {
			set_entry(chip, b, ENTRY_FACTORY_BAD);
			pr_warn("Bad eraseblock %u at 0x%012llx\n", b, block_offset(chip, b));
			mtd->ecc_counters.bad_blocks++;
		}
	}
	mutex_unlock(&chip->host_controller->lock);
	return ret;
}

/* Reads what each chip's tables hold and writes what is missing or stale. */
int check_create(raw_nand_chip *chip, u8 *buf)
{
	// For each chip, rd is the copy to load, rd2 a second one to merge, and writeops the copies to
	// write afterwards: bit 0 for the main table, bit 1 for the mirror.
	nand_bbt_table_desc *td = chip->table_main, *md = chip->table_mirror;
	for (u32 i = 0; i < chips_of(chip, td); i++) {
	again:
		unsigned writeops = 0;
		nand_bbt_table_desc *rd = nullptr, *rd2 = nullptr;
		bool create = false;
		if (md) {
			if (td->pages[i] == -1 && md->pages[i] == -1) {
				create = true;
			} else if (td->pages[i] == -1) {
				rd = md;
				writeops = 1;
			} else if (md->pages[i] == -1) {
				rd = td;
				writeops = 2;
			} else if (td->version[i] == md->version[i]) {
				rd = td;
				// Without versions there is no telling which copy is newer, so both are loaded and
				// the OR in set_entry keeps every bad block that either one lists.
				if (!(td->options & bbt_opt_versioned))
					rd2 = md;
			} else if (s8(td->version[i] - md->version[i]) > 0) {
				rd = td;
				writeops = 2;
			} else {
				rd = md;
				writeops = 1;
			}
		} else if (td->pages[i] == -1) {
			create = true;
		} else {
			rd = td;
		}
		if (create) {
			if (!(td->options & bbt_opt_create))
				continue;
			// With bbt_opt_create_blank the scan is skipped and the new tables start from what the
			// in-memory array already holds.
			if (!(chip->table_options & bbt_opt_create_blank)) {
				int err = create_bbt(chip, int(i));
				if (err)
					return err;
			}
			td->version[i] = 1;
			if (md)
				md->version[i] = 1;
			writeops = 3;
		}
		nand_bbt_table_desc *reads[2] = {rd, rd2};
		for (nand_bbt_table_desc *r : reads) {
			if (!r)
				continue;
			int res = load_table(chip, buf, r, i);
			if (res == -EBADMSG) {
				// The unreadable copy is forgotten and the choice made anew, so the other copy is
				// used, or a new table created if there is none. Each retry drops one copy, so
				// this can't go on forever.
				r->pages[i] = -1;
				r->version[i] = 0;
				goto again;
			}
			// The data was corrected while reading, so both copies are rewritten to refresh them.
			if (res == -EUCLEAN)
				writeops = 3;
		}
		if (md) {
			u8 v = td->version[i] > md->version[i] ? td->version[i] : md->version[i];
			td->version[i] = md->version[i] = v;
		}
		if ((writeops & 1) && (td->options & bbt_opt_writable)) {
			int err = store_table(chip, buf, td, md, int(i));
			if (err)
				return err;
		}
		if (md && (writeops & 2) && (md->options & bbt_opt_writable)) {
			int err = store_table(chip, buf, md, td, int(i));
			if (err)
				return err;
		}
	}
	return 0;
}

int update_tables(raw_nand_chip *chip, u8 *buf, int chipnr);

void reserve_table_blocks(raw_nand_chip *chip, u8 *buf, nand_bbt_table_desc *td)
{
	bool update = false;
	for (u32 i = 0; i < chips_of(chip, td); i++) {
		auto reserve = [&](u32 block) {
			// A flash update is worth doing only if the descriptor has a code for reserved blocks;
			// without one the reservation can't be stored.
			if (entry(chip, block) != ENTRY_RESERVED && td->reserved_block_code)
				update = true;
			set_entry(chip, block, ENTRY_RESERVED);
		};
		// A writable table may move to any block of its search area when one fails, so the whole
		// area is kept from other use. A read-only or fixed table stays where it is, so only its
		// own block is reserved.
		if ((td->options & bbt_opt_writable) && !(td->options & bbt_opt_fixed_page)) {
			for (u32 j = 0; j < td->maxblocks; j++)
				reserve(search_block(chip, td, i, j));
		} else if (td->pages[i] != -1) {
			reserve(u32(td->pages[i]) >> (chip->table_block_shift - chip->page_shift));
		}
	}
	// A failed write is not passed on: the reservation already holds in memory, and start-up goes
	// on.
	if (update)
		(void)update_tables(chip, buf, -1);
}

u32 block_buffer_bytes(const raw_nand_chip *chip)
{
	const mtd_device *mtd = &chip->base.mtd;
	// With 128 KiB blocks, 2 KiB pages and 64 OOB bytes per page this is 131072 + 64 * 64 = 135168
	// bytes.
	return mtd->erasesize + mtd->erasesize / mtd->writesize * mtd->oobsize;
}

int update_tables(raw_nand_chip *chip, u8 *buf, int chipnr)
{
	nand_bbt_table_desc *td = chip->table_main, *md = chip->table_mirror;
	u32 from = chipnr < 0 ? 0 : u32(chipnr);
	u32 to = chipnr < 0 ? chips_of(chip, td) : from + 1;
	for (u32 i = from; i < to; i++) {
		// Both versions rise before either copy is written. If only the main table gets stored, it
		// carries the higher version, and check_create picks it at the next start and rewrites the
		// mirror.
		td->version[i]++;
		if (md)
			md->version[i]++;
	}
	if (td->options & bbt_opt_writable) {
		int err = store_table(chip, buf, td, md, chipnr);
		if (err)
			return err;
	}
	if (md && (md->options & bbt_opt_writable))
		return store_table(chip, buf, md, td, chipnr);
	return 0;
}

} // namespace

extern "C" {

int nand_bbt_init(raw_nand_chip *chip)
{
	if ((chip->table_options & bbt_opt_on_flash) && !chip->table_main) {
		bool in_data = chip->table_options & bbt_opt_in_data_area;
		// Main and mirror share one allocation, so only the main pointer may be passed to kfree;
		// nand_bbt_release depends on this.
		auto *pair = static_cast<nand_bbt_table_desc *>(
		    kmalloc(2 * sizeof(nand_bbt_table_desc), GFP_KERNEL));
		if (!pair)
			return -ENOMEM;
		pair[0] = builtin(main_pattern, in_data);
		pair[1] = builtin(mirror_pattern, in_data);
		chip->table_main = &pair[0];
		chip->table_mirror = &pair[1];
	}
	if (!chip->marker_scan_desc) {
		auto *scan = static_cast<nand_bbt_table_desc *>(
		    kzalloc(sizeof(nand_bbt_table_desc), GFP_KERNEL));
		if (!scan)
			return -ENOMEM;
		// The factory markers lie in the OOB even when the tables are kept in the data area, so
		// that option is removed. The scan_allocated flag tells nand_bbt_release that this
		// descriptor is ours to free.
		scan->options =
		    (chip->table_options & ~bbt_opt_in_data_area) | bbt_opt_scan_allocated;
		scan->offs = chip->marker_offset;
		scan->len = chip->chip_options & chip_opt_bus_16bit ? 2 : 1;
		static const u8 erased[2] = {0xff, 0xff};
		scan->pattern = erased;
		chip->marker_scan_desc = scan;
	}
	// Four blocks per byte, rounded up. Zeroed memory means that all blocks start as ENTRY_GOOD,
	// which set_entry needs because it only adds bits.
	chip->block_table = static_cast<u8 *>(kzalloc((total_blocks(chip) + 3) / 4, GFP_KERNEL));
	if (!chip->block_table)
		return -ENOMEM;
	int err = 0;
	if (!chip->table_main) {
		chip->cached_page = -1;
		err = create_bbt(chip, -1);
		if (err)
			pr_err("nand_bbt: can't scan flash and build the RAM-based BBT\n");
	} else {
		u8 *buf = static_cast<u8 *>(kmalloc(block_buffer_bytes(chip), GFP_KERNEL));
		if (!buf) {
			err = -ENOMEM;
		} else {
			find_tables(chip, buf, chip->table_main);
			if (chip->table_mirror)
				find_tables(chip, buf, chip->table_mirror);
			err = check_create(chip, buf);
			if (!err) {
				reserve_table_blocks(chip, buf, chip->table_main);
				if (chip->table_mirror)
					reserve_table_blocks(chip, buf, chip->table_mirror);
			}
			kfree(buf);
		}
	}
	chip->cached_page = -1;
	// On failure only the block array is freed; the descriptors stay attached to the chip until
	// nand_bbt_release.
	if (err) {
		kfree(chip->block_table);
		chip->block_table = nullptr;
	}
	return err;
}

void nand_bbt_release(raw_nand_chip *chip)
{
	kfree(chip->block_table);
	chip->block_table = nullptr;
	/* The scan's own descriptors: the main table's allocation holds the mirror too. */
	if (chip->table_main && (chip->table_main->options & bbt_opt_scan_allocated))
		kfree(chip->table_main);
	// Both pointers are cleared even when the descriptors came from elsewhere and were not freed.
	// A marker descriptor from elsewhere, by contrast, stays attached.
	chip->table_main = chip->table_mirror = nullptr;
	if (chip->marker_scan_desc && (chip->marker_scan_desc->options & bbt_opt_scan_allocated)) {
		kfree(chip->marker_scan_desc);
		chip->marker_scan_desc = nullptr;
	}
}

int nand_bbt_isbad(raw_nand_chip *chip, u64 offset, int allowbbt)
{
	// Reserved blocks hold the tables, so they count as bad unless allowbbt is set; worn and
	// factory-bad blocks are bad either way. The block array must exist.
	switch (entry(chip, u32(offset >> chip->table_block_shift))) {
	case ENTRY_GOOD:
		return 0;
	case ENTRY_RESERVED:
		return allowbbt ? 0 : 1;
	default:
		return 1;
	}
}

int nand_bbt_isreserved(raw_nand_chip *chip, u64 offset)
{
	return entry(chip, u32(offset >> chip->table_block_shift)) == ENTRY_RESERVED;
}

int nand_bbt_markbad(raw_nand_chip *chip, u64 offset)
{
	// Memory is updated first, so the block is avoided even if an error is returned below; an
	// error here means only that the flash tables may not show it.
	set_entry(chip, u32(offset >> chip->table_block_shift), ENTRY_WORN);
	if (!(chip->table_options & bbt_opt_on_flash))
		return 0;
	if (!chip->table_main)
		return -EINVAL;
	u8 *buf = static_cast<u8 *>(kmalloc(block_buffer_bytes(chip), GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	// Only the tables of the chip that holds the block are rewritten: with chip_shift 30, offset
	// 0x40000000 belongs to chip 1. A table that spans all chips is passed as -1.
	int chipnr =
	    chip->table_main->options & bbt_opt_per_chip ? int(offset >> chip->chip_shift) : -1;
	int err = update_tables(chip, buf, chipnr);
	kfree(buf);
	return err;
}

} // extern "C"
