// The device models against the behaviour the kernel and the wrapper rely
// on, through the bus as the processor reaches them.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "devices/control.h"
#include "devices/exi.h"
#include "devices/flipper_pic.h"
#include "devices/gecko.h"
#include "devices/gpio.h"
#include "devices/hlwd_pic.h"
#include "devices/ipc.h"
#include "devices/vi.h"

namespace sim
{
namespace
{

constexpr uint32_t CHIPSET = 0x0d800000, CHIPSET_MIRROR = 0x0d000000;

struct Lines {
	std::vector<std::string> got;
	Reporter rep;
	Lines()
	{
		rep.set_sink([this](const std::string &l) { got.push_back(l); });
	}
};

// A bus with both interrupt controllers cascaded as on the console.
struct Pics : Lines {
	Bus bus;
	FlipperPic pi;
	HlwdPic hlwd{IrqLine{&pi, FlipperPic::LINE_HLWD}};
	std::vector<bool> cpu_input;

	Pics()
	{
		bus.set_quiet(true);
		bus.map(FlipperPic::BASE, FlipperPic::SIZE, &pi);
		bus.map(CHIPSET + HlwdPic::OFFSET, HlwdPic::SIZE, &hlwd);
		pi.on_output([this](bool l) { cpu_input.push_back(l); });
	}
	uint32_t rd(uint32_t pa)
	{
		uint32_t v = 0xdeadbeef;
		EXPECT_TRUE(bus.mmio_read(pa, 4, v)) << std::hex << pa;
		return v;
	}
	void wr(uint32_t pa, uint32_t v)
	{
		EXPECT_TRUE(bus.mmio_write(pa, 4, v)) << std::hex << pa;
	}
};

constexpr uint32_t CAUSE = FlipperPic::BASE, MASK = FlipperPic::BASE + 4;
constexpr uint32_t HFLAG = CHIPSET + 0x30, HMASK = CHIPSET + 0x34, HARMMASK = CHIPSET + 0x3c;

TEST(FlipperPic, CauseIsWriteOneToClearAndResetStatusIgnoresWrites)
{
	Pics p;
	EXPECT_EQ(p.rd(CAUSE), FlipperPic::RESET_RELEASED);
	p.pi.set_line(3, true);
	p.pi.set_line(3, false);
	p.pi.set_line(7, true);
	EXPECT_EQ(p.rd(CAUSE), 0x10088u);
	p.wr(CAUSE, 0x8); // clears line 3 only
	EXPECT_EQ(p.rd(CAUSE), 0x10080u);
	// The kernel's quiesce: mask 0, then every cause bit written.
	p.wr(MASK, 0);
	p.wr(CAUSE, 0xffffffff);
	EXPECT_EQ(p.rd(CAUSE), FlipperPic::RESET_RELEASED) << "status bit survives the write";
	p.pi.press_reset();
	EXPECT_EQ(p.rd(CAUSE), 0x2u) << "pressed: status 0, line 1 pending";
	p.wr(CAUSE, 0x10002);
	EXPECT_EQ(p.rd(CAUSE), 0u);
	p.pi.release_reset();
	EXPECT_EQ(p.rd(CAUSE), 0x10002u) << "release raises line 1 again";
	// Bus widths other than 32 bits are not answered.
	uint32_t v;
	EXPECT_FALSE(p.bus.mmio_read(CAUSE, 2, v));
	EXPECT_FALSE(p.bus.mmio_read(CAUSE + 8, 4, v));
}

TEST(FlipperPic, OutputIsCauseAndMask)
{
	Pics p;
	p.pi.set_line(5, true);
	EXPECT_TRUE(p.cpu_input.empty()) << "masked";
	p.wr(MASK, 0x1); // enabled line is not the pending one
	EXPECT_TRUE(p.cpu_input.empty());
	p.wr(MASK, 0x21);
	ASSERT_EQ(p.cpu_input.size(), 1u);
	EXPECT_TRUE(p.cpu_input.back());
	// An edge line: the write clears it although the source stays up, and
	// only a new edge raises it again.
	p.wr(CAUSE, 0x20);
	EXPECT_FALSE(p.pi.output());
	p.pi.set_line(5, false);
	p.pi.set_line(5, true);
	EXPECT_TRUE(p.pi.output());
	EXPECT_EQ(p.cpu_input, (std::vector<bool>{true, false, true}));
}

TEST(HlwdPic, FlagsReLatchWhileSourceAsserted)
{
	Pics p;
	p.hlwd.set_line(30, true);
	EXPECT_EQ(p.rd(HFLAG), 1u << 30);
	p.wr(HFLAG, 1u << 30);
	EXPECT_EQ(p.rd(HFLAG), 1u << 30) << "still asserted";
	p.hlwd.set_line(30, false);
	EXPECT_EQ(p.rd(HFLAG), 1u << 30) << "latched until cleared";
	p.wr(HFLAG, 0xffffffff);
	EXPECT_EQ(p.rd(HFLAG), 0u);
	EXPECT_EQ(p.hlwd.arm_flag(), 1u << 30) << "the co-processor flag is separate";
	// Unmask as the kernel does it: flag, processor mask, co-processor mask.
	p.wr(HARMMASK, 0xffffffff);
	p.wr(HFLAG, 1u << 9);
	p.wr(HMASK, p.rd(HMASK) | 1u << 9);
	p.wr(HARMMASK, p.rd(HARMMASK) & ~(1u << 9));
	EXPECT_EQ(p.rd(HARMMASK), ~(1u << 9));
}

TEST(HlwdPic, Line14FollowsTheSummaryAsALevel)
{
	Pics p;
	p.wr(MASK, 1u << 14);
	p.wr(HMASK, 0x3);
	p.hlwd.set_line(1, true);
	p.hlwd.set_line(1, false);
	EXPECT_EQ(p.rd(CAUSE) & 0x4000, 0x4000u);
	EXPECT_TRUE(p.pi.output());
	// Acknowledging line 14 does not clear it while a Dodavaziv line is
	// pending.
	p.wr(CAUSE, 0x4000);
	EXPECT_EQ(p.rd(CAUSE) & 0x4000, 0x4000u);
	// A second pending line keeps it up after the first is cleared.
	p.hlwd.set_line(0, true);
	p.hlwd.set_line(0, false);
	p.wr(HFLAG, 0x2);
	EXPECT_EQ(p.rd(CAUSE) & 0x4000, 0x4000u);
	p.wr(HFLAG, 0x1);
	EXPECT_EQ(p.rd(CAUSE) & 0x4000, 0u) << "level drops with the summary";
	// Masking at the Dodavaziv drops it too.
	p.hlwd.set_line(1, true);
	p.hlwd.set_line(1, false);
	EXPECT_TRUE(p.pi.output());
	p.wr(HMASK, 0);
	EXPECT_FALSE(p.pi.output());
	EXPECT_EQ(p.cpu_input, (std::vector<bool>{true, false, true, false}));
}

// A host endpoint with scripted input and captured output.
struct FakePort : SerialPort {
	std::string out;
	std::deque<uint8_t> in;
	bool full = false;
	bool can_write() override { return !full; }
	void write(uint8_t c) override { out.push_back(char(c)); }
	bool readable() override { return !in.empty(); }
	int read() override
	{
		if (in.empty())
			return -1;
		int c = in.front();
		in.pop_front();
		return c;
	}
};

constexpr uint32_t EXI = CHIPSET_MIRROR + 0x6800;

struct ExiRig : Lines {
	Bus bus;
	ExiControl ctl;
	ExiBus exi{rep, ctl};
	FakePort port;
	UsbGecko gecko{rep, port};

