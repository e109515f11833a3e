/*
 * Packet sockets (family 17): the link-level view of the network. A
 * socket's receive hook in the network core's handler registry gets a
 * copy of every frame of its ethertype (or of all) on its device (or on
 * all), sent frames included; sending hands a frame straight to a device.
 * This file holds creation and release, binding and the hook, device
 * events, the plain receive and send paths, reading, the ioctls, the
 * address query and /proc/net/packet. Rings, fanout and options live in
 * the files beside it.
 */
#include "packet_internal.h"

#include <norva/bpf.h>
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/errno.h>
#include <norva/ip.h>
#include <norva/fs.h>
#include <norva/init.h>
#include <norva/kernel.h>
#include <norva/net_namespace.h>
#include <norva/notifier.h>
#include <norva/printk.h>
#include <norva/proc_fs.h>
#include <norva/rcupdate.h>
#include <norva/rtnetlink.h>
#include <norva/scm.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/timekeeping.h>
#include <norva/user_copy.h>

namespace
{

/* The per-namespace list of packet sockets. */
struct packet_net_state {
	mutex lock;
	list_head sockets;
};
constinit unsigned packet_net_id = 0;

packet_net_state *packet_net(const net_namespace *net)
{
	return static_cast<packet_net_state *>(net_generic(net, packet_net_id));
}

constinit proto packet_proto = {.memory = {}, .obj_size = sizeof(packet_socket), .name = "PACKET"};

extern const socket_family_ops packet_ops, packet_ops_named;

/* The largest send: 17 fragments of 32 KB beyond the linear part. */
constexpr u32 PACKET_SEND_FRAG_ORDER = 3;

void packet_socket_destruct(sock *sk)
{
	skb_queue_purge_reason(&sk->error_queue, DROP_QUEUE_PURGE);
	if (!sock_flag(sk, SOCK_FLAG_DEAD)) {
		_printk(KERN_ERR "af_packet: Attempt to release alive packet socket: %p\n", sk);
		return;
	}
	if (atomic_read(&sk->rmem_alloc) || sk_wmem_alloc_get(sk) > 0)
		WARN_ON(true);
}

net_device *packet_cached_dev(packet_socket *po)
{
	rcu_read_lock();
	net_device *dev = rcu_dereference(po->cached_dev);
	if (dev)
		dev_hold(dev);
	rcu_read_unlock();
	return dev;
}

/* Binding: the common steps of both address forms. */
int packet_socket_attach(sock *sk, const char *name, int ifindex, be16 proto)
{
	packet_socket *po = pkt_sk(sk);
	lock_sock_nested(sk, 0);
	spin_lock(&po->bind_lock);
	int err = 0;
	net_device *dev = nullptr;
	bool unlisted = false;
	if (proto == be16{})
		proto = po->num;
	if (po->fanout) {
		err = -EINVAL;
		goto out;
	}
	if (name) {
		dev = __dev_get_by_name(sock_net(sk), name);
		if (!dev) {
			err = -ENODEV;
			goto out;
		}
	} else if (ifindex) {
		dev = __dev_get_by_index(sock_net(sk), ifindex);
		if (!dev) {
			err = -ENODEV;
			goto out;
		}
	}
	if (proto != po->num || dev != po->hook.dev) {
		if (dev)
			dev_hold(dev);
		if (pkt_flag(po, PKT_FLAG_RUNNING)) {
			po->num = be16{};
			packet_hook_unregister(po, true);
			if (dev)
				unlisted = !__dev_get_by_index(sock_net(sk), dev->ifindex);
		}
		po->num = proto;
		po->hook.type = proto;
		if (po->hook.dev)
			dev_put(po->hook.dev);
		if (unlisted) {
			po->hook.dev = nullptr;
			rcu_assign_pointer(po->cached_dev, nullptr);
			po->ifindex = -1;
		} else {
			po->hook.dev = dev;
			rcu_assign_pointer(po->cached_dev, dev);
			po->ifindex = dev ? dev->ifindex : 0;
			if (dev)
				dev_hold(dev);
		}
		if (dev)
			dev_put(dev);
	}
	if (proto == be16{} || pkt_flag(po, PKT_FLAG_RUNNING))
		goto out;
	if (!unlisted && (!dev || (dev->flags & IFF_UP))) {
		packet_hook_register(po);
	} else {
		sk->err = ENETDOWN;
		if (!sock_flag(sk, SOCK_FLAG_DEAD))
			sk->error_report(sk);
	}
out:
	spin_unlock(&po->bind_lock);
	release_sock(sk);
	return err;
}

int packet_socket_bind(socket *s, sock_address *addr, int len)
{
	if (len < int(sizeof(packet_sockaddr)) || addr->family != SOCK_FAMILY_PACKET)
		return -EINVAL;
	auto *sa = reinterpret_cast<packet_sockaddr *>(addr);
	return packet_socket_attach(s->sk, nullptr, sa->ifindex, sa->protocol);
}

int packet_socket_bind_name(socket *s, sock_address *addr, int len)
{
	if (len != 16)
		return -EINVAL;
	char name[15];
	memcpy(name, addr->data, 14);
	name[14] = 0;
	return packet_socket_attach(s->sk, name, 0, pkt_sk(s->sk)->num);
}

int packet_socket_getname(socket *s, sock_address *addr, int peer)
{
	if (peer)
		return -EOPNOTSUPP;
	packet_socket *po = pkt_sk(s->sk);
	packet_sockaddr sa = {};
	sa.family = SOCK_FAMILY_PACKET;
	sa.ifindex = po->ifindex;
	sa.protocol = po->num;
	rcu_read_lock();
	net_device *dev = netdev_lookup_index_rcu(sock_net(s->sk), po->ifindex);
	if (dev) {
		sa.hatype = dev->type;
		sa.halen = dev->addr_len > 8 ? 8 : dev->addr_len;
		memcpy(sa.addr, dev->dev_addr, sa.halen);
	}
	rcu_read_unlock();
	memcpy(addr, &sa, sizeof(sa));
	return int(12 + sa.halen) < int(sizeof(sa)) ? int(12 + sa.halen) : int(sizeof(sa));
}

int packet_socket_getname_named(socket *s, sock_address *addr, int peer)
{
	if (peer)
		return -EOPNOTSUPP;
	packet_socket *po = pkt_sk(s->sk);
	memset(addr, 0, 16);
	addr->family = SOCK_FAMILY_PACKET;
	rcu_read_lock();
	net_device *dev = netdev_lookup_index_rcu(sock_net(s->sk), po->ifindex);
	if (dev)
		memcpy(addr->data, dev->name, strnlen(dev->name, 14));
	rcu_read_unlock();
	return 16;
}

/* Counted drops: the socket's counters grow and the frame goes. */
int packet_drop(packet_socket *po, skbuff *skb, u8 *data, u32 len)
{
	atomic_inc(&po->drops);
	sock_drops_inc(&po->sk);
	packet_restore_frame(skb, data, len);
	sk_skb_reason_drop(&po->sk, skb, DROP_UNHANDLED_PROTO);
	return 0;
}

int packet_receive_named(skbuff *skb, net_device *dev, packet_type_handler *pt, net_device *)
{
	auto *po = static_cast<packet_socket *>(pt->af_packet_priv);
	sock *sk = &po->sk;
	if (packet_frame_foreign(po, skb, dev))
		return 0;
	skb = skb_share_check(skb, GFP_ATOMIC);
	if (!skb)
		return 0;
	skb_dst_drop(skb);
	if (dev->header_ops)
		(void)skb_push(skb, u32(skb->data - skb_mac_header(skb)));
	packet_skb_cb *cb = pkt_cb(skb);
	memset(cb, 0, sizeof(*cb));
	cb->sa.named.family = dev->type;
	memcpy(cb->sa.named.device, dev->name, strnlen(dev->name, sizeof(cb->sa.named.device)));
	cb->sa.named.protocol = skb->protocol;
	cb->origlen = skb->len;
	if (sock_queue_rcv_skb_reason(sk, skb, nullptr) < 0)
		sk_skb_reason_drop(sk, skb, DROP_SOCKET_RCVBUFF);
	return 0;
}

/* The per-namespace listing. */
int packet_proc_show(seq_file *seq, void *)
{
	auto *net = static_cast<net_namespace *>(seq->private_data);
	/* Socket addresses only for readers who may administer the namespace. */
	bool show_address = ns_capable(net->user_ns, CAP_NET_ADMIN);
	packet_net_state *pn = packet_net(net);
	seq_printf(seq, "%*sRefCnt Type Proto  Iface R Rmem   User   Inode\n", -9, "sk");
	mutex_lock(&pn->lock);
	for (list_head *p = pn->sockets.next; p != &pn->sockets; p = p->next) {
		packet_socket *po = list_entry(p, packet_socket, net_node);
		sock *sk = &po->sk;
		socket *so = sk->sk_socket;
		inode *ino = so ? sock_inode_of(so) : nullptr;
		seq_printf(seq, "%pK %-6d %-4d %04x   %-5d %1d %-6u %-6u %-6llu\n",
			   show_address ? static_cast<void *>(sk) : nullptr,
			   int(refcount_read(&sk->refcnt)), int(sk->type), be16_to_cpu(po->num),
			   po->ifindex, pkt_flag(po, PKT_FLAG_RUNNING) ? 1 : 0,
			   unsigned(atomic_read(&sk->rmem_alloc)),
			   from_kuid_munged(current_cred()->user_ns, sk->uid),
			   (unsigned long long)(ino ? ino->ino : 0));
	}
	mutex_unlock(&pn->lock);
	return 0;
}

int packet_namespace_init(net_namespace *net)
{
	packet_net_state *pn = packet_net(net);
	mutex_init_generic(&pn->lock);
	INIT_LIST_HEAD(&pn->sockets);
	if (net->proc_net &&
	    !proc_net_create_single_show("packet", 0444, net->proc_net, packet_proc_show, nullptr))
		return -ENOMEM;
	return 0;
}

void packet_namespace_exit(net_namespace *net)
{
	if (net->proc_net)
		(void)remove_proc_entry("packet", net->proc_net);
	WARN_ON_ONCE(!list_empty(&packet_net(net)->sockets));
}

pernet_ops packet_net_ops = {
    .list = LIST_HEAD_INIT(packet_net_ops.list),
    .init = packet_namespace_init,
    .pre_exit = nullptr,
    .exit = packet_namespace_exit,
    .id = &packet_net_id,
    .size = sizeof(packet_net_state),
};

int packet_device_event(notifier_entry *, unsigned long event, void *arg)
{
	net_device *dev = netdev_notifier_info_to_dev(arg);
	if (event != NETDEV_UP && event != NETDEV_DOWN && event != NETDEV_UNREGISTER)
		return NOTIFIER_DONE;
	packet_net_state *pn = packet_net(dev_net(dev));
	mutex_lock(&pn->lock);
	for (list_head *p = pn->sockets.next; p != &pn->sockets; p = p->next) {
		packet_socket *po = list_entry(p, packet_socket, net_node);
		sock *sk = &po->sk;
		if (event == NETDEV_UNREGISTER)
			packet_memberships_device_gone(po, dev->ifindex);
		if (dev->ifindex != po->ifindex)
			continue;
		spin_lock(&po->bind_lock);
		if (event == NETDEV_UP) {
			if (!(po->num == be16{}))
				packet_hook_register(po);
		} else {
			if (pkt_flag(po, PKT_FLAG_RUNNING)) {
				packet_hook_unregister(po, false);
				sk->err = ENETDOWN;
				if (!sock_flag(sk, SOCK_FLAG_DEAD))
					sk->error_report(sk);
			}
			if (event == NETDEV_UNREGISTER) {
				rcu_assign_pointer(po->cached_dev, nullptr);
				po->ifindex = -1;
				if (po->hook.dev)
					dev_put(po->hook.dev);
				po->hook.dev = nullptr;
			}
		}
		spin_unlock(&po->bind_lock);
	}
	mutex_unlock(&pn->lock);
	return NOTIFIER_DONE;
}

constinit notifier_entry packet_netdev_notifier = {packet_device_event, nullptr, 0};

int packet_socket_release(socket *s)
{
	sock *sk = s->sk;
	if (!sk)
		return 0;
	packet_socket *po = pkt_sk(sk);
	net_namespace *net = sock_net(sk);
	packet_net_state *pn = packet_net(net);
	mutex_lock(&pn->lock);
	list_del_init(&po->net_node);
	mutex_unlock(&pn->lock);
	sock_prot_inuse_add(net, sk->prot, -1);

	spin_lock(&po->bind_lock);
	if (pkt_flag(po, PKT_FLAG_RUNNING))
		packet_hook_unregister(po, false);
	rcu_assign_pointer(po->cached_dev, nullptr);
	po->num = be16{};
	if (po->hook.dev)
		dev_put(po->hook.dev);
	po->hook.dev = nullptr;
	spin_unlock(&po->bind_lock);

	packet_memberships_release(po);

	lock_sock_nested(sk, 0);
	packet_ring_request none = {};
	if (po->rx_ring.block_count)
		(void)packet_ring_setup(po, &none, true, false);
	if (po->tx_ring.block_count)
		(void)packet_ring_setup(po, &none, true, true);
	release_sock(sk);

	packet_fanout_group *f = packet_fanout_leave(po);
	synchronize_net();
	kfree(po->rollover);
	po->rollover = nullptr;
	if (f)
		packet_fanout_release(f);

	sock_orphan(sk);
	s->sk = nullptr;
	skb_queue_purge_reason(&sk->receive_queue, DROP_QUEUE_PURGE);
	sock_put(sk);
	return 0;
}

int packet_socket_ioctl(socket *s, unsigned cmd, unsigned long arg)
{
	sock *sk = s->sk;
	void *uarg = reinterpret_cast<void *>(arg);
	int amount;
	switch (cmd) {
	case 0x4004667F: {
		spin_lock_bh(&sk->receive_queue.lock);
		skbuff *skb = skb_peek(&sk->receive_queue);
		amount = skb ? int(skb->len) : 0;
		spin_unlock_bh(&sk->receive_queue.lock);
		break;
	}
	case 0x40047473:
		amount = sk_wmem_alloc_get(sk);
		break;
	case 0x890B: /* routes, interface addresses and flags, ARP: IPv4's */
	case 0x890C:
	case 0x8914 ... 0x891C:
	case 0x8953 ... 0x8955:
		return inet_sock_ioctl(s, cmd, arg);
	default:
		return -ENOIOCTLCMD;
	}
	return _copy_to_user(uarg, &amount, sizeof(amount)) ? -EFAULT : 0;
}

} // namespace

