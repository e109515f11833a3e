/*
 * The high-speed controller's periodic schedule: interrupt queue heads in
 * the frame list, the per-microframe bookings of periodic bus time, split
 * placement through a hub's transaction translator and its full-speed
 * budget, and unlinking, which waits out a frame instead of a doorbell.
 *
 * Each frame's list holds its queue heads slowest first, so that a queue
 * head of a short period is the shared tail of many frames: linking stops
 * at the first faster one, unlinking a frame where the queue head is not
 * found anymore means an earlier frame already patched the shared part.
 * Isochronous descriptors sit before the queue heads (ehci_iso.cc).
 */
#include "ehci.h"

#include <asm/barrier.h>
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/usb_hub.h>

namespace
{
/* Full-speed time a translator may start in each microframe of a frame. */
constexpr u8 max_tt_usecs[8] = {125, 125, 125, 125, 125, 125, 30, 0};

unsigned ns_to_us(long ns)
{
	// Rounds up, so bookings err on the long side: 1 ns counts as 1 us, 125001 ns as 126.
	return unsigned((ns + 999) / 1000);
}

bool is_running(ehci_record *ehci)
{
	return ehci->rh_state == ehci_rh_state::running;
}

// Depends on the order of the enumerators, and is not the negation of is_running: a state ordered
// above running makes both false.
bool below_running(ehci_record *ehci)
{
	return ehci->rh_state < ehci_rh_state::running;
}

/* Bus time a linked queue head adds to the bus's allocated figure. */
s32 allocated_share(const ehci_periodic_sched &ps)
{
	// The figure is an average per frame, in whole microseconds: 1 + 30 us every 8 frames counts
	// as 3. Linking adds it and unlinking subtracts it, so the queue head's times and period must
	// not change while it is linked.
	if (ps.bw_period)
		return s32((ps.usecs + ps.c_usecs) / ps.bw_period);
	return s32(ps.usecs * 8);
}

/* Every microframe 8f + u, then every `uperiod` further, keeps `usecs` of room. */
bool period_has_room(ehci_record *ehci, unsigned frame, unsigned uf, unsigned uperiod,
		     unsigned usecs)
{
	return ehci_uframes_have_room(ehci, 8 * frame + uf, uperiod, usecs);
}

/* Tries one start microframe; the complete-split mask on success. */
int check_slot(ehci_record *ehci, ehci_qh *qh, ehci_tt *tt, unsigned frame, unsigned uf, u8 *c_mask)
{
	const ehci_periodic_sched &ps = qh->ps;
	// The first complete-split comes two microframes after the start-split, so a start in
	// microframe 6 or 7 would push it out of the frame.
	if (ps.c_usecs && uf >= 6)
		return -ENOSPC;
	if (!period_has_room(ehci, frame, uf, ps.bw_uperiod, ps.usecs))
		return -ENOSPC;
	if (!ps.c_usecs) {
		*c_mask = 0;
		return 0;
	}
	if (!tt || !ehci_tt_room(ehci, &ps, tt, frame, uf))
		return -ENOSPC;
	u8 mask = 0;
	// Up to three complete-splits follow, cut off at the frame's end: a start in 1 gives
	// microframes 3 to 5 (mask 0x38), a start in 5 leaves only 7 (mask 0x80). Each one needs room,
	// as the result may arrive in a later one.
	unsigned last = uf + 4 < 7 ? uf + 4 : 7;
	for (unsigned i = uf + 2; i <= last; i++) {
		if (!period_has_room(ehci, frame, i, ps.bw_uperiod, ps.c_usecs))
			return -ENOSPC;
		mask |= u8(1u << i);
	}
	*c_mask = mask;
	return 0;
}

/* Sets the link of a frame's predecessor (none: the frame's entry). */
void set_link(ehci_record *ehci, unsigned frame, ehci_qh *pred, ehci_qh *to, le32 hw)
{
	if (pred) {
		pred->next = to;
		pred->hw->link = hw;
	} else {
		ehci_link_place place = ehci_frame_qh_place(ehci, frame);
		*place.shadow = to;
		*place.link = hw;
	}
}

/* A frame's first queue head, after its isochronous descriptors. */
ehci_qh *frame_head(ehci_record *ehci, unsigned frame)
{
	return static_cast<ehci_qh *>(*ehci_frame_qh_place(ehci, frame).shadow);
}

void unlink_from_frame(ehci_record *ehci, unsigned frame, ehci_qh *qh)
{
	ehci_qh *pred = nullptr, *here = frame_head(ehci, frame);
	while (here && here != qh) {
		pred = here;
		here = here->next;
	}
	// The queue head's own link is left alone, so a controller that is just reading it still finds
	// the rest of the list. finish_one_unlink ends the link after the wait.
	if (here)
		set_link(ehci, frame, pred, qh->next, qh->hw->link);
}

/* A queue head left linked and empty waits one period before it goes. */
void start_unlink_wait(ehci_record *ehci, ehci_qh *qh)
{
	// The stamp tells old entries from new ones. With the cycle at 5, a first entry is stamped 5,
	// arms the event and moves the cycle to 6; a later one is stamped 6. When the event runs,
	// stamp 5 differs from 6 and goes, while stamp 6 is too young and stays for the next round.
	qh->unlink_cycle = ehci->intr_unlink_wait_cycle;
	list_add_tail(&qh->unlink_node, &ehci->intr_unlink_wait);
	if (below_running(ehci)) {
		ehci_start_intr_unlinks(ehci);
	} else if (ehci->intr_unlink_wait.next == &qh->unlink_node) {
		// Only the first entry arms the event; for later ones it is already pending.
		ehci_arm_event(ehci, ehci_ev_start_unlink_intr, true);
		ehci->intr_unlink_wait_cycle++;
	}
}

void finish_one_unlink(ehci_record *ehci, ehci_qh *qh)
{
	qh->state = QH_STATE_IDLE;
	qh->hw->link = cpu_to_le32(EHCI_LIST_END);
	if (!list_empty(&qh->qtd_list))
		(void)ehci_qh_completions(ehci, qh);
	// Transfers queued while the unlink was pending are still here, so the queue head goes
	// straight back into the schedule.
	if (!list_empty(&qh->qtd_list) && is_running(ehci)) {
		int rc = ehci_qh_schedule(ehci, qh);
		if (rc == 0) {
			ehci_qh_refresh(ehci, qh);
			ehci_qh_link_periodic(ehci, qh);
		} else {
			dev_err(ehci_to_hcd(ehci)->bus.controller,
				"can't reschedule qh %p, err %d\n", qh, rc);
		}
	}
	// Dropped only after a possible relink has raised it, so that a queue head going straight back
	// does not bring the count to zero in between.
	ehci->intr_count--;
	ehci_periodic_off_later(ehci);
}
} // namespace

