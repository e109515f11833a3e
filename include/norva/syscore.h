/*
 * System-core hooks: the suspend, resume and shut-down steps of the
 * machine's own devices (the interrupt controllers, the log), run with one
 * processor and interrupts off, after every driver has suspended.
 */
#pragma once

#include <norva/list.h>

struct syscore_hook_ops {
	int (*suspend)(void *data);
	void (*resume)(void *data);
	void (*shutdown)(void *data);
};

struct syscore_hook {
	list_head node;
	const syscore_hook_ops *ops;
	void *data;
};

extern "C" {
void syscore_hook_register(syscore_hook *hook);
void syscore_hook_unregister(syscore_hook *hook);
/* Suspends newest first; a failure resumes those already suspended. -EBUSY on a wakeup. */
[[nodiscard]] int syscore_suspend_all(void);
/* Resumes oldest first. */
void syscore_resume_all(void);
/* Shuts down newest first. */
void syscore_shutdown_all(void);
}
