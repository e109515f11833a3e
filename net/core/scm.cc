/*
 * Socket-level control messages (norva/scm.h). A send's SCM_RIGHTS files
 * are taken by reference (at most 253 per message, local sockets
 * counted); its SCM_CREDENTIALS are checked against the sender: the pid
 * must be its own process unless it administers that pid namespace, and
 * the uid and gid must be one of its real, effective or saved ids unless
 * it holds CAP_SETUID or CAP_SETGID. A receive delivers them back:
 * credentials, descriptors installed in the receiver (those that do not
 * fit are closed and the message is marked truncated), a pid descriptor.
 */
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/errno.h>
#include <norva/fdtable.h>
#include <norva/file.h>
#include <norva/kernel.h>
#include <norva/net_namespace.h>
#include <norva/pid.h>
#include <norva/scm.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/user_copy.h>

#include <asm/current.h>

extern "C" {
// Turns the control area of a socket send into an scm_state and hands that state out again on the
// receiving side. scm_parse_control_messages walks the messages with for_each_cmsg and passes them
// to add_rights, add_creds or sock_cmsg_parse_one, so the state comes to own file references, a
// pid reference and a cookie of per-send options. scm_recv_local writes these to the receiver, and
// every message written moves m->control and m->control_len forward, so the order of calls is the
// order in the buffer. A filled state must end in scm_release_state, which scm_recv_local and a
// failed parse call themselves.
constinit sock *(*unix_get_socket_hook)(file *f) = nullptr;
}

