#include "text/greeting.h"
namespace greeter::text {
void appendGreeting(std::string &out, std::string_view path) {
    out.append("Hello, \"");
    out.append(path);
    out.append("\"");
}
} // namespace greeter::text