/* The header of a received frame from its segmentation and checksum state: 0 or -EINVAL. */
int vnet_header_of(const skbuff *skb, virtio_net_header *h)
{
	*h = {};
	const skbuff_shared_info *si = skb_shinfo(const_cast<skbuff *>(skb));
	if (si->gso_size) {
		h->hdr_len = u16(skb_headlen(skb));
		h->gso_size = si->gso_size;
		if (si->gso_type & SKB_GSO_TCPV4)
			h->gso_type = VIRTIO_NET_GSO_TCPV4;
		else if (si->gso_type & SKB_GSO_TCPV6)
			h->gso_type = VIRTIO_NET_GSO_TCPV6;
		else if (si->gso_type & SKB_GSO_UDP_L4)
			h->gso_type = VIRTIO_NET_GSO_UDP_L4;
		else
			return -EINVAL;
		if (si->gso_type & SKB_GSO_TCP_ECN)
			h->gso_type |= VIRTIO_NET_GSO_ECN;
	}
	if (skb->ip_summed == SKB_CSUM_PARTIAL) {
		h->flags = VIRTIO_NET_F_NEEDS_CSUM;
		h->csum_start = u16(skb->csum_start - skb_headroom(skb));
		h->csum_offset = skb->csum_offset;
	} else if (skb->ip_summed == SKB_CSUM_UNNECESSARY) {
		h->flags = VIRTIO_NET_F_DATA_VALID;
	}
	return 0;
}

