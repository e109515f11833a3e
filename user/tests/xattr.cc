/*
 * Extended attributes on the root file system: the rules of the calls
 * (name and value sizes, flags, the directory-relative argument record,
 * listing order) and the namespace checks seen from a child that became
 * uid 1000 and gave up its capabilities.
 */
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

constexpr long NR_SETXATTR = 209, NR_LSETXATTR = 210, NR_FSETXATTR = 211, NR_GETXATTR = 212,
	       NR_LGETXATTR = 213, NR_FGETXATTR = 214, NR_LISTXATTR = 215, NR_LLISTXATTR = 216,
	       NR_FLISTXATTR = 217, NR_REMOVEXATTR = 218, NR_FREMOVEXATTR = 220,
	       NR_SETXATTRAT = 463, NR_GETXATTRAT = 464, NR_LISTXATTRAT = 465,
	       NR_REMOVEXATTRAT = 466, NR_CAPSET = 184;
constexpr int CREATE = 1, REPLACE = 2;
constexpr unsigned AT_EMPTY = 0x1000;
constexpr int AT_CWD = -100;

const char *const DIR = "/xattr";
const char *const FILE = "/xattr/file";
const char *const OWNED = "/xattr/owned";
const char *const LINK = "/xattr/link";
const char *const NODE = "/xattr/node";
const char *const STICKY = "/xattr/sticky";

long set(const char *path, const char *name, const void *value, long size, int flags = 0)
{
	return call_kernel(NR_SETXATTR, long(path), long(name), long(value), size, flags, 0);
}

long get(const char *path, const char *name, void *buf, long size)
{
	return call_kernel(NR_GETXATTR, long(path), long(name), long(buf), size, 0, 0);
}

long list(const char *path, char *buf, long size)
{
	return call_kernel(NR_LISTXATTR, long(path), long(buf), size, 0, 0, 0);
}

/* The record of the directory-relative set and get. */
struct xattr_args {
	uint64_t value;
	uint32_t size;
	uint32_t flags;
};

void setup()
{
	CHECK(mkdir(DIR, 0777) == 0);
	int fd = open(FILE, O_CREAT | O_RDWR, 0666);
	CHECK(fd >= 0);
	close(fd);
	/* Past the umask: the child writes to it by the mode bits alone. */
	CHECK(chmod(FILE, 0666) == 0);
	fd = open(OWNED, O_CREAT | O_RDWR, 0644);
	CHECK(fd >= 0);
	close(fd);
	CHECK(chown(OWNED, 1000, 1000) == 0);
	CHECK(symlink("file", LINK) == 0);
	CHECK(mknod(NODE, S_IFCHR | 0666, (1u << 8) | 3) == 0);
	CHECK(mkdir(STICKY, 01777) == 0);
}

