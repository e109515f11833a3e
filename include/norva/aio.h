/*
 * Asynchronous I/O: contexts with a completion ring mapped into the
 * process, and the calls that submit, cancel and collect requests.
 */
#pragma once

#include <norva/types.h>

struct mm_struct;

#define AIO_RING_MAGIC 0xA10A10A1u

extern "C" {
/* "aio-nr" and "aio-max-nr". */
extern unsigned long aio_nr;
extern unsigned long aio_max_nr;

/* The address space goes: kills its contexts (without unmapping) and waits for their requests. */
void exit_aio(mm_struct *mm);

/* Calls 227-231, 388 and 416. */
[[nodiscard]] long io_setup_call(u32 nr_events, u32 *ctxp);
[[nodiscard]] long io_destroy_call(u32 ctx_id);
[[nodiscard]] long io_getevents_time32_call(u32 ctx_id, long min_nr, long nr, void *events,
					    const void *timeout);
[[nodiscard]] long io_pgetevents_time32_call(u32 ctx_id, long min_nr, long nr, void *events,
					     const void *timeout, const void *sig);
[[nodiscard]] long io_pgetevents_call(u32 ctx_id, long min_nr, long nr, void *events,
				      const void *timeout, const void *sig);
[[nodiscard]] long io_submit_call(u32 ctx_id, long nr, const u32 *iocbpp);
[[nodiscard]] long io_cancel_call(u32 ctx_id, void *iocb, void *result);
}
