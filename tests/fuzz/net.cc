/*
 * Packet headers and netlink requests from outside: received frames go
 * through lo's receive path (lo transmits each to itself, the device layer
 * hands it to IPv4 or IPv6: options, fragments, extension headers, ICMP,
 * ICMPv6 with neighbour discovery, TCP, UDP), or a request goes to the
 * routing or the generic netlink input from a netlink socket, whose
 * answers (dumps included) are then read. Listening TCP and bound UDP
 * sockets on both families give the transport headers somewhere to go;
 * they are closed, and two minutes pass for the timers the input armed
 * (retransmissions, reassembly, time-wait), before what is left is
 * counted.
 *
 * The input: a byte whose low two bits choose frames (0 or 3), a routing
 * request (1) or a generic one (2). Frames: bit 2 has the harness set each
 * IPv4 header's checksum, bit 3 takes the transport checksums as verified
 * (as lo's own frames are), bit 4 has the harness set each IP header's
 * length (IPv4's total, IPv6's payload) to the frame's, so that a frame
 * cut short or grown still reaches the headers inside it; then frames of
 * [length, 16-bit little-endian]
 * [bytes], each behind an Ethernet header whose type the IP version nibble
 * chooses. A request: the bytes of one send.
 */
#include "../../net/ipv4/inet_test_fixture.h"
#include "../../net/ipv6/ipv6_internal.h"
#include "../../net/ipv6/ipv6_sock.h"
#include "../../net/netlink/genl_internal.h"
#include "../../net/netlink/socket_record.h"

#include <norva/ipv6.h>
#include <norva/netlink.h>
#include <norva/netlink_socket.h>
#include <norva/rtnetlink.h>

#include "idle_clock.h"

