/*
 * make bench: the user C library's snprintf against the host's on a table
 * of lines (a name, counts, an address, a size and a signed 64-bit value
 * in the formats the shell and the test programs print), the best of
 * several runs of each in this one run. Goal: at most twice the host's
 * time.
 */
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "../timing.h"

extern "C" int u_snprintf(char *buf, size_t size, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

namespace
{

struct row {
	const char *name;
	int count;
	unsigned address;
	unsigned long size;
	long long delta;
};

/* Formats every row through pf; returns the sum of the lengths and the first line. */
template <typename Printf>
unsigned long format_table(Printf pf, const std::vector<row> &rows, std::string *first)
{
	char buf[128];
	unsigned long sum = 0;
	for (const row &r : rows) {
		sum += unsigned(pf(buf, sizeof(buf), "%-16s %6d %#010x %8lu %+lld %3.1s|%c\n",
				   r.name, r.count, r.address, r.size, r.delta, r.name, 'x'));
		if (first && first->empty())
			*first = buf;
	}
	return sum;
}

} // namespace

int main()
{
	static const char *names[] = {"init", "sh", "runtests", "/tests/processes", "", "memory"};
	std::mt19937 rng(38);
	std::vector<row> rows(100000);
	for (row &r : rows) {
		r.name = names[rng() % 6];
		r.count = int(rng()) >> (rng() % 31);
		r.address = rng();
		r.size = rng() >> (rng() % 32);
		r.delta = (long long)(((unsigned long long)rng() << 32) | rng()) >> (rng() % 63);
	}
	unsigned long sum_ours = 0, sum_host = 0;
	std::string first_ours, first_host;
	format_table(u_snprintf, rows, &first_ours);
	format_table(snprintf, rows, &first_host);
	double ours = best_seconds(5, [&] { sum_ours = format_table(u_snprintf, rows, nullptr); });
	double host = best_seconds(5, [&] { sum_host = format_table(snprintf, rows, nullptr); });
	int status = 0;
	if (sum_ours != sum_host || first_ours != first_host) {
		printf("snprintf: MISMATCH with the host's output\n");
		status = 1;
	}
	printf("%-40s ours %8.2f ms   snprintf %8.2f ms   time ratio %.2f (goal <= 2: %s)\n",
	       "snprintf (100,000 lines, 7 fields each)", ours * 1e3, host * 1e3, ours / host,
	       ours / host <= 2 ? "met" : "NOT MET");
	return status;
}
