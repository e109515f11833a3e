/* The consumers of a stack walk that fill a stack_trace_store. */
#include <norva/sched.h>
#include <norva/stacktrace_store.h>

extern "C" {

bool stack_trace_store_entry(void *cookie, unsigned long addr)
{
	auto *store = static_cast<stack_trace_store *>(cookie);
	if (store->len >= store->size)
		return false;
	if (store->skip > 0) {
		store->skip--;
		return true;
	}
	store->entries[store->len++] = addr;
	return store->len < store->size;
}

bool stack_trace_store_entry_nosched(void *cookie, unsigned long addr)
{
	if (sched_in_sched_text(addr))
		return true;
	return stack_trace_store_entry(cookie, addr);
}

} /* extern "C" */
