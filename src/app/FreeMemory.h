#pragma once

#include <cstddef>

// Hands memory freed after a flood back to the system, so that the server's resident size
// returns near its idle figure instead of staying at the flood's peak. A no-op where the C
// library keeps no such cache or offers no way to return it.
void returnFreeMemory();
