/*
 * Sequential text files. A read fills the buffer with whole records from
 * the iterator and copies them out; the tail that did not fit the reader
 * stays for the next read, described by from and count. A record that
 * overflows (count reaches size) is formatted again in a buffer twice as
 * large. A read or seek at a position the buffer does not belong to walks
 * the records from the start to it.
 */
#include <norva/bug.h>
#include <norva/dentry.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/iov_iter.h>
#include <norva/list.h>
#include <norva/percpu.h>
#include <norva/printk.h>
#include <norva/jiffies.h>
#include <norva/ratelimit.h>
#include <norva/rcupdate.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/string_helpers.h>
#include <norva/task_fs.h>

namespace
{

/* "seq_file": one record per open sequential file. */
constinit kmem_cache *seq_file_cache;

// Sizes above SEQ_MAX_SIZE are refused, which puts an end to the doubling in grow.
char *seq_buffer_alloc(size_t size)
{
	if (size > SEQ_MAX_SIZE)
		return nullptr;
	return static_cast<char *>(kvmalloc(size, GFP_KERNEL));
}

// Setting count to size marks the record as cut. Later appends then find no room and write
// nothing, so a show callback need not check each write.
void overflow(seq_file *m)
{
	m->count = m->size;
}

/* Replaces the buffer with one twice as large: false when it cannot be had. */
bool grow(seq_file *m)
{
	// The old text is dropped, not copied, because the record is formatted again. If the
	// allocation fails, buf stays null and count is 0, so a later first_buffer call starts over at
	// SEQ_FIRST_SIZE.
	kvfree(m->buf);
	m->count = 0;
	m->size <<= 1;
	m->buf = seq_buffer_alloc(m->size);
	return m->buf;
}

bool first_buffer(seq_file *m)
{
	if (m->buf)
		return true;
	m->size = SEQ_FIRST_SIZE;
	m->buf = seq_buffer_alloc(m->size);
	return m->buf;
}

// Null gives 0, so callers have to test for the end of the records separately.
int pointer_error(void *p)
{
	return is_error_ptr(p) ? int(ptr_error(p)) : 0;
}

/* Positions the buffer at offset from the first record: 0, -EAGAIN (grown, retry) or an error. */
int seq_traverse_to(seq_file *m, s64 offset)
{
	m->index = 0;
	m->count = m->from = 0;
	if (!offset)
		return 0;
	if (!first_buffer(m))
		return -ENOMEM;
	s64 pos = 0;
	int error = 0;
	void *p = m->op->start(m, &m->index);
	while (p) {
		error = pointer_error(p);
		if (error)
			break;
		error = m->op->show(m, p);
		if (error < 0)
			break;
		// A positive result from show drops the record: its text adds nothing to the offset, just
		// as fill_buffer leaves it out of the output.
		if (error) {
			error = 0;
			m->count = 0;
		}
		if (seq_has_overflowed(m)) {
			m->op->stop(m, p);
			return grow(m) ? -EAGAIN : -ENOMEM;
		}
		// Advancing before the offset test leaves index at the following record, so a later fill
		// does not repeat the one in the buffer. With records of 10 and 20 bytes and offset 15,
		// the second record gives from 5 and count 15.
		p = m->op->next(m, p, &m->index);
		if (pos + m->count > offset) {
			m->from = u32(offset - pos);
			m->count -= m->from;
			break;
		}
		pos += m->count;
		m->count = 0;
		// On an exact record boundary the buffer stays empty and index names the next record. If
		// the records run out first, the result is still 0, so a seek past the end succeeds.
		if (pos == offset)
			break;
	}
	// stop receives whatever start or next returned last, so it must accept null and error
	// pointers.
	m->op->stop(m, p);
	return error;
}

int traverse_retrying(seq_file *m, s64 offset)
{
	int err;
	while ((err = seq_traverse_to(m, offset)) == -EAGAIN) {
	}
	return err;
}

/* The next record after p, with the index forced forward past a next that left it. */
void *next_record(seq_file *m, void *p)
{
	static DEFINE_RATELIMIT_STATE(buggy_next, 5 * HZ, 10);
	s64 before = m->index;
	p = m->op->next(m, p, &m->index);
	// With an unchanged index the next read would start at the same record and return it again.
	if (m->index == before) {
		if (__ratelimit(&buggy_next))
			_printk(KERN_INFO
				"seq_file: buggy .next function %ps did not update position "
				"index\n",
				reinterpret_cast<void *>(m->op->next));
		m->index++;
	}
	return p;
}

/* Fills the buffer from the index on: the error of the fill, 0 at the end or when filled. */
int fill_buffer(seq_file *m, size_t wanted)
{
	// The buffer must be drained on entry: show appends at count, and the emptiness test below
	// relies on it starting at 0.
	m->from = 0;
	void *p = m->op->start(m, &m->index);
	int err = 0;
	for (;;) {
		err = pointer_error(p);
		if (!p || err)
			break;
		err = m->op->show(m, p);
		if (err < 0)
			break;
		if (err > 0)
			m->count = 0;
		// Empty and dropped records are stepped over here, because returning with an empty buffer
		// would look like the end of the file to the reader.
		if (!m->count) {
			p = m->op->next(m, p, &m->index);
			continue;
		}
		if (!seq_has_overflowed(m))
			goto more;
		// The index has not moved, so the start after grow comes back to the same record.
		m->op->stop(m, p);
		if (!grow(m))
			return -ENOMEM;
		p = m->op->start(m, &m->index);
	}
	m->op->stop(m, p);
	// Text left behind by a failed show must not reach the reader, and a count above 0 would make
	// seq_read_at report -EFAULT instead of this error.
	m->count = 0;
	return err;
more:
	for (;;) {
		u32 kept = m->count;
		// The step comes before the test of wanted, since each record already in the buffer has to
		// be passed or the next read would show it twice.
		p = next_record(m, p);
		if (!p || is_error_ptr(p) || m->count >= wanted)
			break;
		err = m->op->show(m, p);
		if (err > 0) {
			m->count = kept;
		} else if (err < 0 || seq_has_overflowed(m)) {
			// The unfinished record is cut off while index still points at it, so the next fill
			// begins with it. An error is held back the same way: the whole records go out first,
			// and 0 is returned.
			m->count = kept;
			break;
		}
	}
	m->op->stop(m, p);
	return 0;
}

void *single_start(seq_file *, loff_t *pos)
{
	// The token stands for the only record, at position 0; any other position is the end.
	return *pos ? nullptr : SEQ_START_TOKEN;
}

void *single_next(seq_file *, void *, loff_t *pos)
{
	++*pos;
	return nullptr;
}

void single_stop(seq_file *, void *) {}

void put_delimiter(seq_file *m, const char *delimiter)
{
	if (!delimiter || !delimiter[0])
		return;
	if (!delimiter[1])
		seq_putc(m, delimiter[0]);
	else
		__seq_puts(m, delimiter);
}

} // namespace

