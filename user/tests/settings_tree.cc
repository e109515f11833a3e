/*
 * The settings of /proc/sys: a read-only value and its refused writer, a
 * value changed and read back (then restored), a write too large for the
 * tree from an untouched mapping, a directory listed in tree order, and a
 * poll for a changed host name (restored after).
 */
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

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

bool write_text(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return false;
	bool ok = write(fd, text, strlen(text)) == ssize_t(strlen(text));
	close(fd);
	return ok;
}

void read_only_value()
{
	CHECK(!strcmp(contents("/proc/sys/kernel/cap_last_cap"), "40\n"));
	CHECK(open("/proc/sys/kernel/cap_last_cap", O_WRONLY) < 0 && errno == EACCES);
	CHECK(open("/proc/sys/kernel/nosuch", O_RDONLY) < 0 && errno == ENOENT);
}

void changed_value()
{
	const char *path = "/proc/sys/vm/page_lock_unfairness";
	char saved[32];
	strcpy(saved, contents(path));
	CHECK(write_text(path, "7"));
	CHECK(!strcmp(contents(path), "7\n"));
	CHECK(write_text(path, saved));
	CHECK(!strcmp(contents(path), saved));

	/* Four MiB from pages never touched: refused before anything is copied. */
	constexpr size_t big = 0x400000;
	void *map = mmap(nullptr, big, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(map != MAP_FAILED);
	int fd = open(path, O_WRONLY);
	CHECK(fd >= 0);
	CHECK(write(fd, map, big) < 0 && errno == ENOMEM);
	close(fd);
	munmap(map, big);
	CHECK(!strcmp(contents(path), saved));
}

void tree_order()
{
	static char buf[8192];
	int fd = open("/proc/sys/kernel", O_RDONLY | O_DIRECTORY);
	CHECK(fd >= 0);
	char prev[64] = "";
	int names = 0;
	bool ordered = true, dots = true;
	for (int n; (n = getdents64(fd, buf, sizeof(buf))) > 0;)
		for (int at = 0; at < n;) {
			auto *d = reinterpret_cast<dirent64 *>(buf + at);
			at += d->d_reclen;
			if (names < 2)
				dots &= !strcmp(d->d_name, names ? ".." : ".");
			else if (names > 2)
				ordered &= strcmp(prev, d->d_name) < 0;
			if (names >= 2)
				snprintf(prev, sizeof(prev), "%s", d->d_name);
			names++;
		}
	close(fd);
	CHECK(dots);
	CHECK(ordered);
	CHECK(names > 20);
}

void host_name_poll()
{
	const char *path = "/proc/sys/kernel/hostname";
	char saved[80];
	strcpy(saved, contents(path));
	saved[strcspn(saved, "\n")] = 0;
	int fd = open(path, O_RDONLY);
	CHECK(fd >= 0);
	pollfd p = {fd, POLLPRI, 0};
	CHECK(poll(&p, 1, 0) == 0 && p.revents == 0);
	CHECK(write_text(path, "polled-name"));
	CHECK(poll(&p, 1, 0) == 1 && p.revents == (POLLPRI | POLLERR));
	CHECK(poll(&p, 1, 0) == 0); /* the change was reported once */
	close(fd);
	CHECK(!strcmp(contents(path), "polled-name\n"));
	CHECK(write_text(path, saved));
}

} // namespace

int main(int, char **, char **)
{
	read_only_value();
	changed_value();
	tree_order();
	host_name_poll();
	return check::finish("settings tree");
}
