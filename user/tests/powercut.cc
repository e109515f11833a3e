/*
 * /tests/powercut, the program of the power-cut runs (tools/run-crash).
 * "load": mounts /dev/tda on /mnt and writes a fixed load with fsync (new
 * files in three directories, some written in two halves, each synced but
 * a few that are unlinked or renamed instead), printing "powercut: synced
 * PATH BYTES" once an fsync or fdatasync returned; the host cuts its power
 * somewhere in it. "mount": mounts the volume (the file system finishes
 * what the cut left, a journal to replay), unmounts it and powers off.
 *
 * The load is the host's to know: tools/run-crash computes the same names,
 * sizes and bytes.
 */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "fs_volume.h"

namespace
{

constexpr int FILES = 18;
constexpr long CHUNK = 16384;

long size_of(int id)
{
	static const long sizes[] = {37, 5000, 70000, 300, 13000, 150000};
	return sizes[id % 6] + id * 11;
}

unsigned char byte_of(int id, long off)
{
	return static_cast<unsigned char>((id * 131 + off * 7 + (off >> 9)) % 251 + 1);
}

/* Written in two halves, each synced: the second after the next file. */
bool halves(int id)
{
	return id % 3 == 1 && id % 4 != 3;
}

void path_of(char *out, size_t n, int id)
{
	snprintf(out, n, "/mnt/d%d/f%d", id % 3, id);
}

unsigned char buf[CHUNK];

/* Writes bytes [from, to) of file id at the end of fd. */
bool write_range(int fd, int id, long from, long to)
{
	for (long at = from; at < to;) {
		long n = to - at < CHUNK ? to - at : CHUNK;
		for (long k = 0; k < n; k++)
			buf[k] = byte_of(id, at + k);
		if (write(fd, buf, size_t(n)) != n)
			return false;
		at += n;
	}
	return true;
}

bool synced(int fd, const char *path, long bytes, bool data_only)
{
	long r = data_only ? fs_volume::fdatasync(fd) : fs_volume::fsync(fd);
	if (!CHECK(r == 0))
		return false;
	printf("powercut: synced %s %ld\n", path + 5, bytes);
	return true;
}

bool sync_dir(const char *path)
{
	int fd = open(path, O_RDONLY | O_DIRECTORY);
	bool ok = fd >= 0 && fs_volume::fsync(fd) == 0;
	close(fd);
	return ok;
}

/* The second half of a file written in two. */
void append_rest(int id)
{
	char path[64];
	path_of(path, sizeof(path), id);
	int fd = open(path, O_WRONLY | O_APPEND);
	if (CHECK(fd >= 0) && CHECK(write_range(fd, id, size_of(id) / 2, size_of(id))))
		(void)synced(fd, path, size_of(id), false);
	close(fd);
}

void load()
{
	char path[64], to[64];
	for (int d = 0; d < 3; d++) {
		snprintf(path, sizeof(path), "/mnt/d%d", d);
		CHECK(mkdir(path, 0755) == 0 && sync_dir(path));
	}
	CHECK(sync_dir("/mnt"));
	printf("powercut: ready\n");
	for (int id = 0; id < FILES; id++) {
		path_of(path, sizeof(path), id);
		long first = halves(id) ? size_of(id) / 2 : size_of(id);
		int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
		if (CHECK(fd >= 0) && CHECK(write_range(fd, id, 0, first)) && id % 4 != 3)
			(void)synced(fd, path, first, id % 4 == 2);
		close(fd);
		if (id % 8 == 3) {
			CHECK(unlink(path) == 0);
		} else if (id % 4 == 3) {
			snprintf(to, sizeof(to), "/mnt/d%d/renamed file %d.data", id % 3, id);
			CHECK(rename(path, to) == 0);
		}
		if (id > 0 && halves(id - 1))
			append_rest(id - 1);
	}
	printf("powercut: load done\n");
}

} // namespace

int main(int argc, char **argv, char **)
{
	open_console_descriptors();
	bool loading = argc > 1 && !strcmp(argv[1], "load");
	const char *type = fs_volume::mount_rw();
	if (CHECK(type)) {
		printf("powercut: /dev/tda mounted as %s\n", type);
		if (loading)
			load();
		CHECK(umount2("/mnt", 0) == 0);
	}
	check::finish("powercut");
	(void)reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return 0;
}
