/*
 * Getting a batch ready for its controller: per-transfer defaults and
 * checks, splits by size or per word (with undo records that give the
 * caller its own list back when the batch ends), and the zeroed transmit
 * and discard receive buffers of controllers that must always do both.
 */
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/spi.h>
#include <norva/string.h>

#include "internal.h"

namespace
{

/* An undo record of one split: the removed transfer and its copies. */
struct split_record {
	// Place in batch->resources, where the newest split is at the tail.
	list_head link;
	void (*release)(spi_transfer_batch *batch, split_record *rec);
	// Holds the caller's transfer while its copies stand in the batch.
	list_head removed;
	list_head *position; /* the removed transfer came after this */
	unsigned inserted;
	spi_transfer copies[];
};

// Takes the copies out and puts the original back behind position. That entry has to be in the
// list again by then, which is why records are undone newest first.
void undo_split(spi_transfer_batch *, split_record *rec)
{
	for (unsigned i = 0; i < rec->inserted; i++)
		list_del(&rec->copies[i].link);
	list_splice_init(&rec->removed, rec->position);
}

// Reads a lane count out of the transfer flags; 0 means the caller gave none, and validate then
// makes it 1.
unsigned lanes(u16 flags, unsigned shift)
{
	return (flags >> shift) & SPI_XFER_LANES_MASK;
}

void set_lanes(u16 *flags, unsigned shift, unsigned n)
{
	*flags = u16((*flags & ~(SPI_XFER_LANES_MASK << shift)) | (n << shift));
}

// One lane needs no mode bit, and a wider mode also allows the narrower counts: 2 lanes pass on a
// quad device, 4 fail on a dual one. Other counts, such as 3, are refused.
int check_lanes(unsigned n, u32 mode, u32 dual, u32 quad, u32 octal)
{
	switch (n) {
	case 1:
		return 0;
	case 2:
		return mode & (dual | quad | octal) ? 0 : -EINVAL;
	case 4:
		return mode & (quad | octal) ? 0 : -EINVAL;
	case 8:
		return mode & octal ? 0 : -EINVAL;
	}
	return -EINVAL;
}

// Fills in defaults before it checks them, since the word size, clock and delay tests need final
// values. It writes into the caller's transfers, and a refusal part way leaves the earlier ones
// filled in.
int validate(spi_device *spi, spi_transfer_batch *batch)
{
	spi_bus_controller *ctlr = spi->controller;
	if (list_empty(&batch->transfers))
		return -EINVAL;
	batch->device = spi;
	spi_transfer *xfer;
	// With one data line or a half-duplex controller, a transfer can go in one direction only.
	if ((ctlr->flags & SPI_CTLR_HALF_DUPLEX) || (spi->mode & SPI_MODE_3WIRE)) {
		list_for_each_entry(xfer, &batch->transfers, link)
		{
			if (xfer->tx_buf && xfer->rx_buf)
				return -EINVAL;
			if ((ctlr->flags & SPI_CTLR_NO_TX) && xfer->tx_buf)
				return -EINVAL;
			if ((ctlr->flags & SPI_CTLR_NO_RX) && xfer->rx_buf)
				return -EINVAL;
		}
	}
	batch->total_length = 0;
	list_for_each_entry(xfer, &batch->transfers, link)
	{
		// Cleared so that a delay counted in clocks is worked out from this run's requested clock,
		// not from the rate of an earlier run.
		xfer->effective_clock_hz = 0;
		batch->total_length += xfer->length;
		if (!xfer->word_bits)
			xfer->word_bits = spi->word_bits;
		if (!xfer->clock_hz)
			xfer->clock_hz = spi->max_clock_hz;
		if (ctlr->max_clock_hz && xfer->clock_hz > ctlr->max_clock_hz)
			xfer->clock_hz = ctlr->max_clock_hz;
		// Bit n-1 of the mask stands for n-bit words, so 8-bit words need bit 7. The range tests
		// come first because a shift by 32 or more is undefined.
		if (ctlr->word_size_mask &&
		    (xfer->word_bits > 32 || !xfer->word_bits ||
		     !(ctlr->word_size_mask & (1u << (xfer->word_bits - 1)))))
			return -EINVAL;
		if (xfer->double_data_rate && !ctlr->ddr_capable)
			return -EINVAL;
		// The length must be a whole number of words: 3 bytes fail with 16-bit words.
		if (xfer->length % spi_word_bytes(xfer->word_bits))
			return -EINVAL;
		if (xfer->clock_hz && ctlr->min_clock_hz && xfer->clock_hz < ctlr->min_clock_hz)
			return -EINVAL;
		if (xfer->tx_buf) {
			if (!lanes(xfer->flags, SPI_XFER_TX_LANES_SHIFT))
				set_lanes(&xfer->flags, SPI_XFER_TX_LANES_SHIFT, 1);
			if (spi->mode & SPI_MODE_NO_TX)
				return -EINVAL;
			if (check_lanes(lanes(xfer->flags, SPI_XFER_TX_LANES_SHIFT), spi->mode,
					SPI_MODE_TX_DUAL, SPI_MODE_TX_QUAD, SPI_MODE_TX_OCTAL))
				return -EINVAL;
		}
		if (xfer->rx_buf) {
			if (!lanes(xfer->flags, SPI_XFER_RX_LANES_SHIFT))
				set_lanes(&xfer->flags, SPI_XFER_RX_LANES_SHIFT, 1);
			if (spi->mode & SPI_MODE_NO_RX)
				return -EINVAL;
			if (check_lanes(lanes(xfer->flags, SPI_XFER_RX_LANES_SHIFT), spi->mode,
					SPI_MODE_RX_DUAL, SPI_MODE_RX_QUAD, SPI_MODE_RX_OCTAL))
				return -EINVAL;
		}
		// The longer of the transfer's and the device's word delay wins; both are turned into
		// nanoseconds first because their units may differ.
		int mine = spi_delay_to_ns(&xfer->inter_word_delay, xfer);
		int dev = spi_delay_to_ns(&spi->inter_word_delay, xfer);
		if (mine < 0 || dev < 0)
			return -EINVAL;
		if (dev > mine)
			xfer->inter_word_delay = spi->inter_word_delay;
		if (xfer->offload_flags && !batch->offload)
			return -EINVAL;
	}
	batch->batch_status = -EINPROGRESS;
	return 0;
}

/* Splits one transfer into pieces of at most max_bytes; *xferp becomes the last piece. */
int split_transfer(spi_bus_controller *ctlr, spi_transfer_batch *batch, spi_transfer **xferp,
		   size_t max_bytes)
{
	// Rounds up: 1000 bytes with a limit of 400 make three pieces of 400, 400 and 200. One
	// allocation holds the record and its copies, so freeing the record frees them too.
	spi_transfer *xfer = *xferp;
	unsigned n = unsigned((xfer->length + max_bytes - 1) / max_bytes);
	auto *rec = static_cast<split_record *>(
	    kzalloc(sizeof(split_record) + n * sizeof(spi_transfer), GFP_KERNEL));
	if (!rec)
		return -ENOMEM;
	INIT_LIST_HEAD(&rec->removed);
	rec->release = undo_split;
	// Must be read before list_del, while the link still names its neighbour.
	rec->position = xfer->link.prev;
	list_del(&xfer->link);
	list_add(&xfer->link, &rec->removed);
	list_head *at = rec->position;
	for (unsigned i = 0; i < n; i++) {
		spi_transfer *c = &rec->copies[i];
		*c = *xfer;
		size_t start = size_t(i) * max_bytes;
		c->length =
		    u32(xfer->length - start < max_bytes ? xfer->length - start : max_bytes);
		if (c->tx_buf)
			c->tx_buf = static_cast<const u8 *>(xfer->tx_buf) + start;
		if (c->rx_buf)
			c->rx_buf = static_cast<u8 *>(xfer->rx_buf) + start;
		// Only the last piece keeps the chip select change and the closing delay, so the device
		// sees the pieces as one transfer.
		if (i + 1 < n) {
			c->flags &= u16(~SPI_XFER_CS_CHANGE);
			c->post_delay = {};
		}
		list_add(&c->link, at);
		at = &c->link;
	}
	rec->inserted = n;
	list_add_tail(&rec->link, &batch->resources);
	SPI_COUNT_BOTH(ctlr, batch->device, transfers_split_maxsize);
	*xferp = &rec->copies[n - 1];
	return 0;
}

// split_transfer moves xfer on to the last copy, so the walk continues in the batch list and not
// in the record's list. On failure the earlier splits stay in place for the caller to undo.
int split_all(spi_bus_controller *ctlr, spi_transfer_batch *batch, size_t max_bytes_fixed,
	      size_t max_words)
{
	spi_transfer *xfer;
	list_for_each_entry(xfer, &batch->transfers, link)
	{
		// A word limit becomes bytes per transfer: one 16-bit word gives 2 bytes.
		size_t max =
		    max_words ? max_words * spi_word_bytes(xfer->word_bits) : max_bytes_fixed;
		if (xfer->length > max) {
			int err = split_transfer(ctlr, batch, &xfer, max);
			if (err)
				return err;
		}
	}
	return 0;
}

} // namespace

