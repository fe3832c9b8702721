// The chat's room under a flood: 10,000 messages, each sent by the server on its own, to the
// query the chat uses with a limit (the last 50 by "created_at") and to the plain listen it uses
// with none, and to a value observer. Reports the time until every message was reported, the
// children the client holds and how much its resident memory grew.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include "FakeHttpServer.h"
#include "FakeRealtimeServer.h"
#include "Platform/Desktop/QtMainQueue.h"
#include "Platform/Desktop/RealtimeDatabase.h"
#include "bench/bench_process.h"

namespace {

using namespace platform::realtime;

bool spinUntil(const std::function<bool()>& done, int timeoutMs = 120000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    return done();
}

// The server's updates of `count` new messages, each on its own, for the listen with `tag`.
std::vector<std::string> messageUpdates(int count, const Value& tag)
{
    std::vector<std::string> frames;
    for (int i = 0; i < count; ++i) {
        Value body{{"p", "rooms/r/msgs/k" + std::to_string(100000 + i)},
                   {"d", {{"text", "message " + std::to_string(i)}, {"type", "msg"}, {"created_at", 1000 + i}}}};
        if (!tag.is_null())
            body["t"] = tag;
        frames.push_back(Value{{"t", "d"}, {"d", {{"a", "d"}, {"b", body}}}}.dump());
    }
    return frames;
}

// What one run of a flood sets up and looks at.
struct Flood {
    // Starts observing the room's messages; true once the client got all it was sent.
    std::function<std::function<bool()>(const DatabaseReference& msgs, int messages)> observe;
    // Read after each run.
    std::function<void(benchmark::State& state)> report;
};

// Sends `messages` updates each run and times until the client has taken them all in.
void runFlood(benchmark::State& state, int messages, const Flood& flood)
{
    static testing_support::TestCertificates certificates;
    testing_support::FakeRealtimeServer server(certificates.serverIdentity(), "bench-secret");
    long grownKib = 0;
    for (auto _ : state) {
        state.PauseTiming();
        DatabaseSettings settings;
        settings.url = QUrl(server.databaseUrl());
        settings.caFile = QString::fromStdString(certificates.caFile());
        const size_t listens = server.requests("q").size();
        const auto done = flood.observe(RealtimeDatabase::rootReference(settings)->child("rooms/r/msgs"), messages);
        spinUntil([&] { return server.requests("q").size() == listens + 1 && server.openConnections() == 1; });
        const std::vector<std::string> frames =
            messageUpdates(messages, server.requests("q").back().body.value("t", Value()));
        const long before = bench::statusKib("VmRSS:");
        state.ResumeTiming();
        server.sendRaw(frames);
        if (!spinUntil(done))
            state.SkipWithError("the client did not take in every message");
        state.PauseTiming();
        grownKib = bench::statusKib("VmRSS:") - before;
        flood.report(state);
        RealtimeDatabase::closeAll();
        spinUntil([&] { return server.openConnections() == 0; });
        state.ResumeTiming();
    }
    state.counters["rss_growth_kib"] = static_cast<double>(grownKib);
}

// Arguments: the query's limit (0: none), the number of messages.
void BM_ChatFlood(benchmark::State& state)
{
    const auto limit = static_cast<uint32_t>(state.range(0));
    int reported = 0;
    std::optional<DatabaseQuery> query;
    runFlood(
        state, static_cast<int>(state.range(1)),
        {[&](const DatabaseReference& msgs, int messages) -> std::function<bool()> {
             query = limit ? msgs.queryOrderedByChild("created_at").queryLimitedToLast(limit)
                           : static_cast<const DatabaseQuery&>(msgs);
             reported = 0;
             query->observeChildAdded([&](const DataSnapshot&) { ++reported; });
             return [&reported, messages] { return reported == messages; };
         },
         [&](benchmark::State& s) { s.counters["children_held"] = static_cast<double>(query->cachedChildCount()); }});
}
BENCHMARK(BM_ChatFlood)->Args({50, 10000})->Args({0, 10000})->Unit(benchmark::kMillisecond)->Iterations(3);

// A value observer under the same flood: each update changes the whole value it is given.
void BM_ValueFlood(benchmark::State& state)
{
    int events = 0;
    size_t children = 0;
    runFlood(state, static_cast<int>(state.range(0)),
             {[&](const DatabaseReference& msgs, int messages) -> std::function<bool()> {
                  events = 0;
                  children = 0;
                  msgs.observeValue([&](const DataSnapshot& s) {
                      ++events;
                      children = s.value.is_object() ? s.value.size() : 0;
                  });
                  return [&children, messages] { return children == static_cast<size_t>(messages); };
              },
              [&](benchmark::State& s) { s.counters["value_events"] = events; }});
}
BENCHMARK(BM_ValueFlood)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    platform::installQtMainQueue();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    RealtimeDatabase::closeAll();
    platform::uninstallQtMainQueue();
    return 0;
}
