// ByteBuffer: a growable run of bytes that replies and their bodies are written into. Unlike a
// string it makes room without filling it, so a part whose length is only bounded beforehand (a
// reply's head) is written in place and then cut to what it took, at no cost for the bytes it
// left unused; and its appends are a bound check and a copy.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

namespace greeter::text {

class ByteBuffer {
public:
    ByteBuffer() = default;
    ByteBuffer(ByteBuffer &&other) noexcept
        : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    ByteBuffer &operator=(ByteBuffer &&other) noexcept {
        ByteBuffer(std::move(other)).swap(*this);
        return *this;
    }

    std::string_view view() const { return {data_.get(), size_}; }
    const char *data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::size_t capacity() const { return capacity_; }

    void clear() { size_ = 0; }
    // Gives the storage back.
    void release() {
        data_.reset();
        size_ = capacity_ = 0;
    }

    // Whether room(n) has the room already, without growing.
    bool hasRoom(std::size_t n) const { return capacity_ - size_ >= n && data_; }
    // Room for n more bytes after the ones held: where they go. commit(k) then adds the first k
    // written (k <= n); the room is valid until the buffer next grows.
    char *room(std::size_t n) {
        // Without storage yet even room for nothing gets some: the pointer is always valid.
        if (!hasRoom(n))
            grow(n);
        return data_.get() + size_;
    }
    void commit(std::size_t k) {
        assert(k <= capacity_ - size_ && "a commit stays within the room made");
        size_ += k;
    }
    // commit() up to end, a place in the room made.
    void commitTo(const char *end) {
        assert(end >= data_.get() + size_ && end <= data_.get() + capacity_ && "a commit stays within the room made");
        size_ = static_cast<std::size_t>(end - data_.get());
    }

    // Room for n more bytes, so that appends of that many allocate nothing.
    void reserveMore(std::size_t n) { (void)room(n); }
    void push_back(char c) {
        *room(1) = c;
        ++size_;
    }
    void swap(ByteBuffer &other) noexcept {
        data_.swap(other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }

    void append(std::string_view bytes) {
        if (bytes.empty())
            return; // an empty view may have no bytes to point at, which a copy may not be given
        std::memcpy(room(bytes.size()), bytes.data(), bytes.size());
        size_ += bytes.size();
    }

private:
    void grow(std::size_t n);

    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

} // namespace greeter::text
