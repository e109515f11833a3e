/*
 * Multicast and anycast membership of devices, least form: a device's
 * state records the groups (and anycast addresses) joined on it, with a
 * count of joiners each, and the receive path accepts a group the device
 * joined. Listener reports and source filters come with multicast
 * listener discovery.
 */
#include <norva/addrconf.h>
#include <norva/slab.h>

#include "addrconf_internal.h"

namespace
{

/* A group (or anycast address) joined on a device. */
struct ipv6_mc_group {
	in6_addr addr;
	int users;
	u32 created_at;
	list_head link;
};

ipv6_mc_group *find(list_head *head, const in6_addr *addr)
{
	list_head *p;
	list_for_each(p, head)
	{
		ipv6_mc_group *g = list_entry(p, ipv6_mc_group, link);
		if (ipv6_addr_equal(&g->addr, addr))
			return g;
	}
	return nullptr;
}

void join(ipv6_dev_state *idev, list_head *head, const in6_addr *addr)
{
	spin_lock_bh(&idev->lock);
	ipv6_mc_group *g = find(head, addr);
	if (g) {
		g->users++;
	} else if ((g = static_cast<ipv6_mc_group *>(kzalloc(sizeof(ipv6_mc_group), GFP_ATOMIC)))) {
		g->addr = *addr;
		g->users = 1;
		g->created_at = addrconf_now();
		list_add_tail(&g->link, head);
	}
	spin_unlock_bh(&idev->lock);
}

void leave(ipv6_dev_state *idev, list_head *head, const in6_addr *addr)
{
	spin_lock_bh(&idev->lock);
	ipv6_mc_group *g = find(head, addr);
	if (g && --g->users == 0) {
		list_del(&g->link);
		kfree(g);
	}
	spin_unlock_bh(&idev->lock);
}

void flush(ipv6_dev_state *idev, list_head *head)
{
	spin_lock_bh(&idev->lock);
	while (!list_empty(head)) {
		ipv6_mc_group *g = list_first_entry(head, ipv6_mc_group, link);
		list_del(&g->link);
		kfree(g);
	}
	spin_unlock_bh(&idev->lock);
}

} // namespace

extern "C" {

void ipv6_dev_mc_join(ipv6_dev_state *idev, const in6_addr *group)
{
	join(idev, &idev->mc_list, group);
}

void ipv6_dev_mc_leave(ipv6_dev_state *idev, const in6_addr *group)
{
	leave(idev, &idev->mc_list, group);
}

bool ipv6_dev_mc_joined(const ipv6_dev_state *idev, const in6_addr *group)
{
	auto *s = const_cast<ipv6_dev_state *>(idev);
	spin_lock_bh(&s->lock);
	bool yes = find(&s->mc_list, group) != nullptr;
	spin_unlock_bh(&s->lock);
	return yes;
}

void ipv6_dev_mc_flush(ipv6_dev_state *idev)
{
	flush(idev, &idev->mc_list);
}

void ipv6_dev_ac_join(ipv6_dev_state *idev, const in6_addr *addr)
{
	join(idev, &idev->ac_list, addr);
}

void ipv6_dev_ac_leave(ipv6_dev_state *idev, const in6_addr *addr)
{
	leave(idev, &idev->ac_list, addr);
}

void ipv6_dev_ac_flush(ipv6_dev_state *idev)
{
	flush(idev, &idev->ac_list);
}

bool ipv6_dev_group_at(ipv6_dev_state *idev, bool anycast, long index, ipv6_group_entry *out)
{
	list_head *head = anycast ? &idev->ac_list : &idev->mc_list;
	bool found = false;
	long n = 0;
	spin_lock_bh(&idev->lock);
	list_head *p;
	list_for_each(p, head)
	{
		if (n++ == index) {
			ipv6_mc_group *g = list_entry(p, ipv6_mc_group, link);
			*out = {g->addr, g->created_at};
			found = true;
			break;
		}
	}
	spin_unlock_bh(&idev->lock);
	return found;
}

bool ipv6_mc_dev_listens(net_device *dev, const in6_addr *group, const in6_addr *)
{
	ipv6_dev_state *idev = ipv6_dev_state_of(dev);
	return idev && ipv6_dev_mc_joined(idev, group);
}

} // extern "C"
