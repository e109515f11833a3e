/*
 * Socket buffers (norva/skbuff.h): allocation and release, clones that
 * share the head area, copies, head reallocation, the data-start and tail
 * moves, trims and pulls across page fragments and frag_list chains, byte
 * copies in and out, checksums, owners and the locked queues.
 */
#include <norva/dst.h>
#include <norva/errno.h>
#include <norva/ip.h>
#include <norva/kernel.h>
#include <norva/mm.h>
#include <norva/net.h>
#include <norva/netdevice.h>
#include <norva/panic.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/vmalloc.h>
#include <norva/string.h>
#include <norva/tcp_stats.h>
#include <norva/timekeeping.h>

#include <asm/checksum.h>

namespace
{

// Manages packet buffers, each a small record that points to a head area with the shared info
// right behind its data room at head + end. Two counts decide lifetime: users counts the holders
// of a record, and dataref counts the records sharing a head, so a release first frees the
// record's own state and then, with the last sharer, the pages, the chain and the head. Code that
// edits the shared info or moves the tail of a cloned buffer first gets a private head through
// pskb_expand_head. Reads, writes and checksums that cross linear data, fragments and chain go
// through walk_bytes. Zero-copy records hang from the shared info and report to the sending socket
// when their last reference goes.
struct drop_reason_name {
	u32 reason;
	const char *name;
};

// Searched from the front by skb_drop_reason_name, so entries need no particular order.
constexpr drop_reason_name drop_reason_names[] = {
    {DROP_NONE, "NOT_DROPPED_YET"},
    {DROP_CONSUMED, "CONSUMED"},
    {DROP_NOT_SPECIFIED, "NOT_SPECIFIED"},
    {DROP_NO_SOCKET, "NO_SOCKET"},
    {DROP_SOCKET_CLOSE, "SOCKET_CLOSE"},
    {DROP_SOCKET_FILTER, "SOCKET_FILTER"},
    {DROP_SOCKET_RCVBUFF, "SOCKET_RCVBUFF"},
    {DROP_UNICAST_IN_L2_MULTICAST, "UNICAST_IN_L2_MULTICAST"},
    {DROP_OTHERHOST, "OTHERHOST"},
    {DROP_PKT_TOO_SMALL, "PKT_TOO_SMALL"},
    {DROP_IP_CSUM, "IP_CSUM"},
    {DROP_IP_INHDR, "IP_INHDR"},
    {DROP_IP_RPFILTER, "IP_RPFILTER"},
    {DROP_IP_NOPROTO, "IP_NOPROTO"},
    {DROP_SKB_RX_HEADROOM, "SKB_RX_HEADROOM"},
    {DROP_DEV_READY, "DEV_READY"},
    {DROP_FULL_RING, "FULL_RING"},
    {DROP_CPU_BACKLOG, "CPU_BACKLOG"},
    {DROP_SOCKET_BACKLOG, "SOCKET_BACKLOG"},
    {DROP_SOCKET_RCV_SHUTDOWN, "SOCKET_RCV_SHUTDOWN"},
    {DROP_UDP_CSUM, "UDP_CSUM"},
    {DROP_PROTO_MEM, "PROTO_MEM"},
    {DROP_QDISC_DROP, "QDISC_DROP"},
    {DROP_IP_OUTNOROUTES, "IP_OUTNOROUTES"},
    {DROP_NEIGH_CREATEFAIL, "NEIGH_CREATEFAIL"},
    {DROP_NEIGH_FAILED, "NEIGH_FAILED"},
    {DROP_NEIGH_QUEUEFULL, "NEIGH_QUEUEFULL"},
    {DROP_NEIGH_DEAD, "NEIGH_DEAD"},
    {DROP_NOMEM, "NOMEM"},
    {DROP_PKT_TOO_BIG, "PKT_TOO_BIG"},
    {DROP_DUP_FRAG, "DUP_FRAG"},
    {DROP_FRAG_TOO_FAR, "FRAG_TOO_FAR"},
    {DROP_FRAG_REASM_TIMEOUT, "FRAG_REASM_TIMEOUT"},
    {DROP_TC_EGRESS, "TC_EGRESS"},
    {DROP_QUEUE_PURGE, "QUEUE_PURGE"},
    {DROP_DEV_HDR, "DEV_HDR"},
    {DROP_UNHANDLED_PROTO, "UNHANDLED_PROTO"},
    {DROP_SKB_CSUM, "SKB_CSUM"},
    {DROP_SKB_GSO_SEG, "SKB_GSO_SEG"},
    {DROP_NETDEV_NOT_UP, "NETDEV_NOT_UP"},
    {DROP_LOOPBACK_OUTGOING, "LOOPBACK_OUTGOING"},
    {DROP_IP_INADDRERRORS, "IP_INADDRERRORS"},
    {DROP_IPV6DISABLED, "IPV6DISABLED"},
    {DROP_IPV6_TOO_MANY_EXTHDRS, "IPV6_TOO_MANY_EXTHDRS"},
    {DROP_IP_INNOROUTES, "IP_INNOROUTES"},
    {DROP_INVALID_PROTO, "INVALID_PROTO"},
    {DROP_IP_INVALID_SOURCE, "IP_INVALID_SOURCE"},
    {DROP_IP_LOCALNET, "IP_LOCALNET"},
    {DROP_IP_INVALID_DEST, "IP_INVALID_DEST"},
    {DROP_IP_LOCAL_SOURCE, "IP_LOCAL_SOURCE"},
    {DROP_ARP_PVLAN_DISABLE, "ARP_PVLAN_DISABLE"},
    {DROP_IPV6_NDISC_FRAG, "IPV6_NDISC_FRAG"},
    {DROP_IPV6_NDISC_HOP_LIMIT, "IPV6_NDISC_HOP_LIMIT"},
    {DROP_IPV6_NDISC_BAD_CODE, "IPV6_NDISC_BAD_CODE"},
    {DROP_IPV6_NDISC_BAD_OPTIONS, "IPV6_NDISC_BAD_OPTIONS"},
    {DROP_IPV6_NDISC_NS_OTHERHOST, "IPV6_NDISC_NS_OTHERHOST"},
};

// Stops the system instead of returning an error: callers reach it when their idea of the buffer's
// room or ownership is wrong, and going on would overwrite memory.
[[noreturn]] void skb_room_panic(const skbuff *skb, u32 len, const char *what)
{
	panic("skbuff: %s: len:%u put:%u head:%p data:%p tail:%u end:%u dev:%s\n", what, skb->len,
	      len, static_cast<void *>(skb->head), static_cast<void *>(skb->data), skb->tail,
	      skb->end, skb->dev ? skb->dev->name : "<NULL>");
}

/* The head area: size bytes (aligned) of data and the shared info after them. */
u8 *head_alloc(u32 size, gfp_mask gfp)
{
	// The shared info is added on top of size, so end = size marks both the end of the data room
	// and the place of the shared info.
	return static_cast<u8 *>(kmalloc(size + sizeof(skbuff_shared_info), gfp));
}

/* Frees a buffer's head area, which a large buffer may have in virtual memory. */
void head_free(const skbuff *skb)
{
	if (unlikely(skb->head_virtual))
		kvfree_any_context(skb->head);
	else
		kfree(skb->head);
}

// The frags array is left uninitialised, and only entries below nr_frags may be read. Any field
// that must start at zero has to stand before frags in the struct.
void shinfo_init(skbuff *skb)
{
	skbuff_shared_info *sh = skb_shinfo(skb);
	/* A few words: stored in place rather than through the fill's call. */
	__builtin_memset(sh, 0, __builtin_offsetof(skbuff_shared_info, frags));
	atomic_set(&sh->dataref, 1);
}

void frag_put(skb_frag *f)
{
	folio_put(page_folio(f->pg));
}

void frag_get(skb_frag *f)
{
	get_page(f->pg);
}

/* Drops a reference on the zero-copy record of a head area: the last one completes it. */
void zerocopy_put(skbuff_shared_info *sh, const skbuff *skb)
{
	auto *rec = static_cast<skb_zerocopy_record *>(sh->destructor_arg);
	// The mark and the pointer are cleared before the reference is dropped, because complete may
	// free the record, as notice_complete does.
	sh->flags &= u8(~(SKB_SHINFO_ZEROCOPY | SKB_SHINFO_SHARED_FRAGS));
	sh->destructor_arg = nullptr;
	if (rec && refcount_dec_and_test(&rec->refs))
		rec->complete(rec, skb);
}

/* The head area and what hangs from it, once the last record sharing it goes. */
void release_data(skbuff *skb)
{
	skbuff_shared_info *sh = skb_shinfo(skb);
	// An uncloned buffer is the only user of its head, so the atomic countdown is skipped. For a
	// clone, every record but the last leaves here with the head untouched.
	if (skb->cloned && atomic_sub_return(1, &sh->dataref) != 0)
		return;
	/* The sender hears of it while its fragments still hold their pages. */
	if (unlikely(sh->flags & SKB_SHINFO_ZEROCOPY))
		zerocopy_put(sh, skb);
	for (unsigned i = 0; i < sh->nr_frags; i++)
		frag_put(&sh->frags[i]);
	if (sh->frag_list)
		skb_free_list(sh->frag_list, DROP_CONSUMED);
	// The head goes last, since the shared info read above lies inside it.
	head_free(skb);
}

// Gives back what belongs to the record rather than to the head: the route reference and the
// owner's charge. The destructor runs while the buffer's data is still in place.
void release_head_state(skbuff *skb)
{
	skb_dst_drop(skb);
	if (skb->destructor) {
		skb->destructor(skb);
		skb->destructor = nullptr;
	}
}

void skb_free_record(skbuff *skb)
{
	release_head_state(skb);
	release_data(skb);
	kfree(skb);
}

/* The header fields a copy takes from its original (not the data pointers). */
void copy_header(skbuff *to, const skbuff *from)
{
	to->dev = from->dev;
	to->tstamp = from->tstamp;
	to->tstamp_type = from->tstamp_type;
	memcpy(to->cb, from->cb, sizeof(to->cb));
	to->pkt_type = from->pkt_type;
	to->nd_node_type = from->nd_node_type;
	to->ip_summed = from->ip_summed;
	to->csum = from->csum;
	to->csum_start = from->csum_start;
	to->csum_offset = from->csum_offset;
	to->priority = from->priority;
	to->mark = from->mark;
	to->hash = from->hash;
	to->l4_hash = from->l4_hash;
	to->sw_hash = from->sw_hash;
	to->queue_mapping = from->queue_mapping;
	to->vlan_proto = from->vlan_proto;
	to->vlan_tci = from->vlan_tci;
	to->protocol = from->protocol;
	to->skb_iif = from->skb_iif;
	to->mac_len = from->mac_len;
	to->hdr_len = from->hdr_len;
	// The target must not hold a route yet, as dst_ref is simply overwritten. A borrowed route
	// (SKB_DST_NOREF) is copied without a count; a counted one gets another reference for the
	// copy.
	if (from->dst_ref) {
		to->dst_ref = from->dst_ref;
		if (!(from->dst_ref & SKB_DST_NOREF))
			dst_hold(skb_dst(from));
	}
	skbuff_shared_info *ts = skb_shinfo(to), *fs = skb_shinfo(from);
	ts->gso_size = fs->gso_size;
	ts->gso_segs = fs->gso_segs;
	ts->gso_type = fs->gso_type;
	ts->tx_flags = fs->tx_flags;
	ts->tskey = fs->tskey;
}

/* Header offsets moved by the distance between two data starts. */
void shift_offsets(skbuff *to, const skbuff *from, long shift)
{
	// Header offsets count from head, so they move with the data: with a shift of 32 a network
	// header at 14 goes to 46. An unset header keeps its marker value, which a shift would turn
	// into a false offset.
	auto move = [shift](u16 off) {
		return off == SKB_HEADER_UNSET ? off : u16(long(off) + shift);
	};
	to->mac_header = move(from->mac_header);
	to->network_header = move(from->network_header);
	to->transport_header = move(from->transport_header);
	// csum_start also counts from head, but holds a position only while a checksum is still to be
	// filled in.
	if (from->ip_summed == SKB_CSUM_PARTIAL)
		to->csum_start = u16(long(from->csum_start) + shift);
}

// The fields from tail on are not cleared, which saves work but obliges the caller to set them. A
// field that relies on starting at zero must be placed before tail.
skbuff *record_alloc(gfp_mask gfp)
{
	auto *skb = static_cast<skbuff *>(kmalloc(sizeof(skbuff), gfp));
	if (skb)
		memset(skb, 0, __builtin_offsetof(skbuff, tail));
	return skb;
}

/* Visits each piece of [offset, offset + len) of the buffer's bytes: fn(address, length) gives
 * false to stop (-EFAULT). */
template <typename Fn>
int walk_bytes(const skbuff *skb, u32 offset, u32 len, Fn fn)
{
	// Comparing len with what remains behind offset avoids the overflow that offset + len could
	// have.
	if (offset > skb->len || len > skb->len - offset)
		return -EFAULT;
	// start is the position in the buffer of the piece being looked at. With 100 linear bytes and
	// a 200-byte fragment, offset 80 and len 50 give fn 20 linear bytes and then 30 from the
	// fragment's beginning. A len of 0 within the linear part still calls fn once, with 0 bytes.
	u32 start = skb_headlen(skb);
	if (offset < start) {
		u32 n = min(start - offset, len);
		if (!fn(skb->data + offset, n))
			return -EFAULT;
		len -= n;
		offset += n;
	}
	skbuff_shared_info *sh = skb_shinfo(skb);
	for (unsigned i = 0; len && i < sh->nr_frags; i++) {
		const skb_frag *f = &sh->frags[i];
		u32 end = start + f->len;
		if (offset < end) {
			u32 n = min(end - offset, len);
			if (!fn(static_cast<u8 *>(page_address(f->pg)) + f->offset +
				    (offset - start),
				n))
				return -EFAULT;
			len -= n;
			offset += n;
		}
		start = end;
	}
	for (const skbuff *l = sh->frag_list; len && l; l = l->next) {
		u32 end = start + l->len;
		if (offset < end) {
			u32 n = min(end - offset, len);
			// A chained buffer may have fragments and a chain of its own, so it is walked by the
			// same function with an offset relative to its start.
			int err = walk_bytes(l, offset - start, n, fn);
			if (err)
				return err;
			len -= n;
			offset += n;
		}
		start = end;
	}
	// Bytes left over mean that len claims more than the pieces hold.
	return len ? -EFAULT : 0;
}

} // namespace

