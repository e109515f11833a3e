/*
 * /tests/ext4alloc, the first program of a boot over a fresh ext4 volume of
 * 1 KiB blocks and four groups without flexible groups
 * (tests/ext4alloc/ext4alloc_check.py makes it and judges it afterwards):
 * where the inode allocator places new directories and files, which of a
 * directory's flags a new file takes, and POSIX ACLs (stored, read back,
 * changed by chmod, inherited from a directory's default ACL), and a
 * directory index that grows a level.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "fs_volume.h"

namespace
{

constexpr unsigned long GETFLAGS = 0x40046601, SETFLAGS = 0x80046602;

long request(int fd, unsigned long cmd, void *arg)
{
	return ioctl(fd, cmd, arg) == 0 ? 0 : -errno;
}

/*
 * Where new inodes go on /dev/tda (1 KiB blocks, four groups, no flexible groups): top-level
 * directories spread over the groups (the one with the fewest directories among those with at
 * least the average free inodes and blocks: groups 0 and the journal's fall short, so the four
 * go two by two to the other two), a file and a subdirectory stay in their directory's group; a
 * new file takes its directory's no-dump flag but never its append-only flag.
 */
void placement()
{
	statfs64_record st;
	if (!CHECK(statfs64("/mnt", &st) == 0 && st.files % 4 == 0))
		return;
	const unsigned long long per_group = st.files / 4;
	auto group_of = [&](const char *path) {
		struct stat64 s;
		return stat64(path, &s) == 0 ? int((s.st_ino - 1) / per_group) : -1;
	};
	int in_group[4] = {};
	for (int k = 0; k < 4; k++) {
		char dir[32], file[40], sub[40];
		snprintf(dir, sizeof(dir), "/mnt/top%d", k);
		snprintf(file, sizeof(file), "%s/file", dir);
		snprintf(sub, sizeof(sub), "%s/sub", dir);
		CHECK(mkdir(dir, 0755) == 0 && fs_volume::write_new(file, "placed\n") &&
		      mkdir(sub, 0755) == 0);
		int g = group_of(dir);
		if (!CHECK(g >= 0 && g < 4))
			continue;
		in_group[g]++;
		if (!CHECK(group_of(file) == g && group_of(sub) == g))
			printf("  %s in group %d, its file in %d, its subdirectory in %d\n", dir, g,
			       group_of(file), group_of(sub));
	}
	for (int g = 0; g < 4; g++)
		if (!CHECK(in_group[g] == 0 || in_group[g] == 2))
			printf("  %d top-level directories in group %d\n", in_group[g], g);
	constexpr uint32_t APPEND_FL = 0x20, NODUMP_FL = 0x40;
	int d = open("/mnt/top0", O_RDONLY | O_DIRECTORY);
	uint32_t flags = APPEND_FL | NODUMP_FL;
	CHECK(d >= 0 && request(d, SETFLAGS, &flags) == 0);
	int f = open("/mnt/top0/inherits", O_WRONLY | O_CREAT, 0644);
	flags = 0;
	CHECK(f >= 0 && request(f, GETFLAGS, &flags) == 0 && (flags & NODUMP_FL) &&
	      !(flags & APPEND_FL));
	flags = 0;
	CHECK(request(d, SETFLAGS, &flags) == 0 && close(f) == 0 && close(d) == 0);
}

constexpr long NR_SETXATTR = 209, NR_GETXATTR = 212, NR_REMOVEXATTR = 218;
constexpr unsigned short OWNER = 0x01, USER = 0x02, OWNING_GROUP = 0x04, MASK = 0x10, OTHERS = 0x20;

struct acl_entry {
	unsigned short tag, perm;
	unsigned id;
};

/* An ACL as the attribute calls carry it: version 2, entries of 8 little-endian bytes. */
long encode(const acl_entry *e, int n, unsigned char *out)
{
	auto put = [&](unsigned char *p, unsigned v, int bytes) {
		for (int k = 0; k < bytes; k++)
			p[k] = (unsigned char)(v >> (8 * k));
	};
	put(out, 2, 4);
	for (int k = 0; k < n; k++) {
		put(out + 4 + 8 * k, e[k].tag, 2);
		put(out + 6 + 8 * k, e[k].perm, 2);
		put(out + 8 + 8 * k, (e[k].tag == USER) ? e[k].id : 0xffffffffu, 4);
	}
	return 4 + 8 * n;
}

