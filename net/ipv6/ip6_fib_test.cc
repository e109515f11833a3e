/*
 * IPv6 routing over fake devices with IPv6 state: the tree's node shapes
 * (no intermediate for nested prefixes, an intermediate at the first
 * differing bit, pruning on delete), serial wrap, a suspended walk that
 * resumes after a deletion, the route lists (duplicates refresh an
 * expiring route yet fail, siblings, replace of a multipath route),
 * weight bounds, selection and round robin, configuration checks, path
 * MTU exceptions and their expiry, cookies, and device events; the
 * exceptions' bound per bucket, forgetting a router, the plain and
 * redirect lookups, reject handlers, entries outside the tree, the
 * route file read whole, in pieces and across a change, link failure,
 * throw and replaced routes, and collection; routes over nexthop objects
 * (selection, hash choice, entries, exceptions on the object's legs, the
 * users list).
 */
#include "../ipv4/inet_test_fixture.h"
#include "../ipv4/devinet_internal.h"
#include "ip6_fib_internal.h"
#include "ipv6_internal.h"

#include <norva/err.h>
#include <norva/fib.h>
#include <norva/inetdevice.h>
#include <norva/ip.h>
#include <norva/ip6_fib.h>
#include <norva/ip6_route.h>
#include <norva/jiffies.h>
#include <norva/loopback.h>
#include <norva/netlink.h>
#include <norva/seq_file.h>
#include <norva/slab.h>

#include <asm/host_rcu.h>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

void grace_period()
{
	u32 held = init_task.thread_info.preempt_count;
	init_task.thread_info.preempt_count = 0;
	host_rcu_quiescent();
	init_task.thread_info.preempt_count = held;
}

/* Colon-hex text with at most one "::". */
in6_addr addr(const char *text)
{
	std::string t = text;
	std::vector<u16> head, tail;
	size_t gap = t.find("::");
	auto groups = [](const std::string &part, std::vector<u16> &out) {
		size_t i = 0;
		while (i < part.size()) {
			size_t j = part.find(':', i);
			if (j == std::string::npos)
				j = part.size();
			out.push_back(u16(strtoul(part.substr(i, j - i).c_str(), nullptr, 16)));
			i = j + 1;
		}
	};
	if (gap == std::string::npos) {
		groups(t, head);
	} else {
		groups(t.substr(0, gap), head);
		groups(t.substr(gap + 2), tail);
	}
	EXPECT_LE(head.size() + tail.size(), 8u) << text;
	std::vector<u16> all = head;
	all.resize(8 - tail.size(), 0);
	all.insert(all.end(), tail.begin(), tail.end());
	in6_addr a{};
	for (int i = 0; i < 8; i++) {
		a.s6_addr[2 * i] = u8(all[i] >> 8);
		a.s6_addr[2 * i + 1] = u8(all[i]);
	}
	return a;
}

std::string text_of(const in6_addr &a)
{
	char out[48];
	snprintf(out, sizeof(out), "%x:%x:%x:%x:%x:%x:%x:%x", a.s6_addr[0] << 8 | a.s6_addr[1],
		 a.s6_addr[2] << 8 | a.s6_addr[3], a.s6_addr[4] << 8 | a.s6_addr[5],
		 a.s6_addr[6] << 8 | a.s6_addr[7], a.s6_addr[8] << 8 | a.s6_addr[9],
		 a.s6_addr[10] << 8 | a.s6_addr[11], a.s6_addr[12] << 8 | a.s6_addr[13],
		 a.s6_addr[14] << 8 | a.s6_addr[15]);
	return out;
}

int delete_all(fib6_route_info *, void *)
{
	return -1;
}

struct Routes6 : InetWorld {
	net_device *a = nullptr, *b = nullptr;
	ipv6_dev_state sa{}, sb{}, slo{};
	net_namespace *net = &init_net;

	static void SetUpTestSuite()
	{
		InetWorld::SetUpTestSuite();
		static bool started;
		if (started)
			return;
		started = true;
		/* The network start-up brings the IPv6 counters the reject handlers keep. */
		ASSERT_EQ(ipv6_net_state_start(), 0);
		ASSERT_EQ(rt6_start(), 0);
		if (!blackhole_device)
			ASSERT_EQ(blackhole_device_init(), 0);
	}
	void SetUp() override
	{
		InetWorld::SetUp();
		a = fake_device("six0", 1, 100);
		b = fake_device("six1", 1, 100);
		for (auto [dev, st] : {std::pair{a, &sa}, std::pair{b, &sb}}) {
			*st = {};
			st->dev = dev;
			refcount_set(&st->refcnt, 1);
			st->config.mtu = 1500;
			dev->ip6_state = st;
			up(dev);
		}
		slo = {};
		slo.dev = init_net.loopback_dev;
		refcount_set(&slo.refcnt, 1);
		slo.config.mtu = 65536;
		init_net.loopback_dev->ip6_state = &slo;
		if (!(init_net.loopback_dev->flags & IFF_UP))
			up(init_net.loopback_dev);
	}
	void TearDown() override
	{
		fib6_clean_walk_all(net, delete_all, nullptr);
		grace_period();
		grace_period();
		init_net.loopback_dev->ip6_state = nullptr;
		EXPECT_EQ(refcount_read(&slo.refcnt), 1u);
		a->ip6_state = nullptr;
		b->ip6_state = nullptr;
		gone(a);
		gone(b);
		grace_period();
		EXPECT_EQ(refcount_read(&sa.refcnt), 1u);
		NetWorld::TearDown();
	}

	fib6_config config(const char *dst, int plen, net_device *dev, const char *gw = nullptr,
			   u32 metric = 1024)
	{
		fib6_config c{};
		c.table = 254;
		c.dst = addr(dst);
		c.dst_len = plen;
		c.oif = dev ? dev->ifindex : 0;
		c.metric = metric;
		c.flags = RTF_UP;
		if (gw) {
			c.gateway = addr(gw);
			c.flags |= RTF_GATEWAY;
		}
		c.info.net = net;
		return c;
	}
	int add(const char *dst, int plen, net_device *dev, const char *gw = nullptr,
		u32 metric = 1024)
	{
		fib6_config c = config(dst, plen, dev, gw, metric);
		return rt6_route_add(&c, GFP_KERNEL, nullptr);
	}
	int del(const char *dst, int plen, net_device *dev = nullptr, const char *gw = nullptr)
	{
		fib6_config c = config(dst, plen, dev, gw, 0);
		return rt6_route_del(&c, nullptr);
	}
	int insert(fib6_route_info *r)
	{
		rt6_request_info info{nullptr, net, 0, 0, 0, 0};
		fib6_table *t = rt6_net(net)->main_table;
		spin_lock_bh(&t->lock);
		int err = fib6_tree_insert(&t->root, r, &info, nullptr);
		spin_unlock_bh(&t->lock);
		return err;
	}
	int walk(fib6_walker *w, bool start)
	{
		fib6_table *t = rt6_net(net)->main_table;
		spin_lock_bh(&t->lock);
		int res = start ? fib6_walk_start(net, w) : fib6_walk_step(w);
		spin_unlock_bh(&t->lock);
		return res;
	}
	fib6_table *table() { return rt6_net(net)->main_table; }
	fib6_node *exact(const char *dst, int plen)
	{
		in6_addr p = addr(dst);
		return fib6_tree_find_exact(&table()->root, &p, plen, true);
	}
	fib6_route_info *route(const char *dst, int plen)
	{
		fib6_node *fn = exact(dst, plen);
		return fn ? fn->leaf : nullptr;
	}
	fib6_result select(const char *dst, int oif = 0, u32 strict = 0)
	{
		ipv6_flow_key fl{};
		fl.daddr = addr(dst);
		fl.oif = oif;
		fib6_result res{};
		EXPECT_EQ(fib6_result_lookup(net, oif, &fl, &res, strict), 0);
		return res;
	}
	ipv6_route *output(const char *dst)
	{
		ipv6_flow_key fl{};
		fl.daddr = addr(dst);
		return ip6_route_output(net, nullptr, &fl);
	}
};

TEST_F(Routes6, EmptyTableGivesTheNullRoute)
{
	ipv6_route *rt = output("2001:db8::1");
	EXPECT_EQ(rt, rt6_net(net)->null_route);
	EXPECT_EQ(rt->d.error, -ENETUNREACH);
	EXPECT_EQ(select("2001:db8::1").route, rt6_net(net)->null_info);
	rt6_release(rt);
}

