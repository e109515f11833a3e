/*
 * The high-speed controller's asynchronous schedule: control and bulk
 * transfers as chains of qTDs behind one queue head per endpoint, the
 * ring of queue heads, completion scans and unlinking with the doorbell.
 *
 * The controller lock is released around every giveback, so a completion
 * that submits or cancels enters the driver afresh; the scan cursor lives
 * in the record, where unlinking corrects it, and a queue head being
 * scanned is never unlinked by a dequeue (it marks the head instead).
 */
#include "ehci.h"
#include "ehci_hlwd.h"

#include <asm/barrier.h>
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/scatterlist.h>
#include <norva/string.h>
#include <norva/timer.h>
#include <norva/usb_hub.h>

// Describes as much of the buffer as one qTD can hold and returns that count; the caller loops for
// the rest. The count is also kept in qtd->length, from which ehci_qtd_status works out the bytes
// moved.
extern "C" u32 ehci_qtd_fill(ehci_qtd *qtd, u32 addr, u32 length, u32 token, u32 max_packet)
{
	qtd->buffer[0] = cpu_to_le32(addr);
	qtd->buffer_hi[0] = cpu_to_le32(0);
	u32 count = QTD_PAGE - (addr % QTD_PAGE);
	// Zero length always ends here, so the status stage may pass a max_packet of 0 without
	// reaching the remainder below.
	if (length < count) {
		count = length;
	} else {
		addr += QTD_PAGE;
		addr &= ~(QTD_PAGE - 1);
		// With 4096-byte pages, address 0x1f00 gives 256 bytes in the first page and 16384 in the
		// next four. If more is left and packets are 512 bytes, 16640 is cut to 16384, since a
		// short packet in mid-transfer would look like its end.
		for (unsigned i = 1; count < length && i < 5; i++) {
			qtd->buffer[i] = cpu_to_le32(addr);
			qtd->buffer_hi[i] = cpu_to_le32(0);
			addr += QTD_PAGE;
			count = count + QTD_PAGE < length ? count + QTD_PAGE : length;
		}
		/* Not all of it: end on a packet boundary. */
		if (count != length)
			count -= count % max_packet;
	}
	qtd->token = cpu_to_le32(count << 16 | token);
	qtd->length = count;
	return count;
}

namespace
{
// Copies in whole 32-bit accesses; volatile keeps them from being merged, split or replaced by a
// block copy. The size must be a multiple of four.
void copy_words(void *to, const void *from, size_t bytes)
{
	auto *d = static_cast<volatile u32 *>(to);
	auto *s = static_cast<const volatile u32 *>(from);
	for (size_t i = 0; i < bytes / 4; i++)
		d[i] = s[i];
}

// The address is passed in because clearing wipes the field. The halted token keeps the controller
// from running the qTD, which is what lets a fresh one serve as a queue head's dummy.
void qtd_init(ehci_qtd *qtd, u32 dma)
{
	hlwd_clear_words(qtd, sizeof(*qtd));
	qtd->dma = dma;
	qtd->next = cpu_to_le32(EHCI_LIST_END);
	qtd->alt_next = cpu_to_le32(EHCI_LIST_END);
	qtd->token = cpu_to_le32(QTD_STS_HALT);
	INIT_LIST_HEAD(&qtd->qtd_link);
}

bool hcd_running(ehci_record *ehci)
{
	return ehci->rh_state >= ehci_rh_state::running;
}

/* Hands an URB back (lock held) with the lock released around its completion. */
void ehci_give_back(ehci_record *ehci, urb *u, int status) NO_THREAD_SAFETY_ANALYSIS
{
	usb_hcd *hcd = ehci_to_hcd(ehci);
	if (usb_pipe_type(u->pipe) == USB_PIPE_INTERRUPT)
		hcd->bus.bandwidth_int_reqs--;
	// -EINPROGRESS here means that no error was found and -EREMOTEIO that a read came up short;
	// both become 0 unless the URB was cancelled.
	if (!u->unlink_status && (status == -EINPROGRESS || status == -EREMOTEIO))
		status = 0;
	// Taken off the endpoint's list before the lock is dropped. When this function returns, the
	// queue head's list and flags may have changed.
	usb_hcd_unlink_urb_from_ep(hcd, u);
	spin_unlock(&ehci->lock);
	usb_hcd_giveback_urb(hcd, u, status);
	spin_lock(&ehci->lock);
}

void ehci_clear_tt(ehci_record *ehci, ehci_qh *qh, urb *u)
{
	usb_device *udev = u->dev;
	// Nothing is asked for devices without a translator hub, for interrupt endpoints, or while a
	// clear is already pending.
	if (!udev->tt || !udev->tt->hub || usb_pipe_type(u->pipe) == USB_PIPE_INTERRUPT ||
	    (qh->flags & QH_FLAG_CLEARING_TT))
		return;
	if (!udev->tt->hub->parent)
		return; /* the root hub's ports are served by the companions */
	// While the flag is set link_async refuses the queue head; ehci_tt_cleared removes it and
	// links the head if work is waiting.
	if (!usb_hub_request_tt_clear(u))
		qh->flags |= QH_FLAG_CLEARING_TT;
	(void)ehci;
}

} // namespace

