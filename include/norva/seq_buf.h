/*
 * Sequence buffers: bounded text buffers that callers append to without
 * checking each step. Once something does not fit, the buffer is marked
 * overflowed (length = size + 1), later appends fail, and the caller checks
 * once at the end.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/kernel.h>
#include <norva/types.h>
#include <stdarg.h>

struct path;

struct seq_buf {
	char *buffer;
	u32 size;
	u32 len;
};

static inline void seq_buf_init(seq_buf *s, char *buf, u32 size)
{
	s->buffer = buf;
	s->size = size;
	s->len = 0;
}

static inline void seq_buf_clear(seq_buf *s)
{
	s->len = 0;
}

static inline bool seq_buf_has_overflowed(const seq_buf *s)
{
	return s->len > s->size;
}

static inline void seq_buf_set_overflow(seq_buf *s)
{
	s->len = s->size + 1;
}

/* The bytes in use. */
static inline u32 seq_buf_used(const seq_buf *s)
{
	return min(s->len, s->size);
}

/* The text, terminated in place (the last byte gives way when the buffer is full). */
static inline const char *seq_buf_str(seq_buf *s)
{
	if (s->size)
		s->buffer[min(s->len, s->size - 1)] = '\0';
	return s->buffer;
}

extern "C" {
[[nodiscard]] int seq_buf_put_char(seq_buf *s, char c);
[[nodiscard]] int seq_buf_put_string(seq_buf *s, const char *str);
[[nodiscard]] int seq_buf_put_mem(seq_buf *s, const void *mem, u32 len);
[[nodiscard]] int seq_buf_put_hex(seq_buf *s, const void *mem, u32 len);
[[nodiscard]] __printf(2, 0) int seq_buf_vformat(seq_buf *s, const char *fmt, va_list args);
[[nodiscard]] __printf(2, 3) int seq_buf_format(seq_buf *s, const char *fmt, ...);
[[nodiscard]] int seq_buf_put_path(seq_buf *s, const path *path, const char *esc);
/* From user space's view: bytes copied, 0 for count 0, -EBUSY past the text, -EFAULT. */
[[nodiscard]] int seq_buf_copy_to_user(seq_buf *s, char *ubuf, size_t start, int count);
}
