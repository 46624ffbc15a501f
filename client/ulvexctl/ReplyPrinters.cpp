#include "ReplyPrinters.h"

#include <iostream>

namespace ulvex::ctl {

std::function<void(const client::List&)> printDone(std::string said) {
    return [said = std::move(said)](const client::List& values) {
        std::cout << said << "\n";
        if (auto message = textAt(values, 1)) std::cout << *message << "\n";
    };
}

void printText(const client::List& values) {
    std::cout << textAt(values, 0).value_or("") << "\n";
}

void textAsLines(client::List& values, Fields&) {
    if (!values.empty()) values[0] = linesOf(values[0]);
}

}  // namespace ulvex::ctl