TEST_F(Routes6, NestedPrefixesNeedNoIntermediateNode)
{
	u32 nodes = rt6_net(net)->stats->fib_nodes;
	ASSERT_EQ(add("2001:db8::", 32, a), 0);
	ASSERT_EQ(add("2001:db8:1::", 48, a), 0);
	EXPECT_EQ(rt6_net(net)->stats->fib_nodes, nodes + 2);
	fib6_node *n32 = exact("2001:db8::", 32), *n48 = exact("2001:db8:1::", 48);
	ASSERT_TRUE(n32 && n48);
	EXPECT_EQ(n48->parent, n32);
	/* Longest match: the /48 for its own addresses, the /32 beside it, the root outside. */
	EXPECT_EQ(select("2001:db8:1::7").route, n48->leaf);
	EXPECT_EQ(select("2001:db8:2::7").route, n32->leaf);
	EXPECT_EQ(select("2001:db9::7").route, rt6_net(net)->null_info);
}

TEST_F(Routes6, SiblingPrefixesShareAnIntermediateNodeAtTheFirstDifferingBit)
{
	ASSERT_EQ(add("2001:db8::", 32, a), 0);
	ASSERT_EQ(add("2001:db9::", 32, a), 0);
	fib6_node *x = exact("2001:db8::", 32), *y = exact("2001:db9::", 32);
	ASSERT_TRUE(x && y);
	fib6_node *in = x->parent;
	ASSERT_EQ(in, y->parent);
	EXPECT_EQ(in->bit, 31);
	EXPECT_FALSE(in->flags & FN_HAS_ROUTES);
	EXPECT_TRUE(in->leaf == x->leaf || in->leaf == y->leaf); /* borrowed */
	EXPECT_EQ(in->left, x);
	EXPECT_EQ(in->right, y);
	/* An intermediate node is no answer to an exact lookup. */
	EXPECT_EQ(exact("2001:db8::", 31), nullptr);

	/* Deleting the borrowed route re-borrows from the remaining child. */
	ASSERT_EQ(del("2001:db8::", 32), 0);
	grace_period();
	EXPECT_EQ(exact("2001:db8::", 32), nullptr);
	fib6_node *left = exact("2001:db9::", 32);
	ASSERT_NE(left, nullptr);
	EXPECT_EQ(left->parent, &table()->root); /* the intermediate went with its child */
}

TEST_F(Routes6, DeletingANodeWithTwoChildrenKeepsItWithABorrowedLeaf)
{
	ASSERT_EQ(add("2001:db8::", 32, a), 0);
	ASSERT_EQ(add("2001:db8::", 48, a), 0);
	ASSERT_EQ(add("2001:db8:8000::", 48, a), 0);
	fib6_node *n32 = exact("2001:db8::", 32);
	ASSERT_NE(n32, nullptr);
	ASSERT_TRUE(n32->left && n32->right);
	ASSERT_EQ(del("2001:db8::", 32), 0);
	EXPECT_EQ(exact("2001:db8::", 32), nullptr);
	EXPECT_FALSE(n32->flags & FN_HAS_ROUTES);
	EXPECT_EQ(n32->leaf, n32->left->leaf);
	EXPECT_EQ(select("2001:db8:8000::1").route, route("2001:db8:8000::", 48));
	EXPECT_EQ(select("2001:db8:4000::1").route, rt6_net(net)->null_info);
}

TEST_F(Routes6, SerialWrapsToOne)
{
	atomic_t *s = &rt6_net(net)->serial;
	int saved = atomic_read(s);
	atomic_set(s, 0x7ffffffe);
	EXPECT_EQ(fib6_serial_next(net), 0x7fffffff);
	EXPECT_EQ(fib6_serial_next(net), 1);
	atomic_set(s, saved);
}

int count_visit(fib6_walker *w)
{
	auto *seen = static_cast<std::vector<fib6_route_info *> *>(w->args);
	seen->push_back(w->leaf);
	w->leaf = w->leaf->next;
	return w->leaf ? 0 : 1; /* suspend after each node */
}

TEST_F(Routes6, ASuspendedWalkResumesAfterItsNodeIsPruned)
{
	ASSERT_EQ(add("2001:db8::", 48, a), 0);
	ASSERT_EQ(add("2001:db8:1::", 48, a), 0);
	ASSERT_EQ(add("2001:db8:2::", 48, a), 0);
	std::vector<fib6_route_info *> seen;
	fib6_walker w{};
	INIT_LIST_HEAD(&w.link);
	w.root = &table()->root;
	w.visit = count_visit;
	w.args = &seen;
	ASSERT_GT(walk(&w, true), 0);
	ASSERT_EQ(seen.size(), 1u);
	/* Delete the route (and so the node) the walker stands on. */
	fib6_route_info *first = seen[0];
	ASSERT_EQ(del(text_of(first->dst.addr).c_str(), 48), 0);
	const char *others[] = {"2001:db8::", "2001:db8:1::", "2001:db8:2::"};
	const char *remaining = nullptr;
	for (const char *o : others)
		if (route(o, 48))
			remaining = o;
	ASSERT_NE(remaining, nullptr);
	while (walk(&w, false) > 0) {
	}
	fib6_walker_unregister(net, &w);
	grace_period();
	/* Every live route, then the root's null entry, each once. */
	ASSERT_EQ(seen.size(), 4u);
	EXPECT_EQ(seen.back(), rt6_net(net)->null_info);
	EXPECT_NE(seen[1], seen[2]);
	EXPECT_NE(seen[1], first);
	EXPECT_NE(seen[2], first);
}

TEST_F(Routes6, ReaddingAnExpiringRouteRefreshesItAndStillFails)
{
	fib6_config c = config("2001:db8::", 64, a);
	ASSERT_EQ(rt6_route_add(&c, GFP_KERNEL, nullptr), 0);
	EXPECT_EQ(rt6_route_add(&c, GFP_KERNEL, nullptr), -EEXIST); /* permanent: unchanged */
	EXPECT_FALSE(route("2001:db8::", 64)->flags & RTF_EXPIRES);

	ASSERT_EQ(del("2001:db8::", 64), 0);
	c.flags |= RTF_EXPIRES;
	c.expires = 100; /* 1 s */
	ASSERT_EQ(rt6_route_add(&c, GFP_KERNEL, nullptr), 0);
	unsigned long first = route("2001:db8::", 64)->expires;
	c.expires = 3000;
	EXPECT_EQ(rt6_route_add(&c, GFP_KERNEL, nullptr), -EEXIST);
	fib6_route_info *r = route("2001:db8::", 64);
	EXPECT_EQ(r->expires - first, 29u * HZ);
	EXPECT_EQ(r->next, nullptr); /* still one route */
	/* A default router repeated by an advertisement is the same route, found again. */
	in6_addr gw = addr("fe80::1");
	fib6_route_info *d1 = rt6_default_router_add(net, &gw, a, 0, 1024, 30);
	fib6_route_info *d2 = rt6_default_router_add(net, &gw, a, 0, 1024, 60);
	ASSERT_NE(d1, nullptr);
	EXPECT_EQ(d1, d2);
	EXPECT_EQ(d2->expires, jiffies + 60u * HZ);
	fib6_route_info_put(d1);
	fib6_route_info_put(d2);
}

TEST_F(Routes6, SiblingsCountEachOtherAndReplaceTakesTheWholeGroup)
{
	ASSERT_EQ(add("2001:db8::", 64, a, "fe80::1"), 0);
	ASSERT_EQ(add("2001:db8::", 64, b, "fe80::2"), 0);
	fib6_route_info *r1 = route("2001:db8::", 64), *r2 = r1->next;
	EXPECT_EQ(r1->sibling_count, 1u);
	EXPECT_EQ(r2->sibling_count, 1u);
	ASSERT_EQ(add("2001:db8::", 64, a, "fe80::3"), 0);
	EXPECT_EQ(r1->sibling_count, 2u);
	EXPECT_EQ(r2->sibling_count, 2u);
	/* Equal thresholds of three weights of 1; deletion rebalances the two left. */
	ASSERT_EQ(del("2001:db8::", 64, a, "fe80::3"), 0);
	EXPECT_EQ(r1->sibling_count, 1u);
	EXPECT_EQ(atomic_read(&r1->leg[0].upper_bound), 1073741823);
	EXPECT_EQ(atomic_read(&r2->leg[0].upper_bound), 2147483647);
	/* NLM_F_EXCL refuses any route of that metric. */
	netlink_msg_header h{};
	h.nlmsg_flags = NLM_F_CREATE | NLM_F_EXCL;
	fib6_config c = config("2001:db8::", 64, b, "fe80::9");
	c.info.nlh = &h;
	EXPECT_EQ(rt6_route_add(&c, GFP_KERNEL, nullptr), -EEXIST);
	/* NLM_F_REPLACE on the group leaves one route. */
	h.nlmsg_flags = NLM_F_REPLACE;
	ASSERT_EQ(rt6_route_add(&c, GFP_KERNEL, nullptr), 0);
	fib6_route_info *now = route("2001:db8::", 64);
	EXPECT_EQ(now->next, nullptr);
	EXPECT_EQ(now->sibling_count, 0u);
	EXPECT_EQ(now->leg[0].dev, b);
	/* Replace without create where nothing has the metric fails. */
	c = config("2001:db8::", 64, b, "fe80::9", 7);
	c.info.nlh = &h;
	EXPECT_EQ(rt6_route_add(&c, GFP_KERNEL, nullptr), -ENOENT);
}

