/*
 * The device ioctls every socket answers (SIOC*IF*): queries by name or
 * index under RCU, open to anyone; changes need network administration
 * in the namespace's user namespace and run under the routing-netlink
 * lock; the driver's private commands; and the interface list of
 * SIOCGIFCONF, which the address families fill in.
 */
#include <norva/capability.h>
#include <norva/errno.h>
#include <norva/ethtool.h>
#include <norva/net_namespace.h>
#include <norva/netdevice.h>
#include <norva/rtnetlink.h>
#include <norva/string.h>
#include <norva/user_copy.h>

namespace
{

constinit netdev_ifconf_fn ifconf_provider = nullptr;

/* The query ioctls. */
int dev_query(net_namespace *net, unsigned cmd, ifreq *ifr)
{
	net_device *dev = netdev_lookup_name_rcu(net, ifr->name);
	if (!dev)
		return -ENODEV;
	switch (cmd) {
	case SIOCGIFFLAGS:
		ifr->flags = s16(netdev_user_flags(dev));
		return 0;
	case SIOCGIFMETRIC:
		ifr->metric = 0;
		return 0;
	case SIOCGIFMTU:
		ifr->mtu = int(dev->mtu);
		return 0;
	case SIOCGIFSLAVE:
		return -EINVAL;
	case SIOCGIFMAP:
		memset(&ifr->map, 0, sizeof(ifr->map));
		return 0;
	case SIOCGIFINDEX:
		ifr->ifindex = dev->ifindex;
		return 0;
	case SIOCGIFTXQLEN:
		ifr->qlen = int(dev->tx_queue_len);
		return 0;
	case SIOCGIFHWADDR: {
		size_t n = min(size_t(dev->addr_len), sizeof(ifr->hwaddr.data));
		memset(ifr->hwaddr.data, 0, sizeof(ifr->hwaddr.data));
		memcpy(ifr->hwaddr.data, dev->dev_addr, n);
		ifr->hwaddr.family = dev->type;
		return 0;
	}
	default:
		return -EINVAL;
	}
}

/* The change ioctls, with the routing-netlink lock held. */
int dev_change(net_namespace *net, unsigned cmd, ifreq *ifr, void *data)
{
	net_device *dev = __dev_get_by_name(net, ifr->name);
	if (!dev)
		return -ENODEV;
	switch (cmd) {
	case SIOCSIFFLAGS:
		return netdev_change_flags_locked(dev, u16(ifr->flags));
	case SIOCSIFMETRIC:
		return -EOPNOTSUPP;
	case SIOCSIFMTU:
		return dev_set_mtu(dev, ifr->mtu);
	case SIOCSIFHWADDR:
		if (ifr->hwaddr.family != dev->type)
			return -EINVAL;
		return dev_set_mac_address(dev, ifr->hwaddr.data);
	case SIOCSIFHWBROADCAST:
		if (ifr->hwaddr.family != dev->type)
			return -EINVAL;
		memcpy(dev->broadcast, ifr->hwaddr.data, min(size_t(dev->addr_len), size_t(14)));
		(void)call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
		return 0;
	case SIOCSIFMAP:
		if (!dev->netdev_ops->set_config)
			return -EOPNOTSUPP;
		if (!netif_device_present(dev))
			return -ENODEV;
		return dev->netdev_ops->set_config(dev, &ifr->map);
	case SIOCADDMULTI:
	case SIOCDELMULTI:
		if (ifr->addr.family != 0)
			return -EINVAL;
		if (!netif_device_present(dev))
			return -ENODEV;
		return cmd == SIOCADDMULTI ? dev_mc_add(dev, ifr->addr.data)
					   : dev_mc_del(dev, ifr->addr.data);
	case SIOCSIFTXQLEN:
		if (ifr->qlen < 0)
			return -EINVAL;
		return dev_change_tx_queue_len(dev, static_cast<unsigned long>(ifr->qlen));
	case SIOCSIFNAME:
		ifr->newname[IFNAMSIZ - 1] = 0;
		return dev_change_name(dev, ifr->newname);
	case SIOCGMIIPHY:
	case SIOCGMIIREG:
	case SIOCSMIIREG:
		if (!dev->netdev_ops->eth_ioctl)
			return -EOPNOTSUPP;
		return netif_device_present(dev) ? dev->netdev_ops->eth_ioctl(dev, ifr, cmd)
						 : -ENODEV;
	case SIOCSHWTSTAMP:
	case SIOCGHWTSTAMP:
		return -EOPNOTSUPP;
	default:
		if (cmd >= SIOCDEVPRIVATE && cmd <= SIOCDEVPRIVATE + 15) {
			if (!dev->netdev_ops->siocdevprivate)
				return -EOPNOTSUPP;
			return netif_device_present(dev)
				   ? dev->netdev_ops->siocdevprivate(dev, ifr, data, cmd)
				   : -ENODEV;
		}
		return -EINVAL;
	}
}

bool needs_admin(unsigned cmd)
{
	switch (cmd) {
	case SIOCGIFFLAGS:
	case SIOCGIFMETRIC:
	case SIOCGIFMTU:
	case SIOCGIFSLAVE:
	case SIOCGIFMAP:
	case SIOCGIFINDEX:
	case SIOCGIFTXQLEN:
	case SIOCGIFHWADDR:
	case SIOCGIFNAME:
	case SIOCGMIIPHY:
	case SIOCGMIIREG:
	case SIOCGHWTSTAMP:
		return false;
	default:
		return true;
	}
}

} // namespace

