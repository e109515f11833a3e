/*
 * Swapping to a whole disk, run as the first program on a boot with a
 * blank test disk that takes discards: the program writes a swap header on
 * /dev/tda and turns it on with discarding (the whole area at once, then
 * each cluster as it frees); /proc/swaps, sysinfo and /proc/meminfo show
 * the area. Anonymous memory beyond the free RAM is written with a pattern
 * and read back intact, will-need advice reads swapped-out pages back into
 * the swap cache, and swapoff brings every page back and empties the
 * listing. Then, with the area on again, a System V segment paged out on
 * advice reports its pages in swap, a tmpfs file and a shared anonymous
 * mapping that together exceed the free RAM are written and read back
 * intact, smaps counts their pages in swap, and after swapoff the rest of
 * the file still reads back right. Last, the area goes on once more at
 * priority 5, discarding clusters only. Pages go through the compressed
 * swap cache on the way. Powers the system off at the end.
 *
 * With the argument "pressure" (and a round count), over a disk smaller
 * than the memory a child holds: swapoff while the child holds more than
 * the memory can take back, so that the out-of-memory killer ends the
 * child while swapoff walks the address spaces; and a child that exits
 * while its pages are going out. swapoff returns each time, and the area
 * turns on and off again afterwards.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

constexpr long NR_FSYNC = 118, NR_MOUNT = 21, NR_FTRUNCATE = 93, NR_MADVISE = 205, NR_SHMGET = 395,
	       NR_SHMCTL = 396, NR_SHMAT = 397, NR_SHMDT = 398;
constexpr long MADV_WILLNEED = 3, MADV_FREE = 8;
constexpr int MADV_PAGEOUT = 21;
constexpr long PAGE = 4096;

using check::swapoff;
using check::swapon;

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
	return check::file_whole("/proc/swaps", buf, sizeof(buf));
}

/* A counter of /proc/vmstat, or -1. */
long vmstat_count(const char *name)
{
	static char buf[8192];
	size_t len = strlen(name);
	for (const char *at = check::file_whole("/proc/vmstat", buf, sizeof(buf)); *at;) {
		if (!strncmp(at, name, len) && at[len] == ' ')
			return atoi(at + len + 1);
		at = strchr(at, '\n');
		if (!at)
			break;
		at++;
	}
	return -1;
}

uint32_t pattern(uint32_t page, uint32_t word)
{
	return (page * 2654435761u) ^ (word * 40503u) ^ 0x5a5a0000u;
}

/* The page's words as pattern gives them, every 64th word; the others 0. */
void fill_page(uint32_t *buf, uint32_t page)
{
	memset(buf, 0, PAGE);
	for (uint32_t w = 0; w < PAGE / 4; w += 64)
		buf[w] = pattern(page, w);
}

/* Pages [from, to) of the file whose pattern differs. */
uint32_t file_bad_pages(int fd, uint32_t from, uint32_t to)
{
	static uint32_t got[PAGE / 4], want[PAGE / 4];
	uint32_t bad = 0;
	for (uint32_t p = from; p < to; p++) {
		fill_page(want, p);
		bad += pread64(fd, got, PAGE, (long long)p * PAGE) != PAGE ||
		       memcmp(got, want, PAGE) != 0;
	}
	return bad;
}

/* The "Swap:" figure (kB) of the smaps record of the area starting at addr, or -1. */
long smaps_swap_kb(const void *addr)
{
	static char buf[32768];
	char head[16];
	snprintf(head, sizeof(head), "%08lx-", (unsigned long)addr);
	const char *at = strstr(check::file_whole("/proc/self/smaps", buf, sizeof(buf)), head);
	at = at ? strstr(at, "\nSwap:") : nullptr;
	return at ? atoi(at + 7) : -1;
}

/* The last ("swap") column of the /proc/sysvipc/shm line of segment id, or -1. */
long sysvipc_swap_bytes(long id)
{
	static char buf[4096];
	for (char *line = strchr(check::file_whole("/proc/sysvipc/shm", buf, sizeof(buf)), '\n');
	     line && line[1]; line = strchr(line + 1, '\n')) {
		char *at = line + 1;
		unsigned long v[16];
		int k = 0;
		while (k < 16) {
			char *end;
			v[k] = strtoul(at, &end, 8 * (k == 2) + 10 * (k != 2));
			if (end == at)
				break;
			at = end;
			k++;
		}
		if (k == 16 && long(v[1]) == id)
			return long(v[15]);
	}
	return -1;
}

