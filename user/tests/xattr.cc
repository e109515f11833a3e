/*
 * Extended attributes on the root file system: the rules of the calls
 * (name and value sizes, flags, the directory-relative argument record,
 * listing order), the namespace checks seen from a child that became
 * uid 1000 and gave up its capabilities, and access-control lists in their
 * little-endian attribute form: access, chmod, inheritance and bad values.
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
const char *const ACL_FILE = "/xattr/acl";
const char *const PLAIN = "/xattr/plain";
const char *const INHERIT = "/xattr/inherit";
const char *const INHERITED = "/xattr/inherit/new";
const char *const INHERITED_DIR = "/xattr/inherit/sub";
const char *const ACCESS = "system.posix_acl_access";
const char *const DEFAULT = "system.posix_acl_default";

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

/* In a child: uid 1000 without any capability. */
void become_unprivileged()
{
	if (setuid(1000) != 0)
		_exit(2);
	uint32_t header[2] = {0x20080522, 0};
	uint32_t caps[6] = {};
	if (call_kernel(NR_CAPSET, long(header), long(caps), 0, 0, 0, 0) != 0)
		_exit(3);
}

void unprivileged_child()
{
	become_unprivileged();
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
	CHECK(get(OWNED, "security.capability", buf, 19) == -ERANGE);
	/* A write takes the capabilities away, even the administrator's. */
	int fd = open(OWNED, O_WRONLY);
	CHECK(fd >= 0 && write(fd, "w", 1) == 1);
	close(fd);
	CHECK(get(OWNED, "security.capability", buf, sizeof(buf)) == -ENODATA);
	/* A revision-3 value keeps the uid that is root for it; an owner change removes it. */
	const unsigned char caps_v3[24] = {1, 0, 0, 3, 0x21, 0, 0, 0, 0,    0, 0, 0,
					   0, 0, 0, 0, 0,    0, 0, 0, 0xe8, 3, 0, 0};
	CHECK(set(OWNED, "security.capability", caps_v3, sizeof(caps_v3)) == 0);
	CHECK(get(OWNED, "security.capability", buf, sizeof(buf)) == 24 &&
	      !memcmp(buf, caps_v3, 24));
	CHECK(chown(OWNED, 1000, 1000) == 0);
	CHECK(get(OWNED, "security.capability", buf, sizeof(buf)) == -ENODATA);
	char names[256];
	long n = list(FILE, names, sizeof(names));
	bool trusted_seen = false;
	for (long i = 0; i < n; i += long(strlen(names + i)) + 1)
		trusted_seen |= !strcmp(names + i, "trusted.t");
	CHECK(trusted_seen);
}

/* ACL entries and their attribute form: little-endian whatever the processor. */
constexpr uint16_t OWNER = 0x01, USER = 0x02, GROUP = 0x04, NAMED_GROUP = 0x08, MASK = 0x10,
		   OTHERS = 0x20;
constexpr uint32_t NO_ID = 0xffffffffu;

struct acl_entry {
	uint16_t tag, perm;
	uint32_t id;
};

void put_le(unsigned char *p, uint32_t v, int bytes)
{
	for (int k = 0; k < bytes; k++)
		p[k] = (unsigned char)(v >> (8 * k));
}

long encode_acl(unsigned char *out, const acl_entry *e, int n, uint32_t version = 2)
{
	put_le(out, version, 4);
	for (int k = 0; k < n; k++) {
		put_le(out + 4 + 8 * k, e[k].tag, 2);
		put_le(out + 6 + 8 * k, e[k].perm, 2);
		put_le(out + 8 + 8 * k, e[k].id, 4);
	}
	return 4 + 8 * n;
}

/* The permission of entry k of an encoded list. */
unsigned perm_of(const unsigned char *value, int k)
{
	return value[6 + 8 * k] | (value[7 + 8 * k] << 8);
}

