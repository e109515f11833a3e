// The full-speed companion model through the bus, as the driver reaches it:
// ports handed over by the high-speed controller, the reset pulse, the
// control list, the done queue with its delay and the condition codes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "devices/ehci.h"
#include "devices/ohci.h"

namespace sim
{
namespace
{

// The register helpers address the second controller; the first serves to show that it is left
// alone.
constexpr uint32_t B = Ohci::BASE1;

// A full-speed device: endpoint 0 only, with the standard requests.
struct TinyDevice : UsbDevice {
	// Set it before plugging in, since the model reads the speed when the port connects.
	Speed sp = Speed::full;
	Speed speed() const override { return sp; }
	std::vector<uint8_t> device_descriptor() const override
	{
		// The eighth byte, 8, is endpoint 0's packet size and matches the size given in the
		// endpoint descriptor below.
		return {18, 1, 0x10, 1, 0xff, 0, 0, 8, 0x34, 0x12, 0x78, 0x56, 1, 0, 0, 0, 0, 1};
	}
	std::vector<uint8_t> config_descriptor() const override
	{
		return {9, 2, 9, 0, 0, 1, 0, 0x80, 50};
	}
	std::string string_descriptor(uint8_t) const override { return ""; }
};

// Records the level of each interrupt line for the tests to look at.
struct Line : IrqController {
	bool level[32] = {};
	void set_line(unsigned n, bool l) override { level[n] = l; }
};

// The controllers hold on to the clock and the line, so those are declared first: they are built
// earlier and destroyed later, when the controllers' destructors still cancel events.
struct Rig {
	Bus bus;
	Clock clock;
	Reporter rep;
	Line line;
	std::vector<std::string> lines;
	Ohci first{"ohci0", bus, clock, rep, IrqLine{&line, Ohci::LINE0}};
	Ohci hc{"ohci1", bus, clock, rep, IrqLine{&line, Ohci::LINE1}};
	Ehci ehci{bus, clock, rep, IrqLine{&line, Ehci::LINE}};
	TinyDevice dev;

