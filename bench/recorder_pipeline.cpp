/*
 * Runs as one of three roles, chosen by its first argument: making a test clip (a clip file and a
 * start-code H.264 file, cached in the work folder), acting as the sending peer in a child
 * process, or running the registered benchmarks. In a benchmark run the parent starts a receiver
 * in process (runPipeline) or a separate recording program (runDriverPipeline), then spawns a copy
 * of itself as the peer, joined by a socket pair that sits on descriptor 3 in the child. The two
 * sides trade single bytes in a fixed order: Ready, Go, Credit when fed as recorded, then Sent or
 * Failed, and finally Quit. While the recorder writes the mirrored stream, a Sampler thread
 * records resident size, receiver queue depth and per-thread CPU, and LogCapture keeps the kit's
 * and the receiver's log lines out of the output. Afterwards probe reads the finished file back
 * with libavformat to count video packets and measure each track's span.
 */
#include "bench/recorder_pipeline.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <csignal>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "LumacapKit/Receiver/air.h"
#include "LumacapKit/Receiver/airplay.h"
#include "LumacapKit/VideoEncoder/AnnexB.h"
#include "LumacapKit/VideoEncoder/NALUnitParser.h"
#include "Platform/Core/AudioQueue.h"
#include "Platform/Core/Dispatch.h"
#include "Platform/Core/KitLog.h"
#include "bench/bench_process.h"
#include "tools/mirror-sender/MirrorSenderVideo.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

namespace recorder_bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using bench::argvOf;
using bench::runProgram;
using bench::selfCpuSeconds;
using bench::statusKib;

// Fixed values handed to air_start on every run, so each run starts the receiver the same way.
constexpr uint8_t kMac[6] = {0x02, 0x4c, 0x55, 0x4d, 0x41, 0x01};
constexpr AirPrivateKey kReceiverKey = {0x31, 0x7a, 0x0c, 0x5e, 0x92, 0x44, 0x18, 0xd3, 0x6b, 0x27, 0xe0,
                                        0x9f, 0x55, 0xc1, 0x08, 0x3d, 0x71, 0xaa, 0x46, 0x2b, 0x90, 0x0e,
                                        0xd8, 0x13, 0x6c, 0xf5, 0x29, 0x84, 0xbe, 0x57, 0x02, 0x68};
constexpr uint64_t kStreamConnectionId = 4242424242ULL;
constexpr uint64_t kFirstStampUs = 1000000;  // the first frame's time stamp as the peer sends it
constexpr uint32_t kClipMagic = 0x504c434c;  // "LCLP"

// The peer's end of the channel to this process, after the start of the child.
constexpr int kChannelFd = 3;
// One byte each way: the peer is Ready (session set up, codec data sent), the parent says Go,
// the peer has Sent everything, the parent says Quit; Failed ends the peer early. Fed as the
// recorder takes them, the peer sends frames only against Credit, kCreditFrames a byte (Go
// gives the first).
constexpr char kReady = 'R', kGo = 'G', kSent = 'S', kQuit = 'Q', kFailed = 'F', kCredit = 'C';
// Each Credit byte lets the peer send this many more frames. The parent sends one at each look
// while the receiver's queue holds fewer packets than this.
constexpr int kCreditFrames = 30;
// How often the long waits of a run look, and how many looks at an empty receiver queue tell
// that the recorder has taken everything.
constexpr auto kLongWaitStep = std::chrono::milliseconds(50);
// Any look that finds packets resets the count, so the queue must be seen empty this many times in
// a row.
constexpr int kEmptyChecks = 4;

// Resolved once per process and used to spawn this same program again as clip maker or peer;
// read_symlink throws if the link cannot be read.
const std::string& selfPath()
{
    static const std::string path = fs::read_symlink("/proc/self/exe").string();
    return path;
}

// ---- Clip files

struct Clip {
    // Read back by readClip in the order writeClip writes them. The peer rejects an fps of zero or
    // less because it divides by it.
    int width = 0, height = 0, fps = 0;
    std::vector<uint8_t> avcC;
    std::vector<mirror_sender::H264Frame> frames;
};

// Writes four bytes in host byte order, which is fine because only this same program reads them
// back.
void put32(std::ofstream& out, uint32_t value)
{
    out.write(reinterpret_cast<const char*>(&value), sizeof value);
}

// True only when all four bytes arrived; a short read at the end of the file makes it false.
bool get32(std::ifstream& in, uint32_t& value)
{
    return bool(in.read(reinterpret_cast<char*>(&value), sizeof value));
}

// Layout: magic, width, height, fps, the avcC size and bytes, the frame count, then for each frame
// a key flag of 0 or 1, its unit size and its unit bytes. A failed write leaves the stream failed,
// so the flush result covers every write.
bool writeClip(const mirror_sender::H264Clip& clip, const std::string& path)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    put32(out, kClipMagic);
    for (int value : {clip.width, clip.height, clip.fps})
        put32(out, uint32_t(value));
    put32(out, uint32_t(clip.avcC.size()));
    out.write(reinterpret_cast<const char*>(clip.avcC.data()), std::streamsize(clip.avcC.size()));
    put32(out, uint32_t(clip.frames.size()));
    for (const auto& frame : clip.frames) {
        put32(out, frame.key ? 1 : 0);
        put32(out, uint32_t(frame.units.size()));
        out.write(reinterpret_cast<const char*>(frame.units.data()), std::streamsize(frame.units.size()));
    }
    return bool(out.flush());
}

