/*
 * The high-speed host controller's core: register access in either byte
 * order, register polls, halt and reset, and the one timer that serves
 * the driver's twelve timed events.
 */
#include "ehci.h"
#include "ehci_hlwd.h"

#include <asm/io.h>
#include <asm/ppc_time.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/mm.h>
#include <norva/interrupt.h>
#include <norva/jiffies.h>
#include <norva/timekeeping.h>
#include <norva/device.h>
#include <norva/kstrtox.h>
#include <norva/printk.h>
#include <norva/rwsem.h>
#include <norva/scanf.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/dma-mapping.h>
#include <norva/usb_hub.h>
#include <norva/timer.h>

// Brings an EHCI controller from reset to running and back, and turns its interrupts and timer
// expiries into scans of the schedules. ehci_setup must come first, since it finds the registers,
// fills the event slots and allocates the lists the controller reads; ehci_start then hands over
// their addresses and sets the run bit. ehci_interrupt and ehci_event_timer are the two entries
// while it runs, and both work under ehci->lock. They share the cached command word, rh_state and
// enabled_events with the enable machine. Stopping clears the events first, then halts the
// controller, cancels the timer and frees the memory last.
extern "C" const u64 ehci_event_delay_ns[ehci_event_count] = {
    1000000, 1000000, 1000000,  1125000,  2000000,  2000000,
    5000000, 6000000, 10000000, 10000000, 15000000, 100000000,
};

extern "C" u32 ehci_read_reg(ehci_record *ehci, const void *reg)
{
	auto *r = static_cast<const volatile u32 *>(reg);
	/* The fenced accessors order the access and synchronise after loads. */
	if (ehci->quirks & EHCI_QUIRK_BIG_ENDIAN_REGS)
		return in_be32(r);
	return in_le32(r);
}

extern "C" void ehci_write_reg(ehci_record *ehci, u32 value, void *reg)
{
	auto *r = static_cast<volatile u32 *>(reg);
	if (ehci->quirks & EHCI_QUIRK_BIG_ENDIAN_REGS)
		out_be32(r, value);
	else
		out_le32(r, value);
}

// A count of n gives at most n reads with n - 1 delays of 1 us between them, so 2000 waits about 2
// ms. A count of 0 still reads once.
extern "C" int ehci_poll_register(ehci_record *ehci, void *reg, u32 mask, u32 expected,
				  unsigned count)
{
	for (;;) {
		u32 v = ehci_read_reg(ehci, reg);
		// Tested before the mask: all ones is what a vanished controller reads as, and it would
		// otherwise pass a wait for a set bit such as EHCI_STS_HALT.
		if (v == 0xffffffff)
			return -ENODEV;
		if ((v & mask) == expected)
			return 0;
		if (count-- <= 1)
			return -ETIMEDOUT;
		udelay(1);
	}
}

// Call it without ehci->lock: it takes the lock itself, and synchronize_irq waits for a handler
// that needs the same lock. An irq of 0 skips that wait.
extern "C" int ehci_halt_controller(ehci_record *ehci, unsigned irq)
{
	{
		unsigned long flags;
		spin_lock_irqsave(&ehci->lock, flags);
		ehci_write_reg(ehci, 0, ehci_op(ehci, EHCI_USBINTR));
		// The cached word loses the run bit too, or the next write of ehci->command by the enable
		// machine would start the controller again.
		ehci->command &= ~EHCI_CMD_RUN;
		u32 cmd = ehci_read_reg(ehci, ehci_op(ehci, EHCI_USBCMD));
		// Built on the register's present value, so the schedule-enable bits stay as they are.
		// IAAD is cleared so that this write doesn't ring the doorbell again.
		cmd &= ~(EHCI_CMD_RUN | EHCI_CMD_IAAD);
		ehci_write_reg(ehci, cmd, ehci_op(ehci, EHCI_USBCMD));
		spin_unlock_irqrestore(&ehci->lock, flags);
	}
	if (irq)
		synchronize_irq(irq);
	/* 16 microframes. */
	return ehci_poll_register(ehci, ehci_op(ehci, EHCI_USBSTS), EHCI_STS_HALT, EHCI_STS_HALT,
				  16 * 125);
}

// The controller must already be halted, as EHCI leaves a reset while running undefined. The reset
// bit clears itself when done, and the poll waits about 250 ms for that.
extern "C" int ehci_reset(ehci_record *ehci)
{
	u32 cmd = ehci_read_reg(ehci, ehci_op(ehci, EHCI_USBCMD));
	ehci_write_reg(ehci, cmd | EHCI_CMD_RESET, ehci_op(ehci, EHCI_USBCMD));
	ehci->rh_state = ehci_rh_state::halted;
	ehci->next_statechange = jiffies;
	return ehci_poll_register(ehci, ehci_op(ehci, EHCI_USBCMD), EHCI_CMD_RESET, 0, 250000);
}

