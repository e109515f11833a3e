/*
 * /tests/ext4xattr, the first program of a boot over a fresh ext4 volume of
 * 1 KiB blocks and 256-byte inodes (tests/ext4xattr/ext4xattr_check.py
 * makes it and judges it afterwards): attributes too large for the inode's
 * own area go to the attribute block, identical blocks are shared up to
 * their limit of inodes, a changed list leaves a shared block, the last
 * reference frees it, and everything reads back after a remount. /dev/tdb
 * has attribute inodes: large values go there, shared by content and
 * counted by reference.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "fs_volume.h"

namespace
{

constexpr long NR_SETXATTR = 209, NR_GETXATTR = 212, NR_LISTXATTR = 215, NR_REMOVEXATTR = 218;
constexpr int CREATE = 1, REPLACE = 2;

long set(const char *path, const char *name, const void *value, long size, int flags = 0)
{
	return call_kernel(NR_SETXATTR, long(path), long(name), long(value), size, flags, 0);
}

long get(const char *path, const char *name, void *buf, long size)
{
	return call_kernel(NR_GETXATTR, long(path), long(name), long(buf), size, 0, 0);
}

long removex(const char *path, const char *name)
{
	return call_kernel(NR_REMOVEXATTR, long(path), long(name), 0, 0, 0, 0);
}

/* A five-entry access ACL as the calls carry it: owner rw, user 1000 rw, group r, mask rw,
 * others r. */
const unsigned char ACL[] = {2,    0,    0,    0,    1,    0,    6,    0,    0xff, 0xff, 0xff,
			     0xff, 2,    0,    6,    0,    0xe8, 3,    0,    0,    4,    0,
			     4,    0,    0xff, 0xff, 0xff, 0xff, 0x10, 0,    6,    0,    0xff,
			     0xff, 0xff, 0xff, 0x20, 0,    4,    0,    0xff, 0xff, 0xff, 0xff};

/* Whether path's attribute name holds size bytes of fill. */
bool holds(const char *path, const char *name, char fill, long size)
{
	static char buf[5000];
	if (get(path, name, buf, sizeof(buf)) != size)
		return false;
	for (long k = 0; k < size; k++)
		if (buf[k] != fill)
			return false;
	return true;
}

long set_fill(const char *path, const char *name, char fill, long size, int flags = 0)
{
	static char buf[5000];
	memset(buf, fill, size_t(size));
	return set(path, name, buf, size, flags);
}

/*
 * One file's attributes across its inode area (92 bytes here) and its block: a small value
 * stays in the inode, a 300-byte one goes to the block, the two are listed together; a value
 * of the same size replaces the block's in place; the small one growing past the inode area
 * moves to the block (the host sees it once, 200 bytes); the flags; a value too large for a
 * block is refused with ENOSPC and changes nothing.
 */
void one_file()
{
	const char *const f = "/mnt/big";
	CHECK(fs_volume::write_new(f, "attributes\n"));
	CHECK(set_fill(f, "user.small", 's', 8) == 0);
	CHECK(set_fill(f, "user.big", 'A', 300) == 0);
	CHECK(holds(f, "user.small", 's', 8) && holds(f, "user.big", 'A', 300));
	char names[64] = {};
	long n = call_kernel(NR_LISTXATTR, long(f), long(names), sizeof(names), 0, 0, 0);
	CHECK(n == 20 && !memcmp(names, "user.small\0user.big\0", 20));
	CHECK(set_fill(f, "user.big", 'B', 300, REPLACE) == 0 && holds(f, "user.big", 'B', 300));
	/* Setting a value an attribute already holds (block or inode area) changes nothing, not
	 * even the change time, 20 ms later; a different value does. */
	struct stat64 t0, t1, t2;
	const timespec pause = {0, 20000000};
	CHECK(stat64(f, &t0) == 0 && nanosleep(&pause, nullptr) == 0);
	CHECK(set_fill(f, "user.big", 'B', 300) == 0 && set_fill(f, "user.small", 's', 8) == 0);
	CHECK(stat64(f, &t1) == 0 && t1.st_ctime == t0.st_ctime &&
	      t1.st_ctime_nsec == t0.st_ctime_nsec);
	CHECK(set_fill(f, "user.small", 't', 8) == 0 && stat64(f, &t2) == 0 &&
	      (t2.st_ctime != t0.st_ctime || t2.st_ctime_nsec != t0.st_ctime_nsec));
	CHECK(set_fill(f, "user.small", 's', 8) == 0 && holds(f, "user.small", 's', 8));
	CHECK(set_fill(f, "user.small", 'm', 200) == 0 && holds(f, "user.small", 'm', 200));
	CHECK(set_fill(f, "user.big", 'C', 10, CREATE) == -EEXIST);
	CHECK(set_fill(f, "user.none", 'C', 10, REPLACE) == -ENODATA);
	CHECK(removex(f, "user.none") == -ENODATA);
	CHECK(set_fill(f, "user.huge", 'H', 1000) == -ENOSPC);
	CHECK(get(f, "user.huge", nullptr, 0) == -ENODATA);
	CHECK(holds(f, "user.big", 'B', 300) && holds(f, "user.small", 'm', 200));
	/* An ACL finds the inode area full (92 bytes: an 84-byte attribute) and goes to the block
	 * (the host sees 28 bytes); the mask goes to the mode's group bits. */
	const char *const a = "/mnt/aclblk";
	CHECK(fs_volume::write_new(a, "acl\n") && set_fill(a, "user.fill", 'f', 60) == 0);
	static unsigned char back[64];
	CHECK(set(a, "system.posix_acl_access", ACL, sizeof(ACL)) == 0);
	CHECK(get(a, "system.posix_acl_access", back, sizeof(back)) == long(sizeof(ACL)) &&
	      !memcmp(back, ACL, sizeof(ACL)) && holds(a, "user.fill", 'f', 60));
	struct stat64 st;
	CHECK(stat64(a, &st) == 0 && (st.st_mode & 0777) == 0664);
	/* The block empties: the inode is left without one (host: File ACL 0). */
	const char *const g = "/mnt/emptied";
	CHECK(fs_volume::write_new(g, "emptied\n"));
	CHECK(set_fill(g, "user.a", 'a', 300) == 0 && set_fill(g, "trusted.b", 'b', 300) == 0);
	CHECK(removex(g, "user.a") == 0 && holds(g, "trusted.b", 'b', 300));
	CHECK(removex(g, "trusted.b") == 0 && get(g, "trusted.b", nullptr, 0) == -ENODATA);
}