// Any short read or a wrong magic gives nullopt, so a truncated or foreign file never yields a
// partial clip.
std::optional<Clip> readClip(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    uint32_t magic = 0, width = 0, height = 0, fps = 0, size = 0, count = 0;
    if (!get32(in, magic) || magic != kClipMagic || !get32(in, width) || !get32(in, height) || !get32(in, fps)
        || !get32(in, size))
        return std::nullopt;
    // Aggregate order follows Clip: width, height, fps, the avcC buffer sized from the file, and
    // an empty frame list.
    Clip clip{int(width), int(height), int(fps), std::vector<uint8_t>(size), {}};
    if (!in.read(reinterpret_cast<char*>(clip.avcC.data()), size) || !get32(in, count))
        return std::nullopt;
    clip.frames.resize(count);
    for (auto& frame : clip.frames) {
        uint32_t key = 0;
        if (!get32(in, key) || !get32(in, size))
            return std::nullopt;
        frame.key = key != 0;
        frame.units.resize(size);
        if (!in.read(reinterpret_cast<char*>(frame.units.data()), size))
            return std::nullopt;
    }
    return clip;
}

// The stream in start-code form with the parameter sets in front of every key frame, as the
// tool reads a raw H.264 file.
bool writeAnnexB(const mirror_sender::H264Clip& clip, const std::string& path)
{
    // The SPS and PPS come from the avcC record; when it does not parse, no Annex B file is
    // written and makeClipMain fails.
    NALUnitParser parameters(clip.avcC);
    if (!parameters.valid())
        return false;
    static constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    auto unit = [&](const std::vector<uint8_t>& bytes) {
        out.write(reinterpret_cast<const char*>(kStartCode), sizeof kStartCode);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    };
    for (const auto& frame : clip.frames) {
        // Repeating the parameter sets before each key frame lets a reader start decoding at any
        // key frame.
        if (frame.key) {
            unit(parameters.sps());
            unit(parameters.pps());
        }
        // Frame units are stored length-prefixed and are converted here to start-code form.
        const auto annexB = annexBFromLengthPrefixed(frame.units);
        out.write(reinterpret_cast<const char*>(annexB.data()), std::streamsize(annexB.size()));
    }
    return bool(out.flush());
}

// The name carries every clip option, so different options never share files and a second run with
// the same options reuses them. For example, 1920x1080, 60 fps, 3600 frames, 8000000 bit/s, key
// interval 60 and seed 1 give "clip-1920x1080-60fps-3600-8000000bps-key60-seed1".
std::string clipBase(const mirror_sender::ClipOptions& clip)
{
    return (fs::path(workDir())
            / ("clip-" + std::to_string(clip.width) + "x" + std::to_string(clip.height) + "-" + std::to_string(clip.fps)
               + "fps-" + std::to_string(clip.frames) + "-" + std::to_string(clip.bitRate) + "bps-key"
               + std::to_string(clip.keyInterval) + "-seed" + std::to_string(clip.seed)))
        .string();
}

// --make-clip BASE WIDTH HEIGHT FPS FRAMES BITRATE KEYINTERVAL SEED
int makeClipMain(int argc, char** argv)
{
    // Expects the program path, "--make-clip", the base and the seven numbers; atoi reads a
    // non-number as 0.
    if (argc != 10)
        return 2;
    av_log_set_level(AV_LOG_ERROR);
    // An empty sink keeps the kit's lines out of this child's output.
    platform::setLogSink([](std::string_view) {});
    const std::string base = argv[2];
    mirror_sender::ClipOptions options;
    options.width = atoi(argv[3]);
    options.height = atoi(argv[4]);
    options.fps = atoi(argv[5]);
    options.frames = atoi(argv[6]);
    options.bitRate = atoll(argv[7]);
    options.keyInterval = atoi(argv[8]);
    options.seed = atoi(argv[9]);
    std::string error;
    auto clip = mirror_sender::makeH264Clip(options, &error);
    if (!clip) {
        fprintf(stderr, "no clip: %s\n", error.c_str());
        return 1;
    }
    // Written aside and renamed, so that an interrupted run leaves no half file behind.
    if (!writeClip(*clip, base + ".clip.tmp") || !writeAnnexB(*clip, base + ".h264.tmp"))
        return 1;
    // Both files must exist for clipFiles to reuse them. If the run stops between the two renames,
    // the .clip is missing and the next run makes both again.
    fs::rename(base + ".h264.tmp", base + ".h264");
    fs::rename(base + ".clip.tmp", base + ".clip");
    return 0;
}

// ---- The peer process

bool sendByte(int fd, char byte)
{
    // One byte, with no retry; false on an error or a short write.
    return write(fd, &byte, 1) == 1;
}

// Neither value can be confused with a protocol byte, since those are all letters.
constexpr int kNothing = 0, kClosed = -1;

// The next byte; kNothing when none came within `timeoutMs` (negative: no limit), kClosed when
// the other end has gone.
int receiveByte(int fd, int timeoutMs)
{
    pollfd descriptor{fd, POLLIN, 0};
    // A negative timeout makes poll wait without limit.
    const int ready = poll(&descriptor, 1, timeoutMs);
    if (ready == 0)
        return kNothing;
    char byte = 0;
    // A poll error, an end of file (read returns 0) or a failed read all give kClosed, so a peer
    // that exits with nothing left to read shows as closed.
    return ready > 0 && read(fd, &byte, 1) == 1 ? byte : kClosed;
}