// Events are numbered by rising delay, and the timer is moved only for a number below next_event.
// With the watchdog (11) pending at 100 ms, arming ehci_ev_poll_async (0) pulls the timer in to 1
// ms; ehci_run_events then puts the watchdog back at its old deadline. A higher number just sets
// its bit and waits for the earlier expiry.
extern "C" void ehci_arm_event(ehci_record *ehci, unsigned event, bool reschedule)
{
	if (reschedule)
		ehci->event_deadline[event] = u64(ktime_get()) + ehci_event_delay_ns[event];
	ehci->enabled_events |= 1u << event;
	if (event < ehci->next_event) {
		ehci->next_event = event;
		/* 1 ms of slack: the delays are lower bounds. */
		hrtimer_start_range_ns(&ehci->event_timer, ktime_t(ehci->event_deadline[event]),
				       1000000, HRTIMER_MODE_ABS);
	}
}

extern "C" void ehci_run_events(ehci_record *ehci, u64 now)
{
	u32 events = ehci->enabled_events;
	// Cleared before the handlers run, because a handler may arm its own event again, as
	// poll_schedule does. Clearing afterwards would lose that request.
	ehci->enabled_events = 0;
	// 99 is above all event numbers, so the first event armed in this pass programs the timer.
	ehci->next_event = EHCI_NO_EVENT;
	for (unsigned e = 0; e < ehci_event_count; e++) {
		if (!(events & (1u << e)))
			continue;
		if (now >= ehci->event_deadline[e]) {
			if (ehci->event_handler[e])
				ehci->event_handler[e](ehci);
		} else {
			/* Not due yet: keep its old deadline. */
			ehci_arm_event(ehci, e, false);
		}
	}
}

extern "C" int ehci_event_timer(hrtimer *timer)
{
	ehci_record *ehci = record_of(timer, ehci_record, event_timer);
	unsigned long flags;
	spin_lock_irqsave(&ehci->lock, flags);
	ehci_run_events(ehci, u64(ktime_get()));
	spin_unlock_irqrestore(&ehci->lock, flags);
	// The callback doesn't restart itself: ehci_arm_event has already started the timer if
	// something is still pending.
	return HRTIMER_NORESTART;
}

/*
 * The schedule-enable machine. A schedule's enable bit is changed only
 * once the controller's status bit agrees with the last command; a
 * disagreement is re-checked every millisecond, twice, then given up on.
 */
namespace
{
// One schedule's bits and events. The status bit must be the enable bit shifted left by 10, which
// poll_schedule relies on: 0x20 << 10 is 0x8000 and 0x10 << 10 is 0x4000.
struct schedule_switch {
	u32 enable, status;
	unsigned poll_event, off_event;
};
constexpr schedule_switch async_switch = {EHCI_CMD_ASE, EHCI_STS_ASS, ehci_ev_poll_async,
					  ehci_ev_disable_async};
constexpr schedule_switch periodic_switch = {EHCI_CMD_PSE, EHCI_STS_PSS, ehci_ev_poll_periodic,
					     ehci_ev_disable_periodic};

// Compares what was commanded with what the controller reports, then moves towards what count asks
// for. Switching on happens at once; switching off waits for off_event (15 ms asynchronous, 10 ms
// periodic), so a short gap between transfers doesn't toggle the schedule.
void poll_schedule(ehci_record *ehci, const schedule_switch &sw, u32 *poll_count, u32 count)
{
	if (ehci->rh_state != ehci_rh_state::running)
		return;
	u32 want = (ehci->command & sw.enable) << 10;
	u32 actual = ehci_read_reg(ehci, ehci_op(ehci, EHCI_USBSTS)) & sw.status;
	if (want != actual) {
		// The first two mismatches re-arm the poll. The third falls through, resets the counter
		// and goes by the commanded state.
		if ((*poll_count)++ < 2) {
			ehci_arm_event(ehci, sw.poll_event, true);
			return;
		}
	}
	*poll_count = 0;
	if (!want && count) {
		ehci->command |= sw.enable;
		ehci_write_reg(ehci, ehci->command, ehci_op(ehci, EHCI_USBCMD));
		(void)ehci_read_reg(ehci, ehci_op(ehci, EHCI_USBCMD));
	} else if (want && !count) {
		ehci_arm_event(ehci, sw.off_event, true);
	}
}

// Doesn't look at the queue counts. It relies on ehci_async_on and ehci_periodic_on clearing the
// pending off event when work arrives.
void switch_off(ehci_record *ehci, u32 enable)
{
	ehci->command &= ~enable;
	ehci_write_reg(ehci, ehci->command, ehci_op(ehci, EHCI_USBCMD));
	(void)ehci_read_reg(ehci, ehci_op(ehci, EHCI_USBCMD));
}
} // namespace

