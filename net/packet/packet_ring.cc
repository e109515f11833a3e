/*
 * Mapped rings of packet sockets: ring set-up and its geometry checks,
 * mapping into the program, the receive function that fills ring frames
 * (versions 1 and 2: one frame a packet; version 3: packets packed into
 * blocks, closed when full or by the retire timer), poll and the room
 * levels fanout and reading consult. Ownership passes through the status
 * word of each frame or block: the kernel writes the data first, then the
 * status.
 */
#include "packet_internal.h"

#include <norva/bitmap.h>
#include <norva/bits.h>
#include <norva/errno.h>
#include <norva/ethtool.h>
#include <norva/gfp.h>
#include <norva/kernel.h>
#include <norva/mm.h>
#include <norva/mm_area.h>
#include <norva/net_utils.h>
#include <norva/netdevice.h>
#include <norva/poll.h>
#include <norva/printk.h>
#include <norva/rtnetlink.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/timekeeping.h>
#include <norva/vmalloc.h>
#include <norva/workqueue.h>

namespace
{

// Block sizes must be a multiple of this, and as a power of two it lets page offsets be taken with
// a mask.
constexpr u32 PKT_PAGE = 4096;

// Works only when a is a power of two, because it masks the low bits: round_up_to(68, 16) is 83 &
// ~15 = 80. A multiple of a comes back unchanged.
u32 round_up_to(u32 v, u32 a)
{
	return (v + a - 1) & ~(a - 1);
}

/* The bytes a ring takes in the mapping: its blocks are 2^order pages each. */
u64 ring_bytes(u32 block_count, u32 order)
{
	// The cast makes both the product and the shift 64-bit, so callers can compare the sum of two
	// rings with 32-bit limits. Four blocks of order 2 give 4 * 4096 << 2 = 65536; a ring that is
	// not set up has no blocks and gives 0.
	return u64(block_count) * PKT_PAGE << order;
}

// Accepts a null table and null entries, so alloc_blocks can pass a half-filled table with its
// full count.
void free_blocks(u8 **blocks, u32 count, u32 order)
{
	if (!blocks)
		return;
	for (u32 i = 0; i < count; i++) {
		if (!blocks[i])
			continue;
		// The table does not record which allocator a block came from, so its address decides;
		// order matters only for the page runs.
		if (is_vmalloc_addr(blocks[i]))
			vfree(blocks[i]);
		else
			__free_pages(virt_to_page(blocks[i]), order);
	}
	kvfree(blocks);
}

/*
 * The blocks of a closed transmit ring whose packets still reference them:
 * looked at every jiffy until only the socket's base write count is left.
 */
struct deferred_blocks {
	delayed_work_item work;
	sock *sk;
	u8 **blocks;
	u32 count;
	u32 order;
};

// Queues itself again for as long as the socket has write memory outstanding. The reference taken
// in free_tx_blocks keeps the socket readable here and is dropped once the blocks are freed.
void deferred_blocks_check(work_item *w)
{
	auto *d = record_of(w, deferred_blocks, work.work);
	if (sk_wmem_alloc_get(d->sk) > 0) {
		(void)queue_delayed_work(system_dfl_wq, &d->work, 1);
		return;
	}
	free_blocks(d->blocks, d->count, d->order);
	sock_put(d->sk);
	kfree(d);
}

/* Frees the blocks now, or once the socket's packets are gone when some may use them. */
void free_tx_blocks(sock *sk, u8 **blocks, u32 count, u32 order)
{
	if (blocks && sk_wmem_alloc_get(sk) > 0) {
		auto *d =
		    static_cast<deferred_blocks *>(kmalloc(sizeof(deferred_blocks), GFP_KERNEL));
		if (d) {
			delayed_work_init(&d->work, deferred_blocks_check);
			// The socket may be closed by its owner before the work runs, so the record holds its
			// own reference.
			sock_hold(sk);
			d->sk = sk;
			d->blocks = blocks;
			d->count = count;
			d->order = order;
			(void)queue_delayed_work(system_dfl_wq, &d->work, 1);
			return;
		}
	}
	free_blocks(blocks, count, order);
}

/*
 * One block: page-allocator pages without retrying, else virtual memory, else pages retrying.
 * None of the attempts wakes the out-of-memory killer: a ring the machine cannot hold is the
 * caller's -ENOMEM, not another program's end.
 */
u8 *alloc_block(u32 order)
{
	// Zeroed, because the program maps these pages and because a zero status word is what
	// packet_room reads as free. A run of more than one page is made compound so that
	// compound_head finds its first page and references on later pages count for the whole run.
	gfp_mask gfp = GFP_KERNEL | __GFP_ZERO | __GFP_NOWARN | (order ? __GFP_COMP : 0u);
	if (page *p = alloc_pages(gfp | __GFP_NORETRY, order))
		return static_cast<u8 *>(page_address(p));
	if (void *v = __vmalloc_noprof(PKT_PAGE << order, GFP_KERNEL | __GFP_ZERO | __GFP_NOWARN |
							      __GFP_RETRY_MAYFAIL))
		return static_cast<u8 *>(v);
	if (page *p = alloc_pages(gfp | __GFP_RETRY_MAYFAIL, order))
		return static_cast<u8 *>(page_address(p));
	return nullptr;
}

// Either every block is allocated or nothing is kept: the table starts zeroed, so after a failure
// at block i the entries from i on are null and free_blocks skips them.
u8 **alloc_blocks(u32 count, u32 order)
{
	auto **blocks = static_cast<u8 **>(kvmalloc(
	    sizeof(u8 *) * count, GFP_KERNEL | __GFP_ZERO | __GFP_NOWARN | __GFP_RETRY_MAYFAIL));
	if (!blocks)
		return nullptr;
	for (u32 i = 0; i < count; i++) {
		blocks[i] = alloc_block(order);
		if (!blocks[i]) {
			free_blocks(blocks, count, order);
			return nullptr;
		}
	}
	return blocks;
}

/* The page of a ring address, in a page run or in virtual memory. */
page *ring_page(const void *addr)
{
	// Pages of a virtual-memory block need not be neighbours, so each has to be looked up by its
	// own address.
	return is_vmalloc_addr(addr) ? vmalloc_to_page(addr) : virt_to_page(addr);
}

/* A ring page the kernel wrote: its run's data-cache-clean mark no longer holds. */
void ring_flush_page(const void *addr)
{
	// The mark is kept on the first page of a run. It is tested before the atomic clear, so a page
	// whose mark is already gone is not written again.
	page *head = compound_head(ring_page(addr));
	if (test_bit(PG_arch_1, &head->flags))
		(void)test_and_clear_bit(PG_arch_1, &head->flags);
}

/* Every ring page of [start, start + len) was written by the kernel. */
void ring_flush_range(const u8 *start, u32 len)
{
	const u8 *end = start + len;
	// The first step goes to the next page boundary, later ones a whole page on: from 0x1234 the
	// next address is 0x2000. This way a range that starts in mid-page still reaches its last
	// page, and a length of 0 touches none.
	for (const u8 *p = start; p < end;
	     p = reinterpret_cast<const u8 *>((uintptr_t(p) & ~uintptr_t(PKT_PAGE - 1)) + PKT_PAGE))
		ring_flush_page(p);
}

/* The version-3 fill lock (one processor: a retirement never meets a copy half done). */
void fill_read_lock(packet_block_queue *bq)
{
	// Counts copies in progress. block_take_space raises it under the receive-queue lock, and
	// tpacket_rcv lowers it when the frame is written, which is normally after that lock was
	// released.
	atomic_inc(&bq->fill_readers);
}
void fill_read_unlock(packet_block_queue *bq)
{
	atomic_dec(&bq->fill_readers);
}
// Waits until no copy is in progress and holds nothing afterwards. Its callers own the
// receive-queue lock, under which new copies are counted, so the number cannot rise again while
// they go on to close the block.
void fill_write_lock_unlock(packet_block_queue *bq)
{
	while (atomic_read(&bq->fill_readers))
		barrier();
}

// Frames do not cross blocks: with 2 frames a block, frame 5 is at blocks[2] + 1 * frame_size.
// Bytes left at the end of a block that hold no whole frame are passed over.
u8 *frame_at(const packet_ring *r, u32 n)
{
	return r->blocks[n / r->frames_per_block] + (n % r->frames_per_block) * r->frame_size;
}

/* The status word of a frame: first in versions 1 and 2, at 20 in version 3. */
u32 *frame_status_word(const packet_socket *po, const u8 *frame)
{
	u32 at = po->version == PKT_RING_V3 ? __builtin_offsetof(ring_frame_v3, status) : 0;
	return reinterpret_cast<u32 *>(const_cast<u8 *>(frame) + at);
}

u32 frame_status(const packet_socket *po, const u8 *frame)
{
	u32 *word = frame_status_word(po, frame);
	ring_flush_page(word);
	// Acquire pairs with the release store of the side that gave the frame away, so what that side
	// wrote before the status is visible once the status is.
	return __atomic_load_n(word, __ATOMIC_ACQUIRE);
}

void frame_set_status(const packet_socket *po, u8 *frame, u32 status)
{
	u32 *word = frame_status_word(po, frame);
	// The release store keeps earlier writes to the frame ahead of the status; a plain store could
	// show the program a frame whose contents are not there yet.
	__atomic_store_n(word, status, __ATOMIC_RELEASE);
	ring_flush_page(word);
}

// Set while tpacket_rcv fills a version 1 or 2 frame outside the lock. The status word still says
// kernel during that time, so without the bit a ring that wrapped round could give the same frame
// to a second packet.
bool owner_bit(const packet_ring *r, u32 n)
{
	return (r->owner_bitmap[n / BITS_PER_LONG] >> (n % BITS_PER_LONG)) & 1;
}
void set_owner_bit(packet_ring *r, u32 n, bool on)
{
	// A plain read-modify-write of a word shared by BITS_PER_LONG frames, so callers hold the
	// receive-queue lock.
	unsigned long bit = 1ul << (n % BITS_PER_LONG);
	if (on)
		r->owner_bitmap[n / BITS_PER_LONG] |= bit;
	else
		r->owner_bitmap[n / BITS_PER_LONG] &= ~bit;
}

/* Version 3: the block headers. */
ring_block_v3 *block_header(packet_block_queue *bq, packet_ring *r, u32 i)
{
	(void)bq;
	return reinterpret_cast<ring_block_v3 *>(r->blocks[i]);
}

// Makes a block the current one and resets its header and the fill position. It does not look at
// block_status: callers first check that the program has given the block back.
void block_open(packet_socket *po, u32 index)
{
	packet_block_queue *bq = &po->rx_ring.bq;
	ring_block_v3 *b = block_header(bq, &po->rx_ring, index);
	// Frames start after the 48 header bytes and the program's private area, rounded up to 8: a
	// private size of 20 gives 48 + 24 = 72. blk_len starts from the same value, so it counts the
	// header too.
	u32 first = 48 + round_up_to(bq->private_size, 8);
	b->seq_num = bq->next_seq++;
	b->num_pkts = 0;
	b->blk_len = first;
	b->offset_to_first_pkt = first;
	b->offset_to_priv = 48;
	b->version = 2;
	timespec64 now;
	ktime_get_real_ts64(&now);
	b->first_sec = u32(now.tv_sec);
	b->first_nsec = u32(now.tv_nsec);
	bq->block_start = reinterpret_cast<u8 *>(b);
	bq->block_end = bq->block_start + bq->block_size;
	bq->next_offset = bq->block_start + first;
	bq->last_frame = nullptr;
	bq->active = u16(index);
	bq->frozen = 0;
}

// Hands the current block to the program and moves the index on. Copies into the block must be
// finished first, because the last frame's time is read here and tpacket_rcv writes it after
// leaving the lock.
void block_close(packet_socket *po, u32 status)
{
	packet_block_queue *bq = &po->rx_ring.bq;
	ring_block_v3 *b = block_header(bq, &po->rx_ring, bq->active);
	if (bq->last_frame) {
		auto *f = reinterpret_cast<ring_frame_v3 *>(bq->last_frame);
		// block_take_space gave this frame the distance to a following one; 0 ends the chain
		// instead.
		f->next_offset = 0;
		b->last_sec = f->sec;
		b->last_nsec = f->nsec;
	} else {
		timespec64 now;
		ktime_get_real_ts64(&now);
		b->last_sec = u32(now.tv_sec);
		b->last_nsec = u32(now.tv_nsec);
	}
	if (atomic_read(&po->drops))
		status |= PKT_STATUS_LOSING;
	/* The data pages after the first, then the status and its page. */
	ring_flush_range(bq->block_start + PKT_PAGE,
			 bq->block_size > PKT_PAGE ? bq->block_size - PKT_PAGE : 0);
	// Release order makes the header, the frames and the ended chain visible before the block
	// changes hands. Nothing in the block may be written by the kernel after this store.
	__atomic_store_n(&b->block_status, status, __ATOMIC_RELEASE);
	ring_flush_page(b);
	po->sk.data_ready(&po->sk);
	// The index now names a block that is not open yet and may still belong to the program;
	// block_dispatch_next finds out which.
	bq->active = u16((bq->active + 1) % bq->block_count);
}

bool block_user_owned(packet_socket *po, u32 index)
{
	ring_block_v3 *b = block_header(&po->rx_ring.bq, &po->rx_ring, index);
	return __atomic_load_n(&b->block_status, __ATOMIC_ACQUIRE) & PKT_STATUS_USER;
}

/* Moves on from a full (or retired) block: false when the next one is still the program's. */
bool block_dispatch_next(packet_socket *po)
{
	packet_block_queue *bq = &po->rx_ring.bq;
	if (block_user_owned(po, bq->active)) {
		// Counted once for each freeze, not for each packet that meets it: the flag stays set
		// until block_open clears it.
		if (!bq->frozen)
			po->stat_freeze++;
		bq->frozen = 1;
		return false;
	}
	block_open(po, bq->active);
	return true;
}

/* Space for a frame of len bytes in the current block, or none (receive-queue lock held). */
u8 *block_take_space(packet_socket *po, u32 len)
{
	packet_block_queue *bq = &po->rx_ring.bq;
	// While frozen, each arriving packet looks again, so filling resumes with the first one after
	// the program returns the block.
	if (bq->frozen) {
		if (block_user_owned(po, bq->active))
			return nullptr;
		block_open(po, bq->active);
	}
	u32 need = round_up_to(len, 8);
	// A frame that would end exactly at block_end also closes the block. The size is not checked
	// again after the next block is opened: tpacket_rcv has limited len to max_frame_len, a
	// multiple of 8, so rounding up cannot carry it past a fresh block's end.
	if (bq->next_offset + need >= bq->block_end) {
		if (!block_user_owned(po, bq->active)) {
			fill_write_lock_unlock(bq); /* copies into the block finish first */
			block_close(po, PKT_STATUS_USER);
		}
		if (!block_dispatch_next(po))
			return nullptr;
	}
	u8 *at = bq->next_offset;
	auto *f = reinterpret_cast<ring_frame_v3 *>(at);
	// The distance to the next frame is this frame's own rounded size, so the program can step
	// through the block; block_close sets it to 0 in the last one.
	f->next_offset = need;
	bq->last_frame = at;
	bq->next_offset += need;
	ring_block_v3 *b = block_header(bq, &po->rx_ring, bq->active);
	b->blk_len += need;
	b->num_pkts++;
	// Blocks are reused, so these fields may hold an earlier packet's values. tpacket_rcv writes
	// the VLAN fields only for tagged packets and relies on the zeros otherwise.
	f->padding = 0;
	memset(f->padding2, 0, sizeof(f->padding2));
	f->vlan_tci = 0;
	f->vlan_tpid = 0;
	f->rxhash = 0;
	fill_read_lock(bq); /* released when the copy into the frame is done */
	return at;
}

// Hands over a partly filled block so that a slow trickle of packets still reaches the program. It
// runs in soft-interrupt mode, which is why the plain lock is enough here while process-side code
// takes the same lock with bottom halves off.
int retire_timer_fired(hrtimer *t)
{
	packet_block_queue *bq = record_of(t, packet_block_queue, retire_timer);
	packet_socket *po = bq->owner;
	spin_lock(&po->sk.receive_queue.lock);
	if (block_header(bq, &po->rx_ring, bq->active)->num_pkts)
		fill_write_lock_unlock(bq);
	if (!bq->frozen) {
		ring_block_v3 *b = block_header(bq, &po->rx_ring, bq->active);
		// A block without packets stays open and is looked at again at the next tick, so the
		// program is not woken for nothing.
		if (b->num_pkts && !block_user_owned(po, bq->active)) {
			block_close(po, PKT_STATUS_USER | PKT_STATUS_BLOCK_TIMEOUT);
			(void)block_dispatch_next(po);
		}
	} else if (!block_user_owned(po, bq->active)) {
		// The ring was frozen and the program has returned the block: it is opened here rather
		// than waiting for the next packet.
		block_open(po, bq->active);
	}
	spin_unlock(&po->sk.receive_queue.lock);
	(void)hrtimer_forward_overrun(t, hrtimer_clock_now(t), ktime_t(bq->retire_ns));
	return HRTIMER_RESTART;
}

/*
 * The retire interval from the bound device's speed: 8 ms without a device,
 * link settings or a speed of at least 1000 Mbit/s; else the time a block
 * takes at that speed, plus 1.
 */
u32 retire_default_ms(packet_socket *po, u32 block_size)
{
	u32 ms = 8;
	// The device is looked up without taking a reference, so the lock has to cover both the lookup
	// and the query of its settings.
	rtnl_lock();
	net_device *dev = __dev_get_by_index(sock_net(&po->sk), po->ifindex);
	ethtool_link_ksettings ks = {};
	if (dev && !__ethtool_get_link_ksettings(dev, &ks)) {
		u32 speed = ks.base.speed;
		// For a 1 MiB block, 1048576 / 131072 = 8; at speed 1000 that gives 8 / 1 + 1 = 9 ms, at
		// 10000 it gives 8 / 10 + 1 = 1 ms. The added 1 keeps the interval from being 0.
		if (speed >= 1000 && speed != 0xffffffffu)
			ms = block_size / 131072 / (speed / 1000) + 1;
	}
	rtnl_unlock();
	return ms;
}

void block_queue_init(packet_socket *po, const packet_ring_request *req, u32 retire_ms)
{
	packet_block_queue *bq = &po->rx_ring.bq;
	// Wipes the timer and the count of copies as well, so the old timer must be cancelled before;
	// packet_ring_setup does that before it takes the queue lock.
	memset(bq, 0, sizeof(*bq));
	bq->owner = po;
	bq->next_seq = 1;
	bq->block_size = req->block_size;
	bq->block_count = req->block_count;
	bq->header_length = po->header_length;
	po->stat_freeze = 0;
	bq->retire_ns = u64(retire_ms) * 1000000ull;
	bq->private_size = req->private_size;
	// What one frame can use of an empty block: 65536 bytes with no private area leave 65488. The
	// subtraction cannot wrap, because packet_ring_setup refused blocks smaller than header,
	// private area and frame header together.
	bq->max_frame_len = req->block_size - 48 - round_up_to(req->private_size, 8);
	bq->feature_request = req->feature_request;
	hrtimer_setup(&bq->retire_timer, retire_timer_fired, CLOCK_MONOTONIC,
		      HRTIMER_MODE_REL | HRTIMER_MODE_SOFT);
	/* The ring's blocks are installed by the caller before the timer can look at them. */
}

// Needs the blocks installed and block_queue_init done. Block 0 is opened before the timer starts,
// since the timer reads the current block's header straight away.
void block_queue_start(packet_socket *po)
{
	packet_block_queue *bq = &po->rx_ring.bq;
	block_open(po, 0);
	hrtimer_start_range_ns(&bq->retire_timer, ktime_t(bq->retire_ns), 0,
			       HRTIMER_MODE_REL | HRTIMER_MODE_SOFT);
}

} // namespace

