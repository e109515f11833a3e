/*
 * Moving netlink messages: the send and receive calls of user sockets,
 * unicast by port id (a blocking sender sleeps for receive room),
 * broadcast to a group's members, the notification configuration code
 * sends, and receive accounting with its overrun reports.
 */
#include "socket_record.h"

#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <asm/page.h>
#include <norva/net.h>
#include <norva/net_namespace.h>
#include <norva/netlink.h>
#include <norva/netlink_socket.h>
#include <norva/pid.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/scm.h>
#include <norva/skbuff.h>
#include <norva/string.h>
#include <norva/uidgid.h>
#include <norva/wait.h>

namespace
{

constexpr u32 MAX_RECVMSG_LEN = 32512;
/* A send fits an ordinary buffer when its aligned length and this overhead fit one page. */
constexpr u32 SEND_BUFFER_OVERHEAD = 256;

/* Whether a buffer of truesize fits the receiver now. */
bool has_room(netlink_socket_record *n, u32 truesize)
{
	int used = atomic_read(&n->sk.rmem_alloc);
	return (!used || used + int(truesize) <= n->sk.rcvbuf) && !n->congested;
}

/*
 * Charges skb to the receiver sk (0), or: -EAGAIN without time to wait,
 * 1 after sleeping for room (the caller looks the receiver up again), or
 * -EINTR/-ERESTARTSYS on a signal. Except for 0, the receiver's reference
 * is dropped, and on errors the buffer is freed.
 */
int netlink_wait_for_room(sock *sk, skbuff *skb, long *timeo, sock *ssk)
{
	netlink_socket_record *n = nlk_of(sk);
	if (has_room(n, skb->truesize)) {
		netlink_charge_to_receiver(skb, sk);
		return 0;
	}
	if (!*timeo) {
		if (!ssk || (nlk_of(ssk)->flags & NETLINK_F_KERNEL_SOCKET))
			netlink_report_overrun(sk);
		sock_put(sk);
		skb_free_now(skb);
		return -EAGAIN;
	}
	bool forever = *timeo == SLEEP_FOREVER;
	wait_entry w;
	init_wait_entry(&w, 0);
	(void)prepare_to_wait_event(&n->wait, &w, TASK_INTERRUPTIBLE);
	if (!has_room(n, skb->truesize) && !sock_flag(sk, SOCK_FLAG_DEAD))
		*timeo = schedule_timeout(*timeo);
	finish_wait(&n->wait, &w);
	sock_put(sk);
	if (signal_pending_check(get_current())) {
		skb_free_now(skb);
		return forever ? -ERESTARTSYS : -EINTR;
	}
	return 1;
}

int queue_and_put(netlink_socket_record *n, skbuff *skb)
{
	int len = netlink_queue_to_receiver(&n->sk, skb);
	sock_put(&n->sk);
	return len;
}

/*
 * A listener in another namespace takes the sender's messages when that
 * namespace has an id in the listener's and the listener's file was opened
 * with the broadcast right over the sender's namespace; *nsid is that id.
 */
bool peer_nsid(sock *listener, net_namespace *sender, int *nsid)
{
	int id = net_peer_id(sock_net(listener), sender);
	if (id < 0)
		return false;
	socket *s = listener->sk_socket;
	if (!s || !s->f || !file_cred_ns_capable(s->f, sender->user_ns, CAP_NET_BROADCAST))
		return false;
	*nsid = id;
	return true;
}

} // namespace

void netlink_release_large_head(skbuff *skb)
{
	/* A head in virtual memory goes with the buffer's last data reference (the core frees
	 * it); what remains is the receive charge. */
	atomic_sub(int(skb->truesize), &skb->sk->rmem_alloc);
}

void netlink_charge_to_receiver(skbuff *skb, sock *sk)
{
	if (WARN_ON(skb->sk))
		skb_orphan(skb);
	skb->sk = sk;
	skb->destructor = netlink_release_large_head;
	atomic_add(int(skb->truesize), &sk->rmem_alloc);
}

skbuff *netlink_trim_skb(skbuff *skb, gfp_mask gfp)
{
	if (!netlink_trim_worth(skb))
		return skb;
	WARN_ON(skb->sk);
	if (skb_shared(skb)) {
		skbuff *copy = skb_clone(skb, gfp);
		if (!copy)
			return skb;
		skb_free_now(skb);
		skb = copy;
	}
	(void)skb_drop_tailroom(skb, GFP_NOWAIT | __GFP_NOWARN);
	return skb;
}

