#pragma once

#include "Command.h"

// Readable forms of the common replies; a refusal or failure goes to standard error (report).
namespace ulvex::ctl {

// (success, message): "WHAT: OUTCOME" ("Wi-Fi IPv4: set to dhcp"), and the message when the
// helper added one.
std::function<void(const client::List&)> printDone(std::string said);
// (text, error): the text.
void printText(const client::List& values);
// (text, error) where the text is line-wise: a list of its lines in JSON.
void textAsLines(client::List& values, Fields& extra);

}  // namespace ulvex::ctl