extern "C" {

const char *skb_drop_reason_name(u32 reason)
{
	// Any value with 3 in its upper 16 bits, such as 0x30005, shares one name, so the lower half
	// does not show in the result.
	if (reason >> 16 == 3)
		return "QDISC_DROP";
	for (const drop_reason_name &d : drop_reason_names)
		if (d.reason == reason)
			return d.name;
	return "UNKNOWN";
}

namespace
{

// Common to both allocators: the rounded size becomes end, and the buffer starts empty with data
// at head and one user. If the head cannot be had, the record is freed again and null returned.
__always_inline skbuff *alloc_with_head(u32 size, gfp_mask gfp, bool may_be_virtual)
{
	skbuff *skb = record_alloc(gfp);
	if (!skb)
		return nullptr;
	size = SKB_DATA_ALIGN(size);
	u8 *head = may_be_virtual
		       ? static_cast<u8 *>(kvmalloc(size + sizeof(skbuff_shared_info), gfp))
		       : head_alloc(size, gfp);
	if (!head) {
		kfree(skb);
		return nullptr;
	}
	skb->head = skb->data = head;
	// kvmalloc may return either kind of memory, so the address decides; head_free picks the
	// matching release by this flag.
	skb->head_virtual = may_be_virtual && is_vmalloc_addr(head);
	skb->tail = 0;
	skb->end = size;
	skb->truesize = skb_truesize_of(size);
	refcount_set(&skb->users, 1);
	skb->mac_header = SKB_HEADER_UNSET;
	skb->transport_header = SKB_HEADER_UNSET;
	skb->network_header = 0;
	shinfo_init(skb);
	return skb;
}

} // namespace

skbuff *__alloc_skb(u32 size, gfp_mask gfp)
{
	return alloc_with_head(size, gfp, false);
}

skbuff *alloc_skb_virtual_head(u32 size, gfp_mask gfp)
{
	return alloc_with_head(size, gfp, true);
}

// The 2 reserved bytes put the end of a 14-byte Ethernet header at 16, so that the IP header
// behind it is aligned to 4 bytes.
skbuff *netdev_alloc_skb(net_device *dev, u32 size, gfp_mask gfp)
{
	skbuff *skb = __alloc_skb(size + 2, gfp);
	if (skb) {
		skb_reserve(skb, 2);
		skb->dev = dev;
	}
	return skb;
}

// Drops one reference and frees the buffer with the last; null is accepted. The socket and the
// reason are not used here.
void sk_skb_reason_drop(sock *, skbuff *skb, u32)
{
	if (!skb)
		return;
	// A count of 1 means the caller holds the only reference, so no atomic decrement is needed.
	if (refcount_read(&skb->users) != 1 && !refcount_dec_and_test(&skb->users))
		return;
	skb_free_record(skb);
}

void skb_free_now(skbuff *skb)
{
	sk_skb_reason_drop(nullptr, skb, DROP_CONSUMED);
}

void skb_free_list(skbuff *skb, u32 reason)
{
	while (skb) {
		// The link is read first, because the drop may free the record.
		skbuff *next = skb->next;
		skb->next = nullptr;
		sk_skb_reason_drop(nullptr, skb, reason);
		skb = next;
	}
}

// Makes a second record for the same head, fragments and chain. The clone belongs to no queue and
// no socket, so its release returns no charge, and the bytes must be treated as shared from now
// on.
skbuff *skb_clone(skbuff *skb, gfp_mask gfp)
{
	auto *n = static_cast<skbuff *>(kmalloc(sizeof(skbuff), gfp));
	if (!n)
		return nullptr;
	memcpy(static_cast<void *>(n), skb, sizeof(skbuff));
	n->next = n->prev = nullptr;
	n->rbnode = {};
	n->sk = nullptr;
	n->destructor = nullptr;
	refcount_set(&n->users, 1);
	// The record copy duplicated the route pointer, so a counted route needs one more reference; a
	// borrowed one stays borrowed.
	if (skb->dst_ref && !(skb->dst_ref & SKB_DST_NOREF))
		dst_hold(skb_dst(skb));
	if (!skb->cloned) {
		/* Both records now share the head: each release counts down. */
		skb->cloned = 1;
		n->cloned = 1;
	}
	// The head starts with a dataref of 1, so the first clone makes it 2. release_data counts down
	// only on records with cloned set, which is why both are marked first.
	atomic_inc(&skb_shinfo(skb)->dataref);
	return n;
}

// Gathers all bytes, including those in fragments and the chain, into one linear head that nobody
// shares, with the same headroom as the original.
skbuff *skb_copy(const skbuff *skb, gfp_mask gfp)
{
	u32 headroom = skb_headroom(skb);
	skbuff *n = __alloc_skb(headroom + skb->len + skb_tailroom(skb), gfp);
	if (!n)
		return nullptr;
	skb_reserve(n, headroom);
	(void)skb_put(n, skb->len);
	if (skb_copy_bits(skb, 0, n->data, skb->len)) {
		skb_free_now(n);
		return nullptr;
	}
	// The headers are copied after the data has succeeded. copy_header leaves the header offsets
	// out, so shift_offsets must follow it.
	copy_header(n, skb);
	shift_offsets(n, skb, n->data - n->head - (skb->data - skb->head));
	return n;
}

// Copies only the linear part and shares the page fragments by reference. The headers can then be
// changed in private, while the bytes in pages remain common to both buffers.
skbuff *pskb_copy(skbuff *skb, gfp_mask gfp)
{
	u32 headroom = skb_headroom(skb);
	u32 headlen = skb_headlen(skb);
	skbuff *n = __alloc_skb(headroom + headlen, gfp);
	if (!n)
		return nullptr;
	skb_reserve(n, headroom);
	// skb_put must come before data_len is set, since it panics on a buffer that is not linear.
	memcpy(skb_put(n, headlen), skb->data, headlen);
	skbuff_shared_info *from = skb_shinfo(skb), *to = skb_shinfo(n);
	for (unsigned i = 0; i < from->nr_frags; i++) {
		to->frags[i] = from->frags[i];
		frag_get(&to->frags[i]);
	}
	to->nr_frags = from->nr_frags;
	skbuff **tail = &to->frag_list;
	for (skbuff *l = from->frag_list; l; l = l->next) {
		*tail = skb_get(l);
		tail = &(*tail)->next;
	}
	n->len = skb->len;
	n->data_len = skb->data_len;
	// The new buffer already counts its own head; what the original counts beyond its head is
	// added for the shared pieces.
	n->truesize += skb->truesize - skb_truesize_of(skb->end);
	copy_header(n, skb);
	shift_offsets(n, skb, 0);
	return n;
}

namespace
{

/* Moves the head to a new area of size bytes (the data nhead further in), made private. */
int relocate_head(skbuff *skb, u32 nhead, u32 size, gfp_mask gfp)
{
	u8 *data = head_alloc(size, gfp);
	if (!data)
		return -ENOMEM;
	/* The old head's bytes up to the tail, then the shared info with its fragments. */
	memcpy(data + nhead, skb->head, skb->tail);
	skbuff_shared_info *old = skb_shinfo(skb);
	auto *sh = reinterpret_cast<skbuff_shared_info *>(data + size);
	memcpy(sh, old,
	       __builtin_offsetof(skbuff_shared_info, frags) + old->nr_frags * sizeof(skb_frag));
	// Other records keep the old head, so this buffer needs references of its own before
	// release_data gives up its share. Taking them first also covers the case that the other
	// records go meanwhile and release_data turns out to be the last.
	if (skb_cloned(skb)) {
		/* The fragments and the chain stay with the old head too: take references. */
		for (unsigned i = 0; i < sh->nr_frags; i++)
			frag_get(&sh->frags[i]);
		if (sh->flags & SKB_SHINFO_ZEROCOPY)
			refcount_inc(&static_cast<skb_zerocopy_record *>(sh->destructor_arg)->refs);
		for (skbuff *l = sh->frag_list; l; l = l->next)
			(void)skb_get(l);
		release_data(skb);
	} else {
		// Nobody else uses the old head: its references pass to the new shared info with the
		// copied bytes, and only the memory is freed.
		head_free(skb);
	}
	skb->head_virtual = 0;
	long off = long(nhead);
	u32 old_end = skb->end;
	// data is computed from the old head, so this must precede the change of head. With nhead 32,
	// data at 64 and tail at 200 become 96 and 232.
	skb->data = data + nhead + (skb->data - skb->head);
	skb->head = data;
	skb->tail += nhead;
	skb->end = size;
	shift_offsets(skb, skb, off);
	skb->cloned = 0;
	skb->nohdr = 0;
	// The copied shared info still carries the old head's count; the new head has one user.
	atomic_set(&sh->dataref, 1);
	/* A socket's charge stays what it was; a free buffer accounts its real size. */
	if (!skb->sk)
		skb->truesize += size - old_end;
	return 0;
}

} // namespace

// With nhead and ntail both 0 this only makes the head private, which is how most callers here use
// it. Pointers into the old head, including the shared info, are stale after success and must be
// fetched again.
int pskb_expand_head(skbuff *skb, u32 nhead, u32 ntail, gfp_mask gfp)
{
	// Other holders of the same record would find its head replaced under them.
	if (skb_shared(skb))
		skb_room_panic(skb, nhead, "expanding a shared buffer");
	return relocate_head(skb, nhead, SKB_DATA_ALIGN(nhead + skb->end + ntail), gfp);
}

namespace
{

[[gnu::noinline]] int zerocopy_orphan(skbuff *skb, gfp_mask gfp)
{
	/* Linear and private: the sender's pages are no longer referenced from here. */
	if (skb->data_len && !__pskb_pull_tail(skb, skb->data_len))
		return -ENOMEM;
	if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, gfp))
		return -ENOMEM;
	// Fetched only now, because the pull and the expansion may both have moved the head. An
	// expansion of a clone took a record reference for this buffer, so the put below does not
	// touch the one held by the others.
	skbuff_shared_info *sh = skb_shinfo(skb);
	if (sh->flags & SKB_SHINFO_ZEROCOPY) {
		/* The sender learns that its data was copied after all. */
		static_cast<skb_zerocopy_record *>(sh->destructor_arg)->copied = 1;
		zerocopy_put(sh, skb);
	}
	return 0;
}

} // namespace