// --peer CLIP PORT ROUNDS FEED (a Feed as its number)
int peerMain(int argc, char** argv)
{
    // PeerProcess::start moves the child's end of the socket pair onto this descriptor.
    const int channel = kChannelFd;
    // Sending Failed ends the parent's wait for Ready or Sent at once instead of at its timeout.
    auto fail = [channel](const std::string& what) {
        fprintf(stderr, "peer: %s\n", what.c_str());
        sendByte(channel, kFailed);
        return 1;
    };
    // Expects the program path, "--peer", clip, port, rounds and feed.
    if (argc != 6)
        return fail("usage");
    const auto clip = readClip(argv[2]);
    // An empty frame list would make the frame index a division by zero, and so would an fps of
    // zero in the stamp arithmetic.
    if (!clip || clip->frames.empty() || clip->fps <= 0)
        return fail("the clip does not read");
    const auto port = static_cast<uint16_t>(atoi(argv[3]));
    const int rounds = atoi(argv[4]);
    const auto feed = static_cast<Feed>(atoi(argv[5]));

    std::string error;
    // Sets up the session against the receiver's control port on the loopback address.
    auto session = mirror_sender::openMirrorSession({"127.0.0.1", port, {}}, "Lumacap,1", kStreamConnectionId, &error);
    if (!session)
        return fail("no mirror session: " + error);
    // The data connection goes to the port the session reply named, with the session's keys.
    auto sender = mirror_sender::VideoStreamSender::connect(
        "127.0.0.1", static_cast<uint16_t>(session->mirror.dataPort), session->keys());
    // Codec data carries the first frame's stamp, so the stream starts where the frames start.
    if (!sender || !sender->sendCodecData(clip->avcC, kFirstStampUs))
        return fail("no data connection");
    sendByte(channel, kReady);
    // Blocks without limit for Go. Quit or a closed channel ends the peer with status 1 and no
    // Failed byte.
    if (receiveByte(channel, -1) != kGo)
        return 1;

    const auto begin = Clock::now();
    // Frames to send over all rounds, e.g. 3600 × 10 = 36,000.
    const size_t total = clip->frames.size() * size_t(rounds);
    int credit = kCreditFrames;
    for (size_t n = 0; n < total; ++n) {
        // The offset comes from the overall frame number, not the position in the clip, so stamps
        // keep running across rounds: at 60 fps frame 3600 (the first of round two) gets
        // 60,000,000 µs and is sent stamped 61,000,000.
        const uint64_t offsetUs = n * 1000000 / uint64_t(clip->fps);
        if (feed == Feed::RealTime)
            std::this_thread::sleep_until(begin + std::chrono::microseconds(offsetUs));
        // In AsRecorded mode, once credit is used up the peer blocks for a Credit byte that adds
        // kCreditFrames. Any other byte or a closed channel ends the peer.
        for (; feed == Feed::AsRecorded && credit == 0; credit += kCreditFrames)
            if (receiveByte(channel, -1) != kCredit)
                return 1;
        --credit;
        // The modulo repeats the same pictures in every round.
        if (!sender->sendVideo(clip->frames[n % clip->frames.size()].units, kFirstStampUs + offsetUs))
            return fail("the receiver stopped taking frames");
    }
    // Sent follows only after every frame has been handed to the sender.
    sendByte(channel, kSent);
    // The stream stays up until the recording has stopped: an ended stream is another test.
    for (int byte = kNothing; byte != kQuit && byte != kClosed;)
        byte = receiveByte(channel, -1);
    (void)session->teardown();
    sender->close();
    return 0;
}

// A child running this program in the peer role, with a channel to it.
class PeerProcess {
public:
    // Both ends are close-on-exec so neither leaks into other children; dup2 in the spawn actions
    // gives the child a descriptor 3 without that flag.
    static std::optional<PeerProcess> start(const std::vector<std::string>& args)
    {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            return std::nullopt;
        // The child's end must not already sit on the descriptor it is moved to.
        int childEnd = pair[1];
        // dup2 onto the same descriptor does nothing and would leave close-on-exec set, so the
        // child would lose the channel at exec; the end is first moved above kChannelFd.
        if (childEnd == kChannelFd) {
            childEnd = fcntl(pair[1], F_DUPFD_CLOEXEC, kChannelFd + 1);
            close(pair[1]);
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, childEnd, kChannelFd);
        // The child gets this program's path as argv[0], followed by the role arguments.
        std::vector<std::string> full = {selfPath()};
        full.insert(full.end(), args.begin(), args.end());
        auto argv = argvOf(full);
        pid_t pid = 0;
        // posix_spawn reports failure through its return value, not errno.
        const int rc = posix_spawn(&pid, selfPath().c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent drops the child's end, so when the peer exits its end reads as closed here.
        close(childEnd);
        if (rc != 0) {
            close(pair[0]);
            return std::nullopt;
        }
        // The default constructor is private, so a PeerProcess exists only after a successful
        // start.
        PeerProcess peer;
        peer.pid_ = pid;
        peer.fd_ = pair[0];
        return peer;
    }

    // The moved-from object is left with -1 in both fields, so its destructor neither closes nor
    // waits.
    PeerProcess(PeerProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)), fd_(std::exchange(other.fd_, -1))
    {}
    PeerProcess& operator=(PeerProcess&&) = delete;
    // Closes before waiting, because a peer blocked for Quit leaves only when the channel closes;
    // waiting first could block for good.
    ~PeerProcess()
    {
        if (fd_ >= 0)
            close(fd_);  // the peer sees the channel end and leaves
        if (pid_ > 0)
            waitpid(pid_, nullptr, 0);
    }

