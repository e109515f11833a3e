// The asynchronous schedule over a fake register window, with the
// controller's part played by the test: qTD chains as built, completion
// scans over tokens the test writes, and the console's bounce hooks.
#include "../../../lib/test_errno.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <asm/host_mmio.h>
#include <asm/linear_map.h>
#include <norva/err.h>
#include <norva/genalloc.h>
#include <norva/mm.h>
#include <norva/scatterlist.h>
#include <norva/slab.h>
#include <norva/usb_hub.h>

#include "../../../kernel/time/hrtimer_fixture.h"
#include "ehci.h"
#include "ehci_hlwd.h"

namespace
{

constexpr uintptr_t WINDOW = 0x0d040000;

// A controller that does what it is told at once: reset clears itself,
// HCHalted follows Run and the schedule status follows its enable bit.
struct QuickEhci {
	u32 cmd = 0, sts = EHCI_STS_HALT, doorbells = 0, hcc = 0, frindex = 0;
	static u32 read(void *ctx, u32 off, unsigned)
	{
		auto *f = static_cast<QuickEhci *>(ctx);
		switch (off) {
		case 0x00:
			return 0x01000010;
		case 0x04:
			return 0x14;
		case 0x08:
			return f->hcc;
		case 0x10 + EHCI_USBCMD:
			return f->cmd;
		case 0x10 + EHCI_USBSTS:
			return f->sts;
		case 0x10 + EHCI_FRINDEX:
			return f->frindex;
		}
		return 0;
	}
	static void write(void *ctx, u32 off, unsigned, u32 v)
	{
		auto *f = static_cast<QuickEhci *>(ctx);
		if (off == 0x10 + EHCI_USBCMD) {
			if (v & EHCI_CMD_IAAD)
				f->doorbells++;
			f->cmd = v & ~(EHCI_CMD_RESET | EHCI_CMD_IAAD);
			f->sts = (f->sts & ~(EHCI_STS_HALT | EHCI_STS_ASS)) |
				 ((v & EHCI_CMD_RUN) ? 0 : EHCI_STS_HALT) |
				 ((v & EHCI_CMD_ASE) ? EHCI_STS_ASS : 0);
		} else if (off == 0x10 + EHCI_USBSTS) {
			f->sts &= ~v;
		}
	}
};
constexpr host_mmio_ops quick_ops = {QuickEhci::read, QuickEhci::write};

struct Done {
	int calls = 0, status = 1;
	u32 actual = 0;
};

void note_done(urb *u)
{
	auto *d = static_cast<Done *>(u->context);
	d->calls++;
	d->status = u->status;
	d->actual = u->actual_length;
}

struct EhciSchedule : HrtimerFixture {
	QuickEhci fake;
	u64 mask = 0xffffffff;
	device dev = {};
	host_controller_driver drv = {};
	usb_hcd *hcd = nullptr;
	ehci_record *ehci = nullptr;
	usb_device parent = {}, udev = {};
	usb_endpoint_state ep = {};
	std::vector<urb *> urbs;

	void SetUp() override
	{
		HrtimerFixture::SetUp();
		host_mmio_register(WINDOW, 0x100, &quick_ops, &fake);
		device_initialize(&dev);
		dev.release = [](device *) {};
		dev.dma_mask = &mask;
		dev.coherent_dma_mask = mask;
		ASSERT_EQ(dev_set_name(&dev, "ehci.test"), 0);
		drv.description = "ehci_hcd";
		drv.private_size = sizeof(ehci_record);
		drv.flags = HCD_SPEED_USB2 | HCD_NO_COHERENT_MEM | cap_dma;
		hcd = usb_create_hcd(&drv, &dev, "ehci.test");
		ASSERT_NE(hcd, nullptr);
		ehci = hcd_to_ehci(hcd);
		ehci->caps = reinterpret_cast<u8 *>(WINDOW);
		ehci->quirks = EHCI_QUIRK_BIG_ENDIAN_REGS;
		ASSERT_EQ(ehci_setup(hcd), 0);
		ehci->rh_state = ehci_rh_state::running;
		ehci->command |= EHCI_CMD_RUN;
		fake.cmd = ehci->command;
		fake.sts = 0;
		hcd_run_flag_set(hcd, run_accessible);
		hcd_run_flag_set(hcd, run_root_hub_live);
		udev.bus = &hcd->bus;
		udev.parent = &parent;
		udev.speed = USB_HIGH_SPEED;
		udev.number = 2;
		usb_device_flag_set(&udev, USB_DEV_CAN_SUBMIT, true);
		INIT_LIST_HEAD(&ep.urbs);
		ep.enabled = 1;
	}
	void TearDown() override
	{
		hrtimer_cancel(&ehci->event_timer);
		if (ehci_qh *q = qh()) {
			ehci_free_qtd_list(ehci, &q->qtd_list);
			q->next = nullptr;
			ehci_qh_destroy(ehci, q);
		}
		ehci->async_head->next = nullptr;
		ehci_mem_free(ehci);
		/* The test's reference, and the submitter's of URBs never given back. */
		for (urb *u : urbs) {
			while (refcount_read(&u->refs) > 1)
				usb_free_urb(u);
			usb_free_urb(u);
		}
		usb_put_hcd(hcd);
		put_device(&dev);
		host_mmio_unregister(WINDOW);
		HrtimerFixture::TearDown();
	}

	void endpoint(u8 address, u8 attributes, u16 maxp)
	{
		ep.desc.bEndpointAddress = address;
		ep.desc.bmAttributes = attributes;
		ep.desc.wMaxPacketSize = cpu_to_le16(maxp);
	}

	urb *make(u32 pipe, u32 length, Done *done, u32 flags = 0)
	{
		urb *u = usb_alloc_urb(0, GFP_KERNEL);
		urbs.push_back(usb_get_urb(u));
		u->dev = &udev;
		u->ep = &ep;
		u->pipe = pipe;
		u->length = length;
		u->buffer_dma = 0x10100000;
		u->setup_dma = 0x10200000;
		u->flags = flags;
		u->context = done;
		u->complete = note_done;
		atomic_set(&u->use_count, 1);
		return u;
	}

	ehci_qh *qh() { return static_cast<ehci_qh *>(ep.hc_private); }

	std::vector<ehci_qtd *> qtds()
	{
		std::vector<ehci_qtd *> v;
		ehci_qtd *q;
		list_for_each_entry(q, &qh()->qtd_list, qtd_link) v.push_back(q);
		return v;
	}

	/* The controller's async-advance answer to a doorbell. */
	void iaa()
	{
		unsigned long flags;
		spin_lock_irqsave(&ehci->lock, flags);
		ehci_end_iaa_cycle(ehci);
		spin_unlock_irqrestore(&ehci->lock, flags);
	}

