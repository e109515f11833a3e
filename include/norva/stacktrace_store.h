/*
 * Collecting a stack trace into an array: the consumer callbacks that the
 * stack walk calls with each return address.
 */
#pragma once

#include <norva/types.h>

struct stack_trace_store {
	unsigned long *entries;
	unsigned size; /* room in entries */
	unsigned len;  /* entries stored */
	unsigned skip; /* addresses still to be skipped */
};

extern "C" {
/* Stores the address (after skipping); true while there is room for more. */
bool stack_trace_store_entry(void *store, unsigned long addr);
/* The same, leaving out the scheduler's own functions. */
bool stack_trace_store_entry_nosched(void *store, unsigned long addr);
}
