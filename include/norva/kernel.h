/* Small helpers used everywhere: record recovery, sizes, limits, alignment. */
#pragma once

#include <norva/compiler.h>
#include <norva/types.h>
#include <limits.h>

namespace norva::detail
{
template <typename T, typename M>
static __always_inline T *record_of_impl(M *node, size_t offset)
{
	static_assert(!__is_polymorphic(T), "a record with virtual functions has no fixed layout");
	return reinterpret_cast<T *>(reinterpret_cast<char *>(node) - offset);
}
template <typename T, typename M>
static __always_inline const T *record_of_impl(const M *node, size_t offset)
{
	static_assert(!__is_polymorphic(T), "a record with virtual functions has no fixed layout");
	return reinterpret_cast<const T *>(reinterpret_cast<const char *>(node) - offset);
}
template <typename T, size_t N>
char (&array_size_helper(T (&)[N]))[N];
} // namespace norva::detail

/*
 * The offset of `member` in `type`. A record may extend another by
 * inheritance (no virtual functions or bases, as everywhere here): its
 * members then lie where the same fields would in one record, which this
 * compiler guarantees, so its warning for records that are not standard
 * layout is not given here.
 */
#define record_offset(type, member)                                                             \
	(_Pragma("clang diagnostic push") _Pragma(                                              \
	    "clang diagnostic ignored \"-Winvalid-offsetof\"") __builtin_offsetof(type, member) \
	     _Pragma("clang diagnostic pop"))

/*
 * The record of type `type` in which `ptr` points at `member`. The pointer's
 * type must be that of the member: a mismatch fails to compile.
 */
#define record_of(ptr, type, member)                                                   \
	(::norva::detail::record_of_impl<type, __typeof__(((type *)nullptr)->member)>( \
	    (ptr), record_offset(type, member)))

/* Element count of an array; a pointer does not compile. */
#define ARRAY_SIZE(a) (sizeof(::norva::detail::array_size_helper(a)))

template <typename T>
static constexpr T min(T a, T b)
{
	return a < b ? a : b;
}
template <typename T>
static constexpr T max(T a, T b)
{
	return a > b ? a : b;
}
/* The smaller of two values of which 0 means "none". */
template <typename T>
static constexpr T min_not_zero(T a, T b)
{
	return !a ? b : !b ? a : min(a, b);
}
template <typename T>
static constexpr T clamp(T v, T lo, T hi)
{
	return v < lo ? lo : (v > hi ? hi : v);
}
/* Mixed-type forms name the type of the comparison explicitly. */
#define min_t(type, a, b)        ::min<type>((type)(a), (type)(b))
#define max_t(type, a, b)        ::max<type>((type)(a), (type)(b))
#define clamp_t(type, v, lo, hi) ::clamp<type>((type)(v), (type)(lo), (type)(hi))

/* Alignment to a power of two. */
template <typename T>
static constexpr T ALIGN(T x, T a)
{
	return (x + (a - 1)) & ~(a - 1);
}
template <typename T>
static constexpr T ALIGN_DOWN(T x, T a)
{
	return x & ~(a - 1);
}
template <typename T>
static constexpr bool IS_ALIGNED(T x, T a)
{
	return (x & (a - 1)) == 0;
}
template <typename T>
static constexpr bool is_power_of_2(T n)
{
	return n != 0 && (n & (n - 1)) == 0;
}

#define DIV_ROUND_UP(n, d) (((n) + (d)-1) / (d))
#define round_up(x, y)     ((((x)-1) | ((y)-1)) + 1)
#define round_down(x, y)   ((x) & ~((y)-1))

#define U8_MAX  ((u8)~0U)
#define U16_MAX ((u16)~0U)
#define U32_MAX ((u32)~0U)
#define U64_MAX ((u64)~0ULL)
#define S32_MAX ((s32)(U32_MAX >> 1))
#define S32_MIN ((s32)(-S32_MAX - 1))
#define S64_MAX ((s64)(U64_MAX >> 1))
#define S64_MIN ((s64)(-S64_MAX - 1))
