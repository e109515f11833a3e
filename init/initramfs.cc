/*
 * Unpacking the initial archive: newc cpio streams, plain or compressed,
 * one after another with NUL padding between them, written into the root
 * file system through ordinary name operations (archive_fs).
 *
 * The input is fed to a state machine in pieces: the whole buffer of a
 * plain stream, or each decompressed block of a compressed one. Headers,
 * names and link targets are used in place when they lie wholly inside a
 * piece and collected into the work area when they straddle two. All of it
 * is start-up state; errors are sticky and the first text is reported. A
 * stream that ends inside an entry is "truncated archive", and the file it
 * was writing is removed again.
 */
#include <lz4.h>

#include <norva/bug.h>
#include <norva/byteorder.h>
#include <norva/dev_number.h>
#include <norva/errno.h>
#include <norva/err.h>
#include <norva/fs.h>
#include <norva/hexdump.h>
#include <norva/init.h>
#include <norva/kernel.h>
#include <norva/list.h>
#include <norva/panic.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/vmalloc.h>

#include "initramfs.h"

extern "C" {
const archive_fs_ops *archive_fs;
}

namespace
{

constexpr size_t HEADER_SIZE = 110;
constexpr size_t NAME_MAX_SIZE = 4096; /* a name's size with its NUL, and a link target's */

/* The name's size padded so that header and name end on a 4-byte boundary. */
constexpr size_t name_padded(size_t len)
{
	return ((len + 1) & ~size_t(3)) + 2;
}
static_assert((HEADER_SIZE + name_padded(1)) % 4 == 0 && name_padded(2) == 2);

constexpr size_t NAME_AREA = name_padded(NAME_MAX_SIZE);                     /* 4098 */
constexpr size_t LINK_AREA = name_padded(NAME_MAX_SIZE) + NAME_MAX_SIZE + 1; /* 8195 */
constexpr size_t WORK_AREA = HEADER_SIZE + LINK_AREA + NAME_AREA;
static_assert(WORK_AREA == 12403);

constexpr u32 HARD_LINK_BUCKETS = 32;

enum class cpio_state_t : u8 { start, collect, header, skip, name, copy, symlink, reset };

/* One file of the archive with a link count of 2 or more. */
struct hard_link_record {
	hard_link_record *next;
	u32 ino, minor, major;
	u32 mode;
	char name[NAME_AREA];
};

/* A created directory whose archive time is applied at the end. */
struct dir_record {
	list_head link;
	s64 mtime;
	char name[];
};

struct cpio_header {
	u32 ino, mode, uid, gid, nlink, mtime, body_len, major, minor, rmajor, rminor, name_len,
	    checksum;
};
static_assert(sizeof(cpio_header) == 13 * 4);

/* The unpacker's state: one set, used by start-up alone. */
struct archive_state {
	char *in_pos;
	unsigned long in_left;
	u64 cpio_offset, cpio_next_offset;
	cpio_state_t cpio_state, cpio_state_after, collect_next;
	char *collect_to;
	unsigned long collect_left;
	char *collect_base;
	cpio_header h;
	u32 rdev;
	bool checksummed;
	u32 data_checksum;
	file *out;
	loff_t out_pos;
	const char *out_name; /* the open file's name, kept in the name area */
	bool trailer_seen;    /* the stream's last complete entry was the trailer */
	const char *first_error;
	char *header_area, *link_area, *name_area;
	hard_link_record *links[HARD_LINK_BUCKETS];
	list_head dirs;
};
archive_state u __initdata;

void __init archive_error(const char *text)
{
	if (!u.first_error)
		u.first_error = text;
}

void __init eat(unsigned long n)
{
	u.in_pos += n;
	u.in_left -= n;
	u.cpio_offset += n;
}

void __init read_into(char *dest, unsigned long size, cpio_state_t next)
{
	if (u.in_left >= size) {
		u.collect_base = u.in_pos;
		eat(size);
		u.cpio_state = next;
	} else {
		u.collect_base = u.collect_to = dest;
		u.collect_left = size;
		u.collect_next = next;
		u.cpio_state = cpio_state_t::collect;
	}
}

/* Hard links */

unsigned __init link_bucket(u32 major, u32 minor, u32 ino)
{
	u32 h = ino + minor + (major << 3);
	h += h >> 5;
	return h % HARD_LINK_BUCKETS;
}

/* The name recorded for this file, or null after recording this one. */
const char *__init link_find(const char *name)
{
	hard_link_record **p = &u.links[link_bucket(u.h.major, u.h.minor, u.h.ino)];
	for (; *p; p = &(*p)->next) {
		hard_link_record *r = *p;
		if (r->ino == u.h.ino && r->minor == u.h.minor && r->major == u.h.major &&
		    !((r->mode ^ u.h.mode) & MODE_TYPE))
			return r->name;
	}
	auto *r = static_cast<hard_link_record *>(kmalloc(sizeof(hard_link_record), GFP_KERNEL));
	if (!r)
		panic("can't allocate link hash entry");
	r->ino = u.h.ino;
	r->minor = u.h.minor;
	r->major = u.h.major;
	r->mode = u.h.mode;
	(void)strscpy(r->name, name);
	r->next = nullptr;
	*p = r;
	return nullptr;
}

void __init links_free(void)
{
	for (hard_link_record *&head : u.links) {
		while (head) {
			hard_link_record *r = head;
			head = r->next;
			kfree(r);
		}
	}
}

/* Removes what is at the name when its type differs from mode's (any type for 0). */
void __init path_clear(const char *name, u32 mode)
{
	u32 old;
	if (archive_fs->lookup_mode(name, &old) || !((old ^ mode) & MODE_TYPE))
		return;
	if (mode_is_dir(old))
		(void)archive_fs->rmdir(name);
	else
		(void)archive_fs->unlink(name);
}

/* 1 when the entry became a hard link, 0 when it is new, -1 when linking failed. */
int __init link_maybe(const char *name)
{
	if (u.h.nlink < 2)
		return 0;
	const char *old = link_find(name);
	if (!old)
		return 0;
	path_clear(name, 0);
	return archive_fs->link(old, name) < 0 ? -1 : 1;
}

/* Directories */

void __init dir_remember(const char *name, s64 mtime)
{
	size_t len = KLIBC(strlen)(name);
	auto *d = static_cast<dir_record *>(kmalloc(sizeof(dir_record) + len + 1, GFP_KERNEL));
	if (!d)
		panic("can't allocate dir_entry buffer");
	KLIBC(memcpy)(d->name, name, len + 1);
	d->mtime = mtime;
	list_add(&d->link, &u.dirs);
}

void __init dirs_finish(void)
{
	list_head *pos, *n;
	list_for_each_safe(pos, n, &u.dirs)
	{
		dir_record *d = list_entry(pos, dir_record, link);
		list_del(&d->link);
		(void)archive_fs->set_time(d->name, d->mtime, true);
		kfree(d);
	}
}

/* Writes all of buf, adding it to the checksum; the count written or an error. */
ssize_t __init write_all(const char *buf, size_t count)
{
	size_t done = 0;
	while (count) {
		ssize_t n = archive_fs->write(u.out, buf, count, &u.out_pos);
		if (n < 0) {
			if (n == -EINTR || n == -EAGAIN)
				continue;
			return done ? ssize_t(done) : n;
		}
		if (!n)
			break;
		if (u.checksummed)
			for (ssize_t i = 0; i < n; i++)
				u.data_checksum += u8(buf[i]);
		buf += n;
		done += size_t(n);
		count -= size_t(n);
	}
	return ssize_t(done);
}

/* The 8 hexadecimal digits at s; false when one is not a digit. */
bool __init hex_field(const char *s, u32 *out)
{
	u32 v = 0;
	for (int i = 0; i < 8; i++) {
		int d = hex_to_bin(s[i]);
		if (d < 0)
			return false;
		v = v << 4 | u32(d);
	}
	*out = v;
	return true;
}

/* State handlers: 0 to go on, non-zero when more input is needed or on an error. */

int __init do_start(void)
{
	read_into(u.header_area, HEADER_SIZE, cpio_state_t::header);
	return 0;
}

int __init do_collect(void)
{
	unsigned long n = min(u.collect_left, u.in_left);
	KLIBC(memcpy)(u.collect_to, u.in_pos, n);
	eat(n);
	u.collect_to += n;
	u.collect_left -= n;
	if (u.collect_left)
		return 1;
	u.cpio_state = u.collect_next;
	return 0;
}

int __init do_header(void)
{
	const char *s = u.collect_base;
	if (!KLIBC(memcmp)(s, "070701", 6)) {
		u.checksummed = false;
		u.trailer_seen = false;
	} else if (!KLIBC(memcmp)(s, "070702", 6)) {
		u.checksummed = true;
		u.trailer_seen = false;
	} else {
		if (!KLIBC(memcmp)(s, "070707", 6))
			archive_error("incorrect cpio method used: use -H newc option");
		else
			archive_error("no cpio magic");
		return 1;
	}
	u32 *fields = &u.h.ino;
	for (int i = 0; i < 13; i++) {
		if (!hex_field(s + 6 + 8 * i, &fields[i])) {
			archive_error("damaged header");
			return 1;
		}
	}
	u.rdev = dev_encode32(dev_make(u.h.rmajor, u.h.rminor));
	u.cpio_next_offset =
	    (u.cpio_offset + name_padded(u.h.name_len) + u.h.body_len + 3) & ~u64(3);
	u.cpio_state = cpio_state_t::skip;
	if (!u.h.name_len || u.h.name_len > NAME_MAX_SIZE)
		return 0;
	if (mode_is_lnk(u.h.mode)) {
		if (u.h.body_len > NAME_MAX_SIZE)
			return 0;
		/* Always copied: the target is terminated in the work area. */
		u.collect_base = u.collect_to = u.link_area;
		u.collect_left = name_padded(u.h.name_len) + u.h.body_len;
		u.collect_next = cpio_state_t::symlink;
		u.cpio_state = cpio_state_t::collect;
		return 0;
	}
	if (mode_is_reg(u.h.mode) || !u.h.body_len)
		read_into(u.name_area, name_padded(u.h.name_len), cpio_state_t::name);
	return 0;
}

int __init do_skip(void)
{
	if (u.cpio_next_offset > u.cpio_offset + u.in_left) {
		eat(u.in_left);
		return 1;
	}
	eat(static_cast<unsigned long>(u.cpio_next_offset - u.cpio_offset));
	u.cpio_state = u.cpio_state_after;
	return 0;
}

int __init do_reset(void)
{
	while (u.in_left && !*u.in_pos)
		eat(1);
	if (u.in_left && (u.cpio_offset & 3))
		archive_error("broken padding");
	return 1;
}

int __init do_name(void)
{
	const char *name = u.collect_base;
	u.cpio_state = cpio_state_t::skip;
	u.cpio_state_after = cpio_state_t::reset;
	if (name[u.h.name_len - 1]) {
		_printk(KERN_ERR "initramfs name without nulterm: %.*s\n", int(u.h.name_len), name);
		archive_error("malformed archive");
		return 1;
	}
	if (!KLIBC(strcmp)(name, "TRAILER!!!")) {
		links_free();
		u.trailer_seen = true;
		return 0;
	}
	path_clear(name, u.h.mode);
	u32 mode = u.h.mode;
	if (mode_is_reg(mode)) {
		int linked = link_maybe(name);
		if (linked < 0)
			return 0;
		file *f = archive_fs->open_write(name, mode, linked != 1);
		if (is_error_ptr(f))
			return 0;
		u.out = f;
		u.out_pos = 0;
		/* Kept for removing a file whose data the stream cuts short. */
		if (name != u.name_area)
			(void)strscpy(u.name_area, name, NAME_AREA);
		u.out_name = u.name_area;
		(void)archive_fs->chown(name, u.h.uid, u.h.gid, true);
		(void)archive_fs->chmod(name, mode);
		if (u.h.body_len)
			(void)archive_fs->truncate(f, u.h.body_len);
		u.data_checksum = 0;
		u.cpio_state = cpio_state_t::copy;
	} else if (mode_is_dir(mode)) {
		(void)archive_fs->mkdir(name, mode);
		(void)archive_fs->chown(name, u.h.uid, u.h.gid, true);
		(void)archive_fs->chmod(name, mode);
		dir_remember(name, u.h.mtime);
	} else if (mode_is_chr(mode) || mode_is_blk(mode) || mode_is_fifo(mode) ||
		   (mode & MODE_TYPE) == MODE_SOCK) {
		if (!link_maybe(name)) {
			(void)archive_fs->mknod(name, mode, u.rdev);
			(void)archive_fs->chown(name, u.h.uid, u.h.gid, true);
			(void)archive_fs->chmod(name, mode);
			(void)archive_fs->set_time(name, u.h.mtime, true);
		}
	}
	return 0;
}

int __init do_copy(void)
{
	if (u.in_left >= u.h.body_len) {
		if (write_all(u.in_pos, u.h.body_len) != ssize_t(u.h.body_len))
			archive_error("write error");
		(void)archive_fs->file_set_time(u.out, u.h.mtime);
		archive_fs->close(u.out);
		u.out = nullptr;
		if (u.checksummed && u.data_checksum != u.h.checksum)
			archive_error("bad data checksum");
		eat(u.h.body_len);
		u.cpio_state = cpio_state_t::skip;
		return 0;
	}
	if (write_all(u.in_pos, u.in_left) != ssize_t(u.in_left))
		archive_error("write error");
	u.h.body_len -= u32(u.in_left);
	eat(u.in_left);
	return 1;
}

int __init do_symlink(void)
{
	char *name = u.collect_base;
	if (name[u.h.name_len - 1]) {
		_printk(KERN_ERR "initramfs symlink without nulterm: %.*s\n", int(u.h.name_len),
			name);
		archive_error("malformed archive");
		return 1;
	}
	char *target = name + name_padded(u.h.name_len);
	target[u.h.body_len] = '\0';
	path_clear(name, 0);
	(void)archive_fs->symlink(target, name);
	(void)archive_fs->chown(name, u.h.uid, u.h.gid, false);
	(void)archive_fs->set_time(name, u.h.mtime, false);
	u.cpio_state = cpio_state_t::skip;
	u.cpio_state_after = cpio_state_t::reset;
	return 0;
}

int __init cpio_step(void)
{
	switch (u.cpio_state) {
	case cpio_state_t::start:
		return do_start();
	case cpio_state_t::collect:
		return do_collect();
	case cpio_state_t::header:
		return do_header();
	case cpio_state_t::skip:
		return do_skip();
	case cpio_state_t::name:
		return do_name();
	case cpio_state_t::copy:
		return do_copy();
	case cpio_state_t::symlink:
		return do_symlink();
	case cpio_state_t::reset:
		return do_reset();
	}
	return 1;
}

/* Feeds buf to the state machine; returns the bytes it consumed. */
unsigned long __init cpio_feed(char *buf, unsigned long len)
{
	u.in_pos = buf;
	u.in_left = len;
	while (!u.first_error && !cpio_step()) {
	}
	return len - u.in_left;
}

/*
 * At the end of a stream: one that stops inside a header, a name, a link
 * target or an entry's data is truncated; inside what follows the trailer
 * of a compressed stream, it is junk.
 */
void __init stream_end_check(bool compressed)
{
	if (u.first_error)
		return;
	bool inside = u.cpio_state == cpio_state_t::collect || u.cpio_state == cpio_state_t::copy ||
		      (u.cpio_state == cpio_state_t::skip && u.cpio_next_offset > u.cpio_offset);
	if (inside && !(compressed && u.trailer_seen))
		archive_error("truncated archive");
	else if (compressed && u.cpio_state != cpio_state_t::reset)
		archive_error("junk at the end of compressed archive");
}

/* LZ4 legacy frames */

constexpr u32 LZ4_LEGACY_MAGIC = 0x184c2102;
constexpr unsigned long LZ4_LEGACY_BLOCK = 8u << 20;

struct decompressor_entry {
	u8 magic[2];
	u8 pad[2];
	const char *name;
	archive_decompressor fn;
};
static_assert(sizeof(decompressor_entry) == 12);

constexpr decompressor_entry decompressors[] = {
    {{0x1f, 0x8b}, {}, "gzip", nullptr},
    {{0x1f, 0x9e}, {}, "gzip", nullptr},
    {{0x42, 0x5a}, {}, "bzip2", nullptr},
    {{0x5d, 0x00}, {}, "lzma", nullptr},
    {{0xfd, 0x37}, {}, "xz", nullptr},
    {{0x89, 0x4c}, {}, "lzo", nullptr},
    {{0x02, 0x21}, {}, "lz4", lz4_legacy_unpack},
    {{0x28, 0xb5}, {}, "zstd", nullptr},
};

} // namespace

