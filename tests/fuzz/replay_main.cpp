// The replay program: runs one fuzz target over the inputs it is given (files, or directories of
// files taken in name order), as libFuzzer would run them, and stops at the first report. The
// test suite runs every target over its corpus with it, so that an input once found to break a
// parser keeps being tried.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz_target.h"

namespace fuzz {
namespace {

struct Entry {
    InitFn init = nullptr;
    OneFn one = nullptr;
};

std::map<std::string, Entry>& Registry() {
    static std::map<std::string, Entry> registry;
    return registry;
}

}  // namespace

Registrar::Registrar(const char* name, OneFn one) { Registry()[name].one = one; }
Registrar::Registrar(const char* name, InitFn init) { Registry()[name].init = init; }

}  // namespace fuzz

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    auto& registry = fuzz::Registry();
    if (argc < 2 || std::string(argv[1]) == "--list") {
        for (const auto& [name, entry] : registry) std::printf("%s\n", name.c_str());
        return argc < 2 ? 2 : 0;
    }
    const auto it = registry.find(argv[1]);
    if (it == registry.end() || it->second.one == nullptr) {
        std::fprintf(stderr, "no fuzz target named %s\n", argv[1]);
        return 2;
    }
    std::vector<fs::path> inputs;
    for (int i = 2; i < argc; ++i) {
        const fs::path p(argv[i]);
        if (fs::is_directory(p)) {
            std::vector<fs::path> files;
            for (const auto& e : fs::directory_iterator(p)) {
                if (e.is_regular_file()) files.push_back(e.path());
            }
            std::sort(files.begin(), files.end());
            inputs.insert(inputs.end(), files.begin(), files.end());
        } else {
            inputs.push_back(p);
        }
    }
    // Read everything before the target's init: it may enter the private file system.
    std::vector<std::pair<std::string, std::vector<uint8_t>>> data;
    for (const auto& p : inputs) {
        std::ifstream in(p, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "cannot read %s\n", p.c_str());
            return 2;
        }
        data.emplace_back(p.string(), std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}));
    }
    if (it->second.init) it->second.init();
    for (const auto& [name, bytes] : data) {
        std::fprintf(stderr, "running %s (%zu bytes)\n", name.c_str(), bytes.size());
        it->second.one(std::span<const uint8_t>(bytes.data(), bytes.size()));
    }
    std::printf("%s: %zu inputs ran\n", argv[1], data.size());
    return 0;
}
