#include <filesystem>

void planted() {
    auto root =
        std::filesystem::temp_directory_path() /
        ("bench-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    char fixed[] = "/dev/shm/bench-root";
    char* made = ::mktemp(fixed);
}
