/*
 * Least forms of the services the library calls and other subsystems own,
 * in both trees: the call trace of the register dumps, the memory
 * and file-system helpers, path names, the
 * identity of the running task and the kernel's release text. Each is
 * declared in its owner's header and is the smallest honest body: what it
 * does is what the owner's version does, minus what needs the owner's
 * machinery (noted at each). They go when their owners land.
 */
#include <norva/blk_mq.h>
#include <norva/bio.h>
#include <norva/blkdev.h>
#include <norva/bug.h>
#include <norva/cred.h>
#include <norva/dentry.h>
#include <norva/devres.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fs_helpers.h>
#include <norva/kernel.h>
#include <norva/mm.h>
#include <norva/mm_helpers.h>
#include <norva/module.h>
#include <norva/fs.h>
#include <norva/lru.h>
#include <norva/page_cache.h>
#include <norva/writeback.h>
#include <norva/panic.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/uts_namespace.h>
#include <norva/workqueue.h>

#include <asm/current.h>
#include <asm/irqflags.h>
#include <asm/stop.h>

extern "C" {

const char kernel_release[] = NORVA_RELEASE;
const char kernel_version[] = "#1 PREEMPT";
const char kernel_preempt_model[] = "preempt";

ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *pos, const void *from,
				size_t available)
{
	loff_t p = *pos;
	if (p < 0)
		return -EINVAL;
	if (u64(p) >= available || !count)
		return 0;
	count = min(count, available - size_t(p));
	memcpy(to, static_cast<const char *>(from) + p, count);
	*pos = p + loff_t(count);
	return ssize_t(count);
}

/* Reports name the running task. */
const char *early_task_comm(void)
{
	return get_current()->comm;
}

int early_task_pid(void)
{
	return get_current()->pid;
}

unsigned early_task_uid(void)
{
	const cred *c = get_current()->cred;
	return c ? c->uid.val : 0;
}
}
