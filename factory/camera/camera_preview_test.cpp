// Camera preview factory test: shows the back or front camera's frame file, turned,
// scaled and converted to RGB565, on the framebuffer until it is stopped from outside.
#include <android/log.h>
#include <cutils/properties.h>
#include <fcntl.h>
#include <ft.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "camera_common.h"
#include "camera_preview.h"
#include "frame_convert.h"
#include "frame_file.h"

using mfx::camera::FrameStatus;
using mfx::camera::kFrameBytes;

extern "C" {
int fd = -1;              // V4L2 device of mm_camera_evt_sub; nothing here opens it
uint8_t* bufp = nullptr;  // the frame as last read whole from the frame file
uint8_t* nv12buf_rot = nullptr;
uint8_t* I420_buf_scale = nullptr;
uint16_t* cam_buf_rgb[2] = {nullptr, nullptr};
uint8_t* nv12buf = nullptr;
uint8_t* I420_buf = nullptr;
}

uint8_t* fb_mem_camera = nullptr;

namespace {

int g_Index = -1;
std::atomic<int> g_stop{-1};  // read afresh on every pass by both loops
pthread_t g_Tid = 0;
int g_cam_width = 0;
int g_cam_height = 0;
char g_prop_value[10];

const char kBacklightNode[] = "/sys/class/leds/lcd-backlight/brightness";

void log_message(const char* message) { LOGD("%s", message); }

// Reads a rotation property; a value longer than g_prop_value is cut to fit.
int read_rotation(const char* key) {
  char value[PROPERTY_VALUE_MAX];
  std::memset(g_prop_value, 0, sizeof g_prop_value);
  property_get(key, value, "270");
  const size_t kept = strnlen(value, sizeof g_prop_value - 1);
  std::memcpy(g_prop_value, value, kept);
  return std::atoi(g_prop_value);
}

// One line when the frame file's state changes, not one per skipped pass.
void log_frame_status(FrameStatus status) {
  switch (status) {
    case FrameStatus::kWhole:
      LOGD("frame file whole again\n");
      break;
    case FrameStatus::kShort:
      LOGD("frame file shorter than %d bytes, passes skipped\n", kFrameBytes);
      break;
    case FrameStatus::kMissing:
      LOGD("frame file missing, passes skipped\n");
      break;
    case FrameStatus::kUnreadable:
      LOGD("frame file unreadable, passes skipped\n");
      break;
  }
}

// Frees a buffer of the preview and forgets it.
template <typename Pixel>
void release(Pixel*& block) {
  if (block == nullptr) return;
  free_memory(reinterpret_cast<uint8_t*>(block));
  block = nullptr;
}

void release_buffers() {
  release(cam_buf_rgb[0]);
  release(cam_buf_rgb[1]);
  release(I420_buf);
  release(I420_buf_scale);
  release(nv12buf);
  release(nv12buf_rot);
  release(bufp);
}

void* camera_pthread(void*) {
  LOGD("[%s:%d]enter camera_pthread g_Index:%d \n", "camera_pthread", 1951, g_Index);
  const char* path = g_Index == 0 ? "/data/back.yuv" : g_Index == 1 ? "/data/front.yuv" : nullptr;
  // Read whole into bufp on every pass rather than mapped: a mapping read while
  // another process cuts the file faults the whole program (SIGBUS).
  mfx::camera::FrameFile frame_file(path != nullptr ? path : "");
  if (path == nullptr || !frame_file.open()) {
    LOGD("Can not found yuv data\n");
    g_stop = 1;
    return reinterpret_cast<void*>(1);
  }
  if (frame_file.size() < kFrameBytes) {
    LOGD("yuv data shorter than %d bytes\n", kFrameBytes);
    frame_file.close();
    g_stop = 1;
    return reinterpret_cast<void*>(1);
  }

  const int back_rotation = read_rotation("mfx.test.cam.rotate.0");
  const int front_rotation = read_rotation("mfx.test.cam.rotate.1");
  const int rotation = g_Index == 0 ? back_rotation : front_rotation;
  const int screen_w = gr_fb_width_camera1();
  const int screen_h = gr_fb_height_camera1();
  const bool buffers_ready = bufp != nullptr && nv12buf_rot != nullptr &&
                             I420_buf_scale != nullptr && cam_buf_rgb[0] != nullptr &&
                             screen_w > 0 && screen_h > 0;
  if (!buffers_ready) LOGD("camera buffers missing, nothing to convert\n");

  FrameStatus frame_status = FrameStatus::kWhole;
  while (g_stop == 0) {
    if (buffers_ready) {
      const FrameStatus now = frame_file.read(bufp, kFrameBytes);
      if (now != frame_status) log_frame_status(now);
      frame_status = now;
      // No whole frame: this pass is skipped and the picture stays as it is.
      if (now != FrameStatus::kWhole) continue;
      mfx::camera::preview_pass(bufp, nv12buf_rot, I420_buf_scale, cam_buf_rgb[0], rotation,
                                g_Index == 1, screen_w, screen_h);
    }
    screen_request_update();
  }

  LOGD("exit camera_pthread\n");
  frame_file.close();
  LOGD("camera_ci_deinit\n");
  release_buffers();
  return reinterpret_cast<void*>(1);
}

void set_backlight(int on) {
  if (access(kBacklightNode, R_OK | W_OK) != 0) {
    std::printf("Backlight control not support\n");
    return;
  }
  int node = open(kBacklightNode, O_RDWR | O_CLOEXEC);
  if (node < 0) {
    std::printf("Could not open backlight node : %s\n", std::strerror(errno));
    return;
  }
  std::printf("set backlight status to %d\n", on);
  char text[10];
  int length = std::snprintf(text, sizeof text, "%d\n", on ? 100 : 0);
  if (write(node, text, static_cast<size_t>(length)) < 0) {
    std::printf("Could not write to backlight node : %s\n", std::strerror(errno));
  }
  close(node);
}

// Allocates the picture buffers for a screen of screen_w x screen_h.
void allocate_buffers(int screen_w, int screen_h) {
  const size_t picture_bytes = static_cast<size_t>(screen_w) * screen_h * 2;
  for (uint16_t*& picture : cam_buf_rgb) {
    if (picture == nullptr && picture_bytes > 0) {
      picture = static_cast<uint16_t*>(std::malloc(picture_bytes));
    }
  }
  if (cam_buf_rgb[0] == nullptr) LOGD("malloc cam 0 failed\n");
  if (cam_buf_rgb[1] == nullptr) LOGD("malloc cam 1 failed\n");
  alloc_memory(&bufp, kFrameBytes);
  alloc_memory(&nv12buf, kFrameBytes);
  alloc_memory(&nv12buf_rot, kFrameBytes);
  alloc_memory(&I420_buf, kFrameBytes);
  alloc_memory(&I420_buf_scale,
               static_cast<int>(mfx::camera::scaled_frame_bytes(screen_w, screen_h)));
  for (uint16_t* picture : cam_buf_rgb) {
    if (picture != nullptr) std::memset(picture, 0, picture_bytes);
  }
}

}  // namespace

