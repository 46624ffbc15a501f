#pragma once

#include <string>

#include "Command.h"

namespace ulvex::ctl {

// Context::call for a method that may take long: on a terminal, once the call has waited a
// second, `waitingLine` goes to standard error so the person knows it has not hung. Never with
// --json, whose readers want the reply alone.
Called callSayingWhenSlow(const Context& context, protocol::Selector selector,
                          const client::List& arguments, std::string waitingLine);

}  // namespace ulvex::ctl
