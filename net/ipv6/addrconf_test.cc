/*
 * IPv6 address configuration over fake Ethernet devices and a test clock:
 * creation errors and the list order; ::1 on lo; the state machine (no
 * probe, one probe, duplicates on permanent, autoconfigured and temporary
 * addresses, stable-privacy retries, accept_dad 2); lifetimes and the
 * worker's bounds; prefixes with the two-hour rule and the address limit;
 * temporary lifetimes and their one renewal; interface identifiers;
 * solicitation intervals and counts; source selection (with RFC 6724's
 * examples) and the label table; Neighbour Discovery options and the
 * multicast map; down with keep_addr_on_down; an MTU below the minimum;
 * the RPL loop check; the deprecated neighbour setting's warning.
 */
#include "../ipv4/inet_test_fixture.h"
#include "addrconf_internal.h"
#include "ipv6_internal.h"
#include "ipv6_sock.h"

#include <norva/addrconf.h>
#include <norva/crypto/sha1.h>
#include <norva/err.h>
#include <norva/ip6_fib.h>
#include <norva/jiffies.h>
#include <norva/loopback.h>
#include <norva/ndisc.h>
#include <norva/neighbour.h>
#include <norva/rpl.h>
#include <norva/sysctl.h>

#include "../../lib/printk_capture.h"

#include <asm/host_rcu.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// Drives the address code step by step against fake devices, with jiffies as a clock the tests
// move by hand. The Addrconf fixture gives each test its own Ethernet device and records outgoing
// probes and router solicitations in two shared vectors instead of sending them. Detection steps,
// lifetime passes and solicitation expiries run when a test calls for them: the helper cancels the
// pending work or timer and invokes its handler directly. Tests therefore follow one pattern,
// which is to bring the device up or add an address, run steps, then inspect flags, lists and the
// recorded traffic. Namespace-wide settings outlive a test, so one that changes them puts them
// back.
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

std::string hex(const u8 *p, int n)
{
	std::string s;
	char b[4];
	for (int i = 0; i < n; i++) {
		snprintf(b, sizeof(b), "%02x", p[i]);
		s += b;
	}
	return s;
}

// Reports a quiescent state with the preemption count set to zero, so sections the task counts as
// held do not stand in the way. The old count is put back afterwards.
void grace_period()
{
	u32 held = init_task.thread_info.preempt_count;
	init_task.thread_info.preempt_count = 0;
	host_rcu_quiescent();
	init_task.thread_info.preempt_count = held;
}

/* A device goes down, and once what went with it passed its grace periods, away. */
void unregister(net_device *dev)
{
	rtnl_lock();
	dev_close(dev);
	// RTNL is released between closing and unregistering, so the grace periods in the middle run
	// without it.
	rtnl_unlock();
	grace_period();
	grace_period();
	rtnl_lock();
	unregister_netdevice(dev);
	rtnl_unlock();
}

/* What the state machine asked Neighbour Discovery to send. */
struct sent_probe {
	net_device *dev;
	in6_addr addr;
	u64 nonce;
};
// Filled by record_probe and emptied in SetUp, so sizes count from the start of the current test.
std::vector<sent_probe> probes;
std::vector<in6_addr> solicits;

// Stands in for the sender of neighbour solicitations. The address is copied, so a record stays
// good after the address is deleted.
void record_probe(net_device *dev, const in6_addr *a, u64 nonce)
{
	probes.push_back({dev, *a, nonce});
}

void record_solicit(net_device *, const in6_addr *saddr)
{
	solicits.push_back(*saddr);
}

// eth and idev belong to the running test. A test that ends the device's state must load idev
// again, as the MTU test does.
struct Addrconf : InetWorld {
	net_device *eth = nullptr;
	ipv6_dev_state *idev = nullptr;
	// Counts over the whole run, so each test's device gets a name that no earlier one used.
	static inline int devices = 0;

	static void SetUpTestSuite()
	{
		InetWorld::SetUpTestSuite();
		// The protocol start-up lasts for the life of the process, so it must not be repeated if
		// the suite set-up runs again.
		static bool started;
		if (started)
			return;
		started = true;
		ASSERT_EQ(ipv6_net_state_start(), 0);
		ASSERT_EQ(rt6_start(), 0);
		if (!blackhole_device)
			ASSERT_EQ(blackhole_device_init(), 0);
		ASSERT_EQ(ipv6_start(), 0);
		// From here on probes and router solicitations end up in the vectors, and no packet has to
		// be built or sent.
		addrconf_send.probe = record_probe;
		addrconf_send.router_solicit = record_solicit;
	}
	void SetUp() override
	{
		InetWorld::SetUp();
		probes.clear();
		solicits.clear();
		char name[16];
		snprintf(name, sizeof(name), "ac%d", devices++);
		eth = fake_device(name, 1, 100);
		// With the second-lowest bit of the first byte inverted and ff:fe put in the middle, this
		// becomes 0211:22ff:fe33:4455, hence the link-local address fe80::211:22ff:fe33:4455 that
		// many tests look up.
		static const u8 mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
		memcpy(eth->dev_addr, mac, 6);
		// Stable identifiers are computed from the permanent address, so it is set as well as the
		// current one.
		memcpy(eth->perm_addr, mac, 6);
		idev = ipv6_dev_state_of(eth);
		ASSERT_NE(idev, nullptr) << "registration gives an Ethernet device its IPv6 state";
	}
	void TearDown() override
	{
		unregister(eth);
		InetWorld::TearDown();
	}
	net_namespace *net() const { return dev_net(eth); }
	addrconf_net_state *ns() const { return addrconf_net(net()); }

	/* Runs the address's pending state-machine step, as the queue would. */
	static bool run_step(ipv6_ifaddr *ifa)
	{
		// False means no step was pending. On success the cancelled work's reference is not
		// dropped here; it passes to the worker called next.
		if (!cancel_delayed_work(&ifa->probe_work))
			return false;
		addrconf_dad_worker(&ifa->probe_work.work);
		return true;
	}
	/* Runs steps until none is pending (at most n). */
	static void run_steps(ipv6_ifaddr *ifa, int n = 8)
	{
		// The limit keeps a state machine that re-arms itself from looping for ever.
		while (n-- && run_step(ifa)) {
		}
	}
	// Creates an address under RTNL without starting duplicate detection. The result may be an
	// error pointer; otherwise the caller owns a reference. A null dev means the fixture's device.
	ipv6_ifaddr *add(const char *text, u32 plen, u32 flags, u32 valid = INFINITY_LIFE_TIME,
			 u32 preferred = INFINITY_LIFE_TIME, net_device *dev = nullptr)
	{
		in6_addr a = addr(text);
		ipv6_ifaddr_config cfg = {};
		cfg.addr = &a;
		cfg.prefix_length = plen;
		cfg.flags = flags;
		cfg.valid_life = valid;
		cfg.preferred_life = preferred;
		cfg.scope = ipv6_addr_scope_bits(__ipv6_addr_type(&a));
		rtnl_lock();
		ipv6_ifaddr *ifa =
		    ipv6_ifaddr_create(dev ? ipv6_dev_state_of(dev) : idev, &cfg, true, nullptr);
		rtnl_unlock();
		return ifa;
	}
	// The reference is dropped before returning, so the pointer is good only while the address
	// stays on its lists. That suits presence checks and short use.
	ipv6_ifaddr *find(const char *text)
	{
		in6_addr a = addr(text);
		ipv6_ifaddr *ifa = ipv6_ifaddr_lookup(net(), &a, eth, true);
		if (ifa)
			ipv6_ifaddr_put(ifa);
		return ifa;
	}
	void remove(ipv6_ifaddr *ifa)
	{
		rtnl_lock();
		ipv6_ifaddr_delete(ifa);
		rtnl_unlock();
	}
	// The namespace's address generation counter, with which a test can count announcements.
	u32 addr_gen() const { return __atomic_load_n(&ns()->addr_gen, __ATOMIC_RELAXED); }
	void lifetime_pass()
	{
		rtnl_lock();
		addrconf_lifetime_check(net());
		rtnl_unlock();
	}
	/* Ticks until the lifetime worker's next pass. */
	long next_pass() const { return long(ns()->lifetime_work.timer.expires - jiffies); }
};

