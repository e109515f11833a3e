/*
 * The process file system as a program sees it: its own status, stat and
 * statm, a zombie child's state, maps, the descriptor directories,
 * cmdline, limits, the out-of-memory adjustments, comm, the time offsets,
 * pagemap, kcore, the root's listing and system-wide files, a tracee's
 * tracer, the per-namespace network trees, directory access times, the
 * terminal's foreground group, the interrupt counts and the contiguous
 * area's figures.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

char text[8192];

/* The whole file into text (NUL-terminated); its length or -errno. */
int slurp(const char *path)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -errno;
	int total = 0;
	for (;;) {
		ssize_t n = read(fd, text + total, sizeof(text) - 1 - size_t(total));
		if (n <= 0)
			break;
		total += int(n);
	}
	close(fd);
	text[total] = 0;
	return total;
}

/* The line of text starting with label, or null. */
const char *line_of(const char *label)
{
	size_t len = strlen(label);
	for (const char *p = text; *p;) {
		if (!strncmp(p, label, len))
			return p;
		const char *nl = strchr(p, '\n');
		if (!nl)
			break;
		p = nl + 1;
	}
	return nullptr;
}

long field_after(const char *label)
{
	const char *l = line_of(label);
	return l ? strtol(l + strlen(label), nullptr, 10) : -1;
}

int write_text(const char *path, const char *s)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	ssize_t n = write(fd, s, strlen(s));
	int err = n < 0 ? -errno : 0;
	close(fd);
	return err;
}

/* Field n (from 1) of the stat line in text, or -1. */
long long stat_field(int n)
{
	const char *p = strrchr(text, ')');
	if (!p || n < 3)
		return -1;
	p += 2;
	for (int i = 3; i < n && p; i++) {
		p = strchr(p, ' ');
		p = p ? p + 1 : nullptr;
	}
	return p ? strtoll(p, nullptr, 10) : -1;
}

void status_and_stat()
{
	CHECK(slurp("/proc/self/status") > 0);
	CHECK(line_of("Name:\tproc\n"));
	CHECK(line_of("State:\tR (running)\n"));
	CHECK(field_after("Pid:\t") == getpid());
	CHECK(field_after("PPid:\t") == getppid());
	CHECK(line_of("Uid:\t0\t0\t0\t0\n"));
	const char *groups = line_of("Groups:\t");
	CHECK(groups && strchr(groups, '\n') && strchr(groups, '\n')[-1] == ' ');
	const char *rss = line_of("VmRSS:\t");
	CHECK(rss && rss[7 + 8] == ' ' && !strncmp(rss + 7 + 8, " kB\n", 4) && rss[7] != '\t');
	long vmsize = field_after("VmSize:\t");

	CHECK(slurp("/proc/self/stat") > 0);
	char expect[64];
	snprintf(expect, sizeof(expect), "%d (proc) R %d ", getpid(), getppid());
	CHECK(!strncmp(text, expect, strlen(expect)));
	int fields = 1;
	for (const char *p = text; *p; p++)
		fields += *p == ' ';
	CHECK(fields == 52);
	/* A running task shows no saved user stack pointer or instruction address. */
	CHECK(stat_field(28) > 0 && stat_field(29) == 0 && stat_field(30) == 0);
	CHECK(text[strlen(text) - 1] == '\n');

	CHECK(slurp("/proc/self/statm") > 0);
	int numbers = 1;
	for (const char *p = text; *p; p++)
		numbers += *p == ' ';
	CHECK(numbers == 7);
	CHECK(strtol(text, nullptr, 10) == vmsize / 4);

	/* A blocked signal sent to itself is queued, and counted for its user. */
	CHECK(slurp("/proc/self/status") > 0);
	long queued = field_after("SigQ:\t");
	sigset_t usr1, old;
	sigemptyset(&usr1);
	sigaddset(&usr1, SIGUSR1);
	CHECK(sigprocmask(SIG_BLOCK, &usr1, &old) == 0);
	CHECK(kill(getpid(), SIGUSR1) == 0);
	CHECK(slurp("/proc/self/status") > 0 && field_after("SigQ:\t") == queued + 1);
	(void)signal_handler(SIGUSR1, SIG_IGN); /* discards it */
	CHECK(sigprocmask(SIG_SETMASK, &old, nullptr) == 0);
	(void)signal_handler(SIGUSR1, SIG_DFL);
	CHECK(slurp("/proc/self/status") > 0 && field_after("SigQ:\t") == queued);
}

void zombie_state()
{
	pid_t child = fork();
	if (!child)
		_exit(0);
	char path[32];
	snprintf(path, sizeof(path), "/proc/%d/status", child);
	bool zombie = false;
	for (int tries = 0; tries < 100 && !zombie; tries++) {
		zombie = slurp(path) > 0 && line_of("State:\tZ (zombie)\n");
		if (!zombie) {
			timespec ms = {0, 1000000};
			(void)nanosleep(&ms, nullptr);
		}
	}
	CHECK(zombie);
	/* Its user stack and instruction address went with its kernel stack. */
	snprintf(path, sizeof(path), "/proc/%d/stat", child);
	CHECK(slurp(path) > 0 && strstr(text, ") Z ") && stat_field(29) == 0 &&
	      stat_field(30) == 0);
	snprintf(path, sizeof(path), "/proc/%d/status", child);
	int status;
	CHECK(waitpid(child, &status, 0) == child);
	CHECK(slurp(path) == -ENOENT);
}