int skb_zerocopy_orphan(skbuff *skb, gfp_mask gfp)
{
	/* Told before any frame: every packet received or looped back passes here. */
	if (likely(!(skb_shinfo(skb)->flags & SKB_SHINFO_ZEROCOPY)))
		return 0;
	return zerocopy_orphan(skb, gfp);
}

// Reallocates the head to just fit the bytes up to the tail, so truesize falls for a buffer
// without a socket. Returns 0 without copying when rounding leaves nothing to gain.
int skb_drop_tailroom(skbuff *skb, gfp_mask gfp)
{
	if (skb_shared(skb))
		skb_room_panic(skb, 0, "shrinking a shared buffer");
	u32 size = SKB_DATA_ALIGN(skb->tail);
	if (size >= skb->end)
		return 0;
	return relocate_head(skb, 0, size, gfp);
}

// Extends the data to the front and returns its new start, where the caller writes its header; too
// little headroom panics.
void *skb_push(skbuff *skb, u32 len)
{
	if (len > skb_headroom(skb))
		skb_room_panic(skb, len, "under-run");
	skb->data -= len;
	skb->len += len;
	return skb->data;
}

// Works on linear bytes only. Null means that len reaches beyond them, and the buffer is then
// unchanged.
void *skb_pull(skbuff *skb, u32 len)
{
	if (len > skb_headlen(skb))
		return nullptr;
	skb->len -= len;
	skb->data += len;
	return skb->data;
}

