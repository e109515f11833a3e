/*
 * The 32-bit calls whose arguments need reassembling: 64-bit values split
 * over a register pair (high word in the lower-numbered register) and
 * byte offsets of the mapping calls.
 */
#include <asm/ptrace.h>
#include <asm/sys_ppc32.h>
#include <norva/errno.h>
#include <norva/fd_ops.h>

namespace
{

/* Read, write, execute and the semaphore bit; anything above is refused. */
constexpr unsigned long PROT_ALLOWED = 0xf;
// Divides the byte offset of ppc_sys_mmap into the page offset the mapping code takes.
constexpr unsigned long MAP_PAGE = 4096;

// The high word is widened before the shift, which would otherwise lose it. Registers holding 1
// and 0x10 give 0x100000010.
inline s64 pair(const saved_regs *regs, unsigned hi)
{
	return static_cast<s64>(static_cast<u64>(regs->gpr[hi]) << 32 | regs->gpr[hi + 1]);
}

inline void *ptr(const saved_regs *regs, unsigned n)
{
	return reinterpret_cast<void *>(regs->gpr[n]);
}

} // namespace

extern "C" {

// A byte offset of 0x3000 is passed on as page 3; one that is not a multiple of 4096 is refused.
long ppc_sys_mmap(saved_regs *regs)
{
	if (regs->gpr[5] & ~PROT_ALLOWED || regs->gpr[8] % MAP_PAGE)
		return -EINVAL;
	return vm_mmap_by_pgoff(regs->gpr[3], regs->gpr[4], regs->gpr[5], regs->gpr[6],
				regs->gpr[7], regs->gpr[8] / MAP_PAGE);
}

// The offset already counts pages, so it needs no alignment check and can reach past 4 GB.
long ppc_sys_mmap2(saved_regs *regs)
{
	if (regs->gpr[5] & ~PROT_ALLOWED)
		return -EINVAL;
	return vm_mmap_by_pgoff(regs->gpr[3], regs->gpr[4], regs->gpr[5], regs->gpr[6],
				regs->gpr[7], regs->gpr[8]);
}

// The 64-bit position starts at r7, not r6, because the 32-bit calling convention begins such
// pairs at an odd register.
long ppc_sys_pread64(saved_regs *regs)
{
	return fd_pread(unsigned(regs->gpr[3]), ptr(regs, 4), regs->gpr[5], pair(regs, 7));
}

long ppc_sys_pwrite64(saved_regs *regs)
{
	return fd_pwrite(unsigned(regs->gpr[3]), ptr(regs, 4), regs->gpr[5], pair(regs, 7));
}

long ppc_sys_readahead(saved_regs *regs)
{
	return readahead_syscall(int(regs->gpr[3]), pair(regs, 5), regs->gpr[7]);
}

long ppc_sys_truncate64(saved_regs *regs)
{
	return vfs_truncate_path(static_cast<const char *>(ptr(regs, 3)), pair(regs, 5));
}

long ppc_sys_ftruncate64(saved_regs *regs)
{
	return fd_truncate(unsigned(regs->gpr[3]), pair(regs, 5), true);
}

// The length is a single register, widened without sign so that 0x80000000 and above stay
// positive.
long ppc_sys_fadvise64(saved_regs *regs)
{
	return fadvise_syscall(int(regs->gpr[3]), pair(regs, 5), s64(u64(regs->gpr[7])),
			       int(regs->gpr[8]));
}

// The advice sits in r4, ahead of both pairs, which leaves r5 to r8 for offset and length.
long ppc_sys_fadvise64_64(saved_regs *regs)
{
	return fadvise_syscall(int(regs->gpr[3]), pair(regs, 5), pair(regs, 7), int(regs->gpr[4]));
}

long ppc_sys_sync_file_range2(saved_regs *regs)
{
	return fd_sync_range(int(regs->gpr[3]), pair(regs, 5), pair(regs, 7),
			     unsigned(regs->gpr[4]));
}

long ppc_sys_fallocate(saved_regs *regs)
{
	return fd_fallocate(int(regs->gpr[3]), int(regs->gpr[4]), pair(regs, 5), pair(regs, 7));
}
}
