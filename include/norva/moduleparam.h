/*
 * Named, typed component parameters: the parameter record and its type
 * operations, the argument-string parser that sets them from the kernel
 * command line, and the parameter lock. Their /sys/module objects are in
 * param_sysfs.h.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/types.h>

struct kernel_param;
struct module;

/* Bit 0 of param_ops::flags: the value may be omitted. */
#define KERNEL_PARAM_OPS_FL_NOARG 1
/* Bit 0 of kernel_param::flags: setting the parameter taints the system. */
#define KERNEL_PARAM_FL_UNSAFE 1
/* The level of component parameters. */
#define KERNEL_PARAM_LEVEL_COMPONENT (-1)
/* The longest value a string-pointer parameter takes. */
#define KERNEL_PARAM_CHARP_MAX 1024
/* The buffer a get operation fills. */
#define KERNEL_PARAM_GET_SIZE 4096

struct param_ops {
	unsigned flags;
	int (*set)(const char *val, const kernel_param *kp);
	int (*get)(char *buffer, const kernel_param *kp);
	void (*free)(void *arg);
};

struct kernel_param {
	const char *name;
	struct module *module;
	const param_ops *ops;
	u16 perm;
	s8 level;
	u8 flags;
	void *arg;
};

/* The arg of a fixed-buffer string parameter. */
struct param_string_desc {
	unsigned maxlen;
	char *string;
};

/* The arg of an array parameter; count may be null. */
struct param_array_desc {
	unsigned max;
	unsigned elemsize;
	unsigned *count;
	const param_ops *ops;
	void *elem;
};

/* The callback for words that name no parameter of the table. */
typedef int (*param_unknown_fn)(char *param, char *val, const char *doing, void *arg);

extern "C" {
extern const param_ops param_ops_byte;
extern const param_ops param_ops_short;
extern const param_ops param_ops_ushort;
extern const param_ops param_ops_int;
extern const param_ops param_ops_uint;
extern const param_ops param_ops_ulong;
extern const param_ops param_ops_ullong;
extern const param_ops param_ops_bool;
extern const param_ops param_ops_bool_int;
extern const param_ops param_ops_charp;
extern const param_ops param_ops_string;
extern const param_ops param_array_ops;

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

/* A bounded unsigned setting: -EINVAL without a value or outside [min, max]. */
[[nodiscard]] int param_set_uint_minmax(const char *val, const kernel_param *kp, unsigned min,
					unsigned max);
/* Frees a string-pointer value this code allocated, and clears the pointer. */
void param_free_charp(void *arg);

/* The parameter mutex of a module, or the global one for built-in parameters (null). */
void kernel_param_lock(struct module *mod);
void kernel_param_unlock(struct module *mod);

/* The kernel's own component parameters, for the command-line passes. */
extern const kernel_param kernel_params_builtin[];
extern const unsigned kernel_params_builtin_count;
}
