/*
 * Stream transfer between connected local sockets: sends cut into
 * buffers appended straight to the peer's receive queue, receives that
 * read them in order and keep their progress in each buffer, one byte of
 * out-of-band data at a time (queued as its own buffer, whose read
 * position stays queued as a consumed marker), splicing into pipes, poll
 * and the write-space callback; and the sequenced-packet calls, which
 * check the connection and use the datagram path.
 */
#include <norva/errno.h>
#include <norva/fasync.h>
#include <norva/file.h>
#include <norva/kernel.h>
#include <norva/mm.h>
#include <norva/poll.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/splice.h>

#include <asm/current.h>

#include "unix_internal.h"

namespace
{

/* One buffer holds at most 3840 linear bytes and 32 KB of page fragments. */
constexpr u32 STREAM_LINEAR_MAX = 3840;
constexpr u32 STREAM_BUFFER_MAX = STREAM_LINEAR_MAX + 32768;
constexpr int SEND_PAGE_ORDER = 3;

// Accepts null, so callers can pass each slot of a drop list without testing it. Buffers are
// unlinked under the queue lock and freed here once that lock is released.
void free_later(skbuff *skb)
{
	if (skb)
		skb_free_now(skb);
}

/* Queues one buffer on the peer: 0, -EPIPE (peer gone or shut) or -EPERM (files refused). */
int queue_on_peer(sock *other, skbuff *skb, bool oob)
{
	unix_sock *ou = unix_sk(other);
	// The checks and the queueing share one hold of the peer's state lock, so no shutdown made
	// under that lock can slip in between. On an error the buffer still belongs to the caller,
	// which must free it; on 0 it belongs to the queue.
	unix_state_lock(other);
	if (sock_flag(other, SOCK_FLAG_DEAD) || (other->shutdown & SOCK_RCV_SHUTDOWN)) {
		unix_state_unlock(other);
		return -EPIPE;
	}
	if (unix_cb(skb)->fp && !other->passrights) {
		unix_state_unlock(other);
		return -EPERM;
	}
	unix_count_queued_files(other, skb);
	// The pending mark, the byte count and the queue change together under the queue lock, because
	// step_over_oob and stream_recv_urgent compare them under it. A second out-of-band byte
	// replaces the mark of the first, whose buffer stays queued and is then read as ordinary data.
	spin_lock(&other->receive_queue.lock);
	if (oob)
		ou->oob_buffer = skb;
	ou->unread_bytes += skb->len;
	__skb_queue_tail(&other->receive_queue, skb);
	spin_unlock(&other->receive_queue.lock);
	if (oob)
		sock_signal_urgent(other);
	unix_state_unlock(other);
	// Runs after the state lock is dropped. The buffer must not be touched from here on, since a
	// reader may already have consumed and freed it.
	other->data_ready(other);
	return 0;
}

/* A filled buffer of size bytes (linear part first) with the sender's data attached. */
skbuff *build_buffer(sock *sk, sock *other, sock_message *m, u32 size, u32 paged, scm_state *scm,
		     bool send_files, int *err)
{
	// Page splicing starts from an empty buffer and hangs the message's pages on it; otherwise
	// room for both parts is allocated up front and the bytes are copied in.
	bool splice_pages = m->flags & SOCK_MSG_SPLICE_PAGES;
	skbuff *skb =
	    sock_alloc_send_pskb(sk, splice_pages ? 0 : size - paged, splice_pages ? 0 : paged,
				 m->flags & SOCK_MSG_DONTWAIT, err, SEND_PAGE_ORDER);
	if (!skb)
		return nullptr;
	*err = unix_attach_sender_data(scm, skb, send_files);
	if (!*err)
		*err = unix_attach_credentials(skb, sk, other);
	if (!*err && splice_pages) {
		/* The message's pages themselves, charged to the sender. */
		ssize_t n = skb_attach_pages_from_iter(skb, &m->iter, size);
		if (n < 0) {
			*err = int(n);
		} else {
			skb->ip_summed = SKB_CSUM_UNNECESSARY;
			// May be fewer bytes than size. The buffer's own charge and the sender's total grow by
			// the same amount, so spliced pages count against the send buffer as copied bytes do.
			skb->truesize += u32(n);
			refcount_add(int(n), &sk->wmem_alloc);
		}
	} else if (!*err) {
		// skb_put accounts for the linear part alone, so the paged part and the total length are
		// set by hand before the copy fills both.
		skb_put(skb, size - paged);
		skb->data_len = paged;
		skb->len = size;
		*err = skb_copy_datagram_from_iter(skb, 0, &m->iter, int(size));
	}
	// Any failure after the allocation ends here: the buffer is freed and the caller gets null
	// with the reason in *err.
	if (*err) {
		skb_free_now(skb);
		return nullptr;
	}
	return skb;
}

/* The reader's consumer: copies into the message, or splices into the pipe without one. */
struct stream_reader {
	// Null for a splice, which is how reader_copy chooses between the two targets.
	sock_message *m;
	pipe_info *pipe;
};

/* Copies len bytes of skb from off into fresh pages of the pipe: the bytes moved, or < 0. */
int reader_splice(pipe_info *p, const skbuff *skb, u32 off, u32 len)
{
	u32 moved = 0;
	while (moved < len) {
		page *pg = alloc_page(GFP_KERNEL);
		// An error is reported only when nothing has moved yet; after that the caller gets the
		// partial count and consumes just that much. With 4096-byte pages, 10000 bytes go as 4096,
		// 4096 and 1808.
		if (!pg)
			return moved ? int(moved) : -ENOMEM;
		u32 n = min<u32>(len - moved, PAGE_SIZE);
		if (skb_copy_bits(skb, off + moved, page_address(pg), n)) {
			__free_page(pg);
			return moved ? int(moved) : -EFAULT;
		}
		pipe_buf b = {};
		b.pg = pg;
		b.len = n;
		b.ops = &splice_default_buf_callbacks;
		ssize_t ret = add_to_pipe(p, &b);
		if (ret < 0)
			return moved ? int(moved) : int(ret);
		moved += n;
	}
	return int(moved);
}

/* Copies or splices len bytes of skb from off: the bytes moved (fewer when the pipe fills), or < 0.
 */
int reader_copy(stream_reader *r, skbuff *skb, u32 off, u32 len)
{
	if (!r->m)
		return reader_splice(r->pipe, skb, off, len);
	return skb_copy_datagram_iter(skb, int(off), &r->m->iter, int(len)) ? -EFAULT : int(len);
}

/* Waits for data with the state lock held; returns with it released. The remaining timeout. */
long stream_data_wait(sock *sk, long timeo, const skbuff *last) NO_THREAD_SAFETY_ANALYSIS
{
	wait_entry w;
	init_wait_entry(&w, 0);
	socket_wait *wq = sk->wq;
	for (;;) {
		// Joining the wait queue before testing the conditions means that a wake-up arriving
		// between the test and the sleep is not lost.
		prepare_to_wait(&wq->wait, &w, TASK_INTERRUPTIBLE);
		// A tail other than last means that something was queued since the reader looked. last is
		// compared by address and must not be read, because the caller may have freed that buffer
		// already. A timeout of 0 also ends the wait, and the reader turns it into -EAGAIN on its
		// next pass.
		if (skb_peek_tail(&sk->receive_queue) != last || sk->err ||
		    (sk->shutdown & SOCK_RCV_SHUTDOWN) || signal_pending_check(get_current()) ||
		    !timeo)
			break;
		__atomic_fetch_or(&wq->flags, 1ul << SOCKWAIT_ASYNC_WAITDATA, __ATOMIC_RELAXED);
		// The state lock has to be dropped for the sleep, as queue_on_peer needs it to append
		// data.
		unix_state_unlock(sk);
		timeo = schedule_timeout(timeo);
		unix_state_lock(sk);
		__atomic_fetch_and(&wq->flags, ~(1ul << SOCKWAIT_ASYNC_WAITDATA), __ATOMIC_RELAXED);
		if (sock_flag(sk, SOCK_FLAG_DEAD))
			break;
	}
	finish_wait(&wq->wait, &w);
	unix_state_unlock(sk);
	return timeo;
}

/*
 * Steps over a consumed marker or the pending out-of-band byte at the
 * head (state lock held): the buffer to read, or none to stop here.
 * Buffers to free afterwards go to *drop.
 */
skbuff *step_over_oob(sock *sk, skbuff *skb, unsigned flags, int copied, skbuff **drop)
{
	unix_sock *u = unix_sk(sk);
	skbuff_queue *q = &sk->receive_queue;
	bool peek = flags & SOCK_MSG_PEEK;
	spin_lock(&q->lock);
	// No unread bytes means a consumed marker. It ends a read that already holds data, unless a
	// newer out-of-band byte is pending; otherwise it is passed, and unlinked unless peeking.
	if (!unix_unread_len(skb)) {
		if (copied && (!u->oob_buffer || skb == u->oob_buffer)) {
			skb = nullptr;
			goto out;
		}
		skbuff *next = skb_peek_next(skb, q);
		if (!peek) {
			__skb_unlink(skb, q);
			drop[0] = skb;
		}
		skb = next;
		if (!skb)
			goto out;
	}
	// The read stops in front of the pending byte if it has data. With "ab", out-of-band "c" and
	// "d" queued, one read returns "ab"; the next one discards "c" and returns "d", or returns "c"
	// as data when the socket takes it inline.
	if (skb == u->oob_buffer) {
		if (copied) {
			skb = nullptr;
			goto out;
		}
		bool inline_oob = sock_flag(sk, SOCK_FLAG_URGINLINE);
		if (!peek) {
			u->oob_buffer = nullptr;
			if (!inline_oob) {
				skbuff *next = skb_peek_next(skb, q);
				__skb_unlink(skb, q);
				u->unread_bytes--;
				// A marker directly followed by the pending byte fills both drop slots in one
				// call, hence two of them.
				drop[1] = skb;
				skb = next;
			}
		} else if (!inline_oob) {
			skb = skb_peek_next(skb, q);
		}
	}
out:
	spin_unlock(&q->lock);
	return skb;
}

// Takes or peeks the pending byte without unlinking its buffer. Fails with -EINVAL when none is
// pending or when the socket reads such bytes inline.
int stream_recv_urgent(sock *sk, stream_reader *r, unsigned flags)
{
	unix_sock *u = unix_sk(sk);
	skbuff_queue *q = &sk->receive_queue;
	mutex_lock(&u->read_lock);
	unix_state_lock(sk);
	spin_lock(&q->lock);
	skbuff *oob = u->oob_buffer;
	if (sock_flag(sk, SOCK_FLAG_URGINLINE) || !oob) {
		spin_unlock(&q->lock);
		unix_state_unlock(sk);
		mutex_unlock(&u->read_lock);
		return -EINVAL;
	}
	skbuff *drop = nullptr;
	bool peek = flags & SOCK_MSG_PEEK;
	if (!peek) {
		// From here no other reader sees the byte as pending. Its buffer stays queued and turns
		// into a marker once consumed reaches its length.
		u->oob_buffer = nullptr;
		u->unread_bytes--;
		// A marker directly in front would now be followed by another, so the older one is
		// unlinked. When the buffer is first in the queue, prev is the queue head itself and not a
		// buffer.
		skbuff *prev = oob->prev;
		if (prev != reinterpret_cast<skbuff *>(q) && !unix_unread_len(prev)) {
			__skb_unlink(prev, q);
			drop = prev;
		}
	}
	spin_unlock(&q->lock);
	unix_state_unlock(sk);
	// The copy runs without the state and queue locks. The read lock still held keeps the buffer
	// in place, since the readers here that unlink buffers hold it too.
	int n = reader_copy(r, oob, 0, 1);
	// Done whatever the copy returned, because unread_bytes was already lowered for this byte.
	if (!peek)
		unix_cb(oob)->consumed += 1;
	mutex_unlock(&u->read_lock);
	free_later(drop);
	if (n < 0)
		return -EFAULT;
	// The message is present here: the splice entry point passes no out-of-band flag, so its
	// reader cannot reach this function.
	r->m->flags |= SOCK_MSG_OOB;
	return 1;
}

// Compares the process reference, user and group, so that one read never joins bytes from
// different senders under one set of credentials.
bool same_sender(const skbuff *skb, const scm_state *scm)
{
	const unix_skb_state *cb = unix_cb(skb);
	return cb->sender_pid == scm->pid_ref && uid_eq(cb->uid, scm->creds.uid) &&
	       gid_eq(cb->gid, scm->creds.gid);
}

int stream_read(socket *s, stream_reader *r, size_t size, unsigned flags) NO_THREAD_SAFETY_ANALYSIS
{
	sock *sk = s->sk;
	unix_sock *u = unix_sk(sk);
	skbuff_queue *q = &sk->receive_queue;
	if (sk->state != UNIX_STATE_ESTABLISHED)
		return -EINVAL;
	if (flags & SOCK_MSG_OOB)
		return stream_recv_urgent(sk, r, flags);
	int target = sock_rcvlowat(sk, flags & SOCK_MSG_WAITALL, int(size));
	long timeo = sock_rcvtimeo(sk, flags & SOCK_MSG_DONTWAIT);
	// Kept from before the wait shortens timeo: it decides whether a signal restarts the call or
	// ends it with -EINTR.
	bool forever = timeo == SLEEP_FOREVER;
	bool peek = flags & SOCK_MSG_PEEK;
	scm_state scm = {};
	bool have_creds = false;
	int copied = 0, err = 0;
	mutex_lock(&u->read_lock);
	// A peek starts at the socket's peek offset; a negative offset means that the feature is off
	// and counts as 0.
	int skip = peek ? max(sk->peek_off, 0) : 0;
	for (;;) {
		unix_state_lock(sk);
		if (sock_flag(sk, SOCK_FLAG_DEAD)) {
			err = -ECONNRESET;
			unix_state_unlock(sk);
			break;
		}
		// The tail as seen now, handed to stream_data_wait to detect later arrivals.
		skbuff *last = skb_peek_tail(q);
		skbuff *skb = skb_peek(q);
	again:
		skbuff *drop[2] = {nullptr, nullptr};
		if (skb && (!unix_unread_len(skb) || skb == u->oob_buffer)) {
			skb = step_over_oob(sk, skb, flags, copied, drop);
			if (!skb && copied) {
				unix_state_unlock(sk);
				free_later(drop[0]);
				free_later(drop[1]);
				break;
			}
		}
		// Passes whole buffers covered by the peek offset. With an offset of 5 and buffers of 3
		// and 4 bytes, skip drops to 2 and reading starts at byte 2 of the second. With skip at 0
		// it still steps over consumed markers, whose unread length is 0.
		while (skb && u32(skip) >= unix_unread_len(skb)) {
			skip -= int(unix_unread_len(skb));
			last = skb;
			skb = skb_peek_next(skb, q);
		}
		if (!skb) {
			if (copied >= target) {
				unix_state_unlock(sk);
				free_later(drop[0]);
				free_later(drop[1]);
				break;
			}
			err = sock_error(sk);
			if (!err && !(sk->shutdown & SOCK_RCV_SHUTDOWN) && !timeo)
				err = -EAGAIN;
			// After a receive shutdown with an empty queue err stays 0, so the caller sees end of
			// file, or the bytes copied so far.
			if (err || (sk->shutdown & SOCK_RCV_SHUTDOWN)) {
				unix_state_unlock(sk);
				free_later(drop[0]);
				free_later(drop[1]);
				break;
			}
			// The read lock is released so that other readers can run during the sleep. The state
			// lock stays held into stream_data_wait, so no buffer can be queued unnoticed in
			// between.
			mutex_unlock(&u->read_lock);
			free_later(drop[0]);
			free_later(drop[1]);
			timeo = stream_data_wait(sk, timeo, last);
			if (signal_pending_check(get_current())) {
				err = forever ? -ERESTARTSYS : -EINTR;
				// Jumps past the unlock below, because the read lock is not held at this point.
				goto out;
			}
			mutex_lock(&u->read_lock);
			continue;
		}
		// The copy may fault and sleep, so it runs under the read lock alone.
		unix_state_unlock(sk);
		free_later(drop[0]);
		free_later(drop[1]);
		// The first buffer fixes the credentials. One from another sender stays queued for the
		// next read.
		if (have_creds) {
			if (!same_sender(skb, &scm))
				break;
		} else if (unix_may_passcred(sk)) {
			unix_take_sender_data(skb, &scm);
			have_creds = true;
		}
		if (r->m)
			unix_copy_addr(r->m, skb->sk);
		// With 10 bytes in the buffer, 4 consumed and 3 wanted, chunk is 3 and the copy starts at
		// offset 4.
		u32 chunk = min<u32>(unix_unread_len(skb) - u32(skip), u32(size - size_t(copied)));
		int n = reader_copy(r, skb, unix_cb(skb)->consumed + u32(skip), chunk);
		if (n < 0) {
			// The error travels in copied, which is returned ahead of err and is tested for being
			// negative before the unread report. If earlier bytes were copied, their count is
			// returned instead.
			if (!copied)
				copied = r->m ? -EFAULT : n;
			break;
		}
		/* A pipe that filled took only part: that part is consumed and the read ends. */
		chunk = min(chunk, u32(n));
		if (!chunk) {
			if (!copied)
				err = -EAGAIN;
			break;
		}
		copied += int(chunk);
		if (!peek) {
			unix_cb(skb)->consumed += chunk;
			// Consuming data moves the peek offset back so that it keeps naming the same byte: an
			// offset of 10 becomes 6 after reading 4, and it never drops below 0.
			if (sk->peek_off >= 0)
				sk->peek_off = max(0, sk->peek_off - int(chunk));
			if (unix_cb(skb)->fp)
				unix_take_files(&scm, skb);
			spin_lock(&q->lock);
			u->unread_bytes -= chunk;
			bool done = !unix_unread_len(skb);
			if (done)
				__skb_unlink(skb, q);
			spin_unlock(&q->lock);
			// Bytes left over mean that the requested length was reached or the pipe took less, so
			// the read is over.
			if (!done)
				break;
			skb_free_now(skb);
			// Passed files end the read, so they arrive with the bytes they were sent with and are
			// not merged with a later buffer's.
			if (scm.fp)
				break;
			if (size_t(copied) >= size)
				break;
			continue;
		}
		/* Peeking: the next buffer, until the length is taken. */
		if (unix_cb(skb)->fp) {
			unix_peek_files(&scm, skb);
			break;
		}
		if (sk->peek_off >= 0)
			sk->peek_off += int(chunk);
		// The offset applies to the first buffer peeked; the following ones are read from their
		// first unread byte.
		skip = 0;
		if (size_t(copied) >= size)
			break;
		// The code at again expects the state lock to be held. A peek unlinks nothing, so it must
		// walk to the next buffer rather than start over at the head.
		unix_state_lock(sk);
		skb = skb_peek_next(skb, q);
		if (skb)
			goto again;
		unix_state_unlock(sk);
		break;
	}
	mutex_unlock(&u->read_lock);
out:
	if (r->m) {
		r->m->scm = nullptr;
		scm_recv_local(s, r->m, &scm, flags);
		if (u->report_unread && copied >= 0) {
			int unread = int(u->unread_bytes);
			(void)put_cmsg(r->m, SOL_SOCKET, SO_UNIX_REPORT_UNREAD, sizeof(unread),
				       &unread);
		}
	} else {
		// A pipe has no place for control data, so the files and credentials collected are
		// released.
		scm_release_state(&scm);
	}
	return copied ? copied : err;
}

} // namespace

