// Kept for code not yet moved to the base library: Result lives in base/result.h.
#pragma once

#include "base/result.h"
