/*
 * Restartable sequences (call 387) from user space: alignment by area
 * size, registering twice, unregistering with a wrong and the right
 * signature, the CPU fields the kernel writes, and the tracer's view of
 * a registration (request 0x420f).
 */
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

constexpr long NR_RSEQ = 387, NR_PTRACE = 26;
constexpr uint32_t SIG = 0x53053053;

struct alignas(64) area_block {
	uint8_t bytes[192];
};
area_block block;

/* An address that is 32- but not 64-byte aligned. */
uint32_t *odd_area()
{
	return reinterpret_cast<uint32_t *>(block.bytes + 32);
}

long rseq(void *area, uint32_t len, uint32_t flags, uint32_t sig)
{
	return call_kernel(NR_RSEQ, long(area), long(len), long(flags), long(sig), 0, 0);
}

void registration_rules()
{
	uint32_t *a = odd_area();
	CHECK(rseq(a, 64, 0, SIG) == -EINVAL);
	CHECK(rseq(a, 16, 0, SIG) == -EINVAL);
	CHECK(rseq(a, 32, 4, SIG) == -EINVAL);
	CHECK(rseq(a, 32, 0, SIG) == 0);
	/* The way back to user mode wrote the CPU fields. */
	CHECK(a[0] == 0 && a[1] == 0);
	CHECK(rseq(a, 32, 0, SIG) == -EBUSY);
	CHECK(rseq(a, 32, 0, SIG + 1) == -EPERM);
	CHECK(rseq(block.bytes + 64, 32, 0, SIG) == -EINVAL);
	CHECK(rseq(a, 32, 1, SIG + 1) == -EPERM);
	CHECK(rseq(a, 32, 3, SIG) == -EINVAL);
	CHECK(rseq(a, 32, 1, SIG) == 0);
	CHECK(a[1] == 0xffffffffu);
	CHECK(rseq(a, 32, 1, SIG) == -EINVAL);
	/* A longer area needs 64-byte alignment. */
	CHECK(rseq(block.bytes + 64, 64, 0, SIG) == 0);
	CHECK(rseq(block.bytes + 64, 64, 1, SIG) == 0);
}

/* The 24-byte record of request 0x420f. */
struct rseq_config {
	uint64_t area;
	uint32_t size, signature, flags, pad;
};
static_assert(sizeof(rseq_config) == 24);

void tracer_view()
{
	pid_t pid = fork();
	if (!pid) {
		if (rseq(odd_area(), 32, 0, SIG) || call_kernel(NR_PTRACE, 0, 0, 0, 0, 0, 0))
			_exit(1);
		(void)kill(getpid(), SIGSTOP);
		_exit(0);
	}
	int st = -1;
	CHECK(waitpid(pid, &st, 0) == pid && WIFSTOPPED(st));
	rseq_config c;
	memset(&c, 0xff, sizeof(c));
	CHECK(call_kernel(NR_PTRACE, 0x420f, pid, sizeof(c), long(&c), 0, 0) == 24);
	CHECK(c.area == uint64_t(reinterpret_cast<uintptr_t>(odd_area())));
	CHECK(c.size == 32 && c.signature == SIG && c.flags == 0 && c.pad == 0);
	rseq_config part;
	memset(&part, 0xee, sizeof(part));
	CHECK(call_kernel(NR_PTRACE, 0x420f, pid, 8, long(&part), 0, 0) == 24);
	CHECK(part.area == c.area && part.size == 0xeeeeeeeeu);
	CHECK(call_kernel(NR_PTRACE, 7, pid, 0, 0, 0, 0) == 0);
	CHECK(waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

} // namespace

int main(int, char **, char **)
{
	registration_rules();
	tracer_view();
	return check::finish("rseq");
}
