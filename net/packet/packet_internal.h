/*
 * What the parts of the packet-socket family share: the socket record
 * with its rings, fanout groups and memberships, the per-frame control
 * block, and the functions each file provides to the others
 * (af_packet.cc: sockets, binding, the plain paths; packet_ring.cc: the
 * mapped rings; packet_fanout.cc: groups; packet_options.cc: options).
 */
#pragma once

#include <norva/completion.h>
#include <norva/hrtimer.h>
#include <norva/mutex.h>
#include <norva/net.h>
#include <norva/netdevice.h>
#include <norva/packet.h>
#include <norva/spinlock.h>

struct packet_socket;

/* Version-3 receive state: the block being filled and the retire timer. */
struct packet_block_queue {
	u32 feature_request;
	u32 header_length;
	u8 frozen;
	u16 active;
	u32 private_size;
	u32 block_size;
	u32 max_frame_len;
	u32 block_count;
	u64 next_seq;
	u8 *block_start;
	u8 *block_end;
	u8 *last_frame;
	u8 *next_offset;
	u64 retire_ns;
	hrtimer retire_timer;
	packet_socket *owner;
	/* The fill lock: frame copies hold it shared, retiring a block takes it alone. */
	atomic_t fill_readers;
};

/* The virtio network header a frame carries before its data (native byte order). */
struct virtio_net_header {
	u8 flags;
	u8 gso_type;
	u16 hdr_len;
	u16 gso_size;
	u16 csum_start;
	u16 csum_offset;
	u16 num_buffers; /* the 12-byte form only */
};
constexpr u32 VIRTIO_NET_HEADER_BASE = 10;
constexpr u8 VIRTIO_NET_F_NEEDS_CSUM = 1, VIRTIO_NET_F_DATA_VALID = 2;
constexpr u8 VIRTIO_NET_GSO_NONE = 0, VIRTIO_NET_GSO_TCPV4 = 1, VIRTIO_NET_GSO_TCPV6 = 4,
	     VIRTIO_NET_GSO_UDP_L4 = 5, VIRTIO_NET_GSO_ECN = 0x80;

/* The header of a received frame from its segmentation and checksum state: 0 or -EINVAL. */
int vnet_header_of(const skbuff *skb, virtio_net_header *h);
/* A sent frame's checksum and segmentation state from the caller's header: 0 or -EINVAL. */
int vnet_header_apply(skbuff *skb, const virtio_net_header &h);

/* A receive or transmit ring: blocks of 2^order pages, divided into frames. */
struct packet_ring {
	u8 **blocks;
	u32 head;
	u32 frames_per_block;
	u32 frame_size;
	u32 frame_max; /* index of the last frame */
	u32 order;
	u32 pages_per_block;
	u32 block_count;
	int pending; /* frames being sent (transmit ring) */
	unsigned long *owner_bitmap;
	packet_block_queue bq;
};

/* Rollover state of a group member. */
struct packet_rollover {
	s32 hint;
	atomic_t rollovers;
	atomic_t huge;
	atomic_t failed;
	u32 history[8];
};

/* A fanout group. */
struct bpf_prog;

struct packet_fanout_group {
	net_namespace *net;
	u32 member_count;
	u32 max_members;
	u16 id;
	u8 mode;
	u8 flags;
	union {
		atomic_t rotation; /* modes other than the programs */
		bpf_prog *program; /* modes 6 and 7, under RCU */
	};
	list_head node;
	refcount_t sockets;
	packet_type_handler hook;
	spinlock lock;
	packet_socket *members[];
};

/* One distinct membership of a socket. */
struct packet_membership {
	packet_membership *next;
	s32 ifindex;
	s32 count;
	u16 type;
	u16 alen;
	u8 address[32];
};

/* Bits of packet_socket::flags. */
constexpr unsigned PKT_FLAG_ORIGDEV = 0, PKT_FLAG_AUXDATA = 1, PKT_FLAG_HAS_VNET_OFFSET = 2,
		   PKT_FLAG_LOSS = 3, PKT_FLAG_RUNNING = 4, PKT_FLAG_PRESSURE = 5,
		   PKT_FLAG_QDISC_BYPASS = 6;

struct packet_socket {
	sock sk;
	packet_fanout_group *fanout;
	u32 stat_packets;
	u32 stat_drops;
	u32 stat_freeze;
	packet_ring rx_ring;
	packet_ring tx_ring;
	u32 copy_threshold;
	mutex ring_lock;
	unsigned long flags;
	s32 ifindex;
	u8 vnet_hdr_size;
	be16 num;
	packet_rollover *rollover;
	packet_membership *memberships;
	atomic_t mapped;
	s32 version;
	u32 header_length;
	u32 reserve;
	u32 tstamp_flags;
	completion tx_done;
	net_device *cached_dev;
	packet_type_handler hook;
	atomic_t drops;
	spinlock bind_lock;
	list_head net_node;
};

