// AnswerText: the text of a command's answer, built in the array that the entry point hands to
// the front end, which releases it with array delete. An answer of megabytes (an identification
// of thousands of nodes) is so written once, never copied whole into a second buffer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

class AnswerText {
public:
    AnswerText() = default;
    explicit AnswerText(std::string_view text) { Append(text); }
    AnswerText(const AnswerText&) = delete;
    AnswerText& operator=(const AnswerText&) = delete;
    // A text moved from is empty.
    AnswerText(AnswerText&& other) noexcept
        : bytes(std::move(other.bytes)), length(std::exchange(other.length, 0)),
          capacity(std::exchange(other.capacity, 0)) {}
    AnswerText& operator=(AnswerText&& other) noexcept {
        bytes = std::move(other.bytes);
        length = std::exchange(other.length, 0);
        capacity = std::exchange(other.capacity, 0);
        return *this;
    }
    ~AnswerText() = default;

    // Makes room for size characters in all, so that appending up to there copies nothing.
    void Reserve(std::size_t size) {
        if (size > capacity)
            Grow(size);
    }
    void Append(std::string_view text) {
        if (text.empty())
            return;
        if (capacity - length < text.size())
            Grow(std::max(2 * capacity, length + text.size()));
        std::memcpy(bytes.get() + length, text.data(), text.size());
        length += text.size();
    }

    std::size_t Size() const { return length; }
    std::string_view View() const { return {bytes.get(), length}; }

    // The text, ended by a null character, in an array of new[]: the caller owns it and
    // releases it with delete[]. The object is empty afterwards.
    char* Release() {
        if (!bytes)
            Grow(0);
        bytes[length] = '\0';
        length = 0;
        capacity = 0;
        return bytes.release();
    }

private:
    void Grow(std::size_t size) {
        // One more than asked, for the null character Release adds.
        std::unique_ptr<char[]> larger(new char[size + 1]);
        if (length > 0)
            std::memcpy(larger.get(), bytes.get(), length);
        bytes = std::move(larger);
        capacity = size;
    }

    std::unique_ptr<char[]> bytes;
    std::size_t length = 0;
    std::size_t capacity = 0; // characters that fit, not counting the final null character
};