extern "C" {

// Has to run before the first seq_open, which allocates from this cache.
void seq_file_cache_init(void)
{
	cache_create_args args = {};
	seq_file_cache = __kmem_cache_create_args("seq_file", sizeof(seq_file), &args, SLABF_PANIC);
}

// The op table is kept by pointer and must outlive the open file. The object starts zeroed, so
// there is no buffer until a read or seek needs one, and read_pos matches position 0.
int seq_open(file *f, const seq_iterator_ops *op)
{
	WARN_ON(f->private_data);
	auto *m = static_cast<seq_file *>(kmem_cache_zalloc(seq_file_cache, GFP_KERNEL));
	if (!m)
		return -ENOMEM;
	mutex_init_generic(&m->lock);
	m->op = op;
	m->f = f;
	f->private_data = m;
	/* Positions are the buffer's business: no positional writes. */
	f->mode &= ~FM_PWRITE;
	return 0;
}

// Pairs with seq_release_free_private; plain seq_release would leave the private block allocated.
void *seq_open_alloc_private(file *f, const seq_iterator_ops *op, size_t size)
{
	void *priv = kzalloc(size, GFP_KERNEL);
	if (!priv)
		return nullptr;
	if (seq_open(f, op)) {
		kfree(priv);
		return nullptr;
	}
	static_cast<seq_file *>(f->private_data)->private_data = priv;
	return priv;
}

int seq_open_with_private(file *f, const seq_iterator_ops *op, size_t size)
{
	return seq_open_alloc_private(f, op, size) ? 0 : -ENOMEM;
}

// The iterator table is allocated for each open, so the file must be closed with single_release,
// which frees it; seq_release does not.
int single_open(file *f, int (*show)(seq_file *, void *), void *data)
{
	auto *op = static_cast<seq_iterator_ops *>(kmalloc(sizeof(seq_iterator_ops), GFP_KERNEL));
	if (!op)
		return -ENOMEM;
	*op = {single_start, single_stop, single_next, show};
	int err = seq_open(f, op);
	if (err) {
		kfree(op);
		return err;
	}
	static_cast<seq_file *>(f->private_data)->private_data = data;
	return 0;
}

int single_open_size(file *f, int (*show)(seq_file *, void *), void *data, size_t size)
{
	// With the buffer allocated before the open, a failure at either step leaves no open file to
	// undo.
	char *buf = seq_buffer_alloc(size);
	if (!buf)
		return -ENOMEM;
	int err = single_open(f, show, data);
	if (err) {
		kvfree(buf);
		return err;
	}
	auto *m = static_cast<seq_file *>(f->private_data);
	m->buf = buf;
	m->size = u32(size);
	return 0;
}

int seq_release(inode *, file *f)
{
	auto *m = static_cast<seq_file *>(f->private_data);
	kvfree(m->buf);
	kmem_cache_free(seq_file_cache, m);
	f->private_data = nullptr;
	return 0;
}

int single_release(inode *i, file *f)
{
	// op has to be read before seq_release frees the seq_file that holds it.
	const seq_iterator_ops *op = static_cast<seq_file *>(f->private_data)->op;
	int ret = seq_release(i, f);
	kfree(op);
	return ret;
}

int seq_release_free_private(inode *i, file *f)
{
	kfree(static_cast<seq_file *>(f->private_data)->private_data);
	return seq_release(i, f);
}

ssize_t seq_read_at(seq_file *m, iov_iter *to, s64 *pos)
{
	if (!iov_iter_count(to))
		return 0;
	mutex_lock(&m->lock);
	ssize_t copied = 0;
	int err = 0;
	if (*pos == 0) {
		m->index = 0;
		m->count = 0;
	}
	if (*pos != m->read_pos) {
		err = traverse_retrying(m, *pos);
		if (err) {
			// After a failed walk, read_pos, index and count again agree on the start. The
			// caller's position is left alone, so repeating the read walks again.
			m->read_pos = 0;
			m->index = 0;
			m->count = 0;
			goto done;
		}
		m->read_pos = *pos;
	}
	if (!first_buffer(m)) {
		err = -ENOMEM;
		goto done;
	}
	// Leftover text goes out first. If some still remains, the reader took all it could and no
	// fill is tried; otherwise the same call goes on to new records.
	if (m->count) {
		size_t n = _copy_to_iter(m->buf + m->from, m->count, to);
		m->count -= u32(n);
		m->from += u32(n);
		copied += ssize_t(n);
		if (m->count)
			goto done;
	}
	err = fill_buffer(m, iov_iter_count(to));
	if (!err && m->count) {
		// If the fill left 300 bytes and the reader takes 100, count becomes 200 and from 100,
		// where the next read continues.
		size_t n = _copy_to_iter(m->buf, m->count, to);
		copied += ssize_t(n);
		m->count -= u32(n);
		m->from = u32(n);
	}
done:
	// Copied bytes take precedence over an error. With none copied, text still in the buffer means
	// the copy itself failed; an empty buffer passes on err, which is 0 at the end.
	if (!copied) {
		copied = m->count ? -EFAULT : err;
	} else {
		*pos += copied;
		m->read_pos += copied;
	}
	mutex_unlock(&m->lock);
	return copied;
}

ssize_t seq_read_iter(kiocb *req, iov_iter *to)
{
	return seq_read_at(static_cast<seq_file *>(req->f->private_data), to, &req->pos);
}

ssize_t seq_read(file *f, char *buf, size_t count, s64 *pos)
{
	iov_iter to;
	iov_iter_ubuf(&to, iter_dest, buf, count);
	return seq_read_at(static_cast<seq_file *>(f->private_data), &to, pos);
}

s64 seq_lseek(file *f, s64 offset, int whence)
{
	auto *m = static_cast<seq_file *>(f->private_data);
	if (whence == SEEK_CUR)
		offset += f->pos;
	else if (whence != SEEK_SET)
		return -EINVAL;
	if (offset < 0)
		return -EINVAL;
	mutex_lock(&m->lock);
	s64 ret = offset;
	// At read_pos the leftover text still belongs to the position, so it is kept and no walk is
	// needed.
	if (offset != m->read_pos) {
		int err = traverse_retrying(m, offset);
		if (err) {
			f->pos = 0;
			m->read_pos = 0;
			m->index = 0;
			m->count = 0;
			ret = err;
		} else {
			m->read_pos = offset;
			f->pos = offset;
		}
	} else {
		f->pos = offset;
	}
	mutex_unlock(&m->lock);
	return ret;
}

void seq_putc(seq_file *m, char c)
{
	// The byte that fills the buffer makes count equal size, so an exactly full buffer also counts
	// as overflowed.
	if (m->count < m->size)
		m->buf[m->count++] = c;
}

int seq_write(seq_file *m, const void *data, size_t len)
{
	// The comparison is strict for the same reason: with size 4096 and count 4090, 5 bytes fit and
	// 6 overflow.
	if (m->count + len < m->size) {
		memcpy(m->buf + m->count, data, len);
		m->count += u32(len);
		return 0;
	}
	overflow(m);
	return -1;
}

void __seq_puts(seq_file *m, const char *s)
{
	(void)seq_write(m, s, strlen(s));
}

void seq_vprintf_append(seq_file *m, const char *fmt, va_list args)
{
	if (m->count < m->size) {
		int len = vsnprintf(m->buf + m->count, m->size - m->count, fmt, args);
		// vsnprintf returns the length the whole text needs, so text that was cut fails this test.
		if (m->count + u32(len) < m->size) {
			m->count += u32(len);
			return;
		}
	}
	overflow(m);
}

void seq_printf(seq_file *m, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	seq_vprintf_append(m, fmt, args);
	va_end(args);
}

void seq_put_signed_decimal(seq_file *m, const char *delimiter, long long num)
{
	if (m->count + 3 >= m->size)
		return overflow(m);
	put_delimiter(m, delimiter);
	// The delimiter may have used up the room, so it is checked again before the sign and digit
	// are stored directly.
	if (m->count + 2 >= m->size)
		return overflow(m);
	// Negating in unsigned arithmetic also covers the lowest value, whose magnitude a signed long
	// long cannot hold.
	unsigned long long mag = u64(num);
	if (num < 0) {
		m->buf[m->count++] = '-';
		mag = 0 - mag;
	}
	if (mag < 10) {
		m->buf[m->count++] = char('0' + mag);
		return;
	}
	// The limit is one below the free space, so that a number that fits leaves count below size.
	int len = number_to_decimal_text(m->buf + m->count, m->size - m->count - 1, mag, 0);
	if (!len)
		return overflow(m);
	m->count += u32(len);
}

void seq_put_unsigned_decimal_width(seq_file *m, const char *delimiter, unsigned long long num,
				    unsigned width)
{
	if (m->count + 2 >= m->size)
		return overflow(m);
	put_delimiter(m, delimiter);
	if (!width)
		width = 1;
	if (m->count + width >= m->size)
		return overflow(m);
	if (width == 1 && num < 10) {
		m->buf[m->count++] = char('0' + num);
		return;
	}
	int len =
	    number_to_decimal_text(m->buf + m->count, m->size - m->count - 1, num, int(width));
	if (!len)
		return overflow(m);
	m->count += u32(len);
}

void seq_put_unsigned_decimal(seq_file *m, const char *delimiter, unsigned long long num)
{
	seq_put_unsigned_decimal_width(m, delimiter, num, 0);
}

void seq_put_hex_number(seq_file *m, const char *delimiter, unsigned long long num, unsigned width)
{
	put_delimiter(m, delimiter);
	// Zero is handled apart because __builtin_clzll(0) is undefined. For 0x1f there are 64 - 59 =
	// 5 significant bits, and (5 + 3) / 4 gives 2 digits.
	unsigned digits = num ? unsigned(64 - __builtin_clzll(num) + 3) / 4 : 1;
	unsigned len = digits > width ? digits : width;
	if (m->count + len > m->size)
		return overflow(m);
	// Digits are stored from the right, and once num runs out the remaining places become zeros:
	// 0x1f with width 4 gives 001f.
	for (unsigned i = len; i-- > 0; num >>= 4)
		m->buf[m->count + i] = "0123456789abcdef"[num & 15];
	m->count += len;
}

void seq_pad_to_column(seq_file *m, char c)
{
	// pad_until is an offset in the buffer, compared with count. Text already past it gets no
	// spaces, but c is still added.
	if (m->pad_until > m->count) {
		u32 fill = m->pad_until - m->count;
		if (m->count + fill < m->size) {
			memset(m->buf + m->count, ' ', fill);
			m->count += fill;
		} else {
			overflow(m);
		}
	}
	if (c)
		seq_putc(m, c);
}

void seq_escape_mem(seq_file *m, const char *src, size_t len, unsigned flags, const char *esc)
{
	char *at;
	size_t room = seq_get_buffer_space(m, &at);
	int n = string_escape_mem(src, len, at, room, flags, esc);
	// A result of room or more means the escaped text did not fit. With no room left, room is 0
	// and the commit always marks an overflow.
	seq_commit_length(m, size_t(n) < room ? n : -1);
}

size_t seq_get_buffer_space(seq_file *m, char **at)
{
	BUG_ON(m->count > m->size);
	if (m->count < m->size) {
		*at = m->buf + m->count;
		return m->size - m->count;
	}
	*at = nullptr;
	return 0;
}

// Completes a direct write into the space from seq_get_buffer_space; a negative len says that the
// text did not fit.
void seq_commit_length(seq_file *m, int len)
{
	if (len < 0)
		return overflow(m);
	BUG_ON(m->count + u32(len) > m->size);
	m->count += u32(len);
}

char *path_escape_octal(char *s, const char *p, const char *esc)
{
	// Input and output share one buffer, so the write position s must not overtake the read
	// position p.
	while (s <= p) {
		char c = *p++;
		if (!c)
			return s;
		if (!strchr(esc, c)) {
			*s++ = c;
		} else if (s + 4 > p) {
			// An escape takes four bytes, a newline becoming \012, and may overwrite only text
			// already read. When the gap is too small, the null result makes commit_escaped mark
			// an overflow.
			break;
		} else {
			*s++ = '\\';
			*s++ = char('0' + ((c & 0300) >> 6));
			*s++ = char('0' + ((c & 070) >> 3));
			*s++ = char('0' + (c & 07));
		}
	}
	return nullptr;
}

} // extern "C"

