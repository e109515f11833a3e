/*
 * Memory advice: refused values and areas, dropping pages (also of locked
 * areas with the locked-allowed value), holes, punching a shared file,
 * guard pages, wipe-on-fork, lazily freed pages, process_madvise's
 * checks on another process, and compaction on demand over a fragmented
 * mapping.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

// The tests pass raw advice numbers to the kernel and compare its direct answer, 0 or a negative
// error, so errno plays no part in those checks. Lengths and offsets are multiples of this page
// size, except where a test wants a refusal.
constexpr long PAGE = 4096;
constexpr long CALL_MLOCK = 150, CALL_PRCTL = 171, CALL_MADVISE = 205, CALL_MINCORE = 206,
	       CALL_PROCESS_MADVISE = 440;
constexpr long PR_SET_DUMPABLE = 4;
constexpr int ANON = MAP_PRIVATE | MAP_ANONYMOUS;
constexpr const char *FILE_PATH = "/tmp/madvise-file";

long addr(const void *p)
{
	return long(reinterpret_cast<unsigned long>(p));
}

long advise(void *p, long len, int advice)
{
	return call_kernel(CALL_MADVISE, addr(p), len, advice, 0, 0, 0);
}

// Gives null instead of MAP_FAILED, so callers can test the pointer itself. The pages start
// untouched and read as zero.
char *map(long pages)
{
	void *p = mmap(nullptr, size_t(pages * PAGE), PROT_READ | PROT_WRITE, ANON, -1, 0);
	return p == MAP_FAILED ? nullptr : static_cast<char *>(p);
}

// Writes only the first byte of each page. That is enough to bring the page into memory and to
// tell later whether it was dropped, since a dropped page reads as 0.
void fill(char *p, long pages, char c)
{
	for (long i = 0; i < pages; i++)
		p[i * PAGE] = c;
}

// O_TRUNC discards any leftover contents, so the file is exactly pages * PAGE bytes of 'd'. A
// failed open or a short write gives -1.
int make_file(long pages)
{
	int fd = open(FILE_PATH, O_RDWR | O_CREAT | O_TRUNC, 0600);
	static char page[PAGE];
	memset(page, 'd', sizeof page);
	for (long i = 0; fd >= 0 && i < pages; i++)
		if (write(fd, page, PAGE) != PAGE)
			return -1;
	return fd;
}

void refused_values()
{
	char *p = map(1);
	if (!CHECK(p))
		return;
	// Values in neither list are tested by effect elsewhere: 4 and 24 in dropping, 8 in lazy_free,
	// 9 in file_advice, 18 in wipe_on_fork, 21 in remote_advice, 102 and 103 in guards.
	const int bad[] = {5, 6, 7, 12, 13, 14, 15, 25, 100, 101, 104, -1};
	for (int a : bad)
		CHECK(advise(p, PAGE, a) == -EINVAL);
	CHECK(advise(p + 1, PAGE, 0) == -EINVAL);
	// As an unsigned length, -1 is the largest value; rounding it up to whole pages wraps to 0,
	// which must be refused. A true length of 0, below, succeeds and does nothing.
	CHECK(advise(p, -1, 0) == -EINVAL);
	CHECK(advise(p, 0, 4) == 0);
	const int fine[] = {0, 1, 2, 3, 10, 11, 16, 17, 19, 20, 22, 23};
	for (int a : fine)
		CHECK(advise(p, PAGE, a) == 0);
	CHECK(munmap(p, PAGE) == 0);
}

void dropping()
{
	char *p = map(2);
	if (!CHECK(p))
		return;
	fill(p, 2, 'x');
	CHECK(call_kernel(CALL_MLOCK, addr(p), 2 * PAGE, 0, 0, 0, 0) == 0);
	// Advice 4 must refuse locked pages and leave their contents alone; advice 24 drops the same
	// pages despite the lock.
	CHECK(advise(p, 2 * PAGE, 4) == -EINVAL);
	CHECK(p[0] == 'x');
	CHECK(advise(p, 2 * PAGE, 24) == 0);
	CHECK(p[0] == 0 && p[PAGE] == 0);
	CHECK(munmap(p, 2 * PAGE) == 0);

	/* A hole: both parts are dropped, then ENOMEM. */
	char *q = map(3);
	if (!CHECK(q))
		return;
	fill(q, 3, 'y');
	CHECK(munmap(q + PAGE, PAGE) == 0);
	CHECK(advise(q, 3 * PAGE, 4) == -ENOMEM);
	CHECK(q[0] == 0 && q[2 * PAGE] == 0);
	/* A dropped page is no longer resident. */
	unsigned char vec[1] = {9};
	// The write makes the page resident again, so the mincore result below can only come from the
	// drop. vec starts at 9 to show that the kernel really stored the 0.
	q[0] = 'z';
	CHECK(advise(q, PAGE, 4) == 0);
	CHECK(call_kernel(CALL_MINCORE, addr(q), PAGE, addr(vec), 0, 0, 0) == 0 && vec[0] == 0);
	CHECK(munmap(q, PAGE) == 0 && munmap(q + 2 * PAGE, PAGE) == 0);
}