    int fd() const { return fd_; }
    bool send(char byte) const { return sendByte(fd_, byte); }
    // The peer's exit status once it has ended (false when it failed).
    bool finish()
    {
        // Closing first releases a peer still waiting for Quit.
        if (fd_ >= 0)
            close(std::exchange(fd_, -1));
        int status = 0;
        // Success requires a normal exit with status 0. pid_ becomes -1 so the destructor does not
        // wait again.
        const bool ok =
            waitpid(std::exchange(pid_, -1), &status, 0) > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        return ok;
    }

private:
    PeerProcess() = default;
    pid_t pid_ = -1;
    int fd_ = -1;
};

// ---- The recording process

class StateLog : public RVRecorderDelegate {
public:
    // Each report the recorder delivers is appended in order; runPipeline reads the last one as
    // the final state.
    void recorderStateChanged(RVRecorder&, RVRecorderState state) override { states.push_back(state); }
    std::vector<RVRecorderState> states;  // on the main queue only
};

// Pumps the main queue (the recorder reports there) until `done` holds, looking at it at least
// every `step`; false after `timeout`. The long waits of a run look seldom (kLongWaitStep): this
// thread's CPU time counts as the pipeline's.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
               std::chrono::milliseconds step = 5ms)
{
    // done() is checked before the deadline, so a condition that holds at the last look still
    // counts as met.
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() > deadline)
            return false;
        // Runs work queued on the main queue, where the recorder's state reports arrive, so done()
        // can see them.
        platform::MainQueue::runOnce(step);
    }
    return true;
}

double residentMib()
{
    // statm gives sizes in pages, total first and resident second.
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    // Resident pages times page size in MiB, e.g. 32,768 pages of 4096 bytes give 128 MiB.
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Mirrored video the receiver holds that the recorder has not taken yet.
struct QueueLevel {
    uint32_t packets = 0;
    uint64_t bytes = 0;
};

QueueLevel receiverQueue(Air* air)
{
    // Zero level when there is no mirror stream or no decoder yet, for example before the peer's
    // stream is set up.
    auto server = air_mirror_stream(air);
    if (!server)
        return {};
    // The stream's mutex is held while the decoder pointer and its queue statistics are read.
    std::lock_guard lock(server->mutex);
    if (!server->decoder)
        return {};
    const PacketQueueStats stats = packet_queue_stats(&server->decoder->queue);
    return {stats.nb_packets, stats.size};
}

// The CPU time of one thread of this process so far; -1 once it has ended.
double threadCpuSeconds(const std::string& tid)
{
    // A thread that has ended since the listing has no readable stat, so getline fails and -1
    // comes back.
    std::ifstream stat("/proc/self/task/" + tid + "/stat");
    std::string text;
    if (!std::getline(stat, text))
        return -1;
    // Fields after the parenthesised name: state is the 3rd, utime the 14th, stime the 15th.
    std::istringstream fields(text.substr(text.rfind(')') + 1));
    std::string field;
    double ticks = 0;
    for (int index = 3; index <= 15 && fields >> field; ++index)
        if (index >= 14)
            ticks += std::stod(field);
    // Clock ticks to seconds, e.g. 250 ticks at 100 per second give 2.5 s.
    return ticks / double(sysconf(_SC_CLK_TCK));
}

// Samples this process's resident size, the receiver's queue and the CPU time of each thread on
// a thread of its own. A thread's time is its last sample: one that ends loses at most one
// interval.
class Sampler {
public:
    // Sampling before the thread starts records each existing thread's CPU so far as its baseline,
    // so only time spent during the run counts.
    Sampler(Air* air, int intervalMs) : air_(air), interval_(intervalMs), begin_(Clock::now())
    {
        sampleThreads(true);
        thread_ = std::thread([this] { run(); });
    }
    ~Sampler() { stop(); }

    // The flag is set under the mutex before notifying, so the wait in run() wakes at once. A
    // second call finds nothing to join and returns the same samples.
    std::vector<RssSample> stop()
    {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        cond_.notify_all();
        if (thread_.joinable())
            thread_.join();
        std::lock_guard lock(mutex_);
        return samples_;
    }

    // After stop().
    std::vector<ThreadCpu> threads() const
    {
        std::vector<ThreadCpu> all;
        for (const auto& [tid, thread] : threads_)
            all.push_back(thread);
        std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.cpuSeconds > b.cpuSeconds; });
        return all;
    }

private:
    void run()
    {
        // The sampler's own thread id is skipped so its reading of /proc does not count as the
        // pipeline's CPU.
        const std::string self = std::to_string(gettid());
        std::unique_lock lock(mutex_);
        while (!stopped_) {
            // Sampling runs unlocked, so stop() is not held up by /proc reads or the receiver's
            // lock.
            lock.unlock();
            // A sample holds the elapsed seconds, the resident MiB and the receiver queue in MiB.
            const RssSample sample{elapsed(), residentMib(), double(receiverQueue(air_).bytes) / (1024.0 * 1024.0)};
            sampleThreads(false, self);
            lock.lock();
            samples_.push_back(sample);
            // The first sample is taken at once. The predicate ends the wait early on stop, e.g.
            // 250 ms over a 600 s run gives about 2400 samples.
            cond_.wait_for(lock, interval_, [this] { return stopped_; });
        }
    }

    double elapsed() const { return std::chrono::duration<double>(Clock::now() - begin_).count(); }

    // Only this object's thread calls it once that runs.
    void sampleThreads(bool atStart, const std::string& skip = {})
    {
        // The main thread's id equals the process id.
        const std::string mainTid = std::to_string(getpid());
        for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
            const std::string tid = entry.path().filename().string();
            if (tid == skip)
                continue;
            const double cpu = threadCpuSeconds(tid);
            if (cpu < 0)
                continue;
            // A thread seen for the first time records whether it began during the run and when it
            // was first seen.
            auto [it, added] = threads_.try_emplace(tid);
            ThreadCpu& thread = it->second;
            if (added) {
                thread.tid = std::stoi(tid);
                thread.main = tid == mainTid;
                thread.startedDuringRun = !atStart;
                thread.firstSeenSeconds = atStart ? 0 : elapsed();
                // Threads present at the start are measured from their time at the start; later
                // threads count all their time from zero.
                baseline_[tid] = atStart ? cpu : 0;
            }
            // Overwritten at every look, so a thread that ends keeps its last reading.
            thread.cpuSeconds = cpu - baseline_[tid];
        }
    }

    Air* const air_;
    const std::chrono::milliseconds interval_;
    const Clock::time_point begin_;
    std::mutex mutex_;
    std::condition_variable cond_;
    bool stopped_ = false;
    std::vector<RssSample> samples_;
    std::map<std::string, ThreadCpu> threads_;
    std::map<std::string, double> baseline_;
    std::thread thread_;
};