	ExiRig()
	{
		bus.set_quiet(true);
		bus.map(EXI, ExiBus::SIZE, &exi);
		ctl.set(1);
	}
	// The drivers' transaction: select, data, start, wait, deselect.
	uint32_t xfer(unsigned ch, uint32_t word, unsigned *polls = nullptr)
	{
		uint32_t base = EXI + ch * 0x14;
		EXPECT_TRUE(bus.mmio_write(base, 4, 0xd0));
		EXPECT_TRUE(bus.mmio_write(base + 0x10, 4, word));
		EXPECT_TRUE(bus.mmio_write(base + 0x0c, 4, 0x19));
		uint32_t cr = 0;
		unsigned n = 0;
		do {
			EXPECT_TRUE(bus.mmio_read(base + 0x0c, 4, cr));
			n++;
		} while ((cr & 1) && n < 100);
		if (polls)
			*polls = n;
		EXPECT_TRUE(bus.mmio_write(base, 4, 0));
		uint32_t v = 0;
		EXPECT_TRUE(bus.mmio_read(base + 0x10, 4, v));
		return v;
	}
	// ug_putc with the wrapper's 17 polls.
	void putc(unsigned ch, char c, unsigned tries = 17)
	{
		for (unsigned i = 0; i < tries; i++) {
			if (xfer(ch, 0xc0000000) & UsbGecko::READY) {
				xfer(ch, 0xb0000000 | uint32_t(uint8_t(c)) << 20);
				return;
			}
		}
	}
};

TEST(Exi, GeckoIdentifiesInItsSlotOnly)
{
	ExiRig r;
	r.exi.attach(1, 0, &r.gecko); // slot B
	EXPECT_NE(r.xfer(0, 0x90000000), UsbGecko::ID);
	EXPECT_EQ(r.xfer(1, 0x90000000), UsbGecko::ID);
	EXPECT_NE(r.xfer(2, 0x90000000), UsbGecko::ID);
	uint32_t csr;
	ASSERT_TRUE(r.bus.mmio_read(EXI + 0x14, 4, csr));
	EXPECT_TRUE(csr & ExiBus::CSR_EXT);
	ASSERT_TRUE(r.bus.mmio_read(EXI, 4, csr));
	EXPECT_FALSE(csr & ExiBus::CSR_EXT);
}

TEST(Exi, TransferIsBusyForOnePollAndDataShowsOnlyAfter)
{
	ExiRig r;
	r.exi.attach(0, 0, &r.gecko);
	unsigned polls = 0;
	EXPECT_EQ(r.xfer(0, 0x90000000, &polls), UsbGecko::ID);
	EXPECT_EQ(polls, 2u);
	// Reading the data register before the control register has been
	// polled gives the word that was written.
	ASSERT_TRUE(r.bus.mmio_write(EXI, 4, 0xd0));
	ASSERT_TRUE(r.bus.mmio_write(EXI + 0x10, 4, 0x90000000));
	ASSERT_TRUE(r.bus.mmio_write(EXI + 0x0c, 4, 0x19));
	uint32_t v;
	ASSERT_TRUE(r.bus.mmio_read(EXI + 0x10, 4, v));
	EXPECT_EQ(v, 0x90000000u);
}

TEST(Exi, NoTransferWithoutTheBusAndNoChipSelect)
{
	ExiRig r;
	r.exi.attach(0, 0, &r.gecko);
	r.ctl.set(0);
	EXPECT_EQ(r.xfer(0, 0x90000000), 0u);
	EXPECT_EQ(r.got.size(), 1u) << "reported once";
	EXPECT_EQ(r.xfer(0, 0x90000000), 0u);
	EXPECT_EQ(r.got.size(), 1u);
	r.ctl.set(1);
	// Chip select 1 has no device.
	ASSERT_TRUE(r.bus.mmio_write(EXI, 4, 0x150));
	ASSERT_TRUE(r.bus.mmio_write(EXI + 0x10, 4, 0x90000000));
	ASSERT_TRUE(r.bus.mmio_write(EXI + 0x0c, 4, 0x19));
	uint32_t v;
	ASSERT_TRUE(r.bus.mmio_read(EXI + 0x0c, 4, v));
	ASSERT_TRUE(r.bus.mmio_read(EXI + 0x10, 4, v));
	EXPECT_EQ(v, 0u);
}

TEST(Gecko, TransmitAndReceive)
{
	ExiRig r;
	r.exi.attach(0, 0, &r.gecko);
	for (char c : std::string("hi\n"))
		r.putc(0, c);
	EXPECT_EQ(r.port.out, "hi\n");
	EXPECT_EQ(r.xfer(0, 0xd0000000), 0u) << "nothing waiting";
	EXPECT_EQ(r.xfer(0, 0xa0000000) & UsbGecko::VALID, 0u);
	r.port.in = {'x', 'y'};
	EXPECT_EQ(r.xfer(0, 0xd0000000), UsbGecko::READY);
	EXPECT_EQ(r.xfer(0, 0xa0000000), UsbGecko::VALID | uint32_t('x') << 16);
	EXPECT_EQ(r.xfer(0, 0xa0000000), UsbGecko::VALID | uint32_t('y') << 16);
	EXPECT_EQ(r.xfer(0, 0xd0000000), 0u);
	// A host endpoint that cannot take more reports not ready.
	r.port.full = true;
	EXPECT_EQ(r.xfer(0, 0xc0000000), 0u);
}

TEST(Gecko, BusyCountAgainstTheDriversPollLimits)
{
	struct Case {
		unsigned busy, tries;
		const char *want;
	};
	// The wrapper polls 17 times, the kernel 101 times per byte. The
	// adapter counts its busy polls from the last byte it took, so after a
	// byte given up the next one finds it ready.
	for (Case c :
	     {Case{16, 17, "ab"}, Case{17, 17, "b"}, Case{100, 101, "ab"}, Case{101, 101, "b"}}) {
		ExiRig r;
		r.exi.attach(0, 0, &r.gecko);
		r.gecko.set_busy_polls(c.busy);
		r.putc(0, 'a', c.tries);
		r.putc(0, 'b', c.tries);
		EXPECT_EQ(r.port.out, c.want) << "busy " << c.busy << " tries " << c.tries;
	}
	// A byte sent without waiting for ready is lost and reported.
	ExiRig r;
	r.exi.attach(0, 0, &r.gecko);
	r.gecko.set_busy_polls(2);
	r.xfer(0, 0xb0000000 | 'z' << 20);
	EXPECT_EQ(r.port.out, "");
	EXPECT_EQ(r.gecko.bytes_dropped(), 1u);
	EXPECT_EQ(r.got.size(), 1u);
}

TEST(Gpio, PowerOffThroughTheSharedRegisters)
{
	Lines l;
	Bus bus;
	Gpio gpio(l.rep);
	bus.map(CHIPSET + Gpio::OFFSET, Gpio::SIZE, &gpio);
	bus.map(CHIPSET_MIRROR + Gpio::OFFSET, Gpio::SIZE, &gpio);
	int off = 0;
	gpio.on_shutdown([&] { off++; });
	auto rd = [&](uint32_t pa) {
		uint32_t v = 0;
		EXPECT_TRUE(bus.mmio_read(pa, 4, v));
		return v;
	};
	auto wr = [&](uint32_t pa, uint32_t v) { EXPECT_TRUE(bus.mmio_write(pa, 4, v)); };
	// The wrapper lights the LED through the mirror; the kernel's window
	// sees the same register and turns it off.
	wr(0x0d0000c0, rd(0x0d0000c0) | 0x20);
	EXPECT_TRUE(gpio.slot_led());
	EXPECT_EQ(rd(0x0d8000c0) & 0x20, 0x20u);
	wr(0x0d8000c0, rd(0x0d8000c0) & ~0x120u);
	EXPECT_FALSE(gpio.slot_led());
	EXPECT_EQ(l.got, (std::vector<std::string>{"consolesim: slot LED on",
						   "consolesim: slot LED off"}));
	// Power-off: owner, direction, then the shared output. Only the last
	// write drives the line.
	wr(0x0d8000fc, rd(0x0d8000fc) & ~0x2u);
	EXPECT_EQ(off, 0);
	wr(0x0d8000e4, rd(0x0d8000e4) | 0x2);
	EXPECT_EQ(off, 0);
	wr(0x0d8000e0, rd(0x0d8000e0) | 0x2);
	EXPECT_EQ(off, 1);
	// Setting the shared output of a line the processor owns does nothing.
	gpio.power_on_reset();
	wr(0x0d8000e4, 0x2);
	wr(0x0d8000e0, 0x2);
	EXPECT_EQ(off, 1);
}

// The input register: latches of driven lines, what devices drive, the
// pull-ups of lines 14 and 15, and a device pulling low over all of them.
TEST(Gpio, InputsAreLatchesDevicesAndPullUpsWiredAnd)
{
	Pics p;
	Gpio gpio(p.rep, IrqLine{&p.hlwd, HlwdPic::LINE_GPIO});
	p.bus.map(CHIPSET + Gpio::OFFSET, Gpio::SIZE, &gpio);
	const uint32_t in = CHIPSET + Gpio::OFFSET + Gpio::IN;
	const uint32_t out = CHIPSET + Gpio::OFFSET + Gpio::OUT;
	const uint32_t dir = CHIPSET + Gpio::OFFSET + Gpio::DIR;
	p.wr(out, 0);
	EXPECT_EQ(p.rd(in), Gpio::PULL_UPS) << "undriven: only the pull-ups read 1";
	gpio.drive(Gpio::LINE_POWER, true);
	EXPECT_EQ(p.rd(in), Gpio::PULL_UPS | 1u);
	gpio.undrive(Gpio::LINE_POWER);
	EXPECT_EQ(p.rd(in), Gpio::PULL_UPS);
	// Line 15 as an output reads its latch; as an input, its pull-up.
	p.wr(dir, p.rd(dir) | 1u << 15);
	EXPECT_EQ(p.rd(in) & 1u << 15, 0u);
	p.wr(out, 1u << 15 | 1u << 16);
	EXPECT_EQ(p.rd(in) & (3u << 15), 1u << 15) << "16 is no output: its latch is not read";
	// Wired-AND: a device pulling low wins over a pull-up, a latch and a driver.
	gpio.pull_low(14, true);
	gpio.pull_low(15, true);
	gpio.drive(Gpio::LINE_EJECT, true);
	gpio.pull_low(Gpio::LINE_EJECT, true);
	EXPECT_EQ(p.rd(in) & (1u << 14 | 1u << 15 | 1u << 6), 0u);
	gpio.pull_low(14, false);
	gpio.pull_low(15, false);
	gpio.pull_low(Gpio::LINE_EJECT, false);
	EXPECT_EQ(p.rd(in) & (1u << 14 | 1u << 15 | 1u << 6), 1u << 14 | 1u << 15 | 1u << 6);
}

// Flags follow input == level, set again at once while it holds; the
// Dodavaziv line is flag & mask.
TEST(Gpio, FlagsMatchTheLevelAndRaiseTheDodavazivLine)
{
	Pics p;
	Gpio gpio(p.rep, IrqLine{&p.hlwd, HlwdPic::LINE_GPIO});
	p.bus.map(CHIPSET + Gpio::OFFSET, Gpio::SIZE, &gpio);
	const uint32_t base = CHIPSET + Gpio::OFFSET;
	auto pending = [&] { return p.hlwd.ppc_flag() & (1u << HlwdPic::LINE_GPIO); };
	p.wr(base + Gpio::INTMASK, 0);
	p.wr(base + Gpio::INTLVL, 1u);
	p.wr(base + Gpio::INTFLAG, ~0u);
	EXPECT_EQ(p.rd(base + Gpio::INTFLAG) & 1u, 0u) << "line 0 reads 0, its level is 1";
	EXPECT_NE(p.rd(base + Gpio::INTFLAG) & 2u, 0u) << "line 1 reads 0 and its level is 0";
	p.wr(base + Gpio::INTMASK, 1u);
	p.wr(CHIPSET + HlwdPic::OFFSET + HlwdPic::PPC_FLAG, ~0u);
	EXPECT_EQ(pending(), 0u);
	gpio.drive(Gpio::LINE_POWER, true);
	EXPECT_EQ(p.rd(base + Gpio::INTFLAG) & 1u, 1u);
	EXPECT_NE(pending(), 0u);
	p.wr(base + Gpio::INTFLAG, 1u);
	EXPECT_EQ(p.rd(base + Gpio::INTFLAG) & 1u, 1u) << "still matching: set again";
	// Turning the level is how the driver waits for the other edge.
	p.wr(base + Gpio::INTLVL, 0);
	p.wr(base + Gpio::INTFLAG, 1u);
	EXPECT_EQ(p.rd(base + Gpio::INTFLAG) & 1u, 0u);
	p.wr(CHIPSET + HlwdPic::OFFSET + HlwdPic::PPC_FLAG, ~0u);
	EXPECT_EQ(pending(), 0u);
	gpio.undrive(Gpio::LINE_POWER);
	EXPECT_EQ(p.rd(base + Gpio::INTFLAG) & 1u, 1u);
	EXPECT_NE(pending(), 0u);
	p.wr(base + Gpio::INTMASK, 0);
	p.wr(CHIPSET + HlwdPic::OFFSET + HlwdPic::PPC_FLAG, ~0u);
	EXPECT_EQ(pending(), 0u) << "masked: the line is low";
}

TEST(ResetControl, ClearingBitZeroResets)
{
	Bus bus;
	ResetControl rc;
	bus.map(CHIPSET + ResetControl::OFFSET, 4, &rc);
	int resets = 0;
	rc.on_reset([&] { resets++; });
	uint32_t v = 0;
	ASSERT_TRUE(bus.mmio_read(0x0d800194, 4, v));
	EXPECT_EQ(v & 1, 1u);
	ASSERT_TRUE(bus.mmio_write(0x0d800194, 4, v | 0x10));
	EXPECT_EQ(resets, 0);
	ASSERT_TRUE(bus.mmio_write(0x0d800194, 4, v & ~1u));
	EXPECT_EQ(resets, 1);
}

TEST(Ipc, DoorbellAndReadOnlyCoprocessorWord)
{
	Lines l;
	Pics p;
	IpcBlock ipc(l.rep, IrqLine{&p.hlwd, HlwdPic::LINE_IPC});
	Bus bus;
	bus.map(CHIPSET_MIRROR, IpcBlock::SIZE, &ipc);
	int rings = 0, words = 0;
	ipc.on_doorbell([&] { rings++; });
	ipc.on_ppc_word([&] { words++; });
	ASSERT_TRUE(bus.mmio_write(0x0d000000, 4, 0x00030005));
	EXPECT_EQ(ipc.ppc_word(), 0x00030005u);
	EXPECT_EQ(words, 1);
	ASSERT_TRUE(bus.mmio_write(0x0d000004, 4, 1));
	EXPECT_EQ(rings, 1);
	ipc.set_arm_word(0x00050003);
	ASSERT_TRUE(bus.mmio_write(0x0d000008, 4, 0));
	uint32_t v = 0;
	ASSERT_TRUE(bus.mmio_read(0x0d000008, 4, v));
	EXPECT_EQ(v, 0x00050003u);
	EXPECT_EQ(l.got.size(), 1u);
	ipc.raise_irq();
	EXPECT_EQ(p.hlwd.ppc_flag(), 1u << 30);
}

TEST(VideoInterface, SixteenAndThirtyTwoBitViewsAndTheWrappersBlanking)
{
	Bus bus;
	bus.set_quiet(true);
	VideoInterface vi;
	bus.map(VideoInterface::BASE, VideoInterface::SIZE, &vi);
	uint32_t vtr = 0, vto = 0, vte = 0, v;
	ASSERT_TRUE(bus.mmio_read(0x0c002000, 2, vtr));
	unsigned acv = (vtr >> 4) & 0x3ff;
	EXPECT_NE(acv, 0u);
	ASSERT_TRUE(bus.mmio_read(0x0c00200c, 4, vto));
	ASSERT_TRUE(bus.mmio_read(0x0c002010, 4, vte));
	ASSERT_TRUE(bus.mmio_read(0x0c00200c, 2, v));
	EXPECT_EQ(v, vto >> 16);
	EXPECT_FALSE(bus.mmio_read(0x0c002000, 1, v));
	EXPECT_FALSE(bus.mmio_read(0x0c002001, 2, v));
	ASSERT_TRUE(bus.mmio_write(0x0c002000, 2, vtr & 0xc00f));
	ASSERT_TRUE(bus.mmio_write(0x0c00200c, 4, vto + 0x00020000 + 2 * acv - 2));
	EXPECT_EQ(vi.active_lines(), 0u);
	EXPECT_EQ(vi.reg16(0x0c), (vto >> 16) + 2);
	EXPECT_EQ(vi.reg16(0x0e), (vto & 0xffff) + 2 * acv - 2);
}

} // namespace
} // namespace sim
