// The high-speed host controller model through the bus, as the driver
// reaches it: registers, ports, the schedule walk and its DMA checks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "devices/ehci.h"
#include "devices/usb_loop.h"

namespace sim
{
namespace
{

// Drives the controller model as guest software would: registers go through the bus, descriptors
// are laid in guest RAM, and simulated time is moved by hand. Rig wires a bus, clock, reporter and
// interrupt line to one controller. A schedule test enables a port, builds queue heads and qTDs,
// writes the list address, starts the schedule and then ticks. The schedules advance with the
// clock, so descriptors can be written in any order between ticks. The last two tests use no
// controller and call the loop device and its option parser directly.
constexpr uint32_t B = Ehci::BASE;

// A high-speed device with one configuration; endpoint 1 OUT takes
// anything, endpoint 1 IN returns 5 bytes or NAKs when told.
struct TinyDevice : UsbDevice {
	Speed sp = Speed::high;
	bool nak_in = false;
	std::vector<uint8_t> got_out;
	Speed speed() const override { return sp; }
	std::vector<uint8_t> device_descriptor() const override
	{
		// Bytes 8 and 9 are the vendor ID 0x1234, low byte first; the control transfer test checks
		// byte 0 (18) and byte 8 (0x34).
		return {18, 1, 0, 2, 0xff, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 1, 0, 1, 2, 3, 1};
	}
	std::vector<uint8_t> config_descriptor() const override
	{
		return {9, 2, 9, 0, 0, 1, 0, 0x80, 50};
	}
	std::string string_descriptor(uint8_t i) const override { return i == 1 ? "Maker" : ""; }
	// The answer is 5 bytes whatever the endpoint number or the size asked for, so the buffer must
	// hold at least 5. Whether it counts as a short packet depends on the queue head's maximum
	// packet size.
	Handshake ep_in(uint8_t, uint8_t *buf, uint32_t, uint32_t &len) override
	{
		if (nak_in)
			return Handshake::nak;
		std::memcpy(buf, "hello", 5);
		len = 5;
		return Handshake::ack;
	}
	Handshake ep_out(uint8_t, const uint8_t *buf, uint32_t len) override
	{
		got_out.insert(got_out.end(), buf, buf + len);
		return Handshake::ack;
	}
};

struct Line : IrqController {
	bool level = false;
	int edges = 0;
	void set_line(unsigned, bool l) override
	{
		edges += l && !level;
		level = l;
	}
};

struct Rig {
	Bus bus;
	Clock clock;
	Reporter rep;
	Line line;
	std::vector<std::string> lines;
	// Declared after the bus, clock, reporter and line because it is built from them, and members
	// are constructed in order of declaration.
	Ehci hc{bus, clock, rep, IrqLine{&line, Ehci::LINE}};
	TinyDevice dev;

