#pragma once

#include "Command.h"

// Readable forms of the two common replies.
namespace ulvex::ctl {

// (success, message): "ok", or "failed: " and the message.
void printSuccessOrFailure(const client::List& values);
// (text, message): the text, or "failed: " and the message.
void printTextOrFailure(const client::List& values);

}  // namespace ulvex::ctl
