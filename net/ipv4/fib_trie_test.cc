/*
 * The forwarding trie over the initial namespace's tables: an empty trie
 * answers -EAGAIN; the longest prefix wins and a default route is found
 * by backtracking; the route types that answer with an error; the insert
 * flags; host routes 0..2^k-1 make one k-bit node that collapses as they
 * go; random prefixes against a linear scan with the trie's invariants
 * checked after every step; shared route informations; metrics that are
 * refused.
 */
#include "../core/net_test_fixture.h"

#include <norva/fib.h>
#include <norva/fib_notifier.h>
#include <norva/notifier.h>
#include <norva/inetdevice.h>
#include <norva/netlink.h>

#include <asm/host_rcu.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace
{

/* Ends a grace period: the fixture's task stands outside a reader meanwhile. */
void grace_period()
{
	u32 held = init_task.thread_info.preempt_count;
	init_task.thread_info.preempt_count = 0;
	host_rcu_quiescent();
	init_task.thread_info.preempt_count = held;
}

struct FibTrie : NetWorld {
	static void SetUpTestSuite()
	{
		NetWorld::SetUpTestSuite();
		static bool started;
		if (!started) {
			started = true;
			fib_setup();
			devinet_setup();
		}
	}
	fib_table_record *main_table() { return fib_table_by_id(&init_net, RT_TABLE_MAIN); }
	void TearDown() override
	{
		rtnl_lock();
		(void)fib_trie_purge(&init_net, main_table(), true);
		(void)fib_trie_purge(&init_net, fib_table_by_id(&init_net, RT_TABLE_LOCAL), true);
		rtnl_unlock();
		grace_period();
		EXPECT_EQ(main_table()->trie->child[0], nullptr);
		NetWorld::TearDown();
	}
};

/* A host-scope unicast route through lo (its leg needs no address), or of another type. */
fib_route_config route(u32 dst, int len, u8 type = RTN_UNICAST, u32 prio = 0, u32 nlflags = 0x400)
{
	fib_route_config c = {};
	c.dst = cpu_to_be32(dst);
	c.dst_len = u8(len);
	c.type = type;
	c.protocol = RTPROT_BOOT;
	c.table = RT_TABLE_MAIN;
	c.priority = prio;
	c.nlflags = nlflags;
	c.net = &init_net;
	if (type == RTN_UNICAST) {
		c.scope = RT_SCOPE_HOST;
		c.oif = 1;
	}
	return c;
}

int add(fib_table_record *t, fib_route_config c, netlink_extack_record *ack = nullptr)
{
	rtnl_lock();
	int err = fib_trie_insert(&init_net, t, &c, ack);
	rtnl_unlock();
	return err;
}

int del(fib_table_record *t, fib_route_config c)
{
	c.scope = RT_SCOPE_NOWHERE;
	rtnl_lock();
	int err = fib_trie_delete(&init_net, t, &c, nullptr);
	rtnl_unlock();
	return err;
}

/* The prefix length that answers dst, or an error. */
int lookup(fib_table_record *t, u32 dst, fib_lookup_result *res = nullptr)
{
	ipv4_flow_key key = {};
	key.daddr = cpu_to_be32(dst);
	fib_lookup_result r;
	int err = fib_trie_lookup(t, &key, res ? res : &r, FIB_LOOKUP_NOREF);
	return err ? err : (res ? res : &r)->prefix_len;
}

/* The trie's invariants below n; returns the largest suffix length found. */
int check_node(const fib_trie_node *tp, const fib_trie_node *n)
{
	EXPECT_EQ(n->parent, tp);
	if (fib_node_is_leaf(n)) {
		EXPECT_FALSE(list_empty(&n->leaf));
		const ip_fib_alias *last = list_entry(n->leaf.prev, const ip_fib_alias, link);
		EXPECT_EQ(n->slen, last->slen);
		return n->slen;
	}
	EXPECT_GE(n->bits, 1);
	EXPECT_LE(n->pos + n->bits, 32);
	u32 empty = 0, full = 0;
	int slen = n->pos;
	for (u32 i = 0; i < (1u << n->bits); i++) {
		const fib_trie_node *c = n->child[i];
		if (!c) {
			empty++;
			continue;
		}
		/* The child lies in slot i: its key agrees with n above and with i at n's bits. */
		EXPECT_EQ((c->key ^ n->key) >> n->pos, i);
		if (!fib_node_is_leaf(c) && c->pos + c->bits == n->pos)
			full++;
		slen = std::max(slen, check_node(n, c));
	}
	EXPECT_EQ(n->empty_children, empty);
	EXPECT_EQ(n->full_children, full);
	EXPECT_LT(empty + 1, 1u << n->bits) << "a node keeps at least two children";
	EXPECT_EQ(n->slen, slen);
	return slen;
}

void check_trie(fib_table_record *t)
{
	if (t->trie->child[0])
		check_node(t->trie, t->trie->child[0]);
}

/* A FIB listener that records what it hears and may refuse replacements. */
struct heard_event {
	unsigned long event;
	u32 dst;
	int dst_len;
};
std::vector<heard_event> heard;
int refuse_replace;
int listener(notifier_entry *, unsigned long event, void *arg)
{
	auto *info = static_cast<fib_notifier_info *>(arg);
	EXPECT_EQ(info->family, 2);
	if (event <= FIB_EVENT_ENTRY_DEL) {
		auto *e = reinterpret_cast<fib_entry_notifier_info *>(info);
		heard.push_back({event, e->dst, e->dst_len});
		if (event == FIB_EVENT_ENTRY_REPLACE && refuse_replace)
			return NOTIFIER_STOP_FLAG | (1 + refuse_replace);
	} else {
		heard.push_back({event, 0, 0});
	}
	return NOTIFIER_DONE;
}

TEST_F(FibTrie, NotifiersHearChangesAndALateOneGetsTheReplay)
{
	fib_table_record *t = main_table();
	ASSERT_EQ(add(t, route(0x0a000000, 8)), 0);
	ASSERT_EQ(add(t, route(0x0a010000, 16)), 0);
	/* Two routes of one prefix: only the first of its length is replayed. */
	ASSERT_EQ(add(t, route(0x0a010000, 16, RTN_UNICAST, 5)), 0);
	heard.clear();
	notifier_entry nb = {listener, nullptr, 0};
	rtnl_lock();
	ASSERT_EQ(register_fib_notifier(&init_net, &nb, nullptr), 0);
	rtnl_unlock();
	ASSERT_EQ(heard.size(), 2u);
	EXPECT_EQ(heard[0].dst, 0x0a000000u);
	EXPECT_EQ(heard[0].dst_len, 8);
	EXPECT_EQ(heard[1].dst, 0x0a010000u);
	EXPECT_EQ(heard[1].dst_len, 16);
	for (auto &h : heard)
		EXPECT_EQ(h.event, FIB_EVENT_ENTRY_REPLACE);

	/* Changes: a new prefix is a replace; deleting the first of two hands over to the
	 * second; deleting the last is a delete. A route behind the first is not told. */
	heard.clear();
	ASSERT_EQ(add(t, route(0x0a020000, 16)), 0);
	ASSERT_EQ(add(t, route(0x0a020000, 16, RTN_UNICAST, 9)), 0);
	ASSERT_EQ(heard.size(), 1u);
	EXPECT_EQ(heard[0].event, FIB_EVENT_ENTRY_REPLACE);
	heard.clear();
	fib_route_config first = route(0x0a010000, 16);
	first.priority = 0;
	ASSERT_EQ(del(t, first), 0);
	ASSERT_EQ(heard.size(), 1u);
	EXPECT_EQ(heard[0].event, FIB_EVENT_ENTRY_REPLACE) << "the second takes over";
	heard.clear();
	ASSERT_EQ(del(t, route(0x0a000000, 8)), 0);
	ASSERT_EQ(heard.size(), 1u);
	EXPECT_EQ(heard[0].event, FIB_EVENT_ENTRY_DEL);

	/* A listener that refuses keeps the route out of the table. */
	refuse_replace = EBUSY;
	EXPECT_EQ(add(t, route(0x0b000000, 8)), -EBUSY);
	EXPECT_LT(lookup(t, 0x0b010101), 0);
	check_trie(t);
	refuse_replace = 0;
	rtnl_lock();
	EXPECT_EQ(unregister_fib_notifier(&init_net, &nb), 0);
	rtnl_unlock();
	heard.clear();
	ASSERT_EQ(add(t, route(0x0b000000, 8)), 0);
	EXPECT_TRUE(heard.empty());
}

TEST_F(FibTrie, EmptyTableAndBacktrackingToTheDefault)
{
	fib_table_record *t = main_table();
	EXPECT_EQ(lookup(t, 0x0a000001), -EAGAIN);
	ASSERT_EQ(add(t, route(0, 0)), 0);
	ASSERT_EQ(add(t, route(0x0a000000, 8)), 0);
	ASSERT_EQ(add(t, route(0x0a010000, 16)), 0);
	ASSERT_EQ(add(t, route(0x0a010203, 32)), 0);
	ASSERT_EQ(add(t, route(0xc0a80000, 16)), 0);
	check_trie(t);
	struct {
		u32 dst;
		int want;
	} cases[] = {{0x0a010203, 32}, {0x0a010204, 16}, {0x0a020000, 8}, {0x0b000001, 0},
		     {0xc0a80101, 16}, {0xc0a90000, 0},  {0xffffffff, 0}, {0, 0}};
	for (auto &c : cases)
		EXPECT_EQ(lookup(t, c.dst), c.want) << std::hex << c.dst;
	EXPECT_EQ(del(t, route(0, 0)), 0);
	EXPECT_EQ(lookup(t, 0x0b000001), -EAGAIN);
	EXPECT_EQ(lookup(t, 0x0a7f0000), 8);
}

TEST_F(FibTrie, TypesThatAnswerWithAnError)
{
	fib_table_record *t = main_table();
	ASSERT_EQ(add(t, route(0x0a000000, 8, RTN_UNREACHABLE)), 0);
	ASSERT_EQ(add(t, route(0x0b000000, 8, RTN_THROW)), 0);
	ASSERT_EQ(add(t, route(0x0c000000, 8, RTN_PROHIBIT)), 0);
	ASSERT_EQ(add(t, route(0x0d000000, 8, RTN_BLACKHOLE)), 0);
	EXPECT_EQ(lookup(t, 0x0a000001), -EHOSTUNREACH);
	EXPECT_EQ(lookup(t, 0x0b000001), -EAGAIN);
	EXPECT_EQ(lookup(t, 0x0c000001), -EACCES);
	EXPECT_EQ(lookup(t, 0x0d000001), -EINVAL);
	/* A route of a type that takes no device is refused with one. */
	fib_route_config c = route(0x0e000000, 8, RTN_BLACKHOLE);
	c.oif = 1;
	netlink_extack_record ack = {};
	EXPECT_EQ(add(t, c, &ack), -EINVAL);
	ASSERT_NE(ack.msg, nullptr);
	EXPECT_STREQ(ack.msg,
		     "Gateway, device and multipath can not be specified for this route type");
}

TEST_F(FibTrie, InsertFlags)
{
	fib_table_record *t = main_table();
	EXPECT_EQ(add(t, route(0x0a000000, 8, RTN_UNICAST, 0, 0)), -ENOENT);
	ASSERT_EQ(add(t, route(0x0a000000, 8)), 0);
	EXPECT_EQ(add(t, route(0x0a000000, 8)), -EEXIST);
	EXPECT_EQ(add(t, route(0x0a000000, 8, RTN_UNICAST, 0, 0x400 | 0x200)), -EEXIST);
	/* Replace with the same contents changes nothing; with another type it replaces. */
	EXPECT_EQ(add(t, route(0x0a000000, 8, RTN_UNICAST, 0, 0x400 | 0x100)), 0);
	EXPECT_EQ(lookup(t, 0x0a000001), 8);
	EXPECT_EQ(add(t, route(0x0a000000, 8, RTN_UNREACHABLE, 0, 0x400 | 0x100)), 0);
	EXPECT_EQ(lookup(t, 0x0a000001), -EHOSTUNREACH);
	/* Another priority is another route; the lower one answers. */
	ASSERT_EQ(add(t, route(0x0b000000, 8, RTN_UNREACHABLE, 20)), 0);
	ASSERT_EQ(add(t, route(0x0b000000, 8, RTN_UNICAST, 10)), 0);
	EXPECT_EQ(lookup(t, 0x0b000001), 8);
	EXPECT_EQ(del(t, route(0x0b000000, 8, RTN_UNICAST, 10)), 0);
	EXPECT_EQ(lookup(t, 0x0b000001), -EHOSTUNREACH);
	EXPECT_EQ(del(t, route(0x0c000000, 8)), -ESRCH);
	EXPECT_EQ(del(t, route(0x0b000000, 16)), -ESRCH);
	check_trie(t);
}

TEST_F(FibTrie, HostRoutesMakeOneNodeThatCollapses)
{
	fib_table_record *t = main_table();
	for (int k : {1, 3, 5}) {
		u32 n = 1u << k;
		for (u32 key = 0; key < n; key++)
			ASSERT_EQ(add(t, route(key, 32)), 0);
		check_trie(t);
		const fib_trie_node *top = t->trie->child[0];
		ASSERT_NE(top, nullptr);
		EXPECT_EQ(top->pos, 0);
		EXPECT_EQ(top->bits, k);
		for (u32 i = 0; i < n; i++)
			EXPECT_TRUE(top->child[i] && fib_node_is_leaf(top->child[i]) &&
				    top->child[i]->key == i);
		for (u32 key = 1; key < n; key++) {
			ASSERT_EQ(del(t, route(key, 32)), 0);
			check_trie(t);
		}
		grace_period();
		const fib_trie_node *only = t->trie->child[0];
		ASSERT_NE(only, nullptr);
		EXPECT_TRUE(fib_node_is_leaf(only));
		EXPECT_EQ(only->parent, t->trie);
		ASSERT_EQ(del(t, route(0, 32)), 0);
		EXPECT_EQ(t->trie->child[0], nullptr);
	}
}

TEST_F(FibTrie, RandomPrefixesAgainstALinearScan)
{
	fib_table_record *t = main_table();
	std::mt19937 rng(11);
	struct prefix {
		u32 key;
		int len;
	};
	std::vector<prefix> in;
	for (int i = 0; i < 1000; i++) {
		int len = 8 + int(rng() % 25);
		u32 key = rng() & (len == 32 ? ~0u : ~(~0u >> len));
		/* Clustered keys make deep, full nodes as well as sparse ones. */
		if (i % 3 == 0)
			key = (0x0a000000 | (rng() & 0xffff)) & ~(len == 32 ? 0u : ~0u >> len);
		int err = add(t, route(key, len));
		ASSERT_TRUE(err == 0 || err == -EEXIST);
		if (!err)
			in.push_back({key, len});
		if (i % 100 == 0)
			check_trie(t);
	}
	check_trie(t);
	auto linear = [&](u32 dst) {
		int best = -EAGAIN;
		for (auto &p : in) {
			u32 mask = p.len ? ~0u << (32 - p.len) : 0;
			if ((dst & mask) == p.key && p.len > best)
				best = p.len;
		}
		return best;
	};
	auto probe_all = [&] {
		for (int i = 0; i < 3000; i++) {
			u32 dst = i % 2 ? rng() : (in[rng() % in.size()].key | (rng() & 0xff));
			ASSERT_EQ(lookup(t, dst), linear(dst)) << std::hex << dst;
		}
	};
	probe_all();
	/* Half of them go: the trie halves and collapses, and still answers as the scan. */
	std::shuffle(in.begin(), in.end(), rng);
	while (in.size() > 500) {
		ASSERT_EQ(del(t, route(in.back().key, in.back().len)), 0);
		in.pop_back();
		if (in.size() % 50 == 0)
			check_trie(t);
	}
	grace_period();
	probe_all();
}

TEST_F(FibTrie, IdenticalRoutesShareTheirInformation)
{
	fib_table_record *t = main_table();
	ASSERT_EQ(add(t, route(0x0a000000, 8, RTN_UNICAST, 5)), 0);
	ASSERT_EQ(add(t, route(0x0b000000, 8, RTN_UNICAST, 5)), 0);
	ASSERT_EQ(add(t, route(0x0c000000, 8, RTN_UNICAST, 6)), 0);
	fib_lookup_result a, b, c;
	ASSERT_EQ(lookup(t, 0x0a000001, &a), 8);
	ASSERT_EQ(lookup(t, 0x0b000001, &b), 8);
	ASSERT_EQ(lookup(t, 0x0c000001, &c), 8);
	EXPECT_EQ(a.info, b.info);
	EXPECT_NE(a.info, c.info);
	EXPECT_EQ(a.info->tree_refs, 2);
	ASSERT_EQ(del(t, route(0x0a000000, 8, RTN_UNICAST, 5)), 0);
	grace_period();
	ASSERT_EQ(lookup(t, 0x0b000001, &b), 8);
	EXPECT_EQ(b.info->tree_refs, 1);
	EXPECT_FALSE(b.info->released);
}

TEST_F(FibTrie, MetricsThatAreRefused)
{
	struct {
		u16 type;
		u16 len; /* payload bytes */
		u32 value;
		int want;
		const char *msg;
	} cases[] = {
	    {2, 4, 70000, 0, nullptr},
	    {18, 4, 1, -EINVAL, "Invalid metric type"},
	    {2, 2, 1, -EINVAL, "Invalid attribute in metrics"},
	    {12, 4, 0x20, -EINVAL, "Unknown flag set in feature mask in metrics attribute"},
	    {1, 4, 0x80, -EINVAL, "Locked cwnd metric must be non zero"},
	};
	for (auto &c : cases) {
		alignas(4) u8 attr[8] = {};
		u16 alen = u16(4 + c.len);
		memcpy(attr, &alen, 2);
		memcpy(attr + 2, &c.type, 2);
		memcpy(attr + 4, &c.value, c.len);
		u32 metrics[RTAX_MAX];
		netlink_extack_record ack = {};
		EXPECT_EQ(fib_metrics_parse(attr, int(netlink_align(alen)), metrics, &ack), c.want)
		    << c.type;
		if (c.msg)
			EXPECT_STREQ(ack.msg, c.msg);
		else
			EXPECT_EQ(metrics[RTAX_MTU], 65520u);
	}
	/* A route whose metrics are refused is not added. */
	alignas(4) u8 bad[8] = {6, 0, 18, 0, 1, 0, 0, 0};
	fib_route_config c = route(0x0a000000, 8);
	c.metrics = bad;
	c.metrics_len = 8;
	EXPECT_EQ(add(main_table(), c), -EINVAL);
	EXPECT_EQ(lookup(main_table(), 0x0a000001), -EAGAIN);
}

} // namespace
