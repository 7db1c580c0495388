// A test's output, made on first use: after every step of a sequence of writes, replacements
// and resets it holds what an output string stream given the same sequence holds.

#include "engine/run_output.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ios>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

enum class Operation {
    writeText,   // << text
    writeNumber, // << number
    hex,         // << std::hex
    endLine,     // << std::endl
    replace,     // str(text)
    clearState,  // clear()
    fail,        // setstate(failbit), as a failed insertion leaves a stream
    throughBase, // << text through a std::ostream& to it
};

struct Step {
    Operation operation;
    std::string text;
    int number = 0;
};

template <class Output> void Apply(Output& output, const Step& step) {
    switch (step.operation) {
    case Operation::writeText:
        output << step.text;
        break;
    case Operation::writeNumber:
        output << step.number;
        break;
    case Operation::hex:
        output << std::hex;
        break;
    case Operation::endLine:
        output << std::endl;
        break;
    case Operation::replace:
        output.str(step.text);
        break;
    case Operation::clearState:
        output.clear();
        break;
    case Operation::fail:
        static_cast<std::ostream&>(output).setstate(std::ios::failbit);
        break;
    case Operation::throughBase: {
        std::ostream& base = output;
        base << step.text;
        break;
    }
    }
}

struct OutputCase {
    const char* label;
    std::vector<Step> steps;
};

void PrintTo(const OutputCase& c, std::ostream* os) {
    *os << c.label;
}

class TestOutputLikeAStringStream : public testing::TestWithParam<OutputCase> {};

TEST_P(TestOutputLikeAStringStream, HoldsTheSameTextAfterEveryStep) {
    TestOutput lazy;
    std::ostringstream plain;
    for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
        Apply(lazy, GetParam().steps[i]);
        Apply(plain, GetParam().steps[i]);
        EXPECT_EQ(lazy.str(), plain.str()) << "after step " << i;
    }
}

const Step clearOutput[] = {{Operation::replace, ""}, {Operation::clearState, ""}};

INSTANTIATE_TEST_SUITE_P(
    Sequences, TestOutputLikeAStringStream,
    testing::Values(OutputCase{"nothing", {}},
                    OutputCase{"text and numbers",
                               {{Operation::writeText, "Nodes = "},
                                {Operation::writeNumber, "", 2},
                                {Operation::endLine, ""}}},
                    // The test's ClearOutput empties the text but keeps the stream's format.
                    OutputCase{"format survives emptying",
                               {{Operation::hex, ""},
                                {Operation::writeNumber, "", 255},
                                clearOutput[0],
                                clearOutput[1],
                                {Operation::writeNumber, "", 255}}},
                    // A replaced text is written over from its start, as a string stream does.
                    OutputCase{"writing over a replaced text",
                               {{Operation::replace, "hello"}, {Operation::writeText, "J"}}},
                    OutputCase{"emptying before any write", {clearOutput[0], clearOutput[1]}},
                    OutputCase{"a failed stream writes nothing until cleared",
                               {{Operation::writeText, "a"},
                                {Operation::fail, ""},
                                {Operation::writeText, "b"},
                                {Operation::clearState, ""},
                                {Operation::writeText, "c"}}},
                    OutputCase{
                        "written through its base class",
                        {{Operation::throughBase, "via ostream"}, {Operation::writeText, "!"}}}),
    [](const testing::TestParamInfo<OutputCase>& paramInfo) {
        std::string name = paramInfo.param.label;
        for (char& c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        }
        return name;
    });

} // namespace
