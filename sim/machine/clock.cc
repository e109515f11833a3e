// The deterministic event clock.
#include "clock.h"

namespace sim
{

// Each event runs with now_ at its own due time, so a delay it schedules counts from there; a new
// event due by t still runs in this call.
void Clock::advance_to(uint64_t t)
{
	while (!events_.empty() && events_.begin()->first <= t) {
		auto it = events_.begin();
		now_ = it->first;
		// Moved out and erased first, since the callback may change the map.
		Event ev = std::move(it->second.second);
		events_.erase(it);
		ev();
	}
	if (t > now_)
		now_ = t;
}

uint64_t Clock::schedule(uint64_t delay, Event ev)
{
	uint64_t id = next_id_++;
	events_.emplace(now_ + delay, std::make_pair(id, std::move(ev)));
	return id;
}

// An id that has already run or is unknown does nothing.
void Clock::cancel(uint64_t id)
{
	for (auto it = events_.begin(); it != events_.end(); ++it) {
		if (it->second.first == id) {
			events_.erase(it);
			return;
		}
	}
}

uint64_t Clock::next_event() const
{
	return events_.empty() ? UINT64_MAX : events_.begin()->first;
}

} // namespace sim
