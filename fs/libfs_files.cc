/*
 * Small helpers for in-memory files: bounded copies between a buffer and a
 * file position, transaction files (a write, then reads of the reply),
 * attribute files, the inode change counter, the size check of block
 * file systems and the 32-bit inode-number file handles.
 */
#include <norva/bug.h>
#include <norva/dcache.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/libfs.h>
#include <norva/open.h>
#include <norva/slab.h>
#include <norva/spinlock.h>
#include <norva/string.h>
#include <norva/user_copy.h>

#include <asm/page.h>

namespace
{

/* Attaches transaction buffers to files: one global lock, only to install. */
DEFINE_SPINLOCK(transaction_lock);

/* The bytes a copy at pos may move, or 0 at or past the end; -EINVAL for a negative pos. */
s64 bounded_count(s64 pos, size_t count, size_t available)
{
	if (pos < 0)
		return -EINVAL;
	if (u64(pos) >= available || !count)
		return 0;
	return s64(min(count, available - size_t(pos)));
}

/* A bounded copy that may fault: copy(at, n) answers the bytes it could not move. */
template <typename Copy>
ssize_t bounded_user_copy(s64 *pos, size_t count, size_t available, Copy copy)
{
	s64 n = bounded_count(*pos, count, available);
	if (n <= 0)
		return ssize_t(n);
	size_t left = copy(size_t(*pos), size_t(n));
	if (left == size_t(n))
		return -EFAULT;
	n -= s64(left);
	*pos += n;
	return ssize_t(n);
}

} // namespace

extern "C" {

ssize_t simple_read_from_buffer(char *to, size_t count, s64 *pos, const void *from,
				size_t available)
{
	return bounded_user_copy(pos, count, available, [&](size_t at, size_t n) {
		return _copy_to_user(to, static_cast<const char *>(from) + at, n);
	});
}

ssize_t simple_copy_into_buffer(void *to, size_t available, s64 *pos, const char *from,
				size_t count)
{
	return bounded_user_copy(pos, count, available, [&](size_t at, size_t n) {
		return _copy_from_user(static_cast<char *>(to) + at, from, n);
	});
}

ssize_t kernel_buffer_read_at_pos(void *to, size_t count, s64 *pos, const void *from,
				  size_t available)
{
	s64 n = bounded_count(*pos, count, available);
	if (n <= 0)
		return ssize_t(n);
	memcpy(to, static_cast<const char *>(from) + *pos, size_t(n));
	*pos += n;
	return ssize_t(n);
}

char *simple_transaction_get(file *f, const char *buf, size_t size)
{
	if (size > SIMPLE_TRANSACTION_LIMIT)
		return error_ptr<char>(-EFBIG);
	auto *t = static_cast<simple_transaction_buffer *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
	if (!t)
		return error_ptr<char>(-ENOMEM);
	spin_lock(&transaction_lock);
	bool busy = f->private_data != nullptr;
	if (!busy)
		f->private_data = t;
	spin_unlock(&transaction_lock);
	if (busy) {
		kfree(t);
		return error_ptr<char>(-EBUSY);
	}
	if (_copy_from_user(t->data, buf, size))
		return error_ptr<char>(-EFAULT);
	return t->data;
}

void simple_transaction_set_size(file *f, size_t size)
{
	auto *t = static_cast<simple_transaction_buffer *>(f->private_data);
	BUG_ON(size > sizeof(t->data));
	t->size = u32(size);
}

ssize_t simple_transaction_read(file *f, char *buf, size_t count, s64 *pos)
{
	auto *t = static_cast<simple_transaction_buffer *>(f->private_data);
	if (!t)
		return 0;
	return simple_read_from_buffer(buf, count, pos, t->data, t->size);
}

int simple_transaction_release(inode *, file *f)
{
	kfree(f->private_data);
	return 0;
}

int simple_attr_open(inode *i, file *f, int (*get)(void *, u64 *), int (*set)(void *, u64),
		     const char *format)
{
	auto *a =
	    static_cast<simple_attr_record *>(kzalloc(sizeof(simple_attr_record), GFP_KERNEL));
	if (!a)
		return -ENOMEM;
	a->get = get;
	a->set = set;
	a->data = i->private_data;
	a->format = format;
	mutex_init_generic(&a->lock);
	f->private_data = a;
	return nonseekable_open(i, f);
}

int simple_attr_release(inode *, file *f)
{
	kfree(f->private_data);
	return 0;
}

bool inode_maybe_inc_iversion(inode *i, bool force)
{
	spin_lock(&i->lock);
	u64 v = i->version;
	bool step = force || (v & IVERSION_QUERIED);
	if (step)
		i->version = (v & ~IVERSION_QUERIED) + IVERSION_INCREMENT;
	spin_unlock(&i->lock);
	return step;
}

u64 inode_query_iversion(inode *i)
{
	spin_lock(&i->lock);
	u64 v = i->version;
	i->version = v | IVERSION_QUERIED;
	spin_unlock(&i->lock);
	return v >> 1;
}

int fs_size_addressable_check(unsigned blocksize_bits, u64 blocks)
{
	if (!blocks)
		return 0;
	if (blocksize_bits >= 64 || blocks > (~0ull >> blocksize_bits))
		return -EFBIG;
	if (blocksize_bits < 9)
		return -EINVAL;
	if (blocks - 1 > (~0ull >> (blocksize_bits - 9)))
		return -EFBIG;
	u64 bytes = blocks << blocksize_bits;
	if ((bytes >> PAGE_SHIFT) - 1 > 0xffffffffull)
		return -EFBIG;
	return 0;
}

int generic_encode_ino32_fh(inode *i, u32 *words, int *len, inode *parent)
{
	int need = parent ? 4 : 2;
	if (*len < need) {
		*len = need;
		return FILEID_INVALID;
	}
	words[0] = u32(i->ino);
	words[1] = i->generation;
	if (parent) {
		words[2] = u32(parent->ino);
		words[3] = parent->generation;
	}
	*len = need;
	return parent ? FILEID_INO32_GEN_PARENT : FILEID_INO32_GEN;
}

namespace
{

dentry *alias_of(super_block *sb, u64 ino, u32 gen, inode *(*get)(super_block *, u64, u32))
{
	inode *i = get(sb, ino, gen);
	if (is_error_or_null(i))
		return error_ptr_cast<dentry>(i);
	return d_obtain_alias(i);
}

} // namespace

dentry *generic_fh_to_dentry(super_block *sb, const u32 *words, int len, int type,
			     inode *(*get)(super_block *, u64, u32))
{
	if (len < 2 || (type != FILEID_INO32_GEN && type != FILEID_INO32_GEN_PARENT))
		return nullptr;
	return alias_of(sb, words[0], words[1], get);
}

dentry *generic_fh_to_parent(super_block *sb, const u32 *words, int len, int type,
			     inode *(*get)(super_block *, u64, u32))
{
	if (len < 3 || type != FILEID_INO32_GEN_PARENT)
		return nullptr;
	return alias_of(sb, words[2], len > 3 ? words[3] : 0, get);
}

} // extern "C"
