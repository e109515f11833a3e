/*
 * The address state machine: duplicate address detection with its
 * probes, completion (listeners told, the first router solicitation) and
 * failure (the address disabled, removed or replaced); router
 * solicitation with its back-off; the per-namespace lifetime worker; and
 * temporary addresses. Probes and solicitations leave through
 * `addrconf_send`, whose slots Neighbour Discovery fills (empty: nothing
 * is sent).
 */
#include <norva/addrconf.h>
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/ip6_fib.h>
#include <norva/jiffies.h>
#include <norva/neighbour.h>
#include <norva/net_namespace.h>
#include <norva/net_utils.h>
#include <norva/netdevice.h>
#include <norva/printk.h>
#include <norva/random.h>
#include <norva/rtnetlink.h>
#include <norva/string.h>

#include "addrconf_internal.h"

namespace
{

// Drives each address from PREPROBE through PROBING to PROBED, or through PROBE_FAILED to an
// abort, with one delayed work item per address. addrconf_dad_schedule queues the item,
// addrconf_dad_worker takes the next step under the routing-netlink lock, and
// addrconf_dad_duplicate marks a failure and leaves the worker to act on it. A queued work item
// and an armed solicitation timer each own one reference, which the schedule, cancel and expiry
// code keep balanced. Where both spinlocks are needed, the device's is taken before the address's.
// The lifetime check walks the hash buckets and queues its own next run.
constexpr u16 ARPHRD_TUNNEL = 768;

void send_probe(net_device *dev, const in6_addr *addr, u64 nonce)
{
	if (addrconf_send.probe)
		addrconf_send.probe(dev, addr, nonce);
}

void send_router_solicit(net_device *dev, const in6_addr *saddr)
{
	if (addrconf_send.router_solicit)
		addrconf_send.router_solicit(dev, saddr);
}

void send_advertise(net_device *dev, const in6_addr *addr, bool router)
{
	if (addrconf_send.advertise)
		addrconf_send.advertise(dev, addr, router);
}

const ipv6_dev_config *all_of(const ipv6_dev_state *idev)
{
	return addrconf_net(dev_net(idev->dev))->all;
}

// A forwarding device listens to router advertisements only with accept_ra at 2; otherwise any
// non-zero value will do. With accept_ra 1, turning forwarding on makes this false.
bool accepts_ra(const ipv6_dev_state *idev)
{
	const ipv6_dev_config &c = idev->config;
	return c.forwarding ? c.accept_ra == 2 : c.accept_ra != 0;
}

// Compares wrapping 32-bit stamps by the sign of their difference, which holds while they are less
// than 2^31 ticks apart. For a = 0xfffffff0 and b = 0x10 the difference is -32, so a counts as
// earlier although its number is larger.
int time_before_u32(u32 a, u32 b)
{
	return s32(a - b) < 0;
}

void dad_complete(ipv6_ifaddr *ifa, bool new_generation, bool announce);
void dad_abort(ipv6_ifaddr *ifa, bool failed);

/* Finish at once: the address is usable (address lock held; releases nothing). */
void finish_flags(ipv6_ifaddr *ifa, bool *announce, bool *new_generation)
{
	// Both results come from the flags as they were before the clearing below. An optimistic
	// address was already in use, so it gives new_generation but not announce; one that was not
	// tentative gives neither.
	bool tentative = ifa->flags & IFA_F_TENTATIVE;
	*announce = tentative && !(ifa->flags & IFA_F_OPTIMISTIC);
	*new_generation = tentative;
	ifa->flags &= ~(IFA_F_TENTATIVE | IFA_F_OPTIMISTIC | IFA_F_DADFAILED);
}

// Starts a round of probing: picks the nonce and the probe count, then queues the worker. The
// callers hold the device lock and the address lock.
void dad_arm(ipv6_ifaddr *ifa)
{
	ipv6_dev_state *idev = ifa->devstate;
	unsigned long delay = 0;
	if (!(ifa->flags & IFA_F_OPTIMISTIC)) {
		// The random wait, 0 to max - 1 ticks, keeps nodes that start together from probing in
		// step. An optimistic address skips it.
		int max = idev->config.router_solicitation_delay;
		delay = max > 0 ? get_random_u32_below(u32(max)) : 0;
	}
	ifa->probe_nonce = 0;
	if (idev->config.enhanced_dad || all_of(idev)->enhanced_dad) {
		// Six random bytes fill the upper 48 bits and the low 16 stay 0: bytes 01 02 03 04 05 06
		// give 0x0102030405060000. Zero stands for "no nonce", so a draw of all zeros is repeated.
		do {
			u8 b[6];
			get_random_bytes(b, 6);
			u64 n = 0;
			for (u8 x : b)
				n = (n << 8) | x;
			ifa->probe_nonce = n << 16;
		} while (!ifa->probe_nonce);
	}
	ifa->probes_left = u8(idev->config.dad_transmits);
	addrconf_dad_schedule(ifa, delay);
}

void dad_complete(ipv6_ifaddr *ifa, bool new_generation, bool announce)
{
	ipv6_dev_state *idev = ifa->devstate;
	net_device *dev = idev->dev;
	// A probe run queued in the meantime has nothing left to do; cancelling it also gives back its
	// reference.
	addrconf_dad_cancel(ifa);
	ipv6_ifaddr_notify(RTM_NEWADDR, ifa);
	// From here on, resend means that this is the device's first usable link-local address, the
	// moment for multicast reports and router solicitation.
	bool resend = ifa->scope == IPV6_ADDR_LINKLOCAL;
	spin_lock_bh(&idev->lock);
	if (resend) {
		list_head *p;
		// The walk goes backwards and stops at the first address of another scope, so it relies on
		// the list keeping link-local and loopback scopes together at its tail.
		list_for_each_prev(p, &idev->address_list)
		{
			ipv6_ifaddr *o = list_entry(p, ipv6_ifaddr, dev_link);
			if (o->scope != IPV6_ADDR_LINKLOCAL) {
				if (o->scope != IPV6_ADDR_LOOPBACK)
					break;
				continue;
			}
			// Another permanent link-local address that has finished detection already had its
			// turn, so nothing is sent again for this one.
			if (o != ifa && (o->flags & IFA_F_PERMANENT) &&
			    !(o->flags & (IFA_F_TENTATIVE | IFA_F_OPTIMISTIC | IFA_F_DADFAILED))) {
				resend = false;
				break;
			}
		}
	}
	spin_unlock_bh(&idev->lock);
	if (resend)
		mld_dad_complete(idev);
	bool solicit = resend && accepts_ra(idev) && idev->config.router_solicitations != 0 &&
		       !(dev->flags & IFF_LOOPBACK) && dev->type != ARPHRD_TUNNEL &&
		       !(dev->priv_flags & NETDEV_PRIV_TEAM_PORT);
	if (announce && (idev->config.ndisc_notify || all_of(idev)->ndisc_notify))
		send_advertise(dev, &ifa->addr, idev->config.forwarding != 0);
	if (solicit) {
		in6_addr ll;
		if (ipv6_linklocal_lookup(dev, IFA_F_TENTATIVE, &ll))
			return;
		send_router_solicit(dev, &ll);
		spin_lock_bh(&idev->lock);
		// The solicitation just sent counts as the first; the timer sends the rest, spaced by the
		// back-off.
		idev->solicit_interval =
		    addrconf_rs_backoff_init(u32(idev->config.router_solicitation_interval));
		idev->solicits_sent = 1;
		idev->dev6_flags |= DEV6_RS_SENT;
		spin_unlock_bh(&idev->lock);
		addrconf_rs_timer_arm(idev, idev->solicit_interval);
	}
	if (new_generation)
		addrconf_bump_routing_gen(dev_net(dev));
	// The lifetime check passes over the renewal of a temporary address while it is tentative. Now
	// that it is usable, the check must run again to plan its replacement.
	if (ifa->flags & IFA_F_TEMPORARY)
		addrconf_lifetime_check(dev_net(dev));
}

// Uses up one reference on the address, so callers take one first. A temporary address is replaced
// and deleted, a permanent one or one that did not fail stays but is tentative, and any other
// failed one is deleted.
void dad_abort(ipv6_ifaddr *ifa, bool failed)
{
	if (failed) {
		spin_lock_bh(&ifa->lock);
		ifa->flags |= IFA_F_DADFAILED;
		spin_unlock_bh(&ifa->lock);
	}
	if (ifa->flags & IFA_F_TEMPORARY) {
		ipv6_ifaddr *pub = ifa->public_addr;
		if (pub) {
			// Held across the creation, which works from the public address, and let go before the
			// temporary address is deleted.
			ipv6_ifaddr_hold(pub);
			(void)ipv6_create_tempaddr(pub, true);
			ipv6_ifaddr_put(pub);
		}
		ipv6_ifaddr_delete(ifa);
		return;
	}
	if ((ifa->flags & IFA_F_PERMANENT) || !failed) {
		addrconf_dad_cancel(ifa);
		spin_lock_bh(&ifa->lock);
		// Tentative keeps the address out of use while it stays on the device. After a failure the
		// optimistic flag goes too, since it would allow use before detection ends.
		ifa->flags |= IFA_F_TENTATIVE;
		if (failed)
			ifa->flags &= ~IFA_F_OPTIMISTIC;
		spin_unlock_bh(&ifa->lock);
		if (failed)
			ipv6_ifaddr_notify(0, ifa);
		ipv6_ifaddr_put(ifa);
		return;
	}
	ipv6_ifaddr_delete(ifa);
}

} // namespace

