/*
 * TCP Fast Open: data on the SYN. A server hands out a cookie bound to
 * the client's address (SipHash-2-4 of the two addresses under a 128-bit
 * key, a primary and an optional backup key per namespace or listener);
 * a client that has one sends its first data in the SYN, and the server
 * makes the child at once and queues the data for the reader before the
 * handshake ends. The client keeps cookies in the metrics cache. When
 * middle-boxes seem to drop such SYNs, active Fast Open rests a while.
 */
#include <norva/errno.h>
#include <norva/jiffies.h>
#include <norva/kernel.h>
#include <norva/net_namespace.h>
#include <norva/random.h>
#include <norva/rcupdate.h>
#include <norva/siphash.h>
#include <norva/slab.h>
#include <norva/spinlock.h>
#include <norva/string.h>

#include "tcp_internal.h"

struct tfo_key_context {
	siphash_key_t key[2];
	u32 num;
	rcu_callback rcu;
};

namespace
{

constexpr u32 TFO_COOKIE_SIZE = 8;
/* How long a reset Fast Open child keeps its place in the listener's queue. */
constexpr unsigned long TFO_RESET_HOLD = 60 * HZ;
constexpr u32 TFO_BLACKHOLE_MAX_SHIFT = 6;

u64 read_le64(const u8 *p)
{
	u64 v = 0;
	for (int i = 7; i >= 0; i--)
		v = v << 8 | p[i];
	return v;
}

void put_le64(u8 *p, u64 v)
{
	for (int i = 0; i < 8; i++, v >>= 8)
		p[i] = u8(v);
}

void context_free_rcu(rcu_callback *head)
{
	tfo_key_context *ctx = record_of(head, tfo_key_context, rcu);
	tfo_wipe(ctx, sizeof(*ctx));
	kfree(ctx);
}

void context_release(tfo_key_context *ctx)
{
	if (ctx)
		call_rcu(&ctx->rcu, context_free_rcu);
}

tfo_key_context *context_of(const sock *listener)
{
	tfo_key_context *ctx = listener ? rcu_dereference(tcp_sk(listener)->tfo_keys) : nullptr;
	return ctx ? ctx : rcu_dereference(tcp_net(sock_net(listener))->tfo_keys);
}

/* The cookie of the SYN's addresses with key: 8 bytes of the little-endian SipHash of its
 * source and destination as the IP header holds them (8 bytes for IPv4, 32 for IPv6). */
void tfo_cookie_gen(const skbuff *skb, const siphash_key_t *key, tfo_cookie *out)
{
	const u8 *nh = skb_network_header(skb);
	bool over_ipv6 = skb->protocol == cpu_to_be16(ETH_P_IPV6);
	/* IPv4 keeps the two addresses at offset 12, IPv6 at offset 8. */
	const u8 *addrs = nh + (over_ipv6 ? 8 : 12);
	put_le64(out->val, siphash_buffer(addrs, over_ipv6 ? 32 : 8, key));
	out->len = s8(TFO_COOKIE_SIZE);
	out->exp = false;
}

/* The listener's queue of Fast Open children has room. */
bool queue_has_room(sock *listener)
{
	tcp_sock *lp = tcp_sk(listener);
	if (!lp->tfo_max_pending)
		return false;
	request_sock *evicted = nullptr;
	spin_lock_bh(&lp->queue_lock);
	if (lp->tfo_pending >= lp->tfo_max_pending) {
		/* Only the oldest reset request, once its hold is over, gives its place up. */
		request_sock *req = lp->tfo_reset_head;
		if (!req || time_after(req->timer.expires, jiffies)) {
			spin_unlock_bh(&lp->queue_lock);
			tcp_ext_count(sock_net(listener), TCPEXT_FASTOPEN_LISTEN_OVERFLOW);
			return false;
		}
		evicted = request_list_pop(&lp->tfo_reset_head, &lp->tfo_reset_tail);
		lp->tfo_pending--;
	}
	spin_unlock_bh(&lp->queue_lock);
	if (evicted)
		inet_request_put(evicted);
	return true;
}

} // namespace

