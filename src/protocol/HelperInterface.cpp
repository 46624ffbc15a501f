#include "protocol/HelperInterface.h"

namespace ulvex::protocol {

Expected<platform::xpc::Invocation> HelperInterface::invocation(
    const std::shared_ptr<void>& object, std::string_view selector,
    platform::xpc::List arguments) const {
    const MethodDescription* method = findMethod(selector);
    Preparer preparer = method ? preparers_[static_cast<std::size_t>(method->selector)] : nullptr;
    if (preparer == nullptr)
        return fail("selector " + std::string(selector) +
                    " is not offered by the exported interface");
    if (!object) return fail("no exported object");
    if (arguments.size() != method->argumentCount)
        return fail(std::string(selector) + " takes " + std::to_string(method->argumentCount) +
                    " argument(s), not " + std::to_string(arguments.size()));
    return preparer(std::static_pointer_cast<HelperService>(object), method->name,
                    std::move(arguments));
}

std::shared_ptr<const HelperInterface> helperInterface() {
    static const std::shared_ptr<const HelperInterface> table = [] {
        auto built = std::make_shared<HelperInterface>();
        bindHelperMethods(*built);
        return built;
    }();
    return table;
}

}  // namespace ulvex::protocol
