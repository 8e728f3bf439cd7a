// Kept for code not yet moved to the base library: the descriptor types live in base/fd.h.
#pragma once

#include "base/fd.h"
