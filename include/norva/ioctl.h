/* The ioctl call's dispatch: the commands every file understands, then the file's own. */
#pragma once

#include <norva/types.h>

struct file;

/* Generic commands (PowerPC numbering). */
constexpr unsigned FIOCLEX = 0x20006601, FIONCLEX = 0x20006602, FIONBIO = 0x8004667E,
		   FIOASYNC = 0x8004667D, FIOQSIZE = 0x40086680, FIGETBSZ = 0x20000002,
		   FIONREAD = 0x4004667F;

/* The open flag FIONBIO changes (FIOASYNC changes OPEN_ASYNC). */
constexpr u32 FILE_O_NONBLOCK = 0x800;

/* A file's ioctl operation, reached through its untyped slot. */
typedef long (*file_ioctl_fn)(file *f, unsigned cmd, unsigned long arg);

extern "C" {
/*
 * ioctl on an open file of descriptor fd: close_on_exec is the descriptor's
 * flag (set or cleared by FIOCLEX and FIONCLEX).
 */
[[nodiscard]] long ioctl_dispatch(file *f, int fd, bool *close_on_exec, unsigned cmd,
				  unsigned long arg);
/* The ioctl call (number 54): -EBADF for a descriptor without a file (or a path-only one). */
[[nodiscard]] long ioctl_call(unsigned fd, unsigned cmd, unsigned long arg);
}
