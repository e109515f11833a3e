/* Internals of the framebuffer core shared by its files. */
#pragma once

#include <norva/fb.h>

extern "C" {
/* The "graphics" class, its "fb%d" devices, /proc/fb and major 29 (fb_chrdev.cc). */
[[nodiscard]] int fb_class_start(void);
void fb_class_stop(void);
[[nodiscard]] int fb_proc_start(void);
void fb_proc_stop(void);
[[nodiscard]] int fb_chrdev_start(void);
void fb_device_create(fb_info *info);
void fb_device_destroy(fb_info *info);
extern const struct device_class fb_graphics_class;
extern bool fb_class_ready;
}