// Works out the bus time and periods that scheduling and booking use later. It must run before
// ehci_qh_schedule, and it marks the queue head as having no slot. It may also shorten u->interval
// to what the schedule can hold, which the URB's owner then sees.
extern "C" void ehci_qh_periodic_figures(ehci_record *ehci, ehci_qh *qh, urb *u, u32 maxp, u32 mult,
					 bool in)
{
	ehci_periodic_sched &ps = qh->ps;
	usb_device *udev = u->dev;
	ps.udev = udev;
	ps.ep = u->ep;
	INIT_LIST_HEAD(&ps.tt_node);
	ps.phase = EHCI_NO_FRAME;
	ps.usecs = u8(ns_to_us(usb_bus_time_ns(USB_HIGH_SPEED, in, false, mult * maxp)));
	unsigned b_interval = u->ep->desc.bInterval;
	if (udev->speed == USB_HIGH_SPEED) {
		ps.c_usecs = 0;
		qh->gap_uf = 0;
		// High-speed intervals count microframes. Those of 2 to 7 become 1, so that a period of 0
		// frames means every microframe.
		if (u->interval > 1 && u->interval < 8)
			u->interval = 1;
		else if (u32(u->interval) > 8 * ehci->periodic_size)
			u->interval = s32(8 * ehci->periodic_size);
		unsigned interval = unsigned(u->interval);
		ps.period = u16(interval >> 3);
		// Bandwidth is booked over a window of 64 microframes, at the shortest of 64, the
		// endpoint's own interval and the URB's. A bInterval of 4 with an interval of 16 books
		// every 8 microframes (bw_period 1), though the queue head runs every second frame.
		unsigned uperiod = 64;
		if (b_interval >= 1 && b_interval <= 7 && (1u << (b_interval - 1)) < uperiod)
			uperiod = 1u << (b_interval - 1);
		if (interval < uperiod)
			uperiod = interval;
		ps.bw_uperiod = u8(uperiod);
		ps.bw_period = u8(uperiod / 8);
		return;
	}
	long dev_ns = usb_bus_time_ns(udev->speed, in, false, maxp);
	qh->gap_uf = u8(1 + dev_ns / 125000);
	// The data travels in one half of the split: in the complete-split for IN, in the start-split
	// for OUT. The other half is a bare handshake of 1 us.
	if (in) {
		ps.c_usecs = u8(ps.usecs + 1);
		ps.usecs = 1;
	} else {
		ps.usecs = u8(ps.usecs + 1);
		ps.c_usecs = 1;
	}
	u32 think = udev->tt ? udev->tt->think_time_ns : 0;
	ps.tt_usecs = u16(ns_to_us(long(think) + dev_ns));
	if (u32(u->interval) > ehci->periodic_size)
		u->interval = s32(ehci->periodic_size);
	unsigned interval = unsigned(u->interval);
	ps.period = u16(interval);
	// Takes the largest power of two up to bInterval, at most 8, then the URB's interval if that
	// is shorter: bInterval 6 and interval 32 give 4. The masks with bw_period - 1 need a power of
	// two.
	unsigned cap = b_interval < 8 ? b_interval : 8;
	unsigned pow = 1;
	while (pow * 2 <= cap)
		pow *= 2;
	ps.bw_period = u8(interval < pow ? interval : pow);
	ps.bw_uperiod = u8(ps.bw_period * 8);
}

