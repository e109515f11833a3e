/*
 * Swapping to a whole disk, run as the first program on a boot with a
 * blank test disk that takes discards: the program writes a swap header on
 * /dev/tda and turns it on with discarding (the whole area at once, then
 * each cluster as it frees), /proc/swaps, sysinfo and /proc/meminfo show
 * the area, anonymous memory beyond
 * the free RAM is written with a pattern and read back intact, and
 * swapoff brings every page back and empties the listing. Pages go
 * through the compressed swap cache on the way. Powers the system off at
 * the end.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

constexpr long NR_SWAPON = 87, NR_SWAPOFF = 115, NR_FSYNC = 118, NR_MOUNT = 21, NR_MADVISE = 205;
constexpr long MADV_WILLNEED = 3;
constexpr long PAGE = 4096;

long swapon(const char *path, long flags)
{
	return call_kernel(NR_SWAPON, long(path), flags, 0, 0, 0, 0);
}

long swapoff(const char *path)
{
	return call_kernel(NR_SWAPOFF, long(path), 0, 0, 0, 0, 0);
}

void put_word(unsigned char *h, int at, uint32_t v)
{
	for (int k = 0; k < 4; k++)
		h[at + k] = (unsigned char)(v >> (24 - 8 * k));
}

/* A version-1 header for a device of pages pages, with no bad pages. */
bool write_header(const char *path, uint32_t pages)
{
	static unsigned char h[PAGE];
	memset(h, 0, sizeof(h));
	put_word(h, 1024, 1);
	put_word(h, 1028, pages - 1);
	memcpy(h + 4086, "SWAPSPACE2", 10);
	int fd = open(path, O_RDWR);
	if (fd < 0)
		return false;
	bool ok = write(fd, h, PAGE) == PAGE && call_kernel(NR_FSYNC, fd, 0, 0, 0, 0, 0) == 0;
	close(fd);
	return ok;
}

/* The text of /proc/swaps. */
const char *swaps_text(void)
{
	static char buf[512];
	memset(buf, 0, sizeof(buf));
	int fd = open("/proc/swaps", O_RDONLY);
	if (fd < 0)
		return "";
	long n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	if (n < 0)
		buf[0] = '\0';
	return buf;
}

/* A "Name: N kB" line of /proc/meminfo, or -1. */
long meminfo_kb(const char *name)
{
	static char buf[4096];
	memset(buf, 0, sizeof(buf));
	int fd = open("/proc/meminfo", O_RDONLY);
	if (fd < 0)
		return -1;
	long n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	const char *at = n > 0 ? strstr(buf, name) : nullptr;
	return at ? atoi(at + strlen(name)) : -1;
}

/* A counter of /proc/vmstat, or -1. */
long vmstat_count(const char *name)
{
	static char buf[8192];
	memset(buf, 0, sizeof(buf));
	int fd = open("/proc/vmstat", O_RDONLY);
	if (fd < 0)
		return -1;
	long n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	size_t len = strlen(name);
	for (const char *at = n > 0 ? buf : nullptr; at && *at;) {
		if (!strncmp(at, name, len) && at[len] == ' ')
			return atoi(at + len + 1);
		at = strchr(at, '\n');
		at = at ? at + 1 : nullptr;
	}
	return -1;
}

