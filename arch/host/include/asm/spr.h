/*
 * The special-purpose and segment registers in the host tests: a register
 * file in the hosted layer, and a log of the translation instructions (tlbie,
 * sync, isync and register writes) that a test can read back.
 */
#pragma once

#include <asm/reg.h>
#include <norva/types.h>

enum class host_ppc_op : u8 { mtspr, mtsr, tlbie, sync, isync };

struct host_ppc_event {
	host_ppc_op op;
	u32 reg;   /* SPR or segment number; unused for tlbie and the barriers */
	u32 value; /* value written, or the tlbie address */
};

extern "C" {
u32 host_spr_read(unsigned n);
void host_spr_write(unsigned n, u32 v);
u32 host_sr_read(unsigned n);
void host_sr_write(unsigned n, u32 v);
void host_tlbie(unsigned long ea);
void host_ppc_barrier(host_ppc_op op);

/* The log of register writes and translation instructions since the last clear. */
size_t host_ppc_log_count(void);
const host_ppc_event *host_ppc_log_entry(size_t index);
void host_ppc_log_clear(void);
/* Clears the register file and the log. */
void host_ppc_reset(void);
}

#define mfspr(rn)    host_spr_read(rn)
#define mtspr(rn, v) host_spr_write((rn), u32(v))

static inline u32 mfpvr(void)
{
	return host_spr_read(SPR_PVR);
}
static inline u32 mfsr(unsigned n)
{
	return host_sr_read(n);
}
static inline void mtsr(unsigned n, u32 v)
{
	host_sr_write(n, v);
}
static inline void tlbie(unsigned long ea)
{
	host_tlbie(ea);
}
static inline void ppc_sync(void)
{
	host_ppc_barrier(host_ppc_op::sync);
}
static inline void ppc_isync(void)
{
	host_ppc_barrier(host_ppc_op::isync);
}
