/*
 * Swap areas from user space: the caller and flag checks of swapon and
 * swapoff, a tmpfs file (no read operation), /proc/swaps, and the header
 * checks on files of a ramfs mount, down to the block mapping a ramfs file
 * lacks.
 */
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "kernel_log.h"

namespace
{

constexpr long NR_MOUNT = 21, NR_UMOUNT2 = 52;
constexpr long PAGE = 4096;
constexpr int HEADER_PAGES = 10;

using check::swapoff;
using check::swapon;

void put_word(unsigned char *h, int at, uint32_t v, bool swapped)
{
	for (int k = 0; k < 4; k++) {
		int shift = swapped ? 8 * k : 24 - 8 * k;
		h[at + k] = (unsigned char)(v >> shift);
	}
}

/* A file of HEADER_PAGES pages whose page 0 is the given header. */
bool write_area(const char *path, const unsigned char *header)
{
	int fd = open(path, O_CREAT | O_TRUNC | O_RDWR, 0600);
	if (fd < 0)
		return false;
	static unsigned char zero[PAGE];
	bool ok = write(fd, header, PAGE) == PAGE;
	for (int p = 1; ok && p < HEADER_PAGES; p++)
		ok = write(fd, zero, PAGE) == PAGE;
	close(fd);
	return ok;
}

struct header_case {
	const char *what;
	bool signature;
	uint32_t version, last, bad;
	bool swapped;
	const char *message;
};

void header_cases(void)
{
	CHECK(mkdir("/swap-r", 0755) == 0);
	CHECK(call_kernel(NR_MOUNT, long("none"), long("/swap-r"), long("ramfs"), 0, 0, 0) == 0);
	const header_case cases[] = {
	    {"no signature", false, 1, 9, 0, false, "Unable to find swap-space signature"},
	    {"version 2", true, 2, 9, 0, false, "Unable to handle swap header version 2"},
	    {"empty", true, 1, 0, 0, false, "Empty swap-file"},
	    {"short", true, 1, 20, 0, false, "Swap area shorter than signature indicates"},
	    {"swapped, 638 bad", true, 1, 9, 638, true, nullptr},
	    {"bad pages in a file", true, 1, 9, 1, false, nullptr},
	    {"valid", true, 1, 9, 0, false, "swapon: swapfile has holes"},
	    {"valid, swapped", true, 1, 9, 0, true, "swapon: swapfile has holes"},
	};
	for (const auto &c : cases) {
		static unsigned char h[PAGE];
		memset(h, 0, sizeof(h));
		if (c.signature)
			memcpy(h + 4086, "SWAPSPACE2", 10);
		put_word(h, 1024, c.version, c.swapped);
		put_word(h, 1028, c.last, c.swapped);
		put_word(h, 1032, c.bad, c.swapped);
		for (uint32_t k = 0; k < c.bad && k < 637; k++)
			put_word(h, 1536 + 4 * int(k), 1, c.swapped);
		CHECK(write_area("/swap-r/area", h));
		check::log_mark();
		long r = swapon("/swap-r/area", 0);
		bool ok = r == -EINVAL && (!c.message || check::log_has(c.message));
		if (!CHECK(ok))
			printf("  %s: swapon gave %ld\n", c.what, r);
	}
	/* Nothing was enabled by any of them. */
	CHECK(swapoff("/swap-r/area") == -EINVAL);
	CHECK(unlink("/swap-r/area") == 0);
	CHECK(call_kernel(NR_UMOUNT2, long("/swap-r"), 0, 0, 0, 0, 0) == 0);
}

void caller_checks(void)
{
	static unsigned char h[PAGE];
	CHECK(write_area("/swap-t", h));
	/* A non-root caller is refused before anything is looked at. */
	int status = check::child_status([] {
		if (setuid(1000) != 0)
			_exit(2);
		_exit(swapon("/swap-t", 0) == -EPERM && swapoff("/swap-t") == -EPERM ? 0 : 1);
	});
	CHECK(status == 0);
	CHECK(swapon("/swap-t", 0x80000) == -EINVAL);
	/* The root is tmpfs: its files have no read operation for the header. */
	check::log_mark();
	CHECK(swapon("/swap-t", 0) == -EINVAL);
	CHECK(!check::log_has("swap-space signature"));
	CHECK(swapoff("/swap-t") == -EINVAL);
	CHECK(swapon("/no-such-file", 0) == -ENOENT);
	CHECK(swapoff("/no-such-file") == -ENOENT);
	CHECK(swapon(reinterpret_cast<const char *>(16), 0) == -EFAULT);
	CHECK(unlink("/swap-t") == 0);
}

void listing(void)
{
	int fd = open("/proc/swaps", O_RDONLY);
	CHECK(fd >= 0);
	char buf[256] = {};
	long n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	CHECK(n == 39 && !strcmp(buf, "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n"));
	/* The read-ahead setting: 3 on a system of more than 4095 pages, 0 to 31. */
	int pc = open("/proc/sys/vm/page-cluster", O_RDWR);
	CHECK(pc >= 0);
	memset(buf, 0, sizeof(buf));
	CHECK(read(pc, buf, sizeof(buf) - 1) == 2 && !strcmp(buf, "3\n"));
	CHECK(lseek(pc, 0, SEEK_SET) == 0 && write(pc, "32", 2) == -1 && errno == EINVAL);
	CHECK(lseek(pc, 0, SEEK_SET) == 0 && write(pc, "0", 1) == 1);
	CHECK(lseek(pc, 0, SEEK_SET) == 0 && read(pc, buf, sizeof(buf) - 1) == 2 && buf[0] == '0');
	CHECK(lseek(pc, 0, SEEK_SET) == 0 && write(pc, "3", 1) == 1);
	close(pc);
	sysinfo_record si;
	CHECK(sysinfo(&si) == 0 && si.totalswap == 0 && si.freeswap == 0);
	/* /proc/meminfo agrees: no area, no swap. */
	static char meminfo[4096];
	int mi = open("/proc/meminfo", O_RDONLY);
	CHECK(mi >= 0 && read(mi, meminfo, sizeof(meminfo) - 1) > 0);
	close(mi);
	CHECK(strstr(meminfo, "\nSwapCached:            0 kB\n") != nullptr);
	CHECK(strstr(meminfo, "\nSwapTotal:             0 kB\n") != nullptr);
	CHECK(strstr(meminfo, "\nSwapFree:              0 kB\n") != nullptr);
	/* Address read-ahead: on by default, a boolean word, anything else refused. */
	const char *ra = "/sys/kernel/mm/swap/vma_ra_enabled";
	CHECK(!strcmp(check::file_text(ra), "true\n"));
	int rf = open(ra, O_WRONLY);
	CHECK(rf >= 0);
	CHECK(write(rf, "0", 1) == 1);
	CHECK(!strcmp(check::file_text(ra), "false\n"));
	CHECK(write(rf, "maybe", 5) == -1 && errno == EINVAL);
	CHECK(write(rf, "y", 1) == 1);
	CHECK(!strcmp(check::file_text(ra), "true\n"));
	close(rf);
}

} // namespace

int main(int, char **, char **)
{
	caller_checks();
	header_cases();
	listing();
	return check::finish("swap");
}