extern "C" int alloc_memory(uint8_t** p, int size) {
  return mfx::camera::alloc_zeroed(p, size, log_message);
}

extern "C" int free_memory(uint8_t* p) { return mfx::camera::free_block(p, log_message); }

extern "C" int ft_camera_stop(void) {
  g_stop = 1;
  if (g_Tid != 0) {
    pthread_join(g_Tid, nullptr);
    LOGD("pthread_exit: %d\n", static_cast<int>(g_Tid));
    usleep(500000);
    if (fd > 0) {
      close(fd);
      fd = -1;
    }
    g_Tid = 0;
  }
  g_stop = 0;
  std::system("chmod 777 /system/etc/stop_camera.sh");
  std::system("/system/etc/stop_camera.sh");
  gr_exit_camera1();
  return 0;
}

extern "C" int ft_camera_back_preview(void) {
  std::system("chmod 777 /system/etc/test_camera.sh");
  std::system("/system/etc/test_camera.sh&");
  return ft_camera_preview(0);
}

extern "C" int ft_camera_front_preview(void) {
  std::system("chmod 777 /system/etc/test_camera2.sh");
  std::system("/system/etc/test_camera2.sh&");
  return ft_camera_preview(1);
}

extern "C" int mm_camera_evt_sub(int subscribe) {
  // struct v4l2_event_subscription as the 32-bit kernel lays it out: type, id,
  // flags, five reserved words.
  uint32_t subscription[8] = {};
  subscription[0] = 0x08000000u + 0x2000u;  // first private event type + 0x2000
  subscription[1] = 7;
  int rc;
  if (subscribe) {
    LOGD("\n%s %d: ioctrl VIDIOC_SUBSCRIBE_EVENT ", "mm_camera_evt_sub", 1694);
    rc = ioctl(fd, 0x4020565Au, subscription);
    if (rc < 0) {
      LOGD("\n%s: subscribe event rc = %d", "mm_camera_evt_sub", rc);
      return rc;
    }
  } else {
    LOGD("\n%s %d: ioctrl VIDIOC_UNSUBSCRIBE_EVENT ", "mm_camera_evt_sub", 1686);
    rc = ioctl(fd, 0x4020565Bu, subscription);
    if (rc < 0) {
      LOGD("\n%s: unsubscribe event rc = %d", "mm_camera_evt_sub", rc);
      return rc;
    }
  }
  alignas(8) uint8_t event[128] = {};  // struct v4l2_event, contents unused
  rc = ioctl(fd, 0x80805659u, event);
  if (rc < 0) LOGD("\n%s: VIDIOC_DQEVENT event rc = %d", "mm_camera_evt_sub", rc);
  return rc;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    LOGD("error no camera id\n");
    return -1;
  }
  LOGD("start test camera id %d\n", g_Index);
  g_Index = mfx::camera::parse_decimal(argv[1]);
  LOGD("start test camera id %d\n", g_Index);

  set_backlight(1);
  std::fflush(stdout);

  // Without a framebuffer there is no screen to size the buffers by: end here with
  // a failure status instead of converting into missing buffers.
  if (gr_init_camera1() != 0) {
    LOGD("framebuffer not available, camera test ends\n");
    return -1;
  }
  fb_mem_camera = gr_get_mem_buf();
  g_cam_width = mfx::camera::kFrameWidth;
  g_cam_height = mfx::camera::kFrameHeight;
  g_stop = 0;

  allocate_buffers(gr_fb_width_camera1(), gr_fb_height_camera1());

  int status;
  int created = pthread_create(&g_Tid, nullptr, camera_pthread, nullptr);
  if (created != 0) g_Tid = 0;
  LOGD("###g_Tid:%d\n", static_cast<int>(g_Tid));
  if (created != 0) {
    LOGD("[%s:%d]Faild to create thread\n", "main", 2218);
    status = -1;
  } else {
    LOGD("[%s: %d]\n", "main", 2222);
    status = 0;
  }
  LOGD("[%s: %d]\n", "main", 2226);

  while (g_stop == 0) redraw_screen();

  ft_camera_stop();
  return status;
}