long set_acl(const char *path, const char *name, const acl_entry *e, int n)
{
	static unsigned char value[4 + 8 * 8];
	long size = encode(e, n, value);
	return call_kernel(NR_SETXATTR, long(path), long(name), long(value), size, 0, 0);
}

unsigned mode_of(const char *path)
{
	struct stat64 s;
	return stat64(path, &s) == 0 ? s.st_mode & 07777 : ~0u;
}

/*
 * ACLs on /dev/tda: a five-entry access ACL (a named user and a mask) reads back as set and
 * puts the mask in the group bits of the mode; chmod puts the group bits in the mask; a
 * three-entry default ACL of a directory is inherited by a new file (its mode is the ACL's,
 * with no access ACL of its own, being equivalent to the mode) and by a new subdirectory
 * (which keeps it as its own default ACL); a default ACL on a regular file is refused with
 * EACCES, its removal there does nothing; without a default ACL the umask applies. The host
 * checks the sizes on disk (28 and 16 bytes).
 */
void acls()
{
	const char *const file = "/mnt/acl5", *const dir = "/mnt/acldir";
	CHECK(fs_volume::write_new(file, "acl\n"));
	static const acl_entry five[] = {
	    {OWNER, 6, 0}, {USER, 6, 1000}, {OWNING_GROUP, 4, 0}, {MASK, 6, 0}, {OTHERS, 4, 0}};
	CHECK(set_acl(file, "system.posix_acl_access", five, 5) == 0);
	static unsigned char back[128], want[128];
	long n = call_kernel(NR_GETXATTR, long(file), long("system.posix_acl_access"), long(back),
			     sizeof(back), 0, 0);
	CHECK(n == encode(five, 5, want) && !memcmp(back, want, size_t(n)));
	CHECK(mode_of(file) == 0664);
	CHECK(chmod(file, 0640) == 0);
	n = call_kernel(NR_GETXATTR, long(file), long("system.posix_acl_access"), long(back),
			sizeof(back), 0, 0);
	/* The mask is the fourth entry: its permissions at byte 4 + 3 * 8 + 2. */
	CHECK(n == 44 && back[4 + 3 * 8 + 2] == 4);
	CHECK(mkdir(dir, 0777) == 0);
	static const acl_entry three[] = {{OWNER, 7, 0}, {OWNING_GROUP, 5, 0}, {OTHERS, 0, 0}};
	CHECK(set_acl(dir, "system.posix_acl_default", three, 3) == 0);
	CHECK(fs_volume::write_new("/mnt/acldir/file", "inherited\n"));
	CHECK(mode_of("/mnt/acldir/file") == 0640);
	CHECK(call_kernel(NR_GETXATTR, long("/mnt/acldir/file"), long("system.posix_acl_access"),
			  long(back), sizeof(back), 0, 0) == -ENODATA);
	CHECK(mkdir("/mnt/acldir/sub", 0777) == 0 && mode_of("/mnt/acldir/sub") == 0750);
	n = call_kernel(NR_GETXATTR, long("/mnt/acldir/sub"), long("system.posix_acl_default"),
			long(back), sizeof(back), 0, 0);
	CHECK(n == encode(three, 3, want) && !memcmp(back, want, size_t(n)));
	/* Without a default ACL the umask applies (the VFS leaves it to ACL volumes). */
	unsigned old = umask(027);
	CHECK(mkdir("/mnt/masked", 0777) == 0 && mode_of("/mnt/masked") == 0750);
	CHECK(fs_volume::write_new("/mnt/masked/file", "masked\n") &&
	      mode_of("/mnt/masked/file") == 0640);
	(void)umask(old);
	CHECK(set_acl(file, "system.posix_acl_default", three, 3) == -EACCES);
	CHECK(call_kernel(NR_REMOVEXATTR, long(file), long("system.posix_acl_default"), 0, 0, 0,
			  0) == 0);
}

/*
 * Owners and reuse: /dev/tdb (no journal) mounted with "grpid" gives a new file its
 * directory's group (1000, without a set-group-id bit); without a journal an inode deleted a
 * second ago is not handed out again (its table block is cached and the table zeroed), with
 * one (tda) it is; an uncounted directory (link count 1) stays uncounted.
 */
