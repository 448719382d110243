#include "text/byte_buffer.h"

#include <algorithm>

namespace greeter::text {

// At least doubles, so that appends cost amortised constant time; new char[] leaves the bytes
// unfilled.
void ByteBuffer::grow(std::size_t n) {
    constexpr std::size_t kLeastCapacity = 256;
    const std::size_t capacity = std::max({kLeastCapacity, 2 * capacity_, size_ + n});
    std::unique_ptr<char[]> data(new char[capacity]);
    if (size_ > 0)
        std::memcpy(data.get(), data_.get(), size_);
    data_ = std::move(data);
    capacity_ = capacity;
}

} // namespace greeter::text
