// The daemon's one rendering of an operating-system error number.
#pragma once

#include <string>

namespace tally {

// "Permission denied (os error 13)".
std::string render_os_error(int code);

}  // namespace tally
