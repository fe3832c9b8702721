// The chat's room under a flood: 10,000 messages, each sent by the server on its own, to the
// query the chat uses with a limit (the last 50 by "created_at") and to the plain listen it uses
// with none. Reports the time until every message was reported, the children the client holds
// and how much its resident memory grew.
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

void BM_ChatFlood(benchmark::State& state)
{
    const auto limit = static_cast<uint32_t>(state.range(0));
    const auto messages = static_cast<int>(state.range(1));
    static testing_support::TestCertificates certificates;
    testing_support::FakeRealtimeServer server(certificates.serverIdentity(), "bench-secret");
    size_t held = 0;
    long grownKib = 0;
    for (auto _ : state) {
        state.PauseTiming();
        DatabaseSettings settings;
        settings.url = QUrl(server.databaseUrl());
        settings.caFile = QString::fromStdString(certificates.caFile());
        auto root = RealtimeDatabase::rootReference(settings);
        const DatabaseReference msgs = root->child("rooms/r/msgs");
        const DatabaseQuery query =
            limit ? msgs.queryOrderedByChild("created_at").queryLimitedToLast(limit) : static_cast<const DatabaseQuery&>(msgs);
        int reported = 0;
        query.observeChildAdded([&](const DataSnapshot&) { ++reported; });
        const size_t listens = server.requests("q").size();
        spinUntil([&] { return server.requests("q").size() == listens + 1 && server.openConnections() == 1; });
        const Value& listen = server.requests("q").back().body;
        std::vector<std::string> frames;
        for (int i = 0; i < messages; ++i) {
            Value body{{"p", "rooms/r/msgs/k" + std::to_string(100000 + i)},
                       {"d", {{"text", "message " + std::to_string(i)}, {"type", "msg"}, {"created_at", 1000 + i}}}};
            if (listen.contains("t"))
                body["t"] = listen["t"];
            frames.push_back(Value{{"t", "d"}, {"d", {{"a", "d"}, {"b", body}}}}.dump());
        }
        const long before = bench::statusKib("VmRSS:");
        state.ResumeTiming();
        server.sendRaw(frames);
        if (!spinUntil([&] { return reported == messages; }))
            state.SkipWithError("not every message was reported");
        state.PauseTiming();
        held = query.cachedChildCount();
        grownKib = bench::statusKib("VmRSS:") - before;
        RealtimeDatabase::closeAll();
        spinUntil([&] { return server.openConnections() == 0; });
        state.ResumeTiming();
    }
    state.counters["children_held"] = static_cast<double>(held);
    state.counters["rss_growth_kib"] = static_cast<double>(grownKib);
}
// Arguments: the query's limit (0: none), the number of messages.
BENCHMARK(BM_ChatFlood)->Args({50, 10000})->Args({0, 10000})->Unit(benchmark::kMillisecond)->Iterations(3);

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
