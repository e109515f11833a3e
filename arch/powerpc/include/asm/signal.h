/*
 * The fault signals the exception handlers send. Until signal delivery
 * exists, the default action of a queued fault signal is taken at once:
 * the faulting task ends (signal_standin.cc).
 */
#pragma once

#include <norva/signal.h>

extern "C" {
[[noreturn]] void signal_fault_default_action(int sig);
}