/*
 * The files and links that hold the exec-update lock while they read: a
 * child reads each of its own, then execs. A read that kept the lock would
 * leave the exec waiting for ever.
 */
void reads_then_exec()
{
	pid_t child = fork();
	if (!child) {
		static const char *const files[] = {"stat",    "io",    "personality",
						    "syscall", "wchan", "maps"};
		bool read_all = true;
		char path[40];
		for (const char *f : files) {
			snprintf(path, sizeof(path), "/proc/self/%s", f);
			read_all &= slurp(path) > 0;
		}
		snprintf(path, sizeof(path), "/proc/self/task/%d/stat", getpid());
		read_all &= slurp(path) > 0;
		read_all &= slurp("/proc/self/stack") >= 0; /* no return addresses are saved */
		char link[64];
		read_all &= readlink("/proc/self/exe", link, sizeof(link)) == 11;
		read_all &= readlink("/proc/self/ns/pid", link, sizeof(link)) > 0;
		read_all &= readlink("/proc/self/cwd", link, sizeof(link)) > 0;
		if (!read_all)
			_exit(2);
		char *const argv[] = {const_cast<char *>("/tests/proc"),
				      const_cast<char *>("--exit"), nullptr};
		char *const envp[] = {nullptr};
		(void)execve(argv[0], argv, envp);
		_exit(3);
	}
	int status = 0;
	CHECK(waitpid(child, &status, 0) == child);
	if (!CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 7))
		printf("proc: the reading child ended with status %#x\n", status);
}

/* The area query's record and its build-id part. */
struct area_query {
	unsigned long long size, query_flags, query_addr, vma_start, vma_end, vma_flags,
	    vma_page_size, vma_offset, inode;
	unsigned dev_major, dev_minor, vma_name_size, build_id_size;
	unsigned long long vma_name_addr, build_id_addr;
};

/* The build id of the area holding addr, into id (room bytes): the query's result. */
int area_build_id(int fd, const void *addr, unsigned char *id, unsigned room, unsigned *size)
{
	area_query q = {};
	q.size = sizeof(q);
	q.query_addr = reinterpret_cast<unsigned long>(addr);
	q.build_id_size = room;
	q.build_id_addr = reinterpret_cast<unsigned long>(id);
	int r = ioctl(fd, 0xc0686611u, &q);
	*size = q.build_id_size;
	return r < 0 ? -errno : r;
}

/* The linker's build-id note at the start of this program's text. */
extern "C" const unsigned char __build_id_note[];

/*
 * The program's text area answers with the build id of its own note (the
 * descriptor after the 12-byte header and the name "GNU"), a buffer too
 * small for it is refused, and an area without a file has none.
 */
void area_build_ids()
{
	int fd = open("/proc/self/maps", O_RDONLY);
	CHECK(fd >= 0);
	unsigned char id[20] = {};
	unsigned size = 1;
	CHECK(area_build_id(fd, &size, id, 20, &size) == 0 && size == 0);
	const unsigned char *note = __build_id_note;
	const unsigned char *text_addr = reinterpret_cast<const unsigned char *>(&area_build_ids);
	CHECK(note[3] == 4 && note[7] == 20 && note[11] == 3 && !memcmp(note + 12, "GNU", 4));
	CHECK(area_build_id(fd, text_addr, id, 20, &size) == 0 && size == 20);
	CHECK(!memcmp(id, note + 16, 20));
	unsigned char short_id[8];
	CHECK(area_build_id(fd, text_addr, short_id, 8, &size) == -ENAMETOOLONG);
	close(fd);
}

void maps_and_fds()
{
	CHECK(slurp("/proc/self/maps") > 0);
	bool text_line = false;
	for (const char *p = text; (p = strstr(p, "/tests/proc")); p++) {
		const char *start = p;
		while (start > text && start[-1] != '\n')
			start--;
		text_line |= !strncmp(start + 18, "r-xp", 4) && p - start == 49;
	}
	CHECK(text_line);
	CHECK(strstr(text, "[stack]"));

	int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY);
	CHECK(dir >= 0);
	char buf[1024];
	int n = getdents64(dir, buf, sizeof(buf));
	bool seen[8] = {};
	for (int off = 0; off < n;) {
		auto *d = reinterpret_cast<dirent64 *>(buf + off);
		int fd = atoi(d->d_name);
		if (d->d_name[0] >= '0' && d->d_name[0] <= '9' && fd < 8)
			seen[fd] = true;
		off += d->d_reclen;
	}
	CHECK(seen[0] && seen[1] && seen[2] && dir < 8 && seen[dir]);
	close(dir);

	char target[64] = {};
	CHECK(readlink("/proc/self/fd/0", target, sizeof(target) - 1) == 12);
	CHECK(!strcmp(target, "/dev/console"));
	struct stat64 st;
	CHECK(lstat64("/proc/self/fd/0", &st) == 0 && (st.st_mode & 07777) == 0700);

	int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
	CHECK(fd >= 0);
	char path[40];
	snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", fd);
	CHECK(slurp(path) > 0);
	const char *flags = line_of("flags:\t");
	CHECK(flags && (strtol(flags + 7, nullptr, 8) & 02000000));
	close(fd);
}