TEST_F(Addrconf, CreationErrorsAndListOrder)
{
	// The unspecified address, a multicast group and the loopback address are refused on an
	// Ethernet device, with the same error.
	struct {
		const char *text;
		u32 flags;
		long err;
	} bad[] = {
	    {"::", 0, -EADDRNOTAVAIL},
	    {"ff02::1234", 0, -EADDRNOTAVAIL},
	    {"::1", 0, -EADDRNOTAVAIL},
	};
	for (auto &c : bad) {
		ipv6_ifaddr *ifa = add(c.text, 64, c.flags);
		EXPECT_TRUE(is_error_ptr(ifa)) << c.text;
		if (is_error_ptr(ifa))
			EXPECT_EQ(ptr_error(ifa), c.err) << c.text;
	}
	ipv6_ifaddr *g = add("2001:db8::1", 64, IFA_F_PERMANENT | IFA_F_NODAD);
	ASSERT_FALSE(is_error_ptr(g));
	// Differing flags do not make it a different address: the pair of address and device decides.
	ipv6_ifaddr *again = add("2001:db8::1", 64, IFA_F_PERMANENT);
	ASSERT_TRUE(is_error_ptr(again));
	EXPECT_EQ(ptr_error(again), -EEXIST);
	net_device *other = fake_device("acx", 1, 100);
	ipv6_ifaddr *on_other =
	    add("2001:db8::1", 64, IFA_F_PERMANENT, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME, other);
	EXPECT_FALSE(is_error_ptr(on_other)) << "the same address on another device";
	ipv6_ifaddr *ll = add("fe80::5", 64, IFA_F_PERMANENT);
	ASSERT_FALSE(is_error_ptr(ll));
	/* Widest scope first. */
	ipv6_ifaddr *first = list_first_entry(&idev->address_list, ipv6_ifaddr, dev_link);
	// g was added before fe80::5, yet it has to stay in front of it, because the list is sorted by
	// scope and not by age.
	EXPECT_EQ(first, g);
	/* Tentative addresses are not the host's yet; a NODAD one is at once. */
	in6_addr a = addr("2001:db8::1"), b = addr("fe80::5");
	EXPECT_TRUE(ipv6_chk_addr(net(), &a, eth, 1));
	EXPECT_FALSE(ipv6_chk_addr(net(), &b, eth, 1)) << "still tentative";
	// The prefix check, unlike the address check above, also counts an address that is still
	// tentative.
	EXPECT_TRUE(ipv6_chk_prefix(&b, eth));
	in6_addr outside = addr("2001:db9::1");
	EXPECT_FALSE(ipv6_chk_prefix(&outside, eth));
	/* IPv6 switched off refuses new addresses. */
	idev->config.disable_ipv6 = 1;
	ipv6_ifaddr *off = add("2001:db8::2", 64, 0);
	ASSERT_TRUE(is_error_ptr(off));
	EXPECT_EQ(ptr_error(off), -EACCES);
	idev->config.disable_ipv6 = 0;
	for (ipv6_ifaddr *i : {g, ll, on_other}) {
		// The additional reference keeps the object valid through the deletion, until the put
		// below.
		ipv6_ifaddr_hold(i);
		remove(i);
		ipv6_ifaddr_put(i);
	}
	EXPECT_EQ(ipv6_ifaddr_count(idev), 0);
	unregister(other);
}

// Checks the result of addrconf_add_fixed on the loopback device, which is set up as part of
// bringing it up.
TEST_F(Addrconf, LoopbackCarriesOneAtStartUp)
{
	net_device *lo = init_net.loopback_dev;
	up(lo);
	in6_addr one = addr("::1");
	ipv6_ifaddr *ifa = ipv6_ifaddr_lookup(&init_net, &one, lo, true);
	ASSERT_NE(ifa, nullptr);
	EXPECT_EQ(ifa->prefix_length, 128u);
	// Masking both flags and comparing with one shows in a single test that the address is
	// permanent and not tentative.
	EXPECT_EQ(ifa->flags & (IFA_F_PERMANENT | IFA_F_TENTATIVE), IFA_F_PERMANENT);
	EXPECT_EQ(ifa->scope, IPV6_ADDR_LOOPBACK);
	EXPECT_NE(ifa->host_route, nullptr);
	ipv6_ifaddr_put(ifa);
}

// Follows one address through detection by hand, then covers the shortcut without probes, a
// duplicate of a permanent address, and a duplicate of an autoconfigured one.
TEST_F(Addrconf, StateMachine)
{
	up(eth); /* the link-local address starts detection */
	ipv6_ifaddr *ll = find("fe80::211:22ff:fe33:4455");
	ASSERT_NE(ll, nullptr) << "the hardware-derived link-local address";
	EXPECT_TRUE(ll->flags & IFA_F_TENTATIVE);
	// Detection starts after a random delay of less than one second, so the check is a bound and
	// not an exact value.
	EXPECT_LT(long(ll->probe_work.timer.expires - jiffies), long(HZ)) << "random start delay";
	ASSERT_TRUE(run_step(ll)); /* begin: arms one probe */
	EXPECT_EQ(ll->state, IFADDR_PROBING);
	ASSERT_TRUE(run_step(ll)); /* the probe */
	ASSERT_EQ(probes.size(), 1u);
	EXPECT_TRUE(ipv6_addr_equal(&probes[0].addr, &ll->addr));
	EXPECT_NE(probes[0].nonce, 0u) << "enhanced detection carries a nonce";
	EXPECT_EQ(probes[0].nonce & 0xffff, 0u) << "six bytes, in the first six";
	EXPECT_EQ(long(ll->probe_work.timer.expires - jiffies), long(HZ)) << "retrans_time";
	ASSERT_TRUE(run_step(ll)); /* no conflict: usable */
	EXPECT_FALSE(ll->flags & IFA_F_TENTATIVE);
	EXPECT_EQ(ll->state, IFADDR_PROBED);
	EXPECT_EQ(solicits.size(), 1u) << "the first router solicitation goes at once";
	EXPECT_TRUE(idev->dev6_flags & DEV6_RS_SENT);
	u32 interval = idev->solicit_interval;
	// The first interval is 4000 ms spread by a tenth either way: 4000 - 400 = 3600 and 4000 + 400
	// = 4400.
	EXPECT_GE(interval, 3600u);
	EXPECT_LE(interval, 4400u);

	/* dad_transmits 0: no probe, complete at the first step after the start. */
	idev->config.dad_transmits = 0;
	ipv6_ifaddr *g = add("2001:db8::10", 64, IFA_F_PERMANENT);
	addrconf_dad_start(g);
	run_steps(g);
	EXPECT_FALSE(g->flags & IFA_F_TENTATIVE);
	// Still the one probe of the link-local address, so the new address was completed without
	// sending any.
	EXPECT_EQ(probes.size(), 1u);
	idev->config.dad_transmits = 1;

	/* A duplicate of a permanent address: it stays, tentative and failed. */
	ipv6_ifaddr *p = add("2001:db8::20", 64, IFA_F_PERMANENT);
	addrconf_dad_start(p);
	run_step(p);
	run_step(p); /* probe sent, now waiting */
	// A duplicate report uses up a reference, so one is taken before each call to
	// addrconf_dad_duplicate.
	ipv6_ifaddr_hold(p);
	addrconf_dad_duplicate(nullptr, p);
	run_steps(p);
	// Both flags stay set: the failed address remains visible to the administrator but is not
	// used.
	EXPECT_EQ(p->flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED),
		  IFA_F_TENTATIVE | IFA_F_DADFAILED);
	EXPECT_EQ(find("2001:db8::20"), p);
	/* A late report is ignored. */
	ipv6_ifaddr_hold(p);
	addrconf_dad_duplicate(nullptr, p);
	// No step was queued, because the address had already left the probing state when the second
	// report came.
	EXPECT_FALSE(work_busy(&p->probe_work.work) & 1);

	/* An autoconfigured (not permanent) address that conflicts is deleted. */
	ipv6_ifaddr *a = add("2001:db8::30", 64, 0, 3600, 1800);
	addrconf_dad_start(a);
	run_step(a);
	run_step(a);
	// Two references are taken: the report uses one, and the other lets the state be read after
	// the address has been deleted.
	ipv6_ifaddr_hold(a);
	ipv6_ifaddr_hold(a);
	addrconf_dad_duplicate(nullptr, a);
	run_steps(a);
	EXPECT_EQ(find("2001:db8::30"), nullptr);
	EXPECT_EQ(a->state, IFADDR_DEAD);
	ipv6_ifaddr_put(a);
	for (ipv6_ifaddr *i : {g, p})
		remove(i);
	// Gives back the reference that add() returned.
	ipv6_ifaddr_put(a);
}

TEST_F(Addrconf, HardwareLinkLocalDuplicateDisablesIPv6WithAcceptDad2)
{
	// Set before the device comes up, because that is when the link-local address is made and its
	// detection starts.
	idev->config.accept_dad = 2;
	up(eth);
	ipv6_ifaddr *ll = find("fe80::211:22ff:fe33:4455");
	ASSERT_NE(ll, nullptr);
	run_step(ll);
	run_step(ll);
	ipv6_ifaddr_hold(ll);
	addrconf_dad_duplicate(nullptr, ll);
	run_steps(ll);
	// The conflict on the hardware-derived link-local address switched IPv6 off for the whole
	// device, not just that one address.
	EXPECT_EQ(idev->config.disable_ipv6, 1);
	EXPECT_EQ(ipv6_ifaddr_count(idev), 0) << "the device's addresses went down";
}

