/* What bench_names measures of one cycle, in both halves: the best run's seconds per phase. */
#pragma once

#include <string>
#include <vector>

struct name_cycle_times {
	double create = 0, write = 0, close = 0, unlink = 0;

	/* Keeps each phase's best time over the runs. */
	void keep_best(int run, const name_cycle_times &t)
	{
		auto best = [run](double &kept, double now) {
			if (run == 0 || now < kept)
				kept = now;
		};
		best(create, t.create);
		best(write, t.write);
		best(close, t.close);
		best(unlink, t.unlink);
	}
	double total() const { return create + write + close + unlink; }
};

/* The bytes each cycle writes to each file. */
constexpr unsigned name_cycle_write = 4096;

/* The host's cycle (bench_names_host.cc, apart for its C-library headers). */
unsigned long host_cycle(const std::vector<std::string> &keys, int runs, name_cycle_times *out);
/* The host's best seconds for one system call that does no work. */
double host_null_call(int runs);
/* The host's best seconds for one getdents64 listing of a /dev/shm directory of n entries. */
double host_listing(unsigned n, int runs, unsigned long *failures);
