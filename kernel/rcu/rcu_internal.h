/* What the RCU flavours share and nothing outside needs. */
#pragma once

#include <norva/rcupdate.h>

extern "C" {
/*
 * Runs one callback after clearing its function field; a record without a
 * function is reported (flavour names the queue) and dropped.
 */
void rcu_invoke_callback(rcu_callback *head, const char *flavour);
}