extern "C" void ehci_qh_refresh(ehci_record *ehci, ehci_qh *qh)
{
	ehci_qtd *q = list_first_entry_or_null(&qh->qtd_list, ehci_qtd, qtd_link);
	ehci_qh_hw *hw = qh->hw;
	// The overlay is still in the middle of a qTD, so its progress is kept and just the pointer to
	// the following one is refreshed.
	if (q && (le32_to_cpu(hw->token) & QTD_STS_ACTIVE)) {
		hw->next = q->next;
		if (qh->flags & QH_FLAG_SHOULD_BE_INACTIVE)
			dev_warn(ehci_to_hcd(ehci)->bus.controller, "qh %p should be inactive!\n",
				 qh);
	} else if (q) {
		// Reloading the overlay is allowed only while the controller cannot reach the queue head.
		WARN_ON(qh->state != QH_STATE_IDLE);
		hw->next = cpu_to_le32(q->dma);
		hw->alt_next = cpu_to_le32(EHCI_LIST_END);
		if (!(le32_to_cpu(hw->characteristics) & QH_TOGGLE_CTL)) {
			unsigned epnum = usb_ep_num(&qh->ep->desc);
			bool out = qh->flags & QH_FLAG_OUT;
			// A cleared device toggle is the request left by ehci_reset_toggle. It is carried into
			// the overlay once and then marked as done by setting the bit again.
			if (!usb_toggle_get(qh->udev, epnum, out)) {
				hw->token &= cpu_to_le32(~QTD_TOGGLE);
				usb_toggle_set(qh->udev, epnum, out, true);
			}
		}
		// Dropping the active and halt bits makes the controller fetch the qTD at hw->next; the
		// data toggle and ping state must survive between transfers.
		hw->token &= cpu_to_le32(QTD_TOGGLE | QTD_STS_PING);
	}
	qh->flags &= u8(~QH_FLAG_SHOULD_BE_INACTIVE);
}

namespace
{
void link_async(ehci_record *ehci, ehci_qh *qh)
{
	// The queue head stays idle with its qTDs queued until the translator has been cleared.
	if (qh->flags & QH_FLAG_CLEARING_TT)
		return;
	WARN_ON(qh->state != QH_STATE_IDLE);
	// The overlay must be ready before the head is reachable.
	ehci_qh_refresh(ehci, qh);
	ehci_qh *head = ehci->async_head;
	qh->next = head->next;
	qh->hw->link = head->hw->link;
	// The new head's own link has to be in memory before the ring points to it, or the controller
	// could follow a stale one.
	wmb();
	head->next = qh;
	head->hw->link = cpu_to_le32(qh->dma | QH_LINK_TYPE_QH);
	qh->state = QH_STATE_LINKED;
	qh->xacterrs = 0;
	qh->unlink_reason = 0;
	// Paired with ehci_async_off_later in ehci_finish_async_unlink, once for each time a queue
	// head is linked.
	ehci_async_on(ehci);
}

void start_iaa_cycle(ehci_record *ehci)
{
	// A stopped controller would not answer the doorbell, so the unlink is finished at once.
	if (!hcd_running(ehci)) {
		ehci_finish_async_unlink(ehci);
	} else if (ehci->rh_state == ehci_rh_state::running &&
		   !(ehci->state_flags & EHCI_FLAG_IAA_CYCLE)) {
		// The changed ring must be in memory before the doorbell rings, since the answer vouches
		// for what the controller read after it. One cycle runs at a time, and the read back
		// pushes the write out.
		wmb();
		ehci_write_reg(ehci, ehci->command | EHCI_CMD_IAAD, ehci_op(ehci, EHCI_USBCMD));
		(void)ehci_read_reg(ehci, ehci_op(ehci, EHCI_USBCMD));
		ehci->state_flags |= EHCI_FLAG_IAA_CYCLE;
		// Ends the cycle even if its interrupt does not arrive.
		ehci_arm_event(ehci, ehci_ev_iaa_watchdog, true);
	}
}

/* Takes a linked queue head out of the ring onto the unlink list. */
void single_unlink_async(ehci_record *ehci, ehci_qh *qh)
{
	// The head must be in the ring, as the walk below has no other end; callers check for
	// QH_STATE_LINKED. Its own links are left intact, so a controller standing on it still finds
	// its way back into the ring.
	qh->state = QH_STATE_UNLINK_WAIT;
	list_add_tail(&qh->unlink_node, &ehci->async_unlink);
	ehci_qh *prev = ehci->async_head;
	while (prev->next != qh)
		prev = prev->next;
	prev->hw->link = qh->hw->link;
	prev->next = qh->next;
	// A scan may have released the lock with its cursor on this head, and is moved past it.
	if (ehci->scan_cursor == qh)
		ehci->scan_cursor = qh->next;
}
} // namespace

extern "C" ehci_qtd *ehci_new_qtd(ehci_record *ehci, gfp_mask gfp)
{
	dma_addr_t dma;
	auto *qtd = static_cast<ehci_qtd *>(dma_pool_get_block(ehci->qtd_pool, gfp, &dma));
	if (qtd)
		qtd_init(qtd, u32(dma));
	return qtd;
}

extern "C" void ehci_free_qtd(ehci_record *ehci, ehci_qtd *qtd)
{
	dma_pool_put_block(ehci->qtd_pool, qtd, qtd->dma);
}

extern "C" ehci_qh *ehci_new_qh(ehci_record *ehci, gfp_mask gfp)
{
	auto *qh = static_cast<ehci_qh *>(kzalloc(sizeof(ehci_qh), gfp));
	if (!qh)
		return nullptr;
	dma_addr_t dma;
	qh->hw = static_cast<ehci_qh_hw *>(dma_pool_get_block(ehci->qh_pool, gfp, &dma));
	if (!qh->hw)
		goto fail;
	hlwd_clear_words(qh->hw, sizeof(*qh->hw));
	qh->dma = u32(dma);
	INIT_LIST_HEAD(&qh->qtd_list);
	INIT_LIST_HEAD(&qh->intr_node);
	INIT_LIST_HEAD(&qh->unlink_node);
	// A queue head owns one halted qTD from the start: it marks the end of the queue, and
	// ehci_qh_append fills it with the next request.
	qh->dummy = ehci_new_qtd(ehci, gfp);
	if (!qh->dummy) {
		dma_pool_put_block(ehci->qh_pool, qh->hw, qh->dma);
		goto fail;
	}
	return qh;
fail:
	kfree(qh);
	return nullptr;
}

