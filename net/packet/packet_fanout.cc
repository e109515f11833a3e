/*
 * Fanout groups of packet sockets: sockets bound to one protocol and
 * device share a single receive hook, and each frame goes to one member
 * chosen by the group's mode, optionally rolling over to a member with
 * room. Groups are found by a 16-bit identifier per namespace.
 */
#include "packet_internal.h"

#include <norva/ip.h>

#include <norva/bpf.h>
#include <norva/filter.h>
#include <norva/errno.h>
#include <norva/flow_dissector.h>
#include <norva/mutex.h>
#include <norva/random.h>
#include <norva/slab.h>
#include <norva/string.h>

namespace
{

constinit DEFINE_MUTEX(fanout_mutex);
constinit list_head fanout_groups = LIST_HEAD_INIT(fanout_groups);
constinit u16 fanout_next_id = 0;

constexpr u32 FANOUT_DEFAULT_MEMBERS = 256;
constexpr u32 FANOUT_MAX_MEMBERS = 65536;

packet_fanout_group *group_find(net_namespace *net, u16 id)
{
	for (list_head *p = fanout_groups.next; p != &fanout_groups; p = p->next) {
		auto *f = list_entry(p, packet_fanout_group, node);
		if (f->id == id && f->net == net)
			return f;
	}
	return nullptr;
}

bool rollover_member_ok(packet_socket *po, skbuff *skb)
{
	return !pkt_flag(po, PKT_FLAG_PRESSURE) &&
	       packet_room(po, skb) == packet_room_level::normal;
}

u32 rollover_choose(packet_fanout_group *f, skbuff *skb, u32 idx, bool try_self, u32 n)
{
	packet_socket *po = f->members[idx];
	packet_rollover *r = po->rollover;
	bool first_low = false;
	if (try_self) {
		packet_room_level room = packet_room(po, skb);
		if (room == packet_room_level::normal)
			return idx;
		first_low = room == packet_room_level::low;
		if (first_low && r &&
		    !packet_rollover_huge_flow(r, skb->hash, get_random_u32_below(8)))
			return idx;
	}
	if (!r)
		return idx;
	u32 start = u32(r->hint) < n ? u32(r->hint) : n - 1;
	u32 i = start;
	do {
		if (i != idx && rollover_member_ok(f->members[i], skb)) {
			if (i != start)
				r->hint = s32(i);
			atomic_inc(&r->rollovers);
			if (first_low)
				atomic_inc(&r->huge);
			return i;
		}
		i = (i + 1) % n;
	} while (i != start);
	atomic_inc(&r->failed);
	return idx;
}

int packet_fanout_receive(skbuff *skb, net_device *dev, packet_type_handler *pt,
			  net_device *orig_dev)
{
	auto *f = static_cast<packet_fanout_group *>(pt->af_packet_priv);
	u32 n = __atomic_load_n(&f->member_count, __ATOMIC_ACQUIRE);
	if (dev_net(dev) != f->net || !n) {
		sk_skb_reason_drop(nullptr, skb, DROP_NOT_SPECIFIED);
		return 0;
	}
	/* With the defragment flag a group sees IPv4 datagrams whole, once they are. */
	if ((f->flags << 8) & PKT_FANOUT_FLAG_DEFRAG) {
		skb = ip_check_defrag(dev_net(dev), skb, IP_DEFRAG_PACKET_SOCKETS);
		if (!skb)
			return 0;
	}
	u32 hash = 0;
	if (f->mode == PKT_FANOUT_HASH || (f->flags << 8) & PKT_FANOUT_FLAG_ROLLOVER) {
		hash = __skb_get_hash_symmetric_net(dev_net(dev), skb);
		skb->hash = hash;
	}
	u32 idx;
	if (f->mode == PKT_FANOUT_ROLLOVER) {
		idx = rollover_choose(f, skb, 0, false, n);
	} else if (f->mode == PKT_FANOUT_CLASSIC_PROG || f->mode == PKT_FANOUT_EXTENDED_PROG) {
		/* The group's program picks the member; none picks the first. */
		rcu_read_lock();
		bpf_prog *prog = rcu_dereference(f->program);
		idx = 0;
		if (prog) {
			memset(skb->cb, 0, sizeof(skb->cb));
			idx = bpf_prog_run(prog, skb) % n;
		}
		rcu_read_unlock();
	} else
		idx = packet_fanout_pick(f->mode, n, hash, &f->rotation, skb->queue_mapping);
	if ((f->flags << 8) & PKT_FANOUT_FLAG_ROLLOVER)
		idx = rollover_choose(f, skb, idx, true, n);
	packet_socket *po = f->members[idx];
	return po->hook.func(skb, dev, &po->hook, orig_dev);
}

bool fanout_id_match(packet_type_handler *pt, sock *sk)
{
	return packet_fanout_match(pt, sk);
}

} // namespace

