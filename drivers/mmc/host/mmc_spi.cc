/*
 * The MMC/SD host over SPI ("mmc_spi"): an SPI device becomes an mmc_host
 * whose card runs in SPI mode. Each command is one full-duplex transfer
 * that also collects the response (realigned when the card answers a few
 * bits late); each data block is one batch of token, data, CRC and, for
 * writes, the card's early status. A request holds the SPI bus for its
 * command, data and stop, and chip select stays asserted between them; it
 * is released by re-applying the device's set-up.
 */
#include <norva/crc-itu-t.h>
#include <norva/crc7.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/jiffies.h>
#include <norva/mm.h>
#include <norva/mmc_spi.h>
#include <norva/of.h>
#include <norva/printk.h>
#include <norva/scatterlist.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/time64.h>
#include <norva/timer.h>

namespace
{

constexpr u32 STATUS_BYTES = 29;
// Reads send this buffer while they receive, so it must be at least as long as the largest block;
// mmc_spi_host_make sets max_blk_size to the same 512.
constexpr u32 ONES_BYTES = 512;
constexpr u8 TOKEN_SINGLE = 0xfe, TOKEN_MULTI_WRITE = 0xfc, TOKEN_STOP_TRAN = 0xfd;
constexpr u32 R1_IDLE = 0x01, R1_ERASE_RESET = 0x02, R1_ILLEGAL = 0x04, R1_COM_CRC = 0x08,
	      R1_ERASE_SEQ = 0x10, R1_ADDRESS = 0x20, R1_PARAMETER = 0x40;
constexpr u32 DEFAULT_BUSY_MS = 3000;
constexpr u32 CRC_RETRIES = 5;
constexpr u32 MIN_CLOCK_HZ = 400000;
constexpr u32 DEFAULT_OCR = 0x00300000; /* 3.2-3.4 V */

// The state lives in the host's private area and so goes away with mmc_host_destroy; take what is
// still needed out of it first.
mmc_spi_host_state *state_of(mmc_host *mmc)
{
	return static_cast<mmc_spi_host_state *>(mmc_host_private(mmc));
}

/* The SPI response kind of a command's flags. */
u32 spi_resp_type(const mmc_cmd *cmd)
{
	return cmd->flags & (MMC_SPI_S1 | MMC_SPI_S2 | MMC_SPI_B4 | MMC_SPI_BUSY);
}

/* Ends a chip-select assertion: the set-up leaves the device deselected. */
void release_chip_select(mmc_spi_host_state *host)
{
	(void)spi_device_setup(host->spi);
}

/* A status byte of 0, or only the idle bit, is success. */
int r1_error(u32 status)
{
	// The tests run in order of precedence, so a status with several bits set gives one error:
	// 0x05 (idle and illegal) becomes -ENOSYS, and 0x44 (parameter and illegal) becomes -EFAULT.
	if (!(status & ~R1_IDLE))
		return 0;
	if (status & (R1_PARAMETER | R1_ADDRESS))
		return -EFAULT;
	if (status & R1_ILLEGAL)
		return -ENOSYS;
	if (status & R1_COM_CRC)
		return -EILSEQ;
	if (status & (R1_ERASE_SEQ | R1_ERASE_RESET))
		return -EIO;
	return 0;
}

/*
 * The response bytes after the status: the stream is read from the
 * command transfer's buffer, then byte by byte, realigned by the status
 * byte's bit shift.
 */
struct resp_reader {
	mmc_spi_host_state *host;
	// The raw bytes not yet consumed; when the two meet, next_raw fetches one more from the card.
	u8 *cp, *end;
	// How many bits late the response is, 0 to 7; 0 means the bytes are used as they come.
	unsigned shift;
	u32 window; /* the last 16 bits, shifted into place */
};

// The refill lands in status[0] and overwrites the command transfer's bytes, which is harmless
// because cp has reached the end by then.
int next_raw(resp_reader *r, u8 *out)
{
	if (r->cp == r->end) {
		int err = mmc_spi_read_raw(r->host, 1);
		if (err)
			return err;
		r->cp = r->host->data->status;
		r->end = r->cp + 1;
	}
	*out = *r->cp++;
	return 0;
}

// With a shift of 3, the window's low byte holds five waiting bits at its top. Moving it up by 8
// and adding the new byte shifted left by 3 completes the upper byte, which is returned, and
// leaves the next five bits waiting.
int next_byte(resp_reader *r, u8 *out)
{
	u8 b;
	TRY(next_raw(r, &b));
	if (r->shift) {
		r->window = ((r->window << 8) | (u32(b) << r->shift)) & 0xffff;
		*out = u8(r->window >> 8);
	} else {
		*out = b;
	}
	return 0;
}

// Finds and decodes the response to a command transfer of len bytes that has just filled the
// status buffer. A status error is returned only after the remaining response bytes have been
// consumed, so cmd->resp is filled in for a refused command too; a transport error returns at
// once.
int response_get(mmc_spi_host_state *host, mmc_cmd *cmd, u32 len)
{
	u8 *status = host->data->status;
	// Byte 0 is a leading 0xff, bytes 1 to 6 carried the command, and byte 7 is the gap before an
	// answer, so the search starts at byte 8.
	resp_reader r = {host, status + 8, status + len, 0, 0};
	while (r.cp < r.end && *r.cp == 0xff)
		r.cp++;
	if (r.cp == r.end) {
		/* Later than the transfer: a byte at a time. */
		bool found = false;
		for (int i = 0; i < 14 && !found; i++) {
			TRY(mmc_spi_read_raw(host, 1));
			found = status[0] != 0xff;
		}
		if (!found)
			return -ETIMEDOUT;
		r.cp = status;
		r.end = status + 1;
	}
	u8 first = *r.cp++;
	// A status byte has its top bit clear, so a set one means that the idle line's ones still fill
	// the start of this byte.
	if (first & 0x80) {
		/* A few bits late: the leading ones are the shift. */
		u8 second;
		TRY(next_raw(&r, &second));
		u32 rotator = u32(first) << 8 | second;
		// Three bits late, a status of 0x01 arrives as 0xe0 0x3f. Three shifts turn 0xe03f into
		// 0x01f8: the upper byte is the status, and the lower one keeps the first five bits of
		// what follows for next_byte. The first byte was not 0xff, so the loop ends after at most
		// seven shifts.
		while (rotator & 0x8000) {
			r.shift++;
			rotator = (rotator << 1) & 0xffff;
		}
		r.window = rotator;
		cmd->resp[0] = rotator >> 8;
	} else {
		cmd->resp[0] = first;
	}
	int err = r1_error(cmd->resp[0]);
	u8 b = 0;
	switch (spi_resp_type(cmd)) {
	case MMC_RSP_SPI_R1:
		break;
	case MMC_RSP_SPI_R2:
		TRY(next_byte(&r, &b));
		// The second status byte goes above the first, in bits 8 to 15; the returned error is
		// judged from the first alone.
		cmd->resp[0] |= u32(b) << 8;
		break;
	case MMC_RSP_SPI_R3: /* and R7 */
		cmd->resp[1] = 0;
		// The most significant byte comes first: 00 00 01 aa gives 0x1aa.
		for (int i = 0; i < 4; i++) {
			TRY(next_byte(&r, &b));
			cmd->resp[1] = cmd->resp[1] << 8 | b;
		}
		break;
	case MMC_RSP_SPI_R1B:
		// Zero bytes mean busy. A non-zero byte in what is left of the transfer shows that the
		// card has finished; if the buffer runs out first, the wait goes on with fresh reads.
		while (r.cp < r.end && *r.cp == 0)
			r.cp++;
		if (r.cp == r.end)
			(void)mmc_spi_wait_not_busy(
			    host, __msecs_to_jiffies(cmd->busy_timeout ? cmd->busy_timeout
								       : DEFAULT_BUSY_MS));
		break;
	default:
		return -EINVAL;
	}
	return err;
}

/* The transfer's time-out per block, in jiffies. */
unsigned long block_timeout(mmc_spi_host_state *host, const mmc_data_xfer *data)
{
	// The card's limit has a fixed part and a part in clocks. With 100000000 ns and 1000 clocks at
	// 400 kHz it is 100000 + 2500 us. The extra jiffy keeps a tiny limit from becoming zero.
	u32 clock = host->mmc->actual_clock ? host->mmc->actual_clock : host->spi->max_clock_hz;
	u64 us = data->timeout_ns / 1000;
	if (clock)
		us += u64(data->timeout_clks) * 1000000 / clock;
	return __usecs_to_jiffies(u32(us)) + 1;
}

// Sends one block with the batch that data_phase has built, then judges the card's data response
// and waits until the block is programmed. Returning before the busy time is over would let the
// next token run into it.
int write_block(mmc_spi_host_state *host, const u8 *buf, u32 len, unsigned long timeout)
{
	host->t_data.tx_buf = buf;
	host->t_data.rx_buf = nullptr;
	host->t_data.length = len;
	// The CRC field is sent in either case, because the card expects two bytes after the data;
	// without CRC checking they are all ones.
	if (host->mmc->use_spi_crc)
		host->data->crc_val = cpu_to_be16(crc_itu_t(0, buf, len));
	else
		host->data->crc_val = cpu_to_be16(0xffff);
	host->crc.tx_buf = &host->data->crc_val;
	host->crc.rx_buf = nullptr;
	TRY(spi_sync_bus_locked(host->spi, &host->m_data));
	u8 *st = host->data->status;
	u32 pattern = u32(st[0]) << 24 | u32(st[1]) << 16 | u32(st[2]) << 8 | st[3];
	// The data response is three undefined bits, then 0, three status bits and 1, and it may come
	// some bits late. Forcing the top three bits to one lets the loop strip them together with the
	// idle ones. 0xe5 followed by 0xff leaves 00101 at the top, which is 0x05, accepted; an answer
	// of nothing but ones shifts down to 0 and ends as -EPROTO.
	pattern |= 0xe0000000;
	while (pattern & 0x80000000)
		pattern <<= 1;
	switch (pattern >> 27) {
	case 0x05:
		break;
	case 0x0b:
		// data_phase passes this on as the data's error, and mmc_spi_request_run sends the request
		// again because of it.
		return -EILSEQ;
	case 0x0d:
		return -EIO;
	default:
		return -EPROTO;
	}
	// A busy card holds the line low and then lets it go high, so a set last bit means that it was
	// ready by the end of that byte.
	for (u32 i = 4; i < STATUS_BYTES; i++)
		if (st[i] & 1)
			return 0;
	int r = mmc_spi_wait_not_busy(host, timeout);
	// The wait returns the non-zero byte it saw, a positive number that must not reach the caller
	// as a result.
	return r < 0 ? r : 0;
}

// The start token is searched for outside the batch, since its delay is unknown; the batch then
// clocks in the data and CRC from the very next bit.
int read_block(mmc_spi_host_state *host, u8 *buf, u32 len, unsigned long timeout)
{
	TRY(mmc_spi_read_raw(host, 1));
	int token = host->data->status[0];
	if (token == 0xff || token == 0x00) {
		token = mmc_spi_skip_bytes(host, timeout, 1, 0xff);
		if (token < 0)
			return token;
	}
	// The token is seven or more ones and then a 0, and the data starts right after that 0. For
	// 0xfe there are seven ones and the shift is 0; for 110ddddd there are two, and the lower five
	// bits already belong to the data.
	unsigned ones = 0;
	while (ones < 8 && (token << ones) & 0x80)
		ones++;
	unsigned shift = 7 - ones;
	host->t_data.tx_buf = host->ones;
	host->t_data.rx_buf = buf;
	host->t_data.length = len;
	host->crc.tx_buf = host->ones;
	host->crc.rx_buf = &host->data->crc_val;
	TRY(spi_sync_bus_locked(host->spi, &host->m_data));
	u8 *crc = reinterpret_cast<u8 *>(&host->data->crc_val);
	if (shift) {
		/* The token's last bits start the data: carry them through. */
		u32 carry = u32(token) & ((1u << shift) - 1);
		// Each byte gets the bits carried from the one before at its top and hands its own low
		// bits on. With a shift of 5, the token's ddddd becomes the upper five bits of the first
		// byte. The calls must therefore follow wire order, data first and then the two CRC bytes.
		auto realign = [&](u8 *p) {
			u8 b = *p;
			*p = u8(carry << (8 - shift) | b >> shift);
			carry = b & ((1u << shift) - 1);
		};
		for (u32 i = 0; i < len; i++)
			realign(&buf[i]);
		realign(&crc[0]);
		realign(&crc[1]);
	}
	// This must come after the realignment, as both the data and the received CRC are out of place
	// until then.
	if (host->mmc->use_spi_crc && crc_itu_t(0, buf, len) != be16_to_cpu(host->data->crc_val))
		return -EILSEQ;
	return 0;
}

/* The data phase of a request; the first error ends it and becomes the data's. */
void data_phase(mmc_spi_host_state *host, mmc_cmd *cmd, mmc_data_xfer *data)
{
	bool write = data->flags & MMC_DATA_WRITE;
	bool multiple = data->blocks > 1;
	spi_batch_init(&host->m_data);
	if (write) {
		host->data->data_token = multiple ? TOKEN_MULTI_WRITE : TOKEN_SINGLE;
		host->token = {};
		host->token.tx_buf = &host->data->data_token;
		host->token.length = 1;
		spi_batch_add(&host->m_data, &host->token);
	}
	host->t_data = {};
	spi_batch_add(&host->m_data, &host->t_data);
	host->crc = {};
	host->crc.length = 2;
	spi_batch_add(&host->m_data, &host->crc);
	if (write) {
		host->early_status = {};
		host->early_status.tx_buf = host->ones;
		host->early_status.rx_buf = host->data->status;
		host->early_status.length = STATUS_BYTES;
		// On the last transfer of a batch this flag keeps chip select asserted afterwards. Reads
		// have no early status, so their CRC transfer carries it.
		host->early_status.flags = SPI_XFER_CS_CHANGE;
		spi_batch_add(&host->m_data, &host->early_status);
	} else {
		host->crc.flags = SPI_XFER_CS_CHANGE;
	}
	unsigned long timeout = block_timeout(host, data);
	int err = 0;
	scatterlist *sg = data->sg;
	// Each entry is cut into blocks on its own: 1536 bytes with a block size of 512 give three. A
	// block does not continue into the next entry, and a remainder shorter than blksz goes as a
	// short block. bytes_xfered counts just the blocks that succeeded.
	for (u32 i = 0; i < data->sg_len && sg && !err; i++, sg = sg_next_entry(sg)) {
		u8 *mem = static_cast<u8 *>(page_address(sg_page(sg))) + sg->offset;
		for (u32 off = 0; off < sg->length && !err;) {
			u32 len = sg->length - off < data->blksz ? sg->length - off : data->blksz;
			err = write ? write_block(host, mem + off, len, timeout)
				    : read_block(host, mem + off, len, timeout);
			if (err)
				break;
			data->bytes_xfered += len;
			off += len;
			if (!multiple)
				break;
		}
		if (!multiple)
			break;
	}
	if (err)
		data->error = err;
	// This runs after a failed block too, because the card is still in its multiple-block write;
	// an error found here does not replace an earlier one.
	if (write && multiple) {
		/* The stop token, and the busy time it starts. */
		u8 *st = host->data->status;
		memset(st, 0xff, STATUS_BYTES);
		st[0] = TOKEN_STOP_TRAN;
		host->status.tx_buf = st;
		host->status.rx_buf = st;
		host->status.length = STATUS_BYTES;
		int r = spi_sync_bus_locked(host->spi, &host->readback);
		// The readback batch is shared with mmc_spi_read_raw, which counts on sending ones;
		// without this line later reads would send back whatever the status buffer holds.
		host->status.tx_buf = host->ones;
		if (r && !data->error)
			data->error = r;
		bool idle = false;
		// Bytes 0 and 1 pass before the busy signal can be relied on, so the check starts at byte
		// 2.
		for (u32 i = 2; i < STATUS_BYTES; i++)
			idle |= st[i] != 0;
		if (!r && !idle) {
			r = mmc_spi_wait_not_busy(host, timeout);
			if (r < 0 && !data->error)
				data->error = r;
		}
	}
	(void)cmd;
}

} // namespace

