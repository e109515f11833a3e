/*
 * For host tests: the process file system's entries as a record of the
 * links made (proc_symlink answers a non-null handle and records the name
 * and target, or null when host_proc_fail is set).
 */
#pragma once

#include <string>
#include <vector>

struct host_proc_link {
	std::string name;
	std::string target;
};

extern std::vector<host_proc_link> host_proc_links;
extern bool host_proc_fail;
