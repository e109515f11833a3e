/*
 * Connections of local stream and sequenced-packet sockets: listen, the
 * connect that queues an embryo socket (represented by a one-byte buffer)
 * on the listener, accept, socket pairs, shutdown in each direction, and
 * the peer credentials each side records (the connector sees the
 * listener's from the time of listen, the accepted socket the
 * connector's, a pair its creator's on both sides).
 */
#include <norva/cred.h>
#include <norva/errno.h>
#include <norva/fasync.h>
#include <norva/kernel.h>
#include <norva/pid.h>
#include <norva/pidfs.h>
#include <norva/sched.h>

#include <asm/current.h>

#include "unix_internal.h"

namespace
{

/* Puts the prepared credentials into sk's peer fields, leaving the old ones in pc. */
void swap_peer_credentials(sock *sk, unix_peer_credentials *pc)
{
	// Swapping, not overwriting, keeps the reference counts balanced: the caller drops whatever pc
	// holds afterwards, once the spin locks are released.
	spin_lock(&sk->peer_lock);
	pid *p = sk->peer_pid;
	const cred *c = sk->peer_cred;
	sk->peer_pid = pc->peer_pid;
	sk->peer_cred = pc->peer_cred;
	pc->peer_pid = p;
	pc->peer_cred = c;
	spin_unlock(&sk->peer_lock);
}

bool connection_type(const sock *sk)
{
	return sk->type == SOCK_TYPE_STREAM || sk->type == SOCK_TYPE_SEQPACKET;
}

} // namespace

