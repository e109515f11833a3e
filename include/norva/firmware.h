/*
 * The firmware loader: images read by name from the root file system's
 * firmware directories (".zst" and ".xz" files unpacked), shared between
 * concurrent requests of one name, and remembered on their devices so that
 * they can be read again before a system sleep.
 */
#pragma once

#include <norva/completion.h>
#include <norva/gfp.h>
#include <norva/list.h>
#include <norva/moduleparam.h>
#include <norva/refcount.h>
#include <norva/types.h>

struct device;
struct module;
struct page;

enum fw_status : int {
	fw_status_unknown = 0,
	fw_status_done = 2,
	fw_status_aborted = 3,
};

struct fw_image_cache;

/* One loaded image, shared by the requests of its name. */
struct fw_image_buf {
	refcount_t ref;
	list_head list;
	fw_image_cache *cache;
	completion done;
	int status;
	void *data;
	size_t size;
	size_t allocated_size;
	size_t offset;
	u32 opt_flags;
	u8 is_paged;
	page **pages;
	int nr_pages;
	int page_array_size;
	const char *name;
};

struct firmware {
	size_t size;
	const u8 *data;
	fw_image_buf *priv;
};

/* Request flags. */
constexpr u32 FW_OPT_UEVENT = 0x1;
constexpr u32 FW_OPT_NOWAIT = 0x2;
constexpr u32 FW_OPT_USERHELPER = 0x4;
constexpr u32 FW_OPT_NO_WARN = 0x8;
constexpr u32 FW_OPT_NOCACHE = 0x10;
constexpr u32 FW_OPT_NOFALLBACK = 0x20;
constexpr u32 FW_OPT_PARTIAL = 0x80;

extern "C" {
[[nodiscard]] int request_firmware(const firmware **fw, const char *name, device *dev);
[[nodiscard]] int firmware_request_nowarn(const firmware **fw, const char *name, device *dev);
[[nodiscard]] int request_firmware_direct(const firmware **fw, const char *name, device *dev);
/* Reads at most size bytes of the file from offset into buf (nothing cached or shared). */
/* Reads the whole image into the caller's buffer of size bytes (nothing cached or shared). */
[[nodiscard]] int firmware_read_into(const firmware **fw, const char *name, device *dev, void *buf,
				     size_t size);
[[nodiscard]] int firmware_read_partial(const firmware **fw, const char *name, device *dev,
					void *buf, size_t size, size_t offset);
[[nodiscard]] int request_firmware_nowait(module *owner, bool uevent, const char *name, device *dev,
					  gfp_mask gfp, void *context,
					  void (*cont)(const firmware *fw, void *context));
void release_firmware(const firmware *fw);
[[nodiscard]] int firmware_request_cache(device *dev, const char *name);
/* "firmware_class.path=": the directory searched first. */
/* The "firmware_class.path" parameter: the first directory searched. */
extern param_string_desc firmware_path_param;
/* Start-up: the cache, its notifiers and system-core hook; 0 or an error. */
int firmware_loader_start(void);

/* The reader of files, replaceable by the host tests and the benchmark. */
typedef ssize_t (*firmware_file_reader)(const char *path, s64 offset, void **buf, size_t buf_size,
					size_t *file_size);
extern firmware_file_reader firmware_read_file;
/* The name's buffer reference count on the cache list (0: none), for tests. */
unsigned firmware_buffer_refs(const char *name);
}
