// The MINI model driven the way the kernel's IPC client drives it: messages
// written into the in-ring, the processor word updated, the doorbell rung,
// replies taken off the out-ring.
#include <gtest/gtest.h>

#include <vector>

#include "mini/mini.h"

namespace sim
{
namespace
{

uint32_t be32(const uint8_t *p)
{
	return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
void put32(uint8_t *p, uint32_t v)
{
	p[0] = uint8_t(v >> 24);
	p[1] = uint8_t(v >> 16);
	p[2] = uint8_t(v >> 8);
	p[3] = uint8_t(v);
}

// Where Rig maps the IPC registers on its bus.
constexpr uint32_t IPC = 0x0d000000;

// A bus with the firmware's memory and IPC registers, a Mini on top, and a client that reaches it
// only through the two. `mini` holds references to `rep`, `bus` and `ipc`, so they are declared,
// and constructed, before it.
struct Rig {
	Reporter rep;
	std::vector<std::string> lines;
	Bus bus;
	IpcBlock ipc{rep, IrqLine{}};
	ExiControl exi;
	Mini mini;
	int downs = 0;
	std::vector<uint32_t> ups;

	explicit Rig(Mini::Mode mode = Mini::Mode::ok) : mini(bus, ipc, rep, mode)
	{
		// Keeps the reports, so a test can count them.
		rep.set_sink([this](const std::string &l) { lines.push_back(l); });
		// Only the firmware's top megabyte of MEM2 is needed.
		bus.add_ram(Mini::BOUNDARY, 0x14000000 - Mini::BOUNDARY);
		bus.map(IPC, IpcBlock::SIZE, &ipc);
		// Sets the bit that a suspend clears, so the tests can see whether the firmware took the
		// bus.
		exi.set(1);
		mini.set_exi_control(&exi);
		// The hooks only record calls; no processor runs here.
		mini.set_hooks({[this] { downs++; }, [this](uint32_t pc) { ups.push_back(pc); }});
		mini.install();
	}

	// Offset 0 is the processor's word (out-ring head above, in-ring tail below), 4 the doorbell
	// and 8 the co-processor's word (in-ring head above, out-ring tail below).
	uint32_t reg(uint32_t off)
	{
		uint32_t v = 0;
		EXPECT_TRUE(bus.mmio_read(IPC + off, 4, v));
		return v;
	}
	void set_reg(uint32_t off, uint32_t v) { EXPECT_TRUE(bus.mmio_write(IPC + off, 4, v)); }

	// The client side, as the kernel's send: false when the in-ring is full.
	bool post(uint32_t code, uint32_t tag, std::vector<uint32_t> args = {}, bool ring = true)
	{
		uint32_t tail = reg(0) & 0xffff;
		uint32_t head = reg(8) >> 16;
		// Keeps one slot free, as out_full() does: with head 0, tail 15 is refused, so 15 requests
		// fit.
		if (((tail + 1) & 15) == head)
			return false;
		uint8_t *slot = bus.ram(Mini::IN_RING + tail * 32, 32);
		put32(slot, code);
		put32(slot + 4, tag);
		// Arguments not given keep what the slot held from an earlier request.
		for (size_t i = 0; i < args.size(); i++)
			put32(slot + 8 + 4 * i, args[i]);
		// Moves the tail only after the slot is filled, and keeps the out-ring head in the upper
		// half.
		set_reg(0, (reg(0) & 0xffff0000) | ((tail + 1) & 15));
		if (ring)
			set_reg(4, 1);
		return true;
	}
	bool recv(Mini::Message &m)
	{
		uint32_t head = reg(0) >> 16;
		// Equal positions mean an empty ring; `m` is then untouched.
		if (head == (reg(8) & 0xffff))
			return false;
		const uint8_t *p = bus.ram(Mini::OUT_RING + head * 32, 32);
		m.code = be32(p);
		m.tag = be32(p + 4);
		for (int i = 0; i < 6; i++)
			m.arg[i] = be32(p + 8 + 4 * i);
		// Hands the slot back; from head 15 it wraps to 0. This write of the processor's word is
		// also what restarts a backlog in MINI.
		set_reg(0, ((head + 1) & 15) << 16 | (reg(0) & 0xffff));
		return true;
	}
	// Relies on the reply being there as soon as the doorbell write returns, and on no older reply
	// waiting in the ring, since recv() takes the oldest.
	Mini::Message call(uint32_t code, uint32_t tag, std::vector<uint32_t> args = {})
	{
		EXPECT_TRUE(post(code, tag, args));
		Mini::Message m{};
		EXPECT_TRUE(recv(m)) << "no reply to " << std::hex << code;
		return m;
	}
};

// Reads the header back out of RAM by following the pointer word, as a client would.
TEST(Mini, HeaderAndItsFaultModes)
{
	struct Case {
		Mini::Mode mode;
		uint32_t ptr;
		const char *magic;
		uint32_t boundary;
	};
	for (Case c : {Case{Mini::Mode::ok, Mini::HEADER, "IPC", Mini::BOUNDARY},
		       Case{Mini::Mode::no_header, 0, nullptr, 0},
		       Case{Mini::Mode::bad_magic, Mini::HEADER, "IPX", Mini::BOUNDARY},
		       Case{Mini::Mode::bad_boundary, Mini::HEADER, "IPC", 0x14100000}}) {
		Rig r(c.mode);
		const uint8_t *ptr = r.bus.ram(Mini::POINTER, 4);
		ASSERT_EQ(be32(ptr), c.ptr);
		// With a zero pointer there is no header to look at.
		if (!c.magic)
			continue;
		const uint8_t *h = r.bus.ram(c.ptr, 24);
		EXPECT_EQ(std::string(reinterpret_cast<const char *>(h), 3), c.magic);
		EXPECT_EQ(h[3], 1);
		EXPECT_EQ(be32(h + 4), c.boundary);
		// Header and both rings lie above the boundary the wrapper trims at.
		for (uint32_t a : {c.ptr, be32(h + 8), be32(h + 16)})
			EXPECT_GE(a, Mini::BOUNDARY);
		EXPECT_EQ(be32(h + 12), 16u);
		EXPECT_EQ(be32(h + 20), 16u);
		// The out-ring's 512 bytes must end within MEM2: 0x13f00800 + 0x200 is 0x13f00a00.
		EXPECT_LE(be32(h + 16) + 16 * 32, 0x14000000u);
	}
}

TEST(Mini, AnswersTheKernelsRequests)
{
	Rig r;
	Mini::Message m = r.call(Mini::PING_FAST, 1);
	EXPECT_EQ(m.code, Mini::PING_FAST);
	EXPECT_EQ(m.tag, 1u);
	m = r.call(Mini::PING_SLOW, 2);
	EXPECT_EQ(m.code, Mini::PING_SLOW);
	EXPECT_EQ(m.tag, 2u);
	m = r.call(Mini::GET_VERSION, 3);
	EXPECT_EQ(m.arg[0], Mini::VERSION);
	m = r.call(Mini::PM_INFO, 4);
	EXPECT_EQ(m.arg[0], 0x574e7276u);
	EXPECT_EQ(m.arg[1], 0x00010005u);
	m = r.call(Mini::PM_MEM1_MAP, 5);
	EXPECT_NE(m.arg[0], 0u);
	// A code MINI does not know is still answered, with the code echoed and UNKNOWN in arg 0.
	m = r.call(0x00420007, 6);
	EXPECT_EQ(m.code, 0x00420007u);
	EXPECT_EQ(m.arg[0], Mini::UNKNOWN);
	// Queued without the doorbell: nothing happens until it rings.
	ASSERT_TRUE(r.post(Mini::PING_FAST, 7, {}, false));
	EXPECT_FALSE(r.recv(m));
	r.set_reg(4, 1);
	EXPECT_TRUE(r.recv(m));
	EXPECT_EQ(m.tag, 7u);
}

// Each mode changes one answer; the other columns hold the normal values, so a mode that disturbs
// a second answer fails too.
TEST(Mini, PowerManagementVariants)
{
	struct Case {
		Mini::Mode mode;
		uint32_t magic, version, mem1;
	};
	for (Case c : {Case{Mini::Mode::pm_bad_magic, 0x4d494e49, 0x00010005, 1},
		       Case{Mini::Mode::pm_v1_4, 0x574e7276, 0x00010004, 1},
		       Case{Mini::Mode::pm_v1_6, 0x574e7276, 0x00010006, 1},
		       Case{Mini::Mode::pm_v2_0, 0x574e7276, 0x00020000, 1},
		       Case{Mini::Mode::no_mem1_map, 0x574e7276, 0x00010005, 0}}) {
		Rig r(c.mode);
		Mini::Message m = r.call(Mini::PM_INFO, 1);
		EXPECT_EQ(m.arg[0], c.magic);
		EXPECT_EQ(m.arg[1], c.version);
		EXPECT_EQ(r.call(Mini::PM_MEM1_MAP, 2).arg[0], c.mem1);
	}
}

TEST(Mini, RingsWrapAndTheOutRingBacklogDrains)
{
	Rig r;
	// 40 round trips wrap both 16-entry rings twice.
	for (uint32_t tag = 1; tag <= 40; tag++)
		EXPECT_EQ(r.call(Mini::PING_FAST, tag).tag, tag);
	// Fill the in-ring (15 entries) before ringing: all are taken and
	// answered, and the out-ring holds all 15 replies.
	for (uint32_t tag = 100; tag < 115; tag++)
		ASSERT_TRUE(r.post(Mini::PING_SLOW, tag, {}, false));
	EXPECT_FALSE(r.post(Mini::PING_SLOW, 115, {}, false)) << "in-ring full";
	r.set_reg(4, 1);
	// Fifteen more while nothing has been read: the out-ring is full, so
	// MINI stops taking requests until replies are read.
	uint32_t head = r.reg(8) >> 16;
	for (uint32_t tag = 200; tag < 215; tag++)
		ASSERT_TRUE(r.post(Mini::PING_SLOW, tag));
	// Every post rang the doorbell, yet the in-ring head has not moved.
	EXPECT_EQ(r.reg(8) >> 16, head) << "nothing taken while the out-ring is full";
	std::vector<uint32_t> tags;
	Mini::Message m;
	// Each recv() frees one out-ring slot and writes the processor's word, so MINI answers one
	// waiting request in turn. The loop therefore sees all 30 replies without another doorbell.
	while (r.recv(m))
		tags.push_back(m.tag);
	ASSERT_EQ(tags.size(), 30u);
	for (uint32_t i = 0; i < 15; i++) {
		// Replies keep the order of the requests, the backlog after the first batch.
		EXPECT_EQ(tags[i], 100 + i);
		EXPECT_EQ(tags[15 + i], 200 + i);
	}
}

TEST(Mini, PositionsSurviveAClientRestart)
{
	Rig r;
	for (uint32_t tag = 1; tag <= 5; tag++)
		r.call(Mini::PING_FAST, tag);
	// A new kernel takes the positions from the register and goes on.
	uint32_t word = r.reg(0);
	// Five round trips leave every position at 5, in both halves of both words.
	EXPECT_EQ(word, 0x00050005u);
	EXPECT_EQ(r.reg(8), 0x00050005u);
	// The client holds no position of its own: post() and recv() read the registers each time, so
	// this call stands for a restarted one.
	EXPECT_EQ(r.call(Mini::GET_VERSION, 1).arg[0], Mini::VERSION);
}

TEST(Mini, FaultModes)
{
	{
		Rig r(Mini::Mode::stuck_ring);
		unsigned posted = 0;
		// Ends when post() finds the ring full, which takes 15 requests since none is consumed.
		while (r.post(Mini::PING_FAST, posted + 1))
			posted++;
		EXPECT_EQ(posted, 15u) << "the head never moves, so the ring fills";
		Mini::Message m;
		EXPECT_FALSE(r.recv(m));
	}
	{
		Rig r(Mini::Mode::wrong_tag);
		Mini::Message m = r.call(Mini::PING_FAST, 9);
		EXPECT_EQ(m.code, Mini::PING_FAST);
		EXPECT_EQ(m.tag, 8u);
	}
	{
		Rig r(Mini::Mode::no_reply);
		ASSERT_TRUE(r.post(Mini::PING_FAST, 1));
		// The in-ring head moved to 1 while the out-ring tail stayed 0: taken, but not answered.
		EXPECT_EQ(r.reg(8), 0x00010000u) << "consumed";
		Mini::Message m;
		EXPECT_FALSE(r.recv(m));
	}
	{
		Rig r(Mini::Mode::no_header);
		ASSERT_TRUE(r.post(Mini::PING_FAST, 1));
		EXPECT_EQ(r.reg(8), 0u) << "no firmware answers";
	}
}

// The kernel's suspend request: queued quietly, the doorbell rung later.
void suspend(Rig &r, uint32_t mask, uint32_t tag = 3)
{
	int downs = r.downs;
	// Wake mask, the 3 that MINI insists on, a word MINI does not read, and the resume address.
	ASSERT_TRUE(r.post(Mini::PM_SUSPEND, tag, {mask, 3, 0x30 << 16, 0xf3d4}, false));
	// Posting alone must not power the processor down; only the doorbell does.
	EXPECT_EQ(r.downs, downs);
	r.set_reg(4, 1);
}

TEST(Mini, SuspendWaitsForAnAllowedWakeAndRepliesBeforeRestart)
{
	Rig r;
	suspend(r, 0x1);
	EXPECT_EQ(r.downs, 1);
	EXPECT_TRUE(r.mini.suspended());
	EXPECT_FALSE(r.exi.owned()) << "the firmware takes the EXI bus back";
	Mini::Message m;
	EXPECT_FALSE(r.recv(m)) << "no answer while powered down";
	// USB is bit 4 and the mask is 1, so the processor stays down.
	EXPECT_FALSE(r.mini.wake(Mini::Wake::usb)) << "not in the mask";
	EXPECT_TRUE(r.ups.empty());
	EXPECT_TRUE(r.mini.wake(Mini::Wake::power_button));
	ASSERT_EQ(r.ups, std::vector<uint32_t>{0xf3d4});
	ASSERT_TRUE(r.recv(m));
	EXPECT_EQ(m.code, Mini::PM_SUSPEND);
	EXPECT_EQ(m.tag, 3u);
	EXPECT_EQ(m.arg[0], 1u);
	EXPECT_FALSE(r.mini.wake(Mini::Wake::power_button)) << "already awake";

	// Mask 5 allows the power button (1) and USB (4); the answer then carries 4 as the reason.
	suspend(r, 0x5, 4);
	EXPECT_EQ(r.downs, 2);
	EXPECT_TRUE(r.mini.wake(Mini::Wake::usb));
	ASSERT_TRUE(r.recv(m));
	EXPECT_EQ(m.arg[0], 4u);
	EXPECT_EQ(m.arg[3] & 0x3, 0x1u) << "EHCI";
}

TEST(Mini, SuspendRefusalsAndTheNoPowerDownMode)
{
	{
		Rig r(Mini::Mode::refuse);
		suspend(r, 0x1);
		// A refusal still passes through one power-down before the restart, with reason 0.
		EXPECT_EQ(r.downs, 1);
		ASSERT_EQ(r.ups, std::vector<uint32_t>{0xf3d4}) << "restarted at once";
		Mini::Message m;
		ASSERT_TRUE(r.recv(m));
		EXPECT_EQ(m.arg[0], 0u);
	}
	{
		Rig r(Mini::Mode::pm_v1_4);
		suspend(r, 0x4); // USB wake-up only, which 1.4 cannot do
		ASSERT_EQ(r.ups.size(), 1u);
		Mini::Message m;
		ASSERT_TRUE(r.recv(m));
		// The mask 4 shares no bit with version 1.4's supported set of 1, so this ends like a
		// refusal.
		EXPECT_EQ(m.arg[0], 0u);
	}
	{
		Rig r(Mini::Mode::no_powerdown);
		suspend(r, 0x1);
		EXPECT_EQ(r.downs, 0);
		// This mode answers before the EXI bus is taken, so the processor keeps it.
		EXPECT_TRUE(r.exi.owned());
		Mini::Message m;
		ASSERT_TRUE(r.recv(m)) << "the late answer is there to collect";
		EXPECT_EQ(m.tag, 3u);
	}
	{
		Rig r;
		// The resume address lies above 0x01800000, so the request is turned down before any
		// power-down.
		ASSERT_TRUE(r.post(Mini::PM_SUSPEND, 1, {1, 3, 0, 0x02000000}));
		EXPECT_EQ(r.downs, 0);
		Mini::Message m;
		ASSERT_TRUE(r.recv(m));
		EXPECT_NE(m.arg[0] & 0x80000000, 0u);
		// The refusal is also reported, in one line.
		EXPECT_EQ(r.lines.size(), 1u);
	}
}

} // namespace
} // namespace sim
