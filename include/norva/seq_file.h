/*
 * Sequential text files: an iterator of four operations (start, stop,
 * next, show) turned into a readable, seekable file. Reading formats whole
 * records into a kernel buffer and copies them out; a formatting call that
 * does not fit marks the buffer overflowed (count == size), and the reader
 * retries the record in a buffer twice as large.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/mutex.h>
#include <norva/types.h>

#include <stdarg.h>

struct dentry;
struct file;
struct hash_list_head;
struct hash_list_node;
struct inode;
struct iov_iter;
struct kiocb;
struct list_head;
struct path;
struct seq_file;

struct seq_iterator_ops {
	void *(*start)(seq_file *m, loff_t *pos);
	void (*stop)(seq_file *m, void *v);
	void *(*next)(seq_file *m, void *v, loff_t *pos);
	int (*show)(seq_file *m, void *v);
};

struct seq_file {
	char *buf;
	u32 size;
	u32 from;      /* the first byte not yet copied to the reader */
	u32 count;     /* bytes held from `from` on; count == size: overflowed */
	u32 pad_until; /* the column seq_pad_to_column pads to */
	s64 index;     /* the iterator's position */
	s64 read_pos;  /* the file position the buffer belongs to */
	mutex lock;
	const seq_iterator_ops *op;
	int poll_event;
	file *f;
	void *private_data;
};

/* The start token asking show for the header line. */
#define SEQ_START_TOKEN ((void *)1)
/* A show result: drop what this record wrote. */
#define SEQ_DROP_RECORD 1
/* The first buffer, and the largest one a record may need. */
#define SEQ_FIRST_SIZE 4096u
#define SEQ_MAX_SIZE   0x7ffff000u

extern "C" {
/* Start-up: the "seq_file" cache of open records. */
void seq_file_cache_init(void);
[[nodiscard]] int seq_open(file *f, const seq_iterator_ops *op);
[[nodiscard]] void *seq_open_alloc_private(file *f, const seq_iterator_ops *op, size_t size);
[[nodiscard]] int seq_open_with_private(file *f, const seq_iterator_ops *op, size_t size);
[[nodiscard]] int single_open(file *f, int (*show)(seq_file *, void *), void *data);
[[nodiscard]] int single_open_size(file *f, int (*show)(seq_file *, void *), void *data,
				   size_t size);
int seq_release(inode *i, file *f);
int single_release(inode *i, file *f);
int seq_release_free_private(inode *i, file *f);
[[nodiscard]] ssize_t seq_read_iter(kiocb *req, iov_iter *to);
[[nodiscard]] ssize_t seq_read(file *f, char *buf, size_t count, s64 *pos);
[[nodiscard]] s64 seq_lseek(file *f, s64 offset, int whence);
/* The reading step on a file's record: bytes copied into to, advancing *pos. */
[[nodiscard]] ssize_t seq_read_at(seq_file *m, iov_iter *to, s64 *pos);

void seq_putc(seq_file *m, char c);
/* 0, or -1 after marking the overflow. */
int seq_write(seq_file *m, const void *data, size_t len);
void __seq_puts(seq_file *m, const char *s);
__printf(2, 3) void seq_printf(seq_file *m, const char *fmt, ...);
__printf(2, 0) void seq_vprintf_append(seq_file *m, const char *fmt, va_list args);
void seq_put_signed_decimal(seq_file *m, const char *delimiter, long long num);
void seq_put_unsigned_decimal_width(seq_file *m, const char *delimiter, unsigned long long num,
				    unsigned width);
void seq_put_unsigned_decimal(seq_file *m, const char *delimiter, unsigned long long num);
void seq_put_hex_number(seq_file *m, const char *delimiter, unsigned long long num, unsigned width);
void seq_pad_to_column(seq_file *m, char c);
void seq_escape_mem(seq_file *m, const char *src, size_t len, unsigned flags, const char *esc);
/* The free length, and its start in *at (null when the buffer is full). */
size_t seq_get_buffer_space(seq_file *m, char **at);
/* Adds what was written into the free space, or marks the overflow for a negative length. */
void seq_commit_length(seq_file *m, int len);

/*
 * Copies the text at p down to s (p lies inside the same buffer, at or
 * behind s), escaping the characters of esc as backslash and three octal
 * digits; the end of the copy, or null when it would overtake p.
 */
char *path_escape_octal(char *s, const char *p, const char *esc);
/* The path from the reader's root: the length written, or -1 after marking the overflow. */
int seq_put_path(seq_file *m, const path *p, const char *esc);
int seq_put_file_path(seq_file *m, file *f, const char *esc);
int seq_put_dentry_path(seq_file *m, const dentry *d, const char *esc);
/* SEQ_DROP_RECORD when the path is not reachable from root, else 0 or an error. */
int seq_put_path_under_root(seq_file *m, const path *p, const path *root, const char *esc);

/* List iterators for start and next callbacks. */
list_head *seq_list_walk_to_pos(list_head *head, loff_t pos);
list_head *seq_list_start_head(list_head *head, loff_t pos);
list_head *seq_list_next(void *v, list_head *head, loff_t *pos);
hash_list_node *seq_hlist_walk_to_pos(hash_list_head *head, loff_t pos);
void *seq_hlist_start_head(hash_list_head *head, loff_t pos);
hash_list_node *seq_hlist_next(void *v, hash_list_head *head, loff_t *pos);
hash_list_node *seq_hlist_walk_to_pos_rcu(hash_list_head *head, loff_t pos);
void *seq_hlist_start_head_rcu(hash_list_head *head, loff_t pos);
hash_list_node *seq_hlist_next_rcu(void *v, hash_list_head *head, loff_t *pos);
/* Per-processor lists: the heads of every processor, *cpu the current one. */
hash_list_node *seq_hlist_walk_to_pos_percpu(hash_list_head *heads, int *cpu, loff_t pos);
hash_list_node *seq_hlist_next_percpu(void *v, hash_list_head *heads, int *cpu, loff_t *pos);

/*
 * Runs the iterator over every record into buf (size bytes), as a reader
 * would from position 0 to the end: the length produced, -EOVERFLOW when
 * the text is longer than size, or the error of the iterator.
 */
[[nodiscard]] ssize_t seq_file_read_all(const seq_iterator_ops *op, void *private_data, char *buf,
					size_t size);
}

static inline void seq_puts(seq_file *m, const char *s)
{
	__seq_puts(m, s);
}

static inline bool seq_has_overflowed(const seq_file *m)
{
	return m->count == m->size;
}
