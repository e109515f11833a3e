/*
 * Directory reading: the iteration that every directory read goes
 * through, and the readdir, getdents and getdents64 calls.
 */
#pragma once

#include <norva/types.h>

struct file;
struct readdir_context;

extern "C" {
/* 0 or a negative error: -ENOTDIR without an iterator, -ENOENT for a removed directory. */
[[nodiscard]] int iterate_dir(file *f, readdir_context *ctx);
/* Called with the directory lock shared: runs iterator with it exclusive. */
[[nodiscard]] int wrap_directory_iterator(file *f, readdir_context *ctx,
					  int (*iterator)(file *f, readdir_context *ctx));
/* Calls 89, 141 and 202. */
[[nodiscard]] long readdir_call(u32 fd, char *entry, u32 count);
[[nodiscard]] long getdents_call(u32 fd, char *buf, u32 size);
[[nodiscard]] long getdents64_call(u32 fd, char *buf, u32 size);
}
