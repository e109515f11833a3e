/* The shell's word splitting. */
#pragma once

/* The longest line the shell reads, and the most words it runs. */
inline constexpr int SHELL_LINE_MAX = 256;
inline constexpr int SHELL_WORDS_MAX = 32;

/*
 * Splits line in place at blanks (spaces and tabs) into words[0..n-1],
 * with words[n] null; words holds max + 1 entries. Returns n, or -1 when
 * the line has more than max words.
 */
[[nodiscard]] int split_words(char *line, char **words, int max);