extern "C" {

// The bytes land at the start of the status buffer and replace what was there, so callers must be
// done with earlier contents. The bus must already be locked by the caller, here and in the
// helpers built on this.
int mmc_spi_read_raw(mmc_spi_host_state *host, unsigned len)
{
	if (len > STATUS_BYTES)
		len = STATUS_BYTES;
	host->status.length = len;
	return spi_sync_bus_locked(host->spi, &host->readback);
}

// Returns the first byte that differs, as a value from 0 to 255, or a negative error. The clock is
// checked after each read, so even a time-out of 0 reads once.
int mmc_spi_skip_bytes(mmc_spi_host_state *host, unsigned long timeout, unsigned n, u8 byte)
{
	unsigned long start = jiffies;
	for (;;) {
		TRY(mmc_spi_read_raw(host, n));
		for (unsigned i = 0; i < n && i < STATUS_BYTES; i++)
			if (host->data->status[i] != byte)
				return host->data->status[i];
		if (time_after_eq(jiffies, start + timeout))
			return -ETIMEDOUT;
	}
}

int mmc_spi_wait_not_busy(mmc_spi_host_state *host, unsigned long timeout)
{
	return mmc_spi_skip_bytes(host, timeout, STATUS_BYTES, 0x00);
}

// Sends the command and decodes its answer. cs_on leaves the card selected for a data phase, but a
// failure releases it regardless, so the caller has nothing to undo.
int mmc_spi_cmd_exchange(mmc_spi_host_state *host, mmc_req *mrq, mmc_cmd *cmd, bool cs_on)
{
	u8 *cp = host->data->status;
	memset(cp, 0xff, STATUS_BYTES);
	// The frame is the start bits 01 with the opcode, the argument with its high byte first, and a
	// CRC7 closed by a 1 bit. CMD0 with argument 0 becomes 40 00 00 00 00 95.
	cp[1] = u8(0x40 | (cmd->opcode & 0x3f));
	cp[2] = u8(cmd->arg >> 24);
	cp[3] = u8(cmd->arg >> 16);
	cp[4] = u8(cmd->arg >> 8);
	cp[5] = u8(cmd->arg);
	cp[6] = u8(crc7_be(0, cp + 1, 5) | 1);
	u32 len;
	// A read's transfer ends with byte 8, the first that can hold the answer. The data may follow
	// at once, and read_block looks for the token in fresh bytes, so a longer transfer could
	// swallow it.
	if (cmd->data && (cmd->data->flags & MMC_DATA_READ))
		len = 9;
	else
		switch (spi_resp_type(cmd)) {
		// The plain 17 bytes leave nine places for the status byte, 8 to 16. R2 adds one byte, R3
		// adds four, and R1B takes the whole buffer to catch a short busy time.
		case MMC_RSP_SPI_R2:
			len = 18;
			break;
		case MMC_RSP_SPI_R3:
			len = 21;
			break;
		case MMC_RSP_SPI_R1B:
			len = STATUS_BYTES;
			break;
		default:
			len = 17;
			break;
		}
	host->t = {};
	// Sending and receiving share one buffer, so the answer overwrites the command as it goes out.
	host->t.tx_buf = cp;
	host->t.rx_buf = cp;
	host->t.length = len;
	host->t.flags = SPI_XFER_CS_CHANGE;
	spi_batch_init(&host->m);
	spi_batch_add(&host->m, &host->t);
	int err = spi_sync_bus_locked(host->spi, &host->m);
	if (!err)
		err = response_get(host, cmd, len);
	(void)mrq;
	cmd->error = err;
	if (err || !cs_on)
		release_chip_select(host);
	return err;
}

// Each turn of the loop is a full attempt, from the command on. A CRC error in the data repeats it
// up to five times, six attempts in all; other errors, and a CRC error on the last attempt, stay
// in data->error. Completion is reported after the bus is unlocked.
void mmc_spi_request_run(mmc_host *mmc, mmc_req *mrq)
{
	mmc_spi_host_state *host = state_of(mmc);
	spi_bus_controller *ctlr = host->spi->controller;
	(void)spi_bus_lock_exclusive(ctlr);
	u32 crc_retry = CRC_RETRIES;
	for (;;) {
		mmc_data_xfer *data = mrq->data;
		if (mmc_spi_cmd_exchange(host, mrq, mrq->cmd, data != nullptr) || !data)
			break;
		data_phase(host, mrq->cmd, data);
		if (data->error == -EILSEQ && crc_retry) {
			// The card may still be sending or expecting blocks, so it is stopped before the
			// command is repeated; this also releases chip select.
			mmc_cmd stop = {};
			stop.opcode = 12;
			stop.flags = MMC_RSP_SPI_R1B | MMC_RSP_R1B | MMC_CMD_AC;
			(void)mmc_spi_cmd_exchange(host, mrq, &stop, false);
			crc_retry--;
			// data_phase leaves the error alone on success and adds to the byte count, so both
			// must start from zero again.
			data->error = 0;
			data->bytes_xfered = 0;
			continue;
		}
		if (mrq->stop)
			(void)mmc_spi_cmd_exchange(host, mrq, mrq->stop, false);
		else
			release_chip_select(host);
		break;
	}
	(void)spi_bus_unlock_exclusive(ctlr);
	mmc_req_done(mmc, mrq);
}

// The power steps run just when the mode changes, while the clock is compared on each call. A
// clock of 0 leaves the device's speed as it was.
void mmc_spi_bus_settings_apply(mmc_host *mmc, mmc_bus_settings *ios)
{
	mmc_spi_host_state *host = state_of(mmc);
	spi_device *spi = host->spi;
	if (ios->power_mode != host->power_mode) {
		bool can_power = host->pdata && host->pdata->setpower;
		if (can_power &&
		    (ios->power_mode == MMC_POWER_OFF || ios->power_mode == MMC_POWER_UP)) {
			host->pdata->setpower(&spi->dev, ios->vdd);
			if (ios->power_mode == MMC_POWER_UP)
				msleep(host->powerup_msecs);
		}
		if (ios->power_mode == MMC_POWER_ON) {
			/* At least 74 clocks with chip select high, then the card is ready. */
			(void)spi_bus_lock_exclusive(spi->controller);
			(void)mmc_spi_wait_not_busy(host, __msecs_to_jiffies(DEFAULT_BUSY_MS));
			(void)mmc_spi_read_raw(host, 10);
			// With the polarity flipped, selecting the device drives the line high, so the 18
			// bytes give the card 144 clocks while it is not selected. The second flip must
			// follow, or later commands would miss the card.
			spi->mode ^= SPI_MODE_CS_HIGH;
			if (spi_device_setup(spi)) {
				dev_warn(&spi->dev, "can't change chip-select polarity\n");
				spi->mode ^= SPI_MODE_CS_HIGH;
			} else {
				(void)mmc_spi_read_raw(host, 18);
				spi->mode ^= SPI_MODE_CS_HIGH;
				if (spi_device_setup(spi))
					dev_err(&spi->dev, "can't restore chip-select polarity\n");
			}
			(void)spi_bus_unlock_exclusive(spi->controller);
		}
		if (can_power && ios->power_mode == MMC_POWER_OFF) {
			u32 mode = spi->mode;
			// Mode 0 makes the clock idle low, and the zero byte brings the data line low as well,
			// so neither line is left high while the card is without power.
			spi->mode &= ~(SPI_MODE_CPOL | SPI_MODE_CPHA);
			int err = spi_device_setup(spi);
			u8 zero = 0;
			(void)spi_exchange(spi, &zero, nullptr, 1);
			msleep(10);
			if (!err) {
				spi->mode = mode | SPI_MODE_CPOL | SPI_MODE_CPHA;
				(void)spi_device_setup(spi);
			}
		}
		host->power_mode = ios->power_mode;
	}
	if (ios->clock && ios->clock != spi->max_clock_hz) {
		spi->max_clock_hz = ios->clock;
		(void)spi_device_setup(spi);
	}
}

irqreturn_t mmc_spi_slot_detect_irq(int, void *cookie)
{
	auto *mmc = static_cast<mmc_host *>(cookie);
	mmc_spi_host_state *host = state_of(mmc);
	u16 delay = host->pdata ? host->pdata->detect_delay : 0;
	// Contacts bounce on insertion, so the delay is at least 100 ms: 0 gives 100 and 250 stays
	// 250.
	mmc_card_change_schedule(mmc, __msecs_to_jiffies(delay > 100 ? delay : 100), true);
	return IRQ_HANDLED;
}

namespace
{

int of_slot_init(device *dev, irq_handler_t detect, void *mmc)
{
	// The stored pointer is that of the pdata member; this cast holds as long as pdata is at the
	// start of its record.
	auto *od = static_cast<mmc_spi_of_slot_data *>(dev->platform_data);
	// There is no primary handler, so detect runs in a thread, and IRQF_ONESHOT keeps the line
	// masked until it returns.
	return request_threaded_irq(unsigned(od->detect_irq), nullptr, detect, IRQF_ONESHOT,
				    dev_name(dev), mmc);
}

void of_slot_exit(device *dev, void *mmc)
{
	auto *od = static_cast<mmc_spi_of_slot_data *>(dev->platform_data);
	(void)free_irq(unsigned(od->detect_irq), mmc);
}

} // namespace

// Data already present is returned as it is, and a device without a node gets null, which callers
// must accept. Otherwise the record is built from the node and stored in platform_data, so a
// second call finds it. The device's driver data must be set first, as the voltage ranges are read
// for that host.
mmc_spi_slot_data *mmc_spi_slot_data_get(spi_device *spi)
{
	device *dev = &spi->dev;
	if (dev->platform_data || !dev->of_node)
		return static_cast<mmc_spi_slot_data *>(dev->platform_data);
	auto *od =
	    static_cast<mmc_spi_of_slot_data *>(kzalloc(sizeof(mmc_spi_of_slot_data), GFP_KERNEL));
	if (!od)
		return nullptr;
	mmc_host *mmc = static_cast<mmc_host *>(dev_get_drvdata(dev));
	if (mmc && mmc_of_voltage_ranges(mmc, &od->pdata.ocr_mask) < 0) {
		kfree(od);
		return nullptr;
	}
	od->detect_irq = spi->irq;
	if (spi->irq <= 0) {
		od->pdata.caps |= MMC_CAP_NEEDS_POLL;
	} else {
		od->pdata.init = of_slot_init;
		od->pdata.exit = of_slot_exit;
	}
	if (of_property_read_bool(dev->of_node, "cap-sd-highspeed"))
		od->pdata.caps |= MMC_CAP_SD_HIGHSPEED;
	if (of_property_read_bool(dev->of_node, "cap-mmc-highspeed"))
		od->pdata.caps |= MMC_CAP_MMC_HIGHSPEED;
	dev->platform_data = &od->pdata;
	return &od->pdata;
}

void mmc_spi_slot_data_release(spi_device *spi)
{
	device *dev = &spi->dev;
	if (!dev->of_node || !dev->platform_data)
		return;
	kfree(static_cast<mmc_spi_of_slot_data *>(dev->platform_data));
	// Without this, the next mmc_spi_slot_data_get would return the freed record.
	dev->platform_data = nullptr;
}

} // extern "C"

