/*
 * The full- and low-speed controller's transfers: endpoint descriptors
 * (EDs) with their chains of transfer descriptors (TDs) ending in a dummy,
 * the control and bulk lists, the 32-branch periodic tree balanced by bus
 * time, the done queue matched back to TDs through a hash, and the removal
 * of EDs from the schedule one frame after they were taken off it.
 *
 * Every descriptor has a controller part from a MEM2 DMA pool and a
 * driver part in ordinary memory. The controller lock is released around
 * every giveback, and a nested ohci_process hands its work to the running one.
 */
#include "ehci_hlwd.h"
#include "ohci.h"

#include <asm/barrier.h>
#include <norva/bug.h>
#include <norva/device.h>
#include <norva/dmapool.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/printk.h>
#include <norva/scatterlist.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/timer.h>
#include <norva/jiffies.h>

namespace
{
constexpr u32 MEM2_START = 0x10000000;
// Each general TD covers at most 4096 bytes. A piece of that size crosses at most one page
// boundary wherever it starts, which is as much as an OHCI TD can describe.
constexpr u32 TD_PIECE = 4096;
// Microseconds of periodic traffic that ohci_balance allows in a single branch. A full-speed frame
// lasts 1000, so a share stays free for control and bulk.
constexpr unsigned BRANCH_BUDGET_US = 900;

void set_le(le32 &w, u32 bits)
{
	w = cpu_to_le32(le32_to_cpu(w) | bits);
}
void clear_le(le32 &w, u32 bits)
{
	w = cpu_to_le32(le32_to_cpu(w) & ~bits);
}
} // namespace

extern "C" ohci_td *ohci_td_alloc(ohci_record *ohci, gfp_mask gfp)
{
	dma_addr_t dma;
	auto *hw = static_cast<ohci_td_hw *>(dma_pool_get_block(ohci->td_hw_pool, gfp, &dma));
	if (!hw)
		return nullptr;
	auto *td = static_cast<ohci_td *>(kmem_cache_zalloc(ohci->td_cache, gfp));
	if (!td) {
		dma_pool_put_block(ohci->td_hw_pool, hw, dma);
		return nullptr;
	}
	/* The controller writes its descriptors back, and it reaches only MEM2:
	 * one that landed in MEM1 is not used. */
	if (u32(dma) < MEM2_START) {
		dev_warn(ohci_to_hcd(ohci)->bus.controller, "td %p %p %pad in MEM1\n", td, hw,
			 &dma);
		kmem_cache_free(ohci->td_cache, td);
		dma_pool_put_block(ohci->td_hw_pool, hw, dma);
		return nullptr;
	}
	hlwd_clear_words(hw, sizeof(*hw));
	// The link points at the TD itself until td_fill replaces it. While the TD serves as the dummy
	// at the tail, the controller stops before it and does not follow this link.
	hw->next = cpu_to_le32(u32(dma));
	td->hw = hw;
	td->dma = u32(dma);
	INIT_LIST_HEAD(&td->td_link);
	return td;
}

extern "C" void ohci_td_free(ohci_record *ohci, ohci_td *td)
{
	// Filled TDs are in the hash, while spare ones and an unused dummy are not. The walk therefore
	// accepts a TD it cannot find and leaves the chain unchanged.
	ohci_td **prev = &ohci->td_hash[ohci_td_hash(td->dma)];
	while (*prev && *prev != td)
		prev = &(*prev)->hash_next;
	if (*prev)
		*prev = td->hash_next;
	dma_pool_put_block(ohci->td_hw_pool, td->hw, td->dma);
	kmem_cache_free(ohci->td_cache, td);
}

extern "C" ohci_ed *ohci_ed_alloc(ohci_record *ohci, gfp_mask gfp)
{
	dma_addr_t dma;
	auto *hw = static_cast<ohci_ed_hw *>(dma_pool_get_block(ohci->ed_hw_pool, gfp, &dma));
	if (!hw)
		return nullptr;
	auto *ed = static_cast<ohci_ed *>(kmem_cache_zalloc(ohci->ed_cache, gfp));
	if (!ed) {
		dma_pool_put_block(ohci->ed_hw_pool, hw, dma);
		return nullptr;
	}
	if (u32(dma) < MEM2_START) {
		dev_warn(ohci_to_hcd(ohci)->bus.controller, "ed %p %pad in MEM1\n", ed, &dma);
		kmem_cache_free(ohci->ed_cache, ed);
		dma_pool_put_block(ohci->ed_hw_pool, hw, dma);
		return nullptr;
	}
	hlwd_clear_words(hw, sizeof(*hw));
	ed->hw = hw;
	ed->dma = u32(dma);
	INIT_LIST_HEAD(&ed->td_list);
	INIT_LIST_HEAD(&ed->in_use_link);
	return ed;
}

// Returns only the ED itself. The caller must already have freed the dummy and taken the ED off
// the schedule.
extern "C" void ohci_ed_free(ohci_record *ohci, ohci_ed *ed)
{
	dma_pool_put_block(ohci->ed_hw_pool, ed->hw, ed->dma);
	kmem_cache_free(ohci->ed_cache, ed);
}

