/*
 * The raw NAND core: the MTD operations of a scanned chip (page reads with
 * the one-page cache, writes, OOB transfers, erase, bad-block queries and
 * marking), the device lock, the in-memory bad-block table built from the
 * factory markers, and the scan that identifies the chip, lets its
 * controller attach and registers nothing itself: the controller driver
 * registers the MTD device it gets back.
 */
#include <asm/ppc_time.h>
#include <norva/errno.h>
#include <norva/device.h>
#include <norva/mm_helpers.h>
#include <norva/of.h>
#include <norva/printk.h>
#include <norva/rawnand.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/vmalloc.h>

namespace
{

// The bit is set when the chip accepts writes, so check_wp reports protection when it is clear: a
// status of 0xe0 gives 0, and 0x60 gives 1.
constexpr u8 NAND_STATUS_WP = 0x80;

raw_nand_chip *chip_of(mtd_device *mtd)
{
	return raw_nand_of_mtd(mtd);
}

// Takes the chip lock first, then the controller lock, and returns with both held. Another path
// that needs both has to keep this order or it can deadlock. The helpers with "locked" in their
// name and the do_ functions take neither lock and rely on their caller for it.
void get_device(raw_nand_chip *chip) ACQUIRE(chip->chip_lock, chip->host_controller->lock)
{
	mutex_lock(&chip->chip_lock);
	/* A suspended chip is waited for without holding its lock. */
	while (chip->is_suspended) {
		// nand_resume needs chip_lock to clear is_suspended, so waiting with it held would never
		// end. The flag is tested again under the lock after the wake-up, because the chip may
		// have been suspended once more in between.
		mutex_unlock(&chip->chip_lock);
		wait_event(chip->resume_wq,
			   !__atomic_load_n(&chip->is_suspended, __ATOMIC_ACQUIRE));
		mutex_lock(&chip->chip_lock);
	}
	mutex_lock(&chip->host_controller->lock);
}

// Releases in the reverse order of get_device. A suspend waiting on chip_lock gets in only after
// the running operation has let go of the controller too.
void release_device(raw_nand_chip *chip) RELEASE(chip->chip_lock, chip->host_controller->lock)
{
	mutex_unlock(&chip->host_controller->lock);
	mutex_unlock(&chip->chip_lock);
}

u32 block_of(const raw_nand_chip *chip, u64 ofs)
{
	return u32(ofs >> chip->erase_shift);
}

/* Whether the chip refuses writes: READ STATUS's write-protect bit unless the controller says not.
 */
int check_wp(raw_nand_chip *chip)
{
	// Both exceptions return before any bus access. They cover chips whose status bit is not to be
	// consulted and controllers that declare write protection off.
	if ((chip->chip_options & chip_opt_skip_wp_check) ||
	    chip->host_controller->write_protect_off)
		return 0;
	u8 status;
	// A failed status read is returned as a negative value. Callers test only for nonzero, so an
	// unreadable status blocks the write just as protection does.
	int err = raw_nand_status_op(chip, &status);
	if (err)
		return err;
	return status & NAND_STATUS_WP ? 0 : 1;
}

/* Whether [ofs, ofs + len) touches a range the chip must not be accessed in. */
bool in_protected_range(const raw_nand_chip *chip, u64 ofs, u64 len)
{
	for (u32 i = 0; i < chip->protected_count; i++) {
		const auto &r = chip->protected_ranges[i];
		// Both ranges are half open, so touching ends do not overlap. With a range at 0x20000 of
		// size 0x20000, an access to 0x10000 of length 0x10000 ends exactly at 0x20000 and passes,
		// while one byte more is refused.
		if (ofs < r.offset + r.size && r.offset < ofs + len)
			return true;
	}
	return false;
}

/* Whether a caller's buffer must go through page_buffer to reach the controller. */
bool needs_bounce(const raw_nand_chip *chip, const void *buf)
{
	if (!(chip->chip_options & chip_opt_dma_buffers))
		return false;
	// A vmalloc buffer need not be physically contiguous, so it cannot be handed over as one DMA
	// region. The mask test needs dma_alignment to be a nonzero power of two, and raw_nand_scan
	// turns 0 into 1. With an alignment of 32, an address ending in 0x10 is bounced and one ending
	// in 0x20 is not.
	return is_vmalloc_addr(buf) ||
	       (reinterpret_cast<uintptr_t>(buf) & (chip->dma_alignment - 1));
}

// The OOB bytes one page offers in a mode: only the free bytes of the layout for automatic
// placement, the whole spare area for the other two modes. Callers subtract oob_offset from it, so
// that offset must not exceed the result.
u32 oob_room(const raw_nand_chip *chip, u32 mode)
{
	const mtd_device *mtd = &chip->base.mtd;
	return mode == MTD_OOB_AUTO ? mtd->oobavail : mtd->oobsize;
}

/* Copies up to len OOB bytes of the page out of oob_buffer by mode; the count copied. */
u32 oob_copy_out(raw_nand_chip *chip, u8 *out, u32 len, mtd_oob_request *req)
{
	u32 n = len;
	// In automatic mode the offset counts free bytes and the layout spreads them over the spare
	// area. In the other modes it is a plain position in oob_buffer. A layout error comes back as
	// 0 bytes, which the read loops take as the signal to stop.
	if (req->mode == MTD_OOB_AUTO) {
		if (mtd_oob_get_free_bytes(&chip->base.mtd, out, chip->oob_buffer, req->oob_offset,
					   n))
			return 0;
	} else {
		memcpy(out, chip->oob_buffer + req->oob_offset, n);
	}
	return n;
}

// The counterpart of oob_copy_out: places caller bytes into oob_buffer by mode and returns the
// count, or 0 on a layout error. Callers fill the buffer with 0xff beforehand, since bytes not
// covered here are programmed as they stand.
u32 oob_copy_in(raw_nand_chip *chip, const u8 *in, u32 len, mtd_oob_request *req)
{
	if (req->mode == MTD_OOB_AUTO) {
		if (mtd_oob_set_free_bytes(&chip->base.mtd, in, chip->oob_buffer, req->oob_offset,
					   len))
			return 0;
	} else {
		memcpy(chip->oob_buffer + req->oob_offset, in, len);
	}
	return len;
}

// Reads data page by page, with OOB bytes alongside if asked, and needs the device held. An
// uncorrectable page does not end the loop: the remaining pages are still delivered and -EBADMSG
// comes at the end. A negative result from a hook does end it. Otherwise the result is the highest
// bitflip count of a page, which callers can compare with a threshold.
int do_read_ops(raw_nand_chip *chip, u64 from, mtd_oob_request *req)
{
	mtd_device *mtd = &chip->base.mtd;
	u32 page = u32(from >> chip->page_shift);
	u32 col = u32(from & (mtd->writesize - 1));
	u32 left = req->data_len, oob_left = req->oob_len;
	u8 *buf = req->data, *oob = req->oob;
	u32 failed_before = mtd->ecc_counters.ecc_failures;
	bool raw = req->mode == MTD_OOB_RAW;
	u32 max_flips = 0;
	bool page_failed = false;
	int ret = 0;

	if (!raw && (chip->host_controller->supported_ops & ctl_op_continuous_read) &&
	    left >= 2 * mtd->writesize) {
		// The run covers only pages read in full. With 2048-byte pages, a start in page 10 at
		// column 512 and 6144 bytes, first is 11 and last is 10 + 6656 / 2048 - 1 = 12. The
		// partial pages 10 and 13 stay outside it.
		u32 in_target = page & chip->page_mask;
		u32 first = col ? in_target + 1 : in_target;
		u32 last = in_target + (col + left) / mtd->writesize - 1;
		raw_nand_continuous_read_start(chip, first, last);
	}
	while (left || oob_left) {
		u32 bytes = mtd->writesize - col < left ? mtd->writesize - col : left;
		// Only a whole page can be read straight into the caller's buffer, as the page hooks fill
		// a full page at the target. Partial reads go through page_buffer and are copied from the
		// column.
		bool whole = col == 0 && bytes == mtd->writesize;
		// cached_page is -1 when nothing is cached, which as u32 is 0xffffffff and matches no real
		// page. Raw requests and those with OOB skip the cache, because it vouches only for
		// corrected page data.
		if (page == u32(chip->cached_page) && !oob && !raw) {
			/* A cached page needs no bus read: the run starts after it. */
			if (chip->sequential_read.ongoing &&
			    chip->sequential_read.first == (page & chip->page_mask))
				raw_nand_continuous_read_start(chip,
							       chip->sequential_read.first + 1,
							       chip->sequential_read.last);
			memcpy(buf, chip->page_buffer + col, bytes);
			// The flips counted when the page was first read are reported again, so a worn page is
			// not hidden from the caller by a cache hit.
			max_flips =
			    max_flips > chip->cached_bitflips ? max_flips : chip->cached_bitflips;
		} else {
			// page_buffer also backs the cache. Once it is chosen as the target its old content is
			// about to be overwritten, so the cache entry is dropped before the read and not after
			// it, which also covers a read that fails halfway.
			u8 *target =
			    whole && buf && !needs_bounce(chip, buf) ? buf : chip->page_buffer;
			if (target == chip->page_buffer)
				chip->cached_page = -1;
			// The counters are saved so that a retry can put them back. Without that, a page
			// recovered in a later mode would still count as a failure and turn the whole request
			// into -EBADMSG.
			const mtd_ecc_counters before = mtd->ecc_counters;
			int mode = 0;
			for (;;) {
				u32 failed = mtd->ecc_counters.ecc_failures;
				if (raw)
					ret = chip->ecc.page_read_raw(chip, target, oob != nullptr,
								      page);
				else if (!whole && !oob &&
					 (chip->chip_options & chip_opt_subpage_read))
					ret =
					    chip->ecc.subpage_read(chip, col, bytes, target, page);
				else
					ret =
					    chip->ecc.page_read(chip, target, oob != nullptr, page);
				if (ret < 0)
					break;
				// The hooks report an uncorrectable step through the failure counter and not
				// through a negative result, so an unchanged counter means the page is good.
				if (mtd->ecc_counters.ecc_failures == failed)
					break;
				/* Uncorrectable: the next read-retry mode, if any is left. */
				if (mode + 1 >= chip->retry_mode_count) {
					// The last mode's failure stays in the counters. With retry_mode_count 4,
					// modes 0 to 3 are read before this point is reached; with 0 or 1, the first
					// failure is final.
					page_failed = true;
					break;
				}
				mode++;
				ret = chip->set_retry_mode ? chip->set_retry_mode(chip, mode)
							   : -EOPNOTSUPP;
				if (ret < 0)
					break;
				mtd->ecc_counters = before;
			}
			raw_nand_wait_read_ready(chip);
			// A changed mode would stay in force for later reads, so mode 0 is restored whether
			// the retries succeeded or not. An error here replaces a good result but not an
			// earlier error.
			if (mode) {
				int err = chip->retry_mode_count < 1 ? -EINVAL
					  : chip->set_retry_mode     ? chip->set_retry_mode(chip, 0)
								     : -EOPNOTSUPP;
				if (ret >= 0 && err < 0)
					ret = err;
			}
			if (ret < 0) {
				chip->cached_page = -1;
				break;
			}
			u32 flips = u32(ret);
			max_flips = max_flips > flips ? max_flips : flips;
			if (target == chip->page_buffer) {
				if (buf)
					memcpy(buf, chip->page_buffer + col, bytes);
				// The page is kept only if page_buffer holds all of it, corrected and without
				// failures. Chips with subpage reads may have filled just a part, so they never
				// use the cache.
				if (!oob && !raw && !(chip->chip_options & chip_opt_subpage_read) &&
				    mtd->ecc_counters.ecc_failures == before.ecc_failures) {
					chip->cached_page = s32(page);
					chip->cached_bitflips = flips;
				} else {
					chip->cached_page = -1;
				}
			}
			if (oob) {
				// OOB requests run across pages, and the offset applies to the first one only. If
				// nothing could be copied, oob_left is zeroed so that the loop cannot spin on it.
				u32 room = oob_room(chip, req->mode) - req->oob_offset;
				u32 n = oob_left < room ? oob_left : room;
				n = oob_copy_out(chip, oob, n, req);
				oob += n;
				oob_left -= n;
				req->oob_offset = 0;
				if (!n)
					oob_left = 0;
			}
		}
		if (buf)
			buf += bytes;
		left -= bytes;
		col = 0;
		page++;
		if (!buf && !left && !oob_left)
			break;
	}
	// Cleared on both good and failed ends, so that the next request does not take itself for part
	// of this run.
	if (chip->sequential_read.ongoing) {
		if (ret >= 0)
			pr_warn("nand: continuous read still running after the request\n");
		chip->sequential_read.ongoing = false;
	}
	// On an error, left still includes the failing page, so data_done counts only the pages
	// delivered before it.
	req->data_done = req->data_len - left;
	if (req->oob)
		req->oob_done = req->oob_len - oob_left;
	if (ret < 0)
		return ret;
	if (page_failed || mtd->ecc_counters.ecc_failures != failed_before)
		return -EBADMSG;
	return int(max_flips);
}

// Reads spare areas without page data, needing the device held. Each page gives what its mode has
// room for: with 64 OOB bytes, an offset of 16 and a length of 100, the first page gives 48 and
// the second 52. oob_done grows page by page, so it is right even when a later page fails.
int do_read_oob_only(raw_nand_chip *chip, u64 from, mtd_oob_request *req)
{
	mtd_device *mtd = &chip->base.mtd;
	u32 page = u32(from >> chip->page_shift);
	u32 left = req->oob_len;
	u8 *oob = req->oob;
	u32 failed_before = mtd->ecc_counters.ecc_failures;
	int max_flips = 0;
	while (left) {
		int ret = req->mode == MTD_OOB_RAW ? chip->ecc.oob_read_raw(chip, page)
						   : chip->ecc.oob_read(chip, page);
		if (ret < 0)
			return ret;
		raw_nand_wait_read_ready(chip);
		max_flips = ret > max_flips ? ret : max_flips;
		u32 room = oob_room(chip, req->mode) - req->oob_offset;
		u32 n = left < room ? left : room;
		n = oob_copy_out(chip, oob, n, req);
		if (!n)
			break;
		req->oob_offset = 0;
		oob += n;
		left -= n;
		req->oob_done += n;
		page++;
	}
	return mtd->ecc_counters.ecc_failures != failed_before ? -EBADMSG : max_flips;
}

// The MTD read entry. It checks the mode, takes the device and picks the data or the OOB-only path
// by whether a data buffer is given. An OOB-only request is checked against the protected ranges
// for the length of one page.
int nand_read_oob(mtd_device *mtd, u64 from, mtd_oob_request *req)
{
	raw_nand_chip *chip = chip_of(mtd);
	req->data_done = req->oob_done = 0;
	if (req->mode != MTD_OOB_PLACE && req->mode != MTD_OOB_AUTO && req->mode != MTD_OOB_RAW)
		return -ENOTSUPP;
	u32 failed = mtd->ecc_counters.ecc_failures, corrected = mtd->ecc_counters.corrected_bits;
	get_device(chip);
	int ret;
	if (in_protected_range(chip, from, req->data ? req->data_len : mtd->writesize))
		ret = -EIO;
	else
		ret = req->data ? do_read_ops(chip, from, req) : do_read_oob_only(chip, from, req);
	// The counters belong to the whole device, so the request's share is the difference from the
	// values taken at entry. It is worked out before the device is released, while no other
	// operation can add to them.
	if (req->stats) {
		req->stats->uncorrectable_count += mtd->ecc_counters.ecc_failures - failed;
		req->stats->corrected_count += mtd->ecc_counters.corrected_bits - corrected;
	}
	release_device(chip);
	return ret;
}

// Programs data page by page, with optional OOB, and needs the device held, except in
// nand_panic_write, which calls it without. It stops at the first failing page, and data_done then
// counts the bytes of the pages before it. A request without data succeeds and does nothing.
int do_write_ops(raw_nand_chip *chip, u64 to, mtd_oob_request *req)
{
	mtd_device *mtd = &chip->base.mtd;
	req->data_done = 0;
	if (!req->data_len)
		return 0;
	// One test covers both values: a low bit set in either the address or the length survives the
	// OR. With a subpage_size of 512, address 0x200 and length 0x600 pass, while length 0x100 is
	// refused.
	if ((to | req->data_len) & (chip->subpage_size - 1)) {
		pr_notice("nand: %s: attempt to write non page aligned data\n",
			  "nand_do_write_ops");
		return -EINVAL;
	}
	if (in_protected_range(chip, to, req->data_len))
		return -EIO;
	if (check_wp(chip))
		return -EIO;
	// OOB for several pages may exceed the room of one page, so only a request that starts at an
	// offset is held to a single page's room.
	if (req->oob && req->oob_offset &&
	    req->oob_offset + req->oob_len > oob_room(chip, req->mode))
		return -EINVAL;
	u32 page = u32(to >> chip->page_shift);
	u32 left = req->data_len, oob_left = req->oob ? req->oob_len : 0;
	const u8 *buf = req->data, *oob = req->oob;
	u32 first = page, last = page + ((left - 1) >> chip->page_shift);
	// The pages about to be programmed must not be served from the cache afterwards.
	if (chip->cached_page >= 0 && u32(chip->cached_page) >= first &&
	    u32(chip->cached_page) <= last)
		chip->cached_page = -1;
	u32 col = u32(to & (mtd->writesize - 1));
	while (left) {
		u32 bytes = mtd->writesize - col < left ? mtd->writesize - col : left;
		bool partial = col || bytes < mtd->writesize;
		const u8 *source = buf;
		/* Partial pages and buffers the controller cannot reach go through page_buffer. */
		if (partial || needs_bounce(chip, buf)) {
			// page_buffer is reused as the source, so whatever page it cached is gone. The 0xff
			// filling leaves the rest of a partial page as it was, because programming can only
			// turn ones into zeros.
			chip->cached_page = -1;
			memset(chip->page_buffer, 0xff, mtd->writesize);
			memcpy(chip->page_buffer + col, buf, bytes);
			source = chip->page_buffer;
		}
		// Reset for each page, so that OOB bytes of the previous page are not programmed again
		// once the caller's bytes run out.
		memset(chip->oob_buffer, 0xff, mtd->oobsize);
		if (oob_left) {
			u32 room = oob_room(chip, req->mode) - req->oob_offset;
			u32 n = oob_left < room ? oob_left : room;
			n = oob_copy_in(chip, oob, n, req);
			oob += n;
			oob_left -= n;
			req->oob_offset = 0;
		}
		int ret = req->mode == MTD_OOB_RAW
			      ? chip->ecc.page_write_raw(chip, source, req->oob != nullptr, page)
			      : chip->ecc.page_write(chip, source, req->oob != nullptr, page);
		// oob_done is left at the 0 set by nand_write_oob, even if earlier pages carried OOB
		// bytes.
		if (ret < 0) {
			req->data_done = req->data_len - left;
			return ret;
		}
		buf += bytes;
		left -= bytes;
		col = 0;
		page++;
	}
	req->data_done = req->data_len;
	if (req->oob)
		req->oob_done = req->oob_len - oob_left;
	return 0;
}

// Programs OOB bytes into one page. Unlike the reads it does not run on into the next page, so
// offset and length together must fit the room of the mode. The caller holds the device.
// Protection is reported as -EROFS here, where do_write_ops gives -EIO.
int do_write_oob_only(raw_nand_chip *chip, u64 to, mtd_oob_request *req)
{
	if (req->oob_offset + req->oob_len > oob_room(chip, req->mode))
		return -EINVAL;
	if (in_protected_range(chip, to, chip->base.mtd.writesize))
		return -EIO;
	// The address shifted by chip_shift is the number of the target the page lies on, so only that
	// target is reset before its status is read.
	int err = raw_nand_reset(chip, int(to >> chip->chip_shift));
	if (err)
		return err;
	if (check_wp(chip))
		return -EROFS;
	u32 page = u32(to >> chip->page_shift);
	// The cache holds no OOB bytes, but the page on the chip is about to change, so its entry
	// goes.
	if (chip->cached_page == s32(page))
		chip->cached_page = -1;
	// Ones leave the cells as they are, so only the caller's bytes alter the spare area.
	memset(chip->oob_buffer, 0xff, chip->base.mtd.oobsize);
	oob_copy_in(chip, req->oob, req->oob_len, req);
	err = req->mode == MTD_OOB_RAW ? chip->ecc.oob_write_raw(chip, page)
				       : chip->ecc.oob_write(chip, page);
	if (!err)
		req->oob_done = req->oob_len;
	return err;
}

int nand_write_oob(mtd_device *mtd, u64 to, mtd_oob_request *req)
{
	raw_nand_chip *chip = chip_of(mtd);
	req->data_done = req->oob_done = 0;
	/* An unknown mode is refused as by the read, not silently ignored. */
	if (req->mode != MTD_OOB_PLACE && req->mode != MTD_OOB_AUTO && req->mode != MTD_OOB_RAW)
		return -ENOTSUPP;
	get_device(chip);
	int ret = req->data ? do_write_ops(chip, to, req) : do_write_oob_only(chip, to, req);
	release_device(chip);
	return ret;
}

/* The pages of a block that carry its bad-block marker; their count. */
unsigned marker_pages(const raw_nand_chip *chip, u64 ofs, u32 pages[3])
{
	u32 per_block = chip->base.geometry.pages_per_block;
	// Rounds down to the block's first page, which needs a power of two for pages_per_block. With
	// 2048-byte pages and 64 per block, offset 0x41000 is page 130 and gives 128, and a last-page
	// marker is then at 191.
	u32 page = u32(ofs >> chip->page_shift) & ~(per_block - 1);
	unsigned n = 0;
	u32 marks = chip->chip_options & (chip_opt_marker_first_page | chip_opt_marker_second_page |
					  chip_opt_marker_last_page);
	// With no marker flag set the first page is used, so at least one page comes back. At most
	// three are written, which is the size callers give the array.
	if (!marks || (marks & chip_opt_marker_first_page))
		pages[n++] = page;
	if (marks & chip_opt_marker_second_page)
		pages[n++] = page + 1;
	if (marks & chip_opt_marker_last_page)
		pages[n++] = page + per_block - 1;
	return n;
}

/* The factory marker of a block: byte marker_offset of its marker pages' OOB. */
int marker_check(raw_nand_chip *chip, u64 ofs)
{
	// Returns 1 for a bad block, 0 for a good one and a negative error if a marker cannot be read.
	// One bad marker page is enough. It overwrites oob_buffer, so the caller must not have
	// anything waiting there.
	if (chip->chip_options & chip_opt_no_markers)
		return 0;
	if (in_protected_range(chip, ofs, chip->base.mtd.erasesize))
		return -EIO;
	u32 pages[3];
	unsigned n = marker_pages(chip, ofs, pages);
	for (unsigned i = 0; i < n; i++) {
		int err = chip->ecc.oob_read(chip, pages[i]);
		if (err < 0)
			return err;
		// With marker_min_bits 8, which identify sets, a single zero bit makes the block bad. A
		// lower value tolerates bitflips: with 7, the marker 0xfe still counts as good and 0x0f,
		// with four ones, as bad.
		u8 b = chip->oob_buffer[chip->marker_offset];
		if (chip->marker_min_bits == 8 ? b != 0xff
					       : u32(__builtin_popcount(b)) < chip->marker_min_bits)
			return 1;
	}
	return 0;
}

/* Writes 0x00 markers into every marker page of a block; the first error. */
int write_marker(raw_nand_chip *chip, u64 ofs)
{
	u32 pages[3];
	unsigned n = marker_pages(chip, ofs, pages);
	u8 zero[2] = {0, 0};
	// On a 16-bit bus an even marker offset means a whole word, so both of its bytes are cleared.
	bool wide = (chip->chip_options & chip_opt_bus_16bit) && !(chip->marker_offset & 1);
	int first = 0;
	for (unsigned i = 0; i < n; i++) {
		mtd_oob_request req = {};
		req.mode = MTD_OOB_PLACE;
		req.oob = zero;
		req.oob_len = wide ? 2 : 1;
		req.oob_offset = chip->marker_offset;
		// The loop goes on after an error, since a marker in one of the remaining pages is still
		// enough for marker_check to find the block bad.
		int err = do_write_oob_only(chip, u64(pages[i]) << chip->page_shift, &req);
		if (err && !first)
			first = err;
	}
	return first;
}

// Asks the in-memory table if there is one and reads the markers from the chip otherwise. The
// device must be held. allowbbt matters only to the table lookup. A negative error is nonzero too,
// so a caller testing for truth treats an unreadable block as bad.
int block_bad_locked(raw_nand_chip *chip, u64 ofs, int allowbbt = 0)
{
	if (chip->block_table)
		return nand_bbt_isbad(chip, ofs, allowbbt);
	return marker_check(chip, ofs);
}

// Erases whole blocks in order and stops at the first bad or failing one. It takes the device
// itself, so it must not be called with the device held. failed_at is set only when the erase
// command fails, not when a bad block stops the loop.
int erase_blocks(raw_nand_chip *chip, mtd_erase_request *req, int allowbbt)
{
	mtd_device *mtd = &chip->base.mtd;
	// Start and length must both be multiples of the erase size, which the mask takes to be a
	// power of two.
	if ((req->start | req->length) & (mtd->erasesize - 1))
		return -EINVAL;
	if (in_protected_range(chip, req->start, req->length))
		return -EIO;
	get_device(chip);
	int ret = 0;
	if (check_wp(chip)) {
		ret = -EIO;
	} else {
		for (u64 at = req->start; at < req->start + req->length; at += mtd->erasesize) {
			if (block_bad_locked(chip, at, allowbbt)) {
				pr_warn("nand: %s: attempt to erase a bad block at 0x%08llx\n",
					"nand_erase_nand", at);
				ret = -EIO;
				break;
			}
			// The cached page is dropped if it lies in this block. Shifting a page number by
			// erase_shift - page_shift gives its block: with shifts 17 and 11, page 130 >> 6 is
			// block 2. It is done before the erase, so a failed erase leaves no stale data either.
			u32 block = block_of(chip, at);
			if (chip->cached_page >= 0 &&
			    u32(chip->cached_page) >> (chip->erase_shift - chip->page_shift) ==
				block)
				chip->cached_page = -1;
			ret = raw_nand_erase_op(chip, block);
			if (ret) {
				req->failed_at = at;
				break;
			}
		}
	}
	release_device(chip);
	return ret;
}

int nand_erase(mtd_device *mtd, mtd_erase_request *req)
{
	return erase_blocks(chip_of(mtd), req, 0);
}

// Returns the value of block_bad_locked, so 0 is good, positive is bad and negative is an error.
// It takes the device, which is why code already holding it calls block_bad_locked instead.
int nand_block_is_bad(mtd_device *mtd, u64 ofs)
{
	raw_nand_chip *chip = chip_of(mtd);
	get_device(chip);
	int ret = block_bad_locked(chip, ofs);
	release_device(chip);
	return ret;
}

// Marks a block in its spare area, in the table, or in both. A block already known as bad succeeds
// without being counted twice. The device is taken and released for each step, because the
// functions called here take it themselves.
int nand_block_mark_bad(mtd_device *mtd, u64 ofs)
{
	raw_nand_chip *chip = chip_of(mtd);
	int bad = nand_block_is_bad(mtd, ofs);
	if (bad)
		return bad < 0 ? bad : 0;
	u64 block = ofs & ~u64(mtd->erasesize - 1);
	int ret = 0;
	// The erase is meant to leave the spare area clear for the marker. Its result is ignored,
	// since a block being marked bad may well fail to erase and should get its marker all the
	// same.
	if (!(chip->table_options & bbt_opt_ignore_oob_markers)) {
		mtd_erase_request er = {block, mtd->erasesize, MTD_NO_FAIL_ADDR};
		(void)nand_erase(mtd, &er);
		get_device(chip);
		ret = write_marker(chip, block);
		release_device(chip);
	}
	/* The table is written through the flash operations, which take the device. */
	if (chip->block_table) {
		// The table is updated even if the marker could not be written. The first error is the one
		// returned, and the bad-block count rises only when every step succeeded.
		int err = nand_bbt_markbad(chip, block);
		if (!ret)
			ret = err;
	}
	if (!ret)
		mtd->ecc_counters.bad_blocks++;
	return ret;
}

// Only the table knows reserved blocks, so a chip without one reports none.
int nand_block_is_reserved(mtd_device *mtd, u64 ofs)
{
	raw_nand_chip *chip = chip_of(mtd);
	return chip->block_table ? nand_bbt_isreserved(chip, ofs) : 0;
}

int nand_max_bad_blocks(mtd_device *mtd, u64 ofs, u64 len)
{
	raw_nand_chip *chip = chip_of(mtd);
	const nand_geometry *g = &chip->base.geometry;
	if (!g->max_bad_per_lun)
		return -ENOTSUPP;
	// The two loops find the index of the LUN holding the first and the last byte by counting LUN
	// boundaries at or below it. With 256 MiB LUNs, offset 0 and length 512 MiB give 0 and 1, so
	// the answer is twice max_bad_per_lun.
	u64 lun_bytes = u64(g->blocks_per_lun) << chip->erase_shift;
	u64 first = 0, last = 0;
	for (u64 at = lun_bytes; at <= ofs; at += lun_bytes)
		first++;
	for (u64 at = lun_bytes; at <= ofs + len - 1; at += lun_bytes)
		last++;
	return int(g->max_bad_per_lun * (last - first + 1));
}

// Operations run to completion while holding the device, so getting it once means that those begun
// earlier are finished. There is nothing to flush.
void nand_sync(mtd_device *mtd)
{
	raw_nand_chip *chip = chip_of(mtd);
	get_device(chip);
	release_device(chip);
}

int protect_range(mtd_device *mtd, u64 ofs, u64 len, bool protect)
{
	raw_nand_chip *chip = chip_of(mtd);
	// The hook is tested before the device is taken, so a chip without locking support answers
	// -ENOTSUPP at once, even while suspended.
	auto hook = protect ? chip->protect_hook : chip->unprotect_hook;
	if (!hook)
		return -ENOTSUPP;
	get_device(chip);
	int ret = hook(chip, ofs, len);
	release_device(chip);
	return ret;
}

int nand_lock(mtd_device *mtd, u64 ofs, u64 len)
{
	return protect_range(mtd, ofs, len, true);
}

int nand_unlock(mtd_device *mtd, u64 ofs, u64 len)
{
	return protect_range(mtd, ofs, len, false);
}

// Taking chip_lock waits for a running operation to end, since get_device holds it throughout. If
// the power-down hook fails, the flag stays clear and the chip remains usable. The release store
// pairs with the acquire load in get_device's wait.
int nand_suspend(mtd_device *mtd)
{
	raw_nand_chip *chip = chip_of(mtd);
	mutex_lock(&chip->chip_lock);
	int ret = chip->power_down_hook ? chip->power_down_hook(chip) : 0;
	if (!ret)
		__atomic_store_n(&chip->is_suspended, true, __ATOMIC_RELEASE);
	mutex_unlock(&chip->chip_lock);
	return ret;
}

// The flag is cleared after the power-up hook, so waiters never reach a chip still powered down.
// The hook's result is ignored, because leaving the flag set would block them for good. They are
// woken once chip_lock is free for them to take.
void nand_resume(mtd_device *mtd)
{
	raw_nand_chip *chip = chip_of(mtd);
	mutex_lock(&chip->chip_lock);
	if (chip->is_suspended) {
		if (chip->power_up_hook)
			(void)chip->power_up_hook(chip);
		__atomic_store_n(&chip->is_suspended, false, __ATOMIC_RELEASE);
	} else {
		pr_err("nand: %s called for a chip which is not in suspended state\n",
		       "nand_resume");
	}
	mutex_unlock(&chip->chip_lock);
	wake_up_all(&chip->resume_wq);
}

// Suspends the chip and does not resume it, so an operation begun afterwards waits in get_device
// instead of disturbing the restart.
void nand_reboot(mtd_device *mtd)
{
	(void)nand_suspend(mtd);
}

/* Waits for the chip with plain delays: nothing may sleep or take locks in a panic. */
int nand_panic_write(mtd_device *mtd, u64 to, u64 len, u64 *retlen, const u8 *buf)
{
	raw_nand_chip *chip = chip_of(mtd);
	chip->panic_write = true;
	raw_nand_select_target(chip, u32(to >> chip->chip_shift));
	// The wait is bounded at 400 polls with 1000 microseconds between them, about 0.4 seconds plus
	// the status reads. The write is tried afterwards even if the chip never reported ready.
	for (unsigned i = 0; i < 400; i++) {
		u8 status;
		if (!raw_nand_status_op(chip, &status) && (status & 0x40))
			break;
		udelay(1000);
	}
	mtd_oob_request req = {};
	req.mode = MTD_OOB_PLACE;
	// The request type wants a writable pointer for reads, but do_write_ops only reads through it,
	// so the caller's constant data is not changed.
	req.data = const_cast<u8 *>(buf);
	req.data_len = u32(len);
	int ret = do_write_ops(chip, to, &req);
	*retlen = req.data_done;
	raw_nand_deselect_target(chip);
	return ret;
}

// The position of the lowest set bit, which is the base-two logarithm only for powers of two: 2048
// gives 11. Zero has no defined result, so identify checks the geometry before calling it.
u32 shift_of(u64 v)
{
	return u32(__builtin_ctzll(v));
}

const nand_vendor_callbacks *maker_hooks(const raw_nand_chip *chip)
{
	return chip->maker ? chip->maker->callbacks : nullptr;
}

/* Geometry of a chip the table knows by its device ID alone. */
void take_device_entry(raw_nand_chip *chip, const nand_chip_id_entry *e)
{
	nand_geometry *g = &chip->base.geometry;
	// An entry without a page size describes a chip whose geometry is coded in its ID bytes. The
	// maker's own decoder takes precedence over the generic one.
	if (!e->page_size) {
		// Two bits of the third ID byte hold the cell type less one: 0x00 gives 1 bit per cell and
		// 0x04 gives 2.
		g->bits_per_cell = ((chip->id_bytes[2] >> 2) & 3) + 1;
		const nand_vendor_callbacks *hooks = maker_hooks(chip);
		if (hooks && hooks->maker_detect)
			(void)hooks->maker_detect(chip);
		else
			raw_nand_decode_ext_id(chip);
	} else {
		g->page_size = e->page_size;
		g->pages_per_block = e->erase_size / e->page_size;
		// One spare byte per 32 data bytes: 512-byte pages get 16 and 2048-byte pages get 64.
		g->oob_size = e->page_size / 32;
		g->bits_per_cell = 1;
	}
	chip->chip_options |= e->options;
	u64 block = u64(g->page_size) * g->pages_per_block;
	// Widened to 64 bits before the shift, since 4096 MiB no longer fits in 32. With 512 MiB and
	// 128 KiB blocks the result is 4096. A block size of zero yields 0, which identify rejects
	// later.
	g->blocks_per_lun = block ? u32((u64(e->chip_mib) << 20) / block) : 0;
}

/* Which chip answered: the table by full ID, parameter pages, the table by device ID. */
int identify_chip(raw_nand_chip *chip, const nand_chip_id_entry *table)
{
	nand_geometry *g = &chip->base.geometry;
	const nand_chip_id_entry *entry = nullptr;
	// The table ends at an entry with a null or empty name. The loop stops at the first match of
	// either kind, so an entry with a full ID has to stand before one that matches by the same
	// device ID.
	for (const nand_chip_id_entry *e = table; e->name && e->name[0]; e++) {
		if (e->id_length) {
			if (memcmp(e->id, chip->id_bytes, e->id_length))
				continue;
			g->page_size = e->page_size;
			g->pages_per_block = e->erase_size / e->page_size;
			g->oob_size = e->oob_size;
			g->bits_per_cell = ((chip->id_bytes[2] >> 2) & 3) + 1;
			g->blocks_per_lun = u32((u64(e->chip_mib) << 20) / e->erase_size);
			chip->base.chip_requirement.strength = e->ecc_strength;
			chip->base.chip_requirement.step_size = e->ecc_step;
			chip->chip_options |= e->options;
			// The name is copied to the heap because the scan's failure path and raw_nand_cleanup
			// both free model_name.
			chip->model_name = kstrdup(e->name, GFP_KERNEL);
			return chip->model_name ? 0 : -ENOMEM;
		}
		if (e->id[1] == chip->id_bytes[1]) {
			entry = e;
			break;
		}
	}
	// A table entry with its own page size is taken as complete, and the parameter pages are then
	// not read. In the other cases they take precedence over decoding the ID bytes, with JEDEC
	// tried only if ONFI finds nothing. A positive result means identified, a negative one is an
	// error.
	if (!entry || !entry->page_size) {
		int found = raw_nand_onfi_detect(chip);
		if (!found)
			found = raw_nand_jedec_detect(chip);
		if (found)
			return found < 0 ? found : 0;
	}
	if (!entry)
		return -ENODEV;
	chip->model_name = kstrdup(entry->name, GFP_KERNEL);
	if (!chip->model_name)
		return -ENOMEM;
	take_device_entry(chip, entry);
	return 0;
}

void print_found(const raw_nand_chip *chip)
{
	pr_info("nand: device found, Manufacturer ID: 0x%02x, Chip ID: 0x%02x\n", chip->id_bytes[0],
		chip->id_bytes[1]);
	pr_info("nand: %s %s\n", chip->maker ? chip->maker->name : "Unknown", chip->model_name);
}

/* Resets and reads the ID of another target: whether it answers as the first. */
bool target_answers(raw_nand_chip *chip, u32 target)
{
	// Both ID bytes must equal those of target 0. A reset or read error counts as no answer, and
	// the target is deselected either way.
	raw_nand_select_target(chip, target);
	u8 id[2];
	bool same = !raw_nand_reset_op(chip) && !raw_nand_read_id_op(chip, 0, id, 2) &&
		    id[0] == chip->id_bytes[0] && id[1] == chip->id_bytes[1];
	raw_nand_deselect_target(chip);
	return same;
}

// Brings up target 0, works out which chip it is and derives the shifts and masks the rest of the
// core computes with, then counts the targets. raw_nand_scan calls it with the controller lock
// held.
int identify(raw_nand_chip *chip, const nand_chip_id_entry *table, u32 maxchips)
{
	nand_geometry *g = &chip->base.geometry;
	// Provisional values: targets is replaced by the counted number at the end, and the LUN and
	// plane counts stay at 1 unless the detection sets others.
	g->targets = maxchips;
	g->luns_per_target = 1;
	g->planes_per_lun = 1;
	raw_nand_select_target(chip, 0);
	int err = raw_nand_reset_interface(chip, 0);
	if (!err)
		err = raw_nand_reset_op(chip);
	if (err) {
		raw_nand_deselect_target(chip);
		return err;
	}
	/* Controllers that take plain data reads get parameter-page copies that way. */
	raw_nand_controller *ctl = chip->host_controller;
	if (ctl->supported_ops & ctl_op_data_only_read)
		pr_warn("nand: controller claims data-only reads before the scan\n");
	u8 probe;
	if (!raw_nand_read_data_op(chip, &probe, 512, true, true))
		ctl->supported_ops |= ctl_op_data_only_read;
	u8 first[2];
	err = raw_nand_read_id_op(chip, 0, first, 2);
	if (!err)
		err = raw_nand_read_id_op(chip, 0, chip->id_bytes, 8);
	if (err) {
		raw_nand_deselect_target(chip);
		return err;
	}
	// The ID is read twice and must agree, since a bus with no chip on it or an unstable one can
	// return arbitrary bytes.
	if (first[0] != chip->id_bytes[0] || first[1] != chip->id_bytes[1]) {
		pr_info("nand: second ID read did not match %02x,%02x against %02x,%02x\n",
			first[0], first[1], chip->id_bytes[0], chip->id_bytes[1]);
		raw_nand_deselect_target(chip);
		return -ENODEV;
	}
	chip->id_length = raw_nand_id_length(chip->id_bytes);
	chip->maker = nand_vendor_lookup(chip->id_bytes[0]);
	// Saved now because identify_chip may add the 16-bit option from the chip's own data. A
	// difference afterwards means that the board's setting and the chip disagree, which is an
	// error unless automatic width is enabled.
	bool wanted_wide = chip->chip_options & chip_opt_bus_16bit;
	err = identify_chip(chip, table);
	raw_nand_deselect_target(chip);
	if (err)
		return err;
	bool wide = chip->chip_options & chip_opt_bus_16bit;
	if (wide != wanted_wide && !(chip->chip_options & chip_opt_auto_bus_width)) {
		print_found(chip);
		pr_info("nand: bus width %d instead of %d bits\n", wanted_wide ? 16 : 8,
			wide ? 16 : 8);
		return -EINVAL;
	}
	/* A geometry something divides by must be whole. */
	if (!g->page_size || !g->pages_per_block || !g->blocks_per_lun || !g->oob_size ||
	    !g->bits_per_cell)
		return -ENODEV;
	u64 target_size =
	    u64(g->page_size) * g->pages_per_block * g->blocks_per_lun * g->luns_per_target;
	// Where the factory marker sits in the spare area: byte 5 on 8-bit chips with pages up to 512
	// bytes, byte 0 otherwise.
	chip->marker_offset = g->page_size <= 512 && !wide ? 5 : 0;
	chip->page_shift = shift_of(g->page_size);
	// Pages per target less one, used to cut a page number down to its place in the target. With
	// 2048-byte pages, 64 per block and 4096 blocks, the shifts are 11, 17 and 29 and the mask is
	// 0x3ffff.
	chip->page_mask = u32(target_size >> chip->page_shift) - 1;
	chip->erase_shift = shift_of(u64(g->page_size) * g->pages_per_block);
	chip->table_block_shift = chip->erase_shift;
	chip->chip_shift = shift_of(target_size);
	// Two address bytes reach 65536 pages. A 512 MiB chip with 2048-byte pages needs 29 - 11 = 18
	// bits and so a third row byte.
	if (chip->chip_shift - chip->page_shift > 16)
		chip->chip_options |= chip_opt_three_row_cycles;
	chip->marker_min_bits = 8;
	print_found(chip);
	pr_info("nand: %d MiB, %s, erase size: %d KiB, page size: %d, OOB size: %d\n",
		int(target_size >> 20), g->bits_per_cell == 1 ? "SLC" : "MLC",
		int(g->page_size * g->pages_per_block / 1024), int(g->page_size), int(g->oob_size));
	u32 targets = 1;
	// Counting stops at the first target that does not answer, so targets have to be numbered
	// without gaps.
	while (targets < maxchips && target_answers(chip, targets))
		targets++;
	if (targets > 1)
		pr_info("nand: %d chips detected\n", int(targets));
	g->targets = targets;
	chip->target_count = targets;
	return 0;
}

int read_tree_options(raw_nand_chip *chip, const of_node *np);

/* Device-tree settings of the chip: bus width, boot medium, table on flash, ECC. */
int read_tree_settings(raw_nand_chip *chip)
{
	const of_node *np = chip->base.mtd.dev.of_node;
	if (np) {
		int err = read_tree_options(chip, np);
		if (err)
			return err;
	}
	nand_ecc_settings *u = &chip->base.user_settings;
	chip->base.default_settings.engine_type = ecc_engine_host;
	// A type from the tree wins over the driver's, and the host engine is the default when neither
	// chose.
	if (u->engine_type)
		chip->ecc.engine_type = u->engine_type;
	else if (!chip->ecc.engine_type)
		chip->ecc.engine_type = ecc_engine_host;
	// These four are overwritten even when the tree gives nothing and the value is zero. A driver
	// therefore sets them in its attach_chip hook, which runs later, as anything stored before the
	// scan is lost.
	chip->ecc.placement = u->placement;
	chip->ecc.algo = u->algo;
	chip->ecc.strength = u->strength;
	chip->ecc.step_size = u->step_size;
	return 0;
}

int read_tree_options(raw_nand_chip *chip, const of_node *np)
{
	// Without the property the driver's own width option stays. A width of 8 changes nothing, 16
	// sets the option, and other values fail the scan.
	if (of_property_read_bool(np, "nand-bus-width")) {
		u32 width;
		int err = of_property_read_u32_at(np, "nand-bus-width", 0, &width);
		if (err)
			return err;
		if (width == 16)
			chip->chip_options |= chip_opt_bus_16bit;
		else if (width != 8)
			return -EINVAL;
	}
	if (of_property_read_bool(np, "nand-is-boot-medium"))
		chip->chip_options |= chip_opt_boot_medium;
	if (of_property_read_bool(np, "nand-on-flash-bbt"))
		chip->table_options |= bbt_opt_on_flash;
	nand_ecc_settings *u = &chip->base.user_settings;
	// Read first, so that the older "nand-ecc-mode" string below only fills in fields still unset.
	// For example, "soft" gives the software engine with Hamming codes, and an unknown string
	// leaves both unset.
	nand_ecc_read_user_settings(&chip->base);
	const char *mode;
	if (!of_property_read_string(np, "nand-ecc-mode", &mode)) {
		if (!u->engine_type)
			u->engine_type =
			    !strcmp(mode, "none") ? NAND_ECC_ENGINE_TYPE_NONE
			    : !strcmp(mode, "soft") || !strcmp(mode, "soft_bch")  ? ecc_engine_soft
			    : !strcmp(mode, "hw") || !strcmp(mode, "hw_syndrome") ? ecc_engine_host
			    : !strcmp(mode, "on-die") ? ecc_engine_on_die
						      : ecc_engine_unset;
		if (!u->algo)
			u->algo = !strcmp(mode, "soft")       ? ecc_algo_hamming
				  : !strcmp(mode, "soft_bch") ? ecc_algo_bch
							      : ecc_algo_unset;
		if (!u->placement && !strcmp(mode, "hw_syndrome"))
			u->placement = ecc_placement_interleaved;
	}
	return 0;
}

/* The standard layout for an OOB size, when the driver set none. */
int choose_layout(raw_nand_chip *chip)
{
	mtd_device *mtd = &chip->base.mtd;
	/* Software Hamming sets its own. */
	if (mtd->oob_layout_callbacks ||
	    (chip->ecc.engine_type == ecc_engine_soft && chip->ecc.algo == ecc_algo_hamming))
		return 0;
	// The spare size decides first, so a chip without ECC and with 64 OOB bytes still gets the
	// Hamming layout. Only sizes not listed here depend on the engine type, and with an engine in
	// use they are refused.
	if (mtd->oobsize == 8 || mtd->oobsize == 16)
		mtd->oob_layout_callbacks = &nand_small_page_layout;
	else if (mtd->oobsize == 64 || mtd->oobsize == 128)
		mtd->oob_layout_callbacks = &nand_large_hamming_layout;
	else if (chip->ecc.engine_type == NAND_ECC_ENGINE_TYPE_NONE)
		mtd->oob_layout_callbacks = &nand_large_page_layout;
	else {
		pr_warn("No oob scheme defined for oobsize %d\n", int(mtd->oobsize));
		return -EINVAL;
	}
	return 0;
}

/* The software Hamming engine: its hooks, then its context sets the sizes. */
int setup_soft_hamming(raw_nand_chip *chip)
{
	// The calculation and the normal page hooks replace those of the driver, while raw hooks it
	// supplied are kept.
	raw_nand_ecc_control *ecc = &chip->ecc;
	ecc->compute = raw_nand_hamming_compute;
	ecc->fix = raw_nand_hamming_fix;
	ecc->page_read = raw_nand_page_read_soft;
	ecc->subpage_read = raw_nand_subpage_read_soft;
	ecc->page_write = raw_nand_page_write_soft;
	ecc->oob_read = raw_nand_oob_read;
	ecc->oob_write = raw_nand_oob_write;
	if (!ecc->page_read_raw)
		ecc->page_read_raw = raw_nand_page_read_raw;
	if (!ecc->page_write_raw)
		ecc->page_write_raw = raw_nand_page_write_raw;
	if (!ecc->step_size)
		ecc->step_size = 256;
	ecc->code_bytes = 3;
	ecc->strength = 1;
	// The wanted sizes are passed to the engine through user_settings. What it settled on is read
	// back from its context below and may differ from them.
	nand_ecc_settings *u = &chip->base.user_settings;
	u->engine_type = ecc_engine_soft;
	u->algo = ecc_algo_hamming;
	u->strength = ecc->strength;
	u->step_size = ecc->step_size;
	int err = hamming_ecc_init(&chip->base);
	if (err) {
		pr_warn("Hamming ECC initialization failed!\n");
		return err;
	}
	auto *ctx = static_cast<hamming_ecc_ctx *>(chip->base.ecc.engine_data);
	// The context exists only after a successful init, so the byte order option cannot be passed
	// on earlier.
	ctx->sm_order = ecc->ecc_flags & ecc_flag_sm_order;
	ecc->step_size = chip->base.ecc.settings.step_size;
	ecc->strength = chip->base.ecc.settings.strength;
	ecc->step_count = chip->base.ecc.step_count;
	ecc->code_total = chip->base.ecc.total;
	// Derived from the engine's totals: 24 code bytes over 8 steps give 3 per step.
	ecc->code_bytes = ecc->code_total / ecc->step_count;
	return 0;
}

// Serves both the failed scan and the normal cleanup. The buffers may be null, which kfree
// accepts, and are cleared afterwards so that a second call frees nothing twice.
void free_ecc(raw_nand_chip *chip)
{
	if (chip->ecc.engine_type == ecc_engine_soft && chip->ecc.algo == ecc_algo_hamming)
		hamming_ecc_cleanup(&chip->base);
	kfree(chip->ecc.computed_codes);
	kfree(chip->ecc.stored_codes);
	chip->ecc.computed_codes = chip->ecc.stored_codes = nullptr;
}

/*
 * Host-hardware ECC: the controller computes the codes step by step
 * (hw_mode, compute, fix) under the default page hooks, or brings its own
 * page hooks. Interleaved placement has no defaults here: its driver
 * brings them.
 */
int setup_host_ecc(raw_nand_chip *chip)
{
	raw_nand_ecc_control *ecc = &chip->ecc;
	if (ecc->placement != ecc_placement_unset && ecc->placement != ecc_placement_oob &&
	    ecc->placement != ecc_placement_interleaved) {
		pr_err("nand: Invalid NAND_ECC_PLACEMENT %d\n", int(ecc->placement));
		return -EINVAL;
	}
	// The default page hooks need all three of these from the controller, so one missing hook
	// means they cannot be used.
	bool engine = ecc->compute && ecc->fix && ecc->hw_mode;
	if (ecc->placement != ecc_placement_interleaved) {
		if (!ecc->page_read)
			ecc->page_read = raw_nand_page_read_host;
		if (!ecc->page_write)
			ecc->page_write = raw_nand_page_write_host;
		if (!ecc->page_read_raw)
			ecc->page_read_raw = raw_nand_page_read_raw;
		if (!ecc->page_write_raw)
			ecc->page_write_raw = raw_nand_page_write_raw;
		if (!ecc->oob_read)
			ecc->oob_read = raw_nand_oob_read;
		if (!ecc->oob_write)
			ecc->oob_write = raw_nand_oob_write;
		if (!ecc->subpage_read)
			ecc->subpage_read = raw_nand_subpage_read_soft;
	}
	// The defaults are already filled in at this point, so finding one of them without a complete
	// engine means that the driver supplied neither. A driver with its own read and write hooks
	// passes without compute. For interleaved placement the null tests do the work.
	if (!engine &&
	    (!ecc->page_read || !ecc->page_write || ecc->page_read == raw_nand_page_read_host ||
	     ecc->page_write == raw_nand_page_write_host)) {
		pr_warn("No ECC functions supplied; hardware ECC not possible\n");
		return -EINVAL;
	}
	return 0;
}

/* Settles the engine's hooks and sizes; the page hooks come from the driver. */
int setup_ecc(raw_nand_chip *chip)
{
	mtd_device *mtd = &chip->base.mtd;
	raw_nand_ecc_control *ecc = &chip->ecc;
	int err = choose_layout(chip);
	if (err)
		return err;
	switch (ecc->engine_type) {
	case ecc_engine_host:
		err = setup_host_ecc(chip);
		if (err)
			return err;
		if (mtd->writesize < ecc->step_size) {
			pr_warn(
			    "nand: %d byte HW ECC not possible on %d byte page size, fallback to "
			    "SW ECC\n",
			    int(ecc->step_size), int(mtd->writesize));
			// Type and algorithm are both changed, because free_ecc looks at the two of them to
			// decide whether the Hamming context has to be cleaned up.
			ecc->engine_type = ecc_engine_soft;
			ecc->algo = ecc_algo_hamming;
			ecc->step_size = 256;
			err = setup_soft_hamming(chip);
			if (err)
				return err;
			break;
		}
		if (!ecc->strength) {
			pr_warn("Driver must set ecc.strength when using hardware ECC\n");
			return -EINVAL;
		}
		break;
	case NAND_ECC_ENGINE_TYPE_NONE:
		pr_warn("nand: NAND_ECC_ENGINE_TYPE_NONE selected by board driver. This is not "
			"recommended!\n");
		// Normal access becomes raw access. If the raw hooks are missing, the null pointers are
		// caught by the check after the switch.
		ecc->page_read = ecc->page_read_raw;
		ecc->page_write = ecc->page_write_raw;
		ecc->step_size = mtd->writesize;
		ecc->code_bytes = 0;
		ecc->strength = 0;
		break;
	case ecc_engine_on_die:
		if (!ecc->page_read || !ecc->page_write) {
			pr_warn("No ECC functions supplied; on-die ECC not possible\n");
			return -EINVAL;
		}
		if (!ecc->oob_read)
			ecc->oob_read = raw_nand_oob_read;
		if (!ecc->oob_write)
			ecc->oob_write = raw_nand_oob_write;
		break;
	case ecc_engine_soft:
		if (ecc->algo != ecc_algo_hamming) {
			if (ecc->algo == ecc_algo_bch)
				pr_warn("CONFIG_MTD_NAND_ECC_SW_BCH not enabled\n");
			else
				pr_warn("Unsupported ECC algorithm!\n");
			return -EINVAL;
		}
		err = setup_soft_hamming(chip);
		if (err)
			return err;
		break;
	default:
		pr_warn("Invalid NAND_ECC_MODE %d\n", int(ecc->engine_type));
		return -EINVAL;
	}
	if (!ecc->page_read_raw || !ecc->page_write_raw || !ecc->oob_read || !ecc->oob_write ||
	    !ecc->step_size)
		return -EINVAL;
	// Only calculated codes need the scratch buffers. They are as large as the spare area, and
	// code_total is checked against that size below. If one allocation fails, the other is freed
	// by free_ecc on the scan's failure path.
	if (ecc->compute || ecc->fix) {
		ecc->computed_codes = static_cast<u8 *>(kmalloc(mtd->oobsize, GFP_KERNEL));
		ecc->stored_codes = static_cast<u8 *>(kmalloc(mtd->oobsize, GFP_KERNEL));
		if (!ecc->computed_codes || !ecc->stored_codes)
			return -ENOMEM;
	}
	if (!ecc->oob_read_raw)
		ecc->oob_read_raw = ecc->oob_read;
	if (!ecc->oob_write_raw)
		ecc->oob_write_raw = ecc->oob_write;
	mtd->ecc_strength = ecc->strength;
	mtd->ecc_step_size = ecc->step_size;
	// A value set by the engine or driver is kept. Otherwise 2048-byte pages with 512-byte steps
	// give 4 steps, and 4 code bytes per step make a total of 16.
	if (!ecc->step_count)
		ecc->step_count = mtd->writesize / ecc->step_size;
	if (ecc->step_count * ecc->step_size != mtd->writesize)
		pr_warn("nand: ECC parameters may be invalid in reference to underlying NAND "
			"chip\n");
	if (!ecc->code_total)
		ecc->code_total = ecc->step_count * ecc->code_bytes;
	nand_ecc_context *ctx = &chip->base.ecc;
	ctx->settings.engine_type = ecc->engine_type;
	ctx->settings.algo = ecc->algo;
	ctx->settings.placement = ecc->placement;
	// Fields that the software engine has already settled in its context are not overwritten.
	if (!ctx->settings.strength)
		ctx->settings.strength = ecc->strength;
	if (!ctx->settings.step_size)
		ctx->settings.step_size = ecc->step_size;
	if (!ctx->step_count)
		ctx->step_count = ecc->step_count;
	ctx->total = ecc->code_total;
	if (ecc->code_total > mtd->oobsize) {
		pr_warn("Total number of ECC bytes exceeded oobsize\n");
		return -EINVAL;
	}
	// Needs the layout chosen at the start of this function. oob_room hands this number out as the
	// limit for automatic placement, so an error from the layout becomes 0 and not a huge unsigned
	// value.
	int avail = mtd_oob_count_free_bytes(mtd);
	mtd->oobavail = avail < 0 ? 0 : u32(avail);
	// A code weaker than the chip asks for is reported but does not stop the scan.
	if (!nand_ecc_meets_requirement(&chip->base)) {
		const nand_ecc_settings *need = &chip->base.chip_requirement;
		pr_warn("nand: WARNING: %s: the ECC used on your system (%db/%dB) is too weak "
			"compared to the one required by the NAND chip (%db/%dB)\n",
			mtd->name ? mtd->name : "", int(ecc->strength), int(ecc->step_size),
			int(need->strength), int(need->step_size));
	}
	return 0;
}

/* Cached sequential reads, where controller, chip and page hooks all allow them. */
void enable_continuous_reads(raw_nand_chip *chip)
{
	raw_nand_controller *ctl = chip->host_controller;
	if (ctl->supported_ops & ctl_op_continuous_read)
		pr_warn("nand: controller claims continuous reads before the scan\n");
	// Runs after setup_ecc, because it judges by the page hook finally installed. Retry modes rule
	// it out, since a retry would have to reread a page in the middle of a run. The flag set here
	// is what do_read_ops tests.
	auto read = chip->ecc.page_read;
	if (chip->ecc.engine_type != ecc_engine_on_die && !raw_nand_uses_legacy(chip) &&
	    read == raw_nand_page_read_soft && chip->has_read_cache && !chip->retry_mode_count &&
	    !raw_nand_check_continuous_read(chip))
		ctl->supported_ops |= ctl_op_continuous_read;
}

/* The tree's "secure-regions": pairs of 64-bit offset and size. */
int load_protected_ranges(raw_nand_chip *chip)
{
	const of_node *np = chip->base.mtd.dev.of_node;
	if (!np || !of_property_read_bool(np, "secure-regions"))
		return 0;
	// Each element is 16 bytes, one offset and one size. Entry 1 is therefore read from the 64-bit
	// values 2 and 3.
	int n = of_property_count_elems_of_size(np, "secure-regions", 16);
	if (n < 0)
		return n;
	if (n == 0)
		return 0;
	// The count is stored in a u8, so 255 entries are the limit.
	if (n > 255)
		return -EINVAL;
	auto *ranges = static_cast<raw_nand_chip::protected_range *>(
	    kmalloc(sizeof(raw_nand_chip::protected_range) * u32(n), GFP_KERNEL));
	if (!ranges)
		return -ENOMEM;
	for (int i = 0; i < n; i++) {
		int err =
		    of_property_read_u64_at(np, "secure-regions", u32(2 * i), &ranges[i].offset);
		if (!err)
			err = of_property_read_u64_at(np, "secure-regions", u32(2 * i + 1),
						      &ranges[i].size);
		if (err) {
			kfree(ranges);
			return err;
		}
	}
	// Attached to the chip only when every entry was read, so in_protected_range never sees a
	// half-filled list.
	chip->protected_ranges = ranges;
	chip->protected_count = u8(n);
	return 0;
}

void free_protected_ranges(raw_nand_chip *chip)
{
	kfree(chip->protected_ranges);
	chip->protected_ranges = nullptr;
	chip->protected_count = 0;
}

/* The fastest bus timings chip and controller share, set on every target. */
int setup_timings(raw_nand_chip *chip)
{
	const raw_nand_controller_callbacks *cb = chip->host_controller->callbacks;
	if (!cb || !cb->setup_interface || (chip->chip_options & chip_opt_fixed_timings))
		return 0;
	// Owned by the chip from here on. An error below leaves it in place for the scan's failure
	// path to free.
	chip->chosen_timing = static_cast<raw_nand_interface_config *>(
	    kzalloc(sizeof(raw_nand_interface_config), GFP_KERNEL));
	if (!chip->chosen_timing)
		return -ENOMEM;
	int err = raw_nand_choose_interface(chip);
	for (u32 t = 0; !err && t < chip->target_count; t++) {
		raw_nand_select_target(chip, t);
		err = raw_nand_setup_interface(chip, int(t));
		raw_nand_deselect_target(chip);
	}
	return err;
}

/* Sub-page programs on SLC chips that allow them: halves or quarters of a page. */
void setup_subpages(raw_nand_chip *chip)
{
	mtd_device *mtd = &chip->base.mtd;
	mtd->subpage_shift = 0;
	if (chip->base.geometry.bits_per_cell == 1 &&
	    !(chip->chip_options & chip_opt_no_subpage_program)) {
		// Uses the step count fixed by setup_ecc, so it has to run after it. Four steps give a
		// shift of 2, making 512-byte units of a 2048-byte page. Other counts, multi-level cells
		// and chips with the option set program whole pages only.
		u32 steps = chip->ecc.step_count;
		if (steps == 2)
			mtd->subpage_shift = 1;
		else if (steps == 4 || steps == 8 || steps == 16)
			mtd->subpage_shift = 2;
	}
	chip->subpage_size = mtd->writesize >> mtd->subpage_shift;
	chip->cached_page = -1;
	// Turning this on also turns off the page cache, since do_read_ops does not keep pages on
	// chips with subpage reads.
	if (chip->ecc.engine_type == ecc_engine_soft && mtd->writesize > 512)
		chip->chip_options |= chip_opt_subpage_read;
}

/* The bus-independent operations, on a position. */
int raw_base_erase(nand_base_device *dev, const nand_position *pos)
{
	// The cast relies on the base device being the first thing in raw_nand_chip. The same holds
	// for the two functions below.
	raw_nand_chip *chip = reinterpret_cast<raw_nand_chip *>(dev);
	raw_nand_select_target(chip, pos->target);
	// The erase takes a row-style block number, in which the LUN occupies the bits above the
	// block. position_offset instead counts blocks without gaps, so the two must not be mixed up.
	u32 block = (pos->lun << (dev->lun_addr_shift - dev->block_addr_shift)) | pos->block;
	int err = raw_nand_erase_op(chip, block);
	raw_nand_deselect_target(chip);
	return err;
}

u64 position_offset(const nand_base_device *dev, const nand_position *pos)
{
	const nand_geometry *g = &dev->geometry;
	// Counts whole blocks first. With 2 LUNs of 2048 blocks, 64 pages and 2048 bytes, target 0,
	// LUN 1, block 2, page 3 is block 2050, page 131203 and byte offset 268703744.
	u64 block =
	    (u64(pos->target) * g->luns_per_target + pos->lun) * g->blocks_per_lun + pos->block;
	return (block * g->pages_per_block + pos->page) * g->page_size;
}

bool raw_base_is_bad(nand_base_device *dev, const nand_position *pos)
{
	raw_nand_chip *chip = reinterpret_cast<raw_nand_chip *>(dev);
	raw_nand_select_target(chip, pos->target);
	int bad = marker_check(chip, position_offset(dev, pos));
	raw_nand_deselect_target(chip);
	return bad == 1;
}

int raw_base_mark_bad(nand_base_device *dev, const nand_position *pos)
{
	return write_marker(reinterpret_cast<raw_nand_chip *>(dev), position_offset(dev, pos));
}

constexpr nand_base_ops raw_base_ops = {raw_base_erase, raw_base_mark_bad, raw_base_is_bad};

} // namespace