	void scan()
	{
		unsigned long flags;
		spin_lock_irqsave(&ehci->lock, flags);
		ehci_scan_all(ehci);
		spin_unlock_irqrestore(&ehci->lock, flags);
	}
};

u32 token(const ehci_qtd *q)
{
	return le32_to_cpu(q->token);
}
u32 pid(const ehci_qtd *q)
{
	return (token(q) >> 8) & 3;
}
u32 bytes(const ehci_qtd *q)
{
	return (token(q) >> 16) & 0x7fff;
}
bool toggle(const ehci_qtd *q)
{
	return token(q) & QTD_TOGGLE;
}

/* Finishes a qTD as the controller would, with `left` bytes not moved. */
void finish(ehci_qtd *q, u32 left, u32 status = 0)
{
	q->token = cpu_to_le32((token(q) & ~(QTD_STS_ACTIVE | 0x7fff0000u)) | left << 16 | status);
}

// Not this controller's interrupt without an enabled cause; a frame-list
// rollover alone is acknowledged and causes no work.
TEST_F(EhciSchedule, InterruptCauses)
{
	fake.sts = 0;
	EXPECT_EQ(ehci_interrupt(hcd), 0);
	fake.sts = EHCI_STS_FLR;
	EXPECT_EQ(ehci_interrupt(hcd), 1);
	EXPECT_EQ(fake.sts, 0u) << "acknowledged";
	fake.sts = EHCI_STS_INT | EHCI_STS_IAA;
	ehci->rh_state = ehci_rh_state::halted;
	EXPECT_EQ(ehci_interrupt(hcd), 0) << "a halted controller's causes are not served";
	EXPECT_EQ(fake.sts, EHCI_STS_INT | EHCI_STS_IAA);
	ehci->rh_state = ehci_rh_state::running;
	EXPECT_EQ(ehci_interrupt(hcd), 1);
	EXPECT_EQ(fake.sts, 0u);
}

// Park and interrupt-threshold parameters as set-up reads them.
TEST_F(EhciSchedule, ParkAndThresholdParameters)
{
	struct Row {
		u32 hcc;
		unsigned park;
		int thresh;
		u32 command;
		unsigned park_after;
		int thresh_after;
	};
	const Row rows[] = {
	    {0x4, 5, 9, 1u << 16 | 0x800 | 3u << 8, 3, 0}, // capped at 3; 9 becomes 0
	    {0x4, 0, 6, 1u << 22, 0, 6},                   // park 0: no park
	    {0x0, 2, 3, 1u << 19, 2, 3},                   // no park capability
	    {0x2, 0, 0, 1u << 16 | 1u << 2, 0, 0},         // programmable list: 512 entries
	};
	for (const Row &r : rows) {
		ehci_mem_free(ehci);
		fake.hcc = r.hcc;
		ehci_park = r.park;
		ehci_log2_irq_thresh = r.thresh;
		ASSERT_EQ(ehci_setup(hcd), 0);
		EXPECT_EQ(ehci->command, r.command) << std::hex << r.hcc << " " << r.park;
		EXPECT_EQ(ehci_park, r.park_after);
		EXPECT_EQ(ehci_log2_irq_thresh, r.thresh_after);
		EXPECT_EQ(ehci->periodic_size, (r.hcc & 2) ? 512u : 1024u);
	}
	ehci_park = 0;
	ehci_log2_irq_thresh = 0;
}

TEST_F(EhciSchedule, ControlChains)
{
	endpoint(0, 0, 64);
	struct Row {
		bool in;
		u32 length;
		std::vector<u32> pids, lengths;
		std::vector<bool> toggles;
	};
	const Row rows[] = {
	    {false, 0, {2, 1}, {8, 0}, {false, true}},
	    {false, 100, {2, 0, 1}, {8, 100, 0}, {false, true, true}},
	    {true, 64, {2, 1, 0}, {8, 64, 0}, {false, true, true}},
	};
	for (const Row &r : rows) {
		Done d;
		urb *u = make(usb_pipe_make(USB_PIPE_CONTROL, 2, 0, r.in), r.length, &d);
		ASSERT_EQ(ehci_enqueue(hcd, u, GFP_KERNEL), 0);
		auto v = qtds();
		ASSERT_EQ(v.size(), r.pids.size());
		for (size_t i = 0; i < v.size(); i++) {
			EXPECT_EQ(pid(v[i]), r.pids[i]) << r.length << " qTD " << i;
			EXPECT_EQ(bytes(v[i]), r.lengths[i]);
			EXPECT_EQ(toggle(v[i]), r.toggles[i]);
			EXPECT_EQ(bool(token(v[i]) & QTD_IOC), i + 1 == v.size());
			EXPECT_TRUE(token(v[i]) & QTD_STS_ACTIVE);
		}
		if (r.in)
			EXPECT_EQ(le32_to_cpu(v[1]->alt_next), ehci->async_head->dummy->dma)
			    << "a short IN packet parks on the head's dummy";
		EXPECT_EQ(le32_to_cpu(v.back()->next), qh()->dummy->dma);
		for (ehci_qtd *q : v)
			finish(q, 0);
		scan();
		EXPECT_EQ(d.calls, 1);
		EXPECT_EQ(d.status, 0);
		EXPECT_EQ(d.actual, r.length);
		EXPECT_TRUE(list_empty(&qh()->qtd_list));
	}
	EXPECT_EQ(le32_to_cpu(qh()->hw->characteristics) & 0x7f, 2u);
}

TEST_F(EhciSchedule, ZeroLengthPacketOnlyWhenAsked)
{
	endpoint(0x01, 2, 512);
	Done a, b, c;
	ASSERT_EQ(ehci_enqueue(
		      hcd, make(usb_pipe_make(USB_PIPE_BULK, 2, 1, false), 1024, &a, xf_send_zlp),
		      GFP_KERNEL),
		  0);
	auto v = qtds();
	ASSERT_EQ(v.size(), 2u);
	EXPECT_EQ(bytes(v[0]), 1024u);
	EXPECT_EQ(bytes(v[1]), 0u);
	ASSERT_EQ(ehci_enqueue(
		      hcd, make(usb_pipe_make(USB_PIPE_BULK, 2, 1, false), 1000, &b, xf_send_zlp),
		      GFP_KERNEL),
		  0);
	EXPECT_EQ(qtds().size(), 3u) << "not a whole number of packets: no extra";
	ASSERT_EQ(ehci_enqueue(hcd, make(usb_pipe_make(USB_PIPE_BULK, 2, 1, false), 1024, &c),
			       GFP_KERNEL),
		  0);
	EXPECT_EQ(qtds().size(), 4u);
	EXPECT_EQ(le32_to_cpu(qtds().back()->alt_next), EHCI_LIST_END);
	u32 t = token(v[0]);
	EXPECT_FALSE(t & QTD_TOGGLE);
	EXPECT_FALSE(toggle(v[1])) << "two packets: the toggle is back at DATA0";
}

TEST_F(EhciSchedule, ShortReadEndsTheTransfer)
{
	endpoint(0x81, 2, 512);
	for (bool short_not_ok : {false, true}) {
		Done d;
		urb *u = make(usb_pipe_make(USB_PIPE_BULK, 2, 1, true), 40960, &d,
			      short_not_ok ? xf_short_is_error : 0);
		ASSERT_EQ(ehci_enqueue(hcd, u, GFP_KERNEL), 0);
		auto v = qtds();
		ASSERT_EQ(v.size(), 2u);
		EXPECT_EQ(bytes(v[0]), 20480u);
		EXPECT_EQ(le32_to_cpu(v[0]->alt_next), ehci->async_head->dummy->dma);
		EXPECT_EQ(le32_to_cpu(v[1]->alt_next),
			  short_not_ok ? ehci->async_head->dummy->dma : EHCI_LIST_END);
		finish(v[0], 20480 - 1536); // three packets, then a short one
		scan();
		EXPECT_EQ(d.calls, 1);
		EXPECT_EQ(d.actual, 1536u);
		EXPECT_EQ(d.status, short_not_ok ? -EREMOTEIO : 0);
		EXPECT_TRUE(list_empty(&qh()->qtd_list)) << "the later qTD goes too";
		EXPECT_EQ(qh()->state, QH_STATE_UNLINK_WAIT) << "unlinked: it stopped";
		EXPECT_EQ(fake.doorbells, short_not_ok ? 3u : 1u);
		// Two doorbells: the first for the ring, the second for the
		// controller's cached copy; then the queue head is idle again.
		iaa();
		EXPECT_EQ(qh()->state, QH_STATE_UNLINK);
		iaa();
		EXPECT_EQ(qh()->state, QH_STATE_IDLE);
	}
}

TEST_F(EhciSchedule, TransactionErrorsRetried31Times)
{
	endpoint(0x01, 2, 512);
	Done d;
	ASSERT_EQ(
	    ehci_enqueue(hcd, make(usb_pipe_make(USB_PIPE_BULK, 2, 1, false), 512, &d), GFP_KERNEL),
	    0);
	ehci_qtd *q = qtds()[0];
	for (int i = 0; i < 31; i++) {
		q->token = cpu_to_le32((token(q) & ~(QTD_STS_ACTIVE | 0xc00u)) | QTD_STS_HALT |
				       QTD_STS_XACT);
		scan();
		ASSERT_EQ(d.calls, 0) << "retry " << i;
		EXPECT_EQ(token(q) & (QTD_STS_ACTIVE | QTD_STS_HALT | 0xc00u),
			  QTD_STS_ACTIVE | QTD_CERR_3);
	}
	q->token =
	    cpu_to_le32((token(q) & ~(QTD_STS_ACTIVE | 0xc00u)) | QTD_STS_HALT | QTD_STS_XACT);
	scan();
	EXPECT_EQ(d.calls, 1);
	EXPECT_EQ(d.status, -EPROTO);
}

TEST_F(EhciSchedule, StatusDecoding)
{
	struct Row {
		u32 token;
		bool in;
		int status;
	};
	const Row rows[] = {
	    {QTD_STS_HALT | QTD_STS_BABBLE, true, -EOVERFLOW},
	    {QTD_STS_HALT | QTD_STS_MMF, true, -EPROTO},
	    {QTD_STS_HALT | QTD_CERR_3, false, -EPIPE}, // a stall
	    {QTD_STS_HALT | QTD_STS_DBE, true, -ENOSR},
	    {QTD_STS_HALT | QTD_STS_DBE, false, -ECOMM},
	    {QTD_STS_HALT | QTD_STS_XACT, false, -EPROTO},
	    {0, false, -EINPROGRESS},
	};
	for (const Row &r : rows) {
		urb u = {};
		ehci_qtd q = {};
		q.length = 64;
		u32 t = r.token | (r.in ? QTD_PID_IN : QTD_PID_OUT);
		EXPECT_EQ(ehci_qtd_status(&u, &q, t), r.status) << std::hex << r.token;
		EXPECT_EQ(u.actual_length, 64u);
	}
	urb u = {};
	ehci_qtd q = {};
	q.length = 8;
	EXPECT_EQ(ehci_qtd_status(&u, &q, QTD_PID_SETUP), -EINPROGRESS);
	EXPECT_EQ(u.actual_length, 0u) << "a setup packet adds nothing";
	u.unlink_status = -ECONNRESET;
	EXPECT_EQ(ehci_qtd_status(&u, &q, QTD_PID_IN | QTD_STS_HALT), -EINPROGRESS);
}

TEST_F(EhciSchedule, DequeueDuringCompletionIsDeferred)
{
	endpoint(0x01, 2, 512);
	Done first, second;
	urb *a = make(usb_pipe_make(USB_PIPE_BULK, 2, 1, false), 512, &first);
	urb *b = make(usb_pipe_make(USB_PIPE_BULK, 2, 1, false), 512, &second);
	ASSERT_EQ(ehci_enqueue(hcd, a, GFP_KERNEL), 0);
	ASSERT_EQ(ehci_enqueue(hcd, b, GFP_KERNEL), 0);
	// While the first URB completes, its handler cancels the second.
	static urb *victim;
	static usb_hcd *victim_hcd;
	victim = b;
	victim_hcd = hcd;
	a->complete = [](urb *u) {
		note_done(u);
		EXPECT_EQ(ehci_dequeue(victim_hcd, victim, -ECONNRESET), 0);
	};
	finish(qtds()[0], 0);
	scan();
	EXPECT_EQ(first.calls, 1);
	EXPECT_EQ(second.calls, 0) << "not given back inside the scan";
	EXPECT_EQ(qh()->state, QH_STATE_UNLINK_WAIT) << "unlinked once the scan ended";
	// Its overlay may still be in use: looked at again 2 ms later, then
	// the second doorbell.
	iaa();
	EXPECT_TRUE(ehci->enabled_events & (1u << ehci_ev_active_unlink));
	unsigned long flags;
	spin_lock_irqsave(&ehci->lock, flags);
	ehci_finish_async_unlink(ehci);
	spin_unlock_irqrestore(&ehci->lock, flags);
	EXPECT_EQ(qh()->state, QH_STATE_UNLINK);
	iaa();
	EXPECT_EQ(second.calls, 1);
	EXPECT_EQ(second.status, -ECONNRESET);
	EXPECT_EQ(qh()->state, QH_STATE_IDLE);
}

// The bounce hooks: a buffer the controller can use is left alone; an IN
// buffer in MEM1 and a setup packet off a 32-byte boundary go through the
// MEM2 pool, and the URB comes back exactly as it was.
struct Bounce : EhciSchedule {
	alignas(64) static inline u8 area[8192];
	alignas(64) static inline u8 pool_area[16384];
	uintptr_t saved_offset = 0;
	gen_pool *pool = nullptr;

