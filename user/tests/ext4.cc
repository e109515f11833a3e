/*
 * ext4 volumes as the first program: it reads a script of checks from the
 * raw disk /dev/tdb, written on the host beside the images (in partitions
 * of /dev/tda and /dev/tdc, whose nodes it makes), and runs it line by line:
 *   node PATH MINOR                  make the block node PATH (major 254)
 *   ro PATH 1|0                      make the block device read-only or writable
 *   mount DEV TYPE ro|rw OPTS ERRNO  mount DEV on /mnt ("-": no options),
 *                                    expecting 0 or that error number
 *   umount                           unmount /mnt
 *   manifest                         check every "F PATH SIZE CRC" line of
 *                                    /mnt/MANIFEST: read in 64 KiB pieces,
 *                                    through a shared map and with pread at
 *                                    an odd offset, against the CRC-32
 *   file PATH SIZE CRC               check one file as the manifest's are
 *   statfs BSIZE BLOCKS FREE AVAIL FILES FFREE
 *   fiemap PATH N [LOGICAL PHYSICAL LENGTH FLAGS]*   (bytes)
 *   seek PATH WHENCE OFFSET RESULT   (a negative result: that error)
 *   fibmap PATH BLOCK DEVICE_BLOCK
 *   dir PATH ENTRIES                 a listing's entry count ("." and "..")
 *   missing PATH ERRNO               opening PATH fails with ERRNO
 *   link PATH TARGET                 PATH is a symbolic link to TARGET
 *   mounts OPTIONS                   /proc/mounts lists /mnt with these options
 *   remount OPTS ERRNO               reconfigure /mnt read-only with OPTS
 *                                    ("rw!OPTS": writable), expecting ERRNO
 *   freeze ERRNO / thaw ERRNO        FIFREEZE / FITHAW on /mnt
 * Paths are relative to /mnt with %20 for a space and %25 for "%". It prints
 * "ext4: N checks, 0 failed" and powers the console off.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "fiemap.h"

namespace
{

constexpr unsigned long FIBMAP = 0x20000001ul, FIFREEZE = 0xC0045877ul, FITHAW = 0xC0045878ul,
			BLKROSET = 0x2000125dul;
constexpr unsigned long MS_REMOUNT = 0x20ul;
constexpr int CHUNK = 65536;

char script[65536];
alignas(4096) char piece[CHUNK];
char manifest[65536];

unsigned crc_table[256];

void crc_init()
{
	for (unsigned n = 0; n < 256; n++) {
		unsigned c = n;
		for (int k = 0; k < 8; k++)
			c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
		crc_table[n] = c;
	}
}

unsigned crc32_update(unsigned crc, const void *buf, size_t n)
{
	const unsigned char *p = static_cast<const unsigned char *>(buf);
	crc = ~crc;
	while (n--)
		crc = crc_table[(crc ^ *p++) & 0xff] ^ (crc >> 8);
	return ~crc;
}

/* /mnt/ joined with a path whose %20 and %25 are decoded. */
const char *mnt_path(const char *coded)
{
	static char path[512];
	size_t o = 0;
	const char *prefix = "/mnt/";
	while (*prefix)
		path[o++] = *prefix++;
	for (const char *p = coded; *p && o + 1 < sizeof(path); p++) {
		if (p[0] == '%' && p[1] == '2' && (p[2] == '0' || p[2] == '5')) {
			path[o++] = p[2] == '0' ? ' ' : '%';
			p += 2;
		} else {
			path[o++] = *p;
		}
	}
	path[o] = '\0';
	return path;
}

/* Splits a line into words in place: the count. */
int split(char *line, char **words, int max)
{
	int n = 0;
	char *p = line;
	while (*p && n < max) {
		while (*p == ' ')
			p++;
		if (!*p)
			break;
		words[n++] = p;
		while (*p && *p != ' ')
			p++;
		if (*p)
			*p++ = '\0';
	}
	return n;
}

