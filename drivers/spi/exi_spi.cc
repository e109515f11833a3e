/*
 * The console's EXI bus as three SPI controllers, spi0-spi2, one per
 * channel, with three chip selects each. The hardware moves at most four
 * bytes per immediate exchange and is polled: no EXI interrupt or DMA is
 * used. At probe each chip select is asked for its identification and a
 * device it names gets its spi_device; a memory-card slot that names
 * nothing is asked for an SD card (CMD0), which becomes an "mmc-spi-slot"
 * device. A device can also be described in the tree (an SD card slot
 * with its voltages, say): a child of the EXI node per channel ("reg" the
 * channel) holds the devices of that channel ("reg" the chip select), and
 * that channel's controller takes the child as its node.
 *
 * An exchange (data word, start, wait, answer) runs with interrupts off,
 * so nothing on this one processor lands between its register writes.
 * The console output path uses the same exchange under a chip select it
 * sets itself and then puts back, so it can run anywhere (interrupts off,
 * in a panic) without sleeping and without disturbing a batch that the
 * SPI core is running on the same channel between two of its exchanges.
 */
#include <asm/io.h>
#include <asm/irqflags.h>
#include <hw/exi_usbgecko.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/exi_spi.h>
#include <norva/init.h>
#include <norva/of.h>
#include <norva/platform_device.h>
#include <norva/printk.h>
#include <norva/spi.h>
#include <norva/string.h>