extern "C" void ehci_poll_async(ehci_record *ehci)
{
	poll_schedule(ehci, async_switch, &ehci->async_poll_count, ehci->async_count);
}

extern "C" void ehci_poll_periodic(ehci_record *ehci)
{
	poll_schedule(ehci, periodic_switch, &ehci->periodic_poll_count, ehci->periodic_count);
}

extern "C" void ehci_disable_async(ehci_record *ehci)
{
	switch_off(ehci, EHCI_CMD_ASE);
}

extern "C" void ehci_disable_periodic(ehci_record *ehci)
{
	switch_off(ehci, EHCI_CMD_PSE);
}

extern "C" void ehci_arm_io_watchdog(ehci_record *ehci)
{
	// A pending watchdog keeps its deadline. Pushing it back on each new request would keep it
	// from firing under steady traffic.
	if (ehci->rh_state != ehci_rh_state::running ||
	    (ehci->enabled_events & (1u << ehci_ev_io_watchdog)))
		return;
	if (ehci->isoc_count ||
	    ((ehci->quirks & EHCI_QUIRK_NEED_IO_WATCHDOG) && ehci->async_count + ehci->intr_count))
		ehci_arm_event(ehci, ehci_ev_io_watchdog, true);
}

// The count acts as a reference count, and just the step from 0 to 1 touches the hardware.
extern "C" void ehci_async_on(ehci_record *ehci)
{
	if (ehci->async_count++)
		return;
	// Cancels the event by its bit alone. The timer may still expire, and ehci_run_events then
	// finds nothing to do for it.
	ehci->enabled_events &= ~(1u << ehci_ev_disable_async);
	ehci_poll_async(ehci);
	ehci_arm_io_watchdog(ehci);
}

// Pairs with one earlier ehci_async_on. The count is unsigned, so an unpaired call would wrap
// instead of reaching 0.
extern "C" void ehci_async_off_later(ehci_record *ehci)
{
	if (--ehci->async_count == 0)
		ehci_poll_async(ehci);
}

extern "C" void ehci_periodic_on(ehci_record *ehci)
{
	if (!ehci->periodic_count++) {
		ehci->enabled_events &= ~(1u << ehci_ev_disable_periodic);
		ehci_poll_periodic(ehci);
	}
	ehci_arm_io_watchdog(ehci);
}

extern "C" void ehci_periodic_off_later(ehci_record *ehci)
{
	if (--ehci->periodic_count == 0)
		ehci_poll_periodic(ehci);
}

// Fills four of the twelve slots; ehci_setup fills the other eight.
extern "C" void ehci_install_core_events(ehci_record *ehci)
{
	ehci->event_handler[ehci_ev_poll_async] = ehci_poll_async;
	ehci->event_handler[ehci_ev_poll_periodic] = ehci_poll_periodic;
	ehci->event_handler[ehci_ev_disable_async] = ehci_disable_async;
	ehci->event_handler[ehci_ev_disable_periodic] = ehci_disable_periodic;
}

/*
 * Set-up, start, stop and the interrupt.
 */

/* "ehci_hcd.park": asynchronous park count; "ehci_hcd.log2_irq_thresh". */
unsigned ehci_park;
// Power of two for the interrupt threshold in microframes, 0 to 6: a value of 3 allows one
// interrupt per 8 microframes, or 1 ms. ehci_setup puts values outside the range back to 0.
int ehci_log2_irq_thresh;

namespace
{

// Entered with the lock held, first from ehci_interrupt and then as the poll_dead event. While the
// controller still runs it re-arms itself up to five times, about 5 ms in all, and then finishes
// as if it had halted.
void death_handler(ehci_record *ehci)
{
	if (!(ehci_read_reg(ehci, ehci_op(ehci, EHCI_USBSTS)) & EHCI_STS_HALT)) {
		if (ehci->death_poll_count++ < 5) {
			ehci_arm_event(ehci, ehci_ev_poll_dead, true);
			return;
		}
		dev_warn(ehci_to_hcd(ehci)->bus.controller,
			 "Waited too long for the controller to stop, giving up\n");
	}
	ehci->rh_state = ehci_rh_state::halted;
	ehci_write_reg(ehci, 0, ehci_op(ehci, EHCI_CONFIGFLAG));
	ehci_write_reg(ehci, 0, ehci_op(ehci, EHCI_USBINTR));
	// With the controller halted no more interrupts will come, so queued work is collected here
	// and a waiting unlink cycle is ended by hand.
	ehci_scan_all(ehci);
	ehci_end_iaa_cycle(ehci);
}

device *ehci_dev(ehci_record *ehci)
{
	return ehci_to_hcd(ehci)->bus.controller;
}
} // namespace

