// Framebuffer layer of the camera preview: two pages on /dev/graphics/fb0, an
// off-screen 16-bit memory surface, and the update counter between the threads.
#include <android/log.h>
#include <fcntl.h>
#include <linux/fb.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "camera_preview.h"

namespace {

struct FbSurface {
  int width;
  int height;
  int row_stride;  // bytes
  int pixel_bytes;
  uint8_t* data;
};

// Largest screen side accepted from the driver; keeps every size product in range.
constexpr uint32_t kMaxScreenSide = 16384;

int gr_fb_fd_camera1 = -1;
fb_var_screeninfo vi;
fb_fix_screeninfo fi;
uint8_t* gr_fb_base_camera1 = nullptr;
FbSurface gr_framebuffer_camera1[2];
int double_buffering_camera1 = 0;
int gr_active_fb_camera1 = 0;
FbSurface gr_mem_surface_camera1;

std::mutex g_update_lock;
int g_update_count = 0;  // guarded by g_update_lock

// Bytes of one page, in 64 bits: on the 32-bit handset yres * line_length in size_t
// wraps for a bogus line length and would pass the checks below.
uint64_t page_bytes_64() { return uint64_t{vi.yres} * fi.line_length; }

// Only after geometry_fits() has passed: then a page fits in smem_len, a 32-bit value.
size_t page_bytes() { return static_cast<size_t>(page_bytes_64()); }

// The copies move 2*xres bytes per row into pages of line_length bytes per row: a
// geometry that does not fit is refused rather than written past the mapping.
bool geometry_fits() {
  return vi.xres > 0 && vi.yres > 0 && vi.xres <= kMaxScreenSide && vi.yres <= kMaxScreenSide &&
         uint64_t{fi.line_length} >= 2 * uint64_t{vi.xres} && fi.line_length <= INT32_MAX &&
         page_bytes_64() <= fi.smem_len;
}

// Opens, describes and maps the device and fills in both pages. Returns the
// descriptor, or -1 with nothing left open or mapped.
int get_framebuffer_camera1(FbSurface* fb) {
  int device = open("/dev/graphics/fb0", O_RDWR | O_CLOEXEC);
  if (device < 0) {
    LOGD("cannot open fb0");
    return -1;
  }
  if (ioctl(device, FBIOGET_VSCREENINFO, &vi) < 0 || ioctl(device, FBIOGET_FSCREENINFO, &fi) < 0) {
    LOGD("failed to get fb0 info");
    close(device);
    return -1;
  }
  if (!geometry_fits()) {
    LOGD("invalid fb0 geometry: %u x %u, line %u, memory %u\n", vi.xres, vi.yres, fi.line_length,
         fi.smem_len);
    close(device);
    return -1;
  }
  void* bits = mmap(nullptr, fi.smem_len, PROT_READ | PROT_WRITE, MAP_SHARED, device, 0);
  if (bits == MAP_FAILED) {
    LOGD("failed to mmap framebuffer");
    close(device);
    return -1;
  }
  gr_fb_base_camera1 = static_cast<uint8_t*>(bits);

  fb[0].width = static_cast<int>(vi.xres);
  fb[0].height = static_cast<int>(vi.yres);
  fb[0].row_stride = static_cast<int>(fi.line_length);
  fb[0].pixel_bytes = static_cast<int>(vi.bits_per_pixel / 8);
  fb[0].data = gr_fb_base_camera1;
  std::memset(fb[0].data, 0, page_bytes());

  if (uint64_t{fi.smem_len} >= 2 * page_bytes_64()) {
    double_buffering_camera1 = 1;
    LOGD("double_buffering_camera1:%d\n", double_buffering_camera1);
    fb[1] = fb[0];
    fb[1].data = gr_fb_base_camera1 + page_bytes();
    std::memset(fb[1].data, 0, page_bytes());
  } else {
    fb[1] = FbSurface{};
  }
  return device;
}

}  // namespace

extern "C" int gr_init_camera1(void) {
  LOGD("camera1---gr_init\n");
  LOGD("gr_vt_fd_camera1=ioctl(gr_vt_fd_camera1, KDSETMODE, (void*) KD_GRAPHICS):%d\n", -1);
  LOGD("camera1---get_framebuffer_camera1\n");
  int device = get_framebuffer_camera1(gr_framebuffer_camera1);
  gr_fb_fd_camera1 = device;
  LOGD("gr_fb_fd_camera1:%d\n", gr_fb_fd_camera1);
  if (gr_fb_fd_camera1 < 0) {
    gr_exit_camera1();
    return -1;
  }
  LOGD("gr_fb_fd_camera1=fd = open('/dev/graphics/fb0', O_RDWR);:%d\n", gr_fb_fd_camera1);
  LOGD("camera1---get_memory_surface_camera1\n");

  gr_mem_surface_camera1.width = static_cast<int>(vi.xres);
  gr_mem_surface_camera1.height = static_cast<int>(vi.yres);
  gr_mem_surface_camera1.data = static_cast<uint8_t*>(std::malloc(page_bytes()));
  if (gr_mem_surface_camera1.data == nullptr) {
    LOGD("camera1 memory surface allocation failed\n");
    gr_exit_camera1();
    return -1;
  }

  std::fprintf(stderr, "framebuffer: fd %d (%d x %d)\n", gr_fb_fd_camera1,
               gr_framebuffer_camera1[0].width, gr_framebuffer_camera1[0].height);
  LOGD("framebuffer: fd %d (%d x %d)\n", gr_fb_fd_camera1, gr_framebuffer_camera1[0].width,
       gr_framebuffer_camera1[0].height);
  gr_active_fb_camera1 = 0;
  return 0;
}

