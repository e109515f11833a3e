/*
 * Do-once gates: an initialisation that runs a single time. Each call
 * site has a done flag and a static key that guards the call in its fast
 * path; after the first run the key is switched off from a work item,
 * because changing a key can sleep.
 */
#pragma once

#include <norva/jump_label.h>
#include <norva/types.h>

struct module;

extern "C" {
/* True, with interrupts off and preemption disabled, when the gate is still open. */
bool once_begin(bool *done, unsigned long *flags);
/* Closes the gate, restores interrupts and preemption, and turns the key off later. */
void once_finish(bool *done, static_key *key, unsigned long *flags, module *mod);
/* The same around a mutex, for initialisations that may sleep. */
bool once_sleepable_begin(bool *done);
void once_sleepable_finish(bool *done, static_key *key, module *mod);
/* Queues the work that switches the key off (nothing when the record cannot be had). */
void once_disable_key(static_key *key, module *mod);
}
