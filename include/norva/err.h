/*
 * Error pointers: a function that returns a pointer returns a negative error
 * number in its place, in the top MAX_ERRNO values of the address space.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/errno.h>
#include <norva/types.h>

static inline bool is_error_value(uintptr_t x)
{
	return unlikely(x >= (uintptr_t)-MAX_ERRNO);
}

template <typename T = void>
[[nodiscard]] static inline T *error_ptr(long error)
{
	return reinterpret_cast<T *>(static_cast<intptr_t>(error));
}

[[nodiscard]] static inline long ptr_error(const void *ptr)
{
	return static_cast<long>(reinterpret_cast<intptr_t>(ptr));
}

[[nodiscard]] static inline bool is_error_ptr(const void *ptr)
{
	return is_error_value(reinterpret_cast<uintptr_t>(ptr));
}

[[nodiscard]] static inline bool is_error_or_null(const void *ptr)
{
	return !ptr || is_error_ptr(ptr);
}

/* Converts an error pointer of one type into another without a cast at the call site. */
template <typename T>
[[nodiscard]] static inline T *error_ptr_cast(const void *ptr)
{
	return reinterpret_cast<T *>(const_cast<void *>(ptr));
}

/* 0 for a valid pointer, the error otherwise. */
[[nodiscard]] static inline int ptr_error_or_zero(const void *ptr)
{
	return is_error_ptr(ptr) ? static_cast<int>(ptr_error(ptr)) : 0;
}
