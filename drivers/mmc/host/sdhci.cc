/*
 * The SD host controller core: set-up from the capabilities (DMA choice,
 * clocks, voltages, limits, the bounce buffer), the bus settings (clock
 * divider, power, width, high speed), card detect and write protect, and
 * the command and data engine with its interrupt handler. A request runs
 * as a chain driven by the interrupts: the set-block-count command, the
 * command, its data phase (SDMA or ADMA2 through the bounce buffer, ADMA2
 * over the request's own segments, or PIO through the data port) and the
 * stop command; the request completes back to the
 * card layer's engine from the handler.
 */
#include <asm/io.h>
#include <asm/ppc_time.h>
#include <asm/uncached_copy.h>
#include <norva/bug.h>
#include <norva/byteorder.h>
#include <norva/dma-mapping.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/interrupt.h>
#include <norva/irq.h>
#include <norva/mm.h>
#include <norva/printk.h>
#include <norva/scatterlist.h>
#include <norva/sched.h>
#include <norva/sdhci.h>
#include <norva/sdio_func.h>
#include <norva/string.h>
#include <norva/time64.h>
#include <norva/timer.h>

namespace
{

constexpr u16 TM_DMA = 0x01, TM_BLK_CNT_EN = 0x02, TM_AUTO_CMD12 = 0x04, TM_AUTO_CMD23 = 0x08,
	      TM_READ = 0x10, TM_MULTI = 0x20;
constexpr u16 CMD_RESP_NONE = 0, CMD_RESP_LONG = 1, CMD_RESP_SHORT = 2, CMD_RESP_SHORT_BUSY = 3,
	      CMD_CRC = 0x08, CMD_INDEX = 0x10, CMD_DATA = 0x20;
constexpr u8 CTRL_4BITBUS = 0x02, CTRL_HISPD = 0x04, CTRL_DMA_MASK = 0x18, CTRL_8BITBUS = 0x20;
constexpr u8 POWER_ON = 0x01, POWER_330 = 0x0e, POWER_300 = 0x0c, POWER_180 = 0x0a;
constexpr u16 CLOCK_INT_EN = 0x1, CLOCK_INT_STABLE = 0x2, CLOCK_CARD_EN = 0x4;
constexpr u32 SPEC_300 = 2;
constexpr u32 DEFAULT_IRQS = 0xff0003;
constexpr u32 PIO_IRQS = SDHCI_INT_DATA_AVAIL | SDHCI_INT_SPACE_AVAIL;
constexpr u32 DMA_IRQS = SDHCI_INT_DMA_END | SDHCI_INT_ADMA_ERROR;
constexpr u32 MAX_HANDLER_ROUNDS = 16;
constexpr u32 UNEXPECTED_IRQS = 0xf8006e00; /* bits no part of the engine asks for */
constexpr u32 BLOCK_BYTES_MAX = 512;
constexpr u8 CTRL_ADMA32 = 0x10;
constexpr u16 CTRL2_EXEC_TUNING = 0x40, CTRL2_TUNED_CLK = 0x80;
constexpr u32 QUIRK2_TUNING_SETS_SAMPLING_CLOCK = 1u << 12;
constexpr u32 QUIRK_NO_LED = 1u << 19;
constexpr u16 AUTO_CMD_TIMEOUT = 0x2;
constexpr u8 CTRL_LED = 0x01;
constexpr u32 TUNING_WAIT_MS = 50;

bool is_tuning(u32 opcode)
{
	return opcode == 19 || opcode == 21;
}

u32 command_index(sdhci_host_state *host)
{
	return (sdhci_readw(host, SDHCI_COMMAND) >> 8) & 0x3f;
}

/* One 32-bit ADMA2 descriptor as the controller fetches it. */
struct adma2_desc {
	le16 attr;
	le16 len; /* 0: 65536 */
	le32 addr;
};
static_assert(sizeof(adma2_desc) == 8);
static_assert(offsetof(adma2_desc, len) == 2 && offsetof(adma2_desc, addr) == 4);

constexpr u16 ADMA2_END = 0x02, ADMA2_TRAN_VALID = 0x21, ADMA2_NOP_END_VALID = 0x03;
constexpr u32 ADMA_SEGS = 128, ADMA_TABLE_ENTRIES = ADMA_SEGS * 2 + 1, ADMA_SLOT_BYTES = 4;
constexpr u32 ADMA_SPLIT_BYTES = 32768;

sdhci_host_state *state_of(mmc_host *mmc)
{
	return static_cast<sdhci_host_state *>(mmc_host_private(mmc));
}

/* Polls until (register & mask) == want, every 10 us for at most limit_us. */
bool poll_reg16(sdhci_host_state *host, unsigned reg, u16 mask, u16 want, u32 limit_us)
{
	for (u32 waited = 0;; waited += 10) {
		if ((sdhci_readw(host, reg) & mask) == want)
			return true;
		if (waited >= limit_us)
			return false;
		udelay(10);
	}
}

void write_irq_masks(sdhci_host_state *host)
{
	sdhci_writel(host, host->ier, SDHCI_INT_ENABLE);
	sdhci_writel(host, host->ier, SDHCI_SIGNAL_ENABLE);
}

/* Card insertion or removal, whichever can happen next, joins the mask. */
void card_detection(sdhci_host_state *host, bool on)
{
	if (host->mmc->caps & MMC_CAP_NONREMOVABLE)
		return;
	host->ier &= ~(SDHCI_INT_CARD_INSERT | SDHCI_INT_CARD_REMOVE);
	if (on)
		host->ier |= (sdhci_readl(host, SDHCI_PRESENT_STATE) & SDHCI_CARD_PRESENT)
				 ? SDHCI_INT_CARD_REMOVE
				 : SDHCI_INT_CARD_INSERT;
	write_irq_masks(host);
}

void reset(sdhci_host_state *host, u8 mask)
{
	host->ops->reset(host, mask);
}

void init_host(sdhci_host_state *host)
{
	reset(host, SDHCI_RESET_ALL);
	unsigned long flags;
	spin_lock_irqsave(&host->lock, flags);
	host->ier = DEFAULT_IRQS | (host->mmc->caps & MMC_CAP_SDIO_IRQ ? 0 : 0);
	write_irq_masks(host);
	spin_unlock_irqrestore(&host->lock, flags);
	host->clock = 0;
	host->pwr = 0;
}

void set_transfer_irqs(sdhci_host_state *host)
{
	if (host->flags & SDHCI_REQ_USE_DMA)
		host->ier = (host->ier & ~PIO_IRQS) | DMA_IRQS;
	else
		host->ier = (host->ier & ~DMA_IRQS) | PIO_IRQS;
	if (host->flags & (SDHCI_AUTO_CMD12 | SDHCI_AUTO_CMD23))
		host->ier |= SDHCI_INT_AUTO_CMD_ERR;
	else
		host->ier &= ~SDHCI_INT_AUTO_CMD_ERR;
	write_irq_masks(host);
}

/*
 * Copies between the request's pages and the bounce buffer. The buffer is
 * coherent (uncached) memory, where the block-zeroing that memcpy uses for
 * whole cache lines takes an alignment exception: it is reached by whole
 * lines and words (bytes at unaligned ends) only.
 */
void bounce_copy(sdhci_host_state *host, mmc_data_xfer *data, u32 total, bool to_bounce)
{
	volatile u8 *bounce = host->bounce_buffer;
	scatterlist *sg = data->sg;
	u32 done = 0;
	for (u32 i = 0; i < data->sg_len && sg && done < total; i++, sg = sg_next_entry(sg)) {
		u8 *mem = static_cast<u8 *>(page_address(sg_page(sg))) + sg->offset;
		u32 len = sg->length < total - done ? sg->length : total - done;
		volatile u8 *b = bounce + done;
		u32 n = 0;
		if (!((uintptr_t(mem) | uintptr_t(b)) & 3)) {
			auto *bw = reinterpret_cast<volatile u32 *>(b);
			auto *mw = reinterpret_cast<u32 *>(mem);
			/* Whole lines, then the rest a word at a time. */
			u32 lines = len & ~31u;
			if (to_bounce)
				copy_lines_uncached(bw, mw, lines);
			else
				copy_lines_uncached(mw, bw, lines);
			n = lines;
			bw += lines / 4;
			mw += lines / 4;
			for (; n + 4 <= len; n += 4, bw++, mw++) {
				if (to_bounce)
					*bw = *mw;
				else
					*mw = *bw;
			}
		}
		for (; n < len; n++) {
			if (to_bounce)
				b[n] = mem[n];
			else
				mem[n] = b[n];
		}
		done += len;
	}
}

/* The default descriptor writer: little-endian fields, the cursor moves on. */
void sdhci_adma_desc_write_default(sdhci_host_state *host, void **cursor, dma_addr_t addr, int len,
				   unsigned attr)
{
	auto *desc = static_cast<adma2_desc *>(*cursor);
	desc->attr = cpu_to_le16(u16(attr));
	desc->len = cpu_to_le16(u16(len));
	desc->addr = cpu_to_le32(u32(addr));
	*cursor = static_cast<u8 *>(*cursor) + host->desc_sz;
}

void adma_desc_write(sdhci_host_state *host, void **cursor, dma_addr_t addr, u32 len, unsigned attr)
{
	if (host->ops->adma_write_desc)
		host->ops->adma_write_desc(host, cursor, addr, int(len), attr);
	else
		sdhci_adma_desc_write_default(host, cursor, addr, int(len), attr);
}

/* Where the table build stands: the next descriptor and the next alignment slot. */
struct adma_cursor {
	void *desc;
	volatile u8 *slot;
	dma_addr_t slot_addr;
	u32 written;
};

void adma_emit(sdhci_host_state *host, adma_cursor *c, dma_addr_t addr, u32 len, const u8 *mem,
	       bool write)
{
	u32 head = (ADMA_SLOT_BYTES - addr % ADMA_SLOT_BYTES) % ADMA_SLOT_BYTES;
	/* A segment shorter than its way to the next word is all head. */
	if (head > len)
		head = len;
	if (head) {
		if (write)
			for (u32 i = 0; i < head; i++)
				c->slot[i] = mem[i];
		adma_desc_write(host, &c->desc, c->slot_addr, head, ADMA2_TRAN_VALID);
		c->written++;
		c->slot += ADMA_SLOT_BYTES;
		c->slot_addr += ADMA_SLOT_BYTES;
		addr += head;
		len -= head;
	}
	while (len > host->max_adma) {
		adma_desc_write(host, &c->desc, addr, ADMA_SPLIT_BYTES, ADMA2_TRAN_VALID);
		c->written++;
		addr += ADMA_SPLIT_BYTES;
		len -= ADMA_SPLIT_BYTES;
	}
	if (len) {
		adma_desc_write(host, &c->desc, addr, len, ADMA2_TRAN_VALID);
		c->written++;
	}
	WARN_ON_ONCE(static_cast<u8 *>(c->desc) - host->adma_table >=
		     ptrdiff_t(host->adma_table_sz));
}

u8 *segment_memory(scatterlist *sg)
{
	return static_cast<u8 *>(page_address(sg_page(sg))) + sg->offset;
}

/* The ADMA buffer, from the device's coherent memory; false: none (ADMA stays off). */
bool adma_alloc(sdhci_host_state *host)
{
	const char *name = mmc_hostname(host->mmc);
	host->desc_sz = sizeof(adma2_desc);
	host->adma_table_cnt = ADMA_TABLE_ENTRIES;
	host->adma_table_sz = host->adma_table_cnt * host->desc_sz;
	host->align_buffer_sz = ADMA_SEGS * ADMA_SLOT_BYTES;
	dma_addr_t bus = 0;
	void *buf = dma_alloc_attrs(host->mmc->parent, host->align_buffer_sz + host->adma_table_sz,
				    &bus, GFP_KERNEL, 0);
	if (!buf) {
		pr_warn("%s: Unable to allocate ADMA buffers - falling back to standard DMA\n",
			name);
		return false;
	}
	host->align_buffer = static_cast<u8 *>(buf);
	host->align_addr = bus;
	host->adma_table = host->align_buffer + host->align_buffer_sz;
	host->adma_addr = bus + host->align_buffer_sz;
	if (host->adma_addr % 8) {
		pr_warn("%s: unable to allocate aligned ADMA descriptor\n", name);
		dma_free_attrs(host->mmc->parent, host->align_buffer_sz + host->adma_table_sz, buf,
			       bus, 0);
		host->align_buffer = host->adma_table = nullptr;
		return false;
	}
	return true;
}

void adma_free(sdhci_host_state *host)
{
	if (!host->align_buffer)
		return;
	dma_free_attrs(host->mmc->parent, host->align_buffer_sz + host->adma_table_sz,
		       host->align_buffer, host->align_addr, 0);
	host->align_buffer = host->adma_table = nullptr;
}

/* The register dump and the table up to the descriptor that ends it. */
void adma_error_dump(sdhci_host_state *host)
{
	sdhci_dump_registers(host);
	const char *name = mmc_hostname(host->mmc);
	const u8 *d = host->adma_table;
	for (u32 i = 0; d && i < host->adma_table_cnt; i++, d += host->desc_sz) {
		const auto *desc = reinterpret_cast<const adma2_desc *>(d);
		u16 attr = le16_to_cpu(desc->attr);
		pr_err("%s: sdhci: %08llx: DMA 0x%08x, LEN 0x%04x, Attr=0x%02x\n", name,
		       (unsigned long long)(host->adma_addr + i * host->desc_sz),
		       unsigned(le32_to_cpu(desc->addr)), unsigned(le16_to_cpu(desc->len)),
		       unsigned(attr));
		if (attr & ADMA2_END)
			break;
	}
}

dma_direction data_direction(const mmc_data_xfer *data)
{
	return (data->flags & MMC_DATA_WRITE) ? DMA_DIR_TO_DEVICE : DMA_DIR_FROM_DEVICE;
}

/* The request's own segments go back to the processor (reads: their heads too). */
void dma_release(sdhci_host_state *host, mmc_data_xfer *data, bool copy_heads)
{
	if (!host->sg_count)
		return;
	dma_unmap_sg_list(host->mmc->parent, data->sg, int(data->sg_len), data_direction(data), 0);
	if (copy_heads)
		sdhci_adma_table_post(host, data);
	host->sg_count = 0;
}

/* The time-out count: 2^(13+n) time-out clocks cover the data's time-out. */
void prepare_data(sdhci_host_state *host, mmc_cmd *cmd)
{
	mmc_data_xfer *data = cmd->data;
	host->data = data;
	host->data_done_early = false;
	data->bytes_xfered = 0;
	u32 total = data->blksz * data->blocks;
	sdhci_program_timeout(host, cmd);
	host->flags &= ~SDHCI_REQ_USE_DMA;
	host->sg_count = 0;
	bool adma = host->flags & SDHCI_USE_ADMA;
	bool dma = adma || (host->flags & SDHCI_USE_SDMA);
	if (dma && adma && (host->quirks & SDHCI_QUIRK_ADMA_ALIGN4)) {
		scatterlist *sg = data->sg;
		for (u32 i = 0; i < data->sg_len && sg; i++, sg = sg_next_entry(sg))
			if ((sg->offset | sg->length) & 3)
				dma = false;
	}
	if (dma && host->bounce_buffer) {
		/* The bounce buffer carries the whole transfer as one segment. */
		if (total <= host->bounce_buffer_size) {
			if (data->flags & MMC_DATA_WRITE)
				bounce_copy(host, data, total, true);
			host->flags |= SDHCI_REQ_USE_DMA;
		} else {
			pr_err(
			    "%s: asked for transfer of %u bytes exceeds bounce buffer %u bytes\n",
			    mmc_hostname(host->mmc), total, host->bounce_buffer_size);
			pr_warn("%s: cannot map the data for DMA (%d): by the data port\n",
				mmc_hostname(host->mmc), -EIO);
		}
	} else if (dma && adma) {
		int n = dma_map_sg_checked(host->mmc->parent, data->sg, int(data->sg_len),
					   data_direction(data), 0);
		if (n > 0) {
			host->sg_count = n;
			host->flags |= SDHCI_REQ_USE_DMA;
		} else {
			pr_warn("%s: cannot map the data for DMA (%d): by the data port\n",
				mmc_hostname(host->mmc), n);
		}
	}
	if (host->flags & SDHCI_REQ_USE_DMA) {
		u8 ctrl = u8(sdhci_readb(host, SDHCI_HOST_CONTROL) & ~CTRL_DMA_MASK);
		sdhci_writeb(host, adma ? u8(ctrl | CTRL_ADMA32) : ctrl, SDHCI_HOST_CONTROL);
		if (adma)
			sdhci_adma_table_build(host, data);
		else
			sdhci_writel(host, host->bounce_addr, SDHCI_SDMA_ADDRESS);
	} else {
		host->blocks = data->blocks;
		host->pio_done = 0;
	}
	set_transfer_irqs(host);
	sdhci_writew(host, u16(((host->sdma_boundary & 7) << 12) | (data->blksz & 0xfff)),
		     SDHCI_BLOCK_SIZE);
	sdhci_writew(host, u16(data->blocks), SDHCI_BLOCK_COUNT);
}

/* Starts a command; false when the lines never became free (cmd->error set). */
bool send_command(sdhci_host_state *host, mmc_cmd *cmd)
{
	/* No response type carries 136 bits and busy: sent as a plain 136-bit one. */
	if ((cmd->flags & MMC_RSP_136) && (cmd->flags & MMC_RSP_BUSY)) {
		WARN_ONCE(1, "Unsupported response type!\n");
		cmd->flags &= ~MMC_RSP_BUSY;
	}
	bool stop = host->mrq && cmd == host->mrq->stop;
	u32 mask = SDHCI_CMD_INHIBIT;
	if (!stop && (cmd->data || (cmd->flags & MMC_RSP_BUSY)))
		mask |= SDHCI_DATA_INHIBIT;
	for (u32 waited = 0; sdhci_readl(host, SDHCI_PRESENT_STATE) & mask; waited += 10) {
		if (waited >= 10000) {
			pr_err("%s: Controller never released inhibit bit(s).\n",
			       mmc_hostname(host->mmc));
			cmd->error = -EIO;
			return false;
		}
		udelay(10);
	}
	host->cmd = cmd;
	bool data_line = cmd->data || (cmd->flags & MMC_RSP_BUSY);
	if (data_line)
		host->data_cmd = cmd;
	host->data_timeout_ns = 0;
	if (!cmd->data && (cmd->flags & MMC_RSP_BUSY))
		sdhci_program_timeout(host, cmd);
	u16 mode = 0;
	if (cmd->data)
		prepare_data(host, cmd);
	/*
	 * Every command is guarded: by its software time-out when there is one,
	 * else 10 s, or its busy time-out and a second when longer.
	 */
	unsigned long timeout = 10 * HZ;
	if (!cmd->data && cmd->busy_timeout > 9000)
		timeout = __msecs_to_jiffies(((cmd->busy_timeout + 999) / 1000 + 1) * 1000);
	if (host->data_timeout_ns)
		timeout = __usecs_to_jiffies(u32((host->data_timeout_ns + 999) / 1000));
	(void)mod_timer(data_line ? &host->data_timer : &host->timer, jiffies + timeout);
	if (cmd->data) {
		mmc_data_xfer *data = cmd->data;
		mode = TM_BLK_CNT_EN;
		if (data->blocks > 1 || cmd->opcode == 18 || cmd->opcode == 25) {
			mode |= TM_MULTI;
			/* The controller sends the set-block-count before, or the stop after. */
			mmc_req *mrq = host->mrq;
			if (mrq && mrq->sbc && (host->flags & SDHCI_AUTO_CMD23)) {
				mode |= TM_AUTO_CMD23;
				sdhci_writel(host, mrq->sbc->arg, SDHCI_SDMA_ADDRESS);
			} else if (mrq && !mrq->sbc && (host->flags & SDHCI_AUTO_CMD12) &&
				   !mrq->cap_cmd_during_tfr && cmd->opcode != 53) {
				mode |= TM_AUTO_CMD12;
			}
		}
		if (data->flags & MMC_DATA_READ)
			mode |= TM_READ;
		if (host->flags & SDHCI_REQ_USE_DMA)
			mode |= TM_DMA;
	}
	sdhci_writel(host, cmd->arg, SDHCI_ARGUMENT);
	/* A tuning command keeps the transfer mode its caller wrote. */
	if (cmd->data || !is_tuning(cmd->opcode))
		sdhci_writew(host, mode, SDHCI_TRANSFER_MODE);
	u16 flags;
	if (!(cmd->flags & MMC_RSP_PRESENT))
		flags = CMD_RESP_NONE;
	else if (cmd->flags & MMC_RSP_136)
		flags = CMD_RESP_LONG;
	else if (cmd->flags & MMC_RSP_BUSY)
		flags = CMD_RESP_SHORT_BUSY;
	else
		flags = CMD_RESP_SHORT;
	if (cmd->flags & MMC_RSP_CRC)
		flags |= CMD_CRC;
	if (cmd->flags & MMC_RSP_OPCODE)
		flags |= CMD_INDEX;
	if (cmd->data || is_tuning(cmd->opcode))
		flags |= CMD_DATA;
	sdhci_writew(host, u16((cmd->opcode & 0x3f) << 8) | flags, SDHCI_COMMAND);
	return true;
}

/* The activity LED: on while a request runs. */
void led_set(sdhci_host_state *host, bool on)
{
	if (host->quirks & QUIRK_NO_LED)
		return;
	u8 ctrl = sdhci_readb(host, SDHCI_HOST_CONTROL);
	sdhci_writeb(host, on ? u8(ctrl | CTRL_LED) : u8(ctrl & ~CTRL_LED), SDHCI_HOST_CONTROL);
}

/*
 * The request is over: the lines are reset after an error, and the
 * request is handed back (by the caller, once the lock is dropped).
 */
mmc_req *request_over(sdhci_host_state *host)
{
	mmc_req *mrq = host->mrq;
	if (!mrq)
		return nullptr;
	bool failed = (mrq->cmd && mrq->cmd->error) || (mrq->sbc && mrq->sbc->error) ||
		      (mrq->data && mrq->data->error) || (mrq->stop && mrq->stop->error);
	if (failed && !(host->flags & SDHCI_DEVICE_DEAD)) {
		reset(host, SDHCI_RESET_CMD);
		reset(host, SDHCI_RESET_DATA);
	}
	if (host->data)
		dma_release(host, host->data, false);
	if (host->flags & SDHCI_REQ_USE_DMA)
		host->flags &= ~SDHCI_REQ_USE_DMA;
	(void)KLIBC(timer_delete)(&host->timer);
	(void)KLIBC(timer_delete)(&host->data_timer);
	host->mrq = nullptr;
	host->cmd = host->data_cmd = nullptr;
	host->data = nullptr;
	led_set(host, false);
	return mrq;
}

/* Starts a command, or ends the request when it could not start. */
mmc_req *start_or_end(sdhci_host_state *host, mmc_cmd *cmd)
{
	return send_command(host, cmd) ? nullptr : request_over(host);
}

mmc_req *finish_data(sdhci_host_state *host)
{
	mmc_data_xfer *data = host->data;
	mmc_req *mrq = host->mrq;
	host->data = nullptr;
	host->data_cmd = nullptr;
	u32 total = data->blksz * data->blocks;
	if (host->flags & SDHCI_REQ_USE_DMA) {
		bool read_ok = !data->error && (data->flags & MMC_DATA_READ);
		if (host->sg_count)
			dma_release(host, data, read_ok);
		else if (read_ok)
			bounce_copy(host, data, total, false);
		host->flags &= ~SDHCI_REQ_USE_DMA;
	}
	data->bytes_xfered = data->error ? 0 : total;
	/*
	 * The stop ends an open-ended transfer, and any transfer that failed;
	 * after a good one the controller may have sent it already.
	 */
	bool auto_stop = !data->error && mrq && !mrq->sbc && (host->flags & SDHCI_AUTO_CMD12) &&
			 !mrq->cap_cmd_during_tfr && mrq->cmd && mrq->cmd->opcode != 53;
	if (auto_stop && data->stop) {
		data->stop->resp[0] = sdhci_readl(host, SDHCI_RESPONSE + 12);
		return request_over(host);
	}
	if (data->stop && mrq && (!mrq->sbc || data->error)) {
		if (data->error) {
			reset(host, SDHCI_RESET_CMD);
			reset(host, SDHCI_RESET_DATA);
		}
		return start_or_end(host, data->stop);
	}
	return request_over(host);
}

void read_response(sdhci_host_state *host, mmc_cmd *cmd)
{
	if (cmd->flags & MMC_RSP_136) {
		/* Bits 127-8 of the register in the four words: shift the CRC byte back in. */
		u32 r[4];
		for (unsigned i = 0; i < 4; i++)
			r[i] = sdhci_readl(host, SDHCI_RESPONSE + 4 * (3 - i));
		for (unsigned i = 0; i < 4; i++) {
			cmd->resp[i] = r[i] << 8;
			if (i != 3)
				cmd->resp[i] |= r[i + 1] >> 24;
		}
	} else if (cmd->flags & MMC_RSP_PRESENT) {
		cmd->resp[0] = sdhci_readl(host, SDHCI_RESPONSE);
	}
}

/*
 * The command half of the status; a CRC error on the response of a data
 * command adds a data CRC error to data_bits, so that the data half ends
 * the request (with its stop command).
 */
mmc_req *command_irq(sdhci_host_state *host, u32 intmask, u32 *data_bits)
{
	/*
	 * The controller's own CMD12 failed: a data error (time-out or CRC, as
	 * AUTO_CMD_STATUS says), so that the data path ends the request.
	 */
	mmc_req *mrq = host->mrq;
	if ((intmask & SDHCI_INT_AUTO_CMD_ERR) && host->data_cmd && mrq && !mrq->sbc &&
	    (host->flags & SDHCI_AUTO_CMD12)) {
		u16 status = sdhci_readw(host, SDHCI_AUTO_CMD_STATUS);
		*data_bits |=
		    (status & AUTO_CMD_TIMEOUT) ? SDHCI_INT_DATA_TIMEOUT : SDHCI_INT_DATA_CRC;
		return nullptr;
	}
	mmc_cmd *cmd = host->cmd;
	if (!cmd)
		return nullptr;
	if (intmask & (SDHCI_INT_TIMEOUT | SDHCI_INT_CRC | SDHCI_INT_END_BIT | SDHCI_INT_INDEX)) {
		cmd->error = (intmask & SDHCI_INT_TIMEOUT) ? -ETIMEDOUT : -EILSEQ;
		host->cmd = nullptr;
		if (host->data && cmd == host->data_cmd &&
		    (intmask & (SDHCI_INT_TIMEOUT | SDHCI_INT_CRC)) == SDHCI_INT_CRC) {
			*data_bits |= SDHCI_INT_DATA_CRC;
			return nullptr;
		}
		if (host->data && cmd == host->data_cmd)
			host->data->error = cmd->error;
		return request_over(host);
	}
	/* The controller's own CMD23 failed: the request fails with it. */
	if (intmask & SDHCI_INT_AUTO_CMD_ERR) {
		u16 status = sdhci_readw(host, SDHCI_AUTO_CMD_STATUS);
		if (mrq && mrq->sbc && (host->flags & SDHCI_AUTO_CMD23)) {
			mrq->sbc->error = (status & AUTO_CMD_TIMEOUT) ? -ETIMEDOUT : -EILSEQ;
			host->cmd = nullptr;
			return request_over(host);
		}
	}
	if (!(intmask & SDHCI_INT_RESPONSE))
		return nullptr;
	read_response(host, cmd);
	host->cmd = nullptr;
	if (mrq && cmd == mrq->sbc)
		return start_or_end(host, mrq->cmd);
	if (cmd == host->data_cmd) {
		/* The data (or the busy period) ends with a transfer-complete interrupt. */
		if (host->data && host->data_done_early)
			return finish_data(host);
		return nullptr;
	}
	return request_over(host);
}

/* Moves whole blocks through the data port while the controller has them. */
void pio_transfer(sdhci_host_state *host)
{
	mmc_data_xfer *data = host->data;
	bool read = data->flags & MMC_DATA_READ;
	u32 ready = read ? SDHCI_DATA_AVAILABLE : SDHCI_SPACE_AVAILABLE;
	u8 block[BLOCK_BYTES_MAX];
	u32 len = data->blksz <= BLOCK_BYTES_MAX ? data->blksz : BLOCK_BYTES_MAX;
	while (host->blocks && (sdhci_readl(host, SDHCI_PRESENT_STATE) & ready)) {
		if (read) {
			for (u32 i = 0; i < len; i += 4) {
				u32 v = sdhci_readl(host, SDHCI_BUFFER);
				for (u32 b = 0; b < 4 && i + b < len; b++)
					block[i + b] = u8(v >> (8 * b));
			}
			(void)sg_pcopy_from_buffer(data->sg, data->sg_len, block, len,
						   host->pio_done);
		} else {
			(void)sg_pcopy_to_buffer(data->sg, data->sg_len, block, len,
						 host->pio_done);
			for (u32 i = 0; i < len; i += 4) {
				u32 v = 0;
				for (u32 b = 0; b < 4 && i + b < len; b++)
					v |= u32(block[i + b]) << (8 * b);
				sdhci_writel(host, v, SDHCI_BUFFER);
			}
		}
		host->pio_done += len;
		host->blocks--;
	}
}

mmc_req *data_irq(sdhci_host_state *host, u32 intmask)
{
	mmc_data_xfer *data = host->data;
	if (!data && (intmask & SDHCI_INT_DATA_AVAIL) && is_tuning(command_index(host))) {
		/* A tuning block arrived: the sampling point is judged, the data is not read. */
		host->tuning_done = 1;
		wake_up(&host->buf_ready_int);
		return nullptr;
	}
	if (!data) {
		/* The end of a busy period after a command without data. */
		mmc_cmd *busy = host->data_cmd;
		if (busy && (intmask & (SDHCI_INT_DATA_END | SDHCI_INT_DATA_TIMEOUT))) {
			if (intmask & SDHCI_INT_DATA_TIMEOUT)
				busy->error = -ETIMEDOUT;
			host->data_cmd = nullptr;
			if (host->cmd != busy)
				return request_over(host);
		}
		return nullptr;
	}
	/* A CRC error on a bus test read (CMD14) is what the test looks for, not a failure. */
	bool bus_test = command_index(host) == 14;
	if (intmask & SDHCI_INT_DATA_TIMEOUT) {
		data->error = -ETIMEDOUT;
	} else if (intmask & SDHCI_INT_DATA_END_BIT) {
		data->error = -EILSEQ;
	} else if ((intmask & (SDHCI_INT_DATA_CRC | SDHCI_INT_TUNING_ERROR)) && !bus_test) {
		data->error = -EILSEQ;
		if (intmask & SDHCI_INT_TUNING_ERROR)
			sdhci_writew(host, u16(sdhci_readw(host, SDHCI_HOST_CONTROL2) & ~0x80),
				     SDHCI_HOST_CONTROL2);
	} else if (intmask & SDHCI_INT_ADMA_ERROR) {
		pr_err("%s: ADMA error: 0x%08x\n", mmc_hostname(host->mmc), unsigned(intmask));
		adma_error_dump(host);
		data->error = -EIO;
		if (host->ops->adma_workaround)
			host->ops->adma_workaround(host, intmask);
	}
	if (data->error) {
		if (host->cmd == host->data_cmd)
			host->cmd = nullptr;
		return finish_data(host);
	}
	if (intmask & (SDHCI_INT_DATA_AVAIL | SDHCI_INT_SPACE_AVAIL))
		pio_transfer(host);
	if (intmask & SDHCI_INT_DMA_END) {
		/*
		 * The controller stopped at a boundary of its buffer (512 KiB):
		 * everything up to it has moved, and writing the boundary's
		 * address resumes.
		 */
		u32 boundary = 4096u << host->sdma_boundary;
		dma_addr_t start = host->bounce_buffer ? host->bounce_addr
				   : data->sg          ? data->sg->dma_address
						       : 0;
		dma_addr_t next =
		    ((start + data->bytes_xfered) & ~dma_addr_t(boundary - 1)) + boundary;
		data->bytes_xfered = u32(next - start);
		sdhci_writel(host, u32(next), SDHCI_SDMA_ADDRESS);
	}
	if (intmask & SDHCI_INT_DATA_END) {
		if (host->cmd == host->data_cmd) {
			host->data_done_early = true;
			return nullptr;
		}
		return finish_data(host);
	}
	return nullptr;
}

} // namespace