TEST_F(Routes6, WeightsGiveHashBoundsAndADeadLegGetsNone)
{
	const char *gws[] = {"fe80::1", "fe80::2", "fe80::3"};
	for (const char *g : gws)
		ASSERT_EQ(add("2001:db8::", 64, g == gws[1] ? b : a, g), 0);
	fib6_route_info *r[3] = {route("2001:db8::", 64)};
	r[1] = r[0]->next;
	r[2] = r[1]->next;
	r[2]->leg[0].weight = 2;
	fib6_siblings_rebalance(r[0]);
	EXPECT_EQ(atomic_read(&r[0]->leg[0].upper_bound), 536870911);
	EXPECT_EQ(atomic_read(&r[1]->leg[0].upper_bound), 1073741823);
	EXPECT_EQ(atomic_read(&r[2]->leg[0].upper_bound), 2147483647);
	/* b down: its leg dead, the others share. */
	rt6_device_down(b, NETDEV_DOWN);
	EXPECT_TRUE(r[1]->leg[0].flags & RTNH_F_DEAD);
	EXPECT_EQ(atomic_read(&r[1]->leg[0].upper_bound), -1);
	EXPECT_EQ(atomic_read(&r[0]->leg[0].upper_bound), 715827882);
	EXPECT_EQ(atomic_read(&r[2]->leg[0].upper_bound), 2147483647);
	/* A hash above the first bound goes to the next live member. */
	fib6_result res = {r[0], &r[0]->leg[0], r[0]->flags, r[0]->type};
	ipv6_flow_key fl{};
	fl.daddr = addr("2001:db8::5");
	fl.mp_hash = 715827883;
	fib6_multipath_choose(net, &res, &fl, 0, false, nullptr, 0);
	EXPECT_EQ(res.route, r[2]);
	/* a down too: every leg is dead and the whole route goes. */
	rt6_device_down(a, NETDEV_DOWN);
	EXPECT_EQ(route("2001:db8::", 64), nullptr);
}

TEST_F(Routes6, SelectionHonoursStrictInterfacesAndRoundRobinsUnknownRouters)
{
	ASSERT_EQ(add("::", 0, a, "fe80::1"), 0);
	fib6_config c = config("::", 0, a, "fe80::2");
	c.flags |= RTF_ADDRCONF; /* not a sibling: both stay separate routers */
	ASSERT_EQ(rt6_route_add(&c, GFP_KERNEL, nullptr), 0);
	fib6_route_info *r1 = table()->root.leaf, *r2 = r1->next;
	ASSERT_NE(r2, nullptr);
	EXPECT_EQ(select("2001:db8::1", b->ifindex, LKUP_IFACE).route, rt6_net(net)->null_info);
	EXPECT_EQ(select("2001:db8::1", b->ifindex, 0).route, r1);
	/* Neighbours unknown: the first is chosen and the next lookup starts at the second. */
	EXPECT_EQ(select("2001:db8::1", 0, LKUP_REACHABLE).route, r1);
	EXPECT_EQ(table()->root.rr_ptr, r2);
	EXPECT_EQ(select("2001:db8::1", 0, LKUP_REACHABLE).route, r2);
}

TEST_F(Routes6, ConfigurationChecks)
{
	/* A local address's host route makes it unusable as a gateway. */
	in6_addr local = addr("2001:db8::10");
	fib6_route_info *lr =
	    rt6_address_route_create(net, &sa, &local, false, GFP_KERNEL, nullptr);
	ASSERT_FALSE(is_error_or_null(lr));
	ASSERT_EQ(insert(lr), 0);
	fib6_route_info_put(lr);
	EXPECT_EQ(lr->type, RTN_LOCAL);
	EXPECT_TRUE(lr->no_count);
	ASSERT_EQ(add("2001:db8::", 64, a), 0);
	netlink_extack_record ack{};
	fib6_config c = config("2001:db8:5::", 64, a, "2001:db8::10");
	EXPECT_EQ(rt6_route_add(&c, GFP_KERNEL, &ack), -EINVAL);
	EXPECT_STREQ(ack.msg, "Gateway can not be a local address");
	/* A gateway reachable only through another gateway. */
	ASSERT_EQ(add("2001:db8:9::", 64, a, "fe80::1"), 0);
	c = config("2001:db8:6::", 64, nullptr, "2001:db8:9::1");
	EXPECT_EQ(rt6_route_add(&c, GFP_KERNEL, nullptr), -EHOSTUNREACH);
	/* An on-link gateway finds its device. */
	c = config("2001:db8:7::", 64, nullptr, "2001:db8::1");
	EXPECT_EQ(rt6_route_add(&c, GFP_KERNEL, nullptr), 0);
	EXPECT_EQ(route("2001:db8:7::", 64)->leg[0].dev, a);
	/* Through loopback, a route is a reject route. */
	ASSERT_EQ(add("2001:db8:8::", 64, init_net.loopback_dev), 0);
	EXPECT_EQ(route("2001:db8:8::", 64)->flags, RTF_REJECT | RTF_NONEXTHOP);
	/* Validation and the ioctl. */
	struct {
		u32 flags;
		int plen, src_len;
		u16 type;
		const char *msg;
	} bad[] = {
	    {RTF_PCPU, 64, 0, 0, "Userspace can not set RTF_PCPU"},
	    {RTF_CACHE, 64, 0, 0, "Userspace can not set RTF_CACHE"},
	    {0, 129, 0, 0, "Invalid prefix length"},
	    {0, 64, 0, 12, "Invalid route type"},
	    {0, 64, 64, 0, "Specifying source address requires IPV6_SUBTREES to be enabled"}};
	for (auto &t : bad) {
		c = config("2001:db8:a::", t.plen, a);
		c.flags |= t.flags;
		c.src_len = t.src_len;
		c.type = t.type;
		EXPECT_EQ(rt6_route_add(&c, GFP_KERNEL, &ack), -EINVAL);
		EXPECT_STREQ(ack.msg, t.msg);
	}
	ipv6_route_ioctl_request req{};
	req.dst = addr("2001:db8:b::");
	req.dst_len = 64;
	req.ifindex = a->ifindex;
	EXPECT_EQ(rt6_ioctl(net, SIOCADDRT, &req), 0);
	EXPECT_EQ(route("2001:db8:b::", 64)->metric, 1024u);
	EXPECT_EQ(rt6_ioctl(net, 0x8910, &req), -EINVAL);
	EXPECT_EQ(rt6_ioctl(net, SIOCDELRT, &req), 0);
	EXPECT_EQ(rt6_ioctl(net, SIOCDELRT, &req), -ESRCH);
}

TEST_F(Routes6, MultipathRequestsAddAndDeleteAsAGroup)
{
	auto leg = [](std::vector<u8> &out, int ifindex, const char *gw) {
		u8 e[28] = {};
		u16 len = 28, alen = 20, type = RTA_GATEWAY;
		__builtin_memcpy(e, &len, 2);
		__builtin_memcpy(e + 4, &ifindex, 4);
		__builtin_memcpy(e + 8, &alen, 2);
		__builtin_memcpy(e + 10, &type, 2);
		in6_addr g = addr(gw);
		__builtin_memcpy(e + 12, &g, 16);
		out.insert(out.end(), e, e + 28);
	};
	std::vector<u8> dup;
	leg(dup, a->ifindex, "fe80::1");
	leg(dup, a->ifindex, "fe80::1");
	fib6_config c = config("2001:db8::", 64, nullptr);
	c.multipath = dup.data();
	c.multipath_len = int(dup.size());
	EXPECT_EQ(rt6_multipath_add(&c, nullptr), -EEXIST);
	EXPECT_EQ(route("2001:db8::", 64), nullptr);
	std::vector<u8> two;
	leg(two, a->ifindex, "fe80::1");
	leg(two, b->ifindex, "fe80::2");
	c.multipath = two.data();
	c.multipath_len = int(two.size());
	ASSERT_EQ(rt6_multipath_add(&c, nullptr), 0);
	ASSERT_NE(route("2001:db8::", 64), nullptr);
	EXPECT_EQ(route("2001:db8::", 64)->sibling_count, 1u);
	/* Deleting by legs takes the listed one only. */
	std::vector<u8> one;
	leg(one, b->ifindex, "fe80::2");
	fib6_config d = config("2001:db8::", 64, nullptr, nullptr, 0);
	d.multipath = one.data();
	d.multipath_len = int(one.size());
	EXPECT_EQ(rt6_multipath_del(&d, nullptr), 0);
	ASSERT_NE(route("2001:db8::", 64), nullptr);
	EXPECT_EQ(route("2001:db8::", 64)->sibling_count, 0u);
	EXPECT_EQ(route("2001:db8::", 64)->leg[0].dev, a);
	EXPECT_EQ(rt6_multipath_del(&d, nullptr), -ESRCH);
	ASSERT_EQ(rt6_multipath_add(&c, nullptr), -EEXIST); /* the a leg is there already */
	EXPECT_EQ(del("2001:db8::", 64), 0);
	ASSERT_EQ(rt6_multipath_add(&c, nullptr), 0);
	EXPECT_EQ(del("2001:db8::", 64), 0); /* by prefix: every sibling */
	EXPECT_EQ(route("2001:db8::", 64), nullptr);
}

