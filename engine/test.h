// Test: the abstract base of every test a device offers, with its state, progress events,
// result element, run loop, catalog description and prompt operations.
#pragma once

#include "engine/integer_parameter.h"
#include "engine/lazy_list.h"
#include "engine/parameter.h"
#include "engine/run_output.h"
#include "engine/run_verdict.h"
#include "engine/shared_text.h"
#include "framework/errors.h"
#include "framework/persistence.h"
#include "framework/xml_object.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class Device;
class Prompt;
class ConcurrentPrompt;

class Test : public Persistent {
public:
    // How often a failed try is tried again ("retries", 0 to 5, 1 when the run sets none):
    // the catalog's parameter element of every test but a ROM test, and the run loop's range.
    static const IntegerParameterDeclaration retriesParameter;

    Test();
    Test(const std::string& name, Device* device);
    Test(const Test& other);
    Test& operator=(const Test&) = delete;
    ~Test() override;

    void ReadAndWrite(ptstream& stream, direction dir, unsigned int version) override;

    virtual bool LocksDevice();
    virtual bool IsBlocked() const;
    // The catalog element, as text and as a tree (the text is the tree's); subclasses that add
    // to the description override GetXmlObject.
    virtual std::string GetXmlString() const;
    virtual XmlObject GetXmlObject() const;
    virtual void SetParameters();
    virtual void DoSetup(const XmlObject& command);
    virtual void DoCleanup(const XmlObject& command);
    virtual bool DoRun(const XmlObject& command) = 0;

    // State, events and result (engine/test.cpp).
    XmlObject CreateEventObject(const std::string& elementName);
    // CreateEventObject's element as text, written without the tree (a progress event).
    std::string EventText(std::string_view elementName);
    XmlObject GetTestResult();
    void Begin();
    std::string Pass();
    std::string Fail();
    std::string Abort();
    std::string Block();
    void SetProgress(unsigned int done, unsigned int total);
    void SetOperationCaption(const std::string& newCaption);
    void ClearOutput();
    void AddParameter(Parameter* parameter);

    // Run loop (engine/run_loop.cpp). RunWithVerdict is the run itself; Run answers its XML.
    std::string Run(XmlObject& command);
    RunAnswer RunWithVerdict(XmlObject& command);
    bool DirectDoRun(const XmlObject& command);
    void SetErrorObject(OrvError& error);
    std::string HandleError(std::string message);

    // Prompts (engine/prompt_operations.cpp).
    std::string PromptUserText(const std::string& text, std::vector<std::string>& options,
                               const std::string& type, const std::string& width,
                               const std::string& height);
    int PromptUser(const std::string& text, std::vector<std::string>& options,
                   const std::string& type, const std::string& width, const std::string& height);
    int PromptUser(const std::string& text, const std::string& option1, const std::string& option2,
                   const std::string& option3, const std::string& option4);
    void SwitchPrompt(Prompt* newPrompt);
    // The test's prompt, made when the test first asks for it; null once SwitchPrompt removed
    // it. Most tests never prompt, so most never pay for one.
    Prompt* GetPrompt();
    // Whether the test prompts through a prompt of its own (made or still to be made).
    bool HasPrompt() const { return prompt != nullptr || !promptRemoved; }
    // Whether the prompt has been made, without making it.
    bool PromptMade() const { return prompt != nullptr; }
    ConcurrentPrompt* ConcurrentPromptUser(const std::string& text,
                                           std::vector<std::string>& options,
                                           const std::string& type, const std::string& width,
                                           const std::string& height);
    ConcurrentPrompt* startSuperLEDPrompt();
    std::string SuperLEDResponseString(ConcurrentPrompt* concurrentPrompt);

    // The state value, read and written from the run thread and from prompt threads.
    std::string GetState() const;
    void SetState(const std::string& state);

    // The test's caption, or its name when the caption is empty.
    std::string DisplayText() const;

    // The error of the current run, an empty element without a name when there is none.
    const XmlObject& ErrorObject() const;

    // Members are laid out widest first, so that a test, of which a component holds five a
    // device, carries no padding. The texts are shared texts: the name, the caption and the
    // description are the same for every test of a class unless changed or restored otherwise,
    // and the others take a few values.
    SharedText name;
    Device* device;
    SharedText caption;
    SharedText description;

private:
    // Guarded by a lock of a small table that all tests share (engine/test.cpp): a lock of its
    // own would make every test 40 bytes larger for a value that is rarely contended.
    SharedText currentState;
    // Made by the first SetErrorObject of a run: most tests hold no error.
    std::unique_ptr<XmlObject> errorObject;
    // Owned; made by GetPrompt. SwitchPrompt(nullptr) sets promptRemoved, so that none is made.
    Prompt* prompt;

public:
    TestOutput output;
    SharedText operationCaption;
    SharedText unavailable;
    // Made by the first concurrent prompt: most tests have none.
    LazyList<ConcurrentPrompt*> concurrentPrompts;
    ParameterList parameters;
    std::uint64_t startTicks;
    // loop, recordNum and cancelRequested are read by a cancel from another thread while a run
    // sets them, hence atomic.
    std::atomic<int> loop;
    std::atomic<int> recordNum;
    int retries;
    int currentTry;
    int percentComplete;
    int cpu;
    int disableUITime;
    std::atomic<bool> cancelRequested;
    bool interactive;
    bool requiresMedia;
    bool requiresEquipment;
    bool requiresWindow;
    bool quick;
    bool complete;
    bool localOnly;
    bool singleThread;
    bool fieldtest;
    bool destructive;
    bool runMeNow;
    bool romTest;
    bool blankPromptTitle;
    bool superLedTest;

private:
    bool promptRemoved;
    // Set while a run of this very test is in progress (engine/run_loop.cpp).
    std::atomic<bool> runInProgress;
};