/* smaps_rollup spans the first area's start to the last area's end and sums smaps' Rss. */
void rollup_sums()
{
	CHECK(slurp("/proc/self/smaps") > 0); /* the buffer's pages touched before counting */
	int len = slurp("/proc/self/smaps");
	CHECK(len > 0 && len < int(sizeof(text)) - 1);
	unsigned long first = strtoul(text, nullptr, 16), last = 0;
	long rss = 0;
	for (const char *p = text; *p;) {
		if (!strncmp(p, "Rss:", 4))
			rss += strtol(p + 4, nullptr, 10);
		else if (p[8] == '-' && p[17] == ' ')
			last = strtoul(p + 9, nullptr, 16);
		const char *nl = strchr(p, '\n');
		if (!nl)
			break;
		p = nl + 1;
	}
	CHECK(slurp("/proc/self/smaps_rollup") > 0);
	char head[48];
	snprintf(head, sizeof(head), "%08lx-%08lx ---p 00000000 00:00 0 ", first, last);
	CHECK(!strncmp(text, head, strlen(head)) && strstr(text, " [rollup]\n"));
	CHECK(rss > 0 && field_after("Rss:") == rss);
}

volatile int mapper_stop, mapper_tid, mapper_rounds;
alignas(16) char mapper_stack[16384];

/*
 * A thread that keeps taking the address-space lock for writing: it runs
 * first whenever its short sleeps end, so it arrives while the reader
 * holds the lock.
 */
int mapper(void *)
{
	sched_param prio = {10};
	if (sched_setscheduler(0, SCHED_FIFO, &prio))
		return 1;
	while (!mapper_stop) {
		timespec pause = {0, 30000};
		(void)nanosleep(&pause, nullptr);
		void *p =
		    mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (p != MAP_FAILED)
			(void)munmap(p, 4096);
		mapper_rounds = mapper_rounds + 1;
	}
	return 0;
}

/*
 * smaps_rollup over many areas while another thread maps and unmaps: the
 * walk lets the writer in between areas and still counts every touched
 * page once (the writer's own pages are never touched).
 */
void rollup_under_contention()
{
	constexpr int count = 96;
	static char *areas[count];
	bool mapped = true;
	for (int k = 0; k < count; k++) {
		void *p =
		    mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		mapped &= p != MAP_FAILED;
		areas[k] = p == MAP_FAILED ? nullptr : static_cast<char *>(p);
		if (areas[k]) {
			areas[k][0] = 1;
			/* Neighbours of other protections do not merge. */
			if (k % 2)
				mapped &= mprotect(areas[k], 4096, PROT_READ) == 0;
		}
	}
	CHECK(mapped);
	memset(mapper_stack, 0, sizeof(mapper_stack)); /* the thread's stack counted from here on */
	CHECK(slurp("/proc/self/smaps_rollup") > 0);
	long alone = field_after("Rss:");
	CHECK(alone >= 4 * count);
	int tid = thread_spawn(mapper, nullptr, mapper_stack + sizeof(mapper_stack), &mapper_tid);
	CHECK(tid > 0);
	bool intact = true;
	for (int round = 0; round < 20; round++)
		intact &= slurp("/proc/self/smaps_rollup") > 0 && strstr(text, " [rollup]\n") &&
			  field_after("Rss:") == alone;
	mapper_stop = 1;
	while (mapper_tid)
		(void)sched_yield();
	CHECK(intact && mapper_rounds > 0);
	for (char *a : areas)
		if (a)
			(void)munmap(a, 4096);
}

void content_files()
{
	CHECK(slurp("/proc/self/cmdline") == 12);
	CHECK(!memcmp(text, "/tests/proc", 12));
	CHECK(slurp("/proc/self/limits") > 79);
	CHECK(strchr(text, '\n') - text + 1 == 79);

	CHECK(write_text("/proc/self/oom_adj", "-17") == 0);
	CHECK(slurp("/proc/self/oom_score_adj") > 0 && !strcmp(text, "-1000\n"));
	CHECK(write_text("/proc/self/oom_adj", "16") == -EINVAL);
	CHECK(write_text("/proc/self/oom_score_adj", "0") == 0);

	CHECK(write_text("/proc/self/comm", "renamed") == 0);
	CHECK(slurp("/proc/self/status") > 0 && line_of("Name:\trenamed\n"));
	CHECK(write_text("/proc/self/comm", "proc") == 0);

	/* The scheduler's report: the task's line, the rule, its figures; a write is taken. */
	char head[48];
	snprintf(head, sizeof(head), "proc (%d, #threads: 1)\n", getpid());
	CHECK(slurp("/proc/self/sched") > 0 && !strncmp(text, head, strlen(head)));
	const char *rule = text + strlen(head);
	CHECK(strspn(rule, "-") == 67 && rule[67] == '\n');
	CHECK(line_of("se.sum_exec_runtime ") && line_of("nr_voluntary_switches ") &&
	      line_of("se.slice ") && line_of("clock-delta "));
	CHECK(write_text("/proc/self/sched", "0") == 0);

	/* The initial time namespace: zero offsets, fixed from the start. */
	CHECK(slurp("/proc/self/timens_offsets") > 0);
	CHECK(!strcmp(text, "monotonic           0         0\nboottime            0         0\n"));
	CHECK(write_text("/proc/self/timens_offsets", "monotonic 1 0\n") == -EACCES);
	CHECK(write_text("/proc/self/timens_offsets", "realtime 1 0\n") == -EINVAL);
	CHECK(write_text("/proc/self/timens_offsets", "7 0 1000000000\n") == -EINVAL);
	CHECK(write_text("/proc/self/timens_offsets", "boottime 1\n") == -EINVAL);

	/* The initial user namespace: its maps are fixed, setgroups stays allowed. */
	CHECK(slurp("/proc/self/uid_map") > 0 &&
	      !strcmp(text, "         0          0 4294967295\n"));
	CHECK(write_text("/proc/self/uid_map", "0 0 1\n") == -EPERM);
	CHECK(write_text("/proc/self/gid_map", "0 0 1\n") == -EPERM);
	static const struct {
		const char *text;
		int result;
	} setgroups[] = {
	    {"allow\n", 0},       {"allow", 0},       {"deny\n", -EPERM},
	    {"allowed", -EINVAL}, {"maybe", -EINVAL}, {"allow  \n", -EINVAL}, /* 8 bytes */
	};
	for (const auto &c : setgroups)
		if (!CHECK(write_text("/proc/self/setgroups", c.text) == c.result))
			printf("proc: setgroups \"%s\"\n", c.text);
	CHECK(slurp("/proc/self/setgroups") > 0 && !strcmp(text, "allow\n"));
}

