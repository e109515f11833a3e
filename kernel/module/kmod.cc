/*
 * Module requests: the kernel asks user space to load the module that
 * provides a name it has no provider for, by running the module loader
 * program ("modprobe" setting) with "-q", "--" and the name. At most 50
 * requests are in flight; a caller waits up to 5 seconds for a slot.
 */
#include <stdarg.h>

#include <norva/async.h>
#include <norva/errno.h>
#include <norva/jiffies.h>
#include <norva/mm_helpers.h>
#include <norva/module.h>
#include <norva/module_loader.h>
#include <norva/printk.h>
#include <norva/ratelimit.h>
#include <norva/semaphore.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/umh.h>

namespace
{

constexpr int MAX_REQUESTS = 50;
constexpr long SLOT_WAIT_SECONDS = 5;

DEFINE_SEMAPHORE(request_slots, MAX_REQUESTS);
DEFINE_RATELIMIT_STATE(busy_ratelimit, 5 * HZ, 10);

char *helper_env[] = {const_cast<char *>("HOME=/"), const_cast<char *>("TERM=norva"),
		      const_cast<char *>("PATH=/sbin:/usr/sbin:/bin:/usr/bin"), nullptr};

void request_cleanup(usermodehelper_request *req)
{
	kfree(req->argv[3]); /* the name's copy */
	kfree(req->argv);
}

int run_loader(const char *name, bool wait)
{
	auto **argv = static_cast<char **>(kmalloc(5 * sizeof(char *), GFP_KERNEL));
	if (!argv)
		return -ENOMEM;
	char *copy = kstrdup(name, GFP_KERNEL);
	if (!copy) {
		kfree(argv);
		return -ENOMEM;
	}
	argv[0] = modprobe_path;
	argv[1] = const_cast<char *>("-q");
	argv[2] = const_cast<char *>("--");
	argv[3] = copy;
	argv[4] = nullptr;
	usermodehelper_request *req = usermodehelper_request_setup(
	    modprobe_path, argv, helper_env, GFP_KERNEL, nullptr, request_cleanup, nullptr);
	if (!req) {
		kfree(copy);
		kfree(argv);
		return -ENOMEM;
	}
	return usermodehelper_request_run(req,
					  (wait ? UMH_WAIT_PROC : UMH_WAIT_EXEC) | UMH_KILLABLE);
}

} // namespace

extern "C" {

int __request_module(bool wait, const char *fmt, ...)
{
	if (wait && async_current_is_call()) {
		static bool warned;
		if (!warned) {
			warned = true;
			pr_warn("request_module: waiting for a module from an asynchronous call "
				"may deadlock\n");
		}
	}
	if (!modprobe_path[0])
		return -ENOENT;
	char name[MODULE_NAME_LEN];
	va_list args;
	va_start(args, fmt);
	int len = KLIBC(vsnprintf)(name, sizeof(name), fmt, args);
	va_end(args);
	if (len >= MODULE_NAME_LEN)
		return -ENAMETOOLONG;
	int err = sem_down_timeout(&request_slots, SLOT_WAIT_SECONDS * HZ);
	if (err) {
		if (___ratelimit(&busy_ratelimit, __func__))
			pr_warn("request_module: modprobe %s cannot be processed, kmod busy with "
				"%d threads for more than %ld seconds now\n",
				name, MAX_REQUESTS, SLOT_WAIT_SECONDS);
		return err;
	}
	int ret = run_loader(name, wait);
	up(&request_slots);
	return ret;
}

} /* extern "C" */
