// Device-level dispatch: running and cancelling one of the device's tests with the event-log
// lines around a run, and running all of its diagnoses into one merged result.

#include "engine/device.h"

#include "engine/component_link.h"
#include "engine/diagnosis.h"
#include "engine/engine_errors.h"
#include "engine/test.h"
#include "framework/errors.h"
#include "framework/strings.h"
#include "framework/timing.h"
#include "framework/translate.h"
#include "framework/xml_object.h"
#include "framework/xmldef.h"

#include <vector>

std::string Device::RunTest(XmlObject& command) {
    return RunTestWithVerdict(command).xml;
}

RunAnswer Device::RunTestWithVerdict(XmlObject& command) {
    const std::string testName = command.GetAttributeValue(xmldef::test, "");
    Test* test = FindTest(testName);
    if (test == nullptr) {
        OrvError error(testNotFoundKey, testName, "");
        error.CrossReference("frontEnd", "frontEnd");
        throw error;
    }

    const std::string logText = DisplayText() + " - " + test->DisplayText();
    WriteEventLog(Translate("Test Started"), logText);

    Initialize();
    RunAnswer answer = test->RunWithVerdict(command);
    Uninitialize();

    // A result element holds children only, no text of its own, so the line ends with ";".
    WriteEventLog(Translate("Test") + " " + Translate(RunVerdictState(answer.verdict)),
                  logText + ";");
    return answer;
}

void Device::CancelTest(const XmlObject& command) {
    const std::string testName = command.GetAttributeValue(xmldef::test, "");
    Test* test = FindTest(testName);
    if (test == nullptr)
        throw OrvError(testNotFoundKey, testName, "");
    test->cancelRequested.store(true);
}

std::string Device::RunDiagnosis(XmlObject& command) {
    XmlObject result;
    result.name = "diagnosisResult";
    result.SetAttribute(xmldef::device, name);
    result.SetAttribute(xmldef::caption,
                        strprintf(Translate("Device Diagnosis for %s"), DisplayText().c_str()));
    const std::uint64_t startTicks = TickTimer::GetCurrentTimeInTicks();
    bool allPassed = true;
    bool someUnavailable = false;

    std::vector<Diagnosis*> present;
    for (Diagnosis* diagnosis : diagnoses) {
        if (diagnosis != nullptr)
            present.push_back(diagnosis);
    }

    const unsigned int count = static_cast<unsigned int>(present.size());
    for (unsigned int i = 0; i < count; ++i) {
        Diagnosis* diagnosis = present[i];
        const std::string logText = DisplayText() + " - " + diagnosis->DisplayText();
        WriteEventLog(Translate("Diagnosis Started"), logText);

        const XmlObject answer = diagnosis->Run(command);
        const std::string state = answer.GetAttributeValue(xmldef::currentState, "");
        if (state != "passed")
            allPassed = false;
        if (state == "unavailable")
            someUnavailable = true;
        for (const XmlObject& finding : answer.children)
            result.AddObject(finding);

        WriteEventLog(Translate("Diagnosis Finished"), logText);

        if (ComponentExists()) {
            XmlObject update;
            update.name = xmldef::diagUpdate;
            update.SetAttribute(xmldef::device, name);
            update.SetAttribute(xmldef::percentComplete, strprintf("%u", 100u * (i + 1) / count));
            SendComponentEvent(update.GetXmlString());
        }
    }

    const char* state = someUnavailable ? "unavailable" : (allPassed ? "passed" : "failed");
    result.SetAttribute(xmldef::currentState, state);
    const double seconds = static_cast<double>(TickTimer::GetCurrentTimeInTicks() - startTicks) /
                           static_cast<double>(TickTimer::ms_ticksPerSecond);
    result.SetAttribute(xmldef::testTime, GetElapsedTimeString(seconds));
    return result.GetXmlString();
}
