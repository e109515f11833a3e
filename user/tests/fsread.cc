/*
 * /tests/fsread, the first program of a boot over a volume made on the
 * host: mounts /dev/tda read-only on /mnt (ext4, ext3, ext2, then vfat,
 * whichever takes it) and checks what /mnt/MANIFEST lists: "F PATH SIZE
 * CRC" (zlib's CRC-32, 8 lower-case hex digits) and "D PATH COUNT"
 * (entries besides "." and ".."), paths relative to the root ("." for it),
 * %20 for a space and %25 for "%". Files are read in 64 KiB pieces, again
 * through a mapping, and at an odd offset with pread; directories with
 * getdents64. It unmounts and powers off.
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
char manifest[256 << 10];
char path_buf[1024];
alignas(8) char dirents[16 << 10];

/* A manifest path with %20 and %25 decoded, below /mnt. */
const char *volume_path(const char *encoded, size_t len)
{
	size_t n = strlen("/mnt/");
	memcpy(path_buf, "/mnt/", n);
	for (size_t k = 0; k < len && n + 1 < sizeof(path_buf); k++) {
		if (encoded[k] == '%' && k + 2 < len && encoded[k + 1] == '2') {
			path_buf[n++] = encoded[k + 2] == '0' ? ' ' : '%';
			k += 2;
		} else {
			path_buf[n++] = encoded[k];
		}
	}
	path_buf[n] = '\0';
	return path_buf;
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
	while ((got = read(fd, piece, PIECE)) > 0) {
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
}

void check_dir(const char *path, long count)
{
	int fd = open(path, O_RDONLY | O_DIRECTORY);
	if (!CHECK(fd >= 0)) {
		printf("fsread: %s: %s\n", path, strerror(errno));
		return;
	}
	long entries = 0;
	int n;
	while ((n = getdents64(fd, dirents, sizeof(dirents))) > 0) {
		for (int at = 0; at < n;) {
			auto *d = reinterpret_cast<const dirent64 *>(dirents + at);
			if (strcmp(d->d_name, ".") && strcmp(d->d_name, ".."))
				entries++;
			at += d->d_reclen;
		}
	}
	if (!CHECK(n == 0 && entries == count))
		printf("fsread: %s: %ld entries, want %ld\n", path, entries, count);
	close(fd);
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
		if ((line[0] == 'F' || line[0] == 'D') && line[1] == ' ' && space) {
			const char *path = volume_path(name, size_t(space - name));
			if (!strcmp(path, "/mnt/."))
				path = "/mnt";
			if (line[0] == 'F') {
				unsigned long size = strtoul(space + 1, &space, 10);
				unsigned long crc = strtoul(space + 1, nullptr, 16);
				check_file(path, size, crc);
			} else {
				check_dir(path, strtol(space + 1, nullptr, 10));
			}
		} else {
			CHECK(!"a manifest line that is neither F nor D");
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
		check_manifest();
		CHECK(umount2("/mnt", 0) == 0);
	}
	check::finish("fsread");
	(void)reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return 0;
}
