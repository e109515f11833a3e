// The names of the processor's exception vectors, for the simulator's
// diagnostics (the board's exception trace, the user-mode harness).
#pragma once

#include "cpu/cpu.h"

namespace sim
{

inline const char *vector_name(Vector v)
{
	switch (v) {
	case Vector::system_reset:
		return "system reset";
	case Vector::machine_check:
		return "machine check";
	case Vector::dsi:
		return "DSI";
	case Vector::isi:
		return "ISI";
	case Vector::external:
		return "external interrupt";
	case Vector::alignment:
		return "alignment";
	case Vector::program:
		return "program";
	case Vector::fp_unavailable:
		return "FP unavailable";
	case Vector::decrementer:
		return "decrementer";
	case Vector::system_call:
		return "system call";
	case Vector::trace:
		return "trace";
	case Vector::perf_monitor:
		return "performance monitor";
	}
	return "unknown";
}

} // namespace sim