irqreturn_t sdhci_interrupt(int, void *cookie)
{
	auto *host = static_cast<sdhci_host_state *>(cookie);
	irqreturn_t result = IRQ_NONE;
	mmc_req *done[MAX_HANDLER_ROUNDS];
	unsigned ndone = 0;
	u32 unexpected = 0;
	unsigned long flags;
	spin_lock_irqsave(&host->lock, flags);
	u32 intmask = sdhci_readl(host, SDHCI_INT_STATUS);
	if (!intmask || intmask == 0xffffffff) {
		spin_unlock_irqrestore(&host->lock, flags);
		return IRQ_NONE;
	}
	for (unsigned round = 0; round < MAX_HANDLER_ROUNDS && intmask; round++) {
		sdhci_writel(host, intmask & ~SDHCI_INT_ERROR, SDHCI_INT_STATUS);
		result = IRQ_HANDLED;
		if (intmask & (SDHCI_INT_CARD_INSERT | SDHCI_INT_CARD_REMOVE)) {
			card_detection(host, true);
			result = IRQ_WAKE_THREAD;
		}
		/* The card's interrupt: off until its handlers have run. */
		if ((intmask & SDHCI_INT_CARD_INT) && (host->ier & SDHCI_INT_CARD_INT)) {
			host->ier &= ~SDHCI_INT_CARD_INT;
			write_irq_masks(host);
			sdio_irq_signal(host->mmc);
		}
		mmc_req *over = nullptr;
		u32 data_bits = intmask & SDHCI_INT_DATA_MASK;
		if (intmask & SDHCI_INT_CMD_MASK)
			over = command_irq(host, intmask & SDHCI_INT_CMD_MASK, &data_bits);
		if (!over && data_bits)
			over = data_irq(host, data_bits);
		if (over)
			done[ndone++] = over;
		if ((intmask & SDHCI_INT_RETUNE) && host->mmc->can_retune)
			host->mmc->need_retune = 1;
		if (intmask & SDHCI_INT_BUS_POWER)
			pr_err("%s: Card is consuming too much power!\n", mmc_hostname(host->mmc));
		unexpected |= intmask & UNEXPECTED_IRQS;
		intmask = sdhci_readl(host, SDHCI_INT_STATUS);
		if (intmask == 0xffffffff)
			break;
	}
	spin_unlock_irqrestore(&host->lock, flags);
	for (unsigned i = 0; i < ndone; i++)
		mmc_req_done(host->mmc, done[i]);
	if (unexpected) {
		pr_err("%s: Unexpected interrupt 0x%08x.\n", mmc_hostname(host->mmc), unexpected);
		sdhci_dump_registers(host);
	}
	return result;
}

