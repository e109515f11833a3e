/*
 * The process file system's registered entries, as other subsystems create
 * them: so far the symbolic link.
 */
#pragma once

#include <norva/compiler.h>

struct proc_dir_entry;

extern "C" {
/* A link under parent (null: the root) to the target text; null on failure. */
proc_dir_entry *proc_symlink(const char *name, proc_dir_entry *parent, const char *target);
}
