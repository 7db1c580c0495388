// ConcurrentPrompt: a prompt on a thread of its own beside its test. SuperLEDPrompt: the
// LED-finder table of twelve device kinds with their images and hotkeys.
#pragma once

#include "runtime/thread.h"

#include <string>
#include <vector>

class Test;

class ConcurrentPrompt : public Thread {
public:
    ConcurrentPrompt(Test* test, const std::string& text, const std::vector<std::string>& options,
                     const std::string& type, const std::string& width, const std::string& height);
    void run() override;
    ~ConcurrentPrompt() override;

    std::atomic<int> response;
    Test* test;
    std::string text;
    std::vector<std::string> options;
    std::string type;
    std::string width;
    std::string height;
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
