#pragma once

#include "Command.h"

// Readable forms of the common replies; a refusal or failure goes to standard error (report).
namespace ulvex::ctl {

// (success, message): "ok", and the message when the helper added one.
void printDone(const client::List& values);
// (text, error): the text.
void printText(const client::List& values);
// (text, error) where the text is line-wise: a list of its lines in JSON.
void textAsLines(client::List& values, Fields& extra);

}  // namespace ulvex::ctl
