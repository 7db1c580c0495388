// The states a test or diagnosis ends in: the component's own (passed, failed, canceled,
// blocked, ...) and the two that tchost gives a test itself.
#pragma once

#include <string>

namespace tchost {

// A test that check did not start, after Ctrl-C or a usage error.
inline constexpr const char* notRunState = "not run";
// A test whose prompt had no answer: no terminal, no --answer left, no --default-answers.
inline constexpr const char* notAnsweredState = "not answered";

// A state a run ends in: passed, failed, canceled or blocked.
bool IsFinalState(const std::string& state);

// The state as a person reads it, in the user's language; a state tchost does not know is
// shown as the component wrote it. Scripts get the state itself.
std::string ShownState(const std::string& state);

} // namespace tchost