// The queue head must be out of the ring and have no qTDs left. Its dummy is not on the list and
// is freed here.
extern "C" void ehci_qh_destroy(ehci_record *ehci, ehci_qh *qh)
{
	WARN_ON(!list_empty(&qh->qtd_list));
	WARN_ON(qh->next);
	if (qh->dummy)
		ehci_free_qtd(ehci, qh->dummy);
	dma_pool_put_block(ehci->qh_pool, qh->hw, qh->dma);
	kfree(qh);
}

extern "C" void ehci_free_qtd_list(ehci_record *ehci, list_head *list)
{
	ehci_qtd *qtd, *tmp;
	list_for_each_entry_safe(qtd, tmp, list, qtd_link)
	{
		list_del(&qtd->qtd_link);
		ehci_free_qtd(ehci, qtd);
	}
}

namespace
{
/* A new qTD of the URB after `prev` in the chain, or none. */
ehci_qtd *chain_qtd(ehci_record *ehci, list_head *list, ehci_qtd *prev, urb *u, gfp_mask gfp)
{
	// On failure the chain built so far is untouched, and the caller frees the whole list.
	ehci_qtd *next = ehci_new_qtd(ehci, gfp);
	if (!next)
		return nullptr;
	next->owner = u;
	prev->next = cpu_to_le32(next->dma);
	list_add_tail(&next->qtd_link, list);
	return next;
}
} // namespace

extern "C" bool ehci_build_qtds(ehci_record *ehci, urb *u, list_head *list, gfp_mask gfp)
{
	ehci_qtd *qtd = ehci_new_qtd(ehci, gfp);
	if (!qtd)
		return false;
	// Listed before anything else can fail, so the cleanup at the end finds it.
	list_add_tail(&qtd->qtd_link, list);
	qtd->owner = u;
	u32 token = QTD_STS_ACTIVE | QTD_CERR_3;
	u32 len = u->length;
	bool in = usb_pipe_is_in(u->pipe);
	bool control = usb_pipe_type(u->pipe) == USB_PIPE_CONTROL;
	if (control) {
		(void)ehci_qtd_fill(qtd, u32(u->setup_dma), 8, token | QTD_PID_SETUP, 8);
		// The setup packet goes out with toggle 0 and the stage after it starts with toggle 1.
		token ^= QTD_TOGGLE;
		qtd = chain_qtd(ehci, list, qtd, u, gfp);
		if (!qtd)
			goto fail;
		// Without data this second qTD is the status stage, which is then an IN; the loop below
		// fills it with zero bytes and ends.
		if (len == 0)
			token |= QTD_PID_IN;
	}

	{
		scatterlist *sg = nullptr;
		int sgs_left = 0;
		u32 buf, this_sg_len;
		// For a plain buffer sgs_left stays 0, so the loop ends when the single piece is used up.
		if (len > 0 && u->mapped_sgs > 0) {
			sg = u->sg;
			sgs_left = u->mapped_sgs;
			buf = u32(sg->dma_address);
			this_sg_len = sg->dma_length < len ? sg->dma_length : len;
		} else {
			buf = u32(u->buffer_dma);
			this_sg_len = len;
		}
		if (in)
			token |= QTD_PID_IN;
		u32 maxpacket = usb_ep_maxp(&u->ep->desc) & 0x7ff;
		for (;;) {
			u32 count = ehci_qtd_fill(qtd, buf, this_sg_len, token, maxpacket);
			this_sg_len -= count;
			len -= count;
			buf += count;
			// A non-end alt_next on a read is what makes ehci_qh_completions stop the queue when
			// the qTD comes up short.
			if (in)
				qtd->alt_next = ehci->async_head->hw->alt_next;
			/* An odd number of packets leaves the other toggle next. */
			if (maxpacket && ((count + maxpacket - 1) / maxpacket) % 2)
				token ^= QTD_TOGGLE;
			if (this_sg_len == 0) {
				if (--sgs_left <= 0 || len == 0)
					break;
				sg = sg_next_entry(sg);
				buf = u32(sg->dma_address);
				// The last entry may be longer than the request, so the piece is limited to what
				// remains of len.
				this_sg_len = sg->dma_length < len ? sg->dma_length : len;
			}
			qtd = chain_qtd(ehci, list, qtd, u, gfp);
			if (!qtd)
				goto fail;
		}
	}

	// For a read that tolerates short data, a short last qTD needs no stop: the controller may go
	// straight on to the next URB. Control transfers keep the stop because their status stage is
	// still to come.
	if (!(u->flags & xf_short_is_error) && !control)
		qtd->alt_next = cpu_to_le32(EHCI_LIST_END);

	if (u->length != 0) {
		bool extra = false;
		// A control transfer with data ends in an empty packet with toggle 1. A bulk or interrupt
		// OUT gets an empty packet on request when its length is an exact multiple of the packet
		// size, such as 1024 bytes in packets of 512.
		if (control) {
			extra = true;
			token ^= QTD_PID_IN; /* the status stage goes the other way */
			token |= QTD_TOGGLE;
		} else if (!in && (u->flags & xf_send_zlp) &&
			   !(u->length % (usb_ep_maxp(&u->ep->desc) & 0x7ff))) {
			extra = true;
		}
		if (extra) {
			qtd = chain_qtd(ehci, list, qtd, u, gfp);
			if (!qtd)
				goto fail;
			(void)ehci_qtd_fill(qtd, 0, 0, token, 0);
		}
	}
	// Set on the last qTD alone, so an URB that runs to its end asks for one interrupt.
	qtd->token |= cpu_to_le32(QTD_IOC);
	return true;
fail:
	ehci_free_qtd_list(ehci, list);
	return false;
}

