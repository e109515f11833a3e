/*
 * Directory reading: the record lengths of getdents and getdents64, a
 * buffer too small for one record, positions that chain to the file
 * position, the old one-entry readdir, removed and non-directories, and a
 * listing resumed from a saved position.
 */
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

int raw_getdents(int fd, void *buf, unsigned size)
{
	return int(call_kernel(CALL_GETDENTS, fd, long(reinterpret_cast<unsigned long>(buf)),
			       long(size), 0, 0, 0));
}

int raw_readdir(int fd, void *entry)
{
	return int(call_kernel(CALL_READDIR, fd, long(reinterpret_cast<unsigned long>(entry)), 1, 0,
			       0, 0));
}

void make_dir(const char *dir, const char *const *names, int n)
{
	CHECK(mkdir(dir, 0755) == 0);
	for (int i = 0; i < n; i++) {
		char path[64];
		snprintf(path, sizeof(path), "%s/%s", dir, names[i]);
		int fd = open(path, O_CREAT | O_WRONLY, 0644);
		CHECK(fd >= 0);
		close(fd);
	}
}

void remove_dir(const char *dir, const char *const *names, int n)
{
	for (int i = 0; i < n; i++) {
		char path[64];
		snprintf(path, sizeof(path), "%s/%s", dir, names[i]);
		CHECK(unlink(path) == 0);
	}
	CHECK(rmdir(dir) == 0);
}

/* The record length of the entry named name in a getdents (wide: getdents64) listing. */
int record_length(int fd, bool wide, const char *name)
{
	static char buf[1024];
	CHECK(lseek(fd, 0, SEEK_SET) == 0);
	int n = wide ? getdents64(fd, buf, sizeof(buf)) : raw_getdents(fd, buf, sizeof(buf));
	for (int at = 0; at < n;) {
		uint16_t len;
		const char *entry_name;
		if (wide) {
			auto *d = reinterpret_cast<dirent64 *>(buf + at);
			len = d->d_reclen;
			entry_name = d->d_name;
		} else {
			memcpy(&len, buf + at + 8, 2);
			entry_name = buf + at + 10;
		}
		if (!strcmp(entry_name, name))
			return len;
		at += len;
	}
	return -1;
}

const char *const sized[] = {"a", "bb", "ccccc"};

void record_lengths()
{
	make_dir("/dirs-len", sized, 3);
	int fd = open("/dirs-len", O_RDONLY | O_DIRECTORY);
	CHECK(fd >= 0);
	struct {
		const char *name;
		int narrow, wide;
	} cases[] = {{"a", 16, 24}, {"bb", 16, 24}, {"ccccc", 20, 32}};
	for (auto &c : cases) {
		CHECK(record_length(fd, false, c.name) == c.narrow);
		CHECK(record_length(fd, true, c.name) == c.wide);
	}
	/* "." and ".." take 16 bytes each; every name after them needs more than 12. */
	char small[12];
	static char big[1024];
	CHECK(lseek(fd, 0, SEEK_SET) == 0);
	CHECK(raw_getdents(fd, big, 32) == 32);
	CHECK(raw_getdents(fd, small, sizeof(small)) == -EINVAL);

	/* The last record's position is the file position after the call. */
	CHECK(lseek(fd, 0, SEEK_SET) == 0);
	int n = getdents64(fd, big, sizeof(big));
	CHECK(n > 0);
	long long last = -1;
	for (int at = 0; at < n;) {
		auto *d = reinterpret_cast<dirent64 *>(big + at);
		last = d->d_off;
		at += d->d_reclen;
	}
	CHECK(last == lseek(fd, 0, SEEK_CUR));
	CHECK(getdents64(fd, big, sizeof(big)) == 0);
	close(fd);
	remove_dir("/dirs-len", sized, 3);
}

void old_readdir()
{
	/* Three entries: the directory's own two and one file. */
	const char *const one[] = {"x"};
	make_dir("/dirs-old", one, 1);
	int fd = open("/dirs-old", O_RDONLY | O_DIRECTORY);
	struct {
		uint32_t ino, off;
		uint16_t len;
		char name[256];
	} entry;
	int results[4];
	for (int &r : results)
		r = raw_readdir(fd, &entry);
	CHECK(results[0] == 1 && results[1] == 1 && results[2] == 1 && results[3] == 0);
	CHECK(entry.len == 1 && !strcmp(entry.name, "x"));
	close(fd);
	remove_dir("/dirs-old", one, 1);
}

void bad_directories()
{
	CHECK(mkdir("/dirs-gone", 0755) == 0);
	int fd = open("/dirs-gone", O_RDONLY | O_DIRECTORY);
	CHECK(rmdir("/dirs-gone") == 0);
	static char buf[256];
	CHECK(getdents64(fd, buf, sizeof(buf)) == -1 && errno == ENOENT);
	close(fd);
	int file = open("/dirs-file", O_CREAT | O_RDWR, 0644);
	CHECK(getdents64(file, buf, sizeof(buf)) == -1 && errno == ENOTDIR);
	close(file);
	CHECK(unlink("/dirs-file") == 0);
	CHECK(getdents64(99, buf, sizeof(buf)) == -1 && errno == EBADF);
}

void resumed_listing()
{
	const char *const names[] = {"one", "two", "three", "four"};
	make_dir("/dirs-resume", names, 4);
	int fd = open("/dirs-resume", O_RDONLY | O_DIRECTORY);
	static char buf[1024];
	/* Read up to the third record and remember where it said the next one starts. */
	int n = getdents64(fd, buf, sizeof(buf));
	char rest[4][16];
	int seen = 0;
	long long resume = -1;
	for (int at = 0, i = 0; at < n; i++) {
		auto *d = reinterpret_cast<dirent64 *>(buf + at);
		if (i == 2)
			resume = d->d_off;
		else if (i > 2 && seen < 4)
			snprintf(rest[seen++], sizeof(rest[0]), "%s", d->d_name);
		at += d->d_reclen;
	}
	CHECK(seen == 3);
	CHECK(lseek(fd, resume, SEEK_SET) == resume);
	n = getdents64(fd, buf, sizeof(buf));
	int again = 0;
	bool same = true;
	for (int at = 0; at < n && again < 4; again++) {
		auto *d = reinterpret_cast<dirent64 *>(buf + at);
		same = same && again < seen && !strcmp(d->d_name, rest[again]);
		at += d->d_reclen;
	}
	CHECK(same && again == seen);
	close(fd);
	remove_dir("/dirs-resume", names, 4);
}

} // namespace

int main(int, char **, char **)
{
	record_lengths();
	old_readdir();
	bad_directories();
	resumed_listing();
	return check::finish("dirs");
}
