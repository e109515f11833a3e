/* The hosted tracer: the traced state and the tracer's answer, set by a test. */
#pragma once

#include <norva/ptrace.h>

struct host_tracer_record {
	u32 word;          /* what ptrace_word_of reports */
	int resume_signal; /* what each trap stop returns */
	void (*on_stop)(); /* the tracer's work while the task is stopped */
	unsigned stops;
	int exit_code;
	unsigned long message;
};

extern "C" host_tracer_record host_tracer;
