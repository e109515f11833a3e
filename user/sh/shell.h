/* The shell: its command loop and the running of one line. */
#pragma once

/* What shell_run_line returns unless the line was "exit". */
inline constexpr int SHELL_GO_ON = -1;

/* Runs one line; the exit status asked for by "exit", else SHELL_GO_ON. */
[[nodiscard]] int shell_run_line(char *line);

/* Prompts on out and runs the lines read from in; the exit status. */
[[nodiscard]] int shell_loop(int in, int out);
