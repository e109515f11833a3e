/*
 * Core dumps: a child with an unlimited core limit stores a marker and
 * faults; its "core" is an ELF core file whose headers, notes and memory
 * the test reads back. Also the limit below one page, an existing core
 * with a second link, the pid suffix and the pattern settings, and socket
 * patterns: nothing written when no socket listens at the path, the core
 * sent to a listener that does.
 */
#include <errno.h>
#include <sockets.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "kernel_log.h"

/* The global the host's debugger reads back from the core. */
volatile unsigned core_marker;

namespace
{

constexpr long CALL_SETRLIMIT = 75;
constexpr int RLIMIT_CORE_NUMBER = 4;
constexpr unsigned MARKER = 0x4e4f5256;
const char *const dir = "/coredump-dir";

unsigned long crash_limit = ~0ul;

struct elf_header {
	unsigned char ident[16];
	uint16_t type, machine;
	uint32_t version, entry, phoff, shoff, flags;
	uint16_t ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
static_assert(sizeof(elf_header) == 52);

struct program_header {
	uint32_t type, offset, vaddr, paddr, filesz, memsz, flags, align;
};

void crash()
{
	unsigned long lim[2] = {crash_limit, crash_limit};
	if (call_kernel(CALL_SETRLIMIT, RLIMIT_CORE_NUMBER, long(lim), 0, 0, 0, 0))
		_exit(3);
	core_marker = MARKER;
	*reinterpret_cast<volatile int *>(0) = 1;
	_exit(4);
}

/* Runs a crashing child: its wait status, and its pid in *pid. */
int crash_child(pid_t *pid)
{
	*pid = fork();
	if (!*pid)
		crash();
	int status = 0;
	return waitpid(*pid, &status, 0) == *pid ? status : -1;
}

/*
 * A listener at the socket pattern's path takes the dump: the connection
 * comes from the dumping process and carries its ELF core, then ends.
 */
void socket_listener(const sockaddr_un *at)
{
	int srv = socket(AF_UNIX, SOCK_STREAM, 0);
	CHECK(bind(srv, at, int(sizeof(*at))) == 0 && listen(srv, 1) == 0);
	bool ok = false;
	{
		int fd = open("/proc/sys/kernel/core_pattern", O_WRONLY);
		ok = fd >= 0 && write(fd, "@/coredump-dir/core.sock", 24) == 24;
		close(fd);
	}
	CHECK(ok);
	pid_t pid = fork();
	if (!pid)
		crash();
	int conn = accept4(srv, nullptr, nullptr, 0);
	CHECK(conn >= 0);
	ucred peer = {};
	unsigned len = sizeof(peer);
	CHECK(getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.pid == pid);
	static unsigned char core[65536];
	long total = 0, n;
	unsigned char head[4] = {};
	while ((n = read(conn, core, sizeof(core))) > 0) {
		if (!total)
			memcpy(head, core, 4);
		total += n;
	}
	CHECK(n == 0 && total > 4096 &&
	      !memcmp(head,
		      "\x7f"
		      "ELF",
		      4));
	close(conn);
	int status = 0;
	CHECK(waitpid(pid, &status, 0) == pid && WIFSIGNALED(status) && WTERMSIG(status) == 11 &&
	      (status & 0x80));
	close(srv);
	CHECK(unlink("/coredump-dir/core.sock") == 0);
}

bool write_setting(const char *name, const char *value)
{
	char path[64];
	snprintf(path, sizeof(path), "/proc/sys/kernel/%s", name);
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return false;
	long n = long(strlen(value));
	bool ok = write(fd, value, size_t(n)) == n;
	close(fd);
	return ok;
}

bool read_setting(const char *name, char *buf, size_t size)
{
	char path[64];
	snprintf(path, sizeof(path), "/proc/sys/kernel/%s", name);
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return false;
	long n = read(fd, buf, size - 1);
	close(fd);
	if (n < 0)
		return false;
	buf[n] = 0;
	return true;
}

bool exists(const char *path)
{
	struct stat64 st;
	return lstat64(path, &st) == 0;
}

/*
 * The core's ELF structure: headers, the notes in order (a second thread's,
 * when tid is not 0, after the process's), and the marker in memory.
 */
void check_core(const char *path, pid_t pid, pid_t tid = 0)
{
	struct stat64 st;
	CHECK(lstat64(path, &st) == 0);
	CHECK((st.st_mode & 07777) == 0600 && (st.st_mode & 0170000) == 0100000);
	CHECK(st.st_nlink == 1);
	int fd = open(path, O_RDONLY);
	CHECK(fd >= 0);
	elf_header eh;
	CHECK(pread64(fd, &eh, sizeof(eh), 0) == long(sizeof(eh)));
	CHECK(eh.ident[0] == 0x7f && eh.ident[1] == 'E' && eh.ident[2] == 'L' &&
	      eh.ident[3] == 'F');
	CHECK(eh.ident[4] == 1 && eh.ident[5] == 2);
	CHECK(eh.type == 4 && eh.machine == 20 && eh.phoff == 52 && eh.phentsize == 32);
	CHECK(eh.phnum >= 2 && eh.phnum < 200);
	static program_header ph[200];
	unsigned n = eh.phnum < 200 ? eh.phnum : 200;
	CHECK(pread64(fd, ph, n * sizeof(program_header), 52) == long(n * sizeof(program_header)));
	CHECK(ph[0].type == 4);
	bool loads = true;
	for (unsigned k = 1; k < n; k++)
		loads = loads && ph[k].type == 1;
	CHECK(loads);
	/* The notes, in order. */
	static char notes[16384];
	uint32_t size = ph[0].filesz < sizeof(notes) ? ph[0].filesz : sizeof(notes);
	CHECK(pread64(fd, notes, size, ph[0].offset) == long(size));
	const uint32_t want[] = {1, 3, 0x53494749, 6, 0x46494c45, 2, 1, 2};
	unsigned wanted = tid ? 8 : 6, seen = 0, statuses = 0;
	bool order = true, named_core = true, file_named = false;
	for (uint32_t at = 0; at + 12 <= size && seen < 8;) {
		uint32_t namesz, descsz, type;
		memcpy(&namesz, notes + at, 4);
		memcpy(&descsz, notes + at + 4, 4);
		memcpy(&type, notes + at + 8, 4);
		const char *name = notes + at + 12;
		const char *desc = name + ((namesz + 3) & ~3u);
		order = order && seen < wanted && type == want[seen];
		named_core = named_core && !strcmp(name, "CORE");
		if (type == 1) {
			int signo, note_pid;
			memcpy(&signo, desc, 4);
			memcpy(&note_pid, desc + 24, 4);
			CHECK(signo == 11 && note_pid == (statuses++ ? tid : pid));
		}
		if (type == 0x46494c45)
			for (uint32_t k = 0; k + 15 < descsz; k++)
				if (!memcmp(desc + k, "/tests/coredump", 15))
					file_named = true;
		seen++;
		at += 12 + ((namesz + 3) & ~3u) + ((descsz + 3) & ~3u);
	}
	CHECK(seen == wanted && order && named_core);
	CHECK(file_named);
	/* The marker where the program keeps it. */
	uint32_t addr = uint32_t(reinterpret_cast<unsigned long>(&core_marker));
	bool found = false;
	for (unsigned k = 1; k < n; k++) {
		if (addr < ph[k].vaddr || addr >= ph[k].vaddr + ph[k].filesz)
			continue;
		unsigned value = 0;
		CHECK(pread64(fd, &value, 4, ph[k].offset + (addr - ph[k].vaddr)) == 4);
		found = value == MARKER;
	}
	CHECK(found);
	close(fd);
}

/*
 * The core in base64 on the console, for the tools of the host to read:
 * numbered lines of 57 bytes, the whole printed twice so that a reader can
 * take each line from a copy that arrived whole.
 */
void print_core(const char *path)
{
	static const char digits[] =
	    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
	printf("coredump: core begins\n");
	for (int copy = 0; copy < 2; copy++) {
		int fd = open(path, O_RDONLY);
		if (!CHECK(fd >= 0))
			return;
		static unsigned char in[57 * 64];
		char line[80];
		unsigned index = 0;
		for (;;) {
			long n = read(fd, in, sizeof(in));
			if (n <= 0)
				break;
			for (long at = 0; at < n; at += 57) {
				long chunk = n - at < 57 ? n - at : 57;
				int out = 0;
				for (long k = 0; k < chunk; k += 3) {
					unsigned v = unsigned(in[at + k]) << 16;
					if (k + 1 < chunk)
						v |= unsigned(in[at + k + 1]) << 8;
					if (k + 2 < chunk)
						v |= in[at + k + 2];
					line[out++] = digits[(v >> 18) & 63];
					line[out++] = digits[(v >> 12) & 63];
					line[out++] = k + 1 < chunk ? digits[(v >> 6) & 63] : '=';
					line[out++] = k + 2 < chunk ? digits[v & 63] : '=';
				}
				line[out] = 0;
				printf("core64: %u %s\n", index++, line);
			}
		}
		close(fd);
	}
	printf("coredump: core ends\n");
}

void first_core(bool print)
{
	pid_t pid;
	int status = crash_child(&pid);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == 11 && (status & 0x80));
	check_core("core", pid);
	if (print)
		print_core("core");
	CHECK(unlink("core") == 0);
}

alignas(16) char sleeper_stack[8192];
volatile uint32_t never;
volatile int sleeper_tid;

int sleeper(void *)
{
	for (;;)
		(void)futex(&never, FUTEX_CMD_WAIT | FUTEX_PRIVATE, 0, 0, nullptr, 0);
}

/* A process of two threads: the sleeping one is stopped for the dump and gets its own notes. */
void threaded_core()
{
	int tids[2] = {};
	int link[2];
	CHECK(pipe(link) == 0);
	pid_t pid = fork();
	if (!pid) {
		if (thread_spawn(sleeper, nullptr, sleeper_stack + sizeof(sleeper_stack),
				 &sleeper_tid) <= 0)
			_exit(5);
		int ids[2] = {getpid(), int(sleeper_tid)};
		if (write(link[1], ids, sizeof(ids)) != sizeof(ids))
			_exit(6);
		crash();
	}
	close(link[1]);
	CHECK(read(link[0], tids, sizeof(tids)) == sizeof(tids));
	close(link[0]);
	int status = 0;
	CHECK(waitpid(pid, &status, 0) == pid);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == 11 && (status & 0x80));
	CHECK(tids[0] == pid && tids[1] > 0 && tids[1] != pid);
	check_core("core", pid, tids[1]);
	CHECK(unlink("core") == 0);
}

