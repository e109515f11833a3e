/*
 * The swap-backed memory file system from user space: the root's
 * statistics, holes that read as zeros without taking a block, writes that
 * take one, hole punching, shared anonymous and /dev/zero mappings across
 * fork, and the mount options and remount refusals through the
 * configuration calls.
 */
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

// Checks tmpfs by making kernel calls and comparing statistics, file contents and error codes with
// exact expected values. Each mount test creates its own directory under the root, mounts there,
// takes block and inode counts through fs_stats, and unmounts before it returns. The directories
// stay behind, so the mkdir checks need a root without them. Option tests go through a
// configuration descriptor: set one parameter, commit it, then read the message queued on that
// same descriptor. Results of call_kernel carry the error as a negative number, while the
// library-style calls give -1 and set errno, so the two are compared differently.
constexpr long NR_STATFS = 99, NR_FTRUNCATE = 93, NR_FALLOCATE = 309, NR_MOUNT = 21,
	       NR_UMOUNT2 = 52, NR_FSOPEN = 430, NR_FSCONFIG = 431, NR_FSPICK = 433;
constexpr int AT_CWD = -100;
constexpr unsigned CFG_FLAG = 0, CFG_STRING = 1, CFG_CREATE = 6, CFG_RECONFIGURE = 7;
constexpr int KEEP_SIZE = 1, PUNCH_HOLE = 2;
constexpr uint32_t TMPFS_MAGIC = 0x01021994;
constexpr long PAGE = 4096;

// The kernel fills this record through its address, so the order and width of the fields must stay
// as they are, including those no test reads.
struct statfs_record {
	uint32_t type, block_size, blocks, free_blocks, available_blocks, files, free_files;
	uint32_t fs_id[2], name_max, fragment_size, flags, spare[4];
};

bool fs_stats(const char *path, statfs_record *st)
{
	return call_kernel(NR_STATFS, long(path), long(st), 0, 0, 0, 0) == 0;
}

unsigned long ram_pages(void)
{
	sysinfo_record si;
	if (sysinfo(&si) != 0)
		return 0;
	// Widened to 64 bits before multiplying, because the RAM size in bytes may not fit in 32. A
	// failed sysinfo gives 0 pages.
	return (unsigned long)((unsigned long long)si.totalram * si.mem_unit / PAGE);
}

long fallocate(int fd, int mode, long long offset, long long len)
{
	// Each 64-bit value travels as two 32-bit arguments, high word first. An offset of 4 GiB +
	// 4096 becomes 1 and 4096.
	return call_kernel(NR_FALLOCATE, fd, mode, long(offset >> 32), long(offset & 0xffffffff),
			   long(len >> 32), long(len & 0xffffffff));
}

long mnt(const char *target, const char *data)
{
	// A null data string mounts with the defaults. The flags argument stays 0, so everything a
	// test varies is in the option string.
	return call_kernel(NR_MOUNT, long("none"), long(target), long("tmpfs"), 0, long(data), 0);
}

long umnt(const char *target)
{
	return call_kernel(NR_UMOUNT2, long(target), 0, 0, 0, 0, 0);
}

long fsconfig(long fd, unsigned cmd, const char *key, const char *value)
{
	return call_kernel(NR_FSCONFIG, fd, long(cmd), long(key), long(value), 0, 0);
}

/* The first message waiting in a configuration descriptor. */
const char *message(long fd)
{
	// The buffer is shared by all calls, so a result holds only until the next one. Clearing it
	// and reading one byte less than its size keeps the text terminated; an empty queue or a
	// failed read gives "", which contains no expected message.
	static char msg[160];
	memset(msg, 0, sizeof(msg));
	long n = read(int(fd), msg, sizeof(msg) - 1);
	return n > 0 ? msg : "";
}

bool all_zero(const char *buf, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (buf[i])
			return false;
	return true;
}

