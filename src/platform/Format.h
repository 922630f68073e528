// printf-style formatting into a std::string, for the two log layers.
#pragma once

#include <cstdarg>
#include <string>

namespace tallyra {

std::string formatV(const char* format, va_list args);

}  // namespace tallyra
