/*
 * The flash's partitions from the device tree get their nodes on the
 * default image: the third one's read-only node /dev/mtd2ro opens and
 * reads, and refuses to be opened for writing; /dev/mtd2 is there too.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

int main(int, char **, char **)
{
	CHECK(check::file_has("/proc/mtd", "mtd2: 1efc0000 00020000 \"rest\""));
	int fd = open("/dev/mtd2ro", O_RDONLY);
	if (CHECK(fd >= 0)) {
		unsigned char page[2048];
		CHECK(read(fd, page, sizeof(page)) == ssize_t(sizeof(page)));
		close(fd);
	}
	CHECK(check::err_of(open("/dev/mtd2ro", O_RDWR)) == EACCES);
	struct stat64 st;
	CHECK(stat64("/dev/mtd2", &st) == 0 && (st.st_mode & S_IFMT) == S_IFCHR &&
	      st.st_rdev == ((90u << 8) | 4u));
	return check::finish("mtdnodes");
}
