/*
 * The extent-map request (FS_IOC_FIEMAP) as the volume tests send it: a
 * header and room for N extents after it.
 */
#pragma once

struct fiemap_header {
	unsigned long long start, length;
	unsigned flags, mapped, count, reserved;
};
struct fiemap_extent {
	unsigned long long logical, physical, length, reserved64[2];
	unsigned flags, reserved[3];
};
static_assert(sizeof(fiemap_header) == 32 && sizeof(fiemap_extent) == 56);

template <unsigned N>
struct fiemap_request_record {
	fiemap_header h;
	fiemap_extent e[N];
};

constexpr unsigned long FS_IOC_FIEMAP = 0xC020660Bul;
