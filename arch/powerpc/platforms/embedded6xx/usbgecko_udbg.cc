/*
 * The USB Gecko adapter on the EXI bus as the early console. Each command
 * is one 32-bit immediate transfer on the adapter's channel. The adapter is
 * looked for twice: early through the fixed block-translated window, and in
 * the board set-up through the device tree's EXI node.
 *
 * A transfer is several register writes, and the adapter has several
 * users: the console writes kernel messages, the line writes what user
 * programs send, and the line's poll timer asks for input from a softirq.
 * One that interrupts another between its chip select and its transfer
 * start deselects the channel under it, and the interrupted byte goes
 * nowhere. So every exchange (a status poll and the command it allows)
 * runs with interrupts off: on this one processor nothing else reaches the
 * bus then, and the console's writes, which already run so, pay only the
 * save and restore of the machine state.
 */
#include <asm/io.h>
#include <asm/irqflags.h>
#include <asm/mmu.h>
#include <asm/pgtable.h>
#include <asm/udbg.h>
#include <hw/exi_usbgecko.h>
#include <norva/of.h>
#include <norva/of_address.h>

#include "usbgecko_udbg.h"

namespace
{

/* The channel registers as word offsets from the channel's base. */
constexpr unsigned EXI_CSR_WORD = EXI_CSR / 4, EXI_CR_WORD = EXI_CR / 4,
		   EXI_DATA_WORD = EXI_DATA / 4;
constexpr unsigned EXI_CHANNEL_WORDS = EXI_CHANNEL_STRIDE / 4;
constexpr int UG_POLLS = 101;

volatile u32 *ug_io_base;

/* One immediate transfer; the caller has interrupts off. */
u32 transfer(u32 word)
{
	volatile u32 *ch = ug_io_base;
	out_be32(ch + EXI_CSR_WORD, EXI_CSR_SELECT);
	out_be32(ch + EXI_DATA_WORD, word);
	out_be32(ch + EXI_CR_WORD, EXI_CR_IMM_RW32);
	/*
	 * Every round reads the control register through the accessor, a
	 * volatile access the compiler may neither drop nor hoist, so the wait
	 * stays; the data register holds the answer only once it is done.
	 */
	while (in_be32(ch + EXI_CR_WORD) & EXI_CR_BUSY)
		;
	out_be32(ch + EXI_CSR_WORD, 0);
	return in_be32(ch + EXI_DATA_WORD);
}

bool adapter_present(void)
{
	return transfer(UG_CMD_IDENTIFY) == UG_ID;
}

bool tx_ready(void)
{
	return transfer(UG_CMD_TX_STATUS) & UG_READY;
}

bool rx_ready(void)
{
	return transfer(UG_CMD_RX_STATUS) & UG_READY;
}

/* One byte; the caller has interrupts off. */
void send_exchange(char c)
{
	int i = 0;
	while (i < UG_POLLS && !tx_ready())
		i++;
	/* After UG_POLLS busy answers the adapter did not take it: the byte is lost. */
	if (i < UG_POLLS)
		transfer(ug_send_word(u8(c)));
}

void send_byte(char c)
{
	unsigned long irq = arch_local_irq_save();
	send_exchange(c);
	arch_local_irq_restore(irq);
}

/* The waiting byte, once the adapter says one waits. */
int receive(void)
{
	u32 v = transfer(UG_CMD_RECEIVE);
	return (v & UG_RX_VALID) ? int(ug_received_byte(v)) : -1;
}

void install_hooks(void)
{
	udbg_putc = ug_putc;
	udbg_getc = ug_wait_char;
	udbg_getc_poll = ug_poll_char;
}

} // namespace

extern "C" {

u32 ug_io_transaction(u32 word)
{
	unsigned long irq = arch_local_irq_save();
	u32 answer = transfer(word);
	arch_local_irq_restore(irq);
	return answer;
}

void ug_putc(char c)
{
	if (!ug_io_base)
		return;
	if (c == '\n')
		send_byte('\r');
	send_byte(c);
}

void ug_put_text(const char *text, unsigned len)
{
	if (!ug_io_base)
		return;
	unsigned long irq = arch_local_irq_save();
	for (unsigned i = 0; i < len; i++) {
		if (text[i] == '\n')
			send_exchange('\r');
		send_exchange(text[i]);
	}
	arch_local_irq_restore(irq);
}

void ug_send_raw(char c)
{
	if (ug_io_base)
		send_byte(c);
}

int ug_read_char(void)
{
	unsigned long irq = arch_local_irq_save();
	int i = 0;
	while (i < UG_POLLS && !rx_ready())
		i++;
	int c = i < UG_POLLS ? receive() : -1;
	arch_local_irq_restore(irq);
	return c;
}

int ug_poll_char(void)
{
	if (!ug_io_base)
		return -1;
	unsigned long irq = arch_local_irq_save();
	int c = rx_ready() ? receive() : -1;
	arch_local_irq_restore(irq);
	return c;
}

int ug_wait_char(void)
{
	int c;
	while ((c = ug_read_char()) < 0)
		;
	return c;
}

volatile u32 *ug_find_channel(volatile u32 *base)
{
	unsigned long irq = arch_local_irq_save();
	ug_io_base = base;
	if (!base || !adapter_present()) {
		ug_io_base = base ? base + EXI_CHANNEL_WORDS : nullptr;
		if (ug_io_base && !adapter_present())
			ug_io_base = nullptr;
	}
	arch_local_irq_restore(irq);
	return ug_io_base;
}

volatile u32 *ug_channel(void)
{
	return ug_io_base;
}

int ug_udbg_early(void)
{
	if (!ug_find_channel(reinterpret_cast<volatile u32 *>(UG_EARLY_EXI_BASE)))
		return 0;
	install_hooks();
	/* Keep the window the entry code set up in DBAT1 in the final translations. */
	setbat(1, UG_EARLY_BAT_VIRT, UG_EARLY_BAT_PHYS, UG_EARLY_BAT_SIZE, PAGE_KERNEL_NCG);
	return 1;
}

void ug_udbg_init(void)
{
	if (ug_io_base)
		udbg_send_format("%s: early -> final\n", "ug_udbg_init");
	of_node *node = of_find_node_by_compatible(nullptr, nullptr, "nintendo,flipper-exi");
	if (!node) {
		udbg_send_format("%s: EXI node not found\n", "ug_udbg_init");
		return;
	}
	void *exi = of_iomap(node, 0);
	if (!exi) {
		udbg_send_format("%s: failed to setup EXI io base\n", "ug_udbg_init");
		return;
	}
	if (!ug_find_channel(static_cast<volatile u32 *>(exi))) {
		udbg_send_format("usbgecko_udbg: not found\n");
		iounmap(exi);
		return;
	}
	install_hooks();
	udbg_send_format("usbgecko_udbg: ready\n");
}

} // extern "C"
