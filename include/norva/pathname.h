/*
 * Path-name buffers: every path a system call takes is copied in from
 * user memory first (kernel callers make one from a kernel string). Paths
 * of up to 179 bytes live inline in the "names_cache" object; longer ones,
 * up to 4095 bytes, in a separate 4096-byte buffer.
 */
#pragma once

#include <norva/types.h>

#define PATHNAME_INLINE 180
#define PATH_MAX        4096

/* The walk flag that allows an empty path. */
#define WALK_EMPTY 0x8u
/* The user-visible "at" flag for an empty path. */
#define AT_EMPTY_PATH 0x1000u

struct pathname {
	const char *chars;
	int refcount;
	void *aux_word;
	char inline_chars[PATHNAME_INLINE];
};

extern "C" {
void pathname_cache_init(void);
/* A buffer or an error pointer: -EFAULT, -ENOENT (empty without WALK_EMPTY), -ENAMETOOLONG,
 * -ENOMEM. */
pathname *pathname_from_user_flags(const char *user_path, unsigned flags);
pathname *pathname_from_user(const char *user_path);
pathname *pathname_from_user_at(const char *user_path, unsigned at_flags);
/* Null for an empty path (the caller uses its descriptor alone). */
pathname *pathname_maybe_empty(const char *user_path);
pathname *pathname_from_kernel(const char *path);
/* Null and error pointers are ignored. */
void pathname_put(pathname *name);
/* Copies min(buflen, len) bytes of a link body, no terminator: the count or -EFAULT. */
[[nodiscard]] int link_body_copy_out(char *user_buf, int buflen, const char *body, int len);
}
