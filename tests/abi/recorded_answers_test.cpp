// The built plug-in's answers and events on every captured machine, byte for byte, against the
// transcripts recorded from it in tests/fixtures/answers/: the catalog, the identification and
// one run of every test of every device found, in English and in German. Work that only makes
// the component faster must leave every byte of them as it was.
//
// To record the transcripts again (only when an answer is meant to change, and then read the
// difference before committing it):
//     TC_RECORD_ANSWERS=tests/fixtures/answers build/bin/abi_recorded_answers_test
#include "framework/xml_object.h"
#include "framework/xmldef.h"
#include "plugin/plugin_interface.h"

#include "tests/abi/plugin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

Plugin plugin;

std::mutex eventMutex;
std::vector<std::string> events;

char* RecordEvent(const char* eventXml) {
    std::lock_guard<std::mutex> hold(eventMutex);
    events.emplace_back(eventXml != nullptr ? eventXml : "(null)");
    return nullptr;
}

std::vector<std::string> TakeEvents() {
    std::lock_guard<std::mutex> hold(eventMutex);
    std::vector<std::string> taken;
    taken.swap(events);
    return taken;
}

struct Language {
    const char* label;    // in file and test names
    const char* language; // LANGUAGE, or null for none (the source texts)
};

const Language english{"en", nullptr};
const Language german{"de", "de"};

// Sets the language the component's texts are looked up in; restores the process's on leaving.
class ScopedLanguage {
public:
    explicit ScopedLanguage(const Language& language) {
        if (const char* old = std::getenv("LANGUAGE")) {
            hadLanguage = true;
            savedLanguage = old;
        }
        // glibc ignores LANGUAGE under the plain "C" locale.
        std::setlocale(LC_ALL, "C.UTF-8");
        Select(language);
    }
    ~ScopedLanguage() {
        if (hadLanguage)
            setenv("LANGUAGE", savedLanguage.c_str(), 1);
        else
            unsetenv("LANGUAGE");
        std::setlocale(LC_ALL, "C");
    }
    ScopedLanguage(const ScopedLanguage&) = delete;
    ScopedLanguage& operator=(const ScopedLanguage&) = delete;

    static void Select(const Language& language) {
        if (language.language != nullptr)
            setenv("LANGUAGE", language.language, 1);
        else
            unsetenv("LANGUAGE");
    }

private:
    bool hadLanguage = false;
    std::string savedLanguage;
};

std::string MachinePath(const std::string& machine) {
    const fs::path sample = fs::path(TC_SOURCE_DIR) / "samples/machines" / machine;
    if (fs::is_directory(sample))
        return sample.string();
    return (fs::path(TC_SOURCE_DIR) / "tests/fixtures/machines" / machine).string();
}

