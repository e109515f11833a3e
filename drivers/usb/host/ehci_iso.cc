/*
 * Isochronous streams of the high-speed controller: each isochronous
 * endpoint has a stream holding its slot in the periodic schedule and
 * its booking; an URB becomes iTDs (one a frame, up to eight microframes
 * each) placed in the frame list ahead of the frame's queue heads, and a
 * scan behind the controller completes them. Descriptors go back to
 * their stream, and from an idle stream to the controller's cache, which
 * frees them only after the controller can no longer be reading them.
 * A full-speed endpoint behind a hub's translator gets one siTD per packet
 * and frame, placed at the head of its frame, with start and complete
 * splits in the microframes its slot booked.
 */
#include "ehci.h"

#include <asm/barrier.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/usb_hub.h>

namespace
{

// The type sits in bits 1 and 2 of a link word; the mask drops the end bit below it and the
// address above it.
u32 link_type(le32 link)
{
	return le32_to_cpu(link) & 0x6;
}

bool link_ends(le32 link)
{
	return le32_to_cpu(link) & EHCI_LIST_END;
}

// A place pairs the CPU's pointer with the controller's link word for the same hop, so entries are
// inserted and removed alike whether they hang from the frame head or from another descriptor.
// Both halves must change together, or the driver's walk and the controller's walk part ways.
ehci_link_place frame_place(ehci_record *ehci, unsigned frame)
{
	return {&ehci->shadow[frame], &ehci->frame_list[frame]};
}

ehci_link_place itd_place(ehci_itd *itd)
{
	return {&itd->shadow_next, &itd->hw.next};
}

ehci_link_place sitd_place(ehci_sitd *sitd)
{
	return {&sitd->shadow_next, &sitd->hw.next};
}

/* Whether the place links to an iTD or siTD (the isochronous part of a frame). */
bool iso_entry(ehci_link_place place)
{
	// Either half can show that the place is empty, and this must be settled before the type bits
	// are read.
	if (!*place.shadow || link_ends(*place.link))
		return false;
	u32 type = link_type(*place.link);
	return type == EHCI_LINK_ITD || type == EHCI_LINK_SITD;
}

/* The place after the isochronous entry the place links to. */
ehci_link_place iso_next(ehci_link_place place)
{
	// The place must have passed iso_entry first: the casts trust the type bits and need a
	// non-null shadow pointer.
	if (link_type(*place.link) == EHCI_LINK_SITD)
		return sitd_place(static_cast<ehci_sitd *>(*place.shadow));
	return itd_place(static_cast<ehci_itd *>(*place.shadow));
}

u32 frame_mask(ehci_record *ehci)
{
	// Usable as a wrap mask as long as periodic_size is a power of two; 1024 frames give 0x3ff.
	return ehci->periodic_size - 1;
}

// Works out a high-speed stream's fixed values once, from the endpoint descriptor and the first
// URB's interval. The slot itself stays open: phase and next_uframe hold EHCI_NO_FRAME until
// find_slot books one.
void stream_figures(ehci_record *ehci, ehci_iso_stream *stream, urb *u)
{
	usb_device *udev = u->dev;
	const usb_endpoint_desc &desc = u->ep->desc;
	u16 wmax = le16_to_cpu(desc.wMaxPacketSize);
	// The low 11 bits are the packet size and bits 11 and 12 the extra transactions per
	// microframe. 0x1400 gives maxp 1024 and mult 3, so up to 3072 bytes in a microframe.
	unsigned maxp = wmax & 0x7ff, mult = ((wmax >> 11) & 3) + 1;
	unsigned epnum = usb_ep_num(&desc);
	bool in = usb_ep_is_in(&desc);
	stream->address = u8(epnum | (in ? 0x80 : 0));
	stream->high_speed = 1;
	// These three words share the iTD's first buffer pointers with page addresses. Their values
	// stay in the low 12 bits, which lets itd_patch OR an aligned page address in later.
	stream->buf0 = cpu_to_le32(epnum << 8 | unsigned(udev->number));
	stream->buf1 = cpu_to_le32((in ? 0x800u : 0u) | maxp);
	stream->buf2 = cpu_to_le32(mult);
	stream->maxp = u16(maxp * mult);
	ehci_periodic_sched &ps = stream->ps;
	ps.udev = udev;
	ps.ep = u->ep;
	INIT_LIST_HEAD(&ps.tt_node);
	ps.phase = EHCI_NO_FRAME;
	ps.usecs = u8(ehci_hs_iso_us(stream->maxp));
	unsigned interval = unsigned(u->interval);
	// The interval counts microframes here. Below 8 the frame period becomes 0, which find_slot
	// has to guard against before it builds a mask.
	stream->uperiod = u16(interval);
	ps.period = u16(interval >> 3);
	// The bandwidth table covers 64 microframes, so the booking repeats at least that often even
	// for slower endpoints. bInterval 4 gives 1 << 3 = 8 microframes and a bw_period of 1 frame; a
	// shorter URB interval lowers it further.
	unsigned uperiod = 64;
	unsigned b_interval = desc.bInterval;
	if (b_interval >= 1 && b_interval <= 7 && (1u << (b_interval - 1)) < uperiod)
		uperiod = 1u << (b_interval - 1);
	if (interval < uperiod)
		uperiod = interval;
	ps.bw_uperiod = u8(uperiod);
	ps.bw_period = u8(uperiod / 8);
	// Average microseconds per frame: 20 us every 2 microframes counts as 20 * 8 / 2 = 80.
	stream->bandwidth = ps.usecs * 8u / uperiod;
	stream->next_uframe = EHCI_NO_FRAME;
	(void)ehci;
}

/* A full-speed stream's figures: its endpoint word, split masks and bookings. */
void stream_figures_full(ehci_iso_stream *stream, urb *u)
{
	usb_device *udev = u->dev;
	const usb_endpoint_desc &desc = u->ep->desc;
	unsigned maxp = le16_to_cpu(desc.wMaxPacketSize) & 0x7ff;
	unsigned epnum = usb_ep_num(&desc);
	bool in = usb_ep_is_in(&desc);
	usb_transaction_translator *utt = udev->tt;
	// Without a translator hub the hub number in the address word is 0.
	unsigned hub = utt && utt->hub ? unsigned(utt->hub->number) : 0;
	stream->address = u8(epnum | (in ? 0x80 : 0));
	stream->high_speed = 0;
	stream->address_word = cpu_to_le32((in ? 0x80000000u : 0u) | udev->tt_port << 24 |
					   hub << 16 | epnum << 8 | unsigned(udev->number));
	stream->maxp = u16(maxp);
	ehci_periodic_sched &ps = stream->ps;
	ps.udev = udev;
	ps.ep = u->ep;
	INIT_LIST_HEAD(&ps.tt_node);
	ps.phase = EHCI_NO_FRAME;
	ps.usecs = u8(ehci_hs_iso_us(maxp));
	u32 think = utt ? utt->think_time_ns : 0;
	long fs_ns = usb_bus_time_ns(USB_FULL_SPEED, in, true, maxp);
	// Nanoseconds on the full-speed bus plus the translator's think time, rounded up to whole
	// microseconds so the booking is not too small.
	ps.tt_usecs = u16((long(think) + fs_ns + 999) / 1000);
	// One start split carries at most 188 bytes, so 189 bytes need two. A zero packet size is
	// raised to one split, because start_masks is indexed with starts - 1.
	unsigned starts = (maxp + 187) / 188;
	if (!starts)
		starts = 1;
	if (in) {
		// For IN the data comes back in the complete splits, so they take the full cost and the
		// start split is charged as one byte.
		ps.c_usecs = ps.usecs;
		ps.usecs = u8(ehci_hs_iso_us(1));
		// Start splits are in bits 0 to 7 and complete splits in bits 8 to 15. With starts at 1
		// this is 1 | 7 << 10 = 0x1c01: start in microframe 0, complete in 2, 3 and 4. find_slot
		// later shifts the pattern to its microframe.
		stream->splits = 1u | ((1u << (starts + 2)) - 1) << 10;
	} else {
		static constexpr u8 start_masks[] = {0x01, 0x03, 0x07, 0x0f, 0x1f, 0x3f};
		stream->splits = start_masks[starts - 1];
		ps.c_usecs = 0;
	}
	// For full speed the interval counts frames, so the booking period is capped at 8 frames and
	// the microframe figures are eight times the frame figures.
	unsigned interval = unsigned(u->interval);
	unsigned frames = 8;
	unsigned b_interval = desc.bInterval;
	if (b_interval >= 1 && b_interval <= 4 && (1u << (b_interval - 1)) < frames)
		frames = 1u << (b_interval - 1);
	if (interval < frames)
		frames = interval;
	ps.bw_period = u8(frames);
	ps.bw_uperiod = u8(frames * 8);
	ps.period = u16(interval);
	stream->uperiod = u16(interval * 8);
	stream->bandwidth = (ps.usecs + ps.c_usecs) / frames;
	stream->next_uframe = EHCI_NO_FRAME;
}

/* The endpoint's stream, made by its first URB; an error pointer on failure. */
ehci_iso_stream *stream_of(ehci_record *ehci, urb *u)
{
	usb_endpoint_state *ep = u->ep;
	// hc_private may hold a queue head or a stream. A stream comes zeroed from kzalloc, so its
	// null_word stays 0 and a nonzero word there marks the other kind.
	auto *stream = static_cast<ehci_iso_stream *>(ep->hc_private);
	if (stream && stream->null_word)
		return error_ptr<ehci_iso_stream>(-ENOMEM); /* a queue head's */
	if (!stream) {
		stream = static_cast<ehci_iso_stream *>(kzalloc(sizeof(*stream), GFP_ATOMIC));
		if (!stream)
			return error_ptr<ehci_iso_stream>(-ENOMEM);
		INIT_LIST_HEAD(&stream->td_list);
		INIT_LIST_HEAD(&stream->free_list);
		if (u->dev->speed == USB_HIGH_SPEED)
			stream_figures(ehci, stream, u);
		else
			stream_figures_full(stream, u);
		// From here on the endpoint owns the stream; ehci_iso_stream_release frees it.
		ep->hc_private = stream;
	}
	// The slot was sized for the first URB's interval, so a later URB with another one is refused.
	// The comparison is in microframes for high speed and in frames for full speed.
	u32 period = stream->high_speed ? stream->uperiod : stream->ps.period;
	if (u32(u->interval) != period)
		return error_ptr<ehci_iso_stream>(-EINVAL);
	return stream;
}

// Turns the URB's packets into ready descriptor words without touching the schedule, so it can run
// with the lock released. The memory is zeroed, which starts first_packet at 0. The result goes
// back through sched_free on every path.
ehci_iso_sched *sched_build(ehci_iso_stream *stream, urb *u, gfp_mask gfp)
{
	unsigned n = unsigned(u->packet_count);
	auto *sched = static_cast<ehci_iso_sched *>(
	    kzalloc(sizeof(ehci_iso_sched) + n * sizeof(ehci_iso_packet), gfp));
	if (!sched)
		return nullptr;
	INIT_LIST_HEAD(&sched->td_list);
	u64 base = u->buffer_dma;
	if (!stream->high_speed) {
		/* Frames for full speed; one packet a frame. */
		sched->span = n * stream->ps.period;
		// Frame counts are kept in span for full speed; iso_schedule shifts them left by 3 to
		// compare them with microframes.
		bool out = !(stream->address & 0x80);
		for (unsigned i = 0; i < n; i++) {
			u64 addr = base + u->packets[i].offset;
			u32 length = u->packets[i].length & 0x3ff;
			ehci_iso_packet &p = sched->packet[i];
			p.transaction = SITD_ACTIVE | length << 16;
			if (i + 1 == n)
				p.transaction |= SITD_IOC;
			p.bufp = addr;
			// The second pointer holds the page in which the packet ends. Address 0x1f80 with
			// length 0x100 ends at 0x2080, so buf1 is 0x2000 and cross is set.
			p.buf1 = u32((addr + length) & ~u64(0xfff));
			p.cross = p.buf1 != u32(addr & ~u64(0xfff));
			// An OUT packet also carries its start-split count in the low bits of buf1: 400 bytes
			// give (400 + 187) / 188 = 3, and being over 188 they set the begin mark too.
			if (out) {
				p.buf1 |= (length + 187) / 188;
				if (length > 188)
					p.buf1 |= 0x8; /* transaction position: begin */
			}
		}
		return sched;
	}
	sched->span = n * stream->uperiod;
	for (unsigned i = 0; i < n; i++) {
		u64 addr = base + u->packets[i].offset;
		u32 length = u->packets[i].length;
		ehci_iso_packet &p = sched->packet[i];
		// Bits 12 and up of the offset field stay clear for the page index, which is known only
		// when itd_patch puts the packet into an iTD. The interrupt bit goes on the last packet
		// alone, the one whose completion returns the URB.
		p.transaction = ITD_ACTIVE | u32(addr & 0xfff) | length << 16;
		if (i + 1 == n)
			p.transaction |= ITD_IOC;
		p.bufp = addr & ~u64(0xfff);
		// A packet that ends exactly on a page boundary counts as crossing: offset 0xe00 with
		// length 0x200 sets cross, which moves the iTD on to the page where a following contiguous
		// packet starts.
		p.cross = ((addr + length) & ~u64(0xfff)) != p.bufp;
	}
	return sched;
}

// The bus address is carried over the memset, because linking and returning the block to the pool
// both need it.
void itd_clear(ehci_itd *itd)
{
	u32 dma = itd->dma;
	memset(static_cast<void *>(itd), 0, sizeof(*itd));
	itd->dma = dma;
	itd->frame = EHCI_NO_FRAME;
	INIT_LIST_HEAD(&itd->itd_link);
}

/* The descriptors freed to the scheduled list go back to the stream. */
void sched_free(ehci_iso_stream *stream, ehci_iso_sched *sched)
{
	list_splice_tail_init(&sched->td_list, &stream->free_list);
	kfree(sched);
}

// Moves enough descriptors for the whole URB onto the scheduled list before anything is linked, so
// linking cannot run out halfway. On failure those already gathered stay on sched->td_list, and
// the caller's sched_free returns them to the stream.
int reserve_itds(ehci_record *ehci, ehci_iso_stream *stream, ehci_iso_sched *sched, urb *u,
		 gfp_mask gfp)
{
	// With several packets to a frame they share iTDs, and one more is taken because the URB may
	// start in mid-frame. Eight packets at uperiod 1 have span 8 and reserve 1 + 15 / 8 = 2. Any
	// left over return to the stream.
	unsigned count =
	    stream->uperiod < 8 ? 1 + (sched->span + 7) / 8 : unsigned(u->packet_count);
	for (unsigned i = 0; i < count; i++) {
		ehci_itd *itd = list_first_entry_or_null(&stream->free_list, ehci_itd, itd_link);
		/* Never reuse one of the frame the controller is in now. */
		if (itd && itd->frame == ehci->current_frame)
			itd = nullptr;
		if (itd) {
			list_del(&itd->itd_link);
		} else {
			dma_addr_t dma;
			itd =
			    static_cast<ehci_itd *>(dma_pool_get_block(ehci->itd_pool, gfp, &dma));
			if (!itd)
				return -ENOMEM;
			// Must be set before itd_clear, which preserves this field and wipes the rest of the
			// block.
			itd->dma = u32(dma);
		}
		itd_clear(itd);
		list_add_tail(&itd->itd_link, &sched->td_list);
	}
	return 0;
}

void sitd_clear(ehci_sitd *sitd)
{
	u32 dma = sitd->dma;
	memset(static_cast<void *>(sitd), 0, sizeof(*sitd));
	sitd->dma = dma;
	sitd->frame = EHCI_NO_FRAME;
	INIT_LIST_HEAD(&sitd->sitd_link);
}

/* One siTD a packet, as for iTDs. */
int reserve_sitds(ehci_record *ehci, ehci_iso_stream *stream, ehci_iso_sched *sched, urb *u,
		  gfp_mask gfp)
{
	for (unsigned i = 0; i < unsigned(u->packet_count); i++) {
		ehci_sitd *sitd =
		    list_first_entry_or_null(&stream->free_list, ehci_sitd, sitd_link);
		// The same rule as for iTDs: a descriptor of the current frame stays on the free list and
		// a new one is taken from the pool.
		if (sitd && sitd->frame == ehci->current_frame)
			sitd = nullptr;
		if (sitd) {
			list_del(&sitd->sitd_link);
		} else {
			dma_addr_t dma;
			sitd = static_cast<ehci_sitd *>(
			    dma_pool_get_block(ehci->sitd_pool, gfp, &dma));
			if (!sitd)
				return -ENOMEM;
			sitd->dma = u32(dma);
		}
		sitd_clear(sitd);
		list_add_tail(&sitd->sitd_link, &sched->td_list);
	}
	return 0;
}

// Adds the stream's load to the tables with sign 1 and takes it off with -1. The phases, periods
// and masks must be unchanged between the two calls, or the removal would hit other entries than
// the booking did.
void book_bandwidth(ehci_record *ehci, ehci_iso_stream *stream, int sign)
{
	ehci_periodic_sched &ps = stream->ps;
	if (stream->high_speed) {
		// With bw_phase 1, phase_uf 2 and bw_uperiod 16 this touches microframes 10, 26, 42 and
		// 58.
		for (unsigned i = unsigned(ps.bw_phase) * 8 + ps.phase_uf; i < 64;
		     i += ps.bw_uperiod)
			ehci->bandwidth[i] = u8(ehci->bandwidth[i] + sign * ps.usecs);
		return;
	}
	/* Start splits and complete splits in every bandwidth period, and the translator. */
	for (unsigned i = unsigned(ps.bw_phase) * 8; i < 64; i += ps.bw_uperiod) {
		// The masks were already shifted when the slot was found, so j counts from the start of
		// the frame and phase_uf is not added.
		for (unsigned j = 0; j < 8; j++) {
			if (stream->splits & (1u << j))
				ehci->bandwidth[i + j] =
				    u8(ehci->bandwidth[i + j] + sign * ps.usecs);
			if (stream->splits & (1u << (8 + j)))
				ehci->bandwidth[i + j] =
				    u8(ehci->bandwidth[i + j] + sign * ps.c_usecs);
		}
	}
	ehci_tt *tt = ehci_find_tt(ehci, ps.udev);
	if (is_error_or_null(tt))
		return;
	if (sign > 0)
		list_add_tail(&ps.tt_node, &tt->ps_list);
	else
		list_del_init(&ps.tt_node);
	// The translator's table counts whole frames: bw_phase 1 with bw_period 4 charges frames 1 and
	// 5.
	for (unsigned f = ps.bw_phase; f < 8; f += ps.bw_period)
		tt->bandwidth[f] = u16(tt->bandwidth[f] + sign * ps.tt_usecs);
}

/*
 * Whether a full-speed stream fits with its first start split in microframe
 * `uf` of window frame `frame`: the shifted masks keep the start splits
 * below microframe 7 and every split inside the frame, the translator has
 * room, and so do the start and complete microframes in every bandwidth
 * period. The shifted masks on success.
 */
bool full_speed_slot_fits(ehci_record *ehci, ehci_iso_stream *stream, ehci_tt *tt, unsigned frame,
			  unsigned uf, u32 *masks)
{
	const ehci_periodic_sched &ps = stream->ps;
	// Mask 0x1c01 shifted by 2 is 0x7004, a start in microframe 2 and completes in 4, 5 and 6.
	// Shifted by 4 it is 0x1c010, past 16 bits, so a complete split would fall into the next frame
	// and the slot is refused.
	u32 shifted = stream->splits << uf;
	if ((shifted & 0xff) >= 0x80 || shifted > 0xffff)
		return false;
	if (!ehci_tt_room(ehci, &ps, tt, frame, uf))
		return false;
	unsigned base = 8 * (frame & (ps.bw_period - 1u));
	for (unsigned j = 0; j < 8; j++) {
		if ((shifted & (1u << j)) &&
		    !ehci_uframes_have_room(ehci, base + j, ps.bw_uperiod, ps.usecs))
			return false;
		// Complete splits begin two microframes after the first start split, so no complete bit is
		// ever set for j below 2.
		if (j >= 2 && (shifted & (1u << (8 + j))) &&
		    !ehci_uframes_have_room(ehci, base + j, ps.bw_uperiod, ps.c_usecs))
			return false;
	}
	*masks = shifted;
	return true;
}

/* A slot for a new stream: the microframe, or a negative error. */
int find_slot(ehci_record *ehci, ehci_iso_stream *stream)
{
	ehci_periodic_sched &ps = stream->ps;
	unsigned period = stream->uperiod;
	ehci_tt *tt = nullptr;
	if (!stream->high_speed) {
		tt = ehci_find_tt(ehci, ps.udev);
		if (is_error_ptr(tt))
			return int(ptr_error(tt));
		if (!tt)
			return -ENOSPC; /* a root port's slow device belongs to a companion */
		ehci_tt_budget(ehci->tt_budget, tt);
	}
	// Each search begins at another frame, which spreads streams over the period. The mask needs a
	// power-of-two period.
	unsigned start = (u32(-s32(++ehci->random_frame)) << 3) & (period - 1);
	// Tries every phase of the period once, from the top down. With period 16 and start 8 the
	// slots run from 23 to 8, so a slot may exceed the period and the phases below are masked.
	for (unsigned slot = start + period; slot-- > start;) {
		if (!stream->high_speed) {
			u32 masks;
			// Microframes 6 and 7 are barred as a first start. This check is needed for a
			// one-split OUT, whose mask in microframe 6, 0x40, would pass the later test.
			if ((slot & 7) >= 6 ||
			    !full_speed_slot_fits(ehci, stream, tt, (slot >> 3) & 7, slot & 7,
						  &masks))
				continue;
			// The shifted masks replace the unshifted ones for good: booking, unbooking and the
			// siTDs use them from here on. A failed search leaves them alone, so another attempt
			// starts from the plain pattern.
			stream->splits = masks;
			ps.cs_mask = u16(masks);
			ps.phase = u16((slot / 8) & (ps.period - 1u));
			ps.bw_phase = u8(ps.phase & (ps.bw_period - 1u));
			ps.phase_uf = u8(slot & 7);
			book_bandwidth(ehci, stream, 1);
			return int(slot);
		}
		unsigned within = slot % ps.bw_uperiod;
		if (ehci_uframes_have_room(ehci, within, ps.bw_uperiod, ps.usecs)) {
			// Periods below 8 microframes have a frame period of 0; the guard turns that into
			// phase 0 instead of an all-ones mask.
			ps.phase = u16((slot / 8) & (ps.period ? ps.period - 1u : 0u));
			ps.bw_phase = u8(ps.phase & (ps.bw_period ? ps.bw_period - 1u : 0u));
			ps.phase_uf = u8(slot & 7);
			book_bandwidth(ehci, stream, 1);
			return int(slot);
		}
	}
	return -ENOSPC;
}

/* Where the URB starts: 0, 1 (wholly in the past, nothing to link) or an error. */
int iso_schedule(ehci_record *ehci, urb *u, ehci_iso_stream *stream, ehci_iso_sched *sched)
{
	// Length of one lap of the frame list in microframes, 8192 for 1024 frames. All positions
	// below are taken modulo this.
	u32 mod = 8 * ehci->periodic_size;
	u32 period = stream->uperiod;
	u32 span = stream->high_speed ? sched->span : sched->span << 3;
	bool empty = list_empty(&stream->td_list);
	/* Resubmitted from its own completion, a drained stream keeps its place. */
	bool new_stream = empty && ehci_to_hcd(ehci)->high_prio_queue.completing_ep != u->ep;
	if (new_stream) {
		if (stream->ps.phase == EHCI_NO_FRAME) {
			int slot = find_slot(ehci, stream);
			if (slot < 0)
				return slot;
			stream->next_uframe = u32(slot);
		} else {
			// A stream that went idle keeps its booking, so it returns to the same phase without a
			// new search.
			stream->next_uframe = u32(stream->ps.phase) * 8 + stream->ps.phase_uf;
		}
	}
	u32 now = ehci_read_reg(ehci, ehci_op(ehci, EHCI_FRINDEX)) & (mod - 1);
	// The earliest microframe still worth filling. Without a threshold it is the start of a later
	// frame at least two microframes away: now 6 gives 8, and now 7 gives 16.
	u32 next = ehci->isoc_threshold ? now + ehci->isoc_threshold : (now + 9) & ~7u;
	// With no URB active nothing has moved the scan position lately, so it is brought up to the
	// present before it serves as the base.
	if (!ehci->isoc_count)
		ehci->last_iso_frame = now >> 3;
	// Measuring everything from the scan position turns wrapped values into plain distances. With
	// a lap of 8192, base 8184 and next_uframe 8, start becomes 16.
	u32 base = ehci->last_iso_frame << 3;
	next = (next - base) & (mod - 1);
	u32 start = (stream->next_uframe - base) & (mod - 1);
	u32 skip = 0, wrap = 0;
	int status = 0;
	bool asap = u->flags & xf_iso_any_frame;
	if (new_stream)
		goto do_asap;
	{
		u32 now2 = (now - base) & (mod - 1);
		if (!empty && start < period)
			return -EFBIG; /* the schedule would wrap */
		// A start within a period of now, or behind it, is compared directly. An idle stream whose
		// start seems further ahead is really behind by part of a lap, so now is moved one lap up
		// to make the difference come out as lateness.
		if (!empty || start <= now2 + period) {
			if (start < next && asap)
				goto do_asap;
			if (start >= now2)
				goto use_start;
		} else {
			/* An underrun while the stream was idle. */
			if (asap)
				goto do_asap;
			wrap = mod;
			now2 += mod;
		}
		// Lateness rounded up to whole periods. With now2 20, start 4 and period 8 it is 23 & ~7 =
		// 16, so two packets are skipped and counted as errors.
		skip = (now2 - start + period - 1) & ~(period - 1);
		// Every packet is late. With URBs still queued the last packet is linked anyway, so its
		// descriptor completes the URB behind them; an idle stream has nothing to wait for and
		// returns 1 for an immediate giveback.
		if (skip >= span) {
			skip = span - period;
			if (empty) {
				skip = span;
				status = 1;
			}
		}
		u->error_count = s32(skip / period);
		sched->first_packet = skip / period;
		goto use_start;
	}
do_asap:
	// The first microframe not before next that keeps the stream's phase: next 16, start 5 and
	// period 8 give 16 + 5 = 21.
	start = next + ((start - next) & (period - 1));
use_start:
	// The last packet must fall inside the lap, or the URB would overtake the scan and land in
	// frames not yet cleaned up.
	if (start + span - period >= mod + wrap)
		return -EFBIG;
	start += base;
	// Skipped packets advance the stream's position, but start_frame below reports where the URB
	// would have begun without skipping.
	stream->next_uframe = (start + skip) & (mod - 1);
	u->start_frame = s32(start & (mod - 1));
	if (!stream->high_speed)
		u->start_frame >>= 3;
	return status;
}

/* Links an iTD behind a frame's isochronous descriptors, before its first queue head. */
void itd_link(ehci_record *ehci, unsigned frame, ehci_itd *itd)
{
	ehci_link_place place = frame_place(ehci, frame);
	while (iso_entry(place))
		place = iso_next(place);
	itd->shadow_next = *place.shadow;
	itd->hw.next = *place.link;
	itd->frame = frame;
	// The descriptor must be complete in memory before the frame's link makes it reachable, as the
	// controller may walk this frame at any moment.
	wmb();
	*place.shadow = itd;
	*place.link = cpu_to_le32(itd->dma | EHCI_LINK_ITD);
}

// Index -1 marks a microframe with no packet, which itd_complete passes over; a zeroed index would
// read as packet 0.
void itd_init(ehci_iso_stream *stream, ehci_itd *itd)
{
	itd->hw.next = cpu_to_le32(EHCI_LIST_END);
	itd->hw.bufp[0] = stream->buf0;
	itd->hw.bufp[1] = stream->buf1;
	itd->hw.bufp[2] = stream->buf2;
	for (s32 &i : itd->index)
		i = -1;
}

// Adds one packet to an iTD not yet linked. Pointers are ORed because the first three also hold
// the endpoint words. Packets sharing a page OR the same address again, which changes nothing.
void itd_patch(ehci_itd *itd, const ehci_iso_packet &p, unsigned packet, unsigned uframe)
{
	unsigned pg = itd->pg;
	itd->index[uframe] = s32(packet);
	itd->hw.transaction[uframe] = cpu_to_le32(p.transaction | pg << 12);
	itd->hw.bufp[pg] = cpu_to_le32(le32_to_cpu(itd->hw.bufp[pg]) | u32(p.bufp));
	itd->hw.bufp_hi[pg] = cpu_to_le32(le32_to_cpu(itd->hw.bufp_hi[pg]) | u32(p.bufp >> 32));
	if (p.cross) {
		u64 next = p.bufp + 4096;
		itd->pg = ++pg;
		itd->hw.bufp[pg] = cpu_to_le32(le32_to_cpu(itd->hw.bufp[pg]) | u32(next));
		itd->hw.bufp_hi[pg] =
		    cpu_to_le32(le32_to_cpu(itd->hw.bufp_hi[pg]) | u32(next >> 32));
	}
}

void itd_link_urb(ehci_record *ehci, urb *u, ehci_iso_stream *stream, ehci_iso_sched *sched)
{
	usb_hcd *hcd = ehci_to_hcd(ehci);
	u32 mod = 8 * ehci->periodic_size;
	// The bus total is charged once per busy stretch of a stream, so this must be tested before
	// the first iTD joins td_list. The completion of the stream's last descriptor takes it off.
	if (list_empty(&stream->td_list))
		hcd->bus.bandwidth_allocated += s32(stream->bandwidth);
	hcd->bus.bandwidth_isoc_reqs++;
	u32 next_uframe = stream->next_uframe & (mod - 1);
	ehci_itd *itd = nullptr;
	unsigned packets = unsigned(u->packet_count);
	for (unsigned packet = sched->first_packet; packet < packets;) {
		if (!itd) {
			itd = list_first_entry(&sched->td_list, ehci_itd, itd_link);
			list_move_tail(&itd->itd_link, &stream->td_list);
			itd->stream = stream;
			itd->owner = u;
			itd_init(stream, itd);
		}
		unsigned uframe = next_uframe & 7, frame = next_uframe >> 3;
		itd_patch(itd, sched->packet[packet], packet, uframe);
		next_uframe = (next_uframe + stream->uperiod) & (mod - 1);
		packet++;
		// The iTD is linked once the next packet belongs to another frame or the URB ends. With
		// uperiod 2 from microframe 6, packet 0 gets an iTD alone and packets 1 to 4, at 8, 10, 12
		// and 14, share the next.
		if ((next_uframe >> 3) != frame || packet == packets) {
			itd_link(ehci, frame & frame_mask(ehci), itd);
			itd = nullptr;
		}
	}
	stream->next_uframe = next_uframe;
	sched_free(stream, sched);
	u->hc_private = stream;
	// Counts URBs, not descriptors; the completion of the last packet drops it again.
	ehci->isoc_count++;
	ehci_periodic_on(ehci);
}

/* Links a full-speed URB's siTDs, each at the head of its frame. */
void sitd_link_urb(ehci_record *ehci, urb *u, ehci_iso_stream *stream, ehci_iso_sched *sched)
{
	usb_hcd *hcd = ehci_to_hcd(ehci);
	u32 mod = 8 * ehci->periodic_size;
	if (list_empty(&stream->td_list))
		hcd->bus.bandwidth_allocated += s32(stream->bandwidth);
	hcd->bus.bandwidth_isoc_reqs++;
	u32 next_uframe = stream->next_uframe;
	for (unsigned packet = sched->first_packet; packet < unsigned(u->packet_count); packet++) {
		ehci_sitd *sitd = list_first_entry(&sched->td_list, ehci_sitd, sitd_link);
		list_move_tail(&sitd->sitd_link, &stream->td_list);
		sitd->stream = stream;
		sitd->owner = u;
		const ehci_iso_packet &p = sched->packet[packet];
		sitd->hw.next = cpu_to_le32(EHCI_LIST_END);
		sitd->hw.endpoint = stream->address_word;
		sitd->hw.splits = cpu_to_le32(stream->splits);
		sitd->hw.results = cpu_to_le32(p.transaction);
		sitd->hw.back = cpu_to_le32(EHCI_LIST_END);
		sitd->hw.bufp[0] = cpu_to_le32(u32(p.bufp));
		sitd->hw.bufp_hi[0] = cpu_to_le32(u32(p.bufp >> 32));
		sitd->hw.bufp[1] = cpu_to_le32(p.buf1);
		sitd->index = packet;
		// next_uframe may run past the lap inside this loop; the mask wraps the frame, and the
		// stream's copy is reduced at the end.
		unsigned frame = (next_uframe >> 3) & frame_mask(ehci);
		ehci_link_place place = frame_place(ehci, frame);
		sitd->shadow_next = *place.shadow;
		sitd->hw.next = *place.link;
		sitd->frame = frame;
		wmb();
		*place.shadow = sitd;
		*place.link = cpu_to_le32(sitd->dma | EHCI_LINK_SITD);
		next_uframe += stream->uperiod;
	}
	stream->next_uframe = next_uframe & (mod - 1);
	sched_free(stream, sched);
	u->hc_private = stream;
	ehci->isoc_count++;
	ehci_periodic_on(ehci);
}

void start_free_tds(ehci_record *ehci)
{
	// While the event is armed the marks stay where they are, so descriptors cached later wait for
	// another round instead of being freed with this one.
	if (ehci->enabled_events & (1u << ehci_ev_free_itds))
		return;
	ehci->last_itd_to_free = list_empty(&ehci->cached_itds)
				     ? nullptr
				     : list_last_entry(&ehci->cached_itds, ehci_itd, itd_link);
	ehci->last_sitd_to_free = list_empty(&ehci->cached_sitds)
				      ? nullptr
				      : list_last_entry(&ehci->cached_sitds, ehci_sitd, sitd_link);
	ehci_arm_event(ehci, ehci_ev_free_itds, true);
}

/* Hands an URB back with the lock released around its completion. */
void give_back(ehci_record *ehci, urb *u) NO_THREAD_SAFETY_ANALYSIS
{
	usb_hcd *hcd = ehci_to_hcd(ehci);
	// The URB leaves the endpoint's list while the lock is still held. After the call the caller
	// must expect changed queues, since the completion may have submitted again. Errors are
	// reported per packet, so the URB's own status is 0.
	usb_hcd_unlink_urb_from_ep(hcd, u);
	spin_unlock(&ehci->lock);
	usb_hcd_giveback_urb(hcd, u, 0);
	spin_lock(&ehci->lock);
}

/* Whether the iTD gave its URB back. */
bool itd_complete(ehci_record *ehci, ehci_itd *itd)
{
	urb *u = itd->owner;
	ehci_iso_stream *stream = itd->stream;
	bool in = stream->address & 0x80;
	bool gave_back = false;
	for (unsigned uframe = 0; uframe < 8; uframe++) {
		if (itd->index[uframe] < 0)
			continue;
		unsigned packet = unsigned(itd->index[uframe]);
		usb_iso_packet &desc = u->packets[packet];
		u32 t = le32_to_cpu(itd->hw.transaction[uframe]);
		itd->hw.transaction[uframe] = cpu_to_le32(0);
		u32 length = (t >> 16) & 0xfff;
		if (t & ITD_ERRORS) {
			u->error_count++;
			if (t & ITD_BUF_ERR)
				desc.status = in ? -ENOSR : -ECOMM;
			else if (t & ITD_BABBLE)
				desc.status = -EOVERFLOW;
			else
				desc.status = -EPROTO;
			// After babble the length field is not counted; other errors still add what was
			// transferred.
			if (!(t & ITD_BABBLE)) {
				desc.actual_length = length;
				u->actual_length += length;
			}
		} else if (!(t & ITD_ACTIVE)) {
			desc.status = 0;
			desc.actual_length = length;
			u->actual_length += length;
		} else {
			u->error_count++; /* the packet came too late for its microframe */
		}
		if (packet + 1 != unsigned(u->packet_count))
			continue;
		usb_hcd *hcd = ehci_to_hcd(ehci);
		// Read before the iTD is moved and before the lock is dropped, since a completion that
		// resubmits would change the answer. Moving the iTD first lets that resubmission see an
		// empty list and charge the bandwidth again, which balances the subtraction below.
		bool last_td = list_is_singular(&stream->td_list);
		itd->owner = nullptr;
		list_move_tail(&itd->itd_link, &stream->free_list);
		give_back(ehci, u);
		gave_back = true;
		// Dropped after the giveback, so a URB resubmitted from the completion finds the count
		// above zero and iso_schedule leaves the scan position alone.
		ehci->isoc_count--;
		ehci_periodic_off_later(ehci);
		hcd->bus.bandwidth_isoc_reqs--;
		if (last_td)
			hcd->bus.bandwidth_allocated -= s32(stream->bandwidth);
		break;
	}
	if (!gave_back) {
		itd->owner = nullptr;
		list_move_tail(&itd->itd_link, &stream->free_list);
	}
	// Tested after the giveback: a stream refilled by the completion keeps its descriptors, an
	// idle one passes them all to the cache.
	if (list_empty(&stream->td_list)) {
		list_splice_tail_init(&stream->free_list, &ehci->cached_itds);
		start_free_tds(ehci);
	}
	return gave_back;
}

/* Whether the siTD gave its URB back. */
bool sitd_complete(ehci_record *ehci, ehci_sitd *sitd)
{
	urb *u = sitd->owner;
	ehci_iso_stream *stream = sitd->stream;
	bool in = stream->address & 0x80;
	usb_iso_packet &desc = u->packets[sitd->index];
	u32 r = le32_to_cpu(sitd->hw.results);
	if (r & SITD_ERRORS) {
		u->error_count++;
		if (r & SITD_BUF_ERR)
			desc.status = in ? -ENOSR : -ECOMM;
		else if (r & SITD_BABBLE)
			desc.status = -EOVERFLOW;
		else
			desc.status = -EPROTO;
	} else if (r & SITD_ACTIVE) {
		u->error_count++; /* too late for its frame */
	} else {
		desc.status = 0;
		// An siTD counts the bytes left, unlike an iTD, which holds the bytes moved. 200 requested
		// with 8 left gives 192.
		desc.actual_length = desc.length - ((r >> 16) & 0x3ff);
		u->actual_length += desc.actual_length;
	}
	bool gave_back = false;
	sitd->owner = nullptr;
	if (sitd->index + 1 == unsigned(u->packet_count)) {
		usb_hcd *hcd = ehci_to_hcd(ehci);
		bool last_td = list_is_singular(&stream->td_list);
		list_move_tail(&sitd->sitd_link, &stream->free_list);
		give_back(ehci, u);
		gave_back = true;
		ehci->isoc_count--;
		ehci_periodic_off_later(ehci);
		hcd->bus.bandwidth_isoc_reqs--;
		if (last_td)
			hcd->bus.bandwidth_allocated -= s32(stream->bandwidth);
	} else {
		list_move_tail(&sitd->sitd_link, &stream->free_list);
	}
	if (list_empty(&stream->td_list)) {
		list_splice_tail_init(&stream->free_list, &ehci->cached_sitds);
		start_free_tds(ehci);
	}
	return gave_back;
}

bool itd_active(const ehci_itd *itd)
{
	for (le32 t : itd->hw.transaction)
		if (le32_to_cpu(t) & ITD_ACTIVE)
			return true;
	return false;
}

} // namespace