namespace
{

/* The control messages of a send, in its kernel copy: each checked to lie within it. */
template <typename Fn>
int for_each_cmsg(const sock_message *m, Fn fn)
{
	const u8 *p = static_cast<const u8 *>(m->control);
	u32 left = m->control_len;
	while (left >= sizeof(cmsg_header)) {
		/* The copy is 4-byte aligned and so is every message in it. */
		const auto *c = reinterpret_cast<const cmsg_header *>(p);
		// A length below the header would make the payload length given to fn wrap around, and one
		// above left would let fn read past the copy.
		if (c->len < sizeof(cmsg_header) || c->len > left)
			return -EINVAL;
		TRY(fn(c, p + CMSG_ALIGN(sizeof(cmsg_header)),
		       c->len - CMSG_ALIGN(sizeof(cmsg_header))));
		u32 step = CMSG_ALIGN(c->len);
		// The last message may lack its trailing padding: with len and left both 18, step is 20,
		// and the walk has to end here or left would wrap.
		if (step >= left)
			break;
		p += step;
		left -= step;
	}
	return 0;
}

// Several SCM_RIGHTS messages in one send fill the same list, so the limit holds for their sum. On
// an error the files already taken stay counted in scm->fp, and scm_parse_control_messages drops
// them by releasing the state.
int add_rights(scm_state *scm, const u8 *data, u32 len)
{
	int num = int(len / sizeof(int));
	if (num <= 0)
		return 0;
	if (num > SCM_MAX_FD)
		return -EINVAL;
	scm_file_list *fpl = scm->fp;
	if (!fpl) {
		fpl = static_cast<scm_file_list *>(kmalloc(sizeof(scm_file_list), GFP_KERNEL));
		if (!fpl)
			return -ENOMEM;
		fpl->count = 0;
		fpl->count_local = 0;
		fpl->max = SCM_MAX_FD;
		fpl->inflight = false;
		fpl->dead = false;
		INIT_LIST_HEAD(&fpl->spare_vertices);
		fpl->edges = nullptr;
		fpl->user = nullptr;
		scm->fp = fpl;
	}
	if (fpl->count + num > fpl->max)
		return -EINVAL;
	for (int i = 0; i < num; i++) {
		int fd;
		memcpy(&fd, data + i * sizeof(int), sizeof(int));
		file *f = fd >= 0 ? fget_raw(u32(fd)) : nullptr;
		if (!f)
			return -EBADF;
		// While the hook is null no file counts as local.
		if (unix_get_socket_hook && unix_get_socket_hook(f))
			fpl->count_local++;
		fpl->fp[fpl->count++] = f;
	}
	return 0;
}

bool id_is_own(kuid_t id, const cred *c)
{
	return uid_eq(id, c->uid) || uid_eq(id, c->euid) || uid_eq(id, c->suid);
}

bool group_is_own(kgid_t id, const cred *c)
{
	return gid_eq(id, c->gid) || gid_eq(id, c->egid) || gid_eq(id, c->sgid);
}

/* The credentials a sender may claim: its own, or what its capabilities allow. */
int check_creds(const sock_ucred *u, scm_creds *out)
{
	const cred *c = current_cred();
	task_struct *me = get_current();
	pid_namespace *pid_ns = task_active_pid_ns(me);
	if (u->pid != task_tgid_number(me) &&
	    !(pid_ns && ns_capable(pid_ns->user_ns, CAP_SYS_ADMIN)))
		return -EPERM;
	// The claimed ids are numbers in the sender's user namespace and are mapped first, because the
	// comparisons below work on kernel ids. An id without a mapping is refused whatever
	// capabilities the sender has.
	kuid_t uid = make_kuid(c->user_ns, u->uid);
	kgid_t gid = make_kgid(c->user_ns, u->gid);
	if (!uid_valid(uid) || !gid_valid(gid))
		return -EINVAL;
	if (!id_is_own(uid, c) && !ns_capable_for_setid(c->user_ns, CAP_SETUID))
		return -EPERM;
	if (!group_is_own(gid, c) && !ns_capable_for_setid(c->user_ns, CAP_SETGID))
		return -EPERM;
	*out = {u32(u->pid), uid, gid};
	return 0;
}

// The state changes only after the check and the pid lookup have both succeeded. A later
// SCM_CREDENTIALS in the same send replaces the earlier credentials and their pid reference.
int add_creds(scm_state *scm, const u8 *data, u32 len)
{
	if (len != sizeof(sock_ucred))
		return -EINVAL;
	sock_ucred u;
	memcpy(&u, data, sizeof(u));
	scm_creds creds;
	TRY(check_creds(&u, &creds));
	pid *p = pid_find_in_current_ns(int(creds.pid));
	if (!p)
		return -ESRCH;
	put_pid(scm->pid_ref);
	scm->pid_ref = get_pid(p);
	scm->creds = creds;
	return 0;
}

/* The room left in a receive's control buffer. */
u8 *control_at(sock_message *m)
{
	return static_cast<u8 *>(m->control);
}

void control_advance(sock_message *m, u32 n)
{
	// CMSG_SPACE includes padding that the last message may have no room for; without the clamp
	// control_len would wrap.
	n = min(n, m->control_len);
	m->control = control_at(m) + n;
	m->control_len -= n;
}

// The control area is user or kernel memory, as control_user says. Only the user copy can fail.
int copy_out(sock_message *m, u8 *to, const void *from, u32 n)
{
	if (m->control_user)
		return _copy_to_user(to, from, n) ? -EFAULT : 0;
	memcpy(to, from, n);
	return 0;
}

/* Installs as many passed descriptors as fit, in one SCM_RIGHTS message. */
void detach_fds(sock_message *m, scm_state *scm)
{
	scm_file_list *fpl = scm->fp;
	int count = fpl->count;
	// The descriptors that fit behind one header: a control_len of CMSG_SPACE(8) gives 8 / 4 = 2,
	// so of three files two are installed and the third stays with the state.
	int fdmax = m->control_len > sizeof(cmsg_header)
			? int((m->control_len - CMSG_ALIGN(sizeof(cmsg_header))) / sizeof(int))
			: 0;
	u32 o_flags = (m->flags & SOCK_MSG_CMSG_CLOEXEC) ? OPEN_CLOEXEC : 0;
	int i = 0;
	// A kernel buffer gets no descriptors: i stays 0 and the message is marked truncated. For a
	// user buffer the numbers go in behind the header's place, and the header follows once i is
	// known.
	if (m->control_user) {
		auto *slots =
		    reinterpret_cast<int *>(control_at(m) + CMSG_ALIGN(sizeof(cmsg_header)));
		for (; i < fdmax && i < count; i++) {
			if (fd_receive(fpl->fp[i], slots + i, o_flags) < 0)
				break;
		}
	}
	if (i > 0) {
		cmsg_header c = {CMSG_LEN(u32(i) * sizeof(int)), SOL_SOCKET, SCM_RIGHTS};
		if (copy_out(m, control_at(m), &c, sizeof(c)) == 0)
			control_advance(m, CMSG_SPACE(u32(i) * sizeof(int)));
	}
	/* The files not installed are closed with the state. */
	if (i < count || (count && fdmax <= 0))
		m->flags |= SOCK_MSG_CTRUNC;
}

void deliver_pidfd(socket *s, sock_message *m, scm_state *scm)
{
	(void)s;
	if (!scm->pid_ref)
		return;
	// put_cmsg would shorten the message and still return 0, so the room is checked before a
	// descriptor is made.
	if (m->control_len < CMSG_SPACE(sizeof(int))) {
		m->flags |= SOCK_MSG_CTRUNC;
		return;
	}
	file *f;
	int fd = pidfd_file_prepare(scm->pid_ref, 0, &f);
	if (fd < 0) {
		m->flags |= SOCK_MSG_CTRUNC;
		return;
	}
	// Until fd_install the number is only reserved, so a failed copy can still be undone by giving
	// back the number and the file.
	if (put_cmsg(m, SOL_SOCKET, SCM_PIDFD, sizeof(fd), &fd)) {
		put_unused_fd(u32(fd));
		fput(f);
		return;
	}
	fd_install(u32(fd), f);
}

} // namespace

