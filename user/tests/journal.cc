/*
 * The block journal's directory as a program sees it: /proc/fs/jbd2 is a
 * read-only directory of the process file system that lists one directory
 * per loaded journal, each with its status file "info" (none without a
 * journalled volume); a journal that does not exist has no status file,
 * and nothing can be made in the directory.
 */
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

int main(int, char **, char **)
{
	struct stat64 st;
	CHECK(stat64("/proc/fs/jbd2", &st) == 0);
	CHECK((st.st_mode & S_IFMT) == S_IFDIR);
	CHECK((st.st_mode & 0777) == 0555);

	/* Every entry is a journal's directory holding its "info". */
	int fd = open("/proc/fs/jbd2", O_RDONLY | O_DIRECTORY);
	CHECK(fd >= 0);
	static char buf[4096];
	int entries = 0, infos = 0;
	for (int n; fd >= 0 && (n = getdents64(fd, buf, sizeof(buf))) > 0;) {
		for (int at = 0; at < n;) {
			auto *e = reinterpret_cast<dirent64 *>(buf + at);
			at += e->d_reclen;
			if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
				continue;
			entries++;
			char path[300] = "/proc/fs/jbd2/";
			strcat(path, e->d_name);
			strcat(path, "/info");
			infos += e->d_type == DT_DIR && access(path, R_OK) == 0;
		}
	}
	if (fd >= 0)
		close(fd);
	CHECK(infos == entries);

	/* No such journal; and the directory takes nothing new. */
	errno = 0;
	CHECK(open("/proc/fs/jbd2/no-such-device/info", O_RDONLY) < 0 && errno == ENOENT);
	errno = 0;
	CHECK(mkdir("/proc/fs/jbd2/made", 0755) < 0 && errno != 0);
	errno = 0;
	CHECK(open("/proc/fs/jbd2/made-file", O_WRONLY | O_CREAT, 0644) < 0 && errno != 0);
	return check::finish("journal");
}
