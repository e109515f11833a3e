/*
 * Local datagram transfer (also the body of sequenced-packet sends and
 * receives): connect and disconnect, sends to a named or connected peer
 * with back-pressure when the peer's queue is full, the peer-wake relay
 * that lets a poller of a sender learn when its full peer drains, whole-
 * message receives with peeking and truncation, and the poll shared by
 * datagram and sequenced-packet sockets.
 */
#include <norva/errno.h>
#include <norva/fasync.h>
#include <norva/kernel.h>
#include <norva/mm.h>
#include <norva/poll.h>
#include <norva/sched.h>
#include <norva/timekeeping.h>

#include <asm/current.h>

#include "unix_internal.h"

namespace
{

// Bytes of a datagram beyond this length go into pages, up to the limit below; what exceeds both
// stays in the linear part.
constexpr u32 DGRAM_LINEAR_MAX = 16128;
constexpr u32 DGRAM_PAGED_MAX = 69632;
constexpr u32 WRITE_EVENTS = POLL_WRITABLE | POLL_EVENT_WRBAND;

// Locks in address order, so two threads that lock the same pair from opposite ends cannot
// deadlock. A socket paired with itself is locked once.
void double_lock(sock *a, sock *b) NO_THREAD_SAFETY_ANALYSIS
{
	if (a == b) {
		unix_state_lock(a);
		return;
	}
	if (a > b) {
		sock *t = a;
		a = b;
		b = t;
	}
	unix_state_lock(a);
	unix_state_lock(b);
}

void double_unlock(sock *a, sock *b) NO_THREAD_SAFETY_ANALYSIS
{
	unix_state_unlock(a);
	if (a != b)
		unix_state_unlock(b);
}

/* Registers sk's wake entry with other's peer_wait: whether it was newly registered. */
bool peer_wake_connect(sock *sk, sock *other)
{
	unix_sock *u = unix_sk(sk);
	// The pointer doubles as the mark that the single wake entry is in use. An entry that is
	// already registered stays where it is.
	if (u->peer_wake_private)
		return false;
	u->peer_wake_private = other;
	add_wait_queue(&unix_sk(other)->peer_wait.wait, &u->peer_wake_entry);
	return true;
}

/* Whether sk must wait for other to drain (the entry then stays registered). */
bool peer_wake_me(sock *sk, sock *other)
{
	// Registering before testing the queue closes the gap in which the peer could drain unseen.
	// Only an entry added by this very call is taken back when there is no need to wait.
	bool connected = peer_wake_connect(sk, other);
	if (unix_recvq_full(other) && !sock_flag(other, SOCK_FLAG_DEAD))
		return true;
	if (connected)
		unix_peer_wake_disconnect(sk, other);
	return false;
}

void wake_writers_of(sock *sk)
{
	socket_wait *wq = sk->wq;
	if (wq && waitqueue_active(&wq->wait))
		__wake_up(&wq->wait, TASK_INTERRUPTIBLE, 1, poll_key(WRITE_EVENTS));
}

} // namespace

