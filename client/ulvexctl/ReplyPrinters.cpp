#include "ReplyPrinters.h"

#include <iostream>

namespace ulvex::ctl {

std::function<void(const Reply&)> printDone(std::string said) {
    return [said = std::move(said)](const Reply& reply) {
        std::cout << said << "\n";
        if (auto message = reply.text("message")) std::cout << *message << "\n";
    };
}

std::function<void(const Reply&)> printText(ReplyName name) {
    return [name](const Reply& reply) { std::cout << reply.text(name).value_or("") << "\n"; };
}

std::function<void(ShownReply&, Fields&)> textAsLines(ReplyName name) {
    return [name](ShownReply& shown, Fields&) { shown.set(name, linesOf(shown.value(name))); };
}

}  // namespace ulvex::ctl
