/*
 * Writers all go through Stream, while reading and clearing do without it.
 */
#include "engine/run_output.h"

#include <sstream>

TestOutput::TestOutput() = default;

TestOutput::~TestOutput() = default;

std::ostream& TestOutput::Stream() {
    if (!stream)
        stream = std::make_unique<std::ostringstream>();
    return *stream;
}

std::string TestOutput::str() const {
    return stream ? stream->str() : std::string();
}

void TestOutput::str(const std::string& text) {
    if (!stream && text.empty())
        return;
    // After str("abc"), writing X gives Xbc: new output starts at the front.
    Stream();
    stream->str(text);
}

void TestOutput::clear() {
    if (stream)
        stream->clear();
}
