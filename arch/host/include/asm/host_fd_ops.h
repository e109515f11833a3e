/*
 * The hosted layer's file and mapping operations: each records its call
 * (which operation and its arguments) and returns host_fd_ops_result.
 */
#pragma once

#include <norva/types.h>

struct host_fd_call {
	const char *op; /* nullptr: none since the last clear */
	u64 arg[6];
};

extern "C" {
extern host_fd_call host_fd_last;
extern long host_fd_ops_result;
}