extern "C" {

// Wakes writers once the memory charged to the socket is at most a quarter of its send buffer:
// with a buffer of 200000 bytes, at 50000 or less. unix_stream_poll uses the same limit, and the
// two must agree or a woken writer would not be reported writable.
void unix_write_space(sock *sk)
{
	if (sk->state == UNIX_STATE_LISTEN)
		return;
	if (4 * u64(refcount_read(&sk->wmem_alloc)) > u64(u32(sk->sndbuf)))
		return;
	socket_wait *wq = sk->wq;
	if (wq && waitqueue_active(&wq->wait))
		__wake_up_sync_key(&wq->wait, TASK_INTERRUPTIBLE,
				   poll_key(POLL_WRITABLE | POLL_EVENT_WRBAND));
	if (wq)
		sock_wake_async(wq, SOCK_WAKE_SPACE, POLL_REASON_OUT);
}

int unix_stream_sendmsg(socket *s, sock_message *m, size_t len)
{
	sock *sk = s->sk;
	scm_state scm;
	TRY(scm_parse_control_messages(s, m, &scm));
	size_t sent = 0;
	int err = 0;
	bool oob = m->flags & SOCK_MSG_OOB;
	bool files_sent = false;
	sock *other = sk->peer;
	// The last byte is the out-of-band one, so "abc" goes out as "ab" and then "c" in its own
	// buffer. An empty message has no byte to mark.
	if (oob) {
		if (!len) {
			err = -EOPNOTSUPP;
			goto out;
		}
		len--;
	}
	if (m->name_len) {
		err = sk->state == UNIX_STATE_ESTABLISHED ? -EISCONN : -EOPNOTSUPP;
		goto out;
	}
	if (!other) {
		err = -ENOTCONN;
		goto out;
	}
	if (sk->shutdown & SOCK_SEND_SHUTDOWN)
		goto broken_pipe;
	// A send of no bytes queues nothing and returns 0.
	while (sent < len) {
		u32 size = u32(min<size_t>(len - sent, 0x7fffffff));
		u32 paged = 0;
		bool splice_pages = m->flags & SOCK_MSG_SPLICE_PAGES;
		if (!splice_pages) {
			// One buffer takes at most about half the send buffer, which leaves room for a second
			// while the first waits to be read. The floor of 1 keeps the loop advancing when the
			// send buffer is tiny.
			int half = sk->sndbuf / 2 - 64;
			if (half < 1)
				half = 1;
			size = min(size, u32(half));
			size = min(size, STREAM_BUFFER_MAX);
			// The excess over the linear limit is rounded up to whole pages. With 4096-byte pages,
			// 10000 bytes give 6160 rounded to 8192 paged and 1808 linear; min stops the rounding
			// from exceeding the size.
			paged = size > STREAM_LINEAR_MAX
				    ? min(unix_page_align(u32(size - STREAM_LINEAR_MAX)), size)
				    : 0;
		}
		/* With the message's pages, an empty buffer that takes as many as fit. */
		skbuff *skb = build_buffer(sk, other, m, size, paged, &scm, !files_sent, &err);
		if (!skb)
			goto out;
		// The attached pages decide the real size, which must be read before queueing, as the
		// reader may free the buffer right afterwards.
		if (splice_pages)
			size = skb->len;
		// Files travel with the first buffer alone; later ones are built with send_files false.
		files_sent = true;
		err = queue_on_peer(other, skb, false);
		if (err) {
			skb_free_now(skb);
			if (err == -EPIPE)
				goto broken_pipe;
			goto out;
		}
		sent += size;
	}
	if (oob) {
		skbuff *skb = build_buffer(sk, other, m, 1, 0, &scm, !files_sent, &err);
		if (!skb)
			goto out;
		err = queue_on_peer(other, skb, true);
		if (err) {
			skb_free_now(skb);
			goto out;
		}
		sent += 1;
	}
	scm_release_state(&scm);
	return int(sent);
broken_pipe:
	// The signal is sent only when nothing went out; otherwise the caller gets the partial count.
	if (!sent && !(m->flags & SOCK_MSG_NOSIGNAL))
		(void)send_sig(SIGPIPE, get_current(), 0);
	err = -EPIPE;
out:
	scm_release_state(&scm);
	return sent ? int(sent) : err;
}

int unix_stream_recvmsg(socket *s, sock_message *m, size_t len, unsigned flags)
{
	stream_reader r = {m, nullptr};
	return stream_read(s, &r, len, flags);
}

ssize_t unix_stream_splice_read(socket *s, s64 *ppos, pipe_info *pipe, size_t len, unsigned flags)
{
	// A socket has no file position, so any nonzero offset is refused.
	if (ppos && *ppos)
		return -ESPIPE;
	/* The file's non-blocking flag or the splice's own one: no waiting for data. */
	bool nonblock =
	    (s->f && (s->f->flags & SOCKET_FILE_NONBLOCK)) || (flags & SPLICE_FLAG_NONBLOCK);
	stream_reader r = {nullptr, pipe};
	return stream_read(s, &r, len, nonblock ? SOCK_MSG_DONTWAIT : 0);
}

// Takes the head buffer off the queue and hands it whole to the actor, with no lock held. A
// pending out-of-band byte at the head is discarded and reported as -EAGAIN.
int unix_stream_read_skb(sock *sk, skb_read_actor actor)
{
	unix_sock *u = unix_sk(sk);
	if (sk->state != UNIX_STATE_ESTABLISHED)
		return -ENOTCONN;
	TRY(sock_error(sk));
	mutex_lock(&u->read_lock);
	spin_lock(&sk->receive_queue.lock);
	skbuff *skb = skb_peek(&sk->receive_queue);
	if (!skb) {
		spin_unlock(&sk->receive_queue.lock);
		mutex_unlock(&u->read_lock);
		return -EAGAIN;
	}
	__skb_unlink(skb, &sk->receive_queue);
	// Only the unread part is subtracted; the consumed bytes left the count when they were read.
	u->unread_bytes -= unix_unread_len(skb);
	if (skb == u->oob_buffer) {
		u->oob_buffer = nullptr;
		spin_unlock(&sk->receive_queue.lock);
		mutex_unlock(&u->read_lock);
		skb_free_now(skb);
		return -EAGAIN;
	}
	spin_unlock(&sk->receive_queue.lock);
	mutex_unlock(&u->read_lock);
	unix_release_skb_extras(skb);
	return actor(sk, skb);
}

u32 unix_stream_poll(file *f, socket *s, poll_registration *reg)
{
	sock *sk = s->sk;
	// Registering before the state is read means that a change after the checks still wakes the
	// poller.
	poll_wait(f, &s->wq.wait, reg);
	u32 mask = 0;
	// Loaded once, so that both shutdown tests below judge the same value.
	u8 shut = __atomic_load_n(&sk->shutdown, __ATOMIC_RELAXED);
	if (shut & SOCK_RCV_SHUTDOWN)
		mask |= POLL_READABLE | POLL_EVENT_RDHUP;
	if (shut == SOCK_SHUTDOWN_MASK)
		mask |= POLL_EVENT_HUP;
	if (__atomic_load_n(&sk->err, __ATOMIC_RELAXED))
		mask |= POLL_EVENT_ERR;
	if (!skb_queue_empty(&sk->receive_queue))
		mask |= POLL_READABLE;
	if (unix_sk(sk)->oob_buffer)
		mask |= POLL_EVENT_PRI;
	if (sk->state == UNIX_STATE_CLOSE)
		mask |= POLL_EVENT_HUP;
	if (sk->state != UNIX_STATE_LISTEN &&
	    4 * u64(refcount_read(&sk->wmem_alloc)) <= u64(u32(sk->sndbuf)))
		mask |= POLL_WRITABLE | POLL_EVENT_WRBAND;
	return mask;
}

int unix_seqpacket_sendmsg(socket *s, sock_message *m, size_t len)
{
	sock *sk = s->sk;
	TRY(sock_error(sk));
	if (sk->state != UNIX_STATE_ESTABLISHED)
		return -ENOTCONN;
	// Any address the caller gave is dropped, so the datagram path gets no destination and the
	// connection decides.
	m->name_len = 0;
	m->name = nullptr;
	return unix_dgram_sendmsg(s, m, len);
}

int unix_seqpacket_recvmsg(socket *s, sock_message *m, size_t len, unsigned flags)
{
	if (s->sk->state != UNIX_STATE_ESTABLISHED)
		return -ENOTCONN;
	return unix_dgram_recvmsg(s, m, len, flags);
}

// A stream reports its running count, a sequenced-packet socket the sum of all queued packets, and
// a datagram socket the first packet only. Packets of 10, 20 and 30 bytes give 60 for sequenced
// packets and 10 for datagrams.
int unix_inq_len(sock *sk)
{
	if (sk->state == UNIX_STATE_LISTEN)
		return -EINVAL;
	if (sk->type == SOCK_TYPE_STREAM)
		return int(__atomic_load_n(&unix_sk(sk)->unread_bytes, __ATOMIC_RELAXED));
	int n = 0;
	spin_lock(&sk->receive_queue.lock);
	if (sk->type == SOCK_TYPE_SEQPACKET) {
		skb_queue_walk(&sk->receive_queue, skb)
		{
			n += int(unix_unread_len(skb));
		}
	} else if (skbuff *skb = skb_peek(&sk->receive_queue)) {
		n = int(skb->len);
	}
	spin_unlock(&sk->receive_queue.lock);
	return n;
}

} // extern "C"