extern "C" void ehci_scan_all(ehci_record *ehci)
{
	// A call that arrives during a scan only leaves a request, and the running loop goes round
	// again, so scans don't nest.
	if (ehci->state_flags & EHCI_FLAG_SCANNING) {
		ehci->state_flags |= EHCI_FLAG_RESCAN;
		return;
	}
	ehci->state_flags |= EHCI_FLAG_SCANNING;
	do {
		// Cleared before the scans: a request made while they run then survives to the loop's
		// test.
		ehci->state_flags &= u8(~EHCI_FLAG_RESCAN);
		if (ehci->async_count)
			ehci_scan_async(ehci);
		if (ehci->intr_count)
			ehci_scan_intr(ehci);
		if (ehci->isoc_count)
			ehci_scan_isoc(ehci);
	} while (ehci->state_flags & EHCI_FLAG_RESCAN);
	ehci->state_flags &= u8(~EHCI_FLAG_SCANNING);
	ehci_arm_io_watchdog(ehci);
}

// Copes with a half-built record, since mem_init calls it on failure, and nulls what it frees so
// that a second call does nothing. The controller must no longer be reading these lists.
extern "C" void ehci_mem_free(ehci_record *ehci)
{
	if (ehci->async_head) {
		// The queue head and the cached descriptors go back before the pools they came from are
		// destroyed.
		ehci_qh_destroy(ehci, ehci->async_head);
		ehci->async_head = nullptr;
	}
	// A null next means the list heads were not initialised yet, so there is nothing to walk.
	if (ehci->itd_pool && ehci->cached_itds.next) {
		ehci->rh_state = ehci_rh_state::halted;
		ehci_free_cached_tds(ehci);
	}
	dma_pool *pools[] = {ehci->qtd_pool, ehci->qh_pool, ehci->itd_pool, ehci->sitd_pool};
	for (dma_pool *p : pools)
		if (p)
			dma_pool_destroy(p);
	ehci->qtd_pool = ehci->qh_pool = ehci->itd_pool = ehci->sitd_pool = nullptr;
	if (ehci->frame_list)
		dma_free_attrs(ehci_dev(ehci), ehci->periodic_size * 4, ehci->frame_list,
			       ehci->frame_list_dma, 0);
	ehci->frame_list = nullptr;
	kfree(ehci->shadow);
	ehci->shadow = nullptr;
}

namespace
{
// Needs periodic_size and the list heads set beforehand. Pool blocks are 32-byte aligned and stay
// within a 4096-byte page, as the controller requires; a queue head's pool holds just its hardware
// words, with the driver's part kept apart.
int mem_init(ehci_record *ehci)
{
	device *dev = ehci_dev(ehci);
	ehci->qtd_pool = dma_pool_create("ehci_qtd", dev, sizeof(ehci_qtd), 32, 4096);
	ehci->qh_pool = dma_pool_create("ehci_qh", dev, sizeof(ehci_qh_hw), 32, 4096);
	/* An iTD's or siTD's hardware words and the driver's part, as for qTDs. */
	ehci->itd_pool = dma_pool_create("ehci_itd", dev, sizeof(ehci_itd), 32, 4096);
	ehci->sitd_pool = dma_pool_create("ehci_sitd", dev, sizeof(ehci_sitd), 32, 4096);
	if (!ehci->qtd_pool || !ehci->qh_pool || !ehci->itd_pool || !ehci->sitd_pool)
		goto fail;
	ehci->async_head = ehci_new_qh(ehci, GFP_KERNEL);
	if (!ehci->async_head)
		goto fail;
	{
		dma_addr_t dma;
		ehci->frame_list = static_cast<le32 *>(
		    dma_alloc_attrs(dev, ehci->periodic_size * 4, &dma, GFP_KERNEL, 0));
		if (!ehci->frame_list)
			goto fail;
		ehci->frame_list_dma = u32(dma);
	}
	// An entry left at 0 would be taken as a valid link to address 0, so all of them start with
	// the terminate bit.
	for (u32 i = 0; i < ehci->periodic_size; i++)
		ehci->frame_list[i] = cpu_to_le32(EHCI_LIST_END);
	ehci->shadow =
	    static_cast<void **>(kzalloc(ehci->periodic_size * sizeof(void *), GFP_KERNEL));
	if (!ehci->shadow)
		goto fail;
	return 0;
fail:
	ehci_mem_free(ehci);
	return -ENOMEM;
}
} // namespace