// Predicts how many TDs td_submit_urb will fill, and must agree with its splitting. A bulk URB of
// 10000 bytes in one buffer needs 3 (4096 + 4096 + 1808), and a control URB with 18 bytes needs 3
// (setup, data, status).
extern "C" int ohci_td_count(urb *u, unsigned maxp)
{
	unsigned type = usb_pipe_type(u->pipe);
	if (type == USB_PIPE_ISOC)
		return u->packet_count;
	int n = 0;
	if (type == USB_PIPE_CONTROL) {
		// The data stage of a control URB gets a single TD, so it cannot exceed one piece.
		if (u->length > TD_PIECE)
			return -EMSGSIZE;
		n = 2;
	}
	if (u->length && u->mapped_sgs > 0) {
		// Each scatterlist entry is split on its own, because a TD does not span two entries.
		// Entries of 5000 and 3000 bytes take 2 + 1 TDs, though 8000 contiguous bytes would take
		// 2.
		u32 left = u->length;
		scatterlist *sg = u->sg;
		for (int i = 0; i < u->mapped_sgs && sg && left; i++, sg = sg_next_entry(sg)) {
			u32 piece = sg->dma_length < left ? sg->dma_length : left;
			n += int(DIV_ROUND_UP(piece, TD_PIECE));
			left -= piece;
		}
	} else {
		n += int(DIV_ROUND_UP(u->length, TD_PIECE));
	}
	// An empty bulk or interrupt URB still needs one TD for its zero-length packet. That TD
	// already is the terminating packet, so the extra one is added only to nonempty lengths that
	// are a multiple of maxp: 8192 bytes with maxp 64 give 2 + 1.
	if (n == 0)
		n = 1;
	else if (type != USB_PIPE_CONTROL && (u->flags & xf_send_zlp) && maxp &&
		 !(u->length % maxp))
		n++;
	return n;
}

// Picks the first slot of a periodic ED: the least loaded one among 0 to interval - 1 whose whole
// series stays within the budget. On a tie the lower slot wins. Returns -ENOSPC if none fits.
extern "C" int ohci_balance(const u32 load[OHCI_BRANCHES], unsigned interval, unsigned add)
{
	if (interval > OHCI_BRANCHES)
		interval = OHCI_BRANCHES;
	if (!interval)
		interval = 1;
	int best = -ENOSPC;
	for (unsigned i = 0; i < interval; i++) {
		if (best >= 0 && load[best] <= load[i])
			continue;
		bool fits = true;
		// Every frame the ED would use must have room, not just the first. With interval 8 and add
		// 100, slot 0 is refused when load[8] is 850, since 950 exceeds 900, even if load[0] is 0.
		for (unsigned j = i; j < OHCI_BRANCHES; j += interval)
			if (load[j] + add > BRANCH_BUDGET_US) {
				fits = false;
				break;
			}
		if (fits)
			best = int(i);
	}
	return best;
}

// Maps a TD's condition code to an errno. Codes 14 and 15 mark a TD the controller has not
// completed, and td_done keeps them away from this table.
extern "C" int ohci_cc_to_error(unsigned cc)
{
	static constexpr int table[16] = {
	    0,          -EILSEQ,    -EPROTO, -EILSEQ, -EPIPE, -ETIME, -EPROTO,   -EPROTO,
	    -EOVERFLOW, -EREMOTEIO, -EIO,    -EIO,    -ECOMM, -ENOSR, -EALREADY, -EALREADY,
	};
	return table[cc & 15];
}

