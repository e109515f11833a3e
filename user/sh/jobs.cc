/*
 * Jobs: each pipeline the shell starts is a job. With job control (the
 * shell's input is its controlling terminal) a job runs in a process group
 * of its own, the terminal is handed to it while it runs in the foreground
 * and taken back when it ends or stops; stopped and background jobs are
 * listed by jobs and resumed by fg and bg. The shell itself ignores the
 * terminal's signals.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "shell.h"

namespace
{

/* The signals the terminal sends, which an interactive shell ignores and its children do not. */
constexpr int terminal_signals[] = {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU};

/* The terminal's settings at the prompt, put back after a job stopped or was killed. */
termios prompt_modes;

sh_job *job_of_pid(sh_state *sh, pid_t pid, sh_process **proc)
{
	for (sh_job *j = sh->jobs; j; j = j->next) {
		for (int k = 0; k < j->nprocs; k++) {
			if (j->procs[k].pid == pid) {
				*proc = &j->procs[k];
				return j;
			}
		}
	}
	return nullptr;
}

void update_state(sh_job *j)
{
	bool all_ended = true, any_stopped = false;
	for (int k = 0; k < j->nprocs; k++) {
		all_ended = all_ended && j->procs[k].ended;
		any_stopped = any_stopped || (!j->procs[k].ended && j->procs[k].stopped);
	}
	bool all_halted = true;
	for (int k = 0; k < j->nprocs; k++)
		all_halted = all_halted && (j->procs[k].ended || j->procs[k].stopped);
	j->state = all_ended                   ? job_state::done
		   : all_halted && any_stopped ? job_state::stopped
					       : job_state::running;
}

/* Records what a wait reported for pid. */
void record(sh_state *sh, pid_t pid, int status)
{
	sh_process *p;
	sh_job *j = job_of_pid(sh, pid, &p);
	if (!j)
		return;
	p->status = status;
	p->stopped = WIFSTOPPED(status);
	p->ended = !p->stopped;
	update_state(j);
}

/* Waits for any child (blocking unless options say WNOHANG); false when none reported. */
bool wait_one(sh_state *sh, int options)
{
	int status;
	pid_t pid;
	while ((pid = waitpid(-1, &status, options | WUNTRACED)) < 0 && errno == EINTR) {
	}
	if (pid <= 0)
		return false;
	record(sh, pid, status);
	return true;
}

/* A job all of whose processes are gone without a report (no children left). */
void forget_processes(sh_job *j)
{
	for (int k = 0; k < j->nprocs; k++)
		j->procs[k].ended = true;
	j->state = job_state::done;
}

void restore_modes(sh_state *sh)
{
	(void)ioctl(sh->tty, TCSETS, &prompt_modes);
}

void take_terminal(sh_state *sh, pid_t pgid)
{
	if (sh->job_control)
		(void)tcsetpgrp(sh->tty, pgid);
}

/* The process whose status stands for the job: the last one, or the first stopped one. */
const sh_process &telling_process(const sh_job *j)
{
	if (j->state == job_state::stopped) {
		for (int k = 0; k < j->nprocs; k++) {
			if (j->procs[k].stopped && !j->procs[k].ended)
				return j->procs[k];
		}
	}
	return j->procs[j->nprocs - 1];
}

/* "Done", "Exit 3", "Killed", "Stopped", ... */
void describe(const sh_job *j, char *out, size_t cap)
{
	if (j->state == job_state::running) {
		snprintf(out, cap, "Running");
		return;
	}
	int st = telling_process(j).status;
	if (j->state == job_state::stopped)
		snprintf(out, cap, "%s", strsignal(WSTOPSIG(st)));
	else if (WIFSIGNALED(st))
		snprintf(out, cap, "%s", strsignal(WTERMSIG(st)));
	else if (WEXITSTATUS(st))
		snprintf(out, cap, "Exit %d", WEXITSTATUS(st));
	else
		snprintf(out, cap, "Done");
}

sh_job *current_job(sh_state *sh)
{
	sh_job *best = nullptr;
	for (sh_job *j = sh->jobs; j; j = j->next) {
		if (!j->foreground && (!best || j->touched > best->touched))
			best = j;
	}
	return best;
}

