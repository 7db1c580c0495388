// The prompt operations of Test.
#include "engine/concurrent_prompt.h"
#include "engine/device.h"
#include "engine/engine_errors.h"
#include "engine/prompt.h"
#include "engine/prompt_road.h"
#include "engine/test.h"
#include "framework/errors.h"
#include "framework/strings.h"
#include "framework/translate.h"
#include "framework/xmldef.h"

#include <memory>

// The run loop counts tries from 1, so the first retry is the one marked "#2".
std::string PromptMessage(const std::string& text, int currentTry) {
    if (currentTry > 1)
        return text + strprintf(" (%s #%d)", Translate("try").c_str(), currentTry);
    return text;
}

// Refreshes the fields before a question, because a prompt object is reused and would otherwise
// show the loop and record number of an earlier one. A test without a device gets placeholder
// texts instead of a null access.
void FillPromptFromTest(Prompt& prompt, const Test& test) {
    prompt.testName = test.name;
    prompt.deviceName = test.device != nullptr ? test.device->name : "no device name";
    prompt.testCaption = test.caption.empty() ? test.name.str() : test.caption.str();
    prompt.deviceCaption = test.device != nullptr ? test.device->caption : "no device caption";
    prompt.loop = test.loop;
    prompt.recordNum = test.recordNum;
    prompt.superLedTest = test.superLedTest;
    prompt.blankPromptTitle = test.blankPromptTitle;
}

std::string Test::PromptUserText(const std::string& text, std::vector<std::string>& options,
                                 const std::string& type, const std::string& width,
                                 const std::string& height) {
    // Refused before a prompt is created or the state changes.
    if (!interactive)
        throw OrvError(promptNotInteractiveKey, "", "");
    // Null comes back here only after SwitchPrompt(nullptr); otherwise GetPrompt creates a default
    // prompt when none is installed.
    Prompt* asking = GetPrompt();
    if (asking == nullptr)
        throw OrvError(promptMissingKey, "", "");
    const std::string message = PromptMessage(text, currentTry);
    FillPromptFromTest(*asking, *this);
    // The state stays at waiting for as long as the front end takes to answer, and returns to
    // running once the answer is in.
    SetState(xmldef::waitingForPrompt);
    std::string answer = asking->PromptUserText(message, options, type, width, height);
    SetState(xmldef::running);
    return answer;
}

int Test::PromptUser(const std::string& text, std::vector<std::string>& options,
                     const std::string& type, const std::string& width, const std::string& height) {
    return SaturatingAtoi(PromptUserText(text, options, type, width, height));
}

int Test::PromptUser(const std::string& text, const std::string& option1,
                     const std::string& option2, const std::string& option3,
                     const std::string& option4) {
    std::vector<std::string> options{option1};
    // An empty option is skipped and does not end the list: "Yes", "", "No" gives two buttons. The
    // first option is added even when empty.
    for (const std::string* option : {&option2, &option3, &option4})
        if (!option->empty())
            options.push_back(*option);
    return PromptUser(text, options, "button", "500", "200");
}

void Test::SwitchPrompt(Prompt* newPrompt) {
    // Switching to the prompt already installed must not delete it.
    if (newPrompt == prompt && (newPrompt != nullptr || promptRemoved))
        return;
    // The test owns its prompt: the old one is deleted and the new one taken over, so the caller
    // must pass a heap object and not delete it.
    delete prompt;
    prompt = newPrompt;
    // Records a deliberate removal. Without it GetPrompt would take the null pointer for a prompt
    // not yet created and make a default one.
    promptRemoved = newPrompt == nullptr;
}

Prompt* Test::GetPrompt() {
    if (prompt == nullptr && !promptRemoved)
        prompt = new Prompt();
    return prompt;
}

ConcurrentPrompt* Test::ConcurrentPromptUser(const std::string& text,
                                             std::vector<std::string>& options,
                                             const std::string& type, const std::string& width,
                                             const std::string& height) {
    // The unique_ptr keeps ownership until the list holds the pointer, so a push_back that throws
    // does not leak the prompt.
    auto created = std::make_unique<ConcurrentPrompt>(this, text, options, type, width, height);
    concurrentPrompts.push_back(created.get());
    ConcurrentPrompt* concurrentPrompt = created.release();
    // Started last, so the prompt is already in the test's list when it begins.
    concurrentPrompt->start();
    return concurrentPrompt;
}

// The options are the table's captions in row order. SuperLEDResponseString looks the answer up in
// a freshly built table, so both must see the same order.
ConcurrentPrompt* Test::startSuperLEDPrompt() {
    SuperLEDPrompt table;
    return ConcurrentPromptUser(Translate("Select the device that its LED is blinking"),
                                table.captions, "button", "500", "200");
}

std::string Test::SuperLEDResponseString(ConcurrentPrompt* concurrentPrompt) {
    if (concurrentPrompt == nullptr || !concurrentPrompt->finished)
        return std::string();
    const int row = concurrentPrompt->response;
    SuperLEDPrompt table;
    // The response is a zero-based row. With twelve captions, 11 gives the last one, while -1 and
    // 12 give an empty string.
    if (row < 0 || static_cast<unsigned>(row) >= table.captions.size())
        return std::string();
    return table.captions[row];
}
