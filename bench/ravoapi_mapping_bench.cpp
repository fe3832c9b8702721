// Mapping a 1 MB reply of users into records, against parsing the same text alone.
#include <benchmark/benchmark.h>

#include "RavoAPI/Models.h"

namespace {

std::string usersText()
{
    ravo::json users = ravo::json::array();
    size_t size = 0;
    // Users are appended until the running size reaches 1 MiB (1,048,576 bytes), so the last user
    // may push it slightly past that.
    for (int i = 0; size < 1024 * 1024; ++i) {
        const std::string id = std::to_string(i);
        users.push_back({
            {"id", id},
            {"username", "user" + id},
            {"display_name", "User Number " + id},
            {"biography", "Plays games and broadcasts them most evenings."},
            {"web_url", "https://ravo.example/users/" + id},
            {"followers_count", i * 3},
            {"following_count", i % 50},
            {"score", i * 11},
            {"is_live", i % 2 == 0},
            {"is_verified", false},
            {"created_at", "2024-05-01T10:00:00.000+0000"},
            {"avatar",
             {{"small_url", "https://cdn.example/a/" + id + "_s.png"},
              {"large_url", "https://cdn.example/a/" + id + "_l.png"}}},
            {"apps", ravo::json::array({{{"id", "app1"}, {"label", "Game"}}})},
            {"relationship", "none"},
        });
        // Each user's own dumped length plus one for the comma that separates it in the array adds
        // up to roughly the size of the final text.
        size += users.back().dump().size() + 1;
    }
    return users.dump();
}

const std::string& text()
{
    // Built on the first call and shared by both benchmarks, so both parse the same text.
    static const std::string t = usersText();
    return t;
}

void ParseOnly(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(ravo::json::parse(text()));
    // Bytes are the whole text once per iteration, which gives the parse speed in bytes per
    // second.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(ParseOnly)->Unit(benchmark::kMillisecond);

void ParseAndMapUsers(benchmark::State& state)
{
    for (auto _ : state) {
        // This is the same parse as ParseOnly followed by the mapping into records, so the
        // difference between the two benchmarks is what the mapping costs.
        auto users = ravo::User::arrayFromDictionaries(ravo::json::parse(text()));
        // A result that tests false is reported as a skip with an error.
        if (!users)
            state.SkipWithError("mapping failed");
        benchmark::DoNotOptimize(users);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(ParseAndMapUsers)->Unit(benchmark::kMillisecond);

}  // namespace