// Returns the old tail, where the caller writes the len new bytes, which are not initialised here.
// A buffer with fragments is refused because linear bytes added now would land in front of the
// fragment data.
void *skb_put(skbuff *skb, u32 len)
{
	if (skb_is_nonlinear(skb) || len > skb->end - skb->tail)
		skb_room_panic(skb, len, "over-run");
	u8 *at = skb_tail_pointer(skb);
	skb->tail += len;
	skb->len += len;
	return at;
}

int ___pskb_trim(skbuff *skb, u32 len)
{
	if (len >= skb->len)
		return 0;
	// The fragment array is edited in place below, so a clone needs its own copy first.
	if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC))
		return -ENOMEM;
	skbuff_shared_info *sh = skb_shinfo(skb);
	u32 headlen = skb_headlen(skb);
	// offset counts the bytes before the current piece. With 100 linear bytes, fragments of 200
	// and 300 and a len of 250, the first fragment is cut to 150 and the second, starting at 250,
	// is released.
	u32 offset = headlen;
	unsigned keep = 0;
	for (unsigned i = 0; i < sh->nr_frags; i++) {
		skb_frag *f = &sh->frags[i];
		if (offset >= len) {
			frag_put(f);
			continue;
		}
		if (offset + f->len > len)
			f->len = len - offset;
		offset += f->len;
		// Kept entries move to the front, so the array stays dense; keep never passes i.
		sh->frags[keep++] = *f;
	}
	sh->nr_frags = u8(keep);
	skbuff **link = &sh->frag_list;
	while (*link) {
		skbuff *l = *link;
		if (offset >= len) {
			*link = nullptr;
			skb_free_list(l, DROP_CONSUMED);
			break;
		}
		if (offset + l->len > len) {
			if (skb_shared(l)) {
				skbuff *c = skb_clone(l, GFP_ATOMIC);
				if (!c)
					return -ENOMEM;
				c->next = l->next;
				l->next = nullptr;
				skb_free_now(l);
				*link = l = c;
			}
			if (___pskb_trim(l, len - offset))
				return -ENOMEM;
		}
		offset += l->len;
		link = &l->next;
	}
	if (len < headlen) {
		// The cut lies in the linear part, so the tail moves back too. In the other case the
		// linear bytes are untouched and only data_len changes.
		skb->len = len;
		skb->data_len = 0;
		skb->tail = u32(skb->data - skb->head) + len;
	} else {
		skb->len = len;
		skb->data_len = len - headlen;
	}
	return 0;
}

/* Drops the first eat bytes of the page fragments, releasing the ones left empty; what is
 * left of eat beyond them. */
static u32 frags_drop_front(skbuff_shared_info *sh, u32 eat)
{
	unsigned keep = 0;
	for (unsigned i = 0; i < sh->nr_frags; i++) {
		skb_frag *f = &sh->frags[i];
		// With fragments of 100 and 200 and an eat of 150, the first is released, the second
		// starts 50 bytes later with 150 left, and 0 is returned.
		if (eat >= f->len) {
			eat -= f->len;
			frag_put(f);
			continue;
		}
		f->offset += eat;
		f->len -= eat;
		eat = 0;
		sh->frags[keep++] = *f;
	}
	sh->nr_frags = u8(keep);
	return eat;
}

// Moves the first delta bytes behind the linear part into it, so that they can be read through
// data. len stays the same, as bytes only change place, and the return value is the new tail.
// Pointers into the head may be stale afterwards.
void *__pskb_pull_tail(skbuff *skb, u32 delta)
{
	if (delta > skb->data_len)
		return nullptr;
	u32 room = skb->end - skb->tail;
	if (room < delta || skb_cloned(skb)) {
		// Growing leaves 128 spare bytes for later pulls: with 50 bytes of room and a delta of
		// 200, extra is 278, giving at least 328 bytes of room.
		u32 extra = room < delta ? delta - room + 128 : 0;
		if (pskb_expand_head(skb, 0, extra, GFP_ATOMIC))
			return nullptr;
	}
	u32 headlen = skb_headlen(skb);
	// The bytes are copied before the fragments holding them are released.
	if (skb_copy_bits(skb, headlen, skb_tail_pointer(skb), delta))
		return nullptr;
	/* The copied bytes leave the fragments, then the chain. */
	skbuff_shared_info *sh = skb_shinfo(skb);
	u32 eat = frags_drop_front(sh, delta);
	while (eat && sh->frag_list) {
		skbuff *l = sh->frag_list;
		if (eat >= l->len) {
			eat -= l->len;
			sh->frag_list = l->next;
			l->next = nullptr;
			skb_free_now(l);
			continue;
		}
		if (skb_shared(l)) {
			skbuff *c = skb_clone(l, GFP_ATOMIC);
			if (!c)
				return nullptr;
			c->next = l->next;
			l->next = nullptr;
			skb_free_now(l);
			sh->frag_list = l = c;
		}
		if (!pskb_may_pull(l, eat))
			return nullptr;
		(void)skb_pull(l, eat);
		eat = 0;
	}
	skb->tail += delta;
	skb->data_len -= delta;
	return skb_tail_pointer(skb);
}

