/* What the SPI core's files share among themselves. */
#pragma once

#include <norva/percpu.h>
#include <norva/pm_runtime.h>
#include <norva/preempt.h>
#include <norva/spi.h>

extern "C" {
/* The 28 counter files of devices and controllers, in the directory "statistics". */
extern const sysfs_attribute_group spi_statistics_group;
void spi_count_transfer(spi_bus_controller *ctlr, spi_device *spi, const spi_transfer *xfer);
spi_counters *spi_counters_allocate(void);
void spi_counters_free(spi_counters *c);
/* Creates the devices of the controller's device-tree children. */
void spi_enumerate_of_children(spi_bus_controller *ctlr);
/* Unregisters every device of the controller. */
void spi_unregister_children(spi_bus_controller *ctlr);
/* The core's batch runner over a controller's run-one-transfer callback. */
int spi_default_run_batch(spi_bus_controller *ctlr, spi_transfer_batch *batch);
/* Ends a batch: buffers, undo records, unpreparation, completion. */
void spi_finish_batch(spi_bus_controller *ctlr, spi_transfer_batch *batch);
/* The size in bytes a word of `bits` bits takes in memory. */
unsigned spi_word_bytes(unsigned bits);
}

/* Runtime power of the controller's parent around hardware use. */
static inline int spi_parent_resume(spi_bus_controller *ctlr)
{
	int err = pm_runtime_resume_with_flags(ctlr->dev.parent, PM_RT_TAKE_USAGE);
	if (err < 0) {
		pm_rt_usage_put(ctlr->dev.parent);
		return err;
	}
	return 0;
}

static inline void spi_parent_idle(spi_bus_controller *ctlr)
{
	pm_runtime_mark_busy(ctlr->dev.parent);
	(void)__pm_runtime_suspend(ctlr->dev.parent, PM_RT_TAKE_USAGE | PM_RT_ASYNC | PM_RT_AUTO);
}

/*
 * One writer's update of a counter record: the sequence odd around it,
 * preemption off, so a reader retries instead of seeing half of it.
 */
template <typename F>
static inline void spi_counters_update(spi_counters *c, F change)
{
	if (!c)
		return;
	spi_counters *mine = this_cpu_ptr(c);
	__atomic_store_n(&mine->sequence, mine->sequence + 1, __ATOMIC_RELEASE);
	change(*mine);
	__atomic_store_n(&mine->sequence, mine->sequence + 1, __ATOMIC_RELEASE);
}

/* Bumps one counter of both the controller and the device. */
static inline void spi_count_both(spi_bus_controller *ctlr, spi_device *spi,
				  u64 spi_counters::*field)
{
	preempt_disable();
	spi_counters_update(ctlr->counters, [field](spi_counters &c) { c.*field += 1; });
	spi_counters_update(spi->counters, [field](spi_counters &c) { c.*field += 1; });
	preempt_enable();
}

#define SPI_COUNT_BOTH(ctlr, spi, field) spi_count_both(ctlr, spi, &spi_counters::field)
