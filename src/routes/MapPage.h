#pragma once

#include <string_view>

// The map's page, its style and script inlined; generated at build time from src/routes/assets.
std::string_view mapPage();
