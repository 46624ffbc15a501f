#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/xpc.h"
#include "protocol/UlvexHelperProtocol.h"
#include "service/HelperService.h"

// The exported interface built from the protocol: one thin adapter per bound method converts the
// wire values into native ones and wraps the reply so that absent texts and bytes go out as nil.
//
// A method is bound when it is built. Until then its selector is one the interface does not
// offer: a message naming it invalidates the connection and no method runs. To bind a method,
// define it in its subsystem's folder and add one line to bindHelperMethods in
// src/protocol/HelperBindings.cpp:
//
//     table.bind<Selector::setHardKill, &HelperService::setHardKill>();
//
// The native signature is checked against the protocol table when it compiles.
namespace ulvex::protocol {

namespace adapter {

using platform::xpc::Bytes;
using platform::xpc::List;
using platform::xpc::Value;

template <typename T>
struct Native;

template <>
struct Native<std::string> {
    static constexpr WireType wire = WireType::text;
    static std::optional<std::string> from(Value& v) {
        auto* s = std::get_if<std::string>(&v.storage);
        if (!s) return std::nullopt;
        return std::move(*s);
    }
    static Value to(std::string s) { return Value(std::move(s)); }
};
template <>
struct Native<std::int64_t> {
    static constexpr WireType wire = WireType::integer;
    static std::optional<std::int64_t> from(Value& v) {
        if (auto* i = v.get<std::int64_t>()) return *i;
        return std::nullopt;
    }
    static Value to(std::int64_t i) { return Value(i); }
};
template <>
struct Native<bool> {
    static constexpr WireType wire = WireType::boolean;
    static std::optional<bool> from(Value& v) {
        if (auto* b = v.get<bool>()) return *b;
        return std::nullopt;
    }
    static Value to(bool b) { return Value(b); }
};
template <>
struct Native<double> {
    static constexpr WireType wire = WireType::double_;
    static std::optional<double> from(Value& v) {
        if (auto* d = v.get<double>()) return *d;
        // A whole number may arrive as an integer.
        if (auto* i = v.get<std::int64_t>()) return static_cast<double>(*i);
        return std::nullopt;
    }
    static Value to(double d) { return Value(d); }
};
template <>
struct Native<HelperService::Data> {
    static constexpr WireType wire = WireType::bytes;
    static std::optional<HelperService::Data> from(Value& v) {
        auto* b = std::get_if<Bytes>(&v.storage);
        if (!b) return std::nullopt;
        return std::move(*b);
    }
};
template <>
struct Native<std::vector<std::string>> {
    static constexpr WireType wire = WireType::list;
    // A list holding anything but texts is refused, not used.
    static std::optional<std::vector<std::string>> from(Value& v) {
        auto* list = std::get_if<List>(&v.storage);
        if (!list) return std::nullopt;
        std::vector<std::string> texts;
        texts.reserve(list->size());
        for (auto& item : *list) {
            auto* s = std::get_if<std::string>(&item.storage);
            if (!s) return std::nullopt;
            texts.push_back(std::move(*s));
        }
        return texts;
    }
};
template <>
struct Native<std::optional<std::int64_t>> {
    static constexpr WireType wire = WireType::optionalNumber;
    static std::optional<std::optional<std::int64_t>> from(Value& v) {
        if (v.isNil()) return std::optional<std::int64_t>();
        if (auto* i = v.get<std::int64_t>()) return std::optional<std::int64_t>(*i);
        if (auto* b = v.get<bool>()) return std::optional<std::int64_t>(*b ? 1 : 0);
        return std::nullopt;
    }
    static Value to(std::optional<std::int64_t> i) { return i ? Value(*i) : Value(); }
};
template <>
struct Native<std::optional<std::string>> {
    static constexpr WireType wire = WireType::optionalText;
    static Value to(std::optional<std::string> s) { return s ? Value(std::move(*s)) : Value(); }
};
template <>
struct Native<std::optional<HelperService::Data>> {
    static constexpr WireType wire = WireType::optionalBytes;
    static Value to(std::optional<HelperService::Data> b) {
        return b ? Value(std::move(*b)) : Value();
    }
};

template <typename F>
struct ReplyTraits;
template <typename... R>
struct ReplyTraits<std::function<void(R...)>> {
    static constexpr std::array<WireType, sizeof...(R)> wire = {Native<std::decay_t<R>>::wire...};
    static std::function<void(R...)> wrap(platform::xpc::Reply reply) {
        return [reply = std::move(reply)](R... values) {
            reply(List{Native<std::decay_t<R>>::to(std::move(values))...});
        };
    }
};

template <typename M>
struct MethodTraits;
template <typename... P>
struct MethodTraits<void (HelperService::*)(P...)> {
    static constexpr std::size_t argumentCount = sizeof...(P) - 1;
    using Parameters = std::tuple<std::decay_t<P>...>;
    using ReplyType = std::tuple_element_t<argumentCount, Parameters>;
    template <std::size_t I>
    using Argument = std::tuple_element_t<I, Parameters>;

