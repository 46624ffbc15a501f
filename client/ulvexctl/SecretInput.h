#pragma once

#include <optional>
#include <string>
#include <string_view>

// Secrets for a request (a Wi-Fi password, a PKCS#12 passphrase), never from the command line,
// where any process listing shows them.
namespace ulvex::ctl {

// The first line of `file` when one is given, else the answer to `prompt` on the terminal
// (typed without echo), else the first line of standard input (at its end: none given; an empty
// line is an empty secret). `what` names the secret in messages ("password"). Absent after the
// reason was printed.
[[nodiscard]] std::optional<std::string> readSecret(const std::optional<std::string>& file,
                                                    std::string_view prompt, std::string_view what);

// A secret argument of `call`: "@FILE" (the file's content, a final line end dropped) or "-"
// (the first line of standard input). Absent when the text is neither; an absent secret after
// the reason was printed.
std::optional<std::optional<std::string>> secretArgument(const std::string& text);

}  // namespace ulvex::ctl