void root_statistics(void)
{
	statfs_record st;
	CHECK(fs_stats("/", &st));
	CHECK(st.type == TMPFS_MAGIC);
	CHECK(st.block_size == 4096);
	/*
	 * Half of RAM as the boot saw it: the contiguous areas join RAM after
	 * the root mount, and start-up frees the initial archive and its own
	 * code later (a few MiB, growing with the archive).
	 */
	long cma_kb = check::meminfo_kb("CmaTotal:");
	CHECK(cma_kb >= 0);
	unsigned long half = ram_pages() / 2;
	// CmaTotal is in KiB, so dividing by 4 gives 4 KiB pages. With 65536 pages of RAM and 16384
	// KiB of contiguous areas this is (65536 - 4096) / 2 = 30720, and the next check, with a
	// sixteenth (1920) of slack, accepts 28800 to 30720 blocks.
	unsigned long at_boot = (ram_pages() - (unsigned long)(cma_kb > 0 ? cma_kb : 0) / 4) / 2;
	CHECK(st.blocks <= at_boot && st.blocks + at_boot / 16 >= at_boot);

	/* A fresh default mount: exactly half of RAM, and as many inodes. */
	CHECK(mkdir("/tmpfs-d", 0755) == 0);
	CHECK(mnt("/tmpfs-d", nullptr) == 0);
	CHECK(fs_stats("/tmpfs-d", &st));
	CHECK(st.type == TMPFS_MAGIC && st.blocks == half && st.free_blocks == half);
	// The default inode count is capped at 4194303, the largest nr_inodes that option_table sees
	// accepted.
	CHECK(st.files == (half < 4194303 ? half : 4194303));
	CHECK(umnt("/tmpfs-d") == 0);
	struct stat64 sb;
	CHECK(stat64("/sys/fs/tmpfs", &sb) == 0 && (sb.st_mode & 0170000) == 0040000);
}

void holes(void)
{
	CHECK(mkdir("/tmpfs-h", 0755) == 0);
	CHECK(mnt("/tmpfs-h", "size=64k") == 0);
	statfs_record before, after;
	CHECK(fs_stats("/tmpfs-h", &before) && before.blocks == 16);
	int fd = open("/tmpfs-h/f", O_CREAT | O_RDWR, 0644);
	CHECK(fd >= 0);
	CHECK(call_kernel(NR_FTRUNCATE, fd, 3 * PAGE, 0, 0, 0, 0) == 0);

	/* A hole reads as zeros and takes no block. */
	char buf[PAGE];
	// Filled with a non-zero pattern first, so that a read which leaves the buffer untouched can't
	// pass for zeros.
	memset(buf, 0x5a, sizeof(buf));
	CHECK(pread64(fd, buf, PAGE, PAGE) == PAGE && all_zero(buf, PAGE));
	CHECK(fs_stats("/tmpfs-h", &after) && after.free_blocks == before.free_blocks);
	struct stat64 sb;
	CHECK(fstat64(fd, &sb) == 0 && sb.st_blocks == 0 && sb.st_size == 3 * PAGE);

	/* A write into it takes exactly one. */
	CHECK(lseek(fd, PAGE + 100, SEEK_SET) == PAGE + 100);
	CHECK(write(fd, "data", 4) == 4);
	CHECK(fs_stats("/tmpfs-h", &after) && after.free_blocks == before.free_blocks - 1);
	// st_blocks counts 512-byte units, so one 4096-byte page shows as 8.
	CHECK(fstat64(fd, &sb) == 0 && sb.st_blocks == 8);
	// The four bytes sit at 100 to 103 of the page; the rest of the newly taken page must read as
	// zeros on both sides of them.
	CHECK(pread64(fd, buf, PAGE, PAGE) == PAGE && !memcmp(buf + 100, "data", 4) &&
	      all_zero(buf, 100) && all_zero(buf + 104, PAGE - 104));

	/* Punching it out: zeros again, the size kept, the block given back. */
	CHECK(fallocate(fd, PUNCH_HOLE | KEEP_SIZE, PAGE, PAGE) == 0);
	CHECK(pread64(fd, buf, PAGE, PAGE) == PAGE && all_zero(buf, PAGE));
	CHECK(fstat64(fd, &sb) == 0 && sb.st_size == 3 * PAGE && sb.st_blocks == 0);
	CHECK(fs_stats("/tmpfs-h", &after) && after.free_blocks == before.free_blocks);
	CHECK(fallocate(fd, 0x40, 0, PAGE) == -EOPNOTSUPP);

	/* Preallocation past the limit, then filling the mount. */
	CHECK(fallocate(fd, 0, 0, 17 * PAGE) == -ENOSPC);
	// 16 pages are the whole 64k mount. Without KEEP_SIZE the file also grows, from 3 pages to 16.
	CHECK(fallocate(fd, 0, 0, 16 * PAGE) == 0);
	CHECK(fstat64(fd, &sb) == 0 && sb.st_size == 16 * PAGE);
	CHECK(fs_stats("/tmpfs-h", &after) && after.free_blocks == 0);
	// Creating the file still works on a full mount, since an inode takes no data block; the first
	// byte written needs a page and fails.
	int g = open("/tmpfs-h/g", O_CREAT | O_RDWR, 0644);
	CHECK(g >= 0 && write(g, "x", 1) == -1 && errno == ENOSPC);
	close(g);
	// The descriptor is closed before the unlink because an open file would keep its pages, and
	// the count below expects all 16 back.
	close(fd);
	CHECK(unlink("/tmpfs-h/f") == 0);
	CHECK(fs_stats("/tmpfs-h", &after) && after.free_blocks == 16);
	CHECK(umnt("/tmpfs-h") == 0);
}