uint32_t pattern(uint32_t page, uint32_t word)
{
	return (page * 2654435761u) ^ (word * 40503u) ^ 0x5a5a0000u;
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	/* The first program: nothing is mounted yet. */
	(void)mkdir("/proc", 0555);
	CHECK(call_kernel(NR_MOUNT, long("proc"), long("/proc"), long("proc"), 0, 0, 0) == 0);
	/* The disk: 32 MiB, 8192 pages. */
	constexpr uint32_t DISK_PAGES = 8192;
	CHECK(write_header("/dev/tda", DISK_PAGES));
	/* A poller of /proc/swaps hears of each swapon and swapoff once. */
	pollfd watch = {open("/proc/swaps", O_RDONLY), POLLIN | POLLPRI | POLLRDNORM, 0};
	CHECK(watch.fd >= 0);
	CHECK(poll(&watch, 1, 0) == 1 && watch.revents == 0x41);
	CHECK(swapon("/dev/tda", 0x10000) == 0);
	CHECK(poll(&watch, 1, 0) == 1 && watch.revents == 0x4b);
	CHECK(poll(&watch, 1, 0) == 1 && watch.revents == 0x41);
	CHECK(swapon("/dev/tda", 0) == -EBUSY);
	CHECK(poll(&watch, 1, 0) == 1 && watch.revents == 0x41);
	const char *listing = swaps_text();
	bool listed = CHECK(strstr(listing, "/dev/tda") != nullptr);
	listed &= CHECK(strstr(listing, "partition\t32764\t\t0\t\t-1\n") != nullptr);
	if (!listed)
		printf("  /proc/swaps: [%s]\n", listing);

	sysinfo_record si;
	CHECK(sysinfo(&si) == 0);
	CHECK(si.totalswap * si.mem_unit == (DISK_PAGES - 1) * PAGE);
	CHECK(meminfo_kb("SwapTotal:") == long(DISK_PAGES - 1) * 4);
	CHECK(meminfo_kb("SwapFree:") == long(DISK_PAGES - 1) * 4);

	/* More than the free memory, so that part of it must go to the disk. */
	unsigned long bytes = si.freeram * si.mem_unit + 8 * 1024 * 1024;
	uint32_t pages = uint32_t(bytes / PAGE);
	auto *mem = static_cast<uint32_t *>(mmap(nullptr, pages * PAGE, PROT_READ | PROT_WRITE,
						 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
	CHECK(mem != MAP_FAILED);
	if (mem != MAP_FAILED) {
		/* A few words a page suffice to tell each page's content apart. */
		for (uint32_t p = 0; p < pages; p++) {
			for (uint32_t w = 0; w < PAGE / 4; w += 64)
				mem[p * (PAGE / 4) + w] = pattern(p, w);
		}
		CHECK(sysinfo(&si) == 0 && si.freeswap < si.totalswap);
		long swap_free = meminfo_kb("SwapFree:");
		CHECK(swap_free >= 0 && swap_free < long(DISK_PAGES - 1) * 4);
		/* The compressed cache took pages on their way out. */
		CHECK(meminfo_kb("Zswapped:") > 0);
		/*
		 * Will-need advice reads swapped-out pages back without touching them: the
		 * first megabyte, written first, went out first.
		 */
		long before = vmstat_count("pswpin") + vmstat_count("zswpin");
		CHECK(call_kernel(NR_MADVISE, long(mem), 256 * PAGE, MADV_WILLNEED, 0, 0, 0) == 0);
		CHECK(vmstat_count("pswpin") + vmstat_count("zswpin") > before);
		CHECK(meminfo_kb("SwapCached:") > 0);
		uint32_t bad = 0;
		for (uint32_t p = 0; p < pages; p++)
			for (uint32_t w = 0; w < PAGE / 4; w += 64)
				bad += mem[p * (PAGE / 4) + w] != pattern(p, w);
		if (!CHECK(bad == 0))
			printf("  %u words differ\n", bad);
		/* Swapoff brings what is still out back into memory: the first half is dropped
		 * first.
		 */
		CHECK(munmap(mem, pages / 2 * PAGE) == 0);
		CHECK(swapoff("/dev/tda") == 0);
		bad = 0;
		for (uint32_t p = pages / 2; p < pages; p++)
			for (uint32_t w = 0; w < PAGE / 4; w += 64)
				bad += mem[p * (PAGE / 4) + w] != pattern(p, w);
		CHECK(bad == 0);
		CHECK(munmap(mem + pages / 2 * (PAGE / 4), (pages - pages / 2) * PAGE) == 0);
	} else {
		CHECK(swapoff("/dev/tda") == 0);
	}
	CHECK(!strcmp(swaps_text(), "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n"));
	CHECK(poll(&watch, 1, 0) == 1 && watch.revents == 0x4b);
	close(watch.fd);
	CHECK(sysinfo(&si) == 0 && si.totalswap == 0);
	CHECK(meminfo_kb("SwapTotal:") == 0 && meminfo_kb("SwapFree:") == 0);
	CHECK(meminfo_kb("SwapCached:") == 0);
	CHECK(meminfo_kb("Zswapped:") == 0);
	CHECK(swapoff("/dev/tda") == -EINVAL);
	/* Again at a given priority, discarding clusters only; the header survived. */
	CHECK(swapon("/dev/tda", 0x10000 | 0x40000 | 0x8000 | 5) == 0);
	CHECK(strstr(swaps_text(), "partition\t32764\t\t0\t\t5\n") != nullptr);
	CHECK(swapoff("/dev/tda") == 0);
	check::finish("swapdisk");
	(void)reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return 0;
}