void owners_and_reuse()
{
	/* The deletion time is only judged with a clock past the epoch. */
	struct {
		long sec, usec;
	} now = {1767225600, 0};
	CHECK(call_kernel(79, long(&now), 0, 0, 0, 0, 0) == 0);
	CHECK(mkdir("/mnt2", 0755) == 0 && mount("/dev/tdb", "/mnt2", "ext4", 0, "grpid") == 0);
	struct stat64 st;
	CHECK(fs_volume::write_new("/mnt2/grp/file", "grouped\n") &&
	      stat64("/mnt2/grp/file", &st) == 0 && st.st_gid == 1000);
	auto reused = [&](const char *a, const char *b) {
		struct stat64 x, y;
		/* A deletion counts as recent from the second after it. */
		const timespec pause = {1, 100000000};
		bool ok = fs_volume::write_new(a, "first\n") && stat64(a, &x) == 0 &&
			  unlink(a) == 0 && nanosleep(&pause, nullptr) == 0 &&
			  fs_volume::write_new(b, "second\n") && stat64(b, &y) == 0;
		return ok ? int(x.st_ino == y.st_ino) : -1;
	};
	CHECK(reused("/mnt2/r1", "/mnt2/r2") == 0);
	/* An indexed directory whose count is 1 ("not counted") stays so as subdirectories come
	 * and go: never counted up to 2, never down to 0. */
	CHECK(stat64("/mnt2/big", &st) == 0 && st.st_nlink == 1);
	CHECK(mkdir("/mnt2/big/sub", 0755) == 0 && stat64("/mnt2/big", &st) == 0 &&
	      st.st_nlink == 1);
	CHECK(mkdir("/mnt2/big/sub/deeper", 0755) == 0 && stat64("/mnt2/big/sub", &st) == 0 &&
	      st.st_nlink == 3);
	CHECK(rmdir("/mnt2/big/sub/deeper") == 0 && rmdir("/mnt2/big/sub") == 0 &&
	      stat64("/mnt2/big", &st) == 0 && st.st_nlink == 1);
	CHECK(umount2("/mnt2", 0) == 0);
	CHECK(reused("/mnt/j1", "/mnt/j2") == 1);
}

/* Name k of /mnt/wide: five digits and 195 more bytes (a 208-byte record, four to a leaf). */
const char *wide_name(int k)
{
	static char path[256];
	int n = snprintf(path, sizeof(path), "/mnt/wide/%05d", k);
	memset(path + n, 'w', 195);
	path[n + 195] = 0;
	return path;
}

/*
 * A directory index that outgrows its root (1 KiB blocks: 123 entries): 700 long names in
 * /mnt/wide, added as links, give several hundred leaves, so the root's entries move down into
 * index nodes (the host finds one indirect level and e2fsck a sound tree); every name is found
 * again, the listing holds them all and a name never added is not found.
 */
void index_growth()
{
	CHECK(mkdir("/mnt/wide", 0755) == 0 && fs_volume::write_new("/mnt/wide-target", "w\n"));
	int made = 0, found = 0;
	for (int k = 0; k < 700; k++)
		made += link("/mnt/wide-target", wide_name(k)) == 0;
	CHECK(made == 700);
	struct stat64 st;
	for (int k = 0; k < 700; k++)
		found += stat64(wide_name(k), &st) == 0 && st.st_nlink == 701;
	CHECK(found == 700);
	CHECK(stat64(wide_name(700), &st) < 0 && errno == ENOENT);
	static char piece[4096];
	int fd = open("/mnt/wide", O_RDONLY | O_DIRECTORY), listed = 0;
	for (int got; fd >= 0 && (got = getdents64(fd, piece, sizeof(piece))) > 0;)
		for (int at = 0; at < got; at += reinterpret_cast<dirent64 *>(piece + at)->d_reclen)
			listed++;
	close(fd);
	CHECK(listed == 702);
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	const char *type = fs_volume::mount_rw();
	if (CHECK(type && !strcmp(type, "ext4"))) {
		placement();
		acls();
		owners_and_reuse();
		index_growth();
		CHECK(umount2("/mnt", 0) == 0);
	}
	check::finish("ext4alloc");
	(void)reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return 0;
}
