/* The built-in device tree, compiled from dts/ by the build. */
	.section ".kernel:dtb", "a"
	.balign	8
	.incbin	"bootwrap.dtb"