long long num(const char *s)
{
	return strtoll(s, nullptr, 0);
}

void check_file(const char *coded, long long size, unsigned crc)
{
	const char *path = mnt_path(coded);
	int fd = open(path, O_RDONLY);
	if (!CHECK(fd >= 0)) {
		printf("cannot open %s: %d\n", path, errno);
		return;
	}
	unsigned c = 0;
	long long total = 0;
	for (;;) {
		ssize_t n = read(fd, piece, CHUNK);
		if (n <= 0) {
			CHECK(n == 0);
			break;
		}
		c = crc32_update(c, piece, size_t(n));
		total += n;
	}
	if (!CHECK(total == size && c == crc))
		printf("%s: read %lld bytes, crc %08x (want %lld, %08x)\n", path, total, c, size,
		       crc);
	if (size > 0) {
		void *map = mmap(nullptr, size_t(size), PROT_READ, MAP_SHARED, fd, 0);
		if (CHECK(map != MAP_FAILED)) {
			unsigned mc = crc32_update(0, map, size_t(size));
			if (!CHECK(mc == crc))
				printf("%s: mapped crc %08x\n", path, mc);
			(void)munmap(map, size_t(size));
		}
		/* pread from an odd offset to the end: the same bytes as the sequential read. */
		long long at = size > 1 ? 1 + ((size / 2) | 1) % (size - 1) : 0;
		unsigned pc = 0;
		long long got = 0;
		for (long long pos = at; pos < size;) {
			ssize_t n = pread64(fd, piece, CHUNK - 1, pos);
			if (n <= 0)
				break;
			pc = crc32_update(pc, piece, size_t(n));
			pos += n;
			got += n;
		}
		/* The tail's CRC from the sequential bytes, read once more at the offset. */
		unsigned want = 0;
		if (lseek(fd, at, 0) == at) {
			for (;;) {
				ssize_t n = read(fd, piece, CHUNK);
				if (n <= 0)
					break;
				want = crc32_update(want, piece, size_t(n));
			}
		}
		if (!CHECK(got == size - at && pc == want))
			printf("%s: pread at %lld gave %lld bytes\n", path, at, got);
	}
	close(fd);
}

void check_manifest()
{
	int fd = open("/mnt/MANIFEST", O_RDONLY);
	if (!CHECK(fd >= 0))
		return;
	ssize_t n = read(fd, manifest, sizeof(manifest) - 1);
	close(fd);
	if (!CHECK(n > 0))
		return;
	manifest[n] = '\0';
	for (char *line = manifest; *line;) {
		char *end = strchr(line, '\n');
		if (end)
			*end = '\0';
		char *w[4];
		if (split(line, w, 4) == 4 && !strcmp(w[0], "F"))
			check_file(w[1], num(w[2]), unsigned(strtoul(w[3], nullptr, 16)));
		if (!end)
			break;
		line = end + 1;
	}
}

void check_fiemap(char **w, int n)
{
	fiemap_request_record<32> req = {};
	req.h.length = ~0ull;
	req.h.count = 32;
	int fd = open(mnt_path(w[1]), O_RDONLY);
	if (!CHECK(fd >= 0))
		return;
	int r = ioctl(fd, FS_IOC_FIEMAP, &req);
	close(fd);
	int want = int(num(w[2]));
	if (!CHECK(r == 0 && int(req.h.mapped) == want && n == 3 + 4 * want)) {
		printf("fiemap %s: %d, %u extents\n", w[1], r, req.h.mapped);
		return;
	}
	for (int k = 0; k < want; k++) {
		const fiemap_extent &e = req.e[k];
		bool ok = e.logical == (unsigned long long)num(w[3 + 4 * k]) &&
			  e.physical == (unsigned long long)num(w[4 + 4 * k]) &&
			  e.length == (unsigned long long)num(w[5 + 4 * k]) &&
			  e.flags == unsigned(num(w[6 + 4 * k]));
		if (!CHECK(ok))
			printf("fiemap %s extent %d: %llu %llu %llu %#x\n", w[1], k, e.logical,
			       e.physical, e.length, e.flags);
	}
}