extern "C" {

u32 packet_fanout_pick(u8 mode, u32 n, u32 hash, atomic_t *rotation, u16 queue)
{
	switch (mode) {
	case PKT_FANOUT_HASH:
		return u32((u64(hash) * n) >> 32);
	case PKT_FANOUT_ROUND_ROBIN:
		return u32(atomic_inc_return(rotation)) % n;
	case PKT_FANOUT_RANDOM:
		return get_random_u32_below(n);
	case PKT_FANOUT_QUEUE_MAP:
		return queue % n;
	default:
		/* CPU: the one processor; programs: none attached here. */
		return 0;
	}
}

bool packet_rollover_huge_flow(packet_rollover *r, u32 hash, u32 slot)
{
	int equal = 0;
	for (u32 h : r->history)
		equal += h == hash;
	if (r->history[slot % 8] != hash)
		r->history[slot % 8] = hash;
	return equal > 4;
}

bool packet_fanout_match(packet_type_handler *pt, sock *sk)
{
	if (sk->family != SOCK_FAMILY_PACKET)
		return false;
	return pkt_sk(sk)->fanout == static_cast<packet_fanout_group *>(pt->af_packet_priv);
}

int packet_fanout_join(packet_socket *po, u16 id, u16 type_flags, u32 max_members)
{
	u8 mode = u8(type_flags & 0xff);
	u16 flags = type_flags & 0xff00;
	if (mode > PKT_FANOUT_EXTENDED_PROG ||
	    (mode == PKT_FANOUT_ROLLOVER && (flags & PKT_FANOUT_FLAG_ROLLOVER)))
		return -EINVAL;
	mutex_lock(&fanout_mutex);
	int err = -EALREADY;
	packet_rollover *rollover = nullptr;
	packet_fanout_group *f = nullptr;
	net_namespace *net = sock_net(&po->sk);
	if (po->fanout)
		goto out;
	if (mode == PKT_FANOUT_ROLLOVER || (flags & PKT_FANOUT_FLAG_ROLLOVER)) {
		err = -ENOMEM;
		rollover = static_cast<packet_rollover *>(kzalloc(sizeof(*rollover), GFP_KERNEL));
		if (!rollover)
			goto out;
	}
	if (flags & PKT_FANOUT_FLAG_UNIQUEID) {
		err = -EINVAL;
		if (id)
			goto out;
		err = -ENOMEM;
		u16 candidate = fanout_next_id;
		for (u32 tries = 0; tries < 65536; tries++, candidate++) {
			if (!group_find(net, candidate)) {
				id = candidate;
				fanout_next_id = u16(candidate + 1);
				err = 0;
				break;
			}
		}
		if (err)
			goto out;
		flags &= ~PKT_FANOUT_FLAG_UNIQUEID;
	}
	f = group_find(net, id);
	if (f) {
		err = -EINVAL;
		if (f->flags != flags >> 8 || (max_members && max_members != f->max_members))
			goto out;
	} else {
		err = -EINVAL;
		if (max_members > FANOUT_MAX_MEMBERS)
			goto out;
		if (!max_members)
			max_members = FANOUT_DEFAULT_MEMBERS;
		err = -ENOMEM;
		f = static_cast<packet_fanout_group *>(
		    kzalloc(sizeof(*f) + max_members * sizeof(packet_socket *), GFP_KERNEL));
		if (!f)
			goto out;
		f->net = net;
		f->id = id;
		f->mode = mode;
		f->flags = u8(flags >> 8);
		refcount_set(&f->sockets, 0);
		spin_lock_init(&f->lock);
		f->hook.type = po->hook.type;
		f->hook.dev = po->hook.dev;
		f->hook.ignore_outgoing = (flags & PKT_FANOUT_FLAG_IGNORE_OUTGOING) ? 1 : 0;
		f->hook.func = packet_fanout_receive;
		f->hook.id_match = fanout_id_match;
		f->hook.af_packet_priv = f;
		f->hook.af_packet_net = net;
		INIT_LIST_HEAD(&f->hook.list);
		f->max_members = max_members;
		list_add(&f->node, &fanout_groups);
	}
	spin_lock(&po->bind_lock);
	err = -EINVAL;
	if (!(po->num == be16{}) && f->mode == mode && f->hook.type == po->hook.type &&
	    f->hook.dev == po->hook.dev) {
		err = -ENOSPC;
		if (refcount_read(&f->sockets) < f->max_members) {
			po->fanout = nullptr;
			bool running = pkt_flag(po, PKT_FLAG_RUNNING);
			if (running)
				packet_type_remove(&po->hook);
			po->fanout = f;
			po->rollover = rollover;
			rollover = nullptr;
			refcount_set(&f->sockets, refcount_read(&f->sockets) + 1);
			if (running)
				packet_fanout_link(po);
			err = 0;
		}
	}
	spin_unlock(&po->bind_lock);
	if (err && !refcount_read(&f->sockets)) {
		list_del(&f->node);
		kfree(f);
	}
out:
	kfree(rollover);
	mutex_unlock(&fanout_mutex);
	return err;
}

packet_fanout_group *packet_fanout_leave(packet_socket *po)
{
	mutex_lock(&fanout_mutex);
	packet_fanout_group *f = po->fanout;
	packet_fanout_group *gone = nullptr;
	if (f) {
		po->fanout = nullptr;
		u32 left = refcount_read(&f->sockets) - 1;
		refcount_set(&f->sockets, left);
		if (!left) {
			list_del(&f->node);
			gone = f;
		}
	}
	mutex_unlock(&fanout_mutex);
	return gone;
}

void packet_fanout_release(packet_fanout_group *f)
{
	if ((f->mode == PKT_FANOUT_CLASSIC_PROG || f->mode == PKT_FANOUT_EXTENDED_PROG) &&
	    f->program) {
		synchronize_rcu();
		bpf_prog_destroy(f->program);
	}
	kfree(f);
}

void packet_fanout_link(packet_socket *po)
{
	packet_fanout_group *f = po->fanout;
	spin_lock_bh(&f->lock);
	f->members[f->member_count] = po;
	__atomic_store_n(&f->member_count, f->member_count + 1, __ATOMIC_RELEASE);
	if (f->member_count == 1)
		dev_add_pack(&f->hook);
	spin_unlock_bh(&f->lock);
}

void packet_fanout_unlink(packet_socket *po)
{
	packet_fanout_group *f = po->fanout;
	spin_lock_bh(&f->lock);
	u32 i = 0;
	while (i < f->member_count && f->members[i] != po)
		i++;
	BUG_ON(i == f->member_count);
	f->members[i] = f->members[f->member_count - 1];
	__atomic_store_n(&f->member_count, f->member_count - 1, __ATOMIC_RELEASE);
	if (!f->member_count)
		packet_type_remove(&f->hook);
	spin_unlock_bh(&f->lock);
}

int packet_fanout_set_filter(packet_socket *po, sockopt_pointer optval, unsigned len)
{
	packet_fanout_group *f = po->fanout;
	if (!f)
		return -EINVAL;
	if (f->mode != PKT_FANOUT_CLASSIC_PROG && f->mode != PKT_FANOUT_EXTENDED_PROG)
		return -EINVAL;
	if (sock_flag(&po->sk, SOCK_FLAG_FILTER_LOCKED))
		return -EPERM;
	if (f->mode == PKT_FANOUT_EXTENDED_PROG) {
		u32 fd;
		if (len != 4)
			return -EINVAL;
		TRY(sockptr_copy_in(&fd, optval, sizeof(fd)));
		/* Extended programs are not supported here. */
		return -EOPNOTSUPP;
	}
	bpf_classic_descriptor desc;
	if (len < sizeof(desc))
		return -EINVAL;
	TRY(sockptr_copy_in(&desc, optval, sizeof(desc)));
	bpf_prog *prog;
	TRY(bpf_classic_prog_from_user(&prog, &desc, nullptr, false));
	spin_lock_bh(&f->lock);
	bpf_prog *old = f->program;
	rcu_assign_pointer(f->program, prog);
	spin_unlock_bh(&f->lock);
	if (old) {
		synchronize_rcu();
		bpf_prog_destroy(old);
	}
	return 0;
}

} // extern "C"
