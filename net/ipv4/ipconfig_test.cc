/*
 * Start-up autoconfiguration: the "ip=" fields and protocol keywords,
 * and DHCP replies made by dhcp_golden.py: a good one taken with its
 * options, another transaction ignored, a class-D address without a
 * netmask to guess, a gateway off the network, an option past the UDP
 * end (inside the datagram) not applied, an MTU of 20 refused.
 */
#include "../../lib/test_errno.h"

#include <cstdlib>
#include <cstring>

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
	char off[] = "::::::off";
	(void)ipcfg_parse_option(off);
	EXPECT_FALSE(ipcfg_current()->enabled) << "off without an address";
	ipcfg_state_reset();
	char id[] = "dhcp,7,client-one";
	EXPECT_EQ(ipcfg_proto_name(id), 1);
	EXPECT_EQ(ipcfg_current()->client_id_type, 7);
	EXPECT_STREQ(ipcfg_current()->client_id, "client-one");
}

struct Dhcp : ::testing::Test {
	net_device *dev = nullptr;
	void SetUp() override
	{
		ipcfg_state_reset();
		dev = static_cast<net_device *>(calloc(1, sizeof(net_device)));
		strcpy(dev->name, "eth0");
		dev->max_mtu = 1500;
	}
	void TearDown() override { free(dev); }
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
	EXPECT_NE(take(dhcp_good, sizeof(dhcp_good) - 1), 0) << "shorter than its total length";

	ipcfg_state_reset();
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

} // namespace