extern "C" bool ehci_uframes_have_room(ehci_record *ehci, unsigned start_uf, unsigned uperiod,
				       unsigned usecs)
{
	// Signed, so that a request larger than the whole allowance gives a negative limit and fails
	// even on an empty microframe. With an allowance of 100 and a request of 30, slots already
	// holding up to 70 pass.
	int limit = int(ehci->uframe_periodic_max) - int(usecs);
	for (unsigned i = start_uf; i < 64; i += uperiod)
		if (ehci->bandwidth[i] > limit)
			return false;
	return true;
}

// Finds or creates the bookkeeping of the translator above a device. Returns null if there is none
// and an error pointer if memory runs out, so callers must tell the two apart.
extern "C" ehci_tt *ehci_find_tt(ehci_record *ehci, usb_device *udev)
{
	usb_transaction_translator *utt = udev->tt;
	/* Root ports have no translator: their slow devices go to the companions. */
	if (!utt || !utt->hub || !utt->hub->parent)
		return nullptr;
	ehci_tt **slot;
	ehci_tt **index = nullptr;
	bool made_index = false;
	// A hub with one translator per port keeps an array in hc_private, indexed by the 1-based
	// port; otherwise hc_private itself is the single slot.
	if (utt->multi) {
		index = static_cast<ehci_tt **>(utt->hc_private);
		if (!index) {
			unsigned ports =
			    utt->hub->port_count > 0 ? unsigned(utt->hub->port_count) : 1;
			index =
			    static_cast<ehci_tt **>(kzalloc(ports * sizeof(*index), GFP_ATOMIC));
			if (!index)
				return error_ptr<ehci_tt>(-ENOMEM);
			utt->hc_private = index;
			made_index = true;
		}
		slot = &index[udev->tt_port - 1];
	} else {
		slot = reinterpret_cast<ehci_tt **>(&utt->hc_private);
	}
	if (!*slot) {
		auto *tt = static_cast<ehci_tt *>(kzalloc(sizeof(ehci_tt), GFP_ATOMIC));
		if (!tt) {
			// An index made by this call is taken back, so that a failure leaves hc_private as it
			// was.
			if (made_index) {
				utt->hc_private = nullptr;
				kfree(index);
			}
			return error_ptr<ehci_tt>(-ENOMEM);
		}
		INIT_LIST_HEAD(&tt->ps_list);
		list_add_tail(&tt->tt_link, &ehci->tt_list);
		tt->usb_tt = utt;
		tt->tt_port = udev->tt_port;
		*slot = tt;
	}
	return *slot;
}

// Rebuilds, from the translator's list, how much full-speed time falls in each of 64 microframes.
// What does not fit in one microframe's 125 us runs on into the next: 200 us starting in an empty
// microframe 1 fills it and puts 75 in microframe 2.
extern "C" void ehci_tt_budget(u8 budget[64], ehci_tt *tt)
{
	memset(budget, 0, 64);
	ehci_periodic_sched *ps;
	list_for_each_entry(ps, &tt->ps_list, tt_node)
	{
		if (!ps->bw_period)
			continue;
		for (unsigned f = ps->bw_phase; f < 8; f += ps->bw_period) {
			u8 *b = budget + 8 * f;
			unsigned left = ps->tt_usecs;
			for (unsigned uf = ps->phase_uf; uf < 8 && left; uf++) {
				unsigned take = 125u - b[uf] < left ? 125u - b[uf] : left;
				b[uf] = u8(b[uf] + take);
				left -= take;
			}
		}
	}
}

