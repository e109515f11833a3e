/*
 * The shell on the host: its grammar (a table of lines and the trees they
 * give, the lines that need more text and the syntax errors), the
 * expansion of words (quotes, parameters, field splitting) and the targets
 * of redirections, then lines run over the fake system-call layer:
 * builtins, lists and loops, a program started in a child, and the input
 * loop with its prompts and its refusal of an overlong line.
 */
#include <gtest/gtest.h>

#include <csetjmp>
#include <string>
#include <vector>

#include "fake_kernel.h"
#include "user/sh/shell.h"

namespace
{

std::string join(char **v, int n, const char *sep = " ")
{
	std::string s;
	for (int k = 0; k < n; k++)
		s += (k ? sep : "") + std::string(v[k]);
	return s;
}

/* A tree as an S-expression: (words), (| ...), (&& a b), (; a b&), (if c t e), ... */
std::string dump(const sh_node *n)
{
	if (!n)
		return "-";
	std::string s;
	switch (n->kind) {
	case sh_kind::simple:
		s = "(";
		if (n->nassigns)
			s += join(n->assigns, n->nassigns) + " :" + (n->nwords ? " " : "");
		s += join(n->words, n->nwords);
		break;
	case sh_kind::pipeline:
		if (!n->part[0]->next && !n->negate)
			return dump(n->part[0]);
		s = n->negate ? "(!" : "(|";
		for (const sh_node *c = n->part[0]; c; c = c->next)
			s += " " + dump(c);
		break;
	case sh_kind::and_list:
	case sh_kind::or_list:
		s = std::string(n->kind == sh_kind::and_list ? "(&& " : "(|| ") + dump(n->part[0]) +
		    " " + dump(n->part[1]);
		break;
	case sh_kind::sequence:
		s = "(;";
		for (const sh_node *c = n->part[0]; c; c = c->next)
			s += " " + dump(c) + (c->background ? "&" : "");
		break;
	case sh_kind::if_clause:
		s = "(if " + dump(n->part[0]) + " " + dump(n->part[1]) + " " + dump(n->part[2]);
		break;
	case sh_kind::while_loop:
	case sh_kind::until_loop:
		s = std::string(n->kind == sh_kind::while_loop ? "(while " : "(until ") +
		    dump(n->part[0]) + " " + dump(n->part[1]);
		break;
	case sh_kind::for_loop:
		s = "(for " + std::string(n->name) +
		    (n->nwords < 0 ? " $@ " : " [" + join(n->words, n->nwords) + "] ") +
		    dump(n->part[1]);
		break;
	}
	for (const sh_redir *r = n->redirs; r; r = r->next) {
		static const char *ops[] = {"<", ">", ">>", ">&"};
		s += " " + std::to_string(r->fd) + ops[int(r->kind)] + r->target;
	}
	return s + ")";
}

struct parsed {
	sh_parse_result result;
	std::string tree;
	std::string error;
};

parsed parse(const std::string &text)
{
	fake_kernel_reset();
	sh_arena arena = {};
	sh_node *tree;
	char error[128] = "";
	sh_parse_result r = sh_parse(&arena, text.c_str(), &tree, error, sizeof(error));
	parsed p = {r, r == sh_parse_result::complete ? dump(tree) : "", error};
	arena_free(&arena);
	return p;
}

TEST(ShellGrammar, TreesOfCompleteLines)
{
	struct row {
		const char *text, *tree;
	} rows[] = {
	    {"echo a  b\n", "(; (echo a b))"},
	    {"\n  \n", "-"},
	    {"# only a comment\n", "-"},
	    {"echo a # and a comment\n", "(; (echo a))"},
	    {"echo a#b\n", "(; (echo a#b))"},
	    {"a | b|c\n", "(; (| (a) (b) (c)))"},
	    {"a && b || c\n", "(; (|| (&& (a) (b)) (c)))"},
	    {"a; b & c\n", "(; (a) (b)& (c))"},
	    {"a &\n", "(; (a)&)"},
	    {"! a | b\n", "(; (! (a) (b)))"},
	    {"a &&\n\n b\n", "(; (&& (a) (b)))"},
	    {"a |\n b\n", "(; (| (a) (b)))"},
	    {"x=1 y=$z cmd x=2\n", "(; (x=1 y=$z : cmd x=2))"},
	    {"x=1\n", "(; (x=1 :))"},
	    {"=1 cmd\n", "(; (=1 cmd))"},
	    /* Quotes and backslashes keep operators in the word. */
	    {"echo 'a;b' \"c|d\" e\\;f\n", "(; (echo 'a;b' \"c|d\" e\\;f))"},
	    {"echo 'two\nlines'\n", "(; (echo 'two\nlines'))"},
	    {"echo a \\\n b\n", "(; (echo a b))"},
	    /* Redirections: a number right before the operator names the descriptor. */
	    {"cmd <in >out 2>>log 2>&1\n", "(; (cmd 0<in 1>out 2>>log 2>&1))"},
	    {"cmd 2 >f a2>g\n", "(; (cmd 2 a2 1>f 1>g))"},
	    {">f\n", "(; ( 1>f))"},
	    {"cmd <&3 >&-\n", "(; (cmd 0>&3 1>&-))"},
	    {"if a; then b; else c; fi\n", "(; (if (; (a)) (; (b)) (; (c))))"},
	    {"if a\nthen b\nelif c\nthen d\nfi\n",
	     "(; (if (; (a)) (; (b)) (if (; (c)) (; (d)) -)))"},
	    {"while a; do b; done >f\n", "(; (while (; (a)) (; (b)) 1>f))"},
	    {"until a; do b; c; done\n", "(; (until (; (a)) (; (b) (c))))"},
	    {"for i in 1 \"2 3\"; do echo $i; done\n", "(; (for i [1 \"2 3\"] (; (echo $i))))"},
	    {"for i\ndo echo; done\n", "(; (for i $@ (; (echo))))"},
	    {"for i in; do echo; done\n", "(; (for i [] (; (echo))))"},
	    {"{ a; b; } | c\n", "(; (| (; (a) (b)) (c)))"},
	    /* Reserved words are words elsewhere. */
	    {"echo if then fi\n", "(; (echo if then fi))"},
	};
	for (const row &r : rows) {
		parsed p = parse(r.text);
		EXPECT_EQ(p.result, sh_parse_result::complete) << r.text << p.error;
		EXPECT_EQ(p.tree, r.tree) << r.text;
	}
}

TEST(ShellGrammar, LinesThatNeedMoreText)
{
	for (const char *text :
	     {"echo 'abc\n", "echo \"abc\n", "echo ${X\n", "a &&\n", "a |\n", "a ||\n",
	      "if a; then b\n", "if a\n", "while a; do b\n", "for i in 1 2\n", "for i in 1; do\n",
	      "echo a \\\n", "{ a\n", "if a; then b; else\n", "echo \"a\\\n"})
		EXPECT_EQ(parse(text).result, sh_parse_result::incomplete) << text;
}

TEST(ShellGrammar, SyntaxErrorsNameTheToken)
{
	struct row {
		const char *text, *error;
	} rows[] = {
	    {"fi\n", "syntax error near 'fi'"},
	    {"a ;; b\n", "syntax error near ';'"},
	    {"a | | b\n", "syntax error near '|'"},
	    {"if; then b; fi\n", "syntax error near ';'"},
	    {"if a; then fi\n", "syntax error near 'fi'"},
	    {"for 1x in a; do b; done\n", "syntax error near '1x'"},
	    {"echo >\n", "syntax error near the end of the line"},
	    {"a )\n", "syntax error near ')'"},
	    {"while a; b; done\n", "syntax error near 'done'"},
	    {"{ }\n", "syntax error near '}'"},
	};
	for (const row &r : rows) {
		parsed p = parse(r.text);
		EXPECT_EQ(p.result, sh_parse_result::error) << r.text;
		EXPECT_EQ(p.error, r.error) << r.text;
	}
}

/* A shell with a few variables, positional parameters and a last status. */
struct shell_fixture : testing::Test {
	sh_state sh;
	char arg1[8] = "p 1", arg2[8] = "p2";
	char *args[3] = {arg1, arg2, nullptr};
	fake_kernel *k;

