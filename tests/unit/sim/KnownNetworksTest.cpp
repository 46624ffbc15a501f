// The known-networks file of the simulated Mac: a binary property list that init lays out and
// networksetup's -addpreferredwirelessnetworkatindex keeps in step with the preferred networks.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "netconfig/KnownNetworks.h"
#include "support/SimulatedMac.h"

namespace ulvex::testing {
namespace {

using nlohmann::json;

const std::string path = "/Library/Preferences/com.apple.wifi.known-networks.plist";
constexpr double at2001 = 978307200;

// Reads a binary property list back: dictionaries as objects, strings and data as strings,
// dates as seconds since 2001. Anything out of shape fails the test.
class PlistReader {
  public:
    explicit PlistReader(std::string bytes) : b_(std::move(bytes)) {}

    json top() {
        EXPECT_EQ(b_.rfind("bplist00", 0), 0u);
        if (b_.size() < 40) {
            ADD_FAILURE() << "too short";
            return nullptr;
        }
        std::size_t t = b_.size() - 32;
        offsetSize_ = byte(t + 6);
        refSize_ = byte(t + 7);
        count_ = number(t + 8, 8);
        tableOffset_ = number(t + 24, 8);
        EXPECT_LE(tableOffset_ + count_ * offsetSize_, t);
        return object(number(t + 16, 8));
    }

  private:
    std::size_t byte(std::size_t at) const { return static_cast<unsigned char>(b_.at(at)); }
    std::size_t number(std::size_t at, std::size_t size) const {
        std::size_t n = 0;
        for (std::size_t i = 0; i < size; ++i)
            n = n << 8 | byte(at + i);
        return n;
    }
    // The count after a marker at `at`, and where the contents begin.
    std::pair<std::size_t, std::size_t> counted(std::size_t at) const {
        if ((byte(at) & 15) != 15) return {byte(at) & 15, at + 1};
        std::size_t size = std::size_t{1} << (byte(at + 1) & 15);
        return {number(at + 2, size), at + 2 + size};
    }
    std::string utf8(std::size_t at, std::size_t units) const {
        std::string out;
        for (std::size_t i = 0; i < units; ++i) {
            std::uint32_t c = static_cast<std::uint32_t>(number(at + 2 * i, 2));
            if (c >= 0xD800 && c < 0xDC00 && i + 1 < units)
                c = 0x10000 + ((c - 0xD800) << 10) + (number(at + 2 * ++i, 2) - 0xDC00);
            if (c < 0x80) {
                out += static_cast<char>(c);
            } else if (c < 0x800) {
                out += static_cast<char>(0xC0 | c >> 6);
                out += static_cast<char>(0x80 | (c & 0x3F));
            } else if (c < 0x10000) {
                out += static_cast<char>(0xE0 | c >> 12);
                out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
                out += static_cast<char>(0x80 | (c & 0x3F));
            } else {
                out += static_cast<char>(0xF0 | c >> 18);
                out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
                out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
                out += static_cast<char>(0x80 | (c & 0x3F));
            }
        }
        return out;
    }
    json object(std::size_t index) {
        EXPECT_LT(index, count_);
        std::size_t at = number(tableOffset_ + index * offsetSize_, offsetSize_);
        std::size_t marker = byte(at);
        auto [n, body] = counted(at);
        switch (marker >> 4) {
            case 0x0:
                return marker == 0x09;
            case 0x1:
                return number(at + 1, std::size_t{1} << (marker & 15));
            case 0x3: {
                double seconds;
                std::uint64_t bits = number(at + 1, 8);
                std::memcpy(&seconds, &bits, 8);
                return seconds;
            }
            case 0x4:
            case 0x5:
                return b_.substr(body, n);
            case 0x6:
                return utf8(body, n);
            case 0xD: {
                json dict = json::object();
                for (std::size_t i = 0; i < n; ++i) {
                    json key = object(number(body + i * refSize_, refSize_));
                    dict[key.get<std::string>()] =
                        object(number(body + (n + i) * refSize_, refSize_));
                }
                return dict;
            }
        }
        ADD_FAILURE() << "unexpected marker " << marker;
        return nullptr;
    }

