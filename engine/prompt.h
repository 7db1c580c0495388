// Prompt: builds a question for the user, logs it and sends it to the front end, whose reply
// carries the answer. A subclass installed with Test::SwitchPrompt can divert the two steps.
#pragma once

#include <string>
#include <vector>

class Prompt {
public:
    Prompt();
    virtual ~Prompt();
    virtual void WriteEventLog(std::string logCaption, std::string logDescription);
    virtual std::string GetPromptResponse(std::string promptXml);

    std::string PromptUserText(const std::string& text, std::vector<std::string>& promptOptions,
                               const std::string& type, const std::string& width,
                               const std::string& height);

    std::string testName;
    std::string deviceName;
    std::string testCaption;
    std::string deviceCaption;
    int loop;
    int recordNum;
    bool superLedTest;
    bool blankPromptTitle;
    std::vector<std::string> options;
};
