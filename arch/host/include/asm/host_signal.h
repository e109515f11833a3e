/*
 * Crash reports in the hosted layer: each is recorded for the test to
 * read instead of ending a task.
 */
#pragma once

struct host_fault_record {
	unsigned dies; /* ppc_die calls */
	const char *die_msg;
	long die_sig;
	unsigned exceptions; /* fault signals for user frames (ppc_exception) */
	int exc_sig, exc_code;
	unsigned long exc_addr;
};

extern "C" host_fault_record host_faults;
/* Clears the record. */
extern "C" void host_faults_reset(void);
