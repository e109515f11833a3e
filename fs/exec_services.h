/*
 * What program execution needs of the open path, the kernel reads, the
 * descriptor tables and the file mappings (fs/exec_services.cc). Until the
 * open path, kernel reads and file mappings land, their steps have weak
 * least bodies that are true on a kernel without them (no file can be
 * found, read or mapped); the real services replace the bodies, never the
 * callers.
 */
#pragma once

#include <norva/types.h>

struct file;
struct mm_struct;
struct pathname;

extern "C" {
/*
 * Opens name relative to dirfd for execution (open flags 0x10020, access
 * execute, intent open), following a trailing link when follow is set:
 * the file or an error pointer.
 */
file *exec_open_by_walk(int dirfd, pathname *name, bool follow);
/* The file lies on a mount or super block that forbids execution. */
bool exec_file_noexec(file *f);
/* The file lies on a mount that ignores set-user-ID and set-group-ID bits. */
bool exec_file_nosuid(file *f);
/* A kernel read at pos without the range checks: bytes read or an error. */
long exec_kernel_read(file *f, void *buf, unsigned long count, s64 pos);
/* The file may be mapped (its table has a mapping operation). */
bool exec_file_mappable(file *f);
/* The file's inode may be read by the current credentials. */
bool exec_file_readable(file *f);
/* The name of the file's directory entry. */
const char *exec_file_name(file *f);
/* Whether the calling task's descriptor dirfd is close-on-exec. */
bool exec_fd_is_close_on_exec(int dirfd);
/* A private descriptor table without its close-on-exec descriptors: 0 or an error. */
[[nodiscard]] int exec_files_unshare_and_close(void);
/* A free descriptor holding f: the number or an error. */
[[nodiscard]] int exec_fd_install(file *f);
/*
 * One mapping in the current address space, made under its map lock (the
 * two mapping steps below use it): its address or an error.
 */
long exec_map_current(file *f, unsigned long addr, unsigned long len, unsigned long prot,
		      unsigned long flags, unsigned long pgoff);
/* Maps len bytes of f from byte offset off privately into the current address space. */
long exec_map_file(file *f, unsigned long addr, unsigned long len, unsigned long prot,
		   unsigned long flags, unsigned long off);
/* A private anonymous mapping of a fixed page range: 0 or an error. */
[[nodiscard]] int exec_map_anon(unsigned long addr, unsigned long len, unsigned long prot);
}
