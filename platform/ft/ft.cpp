// Camera factory library stand-in: records the preview request in the log.
#include <ft.h>

#include <android/log.h>

extern "C" int ft_camera_preview(int camera) {
  __android_log_print(ANDROID_LOG_INFO, "libft", "ft_camera_preview camera=%d", camera);
  return 0;
}