TEST_F(Routes6, PathMtuExceptionsAndCookies)
{
	ASSERT_EQ(add("2001:db8::", 64, a), 0);
	ipv6_route *rt = output("2001:db8::5");
	ASSERT_EQ(rt->d.error, 0);
	EXPECT_TRUE(rt->flags & RTF_PCPU);
	EXPECT_EQ(dst_mtu(&rt->d), 1500u);
	u32 cookie = rt6_cookie(rt);
	EXPECT_EQ(rt6_dst_check(&rt->d, cookie), &rt->d);
	in6_addr d = addr("2001:db8::5"), s = addr("2001:db8::1");
	rt6_update_pmtu(rt, &d, &s, 1279); /* below the minimum: nothing */
	ipv6_route *again = output("2001:db8::5");
	EXPECT_EQ(again, rt);
	rt6_release(again);
	rt6_update_pmtu(rt, &d, &s, 1280);
	ipv6_route *ex = output("2001:db8::5");
	EXPECT_TRUE(ex->flags & RTF_CACHE);
	EXPECT_EQ(dst_mtu(&ex->d), 1280u);
	EXPECT_EQ(ex->d.expires, jiffies + 600u * HZ);
	ipv6_route *other = output("2001:db8::6"); /* one destination only */
	EXPECT_EQ(dst_mtu(&other->d), 1500u);
	rt6_release(other);
	rt6_release(ex);
	/* The exception bumped the node: old cookies fail, so sockets look again. */
	EXPECT_EQ(rt6_dst_check(&rt->d, cookie), nullptr);
	EXPECT_EQ(rt6_dst_check(&rt->d, rt6_cookie(rt)), &rt->d);
	/* After 600 s a collection removes it. */
	jiffies = jiffies + 601 * HZ;
	fib6_gc_run(0, net, true);
	grace_period();
	ipv6_route *after = output("2001:db8::5");
	EXPECT_EQ(after, rt);
	rt6_release(after);
	/* A route change invalidates the cookie too. */
	cookie = rt6_cookie(rt);
	ASSERT_EQ(add("2001:db8::", 64, b, nullptr, 10), 0);
	EXPECT_EQ(rt6_dst_check(&rt->d, cookie), nullptr);
	/* MSS from MTU. */
	EXPECT_EQ(rt6_default_advmss(&rt->d), 1500u - 60);
	rt6_release(rt);
}

TEST_F(Routes6, MtuChangesFollowRoutesThatMatchedTheOldValue)
{
	ASSERT_EQ(add("2001:db8::", 64, a), 0);
	ASSERT_EQ(add("2001:db8:1::", 64, a), 0);
	fib6_route_info *r = route("2001:db8::", 64), *locked = route("2001:db8:1::", 64);
	fib6_set_route_metric(r, RTAX_MTU + 1, 1280);
	fib6_set_route_metric(locked, RTAX_MTU + 1, 1280);
	fib6_set_route_metric(locked, RTAX_LOCK + 1, 1u << (RTAX_MTU + 1));
	sa.config.mtu = 1280;
	rt6_device_mtu_change(a, 1500);
	EXPECT_EQ(r->metrics->metrics[RTAX_MTU], 1500u);
	EXPECT_EQ(locked->metrics->metrics[RTAX_MTU], 1280u);
	/* Exceptions follow: lowered with the device, raised back when they matched it. */
	ASSERT_EQ(add("2001:db8:2::", 64, a), 0);
	sa.config.mtu = 1500;
	ipv6_route *rt = output("2001:db8:2::5");
	in6_addr d = addr("2001:db8:2::5"), s = addr("2001:db8:2::1");
	rt6_update_pmtu(rt, &d, &s, 1400);
	rt6_release(rt);
	rt6_device_mtu_change(a, 1300); /* the device state still holds the old value */
	sa.config.mtu = 1300;
	ipv6_route *ex = output("2001:db8:2::5");
	ASSERT_TRUE(ex->flags & RTF_CACHE);
	EXPECT_EQ(dst_mtu(&ex->d), 1300u);
	rt6_device_mtu_change(a, 1500);
	sa.config.mtu = 1500;
	EXPECT_EQ(dst_mtu(&ex->d), 1500u);
	rt6_release(ex);
	/* A carrier change leaves local routes without the link-down flag. */
	in6_addr local = addr("2001:db8::10");
	fib6_route_info *lr =
	    rt6_address_route_create(net, &sa, &local, false, GFP_KERNEL, nullptr);
	ASSERT_EQ(insert(lr), 0);
	rt6_device_down(a, NETDEV_CHANGE);
	EXPECT_FALSE(lr->leg[0].flags & RTNH_F_LINKDOWN);
	EXPECT_TRUE(r->leg[0].flags & RTNH_F_LINKDOWN);
	fib6_route_info_put(lr);
}

struct fib_events {
	notifier_entry nb;
	std::vector<std::pair<fib6_event, fib6_route_info *>> seen;
};

int note_event(notifier_entry *nb, unsigned long event, void *arg)
{
	auto *f = record_of(nb, fib_events, nb);
	auto *info = static_cast<fib6_notifier_info *>(arg);
	EXPECT_EQ(info->family, 10);
	f->seen.push_back({fib6_event(event), info->route});
	return NOTIFIER_OK;
}

TEST_F(Routes6, FibNotifierUsersHearTheTableThenItsChanges)
{
	ASSERT_EQ(add("2001:db8::", 64, a), 0);
	fib_events f{{note_event, nullptr, 0}, {}};
	ASSERT_EQ(fib6_notifier_register(net, &f.nb), 0);
	ASSERT_EQ(f.seen.size(), 1u); /* the dump: the route, not the null entry */
	EXPECT_EQ(f.seen[0].second, route("2001:db8::", 64));
	u32 seq = table()->change_seq;
	ASSERT_EQ(add("2001:db8:1::", 64, a), 0);
	ASSERT_EQ(f.seen.size(), 2u);
	EXPECT_EQ(f.seen[1].first, fib6_event::entry_replace);
	EXPECT_EQ(table()->change_seq, seq + 1);
	/* A route behind the node's first one is no news; its deletion neither. */
	ASSERT_EQ(add("2001:db8:1::", 64, b, nullptr, 2000), 0);
	EXPECT_EQ(f.seen.size(), 2u);
	ASSERT_EQ(del("2001:db8:1::", 64, b), 0);
	EXPECT_EQ(f.seen.size(), 2u);
	ASSERT_EQ(del("2001:db8:1::", 64), 0);
	ASSERT_EQ(f.seen.size(), 3u);
	EXPECT_EQ(f.seen[2].first, fib6_event::entry_delete);
	fib6_notifier_unregister(net, &f.nb);
}

TEST_F(Routes6, PacketTooBigReportsTeachTheQuotedFlow)
{
	ASSERT_EQ(add("2001:db8::", 64, a), 0);
	skbuff *skb = __alloc_skb(128, GFP_KERNEL);
	auto *h = static_cast<ipv6_header *>(skb_put(skb, sizeof(ipv6_header)));
	*h = {};
	h->vtc_flow = cpu_to_be32(0x60000000);
	h->saddr = addr("2001:db8::1");
	h->daddr = addr("2001:db8::77");
	ipv6_pmtu_update(skb, net, cpu_to_be32(1400), 0, 0, 0);
	ipv6_route *rt = output("2001:db8::77");
	EXPECT_TRUE(rt->flags & RTF_CACHE);
	EXPECT_EQ(dst_mtu(&rt->d), 1400u);
	rt6_release(rt);
	/* Not below the route's MTU: nothing new. */
	h->daddr = addr("2001:db8::78");
	ipv6_pmtu_update(skb, net, cpu_to_be32(1500), 0, 0, 0);
	rt = output("2001:db8::78");
	EXPECT_FALSE(rt->flags & RTF_CACHE);
	rt6_release(rt);
	skb_free_now(skb);
}

