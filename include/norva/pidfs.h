/*
 * Process-handle files: pseudo files on an internal file system, each
 * holding a reference to one pid record for as long as it is open.
 */
#pragma once

#include <norva/types.h>

struct file;
struct pid;

#define PIDFS_MAGIC 0x50494446u

extern "C" {
/* A new handle file for p with the given open flags (its own pid reference), or an error pointer.
 */
[[nodiscard]] file *pidfs_open_file(pid *p, u32 flags);
/* The pid of a handle file (no reference taken), or -EBADF as an error pointer for other files. */
[[nodiscard]] pid *pidfs_file_to_pid(const file *f);
}