void limits_and_links()
{
	/* Below one page: nothing, and no core flag. */
	crash_limit = 4095;
	pid_t pid;
	int status = crash_child(&pid);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == 11 && !(status & 0x80));
	CHECK(!exists("core"));
	crash_limit = ~0ul;
	/* An existing core with a second link: that link keeps the old contents. */
	int fd = open("core", O_WRONLY | O_CREAT | O_TRUNC, 0600);
	CHECK(fd >= 0 && write(fd, "old", 3) == 3);
	close(fd);
	CHECK(link("core", "core-link") == 0);
	status = crash_child(&pid);
	CHECK(status & 0x80);
	char buf[8] = {};
	fd = open("core-link", O_RDONLY);
	CHECK(fd >= 0 && read(fd, buf, sizeof(buf)) == 3 && !memcmp(buf, "old", 3));
	close(fd);
	check_core("core", pid);
	CHECK(unlink("core") == 0 && unlink("core-link") == 0);
}

/* The sink's report line, waiting up to two seconds for it; false when none came. */
bool sink_report(char *buf, size_t size)
{
	for (int k = 0; k < 100; k++) {
		int fd = open("/coredump-sink", O_RDONLY);
		if (fd >= 0) {
			long n = read(fd, buf, size - 1);
			close(fd);
			buf[n > 0 ? n : 0] = 0;
			return n > 0;
		}
		timespec t = {0, 20000000};
		(void)nanosleep(&t, nullptr);
	}
	return false;
}

