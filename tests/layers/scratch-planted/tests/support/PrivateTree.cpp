// The private trees' maker picks the directory.
std::string fixtureTemporaryDirectory() {
    return std::filesystem::temp_directory_path();
}
