/*
 * The restartable-sequence check of the exit path (asm/rseq_check.h). All
 * user memory is read and written through the user-copy routines, and the
 * addresses are 64-bit values of which this 32-bit system uses the low
 * words: anything at or above the end of user space fails.
 */
#include <norva/sched.h>
#include <norva/user_copy.h>
#include <norva/errno.h>

#include <asm/hash_defs.h>
#include <asm/ptrace.h>
#include <asm/rseq_check.h>

namespace
{

u64 join(be32 hi, be32 lo)
{
	return (u64(be32_to_cpu(hi)) << 32) | be32_to_cpu(lo);
}

template <typename T>
bool user_read(T *to, u64 addr)
{
	if (addr >= u64(TASK_SIZE) || addr + sizeof(T) > u64(TASK_SIZE))
		return false;
	return !_copy_from_user(to, reinterpret_cast<const void *>(uintptr_t(addr)), sizeof(T));
}

bool clear_descriptor(unsigned long area)
{
	be32 zero[2] = {cpu_to_be32(0), cpu_to_be32(0)};
	void *at = reinterpret_cast<void *>(area + __builtin_offsetof(rseq_user_area, cs_hi));
	return !_copy_to_user(at, zero, sizeof(zero));
}

} // namespace

extern "C" int rseq_exit_check(saved_regs *regs, unsigned long area, u32 signature)
{
	rseq_user_area a;
	if (!user_read(&a, area))
		return -EFAULT;
	u64 cs_addr = join(a.cs_hi, a.cs_lo);
	if (!cs_addr)
		return 0;
	rseq_user_cs cs;
	if (!user_read(&cs, cs_addr))
		return -EFAULT;
	u64 start = join(cs.start_hi, cs.start_lo);
	u64 post_commit = join(cs.post_commit_hi, cs.post_commit_lo);
	u64 abort_ip = join(cs.abort_hi, cs.abort_lo);

	if (u64(regs->nip) - start >= post_commit)
		return clear_descriptor(area) ? 0 : -EFAULT;

	/* Inside the section: the word before the abort address must be the signature. */
	if (abort_ip < 4 || abort_ip - 4 > u64(TASK_SIZE) - 5)
		return -EFAULT;
	be32 sig;
	if (!user_read(&sig, abort_ip - 4) || be32_to_cpu(sig) != signature)
		return -EFAULT;
	if (!clear_descriptor(area))
		return -EFAULT;
	regs->nip = static_cast<unsigned long>(abort_ip);
	return 0;
}
