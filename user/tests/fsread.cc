/*
 * /tests/fsread, the first program of a boot over a volume made on the
 * host: mounts /dev/tda read-only on /mnt (ext4, ext3, ext2, then vfat,
 * whichever takes it) and checks what /mnt/MANIFEST lists: "F PATH SIZE
 * CRC" (zlib's CRC-32, 8 lower-case hex digits), "D PATH COUNT" (entries
 * besides "." and ".."), "L PATH TARGET" (a symbolic link's target) and
 * "X PATH NAME SIZE CRC" (an extended attribute, which listxattr must
 * name too); paths relative to the root ("." for it), any byte as %XX
 * (two hex digits). Files are read in 64 KiB pieces, again through a
 * mapping, and at an odd offset with pread; directories with getdents64
 * into a 256-byte buffer, so that a listing spans many calls, and again
 * from a position a call returned. It unmounts and powers off.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

#include "check.h"

namespace
{

constexpr unsigned long PIECE = 64ul << 10;
constexpr const char *TYPES[] = {"ext4", "ext3", "ext2", "vfat"};

alignas(4096) unsigned char piece[PIECE];
alignas(4096) unsigned char direct_block[4096];
unsigned char first_block[4096];
bool direct_reads = false;
char manifest[256 << 10];
char path_buf[1024];
char target_buf[4200];
char link_buf[4200];
/* 256 bytes: a listing spans many calls; a 255-byte name's record alone needs the rest. */
alignas(8) char dirents[512];
constexpr unsigned SMALL_LISTING = 256;
char attr_list[4096];
unsigned char attr_value[16 << 10];

constexpr long NR_GETXATTR = 212, NR_LISTXATTR = 215;

int hex_digit(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	return -1;
}

/* Decodes %XX escapes of len bytes into out (with a prefix); returns out. */
char *decode_into(char *out, size_t cap, const char *prefix, const char *encoded, size_t len)
{
	size_t n = strlen(prefix);
	memcpy(out, prefix, n);
	for (size_t k = 0; k < len && n + 1 < cap; k++) {
		int hi, lo;
		if (encoded[k] == '%' && k + 2 < len && (hi = hex_digit(encoded[k + 1])) >= 0 &&
		    (lo = hex_digit(encoded[k + 2])) >= 0) {
			out[n++] = char(hi * 16 + lo);
			k += 2;
		} else {
			out[n++] = encoded[k];
		}
	}
	out[n] = '\0';
	return out;
}

/* A manifest path decoded, below /mnt. */
const char *volume_path(const char *encoded, size_t len)
{
	return decode_into(path_buf, sizeof(path_buf), "/mnt/", encoded, len);
}

unsigned long crc_of(const unsigned char *p, unsigned long n, unsigned long crc = 0)
{
	return crc32(crc, p, static_cast<uInt>(n));
}

void check_file(const char *path, unsigned long size, unsigned long crc)
{
	int fd = open(path, O_RDONLY);
	if (!CHECK(fd >= 0)) {
		printf("fsread: %s: %s\n", path, strerror(errno));
		return;
	}
	/* In 64 KiB pieces. */
	unsigned long total = 0, c = crc32(0, nullptr, 0);
	long got;
	bool first = true;
	while ((got = read(fd, piece, PIECE)) > 0) {
		if (first && got >= 4096)
			memcpy(first_block, piece, 4096);
		first = false;
		c = crc_of(piece, static_cast<unsigned long>(got), c);
		total += static_cast<unsigned long>(got);
	}
	bool same = got == 0 && total == size && c == crc;
	if (!CHECK(same))
		printf("fsread: %s: read %lu bytes crc %08lx, want %lu %08lx\n", path, total, c,
		       size, crc);
	/* Through a mapping, and one piece at an odd offset by pread. */
	if (size) {
		void *m = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
		if (CHECK(m != MAP_FAILED)) {
			auto *bytes = static_cast<const unsigned char *>(m);
			CHECK(crc_of(bytes, size) == crc);
			long long at = static_cast<long long>(size / 3) | 1;
			unsigned long want = size - static_cast<unsigned long>(at);
			if (want > PIECE)
				want = PIECE;
			long n = pread64(fd, piece, PIECE, at);
			CHECK(n == static_cast<long>(want) && !memcmp(piece, bytes + at, want));
			(void)munmap(m, size);
		}
	}
	close(fd);
	/* ext4 reads the first block again straight from the device. */
	if (direct_reads && size >= 4096) {
		fd = open(path, O_RDONLY | O_DIRECT);
		if (CHECK(fd >= 0)) {
			CHECK(read(fd, direct_block, 4096) == 4096);
			CHECK(crc_of(direct_block, 4096) == crc_of(first_block, 4096));
			/* A block further in (a hole in sparse files), against the cached read. */
			if (size >= 3 * 4096) {
				int cached = open(path, O_RDONLY);
				CHECK(cached >= 0 &&
				      pread64(cached, first_block, 4096, 8192) == 4096);
				CHECK(pread64(fd, direct_block, 4096, 8192) == 4096);
				CHECK(crc_of(direct_block, 4096) == crc_of(first_block, 4096));
				close(cached);
			}
			close(fd);
		}
	}
}

