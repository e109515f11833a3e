/*
 * The neighbour table core over a fake Ethernet-like device and a table
 * with four-byte keys: an entry resolving queues what is sent to it, sends
 * its first probe at once and the next ones on its timer; an answer makes it reachable, sends the
 * queue with the learnt address in the header and switches it to the connected output; without an
 * answer it fails after its probes and drops the queue; a device's parameters start as the table's.
 */
#include "net_test_fixture.h"

#include <norva/neighbour.h>

#include <asm/host_sched.h>

#include <cstring>

namespace
{

struct probe_log {
	int solicits;
	int errors;
};
probe_log plog;

void count_solicit(neighbour *, skbuff *)
{
	plog.solicits++;
}

void count_error(neighbour *, skbuff *)
{
	plog.errors++;
}

constexpr neighbour_operations fake_neigh_ops = {
    .family = 2,
    .solicit = count_solicit,
    .error_report = count_error,
    .output = neigh_output_resolving,
    .connected_output = neigh_output_connected,
};

u32 key_hash(const void *key, const net_device *dev, const u32 *rnd)
{
	u32 k;
	std::memcpy(&k, key, 4);
	return (k ^ u32(dev->ifindex)) * (rnd[0] | 1);
}

bool key_same(const neighbour *n, const void *key)
{
	return !std::memcmp(n->primary_key, key, 4);
}

int construct(neighbour *n)
{
	n->ops = &fake_neigh_ops;
	n->output = fake_neigh_ops.output;
	return 0;
}

constexpr int RETRANS = 100;

struct Neighbours : NetWorld {
	neighbour_table tbl = {};
	net_device *dev = nullptr;
	const u8 key[4] = {10, 0, 0, 2};
	const u8 peer[ETH_ALEN] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};

	void SetUp() override
	{
		NetWorld::SetUp();
		plog = {};
		tbl.family = 2;
		tbl.key_len = 4;
		tbl.protocol = cpu_to_be16(0x0800);
		tbl.hash = key_hash;
		tbl.key_eq = key_same;
		tbl.constructor = construct;
		tbl.id = "probe_cache";
		tbl.parms.data[NEIGH_VAR_MCAST_PROBES] = 3;
		tbl.parms.data[NEIGH_VAR_UCAST_PROBES] = 3;
		tbl.parms.data[NEIGH_VAR_RETRANS_TIME] = RETRANS;
		tbl.parms.data[NEIGH_VAR_BASE_REACHABLE_TIME] = 30 * HZ;
		tbl.parms.data[NEIGH_VAR_DELAY_PROBE_TIME] = 5 * HZ;
		tbl.parms.data[NEIGH_VAR_QUEUE_LEN_BYTES] = 64 * 1024;
		neigh_table_setup(NEIGH_NR_TABLES, &tbl);
		dev = fake_device("nb0", 1, 100);
		up(dev);
	}
	void TearDown() override
	{
		neigh_table_teardown(NEIGH_NR_TABLES, &tbl);
		gone(dev);
		NetWorld::TearDown();
	}
	/* Moves the clock tick by tick, running the timers that come due. */
	static void pass(unsigned long ticks)
	{
		for (unsigned long i = 0; i < ticks; i++) {
			jiffies = jiffies + 1;
			host_timers_run();
		}
	}
	neighbour *entry()
	{
		neighbour *n = neigh_create_entry(&tbl, key, dev, true);
		EXPECT_FALSE(is_error_ptr(n));
		return n;
	}
};