/* A child writes through a mapping; whether the parent sees it. */
bool shared_with_child(volatile char *p)
{
	// Needs a mapping of two pages. The first is written before the fork and again by the child,
	// the second is written only by the child, so both a page already present and one written
	// later are covered.
	p[0] = 'p';
	pid_t pid = fork();
	if (pid == 0) {
		p[0] = 'c';
		p[PAGE + 1] = 'c';
		// Leaves at once, so that the child doesn't run the remaining tests as well.
		_exit(0);
	}
	int status = 0;
	// Waiting for the child makes sure both of its writes are done before they are looked at. True
	// therefore means a clean exit and both bytes seen.
	if (pid < 0 || waitpid(pid, &status, 0) != pid || status != 0)
		return false;
	return p[0] == 'c' && p[PAGE + 1] == 'c';
}

void shared_mappings(void)
{
	void *a =
	    mmap(nullptr, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	CHECK(a != MAP_FAILED);
	if (a != MAP_FAILED) {
		CHECK(all_zero(static_cast<char *>(a), 2 * PAGE));
		CHECK(shared_with_child(static_cast<char *>(a)));
		CHECK(munmap(a, 2 * PAGE) == 0);
	}
	int z = open("/dev/zero", O_RDWR);
	CHECK(z >= 0);
	void *s = mmap(nullptr, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, z, 0);
	CHECK(s != MAP_FAILED);
	if (s != MAP_FAILED) {
		CHECK(shared_with_child(static_cast<char *>(s)));
		CHECK(munmap(s, 2 * PAGE) == 0);
	}
	// The private counterpart: the child writes to its own copies, so the parent must still find
	// its 'p' in the first page.
	void *q = mmap(nullptr, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE, z, 0);
	CHECK(q != MAP_FAILED);
	if (q != MAP_FAILED) {
		CHECK(all_zero(static_cast<char *>(q), 2 * PAGE));
		CHECK(!shared_with_child(static_cast<char *>(q)));
		CHECK(static_cast<char *>(q)[0] == 'p');
		CHECK(munmap(q, 2 * PAGE) == 0);
	}
	close(z);
}

/* An option given to a fresh context: the call's result and its message. */
long option(const char *key, const char *value, const char *want_msg)
{
	long fd = call_kernel(NR_FSOPEN, long("tmpfs"), 0, 0, 0, 0, 0);
	if (fd < 0)
		return -1000;
	// The refusal may come from the parameter itself or, once that is accepted, from creating the
	// file system; r holds whichever failed first.
	long r = fsconfig(fd, CFG_STRING, key, value);
	if (r == 0)
		r = fsconfig(fd, CFG_CREATE, nullptr, nullptr);
	// -1000 (no context) and -2000 (expected message absent) match no result in the table, so
	// either one shows up as a mismatch. The message has to be read before the descriptor is
	// closed.
	if (want_msg && !strstr(message(fd), want_msg))
		r = -2000;
	close(int(fd));
	return r;
}

void option_table(void)
{
	unsigned long total = ram_pages();
	// The size limits meet at the same page count: 8796093022208 / 4096 = 2147483648 is refused,
	// while 8796093018112 is one page less, 2147483647, the largest nr_blocks accepted too.
	struct {
		const char *key, *value;
		long result;
		const char *msg;
	} cases[] = {
	    {"size", "50%", 0, nullptr},
	    {"size", "1m", 0, nullptr},
	    {"size", "10x", -EINVAL, "Bad value for 'size'"},
	    {"size", "50%x", -EINVAL, "Bad value for 'size'"},
	    {"nr_inodes", "4194303", 0, nullptr},
	    {"nr_inodes", "4194304", -EINVAL, "Bad value for 'nr_inodes'"},
	    {"nr_inodes", "4k", 0, nullptr},
	    {"nr_inodes", "12q", -EINVAL, "Bad value for 'nr_inodes'"},
	    /* 2^31 pages would read as a 32-bit limit of 0, unlimited: refused. */
	    {"size", "8796093022208", -EINVAL, "Bad value for 'size'"},
	    {"size", "8796093018112", 0, nullptr},
	    {"size", "100000000000000%", -EINVAL, "Bad value for 'size'"},
	    {"nr_blocks", "2147483648", -EINVAL, "Bad value for 'nr_blocks'"},
	    {"nr_blocks", "2147483647", 0, nullptr},
	    {"huge", "never", 0, nullptr},
	    {"huge", "always", -EINVAL, "Unsupported parameter 'huge'"},
	    {"mpol", "default", -EINVAL, "Unsupported parameter 'mpol'"},
	    {"mode", "0700", 0, nullptr},
	};
	for (auto &c : cases) {
		long r = option(c.key, c.value, c.msg);
		if (!CHECK(r == c.result))
			printf("  %s=%s gave %ld\n", c.key, c.value, r);
	}
	long fd = call_kernel(NR_FSOPEN, long("tmpfs"), 0, 0, 0, 0, 0);
	CHECK(fsconfig(fd, CFG_FLAG, "inode64", nullptr) == -EINVAL);
	CHECK(strstr(message(fd), "Cannot use inode64"));
	close(int(fd));

	/* 50% of RAM, rounded up to pages, through the legacy option string. */
	CHECK(mkdir("/tmpfs-o", 0755) == 0);
	CHECK(mnt("/tmpfs-o", "size=50%,nr_inodes=1000,mode=0700") == 0);
	statfs_record st;
	// The 50ull keeps the product in 64 bits. An odd page count shows the rounding: 65535 pages
	// give 134215680 bytes, or 32767.5 pages, so 32768 blocks are expected, where a default mount
	// has 32767.
	unsigned long long bytes = 50ull * PAGE * total / 100;
	CHECK(fs_stats("/tmpfs-o", &st) && st.blocks == (bytes + PAGE - 1) / PAGE);
	// The mount's root directory already uses one of the 1000 inodes.
	CHECK(st.files == 1000 && st.free_files == 999);
	struct stat64 sb;
	CHECK(stat64("/tmpfs-o", &sb) == 0 && (sb.st_mode & 07777) == 0700);
	CHECK(umnt("/tmpfs-o") == 0);
}

/* A remount of path with one option: the result and its message. */
long remount(const char *path, const char *key, const char *value, const char *want_msg)
{
	long fd = call_kernel(NR_FSPICK, AT_CWD, long(path), 0, 0, 0, 0);
	if (fd < 0)
		return -1000;
	// A null value sends the key as a flag, as for noswap. The change is applied only by the
	// reconfigure step, which is skipped if the key is refused.
	long r = fsconfig(fd, value ? CFG_STRING : CFG_FLAG, key, value);
	if (r == 0)
		r = fsconfig(fd, CFG_RECONFIGURE, nullptr, nullptr);
	if (want_msg && !strstr(message(fd), want_msg))
		r = -2000;
	close(int(fd));
	return r;
}

void remounts(void)
{
	CHECK(mkdir("/tmpfs-r", 0755) == 0);
	// Zero means no limit for both options. A limit can't be added to such a mount later, but
	// giving zero again is accepted.
	CHECK(mnt("/tmpfs-r", "size=0,nr_inodes=0") == 0);
	CHECK(remount("/tmpfs-r", "size", "1m", "Cannot retroactively limit size") == -EINVAL);
	CHECK(remount("/tmpfs-r", "size", "0", nullptr) == 0);
	CHECK(remount("/tmpfs-r", "nr_inodes", "10", "Cannot retroactively limit inodes") ==
	      -EINVAL);
	CHECK(umnt("/tmpfs-r") == 0);

	CHECK(mnt("/tmpfs-r", "size=16k,nr_inodes=4") == 0);
	int fd = open("/tmpfs-r/a", O_CREAT | O_RDWR, 0644);
	char buf[2 * PAGE] = {1};
	// From here the mount uses 2 of its 4 pages, and with the root directory, a and b, 3 of its 4
	// inodes. The remounts below go one under these counts, which is refused, and then exactly to
	// them, which is accepted.
	CHECK(fd >= 0 && write(fd, buf, sizeof(buf)) == 2 * PAGE);
	close(fd);
	int b = open("/tmpfs-r/b", O_CREAT | O_RDWR, 0644);
	CHECK(b >= 0);
	close(b);
	CHECK(remount("/tmpfs-r", "size", "4k", "Too small a size for current use") == -EINVAL);
	CHECK(remount("/tmpfs-r", "nr_inodes", "2", "Too few inodes for current use") == -EINVAL);
	CHECK(remount("/tmpfs-r", "size", "8k", nullptr) == 0);
	CHECK(remount("/tmpfs-r", "nr_inodes", "3", nullptr) == 0);
	statfs_record st;
	CHECK(fs_stats("/tmpfs-r", &st) && st.blocks == 2 && st.free_blocks == 0);
	CHECK(st.files == 3 && st.free_files == 0);
	// All 3 inodes are in use, so creating a third file fails even before any data is written.
	CHECK(open("/tmpfs-r/c", O_CREAT | O_RDWR, 0644) == -1 && errno == ENOSPC);
	CHECK(remount("/tmpfs-r", "noswap", nullptr, "Cannot disable swap on remount") == -EINVAL);
	CHECK(umnt("/tmpfs-r") == 0);
}

/* Short link targets live in the inode, longer ones in a page of their own. */
void links(void)
{
	CHECK(mkdir("/tmpfs-l", 0755) == 0);
	CHECK(mnt("/tmpfs-l", nullptr) == 0);
	static char target[4097];
	char back[4097];
	struct stat64 st0;
	// The terminating zero counts towards the space: 127 characters need 128 bytes and stay in the
	// inode, 128 need a page, and 4095 fill that page exactly. One more is too long.
	struct {
		int len;
		int result;
		unsigned long long blocks;
	} cases[] = {{127, 0, 0}, {128, 0, 8}, {4095, 0, 8}, {4096, -ENAMETOOLONG, 0}};
	for (auto &c : cases) {
		memset(target, 't', c.len);
		target[c.len] = 0;
		(void)unlink("/tmpfs-l/s");
		int r = symlink(target, "/tmpfs-l/s") == 0 ? 0 : -errno;
		if (!CHECK(r == c.result))
			printf("  symlink of %d gave %d\n", c.len, r);
		if (r)
			continue;
		struct stat64 st;
		CHECK(lstat64("/tmpfs-l/s", &st) == 0 && st.st_size == c.len &&
		      st.st_blocks == c.blocks);
		// readlink adds no terminating zero, so the length is checked and exactly that many bytes
		// are compared.
		CHECK(readlink("/tmpfs-l/s", back, sizeof(back)) == c.len &&
		      !memcmp(back, target, c.len));
	}
	// The last case removed the previous link and then failed, so a refused symlink must leave no
	// name behind.
	CHECK(lstat64("/tmpfs-l/s", &st0) == -1 && errno == ENOENT);
	CHECK(umnt("/tmpfs-l") == 0);
}

} // namespace

int main(int, char **, char **)
{
	root_statistics();
	holes();
	shared_mappings();
	option_table();
	remounts();
	links();
	return check::finish("tmpfs");
}
