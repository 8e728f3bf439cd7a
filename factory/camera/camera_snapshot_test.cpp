// Camera snapshot factory test: converts the NV12 frame in /data/camera_snap.yuv to
// a 24-bit BMP file of the back or front camera.
#include <cutils/properties.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "camera_common.h"
#include "regular_file.h"
#include "snapshot_convert.h"

namespace {

uint8_t* g_frame = nullptr;           // NV12 frame as read from the file
uint8_t* g_picture = nullptr;         // BGR pixels, bottom row first
char g_rotation[PROPERTY_VALUE_MAX];  // kept as read; the bitmap is not turned

void print_message(const char* message) { std::fputs(message, stdout); }

int alloc_memory(uint8_t** p, int size) {
  return mfx::camera::alloc_zeroed(p, size, print_message);
}

int free_memory(uint8_t* p) { return mfx::camera::free_block(p, print_message); }

// Returns -1 when a buffer cannot be allocated.
int allocBuffers(int w, int h) {
  std::printf("\n%s: size :=%dx%d\n", "allocBuffers", (w + 15) & ~15, (h + 1) & ~1);
  if (alloc_memory(&g_frame, static_cast<int>(mfx::camera::nv12_buffer_bytes(w, h))) != 0 ||
      alloc_memory(&g_picture, w * h * 3) != 0) {
    return -1;
  }
  return 0;
}

void freeBuffers() {
  if (g_frame != nullptr) free_memory(g_frame);
  if (g_picture != nullptr) free_memory(g_picture);
  g_frame = nullptr;
  g_picture = nullptr;
}

// Returns 0, or -1 when the file cannot be created; write errors are not detected.
int write_bmp(const char* path, int w, int h, const uint8_t* picture) {
  uint8_t file_header[mfx::camera::kBmpFileHeaderBytes];
  uint8_t info_header[mfx::camera::kBmpInfoHeaderBytes];
  fill_bmp_file_header(file_header, w, h);
  fill_bmp_info_header(info_header, w, h);
  const int stride = mfx::camera::bmp_row_stride(w);
  std::printf("widthStep %d \n", stride);
  std::printf("DIBSize %d \n", h * stride);

  FILE* file = std::fopen(path, "wb");
  if (file == nullptr) {
    std::printf("can not open bmp file");
    return -1;
  }
  std::fwrite(file_header, 1, sizeof file_header, file);
  std::printf("write header : %d\n", static_cast<int>(sizeof file_header));
  std::fwrite(info_header, 1, sizeof info_header, file);
  std::printf("write file info : %d\n", static_cast<int>(sizeof info_header));
  // Rows of 3*w bytes padded to the stride (no padding for the two camera sizes).
  static const uint8_t kPadding[3] = {0, 0, 0};
  const size_t row_bytes = 3 * static_cast<size_t>(w);
  for (int row = 0; row < h; ++row) {
    std::fwrite(picture + row * row_bytes, 1, row_bytes, file);
    std::fwrite(kPadding, 1, static_cast<size_t>(stride) - row_bytes, file);
  }
  std::printf("write bmp data: %d\n", h * stride);
  std::fclose(file);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Something other than a regular file in its place (a FIFO without a writer would
  // block the open) is an input that cannot be opened.
  int input = mfx::open_regular_file("/data/camera_snap.yuv");
  if (input < 0) {
    std::printf("error open file");
    return -1;
  }
  if (argc < 2) {
    std::printf("error no camera id");
    return -1;
  }
  std::printf("start test camera id %d\n", 0);
  const int id = mfx::camera::parse_decimal(argv[1]);
  std::printf("start test camera id %d\n", id);

  int w;
  int h;
  const char* output;
  if (id == 0) {
    w = 1280;
    h = 960;
    output = "/data/back.bmp";
    property_get("mfx.test.cam.rotate.0", g_rotation, "270");
  } else if (id == 1) {
    w = 640;
    h = 480;
    output = "/data/front.bmp";
    property_get("mfx.test.cam.rotate.1", g_rotation, "270");
  } else {
    std::printf("error camera id ");
    return -1;
  }

  // No read or conversion goes into a buffer that could not be allocated.
  if (allocBuffers(w, h) != 0) {
    freeBuffers();
    close(input);
    return -1;
  }

  const int frame_bytes = static_cast<int>(mfx::camera::nv12_buffer_bytes(w, h));
  std::printf("begin to read file: length %d\n", frame_bytes);
  ssize_t got = read(input, g_frame, static_cast<size_t>(frame_bytes));
  if (got < frame_bytes) std::printf("read failed");

  convert_nv12_to_bgr(w, h, g_frame, g_picture);
  write_bmp(output, w, h, g_picture);

  char command[32];
  std::snprintf(command, sizeof command, "chmod 666 %s", output);
  std::fflush(stdout);
  std::system(command);

  freeBuffers();
  close(input);
  return 0;
}