// Keeps the kit's and the receiver's lines out of the benchmark's output (unless
// LUMACAP_BENCH_LOG is set, for looking into a run). The kit's error lines are counted and the
// first few kept; the receiver's lines (those without the kit's header) are kept for a failed run.
class LogCapture {
public:
    LogCapture()
    {
        // With LUMACAP_BENCH_LOG set, every line is also echoed to the standard error stream.
        const bool echo = getenv("LUMACAP_BENCH_LOG") != nullptr;
        platform::setLogSink([this, echo](std::string_view line) {
            if (echo)
                fwrite(line.data(), 1, line.size(), stderr);
            // Lines that begin with '[' carry the kit's header and count as errors only if they
            // contain "Error]"; all other lines are the receiver's.
            if (!line.starts_with("["))
                keep(receiverLines_, line, false);
            else if (line.find("Error]") != std::string_view::npos)
                keep(kitErrors_, line, true);
        });
    }
    // Clearing the sink stops the lambda, which captures this, from being called after
    // destruction.
    ~LogCapture() { platform::setLogSink({}); }
    void into(RunResult& result)
    {
        std::lock_guard lock(mutex_);
        result.errorLines = errorCount_;
        result.firstErrors = kitErrors_;
        // Receiver lines are reported only for a failed run.
        if (!result.error.empty())
            for (const auto& line : receiverLines_)
                result.firstErrors.push_back("receiver: " + line);
    }

private:
    // Each list keeps at most this many lines, while errorCount_ counts every kit error.
    static constexpr size_t kKept = 8;
    void keep(std::vector<std::string>& lines, std::string_view line, bool error)
    {
        std::lock_guard lock(mutex_);
        errorCount_ += error ? 1 : 0;
        if (lines.size() < kKept)
            lines.emplace_back(line.substr(0, line.find_last_not_of('\n') + 1));
    }
    std::mutex mutex_;
    int errorCount_ = 0;
    std::vector<std::string> kitErrors_;
    std::vector<std::string> receiverLines_;
};

struct AirStopper {
    // air_stop takes the address of the pointer.
    void operator()(Air* air) const { air_stop(&air); }
};

bool isOneOf(RVRecorderState state, std::initializer_list<RVRecorderState> states)
{
    return std::find(states.begin(), states.end(), state) != states.end();
}

}  // namespace

// Created once per process under the system temp folder and shared by every run, which is what
// lets clips be reused.
const std::string& workDir()
{
    static const std::string dir = [] {
        const fs::path d = fs::temp_directory_path() / "lumacap-recorder-bench";
        fs::create_directories(d);
        return d.string();
    }();
    return dir;
}

// Both files are made in a child process when either one is missing. Only a negative runProgram
// result fails here; if the .h264 file still does not exist, file_size fails next.
std::optional<ClipFiles> clipFiles(const mirror_sender::ClipOptions& clip)
{
    const std::string base = clipBase(clip);
    ClipFiles files{base + ".clip", base + ".h264", 0};
    if (!fs::exists(files.clip) || !fs::exists(files.annexB)) {
        if (runProgram({selfPath(), "--make-clip", base, std::to_string(clip.width), std::to_string(clip.height),
                        std::to_string(clip.fps), std::to_string(clip.frames), std::to_string(clip.bitRate),
                        std::to_string(clip.keyInterval), std::to_string(clip.seed)})
            < 0)
            return std::nullopt;
    }
    std::error_code error;
    // bytes is the size of the start-code file.
    files.bytes = int64_t(fs::file_size(files.annexB, error));
    if (error)
        return std::nullopt;
    return files;
}

namespace {

// `seconds` of what an FFmpeg source graph makes, as 16-bit mono PCM at 44,100 Hz in the work
// folder's file `name`; empty on failure.
std::string pcmFromGraph(const std::string& graph, double seconds, const char* name)
{
    char duration[32];
    // Three decimals, e.g. 600 seconds gives "600.000".
    snprintf(duration, sizeof duration, "%.3f", seconds);
    const std::string path = (fs::path(workDir()) / name).string();
    // The graph is followed by aformat to get signed 16-bit mono; -y overwrites the file from an
    // earlier call.
    if (runProgram({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                    graph + ",aformat=sample_fmts=s16:channel_layouts=mono", "-t", duration, "-f", "s16le", "-y", path})
        < 0)
        return {};
    return path;
}

std::string sine(int frequency, double volume)
{
    char graph[96];
    // E.g. 1000 Hz at volume 0.5 gives "sine=frequency=1000:sample_rate=44100,volume=0.500000".
    snprintf(graph, sizeof graph, "sine=frequency=%d:sample_rate=44100,volume=%.6f", frequency, volume);
    return graph;
}

}  // namespace