// The caller must have set ehci->caps and, where it applies, the big-endian quirk, because the
// first register read depends on both.
extern "C" int ehci_setup(usb_hcd *hcd)
{
	ehci_record *ehci = hcd_to_ehci(hcd);
	// The low byte is the distance to the operational registers and the high half the version:
	// 0x01000010 puts regs at caps + 0x10 and is later printed as EHCI 1.00.
	ehci->regs = ehci->caps + (ehci_read_reg(ehci, ehci->caps + EHCI_CAP_WORD) & 0xff);
	ehci->hcs_params = ehci_read_reg(ehci, ehci->caps + EHCI_HCSPARAMS);
	// Printed as 2.0. Being non-zero, it also tells ehci_shutdown_controller that set-up has
	// begun.
	ehci->sbrn = 0x20;
	ehci->quirks |= EHCI_QUIRK_NEED_IO_WATCHDOG;
	hrtimer_setup(&ehci->event_timer, ehci_event_timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	ehci->next_event = EHCI_NO_EVENT;
	ehci_install_core_events(ehci);
	ehci->event_handler[ehci_ev_poll_dead] = death_handler;
	ehci->event_handler[ehci_ev_active_unlink] = ehci_finish_async_unlink;
	ehci->event_handler[ehci_ev_unlink_intr] = ehci_finish_intr_unlinks;
	ehci->event_handler[ehci_ev_start_unlink_intr] = ehci_start_intr_unlinks;
	ehci->event_handler[ehci_ev_free_itds] = ehci_free_cached_tds;
	ehci->event_handler[ehci_ev_async_unlinks] = ehci_async_unlink_empty;
	ehci->event_handler[ehci_ev_iaa_watchdog] = ehci_iaa_watchdog;
	ehci->event_handler[ehci_ev_io_watchdog] = ehci_scan_all;
	u32 hcc = ehci_read_reg(ehci, ehci->caps + EHCI_HCCPARAMS);
	ehci->hcc_params = hcc;

	// In microseconds out of a microframe's 125, which makes 80%.
	ehci->uframe_periodic_max = 100;
	// The 512-entry size must match bit 2 of the command word set below, or the controller would
	// run past the list's end.
	ehci->periodic_size = (hcc & 0x2) ? 512 : 1024;
	INIT_LIST_HEAD(&ehci->async_unlink);
	INIT_LIST_HEAD(&ehci->async_idle);
	INIT_LIST_HEAD(&ehci->intr_unlink_wait);
	INIT_LIST_HEAD(&ehci->intr_unlink);
	INIT_LIST_HEAD(&ehci->intr_qh_list);
	INIT_LIST_HEAD(&ehci->cached_itds);
	INIT_LIST_HEAD(&ehci->cached_sitds);
	INIT_LIST_HEAD(&ehci->tt_list);
	TRY(mem_init(ehci));

	// How many microframes ahead the controller may have cached. Bit 7 gives 0; otherwise bits 4-6
	// plus 2, so 0x30 gives 3 + 2 = 5.
	ehci->isoc_threshold = (hcc & 0x80) ? 0 : ((hcc >> 4) & 7) + 2;

	ehci_qh *head = ehci->async_head;
	head->next = nullptr;
	// The head links to itself, so the ring is valid while empty. Its halted token keeps the
	// controller from running transfers on it.
	head->hw->link = cpu_to_le32(head->dma | QH_LINK_TYPE_QH);
	head->hw->characteristics = cpu_to_le32(QH_HEAD);
	head->hw->token = cpu_to_le32(QTD_STS_HALT);
	head->hw->next = cpu_to_le32(EHCI_LIST_END);
	head->hw->alt_next = cpu_to_le32(head->dummy->dma);
	head->state = QH_STATE_LINKED;

	if (ehci_log2_irq_thresh < 0 || ehci_log2_irq_thresh > 6)
		ehci_log2_irq_thresh = 0;
	u32 cmd = 1u << (16 + ehci_log2_irq_thresh);
	if (hcc & (1u << 18)) {
		cmd |= EHCI_CMD_PPCEE;
		ehci->features |= EHCI_FEATURE_PER_PORT_CHANGE;
	}
	if ((hcc & 0x4) && ehci_park) {
		if (ehci_park > 3)
			ehci_park = 3;
		cmd |= EHCI_CMD_PARK | ehci_park << 8;
	}
	if (hcc & 0x2)
		cmd |= 1u << 2;
	ehci->command = cmd;

	hcd->bus.sg_limit = ~0u;
	ehci->last_seen_current = ~0u;

	int err = ehci_halt_controller(ehci, hcd->irq);
	if (err) {
		ehci_mem_free(ehci);
		return err;
	}
	(void)ehci_reset(ehci);
	return 0;
}

// Local interrupts stay off from load to store, so a handler on this CPU can't change the word in
// between and have its bits overwritten.
extern "C" void hlwd_usb_chip_word_set(volatile u32 *word, u32 bits)
{
	unsigned long flags = arch_local_irq_save();
	__sync_synchronize();
	u32 v = *word;
	__sync_synchronize();
	*word = v | bits;
	arch_local_irq_restore(flags);
}

extern "C" void ehci_quiesce_schedules(ehci_record *ehci)
{
	if (ehci->rh_state != ehci_rh_state::running)
		return;
	u32 mask = EHCI_STS_ASS | EHCI_STS_PSS;
	// EHCI allows an enable bit to change only when the status agrees with it, so this first waits
	// for earlier commands to take effect, then clears both bits and waits for both schedules to
	// stop.
	u32 want = (ehci->command & (EHCI_CMD_ASE | EHCI_CMD_PSE)) << 10;
	(void)ehci_poll_register(ehci, ehci_op(ehci, EHCI_USBSTS), mask, want, 16 * 125);
	unsigned long flags;
	spin_lock_irqsave(&ehci->lock, flags);
	ehci->command &= ~(EHCI_CMD_ASE | EHCI_CMD_PSE);
	ehci_write_reg(ehci, ehci->command, ehci_op(ehci, EHCI_USBCMD));
	spin_unlock_irqrestore(&ehci->lock, flags);
	(void)ehci_poll_register(ehci, ehci_op(ehci, EHCI_USBSTS), mask, 0, 16 * 125);
}

// Must be called without the lock, which ehci_halt_controller takes.
extern "C" void ehci_silence(ehci_record *ehci)
{
	(void)ehci_halt_controller(ehci, ehci_to_hcd(ehci)->irq);
	ehci->rh_state = ehci_rh_state::halted;
	for (unsigned i = ehci_port_count(ehci); i-- > 0;) {
		ehci_set_port_power(ehci, i, false);
		// Change bits are cleared by writing ones to them.
		ehci_write_reg(ehci, PORT_CHANGES, ehci_portsc(ehci, i));
	}
	// With the flag at 0 the ports are routed back to the companion controllers.
	ehci_write_reg(ehci, 0, ehci_op(ehci, EHCI_CONFIGFLAG));
	(void)ehci_read_reg(ehci, ehci_op(ehci, EHCI_CONFIGFLAG));
}

namespace
{
ehci_record *dev_to_ehci(device *dev)
{
	return hcd_to_ehci(static_cast<usb_hcd *>(dev_get_drvdata(dev)));
}

ssize_t companion_show(device *dev, device_attr_file *, char *buf)
{
	ehci_record *ehci = dev_to_ehci(dev);
	int n = 0;
	for (unsigned i = 0; i < ehci_port_count(ehci); i++)
		if (ehci->companion_ports & (1u << i))
			n += snprintf(buf + n, PAGE_SIZE - size_t(n), "%d\n", i + 1);
	return n;
}

// Ports count from 1 and the sign picks the direction: "2" gives port 2 to the companion and sets
// bit 1, "-2" takes it back. Zero or a number past the last port is -ENOENT.
ssize_t companion_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	ehci_record *ehci = dev_to_ehci(dev);
	int n;
	if (KLIBC(sscanf)(buf, "%d", &n) != 1)
		return -EINVAL;
	bool give = n > 0;
	unsigned port = unsigned(give ? n : -n);
	if (port == 0 || port > ehci_port_count(ehci))
		return -ENOENT;
	unsigned index = port - 1;
	if (give)
		ehci->companion_ports |= 1u << index;
	else
		ehci->companion_ports &= ~(1u << index);
	ehci_set_port_owner(ehci, index, give);
	return ssize_t(count);
}

ssize_t uframe_max_show(device *dev, device_attr_file *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%d\n", dev_to_ehci(dev)->uframe_periodic_max);
}

// Accepts 100 to 124 us per microframe; 110 is reported as 110 * 100 / 125 = 88%.
ssize_t uframe_max_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	ehci_record *ehci = dev_to_ehci(dev);
	unsigned v;
	if (kstrtouint(buf, 0, &v))
		return -EINVAL;
	if (v < 100 || v >= 125) {
		dev_info(dev, "rejecting invalid request for uframe_periodic_max=%u\n", v);
		return -EINVAL;
	}
	unsigned long flags;
	spin_lock_irqsave(&ehci->lock, flags);
	// A lower limit must still cover the fullest of the 64 microframes. The lock is held from this
	// check to the store, so no booking made under it can slip in between.
	if (v < ehci->uframe_periodic_max) {
		unsigned booked = 0;
		for (u8 b : ehci->bandwidth)
			booked = b > booked ? b : booked;
		if (booked > v) {
			spin_unlock_irqrestore(&ehci->lock, flags);
			dev_info(
			    dev,
			    "cannot decrease uframe_periodic_max because periodic bandwidth is "
			    "already allocated (%u > %u)\n",
			    booked, v);
			return -EINVAL;
		}
	}
	dev_info(dev, "setting max periodic bandwidth to %u%% (== %u usec/uframe)\n", v * 100 / 125,
		 v);
	if (v != 100)
		dev_info(dev, "max periodic bandwidth set is non-standard\n");
	ehci->uframe_periodic_max = v;
	spin_unlock_irqrestore(&ehci->lock, flags);
	return ssize_t(count);
}