/* The scan command's argument and region records. */
struct scan_args {
	unsigned long long size, flags, start, end, walk_end, vec, vec_len, max_pages,
	    category_inverted, category_mask, category_anyof_mask, return_mask;
};
struct scan_region {
	unsigned long long start, end, categories;
};
constexpr unsigned long PAGEMAP_SCAN = 0xc0606610ul;
constexpr unsigned long long PRESENT = 0x8;

/* Scans around the touched page at page: its present pages, the flags and the limits. */
void pagemap_scan(int fd, unsigned long page)
{
	scan_region regions[2] = {};
	scan_args a = {};
	a.size = sizeof(a);
	a.start = page;
	a.end = page + 4096;
	a.vec = reinterpret_cast<unsigned long>(regions);
	a.vec_len = 2;
	a.category_mask = a.return_mask = PRESENT;
	CHECK(ioctl(fd, PAGEMAP_SCAN, &a) == 1);
	CHECK(regions[0].start == page && regions[0].end == page + 4096 &&
	      regions[0].categories == PRESENT);
	CHECK(a.walk_end == page + 4096);
	/* Asynchronous write protection is not available; write protection skips every area. */
	a.flags = 0x2;
	CHECK(ioctl(fd, PAGEMAP_SCAN, &a) == -1 && errno == EPERM);
	a.flags = 0x1;
	a.walk_end = 0;
	CHECK(ioctl(fd, PAGEMAP_SCAN, &a) == 0 && a.walk_end == page + 4096);
	a.flags = 0;
	a.size = 95;
	CHECK(ioctl(fd, PAGEMAP_SCAN, &a) == -1 && errno == EINVAL);
	a.size = sizeof(a);
	a.start = page + 1;
	CHECK(ioctl(fd, PAGEMAP_SCAN, &a) == -1 && errno == EINVAL);
	/* Every page of the stack's area, present or not, merged while the categories agree. */
	a.start = page & ~0x3fffful;
	a.end = page + 0x40000;
	a.category_mask = 0;
	a.vec_len = 1;
	a.max_pages = 1;
	CHECK(ioctl(fd, PAGEMAP_SCAN, &a) == 1 && regions[0].end - regions[0].start == 4096);
	CHECK(a.walk_end == regions[0].end);
	CHECK(ioctl(fd, 0x1234, &a) == -1 && errno == ENOTTY);
}

unsigned be32_at(const unsigned char *p)
{
	return unsigned(p[0]) << 24 | unsigned(p[1]) << 16 | unsigned(p[2]) << 8 | p[3];
}

/*
 * kcore's program headers (the notes first, then a loadable one per range,
 * low memory among them) and its notes: the status, the process information
 * naming the image and the command line, the task, the crash information.
 */
void kcore_layout(int fd, unsigned headers)
{
	static unsigned char ph[8 * 32];
	CHECK(headers >= 3 && headers <= 8);
	if (headers > 8)
		return;
	CHECK(pread64(fd, ph, headers * 32, 52) == ssize_t(headers * 32));
	unsigned notes_at = be32_at(ph + 4), notes_size = be32_at(ph + 16);
	CHECK(be32_at(ph) == 4 && notes_at == 52 + headers * 32);
	bool low_memory = false;
	for (unsigned k = 1; k < headers; k++) {
		const unsigned char *l = ph + k * 32;
		CHECK(be32_at(l) == 1 && be32_at(l + 24) == 7 && be32_at(l + 28) == 4096);
		if (be32_at(l + 8) != 0xc0000000u || be32_at(l + 12) != 0)
			continue;
		/* Low memory from the kernel's first page: its code is there. */
		low_memory = true;
		unsigned char code[256] = {};
		CHECK(pread64(fd, code, sizeof(code), be32_at(l + 4) + 0x3000) == 256);
		bool nonzero = false;
		for (unsigned char c : code)
			nonzero |= c != 0;
		CHECK(nonzero);
	}
	CHECK(low_memory);

	static unsigned char notes[8192];
	CHECK(notes_size >= 2528 && notes_size <= sizeof(notes));
	if (notes_size > sizeof(notes))
		return;
	CHECK(pread64(fd, notes, notes_size, notes_at) == ssize_t(notes_size));
	static const struct {
		const char *name;
		unsigned type, size;
	} expected[] = {
	    {"CORE", 1, 268}, {"CORE", 3, 128}, {"CORE", 4, 2048}, {"VMCOREINFO", 0, 0}};
	unsigned at = 0;
	for (const auto &e : expected) {
		unsigned name_size = be32_at(notes + at), desc_size = be32_at(notes + at + 4);
		CHECK(name_size == strlen(e.name) + 1 && be32_at(notes + at + 8) == e.type &&
		      !strcmp(reinterpret_cast<const char *>(notes + at + 12), e.name));
		CHECK(!e.size || desc_size == e.size);
		const unsigned char *desc = notes + at + 12 + ((name_size + 3) & ~3u);
		if (e.type == 3) {
			CHECK(desc[1] == 'R' &&
			      !strcmp(reinterpret_cast<const char *>(desc + 32), "kimage"));
			char args[80] = {};
			memcpy(args, desc + 48, 79);
			CHECK(slurp("/proc/cmdline") > 0 && !strncmp(text, args, strlen(args)) &&
			      strlen(args) == (strlen(text) - 1 < 79 ? strlen(text) - 1 : 79));
		}
		at += 12 + ((name_size + 3) & ~3u) + ((desc_size + 3) & ~3u);
		if (at >= notes_size)
			break;
	}
	CHECK(at <= notes_size);
}

