/*
 * Byte order. Everything that crosses a boundary (disk, wire, DMA
 * descriptors, ELF, device tree) is stored in one of the strong types below,
 * whose value cannot be read as an integer without its conversion. The
 * console is big-endian and the host tests little-endian, so a missing
 * conversion fails a host test.
 */
#pragma once

#include <norva/types.h>

#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
#define NORVA_BIG_ENDIAN 1
#else
#define NORVA_BIG_ENDIAN 0
#endif

static constexpr u16 swab16(u16 x)
{
	return __builtin_bswap16(x);
}
static constexpr u32 swab32(u32 x)
{
	return __builtin_bswap32(x);
}
static constexpr u64 swab64(u64 x)
{
	return __builtin_bswap64(x);
}

namespace norva::detail
{
template <typename T, bool Big>
struct endian_word {
	T raw; /* as stored, never read directly */
	friend constexpr bool operator==(endian_word a, endian_word b) { return a.raw == b.raw; }
	friend constexpr endian_word operator|(endian_word a, endian_word b)
	{
		return {T(a.raw | b.raw)};
	}
	friend constexpr endian_word operator&(endian_word a, endian_word b)
	{
		return {T(a.raw & b.raw)};
	}
	constexpr endian_word &operator|=(endian_word b)
	{
		raw |= b.raw;
		return *this;
	}
	constexpr endian_word &operator&=(endian_word b)
	{
		raw &= b.raw;
		return *this;
	}
};

template <typename T>
constexpr T swab(T x)
{
	if constexpr (sizeof(T) == 2)
		return swab16(x);
	else if constexpr (sizeof(T) == 4)
		return swab32(x);
	else
		return swab64(x);
}

template <typename T, bool Big>
constexpr T to_cpu(endian_word<T, Big> v)
{
	return (Big == bool(NORVA_BIG_ENDIAN)) ? v.raw : swab(v.raw);
}

template <typename T, bool Big>
constexpr endian_word<T, Big> from_cpu(T v)
{
	return {(Big == bool(NORVA_BIG_ENDIAN)) ? v : swab(v)};
}
} // namespace norva::detail

typedef norva::detail::endian_word<u16, true> be16;
typedef norva::detail::endian_word<u32, true> be32;
typedef norva::detail::endian_word<u64, true> be64;
typedef norva::detail::endian_word<u16, false> le16;
typedef norva::detail::endian_word<u32, false> le32;
typedef norva::detail::endian_word<u64, false> le64;

static_assert(sizeof(be16) == 2 && sizeof(be32) == 4 && sizeof(be64) == 8);
static_assert(sizeof(le16) == 2 && sizeof(le32) == 4 && sizeof(le64) == 8);
static_assert(alignof(be32) == alignof(u32) && alignof(le64) == alignof(u64));

static constexpr u16 be16_to_cpu(be16 v)
{
	return norva::detail::to_cpu(v);
}
static constexpr u32 be32_to_cpu(be32 v)
{
	return norva::detail::to_cpu(v);
}
static constexpr u64 be64_to_cpu(be64 v)
{
	return norva::detail::to_cpu(v);
}
static constexpr u16 le16_to_cpu(le16 v)
{
	return norva::detail::to_cpu(v);
}
static constexpr u32 le32_to_cpu(le32 v)
{
	return norva::detail::to_cpu(v);
}
static constexpr u64 le64_to_cpu(le64 v)
{
	return norva::detail::to_cpu(v);
}
static constexpr be16 cpu_to_be16(u16 v)
{
	return norva::detail::from_cpu<u16, true>(v);
}
static constexpr be32 cpu_to_be32(u32 v)
{
	return norva::detail::from_cpu<u32, true>(v);
}
static constexpr be64 cpu_to_be64(u64 v)
{
	return norva::detail::from_cpu<u64, true>(v);
}
static constexpr le16 cpu_to_le16(u16 v)
{
	return norva::detail::from_cpu<u16, false>(v);
}
static constexpr le32 cpu_to_le32(u32 v)
{
	return norva::detail::from_cpu<u32, false>(v);
}
static constexpr le64 cpu_to_le64(u64 v)
{
	return norva::detail::from_cpu<u64, false>(v);
}

/* Unaligned access to byte-order words in packed records and byte streams. */
static inline u16 get_unaligned_be16(const void *p)
{
	const u8 *b = static_cast<const u8 *>(p);
	return u16(b[0] << 8 | b[1]);
}
static inline u32 get_unaligned_be32(const void *p)
{
	const u8 *b = static_cast<const u8 *>(p);
	return u32(b[0]) << 24 | u32(b[1]) << 16 | u32(b[2]) << 8 | b[3];
}
static inline u64 get_unaligned_be64(const void *p)
{
	const u8 *b = static_cast<const u8 *>(p);
	return u64(get_unaligned_be32(b)) << 32 | get_unaligned_be32(b + 4);
}
static inline u16 get_unaligned_le16(const void *p)
{
	const u8 *b = static_cast<const u8 *>(p);
	return u16(b[1] << 8 | b[0]);
}
static inline u32 get_unaligned_le32(const void *p)
{
	const u8 *b = static_cast<const u8 *>(p);
	return u32(b[3]) << 24 | u32(b[2]) << 16 | u32(b[1]) << 8 | b[0];
}
static inline u64 get_unaligned_le64(const void *p)
{
	const u8 *b = static_cast<const u8 *>(p);
	return u64(get_unaligned_le32(b + 4)) << 32 | get_unaligned_le32(b);
}
static inline void put_unaligned_be16(u16 v, void *p)
{
	u8 *b = static_cast<u8 *>(p);
	b[0] = u8(v >> 8);
	b[1] = u8(v);
}
static inline void put_unaligned_be32(u32 v, void *p)
{
	u8 *b = static_cast<u8 *>(p);
	b[0] = u8(v >> 24);
	b[1] = u8(v >> 16);
	b[2] = u8(v >> 8);
	b[3] = u8(v);
}
static inline void put_unaligned_be64(u64 v, void *p)
{
	put_unaligned_be32(u32(v >> 32), p);
	put_unaligned_be32(u32(v), static_cast<u8 *>(p) + 4);
}
static inline void put_unaligned_le16(u16 v, void *p)
{
	u8 *b = static_cast<u8 *>(p);
	b[0] = u8(v);
	b[1] = u8(v >> 8);
}
static inline void put_unaligned_le32(u32 v, void *p)
{
	u8 *b = static_cast<u8 *>(p);
	b[0] = u8(v);
	b[1] = u8(v >> 8);
	b[2] = u8(v >> 16);
	b[3] = u8(v >> 24);
}
static inline void put_unaligned_le64(u64 v, void *p)
{
	put_unaligned_le32(u32(v), p);
	put_unaligned_le32(u32(v >> 32), static_cast<u8 *>(p) + 4);
}