skbuff *netlink_alloc_send_buffer(u32 len, bool to_group)
{
	if (to_group || ((len + 31) & ~31u) + SEND_BUFFER_OVERHEAD <= PAGE_SIZE)
		return __alloc_skb(len, GFP_KERNEL);
	return alloc_skb_virtual_head(len, GFP_KERNEL);
}

int netlink_queue_to_receiver(sock *sk, skbuff *skb)
{
	int len = int(skb->len);
	skb_queue_tail(&sk->receive_queue, skb);
	sk->data_ready(sk);
	return len;
}

extern "C" {

void netlink_report_overrun(sock *sk)
{
	netlink_socket_record *n = nlk_of(sk);
	if (!(n->flags & NETLINK_F_NO_ENOBUFS)) {
		if (!n->congested) {
			n->congested = true;
			sk->err = ENOBUFS;
			sk->error_report(sk);
		}
	}
	sock_drops_inc(sk);
}

} // extern "C"

namespace
{

/*
 * Unicast to portid; known, when given, is that port's socket with a
 * reference the call takes over, so the first delivery needs no lookup.
 */
int unicast(sock *ssk, skbuff *skb, u32 portid, int nonblock, netlink_socket_record *known)
{
	netlink_socket_record *from = nlk_of(ssk);
	if (netlink_trim_worth(skb))
		skb = netlink_trim_skb(skb, GFP_ATOMIC);
	long timeo = sock_sndtimeo(ssk, nonblock != 0);
	for (;;) {
		netlink_socket_record *to =
		    known ? known : netlink_lookup_port(sock_net(ssk), from->unit, portid);
		known = nullptr;
		if (!to || (to->sk.state == NETLINK_CONNECTED && to->dst_portid != from->portid)) {
			if (to)
				sock_put(&to->sk);
			skb_free_now(skb);
			return -ECONNREFUSED;
		}
		if (to->flags & NETLINK_F_KERNEL_SOCKET) {
			if (!to->input) {
				sock_put(&to->sk);
				skb_free_now(skb);
				return -ECONNREFUSED;
			}
			int len = int(skb->len);
			netlink_charge_to_receiver(skb, &to->sk);
			netlink_meta(skb)->sk = ssk;
			to->input(skb);
			skb_free_now(skb);
			sock_put(&to->sk);
			return len;
		}
		if (sk_filter_trim_cap(&to->sk, skb, 1)) {
			int len = int(skb->len);
			sock_put(&to->sk);
			skb_free_now(skb);
			return len;
		}
		int r = netlink_wait_for_room(&to->sk, skb, &timeo, ssk);
		if (r == 1)
			continue;
		if (r < 0)
			return r;
		return queue_and_put(to, skb);
	}
}

} // namespace