// Checks that a conflict on a stable-privacy address leads to a second attempt whose identifier
// differs by its counter alone.
TEST_F(Addrconf, StablePrivacyConflictRetriesWithTheNextCounter)
{
	// The secret and the mode must be in place before up(), which generates the link-local address
	// from them.
	idev->config.stable_secret.set = true;
	idev->config.stable_secret.secret = addr("2001:db8:1:2:3:4:5:6");
	idev->config.addr_gen_mode = 2;
	up(eth);
	ASSERT_EQ(ipv6_ifaddr_count(idev), 1);
	ipv6_ifaddr *first = list_first_entry(&idev->address_list, ipv6_ifaddr, dev_link);
	EXPECT_TRUE(first->flags & IFA_F_STABLE_PRIVACY);
	// ipv6_iid_stable works in place: the caller supplies the prefix in the first eight bytes and
	// receives the identifier in the last eight.
	in6_addr expect = addr("fe80::");
	ASSERT_EQ(ipv6_iid_stable(&expect, 0, idev), 0);
	EXPECT_TRUE(ipv6_addr_equal(&expect, &first->addr)) << "the same identifier twice";
	run_step(first);
	run_step(first);
	ipv6_ifaddr_hold(first);
	addrconf_dad_duplicate(nullptr, first);
	// The failed address is still listed, because its own last step has not been run, so old and
	// new count as two.
	ASSERT_EQ(ipv6_ifaddr_count(idev), 2) << "a new one with counter 1";
	in6_addr next = addr("fe80::");
	ASSERT_EQ(ipv6_iid_stable(&next, 1, idev), 0);
	EXPECT_FALSE(ipv6_addr_equal(&next, &first->addr));
	ipv6_ifaddr *n = ipv6_ifaddr_lookup(net(), &next, eth, true);
	ASSERT_NE(n, nullptr);
	EXPECT_EQ(n->stable_retries, 1);
	// The retry waits for the namespace's idgen_delay, which addrconf_namespace_init sets to one
	// second.
	EXPECT_EQ(long(n->probe_work.timer.expires - jiffies), long(ns()->idgen_delay));
	ipv6_ifaddr_put(n);
}

TEST_F(Addrconf, LifetimesDeprecateThenDelete)
{
	up(eth);
	// Valid for 30 s and preferred for 10 s, so the passes should ask to run again after 10 s and
	// then after the remaining 20 s.
	ipv6_ifaddr *a = add("2001:db8::40", 64, IFA_F_NODAD, 30, 10);
	ASSERT_FALSE(is_error_ptr(a));
	// The lists keep the address alive from here, so a may be read until the pass that removes it
	// and not after.
	ipv6_ifaddr_put(a);
	lifetime_pass();
	EXPECT_EQ(next_pass(), long(10 * HZ)) << "the next event: deprecation";
	u32 gen = addr_gen();
	jiffies = jiffies + 10 * HZ;
	lifetime_pass();
	EXPECT_TRUE(a->flags & IFA_F_DEPRECATED);
	EXPECT_EQ(addr_gen(), gen + 1) << "one RTM_NEWADDR";
	EXPECT_EQ(next_pass(), long(20 * HZ));
	jiffies = jiffies + 20 * HZ;
	lifetime_pass();
	EXPECT_EQ(find("2001:db8::40"), nullptr) << "removed once its valid lifetime ended";
	/* Only infinite addresses left: a pass every 120 s (whole seconds). */
	EXPECT_LE(next_pass(), long(121 * HZ));
	EXPECT_GE(next_pass(), long(120 * HZ));
	/* An event 300 ms away still waits a second. */
	ipv6_ifaddr *soon = add("2001:db8::41", 64, IFA_F_NODAD, 60, 1);
	ASSERT_FALSE(is_error_ptr(soon));
	ipv6_ifaddr_put(soon);
	// Of the one-second preferred lifetime 300 ticks are left, yet the next pass is set a full
	// second away so that close events do not make the worker run in quick succession.
	jiffies = jiffies + 700;
	lifetime_pass();
	EXPECT_EQ(next_pass(), long(HZ));
	remove(soon);
	// Finite lifetimes are capped so that multiplying by the tick rate cannot overflow. With unit
	// 1, 3000000000 exceeds 2147483647 and is cut to it; 3000000 s at 1000 ticks each would exceed
	// it too. The infinite value must pass unchanged.
	EXPECT_EQ(addrconf_lifetime_cap(3000000000u, 1), 0x7fffffffu);
	EXPECT_EQ(addrconf_lifetime_cap(3000000, HZ), ADDRCONF_LIFETIME_CAP);
	EXPECT_EQ(addrconf_lifetime_cap(INFINITY_LIFE_TIME, HZ), INFINITY_LIFE_TIME);
}

/* A prefix information option. */
std::vector<u8> prefix_option(const char *prefix, u8 plen, u8 flags, u32 valid, u32 preferred)
{
	// 32 bytes, which the length field states as 4 units of eight. Both lifetimes are stored with
	// the high byte first, so 3600 becomes 00 00 0e 10.
	std::vector<u8> o(32, 0);
	o[0] = 3;
	o[1] = 4;
	o[2] = plen;
	o[3] = flags;
	for (int i = 0; i < 4; i++) {
		o[4 + i] = u8(valid >> (24 - 8 * i));
		o[8 + i] = u8(preferred >> (24 - 8 * i));
	}
	in6_addr p = addr(prefix);
	memcpy(o.data() + 16, &p, 16);
	return o;
}

// Feeds prefix options in as if from a router and checks which make an address, how lifetimes are
// updated, and where the count stops.
TEST_F(Addrconf, PrefixesAndTheTwoHourRule)
{
	up(eth);
	// Flags 0xc0 mark the prefix as on-link and usable for autoconfiguration; 0x40 is the second
	// of these alone.
	auto receive = [&](const char *prefix, u8 plen, u8 flags, u32 valid, u32 preferred) {
		auto o = prefix_option(prefix, plen, flags, valid, preferred);
		addrconf_prefix_received(eth, o.data(), int(o.size()), true);
	};
	const char *mine = "2001:db8:1::211:22ff:fe33:4455";
	receive("2001:db8:1::", 64, 0xc0, 0, 0);
	EXPECT_EQ(find(mine), nullptr) << "valid 0 creates nothing";
	receive("2001:db8:1::", 48, 0xc0, 3600, 1800);
	// The one address is the link-local one. A 48-bit prefix and a 64-bit identifier do not add up
	// to 128 bits.
	EXPECT_EQ(ipv6_ifaddr_count(idev), 1) << "a /48 gives no address";
	receive("2001:db8:1::", 64, 0xc0, 3 * 3600, 3600);
	ipv6_ifaddr *a = find(mine);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(a->flags & (IFA_F_MANAGETEMPADDR | IFA_F_PERMANENT), IFA_F_MANAGETEMPADDR);
	EXPECT_EQ(a->origin, IFAPROT_KERNEL_RA);
	run_steps(a);
	// An advertised lifetime above two hours or above what is left is taken: 9000 replaces 3600. A
	// shorter one can cut the rest to no less than 7200 s, so 10800 left and 600 advertised gives
	// 7200. With 3600 left, already under two hours, nothing changes, unless honor is set and 600
	// is used as it is.
	struct {
		u32 left; /* valid seconds left before the option */
		u32 advertised;
		u8 honor;
		u32 expect;
	} cases[] = {
	    {3 * 3600, 600, 0, 7200},
	    {3600, 600, 0, 3600},
	    {3600, 600, 1, 600},
	    {3600, 9000, 0, 9000},
	};
	for (auto &c : cases) {
		a->valid_life = c.left;
		// Restarting the age at the current time makes the remaining lifetime exactly c.left.
		a->refreshed_at = addrconf_now();
		idev->config.ra_honor_pio_life = c.honor;
		receive("2001:db8:1::", 64, 0xc0, c.advertised, 300);
		EXPECT_EQ(a->valid_life, c.expect) << c.left << " left, " << c.advertised;
		// The two-hour rule protects the valid lifetime alone; the preferred one follows the
		// option in all four cases.
		EXPECT_EQ(a->preferred_life, 300u);
	}
	idev->config.ra_honor_pio_life = 0;
	/* Shorter than accept_ra_min_lft: ignored whole. */
	idev->config.accept_ra_min_lft = 600;
	// 9000 from the last case above. The option offers 300 s, below the minimum of 600, so neither
	// lifetime may change.
	u32 before = a->valid_life;
	receive("2001:db8:1::", 64, 0xc0, 300, 300);
	EXPECT_EQ(a->valid_life, before);
	idev->config.accept_ra_min_lft = 0;
	/* At most max_addresses: the 17th is not created. */
	int have = ipv6_ifaddr_count(idev);
	char prefix[32];
	// Sends one prefix more than fits. With the link-local and one global address present, 15
	// options are sent, 14 of them create an address, and the last is refused at 16.
	for (int i = have; i < 17; i++) {
		snprintf(prefix, sizeof(prefix), "2001:db8:%x::", 0x100 + i);
		receive(prefix, 64, 0x40, 3600, 1800);
	}
	EXPECT_EQ(ipv6_ifaddr_count(idev), 16);
}

