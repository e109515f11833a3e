// The EHCI core's register polls, halt and reset against a fake register
// window, and the order in which the event timer serves its events.
#include "../../../lib/test_errno.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <asm/host_mmio.h>

#include "../../../kernel/time/hrtimer_fixture.h"
#include "ehci.h"

namespace
{

constexpr uintptr_t WINDOW = 0x0d040000;

// Registers as the console's controller keeps them: big-endian words;
// HCReset clears itself after `reset_polls` reads of USBCMD, HCHalted
// follows Run after `halt_polls` reads of USBSTS.
struct FakeEhci {
	u32 cmd = 0, sts = EHCI_STS_HALT, intr = 0;
	bool gone = false;
	unsigned reset_polls = 3, halt_polls = 2, reset_left = 0, halt_left = 0;
	unsigned sts_reads = 0;
	u32 portsc[4] = {};

	static u32 read(void *ctx, u32 off, unsigned)
	{
		auto *f = static_cast<FakeEhci *>(ctx);
		if (f->gone)
			return 0xffffffff;
		switch (off) {
		case 0x00:
			return 0x01000010;
		case 0x10 + EHCI_USBCMD:
			if (f->reset_left && !--f->reset_left)
				f->cmd &= ~EHCI_CMD_RESET;
			return f->cmd;
		case 0x10 + EHCI_USBSTS:
			f->sts_reads++;
			if (f->halt_left && !--f->halt_left)
				f->sts |= EHCI_STS_HALT;
			return f->sts;
		case 0x10 + EHCI_USBINTR:
			return f->intr;
		}
		if (off >= 0x10 + EHCI_PORTSC && off < 0x10 + EHCI_PORTSC + 16)
			return f->portsc[(off - 0x10 - EHCI_PORTSC) / 4];
		return 0;
	}
	static void write(void *ctx, u32 off, unsigned, u32 v)
	{
		auto *f = static_cast<FakeEhci *>(ctx);
		if (off == 0x10 + EHCI_USBCMD) {
			if ((v & EHCI_CMD_RESET) && !(f->cmd & EHCI_CMD_RESET))
				f->reset_left = f->reset_polls;
			if (!(v & EHCI_CMD_RUN) && (f->cmd & EHCI_CMD_RUN))
				f->halt_left = f->halt_polls;
			f->cmd = v;
		} else if (off == 0x10 + EHCI_USBINTR) {
			f->intr = v;
		}
	}
};
constexpr host_mmio_ops fake_ops = {FakeEhci::read, FakeEhci::write};

struct EhciCore : HrtimerFixture {
};

struct Rig {
	FakeEhci fake;
	ehci_record ehci{};
	Rig()
	{
		host_mmio_register(WINDOW, 0x100, &fake_ops, &fake);
		ehci.caps = reinterpret_cast<u8 *>(WINDOW);
		ehci.regs = ehci.caps + 0x10;
		ehci.quirks = EHCI_QUIRK_BIG_ENDIAN_REGS;
		ehci.next_event = EHCI_NO_EVENT;
		hrtimer_setup(&ehci.event_timer, ehci_event_timer, CLOCK_MONOTONIC,
			      HRTIMER_MODE_ABS);
	}
	~Rig()
	{
		hrtimer_cancel(&ehci.event_timer);
		host_mmio_unregister(WINDOW);
	}
};

TEST_F(EhciCore, RegistersInBothByteOrders)
{
	Rig r;
	EXPECT_EQ(ehci_read_reg(&r.ehci, r.ehci.caps), 0x01000010u);
	r.ehci.quirks = 0;
	EXPECT_EQ(ehci_read_reg(&r.ehci, r.ehci.caps), 0x10000001u)
	    << "without the flag a register is read little-endian";
}

TEST_F(EhciCore, PollsHaltAndReset)
{
	Rig r;
	void *sts = ehci_op(&r.ehci, EHCI_USBSTS);
	EXPECT_EQ(ehci_poll_register(&r.ehci, sts, EHCI_STS_HALT, EHCI_STS_HALT, 10), 0);
	r.fake.sts_reads = 0;
	EXPECT_EQ(ehci_poll_register(&r.ehci, sts, EHCI_STS_HALT, 0, 10), -ETIMEDOUT);
	EXPECT_EQ(r.fake.sts_reads, 10u) << "exactly the poll count";
	r.fake.gone = true;
	EXPECT_EQ(ehci_poll_register(&r.ehci, sts, EHCI_STS_HALT, 0, 10), -ENODEV);
	EXPECT_EQ(ehci_reset(&r.ehci), -ENODEV);
	r.fake.gone = false;

	// Running with interrupts on: halt turns both off and waits for HCHalted.
	r.fake.cmd = EHCI_CMD_RUN | EHCI_CMD_IAAD | EHCI_CMD_ASE;
	r.fake.sts = 0;
	r.fake.intr = EHCI_INTR_MASK;
	r.ehci.command = EHCI_CMD_RUN;
	EXPECT_EQ(ehci_halt_controller(&r.ehci, 0), 0);
	EXPECT_EQ(r.fake.intr, 0u);
	EXPECT_EQ(r.fake.cmd, EHCI_CMD_ASE) << "Run and the doorbell cleared, the rest kept";
	EXPECT_EQ(r.ehci.command & EHCI_CMD_RUN, 0u);

	r.ehci.rh_state = ehci_rh_state::running;
	EXPECT_EQ(ehci_reset(&r.ehci), 0);
	EXPECT_EQ(r.fake.cmd & EHCI_CMD_RESET, 0u);
	EXPECT_EQ(r.ehci.rh_state, ehci_rh_state::halted);
	r.fake.reset_polls = 300000;
	EXPECT_EQ(ehci_reset(&r.ehci), -ETIMEDOUT);
}

std::vector<unsigned> served;
void note_async_poll(ehci_record *)
{
	served.push_back(ehci_ev_poll_async);
}
void note_disable_async(ehci_record *)
{
	served.push_back(ehci_ev_disable_async);
}
void note_io_watchdog(ehci_record *)
{
	served.push_back(ehci_ev_io_watchdog);
}

TEST_F(EhciCore, EventsServedInOrderAndRearmedWithTheirOldDeadline)
{
	Rig r;
	served.clear();
	r.ehci.event_handler[ehci_ev_poll_async] = note_async_poll;
	r.ehci.event_handler[ehci_ev_disable_async] = note_disable_async;
	r.ehci.event_handler[ehci_ev_io_watchdog] = note_io_watchdog;
	// Armed in reverse order: the earlier-numbered event becomes the next one.
	ehci_arm_event(&r.ehci, ehci_ev_io_watchdog, true);
	EXPECT_EQ(r.ehci.next_event, unsigned(ehci_ev_io_watchdog));
	ehci_arm_event(&r.ehci, ehci_ev_disable_async, true);
	ehci_arm_event(&r.ehci, ehci_ev_poll_async, true);
	EXPECT_EQ(r.ehci.next_event, unsigned(ehci_ev_poll_async));
	u64 watchdog_deadline = r.ehci.event_deadline[ehci_ev_io_watchdog];
	// At the 15 ms deadline the two earlier events are due, the watchdog not.
	ehci_run_events(&r.ehci, r.ehci.event_deadline[ehci_ev_disable_async]);
	EXPECT_EQ(served, (std::vector<unsigned>{ehci_ev_poll_async, ehci_ev_disable_async}));
	EXPECT_EQ(r.ehci.enabled_events, 1u << ehci_ev_io_watchdog);
	EXPECT_EQ(r.ehci.next_event, unsigned(ehci_ev_io_watchdog));
	EXPECT_EQ(r.ehci.event_deadline[ehci_ev_io_watchdog], watchdog_deadline);
	ehci_run_events(&r.ehci, watchdog_deadline);
	EXPECT_EQ(served.back(), unsigned(ehci_ev_io_watchdog));
	EXPECT_EQ(r.ehci.enabled_events, 0u);
	EXPECT_EQ(r.ehci.next_event, EHCI_NO_EVENT);
	EXPECT_EQ(ehci_event_delay_ns[ehci_ev_unlink_intr], 1125000u);
}

} // namespace

