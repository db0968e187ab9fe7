// The fuzz input, read front to back by the fuzz targets.
#ifndef FUZZINPUT_H
#define FUZZINPUT_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

// Reads the fuzz input front to back; past its end every read gives zeros.
class Input
{
public:
    Input(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::uint32_t u16() { return byte() | (std::uint32_t(byte()) << 8); }
    std::int32_t i32()
    {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= std::uint32_t(byte()) << (8 * i);
        return static_cast<std::int32_t>(v);
    }
    std::string bytes(std::size_t n)
    {
        n = std::min(n, size_ - std::min(pos_, size_));
        std::string out(reinterpret_cast<const char *>(data_ + pos_), n);
        pos_ += n;
        return out;
    }

private:
    const std::uint8_t *data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

#endif // FUZZINPUT_H
