/*
 * The kernel log as a test program sees it: log_mark() starts a fresh
 * view, log_has(text) tells whether a line since then holds the text.
 */
#pragma once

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

} // namespace check