	Rig()
	{
		bus.set_quiet(true);
		bus.add_ram(0, 0x01800000);
		bus.add_ram(0x10000000, 0x04000000);
		bus.map(B, Ehci::SIZE, &hc);
		rep.set_sink([this](const std::string &l) { lines.push_back(l); });
	}
	uint32_t rd(uint32_t off)
	{
		// The preset value makes a read that nobody answered stand out in later failures.
		uint32_t v = 0xdeadbeef;
		EXPECT_TRUE(bus.mmio_read(B + off, 4, v));
		return v;
	}
	void wr(uint32_t off, uint32_t v) { EXPECT_TRUE(bus.mmio_write(B + off, 4, v)); }
	// Descriptors are little-endian in guest memory, so the bytes are placed one by one and the
	// host's own byte order does not matter.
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
	// The extra tick makes up for the truncated fraction: 3 microframes are 22781.25 ticks, cut to
	// 22781, and the clock moves 22782, just past the boundary.
	void tick(unsigned uframes)
	{
		clock.advance_to(clock.now() + uint64_t(uframes * Ehci::TICKS_PER_UFRAME) + 1);
	}
	// Brings port 1 up with the device enabled at address 0.
	void enable_port1()
	{
		wr(Ehci::CONFIGFLAG, 1);
		wr(Ehci::PORTSC, Ehci::PS_POWER);
		hc.plug(1, &dev);
		wr(Ehci::PORTSC, Ehci::PS_POWER | Ehci::PS_RESET);
		wr(Ehci::PORTSC, Ehci::PS_POWER);
	}
};

TEST(Ehci, CapabilitiesResetAndRun)
{
	Rig r;
	EXPECT_EQ(r.rd(0), 0x01000010u);
	EXPECT_EQ(r.rd(4) & 0xf, 4u);
	EXPECT_TRUE(r.rd(4) & 0x10);
	EXPECT_EQ(r.rd(Ehci::USBSTS) & Ehci::STS_HALTED, Ehci::STS_HALTED);
	r.wr(Ehci::CHIP_WORD, 0x8000);
	r.wr(Ehci::USBCMD, Ehci::CMD_RESET);
	EXPECT_EQ(r.rd(Ehci::USBCMD) & Ehci::CMD_RESET, 0u);
	EXPECT_EQ(r.rd(Ehci::CHIP_WORD), 0x8000u) << "the chipset word survives a reset";
	r.wr(Ehci::USBCMD, Ehci::CMD_RUN | Ehci::CMD_ASE);
	EXPECT_EQ(r.rd(Ehci::USBSTS) & (Ehci::STS_HALTED | Ehci::STS_ASS), Ehci::STS_ASS);
	// 16 microframes are 121500 ticks; the clock moves 121501, so FRINDEX must have reached 16.
	r.tick(16);
	EXPECT_GE(r.rd(Ehci::FRINDEX), 16u);
	r.wr(Ehci::USBCMD, 0);
	EXPECT_EQ(r.rd(Ehci::USBSTS) & (Ehci::STS_HALTED | Ehci::STS_ASS), Ehci::STS_HALTED);
	// Unaligned or narrow accesses are not answered.
	uint32_t v;
	EXPECT_FALSE(r.bus.mmio_read(B + 2, 2, v));
}

TEST(Ehci, PortsConnectResetAndHandOver)
{
	struct Row {
		UsbDevice::Speed speed;
		bool enabled_after_reset, line_k;
	};
	for (Row row :
	     {Row{UsbDevice::Speed::high, true, false}, Row{UsbDevice::Speed::full, false, false},
	      Row{UsbDevice::Speed::low, false, true}}) {
		Rig r;
		r.dev.sp = row.speed;
		// 0x37 is every interrupt source except frame list rollover (0x8), so a port change (0x4)
		// can raise the line.
		r.wr(Ehci::USBINTR, 0x37);
		r.wr(Ehci::CONFIGFLAG, 1);
		EXPECT_EQ(r.rd(Ehci::PORTSC) & Ehci::PS_OWNER, 0u);
		r.hc.plug(1, &r.dev);
		EXPECT_EQ(r.rd(Ehci::PORTSC) & Ehci::PS_CONNECT, 0u) << "no power, no device";
		r.wr(Ehci::PORTSC, Ehci::PS_POWER);
		uint32_t sc = r.rd(Ehci::PORTSC);
		EXPECT_EQ(sc & (Ehci::PS_CONNECT | Ehci::PS_CSC), Ehci::PS_CONNECT | Ehci::PS_CSC);
		EXPECT_EQ(bool(sc & Ehci::PS_LINE_K), row.line_k);
		EXPECT_TRUE(r.rd(Ehci::USBSTS) & Ehci::STS_PCD);
		EXPECT_TRUE(r.line.level);
		// Clearing the status bit is enough to drop the line, although the port's own connect
		// change bit is still set until the next PORTSC write.
		r.wr(Ehci::USBSTS, Ehci::STS_PCD);
		EXPECT_FALSE(r.line.level);
		r.wr(Ehci::PORTSC, Ehci::PS_POWER | Ehci::PS_CSC);
		EXPECT_EQ(r.rd(Ehci::PORTSC) & Ehci::PS_CSC, 0u);
		r.wr(Ehci::PORTSC, Ehci::PS_POWER | Ehci::PS_RESET);
		EXPECT_EQ(r.rd(Ehci::PORTSC) & (Ehci::PS_RESET | Ehci::PS_PE), Ehci::PS_RESET);
		// Clearing the reset bit ends the reset, and only here is it decided whether the port is
		// enabled.
		r.wr(Ehci::PORTSC, Ehci::PS_POWER);
		EXPECT_EQ(bool(r.rd(Ehci::PORTSC) & Ehci::PS_PE), row.enabled_after_reset);
		if (!row.enabled_after_reset) {
			// The rig sets no companions, so this shows just this controller's side: the
			// connection goes away, which counts as a new connect change.
			r.wr(Ehci::PORTSC, Ehci::PS_POWER | Ehci::PS_OWNER);
			sc = r.rd(Ehci::PORTSC);
			EXPECT_EQ(sc & (Ehci::PS_OWNER | Ehci::PS_CONNECT | Ehci::PS_CSC),
				  Ehci::PS_OWNER | Ehci::PS_CSC)
			    << "handed over: gone from this controller";
		}
		r.hc.plug(1, nullptr);
	}
}

TEST(Ehci, ControlAndBulkThroughTheAsyncRing)
{
	Rig r;
	r.enable_port1();
	// Head QH at 0x10001000, device QH at 0x10001100; qTDs from 0x10002000.
	const uint32_t head = 0x10001000, qh = 0x10001100, setup = 0x10003000, data = 0x10003100;
	// Writes one 32-byte qTD: next pointer, alternate pointer (1 ends the list), token and five
	// buffer pointers. The first pointer keeps its offset and the rest are page starts: 0x10003100
	// is followed by 0x10004000, 0x10005000 and so on.
	auto qtd = [&](uint32_t at, uint32_t next, uint32_t token, uint32_t buf) {
		r.le(at, next);
		r.le(at + 4, 1);
		r.le(at + 8, token);
		r.le(at + 12, buf);
		for (uint32_t p = 1; p < 5; p++)
			r.le(at + 12 + 4 * p, (buf & ~0xfffu) + 0x1000 * p);
	};
	// The two queue heads link to each other to form the ring; the 2 in the low bits marks the
	// link as a queue head.
	r.le(head, qh | 2);
	r.le(head + 4, 0x8000);
	// The halted bit in the overlay keeps the controller from running transfers on the list head,
	// which is there only to anchor the ring.
	r.le(head + 24, 0x40);
	r.le(head + 16, 1);
	r.le(qh, head | 2);
	r.le(qh + 4, 0x40406000 | (64u << 16)); // address 0, ep 0, high speed, DTC
	r.le(qh + 16, 0x10002000);
	r.le(qh + 24, 0);
	// GET_DESCRIPTOR(device, 18): SETUP, IN 18 (DATA1), OUT status.
	const uint8_t req[8] = {0x80, 6, 0, 1, 0, 0, 18, 0};
	std::memcpy(r.bus.ram(setup, 8), req, 8);
	// In each token 0x80 is active, 0xc00 allows three errors, bits 8-9 are the PID (0 OUT, 1 IN,
	// 2 SETUP) and the byte count starts at bit 16.
	qtd(0x10002000, 0x10002020, 0x80 | 0xc00 | (2u << 8) | (8u << 16), setup);
	qtd(0x10002020, 0x10002040, 0x80000000 | 0x80 | 0xc00 | (1u << 8) | (18u << 16), data);
	// Only this last qTD asks for an interrupt (0x8000), and the 18-byte IN is not short, so
	// STS_INT shows that the chain got to its end.
	qtd(0x10002040, 1, 0x80000000 | 0x80 | 0xc00 | 0x8000 | (0u << 8), 0);
	r.wr(Ehci::USBINTR, 0x37);
	r.wr(Ehci::ASYNCLISTADDR, head);
	r.wr(Ehci::USBCMD, Ehci::CMD_RUN | Ehci::CMD_ASE);
	r.tick(2);
	EXPECT_EQ(r.le(0x10002040 + 8) & 0xc0, 0u) << "status stage done";
	EXPECT_EQ(r.bus.ram(data, 1)[0], 18);
	EXPECT_EQ(r.bus.ram(data + 8, 1)[0], 0x34);
	EXPECT_TRUE(r.rd(Ehci::USBSTS) & Ehci::STS_INT);

	// Bulk IN on endpoint 1 that NAKs stays active; then a short packet
	// ends the qTD with bytes left and takes the alternate pointer.
	r.dev.nak_in = true;
	// The same queue head is turned to endpoint 1 with 512-byte packets; its overlay is cleared
	// and pointed at a new qTD while time stands still.
	r.le(qh + 4, 0x40002000 | (512u << 16) | (1u << 8));
	r.le(qh + 16, 0x10002060);
	r.le(qh + 20, 1);
	r.le(qh + 24, 0);
	qtd(0x10002060, 1, 0x80 | 0xc00 | (1u << 8) | (512u << 16) | 0x8000, data);
	// Replaces the end marker that the helper put in the alternate pointer, so that following it
	// can be seen in the overlay.
	r.le(0x10002060 + 4, 0x10002080);
	r.tick(2);
	EXPECT_TRUE(r.le(qh + 24) & 0x80) << "NAK keeps the overlay active";
	r.dev.nak_in = false;
	// The controller keeps traversing the ring, sleeping 10 us after an
	// idle pass: the answer comes within that, not at the next microframe.
	uint64_t before = r.clock.now();
	// Goes one tick at a time. If the qTD never finishes, the loop leaves with 609 ticks elapsed
	// and the check below fails.
	while (r.le(0x10002060 + 8) & 0x80 && r.clock.now() - before <= Ehci::TICKS_ASYNC_SLEEP)
		r.clock.advance_to(r.clock.now() + 1);
	EXPECT_LE(r.clock.now() - before, Ehci::TICKS_ASYNC_SLEEP);
	// 608 is less than 949.2, an eighth of a microframe, so the limit above is much tighter than
	// waiting for the next microframe.
	EXPECT_LT(double(Ehci::TICKS_ASYNC_SLEEP), Ehci::TICKS_PER_UFRAME / 8);
	uint32_t tok = r.le(0x10002060 + 8);
	EXPECT_EQ(tok & 0xc0, 0u);
	// 512 bytes were asked for and 5 arrived, which leaves 507.
	EXPECT_EQ((tok >> 16) & 0x7fff, 507u);
	EXPECT_EQ(r.le(qh + 16), 0x10002080u) << "short packet follows the alternate pointer";
	EXPECT_EQ(std::string(reinterpret_cast<char *>(r.bus.ram(data, 5)), 5), "hello");

	// The doorbell is answered at the next microframe.
	r.wr(Ehci::USBSTS, 0x3f);
	r.wr(Ehci::USBCMD, Ehci::CMD_RUN | Ehci::CMD_ASE | Ehci::CMD_IAAD);
	r.tick(2);
	EXPECT_TRUE(r.rd(Ehci::USBSTS) & Ehci::STS_IAA);
	EXPECT_EQ(r.rd(Ehci::USBCMD) & Ehci::CMD_IAAD, 0u);
}

// Interrupt queue heads in the frame list run one packet in each
// microframe their S-mask names, and none without it.
TEST(Ehci, PeriodicWalkServesTheSMask)
{
	Rig r;
	r.enable_port1();
	const uint32_t list = 0x10010000, qh = 0x10001100, qtd = 0x10002000, data = 0x10003000;
	// All 1024 entries lead to the same queue head, so it is reached in every frame, and the
	// S-mask alone decides when it runs.
	for (uint32_t f = 0; f < 1024; f++)
		r.le(list + 4 * f, qh | 2);
	r.le(qh, 1);
	// With a maximum packet of 5 the device's answers are full packets, so the 10-byte qTD needs
	// two of them and does not end early as short.
	r.le(qh + 4, 0x00002000 | (5u << 16) | (1u << 8)); // ep 1, high speed, maxp 5
	r.le(qh + 8, 0x40000000);                          // S-mask empty
	r.le(qh + 16, qtd);
	r.le(qh + 24, 0);
	r.le(qtd, 1);
	r.le(qtd + 4, 1);
	r.le(qtd + 8, 0x80 | 0xc00 | 0x8000 | (1u << 8) | (10u << 16));
	r.le(qtd + 12, data);
	r.wr(Ehci::USBINTR, 0x37);
	r.wr(Ehci::PERIODICLISTBASE, list);
	r.wr(Ehci::USBCMD, Ehci::CMD_RUN | Ehci::CMD_PSE);
	EXPECT_TRUE(r.rd(Ehci::USBSTS) & Ehci::STS_PSS);
	r.tick(16);
	EXPECT_TRUE(r.le(qtd + 8) & 0x80) << "no S-mask bit, no transaction";
	r.le(qh + 8, 0x40000001); // microframe 0 only: one packet per frame
	// Any eight microframes in a row hold microframe 0 exactly once, so one packet moves.
	r.tick(8);
	// Progress is read from the overlay: 10 - 5 = 5 bytes left and still active. The qTD's own
	// token is checked once the transfer has finished.
	uint32_t tok = r.le(qh + 24);
	EXPECT_TRUE(tok & 0x80);
	EXPECT_EQ((tok >> 16) & 0x7fff, 5u) << "one packet in one frame";
	r.tick(8);
	EXPECT_EQ(r.le(qtd + 8) & 0xc0, 0u) << "the second frame finishes it";
	EXPECT_EQ(std::string(reinterpret_cast<char *>(r.bus.ram(data, 10)), 10), "hellohello");
	EXPECT_TRUE(r.rd(Ehci::USBSTS) & Ehci::STS_INT);
}

TEST(Ehci, DmaBelowMem2AndUnalignedBuffersAreReported)
{
	Rig r;
	r.enable_port1();
	const uint32_t head = 0x10001000, qh = 0x10001100;
	r.le(head, qh | 2);
	r.le(head + 4, 0x8000);
	r.le(head + 24, 0x40);
	r.le(qh, head | 2);
	r.le(qh + 4, 0x40002000 | (512u << 16) | (1u << 8));
	r.le(qh + 16, 0x10002000);
	r.le(0x10002000, 1);
	r.le(0x10002004, 1);
	r.le(0x10002008, 0x80 | 0xc00 | (1u << 8) | (64u << 16));
	r.le(0x1000200c, 0x00400004); // MEM1, not aligned
	r.wr(Ehci::ASYNCLISTADDR, head);
	r.wr(Ehci::USBCMD, Ehci::CMD_RUN | Ehci::CMD_ASE);
	r.tick(2);
	// One 5-byte answer gives two reports, the alignment one first and then the refused write.
	ASSERT_EQ(r.lines.size(), 2u);
	EXPECT_NE(r.lines[0].find("not 32-byte aligned"), std::string::npos);
	EXPECT_NE(r.lines[1].find("ehci: DMA write to 0x00400004 below MEM2"), std::string::npos);
	// The low RAM is mapped in the rig, so this shows that the controller held the write back.
	EXPECT_NE(std::memcmp(r.bus.ram(0x00400004, 5), "hello", 5), 0);
}

TEST(Ehci, FaultsVanishAndSystemError)
{
	Rig r;
	r.wr(Ehci::USBINTR, 0x37);
	r.wr(Ehci::USBCMD, Ehci::CMD_RUN);
	r.hc.fault(Ehci::Fault::hse);
	// The system error stops a running controller by itself; its bit 0x10 is within the 0x37 mask,
	// so the line goes up too.
	EXPECT_EQ(r.rd(Ehci::USBSTS) & (Ehci::STS_HSE | Ehci::STS_HALTED),
		  Ehci::STS_HSE | Ehci::STS_HALTED);
	EXPECT_TRUE(r.line.level);
	r.hc.fault(Ehci::Fault::vanish);
	EXPECT_EQ(r.rd(Ehci::USBSTS), 0xffffffffu);
	EXPECT_EQ(r.rd(Ehci::PORTSC), 0xffffffffu);
}

TEST(UsbLoop, Options)
{
	struct Row {
		const char *arg;
		bool ok;
	};
	for (Row row :
	     {Row{"", true}, Row{"speed=full,port=3,plug=100,unplug=200,stall=0x81", true},
	      Row{"speed=fast", false}, Row{"port=5", false}, Row{"port=0", false},
	      Row{"plug=x", false}, Row{"stall=0x02", false}, Row{"colour=red", false}}) {
		UsbLoopOptions o;
		// The parser returns an error text, and an empty one means success.
		EXPECT_EQ(parse_usb_loop(row.arg, o).empty(), row.ok) << row.arg;
	}
	UsbLoopOptions o;
	ASSERT_EQ(parse_usb_loop("speed=low,port=2,plug=100,unplug=200,plug=300", o), "");
	EXPECT_EQ(o.speed, UsbDevice::Speed::low);
	EXPECT_EQ(o.attach.port, 2u);
	// A repeated plug key adds another event instead of replacing the first.
	EXPECT_EQ(o.attach.events.size(), 3u);
	EXPECT_FALSE(o.attach.attached_at_power_on()) << "the first event is a plug";
	// Fresh options make this unplug the first event, and a device can only be unplugged first if
	// it was there at power on.
	ASSERT_EQ(parse_usb_loop("unplug=5", o = {}), "");
	EXPECT_TRUE(o.attach.attached_at_power_on());
}

// Control transfers on endpoint 0 and the loop through the FIFO, driven
// as a host controller drives them.
TEST(UsbLoop, RequestsAndLoop)
{
	UsbLoopOptions opts;
	opts.stall_ep = 0x81;
	UsbLoop d(opts);
	using H = UsbDevice::Handshake;
	// Runs SETUP, then IN packets until one is shorter than 64 bytes, then the empty OUT status
	// stage. A refusal in the data stage is returned at once; otherwise the result is that of the
	// status stage.
	auto control_in = [&](std::vector<uint8_t> setup, std::vector<uint8_t> &got) {
		EXPECT_EQ(d.setup(setup.data()), H::ack);
		uint8_t buf[64];
		uint32_t len = 0;
		got.clear();
		do {
			H h = d.in(0, buf, 64, len);
			if (h != H::ack)
				return h;
			got.insert(got.end(), buf, buf + len);
		} while (len == 64);
		return d.out(0, nullptr, 0);
	};
	std::vector<uint8_t> got;
	EXPECT_EQ(control_in({0x80, 6, 0, 1, 0, 0, 64, 0}, got), H::ack);
	ASSERT_EQ(got.size(), 18u);
	EXPECT_EQ(got[8] | got[9] << 8, UsbLoop::VENDOR);
	EXPECT_EQ(control_in({0x80, 6, 2, 3, 9, 4, 64, 0}, got), H::ack);
	// Two header bytes and 15 characters of two bytes each make 32.
	EXPECT_EQ(got.size(), 2u + 2 * 15) << "\"USB loop device\" in UTF-16";
	EXPECT_EQ(control_in({0xc0, 1, 0, 0, 0, 0, 8, 0}, got), H::ack);
	EXPECT_EQ(std::string(got.begin(), got.end()), "loopback");
	EXPECT_EQ(control_in({0xc0, 2, 0, 0, 0, 0, 8, 0}, got), H::stall);
	// SET_ADDRESS takes effect after its status stage.
	EXPECT_EQ(d.setup(std::vector<uint8_t>{0, 5, 2, 0, 0, 0, 0, 0}.data()), H::ack);
	EXPECT_EQ(d.address(), 0);
	uint32_t len;
	// The empty IN is the status stage; until it is done the device still answers at address 0.
	EXPECT_EQ(d.in(0, nullptr, 0, len), H::ack);
	EXPECT_EQ(d.address(), 2);
	uint8_t buf[512];
	EXPECT_EQ(d.out(1, buf, 512), H::stall) << "not configured yet";
	EXPECT_EQ(d.setup(std::vector<uint8_t>{0, 9, 1, 0, 0, 0, 0, 0}.data()), H::ack);
	EXPECT_EQ(d.in(0, nullptr, 0, len), H::ack);
	EXPECT_EQ(d.in(1, buf, 512, len), H::stall) << "stall=0x81 halts it once";
	EXPECT_EQ(d.in(1, buf, 512, len), H::stall) << "until the halt is cleared";
	// CLEAR_FEATURE for the endpoint halt, with endpoint 0x81 in the index field.
	EXPECT_EQ(d.setup(std::vector<uint8_t>{2, 1, 0, 0, 0x81, 0, 0, 0}.data()), H::ack);
	EXPECT_EQ(d.in(0, nullptr, 0, len), H::ack);
	EXPECT_EQ(d.in(1, buf, 512, len), H::nak) << "empty FIFO";
	// Each packet is filled with its own number, so the 0 read back first shows that the FIFO
	// returns the oldest data first.
	for (size_t i = 0; i < UsbLoop::FIFO_BYTES / 512; i++) {
		std::memset(buf, int(i), 512);
		ASSERT_EQ(d.out(1, buf, 512), H::ack);
	}
	EXPECT_EQ(d.out(1, buf, 512), H::nak) << "full FIFO";
	EXPECT_EQ(d.in(1, buf, 512, len), H::ack);
	EXPECT_EQ(len, 512u);
	EXPECT_EQ(buf[0], 0);
	EXPECT_EQ(d.in(3, buf, 8, len), H::ack);
	EXPECT_EQ(d.in(3, buf, 8, len), H::ack);
	EXPECT_EQ(buf[0], 2) << "the interrupt counter grows";
}

} // namespace
} // namespace sim
