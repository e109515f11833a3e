/*
 * The settings files of /sys: the top-level directories, the "kernel"
 * object's read-only values (read whole and from a position past their
 * end), a file system that names itself by its magic, a component's
 * parameter read and changed (then restored), and what refuses to be
 * written, listed or opened; the slab caches' directories with their links
 * and attributes, and the reboot mode.
 */
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

constexpr long CALL_STATFS = 99;
constexpr unsigned SETTINGS_MAGIC = 0x62656572;

/* The 32-bit statfs layout: type first. */
struct statfs_record {
	uint32_t type, block_size, blocks, free_blocks, available_blocks, files, free_files;
	uint32_t fs_id[2], name_max, fragment_size, flags, spare[4];
};

/* The whole contents of a file (at most 255 bytes), or "error N". */
const char *contents(const char *path)
{
	static char buf[256];
	int fd = open(path, O_RDONLY);
	if (fd < 0) {
		snprintf(buf, sizeof(buf), "error %d", errno);
		return buf;
	}
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	buf[n < 0 ? 0 : n] = 0;
	return buf;
}

bool listed(const char *dir, const char *name)
{
	static char buf[2048];
	int fd = open(dir, O_RDONLY | O_DIRECTORY);
	if (fd < 0)
		return false;
	bool found = false;
	for (int n; !found && (n = getdents64(fd, buf, sizeof(buf))) > 0;)
		for (int at = 0; at < n;) {
			auto *d = reinterpret_cast<dirent64 *>(buf + at);
			found |= !strcmp(d->d_name, name);
			at += d->d_reclen;
		}
	close(fd);
	return found;
}

bool write_text(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return false;
	bool ok = write(fd, text, strlen(text)) == ssize_t(strlen(text));
	close(fd);
	return ok;
}

void top_directories()
{
	const char *const names[] = {"kernel", "module", "fs"};
	for (const char *name : names)
		CHECK(listed("/sys", name));
	CHECK(!listed("/sys", "nosuch"));
	CHECK(listed("/sys/kernel", "notes"));
	struct stat64 st;
	CHECK(stat64("/sys/kernel", &st) == 0 && (st.st_mode & 0170000) == S_IFDIR &&
	      (st.st_mode & 0777) == 0755);
	CHECK(stat64("/sys/nosuch", &st) < 0 && errno == ENOENT);
}

void kernel_values()
{
	CHECK(!strcmp(contents("/sys/kernel/cpu_byteorder"), "big\n"));
	CHECK(!strcmp(contents("/sys/kernel/address_bits"), "32\n"));
	int fd = open("/sys/kernel/address_bits", O_RDONLY);
	CHECK(fd >= 0);
	char buf[16];
	CHECK(pread64(fd, buf, sizeof(buf), 10) == 0);
	CHECK(pread64(fd, buf, sizeof(buf), 1) == 2 && !memcmp(buf, "2\n", 2));
	close(fd);
	/* Read-only values refuse a writer at open; a directory refuses reads. */
	CHECK(open("/sys/kernel/cpu_byteorder", O_WRONLY) < 0 && errno == EACCES);
	fd = open("/sys/kernel", O_RDONLY | O_DIRECTORY);
	CHECK(fd >= 0);
	CHECK(read(fd, buf, sizeof(buf)) < 0 && errno == EISDIR);
	close(fd);
	CHECK(open("/sys/kernel/newfile", O_CREAT | O_WRONLY, 0644) < 0);
}

void statistics()
{
	statfs_record st;
	CHECK(call_kernel(CALL_STATFS, long(reinterpret_cast<unsigned long>("/sys")),
			  long(reinterpret_cast<unsigned long>(&st)), 0, 0, 0, 0) == 0);
	CHECK(st.type == SETTINGS_MAGIC);
	CHECK(st.block_size == 4096);
}

/* The kernel's notes: a build-ID note, then the release note named "Norva". */
void kernel_notes()
{
	unsigned char notes[128];
	int fd = open("/sys/kernel/notes", O_RDONLY);
	CHECK(fd >= 0);
	ssize_t n = read(fd, notes, sizeof(notes));
	close(fd);
	CHECK(n == 84);
	auto word = [&](int at) {
		return unsigned(notes[at]) << 24 | notes[at + 1] << 16 | notes[at + 2] << 8 |
		       notes[at + 3];
	};
	CHECK(word(0) == 4 && word(4) == 20 && word(8) == 3 && !memcmp(notes + 12, "GNU", 4));
	CHECK(word(36) == 6 && word(44) == 1 && !memcmp(notes + 48, "Norva", 6));
}

void parameters()
{
	const char *time = "/sys/module/printk/parameters/time";
	CHECK(!strcmp(contents(time), "Y\n"));
	CHECK(write_text(time, "N"));
	CHECK(!strcmp(contents(time), "N\n"));
	CHECK(!write_text(time, "maybe"));
	CHECK(write_text(time, "Y"));
	CHECK(!strcmp(contents(time), "Y\n"));
}

/* A write of text: the result, or -errno. */
long write_result(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	long n = write(fd, text, strlen(text));
	long err = n < 0 ? -errno : n;
	close(fd);
	return err;
}

void slab_caches()
{
	/* A cache that may be merged is a directory named by its identifier, its names links. */
	char target[64] = {};
	CHECK(readlink("/sys/kernel/slab/kmalloc-64", target, sizeof(target) - 1) == 8);
	CHECK(!strcmp(target, ":0000064"));
	CHECK(!strcmp(contents("/sys/kernel/slab/kmalloc-64/object_size"), "64\n"));
	CHECK(!strcmp(contents("/sys/kernel/slab/:0000064/slab_size"), "64\n"));
	const char *cpu_partial = "/sys/kernel/slab/kmalloc-64/cpu_partial";
	CHECK(write_result(cpu_partial, "0") == 1);
	CHECK(write_result(cpu_partial, "5") == -EINVAL);
	CHECK(write_result(cpu_partial, "x") == -EINVAL);
	CHECK(write_result("/sys/kernel/slab/kmalloc-64/shrink", "1") == 1);
	CHECK(write_result("/sys/kernel/slab/kmalloc-64/shrink", "0") == -EINVAL);
	CHECK(write_result("/sys/kernel/slab/kmalloc-64/object_size", "1") == -EACCES);
	CHECK(!strcmp(contents("/sys/kernel/reboot/mode"), "cold\n"));
	CHECK(write_result("/sys/kernel/reboot/mode", "bogus") == -EINVAL);
}

} // namespace

int main(int, char **, char **)
{
	top_directories();
	kernel_values();
	statistics();
	parameters();
	kernel_notes();
	slab_caches();
	return check::finish("settings");
}
