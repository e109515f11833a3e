/*
 * Sequence buffers: appends that fit are stored; the first that does not
 * marks the buffer overflowed. A buffer of size 0 is the caller's error:
 * every append warns once per site and treats it as full.
 */
#include <norva/bug.h>
#include <norva/dentry.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/hexdump.h>
#include <norva/seq_buf.h>
#include <norva/seq_file.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/user_copy.h>

namespace
{

/* The free space, or 0 when the buffer is unusable or full. */
bool usable(seq_buf *s)
{
	if (WARN_ON_ONCE(s->size == 0) || seq_buf_has_overflowed(s)) {
		seq_buf_set_overflow(s);
		return false;
	}
	return true;
}

int overflow(seq_buf *s)
{
	seq_buf_set_overflow(s);
	return -1;
}

} // namespace

extern "C" {

int seq_buf_put_char(seq_buf *s, char c)
{
	if (!usable(s) || s->len + 1 > s->size)
		return overflow(s);
	s->buffer[s->len++] = c;
	return 0;
}

int seq_buf_put_string(seq_buf *s, const char *str)
{
	u32 len = u32(strlen(str));
	/* The NUL must fit too, but does not count. */
	if (!usable(s) || len + 1 > s->size - s->len)
		return overflow(s);
	memcpy(s->buffer + s->len, str, size_t(len) + 1);
	s->len += len;
	return 0;
}

int seq_buf_put_mem(seq_buf *s, const void *mem, u32 len)
{
	if (!usable(s) || len > s->size - s->len)
		return overflow(s);
	memcpy(s->buffer + s->len, mem, len);
	s->len += len;
	return 0;
}

int seq_buf_put_hex(seq_buf *s, const void *mem, u32 len)
{
	const u8 *p = static_cast<const u8 *>(mem);
	char hex[2 * 8 + 1];

	if (!usable(s))
		return -1;
	while (len) {
		u32 chunk = min(len, 8u);
		char *end = bin2hex(hex, p, chunk);
		*end++ = ' ';
		if (seq_buf_put_mem(s, hex, u32(end - hex)) < 0)
			return -1;
		p += chunk;
		len -= chunk;
	}
	return 0;
}

int seq_buf_vformat(seq_buf *s, const char *fmt, va_list args)
{
	if (!usable(s))
		return -1;
	u32 room = s->size - s->len;
	int len = vsnprintf(s->buffer + s->len, room, fmt, args);
	if (u32(len) < room) {
		s->len += u32(len);
		return 0;
	}
	return overflow(s);
}

int seq_buf_format(seq_buf *s, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int r = seq_buf_vformat(s, fmt, args);
	va_end(args);
	return r;
}

int seq_buf_put_path(seq_buf *s, const path *path, const char *esc)
{
	WARN_ON(s->len > s->size + 1);
	if (!usable(s))
		return -1;

	char *buf = s->buffer + s->len;
	u32 room = s->size - s->len;
	int res = -1;
	if (room) {
		char *p = d_path(path, buf, int(room));
		if (!is_error_ptr(p)) {
			char *end = path_escape_octal(buf, p, esc);
			if (end)
				res = int(end - buf);
		}
	}
	if (res < 0)
		return overflow(s);
	if (WARN_ON(u32(res) > room))
		return overflow(s);
	s->len += u32(res);
	return res;
}

int seq_buf_copy_to_user(seq_buf *s, char *ubuf, size_t start, int count)
{
	if (!count)
		return 0;
	size_t len = seq_buf_used(s);
	if (len <= start)
		return -EBUSY;
	len -= start;
	size_t n = min(size_t(count), len);
	size_t left = _copy_to_user(ubuf, s->buffer + start, n);
	if (left == n)
		return -EFAULT;
	return int(n - left);
}
}
