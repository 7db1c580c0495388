// The bus in motion on a captured machine (fwformat/watch_record.h): a node session that plays
// the recorded bus reset events at their recorded offsets from its opening, on a clock of the
// replay's own that moves on at once to what comes next, and answers quadlet reads as the node
// answered them when the machine was captured.
#pragma once

#include "framework/firewire_node_session.h"
#include "framework/hardware.h"

#include <memory>
#include <string>

// A session on the node whose capture folder is nodeDirectory (DIR/dev/fwN), inside the
// captured machine at root, whose bus stood as initial when it was captured. Files that do not
// resolve inside root, are not regular or are longer than their limit make the session raise
// OrvError "Captured machine cannot be read"; a node without recorded events (or reads) raises
// OrvError firewireRequestFailedKey "the capture holds no bus events" ("... no answers to
// reads") when asked for them.
std::unique_ptr<FirewireNodeSession> OpenReplayNodeSession(const std::string& root,
                                                           const std::string& devicePath,
                                                           const std::string& nodeDirectory,
                                                           const FirewireBusState& initial);

// The detail of a replay that cannot answer what it was not given.
inline constexpr const char* noRecordedBusEventsDetail = "the capture holds no bus events";
inline constexpr const char* noRecordedReadsDetail = "the capture holds no answers to reads";
