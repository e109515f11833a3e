/*
 * The IPv6 start-up: its steps run in order, and a step that fails undoes
 * every step before it in reverse order, leaving nothing of IPv6 behind, so
 * that the start-up can run again and succeed.
 */
#include "../ipv4/inet_test_fixture.h"
#include "ipv6_internal.h"
#include "ipv6_sock.h"

#include "../../lib/printk_capture.h"

#include <norva/errno.h>
#include <norva/ipv6.h>
#include <norva/loopback.h>
#include <norva/net.h>
#include <norva/rtnetlink.h>

#include <asm/host_rcu.h>
#include <array>
#include <string>
#include <utility>
#include <vector>

namespace
{

constexpr unsigned STEPS = 27;

/* Each start as i + 1 and each stop as -(i + 1), in the order they ran. */
std::vector<int> trail;
unsigned failing = STEPS;

template <unsigned I>
int recorded_start()
{
	trail.push_back(int(I) + 1);
	return I == failing ? -ENOMEM : ipv6_start_steps[I].start();
}

template <unsigned I>
void recorded_stop()
{
	trail.push_back(-int(I) - 1);
	ipv6_start_steps[I].stop();
}

template <size_t... I>
std::array<ipv6_start_step, STEPS> recorded_steps(std::index_sequence<I...>)
{
	return {{{ipv6_start_steps[I].name, recorded_start<I>, recorded_stop<I>}...}};
}

int create(int type, int protocol)
{
	socket *so = nullptr;
	int err = sock_create_kern(&init_net, SOCK_FAMILY_INET6, type, protocol, &so);
	if (!err)
		sock_release(so);
	return err;
}

/* The next headers the start-up gives handlers to. */
constexpr u8 handled[] = {NEXTHDR_ICMP, NEXTHDR_UDP,  NEXTHDR_TCP,     NEXTHDR_ROUTING,
			  NEXTHDR_DEST, NEXTHDR_NONE, NEXTHDR_FRAGMENT};

struct Ipv6Start : InetWorld {
	static inline unsigned settles;
	static void SetUpTestSuite()
	{
		InetWorld::SetUpTestSuite();
		ipv6_switch_init();
	}
	/* A grace period, as the boot's unwinding waits for between its stops. */
	static void settle()
	{
		settles++;
		run_softirqs();
		u32 held = init_task.thread_info.preempt_count;
		init_task.thread_info.preempt_count = 0;
		host_rcu_quiescent();
		init_task.thread_info.preempt_count = held;
	}
};

TEST_F(Ipv6Start, AFailingStepUndoesEveryEarlierStepInReverse)
{
	ASSERT_EQ(ipv6_start_step_count, STEPS);
	auto steps = recorded_steps(std::make_index_sequence<STEPS>());
	/* Reassembly's stop waits for a grace period itself (its namespace queues go), which a
	 * host test cannot give: the failures run up to its step, whose stop then never runs. */
	unsigned last = 0;
	while (std::string(steps[last].name) != "reassembly")
		last++;
	for (failing = 0; failing <= last; failing++) {
		SCOPED_TRACE(std::string("failing step ") + steps[failing].name);
		trail.clear();
		settles = 0;
		ASSERT_EQ(ipv6_start_run(steps.data(), STEPS, settle), -ENOMEM);
		EXPECT_EQ(settles, failing) << "a grace period after each stop";
		std::vector<int> want;
		for (unsigned i = 0; i <= failing; i++)
			want.push_back(int(i) + 1);
		for (unsigned i = failing; i-- > 0;)
			want.push_back(-int(i) - 1);
		EXPECT_EQ(trail, want);
		settle();
		/* Nothing of IPv6 is left: no family, no handlers, no device state. */
		EXPECT_EQ(create(SOCK_TYPE_DGRAM, 17), -EAFNOSUPPORT);
		for (u8 nh : handled)
			EXPECT_EQ(ipv6_upper_protocols[nh], nullptr) << "next header " << int(nh);
		EXPECT_EQ(init_net.loopback_dev->ip6_state, nullptr);
	}
	/* Then the whole start-up runs, each step once, and IPv6 works. */
	failing = STEPS;
	trail.clear();
	ASSERT_EQ(ipv6_start_run(steps.data(), STEPS, settle), 0);
	ASSERT_EQ(trail.size(), size_t(STEPS));
	for (unsigned i = 0; i < STEPS; i++)
		EXPECT_EQ(trail[i], int(i) + 1);
	EXPECT_EQ(create(SOCK_TYPE_DGRAM, 17), 0);
	EXPECT_EQ(create(SOCK_TYPE_STREAM, 6), 0);
	EXPECT_EQ(create(SOCK_TYPE_DGRAM, 58), -EACCES) << "echo sockets: outside the group range";
	EXPECT_EQ(create(SOCK_TYPE_RAW, 58), 0);
	for (u8 nh : handled)
		EXPECT_NE(ipv6_upper_protocols[nh], nullptr) << "next header " << int(nh);
	EXPECT_NE(init_net.loopback_dev->ip6_state, nullptr);
}

TEST_F(Ipv6Start, SwitchEntriesOfBadTypesOrOverPermanentOnesAreRefused)
{
	constexpr u16 PROTO = 200;
	printk_capture cap;
	EXPECT_EQ(ipv6_switch_register_entry(11, PROTO, nullptr, &ipv6_raw_ops, 0), -EINVAL);
	EXPECT_NE(cap.text().find("IPv6: Ignoring attempt to register invalid socket type 11\n"),
		  std::string::npos)
	    << cap.text();
	ASSERT_EQ(ipv6_switch_register_entry(SOCK_TYPE_DGRAM, PROTO, nullptr, &ipv6_raw_ops, 0x2),
		  0);
	EXPECT_EQ(ipv6_switch_register_entry(SOCK_TYPE_DGRAM, PROTO, nullptr, &ipv6_raw_ops, 0),
		  -EPERM);
	EXPECT_NE(cap.text().find("IPv6: Attempt to override permanent protocol 200\n"),
		  std::string::npos)
	    << cap.text();
	/* A failed start-up withdraws even a permanent entry; the slot is free again. */
	ipv6_switch_withdraw(SOCK_TYPE_DGRAM, PROTO);
	ASSERT_EQ(ipv6_switch_register_entry(SOCK_TYPE_DGRAM, PROTO, nullptr, &ipv6_raw_ops, 0x2),
		  0);
	ipv6_switch_withdraw(SOCK_TYPE_DGRAM, PROTO);
}

} // namespace