extern "C" ehci_qh *ehci_qh_make(ehci_record *ehci, urb *u, gfp_mask gfp)
{
	ehci_qh *qh = ehci_new_qh(ehci, gfp);
	if (!qh)
		return nullptr;
	usb_device *udev = u->dev;
	u32 pipe = u->pipe;
	unsigned type = usb_pipe_type(pipe);
	bool in = usb_pipe_is_in(pipe);
	u32 maxp = usb_ep_maxp(&u->ep->desc) & 0x7ff;
	u32 mult = ((usb_ep_maxp(&u->ep->desc) >> 11) & 3) + 1;
	qh->udev = udev;
	qh->ep = u->ep;
	// The queue head already exists here, so a refusal goes through ehci_qh_destroy.
	if (maxp > 1024)
		goto bad;
	{
		// The device number is in the low 7 bits and the endpoint starts at bit 8; ehci_qh_append
		// relies on this when it clears the number.
		u32 info1 = usb_pipe_devnum(pipe) | usb_pipe_endpoint(pipe) << 8;
		u32 info2 = 0;
		switch (udev->speed) {
		case USB_LOW_SPEED:
			info1 |= QH_SPEED_LOW;
			[[fallthrough]];
		case USB_FULL_SPEED:
			info1 |= maxp << 16;
			// Control stages set their own toggles, so the toggle is taken from each qTD rather
			// than carried in the overlay.
			if (type == USB_PIPE_CONTROL)
				info1 |= QH_CONTROL_EP | QH_TOGGLE_CTL;
			info2 |= 1u << 30 | udev->tt_port << 23;
			// The hub number stays 0 when the translator belongs to the root hub, which has no
			// parent.
			if (udev->tt && udev->tt->hub && udev->tt->hub->parent)
				info2 |= u32(udev->tt->hub->number) << 16;
			break;
		case USB_HIGH_SPEED:
			info1 |= QH_SPEED_HIGH;
			if (type == USB_PIPE_CONTROL) {
				info1 |= 4u << 28 | 64u << 16 | QH_TOGGLE_CTL;
				info2 |= 1u << 30;
			} else if (type == USB_PIPE_BULK) {
				info1 |= 4u << 28 | maxp << 16;
				info2 |= 1u << 30;
			} else {
				info1 |= maxp << 16;
				// Interrupt endpoints take their transactions per microframe from the descriptor;
				// control and bulk use 1 in the same field.
				info2 |= mult << 30;
			}
			break;
		default:
			goto bad;
		}
		qh->state = QH_STATE_IDLE;
		qh->hw->characteristics = cpu_to_le32(info1);
		qh->hw->capabilities = cpu_to_le32(info2);
	}
	if (type == USB_PIPE_INTERRUPT)
		ehci_qh_periodic_figures(ehci, qh, u, maxp, mult, in);
	if (!in)
		qh->flags |= QH_FLAG_OUT;
	// Marks the toggle as in step with the overlay, which starts zeroed, so the first refresh does
	// not treat it as a pending reset.
	usb_toggle_set(udev, usb_pipe_endpoint(pipe), !in, true);
	return qh;
bad:
	ehci_qh_destroy(ehci, qh);
	return nullptr;
}

// Puts a finished chain behind whatever the endpoint has queued, even while the controller is
// running the queue. Returns null only when no queue head could be made; the caller's list is then
// untouched and still the caller's to free.
extern "C" ehci_qh *ehci_qh_append(ehci_record *ehci, urb *u, list_head *qtds)
{
	auto *qh = static_cast<ehci_qh *>(u->ep->hc_private);
	if (!qh) {
		qh = ehci_qh_make(ehci, u, GFP_ATOMIC);
		if (!qh)
			return nullptr;
		u->ep->hc_private = qh;
	}
	// A request to device 0 may meet a queue head made under another device number, so the number
	// is cleared.
	if (usb_pipe_endpoint(u->pipe) == 0 && usb_pipe_devnum(u->pipe) == 0)
		qh->hw->characteristics &= cpu_to_le32(~0x7fu);
	if (!list_empty(qtds)) {
		ehci_qtd *qtd = list_first_entry(qtds, ehci_qtd, qtd_link);
		le32 token = qtd->token;
		// The token is held back and the qTD halted, so the controller cannot start on a
		// half-built queue.
		qtd->token = cpu_to_le32(QTD_STS_HALT);
		// The controller may already be pointing at the dummy, so the first qTD's contents move
		// into it and the emptied qTD becomes the new dummy. With dummy D and a list A, B, the
		// queue becomes D holding A's contents, then B, and B links to A as the new end.
		ehci_qtd *dummy = qh->dummy;
		u32 dma = dummy->dma;
		copy_words(dummy, qtd, sizeof(*qtd));
		// The copy overwrote the dummy's own bus address, which must stay with its memory.
		dummy->dma = dma;
		/* The old dummy takes the first qTD's place in the new list. */
		list_del(&qtd->qtd_link);
		list_add(&dummy->qtd_link, qtds);
		list_splice_tail(qtds, &qh->qtd_list);
		qtd_init(qtd, qtd->dma);
		qh->dummy = qtd;
		ehci_qtd *last = list_last_entry(&qh->qtd_list, ehci_qtd, qtd_link);
		last->next = cpu_to_le32(qtd->dma);
		/* The list head points at whatever the caller's list last held;
		 * it is not used again. */
		wmb();
		// This store hands the whole chain over; the barrier before it makes sure every link is
		// visible first.
		dummy->token = token;
	}
	u->hc_private = qh;
	return qh;
}

