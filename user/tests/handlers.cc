/*
 * Signal return through the vDSO: with the vDSO mapped, a handler returns
 * through its trampolines (0x430 for a real-time frame, 0x424 for the old
 * one) and no return code is written on the stack.
 */
#include <unistd.h>

#include "check.h"

namespace
{

constinit volatile unsigned long returned_to = 0, frame_words = 0;

__attribute__((noinline)) void on_rt(int, siginfo_record *info, void *)
{
	returned_to = reinterpret_cast<unsigned long>(__builtin_return_address(0));
	/* The frame begins with the signal information; the old trampoline place is 0x308 on. */
	frame_words = reinterpret_cast<const unsigned *>(info)[0x308 / 4];
}

__attribute__((noinline)) void on_old(int)
{
	returned_to = reinterpret_cast<unsigned long>(__builtin_return_address(0));
}

} // namespace

int main(int, char **, char **)
{
	unsigned long vdso = getauxval(AT_SYSINFO_EHDR);
	CHECK(vdso != 0);
	struct sigaction act = {};
	act.handler = reinterpret_cast<unsigned long>(on_rt);
	act.flags = SA_SIGINFO;
	CHECK(sigaction(SIGUSR1, &act, nullptr) == 0);
	volatile int kept = 77;
	CHECK(kill(getpid(), SIGUSR1) == 0);
	CHECK(returned_to == vdso + 0x430);
	CHECK(frame_words != 0x380000ac);
	CHECK(kept == 77);

	act.handler = reinterpret_cast<unsigned long>(on_old);
	act.flags = 0;
	CHECK(sigaction(SIGUSR2, &act, nullptr) == 0);
	returned_to = 0;
	CHECK(kill(getpid(), SIGUSR2) == 0);
	CHECK(returned_to == vdso + 0x424);
	CHECK(kept == 77);
	return check::finish("handlers");
}
