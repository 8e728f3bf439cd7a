// The daemon's one rendering of an operating-system error number.
#pragma once

#include <string>

namespace tally {

// "Permission denied (os error 13)".
std::string os_error_text(int code);

}  // namespace tally
