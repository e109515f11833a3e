/*
 * The image's note: owner "Norva", type 0, and the kernel release as four
 * bytes (0, major, minor, patch level) for programs that check what they
 * run on. The release is the kernel's "0.1.0"; a host test keeps the two
 * in step.
 */
	.section .note.norva, "a", @note
	.balign	4
	.long	2f - 1f	/* name size */
	.long	4f - 3f	/* description size */
	.long	0	/* type */
1:	.asciz	"Norva"
2:	.balign	4
3:	.byte	0, 0, 1, 0
4:	.balign	4