namespace
{

constexpr unsigned CSR_WORD = EXI_CSR / 4, CR_WORD = EXI_CR / 4, DATA_WORD = EXI_DATA / 4;

struct exi_channel {
	volatile u32 *regs;
	unsigned index;
	spi_bus_controller *ctlr;
	u32 csr; /* the selection the core last drove: what a polled exchange puts back */
};

struct exi_bus {
	exi_channel *channels[EXI_CHANNELS];
};

/* The clock field for a device speed: the fastest 1 MHz << k not above it. */
u32 clock_bits(u32 hz)
{
	unsigned k = 0;
	while (k < 5 && (1000000u << (k + 1)) <= hz)
		k++;
	return exi_csr_clock(k);
}

/* One immediate exchange of 1-4 bytes; the caller has interrupts off. */
u32 exchange_locked(volatile u32 *regs, u32 word, unsigned bytes, u32 direction)
{
	out_be32(regs + DATA_WORD, word);
	out_be32(regs + CR_WORD, EXI_CR_START | direction | exi_cr_length(bytes));
	while (in_be32(regs + CR_WORD) & EXI_CR_BUSY)
		;
	return in_be32(regs + DATA_WORD);
}

/* A whole command under the selection sel, the core's selection put back after it. */
u32 polled_exchange_irqs_off(exi_channel *ch, u32 sel, u32 word)
{
	out_be32(ch->regs + CSR_WORD, sel);
	u32 answer = exchange_locked(ch->regs, word, 4, EXI_CR_READ_WRITE);
	out_be32(ch->regs + CSR_WORD, ch->csr);
	return answer;
}

/* The selection of a device: its chip select at its clock. */
u32 selection_of(const spi_device *spi)
{
	return exi_csr_cs(spi->chip_select_numbers[0]) | clock_bits(spi->max_clock_hz);
}

/* Keeps the device's selection ready for the polled exchanges. */
int exi_setup(spi_device *spi)
{
	spi->controller_device_state = reinterpret_cast<void *>(uintptr_t(selection_of(spi)));
	return 0;
}

void exi_set_chip_select(spi_device *spi, bool level_high)
{
	auto *ch = static_cast<exi_channel *>(spi_controller_private(spi->controller));
	bool active = (spi->mode & SPI_MODE_CS_HIGH) ? level_high : !level_high;
	u32 v = active ? selection_of(spi) : 0;
	unsigned long irq = arch_local_irq_save();
	ch->csr = v;
	out_be32(ch->regs + CSR_WORD, v);
	arch_local_irq_restore(irq);
}

int exi_run_one_transfer(spi_bus_controller *ctlr, spi_device *, spi_transfer *xfer)
{
	auto *ch = static_cast<exi_channel *>(spi_controller_private(ctlr));
	const u8 *tx = static_cast<const u8 *>(xfer->tx_buf);
	u8 *rx = static_cast<u8 *>(xfer->rx_buf);
	u32 direction = tx && rx ? EXI_CR_READ_WRITE : tx ? EXI_CR_WRITE : EXI_CR_READ;
	for (u32 done = 0; done < xfer->length;) {
		unsigned n = xfer->length - done < 4 ? xfer->length - done : 4;
		u32 word = 0;
		for (unsigned i = 0; tx && i < n; i++)
			word |= u32(tx[done + i]) << (24 - 8 * i);
		unsigned long irq = arch_local_irq_save();
		u32 answer = exchange_locked(ch->regs, word, n, direction);
		arch_local_irq_restore(irq);
		for (unsigned i = 0; rx && i < n; i++)
			rx[done + i] = u8(answer >> (24 - 8 * i));
		done += n;
	}
	return 0;
}

const char *identify(exi_channel *ch, unsigned cs)
{
	unsigned long irq = arch_local_irq_save();
	u32 answer = polled_exchange_irqs_off(ch, exi_csr_cs(cs) | clock_bits(EXI_CLOCK_MAX_HZ),
					      EXI_IDENTIFY_COMMAND);
	arch_local_irq_restore(irq);
	for (const exi_known_device &d : EXI_KNOWN_DEVICES)
		if (d.answer == answer)
			return d.modalias;
	return nullptr;
}

/*
 * A memory-card slot (chip select 0 of channels 0 and 1) holding an SD
 * card: after a few idle bytes, CMD0 with its fixed CRC under one
 * selection; a card answers R1 "idle" within eight bytes of the frame.
 * Clocked at 1 MHz, the slowest the bus runs.
 */
constexpr unsigned CARD_SLOT_CHANNELS = 2, CARD_SLOT_CS = 0;
constexpr unsigned RESPONSE_BYTES = 8;
constexpr u8 R1_IDLE = 0x01;
constexpr u32 CARD_PROBE_HZ = 1000000, CARD_SPEED_HZ = 16000000;

bool card_in_slot(exi_channel *ch)
{
	static constexpr u32 words[] = {0xffffffff, 0x40000000, 0x0095ffff};
	unsigned long irq = arch_local_irq_save();
	out_be32(ch->regs + CSR_WORD, exi_csr_cs(CARD_SLOT_CS) | clock_bits(CARD_PROBE_HZ));
	u32 answer = 0;
	for (u32 w : words)
		answer = exchange_locked(ch->regs, w, 4, EXI_CR_READ_WRITE);
	/* The response starts in the last word's two bytes after the frame. */
	int r1 = -1;
	for (unsigned i = 2; i < 4 && r1 < 0; i++)
		if (u8(answer >> (24 - 8 * i)) != 0xff)
			r1 = u8(answer >> (24 - 8 * i));
	for (unsigned got = 2; r1 < 0 && got < RESPONSE_BYTES; got += 4) {
		answer = exchange_locked(ch->regs, 0xffffffff, 4, EXI_CR_READ_WRITE);
		for (unsigned i = 0; i < 4 && r1 < 0; i++)
			if (u8(answer >> (24 - 8 * i)) != 0xff)
				r1 = u8(answer >> (24 - 8 * i));
	}
	out_be32(ch->regs + CSR_WORD, ch->csr);
	arch_local_irq_restore(irq);
	return r1 == R1_IDLE;
}

/* The device at a chip select: what it names itself, or an SD card in a memory-card slot. */
const char *detect(exi_channel *ch, unsigned cs, u32 *speed_hz)
{
	*speed_hz = EXI_CLOCK_MAX_HZ;
	if (const char *modalias = identify(ch, cs))
		return modalias;
	if (ch->index >= CARD_SLOT_CHANNELS || cs != CARD_SLOT_CS || !card_in_slot(ch))
		return nullptr;
	*speed_hz = CARD_SPEED_HZ;
	return "mmc-spi-slot";
}

/* The child of node whose "reg" is n, or none. */
of_node *child_at(const of_node *node, u32 n)
{
	if (!node)
		return nullptr;
	for (of_node *c = of_get_next_available_child(node, nullptr); c;
	     c = of_get_next_available_child(node, c)) {
		u32 reg;
		if (!of_read_u32(c, "reg", &reg) && reg == n)
			return c;
	}
	return nullptr;
}

/*
 * Gives the channel's controller the channel's node, or none when the tree
 * describes other channels only: the EXI node's own children are channels,
 * never devices.
 */
void set_channel_node(spi_bus_controller *ctlr, const device *parent, u32 n)
{
	const of_node *exi = parent->of_node;
	if (!exi || !of_get_next_available_child(exi, nullptr))
		return;
	of_node *ch = child_at(exi, n);
	device_set_node(&ctlr->dev, ch ? of_fwnode_handle(ch) : nullptr);
	dev_flag_clear(&ctlr->dev, DEV_FLAG_OF_NODE_REUSED);
}

} // namespace

