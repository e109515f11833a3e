// The full-speed controller driver against a fake register window: bring-up
// with the frame interval and the init-reset retry, the interrupt handler's
// loop, the branch balancing and TD counts of its schedule, and the root
// hub's descriptor, status and port commands, the takeover from firmware
// and the I/O watchdog.
#include "../../../lib/test_errno.h"

#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <vector>

#include <asm/host_mmio.h>
#include <norva/device.h>
#include <norva/workqueue.h>

#include "../../../kernel/time/hrtimer_fixture.h"
#include "../../../lib/printk_capture.h"
#include "ohci.h"
#include "root_hub_requests.h"

namespace
{

constexpr uintptr_t WINDOW = 0x0d050000;

// Registers as the console's companion keeps them (big-endian words). A
// controller reset clears at once; PeriodicStart keeps what is written
// unless `periodic_start_sticks` is false.
struct FakeOhci {
	std::map<u32, u32> reg;
	std::vector<std::pair<u32, u32>> writes;
	bool periodic_start_sticks = true;
	unsigned resets = 0;
	/* Interrupt status bits that turn up after each acknowledgement. */
	std::vector<u32> later_status;
	/* Firmware holding the controller (routing set) lets go on an ownership change
	 * request after this many reads of HcControl; never when 0. */
	unsigned firmware_yields_after = 0;
	unsigned control_reads = 0;
	bool ownership_asked = false;
	/* The frame number grows by this much at each read. */
	u32 frame_step = 0;
	/* Reset pulses started on the root ports; the port loses its device after
	 * `pulses_until_gone` of them (never when 0). */
	unsigned pulses = 0;
	unsigned pulses_until_gone = 0;

	FakeOhci()
	{
		reg[OHCI_FMINTERVAL] = 0x2edf;
		reg[OHCI_RH_DESC_A] = 0x2 | OHCI_RH_A_PSM | OHCI_RH_A_NOCP;
	}
	static u32 read(void *ctx, u32 off, unsigned)
	{
		auto *f = static_cast<FakeOhci *>(ctx);
		if (off == OHCI_CONTROL && f->ownership_asked && f->firmware_yields_after &&
		    ++f->control_reads >= f->firmware_yields_after)
			f->reg[off] &= ~OHCI_CTRL_IR;
		u32 v = f->reg[off];
		if (off == OHCI_FMNUMBER)
			f->reg[off] = (v + f->frame_step) & 0xffff;
		return v;
	}
	static void write(void *ctx, u32 off, unsigned, u32 v)
	{
		auto *f = static_cast<FakeOhci *>(ctx);
		f->writes.push_back({off, v});
		switch (off) {
		case OHCI_CMDSTATUS:
			if (v & OHCI_HCR)
				f->resets++;
			if (v & OHCI_OCR)
				f->ownership_asked = true;
			return;
		case OHCI_INTRSTATUS:
			f->reg[off] &= ~v;
			if (!f->later_status.empty()) {
				f->reg[off] |= f->later_status.front();
				f->later_status.erase(f->later_status.begin());
			}
			return;
		case OHCI_PERIODICSTART:
			if (f->periodic_start_sticks)
				f->reg[off] = v;
			return;
		case OHCI_INTRENABLE:
			f->reg[off] |= v;
			return;
		case OHCI_INTRDISABLE:
			f->reg[OHCI_INTRENABLE] &= ~v;
			return;
		default:
			if (off >= OHCI_RH_PORT) {
				/* port commands: the test looks at the writes */
				if ((v & OHCI_PORT_PRS) && ++f->pulses == f->pulses_until_gone)
					f->reg[off] &= ~OHCI_PORT_CCS;
				return;
			}
			f->reg[off] = v;
		}
	}
	u32 last_write(u32 off) const
	{
		for (auto it = writes.rbegin(); it != writes.rend(); ++it)
			if (it->first == off)
				return it->second;
		return 0xdeadbeef;
	}
};
constexpr host_mmio_ops fake_ops = {FakeOhci::read, FakeOhci::write};

struct OhciCore : HrtimerFixture {
	FakeOhci fake;
	u64 mask = 0xffffffff;
	device dev = {};
	host_controller_driver drv = {};
	usb_hcd *hcd = nullptr;
	ohci_record *ohci = nullptr;

