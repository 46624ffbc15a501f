#pragma once

#include <string>
#include <tl/expected.hpp>
#include <utility>

// The one shape of "a value, or why not": every failure the helper reports is a message for the
// person who asked, so the error is that text. A result with a typed failure of its own names it
// (Expected<T, TheFailure>).
namespace ulvex {

struct Error {
    std::string message;

    friend bool operator==(const Error&, const Error&) = default;
};

// Must-use on the type: a result dropped without a look is a compile error (warnings are errors),
// so no function needs its own [[nodiscard]]; ignoreFailure says why where dropping is right.
template <class T = void, class E = Error>
class [[nodiscard]] Expected : public tl::expected<T, E> {
  public:
    using tl::expected<T, E>::expected;
    Expected(const tl::expected<T, E>& other) : tl::expected<T, E>(other) {}
    Expected(tl::expected<T, E>&& other) : tl::expected<T, E>(std::move(other)) {}
};
template <class E = Error>
using Unexpected = tl::unexpected<E>;

// The failed side of an Expected: `return fail("why");`, or with a failure type of its own,
// `return failWith(TheFailure{…});`.
inline Unexpected<Error> fail(std::string message) {
    return Unexpected<Error>(Error{std::move(message)});
}
template <class E>
Unexpected<E> failWith(E error) {
    return Unexpected<E>(std::move(error));
}

}  // namespace ulvex
