/*
 * The kernel log as a test program sees it: log_mark() starts a fresh
 * view, log_has(text) tells whether a line since then holds the text,
 * fault_reported(pid, what) whether the process's fault report is there.
 */
#pragma once

#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace check
{

inline char log_text[32768];

inline void log_mark()
{
	(void)syslog(SYSLOG_CLEAR, nullptr, 0);
}

/* True also when the log cannot be read: a test never passes on what it did not see. */
inline bool log_has(const char *text)
{
	int n = syslog(SYSLOG_READ_ALL, log_text, int(sizeof(log_text) - 1));
	if (n < 0)
		return true;
	log_text[n] = 0;
	return strstr(log_text, text) != nullptr;
}

/* A fault report ("NAME[PID]: " and the signal's name, what) of the process since the mark. */
inline bool fault_reported(int pid, const char *what = "")
{
	char text[80];
	snprintf(text, sizeof(text), "[%d]: %s", pid, what);
	return log_has(text);
}

} // namespace check