extern "C" {

unsigned ehci_hs_iso_us(unsigned bytes)
{
	// Eight bits a byte stretched by 7/6 for worst-case bit stuffing. 1024 bytes give 9557 bits
	// and the next line yields 21 us.
	unsigned bits = 56 * bytes / 6;
	return ((2083 * bits + 639481) / 1000 + 1004) / 1000;
}

// Stops at the frame's first queue head, or at the list end if it has none, so whatever is linked
// here stays behind the isochronous part.
ehci_link_place ehci_frame_qh_place(ehci_record *ehci, unsigned frame)
{
	ehci_link_place place = frame_place(ehci, frame);
	while (iso_entry(place))
		place = iso_next(place);
	return place;
}

int ehci_submit_isoc(ehci_record *ehci, urb *u, gfp_mask gfp) NO_THREAD_SAFETY_ANALYSIS
{
	unsigned long flags;
	// The lock is taken twice so that sched_build can allocate with the caller's flags in between.
	// Everything after the second locking uses GFP_ATOMIC.
	spin_lock_irqsave(&ehci->lock, flags);
	ehci_iso_stream *stream = stream_of(ehci, u);
	spin_unlock_irqrestore(&ehci->lock, flags);
	if (is_error_ptr(stream))
		return int(ptr_error(stream));
	ehci_iso_sched *sched = sched_build(stream, u, gfp);
	if (!sched)
		return -ENOMEM;
	spin_lock_irqsave(&ehci->lock, flags);
	int status = stream->high_speed ? reserve_itds(ehci, stream, sched, u, GFP_ATOMIC)
					: reserve_sitds(ehci, stream, sched, u, GFP_ATOMIC);
	if (status) {
		sched_free(stream, sched);
		spin_unlock_irqrestore(&ehci->lock, flags);
		return status;
	}
	usb_hcd *hcd = ehci_to_hcd(ehci);
	// Checked under the second lock, because the controller may have stopped while it was
	// released.
	if (!hcd_run_flag(hcd, run_accessible)) {
		status = -ESHUTDOWN;
	} else {
		status = usb_hcd_link_urb_to_ep(hcd, u);
		if (status == 0) {
			status = iso_schedule(ehci, u, stream, sched);
			if (status == 0) {
				if (stream->high_speed)
					itd_link_urb(ehci, u, stream, sched);
				else
					sitd_link_urb(ehci, u, stream, sched);
				// The link functions have already freed the schedule; clearing the pointer keeps
				// the cleanup below from freeing it twice.
				sched = nullptr;
			} else if (status == 1) {
				/* Wholly in the past: given back at once, every packet skipped. */
				sched_free(stream, sched);
				sched = nullptr;
				give_back(ehci, u);
				status = 0;
			} else {
				usb_hcd_unlink_urb_from_ep(hcd, u);
			}
		}
	}
	if (sched) {
		sched_free(stream, sched);
		u->hc_private = nullptr;
	}
	spin_unlock_irqrestore(&ehci->lock, flags);
	return status;
}

void ehci_scan_isoc(ehci_record *ehci)
{
	u32 fmask = frame_mask(ehci);
	bool live = ehci->rh_state >= ehci_rh_state::running;
	// With the controller stopped, the end is set one frame behind the start, so the loop makes a
	// full lap and completes everything.
	u32 now_frame = live ? (ehci_read_reg(ehci, ehci_op(ehci, EHCI_FRINDEX)) >> 3) & fmask
			     : (ehci->last_iso_frame - 1) & fmask;
	// reserve_itds and reserve_sitds compare against this to avoid reusing a descriptor of the
	// current frame.
	ehci->current_frame = now_frame;
	u32 frame = ehci->last_iso_frame;
	for (;;) {
	restart:
		ehci_link_place place = frame_place(ehci, frame);
		while (iso_entry(place)) {
			bool gave_back;
			if (link_type(*place.link) == EHCI_LINK_SITD) {
				auto *sitd = static_cast<ehci_sitd *>(*place.shadow);
				// An active siTD is left in place for one frame longer than an iTD: both in the
				// current frame and in the one before it.
				if (live &&
				    (frame == now_frame || ((frame + 1) & fmask) == now_frame) &&
				    (le32_to_cpu(sitd->hw.results) & SITD_ACTIVE)) {
					place = sitd_place(sitd);
					continue;
				}
				*place.shadow = sitd->shadow_next;
				*place.link = sitd->hw.next;
				// Unlinking must reach memory before the descriptor is recycled. The place itself
				// stays valid and now links to the following entry.
				wmb();
				gave_back = sitd_complete(ehci, sitd);
			} else {
				auto *itd = static_cast<ehci_itd *>(*place.shadow);
				if (frame == now_frame && live && itd_active(itd)) {
					place = itd_place(itd);
					continue;
				}
				*place.shadow = itd->shadow_next;
				*place.link = itd->hw.next;
				wmb();
				gave_back = itd_complete(ehci, itd);
			}
			// The lock was released during the giveback, so the frame's chain may have changed and
			// is walked again from its head.
			if (gave_back && ehci->isoc_count > 0)
				goto restart;
		}
		if (frame == now_frame)
			break;
		// Records the frame just finished, not the next one, so the following scan visits it again
		// and finds an siTD left active there.
		ehci->last_iso_frame = frame;
		frame = (frame + 1) & fmask;
	}
}

void ehci_free_cached_tds(ehci_record *ehci)
{
	/* A stopped controller reads nothing: everything goes. Otherwise only
	 * what was cached when the freeing started. */
	bool all = ehci->rh_state < ehci_rh_state::running;
	if (all || ehci->last_itd_to_free) {
		while (!list_empty(&ehci->cached_itds)) {
			ehci_itd *itd = list_first_entry(&ehci->cached_itds, ehci_itd, itd_link);
			list_del(&itd->itd_link);
			// Compared before the block goes back to the pool. Stopping at the mark keeps
			// descriptors cached later for the next round, which the end of the function starts.
			bool last = itd == ehci->last_itd_to_free;
			dma_pool_put_block(ehci->itd_pool, itd, itd->dma);
			if (last && !all)
				break;
		}
	}
	if (all || ehci->last_sitd_to_free) {
		while (!list_empty(&ehci->cached_sitds)) {
			ehci_sitd *sitd =
			    list_first_entry(&ehci->cached_sitds, ehci_sitd, sitd_link);
			list_del(&sitd->sitd_link);
			bool last = sitd == ehci->last_sitd_to_free;
			dma_pool_put_block(ehci->sitd_pool, sitd, sitd->dma);
			if (last && !all)
				break;
		}
	}
	ehci->last_itd_to_free = nullptr;
	ehci->last_sitd_to_free = nullptr;
	if (!list_empty(&ehci->cached_itds) || !list_empty(&ehci->cached_sitds))
		start_free_tds(ehci);
}

// Returns false while descriptors are queued, and the caller must retry. Otherwise it returns the
// booking, hands the spare descriptors to the cache rather than to the pool, as the controller may
// still be reading them, and frees the stream.
bool ehci_iso_stream_release(ehci_record *ehci, usb_endpoint_state *ep)
{
	auto *stream = static_cast<ehci_iso_stream *>(ep->hc_private);
	if (!stream)
		return true;
	if (!list_empty(&stream->td_list))
		return false;
	// The phase is set only when find_slot has booked, so a stream that never got a slot has
	// nothing to take off.
	if (stream->ps.phase != EHCI_NO_FRAME)
		book_bandwidth(ehci, stream, -1);
	list_head *cache = stream->high_speed ? &ehci->cached_itds : &ehci->cached_sitds;
	list_splice_tail_init(&stream->free_list, cache);
	if (!list_empty(cache))
		start_free_tds(ehci);
	kfree(stream);
	ep->hc_private = nullptr;
	return true;
}

} // extern "C"