// Returns 1 if the transfer fits in each frame it would be booked in, else 0. It reads
// ehci->tt_budget, so ehci_tt_budget must have filled that for the same translator first.
extern "C" int ehci_tt_room(ehci_record *ehci, const ehci_periodic_sched *ps, ehci_tt *tt,
			    unsigned frame, unsigned uf)
{
	if (!ps->bw_period || uf >= 7)
		return 0;
	for (frame &= ps->bw_period - 1u; frame < 8; frame += ps->bw_period) {
		if (tt->bandwidth[frame] + ps->tt_usecs > 900)
			return 0;
		int budget[8];
		for (unsigned i = 0; i < 8; i++)
			budget[i] = ehci->tt_budget[8 * frame + i];
		if (max_tt_usecs[uf] <= budget[uf])
			return 0;
		// A transfer longer than one microframe needs the ones it fills completely to be empty:
		// 300 us starting in 2 requires 2 and 3 unused.
		if (ps->tt_usecs > 125) {
			unsigned end = uf + ps->tt_usecs / 125u;
			for (unsigned i = uf; i < end && i < 8; i++)
				if (budget[i] > 0)
					return 0;
		}
		budget[uf] += ps->tt_usecs;
		// Plays the overflow forward on a copy; whatever reaches microframe 7 fails. From an empty
		// frame, 150 us starting in 5 leaves 25 for microframe 6, within its 30. With 160 us, 35
		// arrive there, 5 spill into 7 and the slot is refused.
		for (unsigned i = 0; i < 7; i++) {
			if (budget[i] > max_tt_usecs[i]) {
				budget[i + 1] += budget[i] - max_tt_usecs[i];
				budget[i] = max_tt_usecs[i];
			}
		}
		if (budget[7] > 0)
			return 0;
	}
	return 1;
}

// Adds (sign 1) or takes back (sign -1) exactly the same microframes, so phase, mask and times
// must be unchanged between the two calls.
extern "C" void ehci_book_intr_bandwidth(ehci_record *ehci, ehci_qh *qh, int sign)
{
	ehci_periodic_sched &ps = qh->ps;
	if (ps.phase == EHCI_NO_FRAME)
		return;
	int usecs = sign * ps.usecs, c_usecs = sign * ps.c_usecs;
	unsigned start = unsigned(ps.bw_phase) * 8;
	for (unsigned i = start + ps.phase_uf; i < 64; i += ps.bw_uperiod)
		ehci->bandwidth[i] = u8(ehci->bandwidth[i] + usecs);
	if (ps.c_usecs) {
		for (unsigned i = start; i < 64; i += ps.bw_uperiod)
			for (unsigned j = 2; j < 8; j++)
				if (ps.cs_mask & (1u << (8 + j)))
					ehci->bandwidth[i + j] =
					    u8(ehci->bandwidth[i + j] + c_usecs);
	}
	if (ps.tt_usecs) {
		ehci_tt *tt = ehci_find_tt(ehci, ps.udev);
		if (is_error_or_null(tt))
			return;
		if (sign > 0)
			list_add_tail(&ps.tt_node, &tt->ps_list);
		else
			list_del_init(&ps.tt_node);
		for (unsigned f = ps.bw_phase; f < 8; f += ps.bw_period)
			tt->bandwidth[f] = u16(tt->bandwidth[f] + sign * ps.tt_usecs);
	}
}

