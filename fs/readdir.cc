/*
 * Directory reading: iterate_dir hands the file system a context whose
 * actor takes one entry at a time, and the three calls turn the entries
 * into the user records of this 32-bit interface (the old one-entry
 * readdir, getdents and getdents64).
 */
#include <norva/byteorder.h>
#include <norva/errno.h>
#include <norva/fdtable.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/fs_attr.h>
#include <norva/libfs.h>
#include <norva/readdir.h>
#include <norva/rwsem.h>
#include <norva/sched.h>
#include <norva/string.h>
#include <norva/user_copy.h>

namespace
{

/* The file system takes the directory lock itself. */
constexpr unsigned long FOP_DIR_LOCKS_ITSELF = 0x100;

/* Every actor refuses an empty name, one of 4096 bytes or more, or one holding '/'. */
int name_check(const char *name, int len)
{
	if (len <= 0 || len >= 4096 || memchr(name, '/', size_t(len)))
		return -EIO;
	return 0;
}

struct old_readdir_context {
	readdir_context ctx;
	char *user;
	int result;
};

bool old_readdir_actor(readdir_context *ctx, const char *name, int len, s64 pos, u64 ino, unsigned)
{
	auto *c = reinterpret_cast<old_readdir_context *>(ctx);
	if (c->result)
		return false;
	int err = name_check(name, len);
	if (!err && ino > 0xffffffffull)
		err = -EOVERFLOW;
	if (err) {
		c->result = err;
		return false;
	}
	c->result = 1;
	struct {
		be32 ino, pos;
		be16 len;
	} head = {cpu_to_be32(u32(ino)), cpu_to_be32(u32(pos)), cpu_to_be16(u16(len))};
	char nul = 0;
	if (_copy_to_user(c->user, &head, 10) || _copy_to_user(c->user + 10, name, size_t(len)) ||
	    _copy_to_user(c->user + 10 + len, &nul, 1))
		c->result = -EFAULT;
	return true;
}

/*
 * One of the getdents calls: where the next record goes, the last record
 * and, while it is short, its bytes still in kernel memory (it is copied
 * out once the position of the entry after it is known).
 */
struct getdents_context {
	readdir_context ctx;
	char *next;
	char *previous;
	u32 pending; /* bytes of the last record held in held[], 0: already out */
	int error;
	bool wide;
	alignas(8) u8 held[288];
};

/* The bytes of a record up to its name's NUL (the type byte of the narrow form apart). */
u32 head_length(const getdents_context *c, int len)
{
	return u32(c->wide ? 19 + len + 1 : 10 + len + 1);
}

/* Writes pos into the last record, copying it out if it was held: 0 or -EFAULT. */
int finish_previous(getdents_context *c, s64 pos)
{
	if (!c->pending) {
		if (c->wide) {
			be64 v = cpu_to_be64(u64(pos));
			return _copy_to_user(c->previous + 8, &v, 8) ? -EFAULT : 0;
		}
		be32 v = cpu_to_be32(u32(pos));
		return _copy_to_user(c->previous + 4, &v, 4) ? -EFAULT : 0;
	}
	if (c->wide)
		put_unaligned_be64(u64(pos), c->held + 8);
	else
		put_unaligned_be32(u32(pos), c->held + 4);
	u32 n = c->pending;
	c->pending = 0;
	return _copy_to_user(c->previous, c->held, n) ? -EFAULT : 0;
}

/* Builds the record in buf: its head (inode, length, type, name and NUL). */
void build_record(const getdents_context *c, u8 *buf, const char *name, int len, u64 ino,
		  int reclen, u8 dt)
{
	if (c->wide) {
		put_unaligned_be64(ino, buf);
		put_unaligned_be64(0, buf + 8);
		put_unaligned_be16(u16(reclen), buf + 16);
		buf[18] = dt;
		memcpy(buf + 19, name, size_t(len));
		buf[19 + len] = 0;
	} else {
		put_unaligned_be32(u32(ino), buf);
		put_unaligned_be32(0, buf + 4);
		put_unaligned_be16(u16(reclen), buf + 8);
		memcpy(buf + 10, name, size_t(len));
		buf[10 + len] = 0;
	}
}

bool getdents_actor(readdir_context *ctx, const char *name, int len, s64 pos, u64 ino,
		    unsigned type)
{
	auto *c = reinterpret_cast<getdents_context *>(ctx);
	int err = name_check(name, len);
	if (err) {
		c->error = err;
		return false;
	}
	c->error = -EINVAL;
	int reclen = c->wide ? (len + 27) & ~7 : (len + 15) & ~3;
	if (reclen > ctx->count)
		return false;
	if (!c->wide && ino > 0xffffffffull) {
		c->error = -EOVERFLOW;
		return false;
	}
	if (c->previous && !(type & DIRENT_FLAG_NOINTR) && signal_pending_check(get_current()))
		return false;
	/* The previous record's position field holds the position of this entry. */
	if (c->previous && finish_previous(c, pos)) {
		c->error = -EFAULT;
		return false;
	}
	char *rec = c->next;
	u8 dt = u8(type & 15);
	u32 head = head_length(c, len);
	bool fault = false;
	if (head <= sizeof(c->held)) {
		build_record(c, c->held, name, len, ino, reclen, dt);
		c->pending = head;
		/* The narrow form's type byte sits at the record's end, apart from its head. */
		if (!c->wide)
			fault = _copy_to_user(rec + reclen - 1, &dt, 1);
	} else {
		/* A long name: the record goes out at once, built in place. */
		u8 part[19];
		build_record(c, part, "", 0, ino, reclen, dt);
		u32 fixed = c->wide ? 19 : 10;
		char nul = 0;
		fault = _copy_to_user(rec, part, fixed) ||
			_copy_to_user(rec + fixed, name, size_t(len)) ||
			_copy_to_user(rec + fixed + len, &nul, 1) ||
			(!c->wide && _copy_to_user(rec + reclen - 1, &dt, 1));
	}
	if (fault) {
		c->pending = 0;
		c->error = -EFAULT;
		return false;
	}
	c->previous = rec;
	c->next = rec + reclen;
	ctx->count -= reclen;
	return true;
}

long getdents_common(u32 fd, char *buf, u32 size, bool wide)
{
	fd_ref r = fdget_pos(fd);
	file *f = fd_ref_file(r);
	if (!f)
		return -EBADF;
	getdents_context c;
	c.ctx = {};
	c.ctx.actor = getdents_actor;
	c.ctx.count = int(size > 0x7fffffff ? 0x7fffffff : size);
	c.ctx.flag_mask = DIRENT_FLAG_NOINTR;
	c.next = buf;
	c.previous = nullptr;
	c.pending = 0;
	c.error = 0;
	c.wide = wide;
	int err = iterate_dir(f, &c.ctx);
	long ret;
	if (c.previous) {
		ret = finish_previous(&c, c.ctx.pos) ? -EFAULT : long(size) - c.ctx.count;
	} else {
		ret = err < 0 ? err : c.error;
	}
	fd_ref_release_pos(r);
	return ret;
}

} // namespace