static inline packet_socket *pkt_sk(sock *sk)
{
	return record_of(sk, packet_socket, sk);
}
static inline bool pkt_flag(const packet_socket *po, unsigned bit)
{
	return (__atomic_load_n(&po->flags, __ATOMIC_RELAXED) >> bit) & 1;
}
static inline void pkt_set_flag(packet_socket *po, unsigned bit, bool on)
{
	if (on)
		__atomic_fetch_or(&po->flags, 1ul << bit, __ATOMIC_RELAXED);
	else
		__atomic_fetch_and(&po->flags, ~(1ul << bit), __ATOMIC_RELAXED);
}

/* What a queued frame carries in its control block. */
struct packet_skb_cb {
	u32 origlen;
	union {
		packet_sockaddr ll;
		packet_named_sockaddr named;
		u8 room[36];
	} sa;
};
static_assert(sizeof(packet_skb_cb) <= SKB_CB_SIZE - sizeof(u32));
static inline packet_skb_cb *pkt_cb(skbuff *skb)
{
	return reinterpret_cast<packet_skb_cb *>(skb->cb);
}

/* Room levels. */
enum class packet_room_level { none, low, normal };

extern "C" {
/* af_packet.cc */
void packet_hook_register(packet_socket *po);
void packet_hook_unregister(packet_socket *po, bool wait);
int packet_receive(skbuff *skb, net_device *dev, packet_type_handler *pt, net_device *orig_dev);
/* The start of the link or network header a socket of this type sees, and the snap length after
 * its filter; 0 when the filter refuses the frame. */
u32 packet_prepare_frame(packet_socket *po, skbuff *skb, net_device *dev);
void packet_restore_frame(skbuff *skb, u8 *data, u32 len);
/* Frames looped back by the device, or of another namespace, are freed here: true then. */
bool packet_frame_foreign(packet_socket *po, skbuff *skb, net_device *dev);
/* The device (held) and protocol a send goes to, from the address or the binding; the
 * destination link address of a datagram socket. 0, -EINVAL or -ENXIO. */
/* Hands a frame to its device: through the queueing discipline, or straight to the driver. */
[[nodiscard]] int packet_transmit(packet_socket *po, skbuff *skb);
[[nodiscard]] int packet_send_target(socket *s, sock_message *m, net_device **dev, be16 *proto,
				     const u8 **daddr);
u32 packet_fill_address(packet_socket *po, skbuff *skb, net_device *orig_dev, packet_sockaddr *sa);

/* packet_ring.cc */
[[nodiscard]] int packet_ring_setup(packet_socket *po, const packet_ring_request *req, bool closing,
				    bool tx);
int packet_mmap(file *f, socket *s, vm_area_struct *area);
int tpacket_rcv(skbuff *skb, net_device *dev, packet_type_handler *pt, net_device *orig_dev);
/* The send path while a transmit ring exists: the bytes sent, or an error. */
int tpacket_send_ring(socket *s, sock_message *m);
u32 packet_socket_poll(file *f, socket *s, poll_registration *reg);
packet_room_level packet_room(packet_socket *po, skbuff *skb);
void packet_pressure_recheck(packet_socket *po);

/* packet_fanout.cc */
[[nodiscard]] int packet_fanout_join(packet_socket *po, u16 id, u16 type_flags, u32 max_members);
packet_fanout_group *packet_fanout_leave(packet_socket *po);
void packet_fanout_release(packet_fanout_group *f);
void packet_fanout_link(packet_socket *po);
void packet_fanout_unlink(packet_socket *po);
[[nodiscard]] int packet_fanout_set_filter(packet_socket *po, sockopt_pointer val, unsigned len);
/* The member index a mode picks for a frame with flow hash `hash` among n (modes without a
 * frame-derived choice use counter, cpu and queue). */
u32 packet_fanout_pick(u8 mode, u32 n, u32 hash, atomic_t *rotation, u16 queue);
/* Whether a flow hash is a huge flow by the member's history (the history is updated). */
bool packet_rollover_huge_flow(packet_rollover *r, u32 hash, u32 slot);

/* packet_options.cc */
int packet_socket_setsockopt(socket *s, int level, int optname, sockopt_pointer optval,
			     unsigned optlen);
int packet_socket_getsockopt(socket *s, int level, int optname, char *optval, int *optlen);
void packet_memberships_release(packet_socket *po);
void packet_memberships_device_gone(packet_socket *po, int ifindex);
}
