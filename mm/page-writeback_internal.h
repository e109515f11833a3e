/* The dirty-limit controller's records and steps, shared with its tests. */
#pragma once

#include <norva/backing-dev.h>
#include <norva/flex_proportions.h>
#include <norva/spinlock.h>
#include <norva/timer.h>
#include <norva/types.h>

struct task_struct;

/* The global writeback domain. */
struct dirty_domain {
	spinlock lock;
	prop_share_global completions;
	timer_list period_timer;
	unsigned long period_end;
	unsigned long limit_stamp;
	unsigned long dirty_limit;
};

/* The working record of one throttling decision (pages; the ratio has 10 fraction bits). */
struct dirty_limit_state {
	bdi_writeback_context *wb;
	prop_share_local *completions;
	unsigned long avail;
	unsigned long dirty;
	unsigned long thresh;
	unsigned long bg_thresh;
	unsigned long limit;
	unsigned long wb_dirty;
	unsigned long wb_thresh;
	unsigned long wb_bg_thresh;
	unsigned long pos_ratio;
	bool freerun;
	bool dirty_exceeded;
};

extern "C" {
unsigned long dirtyable_pages(void);
/* The two thresholds of state s from s->avail, for task t. */
void domain_dirty_limits(dirty_limit_state *s, const task_struct *t);
unsigned long dirty_device_threshold(dirty_limit_state *s, unsigned long thresh);
long position_ratio_curve(unsigned long setpoint, unsigned long dirty, unsigned long limit);
void wb_position_ratio(dirty_limit_state *s);
[[nodiscard]] int dirty_domain_init(dirty_domain *dom, gfp_mask gfp);
/* Writeback completions and dirtied pages, from the folio state changes. */
void wb_writeout_completed(bdi_writeback_context *wb, long nr);
void dirtied_pages_count(long nr);
u32 dirty_ratelimit_pages(void);
}
