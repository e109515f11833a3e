/*
 * The MINI message interface: two rings of 32-byte messages in MEM2
 * shared with the ARM co-processor's firmware, and the three registers of
 * the Dodavaziv IPC block that carry the ring positions and the doorbell.
 */
#pragma once

#include <norva/byteorder.h>
#include <norva/types.h>

/* IPC registers. */
#define HLWD_IPC_PPC_WORD 0x00 /* out-ring head << 16 | in-ring tail (ours) */
#define HLWD_IPC_DOORBELL 0x04
#define HLWD_IPC_ARM_WORD 0x08 /* in-ring head << 16 | out-ring tail (the firmware's) */

/* Request codes. */
#define MINI_CODE_PING_FAST 0x01000000u
#define MINI_CODE_PING_SLOW 0x00000000u
#define MINI_CODE_GETVERS   0x00000002u
#define MINI_CODE_PM_INFO   0x00800000u
#define MINI_CODE_SUSPEND   0x00800001u
#define MINI_CODE_MEM1_MAP  0x00800003u

#define MINI_IPC_MAX_ARGS 6

struct mini_ipc_msg {
	be32 code;
	be32 tag;
	be32 args[MINI_IPC_MAX_ARGS];
};
static_assert(sizeof(mini_ipc_msg) == 32);

/* The firmware's information header. */
struct mini_info_header {
	char magic[3];
	u8 version;
	be32 mem2_boundary;
	be32 in_ring;
	be32 in_size;
	be32 out_ring;
	be32 out_size;
};
static_assert(sizeof(mini_info_header) == 24);
static_assert(__builtin_offsetof(mini_info_header, in_ring) == 8);
static_assert(__builtin_offsetof(mini_info_header, out_size) == 20);

struct mini_ipc_state {
	mini_info_header *header;
	u32 ppc_word; /* out-ring head << 16 | in-ring tail */
	u32 in_size;
	u32 out_size;
	mini_ipc_msg *in_ring;
	mini_ipc_msg *out_ring;
	u32 tag;
};

struct hlwd_ipc {
	volatile u32 *regs;
	u32 disabled;
	mini_ipc_state *state;
};

extern "C" {
[[nodiscard]] int mini_ipc_send(u32 code, u32 tag, unsigned count, const u32 *args, bool ring);
[[nodiscard]] int mini_ipc_post(u32 code, u32 tag, unsigned count, ...);
[[nodiscard]] int mini_ipc_post_quiet(u32 code, u32 tag, unsigned count, ...);
[[nodiscard]] int mini_ipc_recv(mini_ipc_msg *reply, int max_polls);
[[nodiscard]] int mini_ipc_recv_match(mini_ipc_msg *reply, u32 code, u32 tag, int max_polls,
				      int attempts);
[[nodiscard]] int mini_ipc_call(mini_ipc_msg *reply, u32 code, int max_polls, int attempts,
				unsigned count, ...);
volatile u32 *mini_ipc_doorbell(u32 *value);
u32 mini_ipc_tag_peek(void);
void mini_ipc_tag_next(void);
u32 hlwd_ipc_status(void);

/*
 * The client over a published device: reads the header whose address the
 * word at infohdr_ptr holds, maps the rings, runs the trivial tests.
 */
[[nodiscard]] int mini_ipc_client_init(hlwd_ipc *dev, phys_addr_t infohdr_ptr);
/* The client set-up of the platform driver: the device tree names infohdr_ptr. */
[[nodiscard]] int mini_ipc_probe(hlwd_ipc *dev);
void mini_ipc_remove(hlwd_ipc *dev);
/* Publishes (or, with null, withdraws) the device the operations use. */
void hlwd_ipc_publish(hlwd_ipc *dev);

/* Registers the platform driver "hlwd-ipc" (start-up, once platform devices exist). */
[[nodiscard]] int hlwd_ipc_driver_init(void);

/* The 5 ms wait between polls; tests put their own in its place. */
void mini_ipc_set_poll_wait(void (*wait)(void));
}
