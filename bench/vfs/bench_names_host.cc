/* The host half of bench_names: its own open, close and unlink in a directory under /dev/shm. */
#include <chrono>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

unsigned long host_cycle(const std::vector<std::string> &keys, int runs, double *create,
			 double *close_t, double *unlink_t)
{
	unsigned long failures = 0;
	unsigned names = unsigned(keys.size());
	char dir[] = "/dev/shm/norva-bench-XXXXXX";
	if (!mkdtemp(dir))
		return 1;
	std::vector<std::string> host_paths;
	for (const std::string &k : keys)
		host_paths.push_back(std::string(dir) + "/" + k);
	std::vector<int> fds(names);
	for (int r = 0; r < runs; r++) {
		auto t0 = std::chrono::steady_clock::now();
		for (unsigned i = 0; i < names; i++) {
			fds[i] = ::open(host_paths[i].c_str(), O_CREAT | O_WRONLY, 0644);
			failures += fds[i] < 0;
		}
		auto t1 = std::chrono::steady_clock::now();
		for (unsigned i = 0; i < names; i++)
			::close(fds[i]);
		auto t2 = std::chrono::steady_clock::now();
		for (unsigned i = 0; i < names; i++)
			failures += ::unlink(host_paths[i].c_str()) != 0;
		auto t3 = std::chrono::steady_clock::now();
		std::chrono::duration<double> c = t1 - t0, cl = t2 - t1, u = t3 - t2;
		if (r == 0 || c.count() < *create)
			*create = c.count();
		if (r == 0 || cl.count() < *close_t)
			*close_t = cl.count();
		if (r == 0 || u.count() < *unlink_t)
			*unlink_t = u.count();
	}
	rmdir(dir);
	return failures;
}
