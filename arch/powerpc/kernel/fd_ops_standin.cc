/*
 * Least forms of the file operations behind the 32-bit call wrappers, until
 * the file code provides them: not implemented. The mapping call reaches
 * the address space's own body, which maps anonymous memory only so far.
 */
#include <norva/errno.h>
#include <norva/fd_ops.h>
#include <norva/mm_area.h>
#include <norva/sched.h>

#include <asm/current.h>

long vm_mmap_by_pgoff(unsigned long addr, unsigned long len, unsigned long prot,
		      unsigned long flags, unsigned long fd, unsigned long pgoff)
{
	mm_struct *mm = get_current()->mm;
	if (!mm)
		return -ENOMEM;
	return mmap_by_descriptor(mm, addr, len, prot, flags, fd, pgoff);
}