const device_attr_file companion_attr = {{"companion", 0644}, companion_show, companion_store};
const device_attr_file uframe_max_attr = {
    {"uframe_periodic_max", 0644}, uframe_max_show, uframe_max_store};
} // namespace

extern "C" int ehci_start(usb_hcd *hcd)
{
	ehci_record *ehci = hcd_to_ehci(hcd);
	device *dev = hcd->bus.controller;
	hcd->bit_flags |= HCD_NEW_STYLE_POLLING;
	// Both list addresses must be in place before the run bit is set.
	ehci_write_reg(ehci, ehci->frame_list_dma, ehci_op(ehci, EHCI_PERIODICLISTBASE));
	ehci_write_reg(ehci, ehci->async_head->dma, ehci_op(ehci, EHCI_ASYNCLISTADDR));
	if (ehci->hcc_params & 0x1)
		ehci_write_reg(ehci, 0, ehci_op(ehci, EHCI_CTRLDSSEGMENT));
	// Both schedules start disabled; poll_schedule enables each when its first entry is queued.
	ehci->command &=
	    ~(EHCI_CMD_LRESET | EHCI_CMD_IAAD | EHCI_CMD_PSE | EHCI_CMD_ASE | EHCI_CMD_RESET);
	ehci->command |= EHCI_CMD_RUN;
	ehci_write_reg(ehci, ehci->command, ehci_op(ehci, EHCI_USBCMD));

	// Holds off port resets that take the read side while CONFIGFLAG moves the ports to this
	// controller.
	down_write(&usb_port_reset_rwsem);
	ehci->rh_state = ehci_rh_state::running;
	ehci_write_reg(ehci, 1, ehci_op(ehci, EHCI_CONFIGFLAG));
	(void)ehci_read_reg(ehci, ehci_op(ehci, EHCI_USBCMD));
	msleep(5);
	int err = ehci_poll_register(ehci, ehci_op(ehci, EHCI_USBSTS), EHCI_STS_HALT, 0, 100000);
	up_write(&usb_port_reset_rwsem);
	if (err) {
		dev_err(dev, "USB %x.%x, controller refused to start: %d\n", ehci->sbrn >> 4,
			ehci->sbrn & 0xf, err);
		return err;
	}
	ehci->last_periodic_enable = u64(ktime_get_real_seconds());
	u32 version = ehci_read_reg(ehci, ehci->caps + EHCI_CAP_WORD) >> 16;
	dev_info(dev, "USB %x.%x started, EHCI %x.%02x%s\n", ehci->sbrn >> 4, ehci->sbrn & 0xf,
		 version >> 8, version & 0xff, ehci_ignore_oc ? ", overcurrent ignored" : "");
	// Interrupts are enabled last, once the controller is known to run. The mask leaves out
	// frame-list rollover (0x8).
	ehci_write_reg(ehci, EHCI_INTR_MASK, ehci_op(ehci, EHCI_USBINTR));
	// Missing attribute files don't fail the start. attrs_made is set when both exist, so the stop
	// path removes both or neither.
	if (!device_create_file(dev, &companion_attr)) {
		if (device_create_file(dev, &uframe_max_attr))
			device_remove_file(dev, &companion_attr);
		else
			ehci->attrs_made = true;
	}
	return 0;
}

