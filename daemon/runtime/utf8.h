// Kept for code not yet moved to the base library: the UTF-8 checks live in base/utf8.h.
#pragma once

#include "base/utf8.h"