extern "C" {

archive_decompressor __init decompressor_find(const u8 *buf, long len, const char **name)
{
	if (name)
		*name = nullptr;
	if (len < 2)
		return nullptr;
	for (const decompressor_entry &d : decompressors) {
		if (buf[0] == d.magic[0] && buf[1] == d.magic[1]) {
			if (name)
				*name = d.name;
			return d.fn;
		}
	}
	return nullptr;
}

int __init lz4_legacy_unpack(u8 *in, long len, long (*fill)(void *, unsigned long),
			     long (*flush)(void *, unsigned long), u8 *out, long *consumed,
			     void (*error)(const char *text))
{
	/* The input is always in memory here; a reader that pulls it is not needed. */
	if (WARN_ON(fill || !in))
		return -1;
	if (consumed)
		*consumed = 0;
	u8 *buf = out;
	if (!buf) {
		buf = static_cast<u8 *>(vmalloc(LZ4_LEGACY_BLOCK));
		if (!buf) {
			error("Could not allocate output buffer");
			return -1;
		}
	}
	int ret = -1;
	long pos = 0;
	if (len < 4 || get_unaligned_le32(in) != LZ4_LEGACY_MAGIC) {
		error("invalid header");
		goto out;
	}
	pos = 4;
	for (;;) {
		if (len - pos < 4) {
			ret = 0;
			break;
		}
		u32 size = get_unaligned_le32(in + pos);
		if (size == LZ4_LEGACY_MAGIC) {
			pos += 4; /* a new frame: its blocks follow */
			continue;
		}
		if (!size) {
			ret = 0;
			break;
		}
		if (size > u32(len - pos - 4)) {
			error("data corrupted");
			goto out;
		}
		pos += 4;
		int n = LZ4_decompress_safe(reinterpret_cast<const char *>(in + pos),
					    reinterpret_cast<char *>(buf), int(size),
					    int(LZ4_LEGACY_BLOCK));
		if (n < 0) {
			error("Decoding failed");
			goto out;
		}
		if (flush && flush(buf, static_cast<unsigned long>(n)) != n)
			goto out;
		pos += size;
	}
out:
	if (consumed)
		*consumed = pos;
	if (!out)
		vfree(buf);
	return ret;
}

long __init archive_flush(void *data, unsigned long len)
{
	char *buf = static_cast<char *>(data);
	long whole = long(len);
	if (u.first_error)
		return -1;
	unsigned long done;
	while ((done = cpio_feed(buf, len)) < len && !u.first_error) {
		char c = buf[done];
		buf += done;
		len -= done;
		if (c == '0')
			u.cpio_state = cpio_state_t::start;
		else if (!c)
			u.cpio_state = cpio_state_t::reset;
		else
			archive_error("junk within compressed archive");
	}
	return whole;
}

const char *__init archive_unpack(char *buf, unsigned long len)
{
	u.header_area = static_cast<char *>(kmalloc(WORK_AREA, GFP_KERNEL));
	if (!u.header_area)
		panic("can't allocate buffers");
	u.link_area = u.header_area + HEADER_SIZE;
	u.name_area = u.link_area + LINK_AREA;
	INIT_LIST_HEAD(&u.dirs);
	u.cpio_state = cpio_state_t::start;
	u.cpio_offset = 0;
	u.first_error = nullptr;
	u.trailer_seen = false;

	while (!u.first_error && len) {
		if (*buf == '0' && !(u.cpio_offset & 3)) {
			u.cpio_state = cpio_state_t::start;
			unsigned long done = cpio_feed(buf, len);
			buf += done;
			len -= done;
			if (!len)
				stream_end_check(false);
			continue;
		}
		if (!*buf) {
			buf++;
			len--;
			u.cpio_offset++;
			continue;
		}
		const char *name;
		archive_decompressor fn =
		    decompressor_find(reinterpret_cast<u8 *>(buf), long(len), &name);
		u64 saved_offset = u.cpio_offset;
		long consumed = 0;
		u.cpio_offset = 0;
		if (fn) {
			if (fn(reinterpret_cast<u8 *>(buf), long(len), nullptr, archive_flush,
			       nullptr, &consumed, archive_error))
				archive_error("decompressor failed");
		} else if (name) {
			_printk(KERN_ERR "compression method %s not configured\n", name);
			archive_error("decompressor failed");
		} else {
			archive_error("invalid magic at start of compressed archive");
		}
		stream_end_check(true);
		u.cpio_offset = saved_offset + u64(consumed);
		buf += consumed;
		len -= static_cast<unsigned long>(consumed);
	}
	/* A file whose data never came whole is not left behind, zero-filled. */
	if (u.out) {
		archive_fs->close(u.out);
		u.out = nullptr;
		(void)archive_fs->unlink(u.out_name);
	}
	dirs_finish();
	links_free();
	kfree(u.header_area);
	u.header_area = nullptr;
	return u.first_error;
}

} // extern "C"

/* Thread 1 and the user-mode helper wait here for the unpacking; it outlives start-up. */
extern "C" {

async_cookie_t initramfs_cookie;
bool initramfs_scheduled;
async_call_domain initramfs_domain = {LIST_HEAD_INIT(initramfs_domain.pending), 0};

void wait_for_initramfs(void)
{
	static bool warned;
	if (!initramfs_scheduled) {
		if (!warned) {
			warned = true;
			_printk(KERN_WARNING
				"wait_for_initramfs() called before rootfs_initcalls\n");
		}
		return;
	}
	async_wait_until_cookie(initramfs_cookie + 1, &initramfs_domain);
}

} // extern "C"
