/*
 * Builds a question as an XML element, logs it, sends it and takes the answer out of the XML
 * reply. PromptUserText runs these steps in that order, and the logging and sending steps are
 * virtual. The element draws on the object's own names, numbers and flags, so these must be filled
 * in before a question is asked; FillPromptFromTest does that for a test.
 */
#include "engine/prompt.h"

#include "engine/component_link.h"
#include "engine/concurrent_prompt.h"
#include "framework/errors.h"
#include "framework/translate.h"
#include "framework/xml_object.h"
#include "framework/xmldef.h"

#include <cstddef>

// The strings start empty by themselves; the numbers and flags would be indeterminate without
// these values.
Prompt::Prompt() : loop(0), recordNum(0), superLedTest(false), blankPromptTitle(false) {}

Prompt::~Prompt() = default;

void Prompt::WriteEventLog(std::string logCaption, std::string logDescription) {
    WriteComponentEventLog(logCaption, logDescription);
}

std::string Prompt::GetPromptResponse(std::string promptXml) {
    return SendComponentEvent(promptXml);
}

namespace {

XmlObject BuildPromptElement(const Prompt& prompt, const std::string& message,
                             const std::string& type, const std::string& width,
                             const std::string& height) {
    XmlObject element;
    element.name = xmldef::diagPrompt;
    element.text = message;
    element.SetAttribute(xmldef::test, prompt.testName);
    element.SetAttribute(xmldef::device, prompt.deviceName);
    element.SetAttribute(xmldef::type, type);
    element.SetAttribute(xmldef::width, width);
    element.SetAttribute(xmldef::height, height);
    element.SetAttribute<int>(xmldef::loop, prompt.loop, 10);
    element.SetAttribute<int>(xmldef::recordNum, prompt.recordNum, 10);
    if (prompt.superLedTest)
        element.SetAttribute(xmldef::titleCaption, Translate("Super LED Test"));
    if (prompt.blankPromptTitle)
        element.SetAttribute(xmldef::titleCaption, "  ");

    // The LED-finder table has twelve rows; options past them get a caption only.
    SuperLEDPrompt table;
    for (std::size_t i = 0; i < prompt.options.size(); ++i) {
        XmlObject option;
        option.name = xmldef::option;
        option.SetAttribute(xmldef::caption, Translate(prompt.options[i]));
        // The check is against hotkeys, yet images is read with the same index, so the two tables
        // must keep the same length.
        if (prompt.superLedTest && i < table.hotkeys.size()) {
            option.SetAttribute(xmldef::hotkey, table.hotkeys[i]);
            option.SetAttribute(xmldef::image, table.images[i]);
        }
        element.AddObject(option);
    }
    return element;
}

// The xmldef::value attribute of the reply's root element; empty when the reply is empty,
// has no such attribute or is not XML at all.
std::string AnswerOf(const std::string& reply) {
    if (reply.empty())
        return std::string();
    // Just OrvError becomes an empty answer; an exception of another type passes on to the caller.
    try {
        const XmlObject root(reply);
        return root.GetAttributeValue(xmldef::value, "");
    } catch (const OrvError&) {
        return std::string();
    }
}

} // namespace

std::string Prompt::PromptUserText(const std::string& text, std::vector<std::string>& promptOptions,
                                   const std::string& type, const std::string& width,
                                   const std::string& height) {
    // BuildPromptElement reads the options from the prompt, so they are stored first, replacing
    // those of an earlier question.
    options = promptOptions;
    const XmlObject element = BuildPromptElement(*this, text, type, width, height);

    // The log line prefers captions, while the element carries the names. With device caption
    // "Disk 0", no test caption, test name "Read" and text "Continue?", it reads "Disk 0 -
    // Read;Continue?".
    const std::string& shownDevice = deviceCaption.empty() ? deviceName : deviceCaption;
    const std::string& shownTest = testCaption.empty() ? testName : testCaption;
    WriteEventLog(Translate("Test Prompts User"), shownDevice + " - " + shownTest + ";" + text);

    // Sending comes after logging, so the question is already in the log while the answer is
    // awaited.
    return AnswerOf(GetPromptResponse(element.GetXmlString()));
}