TEST_F(Routes6, ExceptionsArePerDestinationBoundedAndGoWithTheirRoute)
{
	ASSERT_EQ(add("2001:db8::", 64, a), 0);
	fib6_stats *st = rt6_net(net)->stats;
	u32 before = st->fib_rt_cache;
	ipv6_route *rt = output("2001:db8::5");
	in6_addr d = addr("2001:db8::5"), s = addr("2001:db8::1");
	rt6_update_pmtu(rt, &d, &s, 1400);
	rt6_update_pmtu(rt, &d, &s, 1300); /* the newer report replaces the older */
	EXPECT_EQ(st->fib_rt_cache, before + 1);
	ipv6_route *ex = output("2001:db8::5");
	ASSERT_TRUE(ex->flags & RTF_CACHE);
	EXPECT_EQ(dst_mtu(&ex->d), 1300u);
	u32 cookie = rt6_cookie(ex);
	EXPECT_EQ(rt6_dst_check(&ex->d, cookie), &ex->d);

	/* Ten destinations of one bucket: the chain keeps at most 9, the oldest go first. */
	u32 h = rt6_excp_hash(&d);
	std::vector<in6_addr> same;
	for (u32 n = 0x100; same.size() < 10 && n < 0x100000; n++) {
		in6_addr c = d;
		c.s6_addr[12] = u8(n >> 24);
		c.s6_addr[13] = u8(n >> 16);
		c.s6_addr[14] = u8(n >> 8);
		c.s6_addr[15] = u8(n);
		if (rt6_excp_hash(&c) == h)
			same.push_back(c);
	}
	ASSERT_EQ(same.size(), 10u);
	fib6_route_info *r = route("2001:db8::", 64);
	for (const in6_addr &c : same) {
		jiffies = jiffies + HZ;
		rt6_update_pmtu(rt, &c, &s, 1400);
	}
	fib6_exception_bucket *b = &r->leg[0].exceptions->buckets[h];
	EXPECT_GE(b->depth, 5u);
	EXPECT_LE(b->depth, 9u);
	fib6_result res = {r, &r->leg[0], r->flags, r->type};
	EXPECT_EQ(rt6_excp_lookup(&res, &d, nullptr), nullptr); /* the oldest */
	EXPECT_NE(rt6_excp_lookup(&res, &same.back(), nullptr), nullptr);
	grace_period();

	/* Deleting the route takes its exceptions; a socket holding one finds it invalid. */
	ASSERT_EQ(del("2001:db8::", 64), 0);
	EXPECT_EQ(st->fib_rt_cache, before);
	EXPECT_EQ(rt6_dst_check(&ex->d, cookie), nullptr);
	rt6_release(ex);
	rt6_release(rt);
}

TEST_F(Routes6, ForgettingARouterTakesItsDefaultRouteAndItsRedirects)
{
	in6_addr gw = addr("fe80::1"), gw2 = addr("fe80::2");
	fib6_route_info *dr = rt6_default_router_add(net, &gw, a, 0, 1024, 1800);
	ASSERT_NE(dr, nullptr);
	EXPECT_EQ(dr->flags & (RTF_ADDRCONF | RTF_DEFAULT | RTF_EXPIRES),
		  RTF_ADDRCONF | RTF_DEFAULT | RTF_EXPIRES);
	EXPECT_EQ(dr->protocol, RTPROT_RA);
	fib6_route_info_put(dr);
	EXPECT_TRUE(table()->flags & TABLE_HAS_DEFAULT_ROUTER);
	ASSERT_EQ(add("2001:db8::", 64, a), 0);
	fib6_route_info *r = route("2001:db8::", 64);
	fib6_result res = {r, &r->leg[0], r->flags, r->type};
	/* A redirect of 2001:db8::7 through the router, and a path MTU for 2001:db8::8. */
	in6_addr d7 = addr("2001:db8::7"), d8 = addr("2001:db8::8"), s = addr("2001:db8::1");
	ipv6_route *redir = rt6_make_host_clone(net, &res, &d7, nullptr);
	ASSERT_NE(redir, nullptr);
	redir->flags |= RTF_GATEWAY | RTF_DYNAMIC;
	redir->gateway = gw;
	ASSERT_EQ(rt6_excp_insert(redir, &res), 0);
	ipv6_route *rt = output("2001:db8::8");
	rt6_update_pmtu(rt, &d8, &s, 1400);
	rt6_release(rt);
	EXPECT_EQ(rt6_excp_lookup(&res, &d7, nullptr), redir);

	rt6_gateway_forget(net, &gw);
	grace_period();
	EXPECT_EQ(rt6_default_router_find(net, &gw, a), nullptr);
	EXPECT_EQ(rt6_excp_lookup(&res, &d7, nullptr), nullptr);
	EXPECT_NE(rt6_excp_lookup(&res, &d8, nullptr), nullptr);

	/* A purge deletes learned default routes unless the device takes them while forwarding. */
	dr = rt6_default_router_add(net, &gw2, a, 0, 1024, 1800);
	ASSERT_NE(dr, nullptr);
	fib6_route_info_put(dr);
	rt6_default_routers_purge(net);
	EXPECT_EQ(rt6_default_router_find(net, &gw2, a), nullptr);
	EXPECT_FALSE(table()->flags & TABLE_HAS_DEFAULT_ROUTER);
	EXPECT_EQ(route("2001:db8::", 64), r); /* configured routes stay */
	sa.config.accept_ra = 2;
	dr = rt6_default_router_add(net, &gw2, a, 0, 1024, 1800);
	ASSERT_NE(dr, nullptr);
	fib6_route_info_put(dr);
	rt6_default_routers_purge(net);
	dr = rt6_default_router_find(net, &gw2, a);
	EXPECT_NE(dr, nullptr);
	if (dr)
		fib6_route_info_put(dr);
	sa.config.accept_ra = 0;
}

TEST_F(Routes6, PlainAndRedirectLookups)
{
	ASSERT_EQ(add("2001:db8::", 64, a), 0);
	in6_addr d = addr("2001:db8::5");
	/* Strict to an interface that no leg uses: nothing. */
	EXPECT_EQ(rt6_find_by_addr(net, &d, nullptr, b->ifindex, nullptr, true), nullptr);
	ipv6_route *p = rt6_find_by_addr(net, &d, nullptr, b->ifindex, nullptr, false);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(p->d.dev, a);
	EXPECT_EQ(p->flags & (RTF_PCPU | RTF_CACHE), 0u); /* a plain copy, the caller's own */
	rt6_release(p);
	in6_addr none = addr("2001:db9::5");
	EXPECT_EQ(rt6_find_by_addr(net, &none, nullptr, 0, nullptr, false), nullptr);
	/* With a source and no interface: the route out of the device that owns the source. */
	ASSERT_EQ(add("2001:db8::", 64, b, nullptr, 2048), 0);
	in6_addr mine = addr("2001:db8:1::10");
	fib6_route_info *lr = rt6_address_route_create(net, &sb, &mine, false, GFP_KERNEL, nullptr);
	ASSERT_FALSE(is_error_or_null(lr));
	ASSERT_EQ(insert(lr), 0);
	fib6_route_info_put(lr);
	p = rt6_find_by_addr(net, &d, &mine, 0, nullptr, false);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(p->d.dev, b);
	rt6_release(p);
	p = rt6_find_by_addr(net, &d, nullptr, 0, nullptr, false);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(p->d.dev, a); /* without one, the first route */
	rt6_release(p);

	/* A redirect is taken only from the current next hop. */
	ASSERT_EQ(add("::", 0, a, "fe80::1"), 0);
	ipv6_flow_key fl{};
	fl.daddr = addr("2001:db9::5");
	fl.oif = a->ifindex;
	in6_addr router = addr("fe80::1"), other = addr("fe80::9");
	ipv6_route *e = rt6_redirect_lookup(net, &fl, nullptr, &other);
	EXPECT_NE(e->d.error, 0);
	EXPECT_NE(e->from, table()->root.leaf);
	rt6_release(e);
	e = rt6_redirect_lookup(net, &fl, nullptr, &router);
	EXPECT_EQ(e->d.error, 0);
	EXPECT_EQ(e->from, table()->root.leaf);
	EXPECT_TRUE(ipv6_addr_equal(&e->gateway, &router));
	rt6_release(e);
	fl.oif = b->ifindex; /* from the router, but on another link */
	e = rt6_redirect_lookup(net, &fl, nullptr, &router);
	EXPECT_NE(e->from, table()->root.leaf);
	rt6_release(e);
	/* A redirect exception through that router answers for its destination. */
	fl.oif = a->ifindex;
	fib6_route_info *dr = table()->root.leaf;
	fib6_result res = {dr, &dr->leg[0], dr->flags, dr->type};
	ipv6_route *redir = rt6_make_host_clone(net, &res, &fl.daddr, nullptr);
	ASSERT_NE(redir, nullptr);
	redir->flags |= RTF_GATEWAY | RTF_DYNAMIC;
	redir->gateway = other;
	ASSERT_EQ(rt6_excp_insert(redir, &res), 0);
	e = rt6_redirect_lookup(net, &fl, nullptr, &other);
	EXPECT_EQ(e, redir);
	rt6_release(e);
}

