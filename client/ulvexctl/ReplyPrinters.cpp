#include "ReplyPrinters.h"

#include <iostream>

namespace ulvex::ctl {
namespace {

void printFailure(const client::List& values) {
    std::cout << "failed: " << textAt(values, 1).value_or("(no message)") << "\n";
}

}  // namespace

void printSuccessOrFailure(const client::List& values) {
    if (flagAt(values, 0))
        std::cout << "ok\n";
    else
        printFailure(values);
}

void printTextOrFailure(const client::List& values) {
    if (auto text = textAt(values, 0))
        std::cout << *text << "\n";
    else
        printFailure(values);
}

}  // namespace ulvex::ctl