namespace
{

constexpr u16 PORT = 7;

/* The family's start-up as the tests of each family run it. */
struct net_world : InetWorld {
	void TestBody() override {}
};

/*
 * lo up with its addresses, as the system brings it up. lo's own traffic
 * carries its route; frames from elsewhere are routed on input, where
 * 127/8 takes "route_localnet". Segment routing and RPL headers are taken
 * (their switches on), so that their parsers see the input too. A request
 * may have taken lo down, renamed it or removed its addresses: then lo
 * goes down and up again.
 */
void lo_ready(bool again)
{
	net_device *lo = init_net.loopback_dev;
	rtnl_lock();
	if (again)
		dev_close(lo);
	int err = dev_open(lo);
	rtnl_unlock();
	if (err)
		__builtin_trap();
	devinet_conf_all(&init_net)->data[IPV4_CONF_ROUTE_LOCALNET - 1] = 1;
	devinet_state_of(lo)->conf.data[IPV4_CONF_ROUTE_LOCALNET - 1] = 1;
	ipv6_net(&init_net)->seg6_enabled_all = ipv6_net(&init_net)->rpl_seg_enabled_all = 1;
	ipv6_dev_state_of(lo)->config.seg6_enabled = 1;
	ipv6_dev_state_of(lo)->config.rpl_seg_enabled = 1;
	idle_clock_settle(1000); /* ::1 past its checks */
}

void world_start()
{
	net_world::SetUpTestSuite();
	if (netlink_family_init() || genl_start() || ipv6_start() || ipv6_offload_init())
		__builtin_trap();
	lo_ready(false);
}

socket *open_socket(int family, int type, int protocol)
{
	socket *s = nullptr;
	if (sock_create_kern(&init_net, family, type, protocol, &s))
		return nullptr;
	sock_address a = {};
	if (family == SOCK_FAMILY_INET) {
		sockaddr_inet at = {
		    SOCK_FAMILY_INET, cpu_to_be16(PORT), cpu_to_be32(0x7f000001), {}};
		memcpy(&a, &at, sizeof(at));
		if (kernel_bind(s, &a, sizeof(at)))
			goto fail;
	} else {
		sockaddr_inet6 at = {};
		at.family = SOCK_FAMILY_INET6;
		at.port = cpu_to_be16(PORT);
		at.addr.s6_addr[15] = 1;
		memcpy(&a, &at, sizeof(at));
		if (kernel_bind(s, &a, sizeof(at)))
			goto fail;
	}
	if (type == SOCK_TYPE_STREAM && s->ops->listen(s, 4))
		goto fail;
	return s;
fail:
	sock_release(s);
	return nullptr;
}

/* lo sends the frame to itself: an Ethernet header of the packet's type in front. */
void receive_frame(const u8 *data, size_t size, u8 flags)
{
	net_device *lo = init_net.loopback_dev;
	bool v6 = size && (data[0] >> 4) == 6;
	u16 type = v6 ? 0x86dd : 0x0800;
	skbuff *skb = __alloc_skb(u32(size) + ETH_HLEN + 34, GFP_KERNEL);
	if (!skb)
		return;
	skb_reserve(skb, 34); /* the IP header on a word, as drivers place it */
	u8 *eth = static_cast<u8 *>(skb_put(skb, ETH_HLEN));
	memset(eth, 0, ETH_HLEN);
	eth[12] = u8(type >> 8);
	eth[13] = u8(type);
	u8 *packet = static_cast<u8 *>(skb_put(skb, u32(size)));
	memcpy(packet, data, size);
	auto *h = reinterpret_cast<ipv4_header *>(packet);
	if ((flags & 16) && v6 && size >= sizeof(ipv6_header))
		reinterpret_cast<ipv6_header *>(packet)->payload_len =
		    cpu_to_be16(u16(size - sizeof(ipv6_header)));
	else if ((flags & 16) && !v6 && size >= sizeof(ipv4_header))
		h->tot_len = cpu_to_be16(u16(size));
	if ((flags & 4) && !v6 && size >= 20 && ipv4_header_len(h) >= 20 &&
	    ipv4_header_len(h) <= size)
		ip_send_check(h);
	if (flags & 8)
		skb->ip_summed = SKB_CSUM_UNNECESSARY;
	skb->dev = lo;
	skb->protocol = cpu_to_be16(type);
	local_bh_disable();
	(void)lo->netdev_ops->start_xmit(skb, lo);
	local_bh_enable();
}

/* The request from a netlink socket of that unit; its answers read until none is left. */
void send_request(int unit, const u8 *data, size_t size)
{
	socket *s = nullptr;
	if (sock_create_kern(&init_net, SOCK_FAMILY_NETLINK, SOCK_TYPE_RAW, unit, &s))
		return;
	netlink_sockaddr to = {SOCK_FAMILY_NETLINK, 0, 0, 0};
	sock_message m = {};
	m.name = &to;
	m.name_len = sizeof(to);
	kvec v = {const_cast<u8 *>(data), size};
	if (kernel_sendmsg(s, &m, &v, 1, size) >= 0) {
		static u8 answer[16384];
		for (int i = 0; i < 64; i++) {
			sock_message r = {};
			kvec rv = {answer, sizeof(answer)};
			if (kernel_recvmsg(s, &r, &rv, 1, sizeof(answer), SOCK_MSG_DONTWAIT) <= 0)
				break;
		}
	}
	sock_release(s);
}

void run(const u8 *data, size_t size)
{
	u8 flags = size ? data[0] : 0;
	data += size ? 1 : 0;
	size -= size ? 1 : 0;
	if ((flags & 3) == 1) {
		send_request(NETLINK_ROUTE, data, size);
		lo_ready(true);
	} else if ((flags & 3) == 2) {
		send_request(NETLINK_GENERIC, data, size);
	} else {
		socket *open[] = {
		    open_socket(SOCK_FAMILY_INET, SOCK_TYPE_STREAM, 6),
		    open_socket(SOCK_FAMILY_INET6, SOCK_TYPE_STREAM, 6),
		    open_socket(SOCK_FAMILY_INET, SOCK_TYPE_DGRAM, 17),
		    open_socket(SOCK_FAMILY_INET6, SOCK_TYPE_DGRAM, 17),
		};
		for (size_t at = 0; at + 2 <= size;) {
			size_t len = size_t(data[at] | data[at + 1] << 8);
			at += 2;
			len = len < size - at ? len : size - at;
			receive_frame(data + at, len, flags);
			at += len;
			idle_clock_settle(10);
		}
		for (socket *s : open)
			if (s)
				sock_release(s);
	}
	idle_clock_settle(120 * 1000);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size)
{
	/* The routes an input makes cached replace the first run's in the second. */
	return idle_clock_input(
	    size, 4096, nullptr, world_start, [&] { run(data, size); }, 2);
}
