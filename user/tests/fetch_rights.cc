/*
 * Instruction fetches and the rights of a page, in one process that
 * changes no protection and makes no child. This processor has no
 * per-page no-execute: a fetch from a readable or writable page runs, and
 * it runs whether a data access loaded the page's translation first (code
 * written to a read-write page, a read-only page read before the call,
 * code on the stack) or the fetch comes first; a page with execute alone
 * runs too. A fetch from a page without any access ends in SIGSEGV with
 * code 2, one from an unmapped page with code 1.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

constexpr unsigned long PAGE = 4096;
constexpr long NR_MEMFD = 360;
constexpr int RAN = 42;
constexpr int FETCH_DENIED = SIGSEGV * 100 + 2, FETCH_UNMAPPED = SIGSEGV * 100 + 1;
/* li r3, 42; blr */
constexpr unsigned RETURN_42[2] = {0x3860002a, 0x4e800020};

volatile int fault_sig, fault_code;

/*
 * A faulting call returns at once with -1: the saved registers (the user
 * context's pointer at 0x30) get the link register as nip and -1 in r3.
 */
void on_fault(int sig, siginfo_record *info, void *context)
{
	fault_sig = sig;
	fault_code = info->si_code;
	unsigned *regs = *reinterpret_cast<unsigned **>(static_cast<char *>(context) + 0x30);
	regs[32] = regs[36];
	regs[3] = ~0u;
}

/* What calling code gives: RAN, or the fault as signal * 100 + code. */
int call(const void *code)
{
	fault_sig = 0;
	fault_code = 0;
	int r = reinterpret_cast<int (*)()>(const_cast<void *>(code))();
	if (fault_sig)
		return fault_sig * 100 + fault_code;
	return r == RAN ? RAN : -1;
}

/* Instructions written to memory are fetched fresh. */
void code_sync(const void *p)
{
	asm volatile("dcbst 0,%0; sync; icbi 0,%0; sync; isync" : : "r"(p) : "memory");
}

void *map_code(int fd, int prot)
{
	void *p = mmap(nullptr, PAGE, prot, MAP_SHARED, fd, 0);
	return p == MAP_FAILED ? nullptr : p;
}

/* Whether the stack area ("[stack]" in the maps) lacks execute permission. */
bool stack_not_executable()
{
	static char maps[8192];
	const char *text = check::file_whole("/proc/self/maps", maps, sizeof(maps));
	const char *at = strstr(text, "[stack]");
	if (!at)
		return false;
	while (at > text && at[-1] != '\n')
		at--;
	const char *perms = strchr(at, ' ');
	return perms && !strncmp(perms + 1, "rw-", 3);
}

} // namespace

int main(int, char **, char **)
{
	struct sigaction act = {};
	act.handler = reinterpret_cast<unsigned long>(on_fault);
	act.flags = SA_SIGINFO;
	CHECK(sigaction(SIGSEGV, &act, nullptr) == 0 && sigaction(SIGILL, &act, nullptr) == 0 &&
	      sigaction(SIGBUS, &act, nullptr) == 0);

	/* A memory file holds the code, so that fresh mappings of it hold code no access touched.
	 */
	int fd = int(call_kernel(NR_MEMFD, long("fetch-code"), 0, 0, 0, 0, 0));
	CHECK(fd >= 0 && write(fd, RETURN_42, sizeof(RETURN_42)) == long(sizeof(RETURN_42)));
	void *rw_fresh = map_code(fd, PROT_READ | PROT_WRITE), *ro_fresh = map_code(fd, PROT_READ);
	void *x_only = map_code(fd, PROT_EXEC), *no_access = map_code(fd, PROT_NONE);
	void *ro_read = map_code(fd, PROT_READ);
	auto *rw_written = static_cast<unsigned *>(
	    mmap(nullptr, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
	CHECK(rw_fresh && ro_fresh && x_only && no_access && ro_read && rw_written != MAP_FAILED);
	if (!rw_fresh || !ro_fresh || !x_only || !no_access || !ro_read || rw_written == MAP_FAILED)
		return check::finish("fetch_rights");

	/* The fetch first. */
	int rw_first = call(rw_fresh), ro_first = call(ro_fresh);
	printf("fetch_rights: fetched first: read-write %d, read-only %d\n", rw_first, ro_first);
	CHECK(rw_first == RAN);
	CHECK(ro_first == RAN);
	CHECK(call(x_only) == RAN);
	CHECK(call(no_access) == FETCH_DENIED);

	/* A data access first: the same outcome. */
	memcpy(rw_written, RETURN_42, sizeof(RETURN_42));
	code_sync(rw_written);
	CHECK(call(rw_written) == rw_first);
	CHECK(*static_cast<volatile unsigned *>(ro_read) == RETURN_42[0]);
	CHECK(call(ro_read) == ro_first);
	CHECK(stack_not_executable());
	alignas(32) unsigned on_stack[8];
	memcpy(on_stack, RETURN_42, sizeof(RETURN_42));
	code_sync(on_stack);
	CHECK(call(on_stack) == rw_first);

	CHECK(munmap(rw_fresh, PAGE) == 0);
	CHECK(call(rw_fresh) == FETCH_UNMAPPED);
	return check::finish("fetch_rights");
}