namespace
{

// The asynchronous schedule is switched on only once the status agrees,
// re-checked twice a millisecond apart, and switched off 15 ms after the
// last queue head leaves.
TEST_F(EhciCore, ScheduleEnableMachine)
{
	Rig r;
	ehci_install_core_events(&r.ehci);
	r.ehci.rh_state = ehci_rh_state::running;
	r.fake.sts = 0;
	ehci_async_on(&r.ehci);
	EXPECT_EQ(r.fake.cmd & EHCI_CMD_ASE, EHCI_CMD_ASE) << "off and agreeing: switched on";
	EXPECT_EQ(r.ehci.async_count, 1u);
	ehci_async_on(&r.ehci);
	// The controller has not caught up yet: the off switch waits for it.
	ehci_async_off_later(&r.ehci);
	ehci_async_off_later(&r.ehci);
	EXPECT_TRUE(r.ehci.enabled_events & (1u << ehci_ev_poll_async));
	EXPECT_EQ(r.ehci.async_poll_count, 1u);
	r.fake.sts = EHCI_STS_ASS;
	ehci_run_events(&r.ehci, r.ehci.event_deadline[ehci_ev_poll_async]);
	EXPECT_EQ(r.ehci.async_poll_count, 0u);
	EXPECT_TRUE(r.ehci.enabled_events & (1u << ehci_ev_disable_async));
	ehci_run_events(&r.ehci, r.ehci.event_deadline[ehci_ev_disable_async]);
	EXPECT_EQ(r.fake.cmd & EHCI_CMD_ASE, 0u);
	EXPECT_EQ(r.ehci.command & EHCI_CMD_ASE, 0u);

	// A status that never agrees is given up on after the third look.
	r.fake.sts = EHCI_STS_ASS; // claims on while the command says off
	ehci_async_on(&r.ehci);
	for (int i = 0; i < 2; i++)
		ehci_run_events(&r.ehci, r.ehci.event_deadline[ehci_ev_poll_async]);
	EXPECT_EQ(r.ehci.async_poll_count, 0u);
	EXPECT_EQ(r.fake.cmd & EHCI_CMD_ASE, EHCI_CMD_ASE);
}

} // namespace