/* The options field of /proc/mounts' line for /mnt must be want. */
void check_mounts(const char *want)
{
	static char table[8192];
	int fd = open("/proc/mounts", O_RDONLY);
	ssize_t n = CHECK(fd >= 0) ? read(fd, table, sizeof(table) - 1) : -1;
	if (fd >= 0)
		close(fd);
	table[n > 0 ? n : 0] = '\0';
	const char *found = nullptr;
	for (char *line = table; *line;) {
		char *end = strchr(line, '\n');
		if (end)
			*end = '\0';
		char *f[6];
		if (split(line, f, 6) >= 4 && !strcmp(f[1], "/mnt"))
			found = f[3];
		if (!end)
			break;
		line = end + 1;
	}
	if (!CHECK(found && !strcmp(found, want)))
		printf("mounts: \"%s\", want \"%s\"\n", found ? found : "(none)", want);
}

void run_line(char *line)
{
	char *w[140];
	int n = split(line, w, 140);
	if (!n || w[0][0] == '#')
		return;
	const char *cmd = w[0];
	if (!strcmp(cmd, "node") && n == 3) {
		const char *path = w[1];
		unsigned minor = unsigned(num(w[2]));
		(void)unlink(path);
		CHECK(mknod(path, S_IFBLK | 0600, (minor & 0xff) | (254u << 8)) == 0);
	} else if (!strcmp(cmd, "ro") && n == 3) {
		int fd = open(w[1], O_RDONLY);
		int ro = int(num(w[2]));
		CHECK(fd >= 0 && ioctl(fd, BLKROSET, &ro) == 0);
		close(fd);
	} else if (!strcmp(cmd, "mount") && n == 6) {
		unsigned long flags = strcmp(w[3], "rw") ? MS_RDONLY : 0;
		const char *opts = strcmp(w[4], "-") ? w[4] : nullptr;
		int r = mount(w[1], "/mnt", w[2], flags, opts);
		int got = r == 0 ? 0 : errno;
		if (!CHECK(got == int(num(w[5]))))
			printf("mount %s as %s %s: error %d, want %s\n", w[1], w[2], w[3], got,
			       w[5]);
	} else if (!strcmp(cmd, "umount")) {
		CHECK(umount2("/mnt", 0) == 0);
	} else if (!strcmp(cmd, "file") && n == 4) {
		check_file(w[1], num(w[2]), unsigned(strtoul(w[3], nullptr, 16)));
	} else if (!strcmp(cmd, "manifest")) {
		check_manifest();
	} else if (!strcmp(cmd, "statfs") && n == 7) {
		statfs64_record st = {};
		CHECK(statfs64("/mnt", &st) == 0);
		bool ok = st.type == 0xEF53 && st.block_size == num(w[1]) &&
			  (long long)st.blocks == num(w[2]) &&
			  (long long)st.free_blocks == num(w[3]) &&
			  (long long)st.available_blocks == num(w[4]) &&
			  (long long)st.files == num(w[5]) &&
			  (long long)st.free_files == num(w[6]) && st.name_max == 255;
		if (!CHECK(ok))
			printf("statfs: %u %llu %llu %llu %llu %llu\n", st.block_size, st.blocks,
			       st.free_blocks, st.available_blocks, st.files, st.free_files);
	} else if (!strcmp(cmd, "fiemap") && n >= 3) {
		check_fiemap(w, n);
	} else if (!strcmp(cmd, "seek") && n == 5) {
		int fd = open(mnt_path(w[1]), O_RDONLY);
		if (CHECK(fd >= 0)) {
			long long result = 0;
			int r = llseek(fd, num(w[3]), &result, int(num(w[2])));
			long long got = r == 0 ? result : -errno;
			if (!CHECK(got == num(w[4])))
				printf("seek %s %s %s: %lld\n", w[1], w[2], w[3], got);
			close(fd);
		}
	} else if (!strcmp(cmd, "fibmap") && n == 4) {
		int fd = open(mnt_path(w[1]), O_RDONLY);
		if (CHECK(fd >= 0)) {
			int block = int(num(w[2]));
			int r = ioctl(fd, FIBMAP, &block);
			if (!CHECK(r == 0 && block == int(num(w[3]))))
				printf("fibmap %s %s: %d %d\n", w[1], w[2], r, block);
			close(fd);
		}
	} else if (!strcmp(cmd, "dir") && n == 3) {
		int fd = open(mnt_path(w[1]), O_RDONLY);
		int entries = 0;
		if (CHECK(fd >= 0)) {
			for (;;) {
				int got = getdents64(fd, piece, sizeof(piece));
				if (got <= 0) {
					CHECK(got == 0);
					break;
				}
				for (int at = 0; at < got;) {
					auto *d = reinterpret_cast<dirent64 *>(piece + at);
					entries++;
					at += d->d_reclen;
				}
			}
			close(fd);
		}
		if (!CHECK(entries == num(w[2])))
			printf("dir %s: %d entries\n", w[1], entries);
	} else if (!strcmp(cmd, "link") && n == 3) {
		char target[512];
		ssize_t got = readlink(mnt_path(w[1]), target, sizeof(target) - 1);
		target[got > 0 ? got : 0] = '\0';
		if (!CHECK(got > 0 && !strcmp(target, w[2])))
			printf("link %s: %zd \"%s\"\n", w[1], got, target);
	} else if (!strcmp(cmd, "mounts") && n == 2) {
		check_mounts(w[1]);
	} else if (!strcmp(cmd, "remount") && n == 3) {
		unsigned long flags = MS_REMOUNT | MS_RDONLY;
		const char *opts = w[1];
		if (!strncmp(opts, "rw!", 3)) {
			flags &= ~MS_RDONLY;
			opts += 3;
		}
		int r = mount(nullptr, "/mnt", nullptr, flags, strcmp(opts, "-") ? opts : nullptr);
		int got = r == 0 ? 0 : errno;
		if (!CHECK(got == int(num(w[2]))))
			printf("remount %s: error %d, want %s\n", w[1], got, w[2]);
	} else if ((!strcmp(cmd, "freeze") || !strcmp(cmd, "thaw")) && n == 2) {
		int fd = open("/mnt", O_RDONLY);
		int r = CHECK(fd >= 0) ? ioctl(fd, cmd[0] == 'f' ? FIFREEZE : FITHAW, nullptr) : -1;
		int got = r == 0 ? 0 : errno;
		if (!CHECK(got == int(num(w[1]))))
			printf("%s: error %d, want %s\n", cmd, got, w[1]);
		if (fd >= 0)
			close(fd);
	} else if (!strcmp(cmd, "missing") && n == 3) {
		int fd = open(mnt_path(w[1]), O_RDONLY);
		CHECK(fd < 0 && errno == num(w[2]));
		if (fd >= 0)
			close(fd);
	} else {
		printf("unknown script line: %s\n", cmd);
		CHECK(false);
	}
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	crc_init();
	(void)check::dir_made("/mnt");
	(void)check::dir_made("/proc");
	CHECK(mount("proc", "/proc", "proc", 0, nullptr) == 0);
	int fd = open("/dev/tdb", O_RDONLY);
	ssize_t n = CHECK(fd >= 0) ? read(fd, script, sizeof(script) - 1) : -1;
	if (fd >= 0)
		close(fd);
	if (CHECK(n > 0)) {
		script[n] = '\0';
		for (char *line = script; *line;) {
			char *end = strchr(line, '\n');
			if (end)
				*end = '\0';
			run_line(line);
			if (!end)
				break;
			line = end + 1;
		}
	}
	check::finish("ext4");
	(void)reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return 0;
}
