/*
 * Identity: the session and process group the first program's children
 * are in, and what a root process keeps when it becomes user 1000 through
 * the set-ID calls alone (no capability call): the root-only file, input
 * injection and vhangup are refused once every root id is gone, the
 * effective id alone moves the effective set, and the file-system id the
 * file capabilities.
 */
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

const char *const secret = "/tmp/identity/secret";
constexpr unsigned long PUSH_INPUT = 0x5412;

/* The three sets of the caller. */
struct sets {
	uint32_t effective, permitted, inheritable;
};

sets own_sets()
{
	capability_header h = {CAPABILITY_VERSION_3, 0};
	capability_data d[2] = {};
	sets s = {~0u, ~0u, ~0u};
	if (capget(&h, d) == 0)
		s = {d[0].effective | d[1].effective, d[0].permitted | d[1].permitted,
		     d[0].inheritable | d[1].inheritable};
	return s;
}

/* Whether the root-only file opens, and the error when it does not. */
int secret_open_error()
{
	errno = 0;
	int fd = open(secret, O_RDONLY);
	if (fd < 0)
		return errno;
	(void)close(fd);
	return 0;
}

/* What an ordinary user may not do, from a session without a controlling terminal. */
void refused_as_user()
{
	CHECK(secret_open_error() == EACCES);
	char c = 'x';
	errno = 0;
	CHECK(ioctl(STDOUT_FILENO, PUSH_INPUT, &c) == -1 && errno == EIO);
	errno = 0;
	CHECK(vhangup() == -1 && errno == EPERM);
	sets s = own_sets();
	CHECK(s.effective == 0 && s.permitted == 0);
	errno = 0;
	CHECK(setuid(0) == -1 && errno == EPERM);
}

void after_setuid()
{
	CHECK(setsid() > 0);
	CHECK(setuid(1000) == 0 && getuid() == 1000);
	refused_as_user();
}

void after_setresuid()
{
	CHECK(setsid() > 0);
	CHECK(setresuid(1000, 1000, 1000) == 0);
	refused_as_user();
}

/* The effective id alone: privileges go with it and come back with it. */
void effective_only()
{
	sets before = own_sets();
	CHECK(setresuid(-1, 1000, -1) == 0);
	CHECK(secret_open_error() == EACCES);
	sets s = own_sets();
	CHECK(s.effective == 0 && s.permitted == before.permitted);
	CHECK(setresuid(-1, 0, -1) == 0);
	CHECK(secret_open_error() == 0);
	CHECK(own_sets().effective == before.permitted);
}

/* The file-system id: the overrides of file permissions follow it. */
void file_system_id()
{
	CHECK(setfsuid(1000) == 0);
	CHECK(secret_open_error() == EACCES);
	CHECK(setfsuid(0) == 1000);
	CHECK(secret_open_error() == 0);
}

void own_session()
{
	pid_t sid = setsid();
	CHECK(sid == getpid() && getsid(0) == sid && getpgrp() == sid);
}

} // namespace

int main(int, char **, char **)
{
	/* The first program leads the first session and its process group. */
	CHECK(getsid(0) == 1 && getpgrp() == 1);
	CHECK(getsid(getpid()) == 1 && getsid(1) == 1);
	errno = 0;
	CHECK(getsid(30000) == -1 && errno == ESRCH);
	CHECK(check::child_case(own_session) == 0);

	CHECK(mkdir("/tmp", 0755) == 0 || errno == EEXIST);
	CHECK(mkdir("/tmp/identity", 0755) == 0);
	int fd = open(secret, O_WRONLY | O_CREAT | O_EXCL, 0600);
	CHECK(fd >= 0 && write(fd, "root only", 9) == 9 && close(fd) == 0);
	CHECK(secret_open_error() == 0);

	CHECK(check::child_case(after_setuid) == 0);
	CHECK(check::child_case(after_setresuid) == 0);
	CHECK(check::child_case(effective_only) == 0);
	CHECK(check::child_case(file_system_id) == 0);

	CHECK(unlink(secret) == 0 && rmdir("/tmp/identity") == 0);
	return check::finish("identity");
}