namespace
{

/* Escapes the text at text (inside the free space at at) into place; its length, or -1. */
int commit_escaped(seq_file *m, char *at, char *text, const char *esc)
{
	int res = -1;
	if (!is_error_or_null(text)) {
		char *end = path_escape_octal(at, text, esc);
		if (end)
			res = int(end - at);
	}
	seq_commit_length(m, res);
	return res;
}

/* A hash-list link read plainly or under RCU, and the walks over either. */
hash_list_node *plain_link(hash_list_node *const *link)
{
	return *link;
}

// The caller must stay inside an RCU read-side section for as long as it uses the node.
hash_list_node *rcu_link(hash_list_node *const *link)
{
	return rcu_dereference(*link);
}

template <hash_list_node *(*load)(hash_list_node *const *)>
hash_list_node *hlist_walk(hash_list_head *head, loff_t pos)
{
	for (hash_list_node *n = load(&head->first); n; n = load(&n->next))
		if (pos-- == 0)
			return n;
	return nullptr;
}

template <hash_list_node *(*load)(hash_list_node *const *)>
hash_list_node *hlist_step(void *v, hash_list_head *head, loff_t *pos)
{
	++*pos;
	// The token stands for the header at position 0, so its successor is the first node; it has no
	// link to follow.
	if (v == SEQ_START_TOKEN)
		return load(&head->first);
	return load(&static_cast<hash_list_node *>(v)->next);
}

} // namespace

