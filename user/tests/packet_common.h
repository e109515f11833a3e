/*
 * What the packet-socket test programs share: the family's numbers and
 * records, and small helpers (binding, test frames, lo's flags).
 */
#pragma once

#include <sockets.h>
#include <string.h>
#include <unistd.h>

/* Constants and record layouts for passing raw link-level frames and socket options to the kernel,
   with inline helpers built on them. Protocol numbers stay in host order here: bind_to swaps its
   argument itself, while a caller filling a packet_addr or calling socket() applies be16. The
   helpers keep no state and close each descriptor they open. */
constexpr int AF_LINK_PACKET = 17;
constexpr int SOCK_RAW = 3;
constexpr int PKT_LEVEL = 263;
constexpr unsigned short ETH_P_ALL = 0x0003;
/* A local experimental ethertype: nothing else in the system handles it. */
constexpr unsigned short TEST_ETHERTYPE = 0x88b5;

enum : int {
	PKTOPT_MEMBERSHIP_ADD = 1,
	PKTOPT_MEMBERSHIP_DROP = 2,
	PKTOPT_RX_RING = 5,
	PKTOPT_STATISTICS = 6,
	PKTOPT_AUXDATA = 8,
	PKTOPT_VERSION = 10,
	PKTOPT_HEADER_LENGTH = 11,
	PKTOPT_TX_RING = 13,
	PKTOPT_FANOUT = 18,
	PKTOPT_VNET_HEADER = 15,
	PKTOPT_QDISC_BYPASS = 20,
	PKTOPT_FANOUT_DATA = 22,
	PKTOPT_TX_HAS_OFFSET = 19,
	PKTOPT_IGNORE_OUTGOING = 23,
};
constexpr unsigned short PKT_MEMBER_PROMISC = 1, PKT_MEMBER_ALLMULTI = 2;
constexpr unsigned char PKT_TYPE_HOST = 0, PKT_TYPE_OUTGOING = 4;

constexpr unsigned short be16(unsigned short v)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
	/* On a little-endian machine 0x0003 becomes 0x0300; a second swap restores it, so this
	   converts both ways. */
	return static_cast<unsigned short>((v >> 8) | (v << 8));
#else
	return v;
#endif
}

struct packet_addr {
	unsigned short family;
	unsigned short protocol;
	int ifindex;
	unsigned short hatype;
	unsigned char pkttype;
	unsigned char halen;
	unsigned char addr[8];
};
static_assert(sizeof(packet_addr) == 20);

struct packet_aux {
	unsigned status, len, snaplen;
	unsigned short mac, net, vlan_tci, vlan_tpid;
};

struct packet_membership_request {
	int ifindex;
	unsigned short type;
	unsigned short alen;
	unsigned char address[8];
};

struct ring_request {
	unsigned block_size, block_count, frame_size, frame_count;
	unsigned retire_ms, private_size, features;
};

constexpr int IFF_UP = 0x1, IFF_PROMISC = 0x100;

inline int bind_to(int fd, int ifindex, unsigned short proto)
{
	packet_addr a = {};
	a.family = AF_LINK_PACKET;
	a.protocol = be16(proto);
	a.ifindex = ifindex;
	return bind(fd, &a, sizeof(a));
}

/* A frame to lo's own (zero) address with the given ethertype and fill byte. */
inline void make_frame(unsigned char *f, unsigned len, unsigned short type, unsigned char fill)
{
	/* Order matters: the fill covers everything, then the header bytes overwrite it, so len must
	   be at least 14. Bytes 7 to 11 keep the fill. The type is split by shifts, 0x88b5 giving 0x88
	   then 0xb5, so pass it unswapped. */
	memset(f, fill, len);
	memset(f, 0, 6);
	f[6] = 2;
	f[12] = static_cast<unsigned char>(type >> 8);
	f[13] = static_cast<unsigned char>(type);
}

inline int read_file(const char *path, char *buf, unsigned size)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	/* One read, cut at size - 1 to leave room for the terminator; size must not be 0. On failure
	   buf is left unterminated, so check the result first. */
	int n = int(read(fd, buf, size - 1));
	close(fd);
	if (n >= 0)
		buf[n] = 0;
	return n;
}

struct lo_request {
	char name[16];
	short flags;
	char pad[14];
};

inline int lo_flags()
{
	int fd = socket(AF_LINK_PACKET, SOCK_RAW, 0);
	lo_request r = {};
	strcpy(r.name, "lo");
	int err = ioctl(fd, 0x8913, &r);
	close(fd);
	/* The failure value -1 has every bit set, so a test that a flag is clear fails too. */
	return err ? -1 : r.flags;
}

inline int set_lo_up(bool up)
{
	int fd = socket(AF_LINK_PACKET, SOCK_RAW, 0);
	lo_request r = {};
	strcpy(r.name, "lo");
	int err = ioctl(fd, 0x8913, &r);
	if (!err) {
		/* Starts from the flags just read, so only IFF_UP changes. */
		r.flags = short(up ? (r.flags | IFF_UP) : (r.flags & ~IFF_UP));
		err = ioctl(fd, 0x8914, &r);
	}
	close(fd);
	return err;
}
