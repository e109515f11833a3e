/*
 * getopt: the options of a command line one letter at a time. Grouped
 * letters ("-rf") and an argument joined to its letter ("-n5") or in the
 * next word ("-n 5") are both taken; the first word that is not an option,
 * "-" alone, or "--" ends the options.
 */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

extern "C" {

char *optarg = nullptr;
int optind = 1, opterr = 1, optopt = 0;

int getopt(int argc, char *const argv[], const char *optstring)
{
	/* Where the scan stands inside a word of grouped letters. */
	static const char *next = nullptr;
	static int next_of = 0;
	if (optind == 0 || next_of != optind)
		next = nullptr;
	if (optind == 0)
		optind = 1;
	optarg = nullptr;
	if (!next || !*next) {
		if (optind >= argc || !argv[optind] || argv[optind][0] != '-' || !argv[optind][1])
			return -1;
		if (!strcmp(argv[optind], "--")) {
			optind++;
			return -1;
		}
		next = argv[optind] + 1;
		next_of = optind;
	}
	const char *prog = argv[0] ? argv[0] : "";
	int c = static_cast<unsigned char>(*next++);
	const char *entry = c == ':' ? nullptr : strchr(optstring, c);
	bool quiet = !opterr || optstring[0] == ':';
	if (!*next) {
		optind++;
		next_of = optind;
	}
	if (!entry) {
		optopt = c;
		if (!quiet)
			dprintf(STDERR_FILENO, "%s: invalid option -- '%c'\n", prog, c);
		return '?';
	}
	if (entry[1] != ':')
		return c;
	if (*next) {
		/* The rest of this word is the argument. */
		optarg = const_cast<char *>(next);
		optind++;
	} else if (optind < argc) {
		optarg = argv[optind++];
	} else {
		optopt = c;
		if (!quiet)
			dprintf(STDERR_FILENO, "%s: option requires an argument -- '%c'\n", prog,
				c);
		next = nullptr;
		return optstring[0] == ':' ? ':' : '?';
	}
	next = nullptr;
	next_of = optind;
	return c;
}

} // extern "C"
