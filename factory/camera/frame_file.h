// The preview's frame file, read whole into the program's own buffer on every pass,
// so that a file cut, rewritten, replaced or removed under the running test costs
// a skipped pass instead of a fault.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace mfx::camera {

// What one read of the frame file found.
enum class FrameStatus {
  kWhole,       // a whole frame was read
  kShort,       // the file holds fewer bytes than a frame
  kMissing,     // no file at the path
  kUnreadable,  // a file at the path that cannot be opened or read
};

// Owns the open frame file (closed on destruction) and follows its path: a file
// replaced by rename or created again after removal is reopened on the next read.
class FrameFile {
 public:
  explicit FrameFile(const char* path) : path_(path) {}
  FrameFile(const FrameFile&) = delete;
  FrameFile& operator=(const FrameFile&) = delete;
  ~FrameFile() { close(); }

  // Opens the file at the path for reading; false (nothing open) on failure.
  bool open();
  bool is_open() const { return fd_ >= 0; }
  // Bytes of the open file, -1 when none is open or its size is unknown.
  int64_t size() const;
  // Reads the first `bytes` bytes of the file now at the path into `frame`. Only
  // kWhole fills all of them; otherwise `frame` may hold part of a frame.
  FrameStatus read(uint8_t* frame, int bytes);
  void close();

 private:
  bool open_current();

  const char* path_;
  int fd_ = -1;
  dev_t device_ = 0;  // identity of the open file, compared with the path's
  ino_t inode_ = 0;
};

}  // namespace mfx::camera
