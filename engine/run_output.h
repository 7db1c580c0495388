// TestOutput: the free text a test writes during a run, an output string stream in all it
// does. The stream is made when the test first writes to it or asks for it: most tests never
// write, and every test restored from a state file starts without output, so most tests never
// pay for a stream (a third of a test's size) and its locale.
#pragma once

#include <ios>
#include <iosfwd>
#include <memory>
#include <ostream>
#include <string>

class TestOutput {
public:
    TestOutput();
    ~TestOutput();
    TestOutput(const TestOutput&) = delete;
    TestOutput& operator=(const TestOutput&) = delete;

    // The stream itself, made on first use, for whatever else an output stream offers.
    std::ostream& Stream();
    operator std::ostream&() { return Stream(); }

    template <class T> std::ostream& operator<<(const T& value) { return Stream() << value; }
    std::ostream& operator<<(std::ostream& (*manipulator)(std::ostream&)) {
        return Stream() << manipulator;
    }
    std::ostream& operator<<(std::ios& (*manipulator)(std::ios&)) {
        return Stream() << manipulator;
    }
    std::ostream& operator<<(std::ios_base& (*manipulator)(std::ios_base&)) {
        return Stream() << manipulator;
    }

    // As std::ostringstream's: the text gathered so far; replacing it; clearing the stream's
    // error state. None of them makes a stream that is not there yet, since a new stream
    // holds no text and no error.
    std::string str() const;
    void str(const std::string& text);
    void clear();

private:
    std::unique_ptr<std::ostringstream> stream;
};