namespace
{
bool running(ohci_record *ohci)
{
	return ohci->rh_state == ohci_rh_state::running;
}

// hc_control is the driver's copy of the register. Callers change the copy first and then write it
// out whole, so the two stay equal.
void write_control(ohci_record *ohci)
{
	ohci_write_reg(ohci, ohci->hc_control, ohci_reg(ohci, OHCI_CONTROL));
}

/* Links a periodic ED into every interval-th branch from its own. */
void periodic_link(ohci_record *ohci, ohci_ed *ed)
{
	usb_hcd *hcd = ohci_to_hcd(ohci);
	// An ED with branch 3 and interval 8 goes into branches 3, 11, 19 and 27. The walk in each one
	// stops early if it meets the ED itself, which happens when an earlier branch already linked
	// it into a shared tail.
	for (unsigned i = ed->branch; i < OHCI_BRANCHES; i += ed->interval) {
		ohci_ed **prev = &ohci->periodic[i];
		le32 *prev_p = &ohci->hcca->int_table[i];
		ohci_ed *here = *prev;
		/* Slower EDs first, so that faster ones share their tails. */
		while (here && ed != here) {
			if (ed->interval > here->interval)
				break;
			prev = &here->ed_next;
			prev_p = &here->hw->next;
			here = *prev;
		}
		if (ed != here) {
			ed->ed_next = here;
			if (here)
				ed->hw->next = *prev_p;
			// The ED's own link must be in memory before the branch points to it, or the
			// controller could follow a stale pointer.
			wmb();
			*prev = ed;
			*prev_p = cpu_to_le32(ed->dma);
			wmb();
		}
		// The load counts in each branch, even where the ED was reached through a shared tail,
		// because the controller visits it in that frame too. periodic_unlink subtracts it the
		// same way.
		ohci->load[i] += ed->load;
	}
	hcd->bus.bandwidth_allocated += ed->load / ed->interval;
}

void periodic_unlink(ohci_record *ohci, ohci_ed *ed)
{
	usb_hcd *hcd = ohci_to_hcd(ohci);
	// Repeats the branches of periodic_link. A branch whose shared tail was already repaired no
	// longer contains the ED, so just its load is reduced. The ED's own hardware link is left
	// intact for a controller that is still reading it.
	for (unsigned i = ed->branch; i < OHCI_BRANCHES; i += ed->interval) {
		ohci_ed **prev = &ohci->periodic[i];
		le32 *prev_p = &ohci->hcca->int_table[i];
		while (*prev && *prev != ed) {
			prev_p = &(*prev)->hw->next;
			prev = &(*prev)->ed_next;
		}
		if (*prev) {
			*prev_p = ed->hw->next;
			*prev = ed->ed_next;
		}
		ohci->load[i] -= ed->load;
	}
	hcd->bus.bandwidth_allocated -= ed->load / ed->interval;
}

// Puts an idle or just unlinked ED on the schedule and marks it ED_OPER. Control and bulk EDs go
// to the end of their list; periodic ones need a branch with enough bus time, and without one the
// error returns with the state unchanged.
int ed_schedule(ohci_record *ohci, ohci_ed *ed)
{
	ed->ed_prev = nullptr;
	ed->ed_next = nullptr;
	ed->hw->next = cpu_to_le32(0);
	wmb();
	switch (ed->type) {
	case USB_PIPE_CONTROL:
	case USB_PIPE_BULK: {
		bool control = ed->type == USB_PIPE_CONTROL;
		ohci_ed *&tail = control ? ohci->ed_controltail : ohci->ed_bulktail;
		u32 head_reg = control ? OHCI_CONTROL_HEAD : OHCI_BULK_HEAD;
		u32 current_reg = control ? OHCI_CONTROL_CURRENT : OHCI_BULK_CURRENT;
		u32 enable = control ? OHCI_CTRL_CLE : OHCI_CTRL_BLE;
		if (!tail) {
			WARN_ON(ohci->hc_control & enable);
			ohci_write_reg(ohci, ed->dma, ohci_reg(ohci, head_reg));
		} else {
			tail->ed_next = ed;
			tail->hw->next = cpu_to_le32(ed->dma);
		}
		ed->ed_prev = tail;
		// A newly started list is enabled at once only if no removal is pending. Otherwise the
		// controller might still stand on a removed ED, and finish_unlinks enables the list once
		// ed_rm_list is empty.
		if (!tail && !ohci->ed_rm_list) {
			wmb();
			ohci->hc_control |= enable;
			// A zero current register makes the controller begin at the list head instead of at an
			// old ED.
			ohci_write_reg(ohci, 0, ohci_reg(ohci, current_reg));
			write_control(ohci);
		}
		tail = ed;
		break;
	}
	default: {
		int branch = ohci_balance(ohci->load, ed->interval, ed->load);
		if (branch < 0)
			return branch;
		ed->branch = u8(branch);
		periodic_link(ohci, ed);
		break;
	}
	}
	ed->state = ED_OPER;
	return 0;
}

// Takes the ED out of its list or tree but leaves its hardware link in place, so that a controller
// already standing on it can continue to the next ED. The ED must not be changed further or freed
// until a frame has passed.
void ed_deschedule(ohci_record *ohci, ohci_ed *ed)
{
	set_le(ed->hw->info, ED_SKIP);
	wmb();
	ed->state = ED_UNLINK;
	switch (ed->type) {
	case USB_PIPE_CONTROL:
	case USB_PIPE_BULK: {
		bool control = ed->type == USB_PIPE_CONTROL;
		ohci_ed *&tail = control ? ohci->ed_controltail : ohci->ed_bulktail;
		if (!ed->ed_prev) {
			if (!ed->ed_next) {
				ohci->hc_control &= ~(control ? OHCI_CTRL_CLE : OHCI_CTRL_BLE);
				write_control(ohci);
			} else {
				ohci_write_reg(
				    ohci, ed->ed_next->dma,
				    ohci_reg(ohci, control ? OHCI_CONTROL_HEAD : OHCI_BULK_HEAD));
			}
		} else {
			ed->ed_prev->ed_next = ed->ed_next;
			ed->ed_prev->hw->next = ed->hw->next;
		}
		if (tail == ed) {
			tail = ed->ed_prev;
			if (tail)
				tail->ed_next = nullptr;
		} else if (ed->ed_next) {
			ed->ed_next->ed_prev = ed->ed_prev;
		}
		break;
	}
	default:
		periodic_unlink(ohci, ed);
		break;
	}
}

// Begins a removal that finish_unlinks completes. ed_next becomes the link of ed_rm_list here, so
// ed_deschedule has to run first while it still names the schedule neighbour.
void start_ed_unlink(ohci_record *ohci, ohci_ed *ed)
{
	set_le(ed->hw->info, ED_DEQUEUE);
	ed_deschedule(ohci, ed);
	ed->ed_next = ohci->ed_rm_list;
	ed->ed_prev = nullptr;
	ohci->ed_rm_list = ed;
	// An old start-of-frame status is cleared before the interrupt is enabled, so that the
	// interrupt reports a new frame. The register read after it pushes the writes out to the
	// controller.
	ohci_write_reg(ohci, OHCI_INTR_SF, ohci_reg(ohci, OHCI_INTRSTATUS));
	ohci_write_reg(ohci, OHCI_INTR_SF, ohci_reg(ohci, OHCI_INTRENABLE));
	(void)ohci_read_reg(ohci, ohci_reg(ohci, OHCI_CONTROL));
	// The 16-bit frame number wraps: a removal started in frame 0xffff becomes due at tick 0.
	ed->tick = u16(ohci_hcca_frame(ohci->hcca) + 1);
}

// Returns the endpoint's ED, creating it at first use and keeping it in hc_private. An existing ED
// is returned as it is, so a later interval does not alter it. The lock is held here, hence the
// atomic allocations.
ohci_ed *ed_get(ohci_record *ohci, usb_endpoint_state *ep, usb_device *udev, u32 pipe, int interval)
{
	auto *ed = static_cast<ohci_ed *>(ep->hc_private);
	if (ed)
		return ed;
	ed = ohci_ed_alloc(ohci, GFP_ATOMIC);
	if (!ed)
		return nullptr;
	ohci_td *td = ohci_td_alloc(ohci, GFP_ATOMIC);
	if (!td) {
		ohci_ed_free(ohci, ed);
		return nullptr;
	}
	ed->dummy = td;
	ed->hw->tail = cpu_to_le32(td->dma);
	// Equal head and tail mean an empty queue. The ED can thus be scheduled before any TD is
	// filled, and the controller passes over it.
	ed->hw->head = ed->hw->tail;
	ed->state = ED_IDLE;
	unsigned type = usb_pipe_type(pipe);
	ed->type = u8(type);
	bool is_out = !(ep->desc.bEndpointAddress & 0x80);
	unsigned maxp = usb_ep_maxp(&ep->desc) & 0x7ff;
	u32 info = usb_pipe_devnum(pipe) | u32(ep->desc.bEndpointAddress & 0xf) << 7 | maxp << 16;
	if (udev->speed == USB_LOW_SPEED)
		info |= ED_LOWSPEED;
	// Control EDs leave the direction unset because it changes between stages, so each of their
	// TDs carries its own.
	if (type != USB_PIPE_CONTROL) {
		info |= is_out ? ED_OUT : ED_IN;
		if (type != USB_PIPE_BULK) {
			if (type == USB_PIPE_ISOC)
				info |= ED_ISO;
			else if (interval > 32)
				interval = 32;
			ed->interval = u16(interval > 0 ? interval : 1);
			// Bus time per transfer in microseconds, the unit of load[] and of the branch budget.
			ed->load =
			    u16(usb_bus_time_ns(udev->speed, !is_out, type == USB_PIPE_ISOC, maxp) /
				1000);
		}
	}
	ed->hw->info = cpu_to_le32(info);
	ep->hc_private = ed;
	return ed;
}

/* Fills the next TD of an URB: the ED's dummy takes the data and the
 * freshly allocated TD becomes the new dummy. */
void td_fill(ohci_record *ohci, u32 info, u32 data, u32 len, urb *u, unsigned index)
{
	auto *priv = static_cast<ohci_urb_private *>(u->hc_private);
	ohci_ed *ed = priv->ed;
	// Only the URB's last TD asks for a prompt interrupt. Earlier ones may be reported late, since
	// the URB is given back after the last.
	if (index != unsigned(priv->length) - 1)
		info |= td_di_set(6);
	// The old dummy's address is already in the preceding link or in the ED's head, so filling it
	// in place extends the queue without touching a published pointer. priv->td[index] then holds
	// the TD really used, which urb_private_free will free.
	ohci_td *fresh = priv->td[index];
	ohci_td *td = ed->dummy;
	priv->td[index] = td;
	ed->dummy = fresh;

	td->ed = ed;
	td->done_next = nullptr;
	td->index = u8(index);
	td->owner = u;
	td->data_dma = data;
	if (!len)
		data = 0;
	td->hw->info = cpu_to_le32(info);
	td->hw->cbp = cpu_to_le32(data);
	// The buffer end is inclusive: 64 bytes at 0x10001000 end at 0x1000103f. An empty TD has zero
	// in both pointers, which is how td_done knows to count no bytes for it.
	td->hw->be = cpu_to_le32(data ? data + len - 1 : 0);
	td->hw->next = cpu_to_le32(fresh->dma);
	list_add_tail(&td->td_link, &ed->td_list);
	unsigned h = ohci_td_hash(td->dma);
	td->hash_next = ohci->td_hash[h];
	ohci->td_hash[h] = td;
	// Moving the tail hands the TD to the controller, so everything in it must be written before.
	wmb();
	ed->hw->tail = cpu_to_le32(fresh->dma);
}

void periodic_on(ohci_record *ohci)
{
	wmb();
	ohci->hc_control |= OHCI_CTRL_PLE | OHCI_CTRL_IE;
	write_control(ohci);
}

void td_submit_urb(ohci_record *ohci, urb *u)
{
	usb_hcd *hcd = ohci_to_hcd(ohci);
	auto *priv = static_cast<ohci_urb_private *>(u->hc_private);
	ohci_ed *ed = priv->ed;
	bool is_out = !usb_pipe_is_in(u->pipe);
	unsigned epnum = usb_pipe_endpoint(u->pipe);
	// A clear toggle bit in the device is taken as a request to restart at DATA0. It is set here
	// so that later URBs leave the running toggle, which the ED keeps in its carry bit, alone.
	if (!usb_toggle_get(u->dev, epnum, is_out)) {
		usb_toggle_set(u->dev, epnum, is_out, true);
		clear_le(ed->hw->head, ED_CARRY);
	}
	list_add(&priv->pending, &ohci->pending);

	u32 left = u->length;
	scatterlist *sg = nullptr;
	int sgs = 0;
	u32 data, piece_len;
	if (left && u->mapped_sgs > 0) {
		sg = u->sg;
		sgs = u->mapped_sgs;
		data = u32(sg->dma_address);
		piece_len = sg->dma_length < left ? sg->dma_length : left;
	} else {
		data = left ? u32(u->buffer_dma) : 0;
		piece_len = left;
	}
	unsigned cnt = 0;
	switch (usb_pipe_type(u->pipe)) {
	case USB_PIPE_CONTROL: {
		td_fill(ohci, TD_CC | TD_DP_SETUP | TD_T_DATA0, u32(u->setup_dma), 8, u, cnt++);
		if (left)
			td_fill(ohci, TD_CC | TD_R | TD_T_DATA1 | (is_out ? TD_DP_OUT : TD_DP_IN),
				data, left, u, cnt++);
		// The status stage runs opposite to the data stage, and is IN when there is no data. It
		// always uses DATA1.
		u32 status = (is_out || !left) ? TD_DP_IN : TD_DP_OUT;
		td_fill(ohci, TD_CC | status | TD_T_DATA1, 0, 0, u, cnt++);
		wmb();
		// The controller stops visiting a list it found empty. This bit tells it to look again,
		// and must follow the filled TDs.
		ohci_write_reg(ohci, OHCI_CLF, ohci_reg(ohci, OHCI_CMDSTATUS));
		break;
	}
	case USB_PIPE_BULK:
	case USB_PIPE_INTERRUPT: {
		u32 info = TD_CC | (is_out ? TD_DP_OUT : TD_DP_IN);
		for (;;) {
			while (piece_len > TD_PIECE) {
				td_fill(ohci, info, data, TD_PIECE, u, cnt++);
				data += TD_PIECE;
				piece_len -= TD_PIECE;
				left -= TD_PIECE;
			}
			left -= piece_len;
			// Ends at the last byte or the last mapped entry, whichever comes first. The count of
			// left also lets an empty URB pass once and yield one zero-length TD.
			bool last = !left || --sgs <= 0;
			u32 this_info = info;
			// Only the final TD accepts a short packet. On an earlier one a short packet halts the
			// ED, so that the remaining TDs do not swallow data of the next transfer; clear_halt
			// then drops them.
			if (last && !(u->flags & xf_short_is_error))
				this_info |= TD_R;
			td_fill(ohci, this_info, data, piece_len, u, cnt++);
			if (last)
				break;
			sg = sg_next_entry(sg);
			data = u32(sg->dma_address);
			piece_len = sg->dma_length < left ? sg->dma_length : left;
		}
		if ((u->flags & xf_send_zlp) && cnt < priv->length)
			td_fill(ohci, info | (u->flags & xf_short_is_error ? 0 : TD_R), 0, 0, u,
				cnt++);
		if (usb_pipe_type(u->pipe) == USB_PIPE_BULK) {
			wmb();
			ohci_write_reg(ohci, OHCI_BLF, ohci_reg(ohci, OHCI_CMDSTATUS));
		} else if (hcd->bus.bandwidth_int_reqs++ == 0 && !hcd->bus.bandwidth_isoc_reqs) {
			periodic_on(ohci);
		}
		break;
	}
	default:
		break;
	}
}

void urb_private_free(ohci_record *ohci, ohci_urb_private *priv)
{
	for (unsigned i = 0; i < priv->length; i++)
		if (priv->td[i])
			ohci_td_free(ohci, priv->td[i]);
	kfree(priv);
}

/* Decodes a finished TD into its URB and counts it done. */
int td_done(urb *u, ohci_td *td)
{
	u32 info = le32_to_cpu(td->hw->info);
	unsigned cc = td_cc_get(info);
	if (cc == TD_DATAUNDERRUN && !(u->flags & xf_short_is_error))
		cc = TD_CC_NOERROR;
	// Success and the codes 14 and 15 give -EINPROGRESS, which finish_urb turns into 0.
	int status = (cc >= 1 && cc <= 13) ? ohci_cc_to_error(cc) : -EINPROGRESS;
	bool setup = usb_pipe_type(u->pipe) == USB_PIPE_CONTROL && td->index == 0;
	u32 be = le32_to_cpu(td->hw->be);
	if (!setup && be) {
		u32 cbp = le32_to_cpu(td->hw->cbp);
		// The controller zeroes cbp when the buffer is used up, otherwise it points to the next
		// byte. For 64 bytes at 0x10001000, cbp 0 counts 0x10001040 - 0x10001000 = 64, and cbp
		// 0x10001014 counts 20.
		u->actual_length += (cbp ? cbp : be + 1) - td->data_dma;
	}
	auto *priv = static_cast<ohci_urb_private *>(u->hc_private);
	priv->done++;
	return status;
}

// Frees the URB's TDs and gives it back. The lock must be held and is dropped during the callback,
// so callers have to treat the URB, its TDs and any list position as stale afterwards.
void finish_urb(ohci_record *ohci, urb *u, int status) NO_THREAD_SAFETY_ANALYSIS
{
	usb_hcd *hcd = ohci_to_hcd(ohci);
	auto *priv = static_cast<ohci_urb_private *>(u->hc_private);
	list_del(&priv->pending);
	// The private part goes first because the callback may submit the same URB again and receive a
	// new one.
	urb_private_free(ohci, priv);
	u->hc_private = nullptr;
	if (status == -EINPROGRESS)
		status = 0;
	switch (usb_pipe_type(u->pipe)) {
	case USB_PIPE_ISOC:
		hcd->bus.bandwidth_isoc_reqs--;
		break;
	case USB_PIPE_INTERRUPT:
		hcd->bus.bandwidth_int_reqs--;
		break;
	default:
		break;
	}
	usb_hcd_unlink_urb_from_ep(hcd, u);
	spin_unlock(&ohci->lock);
	usb_hcd_giveback_urb(hcd, u, status);
	spin_lock(&ohci->lock);
	// Checked after the giveback, since the callback may have queued another periodic URB that
	// still needs the schedule.
	if (!hcd->bus.bandwidth_isoc_reqs && !hcd->bus.bandwidth_int_reqs &&
	    (ohci->hc_control & (OHCI_CTRL_PLE | OHCI_CTRL_IE))) {
		ohci->hc_control &= ~(OHCI_CTRL_PLE | OHCI_CTRL_IE);
		write_control(ohci);
	}
}

void takeback_td(ohci_record *ohci, ohci_td *td)
{
	urb *u = td->owner;
	// Read before finish_urb, which can free the TD.
	ohci_ed *ed = td->ed;
	list_del_init(&td->td_link);
	int status = td_done(u, td);
	auto *priv = static_cast<ohci_urb_private *>(u->hc_private);
	// TDs dropped by clear_halt are already counted. If the second of three TDs fails, the third
	// is counted at once, the first makes 2 and the failing one makes 3, so the URB ends with the
	// failing TD's status.
	if (priv->done >= priv->length)
		finish_urb(ohci, u, status);
	if (list_empty(&ed->td_list)) {
		if (ed->state == ED_OPER)
			start_ed_unlink(ohci, ed);
	} else if ((le32_to_cpu(ed->hw->info) & (ED_SKIP | ED_DEQUEUE)) == ED_SKIP) {
		// The skip bit set by clear_halt is lifted once the first remaining TD is not waiting on
		// the done list. An ED with ED_DEQUEUE set is left alone, as finish_unlinks will reset it.
		ohci_td *first = list_first_entry(&ed->td_list, ohci_td, td_link);
		if (!first->done_next) {
			clear_le(ed->hw->info, ED_SKIP);
			wmb();
			if (ed->type == USB_PIPE_CONTROL)
				ohci_write_reg(ohci, OHCI_CLF, ohci_reg(ohci, OHCI_CMDSTATUS));
			else if (ed->type == USB_PIPE_BULK)
				ohci_write_reg(ohci, OHCI_BLF, ohci_reg(ohci, OHCI_CMDSTATUS));
		}
	}
}

// Completes removals whose frame has passed: gives back the URBs marked for unlinking, then idles
// each ED or schedules it again for the URBs that remain. With a stopped controller it does not
// wait for frames.
void finish_unlinks(ohci_record *ohci)
{
	u16 tick = ohci_hcca_frame(ohci->hcca);
	ohci_ed *requeue = nullptr;
rescan:
	ohci_ed **last = &ohci->ed_rm_list;
	while (ohci_ed *ed = *last) {
		// The signed difference survives the wrap: tick 0xffff against a due tick of 0 gives -1
		// and waits, tick 0 gives 0 and goes on.
		bool wait = running(ohci) && s16(u16(tick - ed->tick)) < 0;
		if (!wait && !list_empty(&ed->td_list)) {
			ohci_td *first = list_first_entry(&ed->td_list, ohci_td, td_link);
			u32 head = le32_to_cpu(ed->hw->head) & ~0x1fu;
			// A head beyond the first TD means the controller retired TDs that have not come back
			// through the done queue. These, and TDs on the done list, must be taken back first or
			// they would be counted twice.
			if ((first->dma != head && running(ohci)) || first->done_next)
				wait = true;
		}
		if (wait) {
			last = &ed->ed_next;
			continue;
		}
		clear_le(ed->hw->head, ED_HALTED);
		ed->hw->next = cpu_to_le32(0);
		wmb();
		clear_le(ed->hw->info, ED_SKIP | ED_DEQUEUE);
		*last = ed->ed_next;
		ed->ed_next = nullptr;

		bool finished_any = false, finished;
		do {
			finished = false;
			// Points to the link that leads to the current TD: the ED's head at first, then the
			// last kept TD's link. Removing a TD rewrites that link, preserving its low five bits,
			// which hold the halt and carry flags in the head.
			le32 *prev = &ed->hw->head;
			ohci_td *td, *next;
			list_for_each_entry_safe(td, next, &ed->td_list, td_link)
			{
				urb *u = td->owner;
				if (!u->unlink_status) {
					prev = &td->hw->next;
					continue;
				}
				u32 keep = le32_to_cpu(*prev) & 0x1f;
				*prev = cpu_to_le32((le32_to_cpu(td->hw->next) & ~0x1fu) | keep);
				// A TD with an explicit toggle passes it to the ED. Bulk and interrupt TDs have
				// none and leave the carry bit as it was.
				u32 toggle = le32_to_cpu(td->hw->info) & TD_T_DATA1;
				if (toggle == TD_T_DATA0)
					clear_le(ed->hw->head, ED_CARRY);
				else if (toggle == TD_T_DATA1)
					set_le(ed->hw->head, ED_CARRY);
				list_del_init(&td->td_link);
				(void)td_done(u, td);
				auto *priv = static_cast<ohci_urb_private *>(u->hc_private);
				if (priv->done >= priv->length) {
					finish_urb(ohci, u, 0);
					finished = true;
					finished_any = true;
					/* The giveback may have changed the ED's list. */
					break;
				}
			}
		} while (finished && !list_empty(&ed->td_list));

		if (list_empty(&ed->td_list)) {
			ed->state = ED_IDLE;
			list_del_init(&ed->in_use_link);
		} else if (running(ohci)) {
			(void)ed_schedule(ohci, ed);
		} else {
			// Without a running controller the ED is set aside, so that a rescan does not meet it
			// again and again. It returns to ed_rm_list after the loop.
			ed->ed_next = requeue;
			requeue = ed;
		}
		// The giveback released the lock, so the removal list may have changed and last may no
		// longer be valid. The scan restarts from the head.
		if (finished_any)
			goto rescan;
	}
	while (requeue) {
		ohci_ed *ed = requeue;
		requeue = ed->ed_next;
		ed->ed_next = ohci->ed_rm_list;
		ohci->ed_rm_list = ed;
	}

	// Starts the lists whose enabling ed_schedule postponed, and makes the controller look again
	// at lists that were refilled.
	if (running(ohci) && !ohci->ed_rm_list) {
		u32 command = 0, control = 0;
		if (ohci->ed_controltail) {
			command |= OHCI_CLF;
			if (!(ohci->hc_control & OHCI_CTRL_CLE)) {
				control |= OHCI_CTRL_CLE;
				ohci_write_reg(ohci, 0, ohci_reg(ohci, OHCI_CONTROL_CURRENT));
			}
		}
		if (ohci->ed_bulktail) {
			command |= OHCI_BLF;
			if (!(ohci->hc_control & OHCI_CTRL_BLE)) {
				control |= OHCI_CTRL_BLE;
				ohci_write_reg(ohci, 0, ohci_reg(ohci, OHCI_BULK_CURRENT));
			}
		}
		if (control) {
			ohci->hc_control |= control;
			write_control(ohci);
		}
		if (command)
			ohci_write_reg(ohci, command, ohci_reg(ohci, OHCI_CMDSTATUS));
	}
}

/* An error TD halted its ED: drop the URB's later TDs and let the ED go on. */
void clear_halt(ohci_record *ohci, ohci_td *td)
{
	(void)ohci;
	ohci_ed *ed = td->ed;
	// Skip must be set before the halt is cleared, otherwise the controller could run the failed
	// URB's remaining TDs.
	set_le(ed->hw->info, ED_SKIP);
	wmb();
	clear_le(ed->hw->head, ED_HALTED);
	urb *u = td->owner;
	auto *priv = static_cast<ohci_urb_private *>(u->hc_private);
	list_head *pos = td->td_link.next;
	while (pos != &ed->td_list) {
		ohci_td *next = record_of(pos, ohci_td, td_link);
		if (next->owner != u)
			break;
		pos = pos->next;
		list_del_init(&next->td_link);
		priv->done++;
		// The head moves past each dropped TD but keeps the carry bit, so the next URB continues
		// with the right toggle.
		u32 carry = le32_to_cpu(ed->hw->head) & ED_CARRY;
		ed->hw->head = cpu_to_le32((le32_to_cpu(next->hw->next) & ~0x1fu) | carry);
	}
}

ohci_td *td_by_dma(ohci_record *ohci, u32 dma)
{
	for (ohci_td *td = ohci->td_hash[ohci_td_hash(dma)]; td; td = td->hash_next)
		if (td->dma == dma)
			return td;
	return nullptr;
}
} // namespace