/* A System V segment paged out on advice reports its pages in swap. */
void system_v_segment(void)
{
	constexpr long SEGMENT_PAGES = 64, SHM_INFO = 14, IPC_RMID = 0;
	long id = call_kernel(NR_SHMGET, 0, SEGMENT_PAGES * PAGE, 0600, 0, 0, 0);
	CHECK(id >= 0);
	long at = call_kernel(NR_SHMAT, id, 0, 0, 0, 0, 0);
	bool ok = CHECK((unsigned long)at < (unsigned long)-4095 && at != 0);
	if (ok) {
		auto *words = reinterpret_cast<uint32_t *>(at);
		for (uint32_t p = 0; p < SEGMENT_PAGES; p++)
			words[p * (PAGE / 4)] = pattern(p, 1);
		CHECK(call_kernel(NR_MADVISE, at, SEGMENT_PAGES * PAGE, MADV_PAGEOUT, 0, 0, 0) ==
		      0);
		struct {
			int32_t used_ids;
			uint32_t tot, rss, swp, attempts, successes;
		} usage = {};
		CHECK(call_kernel(NR_SHMCTL, 0, SHM_INFO, long(&usage), 0, 0, 0) >= 0);
		if (!CHECK(usage.swp > 0))
			printf("  SHM_INFO: rss %u swp %u\n", usage.rss, usage.swp);
		long swap = sysvipc_swap_bytes(id);
		if (!CHECK(swap > 0 && swap % PAGE == 0))
			printf("  /proc/sysvipc/shm swap: %ld\n", swap);
		uint32_t bad = 0;
		for (uint32_t p = 0; p < SEGMENT_PAGES; p++)
			bad += words[p * (PAGE / 4)] != pattern(p, 1);
		CHECK(bad == 0);
		CHECK(call_kernel(NR_SHMDT, at, 0, 0, 0, 0, 0) == 0);
	}
	CHECK(call_kernel(NR_SHMCTL, id, IPC_RMID, 0, 0, 0, 0) == 0);
}

/*
 * With the area on: a tmpfs file and a shared anonymous mapping, each over
 * half the free memory, written and read back; the mapping's pages in swap
 * show in smaps. The mapping goes and the file is cut to a quarter before
 * swapoff, which brings the rest of it back.
 */