    std::string b_;
    std::size_t offsetSize_ = 0, refSize_ = 0, count_ = 0, tableOffset_ = 0;
};

json entry(const std::string& ssid, const std::string& security, double addedAt) {
    return {{"AddedAt", addedAt - at2001},
            {"AutoJoinDisabled", false},
            {"Hidden", false},
            {"SSID", ssid},
            {"SupportedSecurityTypes", security},
            {"UpdatedAt", addedAt - at2001}};
}

std::string contentsOf(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::string> preferredSSIDs(const SimulatedMac& mac) {
    std::vector<std::string> ssids;
    const json sc = mac.state("sc");
    for (const auto& network : sc["wifi"]["en0"]["preferredNetworks"])
        ssids.push_back(network["ssid"]);
    return ssids;
}

TEST(KnownNetworks, AStockMacKnowsTwoNetworksInARootOnlyFile) {
    SimulatedMac mac;
    ASSERT_TRUE(mac.ready());
    struct stat status {};
    ASSERT_EQ(::stat(mac.hostPath(path).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    json expected = {{"wifi.network.ssid.Harbour View 5G",
                      entry("Harbour View 5G", "WPA2 Personal", 1704103200)},
                     {"wifi.network.ssid.Café Lumière", entry("Café Lumière", "OPEN", 1711965600)}};
    EXPECT_EQ(PlistReader(contentsOf(mac.hostPath(path))).top(), expected);
    EXPECT_EQ(preferredSSIDs(mac), (std::vector<std::string>{"Harbour View 5G", "Café Lumière"}));
}

TEST(KnownNetworks, ManyNetworksStillReadBack) {
    // Over 255 objects and far over 255 bytes: references and offsets of two bytes, and SSIDs
    // too long for a count in the marker, in UTF-16 with a surrogate pair.
    json networks = json::array();
    json expected = json::object();
    for (int i = 0; i < 40; ++i) {
        std::string ssid = "Netz " + std::to_string(i) + (i % 2 ? " ✓ 𝄞" : std::string(20, 'x'));
        networks.push_back({{"ssid", ssid}, {"security", "WPA3 Personal"}, {"addedAt", 1.7e9 + i}});
        expected["wifi.network.ssid." + ssid] = entry(ssid, "WPA3 Personal", 1.7e9 + i);
    }
    json record = {{"wifi", {{"en0", {{"preferredNetworks", networks}}}}}};
    EXPECT_EQ(PlistReader(sim::sc::knownNetworksPlist(record)).top(), expected);
}

TEST(KnownNetworks, NetworksetupKeepsThePreferredListAndTheFileInStep) {
    SimulatedMac mac;
    ASSERT_TRUE(mac.ready());
    const std::string ns = "/usr/sbin/networksetup";
    const std::string add = "-addpreferredwirelessnetworkatindex";
    // Known again: moved to its new place, not listed twice. An index past the end appends.
    EXPECT_EQ(mac.run(ns, {add, "en0", "Office", "1", "WPA2"}).code, 0);
    EXPECT_EQ(mac.run(ns, {add, "Wi-Fi", "Harbour View 5G", "2", "WPA3 Personal", "pw"}).code, 0);
    EXPECT_EQ(mac.run(ns, {add, "Wi-Fi", "Attic", "99", "OPEN"}).code, 0);
    EXPECT_EQ(preferredSSIDs(mac),
              (std::vector<std::string>{"Office", "Café Lumière", "Harbour View 5G", "Attic"}));
    json known = PlistReader(contentsOf(mac.hostPath(path))).top();
    EXPECT_EQ(known.size(), 4u);
    EXPECT_EQ(known["wifi.network.ssid.Harbour View 5G"]["SupportedSecurityTypes"],
              "WPA3 Personal");

    const std::string notValid = "** Error: The parameters were not valid.\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Case> refusals = {
        {{add, "en0", "X", "first", "OPEN"}, notValid},
        {{add, "en0", "X", "0", "wpa2"}, notValid},
        {{add, "en0", std::string(33, 'x'), "0", "OPEN"}, notValid},
        {{add, "en1", "X", "0", "OPEN"},
         "en1 is not a Wi-Fi interface.\n** Error: Error obtaining wireless information.\n"},
        {{add, "en0", "X", "0"},
         "Usage: networksetup " + add +
             " <device name> <network> <index> <security type> "
             "[password]\n"},
        {{"-setairportpower", "Wi-Fi", "ON"}, notValid},
        {{"-setairportpower", "Thunderbolt Bridge", "on"},
         "Thunderbolt Bridge is not a Wi-Fi interface.\n** Error: Error obtaining wireless "
         "information.\n"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto result = mac.run(ns, c.args);
        EXPECT_EQ(result.code, 4);
        EXPECT_EQ(result.out, c.err) << "networksetup says it on standard output";
        EXPECT_EQ(result.err, "");
    }
    EXPECT_EQ(preferredSSIDs(mac).size(), 4u);
    EXPECT_EQ(mac.state("sc")["wifi"]["en0"]["power"], true);
    EXPECT_EQ(mac.run(ns, {"-setAirportPower", "en0", "off"}).code, 0);  // any case, like the rest
    EXPECT_EQ(mac.state("sc")["wifi"]["en0"]["power"], false);
}

}  // namespace
}  // namespace ulvex::testing