// Appends by copying only, so head_stolen stays false and delta 0: the caller still owns from and
// has to free it.
bool skb_merge_into(skbuff *to, skbuff *from, bool *head_stolen, int *delta)
{
	*head_stolen = false;
	*delta = 0;
	// A cloned target shares its tail room with other records, and a target with fragments has no
	// linear end to append to.
	if (skb_cloned(to) || skb_is_nonlinear(to) || from->len > skb_tailroom(to))
		return false;
	u8 *at = skb_tail_pointer(to);
	if (from->len && skb_copy_bits(from, 0, at, from->len))
		return false;
	to->tail += from->len;
	to->len += from->len;
	return true;
}

// Copies from any mix of pieces to flat memory. A range beyond the buffer gives -EFAULT before a
// byte is copied.
int skb_copy_bits(const skbuff *skb, u32 offset, void *to, u32 len)
{
	u8 *out = static_cast<u8 *>(to);
	return walk_bytes(skb, offset, len, [&out](u8 *p, u32 n) {
		memcpy(out, p, n);
		out += n;
		return true;
	});
}

// Writes in place without making the buffer private: records sharing the head and other holders of
// the fragment pages see the new bytes, so the caller must unshare first where that matters.
int skb_store_into(skbuff *skb, u32 offset, const void *from, u32 len)
{
	const u8 *in = static_cast<const u8 *>(from);
	return walk_bytes(skb, offset, len, [&in](u8 *p, u32 n) {
		memcpy(p, in, n);
		in += n;
		return true;
	});
}

// A false from fn ends the walk with -EFAULT; the pieces before it have already been visited.
int skb_visit_bytes(const skbuff *skb, u32 offset, u32 len, bool (*fn)(u8 *p, u32 n, void *arg),
		    void *arg)
{
	return walk_bytes(skb, offset, len, [fn, arg](u8 *p, u32 n) { return fn(p, n, arg); });
}

// Takes over the caller's page reference instead of getting one, and release_data later drops it.
// Nothing changes when all slots are used.
int skb_add_frag(skbuff *skb, page *pg, u32 offset, u32 len, u32 truesize)
{
	skbuff_shared_info *sh = skb_shinfo(skb);
	if (sh->nr_frags >= MAX_SKB_FRAGS)
		return -EMSGSIZE;
	sh->frags[sh->nr_frags++] = {pg, offset, len};
	skb->len += len;
	skb->data_len += len;
	skb->truesize += truesize;
	return 0;
}

// Removes bytes from the front, linear ones first: with 40 linear bytes and a len of 100, data
// advances by 40 and the fragments lose 60.
int skb_drop_head_bytes(skbuff *skb, u32 len)
{
	if (len > skb->len || skb_shinfo(skb)->frag_list)
		return -EINVAL;
	if (!len)
		return 0;
	if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC))
		return -ENOMEM;
	u32 headlen = skb_headlen(skb);
	u32 lin = len < headlen ? len : headlen;
	skb->data += lin;
	skb->len -= lin;
	u32 eat = len - lin;
	if (!eat)
		return 0;
	(void)frags_drop_front(skb_shinfo(skb), eat);
	skb->len -= len - lin;
	skb->data_len -= len - lin;
	return 0;
}

/* Appends a page piece to skb's fragments, merged with the last one when it continues it: false
 * when no slot was left. A new fragment takes a page reference of its own. */
static bool frag_append(skbuff *skb, page *pg, u32 offset, u32 len)
{
	skbuff_shared_info *sh = skb_shinfo(skb);
	skb_frag *last = sh->nr_frags ? &sh->frags[sh->nr_frags - 1] : nullptr;
	if (last && last->pg == pg && last->offset + last->len == offset) {
		// The last fragment's page reference covers the longer piece too, so none is taken.
		last->len += len;
	} else {
		if (sh->nr_frags >= MAX_SKB_FRAGS)
			return false;
		sh->frags[sh->nr_frags++] = {pg, offset, len};
		get_page(pg);
	}
	skb->len += len;
	skb->data_len += len;
	return true;
}

// Moves at most len bytes and returns how many went; 0 means that none could. Linear and fragment
// bytes are not moved in the same call, so a caller wanting more has to call again.
u32 skb_move_head_bytes(skbuff *to, skbuff *from, u32 len)
{
	if (len > from->len)
		len = from->len;
	// Both heads must be private, since both are edited; it also means that dropping the bytes
	// from the source needs no new head.
	if (!len || skb_cloned(to) || skb_cloned(from) || skb_shinfo(to)->frag_list)
		return 0;
	u32 headlen = skb_headlen(from);
	if (headlen) {
		/* Linear bytes go only into linear tail room. */
		u32 n = len < headlen ? len : headlen;
		if (skb_is_nonlinear(to) || skb_tailroom(to) < n)
			return 0;
		memcpy(skb_put(to, n), from->data, n);
		(void)skb_drop_head_bytes(from, n);
		return n;
	}
	skbuff_shared_info *sh = skb_shinfo(from);
	u32 moved = 0;
	for (unsigned i = 0; i < sh->nr_frags && moved < len; i++) {
		const skb_frag *f = &sh->frags[i];
		u32 n = f->len < len - moved ? f->len : len - moved;
		// The target takes its page reference before the source drops its own below, so the page
		// stays alive throughout.
		if (!frag_append(to, f->pg, f->offset, n))
			break;
		moved += n;
	}
	if (!moved)
		return 0;
	(void)skb_drop_head_bytes(from, moved);
	/* The bytes' share of the true size goes with them. */
	u32 give = from->truesize > moved + skb_truesize_of(0) ? moved : 0;
	from->truesize -= give;
	to->truesize += give;
	return moved;
}

// Keeps the first len bytes in skb and moves the rest to tail, which must be empty and linear. All
// refusals come before the first byte is moved.
int skb_split_at(skbuff *skb, skbuff *tail, u32 len)
{
	if (len > skb->len || skb_shinfo(skb)->frag_list || skb_is_nonlinear(tail) || tail->len)
		return -EINVAL;
	u32 headlen = skb_headlen(skb);
	if (len < headlen && skb_tailroom(tail) < headlen - len)
		return -ENOMEM;
	if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC))
		return -ENOMEM;
	skbuff_shared_info *sh = skb_shinfo(skb), *tsh = skb_shinfo(tail);
	u32 moved = 0, rest = skb->len - len;
	unsigned keep = 0, t = 0;
	if (len < headlen) {
		// This must come before tail gets its data_len, because skb_put accepts linear buffers
		// only. The length it adds is replaced by rest at the end.
		memcpy(skb_put(tail, headlen - len), skb->data + len, headlen - len);
		skb->tail -= headlen - len;
	}
	u32 pos = headlen;
	for (unsigned i = 0; i < sh->nr_frags; i++) {
		skb_frag *f = &sh->frags[i];
		u32 flen = f->len;
		if (pos >= len) {
			// A fragment wholly behind the cut moves together with its page reference, so no count
			// changes.
			tsh->frags[t++] = *f;
			moved += flen;
		} else if (pos + flen > len) {
			/* The fragment the cut falls in: both buffers hold its page. */
			u32 head = len - pos;
			tsh->frags[t++] = {f->pg, f->offset + head, flen - head};
			get_page(f->pg);
			moved += flen - head;
			f->len = head;
			sh->frags[keep++] = *f;
		} else {
			sh->frags[keep++] = *f;
		}
		pos += flen;
	}
	sh->nr_frags = u8(keep);
	tsh->nr_frags = u8(t);
	tsh->flags |= u8(sh->flags & SKB_SHINFO_SHARED_FRAGS);
	/* User pages that moved keep their record held until the tail goes too. */
	if (skb_zerocopy_record *rec = skb_zerocopy_of(skb))
		skb_zerocopy_attach(tail, rec);
	tail->len = rest;
	tail->data_len = moved;
	skb->len = len;
	skb->data_len = len < headlen ? 0 : len - headlen;
	/* The fragment bytes' share of the true size goes with them. */
	u32 give = skb->truesize > moved + skb_truesize_of(0) ? moved : 0;
	skb->truesize -= give;
	tail->truesize += give;
	return 0;
}

