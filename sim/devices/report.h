// Diagnostics of the simulated board: each distinct condition is reported
// once on stderr as "consolesim: <message> at pc 0x........", with the
// processor's PC at the time, so that a faulty driver produces one line per
// fault site instead of one per access.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>

namespace sim
{

class Reporter
{
public:
	using Sink = std::function<void(const std::string &line)>;
	using PcSource = std::function<uint32_t()>;

	// Reports `msg` unless the same key was reported at the same PC before.
	// Returns true when it printed.
	bool once(const std::string &key, const std::string &msg);
	// The same, at a PC the caller knows (an exception's SRR0).
	bool once_at(const std::string &key, uint32_t pc, const std::string &msg);
	// Reports without deduplication (state changes such as the slot LED).
	void note(const std::string &msg);

	void set_pc_source(PcSource pc) { pc_ = std::move(pc); }
	// Replaces stderr (tests capture the lines).
	void set_sink(Sink sink) { sink_ = std::move(sink); }
	uint64_t reported() const { return reported_; }

private:
	void emit(const std::string &line);

	PcSource pc_;
	Sink sink_;
	std::set<std::pair<std::string, uint32_t>> seen_;
	uint64_t reported_ = 0;
};

// printf-style formatting into a std::string.
std::string strprintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

} // namespace sim