// Appends the TD and any earlier ones of its ED that are not yet listed, oldest first. The
// controller reports the newest TD first, so this restores queue order; reports for the older ones
// then return at once.
extern "C" void ohci_done_list_add(ohci_record *ohci, ohci_td *td)
{
	if (td->done_next)
		return;
	ohci_ed *ed = td->ed;
	ohci_td *first = td;
	for (list_head *pos = td->td_link.prev; pos != &ed->td_list; pos = pos->prev) {
		ohci_td *prev = record_of(pos, ohci_td, td_link);
		if (prev->done_next)
			break;
		first = prev;
	}
	for (ohci_td *t = first;; t = list_next_entry(t, td_link)) {
		// A nonnull done_next marks a TD as listed. The last entry points to itself, so
		// ohci_process finds the end through dl_end and not through a null link.
		t->done_next = t;
		if (ohci->dl_end)
			ohci->dl_end->done_next = t;
		else
			ohci->dl_start = t;
		ohci->dl_end = t;
		if (t == td)
			break;
	}
	if (ed->pending_td && ed->pending_td->done_next)
		ed->pending_td = nullptr;
}

extern "C" void ohci_take_done_queue(ohci_record *ohci)
{
	u32 head = le32_to_cpu(ohci->hcca->done_head);
	// Cleared once read, so the same queue is not taken twice.
	ohci->hcca->done_head = cpu_to_le32(0);
	wmb();
	while (head) {
		ohci_td *td = td_by_dma(ohci, head & ~0x1fu);
		if (!td) {
			dev_err(ohci_to_hcd(ohci)->bus.controller, "bad entry %8x\n", head);
			// The rest of the chain is reachable only through this entry, so the walk ends here.
			break;
		}
		set_le(td->hw->info, TD_DONE);
		u32 info = le32_to_cpu(td->hw->info);
		if (td_cc_get(info) != TD_CC_NOERROR && (le32_to_cpu(td->ed->hw->head) & ED_HALTED))
			clear_halt(ohci, td);
		head = le32_to_cpu(td->hw->next);
		ohci_done_list_add(ohci, td);
	}
}

