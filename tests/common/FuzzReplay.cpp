// Replays every file of a saved fuzz corpus through LLVMFuzzerTestOneInput, so the normal
// build (and CI) runs what the fuzzer once found, without needing clang's libFuzzer.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using Entry = int (*)(const uint8_t* data, size_t size);

#ifdef VOKT_FUZZ_TARGETS
// A folder's targets in one program, each entry point under its own name.
#define VOKT_FUZZ_TARGET(target, entry) extern "C" int entry(const uint8_t* data, size_t size);
#include VOKT_FUZZ_TARGETS
#undef VOKT_FUZZ_TARGET
#else
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
#endif

namespace {

// Every file of each folder or file named in argv[1..], then the empty input.
int Replay(Entry entry, int argc, char** argv)
{
    namespace fs = std::filesystem;
    size_t count = 0;
    for (int i = 1; i < argc; ++i) {
        std::vector<fs::path> files;
        if (fs::is_directory(argv[i])) {
            for (const auto& e : fs::recursive_directory_iterator(argv[i]))
                if (e.is_regular_file()) files.push_back(e.path());
        } else {
            files.emplace_back(argv[i]);
        }
        for (const auto& f : files) {
            std::ifstream in(f, std::ios::binary);
            std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            entry(bytes.data(), bytes.size());
            ++count;
        }
    }
    // Also the empty input, which every parser must survive.
    entry(nullptr, 0);
    std::printf("replayed %zu inputs\n", count);
    return count > 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
#ifdef VOKT_FUZZ_TARGETS
    // The target to replay is named first: "<program> <target> <corpus>...".
    const std::string name = argc > 1 ? argv[1] : "";
    Entry entry = nullptr;
#define VOKT_FUZZ_TARGET(target, function) \
    if (name == #target) entry = function;
#include VOKT_FUZZ_TARGETS
#undef VOKT_FUZZ_TARGET
    if (!entry) {
        std::fprintf(stderr, "%s: no fuzz target named \"%s\"\n", argv[0], name.c_str());
        return 2;
    }
    return Replay(entry, argc - 1, argv + 1);
#else
    return Replay(LLVMFuzzerTestOneInput, argc, argv);
#endif
}
