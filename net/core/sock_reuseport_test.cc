/*
 * Port-sharing groups: joining, growing past the first array, the one-member
 * group a joiner gives up, refusal of a socket whose group has others, the
 * member a flow hash picks, and leaving down to an empty group.
 */
#include <norva/errno.h>
#include <norva/ip.h>
#include <norva/net.h>
#include <norva/net_namespace.h>
#include <norva/rcupdate.h>
#include <norva/sock_reuseport.h>

#include <memory>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace
{

std::vector<std::unique_ptr<sock>> make_socks(int n)
{
	std::vector<std::unique_ptr<sock>> v;
	for (int i = 0; i < n; i++) {
		v.push_back(std::make_unique<sock>());
		v.back()->protocol = IPPROTO_UDP;
		v.back()->net = &init_net;
	}
	return v;
}

TEST(Reuseport, MembersJoinGrowPickAndLeave)
{
	auto s = make_socks(9);
	ASSERT_EQ(reuseport_create(s[0].get(), true), 0);
	reuseport_group *first = s[0]->reuse_group;
	ASSERT_NE(first, nullptr);
	EXPECT_EQ(first->bind_any, 1);
	/* Nine members: the array of four is replaced twice, every member follows. */
	for (int i = 1; i < 9; i++)
		ASSERT_EQ(reuseport_join(s[i].get(), s[i - 1].get(), true), 0) << i;
	reuseport_group *g = s[0]->reuse_group;
	EXPECT_EQ(g->live, 9);
	EXPECT_GE(g->capacity, 9);
	for (auto &sk : s)
		EXPECT_EQ(sk->reuse_group, g);
	/* The hash picks over the whole range, and each member is reachable. */
	rcu_read_lock();
	EXPECT_EQ(reuseport_pick_socket(s[3].get(), 0, nullptr, 0), g->members[0]);
	EXPECT_EQ(reuseport_pick_socket(s[3].get(), ~0u, nullptr, 0), g->members[8]);
	std::set<sock *> seen;
	for (u32 i = 0; i < 9; i++)
		seen.insert(
		    reuseport_pick_socket(s[0].get(), u32((u64(i) << 32) / 9 + 1), nullptr, 0));
	rcu_read_unlock();
	EXPECT_EQ(seen.size(), 9u);
	/* A member of a group with others may not join another; one alone gives its own up. */
	auto t = make_socks(2);
	ASSERT_EQ(reuseport_create(t[0].get(), false), 0);
	EXPECT_EQ(reuseport_join(s[1].get(), t[0].get(), false), -EBUSY);
	ASSERT_EQ(reuseport_join(t[0].get(), s[0].get(), true), 0);
	EXPECT_EQ(t[0]->reuse_group, g);
	EXPECT_EQ(g->live, 10);
	/* Leaving keeps the rest; picks never return one that left. */
	reuseport_leave(s[4].get());
	EXPECT_EQ(s[4]->reuse_group, nullptr);
	EXPECT_EQ(g->live, 9);
	rcu_read_lock();
	for (u32 i = 0; i < 64; i++)
		EXPECT_NE(reuseport_pick_socket(s[0].get(), i * 0x04000000u, nullptr, 0),
			  s[4].get());
	rcu_read_unlock();
	/* A UDP socket stopping is simply a leave; the last one frees the group. */
	reuseport_listen_closed(s[5].get());
	EXPECT_EQ(s[5]->reuse_group, nullptr);
	EXPECT_EQ(g->closed, 0);
	for (auto &sk : s)
		reuseport_leave(sk.get());
	reuseport_leave(t[0].get());
	EXPECT_EQ(t[0]->reuse_group, nullptr);
	rcu_barrier();
	rcu_read_lock();
	EXPECT_EQ(reuseport_pick_socket(s[0].get(), 7, nullptr, 0), nullptr);
	rcu_read_unlock();
}

TEST(Reuseport, ConnectedMarkAndRequestsWithoutMigration)
{
	auto s = make_socks(2);
	ASSERT_EQ(reuseport_create(s[0].get(), false), 0);
	ASSERT_EQ(reuseport_join(s[1].get(), s[0].get(), false), 0);
	EXPECT_EQ(s[0]->reuse_group->has_connected, 0);
	reuseport_mark_connected(s[1].get());
	EXPECT_EQ(s[0]->reuse_group->has_connected, 1);
	/* Not a TCP listener of a migrating namespace: no request moves. */
	rcu_read_lock();
	EXPECT_EQ(reuseport_move_request(s[0].get(), nullptr, nullptr), nullptr);
	rcu_read_unlock();
	EXPECT_FALSE(reuseport_has_closed(s[0].get()));
	reuseport_leave(s[0].get());
	reuseport_leave(s[1].get());
	rcu_barrier();
}

} // namespace