	void SetUp() override
	{
		HrtimerFixture::SetUp();
		host_mmio_register(WINDOW, 0x100, &fake_ops, &fake);
		device_initialize(&dev);
		dev.release = [](device *) {};
		dev.dma_mask = &mask;
		dev.coherent_dma_mask = mask;
		ASSERT_EQ(dev_set_name(&dev, "ohci.test"), 0);
		drv.description = "ohci_hcd";
		drv.private_size = sizeof(ohci_record);
		drv.flags = HCD_SPEED_USB11 | HCD_NO_COHERENT_MEM | cap_dma;
		hcd = usb_create_hcd(&drv, &dev, "ohci.test");
		ASSERT_NE(hcd, nullptr);
		hcd->regs = reinterpret_cast<void *>(WINDOW);
		ohci = hcd_to_ohci(hcd);
		ohci->flags = OHCI_QUIRK_BE_MMIO;
		spin_lock_init(&ohci->lock);
		INIT_LIST_HEAD(&ohci->pending);
		INIT_LIST_HEAD(&ohci->eds_in_use);
		/* A controller already operational needs no reset wait. */
		ohci->hc_control = OHCI_USB_OPER;
	}
	/* Runs body in a task of its own, the clock advancing a tick at a time while it
	 * sleeps, until it ends or `limit_ms` pass; the milliseconds it took. */
	template <typename F>
	unsigned run_sleeping(F *body, bool *done, unsigned limit_ms)
	{
		unsigned long start = jiffies;
		spawn(0, body);
		for (unsigned i = 0; i < limit_ms && !*done; ++i) {
			run_idle();
			jiffies = jiffies + 1;
			host_timers_run();
		}
		run_idle();
		return unsigned(jiffies - start);
	}
	void TearDown() override
	{
		ohci_stop_controller(hcd);
		usb_put_hcd(hcd);
		put_device(&dev);
		host_mmio_unregister(WINDOW);
		ohci_distrust_firmware = false;
		ohci_no_handshake = false;
		HrtimerFixture::TearDown();
	}
};

TEST_F(OhciCore, BringUpProgramsFrameIntervalAndRootHub)
{
	fake.reg[OHCI_FMINTERVAL] = 0x2edf; /* toggle bit clear */
	ASSERT_EQ(ohci_prepare(ohci), 0);
	EXPECT_EQ(ohci->num_ports, 2u);
	ASSERT_EQ(ohci_bring_up(ohci), 0);
	/* FSMPS = 6 × (0x2edf − 210) / 7 = 0x2778 beside the interval. */
	EXPECT_EQ(ohci->fminterval, 0x27782edfu);
	EXPECT_EQ(fake.last_write(OHCI_FMINTERVAL), 0xa7782edfu) << "toggle set: it was clear";
	EXPECT_EQ(fake.reg[OHCI_PERIODICSTART], 0x2a2fu);
	EXPECT_EQ(fake.last_write(OHCI_HCCA), ohci->hcca_dma);
	EXPECT_EQ(fake.reg[OHCI_INTRENABLE], 0x8000005au);
	EXPECT_EQ(fake.reg[OHCI_CONTROL], OHCI_USB_OPER | OHCI_CTRL_CBSR);
	EXPECT_EQ(ohci->rh_state, ohci_rh_state::running);
	/* Per-port over-current reporting, ports switched one by one. */
	EXPECT_EQ(fake.reg[OHCI_RH_DESC_A], 0x2u | OHCI_RH_A_PSM | OHCI_RH_A_OCPM);
	EXPECT_EQ(fake.reg[OHCI_RH_DESC_B], 0xffff0000u);
	EXPECT_EQ(fake.resets, 1u);
	EXPECT_TRUE(hcd_run_flag(hcd, run_poll));

	/* The next run toggles the other way. */
	fake.reg[OHCI_FMINTERVAL] = 0xa7782edf;
	ASSERT_EQ(ohci_bring_up(ohci), 0);
	EXPECT_EQ(fake.last_write(OHCI_FMINTERVAL), 0x27782edfu);
}

TEST_F(OhciCore, DistrustedFirmwareKeepsHubPowerOn)
{
	ohci_distrust_firmware = true;
	ASSERT_EQ(ohci_prepare(ohci), 0);
	ASSERT_EQ(ohci_bring_up(ohci), 0);
	EXPECT_TRUE(ohci->flags & OHCI_QUIRK_HUB_POWER);
	EXPECT_TRUE(fake.reg[OHCI_RH_DESC_A] & OHCI_RH_A_NPS);
	EXPECT_EQ(fake.reg[OHCI_RH_DESC_B], 0u);
}

TEST_F(OhciCore, PeriodicStartLostTwiceIsAnInitError)
{
	fake.periodic_start_sticks = false;
	ASSERT_EQ(ohci_prepare(ohci), 0);
	EXPECT_EQ(ohci_bring_up(ohci), -EOVERFLOW);
	EXPECT_TRUE(ohci->flags & OHCI_QUIRK_INITRESET);
	EXPECT_EQ(fake.resets, 2u) << "one retry with the quirk, then the error";
	EXPECT_NE(ohci->rh_state, ohci_rh_state::running);
}

TEST_F(OhciCore, InterruptHandlesBitsThatArriveWhileItRuns)
{
	ASSERT_EQ(ohci_prepare(ohci), 0);
	ASSERT_EQ(ohci_bring_up(ohci), 0);
	fake.writes.clear();
	fake.reg[OHCI_INTRENABLE] = OHCI_INTR_MIE | OHCI_INTR_WDH | OHCI_INTR_SF;
	fake.reg[OHCI_INTRSTATUS] = OHCI_INTR_SF;
	/* A done queue written back while the start of frame is handled. */
	fake.later_status = {OHCI_INTR_WDH};
	EXPECT_EQ(ohci_interrupt(hcd), 1);
	EXPECT_EQ(ohci->wdh_cnt, 1u) << "the second event handled in the same call";
	EXPECT_EQ(fake.reg[OHCI_INTRSTATUS], 0u);
	EXPECT_EQ(fake.reg[OHCI_INTRENABLE] & OHCI_INTR_SF, 0u)
	    << "start of frame off with no ED waiting for removal";
	fake.reg[OHCI_INTRSTATUS] = OHCI_INTR_RD; /* not enabled */
	EXPECT_EQ(ohci_interrupt(hcd), 0) << "not this controller's";
	fake.reg[OHCI_INTRSTATUS] = OHCI_INTR_WDH;
	ohci->rh_state = ohci_rh_state::halted;
	EXPECT_EQ(ohci_interrupt(hcd), 0) << "a halted controller's";
}

/* Firmware that holds the controller (routing set) is asked for it, unless told not to. */
TEST_F(OhciCore, TakeoverFromFirmware)
{
	struct row {
		const char *what;
		bool no_handshake;
		bool asked;
	} rows[] = {
	    {"handshake", false, true},
	    {"no handshake", true, false},
	};
	for (const row &r : rows) {
		fake.reg[OHCI_CONTROL] = OHCI_CTRL_IR;
		fake.reg[OHCI_INTRENABLE] = 0;
		fake.firmware_yields_after = 1;
		fake.control_reads = 0;
		fake.ownership_asked = false;
		fake.writes.clear();
		ohci_no_handshake = r.no_handshake;
		EXPECT_EQ(ohci_prepare(ohci), 0) << r.what;
		EXPECT_EQ(fake.ownership_asked, r.asked) << r.what;
		EXPECT_EQ(bool(fake.reg[OHCI_INTRENABLE] & OHCI_INTR_OC), r.asked) << r.what;
		EXPECT_EQ(bool(fake.reg[OHCI_CONTROL] & OHCI_CTRL_IR), !r.asked)
		    << r.what << ": routing cleared by the firmware";
	}
}

/* Firmware that never lets go is given 500 waits of 10 ms, then the takeover fails. */
TEST_F(OhciCore, TakeoverGivesUpAfterFiveSeconds)
{
	fake.reg[OHCI_CONTROL] = OHCI_CTRL_IR;
	fake.firmware_yields_after = 0;
	int result = 1;
	bool done = false;
	printk_capture cap;
	auto body = [&] {
		result = ohci_prepare(ohci);
		done = true;
	};
	unsigned ms = run_sleeping(&body, &done, 6000);
	EXPECT_TRUE(done);
	EXPECT_EQ(result, -EBUSY);
	EXPECT_TRUE(fake.ownership_asked);
	EXPECT_GE(ms, 499u * 10u) << "499 sleeps between 500 tries";
	EXPECT_LE(ms, 500u * 11u);
	EXPECT_NE(cap.text().find("USB HC takeover failed!  (BIOS/SMM bug)"), std::string::npos)
	    << cap.text();
}

/* The reset pulse train: pulses until the frame number reaches 50 frames on, at most 6;
 * it ends early on a disconnect or a reset bit that does not clear, and a port
 * reading all ones fails it. */
TEST_F(OhciCore, RootPortResetPulseTrain)
{
	ASSERT_EQ(ohci_prepare(ohci), 0);
	hcd_run_flag_set(hcd, run_accessible);
	struct row {
		const char *what;
		u32 port_status;
		u32 frame_step;
		unsigned gone_after;
		int result;
		unsigned pulses;
	} rows[] = {
	    {"frame counter stands", OHCI_PORT_CCS, 0, 0, 0, 6},
	    {"10 frames a pulse", OHCI_PORT_CCS, 10, 0, 0, 5},
	    {"30 frames a pulse", OHCI_PORT_CCS, 30, 0, 0, 2},
	    {"disconnect after the second pulse", OHCI_PORT_CCS, 0, 2, 0, 2},
	    {"no device", 0, 0, 0, 0, 0},
	    {"reset bit stuck", OHCI_PORT_CCS | OHCI_PORT_PRS, 0, 0, 0, 0},
	    {"port reads all ones", ~0u, 0, 0, -ESHUTDOWN, 0},
	};
	/* One task runs every row: the fixture has a few tasks, not one a row. */
	struct seen {
		int result = 1;
		unsigned pulses = 0;
		unsigned long ms = 0;
	} got[std::size(rows)];
	bool done = false;
	auto body = [&] {
		for (size_t i = 0; i < std::size(rows); i++) {
			const row &r = rows[i];
			fake.reg[OHCI_RH_PORT] = r.port_status;
			fake.reg[OHCI_FMNUMBER] = 0xffe0; /* the 16-bit frame number wraps */
			fake.frame_step = r.frame_step;
			fake.pulses = 0;
			fake.pulses_until_gone = r.gone_after;
			unsigned long start = jiffies;
			got[i].result =
			    ohci_root_hub_control(hcd, SET_PORT_FEATURE, F_RESET, 1, nullptr, 0);
			got[i].ms = jiffies - start;
			got[i].pulses = fake.pulses;
		}
		done = true;
	};
	(void)run_sleeping(&body, &done, 2000);
	ASSERT_TRUE(done);
	for (size_t i = 0; i < std::size(rows); i++) {
		const row &r = rows[i];
		EXPECT_EQ(got[i].result, r.result) << r.what;
		EXPECT_EQ(got[i].pulses, r.pulses) << r.what;
		EXPECT_GE(got[i].ms, 10u * r.pulses) << r.what << ": 10 ms after each pulse";
		EXPECT_LE(got[i].ms, 12u * r.pulses + 1) << r.what;
	}
}

/* The I/O watchdog without progress: a done list not written back kills the controller; an
 * empty one means the transfers are taken back and the controller lives on, unless its frame
 * counter stands still while a port is enabled. With nothing in use it is not re-armed. */
TEST_F(OhciCore, WatchdogDeadVersusTakeBack)
{
	if (!system_percpu_wq)
		workqueue_start_early(); /* the dead controller's notice is queued */
	ASSERT_EQ(ohci_prepare(ohci), 0);
	ASSERT_EQ(ohci_bring_up(ohci), 0);
	struct row {
		const char *what;
		u32 prev_donehead;
		u32 port_status;
		const char *message;
		bool dead;
	} rows[] = {
	    {"empty done head, no port", 0, 0, nullptr, false},
	    {"done head not written back", 0x10000040, 0, "HcDoneHead not written back; disabled",
	     true},
	    {"frame counter stands", 0, OHCI_PORT_PES, "frame counter not updating; disabled",
	     true},
	};
	for (const row &r : rows) {
		hcd_run_flag_clear(hcd, run_dead);
		ohci->rh_state = ohci_rh_state::running;
		fake.reg[OHCI_INTRSTATUS] = 0;
		fake.reg[OHCI_RH_PORT] = r.port_status;
		ohci->prev_wdh_cnt = ohci->wdh_cnt;
		ohci->prev_donehead = r.prev_donehead;
		ohci->prev_frame_no = ohci_hcca_frame(ohci->hcca);
		printk_capture cap;
		ohci_io_watchdog(&ohci->io_watchdog);
		EXPECT_EQ(hcd_run_flag(hcd, run_dead), r.dead) << r.what;
		if (r.message)
			EXPECT_NE(cap.text().find(r.message), std::string::npos) << cap.text();
		else
			EXPECT_EQ(cap.text().find("disabled"), std::string::npos) << cap.text();
		EXPECT_EQ(ohci->prev_frame_no, OHCI_WATCHDOG_OFF) << r.what << ": not re-armed";
		EXPECT_FALSE(timer_pending(&ohci->io_watchdog)) << r.what;
	}
}

TEST(OhciSchedule, BranchesBalanceTo900Microseconds)
{
	u32 load[OHCI_BRANCHES] = {};
	/* Interval 8, 500 µs: the lightest branch each time, ties to the lower. */
	for (unsigned i = 0; i < 8; i++) {
		int b = ohci_balance(load, 8, 500);
		ASSERT_EQ(b, int(i));
		for (unsigned j = unsigned(b); j < OHCI_BRANCHES; j += 8)
			load[j] += 500;
	}
	EXPECT_EQ(ohci_balance(load, 8, 500), -ENOSPC) << "every branch would pass 900 µs";
	EXPECT_EQ(ohci_balance(load, 8, 400), 0) << "400 more still fits";
	u32 empty[OHCI_BRANCHES] = {};
	empty[0] = 100;
	EXPECT_EQ(ohci_balance(empty, 64, 10), 1) << "interval capped at 32";
}

TEST(OhciSchedule, TransferDescriptorCounts)
{
	struct Row {
		u32 type, length, flags;
		int tds;
	} rows[] = {
	    {USB_PIPE_CONTROL, 4097, 0, -EMSGSIZE},
	    {USB_PIPE_CONTROL, 4096, 0, 3},
	    {USB_PIPE_CONTROL, 0, 0, 2},
	    {USB_PIPE_BULK, 8192, 0, 2},
	    {USB_PIPE_BULK, 8192, xf_send_zlp, 3},
	    {USB_PIPE_BULK, 8193, xf_send_zlp, 3},
	    {USB_PIPE_BULK, 0, 0, 1},
	    {USB_PIPE_INTERRUPT, 8, 0, 1},
	};
	for (const Row &r : rows) {
		urb u = {};
		u.pipe = usb_pipe_make(r.type, 2, 1, false);
		u.length = r.length;
		u.flags = r.flags;
		EXPECT_EQ(ohci_td_count(&u, 64), r.tds)
		    << "type " << r.type << " length " << r.length;
	}
	EXPECT_EQ(ohci_td_hash(0x13e80020), ((0x13e80020u ^ (0x13e80020u >> 6)) & 63));
	EXPECT_EQ(ohci_cc_to_error(4), -EPIPE);
	EXPECT_EQ(ohci_cc_to_error(9), -EREMOTEIO);
	EXPECT_EQ(ohci_cc_to_error(5), -ETIME);
}

TEST_F(OhciCore, RootHubDescriptorStatusAndPortCommands)
{
	ASSERT_EQ(ohci_prepare(ohci), 0);
	hcd_run_flag_set(hcd, run_accessible);
	fake.reg[OHCI_RH_DESC_A] = 0x2 | OHCI_RH_A_PSM | OHCI_RH_A_OCPM | (5u << 24);
	fake.reg[OHCI_RH_DESC_B] = 0x00060004;
	u8 d[16] = {};
	ASSERT_EQ(ohci_root_hub_control(hcd, GET_HUB_DESCRIPTOR, 0x2900, 0, d, sizeof(d)), 9);
	EXPECT_EQ(d[0], 9);
	EXPECT_EQ(d[1], 0x29);
	EXPECT_EQ(d[2], 2);
	EXPECT_EQ(d[3] | d[4] << 8, 0x09) << "per-port power, per-port over-current";
	EXPECT_EQ(d[5], 5);
	EXPECT_EQ(d[7], 0x04);
	EXPECT_EQ(d[8], 0xff);

	/* The remote-wakeup bits never show in the hub status. */
	fake.reg[OHCI_RH_STATUS] = 0x80028001 | OHCI_RH_DRWE;
	u8 st[4];
	ASSERT_EQ(ohci_root_hub_control(hcd, GET_HUB_STATUS, 0, 0, st, 4), 0);
	EXPECT_EQ(u32(st[0] | st[1] << 8 | st[2] << 16 | u32(st[3]) << 24), 0x00020001u);

	struct Row {
		u16 req, feature;
		u32 written;
	} rows[] = {
	    {CLEAR_PORT_FEATURE, F_ENABLE, OHCI_PORT_CCS},
	    {CLEAR_PORT_FEATURE, F_SUSPEND, OHCI_PORT_POCI},
	    {CLEAR_PORT_FEATURE, F_POWER, OHCI_PORT_LSDA},
	    {CLEAR_PORT_FEATURE, F_C_CONNECTION, OHCI_PORT_CSC},
	    {CLEAR_PORT_FEATURE, F_C_RESET, OHCI_PORT_PRSC},
	    {SET_PORT_FEATURE, F_SUSPEND, OHCI_PORT_PSS},
	    {SET_PORT_FEATURE, F_POWER, OHCI_PORT_PPS},
	};
	for (const Row &r : rows) {
		fake.writes.clear();
		ASSERT_EQ(ohci_root_hub_control(hcd, r.req, r.feature, 2, nullptr, 0), 0);
		EXPECT_EQ(fake.last_write(OHCI_RH_PORT + 4), r.written) << "feature " << r.feature;
	}
	EXPECT_EQ(ohci_root_hub_control(hcd, SET_PORT_FEATURE, F_POWER, 3, nullptr, 0), -EPIPE);
	EXPECT_EQ(ohci_root_hub_control(hcd, SET_PORT_FEATURE, F_PORT_TEST, 1, nullptr, 0), -EPIPE);
	EXPECT_EQ(ohci_root_hub_control(hcd, SET_HUB_FEATURE, 2, 0, nullptr, 0), -EPIPE);
	EXPECT_EQ(ohci_root_hub_control(hcd, 0xa30c, 0, 0, nullptr, 0), -EPIPE);
	hcd_run_flag_clear(hcd, run_accessible);
	EXPECT_EQ(ohci_root_hub_control(hcd, GET_HUB_STATUS, 0, 0, st, 4), -ESHUTDOWN);
}

} // namespace
