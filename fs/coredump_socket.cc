/*
 * Core dumps to a local stream socket: the connection (without waiting,
 * flagged as a dump's, with a handle to the dumping process recorded as
 * dumping), the exchange of the protocol form, where the server chooses
 * who writes the dump, and the wait for the server to close its end.
 */
#include <norva/coredump.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/net.h>
#include <norva/nsproxy.h>
#include <norva/pid.h>
#include <norva/pidfs.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/signal_types.h>
#include <norva/sprintf.h>
#include <norva/string.h>

#include <asm/current.h>

namespace
{

/* The request the kernel sends first, and the server's answer, in the processor's byte order. */
struct coredump_request {
	u32 size;
	u32 answer_size;
	u64 modes;
};
static_assert(sizeof(coredump_request) == 16);

struct coredump_answer {
	u32 size;
	u32 reserved;
	u64 modes;
};
static_assert(sizeof(coredump_answer) == 16);

/* The marks the kernel answers the server's answer with. */
constexpr u32 MARK_ACCEPTED = 0, MARK_TOO_SMALL = 1, MARK_TOO_LARGE = 2, MARK_UNSUPPORTED = 3,
	      MARK_CONFLICTING = 4;

void sock_warn(const char *text)
{
	if (!printk_ratelimit())
		return;
	task_struct *t = get_current();
	pr_warn("coredump: %d(%s): %s\n", task_tgid_number(t), t->comm, text);
}

void connect_failed(const char *path, int err)
{
	char text[160];
	(void)snprintf(text, sizeof(text), "Coredump socket connection %s failed %d", path, err);
	sock_warn(text);
}

/* Sends len bytes whole, without SIGPIPE: false when less went. */
bool send_all(socket *s, const void *bytes, size_t len)
{
	sock_message m = {};
	m.flags = SOCK_MSG_NOSIGNAL;
	kvec v = {const_cast<void *>(bytes), len};
	return kernel_sendmsg(s, &m, &v, 1, len) == int(len);
}

bool send_mark(socket *s, u32 mark)
{
	return send_all(s, &mark, sizeof(mark));
}

/* Receives exactly len bytes (peeking leaves them queued): false otherwise. */
bool receive_all(socket *s, void *bytes, size_t len, unsigned flags)
{
	sock_message m = {};
	kvec v = {bytes, len};
	return kernel_recvmsg(s, &m, &v, 1, len, flags | SOCK_MSG_WAITALL) == int(len);
}

} // namespace

extern "C" {

file *coredump_sock_connect(coredump_state *cs, const char *path)
{
	sock_local_addr addr = {};
	addr.family = SOCK_FAMILY_LOCAL;
	size_t len = strlen(path);
	if (len >= sizeof(addr.path))
		return nullptr;
	memcpy(addr.path, path, len);
	socket *s;
	int err = sock_create_kern(&init_net, SOCK_FAMILY_LOCAL, SOCK_TYPE_STREAM, 0, &s);
	if (err) {
		connect_failed(path, err);
		return nullptr;
	}
	file *f = socket_file_alloc(s, 0, nullptr);
	if (is_error_ptr(f)) {
		connect_failed(path, int(ptr_error(f)));
		return nullptr;
	}
	/* The server gets a handle to the dumping process, marked as dumping. */
	if (!cs->process_handle)
		cs->process_handle = get_pid(task_pid_of_kind(get_current(), PIDTYPE_TGID));
	err = pidfs_attach_attr(cs->process_handle);
	if (!err) {
		pidfs_record_coredump(cs->process_handle, cs->dump_mode, cs->info->signo,
				      cs->info->code);
		err = kernel_connect(s, &addr,
				     int(__builtin_offsetof(sock_local_addr, path) + len + 1),
				     SOCK_CONNECT_NONBLOCK | SOCK_CONNECT_COREDUMP);
	}
	if (err) {
		if (err == -EAGAIN) {
			char text[160];
			(void)snprintf(text, sizeof(text), "Coredump socket %s receive queue full",
				       path);
			sock_warn(text);
		} else {
			connect_failed(path, err);
		}
		fput(f);
		return nullptr;
	}
	/* The server must see the dumping process as its peer. */
	sock *peer = s->sk ? s->sk->peer : nullptr;
	if (WARN_ON_ONCE(!peer || peer->peer_pid != cs->process_handle)) {
		fput(f);
		return nullptr;
	}
	cs->limit = 0xffffffffu;
	return f;
}

bool coredump_sock_request(coredump_state *cs, u64 *modes)
{
	socket *s = sock_file_to_socket(cs->f);
	const coredump_request req = {sizeof(coredump_request), sizeof(coredump_answer),
				      COREDUMP_MODES_ALL};
	if (!send_all(s, &req, sizeof(req)))
		return false;
	u32 size;
	if (!receive_all(s, &size, sizeof(size), SOCK_MSG_PEEK))
		return false;
	if (size < sizeof(coredump_answer)) {
		(void)send_mark(s, MARK_TOO_SMALL);
		return false;
	}
	if (size > sizeof(coredump_answer)) {
		(void)send_mark(s, MARK_TOO_LARGE);
		return false;
	}
	coredump_answer ans;
	if (!receive_all(s, &ans, sizeof(ans), 0))
		return false;
	if ((ans.modes & ~COREDUMP_MODES_ALL) || ans.reserved) {
		(void)send_mark(s, MARK_UNSUPPORTED);
		return false;
	}
	u64 writers = ans.modes & (COREDUMP_MODE_KERNEL | COREDUMP_MODE_USER | COREDUMP_MODE_NONE);
	if (__builtin_popcountll(writers) != 1) {
		(void)send_mark(s, MARK_CONFLICTING);
		return false;
	}
	if (!send_mark(s, MARK_ACCEPTED))
		return false;
	*modes = ans.modes;
	return true;
}

void coredump_sock_finish(coredump_state *cs, u64 modes)
{
	socket *s = sock_file_to_socket(cs->f);
	(void)kernel_sock_shutdown(s, SOCK_SHUT_SEND);
	if (!(modes & COREDUMP_MODE_WAIT))
		return;
	/* The server closes its end when it is done with the dump. */
	char byte;
	sock_message m = {};
	kvec v = {&byte, 1};
	int n = kernel_recvmsg(s, &m, &v, 1, 1, 0);
	if (n < 0)
		sock_warn("Coredump socket failed");
	else if (n > 0)
		sock_warn("Coredump socket had unexpected data");
}

} // extern "C"