void report(sh_state *sh, const sh_job *j)
{
	char what[48];
	describe(j, what, sizeof(what));
	dprintf(STDERR_FILENO, "[%d]%c  %-24s%s\n", j->id, j == current_job(sh) ? '+' : ' ', what,
		j->text);
}

/* The job an argument of fg or bg names ("%2" or "2"), or the current one. */
sh_job *named_job(sh_state *sh, int argc, char **argv)
{
	if (argc < 2)
		return current_job(sh);
	const char *s = argv[1][0] == '%' ? argv[1] + 1 : argv[1];
	int id = atoi(s);
	for (sh_job *j = sh->jobs; j; j = j->next) {
		if (j->id == id && !j->foreground)
			return j;
	}
	return nullptr;
}

void continue_job(sh_state *sh, sh_job *j, bool foreground)
{
	for (int k = 0; k < j->nprocs; k++)
		j->procs[k].stopped = false;
	j->state = job_state::running;
	j->reported = job_state::running;
	j->foreground = foreground;
	j->touched = ++sh->job_serial;
	(void)kill(-j->pgid, SIGCONT);
}

} // namespace

int status_of_wait(int wait_status)
{
	if (WIFEXITED(wait_status))
		return WEXITSTATUS(wait_status);
	if (WIFSTOPPED(wait_status))
		return 128 + WSTOPSIG(wait_status);
	return 128 + WTERMSIG(wait_status);
}

void sh_init(sh_state *sh, char **envp, bool interactive)
{
	*sh = {};
	for (char **e = envp; e && *e; e++) {
		size_t n;
		if (assignment_name(*e)) {
			n = name_length(*e);
			char *name = strndup(*e, n);
			if (name)
				var_set(sh, name, *e + n + 1, true);
			free(name);
		}
	}
	sh->shell_pid = getpid();
	sh->arg0 = const_cast<char *>("sh");
	sh->interactive = interactive;
	sh->pgid = getpgrp();
	if (!interactive)
		return;
	for (int sig : terminal_signals) {
		if (sig == SIGINT || sig == SIGQUIT)
			(void)signal_handler(sig, SIG_IGN);
	}
	pid_t fg = tcgetpgrp(STDIN_FILENO);
	if (fg < 0)
		return; /* not the controlling terminal: no job control */
	/* Started in the background of another shell: wait to be brought to the foreground. */
	while ((fg = tcgetpgrp(STDIN_FILENO)) >= 0 && fg != getpgrp())
		(void)kill(-getpgrp(), SIGTTIN);
	for (int sig : terminal_signals)
		(void)signal_handler(sig, SIG_IGN);
	if (getpgrp() != getpid())
		(void)setpgid(0, 0);
	sh->pgid = getpgrp();
	sh->tty = STDIN_FILENO;
	sh->job_control = tcsetpgrp(sh->tty, sh->pgid) == 0;
	if (sh->job_control)
		(void)ioctl(sh->tty, TCGETS, &prompt_modes);
}

sh_job *job_new(sh_state *sh, const char *text, bool foreground)
{
	auto *j = static_cast<sh_job *>(calloc(1, sizeof(sh_job)));
	char *copy = strdup(text ? text : "");
	if (!j || !copy) {
		dprintf(STDERR_FILENO, "sh: out of memory\n");
		_exit(2);
	}
	int id = 1;
	for (bool taken = true; taken; id += taken) {
		taken = false;
		for (sh_job *o = sh->jobs; o; o = o->next)
			taken = taken || o->id == id;
	}
	j->id = id;
	j->text = copy;
	j->foreground = foreground;
	j->touched = ++sh->job_serial;
	sh_job **tail = &sh->jobs;
	while (*tail)
		tail = &(*tail)->next;
	*tail = j;
	return j;
}

void job_add_process(sh_state *sh, sh_job *job, pid_t pid)
{
	if (job->nprocs == job->cap_procs) {
		int cap = job->cap_procs ? job->cap_procs * 2 : 4;
		auto *procs = static_cast<sh_process *>(
		    realloc(job->procs, size_t(cap) * sizeof(sh_process)));
		if (!procs) {
			dprintf(STDERR_FILENO, "sh: out of memory\n");
			_exit(2);
		}
		job->procs = procs;
		job->cap_procs = cap;
	}
	job->procs[job->nprocs++] = {pid, 0, false, false};
	if (!job->pgid)
		job->pgid = pid;
	/* Both sides set the group, so that it holds whichever runs first. */
	if (sh->job_control)
		(void)setpgid(pid, job->pgid);
}

