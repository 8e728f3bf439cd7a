/* Camera factory library stand-in. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the preview of camera 0 (back) or 1 (front). Logs the request under the
 * tag "libft" and returns 0. */
int ft_camera_preview(int camera);

#ifdef __cplusplus
}
#endif