skbuff *packet_to(const char *daddr, net_device *dev)
{
	skbuff *skb = __alloc_skb(128, GFP_KERNEL);
	skb_reserve(skb, 32);
	skb_reset_network_header(skb);
	auto *h = static_cast<ipv6_header *>(skb_put(skb, sizeof(ipv6_header)));
	*h = {};
	h->vtc_flow = cpu_to_be32(0x60000000);
	h->nexthdr = 59; /* no next header */
	h->hop_limit = 64;
	h->saddr = addr("2001:db8:1::1");
	h->daddr = addr(daddr);
	skb->dev = dev;
	skb->protocol = cpu_to_be16(0x86dd);
	return skb;
}

TEST_F(Routes6, RejectRoutesAnswerAndCount)
{
	fib6_config c = config("2001:db8:bad::", 48, a);
	c.flags |= RTF_REJECT;
	c.type = RTN_PROHIBIT;
	ASSERT_EQ(rt6_route_add(&c, GFP_KERNEL, nullptr), 0);
	EXPECT_EQ(route("2001:db8:bad::", 48)->leg[0].dev, init_net.loopback_dev);
	struct {
		const char *daddr;
		bool answered;
		u8 code;
		ipv6_counter counter;
	} cases[] = {
	    {"2001:db8:bad::1", true, 1, IP6STAT_INNOROUTES}, /* administratively prohibited */
	    {"2001:db9::1", true, 0, IP6STAT_INNOROUTES},     /* no route */
	    {"::", false, 0, IP6STAT_INADDRERRORS},           /* dropped without a word */
	};
	for (auto &t : cases) {
		/* Reject routes and the null route are on loopback: its state counts. */
		u64 before = ipv6_net(net)->mib[t.counter], on_lo = slo.stats[t.counter];
		u32 noted = icmp6_errors_noted.count;
		skbuff *skb = packet_to(t.daddr, a);
		ip6_route_input(skb);
		ASSERT_NE(skb_dst(skb), nullptr) << t.daddr;
		EXPECT_NE(skb_dst(skb)->error, 0) << t.daddr;
		EXPECT_EQ(skb_dst(skb)->input(skb), 0) << t.daddr;
		EXPECT_EQ(ipv6_net(net)->mib[t.counter], before + 1) << t.daddr;
		EXPECT_EQ(slo.stats[t.counter], on_lo + 1) << t.daddr;
		EXPECT_EQ(icmp6_errors_noted.count, noted + (t.answered ? 1 : 0)) << t.daddr;
		if (t.answered) {
			EXPECT_EQ(icmp6_errors_noted.type, ICMPV6_DEST_UNREACH);
			EXPECT_EQ(icmp6_errors_noted.code, t.code) << t.daddr;
		}
	}
	/* Sending along the prohibit route: counted as no route out, answered with code 1. */
	ipv6_route *rt = output("2001:db8:bad::1");
	EXPECT_EQ(rt->d.error, -EACCES);
	u64 out_before = ipv6_net(net)->mib[IP6STAT_OUTNOROUTES];
	skbuff *skb = packet_to("2001:db8:bad::1", a);
	EXPECT_EQ(rt->d.output(net, nullptr, skb), 0);
	EXPECT_EQ(ipv6_net(net)->mib[IP6STAT_OUTNOROUTES], out_before + 1);
	EXPECT_EQ(icmp6_errors_noted.code, 1);
	rt6_release(rt);
}

TEST_F(Routes6, EntriesOutsideTheTreeLeaveAGoingDevice)
{
	ASSERT_EQ(add("2001:db8::", 64, a), 0);
	ipv6_flow_key fl{};
	fl.daddr = addr("2001:db8::5");
	ipv6_route *icmp = rt6_icmp_route(a, &fl);
	ASSERT_FALSE(is_error_or_null(icmp));
	EXPECT_EQ(icmp->idev, &sa);
	EXPECT_EQ(icmp->dst_key.plen, 128u);
	/* A flow that demands a known next hop gets a host clone of its own. */
	fl.flags = FLOW6_KNOWN_NEXTHOP;
	ipv6_route *clone = ip6_route_output(net, nullptr, &fl);
	EXPECT_TRUE(clone->flags & RTF_CACHE);
	EXPECT_NE(clone->d.rt_uncached_list, nullptr);
	rt6_uncached_flush_dev(a);
	for (ipv6_route *e : {icmp, clone}) {
		EXPECT_EQ(e->d.dev, blackhole_device);
		EXPECT_NE(e->idev, &sa);
		EXPECT_EQ(e->from, nullptr);
		EXPECT_EQ(rt6_dst_check(&e->d, 0), nullptr);
	}
	rt6_release(icmp);
	rt6_release(clone);
	/* A device without IPv6 state gets none. */
	b->ip6_state = nullptr;
	EXPECT_EQ(rt6_icmp_route(b, &fl), error_ptr<ipv6_route>(-ENODEV));
	b->ip6_state = &sb;
}

/* Reads /proc/net/ipv6_route through its iterator, per_read lines a read (0: all at once);
 * between reads, between() may change the table. */
template <typename Fn>
std::string read_routes(net_namespace *net, int per_read, Fn between)
{
	std::vector<char> buf(16384);
	std::vector<u8> state(rt6_route_seq_state_size());
	std::memcpy(state.data(), &net, sizeof(net));
	seq_file m{};
	m.buf = buf.data();
	m.size = u32(buf.size());
	m.private_data = state.data();
	loff_t pos = 0;
	std::string out;
	for (int reads = 0; reads < 100; reads++) {
		m.from = m.count = 0;
		void *v = rt6_route_seq_ops.start(&m, &pos);
		for (int lines = 0; v && (!per_read || lines < per_read); lines++) {
			EXPECT_EQ(rt6_route_seq_ops.show(&m, v), 0);
			v = rt6_route_seq_ops.next(&m, v, &pos);
		}
		rt6_route_seq_ops.stop(&m, v);
		out.append(m.buf, m.count);
		if (!v)
			return out;
		between();
	}
	ADD_FAILURE() << "the file never ended";
	return out;
}

std::string read_routes(net_namespace *net, int per_read)
{
	return read_routes(net, per_read, [] {});
}

