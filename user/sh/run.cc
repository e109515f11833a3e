/*
 * Running the tree: lists, and-or chains, pipelines, the compound
 * commands, simple commands with their assignments and redirections, the
 * builtins, and the loop that reads, parses and runs the input.
 */
#include <errno.h>
#include <lines.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "shell.h"

namespace
{

/* Descriptors moved aside by redirections, to be put back afterwards. */
struct saved_fds {
	// The two arrays form a stack: entry k says that descriptor fd[k] was moved to copy[k]. A
	// negative copy marks a descriptor that could not be duplicated, which is closed on the way
	// back.
	int fd[16], copy[16];
	int n;
};

/* Where descriptors are moved aside to, out of the way of a script's own numbers. */
constexpr int SAVED_FD_BASE = 10;

// True while an exit, an interrupt, a break or a continue is unwinding the tree. Sequences,
// conditions and and-or chains ask before they start their next part.
bool stopping(sh_state *sh)
{
	return sh->exiting || sh->interrupted || sh->breaking || sh->continuing;
}

/* A word expanded to exactly one field (a redirection's target, an assignment's value). */
char *expand_one(sh_state *sh, const char *word)
{
	// The caller owns the string returned and must free it. A word that gives no field counts as
	// an empty string; null means the expansion failed.
	sh_fields f = {};
	if (expand_word(sh, word, &f, false) < 0) {
		fields_free(&f);
		return nullptr;
	}
	char *s = strdup(f.n ? f.v[0] : "");
	fields_free(&f);
	return s;
}

int save_fd(saved_fds *save, int fd)
{
	// A full table refuses the redirection before anything changes, as it could not be undone
	// later.
	if (save->n == int(sizeof(save->fd) / sizeof(save->fd[0]))) {
		dprintf(STDERR_FILENO, "sh: too many redirections\n");
		return -1;
	}
	/* Not open: closing it again puts it back. */
	int copy = fcntl(fd, F_DUPFD, SAVED_FD_BASE);
	// Close-on-exec keeps the saved copies out of the programs started while the redirection is in
	// force.
	if (copy >= 0)
		(void)fcntl(copy, F_SETFD, FD_CLOEXEC);
	save->fd[save->n] = fd;
	save->copy[save->n++] = copy;
	return 0;
}

void restore_fds(saved_fds *save)
{
	// Last saved, first restored, so a descriptor redirected twice ends as it began: after ">a >b"
	// the second entry puts a back and the first then puts back the original output.
	while (save->n) {
		save->n--;
		int fd = save->fd[save->n], copy = save->copy[save->n];
		if (copy >= 0) {
			(void)dup2(copy, fd);
			close(copy);
		} else {
			close(fd);
		}
	}
}

/* One redirection: 0, or -1 with the message printed. */
int redirect(sh_state *sh, const sh_redir *r, saved_fds *save)
{
	char *target = expand_one(sh, r->target);
	if (!target)
		return -1;
	// save is null in a child about to become a program, where nothing has to be put back. Saving
	// comes before any change, so the caller can undo a redirection that fails halfway.
	if (save && save_fd(save, r->fd) < 0) {
		free(target);
		return -1;
	}
	int ret = 0;
	if (r->kind == sh_redir_kind::duplicate) {
		char *end;
		long from = strtol(target, &end, 10);
		// This test must come before the number check, which would refuse "-" because strtol finds
		// no digits in it.
		if (!strcmp(target, "-")) {
			close(r->fd);
		} else if (!*target || *end || from < 0) {
			dprintf(STDERR_FILENO, "sh: %s: not a descriptor number\n", target);
			ret = -1;
		} else if (from != r->fd && dup2(int(from), r->fd) < 0) {
			dprintf(STDERR_FILENO, "sh: %s: %s\n", target, strerror(errno));
			ret = -1;
		}
		free(target);
		return ret;
	}
	int flags = r->kind == sh_redir_kind::input    ? O_RDONLY
		    : r->kind == sh_redir_kind::output ? O_WRONLY | O_CREAT | O_TRUNC
						       : O_WRONLY | O_CREAT | O_APPEND;
	// open gives the lowest free number, which can be r->fd itself if that was closed. It is then
	// already in place, and closing it as below would undo the redirection.
	int fd = open(target, flags, 0666);
	if (fd < 0) {
		dprintf(STDERR_FILENO, "sh: %s: %s\n", target, strerror(errno));
		ret = -1;
	} else if (fd != r->fd) {
		if (dup2(fd, r->fd) < 0) {
			dprintf(STDERR_FILENO, "sh: %s: %s\n", target, strerror(errno));
			ret = -1;
		}
		close(fd);
	}
	free(target);
	return ret;
}

int redirect_all(sh_state *sh, const sh_redir *r, saved_fds *save)
{
	// The order matters: "2>&1 >f" points 2 at the old output before 1 moves to f. After a failure
	// the earlier redirections stay in force until the caller restores them.
	for (; r; r = r->next) {
		if (redirect(sh, r, save) < 0)
			return -1;
	}
	return 0;
}

/* ---------------------------------------------------------------- builtins */

int builtin_echo(sh_state *, int argc, char **argv)
{
	int k = 1;
	bool newline = true;
	if (k < argc && !strcmp(argv[k], "-n")) {
		newline = false;
		k++;
	}
	/* The whole line at once, the rest again after a short write. */
	sh_text out = {};
	// first marks where the printed words begin, so a space goes before every word but that one.
	for (int first = k; k < argc; k++) {
		if (k > first)
			text_add_char(&out, ' ');
		text_add(&out, argv[k], strlen(argv[k]));
	}
	if (newline)
		text_add_char(&out, '\n');
	int status = 0;
	if (write_all(STDOUT_FILENO, out.data, out.len) < 0) {
		dprintf(STDERR_FILENO, "sh: echo: %s\n", strerror(errno));
		status = 1;
	}
	text_free(&out);
	return status;
}

int builtin_cd(sh_state *sh, int argc, char **argv)
{
	const char *dir = argc > 1 ? argv[1] : var_get(sh, "HOME");
	if (!dir || !*dir)
		dir = "/";
	if (chdir(dir) < 0) {
		dprintf(STDERR_FILENO, "sh: cd: %s: %s\n", dir, strerror(errno));
		return 1;
	}
	char cwd[256];
	if (getcwd(cwd, sizeof(cwd)))
		var_set(sh, "PWD", cwd, false);
	return 0;
}

/* A count argument of exit, shift, break and continue; fallback when absent, -1 when bad. */
int count_argument(int argc, char **argv, int fallback)
{
	if (argc < 2)
		return fallback;
	char *end;
	long v = strtol(argv[1], &end, 10);
	// An empty argument needs its own test, since strtol leaves end at its terminator just as
	// after a good number. For "12x" end stops at the x, so it is refused.
	if (!*argv[1] || *end || v < 0) {
		dprintf(STDERR_FILENO, "sh: %s: %s: not a number\n", argv[0], argv[1]);
		return -1;
	}
	return int(v);
}

int builtin_exit(sh_state *sh, int argc, char **argv)
{
	int status = count_argument(argc, argv, sh->status);
	// This only raises the flag; the running lists and loops then return, and the input loop
	// stops. The status keeps its low eight bits, so 300 gives 44, and a bad argument still exits,
	// with 2.
	sh->exiting = true;
	return status < 0 ? 2 : status & 0xff;
}

int builtin_export(sh_state *sh, int argc, char **argv)
{
	if (argc == 1) {
		for (int k = 0; k < sh->nvars; k++) {
			if (sh->vars[k].exported)
				printf("export %s\n", sh->vars[k].entry);
		}
		return 0;
	}
	int status = 0;
	for (int k = 1; k < argc; k++) {
		char *eq = strchr(argv[k], '=');
		size_t len = eq ? size_t(eq - argv[k]) : strlen(argv[k]);
		// The name must fill everything before the '=', so "1A=x" and "=x" are refused. The
		// remaining arguments are still handled, with status 1 at the end.
		if (!len || name_length(argv[k]) != len) {
			dprintf(STDERR_FILENO, "sh: export: %s: not a name\n", argv[k]);
			status = 1;
			continue;
		}
		// The word is cut at '=' so that it reads as the bare name, then mended to leave argv as
		// it was.
		if (eq) {
			*eq = 0;
			var_set(sh, argv[k], eq + 1, true);
			*eq = '=';
		} else {
			var_export(sh, argv[k]);
		}
	}
	return status;
}

int builtin_unset(sh_state *sh, int argc, char **argv)
{
	for (int k = 1; k < argc; k++)
		var_unset(sh, argv[k]);
	return 0;
}

int builtin_shift(sh_state *sh, int argc, char **argv)
{
	int n = count_argument(argc, argv, 1);
	if (n < 0 || n > sh->nargs) {
		// A negative count was already reported by count_argument.
		if (n >= 0)
			dprintf(STDERR_FILENO, "sh: shift: %d: more than the %d parameters\n", n,
				sh->nargs);
		return 1;
	}
	// Only the window onto the parameters moves: after "shift 2", $1 is the former $3.
	sh->args += n;
	sh->nargs -= n;
	return 0;
}

int builtin_loop_control(sh_state *sh, int argc, char **argv)
{
	int n = count_argument(argc, argv, 1);
	if (n < 1 || !sh->loop_depth) {
		if (n >= 0)
			dprintf(STDERR_FILENO, "sh: %s: only meaningful in a loop\n", argv[0]);
		return 1;
	}
	// A count beyond the nesting is clipped, so "break 5" inside two loops leaves both and no
	// count remains to upset a later loop.
	if (n > sh->loop_depth)
		n = sh->loop_depth;
	// Both builtins share this function and the first letter tells them apart. loop_leaves then
	// uses up the count, one loop at a time.
	if (argv[0][0] == 'b')
		sh->breaking = n;
	else
		sh->continuing = n;
	return 0;
}

int builtin_true(sh_state *, int, char **)
{
	return 0;
}

int builtin_wait(sh_state *sh, int, char **)
{
	jobs_wait_all(sh);
	return 0;
}

int builtin_jobs(sh_state *sh, int argc, char **argv)
{
	return job_builtin(sh, argv, argc);
}

struct builtin {
	const char *name;
	int (*run)(sh_state *sh, int argc, char **argv);
};

// Entries run inside the process that looks them up, which is how cd, export or shift can change
// the shell itself. Handlers serving several names tell them apart by argv[0].
constexpr builtin builtins[] = {
    {"echo", builtin_echo},
    {"cd", builtin_cd},
    {"exit", builtin_exit},
    {"export", builtin_export},
    {"unset", builtin_unset},
    {"shift", builtin_shift},
    {"break", builtin_loop_control},
    {"continue", builtin_loop_control},
    {"wait", builtin_wait},
    {"jobs", builtin_jobs},
    {"fg", builtin_jobs},
    {"bg", builtin_jobs},
    {":", builtin_true},
};

const builtin *find_builtin(const char *name)
{
	for (const builtin &b : builtins) {
		if (!strcmp(b.name, name))
			return &b;
	}
	return nullptr;
}

/* ---------------------------------------------------------------- programs */

/* Runs a program in this process (a child of the shell); never returns. */
[[noreturn]] void exec_program(sh_state *sh, char **argv)
{
	sh_fields env = {};
	var_environment(sh, &env);
	const char *name = argv[0];
	const char *path = var_get(sh, "PATH");
	(void)exec_search(name, argv, fields_list(&env), path ? path : "/bin");
	// exec_search comes back only on failure; errno is kept at once because printing the message
	// may change it.
	int err = errno;
	if (err == ENOENT && !strchr(name, '/'))
		dprintf(STDERR_FILENO, "sh: %s: not found\n", name);
	else
		dprintf(STDERR_FILENO, "sh: %s: %s\n", name, strerror(err));
	// 127 says the program was not found, 126 that it was found but could not be run.
	_exit(err == ENOENT ? 127 : 126);
}

/* Sets the assignments before a command: exported when they go to a program. */
int assign_all(sh_state *sh, const sh_node *n, bool exported)
{
	// Each variable is set before the next value is expanded, so "A=1 B=$A" gives B the value 1.
	// The tree holds only NAME=value words here, so strchr finds an '='.
	for (int k = 0; k < n->nassigns; k++) {
		const char *eq = strchr(n->assigns[k], '=');
		char *value = expand_one(sh, eq + 1);
		if (!value)
			return -1;
		char *name = strndup(n->assigns[k], size_t(eq - n->assigns[k]));
		if (name)
			var_set(sh, name, value, exported);
		free(name);
		free(value);
	}
	return 0;
}

/*
 * A simple command. In a child of the shell (forked) a program replaces
 * the process; in the shell itself it runs as a foreground job.
 */
int run_simple(sh_state *sh, sh_node *n, bool forked, const char *text)
{
	sh_fields argv = {};
	// Words are expanded before the assignments are made, so "A=1 echo $A" prints the old A.
	for (int k = 0; k < n->nwords; k++) {
		if (expand_word(sh, n->words[k], &argv, true) < 0) {
			fields_free(&argv);
			return 1;
		}
	}
	int status = 0;
	const builtin *b = argv.n ? find_builtin(argv.v[0]) : nullptr;
	// With no command name the assignments stay in the shell, and redirections still take effect
	// before being undone: ">f" alone creates f.
	if (!argv.n || b) {
		saved_fds save = {};
		if (assign_all(sh, n, false) < 0 || redirect_all(sh, n->redirs, &save) < 0)
			status = 1;
		else if (b)
			status = b->run(sh, argv.n, argv.v);
		restore_fds(&save);
		fields_free(&argv);
		return status;
	}
	if (!forked) {
		sh_job *job = job_new(sh, text, true);
		pid_t pid = fork();
		if (pid < 0) {
			dprintf(STDERR_FILENO, "sh: fork: %s\n", strerror(errno));
			job_free(sh, job);
			fields_free(&argv);
			return 2;
		}
		if (pid) {
			job_add_process(sh, job, pid);
			fields_free(&argv);
			return job_wait_foreground(sh, job);
		}
		job_child_setup(sh, 0, true);
	}
	// From here on this is a child, so a failure must end the process. Returning would leave a
	// second shell running the rest of the input.
	if (assign_all(sh, n, true) < 0 || redirect_all(sh, n->redirs, nullptr) < 0)
		_exit(1);
	exec_program(sh, argv.v);
}

int run_compound(sh_state *sh, sh_node *n);

/* One command of a pipeline or background job in the child that runs it; never returns. */
[[noreturn]] void run_in_child(sh_state *sh, sh_node *n)
{
	sh->interactive = sh->job_control = false;
	// The records describe children of the parent shell, which this process cannot wait for. The
	// loop relies on job_free unlinking the job it is given.
	while (sh->jobs)
		job_free(sh, sh->jobs);
	int status = n->kind == sh_kind::simple ? run_simple(sh, n, true, nullptr) : sh_run(sh, n);
	_exit(status);
}

/*
 * A pipeline (or a background item) of more than the shell itself can run:
 * each command in a child, joined by pipes, all one job.
 */
int run_job(sh_state *sh, sh_node *first, bool single, bool background, const char *text)
{
	sh_job *job = job_new(sh, text, !background);
	// in holds the read end of the previous pipe, or -1 for the first command.
	int in = -1;
	// With single, next links to the following item of the sequence, not to a pipeline's next
	// command, so it must not be followed.
	for (sh_node *cmd = first; cmd; cmd = single ? nullptr : cmd->next) {
		int fds[2] = {-1, -1};
		bool more = !single && cmd->next;
		if (more && pipe(fds) < 0) {
			dprintf(STDERR_FILENO, "sh: pipe: %s\n", strerror(errno));
			break;
		}
		pid_t pid = fork();
		if (pid < 0) {
			dprintf(STDERR_FILENO, "sh: fork: %s\n", strerror(errno));
			if (more) {
				close(fds[0]);
				close(fds[1]);
			}
			break;
		}
		if (!pid) {
			job_child_setup(sh, job->pgid, !background);
			if (in >= 0) {
				(void)dup2(in, STDIN_FILENO);
				close(in);
			} else if (background && !sh->job_control) {
				/* Without job control a background job must not read the shell's
				 * input. */
				int null = open("/dev/null", O_RDONLY);
				if (null >= 0 && null != STDIN_FILENO) {
					(void)dup2(null, STDIN_FILENO);
					close(null);
				}
			}
			if (more) {
				(void)dup2(fds[1], STDOUT_FILENO);
				close(fds[0]);
				close(fds[1]);
			}
			run_in_child(sh, cmd);
		}
		job_add_process(sh, job, pid);
		// The parent drops its pipe ends as soon as the children have them. A write end left open
		// here would keep the reader from ever seeing end of file.
		if (in >= 0)
			close(in);
		if (more)
			close(fds[1]);
		in = fds[0];
	}
	if (in >= 0)
		close(in);
	if (!job->nprocs) {
		job_free(sh, job);
		return 2;
	}
	if (!background)
		return job_wait_foreground(sh, job);
	sh->last_bg = job->procs[job->nprocs - 1].pid;
	if (sh->interactive)
		dprintf(STDERR_FILENO, "[%d] %d\n", job->id, sh->last_bg);
	return 0;
}

int run_pipeline(sh_state *sh, sh_node *n)
{
	sh_node *cmd = n->part[0];
	int status;
	// A lone command skips run_job, so a builtin or compound runs in the shell itself and its
	// changes to variables or directory last.
	if (cmd->next)
		status = run_job(sh, cmd, false, false, n->text);
	else if (cmd->kind == sh_kind::simple)
		status = run_simple(sh, cmd, false, n->text);
	else
		status = run_compound(sh, cmd);
	return n->negate ? !status : status;
}

/* After a loop's body: whether the loop ends (break, or continue of an outer loop). */
bool loop_leaves(sh_state *sh)
{
	// "break 2" goes from 2 to 1 in the inner loop and from 1 to 0 in the outer, and both end.
	if (sh->breaking) {
		sh->breaking--;
		return true;
	}
	// "continue 2" drops to 1 in the inner loop, which ends, then to 0 in the outer, which goes on
	// with its next pass.
	if (sh->continuing)
		return --sh->continuing > 0;
	return sh->exiting || sh->interrupted;
}

int run_loop(sh_state *sh, sh_node *n)
{
	int status = 0;
	sh->loop_depth++;
	if (n->kind == sh_kind::for_loop) {
		// The whole list is built before the first pass, so what the body does to variables or
		// parameters does not alter it.
		sh_fields values = {};
		if (n->nwords < 0) {
			for (int k = 0; k < sh->nargs; k++)
				fields_add(&values, sh->args[k], strlen(sh->args[k]));
		}
		for (int k = 0; k < n->nwords; k++) {
			if (expand_word(sh, n->words[k], &values, true) < 0)
				status = 1;
		}
		for (int k = 0; !status && k < values.n; k++) {
			var_set(sh, n->name, values.v[k], false);
			status = sh_run(sh, n->part[1]);
			if (loop_leaves(sh))
				break;
		}
		fields_free(&values);
	} else {
		for (;;) {
			int test = sh_run(sh, n->part[0]);
			// A while loop goes on when the condition gives 0, an until loop when it gives
			// anything else. The loop's status is that of its last body, or 0 if none ran.
			if (stopping(sh) || (test == 0) != (n->kind == sh_kind::while_loop))
				break;
			status = sh_run(sh, n->part[1]);
			if (loop_leaves(sh))
				break;
		}
	}
	sh->loop_depth--;
	return status;
}

/* A compound command (or a list), with its redirections around it. */
int run_compound(sh_state *sh, sh_node *n)
{
	saved_fds save = {};
	// This status stands when a redirection fails, and the body is then not run.
	int status = 1;
	if (redirect_all(sh, n->redirs, &save) == 0) {
		switch (n->kind) {
		case sh_kind::sequence:
			status = 0;
			for (sh_node *item = n->part[0]; item && !stopping(sh); item = item->next) {
				if (item->background)
					status = run_job(sh, item, true, true, item->text);
				else
					status = sh_run(sh, item);
			}
			break;
		case sh_kind::if_clause: {
			int test = sh_run(sh, n->part[0]);
			// The condition's own status is dropped: a false condition without an else part gives
			// 0.
			status = 0;
			if (stopping(sh))
				break;
			if (test == 0)
				status = sh_run(sh, n->part[1]);
			else if (n->part[2])
				status = sh_run(sh, n->part[2]);
			break;
		}
		default:
			status = run_loop(sh, n);
			break;
		}
	}
	restore_fds(&save);
	return status;
}

/* Parses and runs text; incomplete when it ends inside a command (nothing is run then). */
sh_parse_result parse_and_run(sh_state *sh, const char *text)
{
	sh_arena arena = {};
	sh_node *tree;
	char error[128];
	sh_parse_result r = sh_parse(&arena, text, &tree, error, sizeof(error));
	if (r == sh_parse_result::error) {
		dprintf(STDERR_FILENO, "sh: %s\n", error);
		sh->status = 2;
	} else if (r == sh_parse_result::complete && tree) {
		(void)sh_run(sh, tree);
	}
	// The tree lives in the arena, so this must wait until the run is over.
	arena_free(&arena);
	return r;
}

} // namespace

