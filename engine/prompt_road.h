// Pieces of the prompt road that the test's own prompts and concurrent prompts share.
#pragma once

#include <string>

class Prompt;
class Test;

// The text, followed by " (try #N)" (translated) from the second try on.
std::string PromptMessage(const std::string& text, int currentTry);
// Copies what a prompt element and its event-log line show of the test and its device.
void FillPromptFromTest(Prompt& prompt, const Test& test);
