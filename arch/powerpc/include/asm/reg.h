/*
 * Register numbers and bits of the 750CL family: special-purpose register
 * numbers, machine-state bits, the hardware-implementation register bits the
 * kernel sets, and segment-register keys. Constants only (also used by the
 * host tests and by assembly); the accessors are in asm/spr.h.
 */
#pragma once

/* Machine state (MSR). */
#define MSR_POW 0x00040000
#define MSR_EE  0x00008000
#define MSR_PR  0x00004000
#define MSR_FP  0x00002000
#define MSR_ME  0x00001000
#define MSR_FE0 0x00000800
#define MSR_SE  0x00000400
#define MSR_BE  0x00000200
#define MSR_FE1 0x00000100
#define MSR_IP  0x00000040
#define MSR_IR  0x00000020
#define MSR_DR  0x00000010
#define MSR_RI  0x00000002
#define MSR_LE  0x00000001

/* The kernel's machine state: machine check on, translation on, recoverable. */
#define MSR_KERNEL (MSR_ME | MSR_RI | MSR_IR | MSR_DR)

/* Special-purpose register numbers. */
#define SPR_XER    1
#define SPR_LR     8
#define SPR_CTR    9
#define SPR_DSISR  18
#define SPR_DAR    19
#define SPR_DEC    22
#define SPR_SDR1   25
#define SPR_SRR0   26
#define SPR_SRR1   27
#define SPR_SPRG0  272
#define SPR_SPRG1  273
#define SPR_SPRG2  274
#define SPR_SPRG3  275
#define SPR_SPRG4  276
#define SPR_PVR    287
#define SPR_TBL    268 /* time base, read form */
#define SPR_TBU    269
#define SPR_IBAT0U 528 /* IBATnU = 528 + 2n, IBATnL = 529 + 2n (n < 4) */
#define SPR_DBAT0U 536
#define SPR_IBAT4U 560 /* the high BATs, effective with HID4 bit 0x02000000 */
#define SPR_DBAT4U 568
#define SPR_GQR0   912
#define SPR_HID2   920 /* 750CL and Gekko: paired singles, quantisation */
#define SPR_HID0   1008
#define SPR_HID1   1009
#define SPR_HID4   1011 /* 750CL; HID2 on 603-class processors */
#define SPR_DABR   1013
#define SPR_1014   1014
#define SPR_1015   1015
#define SPR_1016   1016
#define SPR_L2CR   1017
#define SPR_L3CR   1018
#define SPR_ICTC   1019
#define SPR_MMCR0  952 /* performance monitor control */
#define SPR_PMC1   953

/* MMCR0: PMC1's event in bits 0x1fc0; event 2 counts completed instructions. */
#define MMCR0_PMC1_INSTRUCTIONS (2u << 6)

/* HID0. */
#define HID0_DOZE  0x00800000
#define HID0_NAP   0x00400000
#define HID0_SLEEP 0x00200000
#define HID0_DPM   0x00100000
#define HID0_ICE   0x00008000
#define HID0_DCE   0x00004000
#define HID0_ICFI  0x00000800
#define HID0_DCI   0x00000400

/* L2CR. */
#define L2CR_L2E  0x80000000
#define L2CR_L2I  0x00200000
#define L2CR_L2IP 0x00000001

/* HID4 of the 750CL: the high BATs are enabled. */
#define HID4_SBE 0x02000000

/* Segment registers: key bits and the 24-bit virtual segment ID. */
#define SR_KS      0x40000000
#define SR_KP      0x20000000
#define SR_VSID    0x00ffffff
#define SR_NUMBERS 16

/* Exception vectors: the program check that a trap raises. */
#define PPC_INST_TRAP 0x7fe00008
