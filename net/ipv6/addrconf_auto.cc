/*
 * Automatic addresses: interface identifiers (from the hardware address,
 * the ISATAP form of an IPv4 address, and stable-privacy identifiers from
 * SHA-1 over one block), the link-local address of a device, temporary
 * (privacy) addresses, and addresses made from router-advertised prefixes
 * with the RFC 4862 two-hour rule.
 */
#include <norva/addrconf.h>
#include <norva/bug.h>
#include <norva/crypto/sha1.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/ip6_fib.h>
#include <norva/jiffies.h>
#include <norva/net_namespace.h>
#include <norva/netdevice.h>
#include <norva/netlink.h>
#include <norva/printk.h>
#include <norva/random.h>
#include <norva/rtnetlink.h>
#include <norva/string.h>

#include "addrconf_internal.h"

namespace
{

constexpr u16 ARPHRD_ARCNET = 7, ARPHRD_IEEE1394 = 24, ARPHRD_INFINIBAND = 32, ARPHRD_RAWIP = 519,
	      ARPHRD_TUNNEL = 768, ARPHRD_TUNNEL6 = 769, ARPHRD_FDDI = 774, ARPHRD_SIT = 776,
	      ARPHRD_IPGRE = 778, ARPHRD_IP6GRE = 823, ARPHRD_6LOWPAN = 825;

// Guards the static block and hash context in ipv6_iid_stable, which are shared by all devices.
DEFINE_SPINLOCK(stable_lock);

// Rejects identifiers with a reserved meaning: all zero (the subnet-router anycast address), the
// range from 0200:5eff:fe00:0 upwards, and the 128 subnet anycast identifiers at the top of
// fdff:ffff:ffff:ff80.
bool reserved_stable(const u8 *id)
{
	u32 hi = u32(id[0]) << 24 | u32(id[1]) << 16 | u32(id[2]) << 8 | id[3];
	u32 lo = u32(id[4]) << 24 | u32(id[5]) << 16 | u32(id[6]) << 8 | id[7];
	return (!hi && !lo) || (hi == 0x02005effu && lo >= 0xfe000000u) ||
	       (hi == 0xfdffffffu && lo >= 0xffffff80u);
}

// Differs from reserved_stable in the second range, where the fifth byte must be exactly 0xfe:
// 0200:5eff:ff00:0 passes here and is refused there.
bool reserved_temporary(const u8 *id)
{
	u32 hi = u32(id[0]) << 24 | u32(id[1]) << 16 | u32(id[2]) << 8 | id[3];
	u32 lo = u32(id[4]) << 24 | u32(id[5]) << 16 | u32(id[6]) << 8 | id[7];
	return (!hi && !lo) || (hi == 0x02005effu && id[4] == 0xfe) ||
	       (hi == 0xfdffffffu && lo >= 0xffffff80u);
}

// Stretches a 48-bit hardware address to 64 bits by putting ff fe in the middle. With invert the
// universal/local bit is flipped, so 00 11 22 33 44 55 becomes 02 11 22 ff fe 33 44 55.
void eui48(u8 *out, const u8 *a, bool invert)
{
	out[0] = a[0];
	out[1] = a[1];
	out[2] = a[2];
	out[3] = 0xff;
	out[4] = 0xfe;
	out[5] = a[3];
	out[6] = a[4];
	out[7] = a[5];
	if (invert)
		out[0] ^= 0x02;
}

// Whole seconds since a tick stamp. The subtraction is unsigned, so it survives a wrap of the
// counter; a part of a second is dropped.
u32 now_seconds_age(u32 since)
{
	return (addrconf_now() - since) / HZ;
}

} // namespace

