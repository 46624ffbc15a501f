// ulvex-sim plc-adapter --interface IF --config FILE
// A HomePlug AV adapter on a real interface (a veth end inside a test's namespace): it answers
// the discover list, network information (both message versions), software version,
// manufacturer string and port settings requests as its configuration says, faults included,
// until it is killed. Every request heard and every answer sent is logged on standard error.
//
// The configuration (JSON; unknown keys are refused):
//   "mac"           the adapter's address (required)
//   "local"         true for the adapter attached to the host: it also answers the vendor's
//                   local management address 00:b0:52:00:00:01
//   "deviceID", "version", "manufacturer"     what the software version and manufacturer
//                   string confirmations report
//   "ethernet"      {"speedCode", "duplexCode", "mdi", "flowControl"}: the port settings
//   "networks"      [{"networkID" (14 hex digits), "shortNetworkID", "tei", "role", "ccoMAC",
//                   "ccoTEI", "stations": [{"mac", "tei", "bridgedMAC", "txMbps", "rxMbps"}]}]
//   "discovered"    [{"mac", "tei", "sameNetwork", "shortNetworkID"}]: the discover list's
//                   stations (default: the stations of the networks)
//   "delayMillis"   the delay of every answer
//   "replies"       per kind ("discoverList", "networkInfoV0", "networkInfoV1",
//                   "softwareVersion", "manufacturerString", "ethernetSettings"): "delayMillis",
//                   "silent", "status" (a non-zero vendor status), "truncateTo" (bytes kept),
//                   "destination" (another host), "oui" (another vendor), "etherType",
//                   "repeat"
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/Registry.h"
#include "powerline/Adapter.h"
#include "powerline/PowerlineProbe.h"

namespace ulvex::sim::plc {
namespace {

namespace H = powerline::HomePlugAV;
using Clock = std::chrono::steady_clock;

constexpr const char* usage = "usage: ulvex-sim plc-adapter --interface IF --config FILE\n";

class Log {
  public:
    explicit Log(std::string prefix) : prefix_(std::move(prefix)) {}
    void line(const std::string& text) {
        std::lock_guard lock(mutex_);
        std::cerr << prefix_ << text << std::endl;
    }

  private:
    std::mutex mutex_;
    std::string prefix_;
};

// Sends each answer once its delay has passed, so a slow answer never holds up the reading of
// the next request.
class Sender {
  public:
    Sender(int descriptor, Log& log) : descriptor_(descriptor), log_(log) {
        thread_ = std::thread([this] { run(); });
    }
    ~Sender() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }

    void schedule(Answer answer, std::string context) {
        {
            std::lock_guard lock(mutex_);
            auto due = Clock::now() + answer.delay;
            queue_.emplace(due, std::make_pair(std::move(answer), std::move(context)));
        }
        wake_.notify_one();
    }

  private:
    void run() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            if (queue_.empty()) {
                wake_.wait(lock);
                continue;
            }
            auto next = queue_.begin();
            if (Clock::now() < next->first) {
                wake_.wait_until(lock, next->first);
                continue;
            }
            auto [answer, context] = std::move(next->second);
            queue_.erase(next);
            lock.unlock();
            write(answer, context);
            lock.lock();
        }
    }

    void write(const Answer& answer, const std::string& context) {
        auto& system = platform::bpf::machine();
        auto written = system.write(descriptor_, answer.frame);
        std::string to = answer.frame.size() >= 6 ? H::macString(std::span(answer.frame).first(6))
                                                  : std::string("(cut)");
        if (written.failed()) {
            log_.line("write " + answer.label +
                      " failed: " + platform::bpf::errorText(written.error));
            return;
        }
        log_.line("answered " + context + " with " + answer.label + " to " + to + " (" +
                  std::to_string(answer.frame.size()) + " bytes, after " +
                  std::to_string(answer.delay.count()) + " ms)");
    }

    int descriptor_;
    Log& log_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::multimap<Clock::time_point, std::pair<Answer, std::string>> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

int plcAdapterCommand(const std::vector<std::string>& args) {
    std::string interface, configPath;
    for (std::size_t i = 0; i < args.size(); i += 2) {
        if (i + 1 >= args.size()) {
            std::cerr << usage;
            return 2;
        }
        if (args[i] == "--interface") {
            interface = args[i + 1];
        } else if (args[i] == "--config") {
            configPath = args[i + 1];
        } else {
            std::cerr << usage;
            return 2;
        }
    }
    if (interface.empty() || configPath.empty()) {
        std::cerr << usage;
        return 2;
    }
    std::ifstream file(configPath);
    std::stringstream text;
    text << file.rdbuf();
    if (!file) {
        std::cerr << "ulvex-sim plc-adapter: cannot read " << configPath << "\n";
        return 1;
    }
    auto parsed = parseConfig(text.str());
    if (!parsed) {
        std::cerr << "ulvex-sim plc-adapter: " << parsed.error().message << "\n";
        return 1;
    }
    Adapter adapter(std::move(*parsed));
    Log log("plc-adapter " + H::macString(adapter.config().mac) + ": ");

    int descriptor = powerline::PowerlineProbe::openBPF();
    if (descriptor < 0) {
        std::cerr << "ulvex-sim plc-adapter: no free /dev/bpf descriptor\n";
        return 1;
    }
    auto channel = powerline::PowerlineProbe::setUpChannel(descriptor, interface);
    if (!channel) {
        std::cerr << "ulvex-sim plc-adapter: " << channel.error().description << "\n";
        return 1;
    }
    std::vector<std::uint8_t> buffer(*channel);
    Sender sender(descriptor, log);
    log.line("listening on " + interface);

    auto& system = platform::bpf::machine();
    for (;;) {
        auto got = system.read(descriptor, buffer);
        if (got.failed()) {
            if (got.error == EINTR || got.error == EAGAIN) continue;
            log.line("read: " + platform::bpf::errorText(got.error));
            return 1;
        }
        for (const auto& frame :
             powerline::PowerlineProbe::records(buffer, static_cast<std::size_t>(got.value))) {
            auto request = readRequest(frame);
            if (!request) continue;
            std::string context = request->label + " from " + H::macString(request->source);
            log.line("heard " + request->label + " for " + H::macString(request->destination) +
                     " from " + H::macString(request->source));
            auto outcome = adapter.answer(*request);
            if (outcome.silent) log.line("silent to " + context);
            for (auto& answer : outcome.answers)
                sender.schedule(std::move(answer), context);
        }
    }
}

const CommandRegistration command(
    "plc-adapter",
    "plc-adapter --interface IF --config FILE  a HomePlug AV adapter on IF, until killed",
    plcAdapterCommand);

}  // namespace
}  // namespace ulvex::sim::plc
