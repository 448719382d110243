// Provisional; replaced by the full token rules.
#pragma once
#include <string_view>
namespace greeter::httpfront {
bool namesToken(std::string_view value, std::string_view token);
bool listsToken(std::string_view value, std::string_view token);
} // namespace greeter::httpfront
