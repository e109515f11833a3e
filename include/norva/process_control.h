/* System call 171, process control (kernel/process_control.cc). */
#pragma once

#include <norva/types.h>

/* The option that reads the saved auxiliary vector: the characters "AUXV". */
#define PROCESS_CONTROL_AUXV 0x41555856u

extern "C" {
[[nodiscard]] long process_control_call(u32 option, unsigned long a2, unsigned long a3,
					unsigned long a4, unsigned long a5);
}
