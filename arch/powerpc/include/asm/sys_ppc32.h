/* The 32-bit call wrappers (sys_ppc32.cc): handlers of the call table. */
#pragma once

/* Gives these handlers the one signature that syscall_fn requires, so their addresses can stand
   directly in ppc_syscall_table; each takes its arguments from the saved registers, and the number
   beside a declaration is its call number. */
struct saved_regs;

extern "C" {
long ppc_sys_mmap(saved_regs *regs);             /* 90 */
long ppc_sys_mmap2(saved_regs *regs);            /* 192 */
long ppc_sys_pread64(saved_regs *regs);          /* 179 */
long ppc_sys_pwrite64(saved_regs *regs);         /* 180 */
long ppc_sys_readahead(saved_regs *regs);        /* 191 */
long ppc_sys_truncate64(saved_regs *regs);       /* 193 */
long ppc_sys_ftruncate64(saved_regs *regs);      /* 194 */
long ppc_sys_fadvise64(saved_regs *regs);        /* 233 */
long ppc_sys_fadvise64_64(saved_regs *regs);     /* 254 */
long ppc_sys_sync_file_range2(saved_regs *regs); /* 308 */
long ppc_sys_fallocate(saved_regs *regs);        /* 309 */
}
