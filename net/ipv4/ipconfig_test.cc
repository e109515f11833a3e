/*
 * Start-up autoconfiguration: the "ip=" fields and protocol keywords,
 * and DHCP replies made by dhcp_golden.py: a good one taken with its
 * options, another transaction ignored, a class-D address without a
 * netmask to guess, a gateway off the network, an option past the UDP
 * end (inside the datagram) not applied, an MTU of 20 refused; the
 * requests built (discover, the request after an offer, the client
 * identifier, plain BOOTP) and the message types a reply must carry.
 */
#include "../../lib/test_errno.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include <norva/ip.h>
#include <norva/netdevice.h>

#include "dhcp_golden.h"
#include "ipv4_internal.h"

namespace
{

u32 host(be32 a)
{
	return be32_to_cpu(a);
}

TEST(IpConfig, OptionFieldsAndKeywords)
{
	ipcfg_state_reset();
	// A writable array, not a literal, because the parser changes the value in place. The second
	// field, the server, is left empty on purpose.
	char value[] = "10.0.0.5::10.0.0.1:255.0.0.0:alpha:eth0:off";
	EXPECT_EQ(ipcfg_parse_option(value), 1);
	const ipcfg_state *s = ipcfg_current();
	EXPECT_TRUE(s->enabled) << "off with a client address still configures";
	EXPECT_EQ(host(s->myaddr), 0x0a000005u);
	EXPECT_EQ(host(s->servaddr), 0xffffffffu) << "an empty field is none";
	EXPECT_EQ(host(s->gateway), 0x0a000001u);
	EXPECT_EQ(host(s->netmask), 0xff000000u);
	EXPECT_STREQ(s->user_dev_name, "eth0");
	struct {
		const char *word;
		int result;
		// Bit 0 is BOOTP/DHCP, bit 1 RARP and bit 8 DHCP messages, so "dhcp" drops RARP (0x101)
		// and "both" drops the DHCP messages (0x003). A result of 0 does not tell "off" from an
		// unknown word; both leave the mask at 0x103.
		unsigned protocols;
	} keywords[] = {
	    {"on", 1, 0x103},   {"any", 1, 0x103},  {"off", 0, 0x103},  {"none", 0, 0x103},
	    {"dhcp", 1, 0x101}, {"rarp", 1, 0x002}, {"both", 1, 0x003}, {"bogus", 0, 0x103},
	};
	for (auto &k : keywords) {
		ipcfg_state_reset();
		char w[16];
		strcpy(w, k.word);
		EXPECT_EQ(ipcfg_proto_name(w), k.result) << k.word;
		EXPECT_EQ(ipcfg_current()->proto_enabled, k.protocols) << k.word;
	}
	ipcfg_state_reset();
	// Six colons put "off" in the seventh field with the client address empty, unlike the first
	// value, where the address kept configuration enabled.
	char off[] = "::::::off";
	(void)ipcfg_parse_option(off);
	EXPECT_FALSE(ipcfg_current()->enabled) << "off without an address";
	ipcfg_state_reset();
	char id[] = "dhcp,7,client-one";
	EXPECT_EQ(ipcfg_proto_name(id), 1);
	EXPECT_EQ(ipcfg_current()->client_id_type, 7);
	EXPECT_STREQ(ipcfg_current()->client_id, "client-one");
}

// Gives each test a freshly reset state and a bare, zeroed device that is never registered, with
// just the fields set here. The configuration state is global, so a test that feeds several
// replies must reset or clear it between them.
struct Dhcp : ::testing::Test {
	net_device *dev = nullptr;
	void SetUp() override
	{
		ipcfg_state_reset();
		dev = static_cast<net_device *>(calloc(1, sizeof(net_device)));
		strcpy(dev->name, "eth0");
		// The upper bound for an MTU option: the good reply's 1400 fits under it.
		dev->max_mtu = 1500;
		dev->type = 1;
		dev->addr_len = 6;
		const u8 hw[6] = {2, 0, 0, 0, 0, 1};
		memcpy(dev->dev_addr, hw, 6);
	}
	void TearDown() override { free(dev); }
	// Offers a datagram to the parser as the answer to transaction xid, given in host order: 0
	// when taken, non-zero when ignored.
	int take(const unsigned char *p, size_t n, u32 xid = DHCP_GOLDEN_XID)
	{
		return ipcfg_dhcp_reply(p, u32(n), dev, cpu_to_be32(xid));
	}
};

TEST_F(Dhcp, AGoodReplyIsTakenWithItsOptions)
{
	ASSERT_EQ(take(dhcp_good, sizeof(dhcp_good)), 0);
	const ipcfg_state *s = ipcfg_current();
	EXPECT_EQ(host(s->myaddr), 0x0a000005u);
	EXPECT_EQ(host(s->servaddr), 0x0a000001u);
	EXPECT_EQ(host(s->netmask), 0xffffff00u);
	EXPECT_EQ(host(s->gateway), 0x0a0000feu);
	EXPECT_EQ(host(s->nameservers[0]), 0x0a000035u);
	EXPECT_EQ(s->dev_mtu, 1400);
	EXPECT_TRUE(ipcfg_gateway_on_link());
	EXPECT_NE(take(dhcp_good, sizeof(dhcp_good)), 0) << "one answer is enough";
}

TEST_F(Dhcp, RepliesThatAreRefused)
{
	EXPECT_NE(take(dhcp_other_xid, sizeof(dhcp_other_xid)), 0);
	EXPECT_EQ(ipcfg_current()->got_reply, 0u);
	// No reset is needed before this: the previous reply was not taken, so this refusal comes from
	// the length and not from an answer already held.
	EXPECT_NE(take(dhcp_good, sizeof(dhcp_good) - 1), 0) << "shorter than its total length";

	ipcfg_state_reset();
	// The reply itself is accepted; the bad address shows up when a netmask has to be derived from
	// its class.
	ASSERT_EQ(take(dhcp_class_d, sizeof(dhcp_class_d)), 0);
	EXPECT_EQ(ipcfg_guess_netmask(), -1) << "no netmask for a class-D address";

	ipcfg_state_reset();
	ASSERT_EQ(take(dhcp_offnet_gateway, sizeof(dhcp_offnet_gateway)), 0);
	EXPECT_FALSE(ipcfg_gateway_on_link());

	ipcfg_state_reset();
	ASSERT_EQ(take(dhcp_option_past_udp, sizeof(dhcp_option_past_udp)), 0);
	EXPECT_EQ(host(ipcfg_current()->netmask), 0xffffff00u)
	    << "options inside the UDP end apply";
	EXPECT_EQ(host(ipcfg_current()->nameservers[0]), 0x0a000001u)
	    << "the name server past the UDP end is not taken (the server stands in)";

	ipcfg_state_reset();
	ASSERT_EQ(take(dhcp_mtu_20, sizeof(dhcp_mtu_20)), 0);
	EXPECT_EQ(ipcfg_current()->dev_mtu, 0) << "an MTU below 68 is refused";
}

/* The options of a request's vendor area: code -> data. */
std::map<int, std::vector<u8>> request_options(const u8 *pkt)
{
	std::map<int, std::vector<u8>> m;
	// The vendor area follows 20 bytes of IPv4 header, 8 of UDP and 236 of fixed BOOTP fields. It
	// starts at 264, which leaves 312 of the 576 bytes and gives the loop its bound.
	const u8 *v = pkt + 28 + 236;
	// The DHCP magic cookie. EXPECT is used because gtest's ASSERT macros need a function
	// returning void.
	EXPECT_EQ(std::vector<u8>(v, v + 4), (std::vector<u8>{99, 130, 83, 99}));
	for (u32 pos = 4; pos < 312 && v[pos] != 255;) {
		// Code 0 is padding: a single byte with no length after it.
		if (!v[pos]) {
			pos++;
			continue;
		}
		// A code byte, a length byte, then the data: option 53 of length 1 at position 4 has its
		// data at 6, and the next option starts at 7. A repeated code keeps its last data.
		m[v[pos]] = std::vector<u8>(v + pos + 2, v + pos + 2 + v[pos + 1]);
		pos += 2u + v[pos + 1];
	}
	return m;
}

/* A discover, then the offer's request naming the offering server and address; only an
 * acknowledgement for this device's hardware address is taken after it. */
TEST_F(Dhcp, DiscoverOfferRequestAck)
{
	u8 pkt[576];
	ipcfg_build_request(pkt, dev, cpu_to_be32(0x01020304), 3);
	auto *h = reinterpret_cast<const ipv4_header *>(pkt);
	EXPECT_EQ(be16_to_cpu(h->tot_len), 576);
	EXPECT_EQ(be16_to_cpu(h->frag_off), IPV4_DF);
	EXPECT_EQ(h->ttl, 64);
	EXPECT_EQ(h->protocol, IPPROTO_UDP);
	EXPECT_EQ(host(h->daddr), 0xffffffffu);
	// Summing a header that includes its own correct checksum gives 0; 5 is the header length in
	// 32-bit words.
	EXPECT_EQ(ip_header_checksum(h, 5), 0);
	// Source port 68, destination port 67 and the UDP length: 2 * 256 + 44 = 556, which is 576
	// less the IPv4 header.
	EXPECT_EQ(std::vector<u8>(pkt + 20, pkt + 26), (std::vector<u8>{0, 68, 0, 67, 2, 44}));
	EXPECT_EQ(pkt[28], 1);
	EXPECT_EQ(pkt[29], 1) << "Ethernet";
	EXPECT_EQ(pkt[30], 6);
	// The transaction identifier in network order, then the seconds field, here 3.
	EXPECT_EQ(std::vector<u8>(pkt + 32, pkt + 38), (std::vector<u8>{1, 2, 3, 4, 0, 3}));
	EXPECT_EQ(std::memcmp(pkt + 56, dev->dev_addr, 6), 0);
	auto o = request_options(pkt);
	EXPECT_EQ(o[53], std::vector<u8>{1}) << "discover";
	EXPECT_EQ(o[55], (std::vector<u8>{1, 3, 6, 12, 15, 17, 26, 40, 42}));
	// Absence is tested with count, since the map's operator[] would insert an empty entry.
	EXPECT_EQ(o.count(54) + o.count(50) + o.count(61), 0u);

	ASSERT_EQ(take(dhcp_offer, sizeof(dhcp_offer)), 0);
	const ipcfg_state *s = ipcfg_current();
	EXPECT_EQ(s->dhcp_msgtype, 2);
	EXPECT_EQ(host(s->servaddr), 0x0a000007u) << "the server identifier";
	EXPECT_EQ(host(s->myaddr), 0x0a000005u);
	// Without this the acknowledgement would be refused as a second answer. The offer's server and
	// address must survive the clear, because the next request names them in options 54 and 50.
	ipcfg_reply_clear();
	ipcfg_build_request(pkt, dev, cpu_to_be32(0x01020304), 5);
	o = request_options(pkt);
	EXPECT_EQ(o[53], std::vector<u8>{3}) << "request";
	EXPECT_EQ(o[54], (std::vector<u8>{10, 0, 0, 7}));
	EXPECT_EQ(o[50], (std::vector<u8>{10, 0, 0, 5}));

	EXPECT_NE(take(dhcp_ack_other_hw, sizeof(dhcp_ack_other_hw)), 0);
	EXPECT_NE(take(dhcp_bootp_plain, sizeof(dhcp_bootp_plain)), 0)
	    << "with DHCP on, a reply without a message type is not taken";
	ASSERT_EQ(take(dhcp_good, sizeof(dhcp_good)), 0);
	EXPECT_EQ(ipcfg_current()->dhcp_msgtype, 5);
	EXPECT_EQ(host(ipcfg_current()->addrserv), 0x0a000001u);
}

/* "dhcp,3,abc" sends its client identifier; BOOTP without DHCP asks with its fixed area and takes
 * a plain reply. */
TEST_F(Dhcp, ClientIdentifierAndPlainBootp)
{
	char id[] = "dhcp,3,abc";
	ASSERT_EQ(ipcfg_proto_name(id), 1);
	u8 pkt[576];
	ipcfg_build_request(pkt, dev, be32{}, 0);
	// The option's data is the type byte followed by the identifier, without a terminating zero.
	EXPECT_EQ(request_options(pkt)[61], (std::vector<u8>{3, 'a', 'b', 'c'}));

	ipcfg_state_reset();
	char both[] = "both";
	ASSERT_EQ(ipcfg_proto_name(both), 1);
	// The buffer still holds the previous request, so the builder must leave none of its options
	// readable before the new end mark.
	ipcfg_build_request(pkt, dev, be32{}, 0);
	auto o = request_options(pkt);
	EXPECT_EQ(o.count(53), 0u);
	EXPECT_EQ(o[57], (std::vector<u8>{1, 150}));
	EXPECT_EQ(o[17].size(), 40u);
	// Room for three 4-byte addresses, as many as the state's nameservers array holds.
	EXPECT_EQ(o[6].size(), 12u);
	// The zero transaction built into the request plays no part here: take() passes its own
	// default.
	ASSERT_EQ(take(dhcp_bootp_plain, sizeof(dhcp_bootp_plain)), 0);
	EXPECT_EQ(host(ipcfg_current()->myaddr), 0x0a000006u);
}

/* A RARP packet: operation op, server 10.0.0.1 at 02:00:00:00:00:09, target hw and address. */
std::vector<u8> rarp_packet(u16 op, const u8 *tha, u32 tip, u16 ptype = 0x0800, u8 hlen = 6)
{
	std::vector<u8> p(8 + 2 * (6 + 4));
	const u8 server_hw[6] = {2, 0, 0, 0, 0, 9};
	p[0] = 0, p[1] = 1, p[2] = u8(ptype >> 8), p[3] = u8(ptype), p[4] = hlen, p[5] = 4;
	p[6] = u8(op >> 8), p[7] = u8(op);
	memcpy(&p[8], server_hw, 6);
	const u8 sip[4] = {10, 0, 0, 1};
	memcpy(&p[14], sip, 4);
	memcpy(&p[18], tha, 6);
	const u8 t[4] = {u8(tip >> 24), u8(tip >> 16), u8(tip >> 8), u8(tip)};
	memcpy(&p[24], t, 4);
	return p;
}

TEST_F(Dhcp, RarpReverseReplies)
{
	const u8 other_hw[6] = {2, 0, 0, 0, 0, 7};
	// Each entry differs from the packet taken below in one respect, so each refusal has one
	// cause. Operation 3 is a reverse request, 4 a reverse reply; len_cut shortens the length
	// passed, 28 to 27.
	struct {
		const char *name;
		std::vector<u8> pkt;
		u32 len_cut;
	} refused[] = {
	    {"a reverse request", rarp_packet(3, dev->dev_addr, 0x0a000005), 0},
	    {"not for IPv4", rarp_packet(4, dev->dev_addr, 0x0a000005, 0x86dd), 0},
	    {"another hardware length", rarp_packet(4, dev->dev_addr, 0x0a000005, 0x0800, 8), 0},
	    {"for another station", rarp_packet(4, other_hw, 0x0a000005), 0},
	    {"cut short", rarp_packet(4, dev->dev_addr, 0x0a000005), 1},
	};
	for (auto &r : refused) {
		// Without the reset, a packet wrongly taken would make the later ones be refused for the
		// wrong reason.
		ipcfg_state_reset();
		EXPECT_EQ(ipcfg_rarp_reply(r.pkt.data(), u32(r.pkt.size() - r.len_cut), dev),
			  -EINVAL)
		    << r.name;
		EXPECT_EQ(ipcfg_current()->got_reply, 0u) << r.name;
	}
	/* Taken: our address from the target, the server from the sender. */
	ipcfg_state_reset();
	auto good = rarp_packet(4, dev->dev_addr, 0x0a000005);
	ASSERT_EQ(ipcfg_rarp_reply(good.data(), u32(good.size()), dev), 0);
	const ipcfg_state *s = ipcfg_current();
	// The same bit that stands for RARP in proto_enabled.
	EXPECT_EQ(s->got_reply, 2u);
	EXPECT_EQ(host(s->myaddr), 0x0a000005u);
	EXPECT_EQ(host(s->servaddr), 0x0a000001u);
	EXPECT_EQ(host(s->addrserv), 0x0a000001u);
	auto later = rarp_packet(4, dev->dev_addr, 0x0a000006);
	EXPECT_EQ(ipcfg_rarp_reply(later.data(), u32(later.size()), dev), -EINVAL)
	    << "one reply is taken";
	/* A server named on the command line must be the sender; a given address is kept. */
	ipcfg_state_reset();
	char opt[] = "10.0.0.9:10.0.0.2::::eth0:rarp";
	(void)ipcfg_parse_option(opt);
	EXPECT_EQ(ipcfg_rarp_reply(good.data(), u32(good.size()), dev), -EINVAL)
	    << "from another server";
	ipcfg_state_reset();
	char opt2[] = "10.0.0.9:10.0.0.1::::eth0:rarp";
	(void)ipcfg_parse_option(opt2);
	ASSERT_EQ(ipcfg_rarp_reply(good.data(), u32(good.size()), dev), 0);
	EXPECT_EQ(host(ipcfg_current()->myaddr), 0x0a000009u) << "the address given stays";
}

} // namespace