extern "C" void gr_exit_camera1(void) {
  LOGD("###gr_exit_camera1\n");
  if (gr_fb_fd_camera1 >= 0) {
    close(gr_fb_fd_camera1);
    gr_fb_fd_camera1 = -1;
  }
  if (gr_mem_surface_camera1.data != nullptr) {
    std::free(gr_mem_surface_camera1.data);
    gr_mem_surface_camera1.data = nullptr;
  }
  if (gr_framebuffer_camera1[0].data != nullptr) {
    std::memset(gr_framebuffer_camera1[0].data, 0, page_bytes());
  }
  // Forgetting the mapping once it is gone keeps a second exit from unmapping
  // whatever took its place.
  if (gr_fb_base_camera1 == nullptr || munmap(gr_fb_base_camera1, fi.smem_len) != 0) {
    LOGD("munmap fail\n");
    return;
  }
  gr_fb_base_camera1 = nullptr;
  gr_framebuffer_camera1[0].data = nullptr;
  gr_framebuffer_camera1[1].data = nullptr;
}

extern "C" void gr_flip_camera1(void) {
  const FbSurface& page0 = gr_framebuffer_camera1[0];
  if (gr_framebuffer_camera1[1].data != nullptr) {
    gr_active_fb_camera1 = (gr_active_fb_camera1 + 1) & 1;
  }
  FbSurface& active = gr_framebuffer_camera1[gr_active_fb_camera1];
  if (active.data == nullptr) {
    LOGD("gr_framebuffer_camera1[%d].data is null\n", gr_active_fb_camera1);
  } else if (gr_mem_surface_camera1.data != nullptr) {
    const size_t row_bytes = 2 * static_cast<size_t>(vi.xres);
    for (int r = 0; r < page0.height; ++r) {
      std::memcpy(active.data + static_cast<size_t>(r) * page0.row_stride,
                  gr_mem_surface_camera1.data + r * row_bytes, row_bytes);
    }
  }
  if (gr_framebuffer_camera1[1].data != nullptr &&
      (gr_active_fb_camera1 == 0 || gr_active_fb_camera1 == 1) && double_buffering_camera1) {
    vi.yres_virtual = static_cast<uint32_t>(2 * page0.height);
    vi.yoffset = static_cast<uint32_t>(gr_active_fb_camera1 * page0.height);
    vi.bits_per_pixel = static_cast<uint32_t>(8 * page0.pixel_bytes);
    if (ioctl(gr_fb_fd_camera1, FBIOPUT_VSCREENINFO, &vi) < 0) LOGD("active fb swap failed\n");
  }
}

extern "C" void gr_fill_blank_camera1(void) {
  if (gr_mem_surface_camera1.data == nullptr) return;
  std::memset(
      gr_mem_surface_camera1.data, 0,
      static_cast<size_t>(gr_framebuffer_camera1[0].width) * gr_framebuffer_camera1[0].height * 2);
}

extern "C" void gr_fb_blank_camera1(int blank) {
  LOGD("---gr_fb_blank_camera1\n");
  if (ioctl(gr_fb_fd_camera1, FBIOBLANK, blank > 0 ? FB_BLANK_POWERDOWN : FB_BLANK_UNBLANK) < 0) {
    LOGD("ioctl(): blank");
  }
}

extern "C" int gr_fb_width_camera1(void) { return gr_framebuffer_camera1[0].width; }

extern "C" int gr_fb_height_camera1(void) { return gr_framebuffer_camera1[0].height; }

extern "C" uint8_t* gr_get_mem_buf(void) { return gr_mem_surface_camera1.data; }

extern "C" void ui_update_screen_all(void) {
  gr_fill_blank_camera1();
  if (fb_mem_camera == nullptr) {
    LOGD("fb_mem_camera is null\n");
  } else if (cam_buf_rgb[0] == nullptr) {
    LOGD("cam_buf_rgb[g_active_frame] == NULL\n");
  } else {
    std::memcpy(fb_mem_camera, cam_buf_rgb[0],
                static_cast<size_t>(gr_framebuffer_camera1[0].width) *
                    gr_framebuffer_camera1[0].height * 2);
  }
  gr_flip_camera1();
}

extern "C" void screen_request_update(void) {
  std::lock_guard<std::mutex> hold(g_update_lock);
  ++g_update_count;
}

extern "C" void redraw_screen(void) {
  int pending;
  {
    std::lock_guard<std::mutex> hold(g_update_lock);
    pending = g_update_count;
    if (pending > 0) g_update_count = 0;
  }
  if (pending > 0) ui_update_screen_all();
}
