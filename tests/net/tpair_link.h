/*
 * The link of one end of a test device pair: what the end does to the
 * frames it sends before the other end receives them (tpair_faults.h:
 * losses, duplicates, delays and reordering, deterministic from a seed).
 * With no faults set a frame is handed over at once, as a plain wire would.
 */
#pragma once

#include <norva/hrtimer.h>
#include <norva/skbuff.h>

#include "tpair_faults.h"

struct net_device;

struct tpair_link {
	net_device *dev;
	/* Hands a frame to the other end (or drops it when that end is down). */
	void (*deliver)(net_device *dev, skbuff *skb);
	tpair_faults faults; /* the settings and the counts since they were set */
	u32 random;          /* the generator's state */
	skbuff_queue held;   /* frames not yet due, in order of their due times */
	hrtimer timer;       /* at the first held frame's due time */
};

void tpair_link_init(tpair_link *l, net_device *dev, void (*deliver)(net_device *, skbuff *));
/* A frame the end sends (orphaned, without a route): lost, held or handed over. */
void tpair_link_send(tpair_link *l, skbuff *skb);
/* Frees the held frames: the end goes down. */
void tpair_link_flush(tpair_link *l);
/* TPAIR_SET_FAULTS or TPAIR_GET_FAULTS with the user's record at data. */
[[nodiscard]] int tpair_link_ioctl(tpair_link *l, void *data, unsigned cmd);
