/*
 * The case a test kernel runs: the command-line word "PREFIX-test=NAME"
 * names one of the kernel's cases. Shared by the test kernels.
 */
#pragma once

#include <norva/printk.h>
#include <norva/string.h>

struct test_case {
	const char *name;
	void (*run)(void);
};

/*
 * The case the command line names after word (e.g. "exc-test="), or null:
 * without the word, or (with "PREFIX-test: unknown case") for a name no
 * case has.
 */
template <size_t N>
inline const test_case *test_case_selected(const char *command_line, const char *word,
					   const test_case (&cases)[N])
{
	const char *p = strstr(command_line, word);
	if (!p)
		return nullptr;
	size_t prefix = strlen(word) - 1; /* the word without its "=" */
	p += prefix + 1;
	for (const test_case &c : cases) {
		size_t n = strlen(c.name);
		if (!strncmp(p, c.name, n) && (p[n] == ' ' || p[n] == '\0'))
			return &c;
	}
	_printk(KERN_INFO "%.*s: unknown case\n", int(prefix), word);
	return nullptr;
}
