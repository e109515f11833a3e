/*
 * The "#!" format: a file whose first line names an interpreter (and at
 * most one argument) is run as that interpreter with the script's path
 * in place of the first argument. The search then starts over with the
 * interpreter's file.
 */
#include <norva/binfmts.h>
#include <norva/err.h>
#include <norva/errno.h>

namespace
{

bool is_blank(char c)
{
	return c == ' ' || c == '\t';
}

bool is_terminator(char c)
{
	return !c || is_blank(c);
}

/* The first character in [from, last] that is not blank, or null. */
char *first_non_blank(char *from, char *last)
{
	for (; from <= last; from++)
		if (!is_blank(*from))
			return from;
	return nullptr;
}

/* The first terminator in [from, last], or null. */
char *first_terminator(char *from, char *last)
{
	for (; from <= last; from++)
		if (is_terminator(*from))
			return from;
	return nullptr;
}

int script_try_load(exec_request *req)
{
	char *buf = reinterpret_cast<char *>(req->head_bytes);
	char *last = buf + EXEC_HEAD_BYTES - 1;
	if (buf[0] != '#' || buf[1] != '!')
		return -ENOEXEC;
	char *line_end = nullptr;
	for (char *p = buf; p <= last; p++) {
		if (*p == '\n') {
			line_end = p;
			break;
		}
	}
	if (!line_end) {
		/* A longer line: the name must be whole within the buffer. */
		char *name = first_non_blank(buf + 2, last);
		if (!name || !first_terminator(name, last))
			return -ENOEXEC;
		line_end = last;
	}
	while (line_end > buf + 2 && is_blank(line_end[-1]))
		line_end--;
	char *name = first_non_blank(buf + 2, line_end);
	if (!name || name == line_end)
		return -ENOEXEC;
	char *arg = nullptr;
	char *sep = first_terminator(name, line_end);
	if (sep && *sep)
		arg = first_non_blank(sep, line_end);
	if (req->handoff_flags & EXEC_HANDOFF_PATH_UNREACHED)
		return -ENOENT;

	int err = remove_arg_zero(req);
	if (err)
		return err;
	/* The name of the file this round runs: the script itself, however it was reached. */
	err = copy_string_kernel(req->loaded_name, req);
	if (err)
		return err;
	req->arg_count++;
	*line_end = '\0';
	if (arg) {
		*sep = '\0';
		err = copy_string_kernel(arg, req);
		if (err)
			return err;
		req->arg_count++;
	}
	err = copy_string_kernel(name, req);
	if (err)
		return err;
	req->arg_count++;
	err = bprm_change_interp(name, req);
	if (err)
		return err;
	file *f = open_exec(name);
	if (is_error_ptr(f))
		return int(ptr_error(f));
	req->next_file = f;
	return 0;
}

} // namespace

extern "C" {
binfmt_handler script_binfmt = {
    .link = {nullptr, nullptr},
    .owner = nullptr,
    .try_load = script_try_load,
    .write_core = nullptr,
    .min_coredump = 0,
};
}
