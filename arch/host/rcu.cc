/* RCU of the hosted layer; the preemption count is the current task's word 0. */
#include <cassert>
#include <cstdio>
#include <cstdlib>

#include <asm/host_rcu.h>
#include <norva/preempt.h>
#include <norva/rcupdate.h>

namespace
{
rcu_callback *queue_head;
rcu_callback **queue_tail = &queue_head;
size_t queued;
void (*publish_hook)(void *);
void *publish_arg;
bool in_hook;
} // namespace

extern "C" {
void call_rcu(rcu_callback *head, void (*func)(rcu_callback *))
{
	head->next = nullptr;
	head->func = func;
	*queue_tail = head;
	queue_tail = &head->next;
	queued++;
}

void host_rcu_quiescent(void)
{
	if (preempt_count()) {
		fprintf(stderr, "hosted layer: grace period inside an RCU reader\n");
		abort();
	}
	rcu_callback *list = queue_head;
	queue_head = nullptr;
	queue_tail = &queue_head;
	queued = 0;
	while (list) {
		rcu_callback *next = list->next;
		void (*func)(rcu_callback *) = list->func;
		list->func = nullptr;
		func(list);
		list = next;
	}
}

void synchronize_rcu(void)
{
	/* A blocking caller is itself quiescent; the queued callbacks may run now. */
	host_rcu_quiescent();
}

void rcu_barrier(void)
{
	host_rcu_quiescent();
}

size_t host_rcu_pending(void)
{
	return queued;
}

void host_rcu_set_publish_hook(void (*hook)(void *), void *arg)
{
	publish_hook = hook;
	publish_arg = arg;
}

void host_rcu_published(void)
{
	/* A reader run from the hook does not publish; guard against re-entry anyway. */
	if (publish_hook && !in_hook) {
		in_hook = true;
		preempt_disable();
		publish_hook(publish_arg);
		preempt_enable_quiet(); /* no other task to switch to */
		in_hook = false;
	}
}
}