// The queue callback runs with the lock held and interrupts off. If it fails it must leave the
// qTDs on the list, because they are freed here along with those of any earlier failure.
extern "C" int ehci_submit_linked(ehci_record *ehci, urb *u, list_head *qtds,
				  int (*queue)(ehci_record *ehci, urb *u, list_head *qtds))
{
	usb_hcd *hcd = ehci_to_hcd(ehci);
	unsigned long flags;
	spin_lock_irqsave(&ehci->lock, flags);
	int err = 0;
	if (!hcd_run_flag(hcd, run_accessible)) {
		err = -ESHUTDOWN;
	} else if ((err = usb_hcd_link_urb_to_ep(hcd, u)) == 0) {
		err = queue(ehci, u, qtds);
		if (err)
			usb_hcd_unlink_urb_from_ep(hcd, u);
	}
	spin_unlock_irqrestore(&ehci->lock, flags);
	if (err)
		ehci_free_qtd_list(ehci, qtds);
	return err;
}

namespace
{
int queue_async(ehci_record *ehci, urb *u, list_head *qtds)
{
	ehci_qh *qh = ehci_qh_append(ehci, u, qtds);
	if (!qh)
		return -ENOMEM;
	// A linked head picks up the new qTDs through its old dummy. One that is being unlinked is
	// linked again by ehci_finish_async_unlink if its list is not empty.
	if (qh->state == QH_STATE_IDLE)
		link_async(ehci, qh);
	return 0;
}

/* A control or bulk request: its chain linked under the lock onto the endpoint's queue head. */
int ehci_submit_async(ehci_record *ehci, urb *u, list_head *qtds)
{
	return ehci_submit_linked(ehci, u, qtds, queue_async);
}
} // namespace

extern "C" int ehci_enqueue(usb_hcd *hcd, urb *u, gfp_mask gfp)
{
	ehci_record *ehci = hcd_to_ehci(hcd);
	LIST_HEAD(qtds);
	switch (usb_pipe_type(u->pipe)) {
	case USB_PIPE_CONTROL:
		// With 4096-byte pages five pointers cover at least 16385 bytes at any offset, so a data
		// stage in one plain buffer fits a single qTD.
		if (u->length > 16384)
			return -EMSGSIZE;
		[[fallthrough]];
	case USB_PIPE_BULK:
		if (!ehci_build_qtds(ehci, u, &qtds, gfp))
			return -ENOMEM;
		return ehci_submit_async(ehci, u, &qtds);
	case USB_PIPE_INTERRUPT:
		if (!ehci_build_qtds(ehci, u, &qtds, gfp))
			return -ENOMEM;
		return ehci_submit_linked(ehci, u, &qtds, ehci_queue_intr);
	default:
		return ehci_submit_isoc(ehci, u, gfp);
	}
}

// Adds the bytes this qTD moved to the URB and translates its token. -EINPROGRESS means nothing
// ended the URB here. An IN of 512 bytes with 100 remaining adds 412 and gives -EREMOTEIO.
extern "C" int ehci_qtd_status(urb *u, const ehci_qtd *qtd, u32 token)
{
	u32 remaining = (token >> 16) & 0x7fff;
	unsigned pid = (token >> 8) & 3;
	// PID 2 is the setup packet, whose eight bytes are not part of the data.
	if (pid != 2)
		u->actual_length += qtd->length - remaining;
	if (u->unlink_status)
		return -EINPROGRESS;
	int status = -EINPROGRESS;
	if (remaining && pid == 1)
		status = -EREMOTEIO;
	if (token & QTD_STS_HALT) {
		// The order matters, since several bits can be set together. A nonzero error counter at
		// bit 10 means the halt came with retries left, so it is taken as a stall, and it is
		// looked at before the plain missed-microframe and buffer cases.
		if (token & QTD_STS_BABBLE)
			status = -EOVERFLOW;
		else if ((token & QTD_STS_MMF) && pid == 1)
			status = -EPROTO;
		else if ((token >> 10) & 3)
			status = -EPIPE;
		else if (token & QTD_STS_MMF)
			status = -EPROTO;
		else if (token & QTD_STS_DBE)
			status = pid == 1 ? -ENOSR : -ECOMM;
		else
			status = -EPROTO;
	}
	return status;
}

