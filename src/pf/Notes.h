#pragma once

#include <vector>

#include "service/ReplyOutcome.h"
#include "service/StaticLog.h"

// What a step of pf's work has to say beside its result: lines its caller logs with the outcome
// they belong to, under the category of pf's own work ("HardKill").
namespace ulvex::pf {

using Notes = std::vector<service::LogLine>;

using service::noteError;
using service::noteNotice;

inline void append(Notes& notes, Notes more) {
    for (auto& line : more)
        notes.push_back(std::move(line));
}

// The outcome with the notes logged ahead of its own lines: what the steps had to say on the way.
template <typename... Values>
service::Outcome<Values...> withNotes(Notes notes, service::Outcome<Values...> outcome) {
    append(notes, std::move(outcome.lines));
    outcome.lines = std::move(notes);
    return outcome;
}

// Writes the notes of a step nobody replies for (the start, the uninstall's own steps).
inline void writeNotes(const Notes& notes) {
    for (const auto& line : notes)
        line.writeTo(service::staticLog());
}

}  // namespace ulvex::pf
