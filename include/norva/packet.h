/*
 * Link-level (packet) sockets as user programs see them: the addresses,
 * the option numbers of level 263, the auxiliary-data record, the ring
 * request and the frame and block headers shared with a mapped ring, and
 * the fanout modes and flags. All fields are in the processor's byte
 * order unless their type says otherwise.
 */
#pragma once

#include <norva/byteorder.h>
#include <norva/types.h>

/* A packet address (raw and datagram sockets). */
struct packet_sockaddr {
	u16 family;
	be16 protocol;
	s32 ifindex;
	u16 hatype;
	u8 pkttype;
	u8 halen;
	u8 addr[8];
};
static_assert(sizeof(packet_sockaddr) == 20);

/* A named-device address (type 10 sockets). */
struct packet_named_sockaddr {
	u16 family;
	char device[14];
	be16 protocol;
};
static_assert(sizeof(packet_named_sockaddr) == 18);

/* The option level of packet sockets. */
constexpr int PACKET_OPTION_LEVEL = 263;

/* Option numbers. */
enum : int {
	PKTOPT_MEMBERSHIP_ADD = 1,
	PKTOPT_MEMBERSHIP_DROP = 2,
	PKTOPT_STATISTICS = 6,
	PKTOPT_RX_RING = 5,
	PKTOPT_COPY_THRESHOLD = 7,
	PKTOPT_AUXDATA = 8,
	PKTOPT_ORIGIN_DEVICE = 9,
	PKTOPT_VERSION = 10,
	PKTOPT_HEADER_LENGTH = 11,
	PKTOPT_RESERVE = 12,
	PKTOPT_TX_RING = 13,
	PKTOPT_LOSS = 14,
	PKTOPT_VNET_HEADER = 15,
	PKTOPT_TIMESTAMP = 17,
	PKTOPT_FANOUT = 18,
	PKTOPT_TX_HAS_OFFSET = 19,
	PKTOPT_QDISC_BYPASS = 20,
	PKTOPT_ROLLOVER_STATS = 21,
	PKTOPT_FANOUT_DATA = 22,
	PKTOPT_IGNORE_OUTGOING = 23,
	PKTOPT_VNET_HEADER_SIZE = 24,
};

/* Membership request and types. */
struct packet_membership_request {
	s32 ifindex;
	u16 type;
	u16 alen;
	u8 address[32];
};
constexpr u16 PKT_MEMBER_MULTICAST = 0, PKT_MEMBER_PROMISC = 1, PKT_MEMBER_ALLMULTI = 2,
	      PKT_MEMBER_UNICAST = 3;

/* The auxiliary-data control message (type 8 at level 263). */
constexpr int PKT_CMSG_AUXDATA = 8;
struct packet_auxdata {
	u32 status;
	u32 len;
	u32 snaplen;
	u16 mac;
	u16 net;
	u16 vlan_tci;
	u16 vlan_tpid;
};
static_assert(sizeof(packet_auxdata) == 20);

/* Statistics records. */
struct packet_stats_v1 {
	u32 packets;
	u32 drops;
};
struct packet_stats_v3 {
	u32 packets;
	u32 drops;
	u32 freeze_count;
};
struct packet_rollover_stats {
	u64 rollovers;
	u64 huge;
	u64 failed;
};
static_assert(sizeof(packet_rollover_stats) == 24);

/* Ring versions as option 10 takes them. */
constexpr int PKT_RING_V1 = 0, PKT_RING_V2 = 1, PKT_RING_V3 = 2;

/* The ring request: 16 bytes for versions 1 and 2, 28 for version 3. */
struct packet_ring_request {
	u32 block_size;
	u32 block_count;
	u32 frame_size;
	u32 frame_count;
	u32 retire_timeout_ms;
	u32 private_size;
	u32 feature_request;
};
static_assert(sizeof(packet_ring_request) == 28);

/* Frame and block status bits. */
constexpr u32 PKT_STATUS_KERNEL = 0, PKT_STATUS_USER = 0x1, PKT_STATUS_COPY = 0x2,
	      PKT_STATUS_LOSING = 0x4, PKT_STATUS_CSUMNOTREADY = 0x8, PKT_STATUS_VLAN_VALID = 0x10,
	      PKT_STATUS_BLOCK_TIMEOUT = 0x20, PKT_STATUS_VLAN_TPID_VALID = 0x40,
	      PKT_STATUS_CSUM_VALID = 0x80, PKT_STATUS_GSO_TCP = 0x100,
	      PKT_STATUS_TS_SOFTWARE = 0x20000000, PKT_STATUS_TS_RAW_HARDWARE = 0x80000000;
/* Transmit frame states. */
constexpr u32 PKT_TX_AVAILABLE = 0, PKT_TX_SEND_REQUEST = 1, PKT_TX_SENDING = 2,
	      PKT_TX_WRONG_FORMAT = 4;

struct ring_frame_v1 {
	u32 status;
	u32 len;
	u32 snaplen;
	u16 mac;
	u16 net;
	u32 sec;
	u32 usec;
};
static_assert(sizeof(ring_frame_v1) == 24);

struct ring_frame_v2 {
	u32 status;
	u32 len;
	u32 snaplen;
	u16 mac;
	u16 net;
	u32 sec;
	u32 nsec;
	u16 vlan_tci;
	u16 vlan_tpid;
	u8 padding[4];
};
static_assert(sizeof(ring_frame_v2) == 32);

struct ring_frame_v3 {
	u32 next_offset;
	u32 sec;
	u32 nsec;
	u32 snaplen;
	u32 len;
	u32 status;
	u16 mac;
	u16 net;
	u32 rxhash;
	u32 vlan_tci;
	u16 vlan_tpid;
	u16 padding;
	u8 padding2[8];
};
static_assert(sizeof(ring_frame_v3) == 48);

struct ring_block_v3 {
	u32 version;
	u32 offset_to_priv;
	u32 block_status;
	u32 num_pkts;
	u32 offset_to_first_pkt;
	u32 blk_len;
	u64 seq_num;
	u32 first_sec;
	u32 first_nsec;
	u32 last_sec;
	u32 last_nsec;
};
static_assert(sizeof(ring_block_v3) == 48);

/* Fanout modes and flags (the high half of the join word). */
enum : u8 {
	PKT_FANOUT_HASH = 0,
	PKT_FANOUT_ROUND_ROBIN = 1,
	PKT_FANOUT_CPU = 2,
	PKT_FANOUT_ROLLOVER = 3,
	PKT_FANOUT_RANDOM = 4,
	PKT_FANOUT_QUEUE_MAP = 5,
	PKT_FANOUT_CLASSIC_PROG = 6,
	PKT_FANOUT_EXTENDED_PROG = 7,
};
constexpr u16 PKT_FANOUT_FLAG_ROLLOVER = 0x1000, PKT_FANOUT_FLAG_UNIQUEID = 0x2000,
	      PKT_FANOUT_FLAG_IGNORE_OUTGOING = 0x4000, PKT_FANOUT_FLAG_DEFRAG = 0x8000;
