/*
 * The start program of the root-file-system execution test (/init): it
 * makes, writes, reads back, seeks in, renames and removes files and
 * directories on the root, writes a "#!" script that names /bin/two,
 * creates a POSIX timer (id 0), which the execution must delete, and a
 * second thread, which the execution must kill, and then runs /bin/two,
 * which goes on to run the script. An exit with a status below 42 names
 * the first step that failed.
 */
#include "user_calls.h"

using namespace user;

namespace
{

constexpr long RDONLY = 0, WRONLY = 1, RDWR = 2, CREAT = 0x40, TRUNC = 0x200;
constexpr long SEEK_SET = 0, SEEK_END = 2;
constexpr long ENOENT = 2;

const char TEXT[] = "hello, rootfs\n";
constexpr long TEXT_LEN = sizeof(TEXT) - 1;
const char SCRIPT[] = "#!/bin/two script\n";

long call(long nr, const void *a, long b = 0, long c = 0)
{
	return system_call(nr, long(a), b, c);
}

bool bytes_are(const char *got, const char *want, long n)
{
	for (long i = 0; i < n; i++)
		if (got[i] != want[i])
			return false;
	return true;
}

/* Reads the whole short file at name: its length, or a negative error. */
long read_back(const char *name, char *buf, long size)
{
	long fd = call(OPEN, name, RDONLY);
	if (fd < 0)
		return fd;
	long n = system_call(READ, fd, long(buf), size);
	(void)system_call(CLOSE, fd);
	return n;
}

/* 0, or the number of the first step that failed (10 on). */
int files_work(void)
{
	char buf[32];
	if (call(MKDIR, "/work", 0755))
		return 10;
	long fd = call(OPEN, "/work/a", RDWR | CREAT, 0644);
	if (fd < 0)
		return 11;
	if (system_call(WRITE, fd, long(TEXT), TEXT_LEN) != TEXT_LEN)
		return 12;
	if (system_call(LSEEK, fd, 7, SEEK_SET) != 7)
		return 13;
	if (system_call(READ, fd, long(buf), sizeof(buf)) != TEXT_LEN - 7 ||
	    !bytes_are(buf, TEXT + 7, TEXT_LEN - 7))
		return 14;
	if (system_call(LSEEK, fd, 0, SEEK_END) != TEXT_LEN)
		return 15;
	if (system_call(CLOSE, fd))
		return 16;
	if (call(MKDIR, "/work/sub", 0700) || call(RENAME, "/work/a", long("/work/sub/b")))
		return 17;
	if (call(OPEN, "/work/a", RDONLY) != -ENOENT)
		return 18;
	if (read_back("/work/sub/b", buf, sizeof(buf)) != TEXT_LEN ||
	    !bytes_are(buf, TEXT, TEXT_LEN))
		return 19;
	if (call(RENAME, "/work/sub", long("/work/moved")) ||
	    read_back("/work/moved/b", buf, sizeof(buf)) != TEXT_LEN)
		return 20;
	if (call(RMDIR, "/work") != -39 /* not empty */)
		return 21;
	if (call(UNLINK, "/work/moved/b") || call(RMDIR, "/work/moved") || call(RMDIR, "/work"))
		return 22;
	if (call(OPEN, "/work", RDONLY) != -ENOENT)
		return 23;
	return 0;
}

/* The script that runs /bin/two as its interpreter: 0 or 24. */
int script_written(void)
{
	long fd = call(OPEN, "/bin/run", WRONLY | CREAT | TRUNC, 0755);
	if (fd < 0)
		return 24;
	long n = system_call(WRITE, fd, long(SCRIPT), sizeof(SCRIPT) - 1);
	if (system_call(CLOSE, fd) || n != long(sizeof(SCRIPT) - 1))
		return 24;
	return 0;
}

/* The second thread's work: it spins until the execution kills it. */
void spin(void)
{
	asm volatile("1:\tb 1b");
}

/* A second thread of this process, which the execution must kill: 0, or 27. */
int spinning_thread_started(void)
{
	static uint32_t stack[256] __attribute__((aligned(16)));
	return thread_start(stack + 252, spin) <= 0 ? 27 : 0;
}

} // namespace

int program_main(const uint32_t *, uint32_t)
{
	if (int failed = files_work())
		return failed;
	if (int failed = script_written())
		return failed;
	int32_t timer_id = -1;
	if (system_call(TIMER_CREATE, 1 /* monotonic */, 0, long(&timer_id)) || timer_id != 0)
		return 26;
	if (int failed = spinning_thread_started())
		return failed;
	const char *const argv[] = {"/bin/two", "direct", nullptr};
	const char *const envp[] = {"ALPHA=1", "BETA=two", nullptr};
	(void)call(EXECVE, "/bin/two", long(argv), long(envp));
	return 25;
}
