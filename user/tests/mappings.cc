/*
 * Mappings: fixed, hinted and automatic mappings from 2 GB up to the top
 * of user space hold what is written, move and go; requests at or past
 * the user limit fail with ENOMEM. This processor has no per-page
 * no-execute: a fetch from a readable page runs, before and after a fork
 * and after a change of protection, as from an executable one; a fetch
 * from a page without any access ends in SIGSEGV (code 2). Droppable
 * memory maps, is not inherited by a child, and refuses the locked flag.
 */
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

constexpr unsigned long PAGE = 4096, HIGH = 0x80000000ul, USER_LIMIT = 0xafc00000ul;
constexpr int ANON = MAP_PRIVATE | MAP_ANONYMOUS;

void *at(unsigned long addr)
{
	return reinterpret_cast<void *>(addr);
}

/* A mapping's pages hold a pattern written to each of them. */
bool holds_pattern(void *p, size_t len, char seed)
{
	auto *c = static_cast<volatile char *>(p);
	for (size_t off = 0; off < len; off += PAGE)
		c[off] = char(seed + off / PAGE);
	for (size_t off = 0; off < len; off += PAGE)
		if (c[off] != char(seed + off / PAGE))
			return false;
	return true;
}

void high_mappings()
{
	void *fixed = mmap(at(HIGH), 2 * PAGE, PROT_READ | PROT_WRITE, ANON | MAP_FIXED, -1, 0);
	CHECK(fixed == at(HIGH));
	if (fixed == at(HIGH))
		CHECK(holds_pattern(fixed, 2 * PAGE, 'f'));
	void *hinted = mmap(at(0x90000000), PAGE, PROT_READ | PROT_WRITE, ANON, -1, 0);
	CHECK(hinted == at(0x90000000));
	if (hinted == at(0x90000000))
		CHECK(holds_pattern(hinted, PAGE, 'h'));
	/* Near the top, below the stack. */
	void *top =
	    mmap(at(0xae000000), PAGE, PROT_READ | PROT_WRITE, ANON | MAP_FIXED_NOREPLACE, -1, 0);
	CHECK(top == at(0xae000000));
	if (top == at(0xae000000))
		CHECK(holds_pattern(top, PAGE, 't'));

	/* At or past the user limit: no room. */
	const unsigned long refused[] = {USER_LIMIT, 0xc0000000ul, USER_LIMIT - PAGE};
	for (unsigned long addr : refused) {
		errno = 0;
		void *p = mmap(at(addr), 2 * PAGE, PROT_READ, ANON | MAP_FIXED, -1, 0);
		CHECK(p == MAP_FAILED && errno == ENOMEM);
	}

	/* Moved within the high range, the contents go along; then protected and unmapped. */
	if (fixed == at(HIGH)) {
		void *moved = mremap(fixed, 2 * PAGE, 2 * PAGE, MREMAP_MAYMOVE | MREMAP_FIXED,
				     at(0xa0000000));
		CHECK(moved == at(0xa0000000));
		if (moved == at(0xa0000000)) {
			CHECK(static_cast<char *>(moved)[PAGE] == 'f' + 1);
			CHECK(mprotect(moved, 2 * PAGE, PROT_READ) == 0);
			CHECK(munmap(moved, 2 * PAGE) == 0);
		}
	}
	if (hinted == at(0x90000000))
		CHECK(munmap(hinted, PAGE) == 0);
	if (top == at(0xae000000))
		CHECK(munmap(top, PAGE) == 0);

	/* Automatic placement past 2 GB once the space below is reserved. */
	void *reserved[16] = {};
	unsigned n = 0;
	void *got = nullptr;
	for (; n < 16; n++) {
		got = mmap(nullptr, PAGE, PROT_READ | PROT_WRITE, ANON, -1, 0);
		if (got == MAP_FAILED || reinterpret_cast<unsigned long>(got) >= HIGH)
			break;
		CHECK(munmap(got, PAGE) == 0);
		reserved[n] =
		    mmap(nullptr, 0x10000000, PROT_NONE, ANON | 0x40 /* no reserve */, -1, 0);
		if (reserved[n] == MAP_FAILED)
			break;
	}
	CHECK(got != MAP_FAILED && reinterpret_cast<unsigned long>(got) >= HIGH);
	if (got != MAP_FAILED && reinterpret_cast<unsigned long>(got) >= HIGH) {
		CHECK(holds_pattern(got, PAGE, 'a'));
		CHECK(munmap(got, PAGE) == 0);
	}
	for (unsigned k = 0; k < n; k++)
		if (reserved[k] && reserved[k] != MAP_FAILED)
			CHECK(munmap(reserved[k], 0x10000000) == 0);
}

