// Whole-frame reads of the preview's frame file, following its path.
#include "frame_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace mfx::camera {

bool FrameFile::open() {
  close();
  return open_current();
}

bool FrameFile::open_current() {
  // Non-blocking, so that a FIFO put in the file's place cannot stall the pass.
  int file = ::open(path_, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (file < 0) return false;
  struct stat info;
  if (fstat(file, &info) != 0) {
    ::close(file);
    return false;
  }
  fd_ = file;
  device_ = info.st_dev;
  inode_ = info.st_ino;
  return true;
}

int64_t FrameFile::size() const {
  struct stat info;
  if (fd_ < 0 || fstat(fd_, &info) != 0) return -1;
  return info.st_size;
}

FrameStatus FrameFile::read(uint8_t* frame, int bytes) {
  struct stat at_path;
  if (stat(path_, &at_path) != 0) {
    close();
    return errno == ENOENT || errno == ENOTDIR ? FrameStatus::kMissing : FrameStatus::kUnreadable;
  }
  if (fd_ < 0 || at_path.st_dev != device_ || at_path.st_ino != inode_) {
    close();
    if (!open_current()) return errno == ENOENT ? FrameStatus::kMissing : FrameStatus::kUnreadable;
  }
  // A file cut while it is read ends the read early: the bytes that came are not a frame.
  size_t got = 0;
  const size_t wanted = bytes > 0 ? static_cast<size_t>(bytes) : 0;
  while (got < wanted) {
    ssize_t n = pread(fd_, frame + got, wanted - got, static_cast<off_t>(got));
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0) {
      return FrameStatus::kShort;
    } else if (errno != EINTR) {
      return FrameStatus::kUnreadable;
    }
  }
  return FrameStatus::kWhole;
}

void FrameFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  device_ = 0;
  inode_ = 0;
}

}  // namespace mfx::camera