/* A sent frame's checksum and segmentation state from the caller's header: 0 or -EINVAL. */
int vnet_header_apply(skbuff *skb, const virtio_net_header &h)
{
	if (h.flags & VIRTIO_NET_F_NEEDS_CSUM) {
		if (!skb_partial_csum_set(skb, h.csum_start, h.csum_offset))
			return -EINVAL;
	} else if (h.flags & VIRTIO_NET_F_DATA_VALID) {
		skb->ip_summed = SKB_CSUM_UNNECESSARY;
	}
	if (h.gso_type == VIRTIO_NET_GSO_NONE)
		return 0;
	u32 type;
	switch (h.gso_type & ~VIRTIO_NET_GSO_ECN) {
	case VIRTIO_NET_GSO_TCPV4:
		type = SKB_GSO_TCPV4;
		break;
	case VIRTIO_NET_GSO_TCPV6:
		type = SKB_GSO_TCPV6;
		break;
	case VIRTIO_NET_GSO_UDP_L4:
		type = SKB_GSO_UDP_L4;
		break;
	default:
		return -EINVAL;
	}
	/* Segmentation needs its size and the checksum to be finished by the device. */
	if (!h.gso_size || !(h.flags & VIRTIO_NET_F_NEEDS_CSUM))
		return -EINVAL;
	if (h.gso_type & VIRTIO_NET_GSO_ECN)
		type |= SKB_GSO_TCP_ECN;
	skbuff_shared_info *si = skb_shinfo(skb);
	si->gso_size = h.gso_size;
	si->gso_type = type | SKB_GSO_DODGY;
	si->gso_segs = 0;
	if (skb->protocol == be16{})
		skb->protocol = cpu_to_be16(type & SKB_GSO_TCPV6 ? 0x86dd : 0x0800);
	return 0;
}

