/*
 * Names of local sockets: bind with path, abstract and automatic names
 * and the lengths and cases it refuses, connect to names that are not
 * listening sockets, a bound path removed while the socket lives on, and
 * /proc/net/unix (the names, the listening flag, the address hidden from
 * unprivileged readers).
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

constexpr const char *DIR = "/unix-names";

/* One bind: the socket type, the address bytes and length, and the expected errno (0: bound). */
struct bind_case {
	const char *what;
	int type;
	sockaddr_un addr;
	int len;
	int err;
};

bool is_hex(char c)
{
	return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

void binds()
{
	sockaddr_un a;
	/* The first binds take names the later cases collide with. */
	int path_fd = socket(AF_UNIX, SOCK_STREAM, 0);
	int len = local::path_addr(&a, "/unix-names/first");
	CHECK(bind(path_fd, &a, len) == 0);
	struct stat64 st;
	CHECK(stat64("/unix-names/first", &st) == 0 && (st.st_mode & 0xf000) == 0xc000);
	int abs_fd = socket(AF_UNIX, SOCK_STREAM, 0);
	len = local::abstract_addr(&a, "names\0zero", 10);
	CHECK(bind(abs_fd, &a, len) == 0);

	bind_case cases[8] = {};
	cases[0] = {"existing path", SOCK_STREAM, {}, 0, EADDRINUSE};
	cases[0].len = local::path_addr(&cases[0].addr, "/unix-names/first");
	cases[1] = {"existing regular file", SOCK_DGRAM, {}, 0, EADDRINUSE};
	cases[1].len = local::path_addr(&cases[1].addr, "/unix-names/plain");
	cases[2] = {"abstract in use by the same type", SOCK_STREAM, {}, 0, EADDRINUSE};
	cases[2].len = local::abstract_addr(&cases[2].addr, "names\0zero", 10);
	cases[3] = {"same abstract, other type", SOCK_DGRAM, {}, 0, 0};
	cases[3].len = local::abstract_addr(&cases[3].addr, "names\0zero", 10);
	cases[4] = {"abstract prefix only", SOCK_STREAM, {}, 0, 0};
	cases[4].len = local::abstract_addr(&cases[4].addr, "names", 5);
	cases[5] = {"length 1", SOCK_STREAM, {AF_UNIX, {}}, 1, EINVAL};
	cases[6] = {"length 111", SOCK_STREAM, {AF_UNIX, {'x'}}, 111, EINVAL};
	cases[7] = {"other family", SOCK_STREAM, {2, {'x'}}, 5, EINVAL};
	int plain = open("/unix-names/plain", O_WRONLY | O_CREAT, 0644);
	CHECK(plain >= 0);
	close(plain);
	for (bind_case &c : cases) {
		int fd = socket(AF_UNIX, c.type, 0);
		int rc = bind(fd, &c.addr, c.len);
		if (!CHECK(c.err ? (rc == -1 && errno == c.err) : rc == 0))
			printf("  %s: %d errno %d\n", c.what, rc, errno);
		close(fd);
	}

	/* A path of 108 bytes without a terminating zero: the spare byte ends it. */
	char long_name[109];
	memset(long_name, 'p', 108);
	long_name[108] = '\0';
	CHECK(chdir(DIR) == 0);
	int fd = socket(AF_UNIX, SOCK_STREAM, 0);
	a = {};
	a.sun_family = AF_UNIX;
	memcpy(a.sun_path, long_name, 108);
	CHECK(bind(fd, &a, sizeof(a)) == 0);
	CHECK(access(long_name, F_OK) == 0);
	char out[128] = {};
	int out_len = sizeof(out);
	CHECK(getsockname(fd, out, &out_len) == 0 && out_len == 111);
	CHECK(!memcmp(out + 2, long_name, 108) && out[110] == '\0');
	/* A named socket cannot be bound again, and no new file is left behind. */
	len = local::path_addr(&a, "second");
	CHECK(bind(fd, &a, len) == -1 && errno == EINVAL);
	CHECK(access("second", F_OK) == -1 && errno == ENOENT);
	close(fd);
	CHECK(unlink(long_name) == 0);
	CHECK(chdir("/") == 0);

	/* Automatic names: a zero byte and five hexadecimal digits, length 8; once only. */
	fd = socket(AF_UNIX, SOCK_DGRAM, 0);
	out_len = sizeof(out);
	CHECK(getsockname(fd, out, &out_len) == 0 && out_len == 2);
	CHECK(bind(fd, &a, 2) == 0);
	char name[128] = {};
	out_len = sizeof(name);
	CHECK(getsockname(fd, name, &out_len) == 0 && out_len == 8 && name[2] == '\0');
	bool hex = true;
	for (int i = 3; i < 8; i++)
		hex = hex && is_hex(name[i]);
	CHECK(hex);
	CHECK(bind(fd, &a, 2) == 0);
	out_len = sizeof(out);
	CHECK(getsockname(fd, out, &out_len) == 0 && out_len == 8 && !memcmp(out, name, 8));
	len = local::abstract_addr(&a, "late");
	CHECK(bind(fd, &a, len) == -1 && errno == EINVAL);
	close(fd);
	close(abs_fd);
	close(path_fd);
	CHECK(unlink("/unix-names/first") == 0);
}

void connects()
{
	sockaddr_un a;
	struct connect_case {
		const char *what;
		const char *path; /* null: abstract name "nobody" */
		int type;
		int err;
	};
	/* A listener for the type mismatch. */
	int srv = socket(AF_UNIX, SOCK_STREAM, 0);
	int len = local::path_addr(&a, "/unix-names/stream");
	CHECK(bind(srv, &a, len) == 0 && listen(srv, 2) == 0);
	/* A socket file nobody is bound to any more. */
	int gone = socket(AF_UNIX, SOCK_STREAM, 0);
	len = local::path_addr(&a, "/unix-names/gone");
	CHECK(bind(gone, &a, len) == 0);
	close(gone);
	const connect_case cases[] = {
	    {"regular file", "/unix-names/plain", SOCK_STREAM, ECONNREFUSED},
	    {"no such file", "/unix-names/missing", SOCK_STREAM, ENOENT},
	    {"socket file without a socket", "/unix-names/gone", SOCK_STREAM, ECONNREFUSED},
	    {"other type", "/unix-names/stream", SOCK_DGRAM, EPROTOTYPE},
	    {"unbound abstract", nullptr, SOCK_STREAM, ECONNREFUSED},
	    {"unbound abstract datagram", nullptr, SOCK_DGRAM, ECONNREFUSED},
	};
	for (const connect_case &c : cases) {
		int fd = socket(AF_UNIX, c.type, 0);
		len = c.path ? local::path_addr(&a, c.path) : local::abstract_addr(&a, "nobody");
		int rc = connect(fd, &a, len);
		if (!CHECK(rc == -1 && errno == c.err))
			printf("  %s: %d errno %d\n", c.what, rc, errno);
		close(fd);
	}
	/* A bad length is refused before any lookup. */
	int fd = socket(AF_UNIX, SOCK_STREAM, 0);
	CHECK(connect(fd, &a, 2) == -1 && errno == EINVAL);
	close(fd);

	/* Removing the bound path keeps the listener and its connections working. */
	int cl = socket(AF_UNIX, SOCK_STREAM, 0);
	len = local::path_addr(&a, "/unix-names/stream");
	CHECK(connect(cl, &a, len) == 0);
	CHECK(unlink("/unix-names/stream") == 0);
	int conn = accept4(srv, nullptr, nullptr, 0);
	CHECK(conn >= 0);
	CHECK(send(cl, "ping", 4, 0) == 4);
	char buf[8] = {};
	CHECK(recv(conn, buf, sizeof(buf), 0) == 4 && !memcmp(buf, "ping", 4));
	int again = socket(AF_UNIX, SOCK_STREAM, 0);
	CHECK(connect(again, &a, len) == -1 && errno == ENOENT);
	/* The accepted socket shares the listener's name. */
	char out[128] = {};
	int out_len = sizeof(out);
	CHECK(getsockname(conn, out, &out_len) == 0 && out_len == len &&
	      !strcmp(out + 2, "/unix-names/stream"));
	close(again);
	close(conn);
	close(cl);
	close(srv);
	CHECK(unlink("/unix-names/gone") == 0);
}

void listing_hides_address()
{
	const char *line = local::listed("/unix-names/listed");
	if (!CHECK(line && !strncmp(line, "00000000: ", 10)))
		printf("  unprivileged line: %s\n", line ? line : "(none)");
}

void proc_listing()
{
	sockaddr_un a;
	int srv = socket(AF_UNIX, SOCK_STREAM, 0);
	int len = local::path_addr(&a, "/unix-names/listed");
	CHECK(bind(srv, &a, len) == 0 && listen(srv, 1) == 0);
	int abs = socket(AF_UNIX, SOCK_DGRAM, 0);
	len = local::abstract_addr(&a, "list\0ed", 7);
	CHECK(bind(abs, &a, len) == 0);
	static char buf[16384];
	CHECK(!strncmp(local::listing(buf, sizeof(buf)),
		       "Num       RefCount Protocol Flags    Type St Inode Path\n", 56));
	/* Listening stream socket: flags 00010000, type 0001, state 01. */
	const char *line = local::listed("/unix-names/listed");
	if (!CHECK(line && strstr(line, ": 00000002 00000000 00010000 0001 01 ")))
		printf("  listener line: %s\n", line ? line : "(none)");
	/* The bound file opened from the socket (path-only), none for an abstract name. */
	int bound = ioctl(srv, 0x89e0, nullptr);
	struct stat64 st;
	CHECK(bound >= 0 && fstat64(bound, &st) == 0 && (st.st_mode & 0xf000) == 0xc000);
	CHECK(fcntl(bound, F_GETFD, 0) == FD_CLOEXEC);
	close(bound);
	CHECK(ioctl(abs, 0x89e0, nullptr) == -1 && errno == ENOENT);
	/* Abstract names: "@" first and for each zero byte. */
	line = local::listed("@list@ed");
	CHECK(line && strstr(line, " 00000000 0002 01 "));
	/* Root sees the address; a reader without the log capability sees zeros. */
	CHECK(line && strncmp(line, "00000000:", 9) != 0);
	int status = check::child_status([] {
		if (setuid(1000) != 0)
			_exit(2);
		listing_hides_address();
		_exit(check::failed ? 1 : 0);
	});
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	/* Many sockets over many buckets, read in several calls: every one listed once. */
	static int many[60];
	char nm[16];
	for (int i = 0; i < 60; i++) {
		many[i] = socket(AF_UNIX, i % 2 ? SOCK_STREAM : SOCK_DGRAM, 0);
		snprintf(nm, sizeof(nm), "many-%d", i);
		len = local::abstract_addr(&a, nm);
		CHECK(bind(many[i], &a, len) == 0);
	}
	int found = 0;
	for (int i = 0; i < 60; i++) {
		snprintf(nm, sizeof(nm), "@many-%d", i);
		found += local::listed(nm) != nullptr;
	}
	CHECK(found == 60);
	for (int fd : many)
		close(fd);
	/* The sockets leave the listing with their release. */
	close(abs);
	close(srv);
	CHECK(!local::listed("@list@ed") && !local::listed("/unix-names/listed"));
	CHECK(unlink("/unix-names/listed") == 0);
	/* The family's line of /proc/net/sockstat. */
	CHECK(check::file_has("/proc/net/sockstat", "UNIX: inuse "));
}

} // namespace

int main(int, char **, char **)
{
	CHECK(check::dir_made(DIR));
	binds();
	connects();
	proc_listing();
	(void)unlink("/unix-names/plain");
	return check::finish("unix_names");
}
