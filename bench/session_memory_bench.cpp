// The app's memory over ten broadcast sessions: the session screen as the app makes it (the real
// receiver, recorder, re-encoder and live upload over TLS to the fake ingest, the test tone as
// the microphone), the test peer mirroring each session for a few seconds, then the stop button.
// After each session the screen is gone and the resident size is read. A program of its own, in
// a private home and session bus, offscreen.
//
// growth_per_session_mib should be near 0: it is the slope of the resident size from the third
// session to the tenth (the first ones warm up the process's libraries and caches). The size
// after each session, and how much of the allocator's memory is in use and free, is printed on
// the standard error stream. The program keeps large blocks mapped as the app does; without
// that the allocator kept each session's pictures as free memory (107 to 189 MiB over ten).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <atomic>
#include <malloc.h>
#include <cstdio>
#include <thread>

#include "Lumacap/Foundation/AirManager.h"
#include "Lumacap/Screens/Session/BroadcastViewController.h"
#include "Lumacap/UI/BaseNavigationController.h"
#include "LumacapKit/Muxer/rlsp_internal.h"
#include "LumacapKit/RVRecorder.h"
#include "LumacapKit/Receiver/air.h"
#include "Platform/Core/AudioQueue.h"
#include "Platform/Core/MemoryPolicy.h"
#include "Platform/Desktop/QtMainQueue.h"
#include "Platform/Desktop/UserDefaults.h"
#include "bench/bench_process.h"
#include "tests/Rlsp/rlsp_test_server.h"
#include "tests/support/QtTestEnvironment.h"
#include "tools/mirror-sender/MirrorSenderVideo.h"

