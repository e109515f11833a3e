/*
 * Packet socket options (level 263): device memberships, ring set-up and
 * ring parameters, fanout, auxiliary data, virtio headers, time-stamp
 * flags, discipline bypass and the statistics, cleared when read.
 */
#include "packet_internal.h"

#include <norva/errno.h>
#include <norva/rtnetlink.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/user_copy.h>

namespace
{

int copy_value(void *to, sockopt_pointer from, unsigned len)
{
	if (from.is_kernel) {
		memcpy(to, from.p, len);
		return 0;
	}
	return _copy_from_user(to, from.p, len) ? -EFAULT : 0;
}

bool ring_present(const packet_socket *po)
{
	return po->rx_ring.block_count || po->tx_ring.block_count;
}

int membership_apply(net_device *dev, const packet_membership *m, int what)
{
	switch (m->type) {
	case PKT_MEMBER_MULTICAST:
		if (m->alen != dev->addr_len)
			return -EINVAL;
		return what > 0 ? dev_mc_add(dev, m->address) : dev_mc_del(dev, m->address);
	case PKT_MEMBER_UNICAST:
		if (m->alen != dev->addr_len)
			return -EINVAL;
		return what > 0 ? dev_uc_add(dev, m->address) : dev_uc_del(dev, m->address);
	case PKT_MEMBER_PROMISC:
		return dev_set_promiscuity(dev, what);
	case PKT_MEMBER_ALLMULTI:
		return dev_set_allmulti(dev, what);
	default:
		return 0;
	}
}

bool membership_same(const packet_membership *m, const packet_membership_request *r)
{
	return m->ifindex == r->ifindex && m->type == r->type && m->alen == r->alen &&
	       !memcmp(m->address, r->address, m->alen);
}

int membership_add(packet_socket *po, const packet_membership_request *r)
{
	rtnl_lock();
	int err = 0;
	net_device *dev = __dev_get_by_index(sock_net(&po->sk), r->ifindex);
	packet_membership *n = nullptr;
	if (!dev) {
		err = -ENODEV;
		goto out;
	}
	if (r->alen > dev->addr_len) {
		err = -EINVAL;
		goto out;
	}
	n = static_cast<packet_membership *>(kzalloc(sizeof(*n), GFP_KERNEL));
	if (!n) {
		err = -ENOBUFS;
		goto out;
	}
	for (packet_membership *m = po->memberships; m; m = m->next) {
		if (membership_same(m, r)) {
			m->count++;
			kfree(n);
			goto out;
		}
	}
	n->ifindex = r->ifindex;
	n->type = r->type;
	n->alen = r->alen;
	memcpy(n->address, r->address, r->alen);
	n->count = 1;
	n->next = po->memberships;
	po->memberships = n;
	err = membership_apply(dev, n, 1);
	if (err) {
		po->memberships = n->next;
		kfree(n);
	}
out:
	rtnl_unlock();
	return err;
}

int membership_drop(packet_socket *po, const packet_membership_request *r)
{
	rtnl_lock();
	for (packet_membership **pp = &po->memberships; *pp; pp = &(*pp)->next) {
		packet_membership *m = *pp;
		if (!membership_same(m, r))
			continue;
		if (--m->count == 0) {
			*pp = m->next;
			if (net_device *dev = __dev_get_by_index(sock_net(&po->sk), m->ifindex))
				(void)membership_apply(dev, m, -1);
			kfree(m);
		}
		break;
	}
	rtnl_unlock();
	return 0;
}

/* A 4-byte integer option value. */
int int_value(sockopt_pointer optval, unsigned optlen, bool exact, int *val)
{
	if (exact ? optlen != sizeof(int) : optlen < sizeof(int))
		return -EINVAL;
	return copy_value(val, optval, sizeof(int));
}

} // namespace