namespace
{

TEST_F(EhciCore, HubDescriptorRows)
{
	struct Row {
		u32 hcs_params;
		std::vector<u8> want;
	};
	const Row rows[] = {
	    {0x14, {9, 0x29, 4, 0x09, 0, 10, 0, 0, 0xff}},
	    {0x04, {9, 0x29, 4, 0x0a, 0, 10, 0, 0, 0xff}}, // no port power switching
	    {0x18, {11, 0x29, 8, 0x09, 0, 10, 0, 0, 0, 0xff, 0xff}},
	};
	for (const Row &row : rows) {
		ehci_record e{};
		e.hcs_params = row.hcs_params;
		u8 buf[16];
		ASSERT_EQ(ehci_hub_descriptor(&e, buf, sizeof(buf)), row.want.size());
		EXPECT_EQ(std::vector<u8>(buf, buf + row.want.size()), row.want);
		EXPECT_EQ(ehci_hub_descriptor(&e, buf, 8), 0u) << "no room";
	}
}

} // namespace

namespace
{

// Ports with a change of the mask, a suspend change or a passed deadline
// are reported, bit n for port n; over-current only without ignore_oc.
TEST_F(EhciCore, RootHubStatusBitmap)
{
	FakeEhci fake;
	host_mmio_register(WINDOW, 0x100, &fake_ops, &fake);
	alignas(8) static u8 area[sizeof(usb_hcd) + sizeof(ehci_record)];
	memset(area, 0, sizeof(area));
	auto *hcd = reinterpret_cast<usb_hcd *>(area);
	ehci_record *e = hcd_to_ehci(hcd);
	e->caps = reinterpret_cast<u8 *>(WINDOW);
	e->regs = e->caps + 0x10;
	e->quirks = EHCI_QUIRK_BIG_ENDIAN_REGS;
	e->hcs_params = 0x14;
	u8 buf[2] = {0xff, 0xff};
	EXPECT_EQ(ehci_root_hub_status(hcd, buf), 0);
	EXPECT_EQ(buf[0], 0);
	fake.portsc[0] = PORT_CONNECT | PORT_CSC;
	fake.portsc[2] = PORT_OCC;
	e->suspend_change_ports = 1u << 3;
	EXPECT_EQ(ehci_root_hub_status(hcd, buf), 1);
	EXPECT_EQ(buf[0], (1 << 1) | (1 << 3) | (1 << 4));
	ehci_ignore_oc = true;
	EXPECT_EQ(ehci_root_hub_status(hcd, buf), 1);
	EXPECT_EQ(buf[0], (1 << 1) | (1 << 4)) << "over-current change ignored";
	ehci_ignore_oc = false;
	host_mmio_unregister(WINDOW);
}

} // namespace

