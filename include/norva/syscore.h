/*
 * System-core operations: the suspend, resume and shut-down steps of the
 * machine's own devices (the interrupt controllers), run with one
 * processor and interrupts off, after every driver has suspended.
 */
#pragma once

#include <norva/list.h>

struct syscore_ops {
	list_head node;
	const char *name;
	int (*suspend)(void);
	void (*resume)(void);
	void (*shutdown)(void);
};

extern "C" {
void register_syscore(syscore_ops *ops);
void unregister_syscore(syscore_ops *ops);
/* Suspends in reverse registration order; a failure resumes those already suspended. */
[[nodiscard]] int syscore_suspend(void);
/* Resumes in registration order. */
void syscore_resume(void);
void syscore_shutdown(void);
}
