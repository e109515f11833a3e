/*
 * Memory: anonymous mappings, munmap and mprotect (a write to a read-only
 * page kills the child with SIGSEGV), a fixed mapping over part of an
 * area, a file mapping, copy-on-write after fork, the break, and
 * misaligned FP loads and stores (which the processor traps and the kernel
 * completes) on pages not yet present, only read, or shared after fork.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

constexpr size_t PAGE = 4096;
constinit volatile char *target = nullptr;

void write_target()
{
	target[0] = 1;
}

char *map_pages(size_t n, int prot)
{
	void *p = mmap(nullptr, n * PAGE, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	return p == MAP_FAILED ? nullptr : static_cast<char *>(p);
}

double load_misaligned(const volatile char *p)
{
	double d;
	__asm__ __volatile__("lfd %0, 0(%1)" : "=f"(d) : "b"(p) : "memory");
	return d;
}

void store_misaligned(volatile char *p, double d)
{
	__asm__ __volatile__("stfd %1, 0(%0)" : : "b"(p), "f"(d) : "memory");
}

/* In a child of its own, as a failed fix-up kills the program. */
void misaligned_on_new_pages()
{
	char *p = map_pages(3, PROT_READ | PROT_WRITE);
	if (!p)
		_exit(2);
	/* Never touched: the stores and the load fault their pages in. */
	store_misaligned(p + 3, 2.5);
	bool fresh = load_misaligned(p + 3) == 2.5 && load_misaligned(p + 2 * PAGE + 5) == 0.0;
	/* Read so far: the store faults for writing. */
	bool read = p[PAGE] == 0;
	store_misaligned(p + PAGE + 7, -1.25);
	read &= load_misaligned(p + PAGE + 7) == -1.25 && p[PAGE] == 0;
	_exit(fresh && read ? 0 : 1);
}

volatile char *shared_page;

void misaligned_on_shared_page()
{
	store_misaligned(shared_page + 1, 6.75);
	_exit(load_misaligned(shared_page + 1) == 6.75 ? 0 : 1);
}

void misaligned_fp()
{
	CHECK(check::child_status(misaligned_on_new_pages) == 0);
	char *q = map_pages(1, PROT_READ | PROT_WRITE);
	CHECK(q != nullptr);
	if (!q)
		return;
	store_misaligned(q + 1, 0.5);
	shared_page = q;
	/* After fork the page is copy-on-write: the child's store gets its own copy. */
	CHECK(check::child_status(misaligned_on_shared_page) == 0);
	CHECK(load_misaligned(q + 1) == 0.5);
	CHECK(munmap(q, PAGE) == 0);
}

} // namespace

int main(int, char **, char **)
{
	/* Anonymous memory starts zeroed and holds what is written. */
	char *a = map_pages(3, PROT_READ | PROT_WRITE);
	CHECK(a != nullptr);
	if (!a)
		return check::finish("memory");
	CHECK(a[0] == 0 && a[3 * PAGE - 1] == 0);
	memset(a, 'a', 3 * PAGE);

	/* A fixed anonymous mapping over the middle page replaces only it. */
	void *mid = mmap(a + PAGE, PAGE, PROT_READ | PROT_WRITE,
			 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
	CHECK(mid == a + PAGE);
	CHECK(a[0] == 'a' && a[PAGE] == 0 && a[2 * PAGE - 1] == 0 && a[2 * PAGE] == 'a');

	/* Read-only after mprotect: reading still works, a write kills. */
	CHECK(mprotect(a, PAGE, PROT_READ) == 0);
	CHECK(a[0] == 'a');
	target = a;
	CHECK(check::dies_of(write_target, SIGSEGV));

	/* After munmap the page is gone. */
	CHECK(munmap(a + 2 * PAGE, PAGE) == 0);
	target = a + 2 * PAGE;
	CHECK(check::dies_of(write_target, SIGSEGV));

	/* Copy-on-write: the child's write stays the child's. */
	a[PAGE] = 'p';
	pid_t pid = fork();
	if (!pid) {
		a[PAGE] = 'c';
		_exit(a[PAGE] == 'c' ? 0 : 1);
	}
	int status = -1;
	CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(a[PAGE] == 'p');

	/* A private file mapping shows the file's bytes. */
	CHECK(mkdir("/tmp", 0755) == 0 || errno == EEXIST);
	int fd = open("/tmp/memory-file", O_RDWR | O_CREAT | O_TRUNC, 0644);
	CHECK(fd >= 0);
	char text[PAGE + 10];
	for (size_t k = 0; k < sizeof(text); k++)
		text[k] = char('A' + k % 26);
	CHECK(write(fd, text, sizeof(text)) == ssize_t(sizeof(text)));
	void *f = mmap(nullptr, 2 * PAGE, PROT_READ, MAP_PRIVATE, fd, 0);
	CHECK(f != MAP_FAILED);
	if (f != MAP_FAILED) {
		CHECK(!memcmp(f, text, sizeof(text)));
		CHECK(static_cast<char *>(f)[sizeof(text)] == 0); /* the rest of the last page */
		CHECK(munmap(f, 2 * PAGE) == 0);
	}
	CHECK(close(fd) == 0 && unlink("/tmp/memory-file") == 0);

	/* The break grows and shrinks. */
	char *old = static_cast<char *>(sbrk(0));
	CHECK(sbrk(3 * long(PAGE)) == old);
	memset(old, 'b', 3 * PAGE);
	CHECK(static_cast<char *>(sbrk(0)) == old + 3 * PAGE);
	CHECK(sbrk(-3 * long(PAGE)) == old + 3 * PAGE && sbrk(0) == old);

	/* malloc: small blocks from the break, large ones mapped. */
	char *small = static_cast<char *>(malloc(100)),
	     *large = static_cast<char *>(malloc(1 << 20));
	CHECK(small && large);
	if (small && large) {
		memset(small, 1, 100);
		memset(large, 2, 1 << 20);
		CHECK(small[99] == 1 && large[(1 << 20) - 1] == 2);
	}
	free(small);
	free(large);

	misaligned_fp();
	return check::finish("memory");
}
