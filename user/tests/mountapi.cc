/*
 * The descriptor-based mount interface from user space: building a mount
 * step by step on a configuration descriptor (with its message log), the
 * checks of the configuration call, detached trees from open_tree and
 * fsmount attached with move_mount (also beneath a mount), and
 * mount_setattr with its attribute record, new mount namespaces handed
 * out as namespace files, and the statmount and listmount queries.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

using u64 = unsigned long long;

constexpr long NR_UNSHARE = 282, NR_SETNS = 350, NR_PIDFD_OPEN = 434, NR_OPEN_TREE = 428,
	       NR_MOVE_MOUNT = 429, NR_FSOPEN = 430, NR_FSCONFIG = 431, NR_FSMOUNT = 432,
	       NR_FSPICK = 433, NR_SETATTR = 442, NR_UMOUNT2 = 52, NR_MOUNT = 21;
constexpr int AT_CWD = -100;
constexpr unsigned CFG_FLAG = 0, CFG_STRING = 1, CFG_BINARY = 2, CFG_PATH = 3, CFG_CREATE = 6,
		   CFG_RECONFIGURE = 7;
constexpr unsigned TREE_CLONE = 0x1, TREE_NAMESPACE = 0x2, TREE_RECURSIVE = 0x8000,
		   MOVE_FROM_EMPTY = 0x4, MOVE_SET_GROUP = 0x100, MOVE_BENEATH = 0x200;
constexpr u64 ATTR_RDONLY = 0x1, ATTR_NOATIME = 0x10;

long fsopen(const char *type)
{
	return call_kernel(NR_FSOPEN, long(type), 0, 0, 0, 0, 0);
}

long fsconfig(long fd, unsigned cmd, const char *key, const void *value, int aux)
{
	return call_kernel(NR_FSCONFIG, fd, long(cmd), long(key), long(value), aux, 0);
}

long fsmount(long fd)
{
	return call_kernel(NR_FSMOUNT, fd, 0, 0, 0, 0, 0);
}

long move_mount(long from_fd, const char *from, long to_fd, const char *to, unsigned flags)
{
	return call_kernel(NR_MOVE_MOUNT, from_fd, long(from), to_fd, long(to), long(flags), 0);
}

long open_tree(const char *path, unsigned flags)
{
	return call_kernel(NR_OPEN_TREE, AT_CWD, long(path), long(flags), 0, 0, 0);
}

long setattr(const char *path, const void *attr, unsigned long size)
{
	return call_kernel(NR_SETATTR, AT_CWD, long(path), 0, long(attr), long(size), 0);
}

long umnt(const char *path)
{
	return call_kernel(NR_UMOUNT2, long(path), 0, 0, 0, 0, 0);
}

bool exists(const char *p)
{
	struct stat64 st;
	return stat64(p, &st) == 0;
}

bool touch(const char *p)
{
	int fd = open(p, O_CREAT | O_WRONLY, 0644);
	if (fd < 0)
		return false;
	close(fd);
	return true;
}

/* A fresh created ramfs context, or a negative error. */
long created_context(void)
{
	long fd = fsopen("ramfs");
	if (fd < 0 || fsconfig(fd, CFG_CREATE, nullptr, nullptr, 0) != 0)
		return -1;
	return fd;
}

/* A detached ramfs mount, or a negative error. */
long detached_ramfs(void)
{
	long fd = created_context();
	long m = fd >= 0 ? fsmount(fd) : -1;
	if (fd >= 0)
		close(int(fd));
	return m;
}

