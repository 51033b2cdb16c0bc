// Reads a fuzz input as a few set-up bytes followed by records, each a 16-bit
// little-endian length and that many bytes (cut at the input's end). Every
// record is handed out as its own exact-size buffer, so that a read past a
// record's end is a read past a heap block.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvex::fuzz {

class InputReader {
public:
    InputReader(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    // The next set-up byte; 0 once the input is used up.
    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }

    bool atEnd() const { return pos_ >= size_; }

    // The next record; false once the input is used up.
    bool record(std::vector<uint8_t> &out)
    {
        if (pos_ >= size_)
            return false;
        const size_t declared = size_t(byte()) | size_t(byte()) << 8;
        const size_t n = std::min(declared, size_ - std::min(pos_, size_));
        out.assign(data_ + pos_, data_ + pos_ + n);
        pos_ += n;
        return true;
    }

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

} // namespace korvex::fuzz