TEST_F(Routes6, TheRouteFileListsTheWalkWholeOrInPieces)
{
	std::string empty = read_routes(net, 0);
	ASSERT_EQ(empty.size(), 150u);
	EXPECT_EQ(empty.substr(0, 36), std::string(32, '0') + " 00 ");
	EXPECT_EQ(empty.substr(104, 10), " ffffffff ");
	EXPECT_EQ(empty.substr(122, 19), " 00000000 00200200 ");
	EXPECT_EQ(empty.substr(141), "      lo\n");

	ASSERT_EQ(add("2001:db8::", 64, a, "fe80::1"), 0);
	ASSERT_EQ(add("2001:db8::", 64, b, "fe80::2"), 0);
	ASSERT_EQ(add("2001:db8::", 64, a, nullptr, 2000), 0);
	ASSERT_EQ(add("2001:db8:1::", 48, a), 0);
	ASSERT_EQ(add("2001:db9::", 32, b), 0);
	std::string all = read_routes(net, 0);
	ASSERT_EQ(all.size(), 6 * 150u);
	EXPECT_EQ(all.substr(750), empty); /* the root comes last */
	/* One node's routes in list order: the two siblings, then the higher metric. */
	const std::string node =
	    "20010db8000000000000000000000000 40 " + std::string(32, '0') + " 00 ";
	size_t at = all.find(node);
	ASSERT_NE(at, std::string::npos);
	EXPECT_EQ(all.substr(at + 36 + 36, 32), "fe800000000000000000000000000001");
	EXPECT_EQ(all.substr(at + 104, 46).substr(28), "00000003     six0\n");
	EXPECT_EQ(all.substr(at + 150 + 72, 32), "fe800000000000000000000000000002");
	EXPECT_EQ(all.substr(at + 300 + 72, 32), std::string(32, '0'));
	EXPECT_EQ(all.substr(at + 300 + 104, 10), " 000007d0 ");
	for (int per_read : {1, 2, 4})
		EXPECT_EQ(read_routes(net, per_read), all) << per_read;

	/* Routes deleted between two reads: the rest still comes, whole lines, none freed. */
	int step = 0;
	std::string changed = read_routes(net, 1, [&] {
		if (step++ == 1) {
			EXPECT_EQ(del("2001:db8:1::", 48), 0);
			EXPECT_EQ(del("2001:db8::", 64, a, nullptr), 0);
			grace_period();
		}
	});
	EXPECT_EQ(changed.size() % 150, 0u);
	EXPECT_GE(changed.size(), 3 * 150u);
	EXPECT_EQ(changed.substr(changed.size() - 150), empty);
	/* A walker inside one read follows a deletion of the node it stands on. */
	std::vector<u8> state(rt6_route_seq_state_size());
	std::memcpy(state.data(), &net, sizeof(net));
	std::vector<char> buf(4096);
	seq_file m{};
	m.buf = buf.data();
	m.size = u32(buf.size());
	m.private_data = state.data();
	loff_t pos = 0;
	void *v = rt6_route_seq_ops.start(&m, &pos);
	ASSERT_NE(v, nullptr);
	auto *first = static_cast<fib6_route_info *>(v);
	int lines = 0;
	while (v) {
		EXPECT_EQ(rt6_route_seq_ops.show(&m, v), 0);
		lines++;
		if (lines == 1) {
			fib6_config c = config("", 0, nullptr);
			c.dst = first->dst.addr;
			c.dst_len = int(first->dst.plen);
			c.metric = first->metric;
			EXPECT_EQ(rt6_route_del(&c, nullptr), 0);
		}
		v = rt6_route_seq_ops.next(&m, v, &pos);
		ASSERT_LT(lines, 10);
	}
	rt6_route_seq_ops.stop(&m, v);
	EXPECT_GE(lines, 2);
	EXPECT_EQ(std::string(m.buf + m.count - 150, 150), empty);
}

TEST_F(Routes6, LinkFailureThrowRoutesAndReplacedRoutes)
{
	/* A default router's link fails: the address is unreachable and every cached copy of
	 * the route fails its next check. */
	in6_addr gw = addr("fe80::1");
	fib6_route_info *dr = rt6_default_router_add(net, &gw, a, 0, 1024, 1800);
	ASSERT_NE(dr, nullptr);
	fib6_route_info_put(dr);
	ipv6_route *rt = output("2001:db9::1");
	ASSERT_EQ(rt->from, dr);
	u32 cookie = rt6_cookie(rt);
	EXPECT_EQ(rt6_dst_check(&rt->d, cookie), &rt->d);
	skbuff *skb = packet_to("2001:db9::1", a);
	dst_hold(&rt->d);
	skb_dst_set(skb, &rt->d);
	u32 noted = icmp6_errors_noted.count;
	rt6_link_failure(skb);
	EXPECT_EQ(icmp6_errors_noted.count, noted + 1);
	EXPECT_EQ(icmp6_errors_noted.type, ICMPV6_DEST_UNREACH);
	EXPECT_EQ(icmp6_errors_noted.code, 3);
	EXPECT_EQ(rt6_dst_check(&rt->d, cookie), nullptr);
	skb_free_now(skb);
	rt6_release(rt);

	/* A throw route gives the null route, out and in. */
	fib6_config c = config("2001:db8:7::", 48, a);
	c.flags |= RTF_REJECT;
	c.type = RTN_THROW;
	ASSERT_EQ(rt6_route_add(&c, GFP_KERNEL, nullptr), 0);
	rt = output("2001:db8:7::1");
	EXPECT_EQ(rt, rt6_net(net)->null_route);
	rt6_release(rt);
	skb = packet_to("2001:db8:7::1", a);
	ip6_route_input(skb);
	EXPECT_EQ(skb_dst(skb), &rt6_net(net)->null_route->d);
	skb_free_now(skb);

	/* A replaced route's per-CPU copy fails its check; the next lookup makes a new one. */
	ASSERT_EQ(add("2001:db8::", 64, a), 0);
	rt = output("2001:db8::1");
	cookie = rt6_cookie(rt);
	netlink_msg_header h{};
	h.nlmsg_flags = NLM_F_REPLACE;
	c = config("2001:db8::", 64, b);
	c.info.nlh = &h;
	ASSERT_EQ(rt6_route_add(&c, GFP_KERNEL, nullptr), 0);
	EXPECT_EQ(rt6_dst_check(&rt->d, cookie), nullptr);
	ipv6_route *again = output("2001:db8::1");
	EXPECT_NE(again, rt);
	EXPECT_EQ(again->d.dev, b);
	rt6_release(again);
	rt6_release(rt);
}

TEST_F(Routes6, CollectionDeletesExpiredRoutesAgesExceptionsAndStops)
{
	rt6_net_state *rs = rt6_net(net);
	fib6_config c = config("2001:db8::", 64, a);
	c.flags |= RTF_EXPIRES;
	c.expires = 500; /* 5 s */
	ASSERT_EQ(rt6_route_add(&c, GFP_KERNEL, nullptr), 0);
	EXPECT_TRUE(timer_pending(&rs->gc_timer));
	ipv6_route *rt = output("2001:db8::1"); /* in use */
	fib6_gc_run(0, net, true);
	EXPECT_NE(route("2001:db8::", 64), nullptr);
	EXPECT_TRUE(timer_pending(&rs->gc_timer)); /* more to collect */
	jiffies = jiffies + 6 * HZ;
	fib6_gc_run(0, net, true);
	EXPECT_EQ(route("2001:db8::", 64), nullptr);
	EXPECT_EQ(rt6_dst_check(&rt->d, rt6_cookie(rt)), nullptr);
	rt6_release(rt);
	EXPECT_FALSE(timer_pending(&rs->gc_timer)); /* nothing left */

	/* An exception without expiry goes once it has been idle for the timeout. */
	ASSERT_EQ(add("2001:db8::", 64, a), 0);
	fib6_route_info *r = route("2001:db8::", 64);
	fib6_result res = {r, &r->leg[0], r->flags, r->type};
	in6_addr d = addr("2001:db8::9");
	ipv6_route *clone = rt6_make_host_clone(net, &res, &d, nullptr);
	ASSERT_NE(clone, nullptr);
	ASSERT_EQ(rt6_excp_insert(clone, &res), 0);
	fib6_gc_run(10 * HZ, net, true);
	EXPECT_EQ(rt6_excp_lookup(&res, &d, nullptr), clone);
	jiffies = jiffies + 11 * HZ;
	fib6_gc_run(10 * HZ, net, true);
	EXPECT_EQ(rt6_excp_lookup(&res, &d, nullptr), nullptr);
	EXPECT_FALSE(timer_pending(&rs->gc_timer));
}

/* A single IPv6 nexthop object on dev through gateway gw, built as the object code builds it. */
nexthop *ipv6_object(net_namespace *net, u32 id, net_device *dev, const char *gw)
{
	auto *nh = static_cast<nexthop *>(kzalloc(sizeof(nexthop), GFP_KERNEL));
	INIT_LIST_HEAD(&nh->grp_entries);
	INIT_LIST_HEAD(&nh->f6_routes);
	spin_lock_init(&nh->lock);
	refcount_set(&nh->refcnt, 1);
	nh->net = net;
	nh->id = id;
	nh->family = 10;
	nh->leg6 = static_cast<fib6_nexthop_leg *>(kzalloc(sizeof(fib6_nexthop_leg), GFP_KERNEL));
	fib6_config c{};
	c.table = 254;
	c.oif = dev->ifindex;
	c.flags = RTF_GATEWAY;
	c.gateway = addr(gw);
	c.info.net = net;
	EXPECT_EQ(fib6_leg_init(net, nh->leg6, &c, GFP_KERNEL, nullptr), 0);
	dev_hold(dev);
	nh->dev = dev;
	return nh;
}

