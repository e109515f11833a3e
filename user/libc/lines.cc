/* Line-by-line reading over read(), and whole writes over write(). */
#include <errno.h>
#include <lines.h>
#include <string.h>
#include <unistd.h>

// Splits a descriptor's input into lines, with start and len in the line_reader marking the bytes
// left over for the next call, and writes whole buffers despite short writes.
extern "C" long read_line(line_reader *r, char *out, size_t cap)
{
	size_t n = 0;
	bool any = false;
	r->cut = false;
	for (;;) {
		if (!r->len) {
			ssize_t got = read(r->fd, r->buf, r->bytewise ? 1 : sizeof(r->buf));
			if (got <= 0)
				break;
			r->start = 0;
			r->len = size_t(got);
		}
		any = true;
		const char *p = r->buf + r->start;
		const auto *nl = static_cast<const char *>(memchr(p, '\n', r->len));
		size_t take = nl ? size_t(nl - p) : r->len;
		// One byte of cap is kept for the terminator, so cap must be at least 1: with cap 8 and n
		// 5, two more bytes fit.
		size_t keep = take < cap - 1 - n ? take : cap - 1 - n;
		if (keep < take)
			r->cut = true;
		memcpy(out + n, p, keep);
		n += keep;
		size_t used = nl ? take + 1 : take;
		r->start += used;
		r->len -= used;
		if (nl)
			break;
	}
	out[n] = 0;
	return any ? long(n) : -1;
}

int write_all(int fd, const void *buf, size_t n)
{
	const char *p = static_cast<const char *>(buf);
	while (n) {
		ssize_t w = write(fd, p, n);
		if (w < 0) {
			if (errno == EINTR)
				continue;
			return -1;
		}
		p += w;
		n -= size_t(w);
	}
	return 0;
}