/* A pipe pattern starts the helper with the pid and the signal, the core on its input. */
void pipe_pattern()
{
	CHECK(write_setting("core_pattern", "|/tests/coresink %p %s"));
	pid_t pid;
	int status = crash_child(&pid);
	CHECK(status & 0x80);
	char report[96], want[32];
	CHECK(sink_report(report, sizeof(report)));
	int got_pid = 0, sig = 0, elf = 0;
	long bytes = 0;
	CHECK(sscanf(report, "%d %d %ld %d", &got_pid, &sig, &bytes, &elf) == 4);
	CHECK(got_pid == pid && sig == 11 && bytes > 4096 && elf == 1);
	snprintf(want, sizeof(want), "%d 11", pid);
	CHECK(!strncmp(report, want, strlen(want)));
	CHECK(unlink("/coredump-sink") == 0);
	/*
	 * "%F": the handle at descriptor 3 names the dumping process and its
	 * dump (signal 11, flags: dumpable 0x4 | under way 0x1). With a pipe
	 * limit the dump waits for the helper, so its report is there as soon
	 * as the crashed child can be reaped.
	 */
	CHECK(write_setting("core_pattern", "|/tests/coresink %p %s %F"));
	CHECK(write_setting("core_pipe_limit", "1"));
	status = crash_child(&pid);
	CHECK(status & 0x80);
	CHECK(exists("/coredump-sink"));
	CHECK(sink_report(report, sizeof(report)));
	unsigned handle_pid = 0, handle_sig = 0, handle_flags = 0;
	CHECK(sscanf(report, "%d %d %ld %d %u %u %u", &got_pid, &sig, &bytes, &elf, &handle_pid,
		     &handle_sig, &handle_flags) == 7);
	CHECK(got_pid == pid && handle_pid == unsigned(pid) && handle_sig == 11 &&
	      handle_flags == 0x5);
	CHECK(unlink("/coredump-sink") == 0);
	CHECK(write_setting("core_pipe_limit", "0"));
	CHECK(write_setting("core_pattern", "|/tests/coresink %p %s"));
	/* With a core limit of 1 (the one helpers run with) nothing starts. */
	crash_limit = 1;
	status = crash_child(&pid);
	CHECK(WIFSIGNALED(status) && !(status & 0x80));
	timespec t = {0, 200000000};
	(void)nanosleep(&t, nullptr);
	CHECK(!exists("/coredump-sink"));
	crash_limit = ~0ul;
}