void context_cases(void)
{
	long fd = fsopen("ramfs");
	CHECK(fd >= 0);
	CHECK(fsconfig(fd, CFG_STRING, "mode", "1777", 0) == 0);
	CHECK(fsconfig(fd, CFG_CREATE, nullptr, nullptr, 0) == 0);
	CHECK(fsconfig(fd, CFG_CREATE, nullptr, nullptr, 0) == -EBUSY);
	long m = fsmount(fd);
	CHECK(m >= 0);
	CHECK(fsmount(fd) == -EBUSY); /* the context was cleaned by the first */
	CHECK(call_kernel(NR_FSMOUNT, fd, 4, 0, 0, 0, 0) == -EINVAL);
	CHECK(call_kernel(NR_FSMOUNT, fd, 0, 0x30, 0, 0, 0) == -EINVAL);
	CHECK(mkdir("/ma/m1", 0755) == 0);
	CHECK(move_mount(m, "", AT_CWD, "/ma/m1", MOVE_FROM_EMPTY) == 0);
	struct stat64 st;
	CHECK(stat64("/ma/m1", &st) == 0 && (st.st_mode & 07777) == 01777);
	CHECK(umnt("/ma/m1") == -EBUSY); /* its descriptor still holds it */
	close(int(m));
	CHECK(umnt("/ma/m1") == 0);
	close(int(fd));

	/* A bad value: the call fails and the message waits in the descriptor. */
	fd = fsopen("ramfs");
	CHECK(fsconfig(fd, CFG_STRING, "mode", "zz", 0) == -EINVAL);
	char msg[128] = {};
	CHECK(read(int(fd), msg, 1) == -1 && errno == EMSGSIZE);
	long n = read(int(fd), msg, sizeof(msg) - 1);
	CHECK(n > 0 && strstr(msg, "Bad value for 'mode'") && msg[0] == 'e');
	CHECK(read(int(fd), msg, sizeof(msg)) == -1 && errno == ENODATA);

	/* The argument checks, before the descriptor is looked at. */
	CHECK(fsconfig(fd, 9, nullptr, nullptr, 0) == -EOPNOTSUPP);
	CHECK(fsconfig(-1, CFG_FLAG, "ro", nullptr, 0) == -EINVAL);
	char block[8] = {};
	CHECK(fsconfig(fd, CFG_BINARY, "k", block, 0) == -EINVAL);
	CHECK(fsconfig(fd, CFG_BINARY, "k", block, 1048577) == -EINVAL);
	CHECK(fsconfig(fd, CFG_PATH, "k", "/", -2) == -EINVAL);
	CHECK(fsconfig(fd, CFG_FLAG, "ro", "x", 0) == -EINVAL);
	CHECK(fsconfig(fd, CFG_RECONFIGURE, nullptr, nullptr, 0) == -EBUSY);
	CHECK(fsconfig(0, CFG_FLAG, "ro", nullptr, 0) == -EINVAL); /* not a context */
	close(int(fd));
	CHECK(fsconfig(fd, CFG_FLAG, "ro", nullptr, 0) == -EBADF);

	CHECK(call_kernel(NR_FSPICK, AT_CWD, long("/ma"), 0, 0, 0, 0) == -EINVAL);
	CHECK(call_kernel(NR_FSPICK, AT_CWD, long("/ma"), 0x10, 0, 0, 0) == -EINVAL);
	CHECK(fsopen("nosuchfs") == -ENODEV);
	CHECK(call_kernel(NR_FSOPEN, long("ramfs"), 0x2, 0, 0, 0, 0) == -EINVAL);

	/* A picked context of a mounted tree reconfigures it. */
	CHECK(mkdir("/ma/pk", 0755) == 0);
	CHECK(call_kernel(NR_MOUNT, long("none"), long("/ma/pk"), long("ramfs"), 0, 0, 0) == 0);
	fd = call_kernel(NR_FSPICK, AT_CWD, long("/ma/pk"), 0, 0, 0, 0);
	CHECK(fd >= 0);
	CHECK(fsconfig(fd, CFG_FLAG, "ro", nullptr, 0) == 0);
	CHECK(fsconfig(fd, CFG_RECONFIGURE, nullptr, nullptr, 0) == 0);
	CHECK(open("/ma/pk/f", O_CREAT | O_WRONLY, 0644) == -1 && errno == EROFS);
	CHECK(fsconfig(fd, CFG_CREATE, nullptr, nullptr, 0) == -EBUSY);
	close(int(fd));
	CHECK(umnt("/ma/pk") == 0);
}

