#pragma once

#include <cstdint>
#include <string>

// Accounts as a person knows them: by name beside the number.
namespace ulvex::ctl {

// "uid 501 (alice)"; "uid 501 (no account of that uid)" when none has it, or why the name is
// not known.
std::string accountText(std::int64_t uid);
// The account's name, or empty when none has that uid.
std::string accountName(std::int64_t uid);
// The account this client runs as (the one the helper hears).
std::int64_t thisAccount();

}  // namespace ulvex::ctl