void file_advice()
{
	int fd = make_file(2);
	if (!CHECK(fd >= 0))
		return;
	void *priv = mmap(nullptr, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
	if (CHECK(priv != MAP_FAILED)) {
		// Values 8 and 18 need private anonymous memory, and 9 needs a shared writable mapping, so
		// a private file mapping fails all three.
		CHECK(advise(priv, 2 * PAGE, 8) == -EINVAL);
		CHECK(advise(priv, 2 * PAGE, 9) == -EACCES);
		CHECK(advise(priv, 2 * PAGE, 18) == -EINVAL);
		CHECK(advise(priv, 2 * PAGE, 3) == 0);
		CHECK(munmap(priv, 2 * PAGE) == 0);
	}
	/* Remove punches the file: zeros, the size kept. */
	char *shared =
	    static_cast<char *>(mmap(nullptr, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
	if (CHECK(shared != MAP_FAILED)) {
		CHECK(shared[PAGE] == 'd');
		CHECK(advise(shared, PAGE, 9) == 0);
		CHECK(shared[0] == 0 && shared[PAGE] == 'd');
		char got = 1;
		// Reading through the descriptor shows that the file itself was punched, not just this
		// mapping's view of it.
		CHECK(pread64(fd, &got, 1, 0) == 1 && got == 0);
		CHECK(lseek(fd, 0, SEEK_END) == 2 * PAGE);
		CHECK(munmap(shared, 2 * PAGE) == 0);
	}
	close(fd);
	CHECK(unlink(FILE_PATH) == 0);
}

// File-scope because touch_guard is handed to check::dies_of as a function without arguments.
char *guarded;

void touch_guard()
{
	*static_cast<volatile char *>(guarded + PAGE) = 1;
}

void guards()
{
	guarded = map(3);
	if (!CHECK(guarded))
		return;
	fill(guarded, 3, 'g');
	CHECK(advise(guarded + PAGE, PAGE, 102) == 0);
	CHECK(advise(guarded + PAGE, PAGE, 102) == 0); /* twice is harmless */
	CHECK(check::dies_of(touch_guard, SIGSEGV));
	CHECK(guarded[0] == 'g' && guarded[2 * PAGE] == 'g');
	/* Removal: the page reads as never touched. */
	CHECK(advise(guarded, 3 * PAGE, 103) == 0);
	// The 'g' written by fill is gone: installing the guard discarded the page, and removing it
	// does not bring the data back.
	CHECK(guarded[PAGE] == 0);
	CHECK(!check::dies_of(touch_guard, SIGSEGV));
	/* Locked areas refuse guards. */
	CHECK(call_kernel(CALL_MLOCK, addr(guarded), PAGE, 0, 0, 0, 0) == 0);
	CHECK(advise(guarded, PAGE, 102) == -EINVAL);
	CHECK(munmap(guarded, 3 * PAGE) == 0);
}

char *wiped;

// The exit code carries the answer: 0 when both pages read as zero, 1 when either still holds
// data. wipe_on_fork expects 0 after advice 18 and 1 after advice 19 undoes it.
void child_sees_zero()
{
	_exit(wiped[0] == 0 && wiped[PAGE] == 0 ? 0 : 1);
}

void wipe_on_fork()
{
	wiped = map(2);
	if (!CHECK(wiped))
		return;
	fill(wiped, 2, 'w');
	CHECK(advise(wiped, 2 * PAGE, 18) == 0);
	int status = check::child_status(child_sees_zero);
	CHECK(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(wiped[0] == 'w');
	CHECK(advise(wiped, 2 * PAGE, 19) == 0);
	status = check::child_status(child_sees_zero);
	CHECK(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 1);
	CHECK(munmap(wiped, 2 * PAGE) == 0);
}

void lazy_free()
{
	char *p = map(8);
	if (!CHECK(p))
		return;
	fill(p, 8, 'l');
	CHECK(advise(p, 8 * PAGE, 8) == 0);
	// Writing after the advice cancels the pending free of this page, so 'm' must survive. The
	// other pages may be reclaimed at any moment or not at all, so both 'l' and 0 are right for
	// them.
	p[3 * PAGE] = 'm';
	bool old_or_zero = true;
	for (long i = 0; i < 8; i++)
		if (i != 3 && p[i * PAGE] != 'l' && p[i * PAGE] != 0)
			old_or_zero = false;
	CHECK(old_or_zero);
	CHECK(p[3 * PAGE] == 'm');
	CHECK(munmap(p, 8 * PAGE) == 0);
}

/* A non-root process advising its non-root child. */
void remote_advice()
{
	// Giving up root cannot be undone here, so this function must run in a child of its own. It
	// never returns; its exit code is 0 or a number from 40 to 47 naming the step that failed.
	if (setresuid(1000, 1000, 1000))
		_exit(40);
	int ready[2];
	if (pipe(ready))
		_exit(46);
	pid_t kid = fork();
	if (kid == 0) {
		/* The change of identity left the process undumpable: inspectable again. */
		(void)call_kernel(CALL_PRCTL, PR_SET_DUMPABLE, 1, 0, 0, 0, 0);
		(void)write(ready[1], "r", 1);
		timespec t = {5, 0};
		(void)nanosleep(&t, nullptr);
		_exit(0);
	}
	if (kid < 0)
		_exit(41);
	char c;
	// Waits until the child has made itself dumpable; advising earlier could fail on the access
	// check instead of giving the errors expected below.
	if (read(ready[0], &c, 1) != 1)
		_exit(47);
	int pidfd = pidfd_open(kid, 0);
	if (pidfd < 0)
		_exit(42);
	// The address is looked up in the child, where it is valid because fork copied this process's
	// layout.
	static char buf[PAGE] __attribute__((aligned(4096)));
	struct {
		void *base;
		unsigned long len;
	} seg = {buf, PAGE};
	long v = addr(&seg);
	int code = 0;
	// In turn: a non-zero flags argument, advice 4, which own_vector shows is allowed only on
	// oneself, and advice 21, which is valid remotely but needs a privilege this process gave up.
	if (call_kernel(CALL_PROCESS_MADVISE, pidfd, v, 1, 3, 1, 0) != -EINVAL)
		code = 43;
	else if (call_kernel(CALL_PROCESS_MADVISE, pidfd, v, 1, 4, 0, 0) != -EINVAL)
		code = 44;
	else if (call_kernel(CALL_PROCESS_MADVISE, pidfd, v, 1, 21, 0, 0) != -EPERM)
		code = 45;
	(void)kill(kid, SIGKILL);
	int status;
	(void)waitpid(kid, &status, 0);
	_exit(code);
}

void own_vector()
{
	char *p = map(2);
	if (!CHECK(p))
		return;
	fill(p, 2, 'v');
	int pidfd = pidfd_open(getpid(), 0);
	if (!CHECK(pidfd >= 0))
		return;
	struct {
		void *base;
		unsigned long len;
	} segs[2] = {{p, PAGE}, {p + PAGE, PAGE}};
	// Success returns the bytes advised over both segments, 8192, not 0.
	CHECK(call_kernel(CALL_PROCESS_MADVISE, pidfd, addr(segs), 2, 4, 0, 0) == 2 * PAGE);
	CHECK(p[0] == 0 && p[PAGE] == 0);
	close(pidfd);
	CHECK(munmap(p, 2 * PAGE) == 0);
}

/* Free pages in blocks of at least the order, summed over the zones of /proc/buddyinfo. */
long free_pages_from_order(int min_order)
{
	static char text[1024];
	int fd = open("/proc/buddyinfo", O_RDONLY);
	if (fd < 0)
		return -1;
	long n = read(fd, text, sizeof(text) - 1);
	close(fd);
	if (n <= 0)
		return -1;
	text[n] = '\0';
	long total = 0;
	for (char *line = text; *line;) {
		char *end = strchr(line, '\n');
		// Ending the line here keeps strstr and strtol from running on into the next zone; strtol
		// would skip a newline as white space.
		if (end)
			*end = '\0';
		char *at = strstr(line, "zone");
		if (at) {
			at += 4;
			while (*at == ' ')
				at++;
			while (*at && *at != ' ')
				at++; /* the zone's name */
			// The column number is the order, and a block of order n holds 2^n pages. With
			// min_order 4, the counts 5 3 2 0 1 7 add 1 << 4 and 7 << 5, 240 pages.
			for (int order = 0; *at; order++) {
				char *next;
				long count = strtol(at, &next, 10);
				// No digits were converted, as with trailing blanks; without this the loop would
				// never advance.
				if (next == at)
					break;
				if (order >= min_order)
					total += count << order;
				at = next;
			}
		}
		if (!end)
			break;
		line = end + 1;
	}
	return total;
}

long write_setting(const char *path, const char *value)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	long n = write(fd, value, strlen(value));
	// The error is saved before close, which may change errno. On success this holds the bytes
	// written.
	long err = n < 0 ? -errno : n;
	close(fd);
	return err;
}

/*
 * Every other page of a large mapping is dropped, leaving its pages
 * scattered; compaction on demand moves the rest without changing what
 * they hold, and free memory in large blocks grows.
 */
void compaction()
{
	constexpr long pages = 4096;
	char *p = map(pages);
	if (!CHECK(p))
		return;
	for (long i = 0; i < pages; i++) {
		// Marks both ends of the page, so a partly copied page shows. For even i the first byte is
		// odd and thus never 0: page 2 gets 15 and 2.
		p[i * PAGE] = char(i * 7 + 1);
		p[i * PAGE + PAGE - 1] = char(i);
	}
	long refused = 0;
	for (long i = 1; i < pages; i += 2)
		refused += advise(p + i * PAGE, PAGE, 4) != 0;
	CHECK(refused == 0);
	// Order 4 means runs of 16 pages. The single pages just dropped do not count until compaction
	// joins them with free neighbours.
	long before = free_pages_from_order(4);
	CHECK(before >= 0);
	CHECK(write_setting("/proc/sys/vm/compact_memory", "1") == 1);
	long after = free_pages_from_order(4);
	CHECK(after > before);
	if (after <= before)
		printf("free pages in blocks of order 4 and up: %ld, after compaction %ld\n",
		       before, after);
	long wrong = 0;
	for (long i = 0; i < pages; i += 2)
		wrong += p[i * PAGE] != char(i * 7 + 1) || p[i * PAGE + PAGE - 1] != char(i);
	CHECK(wrong == 0);
	for (long i = 1; i < pages; i += 2)
		wrong += p[i * PAGE] != 0;
	CHECK(wrong == 0);
	CHECK(write_setting("/proc/sys/vm/compact_memory", "2") == -EINVAL);
	CHECK(munmap(p, size_t(pages * PAGE)) == 0);
}

/* The compaction settings' defaults and bounds, and the node's compaction thread. */
void compaction_settings()
{
	CHECK(!strcmp(check::file_text("/proc/sys/vm/compaction_proactiveness"), "20\n"));
	CHECK(!strcmp(check::file_text("/proc/sys/vm/extfrag_threshold"), "500\n"));
	CHECK(!strcmp(check::file_text("/proc/sys/vm/compact_unevictable_allowed"), "1\n"));
	CHECK(write_setting("/proc/sys/vm/compaction_proactiveness", "101") == -EINVAL);
	CHECK(write_setting("/proc/sys/vm/extfrag_threshold", "1001") == -EINVAL);
	CHECK(write_setting("/proc/sys/vm/compact_unevictable_allowed", "2") == -EINVAL);
	CHECK(write_setting("/proc/sys/vm/compaction_proactiveness", "30") == 2);
	CHECK(!strcmp(check::file_text("/proc/sys/vm/compaction_proactiveness"), "30\n"));
	// Puts the default back, so the change does not outlast the test.
	CHECK(write_setting("/proc/sys/vm/compaction_proactiveness", "20") == 2);
	bool thread = false;
	// Only process numbers below 200 are searched, so the thread must have started early.
	for (int pid = 1; pid < 200 && !thread; pid++) {
		char path[32];
		snprintf(path, sizeof(path), "/proc/%d/comm", pid);
		thread = !strcmp(check::file_text(path), "kcompactd0\n");
	}
	CHECK(thread);
}

} // namespace

int main(int, char **, char **)
{
	/* Its files go in /tmp, which no earlier program need have made. */
	CHECK(check::dir_made("/tmp"));
	refused_values();
	dropping();
	file_advice();
	guards();
	wipe_on_fork();
	lazy_free();
	own_vector();
	compaction();
	compaction_settings();
	// The raw status is printed on failure: exit code 43 appears as 0x2b00.
	int status = check::child_status(remote_advice);
	if (!CHECK(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0))
		printf("remote advice child status %#x\n", status);
	return check::finish("madvise");
}