/* Whether descriptor fd is a mount-namespace file. */
bool is_mnt_ns_file(long fd)
{
	char path[32], link[64] = {};
	snprintf(path, sizeof(path), "/proc/self/fd/%ld", fd);
	return readlink(path, link, sizeof(link) - 1) > 0 && !strncmp(link, "mnt:[", 5);
}

long ns_fd;

/* In a child: entering the namespace puts its tree at the root. */
void enter_ns_body(void)
{
	if (call_kernel(NR_SETNS, ns_fd, 0x20000, 0, 0, 0, 0) != 0)
		_exit(2);
	_exit(exists("/inner") && exists("/sub/leaf") && !exists("/ma") ? 0 : 3);
}

bool same_device(const char *a, const char *b)
{
	struct stat64 sa, sb;
	return stat64(a, &sa) == 0 && stat64(b, &sb) == 0 && sa.st_dev == sb.st_dev;
}

/* In a child: a copied namespace leaves namespace files' mounts out. */
void unshare_body(void)
{
	if (call_kernel(NR_UNSHARE, 0x20000, 0, 0, 0, 0, 0) != 0)
		_exit(2);
	_exit(same_device("/ma/nsb", "/ma") ? 0 : 3);
}

long tree_fd;

/* In a child inside the namespace: a tree holding that namespace's file may not enter it. */
void loop_body(void)
{
	if (call_kernel(NR_SETNS, ns_fd, 0x20000, 0, 0, 0, 0) != 0)
		_exit(2);
	_exit(move_mount(tree_fd, "", AT_CWD, "/", MOVE_FROM_EMPTY) == -ELOOP ? 0 : 3);
}

/* Binding namespace and process-handle files from their internal mounts. */
void ns_file_bind_cases(void)
{
	char path[32];
	CHECK(touch("/ma/nsb") && touch("/ma/pfb"));
	/* The caller's own namespace is no newer than itself. */
	CHECK(call_kernel(NR_MOUNT, long("/proc/self/ns/mnt"), long("/ma/nsb"), 0, 0x1000, 0, 0) ==
	      -EINVAL);
	long ns = open_tree("/ma/ns", TREE_NAMESPACE);
	CHECK(ns >= 0);
	snprintf(path, sizeof(path), "/proc/self/fd/%ld", ns);
	CHECK(call_kernel(NR_MOUNT, long(path), long("/ma/nsb"), 0, 0x1000, 0, 0) == 0);
	CHECK(!same_device("/ma/nsb", "/ma")); /* the bind keeps the namespace */
	CHECK(check::child_status(unshare_body) == 0);
	/* A detached copy holding the file may go to an older namespace, not into its own. */
	CHECK(touch("/ma/ns/nsb"));
	CHECK(call_kernel(NR_MOUNT, long(path), long("/ma/ns/nsb"), 0, 0x1000, 0, 0) == 0);
	ns_fd = ns;
	tree_fd = open_tree("/ma/ns", TREE_CLONE | TREE_RECURSIVE);
	CHECK(tree_fd >= 0);
	CHECK(check::child_status(loop_body) == 0);
	CHECK(move_mount(tree_fd, "", AT_CWD, "/ma/dst", MOVE_FROM_EMPTY) == 0);
	close(int(tree_fd));
	CHECK(umnt("/ma/dst/nsb") == 0 && umnt("/ma/dst/sub") == 0 && umnt("/ma/dst") == 0);
	CHECK(umnt("/ma/ns/nsb") == 0 && unlink("/ma/ns/nsb") == 0);
	close(int(ns));
	CHECK(umnt("/ma/nsb") == 0);
	long pfd = call_kernel(NR_PIDFD_OPEN, getpid(), 0, 0, 0, 0, 0);
	CHECK(pfd >= 0);
	snprintf(path, sizeof(path), "/proc/self/fd/%ld", pfd);
	CHECK(call_kernel(NR_MOUNT, long(path), long("/ma/pfb"), 0, 0x1000, 0, 0) == 0);
	close(int(pfd));
	CHECK(!same_device("/ma/pfb", "/ma") && umnt("/ma/pfb") == 0);
}