extern "C" {

int iterate_dir(file *f, readdir_context *ctx) NO_THREAD_SAFETY_ANALYSIS
{
	const file_ops *ops = f->ops;
	if (!ops || !ops->iterate_directory)
		return -ENOTDIR;
	inode *i = f->f_inode;
	bool locks = !(ops->op_flags & FOP_DIR_LOCKS_ITSELF);
	if (locks)
		TRY(down_read_killable(&i->i_rwsem));
	int ret = -ENOENT;
	if (!(i->flags & INODE_F_DEAD)) {
		ctx->pos = f->pos;
		ret = ops->iterate_directory(f, ctx);
		f->pos = ctx->pos;
		/* No change-notification listeners exist yet to hear of the access. */
		if (!(f->flags & OPEN_NOATIME))
			touch_atime(&f->f_path);
	}
	if (locks)
		up_read(&i->i_rwsem);
	return ret;
}

int wrap_directory_iterator(file *f, readdir_context *ctx,
			    int (*iterator)(file *f,
					    readdir_context *ctx)) NO_THREAD_SAFETY_ANALYSIS
{
	inode *i = f->f_inode;
	up_read(&i->i_rwsem);
	down_write(&i->i_rwsem);
	int ret = -ENOENT;
	if (!(i->flags & INODE_F_DEAD))
		ret = iterator(f, ctx);
	downgrade_write(&i->i_rwsem);
	return ret;
}

long readdir_call(u32 fd, char *entry, u32)
{
	fd_ref r = fdget_pos(fd);
	file *f = fd_ref_file(r);
	if (!f)
		return -EBADF;
	old_readdir_context c = {};
	c.ctx.actor = old_readdir_actor;
	c.ctx.count = 1;
	c.user = entry;
	int err = iterate_dir(f, &c.ctx);
	fd_ref_release_pos(r);
	return c.result ? c.result : err;
}

long getdents_call(u32 fd, char *buf, u32 size)
{
	return getdents_common(fd, buf, size, false);
}

long getdents64_call(u32 fd, char *buf, u32 size)
{
	return getdents_common(fd, buf, size, true);
}

} // extern "C"
