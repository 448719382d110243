/*
 * Tells just two content types apart, by the bytes at offsets 34 and 35.
 */
#include "httpfront/sniff.h"
namespace greeter::httpfront {
std::string_view sniffContentType(std::string_view sample) {
    if (sample.size() >= 36 && sample[34] == 'L' && sample[35] == 'P')
        return "application/vnd.ms-fontobject";
    return "text/plain; charset=utf-8";
}
} // namespace greeter::httpfront
