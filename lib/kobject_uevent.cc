/*
 * Object event messages: the environment of variable texts, the building
 * and numbering of an event ("action@devpath", then ACTION, DEVPATH,
 * SUBSYSTEM, the extra texts, the set's own and SEQNUM, each ending in a
 * zero byte), and synthetic events written to an object's "uevent" file.
 *
 * Events go out on the object-event netlink socket (unit 15, group 1)
 * and to the architecture's observation hook; sending with no listener
 * succeeds.
 */
#include <norva/atomic64.h>
#include <norva/bug.h>
#include <norva/ctype.h>
#include <norva/errno.h>
#include <norva/kobject.h>
#include <norva/netlink_socket.h>
#include <norva/printk.h>
#include <norva/ratelimit.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/uuid.h>

#include <asm/uevent_hooks.h>

/* Set by the object-event netlink unit when it exists. */
constinit int (*uevent_netlink_hook)(const char *msg, size_t len) = nullptr;

namespace
{

constexpr const char *uevent_action_names[] = {
    "add", "remove", "change", "move", "online", "offline", "bind", "unbind",
};

/* Removes every "MODALIAS=" text, moving the later texts down over it. */
void uevent_strip_modalias(uevent_environment *env)
{
	static constexpr char key[] = "MODALIAS=";
	for (int i = 0; i < env->envp_idx;) {
		char *text = env->envp[i];
		if (strncmp(text, key, sizeof(key) - 1)) {
			i++;
			continue;
		}
		int len = int(strlen(text)) + 1;
		char *end = env->buf + env->buflen;
		memmove(text, text + len, size_t(end - (text + len)));
		for (int j = i; j + 1 < env->envp_idx; j++)
			env->envp[j] = env->envp[j + 1] - len;
		env->envp_idx--;
		env->envp[env->envp_idx] = nullptr;
		env->buflen -= len;
	}
}

/* Builds the message and offers it to the event socket's listeners and the observation hook. */
int uevent_broadcast(const char *action, const char *devpath, const uevent_environment *env)
{
	size_t head = strlen(action) + strlen(devpath) + 2;
	size_t len = head + size_t(env->buflen);
	char *msg = static_cast<char *>(kmalloc(len, GFP_KERNEL));
	if (!msg)
		return -ENOMEM;
	snprintf(msg, head, "%s@%s", action, devpath);
	memcpy(msg + head, env->buf, size_t(env->buflen));
	arch_uevent_sent(msg, len);
	int err = uevent_netlink_hook ? uevent_netlink_hook(msg, len) : 0;
	kfree(msg);
	return err;
}

/* The action named by the first `len` characters, or -1. */
int uevent_action_lookup(const char *text, size_t len)
{
	for (unsigned i = 0; i < sizeof(uevent_action_names) / sizeof(uevent_action_names[0]);
	     i++) {
		if (strlen(uevent_action_names[i]) == len &&
		    !strncmp(uevent_action_names[i], text, len))
			return int(i);
	}
	return -1;
}

/* The synthetic event's arguments: a UUID, then " key=value" pairs of letters and digits. */
int synth_args_parse(const char *args, size_t count, uevent_environment *env)
{
	if (count < UUID_STRING_LEN) {
		return -EINVAL;
	}
	char uuid_text[UUID_STRING_LEN + 1];
	memcpy(uuid_text, args, UUID_STRING_LEN);
	uuid_text[UUID_STRING_LEN] = '\0';
	if (!uuid_text_valid(uuid_text))
		return -EINVAL;
	if (add_uevent_var(env, "SYNTH_UUID=%.*s", int(UUID_STRING_LEN), args))
		return -EINVAL;

	const char *p = args + UUID_STRING_LEN, *end = args + count;
	while (p < end) {
		if (*p++ != ' ')
			return -EINVAL;
		const char *key = p;
		while (p < end && isalnum(*p))
			p++;
		int key_len = int(p - key);
		if (!key_len || p == end || *p++ != '=')
			return -EINVAL;
		const char *val = p;
		while (p < end && isalnum(*p))
			p++;
		int val_len = int(p - val);
		if (!val_len || (p < end && *p != ' '))
			return -EINVAL;
		if (add_uevent_var(env, "SYNTH_ARG_%.*s=%.*s", key_len, key, val_len, val))
			return -EINVAL;
	}
	return 0;
}

/* Drops one trailing newline or zero byte. */
size_t trim_one(const char *buf, size_t count)
{
	if (count && (buf[count - 1] == '\n' || buf[count - 1] == '\0'))
		count--;
	return count;
}

DEFINE_RATELIMIT_STATE(synth_ratelimit, 5000, 10);

} // namespace

