/*
 * Command-line and argument helpers shared by the option handlers, the
 * parameter parser and drivers.
 */
#include <norva/cmdline.h>
#include <norva/ctype.h>
#include <norva/mm_helpers.h>
#include <norva/scanf.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/string_helpers.h>

namespace
{

/* The longest string argv_from_string duplicates. */
constexpr size_t ARGV_STRING_MAX = 0x3fffff;

// Counts the changes from space to non-space; was_space starts true so that a word at the very
// beginning counts. argv_from_string() sizes its array by this result, so both must split words by
// the same rule.
int count_words(const char *s)
{
	int count = 0;
	bool was_space = true;
	for (; *s; s++) {
		if (isspace(*s)) {
			was_space = true;
		} else if (was_space) {
			was_space = false;
			count++;
		}
	}
	return count;
}

} // namespace

extern "C" {

// The words stay inside one private copy of str, whose separators become terminators. The pointer
// array has a hidden slot in front holding that copy, then the words, then a null: two words take
// four slots. The result must be released with argv_vector_free().
char **argv_from_string(gfp_mask gfp, const char *str, int *argcp)
{
	char *copy = kstrndup(str, ARGV_STRING_MAX, gfp);
	if (!copy)
		return nullptr;

	int argc = count_words(copy);
	/* argc + 2 pointers must be sizeable in 32 bits. */
	if (u32(argc) + 2 >= (1u << 30)) {
		kfree(copy);
		return nullptr;
	}
	char **slots = static_cast<char **>(kmalloc((size_t(argc) + 2) * sizeof(char *), gfp));
	if (!slots) {
		kfree(copy);
		return nullptr;
	}

	slots[0] = copy;
	char **argv = slots + 1;
	char **out = argv;
	bool was_space = true;
	for (char *p = copy; *p; p++) {
		if (isspace(*p)) {
			was_space = true;
			*p = '\0';
		} else if (was_space) {
			was_space = false;
			*out++ = p;
		}
	}
	*out = nullptr;
	if (argcp)
		*argcp = argc;
	return argv;
}

// Takes only a non-null vector from argv_from_string(), since it steps back to the hidden slot to
// find the string copy.
void argv_vector_free(char **argv)
{
	char **slots = argv - 1;
	kfree(slots[0]);
	kfree(slots);
}

// Splits the first word off args in place, so the buffer must be writable, and returns the start
// of the next word. Spaces inside quotes do not end the word, and *val is null when there is no
// "=".
char *next_arg(char *args, char **param, char **val)
{
	size_t i, equals = 0;
	bool in_quote = false, quoted = false;

	if (*args == '"') {
		args++;
		in_quote = quoted = true;
	}
	for (i = 0; args[i]; i++) {
		if (isspace(args[i]) && !in_quote)
			break;
		/* An "=" as the first character does not split the word. */
		if (equals == 0 && args[i] == '=')
			equals = i;
		if (args[i] == '"')
			in_quote = !in_quote;
	}

	*param = args;
	if (!equals) {
		*val = nullptr;
	} else {
		args[equals] = '\0';
		*val = args + equals + 1;
		if (**val == '"') {
			(*val)++;
			// i still indexes the end of the word, so i - 1 is where a closing quote would be.
			if (args[i - 1] == '"')
				args[i - 1] = '\0';
		}
	}
	if (quoted && i > 0 && args[i - 1] == '"')
		args[i - 1] = '\0';

	if (args[i]) {
		args[i] = '\0';
		args += i + 1;
	} else {
		args += i;
	}
	return skip_spaces(args);
}

int option_int_get(char **str, int *pint)
{
	char *cur = *str;
	if (!cur || !*cur)
		return 0;

	bool negative = *cur == '-';
	char *digits = negative ? cur + 1 : cur;
	char *end;
	unsigned long long value = simple_strtoull(digits, &end, 0);
	// Stored even when no digits were found, as 0. Negating as unsigned avoids signed overflow for
	// the smallest int.
	if (pint)
		*pint = int(negative ? 0u - unsigned(value) : unsigned(value));
	if (end == digits)
		return 0;

	*str = end;
	if (*end == ',') {
		(*str)++;
		return 2;
	}
	// Unlike the comma, the hyphen is not consumed: "1-3" returns 3 and leaves the cursor at "-3".
	if (*end == '-')
		return 3;
	return 1;
}

unsigned long long memparse(const char *ptr, char **retptr)
{
	char *end;
	unsigned long long value = simple_strtoull(ptr, &end, 0);

	if (end != ptr) {
		unsigned shift = 0;
		switch (*end) {
		case 'E':
		case 'e':
			shift = 60;
			break;
		case 'P':
		case 'p':
			shift = 50;
			break;
		case 'T':
		case 't':
			shift = 40;
			break;
		case 'G':
		case 'g':
			shift = 30;
			break;
		case 'M':
		case 'm':
			shift = 20;
			break;
		case 'K':
		case 'k':
			shift = 10;
			break;
		}
		// Skipping a zero shift also avoids shifting by 64, which is undefined.
		if (shift) {
			end++;
			// Saturates when bits would be lost: for "16E", 16 >> 4 is non-zero and gives all
			// ones, while 15 still fits.
			value = (value >> (64 - shift)) ? ~0ULL : value << shift;
		}
	}
	if (retptr)
		*retptr = end;
	return value;
}

bool option_in_list(const char *list, const char *option)
{
	size_t len = strlen(option);
	while (*list) {
		if (!strncmp(list, option, len)) {
			list += len;
			if (!*list || *list == ',')
				return true;
		}
		// Also reached after a mere prefix match, such as "b" against "bb", to drop the rest of
		// that element.
		while (*list && *list != ',')
			list++;
		if (*list == ',')
			list++;
	}
	return false;
}
}