extern "C" {

int netlink_unicast(sock *ssk, skbuff *skb, u32 portid, int nonblock)
{
	return unicast(ssk, skb, portid, nonblock, nullptr);
}

int netlink_unicast_reply(const skbuff *request, skbuff *reply)
{
	/* While the unit's input runs, the sender is inside its send call and keeps its
	 * socket; a user socket still bound to the request's port is the reply's target. */
	const netlink_buffer_meta *meta = netlink_meta(const_cast<skbuff *>(request));
	sock *ksk = request->sk;
	netlink_socket_record *to = meta->sk ? nlk_of(meta->sk) : nullptr;
	if (to && !(to->flags & NETLINK_F_KERNEL_SOCKET) && to->bound &&
	    to->portid == meta->portid && to->unit == nlk_of(ksk)->unit &&
	    sock_net(&to->sk) == sock_net(ksk))
		sock_hold(&to->sk);
	else
		to = nullptr;
	return unicast(ksk, reply, meta->portid, 1, to);
}

int netlink_broadcast_filtered(sock *ssk, skbuff *skb, u32 portid, u32 group, gfp_mask gfp,
			       int (*filter)(sock *sk, skbuff *copy, void *data), void *data)
{
	netlink_socket_record *from = nlk_of(ssk);
	net_namespace *net = sock_net(ssk);
	skbuff *copy = nullptr;
	bool copy_failed = false, failure = false, delivered = false, congested = false;
	if (netlink_trim_worth(skb))
		skb = netlink_trim_skb(skb, gfp);
	unsigned long irq = netlink_table_lock_irqsave();
	netlink_socket_record *n;
	for (list_head *pos = netlink_unit_members(from->unit)->next;
	     pos != netlink_unit_members(from->unit); pos = pos->next) {
		n = list_entry(pos, netlink_socket_record, member_node);
		sock *sk = &n->sk;
		if (n == from || (portid && n->portid == portid) || !netlink_in_group(n, group))
			continue;
		int nsid = 0;
		bool foreign = sock_net(sk) != net;
		if (foreign &&
		    (!(n->flags & NETLINK_F_LISTEN_ALL_NSID) || !peer_nsid(sk, net, &nsid)))
			continue;
		if (copy_failed) {
			netlink_report_overrun(sk);
			continue;
		}
		sock_hold(sk);
		if (!copy) {
			if (skb_shared(skb)) {
				copy = skb_clone(skb, GFP_ATOMIC);
			} else {
				copy = skb_get(skb);
				skb_orphan(copy);
			}
		}
		if (!copy) {
			netlink_report_overrun(sk);
			copy_failed = true;
			if (n->flags & NETLINK_F_BROADCAST_SEND_ERROR)
				failure = true;
		} else if ((filter && filter(sk, copy, data)) || sk_filter_trim_cap(sk, copy, 1)) {
			skb_free_now(copy);
			copy = nullptr;
		} else {
			netlink_buffer_meta *meta = netlink_meta(copy);
			meta->nsid_valid = foreign;
			meta->nsid = nsid;
			if (!has_room(n, copy->truesize)) {
				netlink_report_overrun(sk);
				if (n->flags & NETLINK_F_BROADCAST_SEND_ERROR)
					failure = true;
			} else {
				netlink_charge_to_receiver(copy, sk);
				(void)netlink_queue_to_receiver(sk, copy);
				copy = nullptr;
				delivered = true;
				congested |= atomic_read(&sk->rmem_alloc) > sk->rcvbuf / 2;
			}
		}
		sock_put(sk);
	}
	netlink_table_unlock_irqrestore(irq);
	skb_free_now(skb);
	if (copy)
		skb_free_now(copy);
	if (failure)
		return -ENOBUFS;
	if (!delivered)
		return -ESRCH;
	/* A receiver more than half full gets a chance to read before more comes. */
	if (congested && gfpflags_allow_blocking(gfp))
		sched_yield_now();
	return 0;
}

void netlink_set_group_error(sock *ssk, u32 portid, u32 group, int code)
{
	netlink_socket_record *from = nlk_of(ssk);
	unsigned long irq = netlink_table_lock_irqsave();
	netlink_socket_record *n;
	for (list_head *pos = netlink_unit_members(from->unit)->next;
	     pos != netlink_unit_members(from->unit); pos = pos->next) {
		n = list_entry(pos, netlink_socket_record, member_node);
		if (n == from || (portid && n->portid == portid) || !netlink_in_group(n, group) ||
		    sock_net(&n->sk) != sock_net(ssk))
			continue;
		if (code == -ENOBUFS && (n->flags & NETLINK_F_NO_ENOBUFS))
			continue;
		n->sk.err = -code;
		n->sk.error_report(&n->sk);
	}
	netlink_table_unlock_irqrestore(irq);
}

int netlink_broadcast_group(sock *ssk, skbuff *skb, u32 portid, u32 group, gfp_mask gfp)
{
	return netlink_broadcast_filtered(ssk, skb, portid, group, gfp, nullptr, nullptr);
}

int netlink_notify_group(sock *sk, skbuff *skb, u32 portid, u32 group, int report, gfp_mask gfp)
{
	int err = 0;
	if (!group && !report) {
		/* Nobody to tell: the buffer is consumed all the same. */
		skb_free_now(skb);
		return 0;
	}
	if (group) {
		u32 exclude = 0;
		if (report) {
			(void)skb_get(skb);
			exclude = portid;
		}
		netlink_meta(skb)->dst_group = group;
		err = netlink_broadcast_group(sk, skb, exclude, group, gfp);
		if (err > 0 || err == -ESRCH)
			err = 0;
	}
	if (report) {
		int e = netlink_unicast(sk, skb, portid, 1);
		if (!err && e < 0)
			err = e;
	}
	return err;
}

} // extern "C"