extern "C" {

addrconf_send_hooks addrconf_send = {};

void addrconf_dad_schedule(ipv6_ifaddr *ifa, unsigned long delay)
{
	// The reference is taken before queueing because the worker may run, and drop it, at once. If
	// the item was already queued, that queueing has its own reference and the extra one is
	// returned.
	ipv6_ifaddr_hold(ifa);
	if (mod_delayed_work_on(WORK_CPU_UNBOUND, addrconf_wq, &ifa->probe_work, delay))
		ipv6_ifaddr_put(ifa);
}

void addrconf_dad_cancel(ipv6_ifaddr *ifa)
{
	// Drops the reference only when a queued run was really removed. A worker already running is
	// not waited for and drops its own at its end.
	if (cancel_delayed_work(&ifa->probe_work))
		ipv6_ifaddr_put(ifa);
}

void addrconf_dad_reset(ipv6_ifaddr *ifa)
{
	spin_lock_bh(&ifa->lock);
	// A dead address must not come back to life; the worker run queued below finds it dead and
	// does nothing.
	if (ifa->state != IFADDR_DEAD)
		ifa->state = IFADDR_PREPROBE;
	spin_unlock_bh(&ifa->lock);
	addrconf_dad_schedule(ifa, 0);
}

void addrconf_dad_start(ipv6_ifaddr *ifa)
{
	addrconf_dad_reset(ifa);
}

// With restart, the listed addresses go back to PREPROBE and pass through the worker's first step
// again. Without it, only those caught in the middle of probing get a fresh nonce, count and
// delay.
void addrconf_dad_restart_all(ipv6_dev_state *idev, bool restart)
{
	spin_lock_bh(&idev->lock);
	list_head *p;
	list_for_each(p, &idev->address_list)
	{
		ipv6_ifaddr *ifa = list_entry(p, ipv6_ifaddr, dev_link);
		spin_lock(&ifa->lock);
		if (restart) {
			ifa->state = IFADDR_PREPROBE;
			dad_arm(ifa);
		} else if ((ifa->flags & IFA_F_TENTATIVE) && ifa->state == IFADDR_PROBING) {
			dad_arm(ifa);
		}
		spin_unlock(&ifa->lock);
	}
	spin_unlock_bh(&idev->lock);
}

// Chooses the action under the address lock, then drops that lock, because the steps that follow
// need the device lock first. They therefore check again whether the address died in between.
void addrconf_dad_worker(work_item *w)
{
	auto *dw = record_of(w, delayed_work_item, work);
	ipv6_ifaddr *ifa = record_of(dw, ipv6_ifaddr, probe_work);
	ipv6_dev_state *idev = ifa->devstate;
	net_device *dev = idev->dev;
	enum { BEGIN, ABORT, PROCESS } action;
	bool disable = false;
	rtnl_lock();
	spin_lock_bh(&ifa->lock);
	if (ifa->state == IFADDR_PREPROBE) {
		ifa->state = IFADDR_PROBING;
		action = BEGIN;
	} else if (ifa->state == IFADDR_PROBE_FAILED) {
		// Moving on from PROBE_FAILED keeps a later run from aborting the same failure twice.
		ifa->state = IFADDR_PROBED;
		action = ABORT;
		// With accept_dad above 1, a duplicate of the link-local address built from the hardware
		// identifier turns IPv6 off on the device, since it suggests that another node has the
		// same hardware address. The address is rebuilt as fe80:: plus that identifier and
		// compared; stable-privacy identifiers are not made that way and are left out.
		if ((all_of(idev)->accept_dad > 1 || idev->config.accept_dad > 1) &&
		    !idev->config.disable_ipv6 && !(ifa->flags & IFA_F_STABLE_PRIVACY)) {
			in6_addr ll = {};
			ll.s6_addr[0] = 0xfe;
			ll.s6_addr[1] = 0x80;
			if (!ipv6_iid_hardware(ll.s6_addr + 8, dev) &&
			    ipv6_addr_equal(&ll, &ifa->addr)) {
				idev->config.disable_ipv6 = 1;
				disable = true;
				pr_info("IPv6: %s: IPv6 being disabled!\n", dev->name);
			}
		}
	} else {
		action = PROCESS;
	}
	spin_unlock_bh(&ifa->lock);

	if (action == BEGIN) {
		// The solicited-node group is joined before any probe leaves, or the answers and the
		// probes of other nodes would not be heard.
		addrconf_solicited_join(dev, &ifa->addr);
		spin_lock_bh(&idev->lock);
		spin_lock(&ifa->lock);
		if (ifa->state == IFADDR_DEAD) {
			spin_unlock(&ifa->lock);
			spin_unlock_bh(&idev->lock);
		} else if ((dev->flags & (IFF_NOARP | IFF_LOOPBACK)) ||
			   (all_of(idev)->accept_dad < 1 && idev->config.accept_dad < 1) ||
			   !(ifa->flags & IFA_F_TENTATIVE) || (ifa->flags & IFA_F_NODAD)) {
			// No probing is wanted: the device has no neighbour resolution, detection is off both
			// in "all" and on the device, or the address itself needs none. It becomes usable at
			// once.
			bool announce, gen;
			finish_flags(ifa, &announce, &gen);
			spin_unlock(&ifa->lock);
			spin_unlock_bh(&idev->lock);
			dad_complete(ifa, gen, announce);
		} else if (!(idev->dev6_flags & DEV6_READY)) {
			spin_unlock(&ifa->lock);
			spin_unlock_bh(&idev->lock);
			// The device cannot send yet. dad_abort uses up this extra reference and leaves a
			// lasting address tentative in PROBING, where addrconf_dad_restart_all finds it later.
			ipv6_ifaddr_hold(ifa);
			dad_abort(ifa, false);
		} else {
			dad_arm(ifa);
			spin_unlock(&ifa->lock);
			spin_unlock_bh(&idev->lock);
		}
	} else if (action == ABORT) {
		ipv6_ifaddr_hold(ifa);
		dad_abort(ifa, true);
		// Done after the abort, with no spinlock held.
		if (disable)
			(void)addrconf_device_down(dev, false);
	} else {
		bool go = true;
		if (!ifa->probes_left) {
			// The last wait is over. Moving PROBING to PROBED under the lock settles the race with
			// addrconf_dad_duplicate: whichever changes the state first wins, and the other backs
			// off.
			spin_lock_bh(&ifa->lock);
			if (ifa->state == IFADDR_PROBING)
				ifa->state = IFADDR_PROBED;
			else
				go = false;
			spin_unlock_bh(&ifa->lock);
		}
		if (go) {
			spin_lock_bh(&idev->lock);
			if (idev->dead || !(idev->dev6_flags & DEV6_READY)) {
				spin_unlock_bh(&idev->lock);
			} else {
				spin_lock(&ifa->lock);
				if (ifa->state == IFADDR_DEAD) {
					spin_unlock(&ifa->lock);
					spin_unlock_bh(&idev->lock);
				} else if (!ifa->probes_left) {
					bool announce, gen;
					finish_flags(ifa, &announce, &gen);
					spin_unlock(&ifa->lock);
					spin_unlock_bh(&idev->lock);
					dad_complete(ifa, gen, announce);
				} else {
					// With dad_transmits 1, the first run lowers the count to 0, queues the next
					// run and sends the probe; the second run finds 0 and completes. So a full
					// retransmit interval, at least 10 ticks, follows the last probe.
					ifa->probes_left--;
					int rt = ndisc_retrans_time(idev);
					addrconf_dad_schedule(ifa, unsigned(rt > 10 ? rt : 10));
					// Copied under the lock, as dad_arm may choose a new nonce once it is
					// released.
					u64 nonce = ifa->probe_nonce;
					spin_unlock(&ifa->lock);
					spin_unlock_bh(&idev->lock);
					send_probe(dev, &ifa->addr, nonce);
				}
			}
		}
	}
	rtnl_unlock();
	// Returns the reference that addrconf_dad_schedule took for this run.
	ipv6_ifaddr_put(ifa);
}

// Uses up the caller's reference on every path. A report for an address that is not being probed
// is ignored.
void addrconf_dad_duplicate(skbuff *skb, ipv6_ifaddr *ifa)
{
	ipv6_dev_state *idev = ifa->devstate;
	spin_lock_bh(&ifa->lock);
	if (ifa->state != IFADDR_PROBING) {
		spin_unlock_bh(&ifa->lock);
		ipv6_ifaddr_put(ifa);
		return;
	}
	// From here the worker can no longer complete the address, even while the lock is dropped
	// below.
	ifa->state = IFADDR_PROBED;
	/* The sender is the source of the packet's link-layer header (Ethernet layout). */
	static const u8 unknown[6] = {};
	const u8 *sender = skb && skb_mac_header_was_set(skb) ? skb_mac_header(skb) + 6 : unknown;
	if (net_ratelimit())
		pr_info("IPv6: %s: IPv6 duplicate address %pI6c used by %pM detected!\n",
			idev->dev->name, &ifa->addr, sender);
	if (ifa->flags & IFA_F_STABLE_PRIVACY) {
		addrconf_net_state *ns = addrconf_net(dev_net(idev->dev));
		int retries = ifa->stable_retries + 1;
		in6_addr next = ifa->addr;
		// With idgen_retries 3, conflicts give new addresses at retries 1, 2 and 3; the fourth is
		// logged and the address simply fails.
		if (retries > ns->idgen_retries) {
			if (net_ratelimit())
				pr_info("IPv6: %s: privacy stable address generation failed "
					"because of DAD conflicts!\n",
					idev->dev->name);
		} else if (!ipv6_iid_stable(&next, u8(retries), idev)) {
			ipv6_ifaddr_config cfg = {};
			cfg.addr = &next;
			cfg.prefix_length = ifa->prefix_length;
			// The settings are copied under the lock, without the flags that describe the failed
			// attempt, so the new address starts its own detection.
			cfg.flags = ifa->flags & ~(IFA_F_TENTATIVE | IFA_F_DADFAILED);
			cfg.valid_life = ifa->valid_life;
			cfg.preferred_life = ifa->preferred_life;
			cfg.scope = ifa->scope;
			cfg.origin = ifa->origin;
			spin_unlock_bh(&ifa->lock);
			int max = idev->config.max_addresses;
			// A max_addresses of 0 means no limit.
			if (!max || ipv6_ifaddr_count(idev) < max) {
				if (net_ratelimit())
					pr_info("IPv6: %s: generating new stable privacy address "
						"because of DAD conflict\n",
						idev->dev->name);
				ipv6_ifaddr *n = ipv6_ifaddr_create(idev, &cfg, false, nullptr);
				if (!is_error_ptr(n)) {
					spin_lock_bh(&n->lock);
					if (n->state != IFADDR_DEAD) {
						// The new address inherits the count, so repeated conflicts reach the
						// limit instead of starting again from 0.
						n->stable_retries = u8(retries);
						spin_unlock_bh(&n->lock);
						addrconf_dad_schedule(n, unsigned(ns->idgen_delay));
					} else {
						spin_unlock_bh(&n->lock);
					}
					ipv6_ifaddr_put(n);
				}
			}
			spin_lock_bh(&ifa->lock);
			// The lock was dropped during the creation. If the state has moved, for example by a
			// restart or a deletion, that change stands and no failure is recorded.
			if (ifa->state != IFADDR_PROBED) {
				spin_unlock_bh(&ifa->lock);
				ipv6_ifaddr_put(ifa);
				return;
			}
		}
	}
	// The abort is left to the worker, which can take the routing-netlink lock.
	ifa->state = IFADDR_PROBE_FAILED;
	spin_unlock_bh(&ifa->lock);
	addrconf_dad_schedule(ifa, 0);
	ipv6_ifaddr_put(ifa);
}

/* Router solicitation. */

u32 addrconf_rs_backoff_init(u32 irt)
{
	// A draw of 0 to 200000 scales the interval by 0.9 to 1.1: 4000 gives 3600 to 4400. The 64-bit
	// product cannot overflow.
	u64 r = get_random_u32_below(200001);
	return u32(u64(irt) * (900000 + r) / 1000000);
}

// Roughly doubles the interval, by 1.9 to 2.1, so 4000 becomes 7600 to 8400. Past mrt, the result
// is mrt itself with a fresh spread of 0.9 to 1.1, so it may slightly exceed mrt.
u32 addrconf_rs_backoff_next(u32 rt, u32 mrt)
{
	u64 r = get_random_u32_below(200001);
	u64 next = u64(rt) * (1900000 + r) / 1000000;
	if (next > mrt) {
		r = get_random_u32_below(200001);
		next = u64(mrt) * (900000 + r) / 1000000;
	}
	return u32(next);
}

void addrconf_rs_timer_arm(ipv6_dev_state *idev, unsigned long ticks)
{
	// An idle timer gains a reference when armed; one already pending keeps the reference it has.
	if (!mod_timer(&idev->solicit_timer, jiffies + ticks))
		ipv6_dev_state_hold(idev);
}

void addrconf_rs_timer_stop(ipv6_dev_state *idev)
{
	if (timer_delete(&idev->solicit_timer))
		ipv6_dev_state_put(idev);
}

void addrconf_rs_timer_expired(timer_list *t)
{
	ipv6_dev_state *idev = record_of(t, ipv6_dev_state, solicit_timer);
	net_device *dev = idev->dev;
	spin_lock_bh(&idev->lock);
	bool stop = idev->dead || !(idev->dev6_flags & DEV6_READY) || !accepts_ra(idev) ||
		    (idev->dev6_flags & DEV6_RA_RCVD);
	if (!stop) {
		// The unsigned comparison turns a setting of -1 into 4294967295, in effect no limit.
		if (u32(idev->solicits_sent) < u32(idev->config.router_solicitations))
			idev->solicits_sent++;
		else
			stop = true;
	}
	spin_unlock_bh(&idev->lock);
	in6_addr ll;
	if (!stop && !ipv6_linklocal_lookup(dev, IFA_F_TENTATIVE, &ll)) {
		send_router_solicit(dev, &ll);
		spin_lock_bh(&idev->lock);
		idev->solicit_interval = addrconf_rs_backoff_next(
		    idev->solicit_interval, u32(idev->config.router_solicitation_max_interval));
		// After the last solicitation the timer waits once more, for the solicitation delay; that
		// expiry finds the count used up and stops.
		unsigned long next =
		    u32(idev->solicits_sent) == u32(idev->config.router_solicitations)
			? unsigned(idev->config.router_solicitation_delay)
			: idev->solicit_interval;
		spin_unlock_bh(&idev->lock);
		if (!mod_timer(&idev->solicit_timer, jiffies + next))
			return; /* keeps the expired timer's reference */
	}
	// Reached when solicitation ends, or when someone else armed the timer meanwhile and took a
	// reference of their own.
	ipv6_dev_state_put(idev);
}

/* Lifetimes. */

u32 addrconf_lifetime_cap(u32 seconds, u32 unit)
{
	if (seconds == INFINITY_LIFE_TIME)
		return seconds;
	// Keeps seconds * unit within 31 bits, as the stamp comparisons need: a unit of 1000 allows at
	// most 2147483 seconds.
	u32 max = 0x7fffffffu / unit;
	return seconds > max ? max : seconds;
}

// Seconds before the end of the preferred life at which a replacement must be started, so that it
// can finish detection in time. A minimum of 2, 3 retries, 1 probe and a retransmit time of one
// second give 2 + 3 = 5.
u32 addrconf_regen_advance(const ipv6_dev_state *idev)
{
	int rt = ndisc_retrans_time(idev);
	if (rt < 10)
		rt = 10;
	return u32(idev->config.regen_min_advance +
		   idev->config.regen_max_retry * idev->config.dad_transmits * rt / HZ);
}

// Applies what is due and queues the next run for the earliest coming deadline, at most about 120
// seconds away. Work that cannot be done under the locks drops them and restarts the bucket, since
// the list may have changed; a mark or deletion made first keeps the same work from repeating.
void addrconf_lifetime_check(net_namespace *net)
{
	addrconf_net_state *ns = addrconf_net(net);
	u32 now = addrconf_now();
	u32 next = ((now + 120 * HZ) + HZ - 1) / HZ * HZ;
	cancel_delayed_work(&ns->lifetime_work);
	for (list_head &bucket : ns->buckets) {
	restart:
		rcu_read_lock();
		list_head *p;
		list_for_each(p, &bucket)
		{
			ipv6_ifaddr *ifa = list_entry(p, ipv6_ifaddr, hash_link);
			if ((ifa->flags & IFA_F_PERMANENT) &&
			    ifa->preferred_life == INFINITY_LIFE_TIME)
				continue;
			spin_lock_bh(&ifa->lock);
			// The 20 added ticks let a run that comes slightly early still count the second as
			// complete.
			u32 age = (now - ifa->refreshed_at + 20) / HZ;
			if ((ifa->flags & IFA_F_TEMPORARY) && !(ifa->flags & IFA_F_TENTATIVE) &&
			    ifa->preferred_life != INFINITY_LIFE_TIME && !ifa->renewals &&
			    ifa->public_addr) {
				u32 advance = addrconf_regen_advance(ifa->devstate);
				// With a preferred life of 86400 and an advance of 5, replacement starts at age
				// 86395.
				if (age + advance >= ifa->preferred_life) {
					u32 at = ifa->refreshed_at + ifa->preferred_life * HZ;
					if (time_before_u32(at, next))
						next = at;
					// Marks the replacement as made, so the restarted walk passes on.
					ifa->renewals = 1;
					ipv6_ifaddr *pub = ifa->public_addr;
					ipv6_ifaddr_hold(ifa);
					ipv6_ifaddr_hold(pub);
					spin_unlock_bh(&ifa->lock);
					rcu_read_unlock();
					spin_lock_bh(&pub->lock);
					pub->renewals = 0;
					spin_unlock_bh(&pub->lock);
					(void)ipv6_create_tempaddr(pub, true);
					ipv6_ifaddr_put(pub);
					ipv6_ifaddr_put(ifa);
					goto restart;
				}
				u32 at = ifa->refreshed_at + (ifa->preferred_life - advance) * HZ;
				if (time_before_u32(at, next))
					next = at;
			}
			if (ifa->valid_life != INFINITY_LIFE_TIME && age >= ifa->valid_life) {
				spin_unlock_bh(&ifa->lock);
				// ipv6_ifaddr_delete uses up this reference; it is taken before the read section
				// ends.
				ipv6_ifaddr_hold(ifa);
				rcu_read_unlock();
				ipv6_ifaddr_delete(ifa);
				goto restart;
			}
			if (ifa->preferred_life == INFINITY_LIFE_TIME) {
				spin_unlock_bh(&ifa->lock);
				continue;
			}
			if (age >= ifa->preferred_life) {
				bool changed = !(ifa->flags & IFA_F_DEPRECATED);
				ifa->flags |= IFA_F_DEPRECATED;
				if (ifa->valid_life != INFINITY_LIFE_TIME) {
					u32 at = ifa->refreshed_at + ifa->valid_life * HZ;
					if (time_before_u32(at, next))
						next = at;
				}
				spin_unlock_bh(&ifa->lock);
				// Listeners are told once, when the address first becomes deprecated.
				if (changed) {
					ipv6_ifaddr_hold(ifa);
					rcu_read_unlock();
					ipv6_ifaddr_notify(0, ifa);
					ipv6_ifaddr_put(ifa);
					goto restart;
				}
				continue;
			}
			u32 at = ifa->refreshed_at + ifa->preferred_life * HZ;
			if (time_before_u32(at, next))
				next = at;
			spin_unlock_bh(&ifa->lock);
		}
		rcu_read_unlock();
	}
	u32 whole = (next + HZ - 1) / HZ * HZ;
	// Rounds up to a whole second if that costs less than a quarter second. At 1000 ticks a
	// second, 10900 becomes 11000 but 10300 stays. The next step keeps runs at least one second
	// apart.
	u32 when = time_before_u32(whole, next + HZ / 4) ? whole : next;
	if (time_before_u32(when, now + HZ))
		when = now + HZ;
	if (addrconf_wq)
		mod_delayed_work_on(WORK_CPU_UNBOUND, addrconf_wq, &ns->lifetime_work, when - now);
}

void addrconf_lifetime_worker(work_item *w)
{
	auto *dw = record_of(w, delayed_work_item, work);
	addrconf_net_state *ns = record_of(dw, addrconf_net_state, lifetime_work);
	net_namespace *net = ns->net;
	rtnl_lock();
	if (net)
		addrconf_lifetime_check(net);
	rtnl_unlock();
}

// Needs no routing-netlink lock, as the worker takes it for itself.
void addrconf_lifetime_check_soon(net_namespace *net)
{
	if (addrconf_wq)
		mod_delayed_work_on(WORK_CPU_UNBOUND, addrconf_wq,
				    &addrconf_net(net)->lifetime_work, 0);
}

} // extern "C"