extern "C" {

// Works from the newest record to the oldest, because a later split may have divided the copies of
// an earlier one.
void spi_batch_undo_splits(spi_transfer_batch *batch)
{
	while (!list_empty(&batch->resources)) {
		split_record *rec = record_of(batch->resources.prev, split_record, link);
		list_del(&rec->link);
		if (rec->release)
			rec->release(batch, rec);
		kfree(rec);
	}
}

int spi_split_by_size(spi_bus_controller *ctlr, spi_transfer_batch *batch, size_t max_bytes)
{
	if (!max_bytes)
		return -EINVAL;
	return split_all(ctlr, batch, max_bytes, 0);
}

int spi_split_by_words(spi_bus_controller *ctlr, spi_transfer_batch *batch, size_t max_words)
{
	if (!max_words)
		return -EINVAL;
	return split_all(ctlr, batch, 0, max_words);
}

// Makes the batch fit its controller: checks, then splits, then the controller's own callback,
// which therefore sees the split list. After a failure in the last two steps the splits are undone
// and the batch isn't marked optimised.
int spi_optimize_batch(spi_device *spi, spi_transfer_batch *batch)
{
	spi_bus_controller *ctlr = spi->controller;
	int err = validate(spi, batch);
	if (err)
		return err;
	// When the controller can't toggle the chip select per word itself, or the select is a GPIO,
	// one-word transfers with a chip select change between them do the same.
	if ((spi->mode & SPI_MODE_CS_WORD) &&
	    (!(ctlr->supported_mode_bits & SPI_MODE_CS_WORD) || spi_is_cs_gpio(spi))) {
		err = spi_split_by_words(ctlr, batch, 1);
		if (!err) {
			spi_transfer *xfer;
			list_for_each_entry(xfer, &batch->transfers, link)
			{
				// Not set on the last transfer, where the flag would mean keeping the device
				// selected after the batch.
				if (xfer->link.next != &batch->transfers)
					xfer->flags |= SPI_XFER_CS_CHANGE;
			}
		}
	} else {
		// The largest size stands for no limit; otherwise the smaller of the controller's two
		// limits applies.
		size_t max = ~size_t(0);
		if (ctlr->max_transfer_size)
			max = ctlr->max_transfer_size(spi);
		if (ctlr->max_message_size) {
			size_t m = ctlr->max_message_size(spi);
			if (m < max)
				max = m;
		}
		if (max != ~size_t(0))
			err = spi_split_by_size(ctlr, batch, max);
	}
	if (!err && ctlr->optimise_batch)
		err = ctlr->optimise_batch(batch);
	if (err) {
		spi_batch_undo_splits(batch);
		return err;
	}
	batch->optimised = true;
	return 0;
}

// The controller's callback comes before the splits are undone, so it still finds the transfers it
// was given. The device is null for a batch that was never validated.
void spi_unoptimize_batch(spi_transfer_batch *batch)
{
	spi_bus_controller *ctlr = batch->device ? batch->device->controller : nullptr;
	if (ctlr && ctlr->unoptimise_batch)
		(void)ctlr->unoptimise_batch(batch);
	spi_batch_undo_splits(batch);
	batch->optimised = false;
	batch->optimise_state = nullptr;
}

// Finds the largest missing buffer in each direction, grows the controller's shared buffers to
// that size, and only then points transfers at them. A failed allocation therefore leaves the
// transfers unchanged.
int spi_batch_prepare_buffers(spi_bus_controller *ctlr, spi_transfer_batch *batch)
{
	spi_device *spi = batch->device;
	if (!(ctlr->flags & (SPI_CTLR_MUST_RX | SPI_CTLR_MUST_TX)) || (spi->mode & SPI_MODE_3WIRE))
		return 0;
	size_t tx_need = 0, rx_need = 0;
	spi_transfer *xfer;
	list_for_each_entry(xfer, &batch->transfers, link)
	{
		if ((ctlr->flags & SPI_CTLR_MUST_TX) && !xfer->tx_buf && xfer->length > tx_need)
			tx_need = xfer->length;
		if ((ctlr->flags & SPI_CTLR_MUST_RX) && !xfer->rx_buf && xfer->length > rx_need)
			rx_need = xfer->length;
	}
	// The buffers only grow here: after a batch needing 512 bytes, one needing 64 allocates
	// nothing. The new buffer is obtained before the old one is freed, so pointer and size still
	// agree on failure.
	if (tx_need > ctlr->fill_tx_size) {
		void *b = kzalloc(tx_need, GFP_KERNEL | GFP_DMA);
		if (!b)
			return -ENOMEM;
		kfree(ctlr->fill_tx_buffer);
		ctlr->fill_tx_buffer = b;
		ctlr->fill_tx_size = tx_need;
	}
	if (rx_need > ctlr->sink_rx_size) {
		void *b = kmalloc(rx_need, GFP_KERNEL | GFP_DMA);
		if (!b)
			return -ENOMEM;
		kfree(ctlr->sink_rx_buffer);
		ctlr->sink_rx_buffer = b;
		ctlr->sink_rx_size = rx_need;
	}
	list_for_each_entry(xfer, &batch->transfers, link)
	{
		// An empty transfer gets no buffer; with no other need in the batch there may be none to
		// give.
		if (!xfer->length)
			continue;
		if ((ctlr->flags & SPI_CTLR_MUST_TX) && !xfer->tx_buf)
			xfer->tx_buf = ctlr->fill_tx_buffer;
		if ((ctlr->flags & SPI_CTLR_MUST_RX) && !xfer->rx_buf)
			xfer->rx_buf = ctlr->sink_rx_buffer;
	}
	return 0;
}

// Clears just the pointers that spi_batch_prepare_buffers put in, known by their address, so the
// caller finds its null pointers again. It has to run before the shared buffers are freed or
// replaced.
void spi_batch_release_buffers(spi_bus_controller *ctlr, spi_transfer_batch *batch)
{
	spi_transfer *xfer;
	list_for_each_entry(xfer, &batch->transfers, link)
	{
		if (ctlr->fill_tx_buffer && xfer->tx_buf == ctlr->fill_tx_buffer)
			xfer->tx_buf = nullptr;
		if (ctlr->sink_rx_buffer && xfer->rx_buf == ctlr->sink_rx_buffer)
			xfer->rx_buf = nullptr;
	}
}

// The sizes must go back to 0 with the pointers; otherwise the next batch would take the missing
// buffers as large enough and be given null.
void spi_controller_free_buffers(spi_bus_controller *ctlr)
{
	kfree(ctlr->fill_tx_buffer);
	kfree(ctlr->sink_rx_buffer);
	ctlr->fill_tx_buffer = nullptr;
	ctlr->sink_rx_buffer = nullptr;
	ctlr->fill_tx_size = ctlr->sink_rx_size = 0;
}

} // extern "C"