extern "C" {

int add_uevent_var(uevent_environment *env, const char *fmt, ...)
{
	if (env->envp_idx >= UEVENT_NUM_ENVP) {
		WARN(1, "add_uevent_var: too many keys\n");
		return -ENOMEM;
	}
	va_list ap;
	va_start(ap, fmt);
	size_t room = size_t(UEVENT_BUFFER_SIZE - env->buflen);
	int len = vsnprintf(env->buf + env->buflen, room, fmt, ap);
	va_end(ap);
	if (size_t(len) >= room) {
		WARN(1, "add_uevent_var: buffer size too small\n");
		return -ENOMEM;
	}
	env->envp[env->envp_idx++] = env->buf + env->buflen;
	env->buflen += len + 1;
	return 0;
}

atomic64 uevent_seqnum = ATOMIC64_INIT(0);

int kobject_uevent_env(kobject *kobj, uevent_action action, char *envp_ext[])
{
	const char *action_name = uevent_action_names[action];
	if (action == KOBJ_REMOVE)
		kobj->state |= KOBJ_REMOVE_SENT;

	kobject *top = kobj;
	while (!top->set && top->parent)
		top = top->parent;
	if (!top->set)
		return -EINVAL;
	kset *set = top->set;
	const kset_uevent_operations *ops = set->uevent_ops;

	if (kobj->state & KOBJ_UEVENT_SUPPRESS)
		return 0;
	if (ops && ops->filter && !ops->filter(kobj))
		return 0;
	const char *subsystem = ops && ops->name ? ops->name(kobj) : kobject_name(&set->kobj);
	if (!subsystem)
		return 0;

	uevent_environment *env =
	    static_cast<uevent_environment *>(kzalloc(sizeof(*env), GFP_KERNEL));
	if (!env)
		return -ENOMEM;
	int err = -ENOENT;
	char *devpath = kobject_build_path(kobj, GFP_KERNEL);
	if (!devpath)
		goto out;

	err = add_uevent_var(env, "ACTION=%s", action_name);
	if (!err)
		err = add_uevent_var(env, "DEVPATH=%s", devpath);
	if (!err)
		err = add_uevent_var(env, "SUBSYSTEM=%s", subsystem);
	for (unsigned i = 0; !err && envp_ext && envp_ext[i]; i++)
		err = add_uevent_var(env, "%s", envp_ext[i]);
	if (!err && ops && ops->uevent)
		err = ops->uevent(kobj, env);
	if (err)
		goto out;

	if (action == KOBJ_ADD)
		kobj->state |= KOBJ_ADD_SENT;
	else if (action == KOBJ_UNBIND)
		uevent_strip_modalias(env);

	err = add_uevent_var(env, "SEQNUM=%llu",
			     (unsigned long long)atomic64_add_return(1, &uevent_seqnum));
	if (!err)
		err = uevent_broadcast(action_name, devpath, env);
out:
	kfree(devpath);
	kfree(env);
	return err;
}

int kobject_uevent(kobject *kobj, uevent_action action)
{
	return kobject_uevent_env(kobj, action, nullptr);
}

int kobject_synth_uevent(kobject *kobj, const char *buf, size_t count)
{
	char no_uuid[] = "SYNTH_UUID=0";
	char *no_uuid_envp[] = {no_uuid, nullptr};
	const char *reason = nullptr;
	uevent_environment *env = nullptr;
	int err = -EINVAL;

	count = trim_one(buf, count);
	if (!count)
		goto out;

	{
		const char *blank = static_cast<const char *>(memchr(buf, ' ', count));
		size_t action_len = blank ? size_t(blank - buf) : count;
		int action = uevent_action_lookup(buf, action_len);
		if (action < 0) {
			reason = "unknown uevent action string";
			goto out;
		}
		if (!blank) {
			err = kobject_uevent_env(kobj, uevent_action(action), no_uuid_envp);
			goto out;
		}

		const char *args = blank + 1;
		size_t args_len = trim_one(args, count - action_len - 1);
		if (!args_len) {
			reason = "incorrect uevent action arguments";
			goto out;
		}
		env = static_cast<uevent_environment *>(kzalloc(sizeof(*env), GFP_KERNEL));
		if (!env) {
			err = -ENOMEM;
			goto out;
		}
		err = synth_args_parse(args, args_len, env);
		if (err) {
			reason = "incorrect uevent action arguments";
			goto out;
		}
		err = kobject_uevent_env(kobj, uevent_action(action), env->envp);
	}
out:
	if (err && __ratelimit(&synth_ratelimit)) {
		char *devpath = kobject_build_path(kobj, GFP_KERNEL);
		pr_warn("synth uevent: %s: %s\n", devpath ? devpath : "unknown device",
			reason ? reason : "failed to send uevent");
		kfree(devpath);
	}
	kfree(env);
	return err;
}
}