	void SetUp() override
	{
		k = &fake_kernel_reset();
		char home[] = "HOME=/root", x[] = "X=a  b", e[] = "E=";
		char *env[] = {home, x, e, nullptr};
		sh_init(&sh, env, false);
		sh.args = args;
		sh.nargs = 2;
		sh.status = 3;
	}

	/* The fields of the first simple command of line, then its redirection targets. */
	std::vector<std::string> expand(const std::string &line)
	{
		sh_arena arena = {};
		sh_node *tree;
		char error[128];
		std::vector<std::string> out;
		if (sh_parse(&arena, (line + "\n").c_str(), &tree, error, sizeof(error)) !=
		    sh_parse_result::complete) {
			arena_free(&arena);
			return {"<parse>"};
		}
		sh_node *cmd = tree->part[0]->part[0];
		sh_fields f = {};
		for (int w = 0; w < cmd->nwords; w++) {
			if (expand_word(&sh, cmd->words[w], &f, true) < 0)
				out.push_back("<error>");
		}
		for (int w = 0; w < f.n; w++)
			out.push_back(f.v[w]);
		fields_free(&f);
		for (const sh_redir *r = cmd->redirs; r; r = r->next) {
			if (expand_word(&sh, r->target, &f, false) < 0)
				out.push_back("<error>");
		}
		for (int w = 0; w < f.n; w++)
			out.push_back(">" + std::string(f.v[w]));
		fields_free(&f);
		arena_free(&arena);
		return out;
	}

