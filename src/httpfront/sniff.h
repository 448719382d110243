// Provisional; replaced by the full signature table.
#pragma once
#include <string_view>
namespace greeter::httpfront {
std::string_view sniffContentType(std::string_view sample);
}
