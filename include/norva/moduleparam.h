/*
 * Named, typed component parameters and the argument-string parser that
 * sets them from the kernel command line.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/types.h>

struct kernel_param;

/* Bit 0 of param_ops::flags: the value may be omitted. */
#define KERNEL_PARAM_OPS_FL_NOARG 1
/* Bit 0 of kernel_param::flags: setting the parameter taints the system. */
#define KERNEL_PARAM_FL_UNSAFE 1
/* The level of component parameters. */
#define KERNEL_PARAM_LEVEL_COMPONENT (-1)
/* The longest value a string-pointer parameter takes. */
#define KERNEL_PARAM_CHARP_MAX 1024

struct param_ops {
	unsigned flags;
	int (*set)(const char *val, const kernel_param *kp);
	int (*get)(char *buffer, const kernel_param *kp);
	void (*free)(void *arg);
};

struct kernel_param {
	const char *name;
	void *module;
	const param_ops *ops;
	u16 perm;
	s8 level;
	u8 flags;
	void *arg;
};

/* The callback for words that name no parameter of the table. */
typedef int (*param_unknown_fn)(char *param, char *val, const char *doing, void *arg);

extern "C" {
extern const param_ops param_ops_bool;
extern const param_ops param_ops_int;
extern const param_ops param_ops_uint;
extern const param_ops param_ops_charp;

/*
 * Sets the parameters of params (those with a level in [min_level,
 * max_level]) from the words of args, cut in place; other words go to
 * unknown (or count as -ENOENT). Null on success, the text after a "--"
 * word, or an error pointer (the last failure).
 */
char *params_parse_string(const char *doing, char *args, const kernel_param *params, unsigned num,
			  s16 min_level, s16 max_level, void *arg, param_unknown_fn unknown);

/* Whether two parameter names are equal, "-" and "_" counting as one. */
bool param_name_equal(const char *a, const char *b);
/* The same over the first n characters. */
bool param_name_equal_n(const char *a, const char *b, size_t n);

/* The kernel's own component parameters, for the command-line passes. */
extern const kernel_param kernel_params_builtin[];
extern const unsigned kernel_params_builtin_count;
}