void namespace_cases(void)
{
	CHECK(mkdir("/ma/ns", 0755) == 0);
	CHECK(call_kernel(NR_MOUNT, long("none"), long("/ma/ns"), long("ramfs"), 0, 0, 0) == 0);
	CHECK(touch("/ma/ns/inner") && mkdir("/ma/ns/sub", 0755) == 0);
	CHECK(call_kernel(NR_MOUNT, long("none"), long("/ma/ns/sub"), long("ramfs"), 0, 0, 0) == 0);
	CHECK(touch("/ma/ns/sub/leaf"));
	CHECK(open_tree("/ma/ns", TREE_CLONE | TREE_NAMESPACE) == -EINVAL);
	CHECK(open_tree("/ma/ns/inner", TREE_NAMESPACE) == -ENOTDIR);
	ns_fd = open_tree("/ma/ns", TREE_NAMESPACE | TREE_RECURSIVE);
	CHECK(ns_fd >= 0 && is_mnt_ns_file(ns_fd));
	CHECK(check::child_status(enter_ns_body) == 0);
	close(int(ns_fd));
	/* fsmount with a new namespace: the created mount is that namespace's root. */
	long fd = created_context();
	CHECK(fd >= 0);
	long m = call_kernel(NR_FSMOUNT, fd, 0x2, 0, 0, 0, 0);
	CHECK(m >= 0 && is_mnt_ns_file(m));
	close(int(m));
	close(int(fd));
	ns_file_bind_cases();
	CHECK(umnt("/ma/ns/sub") == 0 && umnt("/ma/ns") == 0);
}

void tree_cases(void)
{
	CHECK(open_tree("/ma", TREE_RECURSIVE) == -EINVAL);
	CHECK(open_tree("/ma", 0x4) == -EINVAL);

	/* A recursive clone brings its submounts along. */
	CHECK(mkdir("/ma/src", 0755) == 0 && mkdir("/ma/dst", 0755) == 0);
	CHECK(call_kernel(NR_MOUNT, long("none"), long("/ma/src"), long("ramfs"), 0, 0, 0) == 0);
	CHECK(mkdir("/ma/src/sub", 0755) == 0);
	CHECK(call_kernel(NR_MOUNT, long("none"), long("/ma/src/sub"), long("ramfs"), 0, 0, 0) ==
	      0);
	CHECK(touch("/ma/src/sub/leaf"));
	long t = open_tree("/ma/src", TREE_CLONE | TREE_RECURSIVE);
	CHECK(t >= 0);
	CHECK(move_mount(t, "", AT_CWD, "/ma/dst", MOVE_FROM_EMPTY) == 0);
	CHECK(exists("/ma/dst/sub/leaf"));
	close(int(t));
	CHECK(exists("/ma/dst/sub/leaf")); /* attached: the close leaves it */
	CHECK(umnt("/ma/dst/sub") == 0 && umnt("/ma/dst") == 0);
	/* open_tree_attr: the clone takes the record's attributes before it is attached. */
	unsigned long long ro[4] = {ATTR_RDONLY, 0, 0, 0};
	CHECK(call_kernel(467, AT_CWD, long("/ma/src"), TREE_CLONE, 0, 32, 0) == -EINVAL);
	t = call_kernel(467, AT_CWD, long("/ma/src"), TREE_CLONE, long(ro), 32, 0);
	CHECK(t >= 0);
	CHECK(move_mount(t, "", AT_CWD, "/ma/dst", MOVE_FROM_EMPTY) == 0);
	close(int(t));
	CHECK(open("/ma/dst/f", O_CREAT | O_WRONLY, 0644) == -1 && errno == EROFS);
	CHECK(touch("/ma/src/f") && exists("/ma/dst/f"));
	CHECK(umnt("/ma/dst") == 0);
	/* A clone that is closed unattached goes away with its submounts. */
	t = open_tree("/ma/src", TREE_CLONE | TREE_RECURSIVE);
	CHECK(t >= 0);
	close(int(t));
	/*
	 * And so does the namespace behind it: under a limit of 4 namespaces,
	 * 20 clones opened and closed one after another all succeed.
	 */
	const char *limit = "/proc/sys/user/max_mnt_namespaces";
	char saved[16];
	snprintf(saved, sizeof(saved), "%s", check::file_text(limit));
	CHECK(check::write_text(limit, "4\n"));
	int opened = 0;
	for (int i = 0; i < 20; i++) {
		t = open_tree("/ma/src", TREE_CLONE);
		if (t < 0)
			break;
		opened++;
		close(int(t));
	}
	CHECK(opened == 20);
	CHECK(check::write_text(limit, saved));
	CHECK(umnt("/ma/src/sub") == 0 && umnt("/ma/src") == 0);

	CHECK(move_mount(AT_CWD, "/ma", AT_CWD, "/ma", MOVE_SET_GROUP | MOVE_BENEATH) == -EINVAL);
	CHECK(move_mount(AT_CWD, "/ma", AT_CWD, "/ma", 0x8) == -EINVAL);

	/* Beneath: the new mount goes under the top one. */
	CHECK(mkdir("/ma/bt", 0755) == 0);
	CHECK(call_kernel(NR_MOUNT, long("none"), long("/ma/bt"), long("ramfs"), 0, 0, 0) == 0);
	CHECK(touch("/ma/bt/top"));
	long m = detached_ramfs();
	CHECK(m >= 0);
	CHECK(move_mount(m, "", AT_CWD, "/ma/bt", MOVE_FROM_EMPTY | MOVE_BENEATH) == 0);
	close(int(m));
	CHECK(exists("/ma/bt/top"));
	CHECK(umnt("/ma/bt") == 0);
	CHECK(!exists("/ma/bt/top"));
	CHECK(umnt("/ma/bt") == 0); /* the one beneath */
	CHECK(umnt("/ma/bt") == -EINVAL);
}

