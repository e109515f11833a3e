/* For host tests: the data-cache block operations the kernel code asked for. */
#pragma once

#include <string>
#include <utility>
#include <vector>

/* Each operation ('s', 'f', 'i' or 'y') with its address, oldest first. */
std::vector<std::pair<char, unsigned long>> &host_dcache_log();
/* The operations alone, as one string ("iiy"). */
std::string host_dcache_ops();