namespace
{

int packet_socket_recvmsg(socket *s, sock_message *m, size_t len, unsigned flags)
{
	sock *sk = s->sk;
	packet_socket *po = pkt_sk(sk);
	if (flags & ~(SOCK_MSG_PEEK | SOCK_MSG_TRUNC | SOCK_MSG_DONTWAIT | SOCK_MSG_ERRQUEUE))
		return -EINVAL;
	if (flags & SOCK_MSG_ERRQUEUE)
		return sock_recv_errqueue(sk, m, int(len), PACKET_OPTION_LEVEL, 16);
	int err = 0;
	skbuff *skb = skb_recv_datagram(sk, flags, &err);
	if (!skb)
		return err;
	packet_pressure_recheck(po);
	u32 vnet = po->vnet_hdr_size;
	if (vnet) {
		if (len < vnet) {
			skb_free_datagram(sk, skb);
			return -EINVAL;
		}
		virtio_net_header hdr;
		if (vnet_header_of(skb, &hdr)) {
			skb_free_datagram(sk, skb);
			return -EINVAL;
		}
		if (_copy_to_iter(&hdr, vnet, &m->iter) != vnet) {
			skb_free_datagram(sk, skb);
			return -EFAULT;
		}
		len -= vnet;
	}
	u32 copied = skb->len;
	if (copied > len) {
		copied = u32(len);
		m->flags |= SOCK_MSG_TRUNC;
	}
	err = skb_copy_datagram_iter(skb, 0, &m->iter, int(copied));
	if (err) {
		skb_free_datagram(sk, skb);
		return err;
	}
	packet_skb_cb *cb = pkt_cb(skb);
	if (sk->type != SOCK_TYPE_PACKET) {
		cb->sa.ll.family = SOCK_FAMILY_PACKET;
		cb->sa.ll.protocol = skb->protocol;
	}
	__sock_recv_cmsgs(m, sk, skb);
	if (m->name) {
		int nl;
		if (sk->type == SOCK_TYPE_PACKET) {
			nl = int(sizeof(packet_named_sockaddr));
		} else {
			nl = 12 + cb->sa.ll.halen;
			if (nl < int(sizeof(packet_sockaddr))) {
				memset(cb->sa.ll.addr + cb->sa.ll.halen, 0, 8 - cb->sa.ll.halen);
				nl = int(sizeof(packet_sockaddr));
			}
			if (nl > 48)
				nl = 48;
		}
		memcpy(m->name, &cb->sa, u32(nl) < sizeof(cb->sa) ? u32(nl) : sizeof(cb->sa));
		m->name_len = nl;
	}
	if (pkt_flag(po, PKT_FLAG_AUXDATA)) {
		packet_auxdata aux = {};
		aux.status = PKT_STATUS_USER;
		if (skb->ip_summed == SKB_CSUM_PARTIAL)
			aux.status |= PKT_STATUS_CSUMNOTREADY;
		else if (skb->pkt_type != SKB_PKT_OUTGOING &&
			 skb->ip_summed == SKB_CSUM_UNNECESSARY)
			aux.status |= PKT_STATUS_CSUM_VALID;
		aux.len = cb->origlen;
		aux.snaplen = skb->len;
		aux.mac = 0;
		aux.net = u16(skb_network_offset(skb));
		if (skb->vlan_tci) {
			aux.vlan_tci = skb->vlan_tci;
			aux.vlan_tpid = be16_to_cpu(skb->vlan_proto);
			aux.status |= PKT_STATUS_VLAN_VALID | PKT_STATUS_VLAN_TPID_VALID;
		}
		(void)put_cmsg(m, PACKET_OPTION_LEVEL, PKT_CMSG_AUXDATA, sizeof(aux), &aux);
	}
	int result = int((flags & SOCK_MSG_TRUNC) ? skb->len : copied) + int(vnet);
	skb_free_datagram(sk, skb);
	return result;
}

/* The plain send of raw and datagram sockets. */
int packet_send_one(socket *s, sock_message *m, size_t len)
{
	sock *sk = s->sk;
	packet_socket *po = pkt_sk(sk);
	net_device *dev;
	be16 proto;
	const u8 *daddr = nullptr;
	TRY(packet_send_target(s, m, &dev, &proto, &daddr));
	int err;
	skbuff *skb = nullptr;
	u32 reserve = 0, extra = 0, hlen, tlen, linear;
	sock_send_cookie cookie = {};
	virtio_net_header vnet = {};
	bool segmented = false;
	err = -ENETDOWN;
	if (!(dev->flags & IFF_UP))
		goto out;
	cookie.mark = sk->mark;
	cookie.priority = sk->priority;
	cookie.tsflags = sk->tsflags;
	if (m->control_len) {
		err = sock_cmsg_send(sk, m, &cookie);
		if (err)
			goto out;
	}
	if (s->type == SOCK_TYPE_RAW)
		reserve = dev->hard_header_len;
	if (po->vnet_hdr_size) {
		err = -EINVAL;
		if (len < po->vnet_hdr_size)
			goto out;
		err = -EFAULT;
		if (_copy_from_iter(&vnet, VIRTIO_NET_HEADER_BASE, &m->iter) !=
		    VIRTIO_NET_HEADER_BASE)
			goto out;
		if ((vnet.flags & VIRTIO_NET_F_NEEDS_CSUM) &&
		    u32(vnet.csum_start) + vnet.csum_offset + 2 > vnet.hdr_len)
			vnet.hdr_len = u16(vnet.csum_start + vnet.csum_offset + 2);
		iov_iter_advance(&m->iter, po->vnet_hdr_size - VIRTIO_NET_HEADER_BASE);
		len -= po->vnet_hdr_size;
		err = -EINVAL;
		if (len < vnet.hdr_len)
			goto out;
		segmented = vnet.gso_type != VIRTIO_NET_GSO_NONE;
	}
	if (sock_flag(sk, SOCK_FLAG_NOFCS)) {
		err = -EPROTONOSUPPORT;
		if (!(dev->priv_flags & NETDEV_PRIV_SUPP_NOFCS))
			goto out;
		extra = 4;
	}
	err = -EMSGSIZE;
	if (!segmented && len > dev->mtu + reserve + 4 + extra)
		goto out;
	hlen = ((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16;
	tlen = dev->needed_tailroom;
	linear = u32(len);
	if (hlen + tlen + len >= 4096) {
		linear = dev->hard_header_len && dev->hard_header_len < len ? dev->hard_header_len
									    : u32(len);
		if (linear < vnet.hdr_len)
			linear = vnet.hdr_len;
	}
	{
		u32 data_len = u32(len) - linear;
		u32 limit = 17u << (12 + PACKET_SEND_FRAG_ORDER);
		if (data_len > limit) {
			linear += data_len - limit;
			data_len = limit;
		}
		skb = sock_alloc_send_pskb(sk, hlen + tlen + linear, data_len,
					   m->flags & SOCK_MSG_DONTWAIT, &err,
					   int(PACKET_SEND_FRAG_ORDER));
		if (!skb)
			goto out;
		skb_reserve(skb, hlen);
		skb_reset_network_header(skb);
		u32 off = 0;
		if (s->type == SOCK_TYPE_DGRAM) {
			int h = dev->header_ops && dev->header_ops->create
				    ? dev->header_ops->create(skb, dev, be16_to_cpu(proto), daddr,
							      nullptr, u32(len))
				    : 0;
			if (h < 0) {
				err = -EINVAL;
				goto out_free;
			}
			skb_reset_mac_header(skb);
			off = skb->len;
		}
		(void)skb_put(skb, linear);
		skb->data_len = data_len;
		skb->len += data_len;
		if (skb_copy_datagram_from_iter(skb, int(off), &m->iter, int(len))) {
			err = -EFAULT;
			goto out_free;
		}
	}
	if (s->type == SOCK_TYPE_RAW) {
		if (!len ||
		    (dev->header_ops && dev->header_ops->validate &&
		     !dev->header_ops->validate(reinterpret_cast<char *>(skb->data),
						len < reserve ? u32(len) : reserve)) ||
		    len < dev->min_header_len) {
			err = -EINVAL;
			goto out_free;
		}
		if (!segmented && len > dev->mtu + reserve + extra) {
			bool vlan = false;
			if (dev->type == ARPHRD_ETHER && skb_headlen(skb) >= ETH_HLEN) {
				auto *eh = reinterpret_cast<eth_header *>(skb->data);
				vlan = eh->proto == cpu_to_be16(ETH_P_8021Q);
			}
			if (!vlan) {
				err = -EMSGSIZE;
				goto out_free;
			}
		}
	} else if (!len) {
		err = -EINVAL;
		goto out_free;
	}
	__sock_tx_timestamp(cookie.tsflags, &skb_shinfo(skb)->tx_flags);
	/* Protocol 3 leaves the protocol to the frame's own header. */
	if (proto != cpu_to_be16(ETH_P_ALL))
		skb->protocol = proto;
	skb->dev = dev;
	skb->priority = cookie.priority;
	skb->mark = cookie.mark;
	skb->tstamp = s64(cookie.transmit_time);
	if (s->type == SOCK_TYPE_RAW) {
		skb_reset_mac_header(skb);
		if (skb->protocol == be16{} || skb->protocol == cpu_to_be16(ETH_P_ALL)) {
			if (dev->header_ops && dev->header_ops->parse_protocol)
				skb->protocol = dev->header_ops->parse_protocol(skb);
		}
		if (skb_headlen(skb) >= dev->hard_header_len)
			skb_set_network_header(skb, dev->hard_header_len);
	}
	skb_reset_transport_header(skb);
	if (po->vnet_hdr_size) {
		err = vnet_header_apply(skb, vnet);
		if (err)
			goto out_free;
	}
	err = packet_transmit(po, skb);
	skb = nullptr;
	if (err > 0) {
		err = err == NET_XMIT_CN ? 0 : -ENOBUFS;
		if (err)
			goto out;
	}
	if (err < 0)
		goto out;
	dev_put(dev);
	return int(len) + po->vnet_hdr_size;
out_free:
	skb_free_now(skb);
out:
	dev_put(dev);
	return err;
}

int packet_socket_sendmsg(socket *s, sock_message *m, size_t len)
{
	if (pkt_sk(s->sk)->tx_ring.block_count)
		return tpacket_send_ring(s, m);
	return packet_send_one(s, m, len);
}

int packet_socket_sendmsg_named(socket *s, sock_message *m, size_t len)
{
	sock *sk = s->sk;
	if (!m->name)
		return -ENOTCONN;
	if (m->name_len < 16)
		return -EINVAL;
	auto *sa = static_cast<packet_named_sockaddr *>(m->name);
	be16 proto = m->name_len == 18 ? sa->protocol : be16{};
	char name[15];
	memcpy(name, sa->device, 14);
	name[13] = 0;
	name[14] = 0;
	net_device *dev = dev_get_by_name(sock_net(sk), name);
	if (!dev)
		return -ENODEV;
	int err = -ENETDOWN;
	skbuff *skb = nullptr;
	if (!(dev->flags & IFF_UP))
		goto out;
	err = -EMSGSIZE;
	if (len > dev->mtu + dev->hard_header_len + 4)
		goto out;
	skb = sock_wmalloc(sk, u32(len) + 16 + dev->hard_header_len + dev->needed_tailroom, false,
			   GFP_KERNEL);
	err = -ENOBUFS;
	if (!skb)
		goto out;
	skb_reserve(skb, ((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16 -
			     dev->hard_header_len + (dev->header_ops ? dev->hard_header_len : 0));
	skb_reset_network_header(skb);
	if (dev->header_ops) {
		skb->data -= dev->hard_header_len;
		skb->tail -= dev->hard_header_len;
	}
	(void)skb_put(skb, u32(len));
	if (_copy_from_iter(skb->data, len, &m->iter) != len) {
		err = -EFAULT;
		goto out_free;
	}
	err = -EINVAL;
	if (!len)
		goto out_free;
	if (len > dev->mtu + dev->hard_header_len) {
		err = -EMSGSIZE;
		goto out_free;
	}
	skb->protocol = proto;
	skb->dev = dev;
	skb->priority = sk->priority;
	skb->mark = sk->mark;
	skb_reset_mac_header(skb);
	err = __dev_queue_xmit(skb, nullptr);
	skb = nullptr;
	if (err > 0)
		err = err == NET_XMIT_CN ? 0 : -ENOBUFS;
	if (err < 0)
		goto out;
	dev_put(dev);
	return int(len);
out_free:
	skb_free_now(skb);
out:
	dev_put(dev);
	return err;
}

int packet_socket_create(net_namespace *net, socket *s, int protocol, bool kern)
{
	if (!ns_capable(net->user_ns, CAP_NET_RAW))
		return -EPERM;
	if (s->type != SOCK_TYPE_DGRAM && s->type != SOCK_TYPE_RAW && s->type != SOCK_TYPE_PACKET)
		return -ESOCKTNOSUPPORT;
	s->state = SOCK_STATE_UNCONNECTED;
	sock *sk = sk_alloc(net, SOCK_FAMILY_PACKET, GFP_KERNEL, &packet_proto, kern);
	if (!sk)
		return -ENOBUFS;
	s->ops = s->type == SOCK_TYPE_PACKET ? &packet_ops_named : &packet_ops;
	sock_init_data(s, sk);
	packet_socket *po = pkt_sk(sk);
	memset(reinterpret_cast<u8 *>(po) + sizeof(sock), 0, sizeof(*po) - sizeof(sock));
	completion_init(&po->tx_done);
	mutex_init_generic(&po->ring_lock);
	spin_lock_init(&po->bind_lock);
	INIT_LIST_HEAD(&po->net_node);
	sk->family = SOCK_FAMILY_PACKET;
	sk->protocol = u16(protocol);
	sk->destruct = packet_socket_destruct;
	sock_set_flag(sk, SOCK_FLAG_RCU_FREE);
	po->num = be16{u16(protocol)};
	po->hook.func = s->type == SOCK_TYPE_PACKET ? packet_receive_named : packet_receive;
	po->hook.af_packet_priv = po;
	po->hook.af_packet_net = net;
	INIT_LIST_HEAD(&po->hook.list);
	if (protocol) {
		po->hook.type = po->num;
		packet_hook_register(po);
	}
	packet_net_state *pn = packet_net(net);
	mutex_lock(&pn->lock);
	list_add_tail(&po->net_node, &pn->sockets);
	mutex_unlock(&pn->lock);
	sock_prot_inuse_add(net, &packet_proto, 1);
	return 0;
}

constexpr socket_family_ops packet_ops = [] {
	socket_family_ops o{};
	o.family = SOCK_FAMILY_PACKET;
	o.release = packet_socket_release;
	o.bind = packet_socket_bind;
	o.connect = sock_connect_unsupported;
	o.socketpair = sock_socketpair_unsupported;
	o.accept = sock_accept_unsupported;
	o.getname = packet_socket_getname;
	o.poll = packet_socket_poll;
	o.ioctl = packet_socket_ioctl;
	o.listen = sock_listen_unsupported;
	o.shutdown = sock_shutdown_unsupported;
	o.setsockopt = packet_socket_setsockopt;
	o.getsockopt = packet_socket_getsockopt;
	o.sendmsg = packet_socket_sendmsg;
	o.recvmsg = packet_socket_recvmsg;
	o.mmap = packet_mmap;
	return o;
}();

constexpr socket_family_ops packet_ops_named = [] {
	socket_family_ops o{};
	o.family = SOCK_FAMILY_PACKET;
	o.release = packet_socket_release;
	o.bind = packet_socket_bind_name;
	o.connect = sock_connect_unsupported;
	o.socketpair = sock_socketpair_unsupported;
	o.accept = sock_accept_unsupported;
	o.getname = packet_socket_getname_named;
	o.poll = datagram_poll;
	o.ioctl = packet_socket_ioctl;
	o.listen = sock_listen_unsupported;
	o.shutdown = sock_shutdown_unsupported;
	o.sendmsg = packet_socket_sendmsg_named;
	o.recvmsg = packet_socket_recvmsg;
	o.mmap = sock_mmap_unsupported;
	return o;
}();

constexpr socket_family packet_family = {SOCK_FAMILY_PACKET, packet_socket_create, nullptr};

int packet_init(void)
{
	int err = register_pernet_subsys(&packet_net_ops);
	if (err)
		return err;
	err = register_netdevice_notifier(&packet_netdev_notifier);
	if (err)
		goto no_notifier;
	err = proto_register(&packet_proto, false);
	if (err)
		goto no_proto;
	err = sock_register(&packet_family);
	if (err)
		goto no_family;
	return 0;
no_family:
	proto_unregister(&packet_proto);
no_proto:
	(void)unregister_netdevice_notifier(&packet_netdev_notifier);
no_notifier:
	unregister_pernet_subsys(&packet_net_ops);
	return err;
}

} // namespace

extern "C" {

int packet_transmit(packet_socket *po, skbuff *skb)
{
	if (!pkt_flag(po, PKT_FLAG_QDISC_BYPASS))
		return __dev_queue_xmit(skb, nullptr);
	/* Straight to the driver: its own queue choice, else the core's. */
	net_device *dev = skb->dev;
	u32 queue;
	if (dev->netdev_ops->select_queue) {
		queue = dev->netdev_ops->select_queue(dev, skb, nullptr);
		if (queue >= dev->real_num_tx_queues) {
			if (net_ratelimit())
				pr_warn("af_packet: %s selects TX queue %d, but real number of TX "
					"queues is %d\n",
					dev->name, int(queue), int(dev->real_num_tx_queues));
			queue = 0;
		}
	} else {
		queue = netdev_choose_txq(dev, skb, nullptr)->index;
	}
	return __dev_direct_xmit(skb, u16(queue));
}

void packet_hook_register(packet_socket *po)
{
	if (pkt_flag(po, PKT_FLAG_RUNNING))
		return;
	if (po->fanout)
		packet_fanout_link(po);
	else
		dev_add_pack(&po->hook);
	sock_hold(&po->sk);
	pkt_set_flag(po, PKT_FLAG_RUNNING, true);
}

void packet_hook_unregister(packet_socket *po, bool wait) NO_THREAD_SAFETY_ANALYSIS
{
	pkt_set_flag(po, PKT_FLAG_RUNNING, false);
	if (po->fanout)
		packet_fanout_unlink(po);
	else
		packet_type_remove(&po->hook);
	/* The hook's own reference; the caller holds another. */
	refcount_dec(&po->sk.refcnt);
	if (wait) {
		spin_unlock(&po->bind_lock);
		synchronize_net();
		spin_lock(&po->bind_lock);
	}
}

int packet_send_target(socket *s, sock_message *m, net_device **devp, be16 *proto, const u8 **daddr)
{
	sock *sk = s->sk;
	packet_socket *po = pkt_sk(sk);
	net_device *dev;
	*daddr = nullptr;
	if (!m->name) {
		dev = packet_cached_dev(po);
		*proto = po->num;
	} else {
		auto *sa = static_cast<packet_sockaddr *>(m->name);
		if (m->name_len < int(sizeof(*sa)) || m->name_len < 12 + sa->halen)
			return -EINVAL;
		*proto = sa->protocol;
		dev = dev_get_by_index(sock_net(sk), sa->ifindex);
		if (dev && s->type == SOCK_TYPE_DGRAM) {
			if (m->name_len < 12 + dev->addr_len) {
				dev_put(dev);
				return -EINVAL;
			}
			*daddr = sa->addr;
		}
	}
	if (!dev)
		return -ENXIO;
	*devp = dev;
	return 0;
}

bool packet_frame_foreign(packet_socket *po, skbuff *skb, net_device *dev)
{
	if (skb->pkt_type != SKB_PKT_LOOPBACK && dev_net(dev) == sock_net(&po->sk))
		return false;
	sk_skb_reason_drop(nullptr, skb, DROP_NOT_SPECIFIED);
	return true;
}

void packet_restore_frame(skbuff *skb, u8 *data, u32 len)
{
	if (skb_shared(skb)) {
		skb->len = len;
		skb->data = data;
	}
}

u32 packet_prepare_frame(packet_socket *po, skbuff *skb, net_device *dev)
{
	skb->dev = dev;
	if (dev->header_ops) {
		if (po->sk.type != SOCK_TYPE_DGRAM)
			(void)skb_push(skb, u32(skb->data - skb_mac_header(skb)));
		else if (skb->pkt_type == SKB_PKT_OUTGOING)
			(void)skb_pull(skb, u32(skb_network_offset(skb)));
	}
	u32 snaplen = skb->len;
	rcu_read_lock();
	sk_filter *filter = rcu_dereference(po->sk.filter);
	if (filter) {
		u32 res = bpf_prog_run(filter->prog, skb);
		if (res < snaplen)
			snaplen = res;
	}
	rcu_read_unlock();
	return snaplen;
}

u32 packet_fill_address(packet_socket *po, skbuff *skb, net_device *orig_dev, packet_sockaddr *sa)
{
	net_device *dev = skb->dev;
	sa->family = SOCK_FAMILY_PACKET;
	sa->hatype = dev->type;
	sa->pkttype = skb->pkt_type;
	sa->ifindex = pkt_flag(po, PKT_FLAG_ORIGDEV) ? orig_dev->ifindex : dev->ifindex;
	sa->protocol = skb->protocol;
	u8 haddr[32] = {};
	int alen = dev->header_ops && dev->header_ops->parse && skb_mac_header_was_set(skb)
		       ? dev->header_ops->parse(skb, haddr)
		       : 0;
	sa->halen = u8(alen);
	memcpy(sa->addr, haddr, alen > 8 ? 8 : alen);
	return u32(alen);
}

int packet_receive(skbuff *skb, net_device *dev, packet_type_handler *pt, net_device *orig_dev)
{
	auto *po = static_cast<packet_socket *>(pt->af_packet_priv);
	sock *sk = &po->sk;
	if (packet_frame_foreign(po, skb, dev))
		return 0;
	u8 *data = skb->data;
	u32 len = skb->len;
	u32 snaplen = packet_prepare_frame(po, skb, dev);
	if (!snaplen) {
		packet_restore_frame(skb, data, len);
		sk_skb_reason_drop(nullptr, skb, DROP_SOCKET_FILTER);
		return 0;
	}
	if (atomic_read(&sk->rmem_alloc) >= sk->rcvbuf)
		return packet_drop(po, skb, data, len);
	if (skb_shared(skb)) {
		skbuff *nskb = skb_clone(skb, GFP_ATOMIC);
		if (!nskb)
			return packet_drop(po, skb, data, len);
		if (data != skb->data) {
			skb->data = data;
			skb->len = len;
		}
		sk_skb_reason_drop(nullptr, skb, DROP_CONSUMED);
		skb = nskb;
	}
	packet_skb_cb *cb = pkt_cb(skb);
	memset(cb, 0, sizeof(*cb));
	u32 alen = packet_fill_address(po, skb, orig_dev, &cb->sa.ll);
	if (alen > 8) {
		u8 haddr[32] = {};
		(void)dev->header_ops->parse(skb, haddr);
		memcpy(cb->sa.ll.addr, haddr, alen > 32 ? 32 : alen);
	}
	cb->origlen = skb->len;
	if (pskb_trim(skb, snaplen))
		return packet_drop(po, skb, skb->data, skb->len);
	skb_set_owner_r(skb, sk);
	skb->dev = nullptr;
	skb_dst_drop(skb);
	spin_lock(&sk->receive_queue.lock);
	po->stat_packets++;
	if (sock_flag(sk, SOCK_FLAG_RXQ_OVFL))
		sock_skb_cb(skb)->dropcount = sock_drops_read(sk);
	if (skb->tstamp_type) {
		skb->tstamp_type = 0;
		skb->tstamp = 0;
	}
	if (!skb->tstamp)
		skb->tstamp = ktime_get_real();
	__skb_queue_tail(&sk->receive_queue, skb);
	spin_unlock(&sk->receive_queue.lock);
	sk->data_ready(sk);
	return 0;
}

bool packet_socket_is(const sock *sk)
{
	return sk->family == SOCK_FAMILY_PACKET;
}

} // extern "C"

device_initcall(packet_init);