extern "C" {

int get_user_ifreq(ifreq *ifr, void **data, const void *user)
{
	if (_copy_from_user(ifr, user, sizeof(*ifr)))
		return -EFAULT;
	if (data)
		*data = ifr->data;
	ifr->name[IFNAMSIZ - 1] = 0;
	return 0;
}

int put_user_ifreq(const ifreq *ifr, void *user)
{
	return _copy_to_user(user, ifr, sizeof(*ifr)) ? -EFAULT : 0;
}

void dev_ifconf_set_provider(netdev_ifconf_fn fn)
{
	ifconf_provider = fn;
}

int dev_ifconf(net_namespace *net, ifconf *ifc)
{
	/* One record per interface address; without a provider the list is empty. */
	int total = 0;
	if (ifconf_provider) {
		rtnl_lock();
		for (list_head *p = net->dev_list.next; p != &net->dev_list; p = p->next) {
			net_device *dev = list_entry(p, net_device, dev_list);
			char *at = ifc->buf ? static_cast<char *>(ifc->buf) + total : nullptr;
			int done = ifconf_provider(dev, at, ifc->buf ? ifc->len - total : 0,
						   int(sizeof(ifreq)));
			if (done < 0) {
				rtnl_unlock();
				return done;
			}
			total += done;
		}
		rtnl_unlock();
	}
	ifc->len = total;
	return 0;
}

int dev_ioctl(net_namespace *net, unsigned cmd, ifreq *ifr, void *data, bool *need_copyout)
{
	*need_copyout = true;
	if (cmd == SIOCGIFNAME) {
		rcu_read_lock();
		net_device *dev = netdev_lookup_index_rcu(net, ifr->ifindex);
		if (dev)
			netdev_copy_name_stable(ifr->name, dev);
		rcu_read_unlock();
		return dev ? 0 : -ENODEV;
	}
	/* An alias label ("eth0:1") names its device. */
	if (char *colon = strchr(ifr->name, ':'))
		*colon = 0;
	if (cmd == SIOCETHTOOL) {
		/* The sub-command's record is the request's data pointer. */
		*need_copyout = false;
		ifr->name[IFNAMSIZ - 1] = 0;
		return ethtool_device_ioctl(net, ifr->name, ifr->data);
	}
	if (!needs_admin(cmd) && cmd != SIOCGMIIPHY && cmd != SIOCGMIIREG && cmd != SIOCGHWTSTAMP) {
		rcu_read_lock();
		int err = dev_query(net, cmd, ifr);
		rcu_read_unlock();
		return err;
	}
	if (needs_admin(cmd) && !ns_capable(net->user_ns, CAP_NET_ADMIN))
		return -EPERM;
	switch (cmd) {
	case SIOCSIFFLAGS:
	case SIOCSIFMETRIC:
	case SIOCSIFMTU:
	case SIOCSIFHWADDR:
	case SIOCSIFHWBROADCAST:
	case SIOCSIFMAP:
	case SIOCADDMULTI:
	case SIOCDELMULTI:
	case SIOCSIFTXQLEN:
	case SIOCSIFNAME:
	case SIOCSHWTSTAMP:
		*need_copyout = false;
		break;
	default:
		break;
	}
	bool known = cmd == SIOCSIFFLAGS || cmd == SIOCSIFMETRIC || cmd == SIOCSIFMTU ||
		     cmd == SIOCSIFHWADDR || cmd == SIOCSIFHWBROADCAST || cmd == SIOCSIFMAP ||
		     cmd == SIOCADDMULTI || cmd == SIOCDELMULTI || cmd == SIOCSIFTXQLEN ||
		     cmd == SIOCSIFNAME || cmd == SIOCGMIIPHY || cmd == SIOCGMIIREG ||
		     cmd == SIOCSMIIREG || cmd == SIOCSHWTSTAMP || cmd == SIOCGHWTSTAMP ||
		     (cmd >= SIOCDEVPRIVATE && cmd <= SIOCDEVPRIVATE + 15);
	if (!known) {
		*need_copyout = false;
		return -ENOTTY;
	}
	rtnl_lock();
	int err = dev_change(net, cmd, ifr, data);
	rtnl_unlock();
	return err;
}

} // extern "C"