extern "C" {

u32 exi_spi_polled_exchange_irqs_off(spi_device *spi, u32 word)
{
	auto *ch = static_cast<exi_channel *>(spi_controller_private(spi->controller));
	return polled_exchange_irqs_off(ch, u32(uintptr_t(spi->controller_device_state)), word);
}

int exi_bus_setup(device *parent, volatile u32 *regs)
{
	auto *bus = static_cast<exi_bus *>(devm_kzalloc(parent, sizeof(exi_bus), GFP_KERNEL));
	if (!bus)
		return -ENOMEM;
	dev_set_drvdata(parent, bus);
	for (unsigned n = 0; n < EXI_CHANNELS; n++) {
		spi_bus_controller *ctlr =
		    spi_controller_allocate_managed(parent, sizeof(exi_channel));
		if (!ctlr)
			return -ENOMEM;
		auto *ch = static_cast<exi_channel *>(spi_controller_private(ctlr));
		ch->regs = regs + n * (EXI_CHANNEL_STRIDE / 4);
		ch->index = n;
		ch->ctlr = ctlr;
		ctlr->bus_number = s16(n);
		ctlr->chip_select_count = EXI_CHIP_SELECTS;
		ctlr->supported_mode_bits = SPI_MODE_CPHA | SPI_MODE_CS_HIGH;
		ctlr->word_size_mask = 1u << (8 - 1);
		ctlr->max_clock_hz = EXI_CLOCK_MAX_HZ;
		ctlr->setup = exi_setup;
		ctlr->set_chip_select = exi_set_chip_select;
		ctlr->run_one_transfer = exi_run_one_transfer;
		set_channel_node(ctlr, parent, n);
		int err = spi_controller_register_managed(parent, ctlr);
		if (err)
			return err;
		bus->channels[n] = ch;
		for (unsigned cs = 0; cs < EXI_CHIP_SELECTS; cs++) {
			/* A device the tree describes is not asked: a card takes the command as its
			 * own. */
			if (child_at(ctlr->dev.of_node, cs))
				continue;
			u32 speed_hz;
			const char *modalias = detect(ch, cs, &speed_hz);
			if (!modalias)
				continue;
			spi_board_record rec = {};
			(void)sized_strscpy(rec.modalias, modalias, sizeof(rec.modalias));
			rec.max_speed_hz = speed_hz;
			rec.bus_number = u16(n);
			rec.chip_select = u16(cs);
			if (!spi_create_device(ctlr, &rec))
				dev_err(&ctlr->dev, "no device for %s on chip select %u\n",
					modalias, cs);
		}
	}
	return 0;
}

} // extern "C"

namespace
{

int exi_probe(platform_device *pdev)
{
	void *regs = platform_devm_map_resource(pdev, 0);
	if (is_error_ptr(regs))
		return int(ptr_error(regs));
	return exi_bus_setup(&pdev->dev, static_cast<volatile u32 *>(regs));
}

int exi_suspend(platform_device *pdev, u32)
{
	auto *bus = static_cast<exi_bus *>(platform_get_drvdata(pdev));
	for (exi_channel *ch : bus->channels) {
		int err = ch ? spi_controller_pm_suspend(ch->ctlr) : 0;
		if (err)
			return err;
	}
	return 0;
}

int exi_resume(platform_device *pdev)
{
	auto *bus = static_cast<exi_bus *>(platform_get_drvdata(pdev));
	int ret = 0;
	for (exi_channel *ch : bus->channels) {
		int err = ch ? spi_controller_pm_resume(ch->ctlr) : 0;
		if (err && !ret)
			ret = err;
	}
	return ret;
}

const of_match_entry exi_ids[] = {{"", "", "nintendo,flipper-exi", nullptr}, {}};

/* The console's terminal hangs off it: no unbinding through files. */
constinit platform_driver exi_driver = {
    .probe = exi_probe,
    .remove = nullptr,
    .shutdown = nullptr,
    .suspend = exi_suspend,
    .resume = exi_resume,
    .drv = {.name = "exi", .suppress_bind_attrs = 1, .of_match_table = exi_ids},
    .id_table = nullptr,
    .prevent_deferred_probe = 0,
    .driver_managed_dma = 0,
};

int exi_driver_init(void)
{
	return __platform_driver_register(&exi_driver, nullptr, "exi");
}

} // namespace

device_initcall(exi_driver_init);
