// When the test runner does not pass the media, fixture and build folders, find them from the build tree
// this program lives in, so the tests also run straight from the build folder.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace
{

namespace fs = std::filesystem;

std::string CacheValue(const fs::path &cache, const std::string &key)
{
    std::ifstream in(cache);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0)
            return line.substr(line.find('=') + 1);
    return {};
}

struct Environment {
    Environment()
    {
        std::error_code ec;
        fs::path dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
        while (!ec && !dir.empty() && dir != dir.root_path() && !fs::exists(dir / "CMakeCache.txt"))
            dir = dir.parent_path();
        if (ec || !fs::exists(dir / "CMakeCache.txt"))
            return;
        setenv("VOKT_BUILD_DIR", dir.c_str(), 0);
        setenv("VOKT_TEST_MEDIA", (dir / "test-media").c_str(), 0);
        std::string fixtures = CacheValue(dir / "CMakeCache.txt", "VOKT_FIXTURES_DIR");
        if (!fixtures.empty())
            setenv("VOKT_FIXTURES", fixtures.c_str(), 0);
        setenv("TZ", "Europe/Berlin", 0);
    }
} g_environment;

} // namespace