extern "C" void ehci_stop_controller(usb_hcd *hcd)
{
	ehci_record *ehci = hcd_to_ehci(hcd);
	unsigned long flags;
	spin_lock_irqsave(&ehci->lock, flags);
	// Done first so that a late timer expiry finds no events to serve while the controller is
	// taken down.
	ehci->enabled_events = 0;
	spin_unlock_irqrestore(&ehci->lock, flags);
	ehci_quiesce_schedules(ehci);
	ehci_silence(ehci);
	(void)ehci_reset(ehci);
	// Outside the lock, because hrtimer_cancel waits for a running callback and that callback
	// takes the lock.
	hrtimer_cancel(&ehci->event_timer);
	if (ehci->attrs_made) {
		device_remove_file(hcd->bus.controller, &companion_attr);
		device_remove_file(hcd->bus.controller, &uframe_max_attr);
		ehci->attrs_made = false;
	}
	ehci_mem_free(ehci);
	(void)ehci_read_reg(ehci, ehci_op(ehci, EHCI_USBSTS));
}

// Halts the controller but keeps the memory, unlike ehci_stop_controller.
extern "C" void ehci_shutdown_controller(usb_hcd *hcd)
{
	ehci_record *ehci = hcd_to_ehci(hcd);
	if (!ehci->sbrn)
		return;
	unsigned long flags;
	spin_lock_irqsave(&ehci->lock, flags);
	ehci->state_flags |= EHCI_FLAG_SHUTDOWN;
	// Leaving the running state makes poll_schedule and ehci_arm_io_watchdog return early, so
	// neither arms an event again.
	ehci->rh_state = ehci_rh_state::stopping;
	ehci->enabled_events = 0;
	spin_unlock_irqrestore(&ehci->lock, flags);
	ehci_silence(ehci);
	hrtimer_cancel(&ehci->event_timer);
}