extern "C" {

// Runs as the wake function of the entry a sender left on its full peer's peer_wait, and passes
// the wake on to whoever polls the sender. It works once: the entry removes itself, and the next
// failed send or poll has to register again.
int unix_peer_wake_relay(wait_entry *q, unsigned mode, int, void *key)
{
	unix_sock *u = record_of(q, unix_sock, peer_wake_entry);
	list_del_init(&q->link);
	u->peer_wake_private = nullptr;
	socket_wait *wq = u->sk.wq;
	if (wq && waitqueue_active(&wq->wait))
		__wake_up(&wq->wait, mode, 1, key);
	return 0;
}

void unix_peer_wake_disconnect(sock *sk, sock *other)
{
	unix_sock *u = unix_sk(sk);
	// The relay may already have removed the entry, or it may belong to another peer; in both
	// cases nothing is to be undone.
	if (u->peer_wake_private != other)
		return;
	remove_wait_queue(&unix_sk(other)->peer_wait.wait, &u->peer_wake_entry);
	u->peer_wake_private = nullptr;
}

void unix_peer_wake_disconnect_wakeup(sock *sk, sock *other)
{
	unix_peer_wake_disconnect(sk, other);
	wake_writers_of(sk);
}

// Discards what is queued on sk after its peer changed and wakes senders that waited for room
// there. If messages were lost and other is alive and still connected to sk, it gets ECONNRESET as
// a pending error. An empty queue loses nothing and reports nothing.
void unix_dgram_disconnected(sock *sk, sock *other)
{
	if (skb_queue_empty(&sk->receive_queue))
		return;
	skb_queue_purge_reason(&sk->receive_queue, 0);
	wake_up_all(&unix_sk(sk)->peer_wait.wait);
	if (!sock_flag(other, SOCK_FLAG_DEAD) && other->peer == sk) {
		__atomic_store_n(&other->err, ECONNRESET, __ATOMIC_RELAXED);
		other->error_report(other);
	}
}

// Sets, replaces or, for an address of the unspecified family, removes the peer. The reference
// from the lookup becomes the one held by the peer pointer, and the former peer's reference is
// dropped at the end.
int unix_dgram_connect(socket *s, const void *uaddr, int len, unsigned) NO_THREAD_SAFETY_ANALYSIS
{
	sock *sk = s->sk;
	unix_sock *u = unix_sk(sk);
	auto *addr = static_cast<sock_address *>(const_cast<void *>(uaddr));
	// The family field takes two bytes and must be present before it is read.
	if (len < 2)
		return -EINVAL;
	sock *other = nullptr;
	if (addr->family == SOCK_FAMILY_UNSPEC) {
		unix_state_lock(sk);
	} else {
		TRY(unix_check_address(addr, len));
		if (unix_may_passcred(sk) && !u->name)
			TRY(unix_autoname(sk));
		for (;;) {
			other = unix_find_peer(sock_net(sk), addr, len, sk->type, 0);
			if (is_error_ptr(other))
				return int(ptr_error(other));
			// Both sockets are locked before the dead test, so other cannot die between the test
			// and becoming the peer.
			double_lock(sk, other);
			if (!sock_flag(other, SOCK_FLAG_DEAD))
				break;
			double_unlock(sk, other);
			sock_put(other);
		}
		// A socket that is already connected to a third one accepts no other senders.
		if (!unix_may_send(sk, other)) {
			double_unlock(sk, other);
			sock_put(other);
			return -EPERM;
		}
		sk->state = UNIX_STATE_ESTABLISHED;
		other->state = UNIX_STATE_ESTABLISHED;
	}
	sock *old = u->sk.peer;
	u->sk.peer = other;
	if (!old) {
		if (other)
			double_unlock(sk, other);
		else
			unix_state_unlock(sk);
		return 0;
	}
	if (!other)
		sk->state = UNIX_STATE_CLOSE;
	// The wake entry may still sit on the old peer's queue. It is removed while sk is locked, and
	// pollers are woken to judge the new peer instead.
	unix_peer_wake_disconnect_wakeup(sk, old);
	if (other)
		double_unlock(sk, other);
	else
		unix_state_unlock(sk);
	// Connecting again to the same peer keeps the queued messages; only the surplus reference is
	// dropped below.
	if (old != other) {
		unix_dgram_disconnected(sk, old);
		// The old peer is locked only after sk was released, so the two locks do not nest. It
		// returns to CLOSE unless it has a peer of its own.
		unix_state_lock(old);
		if (!old->peer)
			old->state = UNIX_STATE_CLOSE;
		unix_state_unlock(old);
	}
	sock_put(old);
	return 0;
}

// Builds the whole buffer before any state lock is taken, then finds the receiver and checks it
// under its lock. Waiting or relocking sends control back to an earlier label, because whatever
// was checked before may have changed. sk_locked tells whether sk's lock is held besides other's.
int unix_dgram_sendmsg(socket *s, sock_message *m, size_t len) NO_THREAD_SAFETY_ANALYSIS
{
	sock *sk = s->sk;
	unix_sock *u = unix_sk(sk);
	scm_state scm;
	TRY(scm_parse_control_messages(s, m, &scm));
	int err;
	sock *other = nullptr;
	skbuff *skb = nullptr;
	bool sk_locked = false;
	sock_address *addr = m->name_len ? static_cast<sock_address *>(m->name) : nullptr;
	long timeo;
	bool forever;
	u32 paged = 0;
	if (m->flags & SOCK_MSG_OOB) {
		err = -EOPNOTSUPP;
		goto out;
	}
	if (addr && (err = unix_check_address(addr, m->name_len)))
		goto out;
	if (unix_may_passcred(sk) && !u->name && (err = unix_autoname(sk)))
		goto out;
	if (len > size_t(sk->sndbuf - 32)) {
		err = -EMSGSIZE;
		goto out;
	}
	// With 4096-byte pages, 20000 bytes exceed the linear limit by 3872, which rounds up to 4096
	// paged and leaves 15904 linear. With 65536-byte pages the rounding would pass the message
	// length, so the outer minimum caps it at 20000 and the linear part is empty.
	if (len > DGRAM_LINEAR_MAX)
		paged = min(
		    unix_page_align(u32(min<u32>(u32(len) - DGRAM_LINEAR_MAX, DGRAM_PAGED_MAX))),
		    u32(len));
	skb = sock_alloc_send_pskb(sk, u32(len) - paged, paged, m->flags & SOCK_MSG_DONTWAIT, &err,
				   3);
	if (!skb)
		goto out;
	if ((err = unix_attach_sender_data(&scm, skb, true)))
		goto out_free;
	// skb_put accounts for the linear part only, so the paged length and the total are set by hand
	// before the copy fills both.
	skb_put(skb, u32(len) - paged);
	skb->data_len = paged;
	skb->len = u32(len);
	if ((err = skb_copy_datagram_from_iter(skb, 0, &m->iter, int(len))))
		goto out_free;
	timeo = sock_sndtimeo(sk, m->flags & SOCK_MSG_DONTWAIT);
	forever = timeo == SLEEP_FOREVER;
lookup:
	if (addr) {
		other = unix_find_peer(sock_net(sk), addr, m->name_len, sk->type, 0);
		if (is_error_ptr(other)) {
			err = int(ptr_error(other));
			other = nullptr;
			goto out_free;
		}
	} else {
		unix_state_lock(sk);
		other = u->sk.peer;
		// The extra reference makes a connected peer look like a looked-up one, so the exits below
		// can drop it in either case.
		if (other)
			sock_hold(other);
		unix_state_unlock(sk);
		if (!other) {
			err = -ENOTCONN;
			goto out_free;
		}
	}
	if (sk_filter_trim_cap(other, skb, 1)) {
		// A message refused by the receiver's filter is dropped, yet the sender is told that all
		// of it was sent.
		err = int(len);
		goto out_put;
	}
	if ((err = unix_attach_credentials(skb, sk, other)))
		goto out_put;
restart:
	unix_state_lock(other);
restart_locked:
	if (!unix_may_send(sk, other)) {
		err = -EPERM;
		goto out_unlock;
	}
	if (sock_flag(other, SOCK_FLAG_DEAD)) {
		unix_state_unlock(other);
		if (sk->type == SOCK_TYPE_SEQPACKET) {
			if (sk_locked)
				unix_state_unlock(sk);
			err = -EPIPE;
			goto out_put;
		}
		if (!sk_locked)
			unix_state_lock(sk);
		sk_locked = false;
		// A dead connected peer is detached from sk. Two references go: the peer pointer's here
		// and this call's own at out_put.
		if (u->sk.peer == other) {
			u->sk.peer = nullptr;
			unix_peer_wake_disconnect_wakeup(sk, other);
			sk->state = UNIX_STATE_CLOSE;
			unix_state_unlock(sk);
			unix_dgram_disconnected(sk, other);
			sock_put(other); /* the peer reference */
			err = -ECONNREFUSED;
			goto out_put;
		}
		unix_state_unlock(sk);
		if (!addr) {
			err = -ECONNRESET;
			goto out_put;
		}
		// A named receiver died, but its name may belong to a new socket by now, so the lookup is
		// repeated.
		sock_put(other);
		other = nullptr;
		goto lookup;
	}
	if (other->shutdown & SOCK_RCV_SHUTDOWN) {
		err = -EPIPE;
		goto out_unlock;
	}
	if (unix_cb(skb)->fp && !other->passrights) {
		err = -EPERM;
		goto out_unlock;
	}
	// The queue limit is not applied to a socket sending to itself or to a peer connected back to
	// it.
	if (other != sk && other->peer != sk && unix_recvq_full(other)) {
		if (timeo) {
			if (sk_locked) {
				unix_state_unlock(sk);
				sk_locked = false;
			}
			// This releases other's lock, so the loop continues at restart, which takes it again.
			// Once the timeout reaches 0, the branch below decides.
			timeo = unix_wait_for_room(other, timeo);
			if (signal_pending_check(get_current())) {
				err = forever ? -ERESTARTSYS : -EINTR;
				goto out_put;
			}
			goto restart;
		}
		// Registering for a wake needs sk's lock too. As the order goes by address, other is
		// released first and both are then taken together.
		if (!sk_locked) {
			unix_state_unlock(other);
			double_lock(sk, other);
			sk_locked = true;
		}
		// Only a connected peer gets a wake entry, since poll watches that one alone; a named
		// receiver gives plain -EAGAIN. If the queue drained meanwhile, all checks run again with
		// both locks held.
		if (u->sk.peer != other || peer_wake_me(sk, other)) {
			err = -EAGAIN;
			goto out_unlock;
		}
		goto restart_locked;
	}
	if (sk_locked)
		unix_state_unlock(sk);
	if (sock_flag(other, SOCK_FLAG_RCVTSTAMP))
		skb->tstamp = ktime_get_real();
	// The files are counted before the buffer is queued, since a receiver may take it at once.
	unix_count_queued_files(other, skb);
	skb_queue_tail(&other->receive_queue, skb);
	unix_state_unlock(other);
	other->data_ready(other);
	sock_put(other);
	scm_release_state(&scm);
	return int(len);
out_unlock:
	if (sk_locked)
		unix_state_unlock(sk);
	unix_state_unlock(other);
out_put:
	sock_put(other);
out_free:
	skb_free_now(skb);
out:
	scm_release_state(&scm);
	return err;
}

// Returns one message per call. read_lock is held from taking the buffer until its files and the
// peek offset are settled, but not while waiting.
int unix_dgram_recvmsg(socket *s, sock_message *m, size_t size,
		       unsigned flags) NO_THREAD_SAFETY_ANALYSIS
{
	sock *sk = s->sk;
	unix_sock *u = unix_sk(sk);
	skbuff_queue *q = &sk->receive_queue;
	if (flags & SOCK_MSG_OOB)
		return -EOPNOTSUPP;
	bool peek = flags & SOCK_MSG_PEEK;
	long timeo = sock_rcvtimeo(sk, flags & SOCK_MSG_DONTWAIT);
	skbuff *skb = nullptr, *last = nullptr;
	int err = 0, skip = 0;
	for (;;) {
		mutex_lock(&u->read_lock);
		// A negative peek offset means that the feature is off, so peeking then starts at 0.
		skip = peek ? max(sk->peek_off, 0) : 0;
		err = sock_error(sk);
		if (!err) {
			err = -EAGAIN;
			skb = skb_take_datagram(sk, q, flags, &skip, &err, &last);
			if (skb)
				break;
		}
		mutex_unlock(&u->read_lock);
		// The loop is left here without read_lock and without a buffer; only the break above
		// leaves with both.
		if (err != -EAGAIN || !timeo || (sk->shutdown & SOCK_RCV_SHUTDOWN))
			break;
		if (sock_wait_for_datagram(sk, q, &err, &timeo, last))
			break;
	}
	if (!skb) {
		// For sequenced packets, a closed receive side with an empty queue is an end of file, not
		// an error.
		if (sk->type == SOCK_TYPE_SEQPACKET && (sk->shutdown & SOCK_RCV_SHUTDOWN) &&
		    (err == -EAGAIN || !err))
			return 0;
		if (!err)
			err = -EAGAIN;
		return err;
	}
	if (waitqueue_active(&u->peer_wait.wait))
		__wake_up_sync_key(&u->peer_wait.wait, TASK_INTERRUPTIBLE, poll_key(WRITE_EVENTS));
	unix_copy_addr(m, skb->sk);
	// When peeking from offset 100 into a 300-byte message with room for 50, msglen is 200, copy
	// is 50 and the message is marked truncated. The result is 50, or 200 if the caller passed the
	// truncation flag.
	size_t msglen = skb->len - size_t(skip);
	size_t copy = min(size, msglen);
	if (size < msglen)
		m->flags |= SOCK_MSG_TRUNC;
	err = skb_copy_datagram_iter(skb, skip, &m->iter, int(copy));
	if (err) {
		skb_free_datagram(sk, skb);
		mutex_unlock(&u->read_lock);
		return err;
	}
	if (sock_flag(sk, SOCK_FLAG_RCVTSTAMP))
		__sock_recv_timestamp(m, sk, skb);
	scm_state scm = {};
	unix_take_sender_data(skb, &scm);
	if (!peek) {
		unix_take_files(&scm, skb);
		// Removing a message moves the offset back by its length, but not below 0: with 120 and a
		// 100-byte message, 20 remains. Peeking moves it forward by the bytes copied.
		if (sk->peek_off >= 0)
			sk->peek_off = max(0, sk->peek_off - int(msglen));
	} else {
		if (sk->peek_off >= 0)
			sk->peek_off += int(copy);
		unix_peek_files(&scm, skb);
	}
	int result = (flags & SOCK_MSG_TRUNC) ? int(msglen) : int(copy);
	scm_recv_local(s, m, &scm, flags);
	skb_free_datagram(sk, skb);
	mutex_unlock(&u->read_lock);
	return result;
}

int unix_dgram_read_skb(sock *sk, skb_read_actor actor)
{
	unix_sock *u = unix_sk(sk);
	mutex_lock(&u->read_lock);
	int err = -EAGAIN, off = 0;
	skbuff *last;
	skbuff *skb =
	    skb_take_datagram(sk, &sk->receive_queue, SOCK_MSG_DONTWAIT, &off, &err, &last);
	if (!skb) {
		mutex_unlock(&u->read_lock);
		return err;
	}
	// The extras are released while read_lock is held; the actor then gets the buffer with no lock
	// held, and its result is returned.
	unix_release_skb_extras(skb);
	mutex_unlock(&u->read_lock);
	return actor(sk, skb);
}

u32 unix_dgram_poll(file *f, socket *s, poll_registration *reg)
{
	sock *sk = s->sk;
	poll_wait(f, &s->wq.wait, reg);
	u32 mask = 0;
	if (__atomic_load_n(&sk->err, __ATOMIC_RELAXED) || !skb_queue_empty(&sk->error_queue))
		mask |= POLL_EVENT_ERR |
			(sock_flag(sk, SOCK_FLAG_SELECT_ERR_QUEUE) ? POLL_EVENT_PRI : 0);
	// Loaded once, so both tests below judge the same value.
	u8 shut = __atomic_load_n(&sk->shutdown, __ATOMIC_RELAXED);
	if (shut & SOCK_RCV_SHUTDOWN)
		mask |= POLL_READABLE | POLL_EVENT_RDHUP;
	if (shut == SOCK_SHUTDOWN_MASK)
		mask |= POLL_EVENT_HUP;
	if (!skb_queue_empty(&sk->receive_queue))
		mask |= POLL_READABLE;
	if (sk->type == SOCK_TYPE_SEQPACKET && sk->state == UNIX_STATE_CLOSE)
		mask |= POLL_EVENT_HUP;
	// Callers that do not ask about writing stop here, which avoids registering a wake entry on
	// the peer.
	if (!(poll_requested_events(reg) & WRITE_EVENTS))
		return mask;
	// Writable means that at most a quarter of the send buffer is in use, so 212992 allows 53248
	// bytes. The 64-bit product cannot overflow.
	bool writable = sk->state != UNIX_STATE_LISTEN &&
			4 * u64(refcount_read(&sk->wmem_alloc)) <= u64(u32(sk->sndbuf));
	unix_state_lock(sk);
	sock *other = sk->peer;
	// The first queue test is only a cheap filter; peer_wake_me registers and tests again. The
	// entry it leaves behind lets the peer's next read wake this poller through
	// unix_peer_wake_relay.
	if (other && other->peer != sk && unix_recvq_full(other) && peer_wake_me(sk, other))
		writable = false;
	unix_state_unlock(sk);
	if (writable)
		mask |= WRITE_EVENTS;
	else
		__atomic_fetch_or(&s->wq.flags, 1ul << SOCKWAIT_ASYNC_NOSPACE, __ATOMIC_RELAXED);
	return mask;
}

} // extern "C"
