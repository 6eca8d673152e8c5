// The string containers against the standard library at 100 000 items, each pair in the same run.
// At the end the program prints the ratio of each container's CPU time to its baseline's.
//
//   ListPush        VLIBCSzListPush of 100 000 strings into a new list        vs vector push_back
//   ListFind        1 000 linear VLIBCSzListFind lookups in an unsorted list   vs std::find
//                   (a fixed sample spread over the list; all 100 000 would be quadratic)
//   SortedListFind  100 000 binary-search lookups in a list of sort type 1    vs std::lower_bound
//                   on a sorted vector
//   HashInsert/N    VLIBCSzHashSetValue of 100 000 pairs into a new hash      vs unordered_map
//   HashFind/N      100 000 VLIBCSzHashGetValue lookups                        vs unordered_map
//   find
//
// The hash runs take two key sets: /0 numbered paths ("/volume1/share/item-12345"), whose word
// sums crowd into few, adjacent slots, and /1 sixteen pseudo-random letters, whose sums spread.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/szlist.h"

namespace {

constexpr int kItems = 100000;
constexpr int kSample = 1000;

const std::vector<std::string>& Keys() {
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> v;
        v.reserve(kItems);
        for (int i = 0; i < kItems; ++i) v.push_back("/volume1/share/item-" + std::to_string(i));
        return v;
    }();
    return keys;
}

// Sixteen letters from a fixed-seed generator: the same keys in every run.
const std::vector<std::string>& MixedKeys() {
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> v;
        v.reserve(kItems);
        uint64_t state = 0x9e3779b97f4a7c15u;
        for (int i = 0; i < kItems; ++i) {
            std::string key;
            for (int k = 0; k < 16; ++k) {
                state = state * 6364136223846793005u + 1442695040888963407u;
                key += static_cast<char>('a' + (state >> 33) % 26);
            }
            v.push_back(std::move(key));
        }
        return v;
    }();
    return keys;
}

const std::vector<std::string>& HashKeys(const benchmark::State& state) {
    return state.range(0) == 0 ? Keys() : MixedKeys();
}

const std::vector<std::string>& Values() {
    static const std::vector<std::string> values = [] {
        std::vector<std::string> v;
        v.reserve(kItems);
        for (int i = 0; i < kItems; ++i) v.push_back("value=" + std::to_string(i * 7919));
        return v;
    }();
    return values;
}

// Every (kItems / kSample)-th key, plus one that is absent.
std::vector<std::string> Sample() {
    std::vector<std::string> sample;
    for (int i = 0; i < kItems; i += kItems / kSample) sample.push_back(Keys()[i]);
    sample.back() = "/volume1/share/absent";
    return sample;
}

vexo::SzList FilledList(int sortType) {
    vexo::SzList list(VLIBCSzListAlloc(0));
    if (sortType) (void)VLIBCSzListSort(list.get(), sortType);
    for (const std::string& key : Keys()) VLIBCSzListPush(list.addr(), key.c_str());
    return list;
}

