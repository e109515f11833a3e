/*
 * The boot wrapper's shared declarations: its fixed-width types, the three
 * operation tables through which its parts meet (platform, device tree,
 * console), the loader hand-over record, and the boundary symbols of the
 * wrapper image. The wrapper is a freestanding program of its own: nothing
 * here comes from the kernel.
 */
#ifndef BOOT_BOOTWRAP_H
#define BOOT_BOOTWRAP_H

#include <stddef.h>
#include <stdint.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int32_t s32;
typedef int64_t s64;
typedef uintptr_t uptr;

/*
 * Functions that carry C-library names (printf, exit, memcpy, ...) have
 * their plain names in the wrapper's code. The host unit tests combine the
 * wrapper's objects into one in which those names become bw_<name>, so that
 * the host keeps its own C library; test code reaches them as BLIBC(name).
 * BOOT_HOSTED marks the wrapper's code built for the host tests, and
 * BOOT_HOST_TEST the tests themselves.
 */
#ifdef BOOT_HOST_TEST
#define BLIBC(name) bw_##name
#else
#define BLIBC(name) name
#endif

#define BOOT_ALIGN(x, a)      (((x) + ((a)-1)) & ~((decltype(x))(a)-1))
#define BOOT_ALIGN_DOWN(x, a) ((x) & ~((decltype(x))(a)-1))
#define BOOT_ARRAY_SIZE(a)    (sizeof(a) / sizeof((a)[0]))

/* Big-endian reads and writes of fixed layouts (trees, headers, ELF). */
static inline u32 get_be32(const void *p)
{
	const u8 *b = static_cast<const u8 *>(p);
	return (u32)b[0] << 24 | (u32)b[1] << 16 | (u32)b[2] << 8 | b[3];
}
static inline u16 get_be16(const void *p)
{
	const u8 *b = static_cast<const u8 *>(p);
	return (u16)(b[0] << 8 | b[1]);
}
static inline void put_be32(void *p, u32 v)
{
	u8 *b = static_cast<u8 *>(p);
	b[0] = (u8)(v >> 24);
	b[1] = (u8)(v >> 16);
	b[2] = (u8)(v >> 8);
	b[3] = (u8)v;
}

/* Platform operations; an empty slot means "not provided". */
struct platform_ops {
	void (*fixups)(void);
	void (*kernel_header_hook)(const void *header);
	void *(*malloc)(unsigned long size);
	void (*free)(void *ptr);
	void *(*realloc)(void *ptr, unsigned long size);
	void (*exit)(void);
	/* Returns where the kernel's first segment goes. */
	void *(*kernel_place)(unsigned long load_size, unsigned long mem_size);
	void (*kentry)(unsigned long fdt_addr, void *kernel_entry);
};

/* Device-tree operations over node handles (libfdt offset + 1; 0 = none/root). */
struct dt_ops {
	int (*finddevice)(const char *path);
	int (*getprop)(int node, const char *name, void *buf, int buflen);
	int (*setprop)(int node, const char *name, const void *buf, int buflen);
	int (*del_node)(int node);
	int (*get_parent)(int node);
	int (*create_node)(int parent, const char *name);
	int (*find_node_by_prop_value)(int prev, const char *name, const char *val, int len);
	int (*find_node_by_compatible)(int prev, const char *compat);
	unsigned long (*finalize)(void);
	char *(*get_path)(int node, char *buf, int len);
};

/* Console operations; only write is ever set here, and only with an adapter. */
struct console_ops {
	int (*open)(void);
	void (*write)(const char *buf, int len);
	void (*cmdline_edit)(char *buf, int len, unsigned int timeout);
	void (*close)(void);
	void *data;
};

/* What platform code may fill before start(); nothing does in this image. */
struct loader_info {
	void *firmware_entry;
	u32 ramdisk_start;
	u32 ramdisk_size;
	const char *args;
	u32 args_len;
};
static_assert(sizeof(loader_info) == 20);

/* A physical memory range (start, size), as the wrapper's mapping covers it. */
struct boot_ram_range {
	u32 start;
	u32 size;
};

constexpr size_t BOOT_CMDLINE_SIZE = 2048;

extern "C" {
extern struct platform_ops platform_ops;
extern struct dt_ops dt_ops;
extern struct console_ops console_ops;
extern struct loader_info loader_info;
extern char cmdline[BOOT_CMDLINE_SIZE];

/* Stops the wrapper: the platform's exit operation, else a spin. */
[[noreturn]] void BLIBC(exit)(void);
int BLIBC(printf)(const char *fmt, ...) __attribute__((format(__printf__, 1, 2)));
void flush_cache(void *addr, unsigned long len);
/* Calls the kernel's first instruction with r3 = tree, r4 = 0, r5 = 0. */
void boot_call_kernel(void *entry, unsigned long fdt_addr);

void platform_init(unsigned long r3, unsigned long r4, unsigned long r5, unsigned long r6,
		   unsigned long r7);
[[noreturn]] void start(void);
}

/*
 * The wrapper image's boundary symbols. In the image they come from the link
 * script; the host tests set them to buffers of their own.
 */
struct boot_image_layout {
	uptr start, end;               /* _start, _end (the heap begins at _end) */
	uptr bss_start;                /* __bss_start */
	uptr dtb_start, dtb_end;       /* the built-in tree */
	uptr kimage_start, kimage_end; /* the compressed kernel */
	uptr initrd_start, initrd_end; /* an attached initial RAM image */
	uptr esm_start, esm_end;       /* the second attached blob (empty) */
};

#ifdef BOOT_HOSTED
extern boot_image_layout boot_test_layout;
static inline const boot_image_layout &boot_image(void)
{
	return boot_test_layout;
}
#else
const boot_image_layout &boot_image(void);
#endif

#endif
