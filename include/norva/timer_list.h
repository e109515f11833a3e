/*
 * The timer list report: the high-resolution timer bases, the tick
 * scheduling state and the tick device as text.
 */
#pragma once

#include <norva/types.h>

extern "C" {
/* The report into buf (size bytes): its length, or -EOVERFLOW when it did not fit. */
[[nodiscard]] ssize_t timer_list_read(char *buf, size_t size);
/* The report to the kernel log. */
void timer_list_dump_all(void);
}