	void SetUp() override
	{
		EhciSchedule::SetUp();
		saved_offset = host_linear_offset;
		pool = gen_pool_new(5, -1);
		ASSERT_EQ(gen_pool_add_virt(pool, reinterpret_cast<unsigned long>(pool_area),
					    0x13c00000, sizeof(pool_area), -1),
			  0);
		hlwd_bounce_pool_set(&dev, pool);
	}
	void TearDown() override
	{
		host_linear_offset = saved_offset;
		hlwd_bounce_pool_set(&dev, nullptr);
		EXPECT_EQ(gen_pool_available(pool), sizeof(pool_area)) << "every bounce freed";
		gen_pool_delete(pool);
		EhciSchedule::TearDown();
	}
	/* Places `area` at physical address `pa`. */
	void place(phys_addr_t pa) { host_linear_offset = reinterpret_cast<uintptr_t>(area) - pa; }
};

TEST_F(Bounce, Mem1InBufferBouncedAndCopiedBack)
{
	endpoint(0x81, 2, 512);
	place(0x00100000);
	Done d;
	urb *u = make(usb_pipe_make(USB_PIPE_BULK, 2, 1, true), 100, &d);
	u->buffer = area;
	u->buffer_dma = 0x00100000;
	memset(area, 0xee, 100);
	ASSERT_EQ(hlwd_map_urb_for_dma(hcd, u, GFP_KERNEL), 0);
	EXPECT_TRUE(u->flags & HLWD_XF_BOUNCED);
	EXPECT_NE(u->buffer, static_cast<void *>(area));
	EXPECT_GE(u->buffer_dma, 0x13c00000u);
	EXPECT_EQ(u->buffer_dma % 32, 0u);
	memset(u->buffer, 0x5a, 60); // what the controller wrote
	u->actual_length = 60;
	hlwd_unmap_urb_for_dma(hcd, u);
	EXPECT_EQ(u->buffer, static_cast<void *>(area));
	EXPECT_EQ(u->buffer_dma, 0x00100000u);
	EXPECT_EQ(u->length, 100u);
	EXPECT_EQ(u->flags, 0u);
	EXPECT_EQ(area[0], 0x5a);
	EXPECT_EQ(area[59], 0x5a);
	EXPECT_EQ(area[60], 0xee) << "only what arrived is copied back";
}

/* A MEM1 scatter list goes through one flat buffer; what arrived is spread back over the
 * entries in order, the list and its count restored. */
TEST_F(Bounce, Mem1ScatterListBouncedAndSpreadBack)
{
	endpoint(0x81, 2, 512);
	place(0x00100000);
	Done d;
	urb *u = make(usb_pipe_make(USB_PIPE_BULK, 2, 1, true), 3000, &d);
	/* Page records for the frames `area` stands at. */
	struct frames {
		std::vector<page> records = std::vector<page>(0x110);
		page *saved = mem_map;
		frames() { mem_map = records.data(); }
		~frames() { mem_map = saved; }
	} frames;
	scatterlist sg[3];
	sg_init_table(sg, 3);
	const u32 at[3] = {0, 4096, 1024 + 4}, len[3] = {1024, 1500, 476};
	for (int i = 0; i < 3; i++)
		sg_set_page(&sg[i], virt_to_page(area + at[i]), len[i],
			    u32(__pa(area + at[i]) % PAGE_SIZE));
	u->sg = sg;
	u->num_sgs = 3;
	u->buffer = nullptr;
	memset(area, 0xee, sizeof(area));
	ASSERT_EQ(hlwd_map_urb_for_dma(hcd, u, GFP_KERNEL), 0);
	EXPECT_TRUE(u->flags & HLWD_XF_BOUNCED);
	EXPECT_EQ(u->num_sgs, 0) << "one flat buffer instead of the list";
	EXPECT_EQ(u->sg, nullptr);
	auto *flat = static_cast<u8 *>(u->buffer);
	for (u32 i = 0; i < 2600; i++)
		flat[i] = u8(i * 7 + i / 251); // what the controller wrote
	u->actual_length = 2600;
	hlwd_unmap_urb_for_dma(hcd, u);
	EXPECT_EQ(u->sg, sg);
	EXPECT_EQ(u->num_sgs, 3);
	EXPECT_EQ(u->buffer, nullptr);
	EXPECT_EQ(u->length, 3000u);
	EXPECT_EQ(u->flags, 0u);
	u32 n = 0;
	for (int i = 0; i < 3; i++)
		for (u32 k = 0; k < len[i]; k++, n++) {
			u8 want = n < 2600 ? u8(n * 7 + n / 251) : 0xee;
			if (area[at[i] + k] != want) {
				ADD_FAILURE() << "entry " << i << " byte " << k;
				return;
			}
		}
	EXPECT_EQ(area[1024], 0xee) << "bytes between entries untouched";
	EXPECT_EQ(area[4096 + 1500], 0xee);
}

TEST_F(Bounce, UnalignedSetupBouncedAndRestored)
{
	endpoint(0, 0, 64);
	place(0x10100000);
	Done d;
	urb *u = make(usb_pipe_make(USB_PIPE_CONTROL, 2, 0, false), 32, &d, xf_premapped);
	u8 *setup = area + 1024 + 4;
	const u8 packet[8] = {0x40, 0x01, 0x34, 0x12, 0, 0, 32, 0};
	memcpy(setup, packet, 8);
	u->setup = setup;
	u->setup_dma = 0x10100404;
	u->buffer = area;
	u->buffer_dma = 0x10100000;
	memset(area, 0x11, 32);
	ASSERT_EQ(hlwd_map_urb_for_dma(hcd, u, GFP_KERNEL), 0);
	EXPECT_TRUE(u->flags & HLWD_XF_BOUNCED);
	EXPECT_FALSE(u->flags & xf_premapped) << "one flat buffer, mapped by the bounce";
	EXPECT_EQ(memcmp(u->setup, packet, 8), 0);
	EXPECT_EQ(u->setup_dma % 32, 0u);
	EXPECT_EQ(static_cast<u8 *>(u->buffer)[31], 0x11) << "OUT data copied in";
	hlwd_unmap_urb_for_dma(hcd, u);
	EXPECT_EQ(u->setup, setup);
	EXPECT_EQ(u->setup_dma, 0x10100404u);
	EXPECT_EQ(u->buffer, static_cast<void *>(area));
	EXPECT_EQ(u->flags, xf_premapped);
}

TEST_F(Bounce, AlignedMem2InBufferLeftAlone)
{
	endpoint(0x81, 2, 512);
	place(0x10100000);
	Done d;
	urb *u = make(usb_pipe_make(USB_PIPE_BULK, 2, 1, true), 64, &d, xf_premapped);
	u->buffer = area;
	u->buffer_dma = 0x10100000;
	ASSERT_EQ(hlwd_map_urb_for_dma(hcd, u, GFP_KERNEL), 0);
	EXPECT_FALSE(u->flags & HLWD_XF_BOUNCED);
	EXPECT_EQ(u->buffer, static_cast<void *>(area));
	EXPECT_EQ(u->buffer_dma, 0x10100000u);
	hlwd_unmap_urb_for_dma(hcd, u);
	EXPECT_EQ(u->buffer_dma, 0x10100000u);
}

} // namespace

