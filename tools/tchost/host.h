// Host: carries out one tchost command against a loaded component and handles its events.
#pragma once

#include "tools/tchost/console.h"
#include "tools/tchost/interrupt.h"
#include "tools/tchost/options.h"
#include "tools/tchost/plugin_session.h"
#include "tools/tchost/prompt_answerer.h"
#include "tools/tchost/protocol.h"

#include <memory>
#include <string>
#include <vector>

namespace tchost {

class Host : public EventSink {
public:
    explicit Host(const Options& options);
    ~Host() override;

    // The exit status: 0 passed, 1 failed (or the component answered with an error), 2 usage or
    // load error. Every failure has been reported when it returns.
    int Run();

    std::string OnEvent(const std::string& eventXml) override;

private:
    int Carry();
    int ShowVersion();
    int ShowCatalog();
    int ShowIdentification();
    int RunOneTest();
    int Diagnose();
    int Check();

    std::vector<DeviceInfo> Identify();
    TestOutcome RunTest(const DeviceInfo& device, const TestInfo& test, const RunSettings& settings,
                        std::string* rawAnswer);
    RunSettings SettingsFor(const TestInfo& test) const;
    std::string PromptReply(const XmlObject& prompt);

    const Options& options;
    Console console;
    PromptAnswerer answerer;
    RunTracker tracker;
    std::unique_ptr<PluginSession> session;
};

} // namespace tchost