extern "C" {

void packet_memberships_release(packet_socket *po)
{
	rtnl_lock();
	while (packet_membership *m = po->memberships) {
		po->memberships = m->next;
		if (net_device *dev = __dev_get_by_index(sock_net(&po->sk), m->ifindex))
			(void)membership_apply(dev, m, -1);
		kfree(m);
	}
	rtnl_unlock();
}

/* A vanishing device takes its memberships with it (the notifier holds the routing lock). */
void packet_memberships_device_gone(packet_socket *po, int ifindex)
{
	for (packet_membership **pp = &po->memberships; *pp;) {
		packet_membership *m = *pp;
		if (m->ifindex != ifindex) {
			pp = &m->next;
			continue;
		}
		*pp = m->next;
		if (net_device *dev = __dev_get_by_index(sock_net(&po->sk), m->ifindex))
			(void)membership_apply(dev, m, -1);
		kfree(m);
	}
}

int packet_socket_setsockopt(socket *s, int level, int optname, sockopt_pointer optval,
			     unsigned optlen)
{
	sock *sk = s->sk;
	packet_socket *po = pkt_sk(sk);
	if (level != PACKET_OPTION_LEVEL)
		return -ENOPROTOOPT;
	int val = 0;
	switch (optname) {
	case PKTOPT_MEMBERSHIP_ADD:
	case PKTOPT_MEMBERSHIP_DROP: {
		packet_membership_request r = {};
		if (optlen < 16)
			return -EINVAL;
		unsigned n = optlen > sizeof(r) ? sizeof(r) : optlen;
		TRY(copy_value(&r, optval, n));
		if (r.alen > sizeof(r.address) || optlen < 8u + r.alen)
			return -EINVAL;
		return optname == PKTOPT_MEMBERSHIP_ADD ? membership_add(po, &r)
							: membership_drop(po, &r);
	}
	case PKTOPT_RX_RING:
	case PKTOPT_TX_RING: {
		packet_ring_request req = {};
		unsigned need = po->version == PKT_RING_V3 ? 28 : 16;
		if (optlen < need || copy_value(&req, optval, need))
			return -EINVAL;
		lock_sock_nested(sk, 0);
		int err = packet_ring_setup(po, &req, false, optname == PKTOPT_TX_RING);
		release_sock(sk);
		return err;
	}
	case PKTOPT_COPY_THRESHOLD:
		TRY(int_value(optval, optlen, true, &val));
		po->copy_threshold = u32(val);
		return 0;
	case PKTOPT_AUXDATA:
	case PKTOPT_ORIGIN_DEVICE:
		TRY(int_value(optval, optlen, false, &val));
		pkt_set_flag(po, optname == PKTOPT_AUXDATA ? PKT_FLAG_AUXDATA : PKT_FLAG_ORIGDEV,
			     val != 0);
		return 0;
	case PKTOPT_VERSION: {
		TRY(int_value(optval, optlen, true, &val));
		if (val != PKT_RING_V1 && val != PKT_RING_V2 && val != PKT_RING_V3)
			return -EINVAL;
		lock_sock_nested(sk, 0);
		int err = ring_present(po) ? -EBUSY : 0;
		if (!err)
			po->version = val;
		release_sock(sk);
		return err;
	}
	case PKTOPT_RESERVE: {
		TRY(int_value(optval, optlen, true, &val));
		if (val < 0)
			return -EINVAL;
		lock_sock_nested(sk, 0);
		int err = ring_present(po) ? -EBUSY : 0;
		if (!err)
			po->reserve = u32(val);
		release_sock(sk);
		return err;
	}
	case PKTOPT_LOSS:
	case PKTOPT_TX_HAS_OFFSET: {
		TRY(int_value(optval, optlen, true, &val));
		/* Every ring-shaping option is refused while a ring exists. */
		lock_sock_nested(sk, 0);
		int err = ring_present(po) ? -EBUSY : 0;
		if (!err)
			pkt_set_flag(
			    po, optname == PKTOPT_LOSS ? PKT_FLAG_LOSS : PKT_FLAG_HAS_VNET_OFFSET,
			    val != 0);
		release_sock(sk);
		return err;
	}
	case PKTOPT_VNET_HEADER:
	case PKTOPT_VNET_HEADER_SIZE: {
		if (s->type != SOCK_TYPE_RAW)
			return -EINVAL;
		TRY(int_value(optval, optlen, false, &val));
		int size = optname == PKTOPT_VNET_HEADER ? (val ? 10 : 0) : val;
		if (size != 0 && size != 10 && size != 12)
			return -EINVAL;
		lock_sock_nested(sk, 0);
		int err = ring_present(po) ? -EBUSY : 0;
		if (!err)
			po->vnet_hdr_size = u8(size);
		release_sock(sk);
		return err;
	}
	case PKTOPT_TIMESTAMP:
		TRY(int_value(optval, optlen, true, &val));
		po->tstamp_flags = u32(val);
		return 0;
	case PKTOPT_FANOUT: {
		u32 words[2] = {};
		if (optlen != 4 && optlen != 8)
			return -EINVAL;
		TRY(copy_value(words, optval, optlen));
		return packet_fanout_join(po, u16(words[0] & 0xffff), u16(words[0] >> 16),
					  words[1]);
	}
	case PKTOPT_FANOUT_DATA:
		return packet_fanout_set_filter(po, optval, optlen);
	case PKTOPT_QDISC_BYPASS:
		TRY(int_value(optval, optlen, true, &val));
		pkt_set_flag(po, PKT_FLAG_QDISC_BYPASS, val != 0);
		return 0;
	case PKTOPT_IGNORE_OUTGOING:
		TRY(int_value(optval, optlen, true, &val));
		if (val != 0 && val != 1)
			return -EINVAL;
		po->hook.ignore_outgoing = u8(val);
		return 0;
	default:
		return -ENOPROTOOPT;
	}
}

int packet_socket_getsockopt(socket *s, int level, int optname, char *optval, int *optlen)
{
	sock *sk = s->sk;
	packet_socket *po = pkt_sk(sk);
	if (level != PACKET_OPTION_LEVEL)
		return -ENOPROTOOPT;
	int room;
	if (_copy_from_user(&room, optlen, sizeof(room)))
		return -EFAULT;
	if (room < 0)
		return -EINVAL;
	union {
		int val;
		packet_stats_v3 st;
		packet_rollover_stats rs;
	} v = {};
	unsigned size = sizeof(int);
	switch (optname) {
	case PKTOPT_STATISTICS:
		spin_lock_bh(&sk->receive_queue.lock);
		v.st.packets = po->stat_packets;
		v.st.freeze_count = po->stat_freeze;
		po->stat_packets = po->stat_drops = po->stat_freeze = 0;
		spin_unlock_bh(&sk->receive_queue.lock);
		v.st.drops = u32(atomic_xchg(&po->drops, 0));
		v.st.packets += v.st.drops;
		size =
		    po->version == PKT_RING_V3 ? sizeof(packet_stats_v3) : sizeof(packet_stats_v1);
		break;
	case PKTOPT_COPY_THRESHOLD:
		v.val = int(po->copy_threshold);
		break;
	case PKTOPT_AUXDATA:
		v.val = pkt_flag(po, PKT_FLAG_AUXDATA);
		break;
	case PKTOPT_ORIGIN_DEVICE:
		v.val = pkt_flag(po, PKT_FLAG_ORIGDEV);
		break;
	case PKTOPT_VERSION:
		v.val = po->version;
		break;
	case PKTOPT_HEADER_LENGTH: {
		if (room < 4)
			return -EINVAL;
		int version;
		if (_copy_from_user(&version, optval, sizeof(version)))
			return -EFAULT;
		static constexpr int sizes[] = {24, 32, 48};
		if (version < 0 || version > 2)
			return -EINVAL;
		v.val = sizes[version];
		break;
	}
	case PKTOPT_RESERVE:
		v.val = int(po->reserve);
		break;
	case PKTOPT_LOSS:
		v.val = pkt_flag(po, PKT_FLAG_LOSS);
		break;
	case PKTOPT_VNET_HEADER:
		v.val = po->vnet_hdr_size != 0;
		break;
	case PKTOPT_VNET_HEADER_SIZE:
		v.val = po->vnet_hdr_size;
		break;
	case PKTOPT_TIMESTAMP:
		v.val = int(po->tstamp_flags);
		break;
	case PKTOPT_FANOUT:
		if (packet_fanout_group *f = po->fanout)
			v.val = int(u32(f->id) | u32(f->mode) << 16 | u32(f->flags) << 24);
		break;
	case PKTOPT_TX_HAS_OFFSET:
		v.val = pkt_flag(po, PKT_FLAG_HAS_VNET_OFFSET);
		break;
	case PKTOPT_QDISC_BYPASS:
		v.val = pkt_flag(po, PKT_FLAG_QDISC_BYPASS);
		break;
	case PKTOPT_ROLLOVER_STATS:
		if (!po->rollover)
			return -EINVAL;
		v.rs.rollovers = u32(atomic_read(&po->rollover->rollovers));
		v.rs.huge = u32(atomic_read(&po->rollover->huge));
		v.rs.failed = u32(atomic_read(&po->rollover->failed));
		size = sizeof(v.rs);
		break;
	case PKTOPT_IGNORE_OUTGOING:
		v.val = po->hook.ignore_outgoing;
		break;
	default:
		return -ENOPROTOOPT;
	}
	unsigned n = unsigned(room) < size ? unsigned(room) : size;
	if (_copy_to_user(optlen, &n, sizeof(n)) || _copy_to_user(optval, &v, n))
		return -EFAULT;
	return 0;
}

} // extern "C"