// The periodic schedule: interrupt queue heads, their slots and bookings.
namespace
{

struct EhciPeriodic : EhciSchedule {
	usb_device hub = {};
	usb_transaction_translator tt = {};
	usb_endpoint_state more[8] = {};

	void SetUp() override
	{
		EhciSchedule::SetUp();
		hub.parent = &parent;
		hub.port_count = 4;
		tt.hub = &hub;
		tt.think_time_ns = 666;
		for (auto &e : more)
			INIT_LIST_HEAD(&e.urbs);
	}
	void TearDown() override
	{
		for (auto &e : more) {
			if (auto *q = static_cast<ehci_qh *>(e.hc_private)) {
				q->next = nullptr;
				ehci_qh_destroy(ehci, q);
			}
		}
		/* The controller keeps translator records for its life. */
		ehci_tt *t, *tmp;
		list_for_each_entry_safe(t, tmp, &ehci->tt_list, tt_link) kfree(t);
		EhciSchedule::TearDown();
	}
	void behind_tt(u32 speed)
	{
		udev.speed = speed;
		udev.tt = &tt;
		udev.tt_port = 1;
	}
	/* A queue head for an interrupt endpoint, made and scheduled by hand. */
	ehci_qh *intr_qh(usb_endpoint_state *e, u8 address, u16 maxp, u8 b_interval, int interval,
			 int *rc)
	{
		e->desc.bEndpointAddress = address;
		e->desc.bmAttributes = USB_EP_INTERRUPT;
		e->desc.wMaxPacketSize = cpu_to_le16(maxp);
		e->desc.bInterval = b_interval;
		urb u = {};
		u.dev = &udev;
		u.ep = e;
		u.pipe = usb_pipe_make(USB_PIPE_INTERRUPT, 2, address & 0xf, address & 0x80);
		u.interval = interval;
		ehci_qh *q = ehci_qh_make(ehci, &u, GFP_KERNEL);
		e->hc_private = q;
		last_interval = u.interval;
		unsigned long flags;
		spin_lock_irqsave(&ehci->lock, flags);
		*rc = ehci_qh_schedule(ehci, q);
		spin_unlock_irqrestore(&ehci->lock, flags);
		return q;
	}
	void events()
	{
		unsigned long flags;
		spin_lock_irqsave(&ehci->lock, flags);
		ehci_run_events(ehci, u64(ktime_get()) + 1000000000ull);
		spin_unlock_irqrestore(&ehci->lock, flags);
	}
	void link(ehci_qh *q)
	{
		unsigned long flags;
		spin_lock_irqsave(&ehci->lock, flags);
		ehci_qh_link_periodic(ehci, q);
		spin_unlock_irqrestore(&ehci->lock, flags);
	}
	void unlink(ehci_qh *q)
	{
		unsigned long flags;
		spin_lock_irqsave(&ehci->lock, flags);
		ehci_unlink_intr(ehci, q);
		spin_unlock_irqrestore(&ehci->lock, flags);
	}
	unsigned booked() const
	{
		unsigned sum = 0;
		for (u8 b : ehci->bandwidth)
			sum += b;
		return sum;
	}
	int last_interval = 0;
};

// The figures an interrupt queue head gets from its endpoint and URB.
TEST_F(EhciPeriodic, PeriodicFigures)
{
	struct Row {
		u32 speed;
		u8 address, b_interval;
		u16 maxp;
		int interval, want_interval;
		u16 period;
		u8 bw_uperiod, bw_period, usecs, c_usecs;
	} rows[] = {
	    /* Every microframe: no bandwidth period in frames. */
	    {USB_HIGH_SPEED, 0x83, 1, 8, 1, 1, 0, 1, 0, 2, 0},
	    /* 2..7 microframes become 1. */
	    {USB_HIGH_SPEED, 0x81, 3, 8, 4, 1, 0, 1, 0, 2, 0},
	    /* Clipped to the frame list and to the window. */
	    {USB_HIGH_SPEED, 0x81, 16, 8, 32768, 8192, 1024, 64, 8, 2, 0},
	    /* Full speed IN: one start microsecond, the data in the complete. */
	    {USB_FULL_SPEED, 0x83, 10, 8, 10, 10, 10, 64, 8, 1, 3},
	    /* Full speed OUT: the data in the start; bInterval 3 → window 2. */
	    {USB_FULL_SPEED, 0x02, 3, 64, 3, 3, 3, 16, 2, 4, 1},
	    {USB_LOW_SPEED, 0x81, 255, 8, 2000, 1024, 1024, 64, 8, 1, 3},
	};
	unsigned n = 0;
	for (const Row &r : rows) {
		SCOPED_TRACE(n);
		if (r.speed == USB_HIGH_SPEED) {
			udev.speed = r.speed;
			udev.tt = nullptr;
		} else {
			behind_tt(r.speed);
		}
		int rc;
		ehci_qh *q = intr_qh(&more[n++], r.address, r.maxp, r.b_interval, r.interval, &rc);
		ASSERT_NE(q, nullptr);
		EXPECT_EQ(rc, 0);
		EXPECT_EQ(last_interval, r.want_interval);
		EXPECT_EQ(q->ps.period, r.period);
		EXPECT_EQ(q->ps.bw_uperiod, r.bw_uperiod);
		EXPECT_EQ(q->ps.bw_period, r.bw_period);
		EXPECT_EQ(q->ps.usecs, r.usecs);
		EXPECT_EQ(q->ps.c_usecs, r.c_usecs);
		if (r.speed != USB_HIGH_SPEED)
			EXPECT_GT(q->ps.tt_usecs, 1u);
	}
}

// Every-microframe endpoints book all 64 microframes with mask 0x00ff; a
// full-speed IN behind a translator starts in u < 6 and completes in
// u+2 .. min(u+4, 7); releasing gives the bookings back.
TEST_F(EhciPeriodic, SplitMasksAndBookings)
{
	int rc;
	ehci_qh *hs = intr_qh(&more[0], 0x83, 8, 1, 1, &rc);
	ASSERT_EQ(rc, 0);
	EXPECT_EQ(hs->ps.cs_mask, 0x00ffu);
	EXPECT_EQ(le32_to_cpu(hs->hw->capabilities) & 0xffff, 0x00ffu);
	for (unsigned i = 0; i < 64; i++)
		ASSERT_EQ(ehci->bandwidth[i], hs->ps.usecs) << i;

	behind_tt(USB_FULL_SPEED);
	for (unsigned k = 1; k < 8; k++) {
		SCOPED_TRACE(k);
		ehci_qh *q = intr_qh(&more[k], u8(0x80 | k), 64, 1, 1, &rc);
		ASSERT_EQ(rc, 0);
		unsigned start = q->ps.cs_mask & 0xff;
		ASSERT_EQ(__builtin_popcount(start), 1);
		unsigned u = unsigned(__builtin_ctz(start));
		EXPECT_LT(u, 6u);
		u16 want = 0;
		for (unsigned c = u + 2; c <= (u + 4 < 7 ? u + 4 : 7); c++)
			want |= u16(1u << c);
		EXPECT_EQ(q->ps.cs_mask >> 8, want);
		EXPECT_EQ(q->ps.phase_uf, u);
	}
	ehci_tt *t = ehci_find_tt(ehci, &udev);
	ASSERT_FALSE(is_error_or_null(t));
	auto *fs = static_cast<ehci_qh *>(more[1].hc_private);
	for (u16 b : t->bandwidth)
		EXPECT_EQ(b, 7u * fs->ps.tt_usecs) << "every frame of the window";
	for (unsigned k = 0; k < 8; k++) {
		auto *q = static_cast<ehci_qh *>(more[k].hc_private);
		ehci_book_intr_bandwidth(ehci, q, -1);
	}
	EXPECT_EQ(booked(), 0u);
	for (u16 b : t->bandwidth)
		EXPECT_EQ(b, 0u);
	EXPECT_TRUE(list_empty(&t->ps_list));
}

// A translator whose frames already carry 900 µs takes nothing more; with
// room for exactly one more transaction it takes it.
TEST_F(EhciPeriodic, TranslatorBudgetOf900Microseconds)
{
	behind_tt(USB_FULL_SPEED);
	ehci_tt *t = ehci_find_tt(ehci, &udev);
	ASSERT_FALSE(is_error_or_null(t));
	EXPECT_EQ(ehci_find_tt(ehci, &udev), t) << "one record per translator";
	struct Row {
		unsigned carried_extra; /* beyond 900 - tt_usecs */
		int want;
	} rows[] = {{1, -ENOSPC}, {0, 0}};
	unsigned n = 0;
	for (const Row &r : rows) {
		SCOPED_TRACE(n);
		usb_endpoint_state *e = &more[n++];
		int rc;
		/* Learn the endpoint's translator time on an empty translator first. */
		ehci_qh *q = intr_qh(e, 0x81, 64, 8, 8, &rc);
		ASSERT_EQ(rc, 0);
		ehci_book_intr_bandwidth(ehci, q, -1);
		q->ps.phase = EHCI_NO_FRAME;
		for (auto &b : t->bandwidth)
			b = u16(900 - q->ps.tt_usecs + r.carried_extra);
		unsigned long flags;
		spin_lock_irqsave(&ehci->lock, flags);
		rc = ehci_qh_schedule(ehci, q);
		spin_unlock_irqrestore(&ehci->lock, flags);
		EXPECT_EQ(rc, r.want);
		if (rc)
			EXPECT_EQ(q->ps.phase, EHCI_NO_FRAME) << "left unscheduled";
		else
			ehci_book_intr_bandwidth(ehci, q, -1);
		for (auto &b : t->bandwidth)
			b = 0;
	}
}

// Full microframes refuse further endpoints there: the every-microframe
// endpoint finds no slot at all, an every-frame one takes the first
// microframe that has room in all frames.
TEST_F(EhciPeriodic, FullMicroframesRefuse)
{
	for (unsigned uf = 0; uf < 4; uf++)
		ehci->bandwidth[8 * 5 + uf] = u8(ehci->uframe_periodic_max);
	int rc;
	ehci_qh *q = intr_qh(&more[0], 0x83, 8, 1, 1, &rc);
	EXPECT_EQ(rc, -ENOSPC);
	EXPECT_EQ(q->ps.phase, EHCI_NO_FRAME);
	ehci_qh *slow = intr_qh(&more[1], 0x81, 8, 4, 8, &rc);
	ASSERT_EQ(rc, 0);
	EXPECT_EQ(slow->ps.phase_uf, 4u);
	EXPECT_EQ(slow->ps.cs_mask, 1u << 4);
	ehci_book_intr_bandwidth(ehci, slow, -1);
	for (unsigned uf = 0; uf < 4; uf++)
		ehci->bandwidth[8 * 5 + uf] = 0;
	EXPECT_EQ(booked(), 0u);
}

// Frames hold the slower queue head first with the faster one as shared
// tail; unlinking the tail leaves the slower one linked in all its frames,
// unlinking the slower one leaves the tail in every frame.
TEST_F(EhciPeriodic, SharedTails)
{
	for (bool tail_first : {true, false}) {
		SCOPED_TRACE(tail_first);
		int rc;
		ehci_qh *slow = intr_qh(&more[0], 0x81, 8, 7, 64, &rc); /* 8 frames */
		ASSERT_EQ(rc, 0);
		ehci_qh *fast = intr_qh(&more[1], 0x82, 8, 4, 8, &rc); /* every frame */
		ASSERT_EQ(rc, 0);
		EXPECT_EQ(slow->ps.period, 8u);
		EXPECT_EQ(fast->ps.period, 1u);
		link(fast);
		link(slow);
		for (unsigned f = 0; f < ehci->periodic_size; f++) {
			ehci_qh *head = static_cast<ehci_qh *>(ehci->shadow[f]);
			if (f % 8 == slow->ps.phase) {
				ASSERT_EQ(head, slow) << f;
				ASSERT_EQ(slow->next, fast);
				ASSERT_EQ(le32_to_cpu(slow->hw->link), fast->dma | QH_LINK_TYPE_QH);
			} else {
				ASSERT_EQ(head, fast) << f;
			}
			ASSERT_EQ(le32_to_cpu(ehci->frame_list[f]),
				  (head == slow ? slow->dma : fast->dma) | QH_LINK_TYPE_QH);
		}
		ehci_qh *gone = tail_first ? fast : slow, *kept = tail_first ? slow : fast;
		unlink(gone);
		for (unsigned f = 0; f < ehci->periodic_size; f++) {
			bool kept_here = kept == fast || f % 8 == slow->ps.phase;
			ehci_qh *head = static_cast<ehci_qh *>(ehci->shadow[f]);
			ASSERT_EQ(head, kept_here ? kept : nullptr) << f;
			ASSERT_EQ(le32_to_cpu(ehci->frame_list[f]),
				  kept_here ? kept->dma | QH_LINK_TYPE_QH : EHCI_LIST_END)
			    << f;
		}
		EXPECT_EQ(kept->next, nullptr);
		unlink(kept);
		events();
		events();
		EXPECT_EQ(slow->state, QH_STATE_IDLE);
		EXPECT_EQ(fast->state, QH_STATE_IDLE);
		EXPECT_EQ(ehci->intr_count, 0u);
		EXPECT_EQ(hcd->bus.bandwidth_allocated, 0);
		ehci_book_intr_bandwidth(ehci, slow, -1);
		ehci_book_intr_bandwidth(ehci, fast, -1);
		EXPECT_EQ(booked(), 0u);
		ehci_qh_destroy(ehci, slow);
		ehci_qh_destroy(ehci, fast);
		more[0].hc_private = more[1].hc_private = nullptr;
	}
}

// Through the controller's entry points: a submitted interrupt URB links
// its queue head into every frame, completes on a scan, waits 5 ms empty,
// is unlinked a frame later, keeps its slot when resubmitted and gives its
// bookings back when the endpoint goes.
TEST_F(EhciPeriodic, SubmitCompleteIdleAndRelink)
{
	endpoint(0x83, USB_EP_INTERRUPT, 8);
	ep.desc.bInterval = 1;
	Done d;
	urb *u = make(usb_pipe_make(USB_PIPE_INTERRUPT, 2, 3, true), 8, &d);
	u->interval = 1;
	ASSERT_EQ(ehci_enqueue(hcd, u, GFP_KERNEL), 0);
	ehci_qh *q = qh();
	ASSERT_NE(q, nullptr);
	EXPECT_EQ(q->state, QH_STATE_LINKED);
	EXPECT_EQ(hcd->bus.bandwidth_int_reqs, 1);
	EXPECT_EQ(hcd->bus.bandwidth_allocated, 8 * q->ps.usecs);
	for (unsigned f = 0; f < ehci->periodic_size; f++)
		ASSERT_EQ(le32_to_cpu(ehci->frame_list[f]), q->dma | QH_LINK_TYPE_QH);
	unsigned want_booked = 64u * q->ps.usecs;
	EXPECT_EQ(booked(), want_booked);

	finish(qtds()[0], 0);
	scan();
	EXPECT_EQ(d.calls, 1);
	EXPECT_EQ(d.status, 0);
	EXPECT_EQ(d.actual, 8u);
	EXPECT_EQ(hcd->bus.bandwidth_int_reqs, 0);
	EXPECT_EQ(q->state, QH_STATE_LINKED);
	EXPECT_FALSE(list_empty(&q->unlink_node)) << "waits empty before it goes";

	/* A resubmission in the wait keeps it linked. */
	Done d2;
	urb *u2 = make(usb_pipe_make(USB_PIPE_INTERRUPT, 2, 3, true), 8, &d2);
	u2->interval = 1;
	ASSERT_EQ(ehci_enqueue(hcd, u2, GFP_KERNEL), 0);
	EXPECT_TRUE(list_empty(&q->unlink_node));
	finish(qtds()[0], 3);
	scan();
	EXPECT_EQ(d2.actual, 5u);

	/* Empty again: 5 ms, then a frame's wait, and it is idle. */
	events();
	EXPECT_EQ(q->state, QH_STATE_UNLINK);
	EXPECT_EQ(ehci->frame_list[7], cpu_to_le32(EHCI_LIST_END));
	events();
	EXPECT_EQ(q->state, QH_STATE_IDLE);
	EXPECT_EQ(ehci->intr_count, 0u);
	EXPECT_EQ(hcd->bus.bandwidth_allocated, 0);
	EXPECT_EQ(booked(), want_booked) << "the slot outlives the unlink";

	Done d3;
	urb *u3 = make(usb_pipe_make(USB_PIPE_INTERRUPT, 2, 3, true), 8, &d3);
	u3->interval = 1;
	ASSERT_EQ(ehci_enqueue(hcd, u3, GFP_KERNEL), 0);
	EXPECT_EQ(q->state, QH_STATE_LINKED);
	EXPECT_EQ(booked(), want_booked) << "relinked without a second booking";
	finish(qtds()[0], 0);
	scan();
	EXPECT_EQ(d3.calls, 1);
	events();
	events();
	ASSERT_EQ(q->state, QH_STATE_IDLE);
	ehci_disable_endpoint(hcd, &ep);
	EXPECT_EQ(ep.hc_private, nullptr);
	EXPECT_EQ(booked(), 0u);
}

} // namespace

