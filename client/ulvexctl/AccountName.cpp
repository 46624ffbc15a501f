#include "AccountName.h"

#include <unistd.h>

#include "platform/text.h"
#include "platform/user_files.h"

namespace ulvex::ctl {
namespace {

// The account database's files form ("name:password:uid:…", one account a line). Read as a
// file, not through the name service: this client is linked statically, where the name
// service's modules would have to be loaded at run time.
constexpr const char* accountsFile = "/etc/passwd";
constexpr std::size_t accountsFileLimit = 8 * 1024 * 1024;

}  // namespace

std::string accountName(std::int64_t uid) {
    auto accounts = platform::user_files::read(accountsFile, accountsFileLimit);
    if (!accounts) return {};
    for (auto line : platform::text::fields(*accounts, '\n')) {
        auto fields = platform::text::fields(line, ':');
        if (fields.size() >= 3 && !fields[0].empty() && fields[2] == std::to_string(uid))
            return std::string(fields[0]);
    }
    return {};
}

std::string accountText(std::int64_t uid) {
    const std::string number = "uid " + std::to_string(uid);
    auto accounts = platform::user_files::read(accountsFile, accountsFileLimit);
    if (!accounts)
        return number + " (name not known: cannot read " + accountsFile + ": " +
               accounts.error().message + ")";
    const std::string name = accountName(uid);
    return number + " (" + (name.empty() ? "no account of that uid" : name) + ")";
}

std::int64_t thisAccount() {
    // The helper hears the effective uid of the connection's process.
    return static_cast<std::int64_t>(::geteuid());
}

}  // namespace ulvex::ctl
