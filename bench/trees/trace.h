/*
 * For the cache-line count: the maple tree sources are built a second time
 * with every node read a lock-free reader makes reported here.
 */
#pragma once

extern "C" void bench_trace_read(const volatile void *addr, unsigned long size);
#define MAPLE_TRACE_READ bench_trace_read
