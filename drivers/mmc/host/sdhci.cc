/*
 * The SD host controller core: set-up from the capabilities (DMA choice,
 * clocks, voltages, limits, the bounce buffer), the bus settings (clock
 * divider, power, width, high speed), card detect and write protect, and
 * the command and data engine with its interrupt handler. A request runs
 * as a chain driven by the interrupts: the set-block-count command, the
 * command, its data phase (SDMA or ADMA2 through the bounce buffer, ADMA2
 * over the request's own segments, or PIO through the data port) and the
 * stop command. A finished request waits in one of two done slots and is
 * reported once: from the hard handler when nothing is left to undo, else
 * from the handler's thread (pages to unmap or copy out of the bounce
 * buffer, a reset to make first) or the "sdhci" completion work.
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
#include <norva/pm_runtime.h>
#include <norva/printk.h>
#include <norva/scatterlist.h>
#include <norva/sched.h>
#include <norva/sdhci.h>
#include <norva/sdio_func.h>
#include <norva/string.h>
#include <norva/time64.h>
#include <norva/timer.h>
#include <norva/workqueue.h>

namespace
{

constexpr u16 TM_DMA = 0x01, TM_BLK_CNT_EN = 0x02, TM_AUTO_CMD12 = 0x04, TM_AUTO_CMD23 = 0x08,
	      TM_READ = 0x10, TM_MULTI = 0x20;
constexpr u16 CMD_RESP_NONE = 0, CMD_RESP_LONG = 1, CMD_RESP_SHORT = 2, CMD_RESP_SHORT_BUSY = 3,
	      CMD_CRC = 0x08, CMD_INDEX = 0x10, CMD_DATA = 0x20;
constexpr u8 CTRL_4BITBUS = 0x02, CTRL_HISPD = 0x04, CTRL_DMA_MASK = 0x18, CTRL_8BITBUS = 0x20;
constexpr u8 POWER_ON = 0x01, POWER_330 = 0x0e, POWER_300 = 0x0c, POWER_180 = 0x0a;
constexpr u16 CLOCK_INT_EN = 0x1, CLOCK_INT_STABLE = 0x2, CLOCK_CARD_EN = 0x4, CLOCK_PLL_EN = 0x8;
constexpr u32 DEFAULT_IRQS = 0xff0003;
constexpr u32 PIO_IRQS = SDHCI_INT_DATA_AVAIL | SDHCI_INT_SPACE_AVAIL;
constexpr u32 DMA_IRQS = SDHCI_INT_DMA_END | SDHCI_INT_ADMA_ERROR;
constexpr u32 MAX_HANDLER_ROUNDS = 16;
constexpr int ISSUE_ATTEMPTS = 11;
/* Acknowledged at once: the command, data and current-limit bits. */
constexpr u32 ACKED_IRQS = 0x7ff003f;
constexpr u32 UNEXPECTED_IRQS = 0xf8006e00; /* bits no part of the engine asks for */
constexpr u32 BLOCK_BYTES_MAX = 512;
constexpr u8 CTRL_ADMA32 = 0x10, CTRL_ADMA64 = 0x18;
constexpr u16 CTRL2_EXEC_TUNING = 0x40, CTRL2_TUNED_CLK = 0x80;
constexpr u32 QUIRK2_TUNING_SETS_SAMPLING_CLOCK = 1u << 12;
constexpr u32 QUIRK_NO_LED = 1u << 19;
/* The engine's other quirks. */
constexpr u32 QUIRK_CLOCK_BEFORE_RESET = 1u << 0, QUIRK_SDMA_ADDR_ALIGN4 = 1u << 7,
	      QUIRK_SDMA_LEN_ALIGN4 = 1u << 8, QUIRK_RESET_AFTER_REQUEST = 1u << 10,
	      QUIRK_PIO_IGNORE_READY_SINGLE = 1u << 13, QUIRK_NO_BUSY_IRQ = 1u << 14,
	      QUIRK_PIO_DELAY = 1u << 18, QUIRK_NO_CARD_NO_RESET = 1u << 2;
constexpr u32 QUIRK2_STOP_WITH_BUSY = 1u << 8, QUIRK2_CLEAR_TRANSFER_MODE = 1u << 10,
	      QUIRK2_SINGLE_NO_BLOCK_COUNT = 1u << 13, QUIRK2_LONG_RESPONSE_HAS_CRC = 1u << 16,
	      QUIRK2_RESET_CMD_DATA_TOGETHER = 1u << 19;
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

/* Version-4 mode of a 4.10 controller or later: the newer layout's extra steps. */
bool v4_410(const sdhci_host_state *host)
{
	return host->v4_mode && host->version >= SDHCI_SPEC_410;
}

/* Sets HOST_CONTROL2's version-4 bit when the glue asked for the mode and it is clear. */
void v4_mode_write(sdhci_host_state *host)
{
	if (!host->v4_mode)
		return;
	u16 ctrl2 = sdhci_readw(host, SDHCI_HOST_CONTROL2);
	if (!(ctrl2 & SDHCI_CTRL2_V4_MODE))
		sdhci_writew(host, u16(ctrl2 | SDHCI_CTRL2_V4_MODE), SDHCI_HOST_CONTROL2);
}

/* SDMA's start address: ADMA_ADDRESS (both words) in version-4 mode, else register 0. */
void sdma_addr_write(sdhci_host_state *host, dma_addr_t addr)
{
	if (host->v4_mode) {
		sdhci_writel(host, u32(addr), SDHCI_ADMA_ADDRESS);
		if (host->flags & SDHCI_USE_64_BIT_DMA)
			sdhci_writel(host, u32(u64(addr) >> 32), SDHCI_ADMA_ADDRESS_HI);
	} else {
		sdhci_writel(host, u32(addr), SDHCI_SDMA_ADDRESS);
	}
}

/* The descriptor table's address; the high word is 0 (bus addresses are 32 bits here). */
void adma_addr_write(sdhci_host_state *host, dma_addr_t addr)
{
	sdhci_writel(host, u32(addr), SDHCI_ADMA_ADDRESS);
	if (host->flags & SDHCI_USE_64_BIT_DMA)
		sdhci_writel(host, 0, SDHCI_ADMA_ADDRESS_HI);
}

/* One 32-bit ADMA2 descriptor as the controller fetches it. */
struct adma2_desc {
	le16 attr;
	le16 len; /* 0: 65536 */
	le32 addr;
};
static_assert(sizeof(adma2_desc) == 8);
static_assert(offsetof(adma2_desc, len) == 2 && offsetof(adma2_desc, addr) == 4);
/* With 64-bit DMA the high address word follows (and 4 reserved bytes in version-4 mode). */
constexpr u32 ADMA2_32_DESC_BYTES = 8, ADMA2_64_DESC_BYTES = 12, ADMA2_V4_DESC_BYTES = 16;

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

