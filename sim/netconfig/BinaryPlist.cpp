#include "netconfig/BinaryPlist.h"

#include <plist/plist.h>

#include <cmath>
#include <memory>

// The encoding is the system library's: the stand-in writes what a Mac reads, and shares no code
// with the helper.
namespace ulvex::sim::plist {
namespace {

constexpr double unixSecondsAt2001 = 978307200;

struct NodeFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using Node = std::unique_ptr<void, NodeFree>;

Node node(const Value& value) {
    switch (value.kind) {
        case Value::Kind::boolean:
            return Node(plist_new_bool(value.flag ? 1 : 0));
        case Value::Kind::string:
            return Node(plist_new_string(value.bytes.c_str()));
        case Value::Kind::data:
            return Node(plist_new_data(value.bytes.data(), value.bytes.size()));
        case Value::Kind::date: {
            double whole = std::floor(value.secondsSince2001);
            auto micros =
                static_cast<std::int32_t>(std::lround((value.secondsSince2001 - whole) * 1e6));
            return Node(plist_new_date(static_cast<std::int32_t>(whole), micros));
        }
        case Value::Kind::dictionary: {
            Node dictionary(plist_new_dict());
            for (std::size_t i = 0; i < value.keys.size(); ++i)
                plist_dict_set_item(dictionary.get(), value.keys[i].c_str(),
                                    node(value.values[i]).release());
            return dictionary;
        }
    }
    return Node(plist_new_bool(0));
}

}  // namespace

Value boolean(bool flag) {
    Value value;
    value.kind = Value::Kind::boolean;
    value.flag = flag;
    return value;
}

Value string(std::string text) {
    Value value;
    value.kind = Value::Kind::string;
    value.bytes = std::move(text);
    return value;
}

Value data(std::string bytes) {
    Value value;
    value.kind = Value::Kind::data;
    value.bytes = std::move(bytes);
    return value;
}

Value date(double unixSeconds) {
    Value value;
    value.kind = Value::Kind::date;
    value.secondsSince2001 = unixSeconds - unixSecondsAt2001;
    return value;
}

Value dictionary(std::vector<std::pair<std::string, Value>> entries) {
    Value value;
    value.kind = Value::Kind::dictionary;
    for (auto& [key, item] : entries) {
        value.keys.push_back(std::move(key));
        value.values.push_back(std::move(item));
    }
    return value;
}

std::string encodeBinary(const Value& top) {
    Node root = node(top);
    char* bytes = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(root.get(), &bytes, &length);
    std::string encoded(bytes == nullptr ? "" : std::string(bytes, length));
    plist_to_bin_free(bytes);
    return encoded;
}

}  // namespace ulvex::sim::plist