void job_free(sh_state *sh, sh_job *job)
{
	for (sh_job **p = &sh->jobs; *p; p = &(*p)->next) {
		if (*p == job) {
			*p = job->next;
			break;
		}
	}
	free(job->procs);
	free(job->text);
	free(job);
}

void job_child_setup(sh_state *sh, pid_t pgid, bool foreground)
{
	if (sh->job_control) {
		pid_t group = pgid ? pgid : getpid();
		(void)setpgid(0, group);
		if (foreground)
			(void)tcsetpgrp(sh->tty, group);
	}
	if (sh->interactive) {
		for (int sig : terminal_signals)
			(void)signal_handler(sig, SIG_DFL);
	}
}

int job_wait_foreground(sh_state *sh, sh_job *job)
{
	take_terminal(sh, job->pgid);
	while (job->state == job_state::running) {
		if (!wait_one(sh, 0))
			forget_processes(job);
	}
	take_terminal(sh, sh->pgid);
	const sh_process &p = telling_process(job);
	int status = status_of_wait(p.status);
	if (job->state == job_state::stopped) {
		job->foreground = false;
		job->touched = ++sh->job_serial;
		job->reported = job_state::stopped;
		if (sh->job_control)
			restore_modes(sh);
		dprintf(STDERR_FILENO, "\n");
		report(sh, job);
		return status;
	}
	if (WIFSIGNALED(p.status)) {
		int sig = WTERMSIG(p.status);
		if (sh->job_control)
			restore_modes(sh);
		if (sig == SIGINT) {
			/* The terminal echoed ^C; the rest of the input line is dropped. */
			if (sh->interactive) {
				dprintf(STDERR_FILENO, "\n");
				sh->interrupted = true;
			}
		} else if (sig != SIGPIPE) {
			dprintf(STDERR_FILENO, "%s\n", strsignal(sig));
		}
	}
	job_free(sh, job);
	return status;
}

void jobs_reap(sh_state *sh, bool report_them)
{
	while (wait_one(sh, WNOHANG)) {
	}
	for (sh_job *j = sh->jobs, *next; j; j = next) {
		next = j->next;
		if (j->foreground || j->state == j->reported)
			continue;
		if (report_them)
			report(sh, j);
		j->reported = j->state;
		if (j->state == job_state::done)
			job_free(sh, j);
	}
}

void jobs_wait_all(sh_state *sh)
{
	for (;;) {
		bool running = false;
		for (sh_job *j = sh->jobs; j; j = j->next)
			running = running || j->state == job_state::running;
		if (!running)
			break;
		if (!wait_one(sh, 0)) {
			for (sh_job *j = sh->jobs; j; j = j->next)
				forget_processes(j);
		}
	}
	jobs_reap(sh, sh->interactive);
}

int job_builtin(sh_state *sh, char **argv, int argc)
{
	if (!strcmp(argv[0], "jobs")) {
		jobs_reap(sh, true);
		for (sh_job *j = sh->jobs; j; j = j->next) {
			if (!j->foreground)
				report(sh, j);
		}
		return 0;
	}
	if (!sh->job_control) {
		dprintf(STDERR_FILENO, "sh: %s: no job control\n", argv[0]);
		return 1;
	}
	sh_job *j = named_job(sh, argc, argv);
	if (!j) {
		dprintf(STDERR_FILENO, "sh: %s: %s: no such job\n", argv[0],
			argc > 1 ? argv[1] : "current");
		return 1;
	}
	if (!strcmp(argv[0], "bg")) {
		continue_job(sh, j, false);
		dprintf(STDERR_FILENO, "[%d]+ %s &\n", j->id, j->text);
		return 0;
	}
	dprintf(STDERR_FILENO, "%s\n", j->text);
	take_terminal(sh, j->pgid);
	continue_job(sh, j, true);
	return job_wait_foreground(sh, j);
}
