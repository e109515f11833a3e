/* Compiler attributes, barriers and the annotations shared by all kernel code. */
#pragma once

#define __section(s) __attribute__((__section__(s)))
#define __aligned(n) __attribute__((__aligned__(n)))
#define __packed     __attribute__((__packed__))
#define __noinline   __attribute__((__noinline__))
#ifndef __always_inline /* the host C library has the same one */
#define __always_inline inline __attribute__((__always_inline__))
#endif
#define __cold         __attribute__((__cold__))
#define __noreturn     __attribute__((__noreturn__))
#define __used         __attribute__((__used__))
#define __unused       __attribute__((__unused__))
#define __weak         __attribute__((__weak__))
#define __printf(a, b) __attribute__((__format__(printf, a, b)))
#define __scanf(a, b)  __attribute__((__format__(scanf, a, b)))
#define __must_check   [[nodiscard]]
#define __fallthrough  [[fallthrough]]

#define likely(x)   __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)

/* Stops the compiler from moving memory accesses across this point. */
#define barrier() __asm__ __volatile__("" : : : "memory")

/* Reads and writes that the compiler must perform exactly once, as written. */
#define load_once(x)     (*(const volatile __typeof__(x) *)&(x))
#define store_once(x, v) (*(volatile __typeof__(x) *)&(x) = (v))

#define __stringify_1(x) #x
#define __stringify(x)   __stringify_1(x)

/*
 * Thread-safety annotations: checked by clang's analysis in the host test
 * build; they cost nothing on the console.
 */
#if defined(__clang__)
#define NORVA_TSA(x) __attribute__((x))
#else
#define NORVA_TSA(x)
#endif
#define CAPABILITY(x)             NORVA_TSA(capability(x))
#define SCOPED_CAPABILITY         NORVA_TSA(scoped_lockable)
#define GUARDED_BY(x)             NORVA_TSA(guarded_by(x))
#define PT_GUARDED_BY(x)          NORVA_TSA(pt_guarded_by(x))
#define REQUIRES(...)             NORVA_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...)      NORVA_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...)              NORVA_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...)              NORVA_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...)          NORVA_TSA(try_acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...)       NORVA_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE_SHARED(...)       NORVA_TSA(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...)   NORVA_TSA(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...)             NORVA_TSA(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS NORVA_TSA(no_thread_safety_analysis)

/*
 * The kernel's C-library-named functions (memcpy, strlen, snprintf, ...).
 * In the host unit tests they are renamed in the combined kernel object so
 * that they never replace the host's own; test code reaches the kernel's
 * versions through KLIBC(name), which is the plain name everywhere else.
 */
#ifdef NORVA_HOST_TEST
#define KLIBC(name) k_##name
#else
#define KLIBC(name) name
#endif

/* Early return of a negative error. */
#define TRY(e)                       \
	do {                         \
		int err_ = (e);      \
		if (err_ < 0)        \
			return err_; \
	} while (0)