namespace
{

// Root-port requests against PORTSC: a low-speed device goes to the
// companion at reset, a full-speed one once its reset is over, and a port
// the companion owns ignores SetPortFeature.
struct PortFake {
	u32 portsc[4] = {};
	static u32 read(void *ctx, u32 off, unsigned)
	{
		auto *f = static_cast<PortFake *>(ctx);
		if (off == 0)
			return 0x01000010;
		if (off >= 0x10 + EHCI_PORTSC && off < 0x10 + EHCI_PORTSC + 16)
			return f->portsc[(off - 0x10 - EHCI_PORTSC) / 4];
		return 0;
	}
	static void write(void *ctx, u32 off, unsigned, u32 v)
	{
		auto *f = static_cast<PortFake *>(ctx);
		if (off < 0x10 + EHCI_PORTSC || off >= 0x10 + EHCI_PORTSC + 16)
			return;
		u32 &sc = f->portsc[(off - 0x10 - EHCI_PORTSC) / 4];
		u32 changes = sc & PORT_CHANGES & ~v; // write 1 to clear
		sc = (v & ~PORT_CHANGES) | changes;
	}
};
constexpr host_mmio_ops port_ops = {PortFake::read, PortFake::write};

struct PortRig {
	PortFake fake;
	alignas(8) u8 area[sizeof(usb_hcd) + sizeof(ehci_record)] = {};
	usb_hcd *hcd = reinterpret_cast<usb_hcd *>(area);
	ehci_record *e = hcd_to_ehci(hcd);
	PortRig()
	{
		host_mmio_register(WINDOW, 0x100, &port_ops, &fake);
		e->caps = reinterpret_cast<u8 *>(WINDOW);
		e->regs = e->caps + 0x10;
		e->quirks = EHCI_QUIRK_BIG_ENDIAN_REGS;
		e->hcs_params = 0x14;
	}
	~PortRig() { host_mmio_unregister(WINDOW); }
	int control(u16 req, u16 value, u16 index, u32 *status = nullptr)
	{
		u8 buf[16] = {};
		int r = ehci_root_hub_control(hcd, req, value, index, buf, 4);
		if (status)
			*status = u32(buf[0] | buf[1] << 8 | buf[2] << 16 | buf[3] << 24);
		return r;
	}
};

constexpr u16 SET_PORT = 0x2303, GET_PORT = 0xa300, CLEAR_PORT = 0x2301;

TEST_F(EhciCore, RootPortHandOvers)
{
	PortRig r;
	// Low speed: connected, disabled, K state: the owner goes over at once.
	r.fake.portsc[0] = PORT_POWER | PORT_CONNECT | PORT_CSC | 0x400;
	EXPECT_EQ(r.control(SET_PORT, 4, 1), 0);
	EXPECT_TRUE(r.fake.portsc[0] & PORT_OWNER);
	EXPECT_FALSE(r.fake.portsc[0] & PORT_RESET);
	EXPECT_EQ(ehci_port_handed_over(r.hcd, 1), 1);
	EXPECT_EQ(r.control(SET_PORT, 4, 1), 0) << "a companion's port ignores requests";
	EXPECT_EQ(r.e->port_deadline[0], 0ul);

	// Full speed: reset for 50 ms; once over, not enabled: handed over.
	r.fake.portsc[1] = PORT_POWER | PORT_CONNECT;
	EXPECT_EQ(r.control(SET_PORT, 4, 2), 0);
	EXPECT_TRUE(r.fake.portsc[1] & PORT_RESET);
	EXPECT_NE(r.e->port_deadline[1], 0ul);
	u32 st;
	EXPECT_EQ(r.control(GET_PORT, 0, 2, &st), 0);
	EXPECT_TRUE(st & 0x0010) << "still resetting before the deadline";
	r.e->port_deadline[1] = jiffies - 1; // passed (never 0)
	r.fake.portsc[1] &= ~PORT_RESET;     // the controller ends it when told
	EXPECT_EQ(r.control(GET_PORT, 0, 2, &st), 0);
	EXPECT_EQ(st & 0x00100000u, 0x00100000u) << "reset change";
	EXPECT_EQ(st & 0x0002u, 0u);
	EXPECT_TRUE(r.fake.portsc[1] & PORT_OWNER);

	// High speed: enabled after the reset, kept.
	r.fake.portsc[2] = PORT_POWER | PORT_CONNECT;
	EXPECT_EQ(r.control(SET_PORT, 4, 3), 0);
	r.e->port_deadline[2] = jiffies - 1;
	r.fake.portsc[2] = (r.fake.portsc[2] & ~PORT_RESET) | PORT_PE;
	EXPECT_EQ(r.control(GET_PORT, 0, 3, &st), 0);
	EXPECT_EQ(st & 0xffff, 0x0001u | 0x0002u | 0x0100u | 0x0400u);
	EXPECT_FALSE(r.fake.portsc[2] & PORT_OWNER);

	// Stalls: port 0 and 5, a suspended port's reset, an unknown feature.
	EXPECT_EQ(r.control(GET_PORT, 0, 0), -EPIPE);
	EXPECT_EQ(r.control(GET_PORT, 0, 5), -EPIPE);
	r.fake.portsc[3] = PORT_POWER | PORT_CONNECT | PORT_PE | PORT_SUSPEND;
	EXPECT_EQ(r.control(SET_PORT, 4, 4), -EPIPE);
	EXPECT_EQ(r.control(SET_PORT, 99, 4), -EPIPE);
	EXPECT_EQ(r.control(CLEAR_PORT, 99, 4), -EPIPE);
}

TEST_F(EhciCore, OverCurrentIgnoredOnRequest)
{
	PortRig r;
	r.fake.portsc[0] = PORT_POWER | PORT_OCC;
	u32 st;
	EXPECT_EQ(r.control(GET_PORT, 0, 1, &st), 0);
	EXPECT_EQ(st & 0x00080000u, 0x00080000u);
	ehci_ignore_oc = true;
	EXPECT_EQ(r.control(GET_PORT, 0, 1, &st), 0);
	EXPECT_EQ(st & 0x00080000u, 0u);
	ehci_ignore_oc = false;
	EXPECT_EQ(r.control(CLEAR_PORT, 19, 1), 0);
	EXPECT_FALSE(r.fake.portsc[0] & PORT_OCC) << "C_OVER_CURRENT clears the change";
	EXPECT_TRUE(r.fake.portsc[0] & PORT_POWER);
}

} // namespace