void tmpfs_and_shared_memory(void)
{
	sysinfo_record si;
	CHECK(sysinfo(&si) == 0);
	/*
	 * tmpfs pages cannot come from the contiguous area, so its free pages
	 * are left out of the free memory the two are sized by.
	 */
	long cma_free_kb = check::meminfo_kb("CmaFree:");
	unsigned long free = si.freeram * si.mem_unit;
	if (cma_free_kb > 0 && (unsigned long)cma_free_kb * 1024 < free)
		free -= (unsigned long)cma_free_kb * 1024;
	/*
	 * The tmpfs pages already in memory (the root file system's) can go
	 * to swap before the file's: counted in, the two still exceed all
	 * that reclaim finds elsewhere, whichever pages it takes first.
	 */
	long shmem_kb = check::meminfo_kb("Shmem:");
	if (shmem_kb > 0)
		free += (unsigned long)shmem_kb * 1024;
	unsigned long half = free / 2 + 4 * 1024 * 1024;
	uint32_t pages = uint32_t(half / PAGE);
	(void)mkdir("/mnt", 0755);
	char opts[32];
	snprintf(opts, sizeof(opts), "size=%luk", (unsigned long)pages * 4 + 64);
	CHECK(call_kernel(NR_MOUNT, long("tmpfs"), long("/mnt"), long("tmpfs"), 0, long(opts), 0) ==
	      0);
	auto *shared = static_cast<uint32_t *>(
	    mmap(nullptr, pages * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
	CHECK(shared != MAP_FAILED);
	if (shared != MAP_FAILED)
		for (uint32_t p = 0; p < pages; p++)
			for (uint32_t w = 0; w < PAGE / 4; w += 64)
				shared[p * (PAGE / 4) + w] = pattern(p + 77, w);
	int fd = open("/mnt/big", O_RDWR | O_CREAT, 0600);
	CHECK(fd >= 0);
	static uint32_t buf[PAGE / 4];
	uint32_t short_writes = 0;
	for (uint32_t p = 0; p < pages && fd >= 0; p++) {
		fill_page(buf, p);
		short_writes += write(fd, buf, PAGE) != PAGE;
	}
	CHECK(short_writes == 0);
	/*
	 * Read the whole mapping back in: with both over half the free memory, the
	 * file's older pages must now make room, whichever of the two the writes
	 * pushed out first.
	 */
	uint32_t early_bad = 0;
	if (shared != MAP_FAILED)
		for (uint32_t p = 0; p < pages; p++)
			for (uint32_t w = 0; w < PAGE / 4; w += 64)
				early_bad += shared[p * (PAGE / 4) + w] != pattern(p + 77, w);
	if (!CHECK(early_bad == 0))
		printf("  shared mapping before the file views: %u words differ\n", early_bad);
	/*
	 * The file's pages went out under the pressure: a mapping of it counts
	 * them, a shared one from the file, a private writable one hole by hole.
	 */
	struct {
		int prot, flags;
	} views[] = {{PROT_READ, MAP_SHARED}, {PROT_READ | PROT_WRITE, MAP_PRIVATE}};
	for (auto &v : views) {
		void *view = mmap(nullptr, pages * PAGE, v.prot, v.flags, fd, 0);
		CHECK(view != MAP_FAILED);
		if (view == MAP_FAILED)
			continue;
		long swap_kb = smaps_swap_kb(view);
		if (!CHECK(swap_kb > 0 && swap_kb <= long(pages) * 4))
			printf("  smaps Swap of the file (flags %#x): %ld kB\n", v.flags, swap_kb);
		CHECK(munmap(view, pages * PAGE) == 0);
	}
	/* Will-need advice on a shared mapping of the file reads its swapped pages back. */
	void *view =
	    fd >= 0 ? mmap(nullptr, pages * PAGE, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
	if (CHECK(view != MAP_FAILED)) {
		long before = vmstat_count("pswpin") + vmstat_count("zswpin");
		long swap_kb = smaps_swap_kb(view);
		CHECK(call_kernel(NR_MADVISE, long(view), long(pages / 4) * PAGE, MADV_WILLNEED, 0,
				  0, 0) == 0);
		long read_in = vmstat_count("pswpin") + vmstat_count("zswpin") - before;
		if (!CHECK(swap_kb > 0 && read_in > 0 && check::meminfo_kb("SwapCached:") > 0))
			printf("  will-need on the file: %ld kB in swap, %ld pages read\n", swap_kb,
			       read_in);
		CHECK(munmap(view, pages * PAGE) == 0);
	}
	if (shared != MAP_FAILED) {
		/* The mapping's pages stay young while in use; a quarter is paged out on advice. */
		CHECK(call_kernel(NR_MADVISE, long(shared), long(pages / 4) * PAGE, MADV_PAGEOUT, 0,
				  0, 0) == 0);
		long swap_kb = smaps_swap_kb(shared);
		if (!CHECK(swap_kb > 0))
			printf("  smaps Swap of the mapping: %ld kB\n", swap_kb);
		uint32_t bad = 0;
		for (uint32_t p = 0; p < pages; p++)
			for (uint32_t w = 0; w < PAGE / 4; w += 64)
				bad += shared[p * (PAGE / 4) + w] != pattern(p + 77, w);
		if (!CHECK(bad == 0))
			printf("  shared mapping: %u words differ\n", bad);
		CHECK(munmap(shared, pages * PAGE) == 0);
	}
	uint32_t bad = fd >= 0 ? file_bad_pages(fd, 0, pages) : pages;
	if (!CHECK(bad == 0))
		printf("  tmpfs file: %u pages differ\n", bad);
	CHECK(sysinfo(&si) == 0 && si.freeswap < si.totalswap);

	uint32_t kept = pages / 4;
	CHECK(call_kernel(NR_FTRUNCATE, fd, long(kept) * PAGE, 0, 0, 0, 0) == 0);
	CHECK(swapoff("/dev/tda") == 0);
	bad = fd >= 0 ? file_bad_pages(fd, 0, kept) : kept;
	if (!CHECK(bad == 0))
		printf("  tmpfs file after swapoff: %u pages differ\n", bad);
	close(fd);
	CHECK(unlink("/mnt/big") == 0);
}

/* Writes one word in each page of a fresh private mapping of pages pages; it stays mapped. */
bool hold_pages(uint32_t pages)
{
	auto *mem =
	    static_cast<uint32_t *>(mmap(nullptr, long(pages) * PAGE, PROT_READ | PROT_WRITE,
					 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
	if (mem == MAP_FAILED)
		return false;
	for (uint32_t p = 0; p < pages; p++)
		mem[p * (PAGE / 4) + p % (PAGE / 4)] = pattern(p, 3);
	return true;
}

/* swapoff once more if the first failed, then a swapon and swapoff pair: each succeeds. */
void area_cycles_again(long first_off)
{
	if (first_off != 0)
		CHECK(swapoff("/dev/tda") == 0);
	CHECK(swapon("/dev/tda", 0) == 0);
	CHECK(swapoff("/dev/tda") == 0);
	CHECK(!strcmp(swaps_text(), "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n"));
}

/*
 * One round under pressure. The child's size varies a little from round
 * to round, so that each round meets the kill and the exit at other points.
 */
void pressure_round(int round)
{
	constexpr uint32_t HELD_PAGES = 100 * 256; /* 100 MiB */
	uint32_t pages = HELD_PAGES + uint32_t(round) * 37;

	/* A child holds its pages; swapoff cannot bring them all back, and the child is killed. */
	CHECK(swapon("/dev/tda", 0) == 0);
	int ready[2];
	CHECK(pipe(ready) == 0);
	pid_t child = fork();
	if (!child) {
		close(ready[0]);
		if (!hold_pages(pages))
			_exit(1);
		(void)write(ready[1], "h", 1);
		for (;;) {
			timespec t = {60, 0};
			(void)nanosleep(&t, nullptr);
		}
	}
	close(ready[1]);
	char c = 0;
	bool held = read(ready[0], &c, 1) == 1;
	close(ready[0]);
	long off = swapoff("/dev/tda");
	bool answered = off == 0 || off == -ENOMEM || off == -EINTR;
	if (!CHECK(held && answered))
		printf("  round %d: the child held its pages: %d, swapoff gave %ld\n", round, held,
		       off);
	/* Refused before any page came back: the child lives on, and goes now. */
	if (off != 0)
		(void)kill(child, SIGKILL);
	int status = 0;
	CHECK(waitpid(child, &status, 0) == child && WIFSIGNALED(status) &&
	      WTERMSIG(status) == SIGKILL);
	area_cycles_again(off);

	/*
	 * A child that exits while reclaim sends its pages out: the parent
	 * writes fresh memory of its own while the child's space is torn
	 * down. Short-lived children then reuse the freed records before
	 * swapoff walks the spaces.
	 */
	CHECK(swapon("/dev/tda", 0) == 0);
	int go[2];
	CHECK(pipe(go) == 0 && pipe(ready) == 0);
	child = fork();
	if (!child) {
		close(ready[0]);
		close(go[1]);
		bool ok = hold_pages(pages * 3 / 4);
		(void)write(ready[1], "h", 1);
		(void)read(go[0], &c, 1);
		_exit(ok ? 0 : 1);
	}
	close(ready[1]);
	close(go[0]);
	held = read(ready[0], &c, 1) == 1;
	close(ready[0]);
	CHECK(write(go[1], "x", 1) == 1);
	close(go[1]);
	constexpr uint32_t OWN_PAGES = 40 * 256;
	auto *own =
	    static_cast<uint32_t *>(mmap(nullptr, long(OWN_PAGES) * PAGE, PROT_READ | PROT_WRITE,
					 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
	CHECK(own != MAP_FAILED);
	if (own != MAP_FAILED) {
		for (uint32_t p = 0; p < OWN_PAGES; p++)
			own[p * (PAGE / 4)] = p;
		CHECK(munmap(own, long(OWN_PAGES) * PAGE) == 0);
	}
	status = -1;
	CHECK(held && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
	      WEXITSTATUS(status) == 0);
	for (int k = 0; k < 4; k++) {
		pid_t quick = fork();
		if (!quick)
			_exit(0);
		CHECK(quick > 0 && waitpid(quick, &status, 0) == quick);
	}
	area_cycles_again(swapoff("/dev/tda"));
}

/* The disk's size in pages (0 when it cannot be told). */
uint32_t disk_pages(const char *path)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return 0;
	off_t end = lseek(fd, 0, SEEK_END);
	close(fd);
	return end > 0 ? uint32_t(end / PAGE) : 0;
}

} // namespace

int main(int argc, char **argv, char **)
{
	open_console_descriptors();
	/* The first program: nothing is mounted yet. */
	(void)mkdir("/proc", 0555);
	CHECK(call_kernel(NR_MOUNT, long("proc"), long("/proc"), long("proc"), 0, 0, 0) == 0);
	if (argc > 1 && !strcmp(argv[1], "pressure")) {
		int rounds = argc > 2 ? atoi(argv[2]) : 1;
		uint32_t pages = disk_pages("/dev/tda");
		CHECK(pages >= 2 && write_header("/dev/tda", pages));
		for (int r = 0; r < rounds; r++)
			pressure_round(r);
		printf("swapoff under pressure: %d rounds\n", rounds);
		check::finish("swapdisk pressure");
		(void)reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF,
			     nullptr);
		return 0;
	}
	/* The disk: 64 MiB, 16384 pages. */
	constexpr uint32_t DISK_PAGES = 16384;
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
	listed &= CHECK(strstr(listing, "partition\t65532\t\t0\t\t-1\n") != nullptr);
	if (!listed)
		printf("  /proc/swaps: [%s]\n", listing);

	sysinfo_record si;
	CHECK(sysinfo(&si) == 0);
	CHECK(si.totalswap * si.mem_unit == (DISK_PAGES - 1) * PAGE);
	CHECK(check::meminfo_kb("SwapTotal:") == long(DISK_PAGES - 1) * 4);
	CHECK(check::meminfo_kb("SwapFree:") == long(DISK_PAGES - 1) * 4);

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
		long swap_free = check::meminfo_kb("SwapFree:");
		CHECK(swap_free >= 0 && swap_free < long(DISK_PAGES - 1) * 4);
		/* The compressed cache took pages on their way out. */
		CHECK(check::meminfo_kb("Zswapped:") > 0);
		/*
		 * Will-need advice reads swapped-out pages back without touching them: the
		 * first megabyte, written first, went out first.
		 */
		long before = vmstat_count("pswpin") + vmstat_count("zswpin");
		CHECK(call_kernel(NR_MADVISE, long(mem), 256 * PAGE, MADV_WILLNEED, 0, 0, 0) == 0);
		CHECK(vmstat_count("pswpin") + vmstat_count("zswpin") > before);
		CHECK(check::meminfo_kb("SwapCached:") > 0);
		uint32_t bad = 0;
		for (uint32_t p = 0; p < pages; p++)
			for (uint32_t w = 0; w < PAGE / 4; w += 64)
				bad += mem[p * (PAGE / 4) + w] != pattern(p, w);
		if (!CHECK(bad == 0))
			printf("  %u words differ\n", bad);
		/*
		 * Free advice on pages paged out to swap: their slots come back and they
		 * read zero; a page still in memory keeps its data until reclaim takes it.
		 */
		constexpr uint32_t FREED = 512;
		CHECK(call_kernel(NR_MADVISE, long(mem), FREED * PAGE, MADV_PAGEOUT, 0, 0, 0) == 0);
		long swap_free_out = check::meminfo_kb("SwapFree:");
		CHECK(call_kernel(NR_MADVISE, long(mem), FREED * PAGE, MADV_FREE, 0, 0, 0) == 0);
		long swap_free_freed = check::meminfo_kb("SwapFree:");
		if (!CHECK(swap_free_freed > swap_free_out))
			printf("  SwapFree: %ld kB after page-out, %ld kB after free\n",
			       swap_free_out, swap_free_freed);
		uint32_t zero = 0;
		bad = 0;
		for (uint32_t p = 0; p < FREED; p++) {
			bool all_zero = true, kept = true;
			for (uint32_t w = 0; w < PAGE / 4; w += 64) {
				all_zero &= mem[p * (PAGE / 4) + w] == 0;
				kept &= mem[p * (PAGE / 4) + w] == pattern(p, w);
			}
			zero += all_zero;
			bad += !all_zero && !kept;
		}
		if (!CHECK(zero > 0 && bad == 0))
			printf("  after free advice: %u pages zero, %u neither zero nor kept\n",
			       zero, bad);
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
	CHECK(swapon("/dev/tda", 0) == 0);
	system_v_segment();
	tmpfs_and_shared_memory();
	close(watch.fd);
	CHECK(sysinfo(&si) == 0 && si.totalswap == 0);
	CHECK(check::meminfo_kb("SwapTotal:") == 0 && check::meminfo_kb("SwapFree:") == 0);
	CHECK(check::meminfo_kb("SwapCached:") == 0);
	CHECK(check::meminfo_kb("Zswapped:") == 0);
	CHECK(swapoff("/dev/tda") == -EINVAL);
	/* Again at a given priority, discarding clusters only; the header survived. */
	CHECK(swapon("/dev/tda", 0x10000 | 0x40000 | 0x8000 | 5) == 0);
	CHECK(strstr(swaps_text(), "partition\t65532\t\t0\t\t5\n") != nullptr);
	CHECK(swapoff("/dev/tda") == 0);
	check::finish("swapdisk");
	(void)reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return 0;
}
