/*
 * The fake user memory: the architecture's copy and clear routines over a
 * fault map, and a fake user space at the console's user limit.
 */
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <asm/host_user_memory.h>
#include <norva/errno.h>
#include <norva/user_copy.h>

extern "C" uintptr_t host_user_limit;
uintptr_t host_user_limit = UINTPTR_MAX;

namespace
{

struct fault_range {
	uintptr_t start;
	uintptr_t end; /* inclusive, so that a range may reach the top */
};

constexpr unsigned max_faults = 32;
fault_range faults[max_faults] = {{0, 4095}};
unsigned nr_faults = 1;
char *user_space;

/* The bytes from p onward, at most n, that can be touched before a fault. */
size_t fault_free(const void *p, size_t n)
{
	uintptr_t a = reinterpret_cast<uintptr_t>(p);
	size_t ok = n;
	for (unsigned k = 0; k < nr_faults; k++) {
		const fault_range &f = faults[k];
		if (f.end < a)
			continue;
		size_t before = f.start > a ? f.start - a : 0;
		if (before < ok)
			ok = before;
	}
	return ok;
}

} // namespace

extern "C" {

void host_user_fault_add(const void *start, size_t len)
{
	if (!len)
		return;
	if (nr_faults == max_faults) {
		fprintf(stderr, "host_user_fault_add: fault map full\n");
		abort();
	}
	uintptr_t a = reinterpret_cast<uintptr_t>(start);
	faults[nr_faults++] = {a, a + (len - 1)};
}

void host_user_fault_clear(void)
{
	nr_faults = 1;
}

char *host_user_space_enter(void)
{
	if (!user_space) {
		void *want = reinterpret_cast<void *>(host_user_space_end - host_user_space_size);
		void *p = mmap(want, host_user_space_size, PROT_READ | PROT_WRITE,
			       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
		if (p != want) {
			fprintf(stderr, "host_user_space_enter: cannot map %p\n", want);
			abort();
		}
		user_space = static_cast<char *>(p);
		/* Nothing else may land at the limit: a stray access there crashes. */
		void *guard = reinterpret_cast<void *>(host_user_space_end);
		if (mmap(guard, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
			 -1, 0) != guard) {
			fprintf(stderr, "host_user_space_enter: cannot map %p\n", guard);
			abort();
		}
	}
	memset(user_space, 0, host_user_space_size);
	host_user_fault_clear();
	host_user_fault_add(reinterpret_cast<void *>(host_user_space_end), 4096);
	host_user_limit = host_user_space_end;
	return user_space;
}

void host_user_space_leave(void)
{
	host_user_fault_clear();
	host_user_limit = UINTPTR_MAX;
}

unsigned long ppc_copy_tofrom_user(void *to, const void *from, unsigned long n)
{
	size_t ok = fault_free(to, n);
	size_t ok_from = fault_free(from, n);
	if (ok_from < ok)
		ok = ok_from;
	if (ok)
		memmove(to, from, ok);
	return n - ok;
}

int ppc_copy_kernel_words(void *to, const void *from, unsigned long n)
{
	if (fault_free(to, n) < n || fault_free(from, n) < n)
		return -EFAULT;
	memmove(to, from, n);
	return 0;
}

unsigned long __arch_clear_user(void *addr, unsigned long n)
{
	size_t ok = fault_free(addr, n);
	if (ok)
		memset(addr, 0, ok);
	return n - ok;
}
}