// Attaches the iterator's pages without copying and returns the bytes taken, which may be fewer
// than asked when the slots run out. truesize is left alone, so the caller has to account for the
// bytes.
ssize_t skb_attach_pages_from_iter(skbuff *skb, iov_iter *it, size_t maxsize)
{
	if (it->kind != iter_bvec)
		return -EINVAL;
	size_t taken = 0;
	while (taken < maxsize && it->count) {
		const bio_segment *seg = it->bvec;
		u32 at = seg->offset + u32(it->offset);
		// A segment may span several pages: with 4096-byte pages, a position of 5000 is byte 904
		// of the second page, and the piece ends at that page's end at the latest.
		page *pg = seg->page + at / PAGE_SIZE;
		at %= PAGE_SIZE;
		size_t n = min<size_t>(seg->len - it->offset, PAGE_SIZE - at);
		n = min(n, min(maxsize - taken, it->count));
		if (skb_add_frag(skb, pg, at, u32(n), 0))
			break;
		// skb_add_frag keeps a reference without taking it, so the buffer's own is taken here.
		get_page(pg);
		iov_iter_advance(it, n);
		taken += n;
	}
	return taken ? ssize_t(taken) : -EMSGSIZE;
}

ssize_t skb_append_spliced(skbuff *skb, sock *sk, iov_iter *it, u32 copy)
{
	if (WARN_ON_ONCE(copy > it->count))
		return -EIO;
	u32 frags = skb_shinfo(skb)->nr_frags;
	ssize_t got = skb_attach_pages_from_iter(skb, it, copy);
	if (got < 0)
		return got;
	/* The attached pages count like copied bytes: their size is charged. */
	skb->truesize += u32(got);
	// truesize and the socket's send memory grow by the same amount, keeping the charge in step
	// with the buffer.
	refcount_add(int(got), &sk->wmem_alloc);
	if (skb_shinfo(skb)->nr_frags != frags)
		skb_shinfo(skb)->flags |= SKB_SHINFO_SHARED_FRAGS;
	return got;
}

// The range must lie within the buffer, because an error of the walk is not reported. Oddness is
// counted from offset, not from the start of the buffer.
u32 skb_checksum(const skbuff *skb, u32 offset, u32 len, u32 csum)
{
	/* Pieces of odd length shift the following bytes to the other half of a word. */
	u32 pos = 0;
	(void)walk_bytes(skb, offset, len, [&csum, &pos](u8 *p, u32 n) {
		u32 part = __csum_partial(p, int(n), 0);
		if (pos & 1)
			part = (part >> 8 & 0x00ff00ffu) | (part << 8 & 0xff00ff00u);
		u32 sum = csum + part;
		// A sum smaller than its addend has overflowed, and ones' complement arithmetic adds that
		// carry back in.
		csum = sum + (sum < part);
		pos += n;
		return true;
	});
	return csum;
}

int skb_checksum_help(skbuff *skb)
{
	if (skb->ip_summed != SKB_CSUM_PARTIAL)
		return 0;
	// csum_start counts from head, while the walk counts from data. A start before the data wraps
	// to a huge offset and is refused.
	u32 offset = skb->csum_start - skb_headroom(skb);
	if (offset >= skb->len || skb->csum_offset + 2u > skb_headlen(skb) - offset)
		return -EINVAL;
	if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC))
		return -ENOMEM;
	// The sum runs over the checksum field as well, so whatever the field already holds becomes
	// part of the result.
	u32 sum = skb_checksum(skb, offset, skb->len - offset, 0);
	/* The sums are of big-endian words: the field takes the result in that order. */
	be16 folded = cpu_to_be16(u16(~csum_fold_partial(sum)));
	memcpy(skb->data + offset + skb->csum_offset, &folded, 2);
	skb->ip_summed = SKB_CSUM_NONE;
	return 0;
}

bool skb_partial_csum_set(skbuff *skb, u16 start, u16 off)
{
	// Computed in 32 bits so that large 16-bit inputs cannot wrap: a start of 34 and an off of 16
	// need 52 linear bytes. On false the buffer is unchanged.
	u32 csum_end = u32(start) + off + 2;
	if (csum_end > skb_headlen(skb))
		return false;
	skb->ip_summed = SKB_CSUM_PARTIAL;
	skb->csum_start = u16(skb_headroom(skb) + start);
	skb->csum_offset = off;
	skb_set_transport_header(skb, start);
	return true;
}

// The packet type, incoming interface, redirect mark and route are always reset; the owner, mark
// and time stamp go only when xnet is set.
void skb_scrub_packet(skbuff *skb, bool xnet)
{
	skb->pkt_type = SKB_PKT_HOST;
	skb->skb_iif = 0;
	skb->redirected = 0;
	skb_dst_drop(skb);
	if (!xnet)
		return;
	skb_orphan(skb);
	skb->mark = 0;
	skb->tstamp = 0;
	skb->tstamp_type = SKB_TSTAMP_NONE;
}

void skb_set_owner_w(skbuff *skb, sock *sk)
{
	/* A fresh buffer has no owner to release. */
	if (skb->destructor)
		skb_orphan(skb);
	skb->sk = sk;
	skb->destructor = sock_return_send_memory;
	// The charge is the truesize at this moment. relocate_head leaves truesize alone while sk is
	// set, so the two stay equal.
	refcount_add(int(skb->truesize), &sk->wmem_alloc);
}

void skb_set_owner_r(skbuff *skb, sock *sk)
{
	// The former owner must be released before sk and destructor are replaced, or its charge would
	// never be returned.
	skb_orphan(skb);
	skb->sk = sk;
	skb->destructor = sock_rfree;
	atomic_add(int(skb->truesize), &sk->rmem_alloc);
	if (sock_accounts_memory(sk))
		sk->forward_alloc -= int(skb->truesize);
}

// Does nothing, so a buffer with this destructor is released without any accounting.
void sock_prefetched_release(skbuff *) {}

// The destructor runs while skb->sk is still set, and sk is cleared afterwards even if there was
// no destructor.
void skb_orphan(skbuff *skb)
{
	if (skb->destructor) {
		skb->destructor(skb);
		skb->destructor = nullptr;
	}
	skb->sk = nullptr;
}

// Gives the caller a record of its own, though the head may still be shared. The caller's
// reference is used up even if the clone fails, so after null the old pointer must not be used.
skbuff *skb_share_check(skbuff *skb, gfp_mask gfp)
{
	if (!skb_shared(skb))
		return skb;
	skbuff *n = skb_clone(skb, gfp);
	skb_free_now(skb);
	return n;
}

// Like skb_share_check, but for the head: a cloned buffer is replaced by a full copy, and the
// original reference is dropped even when the copy fails.
skbuff *skb_unshare(skbuff *skb, gfp_mask gfp)
{
	if (!skb_cloned(skb))
		return skb;
	skbuff *n = skb_copy(skb, gfp);
	skb_free_now(skb);
	return n;
}

void skb_queue_init(skbuff_queue *q)
{
	spin_lock_init(&q->lock);
	__skb_queue_init(q);
}