extern "C" u8 ehci_qh_completions(ehci_record *ehci, ehci_qh *qh)
{
	// While this state is set, a dequeue made from a completion just flags the head instead of
	// unlinking it. The saved state is put back at the end.
	u8 state = qh->state;
	qh->state = QH_STATE_COMPLETING;
	// An idle head is out of the controller's reach, so its active qTDs may be removed as well.
	bool stopped = state == QH_STATE_IDLE;
	u8 reason = 0;
	ehci_qh_hw *hw = qh->hw;
	for (;;) {
		ehci_qtd *last = nullptr;
		int last_status = -EINPROGRESS;
		qh->flags &= u8(~QH_FLAG_DEQUEUE_DURING_GIVEBACK);
		list_head *pos = qh->qtd_list.next;
		while (pos != &qh->qtd_list) {
			ehci_qtd *qtd = record_of(pos, ehci_qtd, qtd_link);
			urb *u = qtd->owner;
			// A finished qTD is freed one step late, so its URB is returned only when the next qTD
			// belongs to another URB. By then the URB has no qTD on the list, and the status
			// starts afresh for the next one.
			if (last) {
				urb *done = last->owner;
				ehci_free_qtd(ehci, last);
				last = nullptr;
				if (done != u) {
					ehci_give_back(ehci, done, last_status);
					last_status = -EINPROGRESS;
				}
			}
			rmb();
			u32 token = le32_to_cpu(qtd->token);
			if (!(token & QTD_STS_ACTIVE)) {
				if (token & QTD_STS_HALT) {
					// Transaction errors that used up the hardware's retries are tried again.
					// xacterrs returns to 0 with each qTD taken off, so one qTD gets up to 31
					// restarts before it counts as halted.
					if ((token & QTD_STS_XACT) && !((token >> 10) & 3) &&
					    ++qh->xacterrs < 32 && !u->unlink_status) {
						/* Restart it: the error may be a passing one. */
						token &= ~(QTD_STS_HALT | 0xc00u);
						token |= QTD_STS_ACTIVE | QTD_CERR_3;
						// The qTD is made active before the overlay, whose token sets the
						// controller going again.
						qtd->token = cpu_to_le32(token);
						wmb();
						hw->token = cpu_to_le32(token);
						break;
					}
					stopped = true;
					reason |= QH_UNLINK_HALTED;
				} else if (((token >> 16) & 0x7fff) && ((token >> 8) & 3) == 1 &&
					   le32_to_cpu(qtd->alt_next) != EHCI_LIST_END) {
					// The rest of this URB's qTDs will not run; marking the queue stopped lets the
					// loop remove them although they are still active.
					stopped = true;
					reason |= QH_UNLINK_SHORT_READ;
				}
			} else if (!stopped && hcd_running(ehci)) {
				break; /* the controller still owns it */
			} else {
				// An active qTD on a stopped queue goes only if the controller is down, its URB
				// was cancelled, or an earlier qTD of the same URB already ended it.
				stopped = true;
				if (!hcd_running(ehci)) {
					last_status = -ESHUTDOWN;
					reason |= QH_UNLINK_SHUTDOWN;
				} else if (last_status == -EINPROGRESS && !u->unlink_status) {
					pos = pos->next; /* another URB's, left queued */
					continue;
				}
				// The controller had begun this qTD, so the byte count is in the overlay rather
				// than in the qTD. The active bit is cleared there so that a later refresh does
				// not resume a qTD that is gone.
				if (state == QH_STATE_IDLE && qtd->qtd_link.prev == &qh->qtd_list &&
				    (le32_to_cpu(hw->token) & QTD_STS_ACTIVE)) {
					token = le32_to_cpu(hw->token);
					hw->token &= cpu_to_le32(~QTD_STS_ACTIVE);
					qh->flags |= QH_FLAG_SHOULD_BE_INACTIVE;
					ehci_clear_tt(ehci, qh, u);
				}
			}
			// The first result that ends an URB is kept; its later qTDs are removed without being
			// looked at.
			if (last_status == -EINPROGRESS) {
				last_status = ehci_qtd_status(u, qtd, token);
				// A short read whose alt_next is the list end was allowed to be short and does not
				// count as an ending.
				if (last_status == -EREMOTEIO &&
				    le32_to_cpu(qtd->alt_next) == EHCI_LIST_END)
					last_status = -EINPROGRESS;
				if (last_status != -EINPROGRESS && last_status != -EREMOTEIO &&
				    last_status != -EPIPE)
					ehci_clear_tt(ehci, qh, u);
			}
			// The qTDs before this one stay queued, so the chain is joined around it. At the front
			// of the list ehci_qh_refresh sets the pointer instead.
			if (stopped && qtd->qtd_link.prev != &qh->qtd_list) {
				ehci_qtd *prev = list_prev_entry(qtd, qtd_link);
				prev->next = qtd->next;
			}
			pos = pos->next;
			list_del(&qtd->qtd_link);
			last = qtd;
			qh->xacterrs = 0;
		}
		if (last) {
			urb *done = last->owner;
			ehci_free_qtd(ehci, last);
			ehci_give_back(ehci, done, last_status);
		}
		// A completion may have cancelled an URB the loop had already passed. An idle head has no
		// unlink ahead of it to catch that, so the list is scanned again.
		if (!(qh->flags & QH_FLAG_DEQUEUE_DURING_GIVEBACK) || state != QH_STATE_IDLE)
			break;
	}
	qh->state = state;
	// The overlay cannot simply run on from here. The reason makes the caller unlink the head, and
	// linking it again reloads the overlay.
	if (stopped || le32_to_cpu(hw->next) == EHCI_LIST_END)
		reason |= QH_UNLINK_DUMMY_OVERLAY;
	return reason;
}

extern "C" void ehci_unlink_async_qh(ehci_record *ehci, ehci_qh *qh)
{
	// Completions and dequeues can both ask for the same unlink; the second request finds another
	// state and does nothing.
	if (qh->state != QH_STATE_LINKED)
		return;
	single_unlink_async(ehci, qh);
	start_iaa_cycle(ehci);
}

namespace
{
bool is_intr_qh(const ehci_qh *qh)
{
	return usb_ep_type(&qh->ep->desc) == USB_EP_INTERRUPT;
}

/* Unlinks a queue head from whichever schedule holds it. */
void unlink_qh(ehci_record *ehci, ehci_qh *qh)
{
	if (is_intr_qh(qh))
		ehci_unlink_intr(ehci, qh);
	else
		ehci_unlink_async_qh(ehci, qh);
}
} // namespace

extern "C" void ehci_scan_async(ehci_record *ehci)
{
	bool check_unlinks_later = false;
	ehci->scan_cursor = ehci->async_head->next;
	while (ehci->scan_cursor) {
		ehci_qh *qh = ehci->scan_cursor;
		// Moved on before the completions run, because they release the lock and this head may
		// leave the ring; single_unlink_async corrects the cursor if its new target goes.
		ehci->scan_cursor = qh->next;
		if (list_empty(&qh->qtd_list))
			continue;
		/* A dequeue during the scan left its reason on the queue head. */
		qh->unlink_reason |= ehci_qh_completions(ehci, qh);
		if (qh->unlink_reason) {
			ehci_unlink_async_qh(ehci, qh);
		} else if (list_empty(&qh->qtd_list) && qh->state == QH_STATE_LINKED) {
			// An empty head is stamped rather than unlinked, so an endpoint that is soon used
			// again stays in the ring.
			qh->unlink_cycle = ehci->async_unlink_cycle;
			check_unlinks_later = true;
		}
	}
	if (check_unlinks_later && ehci->rh_state == ehci_rh_state::running &&
	    !(ehci->enabled_events & (1u << ehci_ev_async_unlinks))) {
		ehci_arm_event(ehci, ehci_ev_async_unlinks, true);
		// Heads stamped 5 differ from the new cycle 6 when the timer fires and may go; a head that
		// empties after this is stamped 6 and lasts another round.
		ehci->async_unlink_cycle++;
	}
}

