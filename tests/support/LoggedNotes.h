#pragma once

#include "pf/Notes.h"

namespace ulvex::testing {

// What a pf step noted, logged at the end of the full expression as its caller logs it:
// `pf::persistTokenImmediately("7", LoggedNotes{})`.
class LoggedNotes {
  public:
    LoggedNotes() = default;
    LoggedNotes(const LoggedNotes&) = delete;
    LoggedNotes& operator=(const LoggedNotes&) = delete;
    ~LoggedNotes() { pf::writeNotes(notes_); }

    operator pf::Notes&() { return notes_; }

  private:
    pf::Notes notes_;
};

}  // namespace ulvex::testing