	/* A C string: a child's exit jumps back past this frame. */
	int run(const char *text) { return sh_run_text(&sh, text); }
};

using ShellExpansion = shell_fixture;

TEST_F(ShellExpansion, WordsQuotesAndParameters)
{
	using fields = std::vector<std::string>;
	struct row {
		const char *line;
		fields want;
	} rows[] = {
	    {"echo $HOME ${HOME}x $HOMEx", {"echo", "/root", "/rootx"}},
	    {"echo $X", {"echo", "a", "b"}},
	    {"echo \"$X\" '$X'", {"echo", "a  b", "$X"}},
	    {"echo x$X'y'", {"echo", "xa", "by"}},
	    {"echo $E $UNSET", {"echo"}},
	    {"echo \"$E\" '' \"\"", {"echo", "", "", ""}},
	    {"echo \\$HOME \"\\$HOME\" a\\ b", {"echo", "$HOME", "$HOME", "a b"}},
	    {"echo \"a\\b\" \"a\\\"b\" \"a\\\\b\" 'a\\b'",
	     {"echo", "a\\b", "a\"b", "a\\b", "a\\b"}},
	    {"echo $? $# $0 $1 \"$2\" $3", {"echo", "3", "2", "sh", "p", "1", "p2"}},
	    {"echo \"$@\"", {"echo", "p 1", "p2"}},
	    {"echo \"<$@>\"", {"echo", "<p 1", "p2>"}},
	    {"echo $@", {"echo", "p", "1", "p2"}},
	    {"echo \"$*\" ${#}", {"echo", "p 1 p2", "2"}},
	    {"echo a$ $ \"$\"", {"echo", "a$", "$", "$"}},
	    {"echo ${X:-y}", {"<error>", "echo"}},
	    {"cat <$HOME/in >\"$X\" 2>$E", {"cat", ">/root/in", ">a  b", ">"}},
	};
	for (const row &r : rows)
		EXPECT_EQ(expand(r.line), r.want) << r.line;
	/* No parameters: "$@" is no field at all, $# is 0. */
	sh.nargs = 0;
	EXPECT_EQ(expand("echo \"$@\" $#"), (fields{"echo", "0"}));
}

using ShellRun = shell_fixture;

TEST_F(ShellRun, BuiltinsListsAndLoops)
{
	EXPECT_EQ(run("echo shell-ok; echo -n a; echo  b  \"c  d\""), 0);
	EXPECT_EQ(k->written[1], "shell-ok\nab c  d\n");
	k->written[1].clear();
	run("y=5; z=$y$y; echo $y $z");
	run("cd /missing || echo failed; cd /tmp && echo in-tmp; cd");
	run("if cd /missing; then echo yes; elif cd /tmp; then echo elif; else echo no; fi");
	run("for i in 1 \"2 3\"; do echo [$i]; done; for w in $X; do echo $w; done");
	run("while shift; do echo $#; done");
	run("for i in a b c; do if cd /missing; then :; else continue; fi; echo never; done");
	run("for i in a b c; do for j in 1 2; do echo $i$j; break 2; done; done");
	EXPECT_EQ(k->written[1], "5 55\nfailed\nin-tmp\nelif\n[1]\n[2 3]\na\nb\n1\n0\na1\n");
	EXPECT_EQ(k->chdirs,
		  (std::vector<std::string>{"/missing", "/tmp", "/root", "/missing", "/tmp",
					    "/missing", "/missing", "/missing"}));
	EXPECT_EQ(k->written[2].find("sh: cd: /missing: No such file or directory\n"), 0u);
	EXPECT_EQ(sh.status, 0);

	k->written[1].clear();
	EXPECT_EQ(run("export N=1 M; echo $N; unset N; echo [$N]; ! cd /tmp; echo $?"), 0);
	EXPECT_EQ(k->written[1], "1\n[]\n1\n");
	EXPECT_EQ(run("exit 7; echo never"), 7);
	EXPECT_TRUE(sh.exiting);
	EXPECT_EQ(k->written[1], "1\n[]\n1\n");
}

/*
 * echo writes the rest after a short write, and names only the error of a
 * write that failed (not one an earlier call left in errno).
 */
TEST_F(ShellRun, EchoWritesTheRestAfterAShortWrite)
{
	k->write_limit = 3;
	EXPECT_EQ(run("cd /missing; echo a long line of text"), 0);
	EXPECT_EQ(k->written[1], "a long line of text\n");
	EXPECT_EQ(k->written[2], "sh: cd: /missing: No such file or directory\n");
	k->write_limit = 0;
	k->written[2].clear();
	k->write_error = ENOSPC;
	EXPECT_EQ(run("cd /missing; echo full"), 1);
	EXPECT_EQ(k->written[2], "sh: cd: /missing: No such file or directory\n"
				 "sh: echo: No space left on device\n");
}

TEST_F(ShellRun, ProgramsRunFromThePathInAChild)
{
	/* The parent's side: it waits for the child it forked and keeps its status. */
	k->fork_result = 41;
	k->wait_statuses = {3 << 8};
	EXPECT_EQ(run("ls -l"), 3);
	EXPECT_EQ(k->waited, std::vector<long>{-1});
	EXPECT_EQ(k->exec_path, "");

	/* The child's side: /bin/ls with the words, then status 127 when it cannot run. */
	k->fork_result = 0;
	std::jmp_buf exited;
	k->exit_jump = &exited;
	if (!setjmp(exited)) {
		(void)run("ls -l \"$X\"");
		ADD_FAILURE() << "the child went on after execve failed";
	}
	EXPECT_EQ(k->exec_path, "/bin/ls");
	EXPECT_EQ(k->exec_argv, (std::vector<std::string>{"ls", "-l", "a  b"}));
	EXPECT_EQ(k->exit_status, 127);
	EXPECT_EQ(k->written[2], "sh: ls: not found\n");

	/* A word with a slash is a path of its own; PATH is searched in order. */
	if (!setjmp(exited))
		(void)run("/tests/files");
	EXPECT_EQ(k->exec_path, "/tests/files");
	if (!setjmp(exited))
		(void)run("PATH=/a:/b; prog");
	EXPECT_EQ(k->exec_path, "/b/prog");
}

TEST_F(ShellRun, InputLoopPromptsAndRefusesOverlongLines)
{
	k->input_is_tty = true;
	sh_init(&sh, nullptr, true);
	std::string too_long(SHELL_LINE_MAX, 'x');
	k->read_chunks = {"echo one\n",    "for i in 1 2\n", "do echo $i\n", "done\n",
			  too_long + "\n", "echo $?\n",      "exit 5\n",     "echo never\n"};
	EXPECT_EQ(sh_run_input(&sh, 0), 5);
	EXPECT_EQ(k->written[1], "one\n1\n2\n2\n");
	EXPECT_EQ(k->written[2], "# # > > # sh: line refused: longer than 1023 characters\n# # ");

	/* The end of the input ends the shell, inside a command a syntax error. */
	fake_kernel_reset();
	k->read_chunks = {"echo a\n", "if true"};
	sh_init(&sh, nullptr, false);
	EXPECT_EQ(sh_run_input(&sh, 0), 2);
	EXPECT_EQ(k->written[1], "a\n");
	EXPECT_EQ(k->written[2], "sh: syntax error: unexpected end of input\n");
}

} // namespace