/* Instructions written to a page are fetched fresh. */
void code_sync(void *p, size_t len)
{
	for (size_t off = 0; off < len; off += 32)
		asm volatile("dcbst 0,%0; sync; icbi 0,%0"
			     :
			     : "r"(static_cast<char *>(p) + off)
			     : "memory");
	asm volatile("sync; isync" : : : "memory");
}

constinit int (*volatile jump_target)() = nullptr;

/* Writes "return 42" into code and makes it fetchable. */
void write_return_42(unsigned *code)
{
	code[0] = 0x3860002a; /* li r3, 42 */
	code[1] = 0x4e800020; /* blr */
	code_sync(code, 8);
}

/* In the calling process itself: written, made read-only, then called. */
int call_own_read_only_page()
{
	auto *code =
	    static_cast<unsigned *>(mmap(nullptr, PAGE, PROT_READ | PROT_WRITE, ANON, -1, 0));
	if (code == MAP_FAILED)
		return 1;
	write_return_42(code);
	if (mprotect(code, PAGE, PROT_READ))
		return 1;
	return reinterpret_cast<int (*)()>(code)();
}

void on_segv(int, siginfo_record *info, void *)
{
	_exit(100 + info->si_code);
}

/*
 * A child that calls jump_target with a SIGSEGV handler: 100 + the fault's
 * code, or the call's result. A child that hangs is killed after a second.
 */
int call_in_child()
{
	pid_t pid = fork();
	if (!pid) {
		struct sigaction act = {};
		act.handler = reinterpret_cast<unsigned long>(on_segv);
		act.flags = SA_SIGINFO;
		if (sigaction(SIGSEGV, &act, nullptr))
			_exit(1);
		_exit(jump_target());
	}
	if (pid < 0)
		return -1;
	int status = 0;
	for (int waited = 0; waited < 1000; waited++) {
		if (waitpid(pid, &status, WNOHANG) == pid)
			return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
		timespec t = {0, 1000000};
		(void)nanosleep(&t, nullptr);
	}
	(void)kill(pid, SIGKILL);
	(void)waitpid(pid, &status, 0);
	return -3;
}

void fetches()
{
	auto *code =
	    static_cast<unsigned *>(mmap(nullptr, PAGE, PROT_READ | PROT_WRITE, ANON, -1, 0));
	CHECK(code != MAP_FAILED);
	if (code == MAP_FAILED)
		return;
	write_return_42(code);
	/* No fork between the protection and the call. */
	jump_target = call_own_read_only_page;
	CHECK(call_in_child() == 42);
	/* A read-write page the parent wrote, called by a child after the fork. */
	jump_target = reinterpret_cast<int (*)()>(code);
	CHECK(call_in_child() == 42);
	CHECK(mprotect(code, PAGE, PROT_READ) == 0);
	CHECK(call_in_child() == 42);
	CHECK(mprotect(code, PAGE, PROT_NONE) == 0);
	CHECK(call_in_child() == 102);
	CHECK(mprotect(code, PAGE, PROT_READ | PROT_EXEC) == 0);
	CHECK(call_in_child() == 42);
	CHECK(munmap(code, PAGE) == 0);
}

void droppable()
{
	errno = 0;
	CHECK(mmap(nullptr, PAGE, PROT_READ | PROT_WRITE, MAP_DROPPABLE | MAP_ANONYMOUS | 0x80, -1,
		   0) == MAP_FAILED &&
	      errno == EINVAL);
	auto *d = static_cast<volatile char *>(
	    mmap(nullptr, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_DROPPABLE | MAP_ANONYMOUS, -1, 0));
	CHECK(d != MAP_FAILED);
	if (d == MAP_FAILED)
		return;
	d[0] = 'd';
	d[PAGE] = 'e';
	CHECK(d[0] == 'd' && d[PAGE] == 'e');
	/* Wiped in the child, kept in the parent. */
	pid_t pid = fork();
	if (!pid)
		_exit(d[0] == 0 && d[PAGE] == 0 ? 0 : 1);
	int status = -1;
	CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(d[0] == 'd');
	CHECK(munmap(const_cast<char *>(d), 2 * PAGE) == 0);
}

} // namespace

int main(int, char **, char **)
{
	high_mappings();
	fetches();
	droppable();
	return check::finish("mappings");
}