/*
 * One value per frame: the frame of a mapped page counts its mapping, and
 * frames between the two banks (24 MB up to 256 MB) have no page record.
 */
void page_frame_files(unsigned long long mine)
{
	int flags = open("/proc/kpageflags", O_RDONLY), count = open("/proc/kpagecount", O_RDONLY);
	CHECK(flags >= 0 && count >= 0);
	constexpr unsigned long long no_record = 1ull << 20;
	unsigned long long v = 0;
	CHECK(pread64(count, &v, 8, (long long)mine * 8) == 8 && v >= 1);
	CHECK(pread64(flags, &v, 8, (long long)mine * 8) == 8 && v != no_record &&
	      (v & (1ull << 11)));
	static const long long gap[] = {0x01800000ll >> 12, 0x08000000ll >> 12,
					(0x10000000ll >> 12) - 1};
	for (long long frame : gap) {
		CHECK(pread64(flags, &v, 8, frame * 8) == 8 && v == no_record);
		CHECK(pread64(count, &v, 8, frame * 8) == 8 && v == 0);
	}
	static const long long edges[] = {0x017ffll, 0x10000ll}; /* the banks' edges */
	for (long long frame : edges)
		CHECK(pread64(flags, &v, 8, frame * 8) == 8 && v != no_record);
	CHECK(pread64(flags, &v, 7, 0) == -1 && errno == EINVAL);
	CHECK(pread64(flags, &v, 8, 0x14000ll * 8) == 0); /* past the last frame */
	close(flags);
	close(count);
}

void pagemap_and_kcore()
{
	static volatile char touched[4096] __attribute__((aligned(4096)));
	touched[0] = 1;
	int fd = open("/proc/self/pagemap", O_RDONLY);
	CHECK(fd >= 0);
	unsigned long long entry = 0;
	long page = long(reinterpret_cast<unsigned long>(&touched[0]) / 4096);
	CHECK(pread64(fd, &entry, 7, page * 8) == -1 && errno == EINVAL);
	CHECK(pread64(fd, &entry, 8, page * 8) == 8);
	CHECK(entry >> 63);
	pagemap_scan(fd, reinterpret_cast<unsigned long>(&touched[0]));
	close(fd);
	page_frame_files(entry & ((1ull << 55) - 1));

	fd = open("/proc/kcore", O_RDONLY);
	CHECK(fd >= 0);
	unsigned char h[52] = {};
	CHECK(read(fd, h, sizeof(h)) == 52);
	CHECK(!memcmp(h,
		      "\x7f"
		      "ELF",
		      4) &&
	      h[4] == 1 && h[5] == 2);
	CHECK(h[16] == 0 && h[17] == 4 && h[18] == 0 && h[19] == 20);
	kcore_layout(fd, h[44] << 8 | h[45]);
	close(fd);
}