extern "C" int ehci_frame_number(usb_hcd *hcd)
{
	ehci_record *ehci = hcd_to_ehci(hcd);
	// FRINDEX counts microframes: with 1024 entries, 8200 / 8 = 1025 gives frame 1.
	return int((ehci_read_reg(ehci, ehci_op(ehci, EHCI_FRINDEX)) / 8) % ehci->periodic_size);
}

extern "C" int ehci_interrupt(usb_hcd *hcd)
{
	ehci_record *ehci = hcd_to_ehci(hcd);
	spin_lock(&ehci->lock);
	u32 status = 0;
	u32 cur_status = ehci_read_reg(ehci, ehci_op(ehci, EHCI_USBSTS));
	bool dead = false, bh = false, poll_rh = false;
	for (;;) {
		if (cur_status == ~0u) {
			dead = true;
			break;
		}
		status |= cur_status;
		u32 masked = cur_status & 0x3f;
		// Nothing pending, or a controller already halted: 0 tells the core that the interrupt
		// wasn't this one's.
		if (!masked || ehci->rh_state == ehci_rh_state::halted) {
			spin_unlock(&ehci->lock);
			return 0;
		}
		// Acknowledged before it is handled, then read again, so an event that arrives in between
		// is gathered in the next round: 0x1 followed by 0x4 leaves status at 0x5.
		ehci_write_reg(ehci, masked, ehci_op(ehci, EHCI_USBSTS));
		cur_status = ehci_read_reg(ehci, ehci_op(ehci, EHCI_USBSTS));
		if (cur_status == ~0u || !(cur_status & EHCI_INTR_MASK))
			break;
	}
	if (!dead) {
		(void)ehci_read_reg(ehci, ehci_op(ehci, EHCI_USBCMD));
		bh = status & (EHCI_STS_INT | EHCI_STS_ERR);
		if (status & EHCI_STS_IAA) {
			ehci->enabled_events &= ~(1u << ehci_ev_iaa_watchdog);
			// The timer stays programmed for the cancelled watchdog. Raising next_event from 8 to
			// 9 lets a new watchdog program it afresh, while later events wait for the pending
			// expiry.
			if (ehci->next_event == ehci_ev_iaa_watchdog)
				ehci->next_event = ehci_ev_disable_periodic;
			ehci_end_iaa_cycle(ehci);
		}
		if (status & EHCI_STS_PCD) {
			poll_rh = true;
			if (ehci->rh_state == ehci_rh_state::suspended)
				usb_hcd_resume_root_hub(hcd);
			// With per-port change bits, bit 16 + i names port i, so 0x20000 picks index 1.
			// Without them all ports are checked.
			u32 ppcd =
			    (ehci->features & EHCI_FEATURE_PER_PORT_CHANGE) ? status >> 16 : ~0u;
			for (unsigned i = ehci_port_count(ehci); i-- > 0;) {
				if (!(ppcd & (1u << i)))
					continue;
				u32 sc = ehci_read_reg(ehci, ehci_portsc(ehci, i));
				if (sc & PORT_OWNER)
					continue;
				// Goes on only for an enabled port from the suspended set that is resuming or no
				// longer suspended, and has no deadline running. A repeated interrupt thus can't
				// restart the 40 ms.
				if (!(ehci->suspended_ports & (1u << i)) || !(sc & PORT_PE) ||
				    ((sc & PORT_SUSPEND) && !(sc & PORT_RESUME)) ||
				    ehci->port_deadline[i])
					continue;
				ehci->port_deadline[i] = jiffies + 40 * HZ / 1000;
				ehci->resuming_ports |= 1u << i;
				hcd_port_resume_begin(&hcd->bus, i);
				mod_timer(&hcd->root_hub_timer, ehci->port_deadline[i]);
			}
		}
		if (status & EHCI_STS_FATAL) {
			dev_err(hcd->bus.controller, "fatal error\n");
			dead = true;
		}
	}
	// No scan here: death_handler scans once the controller has halted or the wait has run out.
	if (dead) {
		hcd_mark_dead(hcd);
		ehci->state_flags |= EHCI_FLAG_SHUTDOWN;
		ehci->rh_state = ehci_rh_state::stopping;
		ehci->command &= ~(EHCI_CMD_RUN | EHCI_CMD_ASE | EHCI_CMD_PSE);
		ehci_write_reg(ehci, ehci->command, ehci_op(ehci, EHCI_USBCMD));
		ehci_write_reg(ehci, 0, ehci_op(ehci, EHCI_USBINTR));
		death_handler(ehci);
	} else if (bh) {
		ehci_scan_all(ehci);
	}
	spin_unlock(&ehci->lock);
	// Left until the lock is dropped, since the poll calls back into the driver's root-hub status
	// slot.
	if (poll_rh)
		usb_hcd_poll_rh_status(hcd);
	return 1;
}