extern "C" {

// The socket's own settings are the defaults; control messages then overwrite them for one send
// only.
void sock_send_cookie_init(const sock *sk, sock_send_cookie *cookie)
{
	*cookie = {};
	cookie->mark = sk->mark;
	cookie->priority = sk->priority;
	cookie->tsflags = sk->tsflags;
}

// c->len must cover the header, as for_each_cmsg ensures, or len wraps. A refused message leaves
// the cookie as it was, since each check comes before the write.
int sock_cmsg_parse_one(sock *sk, const cmsg_header *c, sock_send_cookie *cookie)
{
	const u8 *data = reinterpret_cast<const u8 *>(c) + CMSG_ALIGN(sizeof(cmsg_header));
	u32 len = c->len - CMSG_ALIGN(sizeof(cmsg_header));
	switch (c->type) {
	case SO_MARK: {
		if (!sock_ns_capable(sk, sk->net->user_ns, CAP_NET_RAW) &&
		    !sock_ns_capable(sk, sk->net->user_ns, CAP_NET_ADMIN))
			return -EPERM;
		if (len != sizeof(u32))
			return -EINVAL;
		memcpy(&cookie->mark, data, sizeof(u32));
		return 0;
	}
	case SO_PRIORITY: {
		if (len != sizeof(u32))
			return -EINVAL;
		u32 prio;
		memcpy(&prio, data, sizeof(u32));
		// Priorities 0 to 6 are open to every sender; from 7 on one of the two capabilities is
		// needed.
		if (prio > 6 && !sock_ns_capable(sk, sk->net->user_ns, CAP_NET_RAW) &&
		    !sock_ns_capable(sk, sk->net->user_ns, CAP_NET_ADMIN))
			return -EPERM;
		cookie->priority = prio;
		return 0;
	}
	case SO_TIMESTAMPING_OLD:
	case SO_TIMESTAMPING_NEW: {
		if (len != sizeof(u32))
			return -EINVAL;
		u32 tsflags;
		memcpy(&tsflags, data, sizeof(u32));
		if (tsflags & ~SOF_TIMESTAMPING_TX_RECORD_MASK)
			return -EINVAL;
		// Only the record bits are replaced; the other bits keep the value taken from the socket.
		cookie->tsflags = (cookie->tsflags & ~SOF_TIMESTAMPING_TX_RECORD_MASK) | tsflags;
		return 0;
	}
	case SCM_TS_OPT_ID: {
		/* A stream numbers its stamps by bytes: no key of a send's own there. */
		if (sk->type == SOCK_TYPE_STREAM || !(sk->tsflags & SOF_TIMESTAMPING_OPT_ID))
			return -EINVAL;
		if (len != sizeof(u32))
			return -EINVAL;
		memcpy(&cookie->ts_opt_id, data, sizeof(u32));
		cookie->tsflags |= SOCK_SEND_TS_KEY;
		return 0;
	}
	case SCM_TXTIME:
		if (!sock_flag(sk, SOCK_FLAG_TXTIME))
			return -EINVAL;
		if (len != sizeof(u64))
			return -EINVAL;
		memcpy(&cookie->transmit_time, data, sizeof(u64));
		return 0;
	case SCM_RIGHTS:
	case SCM_CREDENTIALS:
		return 0; /* the families' own */
	default:
		return -EINVAL;
	}
}

// The cookie must be initialised beforehand, because only the fields named by a message are
// written. Messages of other levels are skipped without an error.
int sock_cmsg_send(sock *sk, sock_message *m, sock_send_cookie *cookie)
{
	return for_each_cmsg(m, [sk, cookie](const cmsg_header *c, const u8 *, u32) {
		if (c->level != SOL_SOCKET)
			return 0;
		return sock_cmsg_parse_one(sk, c, cookie);
	});
}

// A pid_ref already present means that add_creds accepted explicit credentials, and these are
// kept. The default uses the effective ids.
void scm_set_default_creds(scm_state *scm)
{
	if (scm->pid_ref)
		return;
	const cred *c = current_cred();
	task_struct *me = get_current();
	scm->pid_ref = get_pid(task_pid_of_kind(me, PIDTYPE_TGID));
	scm->creds = {u32(task_tgid_number(me)), c->euid, c->egid};
}

// The state is overwritten without a release, so it must own nothing on entry. After an error it
// owns no references either.
int scm_parse_control_messages(socket *s, sock_message *m, scm_state *scm)
{
	*scm = {};
	if (s->sk)
		sock_send_cookie_init(s->sk, &scm->cookie);
	if (!m->control_len)
		return 0;
	int err = for_each_cmsg(m, [s, scm](const cmsg_header *c, const u8 *data, u32 len) {
		if (c->level != SOL_SOCKET)
			return 0;
		switch (c->type) {
		case SCM_RIGHTS:
			return add_rights(scm, data, len);
		case SCM_CREDENTIALS:
			return add_creds(scm, data, len);
		default:
			// Without a sock there is no cookie to fill, so option messages are refused.
			return s->sk ? sock_cmsg_parse_one(s->sk, c, &scm->cookie) : -EINVAL;
		}
	});
	if (err)
		scm_release_state(scm);
	return err;
}

void scm_release_state(scm_state *scm)
{
	// Both pointers are cleared after their references are dropped, so a second call finds nothing
	// left to drop.
	put_pid(scm->pid_ref);
	scm->pid_ref = nullptr;
	if (scm_file_list *fpl = scm->fp) {
		for (int i = 0; i < fpl->count; i++)
			fput(fpl->fp[i]);
		kfree(fpl);
		scm->fp = nullptr;
	}
}

// The copy takes its own reference on each file and starts with fresh bookkeeping. Null stands for
// a null input as well as a failed allocation, so the caller has to tell these apart.
scm_file_list *scm_files_duplicate(const scm_file_list *fpl)
{
	if (!fpl)
		return nullptr;
	auto *n = static_cast<scm_file_list *>(kmalloc(sizeof(scm_file_list), GFP_KERNEL));
	if (!n)
		return nullptr;
	n->count = fpl->count;
	n->count_local = fpl->count_local;
	n->max = fpl->max;
	n->inflight = false;
	n->dead = false;
	INIT_LIST_HEAD(&n->spare_vertices);
	n->edges = nullptr;
	n->user = nullptr;
	for (int i = 0; i < fpl->count; i++)
		n->fp[i] = get_file(fpl->fp[i]);
	return n;
}

void scm_recv_local(socket *s, sock_message *m, scm_state *scm, unsigned)
{
	sock *sk = s->sk;
	if (!m->control || !m->control_len) {
		// Without a control area the truncated mark is set only if files were sent or the socket
		// asks for credentials or a pid descriptor.
		if (sk->passcred || scm->fp || sk->passpidfd)
			m->flags |= SOCK_MSG_CTRUNC;
		scm_release_state(scm);
		return;
	}
	if (sk->passcred && scm->pid_ref) {
		const cred *c = current_cred();
		sock_ucred u = {s32(pid_vnr(scm->pid_ref)),
				from_kuid_munged(c->user_ns, scm->creds.uid),
				from_kgid_munged(c->user_ns, scm->creds.gid)};
		(void)put_cmsg(m, SOL_SOCKET, SCM_CREDENTIALS, sizeof(u), &u);
	}
	if (scm->fp)
		detach_fds(m, scm);
	if (sk->passpidfd)
		deliver_pidfd(s, m, scm);
	scm_release_state(scm);
}

// A message that was cut or left out still returns 0 and shows only as SOCK_MSG_CTRUNC. An error
// means a failed copy, and then the control area is not advanced.
int put_cmsg(sock_message *m, int level, int type, u32 len, const void *data)
{
	if (!m->control || m->control_len < sizeof(cmsg_header)) {
		m->flags |= SOCK_MSG_CTRUNC;
		return 0;
	}
	u32 cmlen = CMSG_LEN(len);
	if (m->control_len < cmlen) {
		m->flags |= SOCK_MSG_CTRUNC;
		// The header carries the shortened length: with room for the header and 4 bytes, a 12-byte
		// payload is cut to its first 4.
		cmlen = m->control_len;
	}
	cmsg_header c = {cmlen, level, type};
	u8 *at = control_at(m);
	TRY(copy_out(m, at, &c, sizeof(c)));
	TRY(copy_out(m, at + CMSG_ALIGN(sizeof(cmsg_header)), data,
		     cmlen - CMSG_ALIGN(sizeof(cmsg_header))));
	control_advance(m, CMSG_SPACE(len));
	return 0;
}

} // extern "C"
