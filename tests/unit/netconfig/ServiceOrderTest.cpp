// setServiceOrder and listServiceOrder on a simulated Mac.
#include <gtest/gtest.h>

#include "NetconfigSimulatedMac.h"

namespace ulvex {
namespace {

using testing::refused;
using testing::succeeded;
using ServiceOrder = testing::NetconfigSimulatedMac;

std::optional<std::string> listed(HelperService& service, std::optional<std::string>* message) {
    int replies = 0;
    std::optional<std::string> listing;
    service.listServiceOrder([&](std::optional<std::string> text, std::optional<std::string> m) {
        ++replies;
        listing = std::move(text);
        *message = std::move(m);
    });
    EXPECT_EQ(replies, 1);
    return listing;
}

TEST_F(ServiceOrder, RewriteIsListedBackAsTheToolPrintsIt) {
    EXPECT_EQ(answer([&](auto r) {
                  service.setServiceOrder({"Ethernet", "Wi-Fi"}, r);
              }),
              succeeded());
    sim("sc", {"add-service", "USB LAN", "en5"});
    std::optional<std::string> message;
    // The trailing line end is gone, every inner line (blank ones too) is intact; the services
    // the new order did not name keep their place behind it.
    EXPECT_EQ(listed(service, &message),
              "An asterisk (*) denotes that a network service is disabled.\n"
              "(1) Ethernet\n(Hardware Port: Ethernet, Device: en1)\n\n"
              "(2) Wi-Fi\n(Hardware Port: Wi-Fi, Device: en0)\n\n"
              "(3) Thunderbolt Bridge\n(Hardware Port: Thunderbolt Bridge, Device: bridge0)\n\n"
              "(4) USB LAN\n(Hardware Port: USB LAN, Device: en5)");
    EXPECT_EQ(message, std::nullopt);
    const std::vector<std::vector<std::string>> lines = {
        {"/usr/sbin/networksetup", "-ordernetworkservices", "Ethernet", "Wi-Fi"},
        {"/usr/sbin/networksetup", "-listnetworkserviceorder"},
    };
    EXPECT_EQ(toolLines(), lines);
    EXPECT_EQ(logLines(), std::vector<std::string>{
                              "Default service order rewritten — promoted Ethernet (2 services)"});
}

TEST_F(ServiceOrder, NamesGoToTheToolAsReceivedAndTheShapeIsCheckedFirst) {
    // Surrounding spaces pass the check and reach the tool untouched (its answer is trimmed).
    EXPECT_EQ(
        answer([&](auto r) {
            service.setServiceOrder({" Wi-Fi ", "Ethernet"}, r);
        }),
        refused("networksetup exited 4: Wi-Fi  is not a recognized network service.\n** Error: "
                "The parameters were not valid."));
    EXPECT_EQ(toolLines().back(),
              (std::vector<std::string>{"/usr/sbin/networksetup", "-ordernetworkservices",
                                        " Wi-Fi ", "Ethernet"}));
    EXPECT_EQ(capture->messages().back(),
              "setServiceOrder failed: networksetup exited 4: Wi-Fi  is not a recognized network "
              "service.\\n** Error: The parameters were not valid.");

    // Shape refusals: nothing runs, nothing is logged.
    capture->clear();
    size_t calls = toolLines().size();
    EXPECT_EQ(answer([&](auto r) { service.setServiceOrder({}, r); }),
              refused("Service order list is empty"));
    EXPECT_EQ(answer([&](auto r) {
                  service.setServiceOrder({"Wi-Fi", "  "}, r);
              }),
              refused("Service order list contains an empty name"));
    EXPECT_EQ(toolLines().size(), calls);
    EXPECT_TRUE(capture->entries().empty());

    // 64 names: one tool run with 65 arguments.
    sim("fault", {"networksetup", "--exit", "0"});
    std::vector<std::string> names;
    for (int i = 0; i < 64; ++i)
        names.push_back("Service " + std::to_string(i));
    EXPECT_EQ(answer([&](auto r) { service.setServiceOrder(names, r); }), succeeded());
    EXPECT_EQ(toolLines().back().size(), 1 + 65u);
}

TEST_F(ServiceOrder, ListingFailureCarriesTheToolsWords) {
    sim("fault", {"networksetup", "-listnetworkserviceorder", "--exit", "1", "--stderr",
                  "  preferences locked\n"});
    std::optional<std::string> message;
    EXPECT_EQ(listed(service, &message), std::nullopt);
    EXPECT_EQ(message, "networksetup exited 1: preferences locked");
    EXPECT_EQ(capture->messages(),
              std::vector<std::string>{
                  "listServiceOrder failed: networksetup exited 1: preferences locked"});
}

}  // namespace
}  // namespace ulvex