// Takes back finished TDs, then completes removals; the order matters because finish_unlinks waits
// for TDs still on the done list. The lock must be held. Callbacks can re-enter while it is
// dropped, and the restart bit makes the running loop go round again.
extern "C" void ohci_process(ohci_record *ohci)
{
	if (ohci->state_bits & OHCI_WORKING) {
		ohci->state_bits |= OHCI_RESTART_WORK;
		return;
	}
	ohci->state_bits |= OHCI_WORKING;
	do {
		ohci->state_bits &= u8(~OHCI_RESTART_WORK);
		while (ohci_td *td = ohci->dl_start) {
			// The list is advanced first, because takeback_td may free the TD and its callback may
			// add new entries.
			if (td == ohci->dl_end)
				ohci->dl_start = ohci->dl_end = nullptr;
			else
				ohci->dl_start = td->done_next;
			takeback_td(ohci, td);
		}
		if (ohci->ed_rm_list)
			finish_unlinks(ohci);
	} while (ohci->state_bits & OHCI_RESTART_WORK);
	ohci->state_bits &= u8(~OHCI_WORKING);
}

// Prepares everything that can fail before touching the queue. TDs are allocated outside the lock
// with the caller's flags, so the controller state is checked after the lock is taken again. On
// failure the ED stays with the endpoint for the next URB.
extern "C" int ohci_enqueue(usb_hcd *hcd, urb *u, gfp_mask gfp)
{
	ohci_record *ohci = hcd_to_ohci(hcd);
	unsigned type = usb_pipe_type(u->pipe);
	/* Isochronous streams are not carried by this controller yet. */
	if (type == USB_PIPE_ISOC)
		return -ENOSYS;
	unsigned long flags;
	spin_lock_irqsave(&ohci->lock, flags);
	ohci_ed *ed = ed_get(ohci, u->ep, u->dev, u->pipe, u->interval);
	spin_unlock_irqrestore(&ohci->lock, flags);
	if (!ed)
		return -ENOMEM;
	int n = ohci_td_count(u, usb_ep_maxp(&u->ep->desc) & 0x7ff);
	if (n < 0)
		return n;
	auto *priv = static_cast<ohci_urb_private *>(
	    kzalloc(sizeof(ohci_urb_private) + unsigned(n) * sizeof(ohci_td *), gfp));
	if (!priv)
		return -ENOMEM;
	INIT_LIST_HEAD(&priv->pending);
	priv->length = u16(n);
	priv->ed = ed;
	for (int i = 0; i < n; i++) {
		priv->td[i] = ohci_td_alloc(ohci, gfp);
		if (!priv->td[i]) {
			// The array was zeroed, so the entries not yet allocated are null and are passed over.
			urb_private_free(ohci, priv);
			return -ENOMEM;
		}
	}

	spin_lock_irqsave(&ohci->lock, flags);
	int err = 0;
	if (!hcd_run_flag(hcd, run_accessible) || !running(ohci)) {
		err = -ENODEV;
		goto fail;
	}
	err = usb_hcd_link_urb_to_ep(hcd, u);
	if (err)
		goto fail;
	// An idle ED is off the schedule. It can be linked before its TDs exist because its queue is
	// still empty.
	if (ed->state == ED_IDLE) {
		err = ed_schedule(ohci, ed);
		if (err) {
			usb_hcd_unlink_urb_from_ep(hcd, u);
			goto fail;
		}
		// The watchdog is started when the first ED comes into use, with the current frame as its
		// starting point.
		if (ohci->prev_frame_no == OHCI_WATCHDOG_OFF && list_empty(&ohci->eds_in_use)) {
			ohci->prev_frame_no = ohci_hcca_frame(ohci->hcca);
			(void)mod_timer(&ohci->io_watchdog, jiffies + OHCI_WATCHDOG_MS);
		}
		list_add(&ed->in_use_link, &ohci->eds_in_use);
	}
	u->hc_private = priv;
	td_submit_urb(ohci, u);
	spin_unlock_irqrestore(&ohci->lock, flags);
	return 0;
fail:
	spin_unlock_irqrestore(&ohci->lock, flags);
	urb_private_free(ohci, priv);
	return err;
}

