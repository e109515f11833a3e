/*
 * Fault signals and crash reports in the hosted layer: each is recorded
 * for the test to read instead of ending a task.
 */
#pragma once

struct host_fault_record {
	unsigned signals; /* signal_force_fault calls */
	int sig, code;    /* the last one's */
	unsigned long addr;
	unsigned dies; /* ppc_die calls */
	const char *die_msg;
	long die_sig;
};

extern "C" host_fault_record host_faults;
/* Clears the record. */
extern "C" void host_faults_reset(void);
