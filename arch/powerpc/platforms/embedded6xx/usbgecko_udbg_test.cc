/*
 * The USB Gecko early console against a fake EXI bus: the transfer
 * protocol, carriage returns, the adapter found in either channel, bytes
 * dropped after 101 busy polls, input, an input poll interrupting output,
 * and the early-debug layer and console built on it.
 */
#include <cstring>
#include <deque>
#include <string>

#include <gtest/gtest.h>

#include <asm/host_mmio.h>
#include <asm/irqflags.h>
#include <asm/mmu.h>
#include <asm/udbg.h>
#include <norva/printk.h>

#include "usbgecko_udbg.h"

namespace
{

/* Two EXI channels; an adapter may sit in either. */
struct fake_exi {
	struct channel {
		bool adapter = false;
		unsigned busy_polls = 0; /* transmit-status polls that answer "not ready" */
		u32 csr = 0, data = 0, answer = 0;
		unsigned tx_polls = 0, busy_reads = 0;
		unsigned transfer_polls = 1; /* control reads that find a transfer busy */
		unsigned control_reads = 0;
		std::string sent;
		std::deque<u8> incoming;
		unsigned receives = 0;
	} ch[2];
	/*
	 * An interrupt whose handler polls for input, arriving after the
	 * interrupt_at-th register write (0: none); one that finds interrupts
	 * off waits until the test takes it.
	 */
	unsigned writes = 0, interrupt_at = 0;
	bool interrupt_pending = false;
	int polled = -2;

	void take_interrupt()
	{
		interrupt_pending = false;
		polled = ug_poll_char();
	}