TEST_F(Addrconf, TemporaryAddressesFollowTheirPublicOne)
{
	// Value 2 creates temporary addresses and also prefers them as a source, which the selection
	// below relies on.
	idev->config.use_tempaddr = 2;
	up(eth);
	auto o = prefix_option("2001:db8:7::", 64, 0xc0, 30 * 86400, 7 * 86400);
	addrconf_prefix_received(eth, o.data(), int(o.size()), true);
	ASSERT_FALSE(list_empty(&idev->temporary_list));
	ipv6_ifaddr *t = list_first_entry(&idev->temporary_list, ipv6_ifaddr, temp_link);
	EXPECT_TRUE(t->flags & IFA_F_TEMPORARY);
	// 172800 s is two days, the limit for temporary addresses, which applies because the router's
	// 30 days are longer.
	EXPECT_EQ(t->valid_life, 172800u);
	EXPECT_LE(t->preferred_life, 86400u);
	// Up to 600 s are taken off the one-day preferred lifetime at random, so hosts do not renew in
	// step.
	EXPECT_GT(t->preferred_life, 86400u - 600u);
	ipv6_ifaddr *pub = t->public_addr;
	ASSERT_NE(pub, nullptr);
	EXPECT_EQ(memcmp(&t->addr, &pub->addr, 8), 0) << "the public /64";
	EXPECT_NE(memcmp(t->addr.s6_addr + 8, pub->addr.s6_addr + 8, 8), 0);
	/* Preferred as a source with use_tempaddr 2; the public one when asked. */
	run_steps(t);
	run_steps(pub);
	in6_addr dst = addr("2001:db8:9::1"), src;
	ASSERT_EQ(ipv6_dev_get_saddr(net(), eth, &dst, 0, &src), 0);
	EXPECT_TRUE(ipv6_addr_equal(&src, &t->addr));
	ASSERT_EQ(ipv6_dev_get_saddr(net(), eth, &dst, IPV6_PREFER_SRC_PUBLIC, &src), 0);
	EXPECT_TRUE(ipv6_addr_equal(&src, &pub->addr));
	/* A conflict replaces it with a new temporary address. */
	ipv6_ifaddr *old = t;
	// Held so that the state can be read after the conflict has removed the address from its
	// lists.
	ipv6_ifaddr_hold(old);
	spin_lock_bh(&old->lock);
	// Detection is already complete and a report would be ignored as late, so the address is put
	// back into the probing state by hand.
	old->state = IFADDR_PROBING;
	spin_unlock_bh(&old->lock);
	ipv6_ifaddr_hold(old);
	addrconf_dad_duplicate(nullptr, old);
	run_steps(old);
	EXPECT_EQ(old->state, IFADDR_DEAD);
	ASSERT_FALSE(list_empty(&idev->temporary_list));
	EXPECT_NE(list_first_entry(&idev->temporary_list, ipv6_ifaddr, temp_link), old);
	ipv6_ifaddr_put(old);
	/* With use_tempaddr 0 a public address gets none. */
	idev->config.use_tempaddr = 0;
	auto o2 = prefix_option("2001:db8:8::", 64, 0xc0, 3600, 1800);
	addrconf_prefix_received(eth, o2.data(), int(o2.size()), true);
	int temps = 0;
	list_head *p;
	list_for_each(p, &idev->temporary_list) temps++;
	// The one counted here is the replacement from the conflict above; the new public address
	// added none.
	EXPECT_EQ(temps, 1);
}

TEST(AddrconfIdentifiers, HardwareIsatapAndStable)
{
	struct fake {
		net_device dev;
	};
	// Static and zeroed by hand, because this test needs a few fields of a device and no
	// registered one.
	static fake f;
	std::memset(&f, 0, sizeof(f));
	f.dev.type = ARPHRD_ETHER;
	f.dev.addr_len = 6;
	const u8 mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
	memcpy(f.dev.dev_addr, mac, 6);
	u8 id[8];
	ASSERT_EQ(ipv6_iid_hardware(id, &f.dev), 0);
	// The first byte 00 becomes 02 by inverting the universal bit, and ff fe goes between the two
	// halves of the hardware address.
	EXPECT_EQ(hex(id, 8), "021122fffe334455");
	// A nonzero dev_id takes the place of ff fe, keeping apart devices that share one hardware
	// address.
	f.dev.dev_id = 0x0102;
	ASSERT_EQ(ipv6_iid_hardware(id, &f.dev), 0);
	EXPECT_EQ(hex(id, 8), "0011220102334455") << "the port id, no bit inversion";
	f.dev.type = 32;
	f.dev.addr_len = 20;
	memset(f.dev.dev_addr, 0, 20);
	// The identifier is the last eight of the 20 bytes, so it begins at index 12. The bit is
	// already set in the input: inverting it would give 00, while setting it leaves 02.
	f.dev.dev_addr[12] = 0x02;
	ASSERT_EQ(ipv6_iid_hardware(id, &f.dev), 0);
	EXPECT_EQ(id[0], 0x02) << "InfiniBand sets the bit";
	f.dev.type = 0x1234;
	// A hardware type without a known rule yields -1, and the caller has to do without an
	// identifier.
	EXPECT_EQ(ipv6_iid_hardware(id, &f.dev), -1);

	struct {
		u32 v4;
		const char *expect;
	} isatap[] = {
	    {0xc0a80101, "00005efec0a80101"}, {0x08080808, "02005efe08080808"},
	    {0x0a000001, "00005efe0a000001"}, {0xc6130001, "00005efec6130001"},
	    {0xe0000001, "00005efee0000001"},
	};
	for (auto &c : isatap) {
		ASSERT_EQ(ipv6_iid_isatap(id, cpu_to_be32(c.v4)), 0);
		EXPECT_EQ(hex(id, 8), c.expect);
	}
	EXPECT_EQ(ipv6_iid_isatap(id, be32{}), -1);
}

