/* The shell's word splitting: blanks separate, nothing quotes. */
#include "words.h"

namespace
{
bool blank(char c)
{
	return c == ' ' || c == '\t';
}
} // namespace

int split_words(char *line, char **words, int max)
{
	int n = 0;
	for (char *p = line;;) {
		while (blank(*p))
			p++;
		if (!*p)
			break;
		if (n == max)
			return -1;
		words[n++] = p;
		while (*p && !blank(*p))
			p++;
		if (*p)
			*p++ = 0;
	}
	words[n] = nullptr;
	return n;
}
