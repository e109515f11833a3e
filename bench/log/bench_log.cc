/*
 * make bench: _printk of a 60-byte message that no console prints, against
 * the kernel's own vsnprintf of the same message, both measured in this one
 * run. The store formats twice by design (once for the length, once into
 * the record), so the goal is a ratio of at most 2.5.
 */
#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "../timing.h"

extern "C" {
int _printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int k_vsnprintf(char *buf, size_t size, const char *fmt, va_list args);
}

namespace
{

/* Short alternating batches, many of them: on a shared machine the best of each finds quiet
 * moments for both. */
constexpr int MESSAGES = 20000;
constexpr int ROUNDS = 60;
constexpr double GOAL = 2.5;

/* "usb 1-1: new high-speed device number 42 using ehci\n" and so on: 60 bytes. */
#define MESSAGE_FORMAT "\0016usb %d-%d: new high-speed device number %4d using %s\n"

int format_only(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int format_only(char *buf, size_t size, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int n = k_vsnprintf(buf, size, fmt, args);
	va_end(args);
	return n;
}

} // namespace

int main()
{
	char buf[1024];
	int len = format_only(buf, sizeof(buf), MESSAGE_FORMAT, 1, 1, 42, "ehci-pci");
	volatile int sink = 0;
	/* Alternating runs, the best of each: the machine's load hits both alike. */
	double ours = 1e30, ref = 1e30;
	for (int round = 0; round < ROUNDS; round++) {
		ours = std::min(ours, best_seconds(1, [&] {
					for (int i = 0; i < MESSAGES; i++)
						sink = sink + _printk(MESSAGE_FORMAT, 1, 1,
								      i % 1000, "ehci-pci");
				}));
		ref = std::min(ref, best_seconds(1, [&] {
				       for (int i = 0; i < MESSAGES; i++)
					       sink = sink + format_only(buf, sizeof(buf),
									 MESSAGE_FORMAT, 1, 1,
									 i % 1000, "ehci-pci");
			       }));
	}
	double ratio = ours / ref;
	printf(
	    "_printk of a %d-byte message      ours %8.2f ms   vsnprintf %8.2f ms   time ratio %.2f"
	    " (goal <= %.1f: %s)\n",
	    len, ours * 1e3, ref * 1e3, ratio, GOAL, ratio <= GOAL ? "met" : "NOT MET");
	return 0;
}
