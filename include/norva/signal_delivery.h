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
/*
 * A stop of the current thread me for its tracer, entered and left with
 * me's signal lock held (it is dropped while stopped); why is 4 (trapped)
 * or 5 (stopped), info the record the tracer reads (may be none). The
 * tracer's answer: the signal to go on with. An untraced thread, or one
 * with SIGKILL pending, does not stop and gets exit_code back.
 */
int tracer_stop(task_struct *me, int exit_code, int why, unsigned long message, signal_info *info,
		unsigned long *flags);
/* tracer_stop with a record of sig and exit_code as sent by the thread itself. */
int tracer_notify_event(task_struct *me, int sig, int exit_code, int why, unsigned long message,
			unsigned long *flags);
}
