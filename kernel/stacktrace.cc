/*
 * Stack traces (norva/stacktrace.h): the capture step the architecture's
 * walk feeds, the capture of a task with its stack pinned, and the
 * printing and formatting of a captured array.
 */
#include <norva/bug.h>
#include <norva/printk.h>
#include <norva/refcount.h>
#include <norva/sched.h>
#include <norva/sprintf.h>
#include <norva/stacktrace.h>
#include <norva/task_create.h>

#include <asm/current.h>
#include <asm/stacktrace.h>

extern "C" {

bool stack_trace_take(void *cookie, unsigned long addr)
{
	auto *c = static_cast<stack_trace_capture *>(cookie);
	/* A capacity of 0 (or a full store) takes nothing more. */
	if (c->len >= c->capacity)
		return false;
	if (c->skip > 0) {
		c->skip--;
		return true;
	}
	c->store[c->len++] = addr;
	return c->len < c->capacity;
}

bool stack_trace_take_nosched(void *cookie, unsigned long addr)
{
	if (sched_in_sched_text(addr))
		return true;
	return stack_trace_take(cookie, addr);
}

bool task_stack_get(task_struct *t)
{
	WARN_ON_ONCE(int(refcount_read(&t->stack_refs)) == REFCOUNT_SATURATED);
	return refcount_inc_not_zero(&t->stack_refs);
}

unsigned stack_trace_capture_task(task_struct *task, unsigned long *store, unsigned capacity,
				  unsigned skip)
{
	stack_trace_capture c = {store, capacity, skip, 0};
	/* Tracing itself, this function's own frame is one more to skip. */
	if (task == get_current())
		c.skip++;
	if (!task_stack_get(task))
		return 0;
	ppc_stack_walk(stack_trace_take, &c, task, nullptr);
	task_stack_put(task);
	return c.len;
}

void stack_trace_log(const unsigned long *entries, unsigned count, int spaces)
{
	if (WARN_ON(!entries))
		return;
	for (unsigned i = 0; i < count; i++)
		_printk("%*c%pS\n", 1 + spaces, ' ', reinterpret_cast<void *>(entries[i]));
}

int stack_trace_format(char *buf, size_t size, const unsigned long *entries, unsigned count,
		       int spaces)
{
	if (WARN_ON(!entries))
		return 0;
	int total = 0;
	for (unsigned i = 0; i < count; i++) {
		int n = KLIBC(snprintf)(buf, size, "%*c%pS\n", 1 + spaces, ' ',
					reinterpret_cast<void *>(entries[i]));
		total += n;
		if (size_t(n) >= size) {
			size = 0;
			continue;
		}
		buf += n;
		size -= size_t(n);
	}
	return total;
}

} // extern "C"