/* A hash-threshold group of the objects, weights 1 each. */
nexthop *group_of(net_namespace *net, u32 id, std::vector<nexthop *> members)
{
	auto *nh = static_cast<nexthop *>(kzalloc(sizeof(nexthop), GFP_KERNEL));
	INIT_LIST_HEAD(&nh->grp_entries);
	INIT_LIST_HEAD(&nh->f6_routes);
	spin_lock_init(&nh->lock);
	refcount_set(&nh->refcnt, 1);
	nh->net = net;
	nh->id = id;
	nh->is_group = true;
	nh->grp = static_cast<nexthop_group *>(kzalloc(
	    sizeof(nexthop_group) + sizeof(nexthop_group_entry) * members.size(), GFP_KERNEL));
	nh->grp->num = u16(members.size());
	for (size_t i = 0; i < members.size(); i++) {
		nexthop_group_entry *e = &nh->grp->entries[i];
		refcount_inc(&members[i]->refcnt);
		e->nh = members[i];
		e->weight = 1;
		e->parent = nh;
		INIT_LIST_HEAD(&e->uw_link);
		list_add_tail(&e->nh_list, &members[i]->grp_entries);
	}
	nexthop_group_set_bounds(nh->grp);
	return nh;
}

void group_release(nexthop *g)
{
	for (u16 i = 0; i < g->grp->num; i++)
		list_del_init(&g->grp->entries[i].nh_list);
	nexthop_release(g);
}

TEST_F(Routes6, RoutesOverNexthopObjectsUseTheObjectsLegs)
{
	u32 held = refcount_read(&a->refcnt);
	nexthop *x = ipv6_object(net, 1, a, "fe80::1"), *y = ipv6_object(net, 2, b, "fe80::2");
	nexthop *g = group_of(net, 3, {x, y});
	fib6_route_info *r = fib6_route_info_alloc(GFP_KERNEL, false);
	r->table = table();
	r->dst = {addr("2001:db8:7::"), 64};
	r->metric = 1024;
	r->flags = RTF_UP;
	r->protocol = 3;
	r->type = RTN_UNICAST;
	refcount_inc(&g->refcnt);
	r->nh = g;
	ASSERT_EQ(insert(r), 0);
	EXPECT_EQ(g->f6_routes.next, &r->nh_link); /* the object lists its IPv6 user */

	/* Selection takes the first usable leg, or the leg on the requested device. */
	fib6_result res = select("2001:db8:7::1");
	EXPECT_EQ(res.route, r);
	EXPECT_EQ(res.leg, x->leg6);
	res = select("2001:db8:7::1", b->ifindex, LKUP_IFACE);
	EXPECT_EQ(res.leg, y->leg6);
	/* The flow hash picks the member whose range holds it. */
	for (auto [hash, leg] : {std::pair{5u, x->leg6}, std::pair{0x7fffff00u, y->leg6}}) {
		ipv6_flow_key fl{};
		fl.daddr = addr("2001:db8:7::1");
		fl.mp_hash = hash;
		fib6_result pick = select("2001:db8:7::1");
		fib6_multipath_choose(net, &pick, &fl, 0, false, nullptr, 0);
		EXPECT_EQ(pick.leg, leg) << hash;
	}

	/* The entry goes through the picked leg and is valid while the namespace serial holds. */
	ipv6_route *rt = output("2001:db8:7::1");
	ASSERT_EQ(rt->d.error, 0);
	EXPECT_TRUE(rt->flags & RTF_PCPU);
	EXPECT_TRUE(rt->d.dev == a || rt->d.dev == b);
	fib6_nexthop_leg *through = rt6_entry_leg(r, rt);
	ASSERT_NE(through, nullptr);
	EXPECT_EQ(through->dev, rt->d.dev);
	EXPECT_TRUE(ipv6_addr_equal(&rt->gateway, &through->gw));
	u32 cookie = rt6_cookie(rt);
	EXPECT_NE(cookie, 0u);
	EXPECT_EQ(rt6_dst_check(&rt->d, cookie), &rt->d);

	/* A path MTU report makes the exception on that leg. */
	in6_addr d = addr("2001:db8:7::1"), s = addr("2001:db8::1");
	rt6_update_pmtu(rt, &d, &s, 1300);
	ASSERT_NE(through->exceptions, nullptr);
	fib6_result on_leg = {r, through, r->flags, r->type};
	ipv6_route *ex = rt6_excp_lookup(&on_leg, &d, nullptr);
	ASSERT_NE(ex, nullptr);
	EXPECT_EQ(dst_mtu(&ex->d), 1300u);
	ipv6_route *again = output("2001:db8:7::1");
	EXPECT_EQ(again, ex);
	/* A later report lowering the exception's MTU in place makes it new again. */
	jiffies = jiffies + 10 * HZ;
	rt6_update_pmtu(again, &d, &s, 1290);
	EXPECT_EQ(dst_mtu(&ex->d), 1290u);
	route_exception *entry = through->exceptions->buckets[rt6_excp_hash(&d)].chain;
	ASSERT_NE(entry, nullptr);
	EXPECT_EQ(entry->clone, ex);
	EXPECT_EQ(entry->stamp, jiffies);
	rt6_release(again);

	/* The object changed: entries made over it must look again. */
	rt6_nexthop_changed(net);
	EXPECT_EQ(rt6_dst_check(&rt->d, cookie), nullptr);
	rt6_release(rt);

	/* Deleting the route takes it off the object's list and flushes its exceptions. */
	EXPECT_EQ(rt6_route_delete(net, r, true), 0);
	EXPECT_TRUE(list_empty(&g->f6_routes));
	EXPECT_EQ(rt6_excp_lookup(&on_leg, &d, nullptr), nullptr);
	fib6_route_info_put(r); /* the creation reference */
	grace_period();

	/* Two routes over one object: each lookup's entry is made from its own route. */
	fib6_route_info *over[2];
	const char *prefixes[2] = {"2001:db8:9::", "2001:db8:a::"};
	for (int i = 0; i < 2; i++) {
		over[i] = fib6_route_info_alloc(GFP_KERNEL, false);
		over[i]->table = table();
		over[i]->dst = {addr(prefixes[i]), 64};
		over[i]->metric = 1024;
		over[i]->type = RTN_UNICAST;
		fib6_set_route_metric(over[i], RTAX_MTU + 1, 1400 - 100 * i);
		refcount_inc(&x->refcnt);
		over[i]->nh = x;
		ASSERT_EQ(insert(over[i]), 0);
	}
	for (int round = 0; round < 2; round++)
		for (int i = 0; i < 2; i++) {
			ipv6_route *e = output(i ? "2001:db8:a::1" : "2001:db8:9::1");
			EXPECT_EQ(e->from, over[i]);
			EXPECT_EQ(dst_mtu(&e->d), 1400u - 100 * i);
			rt6_release(e);
		}
	for (fib6_route_info *o : over) {
		EXPECT_EQ(rt6_route_delete(net, o, true), 0);
		fib6_route_info_put(o);
	}
	EXPECT_TRUE(list_empty(&x->f6_routes));
	grace_period();

	/* A route over a blackhole object discards with the blackhole's error, not as no route. */
	{
		auto *bh = static_cast<nexthop *>(kzalloc(sizeof(nexthop), GFP_KERNEL));
		INIT_LIST_HEAD(&bh->grp_entries);
		INIT_LIST_HEAD(&bh->f6_routes);
		spin_lock_init(&bh->lock);
		refcount_set(&bh->refcnt, 1);
		bh->net = net;
		bh->family = 10;
		bh->blackhole = true;
		fib6_route_info *hole = fib6_route_info_alloc(GFP_KERNEL, false);
		hole->table = table();
		hole->dst = {addr("2001:db8:b::"), 64};
		hole->type = RTN_UNICAST;
		refcount_inc(&bh->refcnt);
		hole->nh = bh;
		ASSERT_EQ(insert(hole), 0);
		ipv6_route *e = output("2001:db8:b::1");
		EXPECT_NE(e, rt6_net(net)->null_route);
		EXPECT_EQ(e->d.error, -EINVAL);
		rt6_release(e);
		EXPECT_EQ(rt6_route_delete(net, hole, true), 0);
		fib6_route_info_put(hole);
		grace_period();
		nexthop_release(bh);
		grace_period();
	}

	/* A removed object takes no new IPv6 users. */
	fib6_route_info *late = fib6_route_info_alloc(GFP_KERNEL, false);
	late->table = table();
	late->dst = {addr("2001:db8:8::"), 64};
	late->type = RTN_UNICAST;
	refcount_inc(&g->refcnt);
	late->nh = g;
	g->removing = true;
	EXPECT_EQ(insert(late), -ENOENT);
	EXPECT_TRUE(list_empty(&g->f6_routes));
	fib6_route_info_put(late);
	grace_period();

	group_release(g);
	nexthop_release(x);
	nexthop_release(y);
	for (int i = 0; i < 4; i++)
		grace_period();
	EXPECT_EQ(refcount_read(&a->refcnt), held); /* the objects and their entries are gone */
}

} // namespace