// Every captured machine of the tree, by directory name.
std::vector<std::string> Machines() {
    std::vector<std::string> names;
    for (const char* folder : {"samples/machines", "tests/fixtures/machines"}) {
        for (const auto& entry : fs::directory_iterator(fs::path(TC_SOURCE_DIR) / folder)) {
            if (entry.is_directory())
                names.push_back(entry.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A run's time is the one thing in the answers that differs from run to run.
std::string WithoutRunTime(const std::string& text) {
    static const std::regex runTime("testTime=\"[0-9]+:[0-9]{2}:[0-9]{2}\\.[0-9]{3}\"");
    return std::regex_replace(text, runTime, "testTime=\"(run time)\"");
}

// One session of the front end on a machine: load, catalog, identification, one run of every
// test of every device identified, unload. Each command is written with the events it sent and
// its answer, in order.
class Transcript {
public:
    void Command(const std::string& command) {
        text += "> " + command + "\n";
        const char* answer = plugin.ExecuteXMLCommand(command.c_str());
        const std::string copy = answer != nullptr ? answer : "(null)";
        plugin.FreeLastExecuteXMLCommandResult();
        Events();
        text += "< " + WithoutRunTime(copy) + "\n";
        lastAnswer = copy;
    }
    void Events() {
        for (const std::string& event : TakeEvents())
            text += "  event " + WithoutRunTime(event) + "\n";
    }

    std::string text;
    std::string lastAnswer;
};

std::string SessionOn(const std::string& machine) {
    Transcript transcript;
    TakeEvents();
    XmlObject init;
    init.name = "init";
    init.SetAttribute(xmldef::component, "libtcfirewire.so");
    init.SetAttribute("machine", MachinePath(machine));
    plugin.Initialize(init.GetXmlString().c_str());
    plugin.SetCallback(&RecordEvent);
    plugin.FreeLastSetCallbackResult();
    transcript.Events();

    transcript.Command("<catalog/>");
    transcript.Command("<id/>");
    const XmlObject identification(transcript.lastAnswer);
    for (const XmlObject& record : identification.children) {
        const std::string device = record.GetAttributeValue(xmldef::name, "");
        for (const XmlObject* test : record.FindObjects(xmldef::test)) {
            transcript.Command("<runTest component=\"libtcfirewire.so\" device=\"" + device +
                               "\" test=\"" + test->GetAttributeValue(xmldef::name, "") + "\"/>");
        }
    }
    plugin.Uninitialize(nullptr);
    transcript.Events();
    return transcript.text;
}

std::string RecordedPath(const std::string& directory, const std::string& machine,
                         const Language& language) {
    return directory + "/" + machine + "." + language.label + ".txt";
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The recorded transcript; when TC_RECORD_ANSWERS names a directory, the transcript is written
// there instead and the test compares it with itself.
std::string Recorded(const std::string& machine, const Language& language,
                     const std::string& transcript) {
    if (const char* recordTo = std::getenv("TC_RECORD_ANSWERS"); recordTo && *recordTo) {
        std::ofstream(RecordedPath(recordTo, machine, language), std::ios::binary) << transcript;
        return transcript;
    }
    return ReadFile(RecordedPath(TC_SOURCE_DIR "/tests/fixtures/answers", machine, language));
}

struct AnswerCase {
    std::string machine;
    Language language;
};

void PrintTo(const AnswerCase& c, std::ostream* os) {
    *os << c.machine << " (" << c.language.label << ")";
}

std::vector<AnswerCase> AnswerCases() {
    std::vector<AnswerCase> cases;
    for (const std::string& machine : Machines()) {
        for (const Language& language : {english, german})
            cases.push_back({machine, language});
    }
    return cases;
}

class RecordedAnswers : public PluginSuite<plugin>,
                        public testing::WithParamInterface<AnswerCase> {};

TEST_P(RecordedAnswers, AreTheComponentsAnswersByteForByte) {
    const AnswerCase& c = GetParam();
    ScopedLanguage language(c.language);
    const std::string transcript = SessionOn(c.machine);
    const std::string recorded = Recorded(c.machine, c.language, transcript);
    ASSERT_FALSE(recorded.empty()) << "no transcript recorded for " << c.machine;
    EXPECT_EQ(transcript, recorded);
}

INSTANTIATE_TEST_SUITE_P(Machines, RecordedAnswers, testing::ValuesIn(AnswerCases()),
                         [](const testing::TestParamInfo<AnswerCase>& paramInfo) {
                             std::string name =
                                 paramInfo.param.machine + "_" + paramInfo.param.language.label;
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             }
                             return name;
                         });

// CTest runs each case above in a process of its own; a front end switches languages within
// one. The texts a session shows must follow the language even after the other language's
// texts were looked up in the same process.
using RecordedAnswersInOneProcess = PluginSuite<plugin>;

TEST_F(RecordedAnswersInOneProcess, FollowTheLanguage) {
    if (std::getenv("TC_RECORD_ANSWERS") != nullptr)
        GTEST_SKIP() << "recording";
    const std::string machine = "two-node-bus";
    ScopedLanguage language(english);
    for (const Language& next : {english, german, english, german}) {
        SCOPED_TRACE(next.label);
        ScopedLanguage::Select(next);
        EXPECT_EQ(SessionOn(machine), Recorded(machine, next, ""));
    }
}

} // namespace
