/*
 * Sequential text files over sequence buffers: the print calls append to
 * the current record; seq_file_read_all walks the records with the
 * iterator's start, show, next and stop. The print calls drop the
 * buffer's result: an overflow shows in its length, which the reader checks.
 */
#include <norva/errno.h>
#include <norva/seq_file.h>

extern "C" {

void seq_printf(seq_file *m, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	(void)seq_buf_vformat(&m->buf, fmt, args);
	va_end(args);
}

void __seq_puts(seq_file *m, const char *s)
{
	(void)seq_buf_put_string(&m->buf, s);
}

void seq_putc(seq_file *m, char c)
{
	(void)seq_buf_put_char(&m->buf, c);
}

void seq_write(seq_file *m, const void *data, size_t len)
{
	(void)seq_buf_put_mem(&m->buf, data, u32(len));
}

void seq_put_unsigned_decimal(seq_file *m, const char *delimiter, unsigned long long num)
{
	(void)seq_buf_format(&m->buf, "%s%llu", delimiter ? delimiter : "", num);
}

ssize_t seq_file_read_all(const seq_iterator_ops *op, void *private_data, char *buf, size_t size)
{
	seq_file m = {};
	seq_buf_init(&m.buf, buf, u32(size));
	m.op = op;
	m.private_data = private_data;
	loff_t pos = 0;
	int err = 0;
	void *v = op->start(&m, &pos);
	while (v) {
		err = op->show(&m, v);
		if (err < 0)
			break;
		v = op->next(&m, v, &pos);
	}
	op->stop(&m, v);
	if (err < 0)
		return err;
	if (seq_buf_has_overflowed(&m.buf))
		return -EOVERFLOW;
	return ssize_t(m.buf.len);
}

} // extern "C"
