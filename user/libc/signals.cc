/*
 * The signals by name: the short names that kill takes and prints, and
 * the descriptions a shell reports for a job that a signal ended.
 */
#include <string.h>
#include <unistd.h>

namespace
{

struct signal_row {
	const char *name, *text;
};

/* Indexed by signal number; the real-time signals 32-64 have no row. */
constexpr signal_row signal_rows[] = {
    {nullptr, nullptr},
    {"HUP", "Hangup"},
    {"INT", "Interrupt"},
    {"QUIT", "Quit"},
    {"ILL", "Illegal instruction"},
    {"TRAP", "Trace/breakpoint trap"},
    {"ABRT", "Aborted"},
    {"BUS", "Bus error"},
    {"FPE", "Floating point exception"},
    {"KILL", "Killed"},
    {"USR1", "User defined signal 1"},
    {"SEGV", "Segmentation fault"},
    {"USR2", "User defined signal 2"},
    {"PIPE", "Broken pipe"},
    {"ALRM", "Alarm clock"},
    {"TERM", "Terminated"},
    {"STKFLT", "Stack fault"},
    {"CHLD", "Child exited"},
    {"CONT", "Continued"},
    {"STOP", "Stopped (signal)"},
    {"TSTP", "Stopped"},
    {"TTIN", "Stopped (tty input)"},
    {"TTOU", "Stopped (tty output)"},
    {"URG", "Urgent I/O condition"},
    {"XCPU", "CPU time limit exceeded"},
    {"XFSZ", "File size limit exceeded"},
    {"VTALRM", "Virtual timer expired"},
    {"PROF", "Profiling timer expired"},
    {"WINCH", "Window changed"},
    {"IO", "I/O possible"},
    {"PWR", "Power failure"},
    {"SYS", "Bad system call"},
};
constexpr int NAMED_SIGNALS = int(sizeof(signal_rows) / sizeof(signal_rows[0]));
static_assert(NAMED_SIGNALS == SIGSYS + 1);

} // namespace

extern "C" {

const char *signal_name(int sig)
{
	return sig > 0 && sig < NAMED_SIGNALS ? signal_rows[sig].name : nullptr;
}

int signal_by_name(const char *name)
{
	if (!strncmp(name, "SIG", 3))
		name += 3;
	for (int sig = 1; sig < NAMED_SIGNALS; sig++) {
		if (!strcmp(name, signal_rows[sig].name))
			return sig;
	}
	return 0;
}

const char *strsignal(int sig)
{
	if (sig > 0 && sig < NAMED_SIGNALS)
		return signal_rows[sig].text;
	return sig > 0 && sig < NSIG ? "Real-time signal" : "Unknown signal";
}

} // extern "C"
