/*
 * Radio kill switches: one record per radio transmitter a driver
 * registers, blocked by software (a user request) or by hardware (a
 * physical switch or firmware). The core publishes the state through the
 * "rfkill" class, /dev/rfkill and LED triggers, and calls the driver back
 * to apply soft blocks.
 */
#pragma once

#include <norva/device.h>
#include <norva/leds.h>
#include <norva/list.h>
#include <norva/spinlock.h>
#include <norva/types.h>
#include <norva/workqueue.h>

/* Switch types; 0 ("all") appears only in requests. */
enum : u8 {
	RFKILL_TYPE_ALL = 0,
	RFKILL_TYPE_WLAN = 1,
	RFKILL_TYPE_BLUETOOTH = 2,
	RFKILL_TYPE_UWB = 3,
	RFKILL_TYPE_WIMAX = 4,
	RFKILL_TYPE_WWAN = 5,
	RFKILL_TYPE_GPS = 6,
	RFKILL_TYPE_FM = 7,
	RFKILL_TYPE_NFC = 8,
	RFKILL_TYPE_COUNT = 9,
};

/* Event operations. */
enum : u8 { RFKILL_OP_ADD = 0, RFKILL_OP_DEL = 1, RFKILL_OP_CHANGE = 2, RFKILL_OP_CHANGE_ALL = 3 };

/* The record read from and written to /dev/rfkill (the first 8 bytes: the first version). */
struct [[gnu::packed]] rfkill_event_record {
	u32 idx;
	u8 type;
	u8 op;
	u8 soft;
	u8 hard;
	u8 hard_block_reasons;
};
static_assert(sizeof(rfkill_event_record) == 9);

struct rfkill_switch;

struct rfkill_switch_ops {
	void (*poll)(rfkill_switch *sw, void *data);
	void (*query)(rfkill_switch *sw, void *data);
	int (*set_block)(void *data, bool blocked);
};

/* Bits of rfkill_switch::state. */
constexpr u32 RFKILL_BLOCK_HW = 1u << 0, RFKILL_BLOCK_SW = 1u << 1, RFKILL_BLOCK_SW_PREV = 1u << 2,
	      RFKILL_BLOCK_ANY = RFKILL_BLOCK_HW | RFKILL_BLOCK_SW | RFKILL_BLOCK_SW_PREV,
	      RFKILL_BLOCK_SW_SETCALL = 1u << 31;

struct rfkill_switch {
	u8 type;
	u32 state;
	spinlock lock;
	unsigned long hard_block_reasons;
	u32 idx;
	u8 registered;
	u8 persistent;
	u8 polling_paused;
	u8 suspended;
	u8 need_sync;
	const rfkill_switch_ops *ops;
	void *data;
	led_trigger led_trigger;
	const char *led_trigger_name;
	device dev;
	list_head node;
	delayed_work_item poll_work; /* the driver's poll every 5 s */
	work_item change_work;       /* the change uevent and event */
	work_item sync_work;         /* the type's global state applied */
	char name[];
};

extern "C" {
[[nodiscard]] rfkill_switch *rfkill_alloc(const char *name, device *parent, u8 type,
					  const rfkill_switch_ops *ops, void *data);
[[nodiscard]] int rfkill_register(rfkill_switch *sw);
void rfkill_unregister(rfkill_switch *sw);
void rfkill_destroy(rfkill_switch *sw);
bool rfkill_set_hw_state_reason(rfkill_switch *sw, bool blocked, unsigned long reason);
bool rfkill_set_soft_state(rfkill_switch *sw, bool blocked);
void rfkill_set_both_states(rfkill_switch *sw, bool soft, bool hard);
/* Before registration only: the initial soft state, kept over suspend (persistent). */
void rfkill_preset_soft_state(rfkill_switch *sw, bool blocked);
/* Before registration only: the name of the switch's own LED trigger. */
void rfkill_set_led_name(rfkill_switch *sw, const char *name);
bool rfkill_blocked(rfkill_switch *sw);
void rfkill_pause_polling(rfkill_switch *sw);
void rfkill_resume_polling(rfkill_switch *sw);
/* "rfkill.default_state": 1 unblocked, 0 blocked. */
extern unsigned rfkill_default_state;
}
