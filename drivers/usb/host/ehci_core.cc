/*
 * The high-speed host controller's core: register access in either byte
 * order, register polls, halt and reset, and the one timer that serves
 * the driver's twelve timed events.
 */
#include "ehci.h"

#include <asm/io.h>
#include <asm/ppc_time.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/interrupt.h>
#include <norva/jiffies.h>
#include <norva/timekeeping.h>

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

extern "C" int ehci_poll_register(ehci_record *ehci, void *reg, u32 mask, u32 expected,
				  unsigned count)
{
	for (;;) {
		u32 v = ehci_read_reg(ehci, reg);
		if (v == 0xffffffff)
			return -ENODEV;
		if ((v & mask) == expected)
			return 0;
		if (count-- <= 1)
			return -ETIMEDOUT;
		udelay(1);
	}
}

extern "C" int ehci_halt_controller(ehci_record *ehci, unsigned irq)
{
	{
		unsigned long flags;
		spin_lock_irqsave(&ehci->lock, flags);
		ehci_write_reg(ehci, 0, ehci_op(ehci, EHCI_USBINTR));
		ehci->command &= ~EHCI_CMD_RUN;
		u32 cmd = ehci_read_reg(ehci, ehci_op(ehci, EHCI_USBCMD));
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

extern "C" int ehci_reset(ehci_record *ehci)
{
	u32 cmd = ehci_read_reg(ehci, ehci_op(ehci, EHCI_USBCMD));
	ehci_write_reg(ehci, cmd | EHCI_CMD_RESET, ehci_op(ehci, EHCI_USBCMD));
	ehci->rh_state = ehci_rh_state::halted;
	ehci->next_statechange = jiffies;
	return ehci_poll_register(ehci, ehci_op(ehci, EHCI_USBCMD), EHCI_CMD_RESET, 0, 250000);
}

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
	ehci->enabled_events = 0;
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
	return HRTIMER_NORESTART;
}

/*
 * The schedule-enable machine. A schedule's enable bit is changed only
 * once the controller's status bit agrees with the last command; a
 * disagreement is re-checked every millisecond, twice, then given up on.
 */
namespace
{
struct schedule_switch {
	u32 enable, status;
	unsigned poll_event, off_event;
};
constexpr schedule_switch async_switch = {EHCI_CMD_ASE, EHCI_STS_ASS, ehci_ev_poll_async,
					  ehci_ev_disable_async};
constexpr schedule_switch periodic_switch = {EHCI_CMD_PSE, EHCI_STS_PSS, ehci_ev_poll_periodic,
					     ehci_ev_disable_periodic};

void poll_schedule(ehci_record *ehci, const schedule_switch &sw, u32 *poll_count, u32 count)
{
	if (ehci->rh_state != ehci_rh_state::running)
		return;
	u32 want = (ehci->command & sw.enable) << 10;
	u32 actual = ehci_read_reg(ehci, ehci_op(ehci, EHCI_USBSTS)) & sw.status;
	if (want != actual) {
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
	if (ehci->rh_state != ehci_rh_state::running ||
	    (ehci->enabled_events & (1u << ehci_ev_io_watchdog)))
		return;
	if (ehci->isoc_count ||
	    ((ehci->quirks & EHCI_QUIRK_NEED_IO_WATCHDOG) && ehci->async_count + ehci->intr_count))
		ehci_arm_event(ehci, ehci_ev_io_watchdog, true);
}

extern "C" void ehci_async_on(ehci_record *ehci)
{
	if (ehci->async_count++)
		return;
	ehci->enabled_events &= ~(1u << ehci_ev_disable_async);
	ehci_poll_async(ehci);
	ehci_arm_io_watchdog(ehci);
}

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

extern "C" void ehci_install_core_events(ehci_record *ehci)
{
	ehci->event_handler[ehci_ev_poll_async] = ehci_poll_async;
	ehci->event_handler[ehci_ev_poll_periodic] = ehci_poll_periodic;
	ehci->event_handler[ehci_ev_disable_async] = ehci_disable_async;
	ehci->event_handler[ehci_ev_disable_periodic] = ehci_disable_periodic;
}