void call_rules()
{
	char name255[256];
	memcpy(name255, "user.", 5);
	memset(name255 + 5, 'n', 250);
	name255[255] = 0;
	char name256[257];
	memcpy(name256, name255, 255);
	name256[255] = 'n';
	name256[256] = 0;
	static char big[65537];
	struct {
		const char *name;
		const void *value;
		long size;
		int flags;
		long expect;
	} sets[] = {
	    {name255, "v", 1, 0, 0},
	    {name256, "v", 1, 0, -ERANGE},
	    {"", "v", 1, 0, -ERANGE},
	    {"user.", "v", 1, 0, -EINVAL},
	    {"user.a", "v", 1, 0x4, -EINVAL},
	    {"user.a", big, 65537, 0, -E2BIG},
	    {"user.a", "first", 5, CREATE, 0},
	    {"user.a", "again", 5, CREATE, -EEXIST},
	    {"user.absent", "v", 1, REPLACE, -ENODATA},
	    {"user.b", "", 0, 0, 0},
	    {"user.c", big, 65536, 0, 0},
	    {"other.x", "v", 1, 0, -EOPNOTSUPP},
	};
	int row = 0;
	for (const auto &c : sets) {
		long r = set(FILE, c.name, c.value, c.size, c.flags);
		if (!CHECK(r == c.expect))
			printf("  set row %d: %ld\n", row, r);
		row++;
	}
	char buf[64] = {};
	/* Size 0 asks only for the length; the failed create left the first value. */
	CHECK(get(FILE, "user.a", nullptr, 0) == 5);
	CHECK(get(FILE, "user.a", buf, 4) == -ERANGE);
	CHECK(get(FILE, "user.a", buf, sizeof(buf)) == 5 && !memcmp(buf, "first", 5));
	CHECK(get(FILE, "user.b", buf, sizeof(buf)) == 0);
	CHECK(get(FILE, "user.c", nullptr, 0) == 65536);
	CHECK(get(FILE, "user.absent", buf, sizeof(buf)) == -ENODATA);
	CHECK(get(FILE, "", buf, sizeof(buf)) == -ERANGE);

	/* Listing in creation order; a replacement keeps its place. */
	CHECK(set(FILE, "user.a", "second", 6, REPLACE) == 0);
	char names[512];
	long n = list(FILE, names, sizeof(names));
	const char expect_tail[] = "user.a\0user.b\0user.c";
	CHECK(n == 256 + long(sizeof(expect_tail)) && !strcmp(names, name255) &&
	      !memcmp(names + 256, expect_tail, sizeof(expect_tail)));
	CHECK(list(FILE, nullptr, 0) == n);
	CHECK(list(FILE, names, 10) == -ERANGE);

	/* Removal, then the name is gone; a second removal finds nothing. */
	CHECK(call_kernel(NR_REMOVEXATTR, long(FILE), long("user.c"), 0, 0, 0, 0) == 0);
	CHECK(get(FILE, "user.c", nullptr, 0) == -ENODATA);
	CHECK(call_kernel(NR_REMOVEXATTR, long(FILE), long("user.c"), 0, 0, 0, 0) == -ENODATA);
	CHECK(call_kernel(NR_REMOVEXATTR, long(FILE), long(name255), 0, 0, 0, 0) == 0);

	/* The descriptor forms. */
	int fd = open(FILE, O_RDWR);
	CHECK(fd >= 0);
	CHECK(call_kernel(NR_FSETXATTR, fd, long("user.fd"), long("xy"), 2, 0, 0) == 0);
	CHECK(call_kernel(NR_FGETXATTR, fd, long("user.fd"), long(buf), sizeof(buf), 0, 0) == 2 &&
	      !memcmp(buf, "xy", 2));
	CHECK(call_kernel(NR_FLISTXATTR, fd, long(names), sizeof(names), 0, 0, 0) ==
	      long(sizeof("user.a\0user.b\0user.fd")));
	CHECK(call_kernel(NR_FREMOVEXATTR, fd, long("user.fd"), 0, 0, 0, 0) == 0);
	CHECK(call_kernel(NR_FGETXATTR, 999, long("user.a"), long(buf), sizeof(buf), 0, 0) ==
	      -EBADF);

	/* The directory-relative calls and their argument record. */
	unsigned char rec[24] = {};
	xattr_args a = {uint64_t(uintptr_t("rec")), 3, 0};
	memcpy(rec, &a, sizeof(a));
	struct {
		unsigned at_flags;
		long size;
		unsigned char tail;
		long expect;
	} records[] = {
	    {0, 15, 0, -EINVAL},  {0, 24, 0, 0},         {0, 24, 1, -E2BIG},
	    {0, 4097, 0, -E2BIG}, {0x2, 16, 0, -EINVAL},
	};
	row = 0;
	for (const auto &c : records) {
		rec[23] = c.tail;
		long r = call_kernel(NR_SETXATTRAT, AT_CWD, long(FILE), c.at_flags,
				     long("user.rec"), long(rec), c.size);
		if (!CHECK(r == c.expect))
			printf("  record row %d: %ld\n", row, r);
		row++;
	}
	rec[23] = 0;
	xattr_args g = {uint64_t(uintptr_t(buf)), sizeof(buf), 0};
	CHECK(call_kernel(NR_GETXATTRAT, fd, long(""), AT_EMPTY, long("user.rec"), long(&g),
			  sizeof(g)) == 3 &&
	      !memcmp(buf, "rec", 3));
	g.flags = 1;
	CHECK(call_kernel(NR_GETXATTRAT, AT_CWD, long(FILE), 0, long("user.rec"), long(&g),
			  sizeof(g)) == -EINVAL);
	CHECK(call_kernel(NR_LISTXATTRAT, AT_CWD, long(FILE), 0, long(names), sizeof(names), 0) ==
	      long(sizeof("user.a\0user.b\0user.rec")));
	CHECK(call_kernel(NR_LISTXATTRAT, AT_CWD, long(FILE), 0x4, long(names), sizeof(names), 0) ==
	      -EINVAL);
	CHECK(call_kernel(NR_REMOVEXATTRAT, AT_CWD, long(FILE), 0, long("user.rec"), 0, 0) == 0);
	close(fd);

	/* Through a link: 209 follows it to the file, 216 lists the link's own (none). */
	CHECK(get(LINK, "user.a", buf, sizeof(buf)) == 6);
	CHECK(call_kernel(NR_LLISTXATTR, long(LINK), long(names), sizeof(names), 0, 0, 0) == 0);
	/* "user." on a device node is refused even to the administrator. */
	CHECK(set(NODE, "user.a", "v", 1) == -EPERM);
	CHECK(get(NODE, "user.a", buf, sizeof(buf)) == -ENODATA);
	/* The administrator's "trusted." attribute, set for the child's view below. */
	CHECK(set(FILE, "trusted.t", "t", 1) == 0);
	CHECK(get(FILE, "trusted.t", buf, sizeof(buf)) == 1);
}

