/*
 * Descriptors and credentials over local sockets: passing a pipe end and
 * a socket, a control buffer too short for them, the 253-descriptor
 * limit, bad descriptors and receivers that refuse them, peeking, the
 * collector of sockets reachable only through their own queues, the
 * per-user limit on descriptors in flight, and SCM_CREDENTIALS (forged
 * ones refused, own ones delivered).
 */
#include <errno.h>
#include <sockets.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "local_sockets.h"

namespace
{

constexpr int SO_PASSRIGHTS = 83;

void pass_files()
{
	int sv[2], pp[2], other[2];
	CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
	CHECK(pipe(pp) == 0);
	CHECK(socketpair(AF_UNIX, SOCK_DGRAM, 0, other) == 0);
	int give[2] = {pp[0], other[0]};
	CHECK(local::send_fds(sv[0], give, 2) == 1);
	/* The receiver's descriptor information counts the descriptors queued to it. */
	char path[40];
	snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", sv[1]);
	CHECK(check::file_has(path, "scm_fds: 2\n"));
	int got[4] = {-1, -1, -1, -1};
	CHECK(local::recv_fds(sv[1], got, 4) == 2);
	CHECK(got[0] >= 0 && got[0] != pp[0] && got[1] >= 0 && got[1] != other[0]);
	CHECK(check::file_has(path, "scm_fds: 0\n"));
	char buf[8] = {};
	CHECK(write(pp[1], "pipe", 4) == 4 && read(got[0], buf, sizeof(buf)) == 4 &&
	      !memcmp(buf, "pipe", 4));
	CHECK(send(other[1], "sock", 4, 0) == 4 && recv(got[1], buf, sizeof(buf), 0) == 4 &&
	      !memcmp(buf, "sock", 4));
	close(got[0]);
	close(got[1]);

	/* Peeking gives copies and leaves the message queued. */
	CHECK(local::send_fds(sv[0], give, 1) == 1);
	char byte;
	iovec iov = {&byte, 1};
	unsigned char control[CMSG_SPACE(sizeof(int))];
	msghdr m = {};
	m.msg_iov = &iov;
	m.msg_iovlen = 1;
	m.msg_control = control;
	m.msg_controllen = sizeof(control);
	CHECK(recvmsg(sv[1], &m, MSG_PEEK) == 1);
	int peeked = -1;
	memcpy(&peeked, CMSG_DATA(CMSG_FIRSTHDR(&m)), sizeof(int));
	CHECK(peeked >= 0 && close(peeked) == 0);
	CHECK(local::recv_fds(sv[1], got, 1) == 1 && close(got[0]) == 0);

	/* A control buffer with room for one of two: truncated, the other closed. */
	int p2[2];
	CHECK(pipe(p2) == 0);
	int two[2] = {pp[0], p2[0]};
	CHECK(local::send_fds(sv[0], two, 2) == 1);
	int flags = 0;
	CHECK(local::recv_fds(sv[1], got, 1, &flags) == 1 && (flags & MSG_CTRUNC));
	close(got[0]);
	close(p2[0]);
	/* No reader of the second pipe is left anywhere. */
	signal_handler(SIGPIPE, SIG_IGN);
	CHECK(write(p2[1], "x", 1) == -1 && errno == EPIPE);
	signal_handler(SIGPIPE, SIG_DFL);
	close(p2[1]);

	/* At most 253 in one message; a closed descriptor is refused. */
	static int many[254];
	for (int &fd : many)
		fd = fcntl(pp[0], F_DUPFD, 0);
	CHECK(many[253] >= 0);
	CHECK(local::send_fds(sv[0], many, 254) == -1 && errno == EINVAL);
	CHECK(local::send_fds(sv[0], many, 253) == 1);
	static int back[254];
	CHECK(local::recv_fds(sv[1], back, 253) == 253);
	for (int i = 0; i < 253; i++)
		close(back[i]);
	for (int fd : many)
		close(fd);
	int closed = fcntl(pp[0], F_DUPFD, 0);
	close(closed);
	CHECK(local::send_fds(sv[0], &closed, 1) == -1 && errno == EBADF);

	/* A receiver that refuses passed descriptors. */
	int no = 0;
	CHECK(setsockopt(sv[1], SOL_SOCKET, SO_PASSRIGHTS, &no, sizeof(no)) == 0);
	CHECK(local::send_fds(sv[0], give, 1) == -1 && errno == EPERM);
	close(sv[0]);
	close(sv[1]);
	close(pp[0]);
	close(pp[1]);
	close(other[0]);
	close(other[1]);
}

/* Waits up to a second for the collector: whether name left /proc/net/unix. */
bool collected(const char *name)
{
	for (int i = 0; i < 100; i++) {
		/* Any release asks for a collection. */
		int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
		close(fd);
		if (!local::listed(name))
			return true;
		local::sleep_ms(10);
	}
	return false;
}

void bind_abstract(int fd, const char *name)
{
	sockaddr_un a;
	int len = local::abstract_addr(&a, name);
	CHECK(bind(fd, &a, len) == 0);
}

/* A socket whose only reference is its own queued copy is freed. */
void self_loop()
{
	int sv[2];
	CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
	bind_abstract(sv[1], "gc-self");
	CHECK(local::send_fds(sv[0], &sv[1], 1) == 1);
	close(sv[0]);
	/* Still open here; once closed it is reachable only through its own queue. */
	CHECK(local::listed("@gc-self"));
	close(sv[1]);
	CHECK(collected("@gc-self"));
}

void cycles()
{
	self_loop();
	/* Two sockets each queued in the other: freed together. */
	int x[2], y[2];
	CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, x) == 0 &&
	      socketpair(AF_UNIX, SOCK_STREAM, 0, y) == 0);
	bind_abstract(x[0], "gc-x");
	bind_abstract(y[0], "gc-y");
	CHECK(local::send_fds(x[1], &y[0], 1) == 1); /* y[0] into x[0]'s queue */
	CHECK(local::send_fds(y[1], &x[0], 1) == 1); /* x[0] into y[0]'s queue */
	/* The same again, with x[0] also queued on a socket that stays open. */
	int u[2], v[2], z[2];
	CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, u) == 0 &&
	      socketpair(AF_UNIX, SOCK_STREAM, 0, v) == 0 &&
	      socketpair(AF_UNIX, SOCK_STREAM, 0, z) == 0);
	bind_abstract(u[0], "gc-u");
	bind_abstract(v[0], "gc-v");
	CHECK(local::send_fds(u[1], &v[0], 1) == 1);
	CHECK(local::send_fds(v[1], &u[0], 1) == 1);
	CHECK(local::send_fds(z[1], &u[0], 1) == 1);
	const int ends[] = {x[0], x[1], y[0], y[1], u[0], u[1], v[0], v[1]};
	for (int fd : ends)
		close(fd);
	CHECK(collected("@gc-x"));
	CHECK(collected("@gc-y"));
	CHECK(local::listed("@gc-u") && local::listed("@gc-v"));
	/* The kept pair still works: u from z's queue, then v from u's. */
	int got = -1, got2 = -1;
	CHECK(local::recv_fds(z[0], &got, 1) == 1);
	CHECK(local::recv_fds(got, &got2, 1) == 1);
	char name[32] = {};
	int len = sizeof(name);
	CHECK(getsockname(got2, name, &len) == 0 && !memcmp(name + 3, "gc-v", 4));
	close(got2);
	close(got);
	close(z[0]);
	close(z[1]);
	CHECK(collected("@gc-u") && collected("@gc-v"));
}

