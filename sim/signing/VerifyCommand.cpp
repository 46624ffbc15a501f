// ulvex-sim verify ROOT EXE: whether EXE's signature holds on this simulated Mac — it chains to
// the Mac's own signing authority and satisfies the client requirement. A Mac laid out again has
// a new authority, and clients signed for the old one no longer verify.
#include <iostream>
#include <string>
#include <variant>
#include <vector>

#include "commands/CommandSupport.h"
#include "core/Registry.h"
#include "platform/codesign_requirement.h"
#include "platform/codesign_signature.h"
#include "service/UlvexHelperConstants.h"

namespace ulvex::sim {
namespace {

namespace codesign = platform::codesign;

int verify(const std::vector<std::string>& args) {
    if (args.size() != 2) {
        std::cerr << "usage: ulvex-sim verify ROOT EXE\n";
        return 2;
    }
    auto root = openRoot("verify", args[0]);
    if (!root) return 1;
    const std::string& executable = args[1];
    auto checked = codesign::verifyExecutable(executable);
    if (!checked) {
        std::cerr << executable << ": " << checked.error().message << "\n";
        return 1;
    }
    if (!codesign::requirementAdmits(UlvexHelperConstants::clientCodeRequirement, *checked)) {
        std::cerr << executable << ": does not satisfy the client requirement\n";
        return 1;
    }
    std::cout << executable << ": valid on this Mac, signed as the product's client\n";
    return 0;
}

const CommandRegistration verifyCommand(
    "verify", "verify ROOT EXE             whether EXE's signature holds on this Mac", verify);

}  // namespace
}  // namespace ulvex::sim