    template <std::size_t... I>
    static constexpr std::array<WireType, argumentCount> argumentWire(std::index_sequence<I...>) {
        return {Native<Argument<I>>::wire...};
    }
    static constexpr std::array<WireType, argumentCount> argumentWireTypes =
        argumentWire(std::make_index_sequence<argumentCount>{});
};

template <typename A, std::size_t N>
constexpr bool sameTypes(const A& table, std::size_t count, const std::array<WireType, N>& native) {
    if (count != N) return false;
    for (std::size_t i = 0; i < N; ++i)
        if (table[i] != native[i]) return false;
    return true;
}

// Converts argument I or records why it cannot be.
template <typename T>
bool convertOne(List& arguments, std::size_t index, std::optional<T>& out, std::string& why,
                std::string_view selector) {
    if (!why.empty()) return false;
    out = Native<T>::from(arguments[index]);
    if (!out) {
        why = "argument " + std::to_string(index + 1) + " of " + std::string(selector) + " is " +
              std::string(platform::xpc::typeName(arguments[index])) + ", not " +
              std::string(wireTypeName(Native<T>::wire));
        return false;
    }
    return true;
}

}  // namespace adapter

class HelperInterface : public platform::xpc::ExportedInterface {
  public:
    using Preparer = Expected<platform::xpc::Invocation> (*)(
        const std::shared_ptr<HelperService>& service, std::string_view selector,
        platform::xpc::List&& arguments);

    template <Selector S, auto Method>
    void bind() {
        using Traits = adapter::MethodTraits<decltype(Method)>;
        constexpr const MethodDescription& method = describe(S);
        static_assert(
            adapter::sameTypes(method.arguments, method.argumentCount, Traits::argumentWireTypes),
            "the method's arguments differ from the protocol table");
        static_assert(adapter::sameTypes(method.replies, method.replyCount,
                                         adapter::ReplyTraits<typename Traits::ReplyType>::wire),
                      "the method's reply differs from the protocol table");
        preparers_[static_cast<std::size_t>(S)] = &prepare<Traits, Method>;
    }

    bool isBound(Selector selector) const {
        return preparers_[static_cast<std::size_t>(selector)] != nullptr;
    }

    Expected<platform::xpc::Invocation> invocation(const std::shared_ptr<void>& object,
                                                   std::string_view selector,
                                                   platform::xpc::List arguments) const override;

  private:
    template <typename Traits, auto Method>
    static Expected<platform::xpc::Invocation> prepare(
        const std::shared_ptr<HelperService>& service, std::string_view selector,
        platform::xpc::List&& arguments) {
        return prepareWith<Traits, Method>(service, selector, arguments,
                                           std::make_index_sequence<Traits::argumentCount>{});
    }

    template <typename Traits, auto Method, std::size_t... I>
    static Expected<platform::xpc::Invocation> prepareWith(
        const std::shared_ptr<HelperService>& service, std::string_view selector,
        platform::xpc::List& arguments, std::index_sequence<I...>) {
        (void)selector;  // unused by methods without arguments
        std::tuple<std::optional<typename Traits::template Argument<I>>...> converted;
        std::string why;
        (adapter::convertOne(arguments, I, std::get<I>(converted), why, selector), ...);
        if (!why.empty()) return fail(std::move(why));
        return platform::xpc::Invocation([service, values = std::move(converted)](
                                             platform::xpc::Reply reply) mutable {
            using Wrap = adapter::ReplyTraits<typename Traits::ReplyType>;
            ((*service).*Method)(std::move(*std::get<I>(values))..., Wrap::wrap(std::move(reply)));
        });
    }

    std::array<Preparer, methodCount> preparers_{};
};

// The table with every method bound so far.
void bindHelperMethods(HelperInterface& table);
std::shared_ptr<const HelperInterface> helperInterface();

}  // namespace ulvex::protocol
