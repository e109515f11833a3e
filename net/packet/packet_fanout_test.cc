/*
 * Fanout member choice: the flow-hash spread over the members, rotation
 * order, queue mapping, and the huge-flow test of rollover (more than
 * four of the last eight flow hashes equal).
 */
#include "packet_internal.h"

#include <gtest/gtest.h>

namespace
{

TEST(PacketFanout, ModesPickTheExpectedMember)
{
	atomic_t rotation = {0};
	/* Hash: the hash scaled to the member count, so the top of the range is the last member. */
	struct {
		u32 hash, n, want;
	} hashes[] = {{0, 2, 0},
		      {0x7fffffff, 2, 0},
		      {0x80000000, 2, 1},
		      {0xffffffff, 3, 2},
		      {0x55555556, 3, 1}};
	for (auto &c : hashes)
		EXPECT_EQ(packet_fanout_pick(PKT_FANOUT_HASH, c.n, c.hash, &rotation, 0), c.want)
		    << std::hex << c.hash;
	/* Rotation: with three members, 1, 2, 0, 1. */
	u32 seq[4];
	for (u32 &s : seq)
		s = packet_fanout_pick(PKT_FANOUT_ROUND_ROBIN, 3, 0, &rotation, 0);
	EXPECT_EQ(seq[0], 1u);
	EXPECT_EQ(seq[1], 2u);
	EXPECT_EQ(seq[2], 0u);
	EXPECT_EQ(seq[3], 1u);
	EXPECT_EQ(packet_fanout_pick(PKT_FANOUT_QUEUE_MAP, 4, 0, &rotation, 10), 2u);
	EXPECT_EQ(packet_fanout_pick(PKT_FANOUT_CPU, 4, 0, &rotation, 0), 0u);
	for (int i = 0; i < 50; i++)
		EXPECT_LT(packet_fanout_pick(PKT_FANOUT_RANDOM, 3, 0, &rotation, 0), 3u);
}

TEST(PacketFanout, HugeFlowNeedsMoreThanFourOfEightHashes)
{
	packet_rollover r = {};
	/* Five slots come to hold the flow's hash; only the sixth look sees more than four. */
	for (u32 slot = 0; slot < 5; slot++)
		EXPECT_FALSE(packet_rollover_huge_flow(&r, 0xabcd, slot)) << slot;
	EXPECT_TRUE(packet_rollover_huge_flow(&r, 0xabcd, 5));
	/* Another flow is not huge, and overwriting slots brings the first below the mark. */
	EXPECT_FALSE(packet_rollover_huge_flow(&r, 0x1234, 0));
	EXPECT_FALSE(packet_rollover_huge_flow(&r, 0x1234, 1));
	EXPECT_FALSE(packet_rollover_huge_flow(&r, 0xabcd, 7));
}

} // namespace
