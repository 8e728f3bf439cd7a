// The daemon's one rendering of an operating-system error number.
#include "base/os_error.h"

#include <cstring>

namespace tally {

std::string render_os_error(int code) {
  std::string text = std::strerror(code);
  text += " (os error ";
  text += std::to_string(code);
  text += ')';
  return text;
}

}  // namespace tally