void setattr_cases(void)
{
	u64 attr[5] = {};
	CHECK(mkdir("/ma/at", 0755) == 0);
	CHECK(call_kernel(NR_MOUNT, long("none"), long("/ma/at"), long("ramfs"), 0, 0, 0) == 0);
	CHECK(setattr("/ma/at", attr, 24) == -EINVAL);
	attr[4] = 1;
	CHECK(setattr("/ma/at", attr, 40) == -E2BIG);
	attr[4] = 0;
	CHECK(setattr("/ma/at", attr, 40) == 0);
	attr[0] = ATTR_RDONLY;
	CHECK(setattr("/ma/at", attr, 32) == 0);
	CHECK(open("/ma/at/f", O_CREAT | O_WRONLY, 0644) == -1 && errno == EROFS);
	attr[0] = 0;
	attr[1] = ATTR_RDONLY;
	CHECK(setattr("/ma/at", attr, 32) == 0);
	CHECK(touch("/ma/at/f"));
	/* An access-time value only with the field cleared. */
	attr[0] = ATTR_NOATIME;
	attr[1] = 0;
	CHECK(setattr("/ma/at", attr, 32) == -EINVAL);
	attr[1] = 0x70;
	CHECK(setattr("/ma/at", attr, 32) == 0);
	attr[0] = 0x30; /* no such value */
	CHECK(setattr("/ma/at", attr, 32) == -EINVAL);
	attr[0] = 0;
	attr[1] = 0;
	attr[2] = 0x123;
	CHECK(setattr("/ma/at", attr, 32) == -EINVAL);
	CHECK(setattr("/ma", attr, 32) == -EINVAL);
	CHECK(umnt("/ma/at") == 0);
}

struct id_request {
	unsigned size, fd;
	u64 mnt_id, param, ns_id;
};