/*
 * Entries edited one by one, in the inode area (three short values) and in the block (three
 * values too large for the inode): taking out a middle entry, shrinking and growing a value,
 * putting an entry back and replacing one in place leave every other value as it was; the
 * host's e2fsck checks the areas' layout.
 */
void entry_edits()
{
	struct step {
		const char *file;
		const char *name;
		char fill;
		long size; /* 0 removes */
	};
	static const step steps[] = {
	    {"/mnt/edit_i", "user.a", 'a', 8},   {"/mnt/edit_i", "user.b", 'b', 12},
	    {"/mnt/edit_i", "user.c", 'c', 4},   {"/mnt/edit_i", "user.b", 0, 0},
	    {"/mnt/edit_i", "user.a", 'A', 4},   {"/mnt/edit_i", "user.b", 'B', 12},
	    {"/mnt/edit_i", "user.c", 'C', 4},   {"/mnt/edit_b", "user.p", 'p', 300},
	    {"/mnt/edit_b", "user.q", 'q', 200}, {"/mnt/edit_b", "user.r", 'r', 100},
	    {"/mnt/edit_b", "user.q", 0, 0},     {"/mnt/edit_b", "user.p", 'P', 260},
	    {"/mnt/edit_b", "user.q", 'Q', 200}, {"/mnt/edit_b", "user.r", 'R', 100},
	    {"/mnt/edit_b", "user.p", 0, 0},
	};
	/* What each name holds so far (fill 0: absent). */
	struct held {
		const char *file;
		const char *name;
		char fill;
		long size;
	} now[] = {{"/mnt/edit_i", "user.a", 0, 0}, {"/mnt/edit_i", "user.b", 0, 0},
		   {"/mnt/edit_i", "user.c", 0, 0}, {"/mnt/edit_b", "user.p", 0, 0},
		   {"/mnt/edit_b", "user.q", 0, 0}, {"/mnt/edit_b", "user.r", 0, 0}};
	CHECK(fs_volume::write_new("/mnt/edit_i", "edits\n") &&
	      fs_volume::write_new("/mnt/edit_b", "edits\n"));
	for (const step &st : steps) {
		long r = st.size ? set_fill(st.file, st.name, st.fill, st.size)
				 : removex(st.file, st.name);
		if (!CHECK(r == 0))
			printf("ext4xattr: %s %s: %ld\n", st.file, st.name, r);
		for (held &h : now)
			if (!strcmp(h.file, st.file) && !strcmp(h.name, st.name)) {
				h.fill = st.fill;
				h.size = st.size;
			}
		for (const held &h : now) {
			bool ok = h.fill ? holds(h.file, h.name, h.fill, h.size)
					 : get(h.file, h.name, nullptr, 0) == -ENODATA;
			if (!CHECK(ok))
				printf("ext4xattr: after %s %s: %s %s wrong\n", st.file, st.name,
				       h.file, h.name);
		}
	}
}

