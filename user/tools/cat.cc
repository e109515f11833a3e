/* cat: the files named, one after the other, or standard input without a name. */
#include <errno.h>
#include <stdio.h>
#include <unistd.h>

namespace
{

int copy(int fd, const char *name)
{
	static char buf[4096];
	for (;;) {
		ssize_t n = read(fd, buf, sizeof(buf));
		if (n == 0)
			return 0;
		if (n < 0) {
			if (errno == EINTR)
				continue;
			dprintf(2, "cat: %s: error %d\n", name, errno);
			return 1;
		}
		for (ssize_t done = 0; done < n;) {
			ssize_t w = write(1, buf + done, size_t(n - done));
			if (w < 0)
				return 1;
			done += w;
		}
	}
}

} // namespace

int main(int argc, char **argv, char **)
{
	if (argc < 2)
		return copy(0, "standard input");
	int status = 0;
	for (int i = 1; i < argc; i++) {
		int fd = open(argv[i], O_RDONLY);
		if (fd < 0) {
			dprintf(2, "cat: %s: error %d\n", argv[i], errno);
			status = 1;
			continue;
		}
		status |= copy(fd, argv[i]);
		close(fd);
	}
	return status;
}