	static u32 read(void *ctx, u32 off, unsigned size)
	{
		channel &c = static_cast<fake_exi *>(ctx)->ch[off / 0x14];
		switch (off % 0x14) {
		case 0x00:
			return c.csr;
		case 0x0c:
			c.control_reads++;
			return c.busy_reads ? (c.busy_reads--, 1u) : 0u;
		case 0x10:
			/* The answer replaces the word sent once the transfer is seen done. */
			return c.busy_reads ? c.data : c.answer;
		}
		return 0;
	}
	static void write(void *ctx, u32 off, unsigned size, u32 val)
	{
		auto *exi = static_cast<fake_exi *>(ctx);
		bus_write(exi->ch[off / 0x14], off, val);
		if (++exi->writes != exi->interrupt_at)
			return;
		if (arch_irqs_disabled_flags(arch_local_save_flags()))
			exi->interrupt_pending = true;
		else
			exi->take_interrupt();
	}
	static void bus_write(channel &c, u32 off, u32 val)
	{
		switch (off % 0x14) {
		case 0x00:
			c.csr = val;
			break;
		case 0x10:
			c.data = val;
			break;
		case 0x0c:
			ASSERT_EQ(val, 0x19u);
			ASSERT_EQ(c.csr, 0xd0u) << "a transfer with the device selected";
			c.busy_reads = c.transfer_polls;
			c.answer = transfer(c, c.data);
			break;
		}
	}
	static u32 transfer(channel &c, u32 cmd)
	{
		if (!c.adapter)
			return 0xffffffff;
		switch (cmd >> 28) {
		case 0x9:
			return 0x04700000;
		case 0xc:
			c.tx_polls++;
			if (c.busy_polls) {
				c.busy_polls--;
				return 0;
			}
			return 0x04000000;
		case 0xb:
			c.sent += char((cmd >> 20) & 0xff);
			return 0;
		case 0xd:
			return c.incoming.empty() ? 0 : 0x04000000;
		case 0xa:
			c.receives++;
			if (c.incoming.empty())
				return 0;
			u8 b = c.incoming.front();
			c.incoming.pop_front();
			return 0x08000000 | u32(b) << 16;
		}
		return 0;
	}
};

constexpr host_mmio_ops exi_ops = {.read = fake_exi::read, .write = fake_exi::write};

struct Gecko : ::testing::Test {
	fake_exi exi;
	uintptr_t base = UG_EARLY_EXI_BASE;
	void SetUp() override { ASSERT_EQ(host_mmio_register(base, 0x28, &exi_ops, &exi), 0); }
	void TearDown() override
	{
		ug_find_channel(nullptr);
		udbg_putc = nullptr;
		udbg_flush = nullptr;
		host_mmio_unregister(base);
	}
	volatile u32 *channel(unsigned n)
	{
		return reinterpret_cast<volatile u32 *>(base + 0x14 * n);
	}
};

TEST_F(Gecko, NewlineGoesOutAsCarriageReturnAndNewline)
{
	exi.ch[0].adapter = true;
	ASSERT_EQ(ug_find_channel(channel(0)), channel(0));
	for (char c : std::string("a\nb"))
		ug_putc(c);
	EXPECT_EQ(exi.ch[0].sent, "a\r\nb");
	EXPECT_EQ(exi.ch[0].csr, 0u) << "deselected after each transfer";
}

TEST_F(Gecko, TransactionWaitsUntilTheTransferIsDone)
{
	exi.ch[0].adapter = true;
	ASSERT_EQ(ug_find_channel(channel(0)), channel(0));
	for (unsigned polls : {0u, 1u, 40u}) {
		exi.ch[0].transfer_polls = polls;
		exi.ch[0].control_reads = 0;
		EXPECT_EQ(ug_io_transaction(0x90000000), 0x04700000u) << polls;
		EXPECT_EQ(exi.ch[0].control_reads, polls + 1) << "polled until not busy";
	}
}

TEST_F(Gecko, AdapterInChannelOneOnly)
{
	exi.ch[1].adapter = true;
	EXPECT_EQ(ug_find_channel(channel(0)), channel(1));
	ug_putc('x');
	EXPECT_EQ(exi.ch[1].sent, "x");
	EXPECT_EQ(exi.ch[0].sent, "");
}

TEST_F(Gecko, NoAdapter)
{
	EXPECT_EQ(ug_find_channel(channel(0)), nullptr);
	EXPECT_EQ(ug_channel(), nullptr);
	host_mmio_log_clear();
	ug_putc('x');
	EXPECT_EQ(ug_poll_char(), -1);
	EXPECT_EQ(host_mmio_log_count(), 0u) << "nothing touches the bus without an adapter";
	EXPECT_EQ(ug_udbg_early(), 0);
}

TEST_F(Gecko, BusyAdapterDropsTheByteAfter101Polls)
{
	struct {
		unsigned busy;
		std::string sent;
		unsigned polls;
	} cases[] = {
	    {1000, "", 101}, /* never ready in time: dropped */
	    {100, "y", 101}, /* ready at the 101st poll: sent */
	    {0, "y", 1},
	};
	exi.ch[0].adapter = true;
	ASSERT_NE(ug_find_channel(channel(0)), nullptr);
	for (const auto &c : cases) {
		exi.ch[0].busy_polls = c.busy;
		exi.ch[0].tx_polls = 0;
		exi.ch[0].sent.clear();
		ug_putc('y');
		EXPECT_EQ(exi.ch[0].sent, c.sent) << c.busy;
		EXPECT_EQ(exi.ch[0].tx_polls, c.polls) << c.busy;
	}
}

TEST_F(Gecko, Input)
{
	exi.ch[0].adapter = true;
	ASSERT_NE(ug_find_channel(channel(0)), nullptr);
	EXPECT_EQ(ug_poll_char(), -1);
	EXPECT_EQ(exi.ch[0].receives, 0u) << "no receive without a waiting byte";
	exi.ch[0].incoming = {'k', 0xff};
	EXPECT_EQ(ug_poll_char(), 'k');
	EXPECT_EQ(ug_read_char(), 0xff);
	EXPECT_EQ(ug_read_char(), -1);
}

/*
 * The line's input poll runs from a softirq and may interrupt a byte on its
 * way out after any of its register writes: the byte and the input both
 * arrive, and no transfer starts with the channel deselected under it.
 */
TEST_F(Gecko, InputPollInterruptingOutputLosesNothing)
{
	exi.ch[0].adapter = true;
	ASSERT_NE(ug_find_channel(channel(0)), nullptr);
	/* A byte is a status poll and the send: two transfers of four writes. */
	for (unsigned at = 1; at <= 8; at++) {
		exi.ch[0].sent.clear();
		exi.ch[0].incoming = {'k'};
		exi.polled = -2;
		exi.writes = 0;
		exi.interrupt_at = at;
		ug_send_raw('a');
		EXPECT_FALSE(arch_irqs_disabled_flags(arch_local_save_flags())) << at;
		if (exi.interrupt_pending)
			exi.take_interrupt(); /* taken once interrupts are on again */
		EXPECT_EQ(exi.ch[0].sent, "a") << "interrupted after write " << at;
		EXPECT_EQ(exi.polled, 'k') << at;
	}
	exi.interrupt_at = 0;
}

TEST_F(Gecko, EarlyPassInstallsTheHooksAndKeepsTheWindow)
{
	exi.ch[0].adapter = true;
	memset(ppc_bats, 0, sizeof(ppc_bats));
	ASSERT_EQ(ug_udbg_early(), 1);
	EXPECT_EQ(udbg_putc, ug_putc);
	EXPECT_EQ(udbg_getc_poll, ug_poll_char);
	EXPECT_EQ(ppc_bats[1].dbatu, 0xfffe0002u) << "the debug window stays in DBAT1";
	EXPECT_EQ(ppc_bats[1].dbatl, 0x0d00002au);
	memset(ppc_bats, 0, sizeof(ppc_bats));

	udbg_send_string("hi\n");
	EXPECT_EQ(exi.ch[0].sent, "hi\r\n");
	exi.ch[0].sent.clear();
	EXPECT_EQ(udbg_send_count("abcdef", 0), 0);
	EXPECT_EQ(udbg_send_count("abc", 10), 3) << "stops at the string's end";
	EXPECT_EQ(udbg_send_count("abcdef", 2), 2);
	EXPECT_EQ(exi.ch[0].sent, "abcab");
	exi.ch[0].sent.clear();
	udbg_send_format("%s", std::string(300, 'z').c_str());
	EXPECT_EQ(exi.ch[0].sent.size(), 255u) << "formatted into 256 bytes";
	exi.ch[0].sent.clear();
	udbg_progress("MMU:enter", 0x111);
	EXPECT_EQ(exi.ch[0].sent, "MMU:enter\r\n");
}

TEST_F(Gecko, EarlyConsolePrintsBelowTheConsoleLevel)
{
	exi.ch[0].adapter = true;
	ASSERT_EQ(ug_udbg_early(), 1);
	_printk(KERN_ERR "before\n");
	udbg_console_register();
	ASSERT_TRUE(udbg_console_registered);
	EXPECT_NE(exi.ch[0].sent.find("] before\r\n"), std::string::npos) << "the log is replayed";
	exi.ch[0].sent.clear();
	int saved = console_levels[0];
	console_levels[0] = 5;
	_printk(KERN_INFO "info\n");
	_printk(KERN_NOTICE "notice\n");
	_printk(KERN_ERR "err\n");
	EXPECT_EQ(exi.ch[0].sent, "[    0.000000] err\r\n");
	console_levels[0] = 10;
	_printk(KERN_DEBUG "debug\n");
	EXPECT_EQ(exi.ch[0].sent, "[    0.000000] err\r\n[    0.000000] debug\r\n");
	console_levels[0] = saved;
	EXPECT_EQ(console_unregister(&udbg_console), 0);
	udbg_console_registered = false;
}

} // namespace
