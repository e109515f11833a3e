/* The RCU tests' callback record: each run appends its id to ran. */
#pragma once

#include <norva/rcupdate.h>

#include <vector>

namespace rcu_test
{

struct tracked {
	rcu_callback head;
	int id;
};

inline std::vector<int> ran;

inline void record_run(rcu_callback *head)
{
	ran.push_back(record_of(head, tracked, head)->id);
}

} // namespace rcu_test