TEST_F(Addrconf, StableIdentifiersDependOnSecretPrefixAndCounter)
{
	in6_addr p1 = addr("2001:db8:1::"), p2 = addr("2001:db8:2::");
	EXPECT_EQ(ipv6_iid_stable(&p1, 0, idev), -1) << "no secret anywhere";
	idev->config.stable_secret.set = true;
	idev->config.stable_secret.secret = addr("1:2:3:4:5:6:7:8");
	// Separate copies are needed, because each call overwrites the lower half of the address it is
	// given.
	in6_addr a = p1, b = p1, c = p1, d = p2;
	ASSERT_EQ(ipv6_iid_stable(&a, 0, idev), 0);
	ASSERT_EQ(ipv6_iid_stable(&b, 0, idev), 0);
	ASSERT_EQ(ipv6_iid_stable(&c, 1, idev), 0);
	ASSERT_EQ(ipv6_iid_stable(&d, 0, idev), 0);
	EXPECT_TRUE(ipv6_addr_equal(&a, &b));
	EXPECT_FALSE(ipv6_addr_equal(&a, &c)) << "the counter changes it";
	EXPECT_NE(memcmp(a.s6_addr + 8, d.s6_addr + 8, 8), 0) << "so does the prefix";
	EXPECT_EQ(memcmp(a.s6_addr, p1.s6_addr, 8), 0) << "the prefix is kept";
	/* One SHA-1 compression of the 64-byte block, no length block: the first two words. */
	u8 block[64] = {};
	memcpy(block, &idev->config.stable_secret.secret, 16);
	memcpy(block + 16, &p1, 8);
	memcpy(block + 24, eth->perm_addr, 6);
	// The standard SHA-1 starting values. The expected result is computed independently here, so a
	// change of the layout would be noticed.
	u32 h[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
	sha1_blocks(h, block, 1);
	u8 want[8];
	// The words are written with the high byte first, giving the eight bytes of the identifier.
	for (int i = 0; i < 2; i++)
		for (int j = 0; j < 4; j++)
			want[i * 4 + j] = u8(h[i] >> (24 - 8 * j));
	EXPECT_EQ(hex(a.s6_addr + 8, 8), hex(want, 8));
	idev->config.stable_secret = {};
}

TEST(AddrconfSolicitation, IntervalsDoubleTowardsAnHour)
{
	// The intervals contain a random part, so the bounds are tried many times over.
	for (int i = 0; i < 50; i++) {
		u32 first = addrconf_rs_backoff_init(4000);
		EXPECT_GE(first, 3600u);
		EXPECT_LE(first, 4400u);
		u32 next = addrconf_rs_backoff_next(4000, 3600000);
		// Twice 4000 plus or minus a tenth of 4000, which is 8000 - 400 = 7600 to 8000 + 400 =
		// 8400.
		EXPECT_GE(next, 7600u);
		EXPECT_LE(next, 8400u);
		// Doubling 3000000 would exceed the ceiling of 3600000, so the spread is applied to the
		// ceiling instead.
		u32 capped = addrconf_rs_backoff_next(3000000, 3600000);
		EXPECT_GE(capped, 3240000u) << "past the ceiling: ceiling x [0.9, 1.1]";
		EXPECT_LE(capped, 3960000u);
	}
	u32 rt = 4000;
	// Growing at least 1.9-fold, the interval reaches the ceiling within about 11 steps. The later
	// steps must stay in the band around it.
	for (int i = 0; i < 20; i++)
		rt = addrconf_rs_backoff_next(rt, 3600000);
	EXPECT_GE(rt, 3240000u);
	EXPECT_LE(rt, 3960000u);
}

TEST_F(Addrconf, SourceSelectionRules)
{
	up(eth);
	ipv6_ifaddr *ll = find("fe80::211:22ff:fe33:4455");
	ASSERT_NE(ll, nullptr);
	// Finishes detection, so the link-local address is a real candidate in the cases below.
	run_steps(ll);
	// IFA_F_NODAD makes the addresses usable at once. The reference is returned immediately, and
	// the pointers remain good until the addresses are removed.
	auto make = [&](const char *text, u32 plen, u32 flags, u32 valid, u32 preferred) {
		ipv6_ifaddr *i = add(text, plen, flags | IFA_F_NODAD, valid, preferred);
		EXPECT_FALSE(is_error_ptr(i)) << text;
		if (!is_error_ptr(i))
			ipv6_ifaddr_put(i);
		return i;
	};
	make("2001:db8::1", 64, IFA_F_PERMANENT, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
	ipv6_ifaddr *dep = make("2001:db8:5::1", 64, 0, 3600, 0);
	// Set by hand, because the preferred lifetime of 0 would otherwise take effect only in a
	// lifetime pass.
	dep->flags |= IFA_F_DEPRECATED;
	make("fc00::1", 64, IFA_F_PERMANENT, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
	make("2002:c000:201::1", 48, IFA_F_PERMANENT, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
	// The rules apply in order, and the first that tells two candidates apart decides. For
	// 2001:db8:5::9 the deprecated 2001:db8:5::1 has the longer match, but deprecation is compared
	// earlier.
	struct {
		const char *dst;
		const char *expect;
	} cases[] = {
	    {"ff02::1", "fe80::211:22ff:fe33:4455"},   /* link scope: the link-local one */
	    {"fe80::99", "fe80::211:22ff:fe33:4455"},  /* the same */
	    {"2001:db8::1", "2001:db8::1"},            /* rule 1: the destination itself */
	    {"2001:db8:5::9", "2001:db8::1"},          /* rule 3: the deprecated one loses */
	    {"fc00::99", "fc00::1"},                   /* rule 5: the matching label (5) */
	    {"2002:c633:6401::1", "2002:c000:201::1"}, /* rule 5: label 2 */
	    {"2001:db8:ffff::1", "2001:db8::1"},       /* rule 8: the longest match */
	};
	for (auto &c : cases) {
		in6_addr d = addr(c.dst), src, want = addr(c.expect);
		ASSERT_EQ(ipv6_dev_get_saddr(net(), eth, &d, 0, &src), 0) << c.dst;
		EXPECT_TRUE(ipv6_addr_equal(&src, &want)) << c.dst;
	}
	/* A deprecated global still beats a link-local address for a global destination. */
	for (const char *t : {"2001:db8::1", "fc00::1", "2002:c000:201::1"})
		remove(find(t));
	in6_addr d = addr("2001:db8:ffff::1"), src;
	ASSERT_EQ(ipv6_dev_get_saddr(net(), eth, &d, 0, &src), 0);
	EXPECT_TRUE(ipv6_addr_equal(&src, &dep->addr));
	/* No usable address on a device without any. */
	net_device *bare = fake_device("acbare", 1, 100);
	EXPECT_EQ(ipv6_dev_get_saddr(net(), bare, &d, 0, &src), 0) << "any device may serve";
	in6_addr mc = addr("ff02::1");
	// A link-scope destination limits the candidates to the outgoing device, and this one has no
	// address.
	EXPECT_EQ(ipv6_dev_get_saddr(net(), bare, &mc, 0, &src), -EADDRNOTAVAIL);
	unregister(bare);
}

// The longest matching table prefix gives the label. 2001::1 and 2001:10::1 fall under narrower
// entries, while 2001:db8::1 matches neither and gets the general label 1.
TEST_F(Addrconf, AddressLabels)
{
	struct {
		const char *a;
		u32 label;
	} cases[] = {
	    {"::1", 0},      {"::ffff:a00:1", 4}, {"2001::1", 6},    {"2001:db8::1", 1},
	    {"fe80::1", 1},  {"fc00::1", 5},      {"2001:10::1", 7}, {"fec0::1", 11},
	    {"3ffe::1", 12}, {"::102:304", 3},
	};
	for (auto &c : cases) {
		in6_addr a = addr(c.a);
		EXPECT_EQ(ipv6_addr_label(net(), &a, int(__ipv6_addr_type(&a)), 0), c.label) << c.a;
	}
}

} // namespace

namespace
{

// The scanned buffer holds two link-layer options at 0 and 8, the prefix option at 16 and the
// nonce at 48, 56 bytes in total. The pointers compared below are these offsets.
TEST_F(Addrconf, NeighbourDiscoveryOptionsAndMap)
{
	/* Source link-layer twice (the first counts), a prefix, a nonce. */
	std::vector<u8> opts = {1, 1, 0xaa, 0, 0, 0, 0, 1, 1, 1, 0xbb, 0, 0, 0, 0, 2};
	auto pi = prefix_option("2001:db8::", 64, 0xc0, 60, 30);
	opts.insert(opts.end(), pi.begin(), pi.end());
	std::vector<u8> nonce = {14, 1, 1, 2, 3, 4, 5, 6};
	opts.insert(opts.end(), nonce.begin(), nonce.end());
	ndisc_option_set set;
	ASSERT_NE(ndisc_options_scan(eth, opts.data(), int(opts.size()), &set), nullptr);
	EXPECT_EQ(set.opt[ND_OPT_SOURCE_LL_ADDR], opts.data());
	EXPECT_EQ(set.opt[ND_OPT_PREFIX_INFO], opts.data() + 16);
	EXPECT_EQ(set.opt[0], opts.data() + 16);
	EXPECT_EQ(set.opt[ND_OPT_USER_FIRST], opts.data() + 16);
	EXPECT_EQ(set.opt[ND_OPT_NONCE], opts.data() + 48);
	// The address follows the type and length bytes.
	EXPECT_EQ(ndisc_lladdr_option_data(opts.data(), eth), opts.data() + 2);
	// A 6-byte address with its two header bytes fills one unit of eight, so a length of two units
	// does not fit this device and is refused.
	const u8 wide[16] = {1, 2};
	EXPECT_EQ(ndisc_lladdr_option_data(wide, eth), nullptr) << "16 bytes for a 6-byte address";
	/* An option of length 0, or an odd trailing byte, spoils the whole message. */
	std::vector<u8> zero = {1, 0, 0, 0, 0, 0, 0, 0};
	EXPECT_EQ(ndisc_options_scan(eth, zero.data(), int(zero.size()), &set), nullptr);
	std::vector<u8> odd = opts;
	// Makes 57 bytes. The leftover byte cannot hold an option header, so the valid options before
	// it do not count either.
	odd.push_back(5);
	EXPECT_EQ(ndisc_options_scan(eth, odd.data(), int(odd.size()), &set), nullptr);

	in6_addr g = addr("ff02::1:ff00:1234");
	u8 ha[8] = {};
	ASSERT_EQ(ndisc_mc_map(&g, ha, eth, 0), 0);
	// 33:33 followed by the last four bytes of the group, ff 00 12 34.
	EXPECT_EQ(hex(ha, 6), "3333ff001234");
	/* A multicast entry needs no resolution: its 33:33 address at once. */
	neighbour *n = neigh_create_entry(&ndisc_table, &g, eth, true);
	ASSERT_FALSE(is_error_or_null(n));
	EXPECT_EQ(n->nud_state, NUD_NOARP);
	EXPECT_EQ(hex(n->ha, 6), "3333ff001234");
	neigh_release(n);
	rtnl_lock();
	// The table still holds the entry after the release above, so it is flushed before the device
	// goes away.
	neigh_flush_device(&ndisc_table, eth);
	rtnl_unlock();
}

} // namespace

namespace
{

/* RFC 6724's source examples (section 10.1), with this system's labels. */
TEST_F(Addrconf, SourceSelectionExamples)
{
	struct candidate {
		const char *addr;
		bool deprecated;
	};
	// The device stays down in this test, so no automatic link-local address competes with the
	// candidates. For ff05::1 the global address wins, because link-local scope is too small for
	// the destination. An address equal to the destination wins even when deprecated, as does
	// fe80::2 for its matching scope.
	struct {
		const char *dst;
		std::vector<candidate> have;
		const char *expect;
	} cases[] = {
	    {"2001:db8:1::1", {{"2001:db8:3::1", false}, {"fe80::1", false}}, "2001:db8:3::1"},
	    {"ff05::1", {{"2001:db8:3::1", false}, {"fe80::1", false}}, "2001:db8:3::1"},
	    {"2001:db8:1::1", {{"2001:db8:1::1", true}, {"2001:db8:2::1", false}}, "2001:db8:1::1"},
	    {"fe80::1", {{"fe80::2", true}, {"2001:db8:1::1", false}}, "fe80::2"},
	    {"2001:db8:1::1",
	     {{"2001:db8:1::2", false}, {"2002:c633:6401::2", false}},
	     "2001:db8:1::2"},
	    {"2002:c633:6401::1",
	     {{"2001:db8:1::2", false}, {"2002:c633:6401::2", false}},
	     "2002:c633:6401::2"},
	    {"2001:db8:1::1", {{"2001:db8:1::2", false}, {"2001:db8:1::3", true}}, "2001:db8:1::2"},
	    {"2001:10::1", {{"2001:10::2", false}, {"2001:db8:1::2", false}}, "2001:10::2"},
	};
	for (auto &c : cases) {
		std::vector<ipv6_ifaddr *> made;
		for (const candidate &h : c.have) {
			// A deprecated candidate gets a preferred lifetime of 0 and a finite valid one, and is
			// not permanent. The flag is then set directly, without waiting for a lifetime pass.
			ipv6_ifaddr *i =
			    add(h.addr, 64, IFA_F_NODAD | (h.deprecated ? 0 : IFA_F_PERMANENT),
				h.deprecated ? 3600 : INFINITY_LIFE_TIME,
				h.deprecated ? 0 : INFINITY_LIFE_TIME);
			ASSERT_FALSE(is_error_ptr(i)) << h.addr;
			if (h.deprecated)
				i->flags |= IFA_F_DEPRECATED;
			made.push_back(i);
		}
		in6_addr d = addr(c.dst), src, want = addr(c.expect);
		ASSERT_EQ(ipv6_dev_get_saddr(net(), eth, &d, 0, &src), 0) << c.dst;
		EXPECT_TRUE(ipv6_addr_equal(&src, &want)) << c.dst << " from " << c.have[0].addr;
		// Each case must start with no addresses, or leftovers would take part in the next choice.
		for (ipv6_ifaddr *i : made)
			remove(i);
	}
}

/* Fires the pending solicitation timer as its expiry would. */
bool fire_solicit(ipv6_dev_state *idev)
{
	// False means the timer was not pending, so a solicitation that nobody scheduled cannot be set
	// off by mistake.
	if (!KLIBC(timer_delete)(&idev->solicit_timer))
		return false;
	addrconf_rs_timer_expired(&idev->solicit_timer);
	return true;
}

TEST_F(Addrconf, RouterSolicitationsStopAtTheConfiguredCount)
{
	// Set before up(), since the first solicitation goes out as soon as the link-local address
	// passes detection.
	idev->config.router_solicitations = 3;
	up(eth);
	ipv6_ifaddr *ll = find("fe80::211:22ff:fe33:4455");
	ASSERT_NE(ll, nullptr);
	run_steps(ll);
	ASSERT_EQ(solicits.size(), 1u);
	u32 first = idev->solicit_interval;
	ASSERT_TRUE(fire_solicit(idev));
	EXPECT_EQ(solicits.size(), 2u);
	// The interval doubles with a spread of a tenth, so it lies between 1.9 and 2.1 times the
	// first. The added 1 allows for integer rounding.
	EXPECT_GE(idev->solicit_interval, first * 19 / 10);
	EXPECT_LE(idev->solicit_interval, first * 21 / 10 + 1);
	ASSERT_TRUE(fire_solicit(idev));
	EXPECT_EQ(solicits.size(), 3u);
	EXPECT_EQ(long(idev->solicit_timer.expires - jiffies),
		  long(idev->config.router_solicitation_delay))
	    << "after the last one only the delay is waited";
	// This expiry finds the count used up: it sends nothing and does not arm the timer again.
	ASSERT_TRUE(fire_solicit(idev));
	EXPECT_EQ(solicits.size(), 3u);
	EXPECT_FALSE(timer_pending(&idev->solicit_timer)) << "no more";
	EXPECT_TRUE(ipv6_addr_equal(&solicits[0], &ll->addr));

	/* An advertisement heard stops them at the next expiry. */
	idev->config.router_solicitations = -1;
	addrconf_rs_timer_arm(idev, 10);
	idev->dev6_flags |= DEV6_RA_RCVD;
	ASSERT_TRUE(fire_solicit(idev));
	EXPECT_EQ(solicits.size(), 3u);
	EXPECT_FALSE(timer_pending(&idev->solicit_timer));
}

TEST_F(Addrconf, NoSolicitationWhenForwardingOrCountZero)
{
	// A count of 0 sends none. A forwarding host does not solicit with accept_ra 1, but accept_ra
	// 2 makes it do so all the same.
	struct {
		int forwarding, accept_ra, count;
		size_t sent;
	} cases[] = {{0, 1, 0, 0}, {1, 1, -1, 0}, {1, 2, -1, 1}};
	for (auto &c : cases) {
		solicits.clear();
		idev->config.forwarding = c.forwarding;
		idev->config.accept_ra = c.accept_ra;
		idev->config.router_solicitations = c.count;
		up(eth);
		ipv6_ifaddr *ll = find("fe80::211:22ff:fe33:4455");
		ASSERT_NE(ll, nullptr);
		run_steps(ll);
		EXPECT_EQ(solicits.size(), c.sent) << c.forwarding << c.accept_ra << c.count;
		rtnl_lock();
		// Going down deletes the link-local address and clears the solicitation flags, so the next
		// case goes through detection from the start.
		dev_close(eth);
		rtnl_unlock();
	}
	idev->config.forwarding = 0;
}

TEST_F(Addrconf, TemporaryAddressRenewedOnceBeforeItDeprecates)
{
	idev->config.use_tempaddr = 1;
	up(eth);
	auto o = prefix_option("2001:db8:6::", 64, 0xc0, 30 * 86400, 7 * 86400);
	addrconf_prefix_received(eth, o.data(), int(o.size()), true);
	ASSERT_FALSE(list_empty(&idev->temporary_list));
	ipv6_ifaddr *t = list_first_entry(&idev->temporary_list, ipv6_ifaddr, temp_link);
	run_steps(t);
	ASSERT_FALSE(t->flags & IFA_F_TENTATIVE);
	EXPECT_EQ(addrconf_regen_advance(idev), 5u);
	// Seconds until renewal is due: the preferred lifetime less the advance of 5 s and less the
	// age so far. With 86000 s preferred and no age this is 85995.
	u32 due = t->preferred_life - 5 - (addrconf_now() - t->refreshed_at) / HZ;
	// Stops one second short, so the pass below shows that renewal does not come early.
	jiffies = jiffies + (due - 1) * HZ;
	lifetime_pass();
	auto temps = [&] {
		int n = 0;
		list_head *p;
		list_for_each(p, &idev->temporary_list) n++;
		return n;
	};
	EXPECT_EQ(temps(), 1) << "a second early";
	jiffies = jiffies + HZ;
	lifetime_pass();
	EXPECT_EQ(temps(), 2) << "renewed REGEN_ADVANCE before";
	// The count on the old address is what keeps the next pass from creating another replacement.
	EXPECT_EQ(t->renewals, 1);
	lifetime_pass();
	EXPECT_EQ(temps(), 2) << "only once";
}

} // namespace

namespace
{

// Runs three down and up rounds with different settings, checking which addresses remain and that
// a kept one is probed again.
TEST_F(Addrconf, DownKeepsPermanentGlobalsOnlyWithKeepAddrOnDown)
{
	up(eth);
	ipv6_ifaddr *g = add("2001:db8:4::1", 64, IFA_F_PERMANENT);
	ASSERT_FALSE(is_error_ptr(g));
	ipv6_ifaddr *auto_ = add("2001:db8:5::1", 64, 0, 3600, 1800);
	ASSERT_FALSE(is_error_ptr(auto_));
	ipv6_ifaddr_put(auto_);
	addrconf_dad_start(g);
	run_steps(g);
	ASSERT_FALSE(g->flags & IFA_F_TENTATIVE);
	// In the first case all = 0 leaves the decision to the device. In the second the namespace's
	// -1 overrides the device's 1. In the third disable_ipv6 rules out keeping anything.
	struct {
		int all, dev, disable;
		bool kept;
	} cases[] = {{0, 1, 0, true}, {-1, 1, 0, false}, {0, 1, 1, false}};
	for (auto &c : cases) {
		ns()->all->keep_addr_on_down = c.all;
		idev->config.keep_addr_on_down = c.dev;
		// A round that did not keep the address leaves it missing, so it is made again and taken
		// through detection first.
		if (!find("2001:db8:4::1")) {
			g = add("2001:db8:4::1", 64, IFA_F_PERMANENT);
			ASSERT_FALSE(is_error_ptr(g));
			addrconf_dad_start(g);
			run_steps(g);
		}
		// Written straight into the configuration, so it takes effect when the device closes and
		// not before.
		idev->config.disable_ipv6 = c.disable;
		rtnl_lock();
		dev_close(eth);
		rtnl_unlock();
		ipv6_ifaddr *k = find("2001:db8:4::1");
		EXPECT_EQ(k != nullptr, c.kept) << c.all << " " << c.dev << " " << c.disable;
		EXPECT_EQ(find("fe80::211:22ff:fe33:4455"), nullptr) << "link-local goes";
		EXPECT_EQ(find("2001:db8:5::1"), nullptr) << "autoconfigured goes";
		if (k) {
			EXPECT_TRUE(k->flags & IFA_F_TENTATIVE);
			// The state addrconf_device_down parks kept addresses in, and the one
			// restore_permanent looks for on the way up.
			EXPECT_EQ(k->state, IFADDR_PREPROBE);
			/* Up again: its routes come back and it is probed again. */
			up(eth);
			EXPECT_TRUE(work_busy(&k->probe_work.work) & 1);
			run_steps(k);
			EXPECT_FALSE(k->flags & IFA_F_TENTATIVE);
		} else {
			// Returns the reference from add() for the deleted address. Then IPv6 is enabled
			// again, as up() would configure nothing otherwise.
			ipv6_ifaddr_put(g);
			idev->config.disable_ipv6 = 0;
			up(eth);
		}
	}
	// The namespace record is shared with later tests, so the setting must not stay changed.
	ns()->all->keep_addr_on_down = 0;
}

TEST_F(Addrconf, CoreEventsNoarpTypeChangeAndLayer3Master)
{
	up(eth);
	idev->config.dad_transmits = 1;
	ipv6_ifaddr *g = add("2001:db8:6::1", 64, IFA_F_PERMANENT);
	ASSERT_FALSE(is_error_ptr(g));
	addrconf_dad_start(g);
	run_steps(g);
	ASSERT_EQ(g->state, IFADDR_PROBED);
	// Baseline for showing that the restart caused by IFF_NOARP sends no further probe.
	size_t sent = probes.size();

	/* A flag change other than IFF_NOARP leaves the address alone. */
	rtnl_lock();
	ASSERT_EQ(netdev_change_flags_locked(eth, eth->flags | IFF_DEBUG), 0);
	rtnl_unlock();
	EXPECT_EQ(g->state, IFADDR_PROBED);
	EXPECT_FALSE(work_busy(&g->probe_work.work) & 1);
	/* IFF_NOARP changed: every address goes through detection again (a usable one is
	 * complete at once, with no probe). */
	rtnl_lock();
	ASSERT_EQ(netdev_change_flags_locked(eth, eth->flags | IFF_NOARP), 0);
	rtnl_unlock();
	EXPECT_EQ(g->state, IFADDR_PREPROBE);
	EXPECT_TRUE(work_busy(&g->probe_work.work) & 1);
	run_steps(g);
	EXPECT_NE(g->state, IFADDR_PREPROBE);
	EXPECT_FALSE(g->flags & IFA_F_TENTATIVE);
	EXPECT_EQ(probes.size(), sent);
	rtnl_lock();
	ASSERT_EQ(netdev_change_flags_locked(eth, eth->flags & ~(IFF_NOARP | IFF_DEBUG)), 0);
	rtnl_unlock();
	// The event reports which flags differ, not their new values, so clearing the flag restarts
	// detection just as setting it did.
	EXPECT_EQ(g->state, IFADDR_PREPROBE) << "again when IFF_NOARP goes";
	run_steps(g);

	/* A hardware-type change takes the group addresses off the device and puts them back. */
	int before = eth->mc.count;
	ASSERT_GT(before, 0) << "all-nodes and the solicited-node groups";
	netdev_notifier_info info = {eth};
	rtnl_lock();
	(void)call_netdevice_notifiers_info(NETDEV_PRE_TYPE_CHANGE, &info);
	int unmapped = eth->mc.count;
	(void)call_netdevice_notifiers_info(NETDEV_POST_TYPE_CHANGE, &info);
	rtnl_unlock();
	EXPECT_LT(unmapped, before);
	EXPECT_EQ(eth->mc.count, before);

	/* Enslaved to an ordinary master: nothing; to a layer-3 master: its addresses go. */
	net_device *master = fake_device("acvrf", 1, 100);
	netdev_notifier_changeupper_info upper = {{eth}, master, true, true};
	rtnl_lock();
	(void)call_netdevice_notifiers_info(NETDEV_CHANGEUPPER, &upper.info);
	rtnl_unlock();
	EXPECT_EQ(find("2001:db8:6::1"), g);
	// The same event is sent twice, with this flag as the only difference, which shows that the
	// flag decides.
	master->priv_flags |= NETDEV_PRIV_L3MDEV_MASTER;
	rtnl_lock();
	(void)call_netdevice_notifiers_info(NETDEV_CHANGEUPPER, &upper.info);
	rtnl_unlock();
	// Even the permanent address goes, since keep_addr_on_down is 0 here.
	EXPECT_EQ(find("2001:db8:6::1"), nullptr);
	EXPECT_EQ(find("fe80::211:22ff:fe33:4455"), nullptr);
	EXPECT_EQ(ipv6_dev_state_of(eth), idev) << "the state stays";
	// The reference from add() kept g valid for the comparisons, although the device had already
	// dropped the address.
	ipv6_ifaddr_put(g);
	master->priv_flags &= ~NETDEV_PRIV_L3MDEV_MASTER;
	unregister(master);
}

// Going below the minimum removes the state completely, and returning above it must build and
// configure a new one without a down and up.
TEST_F(Addrconf, MtuBelowTheMinimumEndsTheState)
{
	up(eth);
	ASSERT_GT(ipv6_ifaddr_count(idev), 0);
	rtnl_lock();
	EXPECT_EQ(dev_set_mtu(eth, 1000), 0);
	rtnl_unlock();
	// The fixture's idev is stale from here until it is loaded again below.
	EXPECT_EQ(ipv6_dev_state_of(eth), nullptr);
	rtnl_lock();
	EXPECT_EQ(dev_set_mtu(eth, 1500), 0);
	rtnl_unlock();
	idev = ipv6_dev_state_of(eth);
	ASSERT_NE(idev, nullptr) << "a new state";
	EXPECT_EQ(idev->config.mtu, 1500);
	EXPECT_NE(find("fe80::211:22ff:fe33:4455"), nullptr) << "configured again, the link up";
}

} // namespace

namespace
{

// A segment list loops when it comes back to this host after leaving it. The lists mix two local
// addresses with one remote address.
TEST_F(Addrconf, RplSegmentsLoopBackToThisHost)
{
	ipv6_ifaddr *a = add("2001:db8:a::1", 64, IFA_F_PERMANENT | IFA_F_NODAD);
	ipv6_ifaddr *b = add("2001:db8:b::1", 64, IFA_F_PERMANENT | IFA_F_NODAD);
	ASSERT_FALSE(is_error_ptr(a));
	ASSERT_FALSE(is_error_ptr(b));
	in6_addr l1 = addr("2001:db8:a::1"), l2 = addr("2001:db8:b::1"), r = addr("2001:db8:c::1");
	in6_addr one[] = {l1, r, l2};
	EXPECT_EQ(ipv6_rpl_segments_loop(net(), one, 3), 0) << "only one local before";
	// Local, local, remote, local: the last entry returns to the host after the packet has been
	// elsewhere, which counts as a loop.
	in6_addr two[] = {l1, l2, r, l1};
	EXPECT_EQ(ipv6_rpl_segments_loop(net(), two, 4), 1);
	in6_addr adjacent[] = {l1, l2, l1};
	EXPECT_EQ(ipv6_rpl_segments_loop(net(), adjacent, 3), 0) << "no remote between";
	remove(a);
	remove(b);
}

} // namespace

namespace
{

TEST_F(Addrconf, DeprecatedNeighbourSettingWarnsOncePerProgram)
{
	// Uses the table's default parameters, whose name appears in the expected message as
	// "default".
	const sysctl_table_entry *e = &ndisc_table.parms.sysctl_entries[NEIGH_VAR_RETRANS_TIME];
	ASSERT_STREQ(e->procname, "retrans_time");
	printk_capture cap;
	// The first read brings the warning and the second must not. An earlier read through this
	// handler in the same process would have used it up.
	for (int i = 0; i < 2; i++) {
		char buf[32] = {};
		size_t len = sizeof(buf);
		s64 pos = 0;
		ASSERT_EQ(ndisc_parms_sysctl_handler(e, 0, buf, &len, &pos), 0);
		EXPECT_STREQ(buf, "1000\n");
	}
	std::string t = cap.text();
	size_t at =
	    t.find("is using deprecated sysctl (syscall) net.ipv6.neigh.default.retrans_time"
		   " - use net.ipv6.neigh.default.retrans_time_ms instead");
	EXPECT_NE(at, std::string::npos) << t;
	// Starting 20 characters on skips the word "deprecated" in the message just found, so a hit
	// would mean a second warning.
	EXPECT_EQ(t.find("deprecated", at + 20), std::string::npos) << "once";
}

} // namespace

namespace
{

TEST_F(Addrconf, NeighboursGoWithTheDevice)
{
	up(eth);
	in6_addr peer = addr("fe80::99");
	neighbour *n = neigh_create_entry(&ndisc_table, &peer, eth, true);
	ASSERT_FALSE(is_error_or_null(n));
	// Drops the creator's reference. The table keeps its own, so the lookup below still finds the
	// entry.
	neigh_release(n);
	n = neigh_find_entry(&ndisc_table, &peer, eth);
	ASSERT_NE(n, nullptr);
	neigh_release(n);
	rtnl_lock();
	dev_close(eth);
	rtnl_unlock();
	EXPECT_EQ(neigh_find_entry(&ndisc_table, &peer, eth), nullptr) << "flushed on down";
}

} // namespace

namespace
{

TEST_F(Addrconf, ProxiedAddressListensOnItsSolicitedNodeGroup)
{
	// The group takes the low 24 bits of the address, so 12:3456 gives ff12:3456.
	in6_addr proxied = addr("2001:db8::12:3456"), group = addr("ff02::1:ff12:3456");
	rtnl_lock();
	EXPECT_EQ(neigh_proxy_create(&ndisc_table, net(), &proxied, eth, 0, 0, true), 0);
	EXPECT_TRUE(ipv6_dev_mc_joined(idev, &group));
	// The membership belongs to the proxy entry, so deleting the entry has to leave the group
	// again.
	EXPECT_EQ(neigh_proxy_delete(&ndisc_table, net(), &proxied, eth), 0);
	EXPECT_FALSE(ipv6_dev_mc_joined(idev, &group));
	EXPECT_NE(neigh_proxy_create(&ndisc_table, net(), &proxied, nullptr, 0, 0, true), 0)
	    << "a proxy entry needs a device";
	rtnl_unlock();
}

} // namespace

namespace
{

TEST_F(Addrconf, GenerationModesOfTheLinkLocalAddress)
{
	// A changed mode has no effect on an existing address. Closing removes the link-local address,
	// and coming up generates one by the new mode.
	auto cycle = [&] {
		rtnl_lock();
		dev_close(eth);
		rtnl_unlock();
		up(eth);
	};
	auto linklocal = [&](in6_addr *out) { return ipv6_linklocal_lookup(eth, 0, out) == 0; };
	in6_addr a, b;
	idev->config.addr_gen_mode = 2; /* no secret on the device or in "default" */
	up(eth);
	EXPECT_FALSE(linklocal(&a)) << "stable privacy without a secret: none";
	idev->config.addr_gen_mode = 1;
	cycle();
	EXPECT_FALSE(linklocal(&a)) << "mode 1: none";
	idev->config.addr_gen_mode = 3;
	cycle();
	ASSERT_TRUE(linklocal(&a));
	// Mode 3 stores its secret in the device's configuration, which is why the next cycle arrives
	// at the same address.
	EXPECT_TRUE(idev->config.stable_secret.set) << "drawn once for the device";
	EXPECT_NE(memcmp(a.s6_addr + 8, eth->dev_addr, 3), 0);
	cycle();
	ASSERT_TRUE(linklocal(&b));
	EXPECT_TRUE(ipv6_addr_equal(&a, &b)) << "the same over down and up";
	// Clears the secret, so the last round depends on mode 0 and the hardware address alone.
	idev->config.stable_secret = {};
	idev->config.addr_gen_mode = 0;
	cycle();
	ASSERT_TRUE(linklocal(&b));
	EXPECT_TRUE(ipv6_addr_equal(&b, &(a = addr("fe80::211:22ff:fe33:4455"))));
}

} // namespace

namespace
{

// Checks that the log message for a conflict takes the sender's address from the Ethernet header
// of the received packet.
TEST_F(Addrconf, DuplicateReportNamesTheSender)
{
	ipv6_ifaddr *p = add("2001:db8:d::1", 64, IFA_F_PERMANENT);
	ASSERT_FALSE(is_error_ptr(p));
	up(eth);
	addrconf_dad_start(p);
	run_step(p);
	skbuff *skb = __alloc_skb(64, GFP_KERNEL);
	skb_reserve(skb, 16);
	// Destination 33:33:ff:00:00:01, then source 02:aa:bb:cc:dd:ee, which the message must show,
	// then the IPv6 EtherType 86dd.
	const u8 frame[14] = {0x33, 0x33, 0xff, 0,    0,    1,    0x02,
			      0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x86, 0xdd};
	memcpy(skb_put(skb, 14), frame, 14);
	// The report reads the sender through the MAC header position, so it has to point at the frame
	// just copied in.
	skb_reset_mac_header(skb);
	printk_capture cap;
	ipv6_ifaddr_hold(p);
	addrconf_dad_duplicate(skb, p);
	EXPECT_NE(cap.text().find("IPv6 duplicate address 2001:db8:d::1 used by 02:aa:bb:cc:dd:ee "
				  "detected!"),
		  std::string::npos)
	    << cap.text();
	skb_free_now(skb);
	run_steps(p);
	EXPECT_TRUE(p->flags & IFA_F_DADFAILED);
	remove(p);
}

} // namespace

// Exercises the request functions behind address management: length checks, the temporary address
// that comes with a managing one, and the matching clean-up.
TEST_F(Addrconf, RequestsManageTemporariesAndCheckPrefixLengths)
{
	idev->config.use_tempaddr = 1;
	up(eth);
	in6_addr a = addr("2001:db8:4::1");
	ipv6_ifaddr_config req = {};
	req.addr = &a;
	// Temporary addresses need a 64-bit identifier, so a managing address with any prefix length
	// other than 64 must be refused.
	req.prefix_length = 80;
	req.flags = IFA_F_PERMANENT | IFA_F_MANAGETEMPADDR;
	req.valid_life = req.preferred_life = INFINITY_LIFE_TIME;
	rtnl_lock();
	EXPECT_EQ(addrconf_addr_add(net(), eth, &req, 0, 0, nullptr), -EINVAL) << "a /80";
	// One more than an IPv6 address has bits; refused even without the managing flag.
	req.prefix_length = 129;
	req.flags = IFA_F_PERMANENT;
	EXPECT_EQ(addrconf_addr_add(net(), eth, &req, 0, 0, nullptr), -EINVAL);
	req.prefix_length = 64;
	req.flags = IFA_F_PERMANENT | IFA_F_MANAGETEMPADDR;
	ASSERT_EQ(addrconf_addr_add(net(), eth, &req, 0, 0, nullptr), 0);
	rtnl_unlock();
	ipv6_ifaddr *pub = find("2001:db8:4::1");
	ASSERT_NE(pub, nullptr);
	EXPECT_EQ(pub->scope, 0);
	/* A managing address makes a temporary one in its /64, and its prefix route exists. */
	ASSERT_FALSE(list_empty(&idev->temporary_list));
	ipv6_ifaddr *t = list_first_entry(&idev->temporary_list, ipv6_ifaddr, temp_link);
	EXPECT_EQ(t->public_addr, pub);
	EXPECT_EQ(memcmp(&t->addr, &a, 8), 0);
	// The lookup returns the route with a reference, which is dropped once its presence has been
	// checked.
	fib6_route_info *r = addrconf_route_prefix_find(&a, 64, eth, 0, 0, true);
	EXPECT_NE(r, nullptr);
	if (r)
		fib6_route_info_put(r);
	/* Deleting it takes its temporaries and the prefix route along. */
	rtnl_lock();
	// The three failing requests come first and must leave the address in place: a length that
	// does not match, a length above 128, and an unknown interface index.
	EXPECT_EQ(addrconf_addr_delete(net(), eth->ifindex, &a, 48, nullptr), -EADDRNOTAVAIL);
	EXPECT_EQ(addrconf_addr_delete(net(), eth->ifindex, &a, 200, nullptr), -EINVAL);
	EXPECT_EQ(addrconf_addr_delete(net(), 9999, &a, 64, nullptr), -ENODEV);
	EXPECT_EQ(addrconf_addr_delete(net(), eth->ifindex, &a, 64, nullptr), 0);
	rtnl_unlock();
	EXPECT_TRUE(list_empty(&idev->temporary_list));
	EXPECT_EQ(find("2001:db8:4::1"), nullptr);
	r = addrconf_route_prefix_find(&a, 64, eth, 0, 0, true);
	EXPECT_EQ(r, nullptr);
	if (r)
		fib6_route_info_put(r);
}