// Picks a slot, books it and writes the masks into the queue head; linking is a separate step.
// Returns -ENOSPC if no slot has room, with nothing booked.
extern "C" int ehci_qh_schedule(ehci_record *ehci, ehci_qh *qh)
{
	ehci_periodic_sched &ps = qh->ps;
	qh->hw->link = cpu_to_le32(EHCI_LIST_END);
	if (ps.phase != EHCI_NO_FRAME)
		return 0; /* it keeps its slot */
	ehci_tt *tt = ehci_find_tt(ehci, ps.udev);
	if (is_error_ptr(tt))
		return int(ptr_error(tt));
	if (tt)
		ehci_tt_budget(ehci->tt_budget, tt);
	int status = -ENOSPC;
	u8 c_mask = 0;
	unsigned uf = 0;
	if (ps.bw_period) {
		for (unsigned i = 0; i < ps.bw_period && status; i++) {
			// The moving counter spreads queue heads over the frames, and at most bw_period
			// different frames are tried.
			unsigned frame = ++ehci->random_frame & (ps.bw_period - 1u);
			for (uf = 0; uf < 8; uf++) {
				status = check_slot(ehci, qh, tt, frame, uf, &c_mask);
				if (status == 0)
					break;
			}
		}
	} else {
		status = check_slot(ehci, qh, tt, 0, 0, &c_mask);
	}
	if (status)
		return status;
	// The counter still holds the value that passed, so its low bits give the tested frame: at 43
	// with bw_period 8 and period 32, frame 3 was tested, phase is 11 and bw_phase is 3 again.
	ps.phase = ps.period ? u16(ehci->random_frame & (ps.period - 1u)) : 0;
	ps.bw_phase = u8(ps.phase & (ps.bw_period - 1u));
	ps.phase_uf = u8(uf);
	// Start-split bits are in the low byte, complete-split bits in the high one: a start in 1
	// gives 0x3802.
	ps.cs_mask = ps.period ? u16(c_mask << 8 | 1u << uf) : u16(0x00ff);
	u32 cap = le32_to_cpu(qh->hw->capabilities);
	qh->hw->capabilities = cpu_to_le32((cap & ~0xffffu) | ps.cs_mask);
	ehci_book_intr_bandwidth(ehci, qh, 1);
	return 0;
}

// Inserts the queue head behind those of the same or a longer period in each of its frames. It
// needs a slot from ehci_qh_schedule, which also ended the hardware link; that ending stays when
// nothing follows.
extern "C" void ehci_qh_link_periodic(ehci_record *ehci, ehci_qh *qh)
{
	unsigned period = qh->ps.period ? qh->ps.period : 1;
	for (unsigned i = qh->ps.phase; i < ehci->periodic_size; i += period) {
		ehci_qh *pred = nullptr, *here = frame_head(ehci, i);
		while (here && here != qh && here->ps.period >= qh->ps.period) {
			pred = here;
			here = here->next;
		}
		if (here == qh)
			continue; /* reached through a shared tail */
		qh->next = here;
		if (here)
			qh->hw->link = pred ? pred->hw->link : *ehci_frame_qh_place(ehci, i).link;
		// The queue head's own link must be in memory before the controller can reach it through
		// the predecessor.
		wmb();
		set_link(ehci, i, pred, qh, cpu_to_le32(qh->dma | QH_LINK_TYPE_QH));
	}
	qh->state = QH_STATE_LINKED;
	qh->xacterrs = 0;
	qh->unlink_reason = 0;
	ehci_to_hcd(ehci)->bus.bandwidth_allocated += allocated_share(qh->ps);
	list_add(&qh->intr_node, &ehci->intr_qh_list);
	ehci->intr_count++;
	ehci_periodic_on(ehci);
}

extern "C" int ehci_queue_intr(ehci_record *ehci, urb *u, list_head *qtds)
{
	LIST_HEAD(none);
	// Appending an empty list first gets the queue head without handing over the descriptors, so
	// if scheduling fails they are still the caller's.
	ehci_qh *qh = ehci_qh_append(ehci, u, &none);
	if (!qh)
		return -ENOMEM;
	if (qh->state == QH_STATE_IDLE) {
		int err = ehci_qh_schedule(ehci, qh);
		if (err)
			return err;
	}
	qh = ehci_qh_append(ehci, u, qtds);
	// A queue head that is still being unlinked only collects the descriptors; finish_one_unlink
	// links it again.
	if (qh->state == QH_STATE_IDLE) {
		ehci_qh_refresh(ehci, qh);
		ehci_qh_link_periodic(ehci, qh);
	} else if (qh->state == QH_STATE_LINKED && !list_empty(&qh->unlink_node)) {
		list_del_init(&qh->unlink_node); /* it was waiting, empty, to go */
	}
	ehci_to_hcd(ehci)->bus.bandwidth_int_reqs++;
	return 0;
}

