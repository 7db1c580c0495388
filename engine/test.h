// Test: the abstract base of every test a device offers, with its state, progress events,
// result element, run loop, catalog description and prompt operations.
#pragma once

#include "engine/integer_parameter.h"
#include "engine/parameter.h"
#include "engine/run_output.h"
#include "engine/run_verdict.h"
#include "framework/errors.h"
#include "framework/persistence.h"
#include "framework/xml_object.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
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

    std::string name;
    Device* device;
    // Read by a cancel from another thread while a run sets them, hence atomic.
    std::atomic<int> loop;
    std::atomic<int> recordNum;
    std::atomic<bool> cancelRequested;
    int retries;
    int currentTry;
    std::string caption;
    std::string description;

private:
    mutable std::mutex stateMutex;
    std::string currentState;
    // Set while a run of this very test is in progress (engine/run_loop.cpp).
    std::atomic<bool> runInProgress;

public:
    int percentComplete;
    TestOutput output;
    XmlObject errorObject;
    std::string operationCaption;
    int cpu;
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
    int disableUITime;
    bool blankPromptTitle;
    std::string unavailable;
    Prompt* prompt;
    std::vector<ConcurrentPrompt*> concurrentPrompts;
    ParameterList parameters;
    bool superLedTest;
    std::uint64_t startTicks;
};