/* In a child without privilege: the per-user limit, after garbage of that user was freed. */
void unprivileged()
{
	if (setuid(1000) != 0)
		_exit(2);
	self_loop();
	CHECK(local::set_nofile(16) == 0);
	int sv[2], pp[2];
	CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0 && pipe(pp) == 0);
	/* Refused once more than the limit are in flight: 17 messages pass. */
	int sent = 0;
	while (sent < 40 && local::send_fds(sv[0], pp, 1) == 1)
		sent++;
	if (!CHECK(sent == 17 && errno == ETOOMANYREFS))
		printf("  sent %d, errno %d\n", sent, errno);
	/* Taking one back makes room for one more. */
	int got = -1;
	CHECK(local::recv_fds(sv[1], &got, 1) == 1 && close(got) == 0);
	CHECK(local::send_fds(sv[0], pp, 1) == 1);
	CHECK(local::send_fds(sv[0], pp, 1) == -1 && errno == ETOOMANYREFS);
	close(sv[0]);
	close(sv[1]);

	/* Credentials: forged ones are refused, one's own are delivered. */
	CHECK(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) == 0);
	int one = 1;
	CHECK(setsockopt(sv[1], SOL_SOCKET, SO_PASSCRED, &one, sizeof(one)) == 0);
	struct creds_case {
		ucred c;
		int err;
	};
	const creds_case cases[] = {
	    {{getppid(), unsigned(getuid()), unsigned(local::getgid())}, EPERM},
	    {{getpid(), 0, unsigned(local::getgid())}, EPERM},
	    {{getpid(), unsigned(getuid()), unsigned(local::getgid())}, 0},
	};
	for (const creds_case &k : cases) {
		unsigned char control[CMSG_SPACE(sizeof(ucred))];
		iovec iov = {const_cast<char *>("c"), 1};
		msghdr m = {};
		m.msg_iov = &iov;
		m.msg_iovlen = 1;
		m.msg_control = control;
		m.msg_controllen = sizeof(control);
		cmsghdr *c = CMSG_FIRSTHDR(&m);
		c->cmsg_len = CMSG_LEN(sizeof(ucred));
		c->cmsg_level = SOL_SOCKET;
		c->cmsg_type = SCM_CREDENTIALS;
		memcpy(CMSG_DATA(c), &k.c, sizeof(ucred));
		ssize_t rc = sendmsg(sv[0], &m, 0);
		if (!CHECK(k.err ? (rc == -1 && errno == k.err) : rc == 1))
			printf("  creds pid %d uid %u: %d errno %d\n", k.c.pid, k.c.uid, int(rc),
			       errno);
	}
	unsigned char control[CMSG_SPACE(sizeof(ucred))];
	char byte;
	iovec iov = {&byte, 1};
	msghdr m = {};
	m.msg_iov = &iov;
	m.msg_iovlen = 1;
	m.msg_control = control;
	m.msg_controllen = sizeof(control);
	CHECK(recvmsg(sv[1], &m, MSG_DONTWAIT) == 1);
	cmsghdr *c = CMSG_FIRSTHDR(&m);
	ucred u = {};
	if (CHECK(c && c->cmsg_type == SCM_CREDENTIALS))
		memcpy(&u, CMSG_DATA(c), sizeof(u));
	CHECK(u.pid == getpid() && int(u.uid) == getuid());
	/* Only the one accepted message was queued. */
	CHECK(recv(sv[1], &byte, 1, MSG_DONTWAIT) == -1 && errno == EAGAIN);
	close(sv[0]);
	close(sv[1]);
	_exit(check::failed ? 1 : 0);
}

} // namespace

int main(int, char **, char **)
{
	pass_files();
	cycles();
	int status = check::child_status(unprivileged);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	return check::finish("unix_fdpass");
}
