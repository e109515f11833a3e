/*
 * Sequential text files, in the least form the reports need before the
 * file systems exist: an iterator of four operations produces records into
 * a sequence buffer; seq_file_read_all runs it from the first record to
 * the last.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/seq_buf.h>
#include <norva/types.h>

struct seq_file;

struct seq_iterator_ops {
	void *(*start)(seq_file *m, loff_t *pos);
	void (*stop)(seq_file *m, void *v);
	void *(*next)(seq_file *m, void *v, loff_t *pos);
	int (*show)(seq_file *m, void *v);
};

struct seq_file {
	seq_buf buf;
	const seq_iterator_ops *op;
	void *private_data;
	loff_t index;
};

/* The start token asking show for the header line. */
#define SEQ_START_TOKEN ((void *)1)

extern "C" {
__printf(2, 3) void seq_printf(seq_file *m, const char *fmt, ...);
void __seq_puts(seq_file *m, const char *s);
void seq_putc(seq_file *m, char c);
void seq_write(seq_file *m, const void *data, size_t len);
void seq_put_unsigned_decimal(seq_file *m, const char *delimiter, unsigned long long num);
/*
 * Copies the name at p down to s (p lies inside the same buffer, at or
 * behind s), escaping the characters of esc as backslash and three octal
 * digits; the end of the copy, or null when it would overtake p.
 */
char *mangle_path(char *s, const char *p, const char *esc);
/*
 * Runs the iterator over every record into buf (size bytes): the length
 * produced, or -EOVERFLOW when it did not fit, or a show error.
 */
[[nodiscard]] ssize_t seq_file_read_all(const seq_iterator_ops *op, void *private_data, char *buf,
					size_t size);
}

static inline void seq_puts(seq_file *m, const char *s)
{
	__seq_puts(m, s);
}
