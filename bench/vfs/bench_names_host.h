/* The host half of the names benchmark (bench_names_host.cc). */
#pragma once

#include <string>
#include <vector>

/*
 * The best of runs rounds of open with O_CREAT, close and unlink of each
 * name in a fresh directory under /dev/shm, in seconds per round: the
 * number of failed calls, or -1 when the directory cannot be made.
 */
long host_name_cycles(const std::vector<std::string> &keys, int runs, double *create,
		      double *close_t, double *unlink_t);
