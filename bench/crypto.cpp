// AES-256-CTR and SHA-256 throughput of the library, beside openssl speed on this machine in the same run.
#include <benchmark/benchmark.h>

#include <ctime>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "corelib/crypt/crypt_manager.h"
#include "corelib/crypt/key.h"
#include "corelib/qv.h"

namespace {

// Bytes per second that `openssl speed` reports for the algorithm at this block size; 0 when it cannot run.
double opensslSpeed(const std::string& algorithm, std::size_t bytes) {
    static std::map<std::string, double> cache;
    const std::string key = algorithm + "/" + std::to_string(bytes);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    const std::string command =
        "openssl speed -evp " + algorithm + " -bytes " + std::to_string(bytes) + " -seconds 2 2>/dev/null";
    double rate = 0;
    if (FILE* p = popen(command.c_str(), "r")) {
        char line[512];
        std::string last;
        while (std::fgets(line, sizeof(line), p)) last = line;
        pclose(p);
        // The last line is "<name> <rate>k": thousands of bytes per second.
        std::istringstream words(last);
        std::string word, figure;
        while (words >> word) figure = word;
        if (!figure.empty() && figure.back() == 'k') rate = std::stod(figure.substr(0, figure.size() - 1)) * 1000.0;
    }
    return cache[key] = rate;
}

double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

template <class Step>
void measure(benchmark::State& state, const std::string& opensslName, Step step) {
    const auto bytes = static_cast<std::size_t>(state.range(0));
    std::vector<unsigned char> data(bytes, 0x5A);
    // CPU time of this thread, as openssl speed counts its user time: a loaded machine slows both alike.
    const double start = threadSeconds();
    std::size_t done = 0;
    for (auto _ : state) {
        step(data);
        done += bytes;
    }
    const double seconds = threadSeconds() - start;
    const double ours = seconds > 0 ? done / seconds : 0;
    const double theirs = opensslSpeed(opensslName, bytes);
    state.SetBytesProcessed(static_cast<std::int64_t>(done));
    state.counters["ours_MBps"] = ours / 1e6;
    state.counters["openssl_MBps"] = theirs / 1e6;
    state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
}

void BM_Aes256Ctr(benchmark::State& state) {
    qv::crypt::Key key("benchmark", "salt");
    key.setIV(1u);
    qv::io::Buffer out;
    measure(state, "aes-256-ctr", [&](const std::vector<unsigned char>& data) {
        bool ok = qv::crypt::CryptManager::instance().encrypt(key, data.data(), data.size(), out, false);
        benchmark::DoNotOptimize(ok);
    });
}

void BM_Sha256(benchmark::State& state) {
    measure(state, "sha256", [&](const std::vector<unsigned char>& data) {
        auto digest = qv::crypt::CryptManager::instance().sha256(data.data(), static_cast<std::int32_t>(data.size()));
        benchmark::DoNotOptimize(digest);
    });
}

BENCHMARK(BM_Aes256Ctr)->Arg(1024)->Arg(16384)->Arg(1 << 20);
BENCHMARK(BM_Sha256)->Arg(1024)->Arg(16384)->Arg(1 << 20);

}  // namespace

int main(int argc, char** argv) {
    qv::initialize(0);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    qv::shutdown();
    return 0;
}