/* One listing from the open directory's position: entries, a sum over names, the pos after k. */
struct listing {
	long entries;
	unsigned long name_sum;
	long long pos_after_first_call;
	long before_that;
	int calls;
	int result;
};

listing list_from(int fd)
{
	listing l = {0, 0, -1, 0, 0, 0};
	int n;
	for (;;) {
		n = getdents64(fd, dirents, SMALL_LISTING);
		if (n < 0 && errno == EINVAL)
			n = getdents64(fd, dirents, sizeof(dirents));
		if (n <= 0)
			break;
		l.calls++;
		long long last_off = -1;
		for (int at = 0; at < n;) {
			auto *d = reinterpret_cast<const dirent64 *>(dirents + at);
			l.entries++;
			l.name_sum += crc32(0, reinterpret_cast<const unsigned char *>(d->d_name),
					    static_cast<uInt>(strlen(d->d_name)));
			last_off = d->d_off;
			at += d->d_reclen;
		}
		if (l.calls == 1) {
			l.pos_after_first_call = last_off;
			l.before_that = l.entries;
		}
	}
	l.result = n;
	return l;
}

void check_dir(const char *path, long count)
{
	int fd = open(path, O_RDONLY | O_DIRECTORY);
	if (!CHECK(fd >= 0)) {
		printf("fsread: %s: %s\n", path, strerror(errno));
		return;
	}
	listing all = list_from(fd);
	/* count excludes "." and "..". */
	if (!CHECK(all.result == 0 && all.entries == count + 2))
		printf("fsread: %s: %ld entries, want %ld\n", path, all.entries - 2, count);
	/* Again from the position the first call ended at: the rest, and nothing twice. */
	if (all.calls > 1) {
		unsigned long first_sum = 0;
		if (CHECK(lseek(fd, 0, SEEK_SET) == 0)) {
			int n = getdents64(fd, dirents, SMALL_LISTING);
			if (n < 0 && errno == EINVAL)
				n = getdents64(fd, dirents, sizeof(dirents));
			for (int at = 0; at < n;) {
				auto *d = reinterpret_cast<const dirent64 *>(dirents + at);
				first_sum +=
				    crc32(0, reinterpret_cast<const unsigned char *>(d->d_name),
					  static_cast<uInt>(strlen(d->d_name)));
				at += d->d_reclen;
			}
		}
		if (CHECK(lseek(fd, all.pos_after_first_call, SEEK_SET) ==
			  all.pos_after_first_call)) {
			listing rest = list_from(fd);
			bool same = rest.result == 0 &&
				    rest.entries == all.entries - all.before_that &&
				    rest.name_sum + first_sum == all.name_sum;
			if (!CHECK(same))
				printf("fsread: %s: %ld entries after seeking to %lld, want %ld\n",
				       path, rest.entries, all.pos_after_first_call,
				       all.entries - all.before_that);
		}
	}
	close(fd);
}

