/*
 * wc [-lwc] [FILE...]: the lines, words and bytes of each file (or of
 * standard input), then the totals when there are several files; -l, -w
 * and -c pick the counts shown.
 */
#include <stdio.h>
#include <unistd.h>

#include "tool.h"

namespace
{

// Counts each input in one pass over its bytes and prints the picked counts. main zeroes a counts
// for each file, lets count add to it, shows it and adds it to the total, even when reading failed
// part way.
struct counts {
	long long lines, words, bytes;
};

bool pick_lines, pick_words, pick_bytes;

int count(int fd, const char *name, counts &c)
{
	char buf[4096];
	// Kept across reads, so a word split between two buffers counts once.
	bool in_word = false;
	for (;;) {
		ssize_t n = read(fd, buf, sizeof(buf));
		if (n < 0)
			return tool_fail("wc", name);
		if (n == 0)
			return 0;
		c.bytes += n;
		for (ssize_t k = 0; k < n; k++) {
			char ch = buf[k];
			bool blank = ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' ||
				     ch == '\v' || ch == '\f';
			// Counts newlines, so a last line without one is not included.
			if (ch == '\n')
				c.lines++;
			// A word counts at its first byte: "ab cd\n" gives 1 line, 2 words, 6 bytes.
			if (!blank && !in_word)
				c.words++;
			in_word = !blank;
		}
	}
}

// A null name, used for standard input, leaves the name out.
void show(const counts &c, const char *name)
{
	const char *sep = "";
	if (pick_lines) {
		printf("%lld", c.lines);
		sep = " ";
	}
	if (pick_words) {
		printf("%s%lld", sep, c.words);
		sep = " ";
	}
	if (pick_bytes)
		printf("%s%lld", sep, c.bytes);
	if (name)
		printf(" %s", name);
	printf("\n");
}

} // namespace

int main(int argc, char **argv, char **)
{
	for (int c; (c = getopt(argc, argv, "lwc")) != -1;) {
		if (c == 'l')
			pick_lines = true;
		else if (c == 'w')
			pick_words = true;
		else if (c == 'c')
			pick_bytes = true;
		else
			return tool_usage("wc [-lwc] [FILE...]");
	}
	// No option means all three counts.
	if (!pick_lines && !pick_words && !pick_bytes)
		pick_lines = pick_words = pick_bytes = true;
	if (optind >= argc) {
		counts c = {};
		int status = count(STDIN_FILENO, "standard input", c);
		show(c, nullptr);
		return status;
	}
	counts total = {};
	int status = 0;
	for (int i = optind; i < argc; i++) {
		int fd = open(argv[i], O_RDONLY);
		if (fd < 0) {
			status = tool_fail("wc", argv[i]);
			continue;
		}
		counts c = {};
		status |= count(fd, argv[i], c);
		close(fd);
		show(c, argv[i]);
		total.lines += c.lines;
		total.words += c.words;
		total.bytes += c.bytes;
	}
	if (argc - optind > 1)
		show(total, "total");
	return status;
}
