/*
 * The host half of bench_names: its own open, write, close and unlink
 * under /dev/shm, and the cost of entering its kernel at all (a call that
 * does no work), which the comparison takes off each of its calls: ours
 * are in-process calls.
 */
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "bench_names.h"

// Each phase runs over all the names before the next one starts, so two clock readings cover a
// whole phase and not a single call. The result counts failed opens, short writes and failed
// unlinks over all runs. If the directory cannot be made it is 1, and *out is left untouched.
unsigned long host_cycle(const std::vector<std::string> &keys, int runs, name_cycle_times *out)
{
	unsigned long failures = 0;
	unsigned names = unsigned(keys.size());
	char dir[] = "/dev/shm/norva-bench-XXXXXX";
	// mkdtemp writes the chosen name over the X's, so dir must be a writable array.
	if (!mkdtemp(dir))
		return 1;
	// The paths are built before the first clock reading to keep string allocation out of the open
	// phase.
	std::vector<std::string> host_paths;
	for (const std::string &k : keys)
		host_paths.push_back(std::string(dir) + "/" + k);
	std::vector<int> fds(names);
	std::vector<char> data(name_cycle_write, 'd');
	using clock = std::chrono::steady_clock;
	auto seconds = [](clock::time_point from, clock::time_point to) {
		return std::chrono::duration<double>(to - from).count();
	};
	for (int r = 0; r < runs; r++) {
		auto t0 = clock::now();
		for (unsigned i = 0; i < names; i++) {
			fds[i] = ::open(host_paths[i].c_str(), O_CREAT | O_WRONLY, 0644);
			failures += fds[i] < 0;
		}
		auto t1 = clock::now();
		for (unsigned i = 0; i < names; i++)
			failures +=
			    ::write(fds[i], data.data(), data.size()) != ssize_t(data.size());
		auto t2 = clock::now();
		for (unsigned i = 0; i < names; i++)
			::close(fds[i]);
		auto t3 = clock::now();
		for (unsigned i = 0; i < names; i++)
			failures += ::unlink(host_paths[i].c_str()) != 0;
		auto t4 = clock::now();
		out->keep_best(
		    r, {seconds(t0, t1), seconds(t1, t2), seconds(t2, t3), seconds(t3, t4)});
	}
	// rmdir takes only an empty directory, which the unlink phase of the last run leaves behind.
	rmdir(dir);
	return failures;
}

double host_null_call(int runs)
{
	// One call is too short to time alone, so a run times 20000 together: 2 ms a run gives 100 ns
	// a call.
	constexpr int calls = 20000;
	double best = 0;
	for (int r = 0; r < runs; r++) {
		auto t0 = std::chrono::steady_clock::now();
		for (int i = 0; i < calls; i++)
			(void)::syscall(SYS_getppid);
		double t =
		    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
		if (r == 0 || t < best)
			best = t;
	}
	return best / calls;
}

double host_listing(unsigned n, int runs, unsigned long *failures)
{
	char dir[] = "/dev/shm/norva-list-XXXXXX";
	// On failure the comma expression adds one to *failures and returns 0 seconds.
	if (!mkdtemp(dir))
		return (*failures)++, 0;
	std::vector<std::string> paths;
	for (unsigned i = 0; i < n; i++) {
		paths.push_back(std::string(dir) + "/entry-" + std::to_string(i));
		int fd = ::open(paths.back().c_str(), O_CREAT | O_WRONLY, 0644);
		*failures += fd < 0;
		::close(fd);
	}
	int fd = ::open(dir, O_RDONLY | O_DIRECTORY);
	static char buf[32768];
	double best = 0;
	// Each run must rewind fd, because getdents64 goes on from the offset where the last run
	// stopped.
	for (int r = 0; r < runs; r++) {
		::lseek(fd, 0, SEEK_SET);
		// A full listing also holds "." and "..", so 100 files must give 102 records.
		unsigned seen = 0;
		auto t0 = std::chrono::steady_clock::now();
		for (long got; (got = ::syscall(SYS_getdents64, fd, buf, sizeof(buf))) > 0;)
			for (long at = 0; at < got;) {
				// The record length is a 16-bit field after two 8-byte fields, hence offset 16.
				unsigned short len;
				std::memcpy(&len, buf + at + 16, sizeof(len));
				at += len;
				seen++;
			}
		double t =
		    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
		*failures += seen != n + 2;
		if (r == 0 || t < best)
			best = t;
	}
	::close(fd);
	for (const std::string &p : paths)
		::unlink(p.c_str());
	rmdir(dir);
	return best;
}
