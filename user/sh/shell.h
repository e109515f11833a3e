/*
 * The shell: what its parts share. Text is parsed into a tree of commands
 * (parse.cc), the words of a command are expanded when it runs
 * (expand.cc), and the tree is run with its redirections, builtins and
 * pipelines (run.cc) as jobs of their own process groups when the shell
 * has a terminal (jobs.cc).
 */
#pragma once

#include <stddef.h>
#include <unistd.h>

/* The longest line the shell reads, with its terminating null. */
inline constexpr int SHELL_LINE_MAX = 1024;

/* ---------------------------------------------------------------- memory */

/* Blocks of parse-tree memory, all freed at once after the tree has run. */
struct sh_arena {
	struct sh_block *blocks;
};

void *arena_alloc(sh_arena *a, size_t n);
char *arena_strndup(sh_arena *a, const char *s, size_t n);
void arena_free(sh_arena *a);

/* A growing string. */
struct sh_text {
	char *data;
	size_t len, cap;
};

void text_add(sh_text *t, const char *s, size_t n);
void text_add_char(sh_text *t, char c);
/* The string so far, terminated ("" when nothing was added). */
const char *text_str(sh_text *t);
void text_clear(sh_text *t);
void text_free(sh_text *t);

/* A growing null-terminated list of strings, each of its own allocation. */
struct sh_fields {
	char **v;
	int n, cap;
};

void fields_add(sh_fields *f, const char *s, size_t n);
/* The null-terminated list (an empty one when nothing was added). */
char **fields_list(sh_fields *f);
void fields_free(sh_fields *f);

/* ---------------------------------------------------------------- the tree */

enum class sh_kind {
	simple,    /* words, assignments and redirections */
	pipeline,  /* part[0]: the first command; the rest follow by next */
	and_list,  /* part[0] && part[1] */
	or_list,   /* part[0] || part[1] */
	sequence,  /* part[0]: the first item; items follow by next */
	if_clause, /* if part[0] then part[1] else part[2] */
	while_loop,
	until_loop, /* part[0]: the condition, part[1]: the body */
	for_loop,   /* name over words (all positional parameters when nwords < 0), body part[1] */
};

enum class sh_redir_kind {
	input,     /* fd < file */
	output,    /* fd > file */
	append,    /* fd >> file */
	duplicate, /* fd >& n or fd <& n ("-" closes fd) */
};

struct sh_redir {
	sh_redir *next;
	int fd;
	sh_redir_kind kind;
	char *target; /* the word as written */
};

struct sh_node {
	sh_kind kind;
	sh_node *next;
	sh_node *part[3];
	bool background; /* a sequence item ended by '&' */
	bool negate;     /* a pipeline after '!' */
	char **words;    /* as written, quotes and all */
	int nwords;
	char **assigns; /* NAME=value words before the command's name */
	int nassigns;
	char *name; /* a for loop's variable */
	sh_redir *redirs;
	char *text; /* a sequence item's or pipeline's source text, for job reports */
};

enum class sh_parse_result { complete, incomplete, error };

/*
 * Parses text into a sequence (tree null when text holds no command).
 * incomplete: the text ends inside a command (an open quote or construct,
 * a trailing operator or backslash), so more lines are needed; error: the
 * message is in error.
 */
[[nodiscard]] sh_parse_result sh_parse(sh_arena *a, const char *text, sh_node **tree, char *error,
				       size_t error_cap);

/* ---------------------------------------------------------------- the state */

struct sh_var {
	char *entry; /* "NAME=value" */
	bool exported;
};

struct sh_job;

struct sh_state {
	sh_var *vars;
	int nvars, cap_vars;
	char *arg0;
	char **args; /* the positional parameters $1... */
	int nargs;
	int status;       /* $? */
	pid_t shell_pid;  /* $$ */
	pid_t last_bg;    /* $! */
	bool interactive; /* prompts and reports */
	bool job_control; /* jobs in process groups of their own, handed the terminal */
	int tty;          /* the terminal's descriptor when job_control */
	pid_t pgid;       /* the shell's own group */
	sh_job *jobs;
	int job_serial;
	int loop_depth;
	int breaking, continuing; /* loops still to leave or to go on with */
	bool exiting;
	bool interrupted; /* a foreground job ended by SIGINT: drop the rest of the input */
};

/* Takes over the environment; job control when fd 0 is the controlling terminal. */
void sh_init(sh_state *sh, char **envp, bool interactive);

const char *var_get(sh_state *sh, const char *name);
void var_set(sh_state *sh, const char *name, const char *value, bool exported);
void var_export(sh_state *sh, const char *name);
void var_unset(sh_state *sh, const char *name);
/* The length of the name (a letter or '_', then letters, digits, '_') that s starts with. */
size_t name_length(const char *s);
/* Whether word is an assignment: a name and '='. */
bool assignment_name(const char *word);
/* The exported variables as an environment (a list to free with fields_free). */
void var_environment(sh_state *sh, sh_fields *env);

/*
 * Expands one word as written: parameters ($NAME, ${NAME}, $?, $$, $#,
 * $0-$9, $@, $*, $!), quotes and backslashes. With split, the unquoted
 * results of expansions are split at blanks and newlines, and "$@" gives
 * one field per parameter; without, the result is one field. -1 (with the
 * message on standard error) for a bad substitution.
 */
[[nodiscard]] int expand_word(sh_state *sh, const char *word, sh_fields *out, bool split);

/* ---------------------------------------------------------------- running */

/* Runs a tree; its exit status, also left in sh->status. */
int sh_run(sh_state *sh, sh_node *n);

/* Parses and runs text as lines are read from fd (prompting when interactive) until the end. */
int sh_run_input(sh_state *sh, int fd);

/* Runs text as a whole (sh -c). */
int sh_run_text(sh_state *sh, const char *text);

/* ---------------------------------------------------------------- jobs */

enum class job_state { running, stopped, done };

struct sh_process {
	pid_t pid;
	int status; /* the last wait status */
	bool ended, stopped;
};

struct sh_job {
	sh_job *next;
	int id;
	pid_t pgid;
	sh_process *procs;
	int nprocs, cap_procs;
	job_state state;
	job_state reported; /* the state last reported */
	int touched;        /* the current job is the one touched last */
	bool foreground;
	char *text;
};

sh_job *job_new(sh_state *sh, const char *text, bool foreground);
/* A process of the job: the first one's id is the job's group. */
void job_add_process(sh_state *sh, sh_job *job, pid_t pid);
/* Forgets a job that has ended. */
void job_free(sh_state *sh, sh_job *job);
/* Waits for a foreground job to end or stop (handing it the terminal); its status. */
int job_wait_foreground(sh_state *sh, sh_job *job);
/* Collects background jobs that ended or stopped, reporting them when interactive. */
void jobs_reap(sh_state *sh, bool report);
/* Waits for every background job (the builtin wait). */
void jobs_wait_all(sh_state *sh);
/* The builtins jobs, fg and bg. */
int job_builtin(sh_state *sh, char **argv, int argc);
/* What a child of the shell does first: its group, the terminal, default signals. */
void job_child_setup(sh_state *sh, pid_t pgid, bool foreground);
/* The exit status of a wait status: the code, or 128 and the signal. */
int status_of_wait(int wait_status);
