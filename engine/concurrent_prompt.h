// ConcurrentPrompt: a prompt on a thread of its own beside its test. SuperLEDPrompt: the
// LED-finder table of twelve device kinds with their images and hotkeys.
//
// Lifetime and threads. The prompt's thread never reads the test: everything the prompt shows
// (texts, options, the test's and device's names and captions, loop, record, try number and
// flags) is copied on the test's thread when the prompt is created, into a block that the
// prompt object and its thread hold together (std::shared_ptr), with a Prompt object of its
// own, so two prompts at once never share prompt data. The only call back into the test is
// Test::SetState, made under the block's mutex while the prompt is still attached.
//
// Destroying the prompt (the test's destructor does) detaches it under that mutex. A thread
// still inside the front end's callback is not waited for: when the callback returns it sees
// the detachment and ends at once, touching nothing but the block. The destructor waits only
// for the two short stretches in which the thread uses the prompt object or its manager
// without the block: from thread start until run() begins, and from the moment the answer is
// stored until the thread has ended (signalled from a thread-local object at thread exit).
// Neither stretch calls out of the component, so the wait cannot hang on the front end.
//
// The component itself the thread reaches only through the link's ticket, taken when the
// prompt is created (engine/component_link.h): each event holds the component only while
// it reads from it, so Uninitialize deletes it once those reads are done, without waiting for
// a thread inside the callback; a thread let go after that reaches no component, neither the
// deleted one nor one that Initialize made after it.
#pragma once

#include "runtime/thread.h"

#include <memory>
#include <string>
#include <vector>

class Test;
struct ConcurrentPromptShared;

class ConcurrentPrompt : public Thread {
public:
    ConcurrentPrompt(Test* test, const std::string& text, const std::vector<std::string>& options,
                     const std::string& type, const std::string& width, const std::string& height);
    void run() override;
    ~ConcurrentPrompt() override;

    // Starts the prompt's thread once; a prompt is not reused, so later calls return false.
    // (Hides Thread::start, which must not be called on a prompt directly.)
    bool start();

    // The answer; -1 until finished is true.
    std::atomic<int> response;
    Test* test;
    std::string text;
    std::vector<std::string> options;
    std::string type;
    std::string width;
    std::string height;

private:
    std::shared_ptr<ConcurrentPromptShared> shared;
};

class SuperLEDPrompt {
public:
    SuperLEDPrompt();
    ~SuperLEDPrompt();
    void getItems();

    std::vector<std::string> captions;
    std::vector<std::string> images;
    std::vector<std::string> hotkeys;
};