extern "C" void ehci_async_unlink_empty(ehci_record *ehci)
{
	ehci_qh *candidate = nullptr;
	unsigned count = 0;
	for (ehci_qh *qh = ehci->async_head->next; qh; qh = qh->next) {
		if (!list_empty(&qh->qtd_list) || qh->state != QH_STATE_LINKED)
			continue;
		count++;
		if (qh->unlink_cycle != ehci->async_unlink_cycle)
			candidate = qh;
	}
	// One head goes at a time, and only when no other unlink is pending. New heads are linked at
	// the front, so the last match is the one linked longest ago.
	if (list_empty(&ehci->async_unlink) && candidate) {
		candidate->unlink_reason |= QH_UNLINK_QUEUE_EMPTY;
		ehci_unlink_async_qh(ehci, candidate);
		count--;
	}
	if (count > 0) {
		ehci_arm_event(ehci, ehci_ev_async_unlinks, true);
		ehci->async_unlink_cycle++;
	}
}

extern "C" void ehci_end_iaa_cycle(ehci_record *ehci)
{
	// Cleared first, so that ehci_finish_async_unlink can start the next cycle.
	ehci->state_flags &= u8(~EHCI_FLAG_IAA_CYCLE);
	ehci_finish_async_unlink(ehci);
}

extern "C" void ehci_iaa_watchdog(ehci_record *ehci)
{
	if (!(ehci->state_flags & EHCI_FLAG_IAA_CYCLE) || ehci->rh_state != ehci_rh_state::running)
		return;
	u32 cmd = ehci_read_reg(ehci, ehci_op(ehci, EHCI_USBCMD));
	u32 status = ehci_read_reg(ehci, ehci_op(ehci, EHCI_USBSTS));
	// Acknowledges an answer that came without its interrupt being handled, so that it is not
	// taken for the answer to a later doorbell.
	if ((status & EHCI_STS_IAA) || !(cmd & EHCI_CMD_IAAD))
		ehci_write_reg(ehci, EHCI_STS_IAA, ehci_op(ehci, EHCI_USBSTS));
	ehci_end_iaa_cycle(ehci);
}

extern "C" void ehci_finish_async_unlink(ehci_record *ehci)
{
	if (list_empty(&ehci->async_unlink))
		return;
	ehci_qh *qh = list_first_entry(&ehci->async_unlink, ehci_qh, unlink_node);
	// Set when a completion in the loop below led back here. The outer call then does the
	// emptying, as it looks at async_idle afresh on each pass.
	bool early = ehci->state_flags & EHCI_FLAG_ASYNC_UNLINKING;
	if (!hcd_running(ehci)) {
		list_splice_tail_init(&ehci->async_unlink, &ehci->async_idle);
	} else if (qh->state == QH_STATE_UNLINK) {
		list_move_tail(&qh->unlink_node, &ehci->async_idle);
	} else {
		bool safe =
		    (qh->unlink_reason &
		     (QH_UNLINK_HALTED | QH_UNLINK_SHORT_READ | QH_UNLINK_DUMMY_OVERLAY)) ||
		    ((qh->unlink_reason & QH_UNLINK_QUEUE_EMPTY) && list_empty(&qh->qtd_list)) ||
		    (le32_to_cpu(qh->hw->token) & QTD_STS_HALT);
		// Without a sign that the queue had come to rest, the overlay is compared with the last
		// look. A change means the controller may still be writing to it, so the head waits for
		// another look.
		if (!safe) {
			u32 cur_qtd = le32_to_cpu(qh->hw->current_qtd);
			u32 token = le32_to_cpu(qh->hw->token);
			if (cur_qtd != ehci->last_seen_current || token != ehci->last_seen_token) {
				ehci->last_seen_current = cur_qtd;
				ehci->last_seen_token = token;
				ehci_arm_event(ehci, ehci_ev_active_unlink, true);
				return;
			}
		}
		qh->state = QH_STATE_UNLINK;
		early = true;
	}
	// Forgets the recorded values, so the next head is not compared with this one's.
	ehci->last_seen_current = ~0u;
	if (!list_empty(&ehci->async_unlink))
		start_iaa_cycle(ehci);
	if (early)
		return;
	ehci->state_flags |= EHCI_FLAG_ASYNC_UNLINKING;
	while (!list_empty(&ehci->async_idle)) {
		qh = list_first_entry(&ehci->async_idle, ehci_qh, unlink_node);
		list_del_init(&qh->unlink_node);
		qh->state = QH_STATE_IDLE;
		qh->next = nullptr;
		// The lock may be released in here, which is why the loop takes the first entry anew each
		// time and the node was removed beforehand.
		if (!list_empty(&qh->qtd_list))
			(void)ehci_qh_completions(ehci, qh);
		if (!list_empty(&qh->qtd_list) && ehci->rh_state == ehci_rh_state::running)
			link_async(ehci, qh);
		// Comes after the possible relinking, so the count does not touch zero while the head
		// still has work.
		ehci_async_off_later(ehci);
		if (!ehci->async_count)
			WARN_ON(ehci->async_head->next || !list_empty(&ehci->async_unlink) ||
				!list_empty(&ehci->async_idle));
	}
	ehci->state_flags &= u8(~EHCI_FLAG_ASYNC_UNLINKING);
}