extern "C" {

// Installs a ring, or removes it when block_count is 0. The new blocks are allocated first, then
// the hook is taken off, the ring fields are swapped under the locks, the hook is put back and
// whichever blocks are left over are freed. With closing set, a mapping or frames in flight do not
// stop it.
int packet_ring_setup(packet_socket *po, const packet_ring_request *req, bool closing, bool tx)
{
	sock *sk = &po->sk;
	packet_ring *r = tx ? &po->tx_ring : &po->rx_ring;
	skbuff_queue *q = tx ? &sk->write_queue : &sk->receive_queue;
	// An early refusal before anything is allocated. The mapping count is tested again under
	// ring_lock, because packet_mmap can run in between.
	if (!closing && (atomic_read(&po->mapped) || (tx && r->pending)))
		return -EBUSY;
	u8 **blocks = nullptr;
	unsigned long *bitmap = nullptr;
	u32 order = 0;
	bool v3 = po->version == PKT_RING_V3;
	if (req->block_count) {
		if (r->block_count)
			return -EBUSY;
		// 48 + 20 and 32 + 20: tpacket_rcv writes the address at 48 or 32, and tpacket_send_ring
		// subtracts the 20 again to find where a frame's data starts.
		po->header_length = v3 ? 68 : 52;
		u32 bs = req->block_size;
		// The signed test refuses sizes from 2^31 up, which also keeps the order loop below from
		// shifting past 32 bits.
		if (!bs || int(bs) < 0 || bs % PKT_PAGE)
			return -EINVAL;
		u64 min_block =
		    48ull + round_up_to(req->private_size, 8) + po->header_length + po->reserve;
		if (v3 && req->private_size > (1u << 30))
			return -EINVAL;
		if (v3 && bs < min_block)
			return -EINVAL;
		// This minimum also keeps frame_size minus the data offset from wrapping in
		// tpacket_send_ring.
		if (req->frame_size < po->header_length + po->reserve || req->frame_size % 16)
			return -EINVAL;
		// Whole frames only: a 4096-byte block with 1536-byte frames holds 2 and leaves 1024 bytes
		// unused. With 4 such blocks frame_count must be exactly 8.
		u32 fpb = bs / req->frame_size;
		if (!fpb)
			return -EINVAL;
		u64 frames = u64(fpb) * req->block_count;
		if (frames > 0xffffffffull || frames != req->frame_count)
			return -EINVAL;
		if (v3 && tx &&
		    (req->retire_timeout_ms || req->private_size || req->feature_request))
			return -EINVAL;
		// Finds the smallest power-of-two run that holds a block. A block of 12288 bytes gets
		// order 2, that is 16384 bytes, and packet_mmap maps all 4 pages, so the mapping's length
		// follows the order and not block_size.
		while ((PKT_PAGE << order) < bs)
			order++;
		/* Both rings are mapped as one area, whose length must fit 32 bits. */
		const packet_ring *other = tx ? &po->rx_ring : &po->tx_ring;
		if (ring_bytes(req->block_count, order) +
			ring_bytes(other->block_count, other->order) >
		    0xffffffffull)
			return -EINVAL;
		blocks = alloc_blocks(req->block_count, order);
		if (!blocks)
			return -ENOMEM;
		if (!tx && !v3) {
			// Rounded up to whole words: with 64-bit words, 65 frames need 2.
			u32 words = (req->frame_count + BITS_PER_LONG - 1) / BITS_PER_LONG;
			bitmap = static_cast<unsigned long *>(
			    kzalloc(words * sizeof(unsigned long), GFP_KERNEL));
			if (!bitmap) {
				free_blocks(blocks, req->block_count, order);
				return -ENOMEM;
			}
		}
	} else if (req->frame_count) {
		return -EINVAL;
	}

	/* A version-3 receive ring's retire interval, from the device before any lock is held. */
	u32 retire_ms = 0;
	if (!tx && blocks && v3)
		retire_ms = req->retire_timeout_ms ? req->retire_timeout_ms
						   : retire_default_ms(po, req->block_size);

	/* Detach the hook while the tables change. */
	spin_lock(&po->bind_lock);
	bool was_running = pkt_flag(po, PKT_FLAG_RUNNING);
	be16 num = po->num;
	if (was_running) {
		// With the protocol cleared and the hook off, no new packet enters the receive function
		// while the ring changes.
		po->num = be16{};
		packet_hook_unregister(po, false);
	}
	// synchronize_net sleeps until receive functions already running have left, so the spinlock
	// has to be given up first.
	spin_unlock(&po->bind_lock);
	synchronize_net();

	int err = -EBUSY;
	bool old_v3_rx = !tx && r->block_count && v3;
	// Cancelling waits for a callback that is running, and that callback takes the receive-queue
	// lock. Doing this under the lock would therefore never finish.
	if (old_v3_rx)
		(void)hrtimer_cancel(&r->bq.retire_timer);
	// The old_ variables start out naming the new blocks. If the second mapping test fails, the
	// new blocks are what gets freed at the end; if it passes, the swap puts the replaced ones
	// here, so one clean-up serves both outcomes.
	u8 **old_blocks = blocks;
	u32 old_count = req->block_count, old_order = order;
	unsigned long *old_bitmap = bitmap;
	mutex_lock(&po->ring_lock);
	if (closing || !atomic_read(&po->mapped)) {
		err = 0;
		// Poll, the room check and the retire timer read these fields under this lock, so they see
		// either the old ring or the new one whole.
		spin_lock_bh(&q->lock);
		old_blocks = r->blocks;
		old_count = r->block_count;
		old_order = r->order;
		old_bitmap = r->owner_bitmap;
		r->blocks = blocks;
		r->owner_bitmap = bitmap;
		r->frame_max = req->frame_count ? req->frame_count - 1 : 0;
		r->head = 0;
		r->frame_size = req->frame_size;
		r->frames_per_block = req->frame_size ? req->block_size / req->frame_size : 0;
		r->order = order;
		r->block_count = req->block_count;
		r->pages_per_block = 1u << order;
		// The receive function follows the ring: tpacket_rcv fills frames, packet_receive serves a
		// socket without a ring. It is switched while the hook is off.
		if (!tx)
			po->hook.func = blocks ? tpacket_rcv : packet_receive;
		if (!tx && blocks && v3)
			block_queue_init(po, req, retire_ms);
		spin_unlock_bh(&q->lock);
		skb_queue_purge_reason(q, DROP_QUEUE_PURGE);
		if (!tx && blocks && v3)
			block_queue_start(po);
		if (atomic_read(&po->mapped))
			_printk(KERN_ERR "af_packet: packet_mmap: vma is busy: %ld\n",
				long(atomic_read(&po->mapped)));
	}
	mutex_unlock(&po->ring_lock);

	spin_lock(&po->bind_lock);
	// The protocol was cleared above to keep the hook off and must be back before the hook is
	// registered again.
	po->num = num;
	if (was_running && po->ifindex != -1)
		packet_hook_register(po);
	spin_unlock(&po->bind_lock);

	/* A transmit ring being closed waits for the packets that still use its pages. */
	if (tx && closing && !err)
		free_tx_blocks(sk, old_blocks, old_count, old_order);
	else
		free_blocks(old_blocks, old_count, old_order);
	kfree(old_bitmap);
	return err;
}

namespace
{

// Runs when an area is duplicated or split, not for the first mapping, which packet_mmap counts
// itself.
void packet_area_open(vm_area_struct *area)
{
	auto *po = static_cast<packet_socket *>(area->private_data);
	atomic_inc(&po->mapped);
}

void packet_area_close(vm_area_struct *area)
{
	auto *po = static_cast<packet_socket *>(area->private_data);
	atomic_dec(&po->mapped);
}

constexpr vm_area_operations packet_area_ops = {
    .open = packet_area_open,
    .close = packet_area_close,
};

} // namespace

// Maps the receive ring and after it the transmit ring as one run of pages, from offset 0 only.
// ring_lock keeps packet_ring_setup from swapping the blocks meanwhile.
int packet_mmap(file *, socket *s, vm_area_struct *area)
{
	packet_socket *po = pkt_sk(s->sk);
	if (area->pgoff)
		return -EINVAL;
	mutex_lock(&po->ring_lock);
	int err = -EINVAL;
	u64 expected = 0;
	packet_ring *rings[] = {&po->rx_ring, &po->tx_ring};
	for (packet_ring *r : rings)
		expected += ring_bytes(r->block_count, r->order);
	unsigned long addr = area->start;
	// The area must be exactly as long as both rings together, and a socket without a ring has
	// nothing to map.
	if (!expected || expected != u64(area->end - area->start))
		goto out;
	for (packet_ring *r : rings) {
		for (u32 b = 0; b < r->block_count; b++) {
			for (u32 p = 0; p < r->pages_per_block; p++) {
				err = vma_insert_kernel_page(
				    area, addr, ring_page(r->blocks[b] + p * PKT_PAGE));
				if (err)
					goto out;
				addr += PKT_PAGE;
			}
		}
	}
	// Counted, and given its operations, only after every page is in. A failed attempt therefore
	// leaves no count behind and its area has no close handler to lower it.
	atomic_inc(&po->mapped);
	area->private_data = po;
	area->ops = &packet_area_ops;
	err = 0;
out:
	mutex_unlock(&po->ring_lock);
	return err;
}

// Reports normal, low or none and stores the pressure flag as a side effect; low counts as
// pressure too. tpacket_rcv calls it without the queue lock, so its answer there is an early
// estimate and the frame is still claimed under the lock.
packet_room_level packet_room(packet_socket *po, skbuff *skb)
{
	packet_room_level level;
	packet_ring *r = &po->rx_ring;
	sock *sk = &po->sk;
	if (!r->block_count) {
		// With rcvbuf 200000 the quarter is 50000: 140000 in use and a packet of 2000 leave 58000,
		// normal; 160000 in use leave 38000, low; 198000 or more leave nothing, none.
		int avail =
		    sk->rcvbuf - atomic_read(&sk->rmem_alloc) - (skb ? int(skb->truesize) : 0);
		level = avail > sk->rcvbuf / 4 ? packet_room_level::normal
			: avail > 0            ? packet_room_level::low
					       : packet_room_level::none;
	} else if (po->version == PKT_RING_V3) {
		u32 n = r->bq.block_count;
		// Looks a quarter of the ring ahead: with 8 blocks and block 6 active it tests block (6 +
		// 2) % 8 = 0. With fewer than 4 blocks the step is 0, both tests look at the same block
		// and low does not occur.
		u32 ahead = (r->bq.active + n / 4) % n;
		level = !block_user_owned(po, ahead)          ? packet_room_level::normal
			: !block_user_owned(po, r->bq.active) ? packet_room_level::low
							      : packet_room_level::none;
	} else {
		u32 n = r->frame_max + 1;
		u32 ahead = (r->head + n / 4) % n;
		level = !frame_status(po, frame_at(r, ahead))     ? packet_room_level::normal
			: !frame_status(po, frame_at(r, r->head)) ? packet_room_level::low
								  : packet_room_level::none;
	}
	pkt_set_flag(po, PKT_FLAG_PRESSURE, level != packet_room_level::normal);
	return level;
}

void packet_pressure_recheck(packet_socket *po)
{
	// A socket without the flag costs no lock. For the others packet_room recomputes the flag, so
	// calling it is enough to clear it once there is room.
	if (pkt_flag(po, PKT_FLAG_PRESSURE)) {
		spin_lock_bh(&po->sk.receive_queue.lock);
		(void)packet_room(po, nullptr);
		spin_unlock_bh(&po->sk.receive_queue.lock);
	}
}

u32 packet_socket_poll(file *f, socket *s, poll_registration *reg)
{
	packet_socket *po = pkt_sk(s->sk);
	u32 mask = datagram_poll(f, s, reg);
	packet_ring *r = &po->rx_ring;
	spin_lock_bh(&po->sk.receive_queue.lock);
	if (r->block_count) {
		bool ready;
		if (po->version == PKT_RING_V3) {
			// block_close has moved the index on, so the block filled last is the one before it;
			// for index 0 of 8 that is (0 + 7) % 8 = 7. If a program that reads in order has
			// returned that one, it has returned the earlier ones too.
			u32 prev = (r->bq.active + r->bq.block_count - 1) % r->bq.block_count;
			ready = block_user_owned(po, prev);
		} else {
			// The same look at the newest frame. One still being filled keeps its kernel status
			// and does not count as readable.
			u32 prev = r->head ? r->head - 1 : r->frame_max;
			ready = frame_status(po, frame_at(r, prev)) != PKT_STATUS_KERNEL;
		}
		if (ready)
			mask |= POLL_READABLE;
	}
	if (pkt_flag(po, PKT_FLAG_PRESSURE) &&
	    packet_room(po, nullptr) == packet_room_level::normal)
		pkt_set_flag(po, PKT_FLAG_PRESSURE, false);
	spin_unlock_bh(&po->sk.receive_queue.lock);
	packet_ring *t = &po->tx_ring;
	// Sends go in ring order from head, so that frame being free is what lets the program write
	// its next packet.
	if (t->block_count && frame_status(po, frame_at(t, t->head)) == PKT_TX_AVAILABLE)
		mask |= POLL_WRITABLE;
	return mask;
}

namespace
{

/* A sent ring frame's completion: the packet's fragments are the frame's own bytes. */
struct tx_completion {
	skb_zerocopy_record rec;
	packet_socket *po;
	u8 *frame;
};

constexpr u32 TSTAMP_SOFTWARE = 0x10;

/* The packet's data was released: the frame is the program's again, with its send time. */
void tx_frame_completed(skb_zerocopy_record *rec, const skbuff *skb)
{
	auto *c = record_of(rec, tx_completion, rec);
	packet_socket *po = c->po;
	u32 ts = 0;
	/* No device here stamps in hardware: a software stamp of the first kind only. */
	if ((po->tstamp_flags & TSTAMP_SOFTWARE) && skb->tstamp && !skb->tstamp_type) {
		// Splits nanoseconds: 2500000000 becomes 2 s and 500000000 ns, which version 1 stores as
		// 500000 microseconds.
		u32 sec = u32(skb->tstamp / 1000000000), nsec = u32(skb->tstamp % 1000000000);
		if (po->version == PKT_RING_V1) {
			auto *h = reinterpret_cast<ring_frame_v1 *>(c->frame);
			h->sec = sec, h->usec = nsec / 1000;
		} else if (po->version == PKT_RING_V2) {
			auto *h = reinterpret_cast<ring_frame_v2 *>(c->frame);
			h->sec = sec, h->nsec = nsec;
		} else {
			auto *h = reinterpret_cast<ring_frame_v3 *>(c->frame);
			h->sec = sec, h->nsec = nsec;
		}
		ring_flush_page(c->frame);
		ts = PKT_STATUS_TS_SOFTWARE;
	}
	// The time is written before the status, since the program may reuse the frame as soon as it
	// sees this store.
	frame_set_status(po, c->frame, PKT_TX_AVAILABLE | ts);
	__atomic_sub_fetch(&po->tx_ring.pending, 1, __ATOMIC_RELAXED);
	// Comes after the status and the pending count, so a sender that wakes up finds both already
	// changed.
	complete_all(&po->tx_done);
	// Taken from po before the record is freed. Giving up the write reference comes last because
	// the socket may go with it.
	sock *sk = &po->sk;
	kfree(c);
	sk_free(sk); /* the record's write reference */
}

/* Attaches len bytes of the ring at data as page fragments: 0 or -EFAULT past 17 pages. */
int attach_ring_bytes(skbuff *skb, const u8 *data, u32 len)
{
	u32 first = u32(uintptr_t(data) & (PKT_PAGE - 1));
	// Counts the pages touched, not just the length: 200 bytes starting at offset 4000 give (4000
	// + 200 + 4095) / 4096 = 2, and the loop attaches them as pieces of 96 and 104 bytes.
	u32 pages = (first + len + PKT_PAGE - 1) / PKT_PAGE;
	if (pages > MAX_SKB_FRAGS) {
		if (net_ratelimit())
			pr_warn("af_packet: Packet exceed the number of skb frags(%u)\n",
				MAX_SKB_FRAGS);
		return -EFAULT;
	}
	while (len) {
		u32 offset = u32(uintptr_t(data) & (PKT_PAGE - 1));
		u32 piece = PKT_PAGE - offset < len ? PKT_PAGE - offset : len;
		page *pg = ring_page(data);
		// Each fragment holds its own page reference, released with the packet; a fragment that
		// could not be added has to give it back here.
		get_page(pg);
		if (skb_add_frag(skb, pg, offset, piece, 0)) {
			folio_put(page_folio(pg));
			return -EFAULT;
		}
		data += piece;
		len -= piece;
	}
	return 0;
}

} // namespace

// Sends the requested frames from head on without copying their payload, and stops at the first
// frame not marked for sending once it need not wait. ring_lock is held throughout, waits
// included, so the ring cannot be replaced under it.
int tpacket_send_ring(socket *s, sock_message *m)
{
	sock *sk = s->sk;
	packet_socket *po = pkt_sk(sk);
	mutex_lock(&po->ring_lock);
	packet_ring *r = &po->tx_ring;
	net_device *dev = nullptr;
	be16 proto;
	const u8 *daddr;
	int err = -EBUSY, sent = 0;
	if (!r->block_count)
		goto out;
	err = packet_send_target(s, m, &dev, &proto, &daddr);
	if (err)
		goto out;
	err = -ENETDOWN;
	if (!(dev->flags & IFF_UP))
		goto out;
	{
		u32 base = po->header_length - 20; /* where a frame's data starts */
		u32 reserve = s->type == SOCK_TYPE_RAW ? dev->hard_header_len : 0;
		u32 max = r->frame_size - base;
		// With an MTU of 1500 and a 14-byte link header a raw frame may have 1518 bytes, if the
		// ring frame is that large. Sockets that put a virtio header first are limited by the
		// frame size alone.
		if (!po->vnet_hdr_size && max > dev->mtu + reserve + 4)
			max = dev->mtu + reserve + 4;
		// Rounds down to 16 and adds 16, so the headroom is more than the device asks for: 14
		// bytes give 16, 34 give 48.
		u32 hlen = ((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16;
		long timeo = sock_sndtimeo(sk, m->flags & SOCK_MSG_DONTWAIT);
		// Clears completions left from earlier sends, which would otherwise end the first wait at
		// once.
		completion_reinit(&po->tx_done);
		err = 0;
		for (;;) {
			u8 *f = frame_at(r, r->head);
			if (frame_status(po, f) != PKT_TX_SEND_REQUEST) {
				/* A blocking send waits for its frames in flight, then looks again.
				 */
				if (!timeo || !__atomic_load_n(&r->pending, __ATOMIC_RELAXED))
					break;
				long left = wait_for_completion_interruptible_timeout(
				    &po->tx_done, timeo == SLEEP_FOREVER ? SLEEP_FOREVER : timeo);
				if (!left) {
					err = -ETIMEDOUT;
					break;
				}
				if (left < 0) {
					err = -ERESTARTSYS;
					break;
				}
				// The remaining time is carried over, so the timeout covers all the waits of the
				// call together.
				if (timeo != SLEEP_FOREVER)
					timeo = left;
				completion_reinit(&po->tx_done);
				continue;
			}
			u32 len, off = base;
			int bad = 0;
			if (po->version == PKT_RING_V3) {
				auto *h = reinterpret_cast<ring_frame_v3 *>(f);
				len = h->len;
				if (h->next_offset) {
					static bool said;
					if (!said) {
						said = true;
						pr_warn("af_packet: variable sized slot not "
							"supported\n");
					}
					bad = -EINVAL;
				}
			} else {
				/* Versions 1 and 2 share the length's place. */
				len = reinterpret_cast<ring_frame_v2 *>(f)->len;
			}
			if (!bad && len > max) {
				_printk(KERN_ERR "af_packet: packet size is too long (%u > %d)\n",
					len, int(max));
				bad = -EMSGSIZE;
			}
			if (!bad && pkt_flag(po, PKT_FLAG_HAS_VNET_OFFSET)) {
				auto *h = reinterpret_cast<ring_frame_v2 *>(f);
				off = s->type == SOCK_TYPE_DGRAM ? h->net : h->mac;
				// len is at most max here, and max is at most frame_size - base, so the
				// subtraction cannot wrap.
				if (off < base || off > r->frame_size - len)
					bad = -EINVAL;
			}
			/* With a virtio header first: the header, then the frame; the header's
			 * length goes into the linear part. */
			virtio_net_header vh = {};
			u32 copy = s->type == SOCK_TYPE_RAW ? dev->hard_header_len : 0;
			u32 frame_len = len;
			if (!bad && po->vnet_hdr_size) {
				if (len < po->vnet_hdr_size) {
					bad = -EINVAL;
				} else {
					memcpy(&vh, f + off, VIRTIO_NET_HEADER_BASE);
					// From here off and len describe the packet without its virtio header;
					// frame_len keeps the whole length for the count of bytes sent.
					off += po->vnet_hdr_size;
					len -= po->vnet_hdr_size;
					// The linear part must reach past the checksum field: csum_start 34 and
					// csum_offset 16 raise a smaller hdr_len to 34 + 16 + 2 = 52.
					if ((vh.flags & VIRTIO_NET_F_NEEDS_CSUM) &&
					    u32(vh.csum_start) + vh.csum_offset + 2 > vh.hdr_len)
						vh.hdr_len =
						    u16(vh.csum_start + vh.csum_offset + 2);
					if (len < vh.hdr_len)
						bad = -EINVAL;
					if (vh.hdr_len > copy)
						copy = vh.hdr_len;
				}
			}
			if (!bad &&
			    (!len || (s->type == SOCK_TYPE_RAW && len < dev->min_header_len)))
				bad = -EINVAL;
			skbuff *skb = nullptr;
			if (!bad) {
				/* A raw frame's link header goes into the linear part, the rest
				 * stays in the ring as fragments. */
				if (copy > len)
					copy = len;
				int aerr = 0;
				skb = sock_alloc_send_pskb(sk, hlen + dev->needed_tailroom + copy,
							   0, true, &aerr, 0);
				if (!skb) {
					// Frames already sent count as success, so the allocation error is reported
					// only when there were none.
					err = sent ? 0 : aerr;
					break;
				}
				skb_reserve(skb, hlen);
				skb_reset_network_header(skb);
				if (s->type == SOCK_TYPE_DGRAM && dev->header_ops &&
				    dev->header_ops->create(skb, dev, be16_to_cpu(proto), daddr,
							    nullptr, len) < 0)
					bad = -EINVAL;
				skb_reset_mac_header(skb);
				memcpy(skb_put(skb, copy), f + off, copy);
				if (!bad)
					bad = attach_ring_bytes(skb, f + off + copy, len - copy);
				if (!bad && po->vnet_hdr_size) {
					if (proto != cpu_to_be16(ETH_P_ALL))
						skb->protocol = proto;
					bad = vnet_header_apply(skb, vh);
				}
			}
			if (bad) {
				if (skb)
					skb_free_now(skb);
				// With the loss flag a bad frame is given back and skipped. Without it the frame
				// is marked, head stays on it and the error ends the call.
				if (pkt_flag(po, PKT_FLAG_LOSS)) {
					frame_set_status(po, f, PKT_TX_AVAILABLE);
					r->head = r->head == r->frame_max ? 0 : r->head + 1;
					continue;
				}
				frame_set_status(po, f, PKT_TX_WRONG_FORMAT);
				err = bad;
				break;
			}
			if (proto != cpu_to_be16(ETH_P_ALL))
				skb->protocol = proto;
			skb->dev = dev;
			skb->priority = sk->priority;
			skb->mark = sk->mark;
			if (s->type == SOCK_TYPE_RAW) {
				if (dev->header_ops && dev->header_ops->parse_protocol &&
				    (skb->protocol == be16{} || proto == cpu_to_be16(ETH_P_ALL)))
					skb->protocol = dev->header_ops->parse_protocol(skb);
				skb_set_network_header(skb, dev->hard_header_len);
			}
			skb_reset_transport_header(skb);
			auto *c = static_cast<tx_completion *>(
			    kmalloc(sizeof(tx_completion), GFP_KERNEL));
			if (!c) {
				skb_free_now(skb);
				err = sent ? 0 : -ENOMEM;
				break;
			}
			c->rec.complete = tx_frame_completed;
			refcount_set(&c->rec.refs, 1);
			c->po = po;
			c->frame = f;
			// Keeps the socket's memory until tx_frame_completed has run, even if the program
			// closes the socket first.
			refcount_inc(&sk->wmem_alloc);
			skbuff_shared_info *sh = skb_shinfo(skb);
			sh->destructor_arg = &c->rec;
			sh->flags |= SKB_SHINFO_ZEROCOPY | SKB_SHINFO_SHARED_FRAGS;
			// Status and pending are set before the packet is handed over, because its data can be
			// released, and the completion run, before packet_transmit returns.
			frame_set_status(po, f, PKT_TX_SENDING);
			__atomic_add_fetch(&r->pending, 1, __ATOMIC_RELAXED);
			/* The frame stays sending until the packet's data is released. */
			int rc = packet_transmit(po, skb);
			// The packet was dropped and its completion has already freed the frame: the request
			// is restored and head stays, so a later send tries the same frame again. A drop whose
			// data is not yet released counts as sent.
			if ((rc < 0 || rc == NET_XMIT_DROP) &&
			    frame_status(po, f) == PKT_TX_AVAILABLE) {
				frame_set_status(po, f, PKT_TX_SEND_REQUEST);
				err = rc < 0 ? rc : -ENOBUFS;
				break;
			}
			r->head = r->head == r->frame_max ? 0 : r->head + 1;
			sent += int(frame_len);
		}
	}
out:
	if (dev)
		dev_put(dev);
	mutex_unlock(&po->ring_lock);
	// An error takes precedence over the bytes sent, so places that want a partial send reported
	// as success leave err at 0.
	return err ? err : sent;
}

} // extern "C"

namespace
{

/* A frame the ring has no room (or no header) for: a drop, the reader told, both copies freed. */
int ring_frame_dropped(packet_socket *po, skbuff *skb, skbuff *copy, u8 *data, u32 len)
{
	sock *sk = &po->sk;
	// Raised before the reader is told. Later frames and blocks carry the losing mark while this
	// count is not zero.
	atomic_inc(&po->drops);
	sk->data_ready(sk);
	if (copy)
		sk_skb_reason_drop(sk, copy, DROP_UNHANDLED_PROTO);
	// Undone before the release, because others may hold the same buffer and expect its data
	// pointer and length as they were.
	packet_restore_frame(skb, data, len);
	sk_skb_reason_drop(sk, skb, DROP_UNHANDLED_PROTO);
	return 0;
}

} // namespace

extern "C" {

// Works out the offsets, claims a frame or block space under the receive-queue lock, copies
// outside it and then publishes: versions 1 and 2 by the frame's status, version 3 by ending its
// copy so that the block can be closed. It returns 0 on every path, losses included.
int tpacket_rcv(skbuff *skb, net_device *dev, packet_type_handler *pt, net_device *orig_dev)
{
	auto *po = static_cast<packet_socket *>(pt->af_packet_priv);
	sock *sk = &po->sk;
	if (packet_frame_foreign(po, skb, dev))
		return 0;
	// Saved before packet_prepare_frame, so that each exit after it can put the buffer back.
	u8 *data = skb->data;
	u32 len = skb->len;
	u32 snaplen = packet_prepare_frame(po, skb, dev);
	packet_ring *r = &po->rx_ring;
	bool v3 = po->version == PKT_RING_V3;
	u32 status = PKT_STATUS_USER;
	u32 hdrlen = po->header_length;
	u32 macoff, netoff;
	u8 *frame = nullptr;
	u32 frame_index = 0;
	skbuff *copy = nullptr;
	if (!snaplen)
		goto release;
	if (packet_room(po, skb) == packet_room_level::none) {
		atomic_inc(&po->drops);
		goto release;
	}
	if (skb->ip_summed == SKB_CSUM_PARTIAL)
		status |= PKT_STATUS_CSUMNOTREADY;
	else if (skb->pkt_type != SKB_PKT_OUTGOING && skb->ip_summed == SKB_CSUM_UNNECESSARY)
		status |= PKT_STATUS_CSUM_VALID;
	if (sk->type == SOCK_TYPE_DGRAM) {
		macoff = netoff = round_up_to(hdrlen, 16) + 16 + po->reserve;
	} else {
		u32 maclen = u32(skb_network_offset(skb));
		u32 base = hdrlen + (maclen < 16 ? 16 : maclen);
		// With a 52-byte header and a 14-byte link header: 52 + 16 = 68, rounded to 80. Without
		// reserve or virtio header the network header is then at 80, aligned to 16, and the link
		// header at 66.
		netoff = round_up_to(base, 16) + po->reserve + po->vnet_hdr_size;
		macoff = netoff - maclen;
	}
	// The frame headers store both offsets in 16 bits.
	if (netoff > 65535) {
		atomic_inc(&po->drops);
		goto release;
	}
	if (!v3) {
		if (macoff + snaplen > r->frame_size) {
			if (po->copy_threshold && atomic_read(&sk->rmem_alloc) < sk->rcvbuf) {
				// The copy gets its own control block and owner, so a buffer others also hold is
				// cloned; otherwise one more reference is enough.
				copy = skb_shared(skb) ? skb_clone(skb, GFP_ATOMIC) : skb_get(skb);
				if (copy) {
					memset(pkt_cb(copy), 0, sizeof(packet_skb_cb));
					pkt_cb(copy)->origlen = copy->len;
					skb_set_owner_r(copy, sk);
				}
			}
			// The ring keeps what fits: a 2048-byte frame with macoff 66 takes 1982 bytes.
			snaplen = r->frame_size > macoff ? r->frame_size - macoff : 0;
		}
	} else if (macoff + snaplen > r->bq.max_frame_len) {
		static bool said;
		if (!said) {
			said = true;
			_printk(KERN_ERR
				"af_packet: tpacket_rcv: packet too big, clamped from %u to "
				"%u. macoff=%u\n",
				snaplen,
				r->bq.max_frame_len > macoff ? r->bq.max_frame_len - macoff : 0,
				macoff);
		}
		if (r->bq.max_frame_len > macoff) {
			snaplen = r->bq.max_frame_len - macoff;
		} else {
			snaplen = 0;
			// The offset alone is past the limit; it is pulled back so that the space asked of
			// block_take_space still fits one block.
			macoff = r->bq.max_frame_len;
		}
	}
	spin_lock(&sk->receive_queue.lock);
	if (!v3) {
		u8 *f = frame_at(r, r->head);
		// The room check ran without the lock, so the frame at head may have been taken since.
		// Both tests are needed: the status shows what the program holds, the bit what another
		// packet is filling.
		if (frame_status(po, f) == PKT_STATUS_KERNEL && !owner_bit(r, r->head)) {
			frame = f;
			frame_index = r->head;
			set_owner_bit(r, r->head, true);
			// head moves on at the claim, not after the copy, so the next packet can take the
			// following frame meanwhile.
			r->head = r->head == r->frame_max ? 0 : r->head + 1;
			if (atomic_read(&po->drops))
				status |= PKT_STATUS_LOSING;
		}
	} else {
		frame = block_take_space(po, macoff + snaplen);
	}
	if (!frame) {
		spin_unlock(&sk->receive_queue.lock);
		return ring_frame_dropped(po, skb, copy, data, len);
	}
	if (po->vnet_hdr_size && sk->type == SOCK_TYPE_RAW) {
		/* The frame's virtio header just before its link header (raw sockets make room). */
		virtio_net_header vh;
		if (vnet_header_of(skb, &vh)) {
			// The claim has to be undone on this path as well: a copy left counted would make the
			// next wait before closing a block spin without end.
			if (v3)
				fill_read_unlock(&r->bq);
			else
				set_owner_bit(r, frame_index, false);
			spin_unlock(&sk->receive_queue.lock);
			return ring_frame_dropped(po, skb, copy, data, len);
		}
		memcpy(frame + macoff - po->vnet_hdr_size, &vh, po->vnet_hdr_size);
	}
	po->stat_packets++;
	if (copy) {
		status |= PKT_STATUS_COPY;
		copy->tstamp_type = 0;
		__skb_queue_tail(&sk->receive_queue, copy);
	}
	// The copy runs without the lock; the owner bit or the copy count taken above keeps the frame
	// or its block from changing hands.
	spin_unlock(&sk->receive_queue.lock);

	(void)skb_copy_bits(skb, 0, frame + macoff, snaplen);
	{
		s64 ns;
		if (skb->tstamp && !skb->tstamp_type) {
			ns = skb->tstamp;
			status |= PKT_STATUS_TS_SOFTWARE;
		} else {
			ns = ktime_get_real();
		}
		u32 sec = u32(ns / 1000000000), nsec = u32(ns % 1000000000);
		u32 vlan_tci = skb->vlan_tci, vlan_tpid = be16_to_cpu(skb->vlan_proto);
		if (vlan_tci)
			status |= PKT_STATUS_VLAN_VALID | PKT_STATUS_VLAN_TPID_VALID;
		if (po->version == PKT_RING_V1) {
			auto *h = reinterpret_cast<ring_frame_v1 *>(frame);
			// len is the packet's length and snaplen what was stored, so the program can tell a
			// shortened packet.
			h->len = skb->len;
			h->snaplen = snaplen;
			h->mac = u16(macoff);
			h->net = u16(netoff);
			h->sec = sec;
			h->usec = nsec / 1000;
		} else if (po->version == PKT_RING_V2) {
			auto *h = reinterpret_cast<ring_frame_v2 *>(frame);
			h->len = skb->len;
			h->snaplen = snaplen;
			h->mac = u16(macoff);
			h->net = u16(netoff);
			h->sec = sec;
			h->nsec = nsec;
			h->vlan_tci = vlan_tci ? u16(vlan_tci) : 0;
			h->vlan_tpid = vlan_tci ? u16(vlan_tpid) : 0;
			memset(h->padding, 0, sizeof(h->padding));
		} else {
			auto *h = reinterpret_cast<ring_frame_v3 *>(frame);
			h->status |= status;
			h->len = skb->len;
			h->snaplen = snaplen;
			h->mac = u16(macoff);
			h->net = u16(netoff);
			h->sec = sec;
			h->nsec = nsec;
			if (vlan_tci) {
				h->vlan_tci = vlan_tci;
				h->vlan_tpid = u16(vlan_tpid);
			}
		}
		/* The address follows the header at its size rounded up to 16. */
		auto *sa = reinterpret_cast<packet_sockaddr *>(frame + (v3 ? 48 : 32));
		memset(sa, 0, sizeof(*sa));
		(void)packet_fill_address(po, skb, orig_dev, sa);
	}
	if (!v3) {
		ring_flush_range(frame, macoff + snaplen);
		spin_lock(&sk->receive_queue.lock);
		// Data pages are flushed before the status shows the frame. Status and bit change under
		// one lock, so no other packet sees the frame unclaimed and still marked as the kernel's.
		frame_set_status(po, frame, status);
		set_owner_bit(r, frame_index, false);
		spin_unlock(&sk->receive_queue.lock);
		sk->data_ready(sk);
	} else {
		// No wake-up here: the program gets version 3 packets a block at a time, and block_close
		// wakes it.
		fill_read_unlock(&r->bq);
	}
	packet_restore_frame(skb, data, len);
	sk_skb_reason_drop(nullptr, skb, DROP_CONSUMED);
	return 0;
release:
	packet_restore_frame(skb, data, len);
	// A snaplen of 0 here means the packet was not accepted in packet_prepare_frame; any other
	// value means it was wanted but found no room or had too large an offset.
	sk_skb_reason_drop(nullptr, skb, snaplen ? DROP_UNHANDLED_PROTO : DROP_SOCKET_FILTER);
	return 0;
}

} // extern "C"