/*
 * Sharing: four files with the same 300-byte value use one block (4 references); the fourth
 * changing its value leaves it for a block of its own (3 left); a removed file drops its
 * reference (the host finds 2) and a deleted file with a block of its own frees it (e2fsck sees the
 * bitmap). The 1025 files of /mnt/many with one value fill one block's 1024 references and
 * start a second block.
 */
void sharing()
{
	for (int k = 0; k < 4; k++) {
		char path[32];
		snprintf(path, sizeof(path), "/mnt/share%d", k);
		CHECK(fs_volume::write_new(path, "shared\n") &&
		      set_fill(path, "user.shared", 'S', 300) == 0);
	}
	CHECK(set_fill("/mnt/share3", "user.shared", 'T', 300) == 0);
	CHECK(unlink("/mnt/share1") == 0);
	CHECK(holds("/mnt/share0", "user.shared", 'S', 300) &&
	      holds("/mnt/share2", "user.shared", 'S', 300) &&
	      holds("/mnt/share3", "user.shared", 'T', 300));
	CHECK(fs_volume::write_new("/mnt/doomed", "doomed\n") &&
	      set_fill("/mnt/doomed", "user.own", 'D', 400) == 0 && unlink("/mnt/doomed") == 0);
	CHECK(mkdir("/mnt/many", 0755) == 0);
	int bad = 0;
	for (int k = 0; k < 1025; k++) {
		char path[32];
		snprintf(path, sizeof(path), "/mnt/many/f%d", k);
		int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
		if (fd < 0 || close(fd) != 0 || set_fill(path, "user.many", 'M', 300) != 0)
			bad++;
	}
	CHECK(bad == 0);
}

/* What the remount reads back from the disk. */
void after_remount()
{
	CHECK(holds("/mnt/big", "user.big", 'B', 300) && holds("/mnt/big", "user.small", 'm', 200));
	CHECK(holds("/mnt/share0", "user.shared", 'S', 300) &&
	      holds("/mnt/share3", "user.shared", 'T', 300));
	CHECK(holds("/mnt/many/f0", "user.many", 'M', 300) &&
	      holds("/mnt/many/f1024", "user.many", 'M', 300));
	CHECK(get("/mnt/emptied", "user.a", nullptr, 0) == -ENODATA);
	/* A change after the remount rewrites the block read from the disk in place. */
	CHECK(set_fill("/mnt/big", "user.extra", 'e', 300) == 0 &&
	      holds("/mnt/big", "user.big", 'B', 300) && holds("/mnt/big", "user.extra", 'e', 300));
	/* The ACL reads back from its block. */
	static unsigned char back[64];
	CHECK(get("/mnt/aclblk", "system.posix_acl_access", back, sizeof(back)) ==
		  long(sizeof(ACL)) &&
	      !memcmp(back, ACL, sizeof(ACL)));
}

/*
 * Attribute inodes on /dev/tdb (1 KiB blocks): e1 and e2 with one 3000-byte value share an
 * attribute inode (2 references, 1 after e1 drops it); e3's 4000-byte value goes with e3;
 * e4's 2500-byte value replaced by a 2600-byte one leaves only the latter; a 900-byte value
 * would leave less than an eighth of a block free, so it goes to an attribute inode, while an
 * 800-byte one stays in the block; s0 and s1 with one list (a 2000-byte value in an
 * attribute inode, named from their shared block) share the block, and s1 changing its list
 * copies it, the copy taking a second reference to the attribute inode; a value removed and
 * set again at once keeps its attribute inode. The host counts the
 * attribute inodes and their references.
 */