extern "C" {

int seq_put_path(seq_file *m, const path *p, const char *esc)
{
	char *at;
	size_t room = seq_get_buffer_space(m, &at);
	if (!room) {
		overflow(m);
		return -1;
	}
	return commit_escaped(m, at, d_path(p, at, int(room)), esc);
}

int seq_put_file_path(seq_file *m, file *f, const char *esc)
{
	return seq_put_path(m, &f->f_path, esc);
}

int seq_put_dentry_path(seq_file *m, const dentry *d, const char *esc)
{
	char *at;
	size_t room = seq_get_buffer_space(m, &at);
	if (!room) {
		overflow(m);
		return -1;
	}
	return commit_escaped(m, at, dentry_path_raw(d, at, int(room)), esc);
}

int seq_put_path_under_root(seq_file *m, const path *p, const path *root, const char *esc)
{
	char *at;
	size_t room = seq_get_buffer_space(m, &at);
	if (!room) {
		// Overflow is signalled through count alone. A negative result passed back by show would
		// end the fill instead of growing the buffer.
		overflow(m);
		return 0;
	}
	char *text = d_path_from_root(p, root, at, int(room));
	if (!text)
		return SEQ_DROP_RECORD;
	if (is_error_ptr(text)) {
		// Only a path that is too long is worth a larger buffer; other errors go to the caller.
		if (ptr_error(text) != -ENAMETOOLONG)
			return int(ptr_error(text));
		overflow(m);
		return 0;
	}
	(void)commit_escaped(m, at, text, esc);
	return 0;
}

list_head *seq_list_walk_to_pos(list_head *head, loff_t pos)
{
	for (list_head *n = head->next; n != head; n = n->next)
		if (pos-- == 0)
			return n;
	return nullptr;
}

list_head *seq_list_start_head(list_head *head, loff_t pos)
{
	// Position 0 yields the head itself, for a header line, and seq_list_next then moves from it
	// to the first entry.
	if (!pos)
		return head;
	return seq_list_walk_to_pos(head, pos - 1);
}

list_head *seq_list_next(void *v, list_head *head, loff_t *pos)
{
	list_head *n = static_cast<list_head *>(v)->next;
	++*pos;
	return n == head ? nullptr : n;
}

hash_list_node *seq_hlist_walk_to_pos(hash_list_head *head, loff_t pos)
{
	return hlist_walk<plain_link>(head, pos);
}

void *seq_hlist_start_head(hash_list_head *head, loff_t pos)
{
	return pos ? static_cast<void *>(hlist_walk<plain_link>(head, pos - 1)) : SEQ_START_TOKEN;
}

hash_list_node *seq_hlist_next(void *v, hash_list_head *head, loff_t *pos)
{
	return hlist_step<plain_link>(v, head, pos);
}

hash_list_node *seq_hlist_walk_to_pos_rcu(hash_list_head *head, loff_t pos)
{
	return hlist_walk<rcu_link>(head, pos);
}

void *seq_hlist_start_head_rcu(hash_list_head *head, loff_t pos)
{
	return pos ? static_cast<void *>(hlist_walk<rcu_link>(head, pos - 1)) : SEQ_START_TOKEN;
}

hash_list_node *seq_hlist_next_rcu(void *v, hash_list_head *head, loff_t *pos)
{
	return hlist_step<rcu_link>(v, head, pos);
}

hash_list_node *seq_hlist_walk_to_pos_percpu(hash_list_head *heads, int *cpu, loff_t pos)
{
	// Positions run on across the CPUs. With 2 nodes on CPU 0 and 3 on CPU 1, position 3 is the
	// second node of CPU 1, and *cpu is left at 1 for seq_hlist_next_percpu.
	for (*cpu = 0; *cpu < NR_CPUS; ++*cpu)
		for (hash_list_node *n = per_cpu_ptr(heads, unsigned(*cpu))->first; n; n = n->next)
			if (pos-- == 0)
				return n;
	return nullptr;
}

hash_list_node *seq_hlist_next_percpu(void *v, hash_list_head *heads, int *cpu, loff_t *pos)
{
	++*pos;
	if (hash_list_node *n = static_cast<hash_list_node *>(v)->next)
		return n;
	// The list of this CPU is finished, so the search moves on past empty lists to the next first
	// node.
	for (++*cpu; *cpu < NR_CPUS; ++*cpu)
		if (hash_list_node *n = per_cpu_ptr(heads, unsigned(*cpu))->first)
			return n;
	return nullptr;
}

// Runs the iterator without an open file, so m->f is null for the callbacks. The text gets no
// terminating null; the result is its length.
ssize_t seq_file_read_all(const seq_iterator_ops *op, void *private_data, char *buf, size_t size)
{
	seq_file m = {};
	mutex_init_generic(&m.lock);
	m.op = op;
	m.private_data = private_data;
	s64 pos = 0;
	ssize_t ret = 0;
	for (;;) {
		// seq_read_at advances pos, so each round fills what is left of buf. A size of 0 skips the
		// read and leaves the answer to the one-byte check below.
		kvec v = {buf + pos, size - size_t(pos)};
		iov_iter to;
		iov_iter_kvec(&to, iter_dest, &v, 1, v.len);
		ssize_t n = v.len ? seq_read_at(&m, &to, &pos) : 0;
		if (n < 0) {
			ret = n;
			break;
		}
		if (!n || size_t(pos) == size) {
			ret = pos;
			break;
		}
	}
	if (ret >= 0 && size_t(ret) == size) {
		/* Full: one more byte tells whether the text went on. */
		char more;
		kvec v = {&more, 1};
		iov_iter to;
		iov_iter_kvec(&to, iter_dest, &v, 1, 1);
		if (seq_read_at(&m, &to, &pos) > 0)
			ret = -EOVERFLOW;
	}
	kvfree(m.buf);
	return ret;
}

} // extern "C"
