/*
 * Signal delivery for the architecture's return to user mode: the signal
 * to hand to a user handler, and the step after its frame was written.
 */
#pragma once

#include <norva/signal.h>

/* What delivery hands to the frame builder; sig 0 when nothing is delivered. */
struct signal_delivery {
	signal_action action;
	signal_info info;
	int sig;
};

extern "C" {
/* True when a signal is to be delivered to a user handler (d filled). */
[[nodiscard]] bool signal_get_for_delivery(signal_delivery *d);
/* After the frame: a failure forces SIGSEGV; else the handler's mask is blocked. */
void signal_frame_done(bool failed, const signal_delivery *d, bool stepping);
}
