/*
 * Host stand-ins for what writeback needs from running kernel threads.
 * The host has no work-queue workers, but a sleeping test task ends a grace
 * period: a callback queued with call_rcu runs at the next sleep. The
 * flusher stand-in runs a device's flusher work at each of the next few
 * sleeps, as its worker would when a waiter sleeps for queued work.
 */
#pragma once

#include <asm/host_rcu.h>
#include <norva/atomic.h>
#include <norva/backing-dev.h>
#include <norva/kernel.h>
#include <norva/rcupdate.h>
#include <norva/writeback.h>

/* A function run at the next grace period, that is the next time the test's task sleeps. */
struct at_next_sleep {
	rcu_callback cb{};
	void (*fn)(void *) = nullptr;
	void *arg = nullptr;

	static void run(rcu_callback *c)
	{
		at_next_sleep *s = record_of(c, at_next_sleep, cb);
		s->fn(s->arg);
	}
	void queue(void (*f)(void *), void *a)
	{
		fn = f;
		arg = a;
		call_rcu(&cb, run);
	}
};

/* The flusher's worker: the device's flusher work, once at each of the next `times` sleeps. */
struct host_flusher {
	at_next_sleep next;
	backing_dev_info *bdi = nullptr;
	int times = 0, runs = 0;
	/* Run after each flusher run, if set. */
	void (*after)(void *) = nullptr;
	void *after_arg = nullptr;

	void arm(backing_dev_info *b, int n)
	{
		bdi = b;
		atomic_inc(&b->refs);
		times = n;
		next.queue(step, this);
	}
	static void step(void *arg)
	{
		auto *h = static_cast<host_flusher *>(arg);
		h->runs++;
		flusher_workfn(&h->bdi->wb.flusher.work);
		if (h->after)
			h->after(h->after_arg);
		if (--h->times > 0) {
			h->next.queue(step, h);
			return;
		}
		bdi_put(h->bdi);
	}
	/* Runs what is left, so that nothing refers to the fixture after it goes. */
	void drain()
	{
		while (times > 0)
			host_rcu_quiescent();
	}
};
