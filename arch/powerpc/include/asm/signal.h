/*
 * The fault signals the exception handlers send. Until signal delivery
 * exists, signal_force_fault takes the signal's default action at once:
 * the faulting task ends (signal_standin.cc).
 */
#pragma once

extern "C" {
void signal_force_fault(int sig, int code, unsigned long addr);
}