void root_and_system_files()
{
	int dir = open("/proc", O_RDONLY | O_DIRECTORY);
	CHECK(dir >= 0);
	static char buf[8192];
	int total = 0;
	for (int n; (n = getdents64(dir, buf + total, sizeof(buf) - size_t(total))) > 0;)
		total += n;
	close(dir);
	size_t last_len = 0;
	bool ordered = true, self_seen = false, thread_self_seen = false, one = false, me = false;
	char mine[12];
	snprintf(mine, sizeof(mine), "%d", getpid());
	for (int off = 0; off < total;) {
		auto *d = reinterpret_cast<dirent64 *>(buf + off);
		off += d->d_reclen;
		const char *name = d->d_name;
		if (!strcmp(name, ".") || !strcmp(name, ".."))
			continue;
		if (!strcmp(name, "self")) {
			self_seen = true;
			continue;
		}
		if (!strcmp(name, "thread-self")) {
			thread_self_seen = self_seen;
			continue;
		}
		if (name[0] >= '0' && name[0] <= '9') {
			one |= thread_self_seen && !strcmp(name, "1");
			me |= one && !strcmp(name, mine);
			continue;
		}
		ordered &= !self_seen && strlen(name) >= last_len;
		last_len = strlen(name);
	}
	if (!CHECK(ordered && self_seen && thread_self_seen && one && me))
		for (int off = 0; off < total;) {
			auto *d = reinterpret_cast<dirent64 *>(buf + off);
			printf("proc: listed %s\n", d->d_name);
			off += d->d_reclen;
		}

	CHECK(slurp("/proc/version") > 0 && !strncmp(text, "Norva version", 13));
	CHECK(slurp("/proc/stat") > 0 && !strncmp(text, "cpu  ", 5));
	CHECK(slurp("/proc/meminfo") > 0);
	static const char *const labels[] = {
	    "MemTotal:", "MemFree:",    "MemAvailable:", "Buffers:",
	    "Cached:",   "SwapCached:", "Active:",       "Inactive:"};
	const char *at = text;
	bool in_order = true;
	for (const char *l : labels) {
		const char *found = strstr(at, l);
		in_order &= found != nullptr;
		if (found)
			at = found;
	}
	CHECK(in_order);
	long total_kb = strtol(line_of("MemTotal:") + 9, nullptr, 10);
	long free_kb = strtol(line_of("MemFree:") + 8, nullptr, 10);
	CHECK(free_kb > 0 && free_kb < total_kb);
	/* The overcommit figures and the kernel's mapped-area range. */
	CHECK(strtol(line_of("CommitLimit:") + 12, nullptr, 10) > 0);
	CHECK(strtol(line_of("Committed_AS:") + 13, nullptr, 10) > 0);
	CHECK(strtol(line_of("VmallocTotal:") + 13, nullptr, 10) > 0);
	/* The memory statistics' own files, registered by their start-up step. */
	CHECK(slurp("/proc/buddyinfo") > 0 && !strncmp(text, "Node 0, zone ", 13));
	CHECK(slurp("/proc/pagetypeinfo") > 0 && !strncmp(text, "Page block order: ", 18));
	/* One processor's record (the simulated 750CL), then the machine's lines. */
	const char *head = "processor\t: 0\ncpu\t\t: 750CL\n";
	CHECK(slurp("/proc/cpuinfo") > 0 && !strncmp(text, head, strlen(head)));
	CHECK(line_of("revision\t: 113.2 (pvr 0008 7102)\n") && line_of("timebase\t: ") &&
	      line_of("machine\t\t: Nintendo Wii\n") && line_of("Memory\t\t: "));
	/*
	 * The console's line: written, enabled and preferred, with its terminal's
	 * device (the fourth dynamic major: the GPIO chips' and the clocks' ranges,
	 * made at earlier start-up levels, take the first two, the card layer's
	 * RPMB range the third).
	 */
	CHECK(slurp("/proc/consoles") > 0 &&
	      line_of("usbgecko0            -W- (EC     )  251:0\n"));
	/* The four fixed lines, then each registered terminal driver's range. */
	CHECK(slurp("/proc/tty/drivers") > 0 &&
	      line_of("/dev/console         /dev/console    5       1 system:console\n") &&
	      line_of("usbgecko             /dev/ttyGC    251       0 "));
	/*
	 * The reset switch's line (numbered when its driver binds, after the
	 * lines mapped before it): its directory, its spurious counts, its
	 * action's directory.
	 */
	struct stat64 st;
	char line_dir[64] = "";
	for (int irq = 16; irq < 64; irq++) {
		char action[64];
		snprintf(action, sizeof(action), "/proc/irq/%d/gcn-rsw", irq);
		if (stat64(action, &st) == 0) {
			snprintf(line_dir, sizeof(line_dir), "/proc/irq/%d", irq);
			CHECK((st.st_mode & S_IFMT) == S_IFDIR);
			break;
		}
	}
	char spurious[80];
	snprintf(spurious, sizeof(spurious), "%s/spurious", line_dir);
	CHECK(line_dir[0] && slurp(spurious) > 0 && line_of("count ") && line_of("unhandled ") &&
	      line_of("last_unhandled "));
}

} // namespace

/* /proc/crypto: the built-in AES and its CBC mode, each with its driver and kind. */
void crypto_list()
{
	CHECK(slurp("/proc/crypto") > 0);
	const char *aes = strstr(text, "driver       : aes-lib\n");
	CHECK(aes && strstr(aes, "type         : cipher\n"));
	const char *cbc = strstr(text, "name         : cbc(aes)\ndriver       : cbc-aes-lib\n");
	CHECK(cbc && strstr(cbc, "type         : skcipher\n"));
	CHECK(write_text("/proc/crypto", "x") < 0);
}

constexpr long NR_PTRACE = 26, NR_CAPSET = 184, NR_UNSHARE = 282;
constexpr long NEW_NETWORK_NAMESPACE = 0x40000000;
constexpr unsigned CAP_NET_ADMIN = 12;

/* A child stopped under its parent's tracing names the parent as its tracer. */
void tracer_pid()
{
	pid_t pid = fork();
	if (!pid) {
		if (call_kernel(NR_PTRACE, 0, 0, 0, 0, 0, 0))
			_exit(90);
		(void)kill(getpid(), SIGSTOP);
		_exit(0);
	}
	int st = -1;
	CHECK(waitpid(pid, &st, 0) == pid && WIFSTOPPED(st));
	char path[32];
	snprintf(path, sizeof(path), "/proc/%d/status", pid);
	CHECK(slurp(path) > 0 && field_after("TracerPid:\t") == getpid());
	CHECK(call_kernel(NR_PTRACE, 17, pid, 0, 0, 0, 0) == 0); /* detach: the child goes on */
	CHECK(waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0);
	CHECK(slurp("/proc/self/status") > 0 && field_after("TracerPid:\t") == 0);
}