extern "C" {

// Takes one reference on the thread group's pid and one on the current credentials. The step that
// can fail comes first, so on error pc is left unset and must not be dropped.
int unix_prepare_credentials(unix_peer_credentials *pc)
{
	pid *p = task_pid_of_kind(get_current(), PIDTYPE_TGID);
	TRY(pidfs_attach_attr(p));
	pc->peer_pid = get_pid(p);
	pc->peer_cred = get_cred(current_cred());
	return 0;
}

void unix_drop_credentials(unix_peer_credentials *pc)
{
	put_pid(pc->peer_pid);
	if (pc->peer_cred)
		cred_ref_drop(pc->peer_cred);
	pc->peer_pid = nullptr;
	pc->peer_cred = nullptr;
}

// Prepares the credentials before taking the state lock and drops pc after releasing it. By then
// pc holds the listener's former credentials on success, or the unused new ones if the state did
// not allow listening.
int unix_listen(socket *s, int backlog)
{
	sock *sk = s->sk;
	unix_sock *u = unix_sk(sk);
	if (!connection_type(sk))
		return -EOPNOTSUPP;
	if (!u->name)
		return -EINVAL;
	unix_peer_credentials pc;
	TRY(unix_prepare_credentials(&pc));
	int err = -EINVAL;
	unix_state_lock(sk);
	if (sk->state == UNIX_STATE_CLOSE || sk->state == UNIX_STATE_LISTEN) {
		// A repeated listen may raise the backlog, which gives room to connectors that were
		// waiting. They retake the state lock before testing the queue again, so they see the new
		// value although the wake comes first. The unsigned comparison makes a backlog of -1 the
		// largest one.
		if (unsigned(backlog) > unsigned(sk->max_ack_backlog))
			wake_up_all(&u->peer_wait.wait);
		sk->max_ack_backlog = backlog;
		sk->state = UNIX_STATE_LISTEN;
		swap_peer_credentials(sk, &pc);
		err = 0;
	}
	unix_state_unlock(sk);
	unix_drop_credentials(&pc);
	return err;
}

// Sleeps until a buffer leaves other's queue, the timeout ends or a signal arrives. It promises no
// room: callers must lock again and repeat their checks.
long unix_wait_for_room(sock *other, long timeo)
{
	unix_sock *u = unix_sk(other);
	wait_entry w;
	// The entry is queued before the state lock is released and before the queue length is tested,
	// so a wake that arrives between the test and the sleep is not lost.
	init_wait_entry(&w, 0);
	(void)prepare_to_wait_exclusive(&u->peer_wait.wait, &w, TASK_INTERRUPTIBLE);
	bool sleep = !sock_flag(other, SOCK_FLAG_DEAD) && !(other->shutdown & SOCK_RCV_SHUTDOWN) &&
		     unix_recvq_full(other);
	unix_state_unlock(other);
	if (sleep)
		timeo = schedule_timeout(timeo);
	finish_wait(&u->peer_wait.wait, &w);
	return timeo;
}

// Everything that has to be allocated is made before the listener is locked. Locks are taken
// listener first, then the connecting socket, and the embryo is queued while the listener is still
// locked, so the state and room tested in the loop still hold.
int unix_stream_connect(socket *s, const void *uaddr, int len, unsigned flags)
{
	sock *sk = s->sk;
	net_namespace *net = sock_net(sk);
	auto *addr = static_cast<sock_address *>(const_cast<void *>(uaddr));
	TRY(unix_check_address(addr, len));
	if (unix_may_passcred(sk) && !unix_sk(sk)->name)
		TRY(unix_autoname(sk));
	long timeo = (flags & SOCK_CONNECT_NONBLOCK) ? 0 : sk->sndtimeo;
	bool forever = timeo == SLEEP_FOREVER;
	unix_peer_credentials pc;
	TRY(unix_prepare_credentials(&pc));
	sock *newsk = unix_create1(net, nullptr, false, sk->type);
	if (is_error_ptr(newsk)) {
		unix_drop_credentials(&pc);
		return int(ptr_error(newsk));
	}
	int err = -ENOMEM;
	sock *other = nullptr;
	// The buffer carries no data that accept reads. It matters because its owner is newsk, which
	// is how accept finds the embryo.
	skbuff *skb = sock_wmalloc(newsk, 1, false, GFP_KERNEL);
	if (!skb)
		goto out;
	for (;;) {
		other = unix_find_peer(net, addr, len, sk->type, flags);
		if (is_error_ptr(other)) {
			err = int(ptr_error(other));
			other = nullptr;
			goto out;
		}
		unix_state_lock(other);
		// The listener died between lookup and lock. Looking up again finds a successor bound to
		// the same address, or returns the lookup's error.
		if (sock_flag(other, SOCK_FLAG_DEAD)) {
			unix_state_unlock(other);
			sock_put(other);
			continue;
		}
		if (other->state != UNIX_STATE_LISTEN || (other->shutdown & SOCK_RCV_SHUTDOWN)) {
			err = -ECONNREFUSED;
			goto out_unlock;
		}
		// Full means more buffers than the backlog, so a backlog of 5 lets six connections queue
		// before the seventh waits. A timeout that has run down to 0 ends here with -EAGAIN on the
		// next pass.
		if (unix_recvq_full(other)) {
			if (!timeo) {
				err = -EAGAIN;
				goto out_unlock;
			}
			timeo = unix_wait_for_room(other, timeo);
			sock_put(other);
			other = nullptr;
			if (signal_pending_check(get_current())) {
				// Only an endless wait may be restarted, because restarting a timed one would
				// begin its full timeout again.
				err = forever ? -ERESTARTSYS : -EINTR;
				goto out;
			}
			continue;
		}
		break;
	}
	/* The connecting socket must be unconnected. */
	if (sk->state != UNIX_STATE_CLOSE) {
		// This test precedes locking sk because sk may be the listener itself. Its state is then
		// LISTEN and the call ends with -EINVAL instead of taking the same lock twice.
		err = sk->state == UNIX_STATE_ESTABLISHED ? -EISCONN : -EINVAL;
		goto out_unlock;
	}
	unix_state_lock(sk);
	// The state is tested again because the first test ran without sk's lock.
	if (sk->state != UNIX_STATE_CLOSE) {
		err = sk->state == UNIX_STATE_ESTABLISHED ? -EISCONN : -EINVAL;
		unix_state_unlock(sk);
		goto out_unlock;
	}
	{
		unix_sock *nu = unix_sk(newsk), *ou = unix_sk(other);
		// Each end holds a reference on the other through its peer pointer; the matching one on
		// newsk is taken below.
		sock_hold(sk);
		nu->sk.peer = sk;
		newsk->state = UNIX_STATE_ESTABLISHED;
		newsk->type = sk->type;
		newsk->passcred = other->passcred;
		newsk->passpidfd = other->passpidfd;
		newsk->passrights = other->passrights;
		nu->report_unread = ou->report_unread;
		nu->fd_receipt_flag = ou->fd_receipt_flag;
		nu->listener = other;
		swap_peer_credentials(newsk, &pc);
		// The embryo has no socket of its own to wait on yet, so it borrows its own peer_wait
		// until accept grafts it.
		newsk->wq = &nu->peer_wait;
		if (ou->bound_path.dentry) {
			path_get(&ou->bound_path);
			nu->bound_path = ou->bound_path;
		}
		refcount_inc(&ou->name->refcnt);
		// The release store publishes the name last, so a reader that loads it with acquire also
		// sees the bound path set above.
		__atomic_store_n(&nu->name, ou->name, __ATOMIC_RELEASE);

		sock_copy_peer(sk, other);
		sk->state = UNIX_STATE_ESTABLISHED;
		sock_hold(newsk);
		sk->peer = newsk;
		unix_state_unlock(sk);

		skb_queue_tail(&other->receive_queue, skb);
		unix_state_unlock(other);
		other->data_ready(other);
		sock_put(other);
		unix_drop_credentials(&pc);
		return 0;
	}
out_unlock:
	unix_state_unlock(other);
out:
	// Both the buffer and other may be null here, depending on how far the call got. The buffer
	// goes before newsk, which owns it.
	if (skb)
		skb_free_now(skb);
	if (other)
		sock_put(other);
	unix_release_socket(newsk, false);
	unix_drop_credentials(&pc);
	return err;
}

// Takes one buffer off the listener's queue and attaches the embryo that owns it to newsock. The
// result goes both into args and into the return value.
int unix_accept(socket *s, socket *newsock, sock_accept_args *args)
{
	sock *sk = s->sk;
	int err;
	if (!connection_type(sk)) {
		err = -EOPNOTSUPP;
	} else if (sk->state != UNIX_STATE_LISTEN) {
		err = -EINVAL;
	} else {
		err = 0;
		skbuff *skb = skb_recv_datagram(
		    sk, (args->flags & SOCK_CONNECT_NONBLOCK) ? SOCK_MSG_DONTWAIT : 0, &err);
		if (!skb) {
			// No buffer and no error means that the wait ended without a connection, which is
			// reported as -EINVAL.
			if (!err)
				err = -EINVAL;
		} else {
			err = 0;
			// The owner must be read before the buffer is freed.
			sock *tsk = skb->sk;
			skb_free_now(skb);
			// One buffer left the queue, so one connector waiting in unix_wait_for_room is woken.
			__wake_up(&unix_sk(sk)->peer_wait.wait, TASK_INTERRUPTIBLE, 1, nullptr);
			newsock->flags |= 1ul << SOCKET_CUSTOM_SOCKOPT;
			unix_state_lock(tsk);
			unix_settle_embryo(tsk);
			sock_graft(tsk, newsock);
			unix_state_unlock(tsk);
		}
	}
	args->err = err;
	return err;
}

int unix_socketpair(socket *a, socket *b)
{
	// Each socket needs references of its own, so the credentials are prepared twice.
	unix_peer_credentials pa, pb;
	TRY(unix_prepare_credentials(&pa));
	int err = unix_prepare_credentials(&pb);
	if (err) {
		unix_drop_credentials(&pa);
		return err;
	}
	// Here skb is the second socket, not a buffer.
	sock *ska = a->sk, *skb = b->sk;
	sock_hold(ska);
	skb->peer = ska;
	sock_hold(skb);
	ska->peer = skb;
	swap_peer_credentials(ska, &pa);
	swap_peer_credentials(skb, &pb);
	ska->state = UNIX_STATE_ESTABLISHED;
	skb->state = UNIX_STATE_ESTABLISHED;
	return 0;
}

int unix_shutdown(socket *s, int how)
{
	sock *sk = s->sk;
	if (unsigned(how) > unsigned(SOCK_SHUT_BOTH))
		return -EINVAL;
	// Adding one turns the argument into a bit mask: 0 becomes 1 (receive), 1 becomes 2 (send) and
	// 2 becomes 3 (both). The unsigned test above has already rejected negative values.
	u8 mode = u8(how + 1);
	unix_state_lock(sk);
	sk->shutdown |= mode;
	sock *other = sk->peer;
	// The reference keeps the peer alive after sk is unlocked. The two state locks are never held
	// together here, so no lock order is needed.
	if (other)
		sock_hold(other);
	unix_state_unlock(sk);
	sk->state_change(sk);
	if (other && connection_type(sk)) {
		// The directions are mirrored for the peer: ending sends on this side ends receives on the
		// other.
		u8 peer_mode = 0;
		if (mode & SOCK_RCV_SHUTDOWN)
			peer_mode |= SOCK_SEND_SHUTDOWN;
		if (mode & SOCK_SEND_SHUTDOWN)
			peer_mode |= SOCK_RCV_SHUTDOWN;
		unix_state_lock(other);
		other->shutdown |= peer_mode;
		unix_state_unlock(other);
		other->state_change(other);
		if (peer_mode == SOCK_SHUTDOWN_MASK)
			sock_wake_async(other->wq, SOCK_WAKE_WAITD, POLL_REASON_HUP);
		else if (peer_mode & SOCK_RCV_SHUTDOWN)
			sock_wake_async(other->wq, SOCK_WAKE_WAITD, POLL_REASON_IN);
	}
	if (other)
		sock_put(other);
	return 0;
}

} // extern "C"