void attribute_inodes()
{
	CHECK(mkdir("/mnt2", 0755) == 0 && mount("/dev/tdb", "/mnt2", "ext4", 0, nullptr) == 0);
	const char *const files[] = {"/mnt2/e1", "/mnt2/e2", "/mnt2/e3", "/mnt2/e4",
				     "/mnt2/e5", "/mnt2/e6", "/mnt2/s0", "/mnt2/s1"};
	for (const char *f : files)
		CHECK(fs_volume::write_new(f, "value inodes\n"));
	CHECK(set_fill("/mnt2/e1", "user.large", 'L', 3000) == 0 &&
	      set_fill("/mnt2/e2", "user.large", 'L', 3000) == 0);
	CHECK(holds("/mnt2/e1", "user.large", 'L', 3000) &&
	      holds("/mnt2/e2", "user.large", 'L', 3000));
	CHECK(removex("/mnt2/e1", "user.large") == 0 && holds("/mnt2/e2", "user.large", 'L', 3000));
	CHECK(set_fill("/mnt2/e3", "user.gone", 'G', 4000) == 0 && unlink("/mnt2/e3") == 0);
	CHECK(set_fill("/mnt2/e4", "user.swap", 'X', 2500) == 0 &&
	      set_fill("/mnt2/e4", "user.swap", 'Y', 2600) == 0 &&
	      holds("/mnt2/e4", "user.swap", 'Y', 2600));
	CHECK(set_fill("/mnt2/e5", "user.edge", 'a', 900) == 0 &&
	      set_fill("/mnt2/e6", "user.edge", 'b', 800) == 0);
	for (int k = 6; k < 8; k++)
		CHECK(set_fill(files[k], "user.fill", 'f', 60) == 0 &&
		      set_fill(files[k], "user.big", 'B', 2000) == 0);
	CHECK(set_fill("/mnt2/s1", "user.more", 'm', 10) == 0);
	/* A value set again right after its removal finds its attribute inode still cached,
	 * without a link while its release waits, and takes it back (one inode, one reference). */
	CHECK(fs_volume::write_new("/mnt2/again", "again\n"));
	CHECK(set_fill("/mnt2/again", "user.again", 'R', 1500) == 0 &&
	      removex("/mnt2/again", "user.again") == 0 &&
	      set_fill("/mnt2/again", "user.again", 'R', 1500) == 0 &&
	      holds("/mnt2/again", "user.again", 'R', 1500));
	/* Thirty values of their own in one block, all released when the file goes (the host
	 * finds none of their inodes left). */
	CHECK(fs_volume::write_new("/mnt2/thirty", "thirty\n"));
	for (int k = 0; k < 30; k++) {
		char name[16];
		snprintf(name, sizeof(name), "user.v%02d", k);
		CHECK(set_fill("/mnt2/thirty", name, char('a' + k), 1000) == 0);
	}
	CHECK(holds("/mnt2/thirty", "user.v29", char('a' + 29), 1000) &&
	      unlink("/mnt2/thirty") == 0);
	CHECK(umount2("/mnt2", 0) == 0 && mount("/dev/tdb", "/mnt2", "ext4", 0, nullptr) == 0);
	CHECK(holds("/mnt2/e2", "user.large", 'L', 3000) &&
	      get("/mnt2/e1", "user.large", nullptr, 0) == -ENODATA);
	CHECK(holds("/mnt2/e4", "user.swap", 'Y', 2600) &&
	      holds("/mnt2/e5", "user.edge", 'a', 900) && holds("/mnt2/e6", "user.edge", 'b', 800));
	CHECK(holds("/mnt2/again", "user.again", 'R', 1500));
	CHECK(holds("/mnt2/s0", "user.big", 'B', 2000) &&
	      holds("/mnt2/s1", "user.big", 'B', 2000) && holds("/mnt2/s1", "user.more", 'm', 10) &&
	      holds("/mnt2/s0", "user.fill", 'f', 60));
	CHECK(umount2("/mnt2", 0) == 0);
}

/*
 * /dev/tdc's files were made on the host with 4-byte extra fields and attributes in the inode:
 * /small's one value is only moved up behind the grown fields, /full's area lacks the room and
 * its smaller value moves to the block; /grow's value in an attribute inode (an entry without
 * a value in the area, the smallest to move) goes to the block too. Any change of the inode grows
 * the fields to the volume's 32 bytes; the values read the same before and after (the host sees the
 * sizes and places).
 */
void grown_fields()
{
	CHECK(mkdir("/mnt3", 0755) == 0 && mount("/dev/tdc", "/mnt3", "ext4", 0, nullptr) == 0);
	static const char *const files[] = {"/mnt3/small", "/mnt3/full", "/mnt3/grow"};
	auto all_hold = [] {
		return holds("/mnt3/small", "user.a", 'a', 4) &&
		       holds("/mnt3/full", "user.m", 'M', 60) &&
		       holds("/mnt3/full", "user.b", 'b', 4) &&
		       holds("/mnt3/grow", "user.big", 'G', 1024) &&
		       holds("/mnt3/grow", "user.m", 'M', 60);
	};
	CHECK(all_hold());
	for (const char *f : files) {
		int fd = open(f, O_WRONLY | O_APPEND);
		CHECK(fd >= 0 && write(fd, "+", 1) == 1 && close(fd) == 0);
	}
	CHECK(all_hold());
	CHECK(umount2("/mnt3", 0) == 0 && mount("/dev/tdc", "/mnt3", "ext4", 0, nullptr) == 0);
	CHECK(all_hold());
	CHECK(umount2("/mnt3", 0) == 0);
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	const char *type = fs_volume::mount_rw();
	if (CHECK(type && !strcmp(type, "ext4"))) {
		one_file();
		entry_edits();
		sharing();
		CHECK(umount2("/mnt", 0) == 0);
		type = fs_volume::mount_rw();
		if (CHECK(type && !strcmp(type, "ext4"))) {
			after_remount();
			CHECK(umount2("/mnt", 0) == 0);
		}
	}
	attribute_inodes();
	grown_fields();
	check::finish("ext4xattr");
	(void)reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return 0;
}