void check_link(const char *path, const char *target)
{
	long n = readlink(path, link_buf, sizeof(link_buf));
	bool same = n == long(strlen(target)) && !memcmp(link_buf, target, size_t(n));
	if (!CHECK(same))
		printf("fsread: %s: readlink gave %ld bytes, want %zu\n", path, n, strlen(target));
}

void check_attr(const char *path, const char *name, unsigned long size, unsigned long crc)
{
	long n = call_kernel(NR_GETXATTR, long(path), long(name), long(attr_value),
			     long(sizeof(attr_value)), 0, 0);
	bool same = n == long(size) && crc_of(attr_value, size) == crc;
	if (!CHECK(same))
		printf("fsread: %s: %s: getxattr gave %ld, want %lu\n", path, name, n, size);
	/* The size alone, and a buffer one byte short. */
	CHECK(call_kernel(NR_GETXATTR, long(path), long(name), 0, 0, 0, 0) == long(size));
	if (size)
		CHECK(call_kernel(NR_GETXATTR, long(path), long(name), long(attr_value),
				  long(size - 1), 0, 0) == -ERANGE);
	long len = call_kernel(NR_LISTXATTR, long(path), long(attr_list), long(sizeof(attr_list)),
			       0, 0, 0);
	bool listed = false;
	for (long at = 0; at < len; at += long(strlen(attr_list + at)) + 1)
		listed = listed || !strcmp(attr_list + at, name);
	if (!CHECK(listed))
		printf("fsread: %s: listxattr does not name %s\n", path, name);
	if (len > 0)
		CHECK(call_kernel(NR_LISTXATTR, long(path), long(attr_list), len - 1, 0, 0, 0) ==
		      -ERANGE);
}

void check_manifest()
{
	int fd = open("/mnt/MANIFEST", O_RDONLY);
	if (!CHECK(fd >= 0))
		return;
	long len = 0, got;
	while ((got = read(fd, manifest + len, sizeof(manifest) - 1 - len)) > 0)
		len += got;

	close(fd);
	manifest[len] = '\0';
	CHECK(len > 0);
	for (char *line = manifest; *line;) {
		char *end = strchr(line, '\n');
		if (!end)
			end = line + strlen(line);
		char *name = line + 2, *space = static_cast<char *>(memchr(name, ' ', end - name));
		char kind = line[0];
		if ((kind == 'F' || kind == 'D' || kind == 'L' || kind == 'X') && line[1] == ' ' &&
		    space) {
			const char *path = volume_path(name, size_t(space - name));
			if (!strcmp(path, "/mnt/."))
				path = "/mnt";
			if (kind == 'F') {
				unsigned long size = strtoul(space + 1, &space, 10);
				unsigned long crc = strtoul(space + 1, nullptr, 16);
				check_file(path, size, crc);
			} else if (kind == 'D') {
				check_dir(path, strtol(space + 1, nullptr, 10));
			} else if (kind == 'L') {
				check_link(path, decode_into(target_buf, sizeof(target_buf), "",
							     space + 1, size_t(end - space - 1)));
			} else {
				char *attr = space + 1;
				char *after = static_cast<char *>(memchr(attr, ' ', end - attr));
				if (!CHECK(after))
					break;
				*after = '\0';
				unsigned long size = strtoul(after + 1, &after, 10);
				unsigned long crc = strtoul(after + 1, nullptr, 16);
				check_attr(path, attr, size, crc);
			}
		} else {
			CHECK(!"a manifest line that is not F, D, L or X");
		}
		line = *end ? end + 1 : end;
	}
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	(void)mkdir("/mnt", 0755);
	const char *mounted = nullptr;
	for (const char *type : TYPES) {
		if (!mount("/dev/tda", "/mnt", type, MS_RDONLY, nullptr)) {
			mounted = type;
			break;
		}
		if (errno != ENODEV)
			printf("fsread: mounting as %s: %s\n", type, strerror(errno));
	}
	if (CHECK(mounted)) {
		printf("fsread: /dev/tda mounted as %s\n", mounted);
		direct_reads = !strncmp(mounted, "ext", 3);
		check_manifest();
		CHECK(umount2("/mnt", 0) == 0);
	}
	check::finish("fsread");
	(void)reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return 0;
}
