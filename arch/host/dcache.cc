/* The record of data-cache block operations made by kernel code in the host tests. */
#include <asm/host_dcache.h>

std::vector<std::pair<char, unsigned long>> &host_dcache_log()
{
	static std::vector<std::pair<char, unsigned long>> log;
	return log;
}

std::string host_dcache_ops()
{
	std::string ops;
	for (auto &[op, addr] : host_dcache_log())
		ops += op;
	return ops;
}

extern "C" void host_dcache_record(char op, unsigned long addr)
{
	host_dcache_log().emplace_back(op, addr);
}