/* Card insertion or removal: the card-event hook, then the card layer looks again. */
irqreturn_t sdhci_interrupt_thread(int, void *cookie)
{
	auto *host = static_cast<sdhci_host_state *>(cookie);
	mmc_host *mmc = host->mmc;
	if (mmc->ops->card_event)
		mmc->ops->card_event(mmc);
	mmc_card_change_notify(mmc, __msecs_to_jiffies(200));
	return IRQ_HANDLED;
}

namespace
{

/* A command the controller never answered. */
void command_timer_fired(timer_list *t)
{
	sdhci_host_state *host = record_of(t, sdhci_host_state, timer);
	mmc_req *over = nullptr;
	unsigned long flags;
	spin_lock_irqsave(&host->lock, flags);
	if (host->cmd && host->cmd != host->data_cmd) {
		pr_err("%s: Timeout waiting for hardware cmd interrupt.\n",
		       mmc_hostname(host->mmc));
		sdhci_dump_registers(host);
		host->cmd->error = -ETIMEDOUT;
		host->cmd = nullptr;
		over = request_over(host);
	}
	spin_unlock_irqrestore(&host->lock, flags);
	if (over)
		mmc_req_done(host->mmc, over);
}

/* A data phase or busy period that never ended. */
void data_timer_fired(timer_list *t)
{
	sdhci_host_state *host = record_of(t, sdhci_host_state, data_timer);
	mmc_req *over = nullptr;
	unsigned long flags;
	spin_lock_irqsave(&host->lock, flags);
	if (host->data || host->data_cmd) {
		pr_err("%s: Timeout waiting for hardware interrupt.\n", mmc_hostname(host->mmc));
		sdhci_dump_registers(host);
		if (host->data) {
			host->data->error = -ETIMEDOUT;
			if (host->cmd == host->data_cmd)
				host->cmd = nullptr;
			over = finish_data(host);
		} else {
			host->data_cmd->error = -ETIMEDOUT;
			over = request_over(host);
		}
	}
	spin_unlock_irqrestore(&host->lock, flags);
	if (over)
		mmc_req_done(host->mmc, over);
}

void sdhci_request(mmc_host *mmc, mmc_req *mrq)
{
	sdhci_host_state *host = state_of(mmc);
	mmc_req *over = nullptr;
	unsigned long flags;
	spin_lock_irqsave(&host->lock, flags);
	host->mrq = mrq;
	led_set(host, true);
	if ((host->flags & SDHCI_DEVICE_DEAD) ||
	    !(sdhci_readl(host, SDHCI_PRESENT_STATE) & SDHCI_CARD_PRESENT)) {
		mrq->cmd->error = -ENOMEDIUM;
		over = request_over(host);
	} else {
		bool sbc_first = mrq->sbc && !(host->flags & SDHCI_AUTO_CMD23);
		over = start_or_end(host, sbc_first ? mrq->sbc : mrq->cmd);
	}
	spin_unlock_irqrestore(&host->lock, flags);
	if (over)
		mmc_req_done(mmc, over);
}

void set_power(sdhci_host_state *host, u8 mode, u16 vdd)
{
	if (host->ops->set_power) {
		host->ops->set_power(host, mode, vdd);
		return;
	}
	u8 pwr = 0;
	if (mode != MMC_POWER_OFF) {
		if (vdd >= 20 && vdd <= 23)
			pwr = POWER_330;
		else if (vdd >= 17 && vdd <= 18)
			pwr = POWER_300;
		else if (vdd >= 7 && vdd <= 8)
			pwr = POWER_180;
		else
			WARN_ON(1);
	}
	if (pwr == host->pwr)
		return;
	host->pwr = pwr;
	if (!pwr) {
		sdhci_writeb(host, 0, SDHCI_POWER_CONTROL);
		return;
	}
	sdhci_writeb(host, 0, SDHCI_POWER_CONTROL);
	sdhci_writeb(host, pwr | POWER_ON, SDHCI_POWER_CONTROL);
}

void sdhci_set_ios(mmc_host *mmc, mmc_bus_settings *ios)
{
	sdhci_host_state *host = state_of(mmc);
	if (ios->power_mode == MMC_POWER_UNDEFINED || (host->flags & SDHCI_DEVICE_DEAD))
		return;
	if (ios->power_mode == MMC_POWER_OFF) {
		sdhci_writel(host, 0, SDHCI_SIGNAL_ENABLE);
		init_host(host);
		card_detection(host, true);
	}
	if (!ios->clock || ios->clock != host->clock) {
		host->ops->set_clock(host, ios->clock);
		host->clock = ios->clock;
	}
	set_power(host, ios->power_mode, ios->vdd);
	host->ops->set_bus_width(host, ios->bus_width);
	u8 ctrl = sdhci_readb(host, SDHCI_HOST_CONTROL);
	if (ios->timing != MMC_TIMING_LEGACY && ios->timing != MMC_TIMING_UHS_SDR12)
		ctrl |= CTRL_HISPD;
	else
		ctrl &= u8(~CTRL_HISPD);
	sdhci_writeb(host, ctrl, SDHCI_HOST_CONTROL);
	if (host->version >= SPEC_300)
		host->ops->set_uhs_signaling(host, ios->timing);
}

int sdhci_get_ro(mmc_host *mmc)
{
	sdhci_host_state *host = state_of(mmc);
	if (host->flags & SDHCI_DEVICE_DEAD)
		return 0;
	if (host->ops->get_ro)
		return host->ops->get_ro(host);
	return !(sdhci_readl(host, SDHCI_PRESENT_STATE) & SDHCI_WRITE_PROTECT);
}

int sdhci_get_cd(mmc_host *mmc)
{
	sdhci_host_state *host = state_of(mmc);
	if (host->flags & SDHCI_DEVICE_DEAD)
		return 0;
	if (mmc->caps & MMC_CAP_NONREMOVABLE)
		return 1;
	return !!(sdhci_readl(host, SDHCI_PRESENT_STATE) & SDHCI_CARD_PRESENT);
}

/* The card-event hook: a card gone under an outstanding command fails it after a reset. */
void sdhci_card_event_check(mmc_host *mmc)
{
	sdhci_host_state *host = state_of(mmc);
	if (host->ops->card_event)
		host->ops->card_event(host);
	bool present = mmc->ops->get_cd(mmc) > 0;
	mmc_req *failed = nullptr;
	unsigned long flags;
	spin_lock_irqsave(&host->lock, flags);
	if (host->mrq && (host->cmd || host->data_cmd) && !present) {
		pr_err("%s: Card removed during transfer!\n", mmc_hostname(mmc));
		pr_err("%s: Resetting controller.\n", mmc_hostname(mmc));
		mmc_req *mrq = host->mrq;
		if (host->data_cmd)
			host->data_cmd->error = -ENOMEDIUM;
		if (host->cmd)
			host->cmd->error = -ENOMEDIUM;
		mrq->cmd->error = -ENOMEDIUM;
		if (mrq->data)
			mrq->data->error = -ENOMEDIUM;
		failed = request_over(host); /* the lines reset before it is reported */
	}
	spin_unlock_irqrestore(&host->lock, flags);
	if (failed)
		mmc_req_done(mmc, failed);
}

int sdhci_card_busy(mmc_host *mmc)
{
	return !(sdhci_readl(state_of(mmc), SDHCI_PRESENT_STATE) & SDHCI_DATA_0_LVL);
}

void sdhci_enable_sdio_irq(mmc_host *mmc, int enable)
{
	sdhci_host_state *host = state_of(mmc);
	unsigned long flags;
	spin_lock_irqsave(&host->lock, flags);
	if (enable)
		host->ier |= SDHCI_INT_CARD_INT;
	else
		host->ier &= ~SDHCI_INT_CARD_INT;
	write_irq_masks(host);
	spin_unlock_irqrestore(&host->lock, flags);
}

/* The card interrupt handled: signalled again from now on. */
void sdhci_ack_sdio_irq(mmc_host *mmc)
{
	sdhci_host_state *host = state_of(mmc);
	unsigned long flags;
	spin_lock_irqsave(&host->lock, flags);
	if (mmc->sdio_irqs && !(host->flags & SDHCI_DEVICE_DEAD)) {
		host->ier |= SDHCI_INT_CARD_INT;
		write_irq_masks(host);
	}
	spin_unlock_irqrestore(&host->lock, flags);
}

/*
 * Tuning: the controller samples each tuning block the card sends and
 * clears its execute bit once it has chosen a sampling point (the tuned
 * clock bit set) or given up; only buffer-read-ready is enabled meanwhile.
 */
void tuning_clear(sdhci_host_state *host)
{
	sdhci_writew(
	    host,
	    u16(sdhci_readw(host, SDHCI_HOST_CONTROL2) & ~(CTRL2_EXEC_TUNING | CTRL2_TUNED_CLK)),
	    SDHCI_HOST_CONTROL2);
}

void tuning_begin(sdhci_host_state *host)
{
	u16 ctrl = u16(sdhci_readw(host, SDHCI_HOST_CONTROL2) | CTRL2_EXEC_TUNING);
	if (host->quirks2 & QUIRK2_TUNING_SETS_SAMPLING_CLOCK)
		ctrl |= CTRL2_TUNED_CLK;
	sdhci_writew(host, ctrl, SDHCI_HOST_CONTROL2);
	sdhci_writel(host, SDHCI_INT_DATA_AVAIL, SDHCI_INT_ENABLE);
	sdhci_writel(host, SDHCI_INT_DATA_AVAIL, SDHCI_SIGNAL_ENABLE);
}

void tuning_end(sdhci_host_state *host)
{
	write_irq_masks(host);
}

/* An eMMC left in the middle of its tuning blocks is stopped with CMD12. */
int abort_tuning_command(mmc_host *mmc, u32 opcode)
{
	if (opcode != 21)
		return 0;
	mmc_cmd cmd = {};
	cmd.opcode = 12;
	cmd.flags = MMC_RSP_R1 | MMC_RSP_SPI_R1;
	cmd.busy_timeout = 150;
	return mmc_cmd_run(mmc, &cmd, 0);
}

void tuning_abort(sdhci_host_state *host, u32 opcode)
{
	tuning_clear(host);
	reset(host, SDHCI_RESET_CMD);
	reset(host, SDHCI_RESET_DATA);
	tuning_end(host);
	(void)abort_tuning_command(host->mmc, opcode);
}

/* Sends one tuning command and waits (50 ms at most) for its block. */
void tuning_command(sdhci_host_state *host, u32 opcode)
{
	mmc_host *mmc = host->mmc;
	mmc_cmd cmd = {};
	cmd.opcode = opcode;
	cmd.flags = MMC_RSP_R1 | MMC_CMD_ADTC;
	mmc_req mrq = {};
	mrq.cmd = &cmd;
	cmd.mrq = &mrq;
	unsigned long flags;
	spin_lock_irqsave(&host->lock, flags);
	u32 blksz = opcode == 21 && mmc->ios.bus_width == MMC_BUS_WIDTH_8 ? 128 : 64;
	sdhci_writew(host, u16(((host->sdma_boundary & 7) << 12) | blksz), SDHCI_BLOCK_SIZE);
	sdhci_writew(host, TM_READ, SDHCI_TRANSFER_MODE);
	if (!send_command(host, &cmd)) {
		spin_unlock_irqrestore(&host->lock, flags);
		host->tuning_done = 0;
		return;
	}
	/* Only the block is waited for: no command-complete, no timer. */
	host->cmd = nullptr;
	(void)KLIBC(timer_delete)(&host->timer);
	host->tuning_done = 0;
	spin_unlock_irqrestore(&host->lock, flags);
	unsigned long deadline = jiffies + __msecs_to_jiffies(TUNING_WAIT_MS);
	wait_entry w;
	init_wait_entry(&w, 0);
	for (;;) {
		(void)prepare_to_wait_event(&host->buf_ready_int, &w, TASK_UNINTERRUPTIBLE);
		if (load_once(host->tuning_done))
			break;
		long left = long(deadline - jiffies);
		if (left <= 0)
			break;
		(void)schedule_timeout(left);
	}
	finish_wait(&host->buf_ready_int, &w);
}

int tuning_loop(sdhci_host_state *host, u32 opcode)
{
	for (int i = 0; i < host->tuning_loop_count; i++) {
		tuning_command(host, opcode);
		if (!host->tuning_done) {
			tuning_abort(host, opcode);
			return -ETIMEDOUT;
		}
		for (int ms = 0; ms < host->tuning_delay; ms++)
			udelay(1000);
		u16 ctrl = sdhci_readw(host, SDHCI_HOST_CONTROL2);
		if (!(ctrl & CTRL2_EXEC_TUNING)) {
			if (ctrl & CTRL2_TUNED_CLK)
				return 0;
			break;
		}
	}
	pr_info("%s: Tuning failed, falling back to fixed sampling clock\n",
		mmc_hostname(host->mmc));
	tuning_clear(host);
	return -EAGAIN;
}

/*
 * The execute-tuning hook: timings that need a sampling point tune (a
 * failure falls back to the fixed sampling clock and is no error).
 */
int sdhci_tuning_run(mmc_host *mmc, u32 opcode)
{
	sdhci_host_state *host = state_of(mmc);
	bool hs400 = host->flags & SDHCI_HS400_TUNING;
	u32 count = host->tuning_mode == 0 ? host->tuning_count : 0;
	switch (mmc->ios.timing) {
	case MMC_TIMING_MMC_HS400:
		host->flags &= ~SDHCI_HS400_TUNING;
		return -EINVAL;
	case MMC_TIMING_MMC_HS200:
		if (hs400)
			count = 0;
		break;
	case MMC_TIMING_UHS_SDR104:
	case MMC_TIMING_UHS_DDR50:
		break;
	case MMC_TIMING_UHS_SDR50:
		if (host->flags & SDHCI_SDR50_NEEDS_TUNING)
			break;
		[[fallthrough]];
	default:
		host->flags &= ~SDHCI_HS400_TUNING;
		return 0;
	}
	if (host->ops->platform_execute_tuning) {
		int err = host->ops->platform_execute_tuning(host, opcode);
		host->flags &= ~SDHCI_HS400_TUNING;
		return err;
	}
	mmc->retune_period = count;
	if (host->tuning_delay < 0)
		host->tuning_delay = opcode == 19 ? 1 : 0;
	tuning_begin(host);
	host->tuning_err = tuning_loop(host, opcode);
	tuning_end(host);
	host->flags &= ~SDHCI_HS400_TUNING;
	return 0;
}

int sdhci_hs400_tuning_mark(mmc_host *mmc, mmc_bus_settings *)
{
	sdhci_host_state *host = state_of(mmc);
	unsigned long flags;
	spin_lock_irqsave(&host->lock, flags);
	host->flags |= SDHCI_HS400_TUNING;
	spin_unlock_irqrestore(&host->lock, flags);
	return 0;
}

constexpr mmc_host_operations sdhci_mmc_ops = {
    .post_req = nullptr,
    .pre_req = nullptr,
    .request = sdhci_request,
    .reserved3 = nullptr,
    .set_ios = sdhci_set_ios,
    .get_ro = sdhci_get_ro,
    .get_cd = sdhci_get_cd,
    .enable_sdio_irq = sdhci_enable_sdio_irq,
    .ack_sdio_irq = sdhci_ack_sdio_irq,
    .init_card = nullptr,
    .start_signal_voltage_switch = nullptr,
    .card_busy = sdhci_card_busy,
    .execute_tuning = sdhci_tuning_run,
    .prepare_hs400_tuning = sdhci_hs400_tuning_mark,
    .execute_hs400_tuning = nullptr,
    .prepare_sd_hs_tuning = nullptr,
    .execute_sd_hs_tuning = nullptr,
    .hs400_prepare_ddr = nullptr,
    .hs400_downgrade = nullptr,
    .hs400_complete = nullptr,
    .hs400_enhanced_strobe = nullptr,
    .select_drive_strength = nullptr,
    .card_hw_reset = nullptr,
    .card_event = sdhci_card_event_check,
    .multi_io_quirk = nullptr,
    .init_sd_express = nullptr,
    .uhs2_control = nullptr,
};

} // namespace