namespace {

constexpr int kSessions = 10;
constexpr int kWarmUpSessions = 2;
constexpr int kMirrorSeconds = 4;
constexpr int kPatienceMs = 60000;

class Root : public lumacap::BaseViewController {};

bool spinUntil(const std::function<bool()>& done, int patienceMs = kPatienceMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > patienceMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

void spinFor(int ms)
{
    QElapsedTimer timer;
    timer.start();
    spinUntil([&] { return timer.elapsed() >= ms; }, ms + 1000);
}

// The phone: one mirror session that sends the clip in real time until told to stop.
class Phone {
public:
    Phone(uint16_t port, const mirror_sender::H264Clip& clip)
    {
        thread_ = std::thread([this, port, &clip] {
            std::string error;
            auto session =
                mirror_sender::openMirrorSession({"127.0.0.1", port, {}}, "Lumacap,1", 1234567890123ULL, &error);
            if (!session)
                return;
            auto sender = mirror_sender::VideoStreamSender::connect(
                "127.0.0.1", static_cast<uint16_t>(session->mirror.dataPort), session->keys());
            if (!sender || !sender->sendCodecData(clip.avcC, kStartUs))
                return;
            for (size_t i = 0; !stop_.load(); ++i) {
                const auto& frame = clip.frames[i % clip.frames.size()];
                if (!sender->sendVideo(frame.units, kStartUs + i * 1000000ULL / uint64_t(clip.fps)))
                    break;
                std::this_thread::sleep_for(std::chrono::microseconds(1000000 / clip.fps));
            }
            sender->close();
            (void)session->teardown();
        });
    }
    ~Phone()
    {
        stop_ = true;
        thread_.join();
    }

private:
    static constexpr uint64_t kStartUs = 3000000;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

lumacap::SessionServices services()
{
    lumacap::SessionServices s = lumacap::SessionServices::standard();
    s.serverAddress = [](const std::string&, lumacap::SessionServices::ServerSuccess ok,
                         lumacap::SessionServices::ServerFailure) {
        ravo::Server server;
        server.address = "rlsp://localhost/live?region=bench";
        ok(server);
    };
    auto account = std::make_shared<ravo::Account>();
    account->id = "b-7";
    account->username = "streamer";
    account->authentication_token = "user-token";
    s.account = [account] { return account; };
    s.userAgent = [] { return std::string("Ravonet/Lumacap/bench"); };
    s.apiAccept = [] { return std::string("application/vnd.ravo+json; version=2"); };
    s.apiKey = [] { return std::string("0123456789abcdef01234567"); };
    s.apiSecret = [] { return std::string("0123456789abcdef0123456789abcdef"); };
    s.postNotice = [](const QString& text) { fprintf(stderr, "notice: %s\n", qPrintable(text)); };
    s.playStartSound = [] {};
    return s;
}

// One broadcast from the screen's push to its pop; false when it did not run through.
bool runSession(const mirror_sender::H264Clip& clip)
{
    auto param = std::make_shared<lumacap::BroadcastParams>();
    param->title = "Memory";
    param->qualityValue = 480;
    auto made = std::make_unique<lumacap::BroadcastViewController>(services());
    made->type = lumacap::ParameterType::broadcast;
    made->param = param;
    QPointer<lumacap::BroadcastViewController> screen = made.get();
    auto stack = std::make_unique<lumacap::BaseNavigationController>(std::make_unique<Root>());
    stack->resize(420, 720);
    stack->show();
    stack->pushViewController(std::move(made), true);

    uint16_t port = 0;
    if (!spinUntil([&] {
            Air* air = lumacap::AirManager::sharedInstance().getAir();
            port = air ? air_get_control_port(air) : 0;
            return port != 0;
        }))
        return false;
    bool ok = false;
    {
        Phone phone(port, clip);
        ok = spinUntil([&] { return screen && screen->recorderState() == RVRecorderStateRecording; });
        if (ok) {
            spinFor(kMirrorSeconds * 1000);
            screen->findChild<QPushButton*>(QStringLiteral("stopButton"))->click();
            ok = spinUntil([&] { return stack->viewControllers().size() == 1; });
        }
    }
    stack.reset();
    spinUntil([&] { return !screen; });
    lumacap::AirManager::sharedInstance().stopAirPlay();
    spinFor(500);
    return ok;
}

void BM_SessionMemory(benchmark::State& state)
{
    const mirror_sender::ClipOptions options{.width = 1280, .height = 720, .frames = 60, .fps = 30, .keyInterval = 30};
    std::string error;
    const auto clip = mirror_sender::makeH264Clip(options, &error);
    if (!clip) {
        state.SkipWithError(("no clip: " + error).c_str());
        return;
    }
    rlsp_test::TestCerts certs;
    rlsp_test::TestServer ingest(certs.localhost_cert, certs.localhost_key);
    ingest.set_keep_payloads(false);
    rlsp::set_test_config({ingest.port(), certs.ca_file, std::chrono::milliseconds(10)});
    platform::setAudioInputSource(platform::AudioInputSource::testTone(440, 0.3));
    platform::UserDefaults::standardUserDefaults().setObject(false, lumacap::BroadcastViewController::MESSAGE_KEY);

    for (auto _ : state) {
        std::vector<double> rss;
        for (int i = 0; i < kSessions; ++i) {
            if (!runSession(*clip)) {
                state.SkipWithError("a session did not run through");
                return;
            }
            rss.push_back(double(bench::statusKib("VmRSS:")) / 1024.0);
            const struct mallinfo2 info = mallinfo2();
            fprintf(
                stderr,
                "BM_SessionMemory: after session %d resident %.1f MiB (allocator: %.1f MiB in use, %.1f MiB free)\n",
                i + 1, rss.back(), double(info.uordblks) / 1048576.0, double(info.fordblks) / 1048576.0);
        }
        // Least-squares slope over the sessions after the warm-up.
        double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
        for (int i = kWarmUpSessions; i < kSessions; ++i) {
            n += 1, sx += i, sy += rss[i], sxx += double(i) * i, sxy += i * rss[i];
        }
        state.counters["rss_after_first_mib"] = rss.front();
        state.counters["rss_after_last_mib"] = rss.back();
        state.counters["growth_per_session_mib"] = (n * sxy - sx * sy) / (n * sxx - sx * sx);
        state.counters["ingest_connections"] = double(ingest.connections().size());
    }
    rlsp::set_test_config({});
}
BENCHMARK(BM_SessionMemory)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv)
{
    platform::keepLargeBlocksMapped();  // as the app does
    benchmark::Initialize(&argc, argv);
    lumacap_test::QtTestEnvironment environment;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);  // no advertising leaves the machine
    {
        QApplication app(argc, argv);
        platform::installQtMainQueue();
        benchmark::RunSpecifiedBenchmarks();
        platform::uninstallQtMainQueue();
    }
    benchmark::Shutdown();
    return 0;
}
