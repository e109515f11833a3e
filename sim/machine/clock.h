// The simulator's deterministic clock. Time is counted in time-base ticks;
// the processor advances it (one tick per 12 retired instructions) and
// devices schedule events on it. An idle processor fast-forwards to the next
// event instead of spinning.
#pragma once

#include <cstdint>
#include <functional>
#include <map>

namespace sim
{

class Clock
{
public:
	using Event = std::function<void()>;

	uint64_t now() const { return now_; }
	// Runs every event due at or before `t`, in time order, then sets now = t.
	void advance_to(uint64_t t);
	// Schedules an event `delay` ticks from now; returns an id for cancel().
	uint64_t schedule(uint64_t delay, Event ev);
	void cancel(uint64_t id);
	// Time of the next event, or UINT64_MAX when none is pending.
	uint64_t next_event() const;

private:
	uint64_t now_ = 0;
	uint64_t next_id_ = 1;
	std::multimap<uint64_t, std::pair<uint64_t, Event>> events_;
};

} // namespace sim