extern "C" {

int tfo_key_install(net_namespace *net, sock *listener, const u8 *primary, const u8 *backup)
{
	auto *ctx = static_cast<tfo_key_context *>(kzalloc(sizeof(tfo_key_context), GFP_KERNEL));
	if (!ctx)
		return -ENOMEM;
	ctx->key[0] = {{read_le64(primary), read_le64(primary + 8)}};
	ctx->num = 1;
	if (backup) {
		ctx->key[1] = {{read_le64(backup), read_le64(backup + 8)}};
		ctx->num = 2;
	}
	tfo_key_context **slot = listener ? &tcp_sk(listener)->tfo_keys : &tcp_net(net)->tfo_keys;
	tfo_key_context *old = __atomic_exchange_n(slot, ctx, __ATOMIC_ACQ_REL);
	context_release(old);
	return 0;
}

void tfo_key_init_once(net_namespace *net)
{
	if (load_once(tcp_net(net)->tfo_keys))
		return;
	u8 key[16];
	get_random_bytes(key, sizeof(key));
	tfo_key_context *ctx =
	    static_cast<tfo_key_context *>(kzalloc(sizeof(tfo_key_context), GFP_KERNEL));
	if (!ctx)
		return;
	ctx->key[0] = {{read_le64(key), read_le64(key + 8)}};
	ctx->num = 1;
	tfo_key_context *none = nullptr;
	if (!__atomic_compare_exchange_n(&tcp_net(net)->tfo_keys, &none, ctx, false,
					 __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
		kfree(ctx);
	tfo_wipe(key, sizeof(key));
}

int tfo_keys_get(net_namespace *net, sock *listener, u8 *out)
{
	rcu_read_lock();
	tfo_key_context *ctx = listener ? rcu_dereference(tcp_sk(listener)->tfo_keys) : nullptr;
	if (!ctx)
		ctx = rcu_dereference(tcp_net(net)->tfo_keys);
	int n = 0;
	if (ctx) {
		for (u32 i = 0; i < ctx->num; i++) {
			put_le64(out + 16 * i, ctx->key[i].key[0]);
			put_le64(out + 16 * i + 8, ctx->key[i].key[1]);
		}
		n = int(ctx->num);
	}
	rcu_read_unlock();
	return n;
}

void tfo_keys_free(net_namespace *net)
{
	context_release(__atomic_exchange_n(&tcp_net(net)->tfo_keys, nullptr, __ATOMIC_ACQ_REL));
}

void tfo_listener_keys_free(sock *sk)
{
	context_release(__atomic_exchange_n(&tcp_sk(sk)->tfo_keys, nullptr, __ATOMIC_ACQ_REL));
}

int tfo_try(sock *listener, const skbuff *skb, const tfo_cookie *syn_cookie, tfo_cookie *reply)
{
	net_namespace *net = sock_net(listener);
	tcp_net_state *ts = tcp_net(net);
	const tcp_segment_cb *cb = tcp_cb(const_cast<skbuff *>(skb));
	bool data = cb->end_seq != cb->seq + 1;
	reply->len = -1;
	if (syn_cookie->len == 0)
		tcp_ext_count(net, TCPEXT_FASTOPEN_COOKIE_REQD);
	if (!(ts->tcp_fastopen & TFO_SERVER_ENABLE) || (!data && syn_cookie->len < 0) ||
	    !queue_has_room(listener))
		return TFO_REFUSED;
	if ((ts->tcp_fastopen & TFO_SERVER_COOKIE_NOT_REQD) || tcp_sk(listener)->fastopen_no_cookie)
		return data ? TFO_ACCEPT : TFO_REFUSED;
	rcu_read_lock();
	tfo_key_context *ctx = context_of(listener);
	int verdict = TFO_REFUSED;
	if (ctx && syn_cookie->len == 0) {
		tfo_cookie_gen(skb, &ctx->key[0], reply);
	} else if (ctx && syn_cookie->len > 0) {
		for (u32 i = 0; i < ctx->num && verdict == TFO_REFUSED; i++) {
			tfo_cookie c;
			tfo_cookie_gen(skb, &ctx->key[i], &c);
			if (syn_cookie->len == c.len && !memcmp(syn_cookie->val, c.val, c.len))
				verdict = i == 0 ? TFO_ACCEPT : TFO_ACCEPT_BACKUP;
		}
		if (verdict == TFO_REFUSED) {
			tcp_ext_count(net, TCPEXT_FASTOPEN_PASSIVE_FAIL);
			tfo_cookie_gen(skb, &ctx->key[0], reply);
		} else if (verdict == TFO_ACCEPT_BACKUP) {
			/* A cookie of the old key: the client gets one of the current key. */
			tcp_ext_count(net, TCPEXT_FASTOPEN_PASSIVE_ALT_KEY);
			tfo_cookie_gen(skb, &ctx->key[0], reply);
		}
	}
	rcu_read_unlock();
	return verdict;
}

void tfo_add_syn_data(sock *child, const skbuff *syn, u32 header_len)
{
	tcp_sock *tp = tcp_sk(child);
	const tcp_segment_cb *scb = tcp_cb(const_cast<skbuff *>(syn));
	if (scb->end_seq == tp->rcv_nxt)
		return;
	skbuff *skb = skb_clone(const_cast<skbuff *>(syn), GFP_ATOMIC);
	if (!skb)
		return;
	skb_dst_drop(skb);
	(void)skb_pull(skb, header_len);
	tcp_segment_cb *cb = tcp_cb(skb);
	cb->seq++;
	cb->tcp_flags &= u16(~TCPHDR_SYN);
	tp->rcv_nxt = cb->end_seq;
	tp->received_bytes += skb->len;
	tp->data_segs_received++;
	tcp_forced_mem_charge(child, int(skb->truesize));
	skb_set_owner_r(skb, child);
	skb_queue_tail(&child->receive_queue, skb);
	tp->syn_data_acked = true;
	if (cb->tcp_flags & TCPHDR_FIN)
		tcp_fin(child);
}

void tfo_child_accepted(sock *listener, sock *child, request_sock *req, const skbuff *syn,
			u32 header_len)
{
	tcp_sock *tp = tcp_sk(child), *lp = tcp_sk(listener);
	spin_lock_bh(&lp->queue_lock);
	lp->tfo_pending++;
	spin_unlock_bh(&lp->queue_lock);
	/* The request is the child's until its SYN-ACK is acknowledged, and the accept queue's:
	 * the two share one reference besides the caller's. */
	req->tfo_listener = true;
	refcount_set(&req->refcnt, 2);
	tp->fastopen_request_sock = req;
	tp->fastopen_child = true;
	/* The SYN-ACK's time-out runs on the child's retransmission timer. */
	req->timeout = HZ;
	tcp_arm_transmit_timer(child, ICSK_TIME_RETRANS, HZ < tp->rto_max ? HZ : tp->rto_max);
	tcp_in_init_transfer(child);
	tfo_add_syn_data(child, syn, header_len);
	req->rcv_nxt = tp->rcv_nxt;
	tp->rcv_window_base = tp->rcv_nxt;
	tp->rcv_right_edge_max = tp->rcv_nxt + tp->rcv_wnd;
	tcp_ext_count(sock_net(listener), TCPEXT_FASTOPEN_PASSIVE);
}

void tfo_request_remove(sock *child, bool reset)
{
	tcp_sock *tp = tcp_sk(child);
	request_sock *req = tp->fastopen_request_sock;
	if (!req)
		return;
	tp->fastopen_request_sock = nullptr;
	sock *listener = req->listener;
	tcp_sock *lp = tcp_sk(listener);
	spin_lock_bh(&lp->queue_lock);
	lp->tfo_pending--;
	req->tfo_listener = false;
	/* Not yet accepted: the accept queue still holds the request, and accept() (or the
	 * listener's close) releases it. */
	if (req->child) {
		spin_unlock_bh(&lp->queue_lock);
		return;
	}
	if (!reset || listener->state != TCP_LISTEN) {
		spin_unlock_bh(&lp->queue_lock);
		inet_request_put(req);
		return;
	}
	/* Reset by the peer: the request keeps its place for a while. */
	req->timer.expires = jiffies + TFO_RESET_HOLD;
	request_list_append(&lp->tfo_reset_head, &lp->tfo_reset_tail, req);
	lp->tfo_pending++;
	spin_unlock_bh(&lp->queue_lock);
}

void tfo_reset_list_free(sock *listener)
{
	tcp_sock *lp = tcp_sk(listener);
	spin_lock_bh(&lp->queue_lock);
	request_sock *list = lp->tfo_reset_head;
	for (request_sock *req = list; req; req = req->accept_next)
		lp->tfo_pending--;
	lp->tfo_reset_head = lp->tfo_reset_tail = nullptr;
	spin_unlock_bh(&lp->queue_lock);
	while (request_sock *req = list) {
		list = req->accept_next;
		req->accept_next = nullptr;
		inet_request_put(req);
	}
}

bool tfo_active_should_disable(sock *sk)
{
	tcp_net_state *ts = tcp_net(sock_net(sk));
	u32 timeout = u32(ts->tcp_fastopen_blackhole_timeout);
	u32 count = __atomic_load_n(&ts->tfo_blackhole_count, __ATOMIC_ACQUIRE);
	if (!timeout || !count)
		return false;
	u32 shift = count - 1 < TFO_BLACKHOLE_MAX_SHIFT ? count - 1 : TFO_BLACKHOLE_MAX_SHIFT;
	u64 span = (u64(1) << shift) * timeout * HZ;
	if (s64(u64(jiffies) - u64(ts->tfo_last_disable)) < s64(span))
		return true;
	tcp_sk(sk)->syn_fastopen_probe = true;
	return false;
}

void tfo_active_disable(sock *sk)
{
	tcp_net_state *ts = tcp_net(sock_net(sk));
	if (!ts->tcp_fastopen_blackhole_timeout)
		return;
	store_once(ts->tfo_last_disable, jiffies);
	__atomic_fetch_add(&ts->tfo_blackhole_count, 1u, __ATOMIC_RELEASE);
	tcp_ext_count(sock_net(sk), TCPEXT_FASTOPEN_BLACKHOLE);
}

void tfo_ofo_check(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	if (!tp->syn_sent_fastopen)
		return;
	tcp_net_state *ts = tcp_net(sock_net(sk));
	if (!tp->data_segs_received) {
		/* Only a FIN arrived, out of order: something on the path ate the data after a
		 * Fast Open SYN. */
		rbtree_node *n = rb_first(&tp->ooo_queue);
		if (n && !rb_next(n) && (tcp_cb(tcp_ooo_skb(n))->tcp_flags & TCPHDR_FIN))
			tfo_active_disable(sk);
	} else if (tp->syn_fastopen_probe &&
		   __atomic_load_n(&ts->tfo_blackhole_count, __ATOMIC_ACQUIRE)) {
		/* Data came after a period of disabling: the path works again (a loopback
		 * route proves nothing about the path). */
		dst *d = sk->dst_cache;
		if (d && d->dev && !(d->dev->flags & IFF_LOOPBACK))
			__atomic_store_n(&ts->tfo_blackhole_count, 0u, __ATOMIC_RELEASE);
	}
}

void tfo_detect_blackhole(sock *sk, bool expired)
{
	tcp_sock *tp = tcp_sk(sk);
	if ((tp->syn_sent_fastopen || tp->syn_carried_data || tp->syn_data_acked) &&
	    (tp->retransmits == 2 || (tp->retransmits < 2 && expired))) {
		tfo_active_disable(sk);
		tcp_ext_count(sock_net(sk), TCPEXT_FASTOPEN_ACTIVE_FAIL);
	}
}

bool tfo_cookie_check(sock *sk, u16 *mss, tfo_cookie *cookie)
{
	tcp_sock *tp = tcp_sk(sk);
	/* No cookie cached: the SYN asks for one. */
	*cookie = {};
	metrics_fastopen_get(sk, mss, cookie);
	if (tfo_active_should_disable(sk)) {
		cookie->len = -1;
		return false;
	}
	if ((tcp_net(sock_net(sk))->tcp_fastopen & TFO_CLIENT_NO_COOKIE) ||
	    tp->fastopen_no_cookie) {
		cookie->len = -1;
		return true;
	}
	if (cookie->len > 0)
		return true;
	tp->fastopen_client_failure = 1;
	return false;
}

bool tfo_synack(sock *sk, const tcp_parsed_options *opts, u32 ack)
{
	tcp_sock *tp = tcp_sk(sk);
	if (!tp->syn_sent_fastopen && !tp->syn_carried_data)
		return true;
	tfo_cookie cookie = opts->fastopen;
	if (!tp->syn_sent_fastopen)
		cookie.len = -1;
	u16 mss = opts->mss ? opts->mss : u16(TCP_MSS_DEFAULT);
	bool syn_lost = tp->rto_count > 0;
	/* A SYN sent again that drew no cookie: its data was probably what got lost. */
	bool data_lost = syn_lost && cookie.len <= 0 && tp->syn_carried_data;
	/* A cookie request went unanswered: the other option form next time. */
	u16 try_exp = 0;
	if (cookie.len <= 0 && tp->syn_sent_fastopen && !tp->syn_carried_data)
		try_exp = tp->syn_fastopen_experimental ? 2 : 1;
	metrics_fastopen_put(sk, mss, &cookie, data_lost, try_exp);
	if (tp->syn_carried_data && !seq_after(ack, tp->isn + 1)) {
		/* The data went unacknowledged: it goes again now. */
		tp->fastopen_client_failure = syn_lost ? 3 : 2;
		tcp_ext_count(sock_net(sk), TCPEXT_FASTOPEN_ACTIVE_FAIL);
		return false;
	}
	tp->syn_data_acked = tp->syn_carried_data;
	if (tp->syn_data_acked)
		tcp_ext_count(sock_net(sk), TCPEXT_FASTOPEN_ACTIVE);
	return true;
}

bool tfo_defer_connect(sock *sk, int *err)
{
	tcp_sock *tp = tcp_sk(sk);
	tfo_cookie cookie;
	u16 mss = tp->advmss;
	*err = 0;
	if (!tfo_cookie_check(sk, &mss, &cookie))
		return false;
	tp->snd_una = tp->snd_nxt = tp->small_seg_end = tp->queued_seq;
	tp->defer_connect = true;
	return true;
}

} // extern "C"