void BM_ListPush(benchmark::State& state) {
    for (auto _ : state) {
        vexo::SzList list(VLIBCSzListAlloc(0));
        for (const std::string& key : Keys()) VLIBCSzListPush(list.addr(), key.c_str());
        benchmark::DoNotOptimize(list->nItem);
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

void BM_VectorPush(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<std::string> v;
        for (const std::string& key : Keys()) v.push_back(key.c_str());
        benchmark::DoNotOptimize(v.data());
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

void BM_ListFind(benchmark::State& state) {
    vexo::SzList list = FilledList(0);
    std::vector<std::string> sample = Sample();
    for (auto _ : state) {
        for (const std::string& key : sample)
            benchmark::DoNotOptimize(VLIBCSzListFind(list.get(), key.c_str()));
    }
    state.SetItemsProcessed(state.iterations() * kSample);
}

void BM_VectorFind(benchmark::State& state) {
    std::vector<std::string> v(Keys());
    std::vector<std::string> sample = Sample();
    for (auto _ : state) {
        for (const std::string& key : sample) {
            benchmark::DoNotOptimize(std::find(v.begin(), v.end(), key.c_str()) - v.begin());
        }
    }
    state.SetItemsProcessed(state.iterations() * kSample);
}

void BM_SortedListFind(benchmark::State& state) {
    vexo::SzList list = FilledList(VLIBSZLIST_SORT_BYTE);
    for (auto _ : state) {
        for (const std::string& key : Keys())
            benchmark::DoNotOptimize(VLIBCSzListFind(list.get(), key.c_str()));
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

void BM_SortedVectorFind(benchmark::State& state) {
    std::vector<std::string> v(Keys());
    std::sort(v.begin(), v.end());
    for (auto _ : state) {
        for (const std::string& key : Keys()) {
            auto it = std::lower_bound(v.begin(), v.end(), key.c_str());
            benchmark::DoNotOptimize(it != v.end() && *it == key.c_str());
        }
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

void BM_HashInsert(benchmark::State& state) {
    const std::vector<std::string>& keys = HashKeys(state);
    for (auto _ : state) {
        vexo::SzHash hash(VLIBCSzHashAlloc(0));
        for (int i = 0; i < kItems; ++i) {
            VLIBCSzHashSetValue(hash.addr(), keys[i].c_str(), Values()[i].c_str());
        }
        benchmark::DoNotOptimize(hash->nItem);
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

void BM_MapInsert(benchmark::State& state) {
    const std::vector<std::string>& keys = HashKeys(state);
    for (auto _ : state) {
        std::unordered_map<std::string, std::string> map;
        for (int i = 0; i < kItems; ++i) map.insert_or_assign(keys[i].c_str(), Values()[i].c_str());
        benchmark::DoNotOptimize(map.size());
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

void BM_HashFind(benchmark::State& state) {
    const std::vector<std::string>& keys = HashKeys(state);
    vexo::SzHash hash(VLIBCSzHashAlloc(0));
    for (int i = 0; i < kItems; ++i) {
        VLIBCSzHashSetValue(hash.addr(), keys[i].c_str(), Values()[i].c_str());
    }
    for (auto _ : state) {
        for (const std::string& key : keys) {
            benchmark::DoNotOptimize(VLIBCSzHashGetValue(hash.get(), key.c_str()));
        }
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

void BM_MapFind(benchmark::State& state) {
    const std::vector<std::string>& keys = HashKeys(state);
    std::unordered_map<std::string, std::string> map;
    for (int i = 0; i < kItems; ++i) map.emplace(keys[i], Values()[i]);
    for (auto _ : state) {
        // Looked up by C string, as the container is: the key string is built each time.
        for (const std::string& key : keys) benchmark::DoNotOptimize(map.find(key.c_str()));
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

BENCHMARK(BM_ListPush)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VectorPush)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListFind)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VectorFind)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortedListFind)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortedVectorFind)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashInsert)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapInsert)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashFind)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapFind)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Console output as usual, plus the CPU time per iteration of every run for the ratios (CPU time
// rather than wall time: the build machine is shared).
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                times_[run.benchmark_name()] = run.GetAdjustedCPUTime();
            }
        }
    }
    void PrintRatios() const {
        const std::pair<const char*, const char*> pairs[] = {
            {"BM_ListPush", "BM_VectorPush"},
            {"BM_ListFind", "BM_VectorFind"},
            {"BM_SortedListFind", "BM_SortedVectorFind"},
            {"BM_HashInsert/0", "BM_MapInsert/0"},
            {"BM_HashInsert/1", "BM_MapInsert/1"},
            {"BM_HashFind/0", "BM_MapFind/0"},
            {"BM_HashFind/1", "BM_MapFind/1"},
        };
        std::printf("\nratio (container CPU time / baseline CPU time):\n");
        for (const auto& [mine, base] : pairs) {
            auto a = times_.find(mine);
            auto b = times_.find(base);
            if (a == times_.end() || b == times_.end() || b->second <= 0) continue;
            std::printf("  %-18s / %-20s %7.2f\n", mine, base, a->second / b->second);
        }
    }

  private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
