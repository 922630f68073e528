// UTF-8 and ASCII checks on outside text.
#pragma once

#include <string_view>

namespace tallyra {

bool isValidUtf8(std::string_view text);
bool isAscii(std::string_view text);

}  // namespace tallyra