extern "C" {

// Makes an ISATAP identifier: 00 00 5e fe or 02 00 5e fe followed by the IPv4 address in network
// order. The bytes 0a 01 02 03 are a private address and give 00 00 5e fe 0a 01 02 03. An address
// of zero returns -1.
int ipv6_iid_isatap(u8 *out, be32 addr)
{
	u32 a = be32_to_cpu(addr);
	if (!a)
		return -1;
	// IPv4 ranges that are not globally unique, such as private, loopback, link-local, test and
	// multicast ones, leave the universal bit clear.
	bool priv = (a >> 24) == 10 || (a >> 24) == 127 || (a >> 16) == 0xa9fe ||
		    (a >> 20) == 0xac1 || (a >> 8) == 0xc00002 || (a >> 8) == 0xc05863 ||
		    (a >> 16) == 0xc0a8 || (a >> 17) == (0xc612 >> 1) || (a >> 28) == 0xe ||
		    a == 0xffffffffu;
	out[0] = priv ? 0x00 : 0x02;
	out[1] = 0;
	out[2] = 0x5e;
	out[3] = 0xfe;
	memcpy(out + 4, &addr, 4);
	return 0;
}

// Derives the 8-byte identifier from the device's hardware address in the way its link type calls
// for. It returns 0, or -1 when the type is unknown or the address length does not fit, and
// callers then look for another source or go without an address.
int ipv6_iid_hardware(u8 *out, const net_device *dev)
{
	switch (dev->type) {
	case ARPHRD_ETHER:
	case ARPHRD_FDDI:
		if (dev->addr_len != 6)
			return -1;
		// A non-zero dev_id tells apart devices that share one hardware address. It replaces the
		// ff fe bytes, and because the result is then not globally unique, the universal bit is
		// not flipped.
		eui48(out, dev->dev_addr, !dev->dev_id);
		if (dev->dev_id) {
			out[3] = u8(dev->dev_id >> 8);
			out[4] = u8(dev->dev_id);
		}
		return 0;
	case ARPHRD_ARCNET:
		if (dev->addr_len != 1)
			return -1;
		memset(out, 0, 7);
		out[7] = dev->dev_addr[0];
		return 0;
	case ARPHRD_IEEE1394:
		if (dev->addr_len != 16)
			return -1;
		memcpy(out, dev->dev_addr, 8);
		out[0] ^= 0x02;
		return 0;
	case ARPHRD_INFINIBAND:
		if (dev->addr_len != 20)
			return -1;
		// The last 8 of the 20 bytes hold the port's identifier. The bit is set here, not flipped,
		// so it ends up on whatever its value was.
		memcpy(out, dev->dev_addr + 12, 8);
		out[0] |= 0x02;
		return 0;
	case ARPHRD_RAWIP:
	case ARPHRD_TUNNEL6:
	case ARPHRD_IP6GRE:
		// These devices use perm_addr and not dev_addr for their identifier.
		eui48(out, dev->perm_addr, true);
		return 0;
	case ARPHRD_6LOWPAN:
		if (dev->addr_len == 6) {
			eui48(out, dev->dev_addr, false);
			return 0;
		}
		if (dev->addr_len == 8) {
			memcpy(out, dev->dev_addr, 8);
			out[0] ^= 0x02;
			return 0;
		}
		return -1;
	case ARPHRD_SIT:
		if (!(dev->priv_flags & NETDEV_PRIV_ISATAP))
			return -1;
		[[fallthrough]];
	case ARPHRD_TUNNEL:
	case ARPHRD_IPGRE: {
		be32 a;
		memcpy(&a, dev->dev_addr, 4);
		return ipv6_iid_isatap(out, a);
	}
	default:
		return -1;
	}
}

// Fills the lower half of addr with a stable-privacy identifier: a SHA-1 over the secret, the
// prefix, the hardware address and a counter. The same inputs give the same result, yet it differs
// from network to network. The caller must have the prefix in the first 8 bytes already. On -1 the
// lower half is unchanged.
int ipv6_iid_stable(in6_addr *addr, u8 dad_counter, const ipv6_dev_state *idev)
{
	const ipv6_stable_secret *secret = nullptr;
	if (idev->config.stable_secret.set) {
		secret = &idev->config.stable_secret;
	} else {
		// The device's own secret comes first, then the one in the namespace defaults. Without
		// either, no identifier can be made.
		const ipv6_dev_config *d = addrconf_net(dev_net(idev->dev))->deflt;
		if (d && d->stable_secret.set)
			secret = &d->stable_secret;
	}
	if (!secret)
		return -1;
	int retries = addrconf_net(dev_net(idev->dev))->idgen_retries;
	static u8 block[SHA1_BLOCK_SIZE];
	static sha1_hash_ctx ctx;
	for (;;) {
		spin_lock_bh(&stable_lock);
		sha1_init(&ctx);
		// The block is cleared each time because it is static and a short hardware address leaves
		// bytes unwritten; leftovers from another device would change the hash.
		memset(block, 0, sizeof(block));
		memcpy(block, &secret->secret, 16);
		memcpy(block + 16, addr, 8);
		// The layout is fixed: secret at 0, prefix at 16, hardware address at 24, counter at 56.
		// The cap of 32 bytes keeps the address from running into the counter. Moving a field
		// would change every stable address.
		u32 n = idev->dev->addr_len < 32 ? idev->dev->addr_len : 32;
		memcpy(block + 24, idev->dev->perm_addr, n);
		block[56] = dad_counter;
		sha1_update(&ctx, block, SHA1_BLOCK_SIZE);
		u8 id[8];
		for (int i = 0; i < 2; i++) {
			// Exactly one full block was hashed, so the state words are read directly with no
			// final padding step. The first two, written high byte first, form the identifier.
			u32 w = ctx.h[i];
			id[i * 4] = u8(w >> 24);
			id[i * 4 + 1] = u8(w >> 16);
			id[i * 4 + 2] = u8(w >> 8);
			id[i * 4 + 3] = u8(w);
		}
		spin_unlock_bh(&stable_lock);
		if (!reserved_stable(id)) {
			memcpy(addr->s6_addr + 8, id, 8);
			return 0;
		}
		// A reserved result is retried with the next counter value, which changes the hash, until
		// the namespace's retry limit is passed.
		if (++dad_counter > retries)
			return -1;
	}
}

// Gives the device a random secret once. A secret already set is kept, since replacing it would
// change the device's stable addresses.
void addrconf_secret_random_init(ipv6_dev_state *idev)
{
	if (idev->config.stable_secret.set)
		return;
	get_random_bytes(&idev->config.stable_secret.secret, 16);
	idev->config.stable_secret.set = true;
}

// Adds a permanent link-local address with its fe80::/64 route and starts duplicate detection. If
// the address cannot be created, for example because it exists already, the function leaves
// without adding the route.
void addrconf_linklocal_add(ipv6_dev_state *idev, const in6_addr *addr, u32 flags)
{
	ipv6_ifaddr_config cfg = {};
	cfg.addr = addr;
	cfg.prefix_length = 64;
	cfg.origin = IFAPROT_KERNEL_LL;
	cfg.flags = IFA_F_PERMANENT | flags;
	cfg.valid_life = cfg.preferred_life = INFINITY_LIFE_TIME;
	cfg.scope = IPV6_ADDR_LINKLOCAL;
	ipv6_ifaddr *ifa = ipv6_ifaddr_create(idev, &cfg, true, nullptr);
	if (is_error_ptr(ifa))
		return;
	in6_addr prefix = {};
	prefix.s6_addr[0] = 0xfe;
	prefix.s6_addr[1] = 0x80;
	(void)addrconf_route_prefix_add(&prefix, 64, 256, idev->dev, 0, 0, GFP_ATOMIC);
	addrconf_dad_start(ifa);
	// Drops the creator's reference; the hash and the device list keep the address alive.
	ipv6_ifaddr_put(ifa);
}

// Creates the link-local address according to addr_gen_mode: 0 uses the hardware address, 2 the
// stable secret, 3 the same after making a random secret if there is none. Other modes create
// nothing. L3 master devices and those marked NO_ADDRCONF are left out.
void addrconf_linklocal_generate(ipv6_dev_state *idev)
{
	net_device *dev = idev->dev;
	if ((dev->priv_flags & NETDEV_PRIV_L3MDEV_MASTER) ||
	    (dev->priv_flags & NETDEV_PRIV_NO_ADDRCONF))
		return;
	in6_addr addr = {};
	addr.s6_addr[0] = 0xfe;
	addr.s6_addr[1] = 0x80;
	switch (idev->config.addr_gen_mode) {
	case 3:
		addrconf_secret_random_init(idev);
		[[fallthrough]];
	case 2:
		if (!ipv6_iid_stable(&addr, 0, idev))
			addrconf_linklocal_add(idev, &addr, IFA_F_STABLE_PRIVACY);
		break;
	case 0:
		if (!ipv6_iid_hardware(addr.s6_addr + 8, dev))
			addrconf_linklocal_add(idev, &addr, 0);
		break;
	default:
		break;
	}
}

void addrconf_sit_config(net_device *dev)
{
	ASSERT_RTNL();
	ipv6_dev_state *idev = ipv6_dev_state_get_or_create(dev);
	if (is_error_ptr(idev))
		return;
	if (dev->priv_flags & NETDEV_PRIV_ISATAP) {
		addrconf_linklocal_generate(idev);
		return;
	}
	bool p2p = dev->flags & IFF_POINTOPOINT;
	in6_addr addr = {};
	int plen;
	u16 scope;
	u32 rflags = 0;
	if (p2p) {
		// Mode 1 asks for no link-local address, but the multicast route is still added.
		if (idev->config.addr_gen_mode == 1)
			goto multicast;
		addr.s6_addr[0] = 0xfe;
		addr.s6_addr[1] = 0x80;
		plen = 64;
		scope = IPV6_ADDR_LINKLOCAL;
	} else {
		// A tunnel without a fixed far end gets an IPv4-compatible address: 96 zero bits followed
		// by the tunnel's IPv4 address.
		plen = 96;
		scope = IPV6_ADDR_COMPATV4;
		rflags = RTF_NONEXTHOP;
	}
	/* The device's own IPv4 address; the walk over the other devices' IPv4 addresses waits
	 * for a tunnel driver that leaves it unset. */
	if (memcmp(dev->dev_addr, "\0\0\0\0", 4)) {
		memcpy(addr.s6_addr + 12, dev->dev_addr, 4);
		addrconf_add_fixed(idev, &addr, plen, scope, IFAPROT_UNSPEC);
		(void)addrconf_route_prefix_add(&addr, plen, 256, dev, 0, rflags, GFP_KERNEL);
	}
multicast:
	if (p2p)
		(void)addrconf_route_multicast_add(dev);
}

/* Temporary addresses. */

int ipv6_create_tempaddr(ipv6_ifaddr *pub, bool block)
{
	// Makes a temporary address in the prefix of pub, with a random identifier and lifetimes
	// bounded by those of pub. It returns 0, or -1 if the feature is off, the tries are used up or
	// too little preferred time is left. The extra hold keeps the device state through the loop,
	// so each way out must put it.
	ipv6_dev_state *idev = pub->devstate;
	ipv6_dev_state_hold(idev);
	for (;;) {
		spin_lock_bh(&idev->lock);
		if (idev->config.use_tempaddr <= 0) {
			spin_unlock_bh(&idev->lock);
			pr_info("IPv6: %s: use_tempaddr is disabled\n", "ipv6_create_tempaddr");
			ipv6_dev_state_put(idev);
			return -1;
		}
		spin_lock(&pub->lock);
		// Each pass of the loop counts, including those after a failed creation, so this also
		// bounds the loop. With regen_max_retry at 3, the fourth try turns temporary addresses off
		// for the whole device.
		if (pub->renewals++ >= idev->config.regen_max_retry) {
			idev->config.use_tempaddr = -1;
			spin_unlock(&pub->lock);
			spin_unlock_bh(&idev->lock);
			pr_warn("IPv6: %s: regeneration time exceeded - disabled temporary address "
				"support\n",
				"ipv6_create_tempaddr");
			ipv6_dev_state_put(idev);
			return -1;
		}
		// This reference passes to the new address as its public_addr. Each path that creates none
		// has to drop it.
		ipv6_ifaddr_hold(pub);
		in6_addr addr = pub->addr;
		do
			get_random_bytes(addr.s6_addr + 8, 8);
		while (reserved_temporary(addr.s6_addr + 8));
		u32 age = (addrconf_now() - pub->refreshed_at) / HZ;
		u32 advance = addrconf_regen_advance(idev);
		// The offset keeps devices from replacing their addresses in step. With the defaults of
		// 86400 preferred seconds and a factor of 600 the limit is 600, as long as the advance is
		// below 85800, and an offset above it is redrawn from 0 to 599.
		int limit = idev->config.temp_prefered_lft - int(advance);
		if (limit > idev->config.max_desync_factor)
			limit = idev->config.max_desync_factor;
		if (idev->desync_offset > u32(limit))
			idev->desync_offset = limit <= 0 ? 0 : get_random_u32() % u32(limit);
		// Lifetimes count from the last refresh of pub, not from now, so the age is added.
		// Refreshed 100 seconds ago, 172800 becomes 172900, which leaves 172800 from this moment.
		// The result never exceeds what pub itself has.
		u32 valid = u32(idev->config.temp_valid_lft) + age;
		if (pub->valid_life < valid)
			valid = pub->valid_life;
		u32 preferred = u32(idev->config.temp_prefered_lft) + age - idev->desync_offset;
		if (valid < preferred)
			preferred = valid;
		if (pub->preferred_life < preferred)
			preferred = pub->preferred_life;
		u32 plen = pub->prefix_length;
		u32 refreshed = pub->refreshed_at;
		u32 flags = IFA_F_TEMPORARY | (pub->flags & IFA_F_OPTIMISTIC);
		spin_unlock(&pub->lock);
		spin_unlock_bh(&idev->lock);
		u32 age2 = (addrconf_now() - refreshed + 20) / HZ;
		if (preferred <= age2 + advance) {
			// An address that would need replacing at once is useless, so its preferred time is
			// raised to one second beyond that point: age 10 and advance 5 need 16. If valid or
			// the public address's preferred time does not allow this, no address is made.
			u64 p = u64(age2) + advance + 1;
			if (p > 0xffffffffu || p > valid || p > pub->preferred_life) {
				ipv6_ifaddr_put(pub);
				ipv6_dev_state_put(idev);
				return -1;
			}
			preferred = u32(p);
		}
		ipv6_ifaddr_config cfg = {};
		cfg.addr = &addr;
		cfg.prefix_length = plen;
		cfg.flags = flags;
		cfg.valid_life = valid;
		cfg.preferred_life = preferred;
		cfg.scope = ipv6_addr_scope_bits(__ipv6_addr_type(&addr));
		cfg.public_addr = pub;
		cfg.created_at = addrconf_now();
		cfg.refreshed_at = refreshed;
		ipv6_ifaddr *ifa = ipv6_ifaddr_create(idev, &cfg, block, nullptr);
		if (is_error_ptr(ifa)) {
			// ipv6_ifaddr_create has already let go of the public address, so this is the only put
			// for it. The next pass draws new random bits.
			ipv6_ifaddr_put(pub);
			pr_info("IPv6: %s: retry temporary address regeneration\n",
				"ipv6_create_tempaddr");
			continue;
		}
		addrconf_dad_start(ifa);
		ipv6_ifaddr_put(ifa);
		ipv6_dev_state_put(idev);
		return 0;
	}
}

void addrconf_temp_refresh(ipv6_dev_state *idev, ipv6_ifaddr *pub, u32 valid, u32 preferred,
			   bool create, u32 now)
{
	// Applies new lifetimes to the temporary addresses of pub, within their own age limits, and
	// creates one if asked to or if pub has none while time remains.
	u32 asked_preferred = preferred;
	bool first = true;
	spin_lock_bh(&idev->lock);
	list_head *p;
	list_for_each(p, &idev->temporary_list)
	{
		ipv6_ifaddr *t = list_entry(p, ipv6_ifaddr, temp_link);
		if (t->public_addr != pub)
			continue;
		// The limits run from creation, so repeated advertisements cannot keep a temporary address
		// alive for ever. With 172800 seconds allowed and an age of 172000, at most 800 remain.
		s64 age = s64((now - t->created_at) / HZ);
		s64 vl = s64(idev->config.temp_valid_lft) - age;
		s64 pl = s64(idev->config.temp_prefered_lft) - s64(idev->desync_offset) - age;
		u32 valid_limit = vl > 0 ? u32(vl) : 0;
		u32 preferred_limit = pl > 0 ? u32(pl) : 0;
		if (valid > valid_limit)
			valid = valid_limit;
		if (preferred > preferred_limit)
			preferred = preferred_limit;
		spin_lock(&t->lock);
		if (first && asked_preferred)
			t->renewals = 0;
		first = false;
		t->valid_life = valid;
		t->preferred_life = preferred;
		t->refreshed_at = now;
		if (preferred)
			t->flags &= ~IFA_F_DEPRECATED;
		// A tentative address has not been announced yet, so there is no change to report.
		bool tentative = t->flags & IFA_F_TENTATIVE;
		spin_unlock(&t->lock);
		if (!tentative)
			ipv6_ifaddr_notify(0, t);
	}
	bool none = true;
	list_for_each(p, &idev->temporary_list)
	{
		if (list_entry(p, ipv6_ifaddr, temp_link)->public_addr == pub)
			none = false;
	}
	// Lifetimes of zero mean the public address is being withdrawn, so no replacement is made
	// then.
	if (none && (valid || preferred))
		create = true;
	// The lock must be released first, because ipv6_create_tempaddr takes it itself.
	spin_unlock_bh(&idev->lock);
	if (create && idev->config.use_tempaddr > 0)
		(void)ipv6_create_tempaddr(pub, false);
}

// Deletes the temporary addresses of pub one at a time. ipv6_ifaddr_delete takes the device lock
// and unlinks the entry, so the walk cannot go on across it and starts again from the head. It
// also needs the RTNL lock.
void addrconf_temp_delete_all(ipv6_dev_state *idev, ipv6_ifaddr *pub)
{
	for (;;) {
		ipv6_ifaddr *victim = nullptr;
		spin_lock_bh(&idev->lock);
		list_head *p;
		list_for_each(p, &idev->temporary_list)
		{
			ipv6_ifaddr *t = list_entry(p, ipv6_ifaddr, temp_link);
			if (t->public_addr == pub) {
				victim = t;
				// Keeps the victim alive once the lock is gone; ipv6_ifaddr_delete uses up this
				// reference.
				ipv6_ifaddr_hold(t);
				break;
			}
		}
		spin_unlock_bh(&idev->lock);
		if (!victim)
			return;
		ipv6_ifaddr_delete(victim);
	}
}

/* Prefixes from router advertisements. */

int addrconf_prefix_address_update(net_namespace *net, net_device *dev, const u8 *option,
				   ipv6_dev_state *idev, const in6_addr *addr, int type, u32 flags,
				   bool, bool from_token, u32 valid, u32 preferred)
{
	// Creates or refreshes the address made from an advertised prefix. A strict lookup is used
	// because only an address on this very device counts. An unknown address with a valid lifetime
	// of 0 changes nothing and returns 0; -1 means that no address could be created.
	ipv6_ifaddr *ifa = ipv6_ifaddr_lookup(net, addr, dev, true);
	bool created = false;
	if (!ifa && valid) {
		int max = idev->config.max_addresses;
		// Advertised prefixes could otherwise add addresses without end. A max_addresses of 0
		// means no limit.
		if (max && ipv6_ifaddr_count(idev) >= max)
			return -1;
		ipv6_ifaddr_config cfg = {};
		cfg.addr = addr;
		cfg.prefix_length = option[2];
		cfg.flags = flags;
		cfg.valid_life = valid;
		cfg.preferred_life = preferred;
		cfg.scope = ipv6_addr_scope_bits(u32(type));
		cfg.origin = IFAPROT_KERNEL_RA;
		ifa = ipv6_ifaddr_create(idev, &cfg, false, nullptr);
		if (is_error_ptr(ifa))
			return -1;
		spin_lock_bh(&ifa->lock);
		// Marks this as an address from which temporary ones are derived.
		ifa->flags |= IFA_F_MANAGETEMPADDR;
		ifa->created_at = addrconf_now();
		ifa->from_token = from_token;
		spin_unlock_bh(&ifa->lock);
		addrconf_dad_start(ifa);
		created = true;
	}
	if (ifa) {
		spin_lock_bh(&ifa->lock);
		u32 stored = 0;
		if (ifa->valid_life == INFINITY_LIFE_TIME) {
			stored = INFINITY_LIFE_TIME;
		} else {
			u32 elapsed = now_seconds_age(ifa->refreshed_at);
			stored = ifa->valid_life > elapsed ? ifa->valid_life - elapsed : 0;
		}
		bool update = !created && stored > 0;
		if (update && !idev->config.ra_honor_pio_life) {
			// The two-hour rule: an advertisement may not cut the remaining time below 7200
			// seconds, or below what is left if that is less. With 10000 left, an advertised 60
			// becomes 7200; with 3000 left it becomes 3000; an advertised 9000 is taken as it is.
			// ra_honor_pio_life turns the rule off.
			u32 floor = stored < 7200 ? stored : 7200;
			if (valid < floor)
				valid = floor;
		}
		bool tentative = ifa->flags & IFA_F_TENTATIVE;
		if (update) {
			ifa->valid_life = valid;
			ifa->preferred_life = preferred;
			ifa->refreshed_at = addrconf_now();
			ifa->flags &= ~IFA_F_DEPRECATED;
		}
		spin_unlock_bh(&ifa->lock);
		if (update && !tentative)
			ipv6_ifaddr_notify(0, ifa);
		// Temporary addresses follow with the lifetimes as adjusted above, and a newly created
		// address asks for its first one.
		addrconf_temp_refresh(idev, ifa, valid, preferred, created, addrconf_now());
		// Drops the reference that came from the lookup or from the creation.
		ipv6_ifaddr_put(ifa);
		addrconf_lifetime_check_soon(net);
	}
	return 0;
}

// Handles one prefix information option. On-link prefixes create, refresh or remove a route,
// autonomous ones an address, and the prefix is then announced over netlink. Options that are
// short, inconsistent or for link-local or multicast prefixes are ignored. The device state is
// held from here on, so each return must put it.
void addrconf_prefix_received(net_device *dev, const u8 *opt, int length, bool has_source_lladdr)
{
	if (length < 32)
		return;
	in6_addr prefix;
	memcpy(&prefix, opt + 16, 16);
	u32 ptype = __ipv6_addr_type(&prefix);
	if (ptype & (IPV6_ADDR_MULTICAST | IPV6_ADDR_LINKLOCAL))
		return;
	u32 valid = u32(opt[4]) << 24 | u32(opt[5]) << 16 | u32(opt[6]) << 8 | opt[7];
	u32 preferred = u32(opt[8]) << 24 | u32(opt[9]) << 16 | u32(opt[10]) << 8 | opt[11];
	if (preferred > valid) {
		pr_warn("IPv6: addrconf: prefix option has invalid lifetime\n");
		return;
	}
	ipv6_dev_state *idev = ipv6_dev_state_of(dev);
	if (!idev)
		return;
	ipv6_dev_state_hold(idev);
	net_namespace *net = dev_net(dev);
	u8 plen = opt[2], flags = opt[3];
	// Very short lifetimes are ignored, but 0 is let through because it withdraws the prefix.
	if (valid && valid < u32(idev->config.accept_ra_min_lft)) {
		ipv6_dev_state_put(idev);
		return;
	}
	// The on-link flag. Only routes that came from advertisements are looked up, so a prefix route
	// added by hand is not altered.
	if (flags & 0x80) {
		unsigned long expiry =
		    valid == INFINITY_LIFE_TIME
			? 0
			: (valid > ADDRCONF_LIFETIME_CAP ? ADDRCONF_LIFETIME_CAP : valid) * HZ;
		fib6_route_info *r = addrconf_route_prefix_find(
		    &prefix, plen, dev, RTF_ADDRCONF | RTF_PREFIX_RT, RTF_DEFAULT, true);
		if (r) {
			if (!valid) {
				(void)rt6_route_delete(net, r, false);
			} else if (valid != INFINITY_LIFE_TIME) {
				r->expires = jiffies + expiry;
				r->flags |= RTF_EXPIRES;
				fib6_gc_list_add(r);
			} else {
				// An infinite lifetime turns an expiring route into a lasting one, which must also
				// leave the garbage collection list.
				r->flags &= ~RTF_EXPIRES;
				r->expires = 0;
				fib6_gc_list_del(r);
			}
			fib6_route_info_put(r);
		} else if (valid) {
			u32 rflags = RTF_ADDRCONF | RTF_PREFIX_RT;
			unsigned long ticks = 0;
			if (valid != INFINITY_LIFE_TIME) {
				rflags |= RTF_EXPIRES;
				// A new route takes its lifetime in hundredths of a second, while r->expires above
				// is in ticks. If HZ is 1000, 1800 seconds are 1800000 ticks and become 180000.
				ticks = expiry / (HZ / 100);
			}
			(void)addrconf_route_prefix_add(&prefix, plen, 0, dev, ticks, rflags,
							GFP_ATOMIC);
		}
	}
	if ((flags & 0x40) && idev->config.autoconf &&
	    !(idev->config.ra_honor_pio_pflag && (flags & 0x10))) {
		// The identifiers made below are 64 bits long, so only a /64 prefix can be completed to an
		// address.
		if (plen != 64) {
			ipv6_dev_state_put(idev);
			return;
		}
		in6_addr addr = {};
		// The prefix has to be in place before ipv6_iid_stable runs, since it is part of the hash.
		memcpy(&addr, &prefix, 8);
		u32 aflags = 0;
		bool from_token = false;
		// The identifier comes from the first source that works: a configured token, the stable
		// secret in modes 2 and 3, the hardware address, and last the lower half of an existing
		// link-local address that is no longer tentative.
		if (!ipv6_addr_any(&idev->token)) {
			memcpy(addr.s6_addr + 8, idev->token.s6_addr + 8, 8);
			from_token = true;
		} else if ((idev->config.addr_gen_mode == 2 || idev->config.addr_gen_mode == 3) &&
			   !ipv6_iid_stable(&addr, 0, idev)) {
			aflags = IFA_F_STABLE_PRIVACY;
		} else if (ipv6_iid_hardware(addr.s6_addr + 8, dev)) {
			in6_addr ll;
			if (ipv6_linklocal_lookup(dev, IFA_F_TENTATIVE, &ll)) {
				ipv6_dev_state_put(idev);
				return;
			}
			memcpy(addr.s6_addr + 8, ll.s6_addr + 8, 8);
		}
		if (addrconf_prefix_address_update(
			net, dev, opt, idev, &addr, int(__ipv6_addr_type(&addr)), aflags,
			has_source_lladdr, from_token, valid, preferred) < 0) {
			ipv6_dev_state_put(idev);
			return;
		}
	}
	/* The prefix announcement (RTM_NEWPREFIX). */
	skbuff *skb = __alloc_skb(128, GFP_ATOMIC);
	if (!skb) {
		// Listeners are told that they missed a message, so they can read the state anew.
		rtnl_report_group_error(net, RTNLGRP_IPV6_PREFIX, -ENOBUFS);
	} else {
		// The fixed message header, laid out without hidden padding; 10 is AF_INET6. With a
		// 16-byte netlink header and attributes of 20 and 12 bytes the message takes 60 bytes,
		// well within the 128 allocated.
		struct {
			u8 family, pad1;
			u16 pad2;
			s32 ifindex;
			u8 type, plen, flags, pad3;
		} hdr = {10, 0, 0, dev->ifindex, opt[0], plen, flags, 0};
		static_assert(sizeof(hdr) == 12);
		u32 ci[2] = {preferred, valid};
		netlink_msg_header *h = netlink_msg_header_put(skb, 0, 0, RTM_NEWPREFIX, 12, 0);
		if (!h || (memcpy(nlmsg_data(h), &hdr, 12), nla_put(skb, 1, 16, &prefix)) ||
		    nla_put(skb, 2, 8, ci)) {
			// The buffer was sized for this message, so running out of room would mean that the
			// sizes no longer agree.
			WARN_ON(true);
			skb_free_now(skb);
		} else {
			netlink_msg_end(skb, h);
			(void)rtnl_send_notification(skb, net, 0, RTNLGRP_IPV6_PREFIX, nullptr,
						     GFP_ATOMIC);
		}
	}
	ipv6_dev_state_put(idev);
}

} // extern "C"