extern "C" int ehci_dequeue(usb_hcd *hcd, urb *u, int status)
{
	ehci_record *ehci = hcd_to_ehci(hcd);
	unsigned long flags;
	spin_lock_irqsave(&ehci->lock, flags);
	int err = usb_hcd_check_unlink_urb(hcd, u, status);
	// An isochronous URB is left to ehci_scan_isoc, which returns it when its last frame has
	// passed.
	if (err || usb_pipe_type(u->pipe) == USB_PIPE_ISOC) {
		spin_unlock_irqrestore(&ehci->lock, flags);
		return err;
	}
	auto *qh = static_cast<ehci_qh *>(u->hc_private);
	if (qh) {
		qh->unlink_reason |= QH_UNLINK_REQUESTED;
		// Heads already being unlinked need nothing more: ehci_finish_async_unlink runs their
		// completions and finds the cancelled URB.
		switch (qh->state) {
		case QH_STATE_LINKED:
			unlink_qh(ehci, qh);
			break;
		case QH_STATE_COMPLETING:
			qh->flags |= QH_FLAG_DEQUEUE_DURING_GIVEBACK;
			break;
		case QH_STATE_IDLE:
			(void)ehci_qh_completions(ehci, qh);
			break;
		default:
			break;
		}
	}
	spin_unlock_irqrestore(&ehci->lock, flags);
	return 0;
}

// Waits until nothing uses the endpoint, then frees its stream or queue head. It sleeps for a tick
// between attempts with the lock released, so it must not be called from atomic context.
extern "C" void ehci_disable_endpoint(usb_hcd *hcd, usb_endpoint_state *ep)
{
	ehci_record *ehci = hcd_to_ehci(hcd);
	unsigned long flags;
	for (;;) {
		spin_lock_irqsave(&ehci->lock, flags);
		if (usb_ep_type(&ep->desc) == USB_EP_ISOC) {
			/* A stream goes once its last descriptors completed. */
			if (ehci_iso_stream_release(ehci, ep))
				break;
			spin_unlock_irqrestore(&ehci->lock, flags);
			schedule_timeout_uninterruptible(1);
			continue;
		}
		auto *qh = static_cast<ehci_qh *>(ep->hc_private);
		if (!qh)
			break;
		qh->unlink_reason |= QH_UNLINK_REQUESTED;
		bool wait = false;
		switch (qh->state) {
		case QH_STATE_LINKED:
			if (list_empty(&qh->qtd_list))
				qh->unlink_reason |= QH_UNLINK_QUEUE_EMPTY;
			else
				WARN_ON(true);
			unlink_qh(ehci, qh);
			wait = true;
			break;
		case QH_STATE_UNLINK:
		case QH_STATE_UNLINK_WAIT:
		case QH_STATE_COMPLETING:
			wait = true;
			break;
		case QH_STATE_IDLE:
			if (qh->flags & QH_FLAG_CLEARING_TT) {
				wait = true;
			} else if (list_empty(&qh->qtd_list)) {
				// Interrupt bandwidth stays booked while the head is idle and is given back here,
				// provided it was ever booked.
				if (is_intr_qh(qh) && qh->ps.bw_uperiod)
					ehci_book_intr_bandwidth(ehci, qh, -1);
				ehci_qh_destroy(ehci, qh);
				ep->hc_private = nullptr;
				spin_unlock_irqrestore(&ehci->lock, flags);
				return;
			}
			[[fallthrough]];
		// Reached from the idle case too. A head waiting for its translator is tried again, while
		// an idle one that still has qTDs is reported and detached from the endpoint.
		default:
			if (wait)
				break;
			dev_err(hcd->bus.controller, "qh %p (#%02x) state %d%s\n", qh,
				ep->desc.bEndpointAddress, qh->state,
				list_empty(&qh->qtd_list) ? "" : "(has tds)");
			ep->hc_private = nullptr;
			spin_unlock_irqrestore(&ehci->lock, flags);
			return;
		}
		spin_unlock_irqrestore(&ehci->lock, flags);
		schedule_timeout_uninterruptible(1);
	}
	// Both early exits from the loop arrive here still holding the lock.
	ep->hc_private = nullptr;
	spin_unlock_irqrestore(&ehci->lock, flags);
}

extern "C" void ehci_reset_toggle(usb_hcd *hcd, usb_endpoint_state *ep)
{
	ehci_record *ehci = hcd_to_ehci(hcd);
	unsigned type = usb_ep_type(&ep->desc);
	if (type != USB_EP_BULK && type != USB_EP_INTERRUPT)
		return;
	unsigned long flags;
	spin_lock_irqsave(&ehci->lock, flags);
	auto *qh = static_cast<ehci_qh *>(ep->hc_private);
	if (qh) {
		if (!list_empty(&qh->qtd_list)) {
			static bool warned;
			if (!warned) {
				warned = true;
				WARN(true, "clear_halt for a busy endpoint\n");
			}
		} else {
			// Clearing the bit changes nothing in the hardware yet. The overlay follows in
			// ehci_qh_refresh, which runs when a head is linked, so a linked head is unlinked now
			// and the next request brings it back with toggle 0.
			usb_toggle_set(qh->udev, usb_ep_num(&ep->desc), !usb_ep_is_in(&ep->desc),
				       false);
			qh->unlink_reason |= QH_UNLINK_REQUESTED;
			unlink_qh(ehci, qh);
		}
	}
	spin_unlock_irqrestore(&ehci->lock, flags);
}

extern "C" void ehci_tt_cleared(usb_hcd *hcd, usb_endpoint_state *ep)
{
	ehci_record *ehci = hcd_to_ehci(hcd);
	unsigned long flags;
	spin_lock_irqsave(&ehci->lock, flags);
	auto *qh = static_cast<ehci_qh *>(ep->hc_private);
	if (qh) {
		qh->flags &= u8(~QH_FLAG_CLEARING_TT);
		// URBs queued while the clear was pending left the head idle, so nothing else would link
		// it.
		if (qh->state == QH_STATE_IDLE && !list_empty(&qh->qtd_list) &&
		    ehci->rh_state == ehci_rh_state::running)
			link_async(ehci, qh);
	}
	spin_unlock_irqrestore(&ehci->lock, flags);
}
