/* The test runner's work: the programs of a list, run one by one. */
#pragma once

struct run_counts {
	int passed, failed;
};

/*
 * Runs each program named in the list read from fd (one path a line;
 * blank lines and lines starting with '#' skipped), each in a child with
 * itself as its only argument; exit status 0 passes. Each program is named
 * on standard output as it starts, and each failure as it happens.
 */
[[nodiscard]] run_counts run_list(int fd);