// Isochronous streams in iTDs over the fake frame list: the controller's
// part is played by writing the transaction words and the frame index.
namespace
{

struct EhciIso : EhciPeriodic {
	static constexpr u32 PACKET = 1000;
	u32 iso_pipe = usb_pipe_make(USB_PIPE_ISOC, 2, 1, true);

	void SetUp() override
	{
		EhciPeriodic::SetUp();
		endpoint(0x81, USB_EP_ISOC, 1024);
		ep.desc.bInterval = 1;
	}
	void TearDown() override
	{
		ehci_disable_endpoint(hcd, &ep);
		events(); /* what was cached when the freeing started */
		events(); /* and what came after */
		EXPECT_TRUE(list_empty(&ehci->cached_itds)) << "cached descriptors freed";
		EXPECT_TRUE(list_empty(&ehci->cached_sitds)) << "cached descriptors freed";
		EhciPeriodic::TearDown();
	}
	urb *iso(Done *done, unsigned packets = 8, u32 flags = xf_iso_any_frame, int interval = 1)
	{
		urb *u = usb_alloc_urb(int(packets), GFP_KERNEL);
		urbs.push_back(usb_get_urb(u));
		u->dev = &udev;
		u->ep = &ep;
		u->pipe = iso_pipe;
		u->packet_count = s32(packets);
		u->length = packets * PACKET;
		u->buffer_dma = 0x10100000;
		for (unsigned i = 0; i < packets; i++)
			u->packets[i] = {i * PACKET, PACKET, 0, -EINPROGRESS};
		u->interval = interval;
		u->flags = flags;
		u->context = done;
		u->complete = note_done;
		atomic_set(&u->use_count, 1);
		return u;
	}
	ehci_iso_stream *stream() { return static_cast<ehci_iso_stream *>(ep.hc_private); }
	ehci_sitd *sitd_at(unsigned frame)
	{
		u32 link = le32_to_cpu(ehci->frame_list[frame]);
		if ((link & 1) || (link & 6) != EHCI_LINK_SITD)
			return nullptr;
		return static_cast<ehci_sitd *>(ehci->shadow[frame]);
	}
	/* A full-speed URB of `packets` packets of `length` bytes, one a frame. */
	urb *fs_iso(Done *done, unsigned packets, u32 length, int interval = 1)
	{
		urb *u = iso(done, packets, xf_iso_any_frame, interval);
		u->pipe = usb_pipe_make(USB_PIPE_ISOC, 2, ep.desc.bEndpointAddress & 0xf,
					ep.desc.bEndpointAddress & 0x80);
		u->length = packets * length;
		for (unsigned i = 0; i < packets; i++)
			u->packets[i] = {i * length, length, 0, -EINPROGRESS};
		return u;
	}
	void behind_fs_hub()
	{
		behind_tt(USB_FULL_SPEED);
		hub.number = 5;
	}
	ehci_itd *itd_at(unsigned frame)
	{
		u32 link = le32_to_cpu(ehci->frame_list[frame]);
		if ((link & 1) || (link & 6) != EHCI_LINK_ITD)
			return nullptr;
		return static_cast<ehci_itd *>(ehci->shadow[frame]);
	}
	/* The controller's part: every transaction of the iTD done, `errors` for some. */
	static void finish_itd(ehci_itd *itd, u32 error_uframes = 0)
	{
		for (unsigned uf = 0; uf < 8; uf++) {
			u32 t = le32_to_cpu(itd->hw.transaction[uf]);
			if (!t)
				continue;
			t &= ~ITD_ACTIVE;
			if (error_uframes & (1u << uf))
				t |= ITD_XACT_ERR;
			itd->hw.transaction[uf] = cpu_to_le32(t);
		}
	}
};

TEST(EhciIsoTime, HighSpeedTransactionMicroseconds)
{
	const unsigned rows[][2] = {{1, 1}, {188, 5}, {1024, 21}, {3072, 61}};
	for (auto &r : rows)
		EXPECT_EQ(ehci_hs_iso_us(r[0]), r[1]) << r[0] << " bytes";
}

// Interval 1 microframe: eight packets from a frame boundary fill one
// iTD, a packet crossing a page moves the page select; the completion
// adds up the lengths, counts the failed packet and caches the iTD.
TEST_F(EhciIso, EightPacketsFillOneItd)
{
	fake.frindex = 6; /* the next frame not cached: frame 1 */
	Done d;
	urb *u = iso(&d);
	ASSERT_EQ(ehci_enqueue(hcd, u, GFP_KERNEL), 0);
	EXPECT_EQ(u->start_frame, 8);
	ehci_iso_stream *s = stream();
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(s->bandwidth, 8u * ehci_hs_iso_us(1024));
	EXPECT_EQ(hcd->bus.bandwidth_allocated, s32(s->bandwidth));
	EXPECT_EQ(hcd->bus.bandwidth_isoc_reqs, 1);
	EXPECT_EQ(booked(), 64u * ehci_hs_iso_us(1024));
	EXPECT_EQ(itd_at(0), nullptr);
	ehci_itd *itd = itd_at(1);
	ASSERT_NE(itd, nullptr);
	EXPECT_EQ(itd_at(2), nullptr) << "all eight packets in frame 1";
	EXPECT_EQ(le32_to_cpu(itd->hw.bufp[0]), 0x10100000u | 1u << 8 | 2u);
	EXPECT_EQ(le32_to_cpu(itd->hw.bufp[1]), 0x10101000u | 0x800u | 1024u);
	EXPECT_EQ(le32_to_cpu(itd->hw.bufp[2]), 1u) << "the last packet ends in the second page";
	for (unsigned uf = 0; uf < 8; uf++) {
		u32 t = le32_to_cpu(itd->hw.transaction[uf]);
		u32 offset = uf * PACKET;
		EXPECT_EQ(itd->index[uf], s32(uf));
		EXPECT_EQ(t & ITD_ACTIVE, ITD_ACTIVE);
		EXPECT_EQ((t >> 16) & 0xfff, PACKET);
		EXPECT_EQ(t & 0xfff, offset & 0xfff);
		EXPECT_EQ((t >> 12) & 7, offset / 4096) << "page select of packet " << uf;
		EXPECT_EQ(bool(t & ITD_IOC), uf == 7);
	}

	/* The controller is in that frame and still at work: nothing completes. */
	fake.frindex = 12;
	scan();
	EXPECT_EQ(d.calls, 0);
	finish_itd(itd, 1u << 3);
	fake.frindex = 16;
	scan();
	EXPECT_EQ(d.calls, 1);
	EXPECT_EQ(d.status, 0);
	EXPECT_EQ(d.actual, 8 * PACKET);
	EXPECT_EQ(u->error_count, 1);
	EXPECT_EQ(u->packets[3].status, -EPROTO);
	EXPECT_EQ(u->packets[4].status, 0);
	EXPECT_EQ(ehci->frame_list[1], cpu_to_le32(EHCI_LIST_END));
	EXPECT_EQ(ehci->isoc_count, 0u);
	EXPECT_EQ(hcd->bus.bandwidth_allocated, 0);
	EXPECT_EQ(hcd->bus.bandwidth_isoc_reqs, 0);
	EXPECT_FALSE(list_empty(&ehci->cached_itds)) << "an idle stream's iTDs wait in the cache";
	events();
	EXPECT_TRUE(list_empty(&ehci->cached_itds));
}

// A second URB continues at the stream's next microframe; one that comes
// after the controller passed that point keeps its position and skips the
// late packets as errors; a changed interval is refused.
TEST_F(EhciIso, ContinuationSkipsAndRefusals)
{
	fake.frindex = 6;
	Done a, b, c;
	urb *ua = iso(&a);
	ASSERT_EQ(ehci_enqueue(hcd, ua, GFP_KERNEL), 0);
	urb *ub = iso(&b, 8, 0);
	ASSERT_EQ(ehci_enqueue(hcd, ub, GFP_KERNEL), 0);
	EXPECT_EQ(ub->start_frame, 16) << "right behind the first";
	EXPECT_NE(itd_at(2), nullptr);
	Done e;
	EXPECT_EQ(ehci_enqueue(hcd, iso(&e, 8, 0, 2), GFP_KERNEL), -EINVAL);

	/* The controller is at frame 5 when the next one comes: 7 of 8 packets are late. */
	fake.frindex = 40;
	urb *uc = iso(&c, 8, 0);
	ASSERT_EQ(ehci_enqueue(hcd, uc, GFP_KERNEL), 0);
	EXPECT_EQ(uc->error_count, 7);
	EXPECT_EQ(uc->start_frame, 24);
	ehci_itd *last = itd_at(3);
	ASSERT_NE(last, nullptr);
	EXPECT_EQ(last->index[7], 7) << "only the last packet is linked";
	EXPECT_EQ(last->index[0], -1);
	for (unsigned f = 1; f <= 3; f++)
		finish_itd(itd_at(f));
	fake.frindex = 48;
	scan();
	EXPECT_EQ(a.calls + b.calls + c.calls, 3);
	EXPECT_EQ(c.actual, PACKET);
	EXPECT_EQ(ehci->isoc_count, 0u);
}

// Resubmitted from its own completion after a long pause, an URB that lies
// wholly in the past is given back at once, every packet skipped.
TEST_F(EhciIso, UrbWhollyInThePast)
{
	fake.frindex = 6;
	Done a, b;
	ASSERT_EQ(ehci_enqueue(hcd, iso(&a), GFP_KERNEL), 0);
	finish_itd(itd_at(1));
	fake.frindex = 16;
	scan();
	ASSERT_EQ(a.calls, 1);
	fake.frindex = 800;
	hcd->high_prio_queue.completing_ep = &ep;
	urb *ub = iso(&b, 8, 0);
	EXPECT_EQ(ehci_enqueue(hcd, ub, GFP_KERNEL), 0);
	hcd->high_prio_queue.completing_ep = nullptr;
	EXPECT_EQ(b.calls, 1);
	EXPECT_EQ(b.status, 0);
	EXPECT_EQ(ub->error_count, 8);
	EXPECT_EQ(ehci->isoc_count, 0u);
}

// An interrupt queue head shares the frames: the iTD goes in front of it,
// and the queue head's own unlink patches the link behind the iTD.
TEST_F(EhciIso, QueueHeadsFollowIsochronousDescriptors)
{
	int rc;
	ehci_qh *q = intr_qh(&more[0], 0x83, 8, 1, 1, &rc);
	ASSERT_EQ(rc, 0);
	link(q);
	fake.frindex = 6;
	Done d;
	ASSERT_EQ(ehci_enqueue(hcd, iso(&d), GFP_KERNEL), 0);
	ehci_itd *itd = itd_at(1);
	ASSERT_NE(itd, nullptr);
	EXPECT_EQ(itd->shadow_next, q);
	EXPECT_EQ(le32_to_cpu(itd->hw.next), q->dma | QH_LINK_TYPE_QH);
	unlink(q);
	EXPECT_EQ(itd_at(1), itd) << "the iTD stays at the frame's head";
	EXPECT_EQ(itd->hw.next, cpu_to_le32(EHCI_LIST_END));
	EXPECT_EQ(itd->shadow_next, nullptr);
	EXPECT_EQ(ehci->frame_list[0], cpu_to_le32(EHCI_LIST_END));
	finish_itd(itd);
	fake.frindex = 16;
	scan();
	EXPECT_EQ(d.calls, 1);
	events();
	events();
}

// Full-speed OUT streams: the start splits a packet needs (one per 188
// bytes) and its transaction position, in the siTD's second page word;
// the endpoint word names the translator's hub and port. Disabling the
// idle endpoint gives every booking back.
TEST_F(EhciIso, FullSpeedOutStartSplits)
{
	behind_fs_hub();
	struct Row {
		u16 maxp;
		u32 start_mask, page1_low;
	};
	const Row rows[] = {
	    {188, 0x01, 1}, {189, 0x03, 0x8 | 2}, {376, 0x03, 0x8 | 2}, {564, 0x07, 0x8 | 3}};
	unsigned frame = 1;
	for (const Row &row : rows) {
		SCOPED_TRACE(row.maxp);
		endpoint(0x02, USB_EP_ISOC, row.maxp);
		ep.desc.bInterval = 1;
		fake.frindex = 8 * frame - 2;
		Done d;
		urb *u = fs_iso(&d, 1, row.maxp);
		ASSERT_EQ(ehci_enqueue(hcd, u, GFP_KERNEL), 0);
		EXPECT_EQ(u->start_frame, s32(frame));
		ehci_iso_stream *st = stream();
		ASSERT_NE(st, nullptr);
		ehci_sitd *sitd = sitd_at(frame);
		ASSERT_NE(sitd, nullptr);
		EXPECT_EQ(le32_to_cpu(sitd->hw.endpoint), 1u << 24 | 5u << 16 | 2u << 8 | 2u);
		u32 splits = le32_to_cpu(sitd->hw.splits);
		EXPECT_EQ(splits, row.start_mask << st->ps.phase_uf) << "no complete splits";
		EXPECT_LT(st->ps.phase_uf, 6u);
		EXPECT_EQ(le32_to_cpu(sitd->hw.bufp[1]) & 0x1f, row.page1_low);
		EXPECT_EQ(le32_to_cpu(sitd->hw.results),
			  SITD_ACTIVE | SITD_IOC | u32(row.maxp) << 16);
		EXPECT_EQ(le32_to_cpu(sitd->hw.back), EHCI_LIST_END);
		EXPECT_GT(booked(), 0u);
		sitd->hw.results = cpu_to_le32(SITD_IOC);
		fake.frindex = 8 * (frame + 2);
		scan();
		EXPECT_EQ(d.calls, 1);
		EXPECT_EQ(d.actual, row.maxp);
		ehci_disable_endpoint(hcd, &ep);
		EXPECT_EQ(ep.hc_private, nullptr);
		EXPECT_EQ(booked(), 0u);
		ehci_tt *t = ehci_find_tt(ehci, &udev);
		ASSERT_FALSE(is_error_or_null(t));
		for (u16 b : t->bandwidth)
			EXPECT_EQ(b, 0u);
		EXPECT_TRUE(list_empty(&t->ps_list));
		frame += 3;
	}
}

// A full-speed IN stream: one start split and complete splits two
// microframes on, a siTD at the head of each frame ahead of an interrupt
// queue head; completion reports the bytes received, the failed packet
// and the one still active after its frame, and the siTDs go through the
// cache. A changed interval is refused.
TEST_F(EhciIso, FullSpeedInStream)
{
	behind_fs_hub();
	int rc;
	ehci_qh *q = intr_qh(&more[0], 0x83, 8, 1, 8, &rc);
	ASSERT_EQ(rc, 0);
	link(q);
	endpoint(0x81, USB_EP_ISOC, 192);
	ep.desc.bInterval = 1;
	fake.frindex = 6;
	s32 before = hcd->bus.bandwidth_allocated;
	Done d;
	urb *u = fs_iso(&d, 4, 192);
	ASSERT_EQ(ehci_enqueue(hcd, u, GFP_KERNEL), 0);
	EXPECT_EQ(u->start_frame, 1);
	ehci_iso_stream *st = stream();
	unsigned uf = st->ps.phase_uf;
	EXPECT_EQ(st->splits, (1u | 0x3c00u) << uf) << "two start splits' worth of completes";
	EXPECT_EQ(st->ps.usecs, ehci_hs_iso_us(1));
	EXPECT_EQ(st->ps.c_usecs, ehci_hs_iso_us(192));
	EXPECT_EQ(hcd->bus.bandwidth_allocated, before + s32(st->bandwidth));
	Done e;
	EXPECT_EQ(ehci_enqueue(hcd, fs_iso(&e, 1, 192, 2), GFP_KERNEL), -EINVAL);
	ehci_sitd *s[4];
	for (unsigned f = 0; f < 4; f++) {
		s[f] = sitd_at(1 + f);
		ASSERT_NE(s[f], nullptr) << f;
		EXPECT_EQ(le32_to_cpu(s[f]->hw.endpoint) & 0x80000000u, 0x80000000u);
		EXPECT_EQ(bool(le32_to_cpu(s[f]->hw.results) & SITD_IOC), f == 3);
		EXPECT_EQ(le32_to_cpu(s[f]->hw.bufp[0]), 0x10100000u + 192 * f);
	}
	/* The queue head keeps behind the siTD of its frame; unlinking patches the siTD. */
	unsigned qframe = q->ps.phase;
	for (unsigned f = 0; f < 4; f++)
		EXPECT_EQ(s[f]->shadow_next, f + 1 == qframe ? q : nullptr) << f;
	unlink(q);
	for (unsigned f = 0; f < 4; f++)
		EXPECT_EQ(s[f]->hw.next, cpu_to_le32(EHCI_LIST_END)) << f;

	s[0]->hw.results = cpu_to_le32(2u << 16); /* 190 bytes */
	s[1]->hw.results = cpu_to_le32(0x08u);    /* transaction error */
	fake.frindex = 8 * 4;                     /* frames 3 and 4 may still be in progress */
	scan();
	EXPECT_EQ(d.calls, 0);
	EXPECT_EQ(sitd_at(2), nullptr) << "a finished one goes";
	EXPECT_NE(sitd_at(3), nullptr) << "the frame before the current one is left";
	s[3]->hw.results = cpu_to_le32(SITD_IOC); /* all 192; frame 3's never ran */
	fake.frindex = 8 * 6;
	scan();
	ASSERT_EQ(d.calls, 1);
	EXPECT_EQ(d.status, 0);
	EXPECT_EQ(d.actual, 190u + 192u);
	EXPECT_EQ(u->error_count, 2) << "one failed, one too late";
	EXPECT_EQ(u->packets[0].actual_length, 190u);
	EXPECT_EQ(u->packets[1].status, -EPROTO);
	EXPECT_EQ(u->packets[2].status, -EINPROGRESS);
	for (unsigned f = 1; f <= 4; f++)
		EXPECT_EQ(sitd_at(f), nullptr);
	EXPECT_EQ(ehci->isoc_count, 0u);
	EXPECT_EQ(hcd->bus.bandwidth_allocated, 0);
	EXPECT_FALSE(list_empty(&ehci->cached_sitds));
	events();
	EXPECT_TRUE(list_empty(&ehci->cached_sitds));
}

} // namespace
