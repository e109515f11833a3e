/*
 * Least forms of services that the out-of-memory killer owns, in both
 * trees, for the process file system's files. Each goes when its owner
 * lands.
 */
#include <norva/mm_area.h>
#include <norva/oom.h>
#include <norva/sched.h>
#include <norva/seq_file.h>
#include <norva/signal.h>

extern "C" {

/*
 * The killer's badness without its policy: the task's resident pages, swap
 * entries and page-table pages, moved by the adjustment in thousandths of
 * totalpages; the never-kill value for kernel threads and for -1000.
 */
long oom_badness(task_struct *t, unsigned long totalpages)
{
	if ((t->flags & TASK_FLAG_KERNEL_THREAD) || !t->mm || !t->signal)
		return OOM_BADNESS_NEVER;
	long adj = t->signal->oom_score_adj;
	if (adj == -1000)
		return OOM_BADNESS_NEVER;
	mm_struct *mm = t->mm;
	long points = long(mm->rss[MM_ANONPAGES] + mm->rss[MM_FILEPAGES] + mm->rss[MM_SHMEMPAGES] +
			   mm->rss[MM_SWAPENTS]) +
		      mm->page_table_bytes / 4096;
	return points + adj * long(totalpages / 1000);
}
}
