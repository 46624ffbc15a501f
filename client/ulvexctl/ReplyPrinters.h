#pragma once

#include "Command.h"

// Readable forms of the common replies; a refusal or failure goes to standard error (report).
namespace ulvex::ctl {

// (success, message): "WHAT: OUTCOME" ("Wi-Fi IPv4: set to dhcp"), and the message when the
// helper added one.
std::function<void(const Reply&)> printDone(std::string said);
// (text, error): the text named `name`.
std::function<void(const Reply&)> printText(ReplyName name);
// (text, error) where the text named `name` is line-wise: a list of its lines in JSON.
std::function<void(ShownReply&, Fields&)> textAsLines(ReplyName name);

}  // namespace ulvex::ctl
