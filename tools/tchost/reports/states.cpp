/*
 * Classifies the states of a run and translates them for display. Callers pass the raw state
 * string, which is compared by its text, and ShownState looks it up in a single table that pairs
 * each known state with its words.
 */
#include "tools/tchost/reports/states.h"

#include "framework/xmldef.h"
#include "tools/tchost/session/messages.h"

namespace tchost {

bool IsFinalState(const std::string& state) {
    return state == xmldef::passed || state == xmldef::failed || state == xmldef::canceled ||
           state == xmldef::blocked;
}

std::string ShownState(const std::string& state) {
    // The component's states, as its answers and events spell them, with the words shown.
    struct Known {
        const char* state;
        const char* shown;
    };
    // The table is built once, so it holds untranslated words; Tr runs at each call.
    static const Known known[] = {
        {xmldef::passed, N_("passed")},     {xmldef::failed, N_("failed")},
        {xmldef::canceled, N_("canceled")}, {xmldef::blocked, N_("blocked")},
        {xmldef::running, N_("running")},   {xmldef::waitingForPrompt, N_("waiting for an answer")},
        {notRunState, N_("not run")},       {notAnsweredState, N_("not answered")},
    };
    for (const Known& entry : known) {
        if (state == entry.state) {
            return Tr(entry.shown);
        }
    }
    return state;
}

} // namespace tchost