/* Capabilities into the host's clocks, voltages, abilities and limits. */
int sdhci_setup(sdhci_host_state *host)
{
	mmc_host *mmc = host->mmc;
	const char *name = mmc_hostname(mmc);
	if (sdhci_debug_quirks)
		host->quirks = sdhci_debug_quirks;
	if (sdhci_debug_quirks2)
		host->quirks2 = sdhci_debug_quirks2;
	reset(host, SDHCI_RESET_ALL);
	host->version = sdhci_readw(host, SDHCI_HOST_VERSION) & 0xff;
	host->caps = sdhci_readl(host, SDHCI_CAPABILITIES);
	host->caps1 = host->version >= SPEC_300 ? sdhci_readl(host, SDHCI_CAPABILITIES_1) : 0;
	/* Tuning: SDR50 may need it; the re-tuning period (2^(n-1) s) and mode. */
	if (host->caps1 & (1u << 13))
		host->flags |= SDHCI_SDR50_NEEDS_TUNING;
	u32 retune = (host->caps1 >> 8) & 0xf;
	host->tuning_count = retune ? 1u << (retune - 1) : 0;
	host->tuning_mode = (host->caps1 >> 14) & 3;
	if (host->version > 5)
		pr_err("%s: Unknown controller version (%u). You may experience problems.\n", name,
		       host->version);
	if (((host->quirks & (1u << 1)) || (host->caps & (1u << 22))) &&
	    !(host->quirks & (1u << 5)))
		host->flags |= SDHCI_USE_SDMA;
	if (host->version >= 1 && (host->caps & (1u << 19)) &&
	    !(host->quirks & SDHCI_QUIRK_BROKEN_ADMA))
		host->flags |= SDHCI_USE_ADMA;
	if ((host->flags & SDHCI_USE_ADMA) && !adma_alloc(host))
		host->flags &= ~SDHCI_USE_ADMA;
	u32 base_mhz =
	    host->version >= SPEC_300 ? (host->caps >> 8) & 0xff : (host->caps >> 8) & 0x3f;
	host->max_clk = base_mhz * 1000000;
	if (!host->max_clk || (host->quirks & (1u << 25))) {
		if (!host->ops->get_max_clock) {
			pr_err("%s: Hardware doesn't specify base clock frequency.\n", name);
			return -ENODEV;
		}
		host->max_clk = host->ops->get_max_clock(host);
	}
	mmc->f_min = host->ops->get_min_clock    ? host->ops->get_min_clock(host)
		     : host->version >= SPEC_300 ? host->max_clk / 2046
						 : host->max_clk / 256;
	if (!mmc->f_max || mmc->f_max > host->max_clk)
		mmc->f_max = host->max_clk;
	if (!host->timeout_clk) {
		host->timeout_clk = host->caps & 0x3f;
		if (host->caps & (1u << 7))
			host->timeout_clk *= 1000;
		if (!host->timeout_clk) {
			if (!host->ops->get_timeout_clock) {
				pr_err("%s: Hardware doesn't specify timeout clock frequency.\n",
				       name);
				return -ENODEV;
			}
			host->timeout_clk = (host->ops->get_timeout_clock(host) + 999) / 1000;
		}
	}
	u32 max_count =
	    host->ops->get_max_timeout_count ? host->ops->get_max_timeout_count(host) : 1u << 27;
	mmc->max_busy_timeout = max_count / host->timeout_clk;
	if ((host->quirks2 & SDHCI_QUIRK2_SOFTWARE_TIMEOUT) && !host->ops->get_max_timeout_count)
		mmc->max_busy_timeout = 0; /* done in software: no limit */
	mmc->caps |= MMC_CAP_SDIO_IRQ | MMC_CAP_CMD23;
	mmc->caps2 |= MMC_CAP2_SDIO_IRQ_NOTHREAD;
	if (host->quirks & (1u << 22))
		mmc->caps &= ~(MMC_CAP_DDR | MMC_CAP_UHS);
	else
		mmc->caps |= MMC_CAP_4_BIT_DATA;
	if (host->quirks2 & (1u << 1))
		mmc->caps &= ~MMC_CAP_CMD23;
	if (host->quirks & (1u << 28))
		host->flags |= SDHCI_AUTO_CMD12;
	if (host->version >= SPEC_300 && !(host->quirks2 & (1u << 14)) &&
	    ((host->flags & SDHCI_USE_ADMA) || !(host->flags & SDHCI_USE_SDMA)))
		host->flags |= SDHCI_AUTO_CMD23;
	if (host->caps & (1u << 21))
		mmc->caps |= MMC_CAP_SD_HIGHSPEED | MMC_CAP_MMC_HIGHSPEED;
	/* Voltages and their currents (units of 4 mA). */
	u32 ocr = 0, max_current = sdhci_readl(host, SDHCI_MAX_CURRENT);
	if (host->caps & (1u << 24)) {
		ocr |= (1u << 20) | (1u << 21);
		mmc->max_current_330 = (max_current & 0xff) * 4;
	}
	if (host->caps & (1u << 25)) {
		ocr |= (1u << 17) | (1u << 18);
		mmc->max_current_300 = ((max_current >> 8) & 0xff) * 4;
	}
	if (host->caps & (1u << 26)) {
		ocr |= 1u << 7;
		mmc->max_current_180 = ((max_current >> 16) & 0xff) * 4;
	}
	if (mmc->ocr_avail)
		ocr = mmc->ocr_avail;
	mmc->ocr_avail = mmc->ocr_avail_sdio = mmc->ocr_avail_sd = mmc->ocr_avail_mmc = ocr;
	if (!ocr) {
		pr_err("%s: Hardware doesn't report any support voltages.\n", name);
		return -ENODEV;
	}
	/* Limits. */
	mmc->max_req_size = 524288;
	bool adma = host->flags & SDHCI_USE_ADMA;
	bool no_zero_len = host->quirks & SDHCI_QUIRK_NO_ZERO_LEN_DESC;
	mmc->max_segs = (host->flags & SDHCI_USE_SDMA) && !adma ? 1 : ADMA_SEGS;
	mmc->max_seg_size = adma ? (no_zero_len ? 65535 : 65536) : mmc->max_req_size;
	host->max_adma = no_zero_len ? 65532 : 65536;
	u32 blk_code = (host->caps >> 16) & 3;
	if (blk_code == 3) {
		pr_warn("%s: Invalid maximum block size, assuming 512 bytes\n", name);
		blk_code = 0;
	}
	mmc->max_blk_size = 512u << blk_code;
	mmc->max_blk_count = (host->quirks & (1u << 21)) ? 1 : 65535;
	/*
	 * SDMA carries one segment: the bounce buffer gathers the rest into it.
	 * A bounce buffer the glue installed carries ADMA's transfers too (its
	 * DMA reaches only that memory), so the limits follow it then as well.
	 */
	if ((mmc->max_segs == 1 || (adma && host->bounce_buffer)) && host->bounce_buffer &&
	    !(host->quirks2 & (1u << 20))) {
		mmc->max_segs = u16(host->bounce_buffer_size / 512);
		mmc->max_seg_size = mmc->max_req_size = host->bounce_buffer_size;
		pr_info("%s bounce up to %u segments into one, max segment size %u bytes\n", name,
			unsigned(mmc->max_segs), host->bounce_buffer_size);
	} else if (host->quirks2 & (1u << 20)) {
		host->bounce_buffer = nullptr; /* never used */
		if (mmc->max_segs == 1) {
			host->flags &= ~SDHCI_USE_SDMA;
			mmc->max_segs = ADMA_SEGS;
		}
	} else if (mmc->max_segs == 1) {
		/* Without a bounce buffer there is nothing SDMA can gather into. */
		host->flags &= ~SDHCI_USE_SDMA;
		mmc->max_segs = 128;
	}
	if (mmc->max_req_size > mmc->max_blk_count * mmc->max_blk_size)
		mmc->max_req_size = mmc->max_blk_count * mmc->max_blk_size;
	return 0;
}