/* The card's interrupt on or off (a dead controller is left alone). */
void sdio_irq_switch_locked(sdhci_host_state *host, bool on)
{
	if (host->flags & SDHCI_DEVICE_DEAD)
		return;
	if (on)
		host->ier |= SDHCI_INT_CARD_INT;
	else
		host->ier &= ~SDHCI_INT_CARD_INT;
	write_irq_masks(host);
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

/* A controller whose resets need a card skips them while none is present. */
bool reset(sdhci_host_state *host, u8 mask)
{
	if ((host->quirks & QUIRK_NO_CARD_NO_RESET) &&
	    !(sdhci_readl(host, SDHCI_PRESENT_STATE) & SDHCI_CARD_PRESENT))
		return false;
	host->ops->reset(host, mask);
	return true;
}

/* Why the engine resets: which circuits that takes. */
enum class reset_reason { init, request_error, data_error, tuning_abort, card_removed };

void reset_for(sdhci_host_state *host, reset_reason why)
{
	if ((host->quirks2 & QUIRK2_RESET_CMD_DATA_TOGETHER) || why == reset_reason::init) {
		(void)reset(host, SDHCI_RESET_CMD | SDHCI_RESET_DATA);
		return;
	}
	if (why != reset_reason::data_error)
		(void)reset(host, SDHCI_RESET_CMD);
	(void)reset(host, SDHCI_RESET_DATA);
}

void init_host(sdhci_host_state *host)
{
	if (reset(host, SDHCI_RESET_ALL) && (host->flags & (SDHCI_USE_SDMA | SDHCI_USE_ADMA)) &&
	    host->ops->enable_dma)
		(void)host->ops->enable_dma(host);
	v4_mode_write(host);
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
	if (host->flags & SDHCI_USE_64_BIT_DMA) {
		auto *high =
		    reinterpret_cast<le32 *>(static_cast<u8 *>(*cursor) + sizeof(adma2_desc));
		*high = cpu_to_le32(0);
	}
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
	/* A glue with its own descriptor writer may have chosen its size already. */
	if (!(host->flags & SDHCI_USE_64_BIT_DMA))
		host->desc_sz = ADMA2_32_DESC_BYTES;
	else if (!host->desc_sz)
		host->desc_sz = host->v4_mode ? ADMA2_V4_DESC_BYTES : ADMA2_64_DESC_BYTES;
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
		auto at = (unsigned long long)(host->adma_addr + i * host->desc_sz);
		if (host->flags & SDHCI_USE_64_BIT_DMA)
			pr_err("%s: sdhci: %08llx: DMA 0x%08x%08x, LEN 0x%04x, Attr=0x%02x\n", name,
			       at,
			       unsigned(le32_to_cpu(
				   *reinterpret_cast<const le32 *>(d + sizeof(adma2_desc)))),
			       unsigned(le32_to_cpu(desc->addr)), unsigned(le16_to_cpu(desc->len)),
			       unsigned(attr));
		else
			pr_err("%s: sdhci: %08llx: DMA 0x%08x, LEN 0x%04x, Attr=0x%02x\n", name, at,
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

/* Host cookie of a data transfer: how its pages are mapped for the controller. */
constexpr s32 COOKIE_UNMAPPED = 0, COOKIE_PRE_MAPPED = 1, COOKIE_MAPPED = 2;

/* A command using the data line: one with data, or with a busy response. */
bool uses_data_line(const mmc_cmd *cmd)
{
	return cmd->data || (cmd->flags & MMC_RSP_BUSY);
}

/*
 * Maps the data for the controller: the bounce buffer carries the whole
 * transfer as one segment (writes copied in now), else the scatter list
 * is mapped. Data the pre-request hook mapped keeps its mapping. The
 * bounce buffer is coherent memory: no synchronisation is needed.
 */
int dma_map_data(sdhci_host_state *host, mmc_data_xfer *data, s32 cookie)
{
	if (data->host_cookie == COOKIE_PRE_MAPPED)
		return data->sg_count;
	int count;
	if (host->bounce_buffer) {
		u32 total = data->blksz * data->blocks;
		if (total > host->bounce_buffer_size) {
			pr_err(
			    "%s: asked for transfer of %u bytes exceeds bounce buffer %u bytes\n",
			    mmc_hostname(host->mmc), total, host->bounce_buffer_size);
			return -EIO;
		}
		if (data->flags & MMC_DATA_WRITE) {
			if (host->ops->copy_to_bounce_buffer)
				host->ops->copy_to_bounce_buffer(host, data, total);
			else
				bounce_copy(host, data, total, true);
		}
		count = 1;
	} else {
		count = dma_map_sg_checked(host->mmc->parent, data->sg, int(data->sg_len),
					   data_direction(data), 0);
		if (count == 0)
			return -ENOSPC;
		if (count < 0)
			return count;
	}
	data->sg_count = count;
	data->host_cookie = cookie;
	return count;
}

/* The data's set-up: DMA when every segment suits it, else the data port. */
void data_setup(sdhci_host_state *host, mmc_data_xfer *data)
{
	host->flags &= ~SDHCI_REQ_USE_DMA;
	host->sg_count = 0;
	bool adma = host->flags & SDHCI_USE_ADMA;
	if (host->flags & (SDHCI_USE_SDMA | SDHCI_USE_ADMA)) {
		host->flags |= SDHCI_REQ_USE_DMA;
		u32 len_mask, offset_mask;
		if (adma) {
			len_mask = offset_mask = (host->quirks & SDHCI_QUIRK_ADMA_ALIGN4) ? 3 : 0;
		} else {
			len_mask = (host->quirks & QUIRK_SDMA_LEN_ALIGN4) ? 3 : 0;
			offset_mask = (host->quirks & QUIRK_SDMA_ADDR_ALIGN4) ? 3 : 0;
		}
		scatterlist *sg = data->sg;
		for (u32 i = 0; (len_mask | offset_mask) && i < data->sg_len && sg;
		     i++, sg = sg_next_entry(sg))
			if ((sg->length & len_mask) || (sg->offset & offset_mask))
				host->flags &= ~SDHCI_REQ_USE_DMA;
	}
	if (host->version >= 1) {
		u8 ctrl = u8(sdhci_readb(host, SDHCI_HOST_CONTROL) & ~CTRL_DMA_MASK);
		if ((host->flags & SDHCI_REQ_USE_DMA) && adma)
			ctrl |= CTRL_ADMA32;
		/* 64-bit addressing: a bit of its own in version-4 mode, else the ADMA select. */
		if ((host->flags & SDHCI_REQ_USE_DMA) && (host->flags & SDHCI_USE_64_BIT_DMA)) {
			if (host->v4_mode) {
				u16 ctrl2 = sdhci_readw(host, SDHCI_HOST_CONTROL2);
				if (!(ctrl2 & SDHCI_CTRL2_64BIT_ADDR))
					sdhci_writew(host, u16(ctrl2 | SDHCI_CTRL2_64BIT_ADDR),
						     SDHCI_HOST_CONTROL2);
			} else if (adma) {
				ctrl |= CTRL_ADMA64;
			}
		}
		sdhci_writeb(host, ctrl, SDHCI_HOST_CONTROL);
	}
	if (host->flags & SDHCI_REQ_USE_DMA) {
		int count = dma_map_data(host, data, COOKIE_MAPPED);
		if (count <= 0) {
			pr_warn("%s: cannot map the data for DMA (%d): by the data port\n",
				mmc_hostname(host->mmc), count);
			host->flags &= ~SDHCI_REQ_USE_DMA;
		} else if (adma) {
			host->sg_count = host->bounce_buffer ? 0 : count;
			sdhci_adma_table_build(host, data);
		} else {
			WARN_ON(count != 1);
			sdma_addr_write(host, host->bounce_buffer ? host->bounce_addr
								  : data->sg->dma_address);
		}
	}
	if (!(host->flags & SDHCI_REQ_USE_DMA)) {
		host->blocks = data->blocks;
		host->pio_done = 0;
	}
	set_transfer_irqs(host);
}

/* Data-line and command timers: the one a command is guarded by. */
timer_list *timer_of(sdhci_host_state *host, const mmc_cmd *cmd)
{
	return uses_data_line(cmd) ? &host->data_timer : &host->timer;
}

void timer_arm(sdhci_host_state *host, const mmc_cmd *cmd)
{
	/*
	 * Every command is guarded: by its software time-out when there is one,
	 * else 10 s, or its busy time-out and a second when longer.
	 */
	unsigned long timeout = 10 * HZ;
	if (host->data_timeout_ns)
		timeout = __usecs_to_jiffies(u32((host->data_timeout_ns + 999) / 1000));
	else if (!cmd->data && cmd->busy_timeout > 9000)
		timeout = __msecs_to_jiffies(((cmd->busy_timeout + 999) / 1000 + 1) * 1000);
	(void)mod_timer(timer_of(host, cmd), jiffies + timeout);
}

void timer_disarm(sdhci_host_state *host, const mmc_cmd *cmd)
{
	(void)KLIBC(timer_delete)(timer_of(host, cmd));
}

void transfer_mode_write(sdhci_host_state *host, mmc_cmd *cmd)
{
	if (!cmd->data) {
		/* A tuning command keeps the transfer mode its caller wrote. */
		if (!(host->quirks2 & QUIRK2_CLEAR_TRANSFER_MODE))
			sdhci_writew(host,
				     u16(sdhci_readw(host, SDHCI_TRANSFER_MODE) &
					 ~(TM_AUTO_CMD12 | TM_AUTO_CMD23)),
				     SDHCI_TRANSFER_MODE);
		else if (!is_tuning(cmd->opcode))
			sdhci_writew(host, 0, SDHCI_TRANSFER_MODE);
		return;
	}
	mmc_data_xfer *data = cmd->data;
	mmc_req *mrq = cmd->mrq;
	u16 mode = TM_BLK_CNT_EN;
	if (data->blocks > 1 || cmd->opcode == 18 || cmd->opcode == 25) {
		mode = TM_BLK_CNT_EN | TM_MULTI;
		/* The controller sends the set-block-count before, or the stop after. */
		bool auto23 = mrq && mrq->sbc && (host->flags & SDHCI_AUTO_CMD23);
		bool auto12 = mrq && !mrq->sbc && (host->flags & SDHCI_AUTO_CMD12) &&
			      !mrq->cap_cmd_during_tfr && cmd->opcode != 53;
		if (v4_410(host) && (auto23 || auto12)) {
			/* Both auto bits: HOST_CONTROL2 chooses which command. */
			u16 ctrl2 = sdhci_readw(host, SDHCI_HOST_CONTROL2);
			ctrl2 = auto23 ? u16(ctrl2 | SDHCI_CTRL2_AUTO_CMD23_SELECT)
				       : u16(ctrl2 & ~SDHCI_CTRL2_AUTO_CMD23_SELECT);
			sdhci_writew(host, ctrl2, SDHCI_HOST_CONTROL2);
			mode |= TM_AUTO_CMD12 | TM_AUTO_CMD23;
		} else if (auto23) {
			mode |= TM_AUTO_CMD23;
		} else if (auto12) {
			mode |= TM_AUTO_CMD12;
		}
		if (auto23)
			sdhci_writel(host, mrq->sbc->arg, SDHCI_SDMA_ADDRESS);
	} else if (host->quirks2 & QUIRK2_SINGLE_NO_BLOCK_COUNT) {
		mode = 0;
	}
	if (data->flags & MMC_DATA_READ)
		mode |= TM_READ;
	if (host->flags & SDHCI_REQ_USE_DMA)
		mode |= TM_DMA;
	sdhci_writew(host, mode, SDHCI_TRANSFER_MODE);
}

/* Whether the controller sends the data's stop itself. */
bool auto_cmd12_used(sdhci_host_state *host, const mmc_req *mrq)
{
	const mmc_cmd *cmd = mrq->cmd;
	const mmc_data_xfer *data = mrq->data;
	return data && !mrq->sbc && (host->flags & SDHCI_AUTO_CMD12) && !mrq->cap_cmd_during_tfr &&
	       cmd->opcode != 53 && (data->blocks > 1 || cmd->opcode == 18 || cmd->opcode == 25);
}

/*
 * Starts a command when the lines it needs are free; false (nothing
 * changed) when the controller still holds them.
 */
bool issue_command(sdhci_host_state *host, mmc_cmd *cmd)
{
	WARN_ON(host->cmd);
	cmd->error = 0;
	if ((host->quirks2 & QUIRK2_STOP_WITH_BUSY) && cmd->opcode == 12)
		cmd->flags |= MMC_RSP_BUSY;
	mmc_req *mrq = cmd->mrq;
	bool stop = mrq && mrq->data && cmd == mrq->data->stop;
	u32 mask = SDHCI_CMD_INHIBIT;
	if (!stop && uses_data_line(cmd))
		mask |= SDHCI_DATA_INHIBIT;
	if (sdhci_readl(host, SDHCI_PRESENT_STATE) & mask)
		return false;
	host->cmd = cmd;
	host->data_timeout_ns = 0;
	if (uses_data_line(cmd)) {
		WARN_ON(host->data_cmd);
		host->data_cmd = cmd;
		sdhci_program_timeout(host, cmd);
	}
	if (mmc_data_xfer *data = cmd->data) {
		WARN_ON(host->data);
		host->data = data;
		host->data_done_early = false;
		data->bytes_xfered = 0;
		data_setup(host, data);
		sdhci_writew(host, u16(((host->sdma_boundary & 7) << 12) | (data->blksz & 0xfff)),
			     SDHCI_BLOCK_SIZE);
		if (v4_410(host) && (host->quirks2 & SDHCI_QUIRK2_32BIT_BLOCK_COUNT)) {
			if (sdhci_readw(host, SDHCI_BLOCK_COUNT))
				sdhci_writew(host, 0, SDHCI_BLOCK_COUNT);
			sdhci_writel(host, data->blocks, SDHCI_32BIT_BLOCK_COUNT);
		} else {
			sdhci_writew(host, u16(data->blocks), SDHCI_BLOCK_COUNT);
		}
	}
	sdhci_writel(host, cmd->arg, SDHCI_ARGUMENT);
	transfer_mode_write(host, cmd);
	/* No response type carries 136 bits and busy: sent as a plain 136-bit one. */
	if ((cmd->flags & MMC_RSP_136) && (cmd->flags & MMC_RSP_BUSY)) {
		WARN_ONCE(1, "Unsupported response type!\n");
		cmd->flags &= ~MMC_RSP_BUSY;
	}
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
	timer_arm(host, cmd);
	sdhci_writew(host, u16((cmd->opcode & 0x3f) << 8) | flags, SDHCI_COMMAND);
	return true;
}

/* No card, or no controller: the command fails with -ENOMEDIUM. */
bool card_gone_error(sdhci_host_state *host, mmc_cmd *cmd, bool present)
{
	if (present && !(host->flags & SDHCI_DEVICE_DEAD))
		return false;
	cmd->error = -ENOMEDIUM;
	return true;
}

/*
 * Starts a command in process context, waiting up to eleven times about
 * a millisecond (the lock let go) for the controller to free its lines.
 */
bool issue_command_retrying(sdhci_host_state *host, mmc_cmd *cmd, unsigned long *flags)
    REQUIRES(host->lock)
{
	bool was_deferred = host->deferred_cmd == cmd;
	for (int attempt = 1;; attempt++) {
		if (issue_command(host, cmd)) {
			if (host->deferred_cmd == cmd)
				host->deferred_cmd = nullptr;
			return true;
		}
		if (attempt == ISSUE_ATTEMPTS)
			break;
		spin_unlock_irqrestore(&host->lock, *flags);
		usleep_range_state(1000, 1250, TASK_UNINTERRUPTIBLE);
		bool present = host->mmc->ops->get_cd(host->mmc) != 0;
		spin_lock_irqsave(&host->lock, *flags);
		if (was_deferred && host->deferred_cmd != cmd)
			return true; /* the thread took it meanwhile */
		if (card_gone_error(host, cmd, present))
			return false;
	}
	pr_err("%s: Controller never released inhibit bit(s).\n", mmc_hostname(host->mmc));
	host->mmc->err_stats[MMC_ERR_CONTROLLER_TIMEOUT]++;
	sdhci_dump_registers(host);
	cmd->error = -EIO;
	return false;
}

/* The activity LED: on while a request runs. */
void led_set(sdhci_host_state *host, bool on)
{
	if (host->quirks & QUIRK_NO_LED)
		return;
	u8 ctrl = sdhci_readb(host, SDHCI_HOST_CONTROL);
	sdhci_writeb(host, on ? u8(ctrl | CTRL_LED) : u8(ctrl & ~CTRL_LED), SDHCI_HOST_CONTROL);
}

/* The lines are reset before a failed request is reported. */
bool request_needs_reset(sdhci_host_state *host, const mmc_req *mrq)
{
	if (host->flags & SDHCI_DEVICE_DEAD)
		return false;
	return (host->quirks & QUIRK_RESET_AFTER_REQUEST) || (mrq->cmd && mrq->cmd->error) ||
	       (mrq->sbc && mrq->sbc->error) ||
	       (mrq->data && mrq->data->stop && mrq->data->stop->error);
}

void done_slot_put(sdhci_host_state *host, mmc_req *mrq)
{
	for (mmc_req *slot : host->mrqs_done)
		if (WARN_ON(slot == mrq))
			return;
	for (mmc_req *&slot : host->mrqs_done)
		if (!slot) {
			slot = mrq;
			return;
		}
	WARN_ON(1);
}

/*
 * The request is over: whatever of it is current is dropped, and it waits
 * in a done slot to be reported (by the handler, its thread or the
 * completion work) once the lock is let go.
 */
void request_finish_locked(sdhci_host_state *host, mmc_req *mrq)
{
	if (host->cmd && host->cmd->mrq == mrq)
		host->cmd = nullptr;
	if (host->data_cmd && host->data_cmd->mrq == mrq)
		host->data_cmd = nullptr;
	if (host->deferred_cmd && host->deferred_cmd->mrq == mrq)
		host->deferred_cmd = nullptr;
	if (host->data && host->data->mrq == mrq)
		host->data = nullptr;
	if (request_needs_reset(host, mrq))
		host->pending_reset = true;
	done_slot_put(host, mrq);
	timer_disarm(host, mrq->cmd);
	if (!host->cmd && !host->data_cmd)
		led_set(host, false);
}

void request_finish(sdhci_host_state *host, mmc_req *mrq)
{
	request_finish_locked(host, mrq);
	(void)queue_work(host->complete_wq, &host->complete_work);
}

void report(sdhci_host_state *host, mmc_req *mrq)
{
	if (host->ops->request_done)
		host->ops->request_done(host, mrq);
	else
		mmc_req_done(host->mmc, mrq);
}

void data_finish_common(sdhci_host_state *host, bool defer_reset)
{
	mmc_data_xfer *data = host->data;
	mmc_cmd *data_cmd = host->data_cmd;
	host->data = nullptr;
	host->data_cmd = nullptr;
	if (data->error) {
		if (defer_reset)
			host->pending_reset = true;
		else if (!host->cmd || host->cmd == data_cmd)
			reset_for(host, reset_reason::request_error);
		else
			reset_for(host, reset_reason::data_error);
	}
	/* ADMA reads: the heads of unaligned segments back from their slots. */
	if ((host->flags & SDHCI_USE_ADMA) && (host->flags & SDHCI_REQ_USE_DMA) &&
	    (data->flags & MMC_DATA_READ) && host->sg_count)
		sdhci_adma_table_post(host, data);
	data->bytes_xfered = data->error ? 0 : data->blksz * data->blocks;
}

/*
 * The data phase is over: the stop ends an open-ended transfer, and any
 * transfer that failed; after a good one the controller may have sent it
 * already. A stop that cannot start now waits for the thread.
 */
void data_finish(sdhci_host_state *host, bool software_timeout)
{
	mmc_data_xfer *data = host->data;
	mmc_req *mrq = data->mrq;
	data_finish_common(host, false);
	bool auto_stop = auto_cmd12_used(host, mrq);
	if (data->stop && ((!mrq->sbc && !auto_stop) || data->error)) {
		if (mrq->cap_cmd_during_tfr) {
			request_finish_locked(host, mrq);
			return;
		}
		host->cmd = nullptr;
		if (!issue_command(host, data->stop)) {
			if (software_timeout) {
				data->stop->error = -EIO;
				request_finish_locked(host, mrq);
			} else {
				WARN_ON(host->deferred_cmd);
				host->deferred_cmd = data->stop;
			}
		}
		return;
	}
	if (auto_stop && data->stop && !data->error)
		data->stop->resp[0] = sdhci_readl(host, SDHCI_RESPONSE + 12);
	request_finish_locked(host, mrq);
}

void read_response(sdhci_host_state *host, mmc_cmd *cmd)
{
	if (cmd->flags & MMC_RSP_136) {
		/* Bits 127-8 of the register in the four words: shift the CRC byte back in. */
		u32 r[4];
		for (unsigned i = 0; i < 4; i++)
			r[i] = sdhci_readl(host, SDHCI_RESPONSE + 4 * (3 - i));
		if (host->quirks2 & QUIRK2_LONG_RESPONSE_HAS_CRC) {
			for (unsigned i = 0; i < 4; i++)
				cmd->resp[i] = r[i];
			return;
		}
		for (unsigned i = 0; i < 4; i++) {
			cmd->resp[i] = r[i] << 8;
			if (i != 3)
				cmd->resp[i] |= r[i + 1] >> 24;
		}
	} else if (cmd->flags & MMC_RSP_PRESENT) {
		cmd->resp[0] = sdhci_readl(host, SDHCI_RESPONSE);
	}
}

void command_finish(sdhci_host_state *host)
{
	mmc_cmd *cmd = host->cmd;
	mmc_req *mrq = cmd->mrq;
	host->cmd = nullptr;
	read_response(host, cmd);
	if (mrq->cap_cmd_during_tfr && cmd == mrq->cmd)
		mmc_req_command_done(host->mmc, mrq);
	/* A busy period ends with its transfer-complete interrupt. */
	if ((cmd->flags & MMC_RSP_BUSY) && !cmd->data && cmd == host->data_cmd &&
	    !(host->quirks & QUIRK_NO_BUSY_IRQ))
		return;
	if (cmd == mrq->sbc) {
		if (!issue_command(host, mrq->cmd)) {
			WARN_ON(host->deferred_cmd);
			host->deferred_cmd = mrq->cmd;
		}
		return;
	}
	if (host->data && host->data_done_early)
		data_finish(host, false);
	else if (!cmd->data)
		request_finish_locked(host, mrq);
}

/* The interrupt handler's report of status nothing was waiting for. */
void nothing_in_progress(sdhci_host_state *host, const char *what, u32 bits)
{
	if (host->pending_reset)
		return;
	pr_err("%s: Got %s interrupt 0x%08x even though no %s operation was in progress.\n",
	       mmc_hostname(host->mmc), what, unsigned(bits), what);
	host->mmc->err_stats[MMC_ERR_UNEXPECTED_IRQ]++;
	sdhci_dump_registers(host);
}

/*
 * The command half of the status; a CRC error on the response of a data
 * command adds a data CRC error to *status, so that the data half ends
 * the request (with its stop command).
 */
void command_interrupt(sdhci_host_state *host, u32 bits, u32 *status)
{
	mmc_host *mmc = host->mmc;
	/*
	 * The controller's own CMD12 failed: a data error (time-out or CRC, as
	 * AUTO_CMD_STATUS says), so that the data path ends the request.
	 */
	if ((bits & SDHCI_INT_AUTO_CMD_ERR) && host->data_cmd && !host->data_cmd->mrq->sbc &&
	    (host->flags & SDHCI_AUTO_CMD12)) {
		u16 auto_status = sdhci_readw(host, SDHCI_AUTO_CMD_STATUS);
		*status |=
		    (auto_status & AUTO_CMD_TIMEOUT) ? SDHCI_INT_DATA_TIMEOUT : SDHCI_INT_DATA_CRC;
		return;
	}
	mmc_cmd *cmd = host->cmd;
	if (!cmd) {
		nothing_in_progress(host, "command", bits);
		return;
	}
	if (bits & (SDHCI_INT_TIMEOUT | SDHCI_INT_CRC | SDHCI_INT_END_BIT | SDHCI_INT_INDEX)) {
		if (bits & SDHCI_INT_TIMEOUT) {
			cmd->error = -ETIMEDOUT;
			mmc->err_stats[MMC_ERR_CMD_TIMEOUT]++;
		} else {
			cmd->error = -EILSEQ;
			if (!is_tuning(cmd->opcode))
				mmc->err_stats[MMC_ERR_CMD_CRC]++;
		}
		if (cmd->data && (bits & (SDHCI_INT_TIMEOUT | SDHCI_INT_CRC)) == SDHCI_INT_CRC) {
			host->cmd = nullptr;
			*status |= SDHCI_INT_DATA_CRC;
			return;
		}
		request_finish_locked(host, cmd->mrq);
		return;
	}
	/* The controller's own CMD23 failed: the request fails with it. */
	if (bits & SDHCI_INT_AUTO_CMD_ERR) {
		u16 auto_status = sdhci_readw(host, SDHCI_AUTO_CMD_STATUS);
		mmc->err_stats[MMC_ERR_AUTO_CMD]++;
		int err = (auto_status & AUTO_CMD_TIMEOUT) ? -ETIMEDOUT : -EILSEQ;
		mmc_req *mrq = cmd->mrq;
		if (mrq->sbc && (host->flags & SDHCI_AUTO_CMD23)) {
			mrq->sbc->error = err;
			request_finish_locked(host, mrq);
			return;
		}
	}
	if (bits & SDHCI_INT_RESPONSE)
		command_finish(host);
}

/* Moves whole blocks through the data port while the controller has them. */
void pio_transfer(sdhci_host_state *host)
{
	mmc_data_xfer *data = host->data;
	bool read = data->flags & MMC_DATA_READ;
	u32 ready = read ? SDHCI_DATA_AVAILABLE : SDHCI_SPACE_AVAILABLE;
	if ((host->quirks & QUIRK_PIO_IGNORE_READY_SINGLE) && data->blocks == 1)
		ready = ~0u;
	u8 block[BLOCK_BYTES_MAX];
	u32 len = data->blksz <= BLOCK_BYTES_MAX ? data->blksz : BLOCK_BYTES_MAX;
	while (host->blocks && (sdhci_readl(host, SDHCI_PRESENT_STATE) & ready)) {
		if (host->quirks & QUIRK_PIO_DELAY)
			udelay(100);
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

void data_interrupt(sdhci_host_state *host, u32 bits)
{
	mmc_host *mmc = host->mmc;
	mmc_data_xfer *data = host->data;
	u32 index = command_index(host);
	if (!data && (bits & SDHCI_INT_DATA_AVAIL) && is_tuning(index)) {
		/* A tuning block arrived: the sampling point is judged, the data is not read. */
		host->tuning_done = 1;
		wake_up(&host->buf_ready_int);
		return;
	}
	if (!data) {
		/* The end of a busy period after a command without data. */
		mmc_cmd *busy = host->data_cmd;
		if (busy && (busy->flags & MMC_RSP_BUSY)) {
			if (bits & SDHCI_INT_DATA_TIMEOUT) {
				host->data_cmd = nullptr;
				busy->error = -ETIMEDOUT;
				mmc->err_stats[MMC_ERR_CMD_TIMEOUT]++;
				request_finish_locked(host, busy->mrq);
				return;
			}
			if (bits & SDHCI_INT_DATA_END) {
				host->data_cmd = nullptr;
				/* Its command complete is still to come. */
				if (host->cmd == busy)
					return;
				request_finish_locked(host, busy->mrq);
				return;
			}
		}
		nothing_in_progress(host, "data", bits);
		return;
	}
	/* A CRC error on a bus test read (CMD14) is what the test looks for, not a failure. */
	bool bus_test = index == 14;
	bool tuning = is_tuning(index);
	if (bits & SDHCI_INT_DATA_TIMEOUT) {
		data->error = -ETIMEDOUT;
		mmc->err_stats[MMC_ERR_DATA_TIMEOUT]++;
	} else if (bits & SDHCI_INT_DATA_END_BIT) {
		data->error = -EILSEQ;
		if (!tuning)
			mmc->err_stats[MMC_ERR_DATA_CRC]++;
	} else if ((bits & (SDHCI_INT_DATA_CRC | SDHCI_INT_TUNING_ERROR)) && !bus_test) {
		data->error = -EILSEQ;
		if (!tuning)
			mmc->err_stats[MMC_ERR_DATA_CRC]++;
		if (bits & SDHCI_INT_TUNING_ERROR)
			sdhci_writew(host,
				     u16(sdhci_readw(host, SDHCI_HOST_CONTROL2) & ~CTRL2_TUNED_CLK),
				     SDHCI_HOST_CONTROL2);
	} else if (bits & SDHCI_INT_ADMA_ERROR) {
		pr_err("%s: ADMA error: 0x%08x\n", mmc_hostname(mmc), unsigned(bits));
		adma_error_dump(host);
		mmc->err_stats[MMC_ERR_ADMA]++;
		data->error = -EIO;
		if (host->ops->adma_workaround)
			host->ops->adma_workaround(host, bits);
	}
	if (data->error) {
		data_finish(host, false);
		return;
	}
	if (bits & (SDHCI_INT_DATA_AVAIL | SDHCI_INT_SPACE_AVAIL))
		pio_transfer(host);
	if (bits & SDHCI_INT_DMA_END) {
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
		sdma_addr_write(host, next);
	}
	if (bits & SDHCI_INT_DATA_END) {
		if (host->cmd == host->data_cmd)
			host->data_done_early = true;
		else
			data_finish(host, false);
	}
}

/*
 * A finished request's data back to the processor: a read's bytes out of
 * the bounce buffer, or its own segments unmapped.
 */
void complete_dma(sdhci_host_state *host, mmc_req *mrq)
{
	mmc_data_xfer *data = mrq->data;
	if (!data || data->host_cookie != COOKIE_MAPPED)
		return;
	if (host->bounce_buffer) {
		if (data->flags & MMC_DATA_READ) {
			u32 length = data->bytes_xfered;
			if (length > host->bounce_buffer_size) {
				pr_err("%s: bounce buffer is %u bytes but DMA claims to have "
				       "transferred %u bytes\n",
				       mmc_hostname(host->mmc), host->bounce_buffer_size, length);
				length = host->bounce_buffer_size;
			}
			bounce_copy(host, data, length, false);
		}
	} else {
		dma_unmap_sg_list(host->mmc->parent, data->sg, int(data->sg_len),
				  data_direction(data), 0);
	}
	data->host_cookie = COOKIE_UNMAPPED;
}

/*
 * Reports the first finished request; true when there is nothing (more)
 * to do now. A failed request waits until both lines are free, and the
 * controller is reset before it is reported.
 */
bool complete_one(sdhci_host_state *host)
{
	unsigned long flags;
	spin_lock_irqsave(&host->lock, flags);
	mmc_req **slot = nullptr;
	for (mmc_req *&s : host->mrqs_done)
		if (s) {
			slot = &s;
			break;
		}
	if (!slot) {
		spin_unlock_irqrestore(&host->lock, flags);
		return true;
	}
	mmc_req *mrq = *slot;
	if (request_needs_reset(host, mrq)) {
		if (host->cmd || host->data_cmd) {
			spin_unlock_irqrestore(&host->lock, flags);
			return true;
		}
		if (host->quirks & QUIRK_CLOCK_BEFORE_RESET)
			host->ops->set_clock(host, host->clock);
		reset_for(host, reset_reason::request_error);
		host->pending_reset = false;
	}
	if (host->flags & SDHCI_REQ_USE_DMA)
		complete_dma(host, mrq);
	*slot = nullptr;
	spin_unlock_irqrestore(&host->lock, flags);
	report(host, mrq);
	return false;
}

void completion_work(work_item *work)
{
	sdhci_host_state *host = record_of(work, sdhci_host_state, complete_work);
	while (!complete_one(host)) {
	}
}

/* Fails whatever is outstanding with -ENOMEDIUM: the data command, then the command. */
void fail_outstanding(sdhci_host_state *host)
{
	mmc_cmd *outstanding[] = {host->data_cmd, host->cmd};
	for (mmc_cmd *cmd : outstanding) {
		/* Finishing the first may have dropped the second (one request). */
		if (!cmd || (cmd != host->data_cmd && cmd != host->cmd))
			continue;
		cmd->error = -ENOMEDIUM;
		if (cmd->mrq->data)
			cmd->mrq->data->error = -ENOMEDIUM;
		request_finish(host, cmd->mrq);
	}
}

} // namespace

irqreturn_t sdhci_interrupt(int, void *cookie)
{
	auto *host = static_cast<sdhci_host_state *>(cookie);
	irqreturn_t result = IRQ_NONE;
	mmc_req *taken[2] = {};
	u32 unexpected = 0;
	unsigned long flags;
	spin_lock_irqsave(&host->lock, flags);
	u32 status = sdhci_readl(host, SDHCI_INT_STATUS);
	if (!status || status == 0xffffffff) {
		spin_unlock_irqrestore(&host->lock, flags);
		return IRQ_NONE;
	}
	for (unsigned round = 0; round < MAX_HANDLER_ROUNDS && status; round++) {
		if (host->ops->irq) {
			status = host->ops->irq(host, status);
			if (!status)
				goto next;
		}
		sdhci_writel(host, status & ACKED_IRQS, SDHCI_INT_STATUS);
		if (status & (SDHCI_INT_CARD_INSERT | SDHCI_INT_CARD_REMOVE)) {
			card_detection(host, true);
			u32 card = status & (SDHCI_INT_CARD_INSERT | SDHCI_INT_CARD_REMOVE);
			sdhci_writel(host, card, SDHCI_INT_STATUS);
			host->thread_isr |= card;
			result = IRQ_WAKE_THREAD;
		}
		if (status & SDHCI_INT_CMD_MASK)
			command_interrupt(host, status & SDHCI_INT_CMD_MASK, &status);
		if (status & SDHCI_INT_DATA_MASK)
			data_interrupt(host, status & SDHCI_INT_DATA_MASK);
		if (status & SDHCI_INT_BUS_POWER)
			pr_err("%s: Card is consuming too much power!\n", mmc_hostname(host->mmc));
		if ((status & SDHCI_INT_RETUNE) && host->mmc->can_retune)
			host->mmc->need_retune = 1;
		/* The card's interrupt: off until its handlers have run. */
		if ((status & SDHCI_INT_CARD_INT) && (host->ier & SDHCI_INT_CARD_INT)) {
			sdio_irq_switch_locked(host, false);
			sdio_irq_signal(host->mmc);
		}
		if (status & UNEXPECTED_IRQS) {
			sdhci_writel(host, status & UNEXPECTED_IRQS, SDHCI_INT_STATUS);
			unexpected |= status & UNEXPECTED_IRQS;
		}
	next:
		if (result == IRQ_NONE)
			result = IRQ_HANDLED;
		status = sdhci_readl(host, SDHCI_INT_STATUS);
		if (status == 0xffffffff)
			break;
	}
	/*
	 * Requests whose pages need no unmapping are reported from here; the
	 * others, and any that wait for a reset, by the thread.
	 */
	for (unsigned i = 0; i < 2; i++) {
		mmc_req *mrq = host->mrqs_done[i];
		if (!mrq)
			continue;
		if (host->pending_reset || host->always_defer ||
		    ((host->flags & SDHCI_REQ_USE_DMA) && mrq->data &&
		     mrq->data->host_cookie == COOKIE_MAPPED)) {
			result = IRQ_WAKE_THREAD;
		} else {
			taken[i] = mrq;
			host->mrqs_done[i] = nullptr;
		}
	}
	bool deferred = host->deferred_cmd;
	spin_unlock_irqrestore(&host->lock, flags);
	for (mmc_req *mrq : taken)
		if (mrq)
			report(host, mrq);
	if (unexpected) {
		pr_err("%s: Unexpected interrupt 0x%08x.\n", mmc_hostname(host->mmc), unexpected);
		host->mmc->err_stats[MMC_ERR_UNEXPECTED_IRQ]++;
		sdhci_dump_registers(host);
	}
	return deferred ? IRQ_WAKE_THREAD : result;
}

/*
 * The handler's thread: reports what the handler left, starts a deferred
 * command, and on card insertion or removal lets the card layer look
 * again.
 */
irqreturn_t sdhci_interrupt_thread(int, void *cookie)
{
	auto *host = static_cast<sdhci_host_state *>(cookie);
	mmc_host *mmc = host->mmc;
	while (!complete_one(host)) {
	}
	unsigned long flags;
	spin_lock_irqsave(&host->lock, flags);
	u32 bits = host->thread_isr;
	host->thread_isr = 0;
	if (mmc_cmd *cmd = host->deferred_cmd)
		if (!issue_command_retrying(host, cmd, &flags))
			request_finish(host, cmd->mrq);
	spin_unlock_irqrestore(&host->lock, flags);
	if (bits & (SDHCI_INT_CARD_INSERT | SDHCI_INT_CARD_REMOVE)) {
		if (mmc->ops->card_event)
			mmc->ops->card_event(mmc);
		mmc_card_change_notify(mmc, __msecs_to_jiffies(200));
	}
	return IRQ_HANDLED;
}

namespace
{

/* A command the controller never answered. */
void command_timer_fired(timer_list *t)
{
	sdhci_host_state *host = record_of(t, sdhci_host_state, timer);
	unsigned long flags;
	spin_lock_irqsave(&host->lock, flags);
	if (host->cmd && !uses_data_line(host->cmd)) {
		pr_err("%s: Timeout waiting for hardware cmd interrupt.\n",
		       mmc_hostname(host->mmc));
		host->mmc->err_stats[MMC_ERR_REQUEST_TIMEOUT]++;
		sdhci_dump_registers(host);
		host->cmd->error = -ETIMEDOUT;
		request_finish(host, host->cmd->mrq);
	}
	spin_unlock_irqrestore(&host->lock, flags);
}

/* A data phase or busy period that never ended. */
void data_timer_fired(timer_list *t)
{
	sdhci_host_state *host = record_of(t, sdhci_host_state, data_timer);
	unsigned long flags;
	spin_lock_irqsave(&host->lock, flags);
	if (host->data || host->data_cmd || (host->cmd && uses_data_line(host->cmd))) {
		pr_err("%s: Timeout waiting for hardware interrupt.\n", mmc_hostname(host->mmc));
		host->mmc->err_stats[MMC_ERR_REQUEST_TIMEOUT]++;
		sdhci_dump_registers(host);
		if (host->data) {
			host->data->error = -ETIMEDOUT;
			data_finish(host, true);
			(void)queue_work(host->complete_wq, &host->complete_work);
		} else {
			mmc_cmd *cmd = host->data_cmd ? host->data_cmd : host->cmd;
			cmd->error = -ETIMEDOUT;
			request_finish(host, cmd->mrq);
		}
	}
	spin_unlock_irqrestore(&host->lock, flags);
}

void sdhci_start_request(mmc_host *mmc, mmc_req *mrq)
{
	sdhci_host_state *host = state_of(mmc);
	bool present = mmc->ops->get_cd(mmc) != 0;
	unsigned long flags;
	spin_lock_irqsave(&host->lock, flags);
	led_set(host, true);
	if (card_gone_error(host, mrq->cmd, present)) {
		request_finish(host, mrq);
	} else {
		mmc_cmd *first =
		    mrq->sbc && !(host->flags & SDHCI_AUTO_CMD23) ? mrq->sbc : mrq->cmd;
		if (!issue_command_retrying(host, first, &flags))
			request_finish(host, mrq);
	}
	spin_unlock_irqrestore(&host->lock, flags);
}

/*
 * The next request's pages mapped while the current one runs (when the
 * last transfer went by DMA and no bounce buffer is in between).
 */
void sdhci_premap_request(mmc_host *mmc, mmc_req *mrq)
{
	sdhci_host_state *host = state_of(mmc);
	mmc_data_xfer *data = mrq->data;
	if (!data)
		return;
	data->host_cookie = COOKIE_UNMAPPED;
	if ((host->flags & SDHCI_REQ_USE_DMA) && !host->bounce_buffer)
		(void)dma_map_data(host, data, COOKIE_PRE_MAPPED);
}

void sdhci_unmap_request(mmc_host *mmc, mmc_req *mrq, int)
{
	sdhci_host_state *host = state_of(mmc);
	mmc_data_xfer *data = mrq->data;
	if (!data || !data->host_cookie)
		return;
	if (!host->bounce_buffer)
		dma_unmap_sg_list(mmc->parent, data->sg, int(data->sg_len), data_direction(data),
				  0);
	data->host_cookie = COOKIE_UNMAPPED;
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
	if (host->version >= SDHCI_SPEC_300)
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
	unsigned long flags;
	spin_lock_irqsave(&host->lock, flags);
	if ((host->cmd || host->data_cmd) && !present) {
		pr_err("%s: Card removed during transfer!\n", mmc_hostname(mmc));
		pr_err("%s: Resetting controller.\n", mmc_hostname(mmc));
		reset_for(host, reset_reason::card_removed);
		fail_outstanding(host);
	}
	spin_unlock_irqrestore(&host->lock, flags);
}

int sdhci_card_busy(mmc_host *mmc)
{
	return !(sdhci_readl(state_of(mmc), SDHCI_PRESENT_STATE) & SDHCI_DATA_0_LVL);
}

/* While the card's interrupt is on, the controller is kept from runtime suspend. */
void sdhci_enable_sdio_irq(mmc_host *mmc, int enable)
{
	sdhci_host_state *host = state_of(mmc);
	if (enable && mmc->parent)
		pm_rt_usage_get(mmc->parent);
	unsigned long flags;
	spin_lock_irqsave(&host->lock, flags);
	sdio_irq_switch_locked(host, enable);
	spin_unlock_irqrestore(&host->lock, flags);
	if (!enable && mmc->parent)
		pm_rt_usage_put(mmc->parent);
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
	reset_for(host, reset_reason::tuning_abort);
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
	if (!issue_command_retrying(host, &cmd, &flags)) {
		spin_unlock_irqrestore(&host->lock, flags);
		host->tuning_done = 0;
		return;
	}
	/* Only the block is waited for: no command-complete, no timer. */
	host->cmd = nullptr;
	timer_disarm(host, &cmd);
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
    .post_req = sdhci_unmap_request,
    .pre_req = sdhci_premap_request,
    .request = sdhci_start_request,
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

/*
 * The device's DMA masks for the DMA chosen: the glue's own hook, or 64
 * bits when the controller addresses them (falling back to 32), else 32.
 * False when no mask could be set.
 */
bool dma_masks_set(sdhci_host_state *host)
{
	const char *name = mmc_hostname(host->mmc);
	if (host->ops->set_dma_mask)
		return host->ops->set_dma_mask(host) == 0;
	if (host->quirks2 & SDHCI_QUIRK2_NO_64BIT_DMA)
		host->flags &= ~SDHCI_USE_64_BIT_DMA;
	device *dev = host->mmc->parent;
	if (!dev)
		return true; /* nothing to restrict */
	if (host->flags & SDHCI_USE_64_BIT_DMA) {
		if (dma_set_mask(dev, ~0ull) || dma_set_coherent_mask(dev, ~0ull)) {
			pr_warn("%s: Failed to set 64-bit DMA mask.\n", name);
			host->flags &= ~SDHCI_USE_64_BIT_DMA;
		} else {
			return true;
		}
	}
	if (dma_set_mask(dev, 0xffffffffull) || dma_set_coherent_mask(dev, 0xffffffffull)) {
		pr_warn("%s: Failed to set 32-bit DMA mask.\n", name);
		return false;
	}
	return true;
}

} // namespace

const char *sdhci_dma_name(const sdhci_host_state *host)
{
	if (host->flags & SDHCI_USE_ADMA)
		return (host->flags & SDHCI_USE_64_BIT_DMA) ? "ADMA 64-bit" : "ADMA";
	return (host->flags & SDHCI_USE_SDMA) ? "DMA" : "PIO";
}

/* The mode itself is switched on when set-up reads the capabilities. */
void sdhci_enable_v4_mode(sdhci_host_state *host)
{
	host->v4_mode = true;
}

/* Capabilities into the host's clocks, voltages, abilities and limits. */
int sdhci_setup(sdhci_host_state *host)
{
	mmc_host *mmc = host->mmc;
	const char *name = mmc_hostname(mmc);
	if (sdhci_debug_quirks)
		host->quirks = sdhci_debug_quirks;
	if (sdhci_debug_quirks2)
		host->quirks2 = sdhci_debug_quirks2;
	(void)reset(host, SDHCI_RESET_ALL);
	v4_mode_write(host);
	host->version = sdhci_readw(host, SDHCI_HOST_VERSION) & 0xff;
	host->caps = sdhci_readl(host, SDHCI_CAPABILITIES);
	host->caps1 = host->version >= SDHCI_SPEC_300 ? sdhci_readl(host, SDHCI_CAPABILITIES_1) : 0;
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
	/* 64-bit DMA: a 4.10 controller in version-4 mode says so in bit 27, others in bit 28. */
	if (host->caps & (v4_410(host) ? (1u << 27) : (1u << 28)))
		host->flags |= SDHCI_USE_64_BIT_DMA;
	if (host->flags & (SDHCI_USE_SDMA | SDHCI_USE_ADMA)) {
		if (!dma_masks_set(host) ||
		    (host->ops->enable_dma && host->ops->enable_dma(host))) {
			pr_warn("%s: No suitable DMA available - falling back to PIO\n", name);
			host->flags &= ~(SDHCI_USE_SDMA | SDHCI_USE_ADMA);
		}
	}
	/* Outside version-4 mode SDMA has only 32 address bits. */
	if ((host->flags & SDHCI_USE_64_BIT_DMA) && !host->v4_mode)
		host->flags &= ~SDHCI_USE_SDMA;
	if ((host->flags & SDHCI_USE_ADMA) && !adma_alloc(host))
		host->flags &= ~SDHCI_USE_ADMA;
	/* Without DMA the device's mask is the state's, all ones. */
	if (!(host->flags & (SDHCI_USE_SDMA | SDHCI_USE_ADMA)) && mmc->parent) {
		host->dma_mask = ~0ull;
		mmc->parent->dma_mask = &host->dma_mask;
	}
	u32 base_mhz =
	    host->version >= SDHCI_SPEC_300 ? (host->caps >> 8) & 0xff : (host->caps >> 8) & 0x3f;
	host->max_clk = base_mhz * 1000000;
	if (!host->max_clk || (host->quirks & (1u << 25))) {
		if (!host->ops->get_max_clock) {
			pr_err("%s: Hardware doesn't specify base clock frequency.\n", name);
			return -ENODEV;
		}
		host->max_clk = host->ops->get_max_clock(host);
	}
	mmc->f_min = host->ops->get_min_clock          ? host->ops->get_min_clock(host)
		     : host->version >= SDHCI_SPEC_300 ? host->max_clk / 2046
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
	if (host->version >= SDHCI_SPEC_300 && !(host->quirks2 & (1u << 14)) &&
	    ((host->flags & SDHCI_USE_ADMA) || !(host->flags & SDHCI_USE_SDMA) || host->v4_mode))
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
	work_init(&host->complete_work, completion_work);
	host->complete_wq = alloc_workqueue_noprof("sdhci", WQ_UNBOUND | WQ_HIGH_PRIORITY, 0);
	if (!host->complete_wq) {
		mmc_host_destroy(mmc);
		return error_ptr<sdhci_host_state>(-ENOMEM);
	}
	return host;
}

void sdhci_host_free(sdhci_host_state *host)
{
	destroy_workqueue(host->complete_wq);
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
		(void)reset(host, SDHCI_RESET_ALL);
		sdhci_writel(host, 0, SDHCI_INT_ENABLE);
		sdhci_writel(host, 0, SDHCI_SIGNAL_ENABLE);
		(void)free_irq(unsigned(host->irq), host);
		adma_free(host);
		return err;
	}
	pr_info("%s: SDHCI controller on %s [%s] using %s\n", mmc_hostname(mmc), host->hw_name,
		dev_name(mmc->parent), sdhci_dma_name(host));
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
	if (dead) {
		unsigned long flags;
		spin_lock_irqsave(&host->lock, flags);
		host->flags |= SDHCI_DEVICE_DEAD;
		if (host->cmd || host->data_cmd) {
			pr_err("%s: Controller removed during  transfer!\n", mmc_hostname(mmc));
			fail_outstanding(host);
		}
		spin_unlock_irqrestore(&host->lock, flags);
		/* Reported now, before the host goes. */
		(void)cancel_work_sync(&host->complete_work);
		completion_work(&host->complete_work);
	}
	card_detection(host, false);
	mmc_host_unregister(mmc);
	if (!dead)
		(void)reset(host, SDHCI_RESET_ALL);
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
	adma_addr_write(host, host->adma_addr);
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
	if ((host->flags & SDHCI_USE_ADMA) && (host->flags & SDHCI_USE_64_BIT_DMA))
		pr_err("%s: sdhci: ADMA Err:  0x%08x | ADMA Ptr: 0x%08x%08x\n", n,
		       l(SDHCI_ADMA_ERROR), l(SDHCI_ADMA_ADDRESS_HI), l(SDHCI_ADMA_ADDRESS));
	else if (host->flags & SDHCI_USE_ADMA)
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
	if (version < SDHCI_SPEC_300) {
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
	sdhci_enable_clock(host, clk);
}

void sdhci_enable_clock(sdhci_host_state *host, u16 clk)
{
	clk |= CLOCK_INT_EN;
	sdhci_writew(host, clk, SDHCI_CLOCK_CONTROL);
	if (!poll_reg16(host, SDHCI_CLOCK_CONTROL, CLOCK_INT_STABLE, CLOCK_INT_STABLE, 150000)) {
		pr_err("%s: Internal clock never stabilised.\n", mmc_hostname(host->mmc));
		host->mmc->err_stats[MMC_ERR_CONTROLLER_TIMEOUT]++;
		sdhci_dump_registers(host);
		return;
	}
	/* From 4.10 in version-4 mode the PLL starts next and must settle too. */
	if (v4_410(host)) {
		clk = u16((clk | CLOCK_PLL_EN) & ~CLOCK_INT_STABLE);
		sdhci_writew(host, clk, SDHCI_CLOCK_CONTROL);
		if (!poll_reg16(host, SDHCI_CLOCK_CONTROL, CLOCK_INT_STABLE, CLOCK_INT_STABLE,
				150000)) {
			pr_err("%s: PLL clock never stabilised.\n", mmc_hostname(host->mmc));
			host->mmc->err_stats[MMC_ERR_CONTROLLER_TIMEOUT]++;
			sdhci_dump_registers(host);
			return;
		}
	}
	sdhci_writew(host, u16(clk | CLOCK_INT_STABLE | CLOCK_CARD_EN), SDHCI_CLOCK_CONTROL);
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
			host->mmc->err_stats[MMC_ERR_CONTROLLER_TIMEOUT]++;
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
