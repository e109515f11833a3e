/*
 * Stand-ins for the kernel threads of the volume targets. The hosted layer
 * runs one task and no scheduler, but a journalled volume's mount starts
 * the journal's commit thread and waits for it (for its start, for each
 * commit it asks for, for its end at unmount). Here such a thread runs the
 * kernel's own thread function on a host stack of its own: whenever the
 * target's task would sleep, the ready work items run and each stand-in
 * that is runnable runs until it sleeps in turn, and the task goes on if
 * that woke it (if not, the hosted
 * layer stops the target: the task would sleep forever). Threads of other
 * names are refused, as a failed start.
 */
#pragma once

#include <asm/current.h>
#include <asm/host_sched.h>
#include <norva/cred.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/kthread.h>
#include <norva/sched.h>
#include <norva/sprintf.h>

#include "host_workers.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ucontext.h>

#if __has_feature(address_sanitizer)
#include <sanitizer/common_interface_defs.h>
#define STAND_IN_FIBERS_ANNOTATED 1
#endif

struct stand_in_thread {
	static constexpr size_t stack_size = 256 * 1024;
	static constexpr int max = 4;

	task_struct task;
	ucontext_t context;
	void *stack = nullptr;
	int (*fn)(void *) = nullptr;
	void *data = nullptr;
	bool alive = false;

	static inline stand_in_thread *all[max];
	static inline task_struct *main_task;
	static inline ucontext_t main_context;
	static inline const void *main_stack_bottom;
	static inline size_t main_stack_size;

	static stand_in_thread *of(task_struct *t)
	{
		for (stand_in_thread *s : all)
			if (s && s->alive && &s->task == t)
				return s;
		return nullptr;
	}
	/* After an input: every thread it started has ended (a journal that stayed is a leak). */
	static void check_all_ended()
	{
		for (stand_in_thread *s : all)
			if (s && s->alive) {
				fprintf(stderr, "the thread %s outlived the input's unmount\n",
					s->task.comm);
				abort();
			}
	}

	/* From the main task into this stand-in, until it sleeps or ends. */
	void run()
	{
		host_current_task = &task;
#ifdef STAND_IN_FIBERS_ANNOTATED
		void *fake = nullptr;
		__sanitizer_start_switch_fiber(&fake, stack, stack_size);
#endif
		swapcontext(&main_context, &context);
#ifdef STAND_IN_FIBERS_ANNOTATED
		__sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
		host_current_task = main_task;
	}
	/* From this stand-in back to the main task; returns when it is run again. */
	void yield(bool ending)
	{
#ifdef STAND_IN_FIBERS_ANNOTATED
		void *fake = nullptr;
		__sanitizer_start_switch_fiber(ending ? nullptr : &fake, main_stack_bottom,
					       main_stack_size);
#endif
		swapcontext(&context, &main_context);
#ifdef STAND_IN_FIBERS_ANNOTATED
		__sanitizer_finish_switch_fiber(fake, &main_stack_bottom, &main_stack_size);
#endif
	}

	static void entry(int slot)
	{
		stand_in_thread *me = all[slot];
#ifdef STAND_IN_FIBERS_ANNOTATED
		__sanitizer_finish_switch_fiber(nullptr, &main_stack_bottom, &main_stack_size);
#endif
		(void)me->fn(me->data);
		me->alive = false;
		me->yield(true);
		abort(); /* an ended stand-in is never run again */
	}

	/* schedule()'s hook: the main task runs the stand-ins; a stand-in goes back to it. */
	static void sleep_hook()
	{
		task_struct *self = host_current_task;
		if (stand_in_thread *s = of(self)) {
			s->yield(false);
			return;
		}
		for (bool ran = true; ran && load_once(self->run_state) != TASK_RUNNING;) {
			ran = host_workers_run();
			for (stand_in_thread *s : all)
				if (s && s->alive && load_once(s->task.run_state) == TASK_RUNNING) {
					s->run();
					ran = true;
				}
		}
	}

	static task_struct *start(int (*fn)(void *), void *data, const char *name)
	{
		main_task = host_current_task;
		host_sleep_hook = sleep_hook;
		int slot = 0;
		while (slot < max && all[slot] && all[slot]->alive)
			slot++;
		if (slot == max)
			return error_ptr<task_struct>(-EAGAIN);
		if (!all[slot])
			all[slot] = new stand_in_thread;
		stand_in_thread *s = all[slot];
		free(s->stack);
		s->stack = malloc(stack_size);
		memset(&s->task, 0, sizeof(s->task));
		task_struct &t = s->task;
		snprintf(t.comm, sizeof(t.comm), "%s", name);
		t.pid = 2;
		t.flags = TASK_FLAG_KERNEL_THREAD;
		t.cred = t.real_cred = main_task->cred;
		t.signal = main_task->signal;
		t.run_state = TASK_RUNNING;
		refcount_set(&t.usage, 2); /* the creator's, dropped by it, and this one's */
		s->fn = fn;
		s->data = data;
		s->alive = true;
		getcontext(&s->context);
		s->context.uc_stack.ss_sp = s->stack;
		s->context.uc_stack.ss_size = stack_size;
		s->context.uc_link = nullptr;
		makecontext(&s->context, reinterpret_cast<void (*)()>(entry), 1, slot);
		return &t;
	}
};

/* The kernel's thread creation, as the stand-ins give it (replacing the kernel's own). */
extern "C" task_struct *kthread_create_on_node(int (*fn)(void *), void *data, int,
					       const char *namefmt, ...)
{
	char name[32];
	va_list args;
	va_start(args, namefmt);
	vsnprintf(name, sizeof(name), namefmt, args);
	va_end(args);
	if (strncmp(name, "jbd2/", 5))
		return error_ptr<task_struct>(-ENOMEM);
	return stand_in_thread::start(fn, data, name);
}