/* The names a directory lists, each followed by a space, into text; the call's result. */
int list_names(const char *path)
{
	text[0] = 0;
	int dir = open(path, O_RDONLY | O_DIRECTORY);
	if (dir < 0)
		return -errno;
	static char buf[2048];
	int n = getdents64(dir, buf, sizeof(buf));
	int err = n < 0 ? -errno : 0;
	close(dir);
	size_t used = 0;
	for (int off = 0; off < n;) {
		auto *d = reinterpret_cast<dirent64 *>(buf + off);
		used += size_t(snprintf(text + used, sizeof(text) - used, "%s ", d->d_name));
		off += d->d_reclen;
	}
	return err;
}

unsigned long long inode_of(const char *path)
{
	struct stat64 st;
	return stat64(path, &st) == 0 ? st.st_ino : 0;
}

/* The caller's effective capabilities without one. */
int drop_capability(unsigned cap)
{
	capability_header h = {CAPABILITY_VERSION_3, 0};
	capability_data d[2] = {};
	if (capget(&h, d))
		return -errno;
	d[cap / 32].effective &= ~(1u << (cap % 32));
	return int(call_kernel(NR_CAPSET, long(&h), long(d), 0, 0, 0, 0));
}

/* /proc/net, /proc/<pid>/net and the namespace's tree, seen from two network namespaces. */
void network_trees()
{
	char target[16] = {};
	CHECK(readlink("/proc/net", target, sizeof(target)) == 8 && !memcmp(target, "self/net", 8));
	if (!CHECK(list_names("/proc/self/net") == 0 &&
		   !strcmp(text, ". .. arp pnp raw tcp udp icmp igmp raw6 snmp stat tcp6 udp6 unix "
				 "icmp6 igmp6 route snmp6 packet netlink netstat anycast6 fib_trie "
				 "if_inet6 ipconfig mcfilter rt_cache sockstat dev_snmp6 mcfilter6 "
				 "rt6_stats sockstat6 ipv6_route fib_triestat ip6_flowlabel ")))
		printf("  /proc/self/net: %s\n", text);
	struct stat64 st;
	CHECK(stat64("/proc/net/stat", &st) == 0 && (st.st_mode & 0170000) == 0040000);
	/* Two, and one for each directory in it (stat, ipconfig, dev_snmp6). */
	CHECK(stat64("/proc/self/net", &st) == 0 && st.st_nlink == 5);
	CHECK(stat64("/proc/self/net/nothing", &st) < 0 && errno == ENOENT);
	int fd = open("/proc/self/net", O_RDONLY | O_DIRECTORY);
	char c;
	CHECK(fd >= 0 && read(fd, &c, 1) < 0 && errno == EISDIR);
	close(fd);

	/* A child in a new namespace sees its own tree at /proc/self/net, and its parent's
	 * through the parent's directory. */
	static unsigned long long mine;
	mine = inode_of("/proc/self/net/stat");
	CHECK(mine != 0 && inode_of("/proc/net/stat") == mine);
	int st_child = check::child_status([] {
		if (call_kernel(NR_UNSHARE, NEW_NETWORK_NAMESPACE, 0, 0, 0, 0, 0))
			_exit(1);
		unsigned long long own = inode_of("/proc/self/net/stat");
		char parent_path[40];
		snprintf(parent_path, sizeof(parent_path), "/proc/%d/net/stat", getppid());
		if (!own || own == mine)
			_exit(2);
		if (inode_of("/proc/net/stat") != own || inode_of(parent_path) != mine)
			_exit(3);
		_exit(0);
	});
	CHECK(WIFEXITED(st_child) && WEXITSTATUS(st_child) == 0);
	CHECK(inode_of("/proc/self/net/stat") == mine);

	/*
	 * A process-only mount hides the tree, and a namespace from a mounter that does not
	 * administer it. (The mounts stay: unmounting is not served yet.)
	 */
	CHECK(mkdir("/proc_pids", 0755) == 0 && mkdir("/proc_pids_weak", 0755) == 0);
	CHECK(mount("proc", "/proc_pids", "proc", 0, "subset=pid") == 0);
	CHECK(inode_of("/proc_pids/self/net/stat") != 0);
	CHECK(stat64("/proc_pids/net", &st) < 0 && errno == ENOENT);
	int weak = check::child_status([] {
		if (drop_capability(CAP_NET_ADMIN))
			_exit(1);
		if (mount("proc", "/proc_pids_weak", "proc", 0, "subset=pid"))
			_exit(2);
		struct stat64 s;
		bool hidden = stat64("/proc_pids_weak/self/net/stat", &s) < 0 && errno == ENOENT;
		bool unlisted = list_names("/proc_pids_weak/self/net") == -EINVAL;
		/* The mount made with the capability still shows it. */
		bool shown = inode_of("/proc_pids/self/net/stat") != 0;
		_exit(hidden && unlisted && shown ? 0 : 3);
	});
	CHECK(WIFEXITED(weak) && WEXITSTATUS(weak) == 0);
}

/* Listing a directory of /proc leaves its access time alone. */
void directory_access_times()
{
	struct stat64 before, after;
	CHECK(stat64("/proc/tty", &before) == 0);
	timespec pause = {0, 200000000};
	CHECK(nanosleep(&pause, nullptr) == 0);
	CHECK(list_names("/proc/tty") == 0 && strstr(text, "ldisc "));
	CHECK(stat64("/proc/tty", &after) == 0);
	CHECK(after.st_atime == before.st_atime && after.st_atime_nsec == before.st_atime_nsec);
}