u32 sdhci_readl(sdhci_host_state *host, unsigned reg)
{
	if (host->ops->read_l)
		return host->ops->read_l(host, reg);
	return in_le32(reinterpret_cast<volatile u32 *>(static_cast<u8 *>(host->ioaddr) + reg));
}

u16 sdhci_readw(sdhci_host_state *host, unsigned reg)
{
	if (host->ops->read_w)
		return host->ops->read_w(host, reg);
	return in_le16(reinterpret_cast<volatile u16 *>(static_cast<u8 *>(host->ioaddr) + reg));
}

u8 sdhci_readb(sdhci_host_state *host, unsigned reg)
{
	if (host->ops->read_b)
		return host->ops->read_b(host, reg);
	return in_8(static_cast<volatile u8 *>(host->ioaddr) + reg);
}

void sdhci_writel(sdhci_host_state *host, u32 val, unsigned reg)
{
	if (host->ops->write_l)
		return host->ops->write_l(host, val, reg);
	out_le32(reinterpret_cast<volatile u32 *>(static_cast<u8 *>(host->ioaddr) + reg), val);
}

void sdhci_writew(sdhci_host_state *host, u16 val, unsigned reg)
{
	if (host->ops->write_w)
		return host->ops->write_w(host, val, reg);
	out_le16(reinterpret_cast<volatile u16 *>(static_cast<u8 *>(host->ioaddr) + reg), val);
}

