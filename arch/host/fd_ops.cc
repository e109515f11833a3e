/* The hosted file and mapping operations: recorded, not performed. */
#include <asm/host_fd_ops.h>
#include <norva/fd_ops.h>

extern "C" {
host_fd_call host_fd_last;
long host_fd_ops_result;
}

namespace
{

long record(const char *op, u64 a0 = 0, u64 a1 = 0, u64 a2 = 0, u64 a3 = 0, u64 a4 = 0, u64 a5 = 0)
{
	// Each call overwrites the whole record, so only the latest survives, with omitted arguments
	// as zero. Only the op pointer is stored, so the string must outlive the record.
	host_fd_last = {op, {a0, a1, a2, a3, a4, a5}};
	return host_fd_ops_result;
}

} // namespace

long vm_mmap_by_pgoff(unsigned long addr, unsigned long len, unsigned long prot,
		      unsigned long flags, unsigned long fd, unsigned long pgoff)
{
	return record("mmap", addr, len, prot, flags, fd, pgoff);
}