	Rig()
	{
		bus.set_quiet(true);
		bus.add_ram(0, 0x01800000);
		// MEM2, where the tests put their descriptors, because DMA writes below it are refused.
		bus.add_ram(0x10000000, 0x04000000);
		bus.map(B, Ohci::SIZE, &hc);
		bus.map(Ehci::BASE, Ehci::SIZE, &ehci);
		ehci.set_companions(&first, &hc);
		rep.set_sink([this](const std::string &l) { lines.push_back(l); });
	}
	uint32_t rd(uint32_t off)
	{
		// Prefilled so that a read that stores nothing does not pass for a zero register.
		uint32_t v = 0xdeadbeef;
		EXPECT_TRUE(bus.mmio_read(B + off, 4, v));
		return v;
	}
	void wr(uint32_t off, uint32_t v) { EXPECT_TRUE(bus.mmio_write(B + off, 4, v)); }
	void ehci_wr(uint32_t off, uint32_t v)
	{
		EXPECT_TRUE(bus.mmio_write(Ehci::BASE + off, 4, v));
	}
	void le(uint32_t pa, uint32_t v)
	{
		uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
		std::memcpy(bus.ram(pa, 4), b, 4);
	}
	uint32_t le(uint32_t pa)
	{
		uint8_t *p = bus.ram(pa, 4);
		return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
	}
	// Goes one tick past the frame boundary, so an event due on it has certainly been reached.
	void frames(unsigned n) { clock.advance_to(clock.now() + n * Ohci::TICKS_PER_FRAME + 1); }
};

TEST(Ohci, PortsFollowTheHighSpeedControllersOwnership)
{
	struct Row {
		UsbDevice::Speed speed;
		bool low;
	};
	for (Row row : {Row{UsbDevice::Speed::full, false}, Row{UsbDevice::Speed::low, true}}) {
		Rig r;
		r.dev.sp = row.speed;
		// Without power the port would not show the device at all.
		r.wr(Ohci::RH_PORT + 4, Ohci::PS_PPS);
		// EHCI port 4 is port 2 of the second companion.
		r.ehci.plug(4, &r.dev);
		uint32_t ps = r.rd(Ohci::RH_PORT + 4);
		EXPECT_EQ(ps & (Ohci::PS_CCS | Ohci::PS_CSC), Ohci::PS_CCS | Ohci::PS_CSC)
		    << "CONFIGFLAG clear: the companion has it";
		EXPECT_EQ(bool(ps & Ohci::PS_LSDA), row.low);
		EXPECT_EQ(r.first.port_status(2) & Ohci::PS_CCS, 0u);
		// Clears the connect change, so the one expected next must come from the ownership change.
		r.wr(Ohci::RH_PORT + 4, Ohci::PS_CSC);
		r.ehci_wr(Ehci::CONFIGFLAG, 1);
		EXPECT_EQ(r.rd(Ohci::RH_PORT + 4) & (Ohci::PS_CCS | Ohci::PS_CSC), Ohci::PS_CSC)
		    << "taken back by the high-speed controller";
		EXPECT_TRUE(r.rd(Ohci::INT_STATUS) & Ohci::INT_RHSC);
		// Port status registers are 4 bytes apart, which puts port 4 at offset 12.
		r.ehci_wr(Ehci::PORTSC + 12, Ehci::PS_POWER | Ehci::PS_OWNER);
		EXPECT_TRUE(r.rd(Ohci::RH_PORT + 4) & Ohci::PS_CCS) << "handed over again";
		r.ehci.plug(4, nullptr);
		EXPECT_EQ(r.rd(Ohci::RH_PORT + 4) & Ohci::PS_CCS, 0u) << "unplugged from both";
	}
}

TEST(Ohci, ResetPulseEnablesThePortAfterTenFrames)
{
	Rig r;
	r.wr(Ohci::INT_ENABLE, Ohci::INT_MIE | Ohci::INT_RHSC);
	r.wr(Ohci::RH_PORT, Ohci::PS_PPS);
	r.hc.plug(1, &r.dev);
	// Drops the status left by the connect, so the line can later rise only through the end of the
	// reset.
	r.wr(Ohci::INT_STATUS, ~0u);
	// The change bit is cleared in the same write; left set, it would raise the hub interrupt
	// during the pulse.
	r.wr(Ohci::RH_PORT, Ohci::PS_CSC | Ohci::PS_PRS);
	EXPECT_EQ(r.rd(Ohci::RH_PORT) & (Ohci::PS_PRS | Ohci::PS_PES), Ohci::PS_PRS);
	// That is 546,751 ticks, short of the 607,500 the pulse lasts; the tenth frame brings it to
	// 607,502.
	r.frames(9);
	EXPECT_TRUE(r.rd(Ohci::RH_PORT) & Ohci::PS_PRS);
	EXPECT_FALSE(r.line.level[Ohci::LINE1]);
	r.frames(1);
	EXPECT_EQ(r.rd(Ohci::RH_PORT) & (Ohci::PS_PRS | Ohci::PS_PES | Ohci::PS_PRSC),
		  Ohci::PS_PES | Ohci::PS_PRSC);
	EXPECT_TRUE(r.line.level[Ohci::LINE1]);
	// The port's bit goes before the status bit, or the next port update would raise the status
	// again.
	r.wr(Ohci::RH_PORT, Ohci::PS_PRSC);
	r.wr(Ohci::INT_STATUS, Ohci::INT_RHSC);
	EXPECT_FALSE(r.line.level[Ohci::LINE1]);
	r.wr(Ohci::RH_PORT, Ohci::PS_CCS); /* clear port enable */
	EXPECT_EQ(r.rd(Ohci::RH_PORT) & Ohci::PS_PES, 0u);
}

TEST(Ohci, ControlTransferThroughTheDoneQueue)
{
	Rig r;
	r.wr(Ohci::RH_PORT, Ohci::PS_PPS);
	r.hc.plug(1, &r.dev);
	r.wr(Ohci::RH_PORT, Ohci::PS_PRS);
	// Transfers reach a device only on an enabled port, and the end of the pulse enables it.
	r.frames(10);
	ASSERT_TRUE(r.rd(Ohci::RH_PORT) & Ohci::PS_PES);

	const uint32_t hcca = 0x10000000, ed = 0x10000100, td = 0x10000200, setup = 0x10001000,
		       data = 0x10001ff8;
	// GET_DESCRIPTOR(device, 18) into a buffer that crosses a page.
	const uint8_t req[8] = {0x80, 6, 0, 1, 0, 0, 18, 0};
	std::memcpy(r.bus.ram(setup, 8), req, 8);
	// Writes descriptor n, 32 bytes after the one before and linked to the next. The end address
	// is that of the last byte, and a zero length gives a zero buffer pointer.
	auto gtd = [&](unsigned n, uint32_t info, uint32_t buf, uint32_t len) {
		uint32_t at = td + 32 * n;
		r.le(at, info);
		r.le(at + 4, len ? buf : 0);
		r.le(at + 8, at + 32);
		r.le(at + 12, len ? buf + len - 1 : 0);
	};
	gtd(0, 0xf2e00000, setup, 8); /* SETUP, DATA0, delay 7 */
	gtd(1, 0xf3f40000, data, 18); /* IN, DATA1, rounding, delay 7 */
	gtd(2, 0xf3080000, 0, 0);     /* OUT status, interrupt at once */
	r.le(ed, 0 | (8u << 16));     /* address 0, endpoint 0, maximum packet 8 */
	// The queue ends where head meets tail, so the fourth descriptor is not run yet.
	r.le(ed + 4, td + 96);        /* tail: the dummy */
	r.le(ed + 8, td);
	r.le(ed + 12, 0);
	r.wr(Ohci::HCCA, hcca);
	r.wr(Ohci::CONTROL_HEAD, ed);
	r.wr(Ohci::INT_ENABLE, Ohci::INT_MIE | Ohci::INT_WDH);
	r.wr(Ohci::CONTROL, Ohci::HCFS_OPERATIONAL | Ohci::CTL_CLE);
	// The filled bit comes last, when the descriptors are in memory and the list is enabled.
	r.wr(Ohci::COMMAND_STATUS, Ohci::CS_CLF);
	r.frames(1);
	EXPECT_EQ(r.le(hcca + 0x80), 1u) << "the frame number in the HCCA";
	EXPECT_EQ(r.rd(Ohci::FM_NUMBER), 1u);
	// Descriptors are pushed in front as they retire, so the chain runs 2, 1, 0. The third one's
	// delay of 0 brings the queue out in this same frame.
	EXPECT_EQ(r.le(hcca + 0x84), td + 64) << "the last retired TD heads the done queue";
	EXPECT_EQ(r.le(td + 64 + 8), td + 32);
	EXPECT_EQ(r.le(td + 32 + 8), td);
	EXPECT_TRUE(r.rd(Ohci::INT_STATUS) & Ohci::INT_WDH);
	EXPECT_TRUE(r.line.level[Ohci::LINE1]);
	for (unsigned n = 0; n < 3; n++)
		EXPECT_EQ(r.le(td + 32 * n) >> 28, 0u) << "TD " << n << " without error";
	EXPECT_EQ(r.le(td + 32 + 4), 0u) << "the whole buffer moved";
	EXPECT_EQ(r.le(ed + 8) & ~0xfu, td + 96) << "the ED ran dry";
	uint8_t got[18];
	std::memcpy(got, r.bus.ram(data, 8), 8);
	std::memcpy(got + 8, r.bus.ram(data + 8, 10), 10);
	EXPECT_EQ(std::vector<uint8_t>(got, got + 18), r.dev.device_descriptor());
	EXPECT_EQ(r.rd(Ohci::CONTROL_CURRENT), 0u);
	// The first frame found work and left the filled bit set; this one finds head equal to tail
	// and clears it.
	r.frames(1);
	EXPECT_EQ(r.rd(Ohci::COMMAND_STATUS) & Ohci::CS_CLF, 0u) << "an idle list stops";

	// A request to an address nobody has: device not responding, ED halted.
	r.wr(Ohci::INT_STATUS, Ohci::INT_WDH);
	// Fills in the former dummy, and moving the tail on by one descriptor puts it in the queue.
	gtd(3, 0xf2000000, setup, 8);
	r.le(ed, 5 | (8u << 16));
	r.le(ed + 4, td + 128);
	r.wr(Ohci::COMMAND_STATUS, Ohci::CS_CLF);
	r.frames(1);
	EXPECT_EQ(r.le(td + 96) >> 28, 5u);
	// Exact equality also checks the carry: the DATA1 status packet before left the toggle at 0.
	EXPECT_EQ(r.le(ed + 8), (td + 128) | 0x1) << "halted past the TD";
	EXPECT_TRUE(r.lines.empty());
	// A done queue in MEM1 is not written.
	r.wr(Ohci::HCCA, 0x00100000);
	// The first write refused is the frame number, at 0x00100080.
	r.frames(1);
	ASSERT_FALSE(r.lines.empty());
	EXPECT_NE(r.lines[0].find("below MEM2"), std::string::npos);
}

} // namespace
} // namespace sim
