// Provisional; replaced by the full quoting.
#pragma once
#include <string>
#include <string_view>
namespace greeter::text {
void appendGreeting(std::string &out, std::string_view path);
}