TEST_F(Neighbours, AnAnswerSendsTheQueueWithTheLearntAddress)
{
	neighbour *n = entry();
	ASSERT_EQ(neigh_find_entry(&tbl, key, dev), n);
	neigh_release(n); /* the find's reference */
	EXPECT_EQ(n->nud_state, NUD_NONE);
	EXPECT_EQ(n->output(n, frame(dev, 40, 0, 1)), 0);
	EXPECT_EQ(n->output(n, frame(dev, 40, 0, 2)), 0);
	EXPECT_EQ(n->nud_state, NUD_INCOMPLETE);
	EXPECT_EQ(skb_queue_len(&n->arp_queue), 2u) << "held until the address is known";
	EXPECT_TRUE(sent.empty());
	EXPECT_EQ(plog.solicits, 1) << "the first packet probes at once; the second waits";
	pass(RETRANS - 1);
	EXPECT_EQ(plog.solicits, 1);
	pass(20);
	EXPECT_EQ(plog.solicits, 2) << "the timer probes again";
	ASSERT_EQ(neigh_update_state(n, peer, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE, 0), 0);
	EXPECT_EQ(n->nud_state, NUD_REACHABLE);
	EXPECT_EQ(n->output, fake_neigh_ops.connected_output);
	EXPECT_TRUE(skb_queue_empty(&n->arp_queue));
	ASSERT_EQ(sent.size(), 2u);
	for (skbuff *skb : sent) {
		EXPECT_EQ(skb->len, 40u + ETH_HLEN);
		EXPECT_EQ(std::memcmp(skb->data, peer, ETH_ALEN), 0) << "the destination learnt";
		EXPECT_EQ(std::memcmp(skb->data + ETH_ALEN, dev->dev_addr, ETH_ALEN), 0);
	}
	EXPECT_EQ(sent[0]->data[ETH_HLEN], 1) << "in the order sent";
	/* Connected: sent at once. */
	EXPECT_EQ(n->output(n, frame(dev, 10)), NET_XMIT_SUCCESS);
	EXPECT_EQ(sent.size(), 3u);
	/* Unconfirmed past the reachable time, used recently: delay, then probe. */
	pass(unsigned(n->parms->reachable_time) + 20);
	EXPECT_EQ(n->nud_state, NUD_STALE);
	EXPECT_EQ(plog.errors, 0);
	neigh_release(n);
}

TEST_F(Neighbours, NoAnswerFailsAfterTheProbesAndDropsTheQueue)
{
	neighbour *n = entry();
	EXPECT_EQ(n->output(n, frame(dev, 40)), 0);
	for (int i = 0; i < 10 && n->nud_state == NUD_INCOMPLETE; i++)
		pass(RETRANS + 1);
	EXPECT_EQ(n->nud_state, NUD_FAILED);
	EXPECT_EQ(plog.solicits, 3) << "the multicast probes, the unicast ones being counted done";
	EXPECT_EQ(plog.errors, 1) << "the queued packet is reported";
	EXPECT_TRUE(skb_queue_empty(&n->arp_queue));
	EXPECT_TRUE(sent.empty());
	/* A failed entry starts over on the next packet. */
	EXPECT_EQ(n->output(n, frame(dev, 40)), 0);
	EXPECT_EQ(n->nud_state, NUD_INCOMPLETE);
	/* An answer without an address for an entry that has none is refused. */
	EXPECT_EQ(neigh_update_state(n, nullptr, NUD_REACHABLE, 0, 0), -EINVAL);
	neigh_release(n);
}

TEST_F(Neighbours, DeviceParametersStartAsTheTables)
{
	neighbour_parms *p = neigh_parms_create(dev, &tbl);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(p->dev, dev);
	EXPECT_EQ(neigh_parms_get(p, NEIGH_VAR_RETRANS_TIME), RETRANS);
	EXPECT_EQ(neigh_parms_get(p, NEIGH_VAR_MCAST_PROBES), 3);
	p->data[NEIGH_VAR_MCAST_PROBES] = 1;
	/* An entry of that device probes by its own parameters. */
	neighbour *n = entry();
	EXPECT_EQ(n->parms, p);
	EXPECT_EQ(n->output(n, frame(dev, 40)), 0);
	for (int i = 0; i < 10 && n->nud_state == NUD_INCOMPLETE; i++)
		pass(RETRANS + 1);
	EXPECT_EQ(plog.solicits, 1);
	neigh_release(n);
	neigh_parms_retire(&tbl, p);
}

} // namespace
