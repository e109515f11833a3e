// Once-per-site diagnostics.
#include "report.h"

#include <cstdarg>
#include <cstdio>

namespace sim
{

// Formats diagnostic lines and sends them to the sink or stderr, with `seen_` holding the key and
// PC pairs already reported so that a repeat is dropped.
std::string strprintf(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	va_list ap2;
	// Measuring the length consumes `ap`, so the second pass that writes the text needs its own
	// copy.
	va_copy(ap2, ap);
	int n = vsnprintf(nullptr, 0, fmt, ap);
	va_end(ap);
	std::string s(n > 0 ? size_t(n) : 0, '\0');
	if (n > 0)
		vsnprintf(s.data(), s.size() + 1, fmt, ap2);
	va_end(ap2);
	return s;
}

void Reporter::emit(const std::string &line)
{
	reported_++;
	if (sink_)
		sink_(line);
	else
		fprintf(stderr, "%s\n", line.c_str());
}

bool Reporter::once(const std::string &key, const std::string &msg)
{
	return once_at(key, pc_ ? pc_() : 0, msg);
}

bool Reporter::once_at(const std::string &key, uint32_t pc, const std::string &msg)
{
	if (!seen_.insert({key, pc}).second)
		return false;
	emit(strprintf("consolesim: %s at pc 0x%08x", msg.c_str(), pc));
	return true;
}

void Reporter::note(const std::string &msg)
{
	emit("consolesim: " + msg);
}

} // namespace sim
