// JSON read into Value and write from Value, beside nlohmann/json's own DOM
// parse and dump of the same document, in the same run.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/Json.hpp"

namespace {

// A document shaped like what the diagnostics server and the device records
// produce: arrays of records with strings, integers, floats, booleans and nulls.
const std::string& document() {
    // The lambda builds the text once, on first use, and keeps it for the life of the process, so
    // every benchmark reads the same document and its construction stays outside the timed loops.
    static const std::string text = [] {
        // The fixed seed makes the document identical from run to run, so results can be compared.
        std::mt19937_64 rng(42);
        std::string out = "{\"status\":\"NoError\",\"devices\":[";
        // 20000 records joined by commas; the escaped quotes in model make each record exercise
        // string escaping.
        for (int i = 0; i < 20000; ++i) {
            if (i > 0) {
                out += ',';
            }
            // Doubled braces are fmt's escape for literal braces; the twelve replacement fields
            // take the twelve arguments in order.
            out += fmt::format(
                R"({{"deviceId":"DEV-{:08x}","serialHash":"{:016x}{:016x}","battery":{},)"
                R"("charging":{},"capacity":{},"model":"Model \"{}\" rev. {}","version":"{}.{}.{}",)"
                R"("tags":["a","bb","ccc"],"parent":null,"ratio":{}}})",
                rng(), rng(), rng(), static_cast<int>(rng() % 101), (rng() & 1) ? "true" : "false",
                rng() % (1ULL << 40), i % 7, i % 13, rng() % 20, rng() % 10, rng() % 100,
                static_cast<double>(rng() % 100000) / 977.0);
        }
        out += "]}";
        return out;
    }();
    return text;
}

void BM_ReadIntoValue(benchmark::State& state) {
    const std::string& text = document();
    for (auto _ : state) {
        torvos::Value v = torvos::json::read(text);
        benchmark::DoNotOptimize(v);
        // An absent Value is treated as a failed parse and reported through SkipWithError.
        if (v.isAbsent()) {
            state.SkipWithError("parse failed");
        }
    }
    // Each iteration counts the input's byte size, so the report gives parse throughput in bytes
    // of JSON text.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_NlohmannDomParse(benchmark::State& state) {
    const std::string& text = document();
    for (auto _ : state) {
        nlohmann::json j = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(j);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_WriteFromValue(benchmark::State& state) {
    const std::string& text = document();
    // Parsed once, outside the loop, so only the write is timed.
    const torvos::Value v = torvos::json::read(text);
    for (auto _ : state) {
        auto out = torvos::json::write(v);
        benchmark::DoNotOptimize(out);
    }
    // Counted with the input text's size rather than the output's, so both write benchmarks use
    // the same byte count.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_NlohmannDump(benchmark::State& state) {
    const std::string& text = document();
    // ordered_json keeps object keys in insertion order instead of sorting them.
    const nlohmann::ordered_json j = nlohmann::ordered_json::parse(text);
    for (auto _ : state) {
        std::string out = j.dump();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// All four benchmarks report milliseconds per iteration.
BENCHMARK(BM_ReadIntoValue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDomParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteFromValue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
