/* The scheduler's own functions in the console image: between two link markers. */
#include <norva/sched.h>

extern "C" {

bool sched_in_sched_text(unsigned long addr)
{
	return addr >= reinterpret_cast<unsigned long>(_sschedtext) &&
	       addr < reinterpret_cast<unsigned long>(_eschedtext);
}

} // extern "C"