struct statmount_head {
	unsigned size, mnt_opts;
	u64 mask;
	unsigned dev_major, dev_minor;
	u64 magic;
	unsigned sb_flags, fs_type;
	u64 mnt_id, parent_id;
	unsigned id_old, parent_id_old;
	u64 attr, propagation, peer_group, master, propagate_from;
	unsigned mnt_root, mnt_point;
	u64 ns_id;
};

alignas(8) char smbuf[4096];

long statmount(const id_request *r, unsigned long size, unsigned flags)
{
	return call_kernel(457, long(r), long(smbuf), long(size), long(flags), 0, 0);
}

long listmount(const id_request *r, u64 *ids, unsigned long count, unsigned flags)
{
	return call_kernel(458, long(r), long(ids), long(count), long(flags), 0, 0);
}

void query_cases(void)
{
	CHECK(mkdir("/ma/st", 0755) == 0);
	CHECK(call_kernel(NR_MOUNT, long("none"), long("/ma/st"), long("ramfs"), 0, 0, 0) == 0);
	int dir = open("/ma/st", O_RDONLY);
	CHECK(dir >= 0);
	id_request r = {24, unsigned(dir), 0, 0x2, 0};
	const auto *sm = reinterpret_cast<const statmount_head *>(smbuf);
	CHECK(statmount(&r, sizeof(smbuf), 1) == 0 && (sm->mask & 0x2));
	u64 id = sm->mnt_id;
	CHECK(id > 0x80000000ull);
	close(dir);

	r = {24, 0, id, 0x20 | 0x10 | 0x2 | 0x1, 0};
	CHECK(statmount(&r, sizeof(smbuf), 0) == 0);
	CHECK(sm->mask == (0x20 | 0x10 | 0x2 | 0x1) && sm->mnt_id == id);
	CHECK(sm->magic == 0x858458f6ull);
	CHECK(!strcmp(smbuf + 512 + sm->fs_type, "ramfs"));
	CHECK(!strcmp(smbuf + 512 + sm->mnt_point, "/ma/st"));
	CHECK(sm->size == 512 + 6 + 7);
	CHECK(statmount(&r, 512, 0) == -EOVERFLOW);
	r.mnt_id = 0x80000000ull;
	CHECK(statmount(&r, sizeof(smbuf), 0) == -EINVAL);
	r.mnt_id = id;
	CHECK(statmount(&r, sizeof(smbuf), 2) == -EINVAL);
	r.size = 16;
	CHECK(statmount(&r, sizeof(smbuf), 0) == -EINVAL);

	CHECK(mkdir("/ma/st/x", 0755) == 0 && mkdir("/ma/st/y", 0755) == 0);
	CHECK(call_kernel(NR_MOUNT, long("none"), long("/ma/st/x"), long("ramfs"), 0, 0, 0) == 0);
	CHECK(call_kernel(NR_MOUNT, long("none"), long("/ma/st/y"), long("ramfs"), 0, 0, 0) == 0);
	u64 ids[4] = {};
	id_request l = {24, 0, id, 0, 0};
	CHECK(listmount(&l, ids, 4, 0) == 2 && ids[0] > id && ids[1] > ids[0]);
	u64 back[4] = {};
	CHECK(listmount(&l, back, 4, 1) == 2 && back[0] == ids[1] && back[1] == ids[0]);
	l.param = ids[0];
	CHECK(listmount(&l, back, 4, 0) == 1 && back[0] == ids[1]);
	CHECK(listmount(&l, ids, 1000001, 0) == -EOVERFLOW);
	l.param = 5;
	CHECK(listmount(&l, ids, 4, 0) == -EINVAL);
	CHECK(umnt("/ma/st/x") == 0 && umnt("/ma/st/y") == 0 && umnt("/ma/st") == 0);
}

} // namespace

int main(int, char **, char **)
{
	CHECK(mkdir("/ma", 0755) == 0);
	context_cases();
	tree_cases();
	namespace_cases();
	setattr_cases();
	query_cases();
	return check::finish("mountapi");
}
