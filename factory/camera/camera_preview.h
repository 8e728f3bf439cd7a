/* Names exported by camera_preview_test (C linkage) and shared between its program
 * and its framebuffer layer. */
#pragma once

#include <stdint.h>

#include "frame_convert.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Framebuffer layer. */
MFX_CAMERA_EXPORT int gr_init_camera1(void);
MFX_CAMERA_EXPORT void gr_exit_camera1(void);
MFX_CAMERA_EXPORT void gr_flip_camera1(void);
MFX_CAMERA_EXPORT void gr_fill_blank_camera1(void);
MFX_CAMERA_EXPORT void gr_fb_blank_camera1(int blank);
MFX_CAMERA_EXPORT int gr_fb_width_camera1(void);
MFX_CAMERA_EXPORT int gr_fb_height_camera1(void);
MFX_CAMERA_EXPORT uint8_t* gr_get_mem_buf(void);
MFX_CAMERA_EXPORT void ui_update_screen_all(void);
MFX_CAMERA_EXPORT void screen_request_update(void);
MFX_CAMERA_EXPORT void redraw_screen(void);

/* Program. */
MFX_CAMERA_EXPORT int ft_camera_stop(void);
MFX_CAMERA_EXPORT int ft_camera_back_preview(void);
MFX_CAMERA_EXPORT int ft_camera_front_preview(void);
MFX_CAMERA_EXPORT int mm_camera_evt_sub(int subscribe);
/* Returns -1 and leaves *p untouched when it already holds a block or allocation fails. */
MFX_CAMERA_EXPORT int alloc_memory(uint8_t** p, int size);
MFX_CAMERA_EXPORT int free_memory(uint8_t* p);

MFX_CAMERA_EXPORT extern int fd;
MFX_CAMERA_EXPORT extern uint8_t* bufp;
MFX_CAMERA_EXPORT extern uint8_t* nv12buf_rot;
MFX_CAMERA_EXPORT extern uint8_t* I420_buf_scale;
MFX_CAMERA_EXPORT extern uint16_t* cam_buf_rgb[2];
MFX_CAMERA_EXPORT extern uint8_t* nv12buf;
MFX_CAMERA_EXPORT extern uint8_t* I420_buf;

#ifdef __cplusplus
}
#endif

/* The memory surface's pixel memory, set by the program after gr_init_camera1. */
extern uint8_t* fb_mem_camera;

#define CAMERA_LOG_TAG "mfx_camera"
#define LOGD(...) __android_log_print(ANDROID_LOG_DEBUG, CAMERA_LOG_TAG, __VA_ARGS__)
