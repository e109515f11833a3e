/* Memory barriers of the 750CL. One processor: the smp_ forms order only the compiler. */
#pragma once

#define mb()  __asm__ __volatile__("sync" : : : "memory")
#define rmb() __asm__ __volatile__("sync" : : : "memory")
#define wmb() __asm__ __volatile__("sync" : : : "memory")
/* Orders accesses to caching-inhibited storage (device registers). */
#define eieio() __asm__ __volatile__("eieio" : : : "memory")
#define isync() __asm__ __volatile__("isync" : : : "memory")

#define smp_mb()  __asm__ __volatile__("" : : : "memory")
#define smp_rmb() __asm__ __volatile__("" : : : "memory")
#define smp_wmb() __asm__ __volatile__("" : : : "memory")
