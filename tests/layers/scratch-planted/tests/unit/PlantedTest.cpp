// Scratch names another account could plant before a root test run, beside fresh ones.
#include <unistd.h>

#include <filesystem>
#include <string>

void planted() {
    std::string bytes = ::testing::TempDir() + "/ctl-bytes";
    auto root = std::filesystem::temp_directory_path() / ("root-" + std::to_string(::getpid()));
    std::string scratch = "/tmp/ulvx-" + std::to_string(::getpid());
    const char* shared = std::getenv("TMPDIR");
    runProgram("/bin/true", {}, std::nullopt, seconds(10), ::testing::TempDir());
    std::string joined = std::string("/var/tmp") + "/fixed";
}

void fresh() {
    char pattern[] = "/tmp/ulvex-fresh-XXXXXX";
    std::string root = (std::filesystem::temp_directory_path() / "ulvex-fresh-XXXXXX").string();
    std::ofstream(mac.hostPath("/tmp/ca.der")) << "on the Mac";
    run({"add-trusted-cert", "/tmp/ca.der"});  // the file is on the simulated Mac
    setSystemRoot("/tmp/..");
    if (macPath == "/tmp") return;
    // A comment is no code: ::testing::TempDir() + "/x", "/tmp/x".
    log("/tmp/x\n a log line that names a path");
    std::string empty = "";
}