unsigned mode_of(const char *path)
{
	struct stat64 st;
	return stat64(path, &st) == 0 ? st.st_mode & 07777 : ~0u;
}

const acl_entry named_user_acl[] = {
    {OWNER, 6, NO_ID}, {USER, 4, 1000}, {GROUP, 4, NO_ID}, {MASK, 4, NO_ID}, {OTHERS, 0, NO_ID}};

void acl_child()
{
	become_unprivileged();
	/* User 1000 is named with read only; the mode alone would give it nothing. */
	char buf[8] = {};
	int fd = open(ACL_FILE, O_RDONLY);
	CHECK(fd >= 0 && read(fd, buf, 4) == 4 && !memcmp(buf, "data", 4));
	close(fd);
	CHECK(open(ACL_FILE, O_WRONLY) == -1 && errno == EACCES);
	/* Only the owner (or capability 3) may change the list. */
	unsigned char value[64];
	long n = encode_acl(value, named_user_acl, 5);
	CHECK(set(ACL_FILE, ACCESS, value, n) == -EPERM);
	_exit(check::failed ? 1 : 0);
}

void acls()
{
	(void)umask(022);
	/* Without a default list the umask still applies. */
	int fd = open(PLAIN, O_CREAT | O_RDWR, 0666);
	CHECK(fd >= 0);
	close(fd);
	CHECK(mode_of(PLAIN) == 0644);

	fd = open(ACL_FILE, O_CREAT | O_RDWR, 0600);
	CHECK(fd >= 0 && write(fd, "data", 4) == 4);
	close(fd);
	unsigned char value[64], back[64];
	long n = encode_acl(value, named_user_acl, 5);
	CHECK(n == 44 && set(ACL_FILE, ACCESS, value, n) == 0);
	/* The group bits now show the mask. */
	CHECK(mode_of(ACL_FILE) == 0640);
	CHECK(get(ACL_FILE, ACCESS, nullptr, 0) == 44);
	CHECK(get(ACL_FILE, ACCESS, back, 4) == -ERANGE);
	CHECK(get(ACL_FILE, ACCESS, back, sizeof(back)) == 44 && !memcmp(back, value, 44));
	CHECK(get(ACL_FILE, DEFAULT, back, sizeof(back)) == -ENODATA);
	char names[128];
	CHECK(list(ACL_FILE, names, sizeof(names)) == long(strlen(ACCESS) + 1) &&
	      !strcmp(names, ACCESS));

	int status = check::child_status(acl_child);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);

	/* chmod moves the mask, not the owning group's entry. */
	CHECK(chmod(ACL_FILE, 0750) == 0);
	CHECK(get(ACL_FILE, ACCESS, back, sizeof(back)) == 44);
	CHECK(perm_of(back, 0) == 7 && perm_of(back, 1) == 4 && perm_of(back, 2) == 4 &&
	      perm_of(back, 3) == 5 && perm_of(back, 4) == 0);

	/* A directory's default list: a new file takes it, cut down by its mode. */
	CHECK(mkdir(INHERIT, 0777) == 0);
	const acl_entry dir_default[] = {
	    {OWNER, 7, NO_ID}, {GROUP, 7, NO_ID}, {MASK, 5, NO_ID}, {OTHERS, 0, NO_ID}};
	unsigned char def[64];
	long dn = encode_acl(def, dir_default, 4);
	CHECK(set(INHERIT, DEFAULT, def, dn) == 0);
	fd = open(INHERITED, O_CREAT | O_RDWR, 0666);
	CHECK(fd >= 0);
	close(fd);
	CHECK(mode_of(INHERITED) == 0640);
	CHECK(get(INHERITED, ACCESS, back, sizeof(back)) == 36 && perm_of(back, 0) == 6 &&
	      perm_of(back, 1) == 7 && perm_of(back, 2) == 4 && perm_of(back, 3) == 0);
	CHECK(get(INHERITED, DEFAULT, back, sizeof(back)) == -ENODATA);
	/* A new directory also keeps the default list for its own children. */
	CHECK(mkdir(INHERITED_DIR, 0777) == 0);
	CHECK(get(INHERITED_DIR, DEFAULT, back, sizeof(back)) == dn && !memcmp(back, def, dn));

	/* Values the calls refuse. */
	unsigned char version1[64], no_mask[64];
	long v1 = encode_acl(version1, dir_default, 4, 1);
	const acl_entry unmasked[] = {
	    {OWNER, 6, NO_ID}, {USER, 4, 1000}, {GROUP, 4, NO_ID}, {OTHERS, 0, NO_ID}};
	long nm = encode_acl(no_mask, unmasked, 4);
	const acl_entry group_named[] = {{OWNER, 6, NO_ID},
					 {GROUP, 4, NO_ID},
					 {NAMED_GROUP, 4, 1000},
					 {MASK, 8, NO_ID},
					 {OTHERS, 0, NO_ID}};
	unsigned char wide[64];
	long wn = encode_acl(wide, group_named, 5);
	struct {
		const char *path;
		const char *name;
		const void *value;
		long size;
		long expect;
	} bad[] = {
	    {ACL_FILE, ACCESS, value, 5, -EINVAL},         {ACL_FILE, ACCESS, value, 0, -EINVAL},
	    {ACL_FILE, ACCESS, version1, v1, -EOPNOTSUPP}, {ACL_FILE, ACCESS, no_mask, nm, -EINVAL},
	    {ACL_FILE, ACCESS, wide, wn, -EINVAL},         {ACL_FILE, DEFAULT, def, dn, -EACCES},
	};
	int row = 0;
	for (const auto &c : bad) {
		long r = set(c.path, c.name, c.value, c.size);
		if (!CHECK(r == c.expect))
			printf("  acl row %d: %ld\n", row, r);
		row++;
	}
	/* The refused values left the list as it was. */
	CHECK(get(ACL_FILE, ACCESS, back, sizeof(back)) == 44 && perm_of(back, 3) == 5);
	/* Links keep no lists. */
	CHECK(call_kernel(NR_LSETXATTR, long(LINK), long(ACCESS), long(value), 44, 0, 0) ==
	      -EOPNOTSUPP);

	/* Removing the lists: the mode bits decide again, and the umask is back. */
	CHECK(call_kernel(NR_REMOVEXATTR, long(ACL_FILE), long(ACCESS), 0, 0, 0, 0) == 0);
	CHECK(get(ACL_FILE, ACCESS, back, sizeof(back)) == -ENODATA);
	CHECK(list(ACL_FILE, names, sizeof(names)) == 0);
	CHECK(call_kernel(NR_REMOVEXATTR, long(INHERIT), long(DEFAULT), 0, 0, 0, 0) == 0);
	CHECK(unlink(INHERITED) == 0);
	fd = open(INHERITED, O_CREAT | O_RDWR, 0666);
	CHECK(fd >= 0);
	close(fd);
	CHECK(mode_of(INHERITED) == 0644);
	CHECK(get(INHERITED, ACCESS, back, sizeof(back)) == -ENODATA);
}

void cleanup()
{
	CHECK(unlink(ACL_FILE) == 0 && unlink(PLAIN) == 0 && unlink(INHERITED) == 0);
	CHECK(rmdir(INHERITED_DIR) == 0 && rmdir(INHERIT) == 0);
	CHECK(unlink(FILE) == 0 && unlink(OWNED) == 0 && unlink(LINK) == 0 && unlink(NODE) == 0);
	CHECK(rmdir(STICKY) == 0 && rmdir(DIR) == 0);
}

} // namespace

int main(int, char **, char **)
{
	setup();
	call_rules();
	namespaces();
	acls();
	cleanup();
	return check::finish("xattr");
}