constexpr unsigned long PTY_GET_INDEX = 0x40045430, PTY_SET_LOCK = 0x80045431;
constexpr int OPEN_NO_TERMINAL = 0x100, OPEN_NO_WAIT = 0x800;

/* Field 8 of stat, the terminal's foreground group: the console's, a pty's, none after setsid. */
void terminal_group()
{
	CHECK(slurp("/proc/self/stat") > 0);
	pid_t console_group = tcgetpgrp(0);
	CHECK(stat_field(8) == (console_group > 0 ? console_group : -1));
	pid_t child = fork();
	if (!child) {
		bool ok = setsid() > 0 && slurp("/proc/self/stat") > 0 && stat_field(7) == 0 &&
			  stat_field(8) == -1;
		/* A session leader opening a terminal makes it its own, its group in front. */
		int m = open("/dev/ptmx", O_RDWR | OPEN_NO_TERMINAL);
		int zero = 0;
		unsigned index = 0;
		char path[32];
		ok = ok && m >= 0 && ioctl(m, PTY_SET_LOCK, &zero) == 0 &&
		     ioctl(m, PTY_GET_INDEX, &index) == 0;
		snprintf(path, sizeof(path), "/dev/pts/%u", index);
		int s = ok ? open(path, O_RDWR) : -1;
		ok = ok && s >= 0 && tcgetpgrp(s) == getpgrp() && slurp("/proc/self/stat") > 0 &&
		     stat_field(8) == getpgrp() && stat_field(7) == ((136 << 8) | int(index));
		_exit(ok ? 0 : 1);
	}
	int status = -1;
	CHECK(waitpid(child, &status, 0) == child && status == 0);
}

/* The count of a row of /proc/interrupts in text (label with its colon), or -1. */
long interrupt_row(const char *label, int nth)
{
	for (const char *p = text; *p;) {
		const char *q = p;
		while (*q == ' ')
			q++;
		if (!strncmp(q, label, strlen(label)) && nth-- == 0)
			return strtol(q + strlen(label), nullptr, 10);
		const char *nl = strchr(p, '\n');
		if (!nl)
			break;
		p = nl + 1;
	}
	return -1;
}

/* The architecture's seven rows after the numbered lines, and the interrupt total of stat. */
void interrupt_counts()
{
	CHECK(slurp("/proc/interrupts") > 0);
	static const char *const rows[] = {"LOC:", "BCT:", "SPU:", "PMI:", "MCE:", "NMI:"};
	const char *last_numbered = nullptr, *first_row = nullptr;
	int labelled = 0;
	for (const char *p = strchr(text, '\n'); p && p[1]; p = strchr(p + 1, '\n')) {
		const char *q = p + 1;
		while (*q == ' ')
			q++;
		if (*q >= '0' && *q <= '9') {
			last_numbered = q;
			continue;
		}
		for (const char *r : rows)
			if (!strncmp(q, r, strlen(r))) {
				labelled++;
				first_row = first_row ? first_row : q;
			}
	}
	CHECK(labelled == 7 && first_row && (!last_numbered || last_numbered < first_row));
	CHECK(strstr(text, "LOC: ") &&
	      strstr(text, "  Local timer interrupts for timer event device\n") &&
	      strstr(text, "  Local timer interrupts for others\n") &&
	      strstr(text, "  System Reset interrupts\n"));
	long before = interrupt_row("LOC:", 0);
	timespec pause = {0, 100000000};
	CHECK(nanosleep(&pause, nullptr) == 0);
	CHECK(slurp("/proc/interrupts") > 0);
	long after = interrupt_row("LOC:", 0);
	CHECK(before >= 0 && after > before);
	CHECK(slurp("/proc/stat") > 0);
	const char *intr = line_of("intr ");
	CHECK(intr && strtol(intr + 5, nullptr, 10) >= after);
}

/* The default contiguous area: 8 MiB unless the boot said "cma=0"; a held block shows. */
void contiguous_area()
{
	CHECK(slurp("/proc/cmdline") > 0);
	bool reserved = !strstr(text, "cma=0");
	long total = check::meminfo_kb("CmaTotal:"), free = check::meminfo_kb("CmaFree:");
	CHECK(total == (reserved ? 8192 : 0));
	CHECK(free >= 0 && free <= total);
	if (!reserved)
		return;
	static unsigned char image[65536];
	int fd = open("/tests/mod/cma.ko", O_RDONLY);
	ssize_t len = fd >= 0 ? read(fd, image, sizeof(image)) : -1;
	if (fd >= 0)
		close(fd);
	if (!CHECK(len > 0 && init_module(image, (unsigned long)len, "") == 0))
		return;
	long held = check::meminfo_kb("CmaFree:");
	CHECK(delete_module("cma_hold", OPEN_NO_WAIT) == 0);
	long after = check::meminfo_kb("CmaFree:");
	/* The module holds 64 pages: they leave the free figure and come back. */
	CHECK(held >= 0 && held <= free - 256 && after >= held + 256);
}

int main(int argc, char **argv, char **)
{
	if (argc > 1 && !strcmp(argv[1], "--exit"))
		return 7; /* the exec of reads_then_exec arrived */
	status_and_stat();
	zombie_state();
	reads_then_exec();
	area_build_ids();
	maps_and_fds();
	rollup_sums();
	rollup_under_contention();
	content_files();
	pagemap_and_kcore();
	root_and_system_files();
	crypto_list();
	tracer_pid();
	network_trees();
	directory_access_times();
	terminal_group();
	interrupt_counts();
	contiguous_area();
	return check::finish("proc");
}