/* A revision-2 file-capability value: no capabilities at all. */
const unsigned char caps_value[20] = {0, 0, 0, 2};

void unprivileged_child()
{
	if (setuid(1000) != 0)
		_exit(2);
	uint32_t header[2] = {0x20080522, 0};
	uint32_t caps[6] = {};
	if (call_kernel(NR_CAPSET, long(header), long(caps), 0, 0, 0, 0) != 0)
		_exit(3);
	char buf[64];
	struct {
		long number;
		const char *path;
		const char *name;
		long expect;
	} cases[] = {
	    {NR_GETXATTR, FILE, "trusted.t", -ENODATA},
	    {NR_SETXATTR, FILE, "trusted.t", -EPERM},
	    {NR_LSETXATTR, LINK, "user.a", -EPERM},
	    {NR_LGETXATTR, LINK, "user.a", -ENODATA},
	    {NR_SETXATTR, NODE, "user.a", -EPERM},
	    {NR_GETXATTR, NODE, "user.a", -ENODATA},
	    {NR_SETXATTR, STICKY, "user.a", -EPERM},
	    {NR_SETXATTR, OWNED, "user.mine", 0},
	    {NR_SETXATTR, FILE, "user.a", 0},
	    {NR_SETXATTR, OWNED, "security.capability", -EPERM},
	    {NR_SETXATTR, OWNED, "security.other", -EPERM},
	};
	int row = 0;
	for (const auto &c : cases) {
		long r;
		if (c.number == NR_GETXATTR || c.number == NR_LGETXATTR)
			r = call_kernel(c.number, long(c.path), long(c.name), long(buf),
					sizeof(buf), 0, 0);
		else if (!strcmp(c.name, "security.capability"))
			r = call_kernel(c.number, long(c.path), long(c.name), long(caps_value),
					sizeof(caps_value), 0, 0);
		else
			r = call_kernel(c.number, long(c.path), long(c.name), long("v"), 1, 0, 0);
		if (!CHECK(r == c.expect))
			printf("  child row %d: %ld\n", row, r);
		row++;
	}
	char names[256];
	long n = list(FILE, names, sizeof(names));
	bool trusted_seen = false;
	for (long i = 0; i < n; i += long(strlen(names + i)) + 1)
		trusted_seen |= !strncmp(names + i, "trusted.", 8);
	CHECK(n > 0 && !trusted_seen);
	_exit(check::failed ? 1 : 0);
}

void namespaces()
{
	int status = check::child_status(unprivileged_child);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	/* The administrator may give a file capabilities, and sees "trusted." names. */
	CHECK(set(OWNED, "security.capability", caps_value, sizeof(caps_value)) == 0);
	CHECK(set(OWNED, "security.capability", caps_value, 19) == -EINVAL);
	char buf[32];
	CHECK(get(OWNED, "security.capability", buf, sizeof(buf)) == 20 &&
	      !memcmp(buf, caps_value, 20));
	char names[256];
	long n = list(FILE, names, sizeof(names));
	bool trusted_seen = false;
	for (long i = 0; i < n; i += long(strlen(names + i)) + 1)
		trusted_seen |= !strcmp(names + i, "trusted.t");
	CHECK(trusted_seen);
}

void cleanup()
{
	CHECK(unlink(FILE) == 0 && unlink(OWNED) == 0 && unlink(LINK) == 0 && unlink(NODE) == 0);
	CHECK(rmdir(STICKY) == 0 && rmdir(DIR) == 0);
}

} // namespace

int main(int, char **, char **)
{
	setup();
	call_rules();
	namespaces();
	cleanup();
	return check::finish("xattr");
}
