/* Test interposer, preloaded into the camera preview inside a device root: answers
 * the framebuffer requests on /dev/graphics/fb0 (a regular file there) with the
 * geometry in FBSHIM_GEOMETRY ("xres yres line_length smem_len") and appends every
 * page switch, pan and blank request to the file named by FBSHIM_RECORD. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fb.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* These are the screen geometry that the get requests return and that a put request changes. They
   are filled once, on first use, by `configure`. */
static struct fb_var_screeninfo shim_var;
static struct fb_fix_screeninfo shim_fix;
static int shim_configured;

/* The descriptor is matched by device and inode rather than by path, so a descriptor for that file
   counts however it was opened. If `/dev/graphics/fb0` cannot be stat'ed, no descriptor counts. */
static int is_framebuffer(int fd) {
  struct stat open_file, device;
  return fstat(fd, &open_file) == 0 && stat("/dev/graphics/fb0", &device) == 0 &&
         open_file.st_dev == device.st_dev && open_file.st_ino == device.st_ino;
}

static void configure(void) {
  /* The environment is read only at the first framebuffer request. Missing or unparsed numbers
     stay 0: "480 800" alone gives `line_length` and `smem_len` 0. */
  if (shim_configured) return;
  shim_configured = 1;
  unsigned xres = 0, yres = 0, line_length = 0, smem_len = 0;
  const char* geometry = getenv("FBSHIM_GEOMETRY");
  if (geometry != NULL) sscanf(geometry, "%u %u %u %u", &xres, &yres, &line_length, &smem_len);
  shim_var.xres = shim_var.xres_virtual = xres;
  shim_var.yres = shim_var.yres_virtual = yres;
  /* Depth starts at 16 bits and changes only through a put request. */
  shim_var.bits_per_pixel = 16;
  shim_fix.line_length = line_length;
  shim_fix.smem_len = smem_len;
}

static void record(const char* format, ...) {
  const char* path = getenv("FBSHIM_RECORD");
  if (path == NULL) return;
  char line[128];
  va_list args;
  va_start(args, format);
  int length = vsnprintf(line, sizeof line, format, args);
  va_end(args);
  /* The file is opened in append mode for each line, so every request adds one line at the end, in
     call order. When `FBSHIM_RECORD` is unset, nothing is written. */
  int file = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (file < 0) return;
  if (length > 0 && write(file, line, (size_t)length) < 0) line[0] = '\0';
  close(file);
}

/* Being preloaded, this definition is found before the C library's, so every `ioctl` of the
   process passes through it. */
int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void* argument = va_arg(args, void*);
  va_end(args);

  const int framebuffer_request =
      request == FBIOGET_VSCREENINFO || request == FBIOPUT_VSCREENINFO ||
      request == FBIOGET_FSCREENINFO || request == FBIOPAN_DISPLAY || request == FBIOBLANK;
  if (framebuffer_request && is_framebuffer(fd)) {
    configure();
    switch (request) {
      case FBIOGET_VSCREENINFO:
        memcpy(argument, &shim_var, sizeof shim_var);
        return 0;
      case FBIOGET_FSCREENINFO:
        memcpy(argument, &shim_fix, sizeof shim_fix);
        return 0;
      /* The put request is logged and its offset, virtual height and depth are kept, so a later
         get request sees them as it would from a driver. */
      case FBIOPUT_VSCREENINFO: {
        const struct fb_var_screeninfo* put = argument;
        record("put yoffset=%u yres_virtual=%u bpp=%u\n", put->yoffset, put->yres_virtual,
               put->bits_per_pixel);
        shim_var.yoffset = put->yoffset;
        shim_var.yres_virtual = put->yres_virtual;
        shim_var.bits_per_pixel = put->bits_per_pixel;
        return 0;
      }
      /* Pans are logged only; `shim_var.yoffset` keeps the value of the last put request. */
      case FBIOPAN_DISPLAY:
        record("pan yoffset=%u\n", ((const struct fb_var_screeninfo*)argument)->yoffset);
        return 0;
      /* Only `FBIOBLANK` reaches this case. Its argument is the blank level passed as an integer,
         not a pointer. */
      default:
        record("blank %d\n", (int)(intptr_t)argument);
        return 0;
    }
  }
  /* Requests for other descriptors, and other requests, go to the next `ioctl` in lookup order
     with the single argument that was read. */
  int (*next)(int, unsigned long, ...) =
      (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
  return next(fd, request, argument);
}