namespace
{

constexpr mmc_host_operations mmc_spi_ops = {
    .post_req = nullptr,
    .pre_req = nullptr,
    .request = mmc_spi_request_run,
    .reserved3 = nullptr,
    .set_ios = mmc_spi_bus_settings_apply,
    .get_ro = mmc_slot_ro_read,
    .get_cd = mmc_slot_cd_read,
    .enable_sdio_irq = nullptr,
    .ack_sdio_irq = nullptr,
    .init_card = nullptr,
    .start_signal_voltage_switch = nullptr,
    .card_busy = nullptr,
    .execute_tuning = nullptr,
    .prepare_hs400_tuning = nullptr,
    .execute_hs400_tuning = nullptr,
    .prepare_sd_hs_tuning = nullptr,
    .execute_sd_hs_tuning = nullptr,
    .hs400_prepare_ddr = nullptr,
    .hs400_downgrade = nullptr,
    .hs400_complete = nullptr,
    .hs400_enhanced_strobe = nullptr,
    .select_drive_strength = nullptr,
    .card_hw_reset = nullptr,
    .card_event = nullptr,
    .multi_io_quirk = nullptr,
    .init_sd_express = nullptr,
    .uhs2_control = nullptr,
};

} // namespace

extern "C" {

mmc_host *mmc_spi_host_make(spi_device *spi)
{
	// Commands receive while they send, which a half-duplex controller can't do.
	if (spi->controller->flags & SPI_CTLR_HALF_DUPLEX)
		return error_ptr<mmc_host>(-EINVAL);
	// Mode 3 is kept if both bits are set; any other combination, such as CPOL alone, becomes mode
	// 0.
	if ((spi->mode & (SPI_MODE_CPOL | SPI_MODE_CPHA)) != (SPI_MODE_CPOL | SPI_MODE_CPHA))
		spi->mode &= ~(SPI_MODE_CPOL | SPI_MODE_CPHA);
	spi->word_bits = 8;
	int err = spi_device_setup(spi);
	if (err)
		return error_ptr<mmc_host>(err);
	auto *ones = static_cast<u8 *>(kmalloc(ONES_BYTES, GFP_KERNEL));
	if (!ones)
		return error_ptr<mmc_host>(-ENOMEM);
	memset(ones, 0xff, ONES_BYTES);
	mmc_host *mmc = mmc_host_create(sizeof(mmc_spi_host_state), &spi->dev);
	if (!mmc) {
		kfree(ones);
		return error_ptr<mmc_host>(-ENOMEM);
	}
	mmc->ops = &mmc_spi_ops;
	mmc->max_blk_size = 512;
	mmc->max_segs = 128;
	// This is 128 blocks of 512 bytes, in step with the block count below.
	mmc->max_req_size = 65536;
	mmc->max_blk_count = 128;
	mmc->caps = MMC_CAP_SPI;
	u32 min_hz = spi->controller->min_clock_hz;
	mmc->f_min = min_hz > MIN_CLOCK_HZ ? min_hz : MIN_CLOCK_HZ;
	if (min_hz > MIN_CLOCK_HZ)
		dev_warn(&spi->dev, "Controller unable to reduce bus clock to 400 KHz\n");
	mmc->f_max = spi->max_clock_hz;
	mmc_spi_host_state *host = state_of(mmc);
	*host = {};
	host->mmc = mmc;
	host->spi = spi;
	host->ones = ones;
	// This must precede mmc_spi_slot_data_get, which looks the host up here.
	dev_set_drvdata(&spi->dev, mmc);
	host->pdata = mmc_spi_slot_data_get(spi);
	if (host->pdata)
		mmc->ocr_avail = host->pdata->ocr_mask;
	if (!mmc->ocr_avail) {
		dev_warn(&spi->dev, "ASSUMING 3.2-3.4 V slot power\n");
		mmc->ocr_avail = DEFAULT_OCR;
	}
	if (host->pdata && host->pdata->setpower) {
		host->powerup_msecs = host->pdata->powerup_msecs;
		if (!host->powerup_msecs || host->powerup_msecs > 250)
			host->powerup_msecs = 250;
	}
	host->data = static_cast<mmc_spi_scratch *>(kzalloc(sizeof(mmc_spi_scratch), GFP_KERNEL));
	if (!host->data) {
		mmc_spi_slot_data_release(spi);
		dev_set_drvdata(&spi->dev, nullptr);
		mmc_host_destroy(mmc);
		kfree(ones);
		return error_ptr<mmc_host>(-ENOMEM);
	}
	host->status = {};
	// The batch is set up once for all status reads; each of them changes just the length.
	host->status.tx_buf = host->ones;
	host->status.rx_buf = host->data->status;
	host->status.flags = SPI_XFER_CS_CHANGE;
	spi_batch_init(&host->readback);
	spi_batch_add(&host->readback, &host->status);
	return mmc;
}

void mmc_spi_host_unmake(mmc_host *mmc)
{
	mmc_spi_host_state *host = state_of(mmc);
	// Taken out before mmc_host_destroy, which must come last because it frees the state as well.
	spi_device *spi = host->spi;
	kfree(host->data);
	kfree(host->ones);
	mmc_spi_slot_data_release(spi);
	dev_set_drvdata(&spi->dev, nullptr);
	mmc_host_destroy(mmc);
}

int mmc_spi_bind(spi_device *spi)
{
	mmc_host *mmc = mmc_spi_host_make(spi);
	if (is_error_ptr(mmc))
		return int(ptr_error(mmc));
	mmc_spi_host_state *host = state_of(mmc);
	int err = 0;
	if (host->pdata && host->pdata->init) {
		err = host->pdata->init(&spi->dev, mmc_spi_slot_detect_irq, mmc);
		if (err)
			goto unmake;
	}
	// The slot's capabilities are merged before registration, so the host is registered with them
	// in place.
	if (host->pdata) {
		mmc->caps |= host->pdata->caps;
		mmc->caps2 |= host->pdata->caps2;
	}
	err = mmc_host_register(mmc);
	if (err)
		goto slot_exit;
	err = mmc_slot_gpio_alloc(mmc);
	if (!err) {
		err = mmc_slot_cd_gpio_request(mmc, nullptr, 0, false, 1000);
		// A line that isn't available yet undoes the whole bind so that it can be tried again
		// later; other errors just mean there is no such line. With a working one, polling is
		// switched off.
		if (err == -EPROBE_DEFER)
			goto unregister;
		if (!err) {
			mmc->caps &= ~MMC_CAP_NEEDS_POLL;
			mmc_slot_cd_irq_request(mmc);
		}
	}
	mmc_card_change_schedule(mmc, 0, false);
	err = mmc_slot_ro_gpio_request(mmc, nullptr, 1, 0);
	if (err == -EPROBE_DEFER)
		goto unregister;
	dev_info(&spi->dev, "SD/MMC host %s%s%s%s\n", dev_name(&mmc->class_dev),
		 mmc_slot_has_ro_gpio(mmc) ? "" : ", no WP",
		 host->pdata && host->pdata->setpower ? "" : ", no poweroff",
		 (mmc->caps & MMC_CAP_NEEDS_POLL) ? ", cd polling" : "");
	return 0;
// The labels undo the steps in reverse and fall through, so each failure enters at the last step
// that succeeded.
unregister:
	mmc_host_unregister(mmc);
slot_exit:
	if (host->pdata && host->pdata->exit)
		host->pdata->exit(&spi->dev, mmc);
unmake:
	mmc_spi_host_unmake(mmc);
	return err;
}

void mmc_spi_unbind(spi_device *spi)
{
	auto *mmc = static_cast<mmc_host *>(dev_get_drvdata(&spi->dev));
	if (!mmc)
		return;
	mmc_spi_host_state *host = state_of(mmc);
	// The detect interrupt goes first, so it can't schedule a card check on a host that is being
	// unregistered.
	if (host->pdata && host->pdata->exit)
		host->pdata->exit(&spi->dev, mmc);
	mmc_host_unregister(mmc);
	// mmc_spi_bus_settings_apply has changed the device's speed; f_max still holds the original,
	// and it must be read before the host is freed.
	spi->max_clock_hz = mmc->f_max;
	mmc_spi_host_unmake(mmc);
}

} // extern "C"

namespace
{

// The empty entry ends each table.
const spi_device_id mmc_spi_ids[] = {{"mmc-spi-slot", 0}, {}};
const of_match_entry mmc_spi_of_ids[] = {{"", "", "mmc-spi-slot", nullptr}, {}};

constinit spi_device_driver mmc_spi_driver = {
    .id_table = mmc_spi_ids,
    .probe = mmc_spi_bind,
    .remove = mmc_spi_unbind,
    .shutdown = nullptr,
    .drv = {.name = "mmc_spi", .of_match_table = mmc_spi_of_ids},
};

} // namespace

extern "C" int mmc_spi_init(void)
{
	return __spi_register_driver(nullptr, &mmc_spi_driver);
}
device_initcall(mmc_spi_init);