extern "C" {

// Reads the factory markers even if a table exists. It takes no lock, so the caller has to see to
// it that nothing else uses the chip or its oob_buffer.
int raw_nand_block_checkbad(raw_nand_chip *chip, u64 ofs)
{
	return marker_check(chip, ofs);
}

// Takes the device itself, so the caller must not hold it.
int raw_nand_erase_nand(raw_nand_chip *chip, mtd_erase_request *req, int allowbbt)
{
	return erase_blocks(chip, req, allowbbt);
}

// The locked form of write_marker. It writes the markers only and does not touch the table or the
// bad-block count.
int raw_nand_write_marker(raw_nand_chip *chip, u64 ofs)
{
	get_device(chip);
	int ret = write_marker(chip, ofs);
	release_device(chip);
	return ret;
}

// Brings a chip up in dependent steps: settings, identification, controller attach, buffers, ECC,
// operations, timings, bad-block table. On failure it undoes what was done and returns the error.
// On success the caller registers the device and owes a raw_nand_cleanup if that goes wrong.
int raw_nand_scan(raw_nand_chip *chip, u32 maxchips, const nand_chip_id_entry *table)
{
	if (!maxchips)
		return -EINVAL;
	if (!table)
		table = raw_nand_builtin_ids;
	mtd_device *mtd = &chip->base.mtd;
	nand_geometry *g = &chip->base.geometry;
	// No target is selected yet. The locks and the wait queue are set up here, so nobody may use
	// the chip before the scan.
	chip->selected_target = -1;
	mutex_init_generic(&chip->chip_lock);
	__init_waitqueue_head(&chip->resume_wq, "&chip->resume_wq", nullptr);
	chip->active_timing = &raw_nand_sdr_mode0;
	chip->cached_page = -1;
	int err = read_tree_settings(chip);
	if (err)
		return err;
	if (!mtd->name && mtd->dev.parent)
		mtd->name = dev_name(mtd->dev.parent);
	if (!chip->host_controller) {
		/* A controller without its own record: the chip's legacy hooks drive it. */
		chip->host_controller = &chip->legacy.dummy_controller;
		mutex_init_generic(&chip->host_controller->lock);
	}
	if (!chip->dma_alignment)
		chip->dma_alignment = 1;
	/* What the driver gave is checked before the defaults fill the rest. */
	err = raw_nand_legacy_check(chip);
	if (err)
		return err;
	raw_nand_legacy_set_defaults(chip);

	// Other chips may share the controller, so its lock covers the bus traffic. The chip's own
	// lock is not needed while the device is unregistered.
	mutex_lock(&chip->host_controller->lock);
	err = identify(chip, table, maxchips);
	mutex_unlock(&chip->host_controller->lock);
	if (err) {
		if (!(chip->chip_options & chip_opt_quiet_when_absent))
			pr_err("nand: No NAND device found\n");
		goto fail;
	}

	/* The sizes the controller checks when it attaches. */
	mtd->writesize = mtd->write_buffer_size = g->page_size;
	mtd->oobsize = g->oob_size;
	mtd->erasesize = g->page_size * g->pages_per_block;
	mtd->size = u64(mtd->erasesize) * g->blocks_per_lun * g->luns_per_target * g->targets;
	raw_nand_legacy_select_large(chip);
	if (chip->host_controller->callbacks && chip->host_controller->callbacks->attach_chip) {
		err = chip->host_controller->callbacks->attach_chip(chip);
		if (err)
			goto fail;
	}
	// Checked after the attach, since the controller may change the table options there. Without
	// markers and without a table on flash, bad blocks would be recorded nowhere.
	if ((chip->table_options & bbt_opt_ignore_oob_markers) &&
	    !(chip->table_options & bbt_opt_on_flash)) {
		pr_warn("nand: bad-block markers ignored without an on-flash table\n");
		err = -EINVAL;
		goto detach;
	}
	// One allocation holds the page with its spare area behind it. oob_buffer points into it, so
	// only page_buffer is ever freed.
	chip->page_buffer = static_cast<u8 *>(kmalloc(g->page_size + g->oob_size, GFP_KERNEL));
	if (!chip->page_buffer) {
		err = -ENOMEM;
		goto detach;
	}
	chip->oob_buffer = chip->page_buffer + g->page_size;
	if (const nand_vendor_callbacks *hooks = maker_hooks(chip); hooks && hooks->maker_init) {
		raw_nand_select_target(chip, 0);
		err = hooks->maker_init(chip);
		raw_nand_deselect_target(chip);
		if (err)
			goto buffers;
	}
	err = setup_ecc(chip);
	if (err)
		goto ecc;
	err = nand_base_init(&chip->base, &raw_base_ops, mtd->owner_module);
	if (err)
		goto ecc;
	if (chip->chip_options & chip_opt_read_only)
		mtd->flags = 0;
	setup_subpages(chip);

	// Plain read and write stay null; data goes through the two OOB operations, which handle
	// requests with and without OOB bytes.
	mtd->erase = nand_erase;
	mtd->point = nullptr;
	mtd->unpoint = nullptr;
	mtd->read = nullptr;
	mtd->write = nullptr;
	mtd->read_oob = nand_read_oob;
	mtd->write_oob = nand_write_oob;
	mtd->sync = nand_sync;
	mtd->block_is_reserved = nand_block_is_reserved;
	mtd->block_is_bad = nand_block_is_bad;
	mtd->block_mark_bad = nand_block_mark_bad;
	mtd->max_bad_blocks = nand_max_bad_blocks;
	mtd->lock = nand_lock;
	mtd->unlock = nand_unlock;
	mtd->suspend = nand_suspend;
	mtd->resume = nand_resume;
	mtd->reboot = nand_reboot;
	mtd->panic_write = nand_panic_write;
	/* The threshold: three quarters of the strength, rounded up. */
	if (!mtd->bitflip_threshold)
		mtd->bitflip_threshold = (mtd->ecc_strength * 3 + 3) / 4;

	err = setup_timings(chip);
	if (err)
		goto base;
	enable_continuous_reads(chip);
	// Loaded before the table is built, so marker reads made through marker_check already leave
	// the protected ranges alone.
	err = load_protected_ranges(chip);
	if (err)
		goto base;
	if (!(chip->chip_options & chip_opt_no_table_scan)) {
		err = nand_bbt_init(chip);
		if (err) {
			// The labels below release neither the table nor the ranges, so both are released here
			// before the jump.
			nand_bbt_release(chip);
			free_protected_ranges(chip);
			goto base;
		}
	}
	return 0;

// The labels undo the steps in reverse and fall through to the next. Each failure jumps to the
// label of the last step completed. A failed attach_chip therefore goes to the end without
// detach_chip, and has to undo its own work.
base:
	kfree(chip->chosen_timing);
	chip->chosen_timing = nullptr;
	nand_base_cleanup(&chip->base);
ecc:
	free_ecc(chip);
	if (const nand_vendor_callbacks *hooks = maker_hooks(chip); hooks && hooks->maker_cleanup)
		hooks->maker_cleanup(chip);
buffers:
	kfree(chip->page_buffer);
	chip->page_buffer = chip->oob_buffer = nullptr;
detach:
	if (chip->host_controller->callbacks && chip->host_controller->callbacks->detach_chip)
		chip->host_controller->callbacks->detach_chip(chip);
fail:
	kfree(chip->model_name);
	chip->model_name = nullptr;
	kfree(chip->onfi_info);
	chip->onfi_info = nullptr;
	return err;
}

// Releases everything a successful scan left behind, and is for a device that is not, or no
// longer, registered. The ECC context goes before the base device it hangs on, and the controller
// is detached after the chip's buffers are gone.
void raw_nand_cleanup(raw_nand_chip *chip)
{
	free_protected_ranges(chip);
	kfree(chip->chosen_timing);
	chip->chosen_timing = nullptr;
	free_ecc(chip);
	nand_base_cleanup(&chip->base);
	nand_bbt_release(chip);
	kfree(chip->page_buffer);
	chip->page_buffer = chip->oob_buffer = nullptr;
	if (const nand_vendor_callbacks *hooks = maker_hooks(chip); hooks && hooks->maker_cleanup)
		hooks->maker_cleanup(chip);
	if (chip->host_controller->callbacks && chip->host_controller->callbacks->detach_chip)
		chip->host_controller->callbacks->detach_chip(chip);
	kfree(chip->model_name);
	chip->model_name = nullptr;
	kfree(chip->onfi_info);
	chip->onfi_info = nullptr;
}

// Records the target and, for chips driven by legacy hooks, switches the chip select line. For the
// others only the record changes here. Each call is paired with raw_nand_deselect_target, on error
// paths too.
void raw_nand_select_target(raw_nand_chip *chip, u32 target)
{
	chip->selected_target = s32(target);
	if (raw_nand_uses_legacy(chip) && chip->legacy.select_target_hook)
		chip->legacy.select_target_hook(chip, int(target));
}

void raw_nand_deselect_target(raw_nand_chip *chip)
{
	// The hook takes -1 as "no target". The record is cleared after the call, in the reverse order
	// of the selection.
	if (raw_nand_uses_legacy(chip) && chip->legacy.select_target_hook)
		chip->legacy.select_target_hook(chip, -1);
	chip->selected_target = -1;
}

} // extern "C"
