/* The host side of bench_swap, apart for its C-library headers. */
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "../timing.h"

// Gives the seconds of the best whole run, not of one page; -1 if the file can't be opened, which
// bench_swap.cc's host <= 0 test reports as failure.
double host_pwrite_pread_seconds(int pages, int runs)
{
	std::string path = "/dev/shm/bench_swap." + std::to_string(getpid());
	int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
	if (fd < 0)
		return -1;
	// The open descriptor keeps the nameless file alive until close, so even the abort below
	// leaves nothing behind.
	unlink(path.c_str());
	static char buf[4096], back[4096];
	memset(buf, 0x5a, sizeof(buf));
	double best = best_seconds(runs, [&] {
		for (int k = 0; k < pages; k++) {
			if (pwrite(fd, buf, sizeof(buf), off_t(k) * 4096) != 4096 ||
			    pread(fd, back, sizeof(back), off_t(k) * 4096) != 4096)
				abort();
		}
	});
	close(fd);
	return best;
}

// Monotonic, with an arbitrary zero: only differences between two calls mean anything.
double host_now_seconds()
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
	    .count();
}