extern "C" void ehci_unlink_intr(ehci_record *ehci, ehci_qh *qh)
{
	if (qh->state != QH_STATE_LINKED)
		return;
	if (!list_empty(&qh->unlink_node))
		list_del_init(&qh->unlink_node);
	unsigned period = qh->ps.period ? qh->ps.period : 1;
	for (unsigned i = qh->ps.phase; i < ehci->periodic_size; i += period)
		unlink_from_frame(ehci, i, qh);
	ehci_to_hcd(ehci)->bus.bandwidth_allocated -= allocated_share(qh->ps);
	qh->state = QH_STATE_UNLINK;
	qh->next = nullptr;
	// A callback may unlink the very queue head that ehci_scan_intr visits next, so the cursor is
	// moved on before the node leaves the list.
	if (ehci->intr_scan_cursor == qh)
		ehci->intr_scan_cursor = list_is_last(&qh->intr_node, &ehci->intr_qh_list)
					     ? nullptr
					     : list_next_entry(qh, intr_node);
	list_del_init(&qh->intr_node);
	wmb();
	/* No doorbell for the periodic schedule: a frame's wait is the guarantee. */
	qh->unlink_cycle = ehci->intr_unlink_cycle;
	list_add_tail(&qh->unlink_node, &ehci->intr_unlink);
	// The loop in ehci_finish_intr_unlinks is already running and will see the new entry, or arm
	// the event for it, so it is not entered again.
	if (ehci->state_flags & EHCI_FLAG_INTR_UNLINKING)
		return;
	if (below_running(ehci)) {
		ehci_finish_intr_unlinks(ehci);
	} else if (ehci->intr_unlink.next == &qh->unlink_node) {
		ehci_arm_event(ehci, ehci_ev_unlink_intr, true);
		ehci->intr_unlink_cycle++;
	}
}

extern "C" void ehci_finish_intr_unlinks(ehci_record *ehci)
{
	ehci->state_flags |= EHCI_FLAG_INTR_UNLINKING;
	while (!list_empty(&ehci->intr_unlink)) {
		ehci_qh *qh = list_first_entry(&ehci->intr_unlink, ehci_qh, unlink_node);
		// A stamp equal to the current cycle means that the entry came after the event was armed
		// and has not waited its time. Below running there is nothing to wait for, and the list is
		// emptied.
		if (!below_running(ehci) && qh->unlink_cycle == ehci->intr_unlink_cycle)
			break;
		list_del_init(&qh->unlink_node);
		finish_one_unlink(ehci, qh);
	}
	if (!list_empty(&ehci->intr_unlink)) {
		ehci_arm_event(ehci, ehci_ev_unlink_intr, true);
		ehci->intr_unlink_cycle++;
	}
	ehci->state_flags &= u8(~EHCI_FLAG_INTR_UNLINKING);
}

extern "C" void ehci_start_intr_unlinks(ehci_record *ehci)
{
	while (!list_empty(&ehci->intr_unlink_wait)) {
		ehci_qh *qh = list_first_entry(&ehci->intr_unlink_wait, ehci_qh, unlink_node);
		if (!below_running(ehci) && qh->unlink_cycle == ehci->intr_unlink_wait_cycle)
			break;
		list_del_init(&qh->unlink_node);
		qh->unlink_reason |= QH_UNLINK_QUEUE_EMPTY;
		ehci_unlink_intr(ehci, qh);
	}
	if (!list_empty(&ehci->intr_unlink_wait)) {
		ehci_arm_event(ehci, ehci_ev_start_unlink_intr, true);
		ehci->intr_unlink_wait_cycle++;
	}
}

extern "C" void ehci_scan_intr(ehci_record *ehci)
{
	ehci->intr_scan_cursor = list_first_entry_or_null(&ehci->intr_qh_list, ehci_qh, intr_node);
	while (ehci->intr_scan_cursor) {
		ehci_qh *qh = ehci->intr_scan_cursor;
		// Advanced before completions run, since they may unlink this queue head and clear its
		// node.
		ehci->intr_scan_cursor = list_is_last(&qh->intr_node, &ehci->intr_qh_list)
					     ? nullptr
					     : list_next_entry(qh, intr_node);
		if (list_empty(&qh->qtd_list))
			continue;
		qh->unlink_reason |= ehci_qh_completions(ehci, qh);
		if (qh->unlink_reason)
			ehci_unlink_intr(ehci, qh);
		else if (list_empty(&qh->qtd_list) && qh->state == QH_STATE_LINKED &&
			 list_empty(&qh->unlink_node))
			start_unlink_wait(ehci, qh);
	}
}