std::string tonePcm(double seconds)
{
    return pcmFromGraph(sine(kToneFrequency, kToneVolume), seconds, "tone.pcm");
}

// When tone is false, anullsrc gives silence of the same length; both cases write the same file
// name.
std::string driverSoundPcm(double seconds, bool tone)
{
    return pcmFromGraph(tone ? sine(kDriverToneFrequency, kDriverToneLevel)
                             : std::string("anullsrc=channel_layout=mono:sample_rate=44100"),
                        seconds, "driver-sound.pcm");
}

// Runs the separate recording program as a child, reads its control port from its error file,
// drives one round of the clip through a peer, and measures the child's peak resident size while
// it runs and again when it is reaped.
DriverRunResult runDriverPipeline(const DriverRunOptions& options)
{
    DriverRunResult result;
    auto failed = [&result](std::string what) {
        result.error = std::move(what);
        return result;
    };
    const auto files = clipFiles(options.clip);
    if (!files)
        return failed("the clip could not be made");
    // One round's worth, because the peer is started with rounds "1".
    result.framesSent = options.clip.frames;
    std::error_code ignored;
    // The old output is removed so a file from an earlier run cannot be probed as this run's.
    fs::remove(options.output, ignored);

    const std::string errors = (fs::path(workDir()) / "driver.err").string();
    const std::vector<std::string> args = {
        LUMACAP_RECORD,
        "--mic",
        options.mic,
        "--name",
        "Lumacap(Bench)",
        "--key-file",
        (fs::path(workDir()) / "driver.key").string(),
        "--size",
        std::to_string(options.clip.width) + "x" + std::to_string(options.clip.height),
        "--fps",
        std::to_string(options.clip.fps),
        options.output};
    auto argv = argvOf(args);
    // No advertising leaves the machine: the peer is told the port.
    std::vector<std::string> env = {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/bus"};
    // All other variables are copied; 24 is the length of "DBUS_SYSTEM_BUS_ADDRESS=".
    for (char** e = environ; *e; ++e)
        if (strncmp(*e, "DBUS_SYSTEM_BUS_ADDRESS=", 24) != 0)
            env.emplace_back(*e);
    auto envp = argvOf(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output is discarded, and its error stream goes to driver.err, which is
    // also where the port line is read.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const auto wallStart = Clock::now();
    // posix_spawn does not search PATH, so argv[0] must be a path.
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return failed("the driver does not start");
    rusage usage{};
    int status = 0;
    long peakKib = 0;
    bool reaped = false;
    // Does nothing once the driver has been reaped; with kill set it sends SIGKILL first.
    auto reap = [&](bool kill) {
        if (reaped)
            return;
        if (kill)
            ::kill(pid, SIGKILL);
        reaped = bench::waitMeasuring(pid, &status, &usage, &peakKib);
    };

    // The driver's "control port: N" line.
    uint16_t port = 0;
    // The whole file is re-read every 20 ms for up to 30 s, and the last matching line wins; 14 is
    // the length of "control port: ".
    for (auto deadline = Clock::now() + 30s; port == 0 && Clock::now() < deadline;) {
        std::ifstream in(errors);
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("control port: ", 0) == 0)
                port = static_cast<uint16_t>(std::stoi(line.substr(14)));
        if (port == 0)
            std::this_thread::sleep_for(20ms);
    }
    if (port == 0) {
        reap(true);
        return failed("the driver did not listen");
    }
    auto peer =
        PeerProcess::start({"--peer", files->clip, std::to_string(port), "1", std::to_string(int(options.feed))});
    if (!peer) {
        reap(true);
        return failed("the peer does not start");
    }
    // Waits up to 60 s; Failed or a closed channel also ends the wait with a failure.
    if (receiveByte(peer->fd(), 60000) != kReady) {
        reap(true);
        return failed("the peer did not set up its stream");
    }
    peer->send(kGo);
    // The driver's peak is looked at while it runs: once it has ended, it is gone.
    int reply = kNothing;
    // The clip's length in whole seconds plus 120 s, e.g. 3600 / 60 + 120 = 180 s.
    const auto sendingEnd = Clock::now() + std::chrono::seconds(options.clip.frames / options.clip.fps + 120);
    while (reply == kNothing && Clock::now() < sendingEnd) {
        // Looking every 200 ms reads the driver's peak about five times a second.
        reply = receiveByte(peer->fd(), 200);
        peakKib = std::max(peakKib, bench::peakResidentKib(pid));
    }
    // The last pictures reach the recorder before the phone leaves.
    std::this_thread::sleep_for(500ms);
    peakKib = std::max(peakKib, bench::peakResidentKib(pid));
    peer->send(kQuit);
    // Quit lets the peer tear down its session and leave; reap(false) then waits for the driver
    // without killing it.
    const bool peerOk = peer->finish();
    reap(false);
    result.wallSeconds = std::chrono::duration<double>(Clock::now() - wallStart).count();
    // A driver that could not be reaped is killed and waited for again.
    if (!reaped) {
        reap(true);
        return failed("the driver was not reaped");
    }
    result.cpuSeconds = bench::cpuSeconds(usage);
    result.voluntarySwitches = usage.ru_nvcsw;
    result.involuntarySwitches = usage.ru_nivcsw;
    result.peakRssMib = double(peakKib) / 1024.0;
    // Failures are checked in order: the peer's reply, the peer's exit, then the driver's exit
    // status with its error text.
    if (reply != kSent)
        return failed(reply == kFailed ? "the peer failed while sending" : "the peer did not send everything");
    if (!peerOk)
        return failed("the peer failed");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::ifstream in(errors);
        std::stringstream text;
        text << in.rdbuf();
        return failed("the driver did not finish: " + text.str());
    }
    return result;
}

