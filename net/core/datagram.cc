/*
 * Generic datagram services: taking or peeking the next buffer of a
 * receive queue (at the peek offset), waiting for one, the poll mask of
 * datagram sockets, copies between buffers and iterators, the receive-side
 * socket-level control messages (time stamps, the drop counter, mark and
 * priority), the error queue's receive and the transmit time-stamp flags.
 */
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/iov_iter.h>
#include <norva/net.h>
#include <norva/poll.h>
#include <norva/scm.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/timekeeping.h>

#include <asm/current.h>

namespace
{

// Gives the bytes a peek has to step over first; a plain read starts at 0. A negative peek_off
// also counts as 0.
int peek_offset(const sock *sk, unsigned flags)
{
	if (!(flags & SOCK_MSG_PEEK))
		return 0;
	int off = __atomic_load_n(&sk->peek_off, __ATOMIC_RELAXED);
	return off >= 0 ? off : 0;
}

bool copy_out_piece(u8 *p, u32 n, void *arg)
{
	return _copy_to_iter(p, n, static_cast<iov_iter *>(arg)) == n;
}

bool copy_in_piece(u8 *p, u32 n, void *arg)
{
	return _copy_from_iter(p, n, static_cast<iov_iter *>(arg)) == n;
}

} // namespace

extern "C" {

// Finds the buffer under the queue's lock and hands it over in one of two ways: a peek leaves it
// queued with an added reference, a read unlinks it and the queue's reference passes to the
// caller. Either way the caller releases it once. *err is written only when nothing is found.
skbuff *skb_take_datagram(sock *sk, skbuff_queue *q, unsigned flags, int *off, int *err,
			  skbuff **last)
{
	(void)sk;
	// The tail is noted under the same lock as the walk, so sock_wait_for_datagram can tell a
	// buffer queued since then from one already looked at.
	unsigned long irq = spin_lock_irqsave_flags(&q->lock);
	*last = q->prev;
	skbuff *found = nullptr;
	skb_queue_walk(q, skb)
	{
		// With an offset of 150 and buffers of 100 and 80 bytes, the first is passed and leaves
		// 50, so the second is returned with *off at 50. An empty buffer is returned at offset 0
		// but passed over while some offset is left.
		if (flags & SOCK_MSG_PEEK) {
			/* Whole buffers before the offset are stepped over. */
			if (*off >= int(skb->len) && (skb->len || *off)) {
				*off -= int(skb->len);
				continue;
			}
			skb->peeked = 1;
			refcount_inc(&skb->users);
		} else {
			__skb_unlink(skb, q);
		}
		found = skb;
		break;
	}
	spin_unlock_irqrestore(&q->lock, irq);
	if (!found)
		*err = -EAGAIN;
	return found;
}

// Returns 0 when the caller should try the queue again and 1 when it should give up with *err.
// After a sleep it is 0 whatever woke the task, and *timeo holds the time left.
int sock_wait_for_datagram(sock *sk, skbuff_queue *q, int *err, long *timeo, const skbuff *last)
{
	socket_wait *wq = sk->wq;
	if (!wq) {
		*err = -ENOTCONN;
		return 1;
	}
	wait_entry wait;
	// The task is on the wait queue before the conditions are read, so a buffer arriving between
	// the checks and the sleep still wakes it.
	init_wait_entry(&wait, WAIT_EXCLUSIVE);
	(void)prepare_to_wait_exclusive(&wq->wait, &wait, TASK_INTERRUPTIBLE);
	int result = 0;
	int e = sock_error(sk);
	if (e) {
		*err = e;
		result = 1;
	} else if (__atomic_load_n(&q->prev, __ATOMIC_RELAXED) != last) {
		result = 0; /* the queue changed: take again */
	} else if (sk->shutdown & SOCK_RCV_SHUTDOWN) {
		*err = 0;
		result = 1;
	} else if (signal_pending_check(get_current())) {
		*err = *timeo == SLEEP_FOREVER ? -ERESTARTSYS : -EINTR;
		// A wait without limit can be restarted after the signal; one with a time limit reports
		// -EINTR, as a restart would begin with the full time again.
		result = 1;
	} else {
		*timeo = schedule_timeout(*timeo);
	}
	finish_wait(&wq->wait, &wait);
	return result;
}

// Alternates a take with a wait until there is a buffer, an error, a shutdown or no time left. A
// null result with *err 0 means the receive side was shut down. Buffers queued before the shutdown
// are still handed out, since the queue is tried first.
skbuff *skb_recv_datagram(sock *sk, unsigned flags, int *err)
{
	long timeo = sock_rcvtimeo(sk, flags & SOCK_MSG_DONTWAIT);
	skbuff *last;
	do {
		int e = sock_error(sk);
		if (e) {
			*err = e;
			return nullptr;
		}
		int off = peek_offset(sk, flags);
		skbuff *skb = skb_take_datagram(sk, &sk->receive_queue, flags, &off, err, &last);
		if (skb)
			return skb;
		if (*err != -EAGAIN)
			return nullptr;
		if (sk->shutdown & SOCK_RCV_SHUTDOWN) {
			*err = 0;
			return nullptr;
		}
	} while (timeo && !sock_wait_for_datagram(sk, &sk->receive_queue, err, &timeo, last));
	return nullptr;
}

void skb_free_datagram(sock *, skbuff *skb)
{
	skb_free_now(skb);
}

u32 datagram_poll(file *f, socket *s, poll_registration *reg)
{
	sock *sk = s->sk;
	// Registered before the state is read, so that a change after the reads below is still
	// notified.
	poll_wait(f, &s->wq.wait, reg);
	u32 mask = 0;
	if (__atomic_load_n(&sk->err, __ATOMIC_RELAXED) || !skb_queue_empty(&sk->error_queue))
		mask |= POLL_EVENT_ERR |
			(sock_flag(sk, SOCK_FLAG_SELECT_ERR_QUEUE) ? POLL_EVENT_PRI : 0);
	if (sk->shutdown & SOCK_RCV_SHUTDOWN)
		mask |= POLL_EVENT_RDHUP | POLL_READABLE;
	if ((sk->shutdown & SOCK_SHUTDOWN_MASK) == SOCK_SHUTDOWN_MASK)
		mask |= POLL_EVENT_HUP;
	if (!skb_queue_empty(&sk->receive_queue))
		mask |= POLL_READABLE;
	if (sock_writeable(sk))
		mask |= POLL_WRITABLE | POLL_EVENT_WRBAND;
	else
		__atomic_fetch_or(&s->flags, 1ul << SOCKWAIT_NOSPACE, __ATOMIC_RELAXED);
	return mask;
}

int skb_copy_datagram_iter(const skbuff *skb, int offset, iov_iter *to, int len)
{
	// Checked before the casts, where -1 would become 4294967295. Two non-negative ints add up to
	// at most 4294967294, which still fits a u32.
	if (offset < 0 || len < 0)
		return -EFAULT;
	/* Within the linear part (most datagrams): one copy without the walk. */
	if (u32(offset) + u32(len) <= skb_headlen(skb) && u32(offset) + u32(len) >= u32(offset))
		return _copy_to_iter(skb->data + offset, size_t(len), to) == size_t(len) ? 0
											 : -EFAULT;
	return skb_visit_bytes(skb, u32(offset), u32(len), copy_out_piece, to);
}

int skb_copy_datagram_from_iter(skbuff *skb, int offset, iov_iter *from, int len)
{
	if (offset < 0 || len < 0)
		return -EFAULT;
	return skb_visit_bytes(skb, u32(offset), u32(len), copy_in_piece, from);
}

void __sock_recv_timestamp(sock_message *m, sock *sk, skbuff *skb)
{
	sock_put_receive_stamp(m, sk, skb->tstamp);
}

namespace
{

/* The stamp's control messages (ns non-zero). */
[[gnu::noinline]] void put_receive_stamp(sock_message *m, sock *sk, s64 ns)
{
	// For 1700000001234567890 this gives 1700000001 seconds and 234567890 nanoseconds, and the
	// timeval forms below carry 234567 microseconds.
	s64 sec = ns / 1000000000, nsec = ns % 1000000000;
	bool fresh = sock_flag(sk, SOCK_FLAG_TSTAMP_NEW);
	if (sock_flag(sk, SOCK_FLAG_RCVTSTAMP)) {
		if (sock_flag(sk, SOCK_FLAG_RCVTSTAMPNS)) {
			if (fresh) {
				sock_timespec64 ts = {sec, nsec};
				(void)put_cmsg(m, SOL_SOCKET, SCM_TIMESTAMPNS_NEW, sizeof(ts), &ts);
			} else {
				sock_timespec32 ts = {s32(sec), s32(nsec)};
				(void)put_cmsg(m, SOL_SOCKET, SCM_TIMESTAMPNS_OLD, sizeof(ts), &ts);
			}
		} else if (fresh) {
			sock_timeval64 tv = {sec, nsec / 1000};
			(void)put_cmsg(m, SOL_SOCKET, SCM_TIMESTAMP_NEW, sizeof(tv), &tv);
		} else {
			sock_timeval32 tv = {s32(sec), s32(nsec / 1000)};
			(void)put_cmsg(m, SOL_SOCKET, SCM_TIMESTAMP_OLD, sizeof(tv), &tv);
		}
	}
	// Independent of the messages above, so a socket can get both. With
	// SOF_TIMESTAMPING_OPT_RX_FILTER set, the socket must also have asked for
	// SOF_TIMESTAMPING_RX_SOFTWARE; without the filter, SOF_TIMESTAMPING_SOFTWARE is enough.
	if ((sk->tsflags & SOF_TIMESTAMPING_SOFTWARE) &&
	    ((sk->tsflags & SOF_TIMESTAMPING_RX_SOFTWARE) ||
	     !(sk->tsflags & SOF_TIMESTAMPING_OPT_RX_FILTER))) {
		/* The software stamp first, then the two hardware slots (none here). */
		if (fresh) {
			sock_timespec64 ts[3] = {{sec, nsec}, {}, {}};
			(void)put_cmsg(m, SOL_SOCKET, SCM_TIMESTAMPING_NEW, sizeof(ts), ts);
		} else {
			sock_timespec32 ts[3] = {{s32(sec), s32(nsec)}, {}, {}};
			(void)put_cmsg(m, SOL_SOCKET, SCM_TIMESTAMPING_OLD, sizeof(ts), ts);
		}
	}
}

/* The socket-level messages of a socket that asked for some. */
void put_socket_cmsgs(sock_message *m, sock *sk, skbuff *skb)
{
	__sock_recv_timestamp(m, sk, skb);
	if (sock_flag(sk, SOCK_FLAG_WIFI_STATUS))
		__sock_recv_wifi_status(m, sk, skb);
	u32 drops = sock_skb_cb(skb)->dropcount;
	if (sock_flag(sk, SOCK_FLAG_RXQ_OVFL) && drops)
		(void)put_cmsg(m, SOL_SOCKET, SCM_RXQ_OVFL, sizeof(drops), &drops);
	if (sock_flag(sk, SOCK_FLAG_RCVMARK))
		(void)put_cmsg(m, SOL_SOCKET, SO_MARK, sizeof(skb->mark), &skb->mark);
	if (sock_flag(sk, SOCK_FLAG_RCVPRIORITY))
		(void)put_cmsg(m, SOL_SOCKET, SO_PRIORITY, sizeof(skb->priority), &skb->priority);
}

} // namespace

/* The common cases (no stamp, no option asking for a message) are told before any frame is
 * set up: every datagram read passes here. */
void sock_put_receive_stamp(sock_message *m, sock *sk, s64 ns)
{
	if (ns)
		put_receive_stamp(m, sk, ns);
}

void sock_recv_tx_stats(sock_message *m, skbuff *skb)
{
	if (sock_exterr_of(skb)->opt_stats && skb->len)
		(void)put_cmsg(m, SOL_SOCKET, SCM_TIMESTAMPING_OPT_STATS, int(skb_headlen(skb)),
			       skb->data);
}

void __sock_recv_wifi_status(sock_message *, sock *, skbuff *)
{
	/* No device here reports a wireless acknowledgement status. */
}

void sock_put_recv_cmsgs(sock_message *m, sock *sk, skbuff *skb)
{
	put_socket_cmsgs(m, sk, skb);
}

// Returns the bytes copied or an error. The entry leaves the queue first and is freed on both ways
// out, so a failed copy still uses it up. A 200-byte buffer read with len 100 gives 100 and sets
// SOCK_MSG_TRUNC.
int sock_recv_errqueue(sock *sk, sock_message *m, int len, int level, int type)
{
	skbuff *skb = sock_dequeue_error_skb(sk);
	if (!skb)
		return -EAGAIN;
	int copied = int(skb->len);
	if (copied > len) {
		m->flags |= SOCK_MSG_TRUNC;
		copied = len;
	}
	int err = skb_copy_datagram_iter(skb, 0, &m->iter, copied);
	if (!err) {
		__sock_recv_timestamp(m, sk, skb);
		sock_exterr_skb *serr = sock_exterr_of(skb);
		(void)put_cmsg(m, level, type, sizeof(serr->ee), &serr->ee);
		m->flags |= SOCK_MSG_ERRQUEUE;
		err = copied;
	}
	skb_free_now(skb);
	return err;
}

void __sock_tx_timestamp(u32 tsflags, u8 *tx_flags)
{
	// Bits are only added: what the caller already had in *tx_flags stays.
	u8 flags = *tx_flags;
	if (tsflags & SOF_TIMESTAMPING_TX_HARDWARE)
		flags |= SKB_TX_HW_TSTAMP;
	if (tsflags & SOF_TIMESTAMPING_TX_SOFTWARE)
		flags |= SKB_TX_SW_TSTAMP;
	if (tsflags & SOF_TIMESTAMPING_TX_SCHED)
		flags |= SKB_TX_SCHED_TSTAMP;
	*tx_flags = flags;
}

} // extern "C"
