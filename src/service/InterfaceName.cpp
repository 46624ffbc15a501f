#include "service/InterfaceName.h"

namespace ulvex::service {
namespace {

bool isASCIILetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

bool isValidInterfaceName(std::string_view text) {
    // Any byte outside ASCII fails the character test below, so counting bytes is enough here.
    if (text.empty() || text.size() > 15) return false;
    if (!isASCIILetter(text.front())) return false;
    for (char c : text) {
        if (!isASCIILetter(c) && !(c >= '0' && c <= '9')) return false;
    }
    return true;
}

}  // namespace ulvex::service