int netlink_sock_sendmsg(socket *s, sock_message *m, size_t len)
{
	netlink_socket_record *n = nlk_of(s->sk);
	if (m->flags & SOCK_MSG_OOB)
		return -EOPNOTSUPP;
	if (!len) {
		pr_warn_once("Zero length message leads to an empty skb\n");
		return -ENODATA;
	}
	/* Credentials: the caller's own, or ones its capabilities allow it to give. */
	scm_creds creds;
	if (m->control_len) {
		scm_state scm;
		TRY(scm_parse_control_messages(s, m, &scm));
		scm_set_default_creds(&scm);
		creds = scm.creds;
		scm_release_state(&scm);
	} else {
		const cred *c = current_cred();
		creds = {u32(task_tgid_number(get_current())), c->euid, c->egid};
	}

	u32 dst_port = n->dst_portid, dst_group = n->dst_group, meta_flags = 0;
	if (m->name) {
		netlink_sockaddr a;
		if (m->name_len < int(sizeof(a)))
			return -EINVAL;
		memcpy(&a, m->name, sizeof(a));
		if (a.family != SOCK_FAMILY_NETLINK)
			return -EINVAL;
		dst_port = a.portid;
		dst_group = a.groups ? u32(__builtin_ctz(a.groups)) + 1 : 0;
		if ((dst_port || dst_group) && !netlink_may_send(n))
			return -EPERM;
		meta_flags = NETLINK_META_DST_GIVEN;
	}
	if (!n->bound)
		TRY(netlink_pick_port(n));
	if (len > size_t(s->sk->sndbuf) - 32)
		return -EMSGSIZE;
	skbuff *skb = netlink_alloc_send_buffer(u32(len), dst_group != 0);
	if (!skb)
		return -ENOBUFS;
	netlink_buffer_meta *meta = netlink_meta(skb);
	*meta = {};
	meta->pid = creds.pid;
	meta->uid = creds.uid.val;
	meta->gid = creds.gid.val;
	meta->portid = n->portid;
	meta->dst_group = dst_group;
	meta->flags = meta_flags;
	if (_copy_from_iter(skb_put(skb, u32(len)), len, &m->iter) != len) {
		skb_free_now(skb);
		return -EFAULT;
	}
	if (dst_group) {
		(void)skb_get(skb);
		(void)netlink_broadcast_group(s->sk, skb, dst_port, dst_group, GFP_KERNEL);
	}
	return netlink_unicast(s->sk, skb, dst_port, m->flags & SOCK_MSG_DONTWAIT);
}

int netlink_sock_recvmsg(socket *s, sock_message *m, size_t len, unsigned flags)
{
	sock *sk = s->sk;
	netlink_socket_record *n = nlk_of(sk);
	if (flags & SOCK_MSG_OOB)
		return -EOPNOTSUPP;
	int err = 0;
	skbuff *skb = skb_recv_datagram(sk, flags, &err);
	if (!skb)
		return err;
	u32 want = u32(len) > n->max_recvmsg_len ? u32(len) : n->max_recvmsg_len;
	n->max_recvmsg_len = want > MAX_RECVMSG_LEN ? MAX_RECVMSG_LEN : want;
	size_t copied = skb->len;
	if (len < copied) {
		m->flags |= SOCK_MSG_TRUNC;
		copied = len;
	}
	err = skb_copy_datagram_iter(skb, 0, &m->iter, int(copied));
	const netlink_buffer_meta *meta = netlink_meta(skb);
	if (m->name) {
		netlink_sockaddr a = {};
		a.family = SOCK_FAMILY_NETLINK;
		a.portid = meta->portid;
		a.groups =
		    meta->dst_group && meta->dst_group <= 32 ? 1u << (meta->dst_group - 1) : 0;
		memcpy(m->name, &a, sizeof(a));
		m->name_len = int(sizeof(a));
	}
	if (n->flags & NETLINK_F_RECV_PKTINFO) {
		u32 group = meta->dst_group;
		(void)put_cmsg(m, SOL_NETLINK, NETLINK_PKTINFO, sizeof(group), &group);
	}
	if ((n->flags & NETLINK_F_LISTEN_ALL_NSID) && meta->nsid_valid) {
		int id = meta->nsid;
		(void)put_cmsg(m, SOL_NETLINK, NETLINK_LISTEN_ALL_NSID, sizeof(id), &id);
	}
	if (sk->passcred) {
		user_namespace *ns = current_cred()->user_ns;
		sock_ucred u = {s32(meta->pid), from_kuid_munged(ns, kuid_t{meta->uid}),
				from_kgid_munged(ns, kgid_t{meta->gid})};
		(void)put_cmsg(m, SOL_SOCKET, SCM_CREDENTIALS, sizeof(u), &u);
	}
	if (flags & SOCK_MSG_TRUNC)
		copied = skb->len;
	skb_free_datagram(sk, skb);
	if (n->dump_running && atomic_read(&sk->rmem_alloc) <= sk->rcvbuf / 2) {
		int e = netlink_dump_step(sk, false);
		if (e) {
			sk->err = -e;
			sk->error_report(sk);
		}
	}
	if (skb_queue_empty(&sk->receive_queue))
		n->congested = false;
	if (!n->congested && waitqueue_active(&n->wait))
		wake_up_all(&n->wait);
	return err ? err : int(copied);
}