// In-process run. The steps follow a set order: clip files, receiver listening, peer Ready, codec
// data at the receiver, recorder set up, peak reset, sampler started, recording started, then Go.
// Declaration order also matters: on any early return the peer is closed and waited for before the
// receiver stops, and logs are gathered last.
RunResult runPipeline(const RunOptions& options)
{
    RunResult result;
    LogCapture logs;
    auto failed = [&result, &logs](std::string what) {
        result.error = std::move(what);
        logs.into(result);
        return result;
    };
    const auto files = clipFiles(options.clip);
    if (!files)
        return failed("the clip could not be made");
    // Widened before multiplying, e.g. 3600 × 10 = 36,000.
    result.framesSent = int64_t(options.clip.frames) * options.rounds;

    // No advertising: the peer is told the port.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    av_log_set_level(AV_LOG_ERROR);
    // The test tone stands as the microphone for the audio track.
    platform::setAudioInputSource(platform::AudioInputSource::testTone(kToneFrequency, kToneVolume));

    // The AirStopper deleter stops the receiver on every return path.
    std::unique_ptr<Air, AirStopper> air(air_start(kMac, "Lumacap(Bench)", options.clip.width, options.clip.height,
                                                   options.clip.fps, 0, options.decodeFlag, kReceiverKey));
    // Waits up to 10 s until the receiver reports a nonzero control port.
    if (!air || !pumpUntil([&] { return air_get_control_port(air.get()) != 0; }, 10s))
        return failed("the receiver does not listen");
    auto peer = PeerProcess::start({"--peer", files->clip, std::to_string(air_get_control_port(air.get())),
                                    std::to_string(options.rounds), std::to_string(int(options.feed))});
    if (!peer)
        return failed("the peer does not start");
    if (receiveByte(peer->fd(), 60000) != kReady)
        return failed("the peer did not set up its stream");
    // Ready means the peer sent codec data; the recorder is set up only once that data has reached
    // the receiver.
    if (!pumpUntil([&] { return air_get_codec_data(air.get()) != nullptr; }, 10s))
        return failed("no codec data reached the receiver");

    std::error_code ignored;
    fs::remove(options.output, ignored);
    auto recorder = RVRecorder::recorderWithOutURL(options.output);
    auto delegate = std::make_shared<StateLog>();
    recorder->setDelegate(delegate);
    RVRecorderOptions recording = options.recording;
    // The options are copied so the caller's stay const; the receiver and the clip size are filled
    // in here.
    recording.air = air.get();
    recording.width = options.clip.width;
    recording.height = options.clip.height;
    recorder->setOptions(std::move(recording));

    // From here on the peak resident size is this run's own: memory an earlier run of this
    // process freed goes back to the system first, then the peak is reset to the current size.
    malloc_trim(0);
    // If clear_refs cannot be opened, the peak is not reset and may still include earlier runs.
    if (std::ofstream clearRefs("/proc/self/clear_refs"); clearRefs)
        clearRefs << "5";
    result.startRssMib = residentMib();
    // Started before the recording so that threads present now are measured from here.
    Sampler sampler(air.get(), options.sampleMs);
    const double cpuStart = selfCpuSeconds();
    const auto wallStart = Clock::now();

    recorder->startRecording();
    // Frames flow from now on: the start completes only once pictures arrive (the video source
    // begins with the first one, and a re-encoded track learns its parameters from it).
    peer->send(kGo);
    // Any one of these four states ends the wait for the start.
    const auto settled = [&] {
        return isOneOf(recorder->state(), {RVRecorderStateRecording, RVRecorderStateFailed, RVRecorderStateInterrupted,
                                           RVRecorderStateStopped});
    };
    // On failure the recorder is stopped and given up to 30 s, so its final state appears in
    // result.states.
    if (!pumpUntil(settled, 60s) || recorder->state() != RVRecorderStateRecording) {
        recorder->stopRecording();
        pumpUntil([&] { return isOneOf(recorder->state(), {RVRecorderStateStopped, RVRecorderStateFailed}); }, 30s);
        result.states = delegate->states;
        return failed("the recording did not start");
    }

    int reply = kNothing;
    // RealTime allows the whole clip's seconds times rounds plus 60 s, e.g. 60 × 10 + 60 = 660 s;
    // AsRecorded allows an hour.
    const auto sendingTime = std::chrono::seconds(
        options.feed == Feed::RealTime ? options.clip.frames / options.clip.fps * options.rounds + 60 : 3600);
    pumpUntil(
        [&] {
            // At most one Credit per look, which keeps the peer only a little ahead of what the
            // recorder has taken.
            if (options.feed == Feed::AsRecorded && receiverQueue(air.get()).packets < uint32_t(kCreditFrames))
                peer->send(kCredit);
            // A zero timeout only looks at the channel and never blocks the main queue.
            reply = receiveByte(peer->fd(), 0);
            // Any reply (Sent, Failed or closed) or the recorder leaving Recording ends the
            // sending phase.
            return reply != kNothing || recorder->state() != RVRecorderStateRecording;
        },
        sendingTime, kLongWaitStep);
    // Everything sent is taken once the receiver's queue stays empty for a while.
    int emptyChecks = 0;
    // The drain wait runs only after Sent and is bounded at 600 s.
    if (reply == kSent)
        pumpUntil(
            [&] {
                emptyChecks = receiverQueue(air.get()).packets == 0 ? emptyChecks + 1 : 0;
                return emptyChecks >= kEmptyChecks || recorder->state() != RVRecorderStateRecording;
            },
            600s, kLongWaitStep);

    // Taken before stopRecording so a recording that left Recording on its own is told apart from
    // the stop asked for here.
    const bool stillRecording = recorder->state() == RVRecorderStateRecording;
    recorder->stopRecording();
    const bool stopped = pumpUntil(
        [&] {
            return isOneOf(recorder->state(), {RVRecorderStateStopped, RVRecorderStateFailed});
        },
        120s);
    // CPU and wall time include the stop.
    result.cpuSeconds = selfCpuSeconds() - cpuStart;
    result.wallSeconds = std::chrono::duration<double>(Clock::now() - wallStart).count();
    result.samples = sampler.stop();
    result.threads = sampler.threads();
    // The kernel's peak since the reset is combined with the highest sample, and the larger one is
    // kept.
    result.peakRssMib = double(statusKib("VmHWM:")) / 1024.0;
    for (const auto& sample : result.samples) {
        result.peakRssMib = std::max(result.peakRssMib, sample.rssMib);
        result.peakReceiverQueueMib = std::max(result.peakReceiverQueueMib, sample.receiverQueueMib);
    }
    // The last reports may still wait on the main queue.
    pumpUntil([&] { return !delegate->states.empty() && delegate->states.back() == recorder->state(); }, 5s);
    result.states = delegate->states;

    // The peer is released and the recorder and receiver are destroyed before the result is
    // judged.
    peer->send(kQuit);
    const bool peerOk = peer->finish();
    recorder.reset();
    air.reset();
    // Only the first failure that applies is reported, in this order of checks.
    if (reply != kSent)
        result.error = reply == kFailed ? "the peer failed while sending" : "the recording ended before all was sent";
    else if (!stillRecording)
        result.error = "the recording left the Recording state while frames were sent";
    else if (!stopped || result.states.empty() || result.states.back() != RVRecorderStateStopped)
        result.error = "the recording did not stop cleanly";
    else if (!peerOk)
        result.error = "the peer failed";
    if (!result.error.empty())
        return failed(result.error);
    // A successful run still carries the count of kit error lines and the first few of them.
    logs.into(result);
    return result;
}