void sdhci_writeb(sdhci_host_state *host, u8 val, unsigned reg)
{
	if (host->ops->write_b)
		return host->ops->write_b(host, val, reg);
	out_8(static_cast<volatile u8 *>(host->ioaddr) + reg, val);
}

extern "C" {

/* The time a command may take (µs): its busy time-out without data, else its data's. */
u64 sdhci_timeout_target_us(sdhci_host_state *host, const mmc_cmd *cmd)
{
	const mmc_data_xfer *data = cmd->data;
	if (!data)
		return u64(cmd->busy_timeout) * 1000;
	u64 us = (u64(data->timeout_ns) + 999) / 1000;
	if (host->clock && data->timeout_clks)
		us += (u64(data->timeout_clks) * 1000000 + host->clock - 1) / host->clock;
	return us;
}

/*
 * The TIMEOUT_CONTROL count for a command: the doublings of 2^13 time-out
 * clocks that reach its target, else the maximum. A target past the
 * maximum on a host doing time-outs in software sets the software time-out
 * (ns) instead.
 */
u8 sdhci_timeout_count_default(sdhci_host_state *host, const mmc_cmd *cmd, u64 *soft_ns)
{
	*soft_ns = 0;
	u8 max = host->max_timeout_count;
	if ((host->quirks & SDHCI_QUIRK_MAX_TIMEOUT_COUNT) || !cmd ||
	    (!cmd->data && !cmd->busy_timeout) || !host->timeout_clk)
		return max;
	u64 target = sdhci_timeout_target_us(host, cmd);
	u64 reach = (u64(1) << 13) * 1000 / host->timeout_clk;
	if (!reach)
		reach = 1;
	u8 count = 0;
	while (reach < target) {
		count++;
		reach <<= 1;
		if (count > max) {
			if (!(host->quirks2 & SDHCI_QUIRK2_SOFTWARE_TIMEOUT))
				return max;
			const mmc_data_xfer *data = cmd->data;
			u64 ns = target * 1000;
			if (data) {
				mmc_host *mmc = host->mmc;
				u32 clock = mmc->actual_clock ? mmc->actual_clock : host->clock;
				u32 bits = 1u << mmc->ios.bus_width;
				ns = u64(data->blocks) * target * 1000;
				if (clock)
					ns += 2 * (u64(data->blksz) * 1000000000ull * (8 / bits) /
						   clock);
			}
			if (ns)
				ns += 10000000; /* 10 ms */
			*soft_ns = ns;
			return max;
		}
	}
	return count;
}

/*
 * The data time-out of a command: the glue's hook, or the count written
 * to TIMEOUT_CONTROL with the data time-out interrupt off while a software
 * time-out stands in for it (on again otherwise).
 */
void sdhci_program_timeout(sdhci_host_state *host, mmc_cmd *cmd)
{
	if (host->ops->set_timeout) {
		host->ops->set_timeout(host, cmd);
		return;
	}
	u64 soft_ns = 0;
	u8 count = sdhci_timeout_count_default(host, cmd, &soft_ns);
	host->data_timeout_ns = soft_ns;
	if (soft_ns && (host->ier & SDHCI_INT_DATA_TIMEOUT)) {
		host->ier &= ~SDHCI_INT_DATA_TIMEOUT;
		write_irq_masks(host);
	} else if (!soft_ns && !(host->ier & SDHCI_INT_DATA_TIMEOUT)) {
		host->ier |= SDHCI_INT_DATA_TIMEOUT;
		write_irq_masks(host);
	}
	sdhci_writeb(host, count, SDHCI_TIMEOUT_CONTROL);
}

sdhci_host_state *sdhci_host_alloc(device *dev, size_t priv_size)
{
	mmc_host *mmc = mmc_host_create(sizeof(sdhci_host_state) + priv_size, dev);
	if (!mmc)
		return error_ptr<sdhci_host_state>(-ENOMEM);
	sdhci_host_state *host = state_of(mmc);
	host->mmc = mmc;
	host->mmc_host_ops = sdhci_mmc_ops;
	mmc->ops = &host->mmc_host_ops;
	spin_lock_init(&host->lock);
	host->flags = SDHCI_SIGNALING_330;
	host->sdma_boundary = 7;
	host->max_timeout_count = 0x0e;
	host->tuning_delay = -1;
	host->tuning_loop_count = 40;
	init_waitqueue_head(&host->buf_ready_int);
	host->dma_mask = ~0ull;
	timer_setup(&host->timer, command_timer_fired, 0);
	timer_setup(&host->data_timer, data_timer_fired, 0);
	return host;
}

void sdhci_host_free(sdhci_host_state *host)
{
	mmc_host_destroy(host->mmc);
}

int sdhci_host_add(sdhci_host_state *host)
{
	mmc_host *mmc = host->mmc;
	int err = sdhci_setup(host);
	if (err) {
		adma_free(host);
		return err;
	}
	init_host(host);
	err = request_threaded_irq(unsigned(host->irq), sdhci_interrupt, sdhci_interrupt_thread,
				   IRQF_SHARED, mmc_hostname(mmc), host);
	if (err) {
		pr_err("%s: Failed to request IRQ %d: %d\n", mmc_hostname(mmc), host->irq, err);
		adma_free(host);
		return err;
	}
	err = mmc_host_register(mmc);
	if (err) {
		reset(host, SDHCI_RESET_ALL);
		sdhci_writel(host, 0, SDHCI_INT_ENABLE);
		sdhci_writel(host, 0, SDHCI_SIGNAL_ENABLE);
		(void)free_irq(unsigned(host->irq), host);
		adma_free(host);
		return err;
	}
	pr_info("%s: SDHCI controller on %s [%s] using %s\n", mmc_hostname(mmc), host->hw_name,
		dev_name(mmc->parent),
		(host->flags & SDHCI_USE_ADMA)   ? "ADMA"
		: (host->flags & SDHCI_USE_SDMA) ? "DMA"
						 : "PIO");
	card_detection(host, true);
	return 0;
}

int sdhci_suspend(sdhci_host_state *host)
{
	mmc_host *mmc = host->mmc;
	card_detection(host, false);
	(void)timer_delete_sync(&mmc->retune_timer);
	/* No wake-up from these slots: the controller goes quiet and lets its line go. */
	unsigned long flags;
	spin_lock_irqsave(&host->lock, flags);
	host->ier = 0;
	write_irq_masks(host);
	spin_unlock_irqrestore(&host->lock, flags);
	(void)free_irq(unsigned(host->irq), host);
	return 0;
}

int sdhci_resume(sdhci_host_state *host)
{
	mmc_host *mmc = host->mmc;
	init_host(host);
	/* A card that kept its power gets its clock and width back. */
	if ((mmc->pm_flags & MMC_PM_KEEP_POWER) && mmc->ios.power_mode != MMC_POWER_OFF)
		sdhci_set_ios(mmc, &mmc->ios);
	int err = request_threaded_irq(unsigned(host->irq), sdhci_interrupt, sdhci_interrupt_thread,
				       IRQF_SHARED, mmc_hostname(mmc), host);
	if (err)
		return err;
	card_detection(host, true);
	return 0;
}

void sdhci_host_remove(sdhci_host_state *host, bool dead)
{
	mmc_host *mmc = host->mmc;
	mmc_req *failed = nullptr;
	if (dead) {
		unsigned long flags;
		spin_lock_irqsave(&host->lock, flags);
		host->flags |= SDHCI_DEVICE_DEAD;
		if (host->mrq) {
			pr_err("%s: Controller removed during  transfer!\n", mmc_hostname(mmc));
			host->mrq->cmd->error = -ENOMEDIUM;
			failed = request_over(host);
		}
		spin_unlock_irqrestore(&host->lock, flags);
		if (failed)
			mmc_req_done(mmc, failed);
	}
	card_detection(host, false);
	mmc_host_unregister(mmc);
	if (!dead)
		reset(host, SDHCI_RESET_ALL);
	sdhci_writel(host, 0, SDHCI_INT_ENABLE);
	sdhci_writel(host, 0, SDHCI_SIGNAL_ENABLE);
	(void)free_irq(unsigned(host->irq), host);
	(void)timer_delete_sync(&host->timer);
	(void)timer_delete_sync(&host->data_timer);
	adma_free(host);
}

void sdhci_adma_table_build(sdhci_host_state *host, mmc_data_xfer *data)
{
	adma_cursor c = {host->adma_table, host->align_buffer, host->align_addr, 0};
	bool write = data->flags & MMC_DATA_WRITE;
	if (!host->sg_count) {
		adma_emit(host, &c, host->bounce_addr, data->blksz * data->blocks, nullptr, false);
	} else {
		scatterlist *sg = data->sg;
		for (int i = 0; i < host->sg_count && sg; i++, sg = sg_next_entry(sg))
			adma_emit(host, &c, sg->dma_address, sg->dma_length, segment_memory(sg),
				  write);
	}
	if (!(host->quirks & SDHCI_QUIRK_END_IN_LAST_DESC)) {
		adma_desc_write(host, &c.desc, 0, 0, ADMA2_NOP_END_VALID);
	} else if (c.written) {
		auto *last =
		    reinterpret_cast<adma2_desc *>(static_cast<u8 *>(c.desc) - host->desc_sz);
		last->attr |= cpu_to_le16(ADMA2_END);
	}
	sdhci_writel(host, u32(host->adma_addr), SDHCI_ADMA_ADDRESS);
}

void sdhci_adma_table_post(sdhci_host_state *host, mmc_data_xfer *data)
{
	volatile const u8 *slot = host->align_buffer;
	scatterlist *sg = data->sg;
	for (int i = 0; i < host->sg_count && sg; i++, sg = sg_next_entry(sg)) {
		u32 head = (ADMA_SLOT_BYTES - sg->dma_address % ADMA_SLOT_BYTES) % ADMA_SLOT_BYTES;
		if (head > sg->dma_length)
			head = sg->dma_length;
		if (!head)
			continue;
		u8 *mem = segment_memory(sg);
		for (u32 b = 0; b < head; b++)
			mem[b] = slot[b];
		slot += ADMA_SLOT_BYTES;
	}
}

void sdhci_dump_registers(sdhci_host_state *host)
{
	const char *n = mmc_hostname(host->mmc);
	auto l = [host](unsigned reg) { return unsigned(sdhci_readl(host, reg)); };
	auto w = [host](unsigned reg) { return unsigned(sdhci_readw(host, reg)); };
	auto b = [host](unsigned reg) { return unsigned(sdhci_readb(host, reg)); };
	pr_err("%s: sdhci: ============ SDHCI REGISTER DUMP ===========\n", n);
	pr_err("%s: sdhci: Sys addr:  0x%08x | Version:  0x%08x\n", n, l(SDHCI_SDMA_ADDRESS),
	       w(SDHCI_HOST_VERSION));
	pr_err("%s: sdhci: Blk size:  0x%08x | Blk cnt:  0x%08x\n", n, w(SDHCI_BLOCK_SIZE),
	       w(SDHCI_BLOCK_COUNT));
	pr_err("%s: sdhci: Argument:  0x%08x | Trn mode: 0x%08x\n", n, l(SDHCI_ARGUMENT),
	       w(SDHCI_TRANSFER_MODE));
	pr_err("%s: sdhci: Present:   0x%08x | Host ctl: 0x%08x\n", n, l(SDHCI_PRESENT_STATE),
	       b(SDHCI_HOST_CONTROL));
	pr_err("%s: sdhci: Power:     0x%08x | Blk gap:  0x%08x\n", n, b(SDHCI_POWER_CONTROL),
	       b(0x2a));
	pr_err("%s: sdhci: Wake-up:   0x%08x | Clock:    0x%08x\n", n, b(SDHCI_WAKE_UP_CONTROL),
	       w(SDHCI_CLOCK_CONTROL));
	pr_err("%s: sdhci: Timeout:   0x%08x | Int stat: 0x%08x\n", n, b(SDHCI_TIMEOUT_CONTROL),
	       l(SDHCI_INT_STATUS));
	pr_err("%s: sdhci: Int enab:  0x%08x | Sig enab: 0x%08x\n", n, l(SDHCI_INT_ENABLE),
	       l(SDHCI_SIGNAL_ENABLE));
	pr_err("%s: sdhci: ACmd stat: 0x%08x | Slot int: 0x%08x\n", n, w(SDHCI_AUTO_CMD_STATUS),
	       w(SDHCI_SLOT_INT_STATUS));
	pr_err("%s: sdhci: Caps:      0x%08x | Caps_1:   0x%08x\n", n, l(SDHCI_CAPABILITIES),
	       l(SDHCI_CAPABILITIES_1));
	pr_err("%s: sdhci: Cmd:       0x%08x | Max curr: 0x%08x\n", n, w(SDHCI_COMMAND),
	       l(SDHCI_MAX_CURRENT));
	pr_err("%s: sdhci: Resp[0]:   0x%08x | Resp[1]:  0x%08x\n", n, l(SDHCI_RESPONSE),
	       l(SDHCI_RESPONSE + 4));
	pr_err("%s: sdhci: Resp[2]:   0x%08x | Resp[3]:  0x%08x\n", n, l(SDHCI_RESPONSE + 8),
	       l(SDHCI_RESPONSE + 12));
	pr_err("%s: sdhci: Host ctl2: 0x%08x\n", n, w(SDHCI_HOST_CONTROL2));
	if (host->flags & SDHCI_USE_ADMA)
		pr_err("%s: sdhci: ADMA Err:  0x%08x | ADMA Ptr: 0x%08x\n", n, l(SDHCI_ADMA_ERROR),
		       l(SDHCI_ADMA_ADDRESS));
	if (host->ops->dump_uhs2_regs)
		host->ops->dump_uhs2_regs(host);
	if (host->ops->dump_vendor_regs)
		host->ops->dump_vendor_regs(host);
	pr_err("%s: sdhci: ============================================\n", n);
}

u16 sdhci_clock_divider(u32 version, u32 base_hz, u32 hz, u32 *actual_hz)
{
	u32 div;
	if (version < SPEC_300) {
		div = 1;
		if (hz < base_hz)
			for (div = 2; div < 256 && base_hz / div > hz; div *= 2) {
			}
	} else if (hz >= base_hz) {
		div = 1;
	} else if (hz >= base_hz / 2) {
		div = 2;
	} else {
		for (div = 4; div < 2046 && base_hz / div > hz; div += 2) {
		}
	}
	if (actual_hz)
		*actual_hz = base_hz / div;
	u32 reg = div / 2;
	return u16(((reg & 0xff) << 8) | (((reg >> 8) & 3) << 6));
}

void sdhci_set_clock_default(sdhci_host_state *host, u32 hz)
{
	host->mmc->actual_clock = 0;
	sdhci_writew(host, 0, SDHCI_CLOCK_CONTROL);
	if (!hz)
		return;
	u32 actual = 0;
	u16 clk = sdhci_clock_divider(host->version, host->max_clk, hz, &actual);
	host->mmc->actual_clock = actual;
	sdhci_writew(host, clk | CLOCK_INT_EN, SDHCI_CLOCK_CONTROL);
	if (!poll_reg16(host, SDHCI_CLOCK_CONTROL, CLOCK_INT_STABLE, CLOCK_INT_STABLE, 150000)) {
		pr_err("%s: Internal clock never stabilised.\n", mmc_hostname(host->mmc));
		sdhci_dump_registers(host);
		return;
	}
	sdhci_writew(host, clk | CLOCK_INT_EN | CLOCK_INT_STABLE | CLOCK_CARD_EN,
		     SDHCI_CLOCK_CONTROL);
}

void sdhci_set_bus_width_default(sdhci_host_state *host, u8 width)
{
	u8 ctrl = sdhci_readb(host, SDHCI_HOST_CONTROL);
	if (width == MMC_BUS_WIDTH_8) {
		ctrl = u8((ctrl & ~CTRL_4BITBUS) | CTRL_8BITBUS);
	} else {
		if (host->mmc->caps & MMC_CAP_8_BIT_DATA)
			ctrl &= u8(~CTRL_8BITBUS);
		if (width == MMC_BUS_WIDTH_4)
			ctrl |= CTRL_4BITBUS;
		else
			ctrl &= u8(~CTRL_4BITBUS);
	}
	sdhci_writeb(host, ctrl, SDHCI_HOST_CONTROL);
}

void sdhci_reset_default(sdhci_host_state *host, u8 mask)
{
	sdhci_writeb(host, mask, SDHCI_SOFTWARE_RESET);
	if (mask & SDHCI_RESET_ALL)
		host->clock = 0;
	for (u32 waited = 0; sdhci_readb(host, SDHCI_SOFTWARE_RESET) & mask; waited += 10) {
		if (waited >= 100000) {
			pr_err("%s: Reset 0x%x never completed.\n", mmc_hostname(host->mmc),
			       unsigned(mask));
			sdhci_dump_registers(host);
			return;
		}
		udelay(10);
	}
}

void sdhci_set_uhs_default(sdhci_host_state *host, u8 timing)
{
	u16 ctrl2 = sdhci_readw(host, SDHCI_HOST_CONTROL2) & u16(~7u);
	switch (timing) {
	case MMC_TIMING_UHS_SDR25:
		ctrl2 |= 1;
		break;
	case MMC_TIMING_UHS_SDR50:
		ctrl2 |= 2;
		break;
	case MMC_TIMING_UHS_SDR104:
	case MMC_TIMING_MMC_HS200:
		ctrl2 |= 3;
		break;
	case MMC_TIMING_UHS_DDR50:
	case MMC_TIMING_MMC_DDR52:
		ctrl2 |= 4;
		break;
	case MMC_TIMING_MMC_HS400:
		ctrl2 |= 5;
		break;
	default:
		break;
	}
	sdhci_writew(host, ctrl2, SDHCI_HOST_CONTROL2);
}

} // extern "C"
