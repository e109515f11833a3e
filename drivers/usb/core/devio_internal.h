/*
 * What the USB device files share between their synchronous commands
 * (devio.cc) and their asynchronous requests and mapped buffers
 * (devio_async.cc): the per-file state and the interface checks.
 */
#pragma once

#include <norva/cred.h>
#include <norva/fs.h>
#include <norva/list.h>
#include <norva/mm.h>
#include <norva/mm_area.h>
#include <norva/pid.h>
#include <norva/scatterlist.h>
#include <norva/spinlock.h>
#include <norva/usb.h>
#include <norva/wait.h>

/* One open device file. */
struct usbfs_file_state {
	list_head list;
	usb_device *dev;
	file *f;
	u32 claimed;
	u32 allowed;
	bool privileges_dropped;
	/* The lock (interrupts off) guards the request lists against completions. */
	spinlock lock;
	list_head pending;
	list_head completed;
	list_head areas;
	u32 disabled_bulk; /* by bulk address: endpoint number, plus 16 for IN */
	waitqueue_head wait;
	/* Suspend control: a file holds the device awake until it lets it suspend. */
	waitqueue_head wait_for_resume;
	bool not_yet_resumed;
	bool suspend_allowed;
	/* The signal sent when the device goes, with its sender (or none). */
	u32 disconnect_signr;
	u32 disconnect_context;
	pid *disconnect_pid;
	const cred *disconnect_cred;
};

/*
 * A request buffer the user mapped: whole pages of its own, so that the
 * mapping shows nothing but the buffer. It lives while it is mapped or a
 * request uses it.
 */
struct usbfs_mapped_area {
	list_head link;
	usbfs_file_state *ps;
	page *pages;
	unsigned order;
	u8 *mem;
	u32 size;
	u32 user_start;
	int map_count;
	int request_count;
};

/* Large bulk buffers go in pieces of this size when the controller takes scatter lists. */
constexpr u32 usbfs_piece_bytes = 16384;
/* The capability bit announcing those pieces. */
constexpr u32 usbfs_cap_scatter_pieces = 0x08;

/* One submitted asynchronous request. */
struct usbfs_request {
	list_head link;
	usbfs_file_state *ps;
	int ifnum;       /* -1 for endpoint 0 without an interface */
	u32 user_buffer; /* where IN data goes back; 0 for OUT */
	u32 user_urb;    /* the user's record, the value reaped */
	u32 signr;       /* sent on completion, or 0 */
	pid *submitter;
	const cred *submitter_cred;
	urb *u;
	usbfs_mapped_area *area; /* the buffer's, or none */
	scatterlist *pieces;     /* a split bulk buffer's pieces, or none */
	u32 piece_count;
	u64 charged;
	s32 status;
	u8 bulk_addr; /* 0 for requests other than bulk */
	u8 bulk_status;
};

static inline void *user_ptr(u32 addr)
{
	return reinterpret_cast<void *>(uintptr_t(addr));
}

/* Whether the file's device is gone (or the file was cut off from it). */
static inline bool disconnected(const usbfs_file_state *ps)
{
	return list_empty(&ps->list) || ps->dev->state == USB_DEV_STATE_NOT_ATTACHED;
}

extern "C" {
/* The shared memory limit of request buffers: false when the bytes do not fit. */
[[nodiscard]] bool usbfs_charge(u64 bytes);
void usbfs_uncharge(u64 bytes);
/*
 * Snooping: a transfer's line at its submission (the length and, for a
 * synchronous one, the time-out) or completion (the actual length and the
 * status); user_urb names an asynchronous request (0 for a synchronous
 * one). Then its data, at most usbfs_snoop_max bytes.
 */
void usbfs_log_urb(usb_device *udev, u32 user_urb, u32 pipe, bool submit, u32 length, int value);
void usbfs_snoop_data(const void *data, u32 length);

/* The interface checks of the commands (devio.cc): 0 or an error. */
[[nodiscard]] int check_interface(usbfs_file_state *ps, unsigned ifnum);
/* The interface number an endpoint address belongs to, or an error. */
[[nodiscard]] int find_interface_of_endpoint(usb_device *udev, unsigned address);
[[nodiscard]] int check_ctrlrecip(usbfs_file_state *ps, u8 request_type, u8 request, u16 index);

/* Asynchronous requests (devio_async.cc). */
[[nodiscard]] long usbfs_submit(usbfs_file_state *ps, void *arg);
[[nodiscard]] long usbfs_discard(usbfs_file_state *ps, unsigned long user_urb);
/* Reaps the oldest completed request into the user's record; waits unless told not to. */
[[nodiscard]] long usbfs_reap(usbfs_file_state *ps, void *arg, bool wait);
/* Kills the pending requests of one interface, or all of them. */
void usbfs_kill_requests(usbfs_file_state *ps, int ifnum, bool all);
usbfs_request *usbfs_take_completed(usbfs_file_state *ps);
void usbfs_request_free(usbfs_request *rq);
/* The file's read: the device and configuration descriptors from *pos on. */
[[nodiscard]] ssize_t usbfs_read(file *f, char *buf, size_t count, s64 *pos);
/* The file's mmap: a request buffer of whole pages. */
[[nodiscard]] int usbfs_mmap(file *f, vm_area_struct *area);
}