// Each thread's CPU goes into exactly one bucket: main thread, started during the run, or present
// before it.
CpuSplit cpuSplit(const RunResult& run)
{
    CpuSplit split;
    for (const auto& thread : run.threads)
        (thread.main               ? split.mainThread
         : thread.startedDuringRun ? split.threadsDuring
                                   : split.threadsBefore) += thread.cpuSeconds;
    return split;
}

void printThreads(const char* name, const RunResult& run)
{
    fprintf(stderr, "%s: CPU s by thread (busiest first; + started during the recording, at s):", name);
    for (const auto& thread : run.threads) {
        if (thread.cpuSeconds < 0.005)
            continue;
        if (thread.main)
            fprintf(stderr, " main %.2f", thread.cpuSeconds);
        else if (thread.startedDuringRun)
            fprintf(stderr, " +%.2f@%.1f", thread.cpuSeconds, thread.firstSeenSeconds);
        else
            fprintf(stderr, " %.2f", thread.cpuSeconds);
    }
    fprintf(stderr, "\n");
}

// Reads every packet. Each stream's span runs from its lowest pts to its highest pts plus
// duration, in its own time base; packets without pts are still counted but do not move the span.
std::optional<OutputFacts> probe(const std::string& path)
{
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0)
        return std::nullopt;
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> input(
        raw, [](AVFormatContext* c) { avformat_close_input(&c); });
    if (avformat_find_stream_info(input.get(), nullptr) < 0)
        return std::nullopt;
    struct Span {
        int64_t first = AV_NOPTS_VALUE, end = AV_NOPTS_VALUE;
    };
    std::vector<Span> spans(input->nb_streams);
    OutputFacts facts;
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(input.get(), packet) >= 0) {
        const AVStream* stream = input->streams[packet->stream_index];
        if (packet->pts != AV_NOPTS_VALUE) {
            Span& span = spans[size_t(packet->stream_index)];
            if (span.first == AV_NOPTS_VALUE || packet->pts < span.first)
                span.first = packet->pts;
            // E.g. with time base 1/90000, a first pts of 0 and a last packet at 5,400,000 with
            // duration 1500, the span is 5,401,500 / 90000 ≈ 60.02 s.
            span.end = std::max(span.end == AV_NOPTS_VALUE ? packet->pts : span.end, packet->pts + packet->duration);
        }
        if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            ++facts.videoPackets;
            facts.videoBytes += packet->size;
            if (packet->flags & AV_PKT_FLAG_KEY)
                ++facts.videoKeyPackets;
        }
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        const AVStream* stream = input->streams[i];
        // A stream with no stamped packet leaves its seconds at the default.
        if (spans[i].first == AV_NOPTS_VALUE)
            continue;
        const double seconds = double(spans[i].end - spans[i].first) * av_q2d(stream->time_base);
        // If several streams share a type, the last one sets the value.
        if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
            facts.videoSeconds = seconds;
        else if (stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
            facts.audioSeconds = seconds;
    }
    return facts;
}

int benchMain(int argc, char** argv)
{
    // Role arguments are handled before benchmark::Initialize, which would otherwise report them
    // as unrecognized.
    if (argc >= 2 && strcmp(argv[1], "--make-clip") == 0)
        return makeClipMain(argc, argv);
    if (argc >= 2 && strcmp(argv[1], "--peer") == 0)
        return peerMain(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace recorder_bench
