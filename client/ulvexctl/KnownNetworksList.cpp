#include "KnownNetworksList.h"

#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>

namespace ulvex::ctl {
namespace {

struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using Plist = std::unique_ptr<void, PlistFree>;

struct Free {
    void operator()(char* text) const { std::free(text); }
};
using Owned = std::unique_ptr<char, Free>;

std::string stringOf(plist_t node) {
    if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return {};
    char* value = nullptr;
    plist_get_string_val(node, &value);
    Owned owned(value);
    return owned ? std::string(owned.get()) : std::string();
}

// The SSID is data (its bytes as the network sends them); older files keep it as a string.
std::string ssidOf(plist_t node) {
    if (node == nullptr) return {};
    if (plist_get_node_type(node) == PLIST_STRING) return stringOf(node);
    if (plist_get_node_type(node) != PLIST_DATA) return {};
    char* value = nullptr;
    std::uint64_t length = 0;
    plist_get_data_val(node, &value, &length);
    Owned owned(value);
    return owned ? std::string(owned.get(), length) : std::string();
}

// "SupportedSecurityTypes" is a string here; an array of them is joined.
std::string securityOf(plist_t node) {
    if (node == nullptr) return {};
    if (plist_get_node_type(node) != PLIST_ARRAY) return stringOf(node);
    std::string joined;
    for (std::uint32_t i = 0; i < plist_array_get_size(node); ++i) {
        auto one = stringOf(plist_array_get_item(node, i));
        if (!one.empty()) joined += (joined.empty() ? "" : ", ") + one;
    }
    return joined;
}

}  // namespace

Expected<std::vector<KnownNetwork>> knownNetworks(std::string_view bytes) {
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max())
        return fail("the known-networks file is too large to read");
    plist_t root = nullptr;
    plist_from_bin(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
    Plist owner(root);
    if (root == nullptr) return fail("the known-networks file is not a binary property list");
    if (plist_get_node_type(root) != PLIST_DICT)
        return fail("the known-networks file holds no dictionary of networks");
    static constexpr std::string_view prefix = "wifi.network.ssid.";
    std::vector<KnownNetwork> networks;
    plist_dict_iter iter = nullptr;
    plist_dict_new_iter(root, &iter);
    std::unique_ptr<void, decltype(&std::free)> iterOwner(iter, &std::free);
    for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(root, iter, &key, &value);
        Owned ownedKey(key);
        if (value == nullptr) break;
        if (plist_get_node_type(value) != PLIST_DICT) continue;
        KnownNetwork network;
        network.ssid = ssidOf(plist_dict_get_item(value, "SSID"));
        if (network.ssid.empty() && ownedKey && std::string_view(key).starts_with(prefix))
            network.ssid = std::string(std::string_view(key).substr(prefix.size()));
        network.security = securityOf(plist_dict_get_item(value, "SupportedSecurityTypes"));
        networks.push_back(std::move(network));
    }
    return networks;
}

}  // namespace ulvex::ctl
