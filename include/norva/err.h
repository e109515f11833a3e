/*
 * Error pointers: a function that returns a pointer returns a negative error
 * number in its place, in the top MAX_ERRNO values of the address space.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/errno.h>
#include <norva/types.h>

static inline bool IS_ERR_VALUE(uintptr_t x)
{
	return unlikely(x >= (uintptr_t)-MAX_ERRNO);
}

template <typename T = void>
[[nodiscard]] static inline T *ERR_PTR(long error)
{
	return reinterpret_cast<T *>(static_cast<intptr_t>(error));
}

[[nodiscard]] static inline long PTR_ERR(const void *ptr)
{
	return static_cast<long>(reinterpret_cast<intptr_t>(ptr));
}

[[nodiscard]] static inline bool IS_ERR(const void *ptr)
{
	return IS_ERR_VALUE(reinterpret_cast<uintptr_t>(ptr));
}

[[nodiscard]] static inline bool IS_ERR_OR_NULL(const void *ptr)
{
	return !ptr || IS_ERR(ptr);
}

/* Converts an error pointer of one type into another without a cast at the call site. */
template <typename T>
[[nodiscard]] static inline T *ERR_CAST(const void *ptr)
{
	return reinterpret_cast<T *>(const_cast<void *>(ptr));
}

/* 0 for a valid pointer, the error otherwise. */
[[nodiscard]] static inline int PTR_ERR_OR_ZERO(const void *ptr)
{
	return IS_ERR(ptr) ? static_cast<int>(PTR_ERR(ptr)) : 0;
}