// Normally just starts the removal; the URB is given back later by finish_unlinks. If its ED is
// already being removed, that removal will cover this URB too.
extern "C" int ohci_dequeue(usb_hcd *hcd, urb *u, int status)
{
	ohci_record *ohci = hcd_to_ohci(hcd);
	unsigned long flags;
	spin_lock_irqsave(&ohci->lock, flags);
	int err = usb_hcd_check_unlink_urb(hcd, u, status);
	if (!err) {
		auto *priv = static_cast<ohci_urb_private *>(u->hc_private);
		if (priv && priv->ed->state == ED_OPER)
			start_ed_unlink(ohci, priv->ed);
		// A stopped controller raises no start-of-frame interrupt, so the removal is completed
		// here.
		if (!running(ohci))
			ohci_process(ohci);
	}
	spin_unlock_irqrestore(&ohci->lock, flags);
	return err;
}

// Waits for a pending removal and then frees the endpoint's ED and dummy. It sleeps between
// checks, so it must not be called from atomic context.
extern "C" void ohci_disable_endpoint(usb_hcd *hcd, usb_endpoint_state *ep)
{
	ohci_record *ohci = hcd_to_ohci(hcd);
	unsigned long flags;
	auto *ed = static_cast<ohci_ed *>(ep->hc_private);
	if (!ed)
		return;
	for (unsigned limit = 1000;;) {
		spin_lock_irqsave(&ohci->lock, flags);
		if (!running(ohci)) {
			ed->state = ED_IDLE;
			ohci_process(ohci);
		}
		if (ed->state == ED_UNLINK) {
			// Allows about 1000 waits of one tick each. After that the ED is forced to idle and
			// the next pass takes one of the final branches.
			if (!--limit) {
				dev_warn(hcd->bus.controller, "ED unlink timeout\n");
				ed->state = ED_IDLE;
				ohci_process(ohci);
				spin_unlock_irqrestore(&ohci->lock, flags);
				continue;
			}
			spin_unlock_irqrestore(&ohci->lock, flags);
			(void)schedule_timeout_uninterruptible(1);
			continue;
		}
		if (ed->state == ED_IDLE && list_empty(&ed->td_list)) {
			ohci_td_free(ohci, ed->dummy);
			ohci_ed_free(ohci, ed);
		} else {
			// The ED is still in use or has TDs that point to it, so it is kept and only its dummy
			// is freed.
			dev_err(hcd->bus.controller, "leak ed %p (#%02x) state %d%s\n", ed,
				ep->desc.bEndpointAddress, ed->state,
				list_empty(&ed->td_list) ? "" : " (has tds)");
			ohci_td_free(ohci, ed->dummy);
		}
		break;
	}
	ep->hc_private = nullptr;
	spin_unlock_irqrestore(&ohci->lock, flags);
}
