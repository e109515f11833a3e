/*
 * make bench: the kernel's vsnprintf against the host's snprintf on a mix of
 * integer and string formats, sort against qsort on 100,000 integers, and
 * kstrtoul against strtoul on 100,000 decimal numbers, "%pI6c" against
 * inet_ntop and "%pUb" against snprintf's "%02x" groups on 100,000 values
 * each. Each figure is the
 * best of several runs; the ratio is our time over the host's, both measured
 * in this one run (below 1 is faster).
 */
#include <algorithm>
#include <array>
#include <arpa/inet.h>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "../timing.h"

/* The kernel's interfaces (its headers clash with the host C library's). */
extern "C" {
int k_snprintf(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void sort(void *base, size_t num, size_t size, int (*cmp)(const void *, const void *),
	  void (*swap)(void *, void *, int));
int _kstrtoul(const char *s, unsigned base, unsigned long *res);
}

namespace
{

void report(const char *what, double ours, double ref, const char *ref_name)
{
	printf("%-34s ours %8.2f ms   %-8s %8.2f ms   time ratio %.2f\n", what, ours * 1e3,
	       ref_name, ref * 1e3, ours / ref);
}

struct format_args {
	int i;
	unsigned u;
	long long ll;
	const char *s;
};

/* The same mix of formats through either implementation; returns a checksum of the lengths. */
template <typename Printf>
unsigned long format_mix(Printf pf, const std::vector<format_args> &args, std::string *first)
{
	char buf[160];
	unsigned long sum = 0;
	for (const format_args &a : args) {
		sum += unsigned(pf(buf, sizeof(buf), "%d", a.i));
		sum += unsigned(pf(buf, sizeof(buf), "%u %x", a.u, a.u));
		sum += unsigned(pf(buf, sizeof(buf), "%s", a.s));
		sum += unsigned(pf(buf, sizeof(buf), "%-12s|%6d|%08X", a.s, a.i, a.u));
		sum += unsigned(pf(buf, sizeof(buf), "%lld", a.ll));
		sum += unsigned(pf(buf, sizeof(buf), "[%5lu.%06lu] %s: %s %d\n",
				   (unsigned long)a.u % 100000, (unsigned long)a.u % 1000000,
				   "eth0", a.s, a.i));
		if (first && first->empty())
			*first = buf;
	}
	return sum;
}

int cmp_int(const void *a, const void *b)
{
	int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
	return (x > y) - (x < y);
}

} // namespace

int main()
{
	std::mt19937 rng(2024);
	int status = 0;

	/* Formatted output. */
	static const char *words[] = {"", "a", "norva", "formatted output", "/dev/console", "ok"};
	std::vector<format_args> args(20000);
	for (auto &a : args) {
		a.i = int(rng()) >> (rng() % 31);
		a.u = rng() >> (rng() % 32);
		a.ll = (long long)(((unsigned long long)rng() << 32) | rng()) >> (rng() % 63);
		a.s = words[rng() % 6];
	}
	unsigned long sum_ours = 0, sum_ref = 0;
	std::string first_ours, first_ref;
	format_mix(k_snprintf, args, &first_ours);
	format_mix(snprintf, args, &first_ref);
	double t_ours = best_seconds(5, [&] { sum_ours = format_mix(k_snprintf, args, nullptr); });
	double t_ref = best_seconds(5, [&] { sum_ref = format_mix(snprintf, args, nullptr); });
	if (sum_ours != sum_ref || first_ours != first_ref) {
		printf("vsnprintf: MISMATCH with the host's output\n");
		status = 1;
	}
	report("vsnprintf (120,000 calls, 6 formats)", t_ours, t_ref, "snprintf");

	/* Sorting 100,000 integers. */
	std::vector<int> input(100000);
	for (int &v : input)
		v = int(rng());
	std::vector<int> a, b;
	t_ours = best_seconds(5, [&] {
		a = input;
		sort(a.data(), a.size(), sizeof(int), cmp_int, nullptr);
	});
	t_ref = best_seconds(5, [&] {
		b = input;
		qsort(b.data(), b.size(), sizeof(int), cmp_int);
	});
	if (a != b) {
		printf("sort: MISMATCH with qsort\n");
		status = 1;
	}
	report("sort (100,000 integers)", t_ours, t_ref, "qsort");

	/* Parsing 100,000 decimal numbers. */
	std::vector<std::string> texts(100000);
	for (auto &t : texts)
		t = std::to_string(rng() >> (rng() % 32));
	unsigned long acc_ours = 0, acc_ref = 0;
	t_ours = best_seconds(5, [&] {
		acc_ours = 0;
		for (const auto &t : texts) {
			unsigned long v;
			if (_kstrtoul(t.c_str(), 10, &v) == 0)
				acc_ours += v;
		}
	});
	t_ref = best_seconds(5, [&] {
		acc_ref = 0;
		for (const auto &t : texts)
			acc_ref += strtoul(t.c_str(), nullptr, 10);
	});
	if (acc_ours != acc_ref) {
		printf("kstrtoul: MISMATCH with strtoul\n");
		status = 1;
	}
	report("kstrtoul (100,000 numbers)", t_ours, t_ref, "strtoul");

	/* IPv6 addresses in the compressed form, with runs of zero groups. */
	std::vector<std::array<unsigned char, 16>> addrs(100000);
	for (auto &a : addrs) {
		for (int g = 0; g < 8; g++) {
			unsigned v = rng() % 2 ? 0 : rng() & 0xffff;
			a[2 * g] = (unsigned char)(v >> 8);
			a[2 * g + 1] = (unsigned char)v;
		}
		a[0] |= 0x20; /* no embedded IPv4 form */
	}
	char text[64], ref_text[64];
	bool same = true;
	for (size_t i = 0; i < 1000; i++) {
		k_snprintf(text, sizeof(text), "%pI6c", addrs[i].data());
		inet_ntop(AF_INET6, addrs[i].data(), ref_text, sizeof(ref_text));
		same = same && !strcmp(text, ref_text);
	}
	unsigned long len_ours = 0, len_ref = 0;
	t_ours = best_seconds(5, [&] {
		len_ours = 0;
		for (const auto &a : addrs)
			len_ours += unsigned(k_snprintf(text, sizeof(text), "%pI6c", a.data()));
	});
	t_ref = best_seconds(5, [&] {
		len_ref = 0;
		for (const auto &a : addrs)
			len_ref +=
			    strlen(inet_ntop(AF_INET6, a.data(), ref_text, sizeof(ref_text)));
	});
	if (!same || len_ours != len_ref) {
		printf("%%pI6c: MISMATCH with inet_ntop\n");
		status = 1;
	}
	report("%pI6c (100,000 addresses)", t_ours, t_ref, "inet_ntop");

	/* UUIDs: the same 16 bytes as "%02x" groups. */
	for (auto &a : addrs)
		for (auto &b : a)
			b = (unsigned char)rng();
	auto uuid_ref = [&](const unsigned char *u) {
		return snprintf(
		    ref_text, sizeof(ref_text),
		    "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0],
		    u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12],
		    u[13], u[14], u[15]);
	};
	same = true;
	for (size_t i = 0; i < 1000; i++) {
		k_snprintf(text, sizeof(text), "%pUb", addrs[i].data());
		uuid_ref(addrs[i].data());
		same = same && !strcmp(text, ref_text);
	}
	t_ours = best_seconds(5, [&] {
		len_ours = 0;
		for (const auto &a : addrs)
			len_ours += unsigned(k_snprintf(text, sizeof(text), "%pUb", a.data()));
	});
	t_ref = best_seconds(5, [&] {
		len_ref = 0;
		for (const auto &a : addrs)
			len_ref += unsigned(uuid_ref(a.data()));
	});
	if (!same || len_ours != len_ref) {
		printf("%%pUb: MISMATCH with snprintf\n");
		status = 1;
	}
	report("%pUb (100,000 UUIDs)", t_ours, t_ref, "snprintf");
	return status;
}