void skb_queue_tail(skbuff_queue *q, skbuff *skb)
{
	// Interrupts are off while the lock is held, so an interrupt handler using the same queue
	// cannot deadlock on this CPU.
	unsigned long flags = spin_lock_irqsave_flags(&q->lock);
	__skb_queue_tail(q, skb);
	spin_unlock_irqrestore(&q->lock, flags);
}

void skb_queue_head(skbuff_queue *q, skbuff *skb)
{
	unsigned long flags = spin_lock_irqsave_flags(&q->lock);
	__skb_queue_head(q, skb);
	spin_unlock_irqrestore(&q->lock, flags);
}

skbuff *skb_dequeue(skbuff_queue *q)
{
	unsigned long flags = spin_lock_irqsave_flags(&q->lock);
	skbuff *skb = __skb_dequeue(q);
	spin_unlock_irqrestore(&q->lock, flags);
	return skb;
}

skbuff *skb_dequeue_tail(skbuff_queue *q)
{
	unsigned long flags = spin_lock_irqsave_flags(&q->lock);
	// Looking and unlinking happen under one lock, so no other CPU can take the same buffer in
	// between.
	skbuff *skb = skb_peek_tail(q);
	if (skb)
		__skb_unlink(skb, q);
	spin_unlock_irqrestore(&q->lock, flags);
	return skb;
}

// The buffer must be on q, since it is q's lock that protects the links being changed.
void skb_unlink(skbuff *skb, skbuff_queue *q)
{
	unsigned long flags = spin_lock_irqsave_flags(&q->lock);
	__skb_unlink(skb, q);
	spin_unlock_irqrestore(&q->lock, flags);
}

void skb_queue_purge_reason(skbuff_queue *q, u32 reason)
{
	skbuff_queue gone;
	__skb_queue_init(&gone);
	unsigned long flags = spin_lock_irqsave_flags(&q->lock);
	// The whole list is taken over under the lock and freed after it, so destructors do not run
	// with the lock held and interrupts off.
	skb_queue_splice_init(q, &gone);
	spin_unlock_irqrestore(&q->lock, flags);
	while (skbuff *skb = __skb_dequeue(&gone))
		sk_skb_reason_drop(nullptr, skb, reason);
}

void skb_error_queue_purge_icmp(skbuff_queue *q)
{
	skbuff_queue gone;
	__skb_queue_init(&gone);
	unsigned long flags = spin_lock_irqsave_flags(&q->lock);
	for (skbuff *skb = q->next, *next; skb != reinterpret_cast<skbuff *>(q); skb = next) {
		// Read before the buffer is moved, since queueing it on gone changes its links. The queue
		// itself is the end mark of the ring.
		next = skb->next;
		u8 origin = sock_exterr_of(skb)->ee.ee_origin;
		if (origin == SO_EE_ORIGIN_ICMP || origin == SO_EE_ORIGIN_ICMP6) {
			__skb_unlink(skb, q);
			__skb_queue_tail(&gone, skb);
		}
	}
	spin_unlock_irqrestore(&q->lock, flags);
	while (skbuff *skb = __skb_dequeue(&gone))
		sk_skb_reason_drop(nullptr, skb, DROP_NOT_SPECIFIED);
}

// Only a counted route is released; a borrowed one is just forgotten. Clearing dst_ref makes a
// second call harmless.
void skb_dst_drop(skbuff *skb)
{
	if (!skb->dst_ref)
		return;
	if (!(skb->dst_ref & SKB_DST_NOREF))
		dst_release(skb_dst(skb));
	skb->dst_ref = 0;
}

// Turns a borrowed route into a counted one, for a buffer that outlives the borrowing. A buffer
// with no route or a counted one returns true unchanged; false means the route could no longer be
// held and has been removed.
bool skb_dst_force(skbuff *skb)
{
	if (!(skb->dst_ref & SKB_DST_NOREF))
		return true;
	dst *d = skb_dst(skb);
	if (d && dst_hold_safe(d)) {
		skb->dst_ref = reinterpret_cast<unsigned long>(d);
		return true;
	}
	skb->dst_ref = 0;
	return false;
}

namespace
{

/* The report of a time stamp of kind tstype on sk's error queue: the packet (or none, or a TCP
 * socket's statistics) with the extended error naming the stamp and its key. */
void tstamp_report(skbuff *orig, sock *sk, const s64 *hwtstamp, u32 tstype)
{
	/* A report without the packet may carry a TCP socket's statistics instead. */
	bool stats = (sk->tsflags & SOF_TIMESTAMPING_OPT_TSONLY) &&
		     (sk->tsflags & SOF_TIMESTAMPING_OPT_STATS) && sk->type == SOCK_TYPE_STREAM &&
		     sk->protocol == IPPROTO_TCP;
	skbuff *skb = stats ? tcp_stats_attributes(sk, orig, nullptr)
		      : (sk->tsflags & SOF_TIMESTAMPING_OPT_TSONLY) ? __alloc_skb(0, GFP_ATOMIC)
								    : skb_clone(orig, GFP_ATOMIC);
	if (!skb)
		return;
	skb->tstamp = hwtstamp ? *hwtstamp : ktime_get_real();
	skb->tstamp_type = SKB_TSTAMP_REAL;
	auto *serr = sock_exterr_of(skb);
	memset(serr, 0, sizeof(*serr));
	serr->ee.ee_errno = ENOMSG;
	serr->ee.ee_origin = SO_EE_ORIGIN_TIMESTAMPING;
	serr->ee.ee_info = tstype;
	// The key comes from the original, because a report without the packet has a fresh shared
	// info.
	serr->ee.ee_data = skb_shinfo(orig)->tskey;
	serr->opt_stats = stats;
	// A refused report still belongs to this function and has to be freed here.
	if (sock_enqueue_error_skb(sk, skb))
		skb_free_now(skb);
}

} // namespace

void skb_tstamp_tx(skbuff *orig, const s64 *hwtstamp)
{
	sock *sk = orig->sk;
	if (!sk)
		return;
	u32 want = hwtstamp ? SOF_TIMESTAMPING_TX_HARDWARE : SOF_TIMESTAMPING_TX_SOFTWARE;
	// Either the socket's option or the mark on this buffer is enough to ask for a report.
	if (!(sk->tsflags & want) && !(skb_shinfo(orig)->tx_flags & SKB_TX_SW_TSTAMP))
		return;
	tstamp_report(orig, sk, hwtstamp, SCM_TSTAMP_SND);
}

// The socket is given by the caller and orig->sk is not consulted. Whether a report is wanted must
// be decided before the call.
void skb_tstamp_acked(skbuff *orig, sock *sk)
{
	tstamp_report(orig, sk, nullptr, SCM_TSTAMP_ACK);
}

void skb_lro_forward_warning(const skbuff *skb)
{
	pr_warn_once("%s: a packet merged by large receive offload reached forwarding; "
		     "turn large receive offload off on this device\n",
		     skb->dev ? skb->dev->name : "?");
}

/* Zero-copy notices. */