void patterns()
{
	char name[32], old[160];
	CHECK(read_setting("core_pattern", old, sizeof(old)));
	CHECK(!strcmp(old, "core\n"));
	pid_t pid;
	/* The pid suffix, and a pattern that names the pid once. */
	CHECK(write_setting("core_uses_pid", "1"));
	const char *const with_pid[] = {"core", "core.%p"};
	for (const char *pattern : with_pid) {
		CHECK(write_setting("core_pattern", pattern));
		int status = crash_child(&pid);
		CHECK(status & 0x80);
		snprintf(name, sizeof(name), "core.%d", pid);
		if (!CHECK(exists(name)))
			printf("  pattern %s: no %s\n", pattern, name);
		CHECK(unlink(name) == 0);
	}
	CHECK(write_setting("core_uses_pid", "0"));
	/* A socket pattern must name an absolute path without "..": the old pattern stays. */
	const char *const refused[] = {"@relative", "@@relative", "@/a/../b", "@@/a/.."};
	for (const char *pattern : refused) {
		int fd = open("/proc/sys/kernel/core_pattern", O_WRONLY);
		CHECK(fd >= 0);
		long n = long(strlen(pattern));
		if (!CHECK(write(fd, pattern, size_t(n)) == -1 && errno == EINVAL))
			printf("  pattern %s taken\n", pattern);
		close(fd);
	}
	CHECK(read_setting("core_pattern", old, sizeof(old)) && !strcmp(old, "core.%p\n"));
	/*
	 * Both socket forms are taken; with a socket file that no socket is
	 * bound to any more the connection is refused, the reason is logged
	 * and no dump is written.
	 */
	sockaddr_un stale = {};
	stale.sun_family = AF_UNIX;
	strcpy(stale.sun_path, "/coredump-dir/core.sock");
	int bound = socket(AF_UNIX, SOCK_STREAM, 0);
	CHECK(bind(bound, &stale, int(sizeof(stale))) == 0);
	close(bound);
	const char *const sockets[] = {"@/coredump-dir/core.sock", "@@/coredump-dir/core.sock"};
	for (const char *pattern : sockets) {
		CHECK(write_setting("core_pattern", pattern));
		check::log_mark();
		int status = crash_child(&pid);
		if (!CHECK(WIFSIGNALED(status) && WTERMSIG(status) == 11 && !(status & 0x80)))
			printf("  pattern %s: status %#x\n", pattern, unsigned(status));
		CHECK(check::log_has(
		    "Coredump socket connection /coredump-dir/core.sock failed -111"));
		CHECK(!exists("core"));
	}
	CHECK(unlink("/coredump-dir/core.sock") == 0);
	socket_listener(&stale);
	CHECK(write_setting("core_pattern", "core.%p"));
	pipe_pattern();
	CHECK(write_setting("core_pattern", "core"));
	/* The read-only list of targets. */
	CHECK(read_setting("core_modes", old, sizeof(old)) && !strcmp(old, "file\npipe\nsocket\n"));
}

} // namespace

int main(int argc, char **argv, char **)
{
	/* "print": the first core only, printed, as the first program of its own image. */
	bool print = argc > 1 && !strcmp(argv[1], "print");
	if (print)
		open_console_descriptors();
	CHECK(mkdir(dir, 0755) == 0 && chdir(dir) == 0);
	first_core(print);
	if (!print) {
		limits_and_links();
		threaded_core();
		patterns();
	}
	CHECK(chdir("/") == 0 && rmdir(dir) == 0);
	int ret = check::finish("coredump");
	if (print && getpid() == 1)
		reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return ret;
}