int sh_run(sh_state *sh, sh_node *n)
{
	int status;
	switch (n->kind) {
	case sh_kind::pipeline:
		status = run_pipeline(sh, n);
		break;
	case sh_kind::and_list:
	case sh_kind::or_list:
		status = sh_run(sh, n->part[0]);
		// With status 1 an and-list skips its right side and an or-list runs it; with 0 it is the
		// reverse.
		if (!stopping(sh) && (status == 0) == (n->kind == sh_kind::and_list))
			status = sh_run(sh, n->part[1]);
		break;
	case sh_kind::simple:
		status = run_simple(sh, n, false, nullptr);
		break;
	default:
		status = run_compound(sh, n);
		break;
	}
	// Set at each level of the tree, so that $? is right for the very next command.
	sh->status = status;
	return status;
}

int sh_run_text(sh_state *sh, const char *text)
{
	sh_parse_result r = parse_and_run(sh, text);
	// No further lines can complete the text here, so an unfinished command is an error.
	if (r == sh_parse_result::incomplete) {
		dprintf(STDERR_FILENO, "sh: syntax error: unexpected end of input\n");
		sh->status = 2;
	}
	return sh->status;
}

int sh_run_input(sh_state *sh, int fd)
{
	line_reader reader = {fd, 0, 0, {}};
	/* The shell's own input shares its offset with the programs it starts. */
	reader.bytewise = fd == STDIN_FILENO && !isatty(fd);
	char line[SHELL_LINE_MAX];
	sh_text pending = {};
	while (!sh->exiting) {
		// Jobs are collected only between commands, so reports do not land amid the lines of an
		// unfinished one.
		if (!pending.len)
			jobs_reap(sh, sh->interactive);
		if (sh->interactive) {
			const char *prompt = var_get(sh, pending.len ? "PS2" : "PS1");
			dprintf(STDERR_FILENO, "%s", prompt ? prompt : pending.len ? "> " : "# ");
		}
		if (read_line(&reader, line, sizeof(line)) < 0) {
			if (pending.len) {
				dprintf(STDERR_FILENO,
					"sh: syntax error: unexpected end of input\n");
				sh->status = 2;
			}
			break;
		}
		if (reader.cut) {
			dprintf(STDERR_FILENO, "sh: line refused: longer than %d characters\n",
				SHELL_LINE_MAX - 1);
			// The lines already gathered for the same command go too, since it cannot be completed
			// without the refused one.
			text_clear(&pending);
			sh->status = 2;
			continue;
		}
		text_add(&pending, line, strlen(line));
		text_add_char(&pending, '\n');
		// An earlier interrupt drops only the text it hit; left set, it would stop the new command
		// as well.
		sh->interrupted = false;
		// While the command is incomplete the text is kept, and it is parsed again from its start
		// with the next line added.
		if (parse_and_run(sh, text_str(&pending)) != sh_parse_result::incomplete)
			text_clear(&pending);
	}
	text_free(&pending);
	return sh->status;
}