namespace
{

constexpr u8 NOTICE_CODE_COPIED = 1;

/* Tells the socket which sends' data it may reuse: one error-queue message, or the range of the
 * last one still queued grown when this one follows it. */
void notice_complete(skb_zerocopy_record *rec, const skbuff *)
{
	auto *n = record_of(rec, skb_zerocopy_notice, rec);
	sock *sk = n->sk;
	// A count of 0 is left by skb_zerocopy_notice_abort, and then nothing is reported.
	if (n->count) {
		u8 code = (!n->zerocopy || rec->copied) ? NOTICE_CODE_COPIED : 0;
		// The range includes both ends: an id of 5 with a count of 3 covers 5 to 7. If the last
		// queued notice ends at 4 with the same code, its end just becomes 7.
		u32 lo = n->id, hi = n->id + n->count - 1;
		skbuff_queue *q = &sk->error_queue;
		bool merged = false;
		// The lock keeps a reader from taking the tail message while its range is being extended.
		unsigned long flags = spin_lock_irqsave_flags(&q->lock);
		if (skbuff *tail = skb_peek_tail(q)) {
			sock_extended_error *ee = &sock_exterr_of(tail)->ee;
			if (ee->ee_origin == SO_EE_ORIGIN_ZEROCOPY && ee->ee_code == code &&
			    ee->ee_data + 1 == lo) {
				ee->ee_data = hi;
				merged = true;
			}
		}
		spin_unlock_irqrestore(&q->lock, flags);
		if (!merged) {
			skbuff *skb = __alloc_skb(0, GFP_ATOMIC);
			if (skb) {
				sock_exterr_skb *serr = sock_exterr_of(skb);
				__builtin_memset(serr, 0, sizeof(*serr));
				serr->ee.ee_origin = SO_EE_ORIGIN_ZEROCOPY;
				serr->ee.ee_code = code;
				serr->ee.ee_info = lo;
				serr->ee.ee_data = hi;
				skb_reset_network_header(skb);
				if (sock_enqueue_error_skb(sk, skb))
					skb_free_now(skb);
			}
		}
	}
	kfree(n);
	// Drops the hold taken in skb_zerocopy_notice_alloc; it comes last because the error queue
	// used above belongs to the socket.
	sock_put(sk);
}

} // namespace

// The completion function serves as the type mark: a record with another one is not embedded in a
// notice, and null is returned for it.
skb_zerocopy_notice *skb_zerocopy_notice_of(skb_zerocopy_record *rec)
{
	return rec && rec->complete == notice_complete ? record_of(rec, skb_zerocopy_notice, rec)
						       : nullptr;
}

skb_zerocopy_notice *skb_zerocopy_notice_alloc(sock *sk, u32 size)
{
	auto *n = static_cast<skb_zerocopy_notice *>(
	    kmalloc(sizeof(skb_zerocopy_notice), sk->allocation));
	if (!n)
		return nullptr;
	n->rec.complete = notice_complete;
	refcount_set(&n->rec.refs, 1);
	n->rec.copied = 0;
	sock_hold(sk);
	n->sk = sk;
	// Takes the next number: with a key of 7 the notice gets id 7 and the key becomes 8. The
	// initial reference belongs to the caller.
	n->id = u32(atomic_add_return(1, &sk->zerocopy_key) - 1);
	n->count = 1;
	n->bytes = size;
	n->zerocopy = 1;
	return n;
}

skb_zerocopy_notice *skb_zerocopy_notice_extend(sock *sk, u32 size, skb_zerocopy_record *rec,
						bool *fresh)
{
	skb_zerocopy_notice *n = skb_zerocopy_notice_of(rec);
	/* Only the socket's latest notice can take the next number, and a count fits 16 bits. */
	if (n && n->sk == sk && n->id + n->count == u32(atomic_read(&sk->zerocopy_key)) &&
	    n->count < 0xffff && n->bytes + size >= n->bytes) {
		// With id 7, count 2 and key 9, the notice grows to 7 to 9 and the key becomes 10. No
		// reference is added, so fresh tells the caller whether it has one to drop.
		n->count++;
		n->bytes += size;
		atomic_add(1, &sk->zerocopy_key);
		*fresh = false;
		return n;
	}
	*fresh = true;
	return skb_zerocopy_notice_alloc(sk, size);
}

// Undoes one send: id 7 with count 1 and key 8 goes back to key 7 and count 0, so the final put of
// a fresh notice reports nothing.
void skb_zerocopy_notice_abort(skb_zerocopy_notice *n, bool fresh)
{
	if (!n)
		return;
	/* The send's number goes back when nothing was numbered after it. */
	if (n->count && n->id + n->count == u32(atomic_read(&n->sk->zerocopy_key))) {
		atomic_sub(1, &n->sk->zerocopy_key);
		n->count--;
	}
	if (fresh)
		skb_zerocopy_record_put(&n->rec);
}

// For references not tied to a buffer; complete therefore has to accept a null buffer.
void skb_zerocopy_record_put(skb_zerocopy_record *rec)
{
	if (refcount_dec_and_test(&rec->refs))
		rec->complete(rec, nullptr);
}

void skb_zerocopy_attach(skbuff *skb, skb_zerocopy_record *rec)
{
	skbuff_shared_info *sh = skb_shinfo(skb);
	// A head carries one record, and the one already there stays. No reference is taken in that
	// case.
	if (sh->flags & SKB_SHINFO_ZEROCOPY)
		return;
	refcount_inc(&rec->refs);
	sh->destructor_arg = rec;
	sh->flags |= SKB_SHINFO_ZEROCOPY;
}

// Attaches the iterator's pages until len is used up. An error does not undo earlier rounds: their
// bytes stay in the buffer and are charged, so the caller has to deal with a partly filled buffer.
int skb_zerocopy_fill_from_iter(sock *sk, skbuff *skb, iov_iter *it, size_t len)
{
	skbuff_shared_info *sh = skb_shinfo(skb);
	while (len) {
		if (sh->nr_frags >= MAX_SKB_FRAGS)
			return -EMSGSIZE;
		page *pages[MAX_SKB_FRAGS];
		size_t start = 0;
		ssize_t got =
		    iov_iter_get_pages2(it, pages, len, MAX_SKB_FRAGS - sh->nr_frags, &start);
		if (got <= 0)
			return got < 0 ? int(got) : -EFAULT;
		len -= size_t(got);
		unsigned i = 0;
		for (size_t left = size_t(got); left; i++) {
			// Only the first page begins at start: with 4096-byte pages, a start of 3000 and 6000
			// bytes give pieces of 1096, 4096 and 808.
			u32 n = u32(min<size_t>(left, PAGE_SIZE - start));
			skb_frag *last = sh->nr_frags ? &sh->frags[sh->nr_frags - 1] : nullptr;
			if (last && last->pg == pages[i] && last->offset + last->len == start) {
				last->len += n;
				// Each page came with a reference, but the fragment being extended already holds
				// one, so the extra is returned.
				folio_put(page_folio(pages[i]));
			} else if (sh->nr_frags < MAX_SKB_FRAGS) {
				sh->frags[sh->nr_frags++] = {pages[i], u32(start), n};
			} else {
				/* No slot left: give back this page and the rest, and the bytes. */
				size_t back = left;
				for (unsigned j = i; left; j++) {
					u32 m = u32(min<size_t>(left, PAGE_SIZE - start));
					folio_put(page_folio(pages[j]));
					left -= m;
					start = 0;
				}
				iov_iter_revert(it, back);
				return -EMSGSIZE;
			}
			skb->len += n;
			skb->data_len += n;
			skb->truesize += n;
			if (sk)
				refcount_add(int(n), &sk->wmem_alloc);
			left -= n;
			start = 0;
		}
	}
	return 0;
}

// On true, pf has room for size bytes at its offset, provided size is at most one page. The caller
// advances the offset itself.
bool skb_page_frag_refill(u32 size, sock_page_fragment *pf, gfp_mask gfp)
{
	if (pf->pg) {
		/* Nobody else holds the page: it can be reused from its start. */
		if (page_count(pf->pg) == 1) {
			pf->offset = 0;
			return true;
		}
		if (pf->offset + size <= pf->size)
			return true;
		// Only this holder's reference goes; buffers using parts of the page keep it alive. With a
		// size of 4096 and an offset of 4000, a request for 200 ends up here.
		folio_put(page_folio(pf->pg));
		pf->pg = nullptr;
	}
	page *pg = alloc_page(gfp);
	if (!pg)
		return false;
	pf->pg = pg;
	pf->offset = 0;
	pf->size = u32(PAGE_SIZE);
	return true;
}

} // extern "C"
