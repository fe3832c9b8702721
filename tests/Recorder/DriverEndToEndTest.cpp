// The recording driver as a program: lumacap-record run as a child process, the test peer
// playing the phone against its receiver, Ctrl-C sent as a signal, and the outputs (a file, or
// the bytes the live-upload test server received) judged by FFmpeg.
#include "EndToEndSupport.h"
#include "MediaFixture.h"
#include "ProbedPackets.h"
#include "SoundServerSupport.h"
#include "rlsp_test_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <set>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

using namespace e2e;

namespace {

constexpr const char* kDriver = LUMACAP_RECORD;
// The same driver with the live upload pointed at a test server (its port and CA come from the
// environment; the program itself has no such switch).
constexpr const char* kLiveDriver = LUMACAP_RECORD_LIVE_HARNESS;

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

mode_t modeOf(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

bool exists(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// One run of a driver program: standard output and error go to files in `dir`.
class DriverProcess {
public:
    DriverProcess(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
                  const std::vector<std::string>& extraEnv = {})
        : out_(dir + "/driver.out"), err_(dir + "/driver.err")
    {
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> argp;
        for (auto& a : argv)
            argp.push_back(a.data());
        argp.push_back(nullptr);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            env.emplace_back(*e);
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argp.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(rc, 0) << program;
        if (rc != 0)
            pid_ = -1;
    }
    ~DriverProcess()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    DriverProcess(const DriverProcess&) = delete;
    DriverProcess& operator=(const DriverProcess&) = delete;

    std::string errors() const { return readFile(err_); }
    std::string output() const { return readFile(out_); }
    bool said(const std::string& text) const { return errors().find(text) != std::string::npos; }

    // The receiver's port, from its "control port: N" line; 0 when it never came.
    uint16_t controlPort() const
    {
        const std::string marker = "control port: ";
        uint16_t port = 0;
        (void)pumpUntil([&] {
            const std::string text = errors();
            const size_t at = text.find(marker);
            if (at == std::string::npos || text.find('\n', at) == std::string::npos)
                return !running();
            port = static_cast<uint16_t>(std::stoi(text.substr(at + marker.size())));
            return true;
        });
        return port;
    }

    void signal(int number) const
    {
        if (pid_ > 0)
            kill(pid_, number);
    }

    bool running() const { return pid_ > 0 && !exited_; }

    // The exit status; -1 when it did not exit in time (it is then killed) or died of a signal.
    int wait()
    {
        if (pid_ <= 0)
            return -1;
        int status = 0;
        const bool ended = pumpUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; });
        if (!ended) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
        exited_ = true;
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    std::string out_, err_;
    pid_t pid_ = -1;
    bool exited_ = false;
};

// A driver run as a program in a temporary folder of its own, and the phone that mirrors to its
// receiver.
class DriverFixture {
protected:
    // Starts `program` with `args` (and `env` besides this process's own).
    void launch(const std::vector<std::string>& args, const char* program = kDriver,
                const std::vector<std::string>& env = {})
    {
        driver.emplace(program, args, dir.dir(), env);
    }
    // Connects the phone once the receiver listens.
    [[nodiscard]] ::testing::AssertionResult connectPhone()
    {
        const uint16_t port = driver->controlPort();
        if (port == 0)
            return ::testing::AssertionFailure() << "the receiver never listened: " << driver->errors();
        if (!phone.connect(port, false))
            return ::testing::AssertionFailure() << "the phone could not connect: " << driver->errors();
        return ::testing::AssertionSuccess();
    }
    [[nodiscard]] ::testing::AssertionResult startWithPhone(const std::vector<std::string>& args,
                                                            const char* program = kDriver,
                                                            const std::vector<std::string>& env = {})
    {
        launch(args, program, env);
        return connectPhone();
    }
    // The driver's exit status once it has ended, the phone's sending done.
    int finish()
    {
        const int status = driver->wait();
        phone.join();
        return status;
    }
    // Starts a Matroska recording (it needs no seeking) into a pipe made at `output` once the
    // driver has checked that the name is free.
    [[nodiscard]] ::testing::AssertionResult launchIntoPipe(const std::string& output)
    {
        launch(recording("none", output, {"--format", "2"}));
        if (driver->controlPort() == 0)
            return ::testing::AssertionFailure() << "the receiver never listened: " << driver->errors();
        if (mkfifo(output.c_str(), 0600) != 0)
            return ::testing::AssertionFailure() << "no pipe: " << strerror(errno);
        return ::testing::AssertionSuccess();
    }
    // Records into `output` from `mic` with the folder's own key, after the options `first`.
    std::vector<std::string> recording(const std::string& mic, const std::string& output,
                                       std::vector<std::string> first = {}) const
    {
        first.insert(first.end(), {"--mic", mic, "--key-file", dir.path("receiver.key"), output});
        return first;
    }

    TempDir dir;
    std::optional<DriverProcess> driver;
    Phone phone;
};

class Driver : public ::testing::Test, protected DriverFixture {};

template <typename Row>
class DriverWith : public ::testing::TestWithParam<Row>, protected DriverFixture {};

// ---- Bad input is refused before anything starts, with a message and no file

TEST_F(Driver, RefusesBadArgumentsWithAMessage)
{
    const std::string out = dir.path("out.mp4");
    std::ofstream(dir.path("taken.mp4")) << "an earlier recording";
    // Key paths where no file stands: a pipe would hold the driver for ever, deaf to Ctrl-C.
    const std::string keyFolder = dir.path("key-folder");
    ASSERT_EQ(mkdir(keyFolder.c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(dir.path("key-pipe").c_str(), 0644), 0);
    ASSERT_EQ(symlink(dir.path("taken.mp4").c_str(), dir.path("key-link").c_str()), 0);
    const mode_t folderMode = modeOf(keyFolder);
    struct Row {
        std::vector<std::string> args;
        const char* message;
    };
    std::vector<Row> rows = {
        {{}, "no OUTPUT"},
        {{"--size", "0x720", out}, "--size"},
        {{"--size", "1280", out}, "--size"},
        {{"--fps", "sixty", out}, "--fps"},
        {{"--bitrate", "-5", out}, "--bitrate"},
        {{"--format", "8", out}, "--format"},
        {{"--format", "11", out}, "--format"},  // a number the formats' table does not list
        {{"--rotation", "45", out}, "--rotation"},
        {{"--mic", "webcam", out}, "--mic"},
        {{"--mic", "tone", "--mirrored-sound", out}, "exclude each other"},
        {{"--loud", out}, "unknown option"},
        {{"--name"}, "needs a value"},
        {{out, dir.path("second.mp4")}, "one OUTPUT only"},
        {{"--format", "3", "rlsp://localhost/live/x?token=secret"}, "rlsp://"},
        {{"http://localhost/x.mp4"}, "file path or an rlsp:// URL"},
        {{dir.path("missing/out.mp4")}, "does not exist"},
        {{dir.path("taken.mp4")}, "exists"},
        {{"--key-file", keyFolder, out}, "key-folder is a folder, not a file"},
        {{"--key-file", dir.path("key-pipe"), out}, "key-pipe is a named pipe, not a file"},
        {{"--key-file", dir.path("key-link"), out}, "key-link is a symbolic link, not a file"},
    };
    // A device of our own (the null device) where root may make one.
    if (mknod(dir.path("key-device").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0)
        rows.push_back({{"--key-file", dir.path("key-device"), out}, "key-device is a device, not a file"});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        launch(row.args);
        EXPECT_EQ(driver->wait(), 2);
        EXPECT_TRUE(driver->said(row.message)) << driver->errors();
        EXPECT_FALSE(driver->said("secret")) << "a URL's query is never shown";
    }
    EXPECT_FALSE(exists(out));
    EXPECT_FALSE(exists(dir.path("second.mp4")));
    EXPECT_EQ(readFile(dir.path("taken.mp4")), "an earlier recording");
    EXPECT_EQ(modeOf(keyFolder), folderMode);
}

// ---- Ctrl-C, SIGTERM or a closed terminal while the driver waits for the phone end it at once

TEST_F(Driver, AStopSignalWhileWaitingForThePhoneEndsIt)
{
    const std::string output = dir.path("recording.mp4");
    for (int number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(number));
        launch(recording("none", output));
        ASSERT_TRUE(pumpUntil([&] { return driver->said("waiting for a phone") || !driver->running(); }));
        driver->signal(number);
        EXPECT_EQ(driver->wait(), 1) << driver->errors();
        EXPECT_TRUE(driver->said("stopped before a phone mirrored")) << driver->errors();
        EXPECT_FALSE(exists(output));
    }
}

// The live-upload test server and what the driver needs to reach it.
constexpr const char* kUploadUrl = "rlsp://localhost/live/e2e?token=upload-token";
struct UploadServer {
    rlsp_test::TestCerts certs;
    rlsp_test::TestServer server{certs.localhost_cert, certs.localhost_key};
    std::vector<std::string> env(std::vector<std::string> more = {}) const
    {
        more.push_back("LUMACAP_TEST_RLSP_PORT=" + std::to_string(server.port()));
        more.push_back("LUMACAP_TEST_RLSP_CA=" + certs.ca_file);
        return more;
    }
};

// ---- The ingest server drops the upload and refuses to take it again: the run stops at once

TEST_F(Driver, AnUploadThatCannotBeWrittenStopsTheRun)
{
    UploadServer upload;
    rlsp_test::TestServer& server = upload.server;
    server.set_scripts({{.close_after_frames = 3}, {.status = 403}}, {.status = 403});
    ASSERT_TRUE(startWithPhone(recording("tone", kUploadUrl), kLiveDriver, upload.env()));
    phone.mirror(clip(640, 360, 150), false);
    EXPECT_EQ(finish(), 1);
    EXPECT_TRUE(driver->said("stopping: the output cannot be written")) << driver->errors();
    // The upload's end never reached the server.
    EXPECT_TRUE(driver->said("state: Failed")) << driver->errors();
    EXPECT_TRUE(driver->said("could not be finished")) << driver->errors();
    // The recorder's sentence for the cause.
    EXPECT_TRUE(driver->said("The connection to the upload server was lost")) << driver->errors();
    EXPECT_FALSE(driver->said("upload-token"));
}

// ---- The ingest drops the upload and takes it back: the driver hears it go and come back, and
// the run goes on to a whole upload

TEST_F(Driver, AnUploadThatDropsAndComesBackIsToldBothWays)
{
    UploadServer upload;
    rlsp_test::TestServer& server = upload.server;
    const std::string session = "S3ss10nIdentifier0000042";
    server.set_scripts({{.session = session, .close_after_frames = 20}}, {.session = session});
    ASSERT_TRUE(startWithPhone(recording("tone", kUploadUrl), kLiveDriver, upload.env()));
    phone.mirror(clip(640, 360, 90), true);
    EXPECT_EQ(finish(), 0) << driver->errors();
    const std::string errors = driver->errors();
    const size_t lost = errors.find("upload: The connection to the upload server was lost");
    const size_t back = errors.find("upload: the connection to the upload server is back");
    ASSERT_NE(lost, std::string::npos) << errors;
    ASSERT_NE(back, std::string::npos) << errors;
    EXPECT_LT(lost, back);
    EXPECT_NE(errors.find("state: Stopped"), std::string::npos) << errors;
    EXPECT_GE(server.connections().size(), 2u);
    EXPECT_EQ(errors.find("upload-token"), std::string::npos);
}

// ---- An ingest that never ends its upgrade reply holds nothing: Ctrl-C ends the run at once

TEST_F(Driver, CtrlCEndsAnUploadWhoseIngestNeverAnswers)
{
    UploadServer upload;
    rlsp_test::TestServer& server = upload.server;
    // A line every half second: neither the line limit nor (here) the reply's deadline would end
    // it before the test gives up; only the stop can.
    server.set_scripts({}, {.trickle = std::chrono::milliseconds(500)});
    ASSERT_TRUE(startWithPhone(recording("tone", kUploadUrl), kLiveDriver,
                               upload.env({"LUMACAP_TEST_RLSP_REPLY_DEADLINE_MS=600000"})));
    phone.mirror(clip(640, 360, 60), false);
    ASSERT_TRUE(server.wait_until(
        [](const std::vector<rlsp_test::Connection>& cs) { return !cs.empty() && !cs[0].request.empty(); }));
    driver->signal(SIGINT);
    EXPECT_NE(finish(), -1) << "still waiting for the ingest: " << driver->errors();
    EXPECT_TRUE(server.wait_closed(1));
    EXPECT_FALSE(driver->said("upload-token"));
}

// The pictures of a movie file in file order, each with its key flag, as libavformat reads them.
std::vector<const ProbedPacket*> picturesOf(const Probe& p)
{
    return packetsOf(p, "video");
}

// How many of `pictures` are the clip's first pictures as sent, bit for bit, in order.
size_t sentPrefix(const std::vector<const ProbedPacket*>& pictures, const mirror_sender::H264Clip& c)
{
    size_t same = 0;
    while (same < pictures.size() && same < c.frames.size() && pictures[same]->data == c.frames[same].units
           && pictures[same]->key == c.frames[same].key)
        ++same;
    return same;
}

// ---- A movie being written plays at every moment: a killed driver leaves every picture that
// reached it more than a second before

// Waits until the driver's file holds every picture of `c` as sent, or the driver has ended.
[[nodiscard]] bool fileHoldsEveryPicture(DriverProcess& driver, const std::string& output,
                                         const mirror_sender::H264Clip& c)
{
    return pumpUntil([&] {
        const Probe p = probe_media(output);
        return !driver.running() || (p.opened && sentPrefix(picturesOf(p), c) == c.frames.size());
    });
}

TEST_F(Driver, AKilledRecordingKeepsItsPictures)
{
    const mirror_sender::H264Clip& c = clip(640, 360, 90);
    ASSERT_FALSE(c.frames.empty());
    const std::string output = dir.path("recording.mp4");
    ASSERT_TRUE(startWithPhone(recording("tone", output)));
    phone.play(c, Phone::Leaving::Stays, 1.0);
    ASSERT_TRUE(pumpUntil([&] { return phone.videoDone(); }));
    // The phone is quiet now, the recording goes on (the tone): every picture reaches the file
    // while the driver still runs.
    ASSERT_TRUE(fileHoldsEveryPicture(*driver, output, c)) << driver->errors();
    ASSERT_TRUE(driver->running()) << driver->errors();
    driver->signal(SIGKILL);
    EXPECT_EQ(finish(), -1);

    const Probe p = probe_media(output);
    ASSERT_TRUE(p.opened) << "no readable output";
    const std::vector<const ProbedPacket*> pictures = picturesOf(p);
    EXPECT_EQ(pictures.size(), c.frames.size());
    EXPECT_EQ(sentPrefix(pictures, c), c.frames.size());
    const ProbedStream* video = p.find("video");
    ASSERT_TRUE(video && p.find("audio"));
    EXPECT_EQ(video->decode_errors, 0);
    EXPECT_EQ(video->decoded_frames, video->packets);
}

// The phone sets its stream up anew mid-recording (as when it turns): the recording goes on, and
// the pictures after it carry their own parameter sets, which the track's description lacks.
TEST_F(Driver, AStreamSetUpAnewMidRecordingDecodesWhole)
{
    const mirror_sender::H264Clip& landscape = clip(640, 360, 45);
    const mirror_sender::H264Clip& portrait = clip(360, 640, 45);
    ASSERT_FALSE(landscape.frames.empty() || portrait.frames.empty());
    const std::string output = dir.path("recording.mp4");
    ASSERT_TRUE(startWithPhone(recording("none", output)));
    phone.play(landscape, Phone::Leaving::Stays, 1.0);
    ASSERT_TRUE(pumpUntil([&] { return phone.videoDone(); }));
    // New codec data drops what the receiver still holds of the stream before: the set-up anew
    // comes once the file has every picture of it.
    ASSERT_TRUE(fileHoldsEveryPicture(*driver, output, landscape)) << driver->errors();
    const uint64_t next = kStartUs + (landscape.frames.size() + 1) * 1000000 / static_cast<uint64_t>(landscape.fps);
    phone.play(portrait, Phone::Leaving::TearsDown, 1.0, 0, {}, next);
    ASSERT_EQ(finish(), 0) << driver->errors();
    EXPECT_TRUE(phone.videoSent());

    const Probe p = probe_media(output);
    ASSERT_TRUE(p.opened) << "no readable output";
    const ProbedStream* video = p.find("video");
    ASSERT_TRUE(video);
    EXPECT_EQ(picturesOf(p).size(), landscape.frames.size() + portrait.frames.size());
    EXPECT_EQ(video->decode_errors, 0);
    EXPECT_EQ(video->decoded_frames, video->packets);
}

// ---- A full disk: the file cannot be finished, and the driver says so; what was written before
// the disk filled stays a movie

// Runs the driver with `args` inside a private mount namespace whose `folder` is a fresh tmpfs of
// `size`; the mount is gone with the namespace, so once the driver has ended its movie files are
// copied to `keep`.
std::vector<std::string> onTmpfs(const std::string& folder, const char* size, const std::string& keep,
                                 const std::vector<std::string>& args)
{
    std::vector<std::string> all{"-m",
                                 "sh",
                                 "-c",
                                 "dir=$2 keep=$3; mount -t tmpfs -o size=$1 lumacap-test \"$dir\" || exit 9; shift 3; "
                                 "\"$@\"; status=$?; cp \"$dir\"/*.mp4 \"$keep\"/ 2>/dev/null; exit $status",
                                 "sh",
                                 size,
                                 folder,
                                 keep,
                                 kDriver};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

struct FullDiskCase {
    const char* name;
    bool tmpfs;  // a small file system of its own; else a file size limit on the process
};

void PrintTo(const FullDiskCase& row, std::ostream* out)
{
    *out << row.name;
}

class FullDisk : public DriverWith<FullDiskCase> {};

TEST_P(FullDisk, IsToldAndEndsWithAFailureLeavingTheMovieWholeToItsLastFragment)
{
    const FullDiskCase& row = GetParam();
    const std::string folder = row.tmpfs ? dir.path("disk") : dir.dir();
    if (row.tmpfs) {
        if (geteuid() != 0)
            GTEST_SKIP() << "a private mount namespace (unshare -m) needs root";
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        DriverProcess probe("/usr/bin/unshare", {"-m", "true"}, dir.dir());
        if (probe.wait() != 0)
            GTEST_SKIP() << "unshare -m is not possible here: " << probe.errors();
    }
    // The disk holds half of the clip, so the run cannot end with a whole file. The size is taken
    // from the clip, since the encoder's output size depends on its thread count.
    const mirror_sender::H264Clip& c = clip(1280, 720, 90);
    size_t bytes = 0;
    for (const auto& frame : c.frames)
        bytes += frame.units.size();
    ASSERT_GT(bytes, 256u << 10);

    const std::string keep = row.tmpfs ? dir.path("kept") : folder;
    const std::vector<std::string> args = recording("tone", folder + "/recording.mp4");
    if (row.tmpfs) {
        ASSERT_EQ(mkdir(keep.c_str(), 0700), 0);
        const std::string diskSize = std::to_string(bytes / 2 / 1024) + "k";
        ASSERT_TRUE(startWithPhone(onTmpfs(folder, diskSize.c_str(), keep, args), "/usr/bin/unshare"));
    } else {
        std::vector<std::string> limited{"--fsize=" + std::to_string(bytes / 2), kDriver};
        limited.insert(limited.end(), args.begin(), args.end());
        ASSERT_TRUE(startWithPhone(limited, "/usr/bin/prlimit"));
    }
    phone.mirror(c, true);
    const int status = finish();
    const std::string errors = driver->errors();
    EXPECT_EQ(status, 1) << "the driver ends by itself: " << errors;
    EXPECT_NE(errors.find("recording.mp4 could not be finished"), std::string::npos) << errors;
    EXPECT_NE(errors.find("state: Failed"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("finished " + folder), std::string::npos) << errors;
    EXPECT_EQ(errors.find("was finished"), std::string::npos) << errors;
    EXPECT_NE(errors.find("The disk is full"), std::string::npos) << errors;

    // The pictures that fitted are there as sent, every one whole: all but the fragment being
    // gathered when the disk filled, at most a second of the clip.
    const std::string movie = keep + "/recording.mp4";
    EXPECT_EQ(ffmpeg_decode_errors(movie), "");
    const Probe p = probe_media(movie);
    ASSERT_TRUE(p.opened) << "nothing readable was kept";
    const std::vector<const ProbedPacket*> pictures = picturesOf(p);
    const size_t kept = sentPrefix(pictures, c);
    EXPECT_EQ(kept, pictures.size()) << "no picture is cut";
    EXPECT_EQ(p.find("video") ? p.find("video")->decode_errors : -1, 0);
    size_t keptBytes = 0, secondBytes = 0;
    for (size_t i = 0; i < c.frames.size(); ++i) {
        if (i < kept)
            keptBytes += c.frames[i].units.size();
        if (i >= kept && i < kept + static_cast<size_t>(c.fps))
            secondBytes += c.frames[i].units.size();
    }
    // Besides the pictures the disk holds the sound, the track description and the fragments' tables.
    EXPECT_GT(keptBytes + secondBytes + (64u << 10), bytes / 2) << kept << " pictures kept";
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, FullDisk,
                         ::testing::Values(FullDiskCase{"FileSizeLimit", false}, FullDiskCase{"SmallFileSystem", true}),
                         [](const ::testing::TestParamInfo<FullDiskCase>& row) { return row.param.name; });

// ---- Killed at any moment, the driver leaves a movie whose every picture decodes: a handful of
// kills, each once the movie has grown past another size while the phone still sends

class KilledWhileGrowing : public DriverWith<int> {};

TEST_P(KilledWhileGrowing, LeavesAMovieWhosePicturesAllDecode)
{
    const mirror_sender::H264Clip& c = clip(1280, 720, 120);
    size_t bytes = 0;
    for (const auto& frame : c.frames)
        bytes += frame.units.size();
    const uint64_t grown = bytes * static_cast<uint64_t>(GetParam()) / 4;
    const std::string output = dir.path("recording.mp4");
    ASSERT_TRUE(startWithPhone(recording("tone", output)));
    phone.mirror(c, false);
    ASSERT_TRUE(pumpUntil([&] {
        struct stat st {};
        return !driver->running() || (stat(output.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) >= grown);
    })) << driver->errors();
    driver->signal(SIGKILL);
    EXPECT_EQ(finish(), -1) << driver->errors();

    EXPECT_EQ(ffmpeg_decode_errors(output), "");
    const Probe p = probe_media(output);
    ASSERT_TRUE(p.opened) << "no readable output";
    const std::vector<const ProbedPacket*> pictures = picturesOf(p);
    EXPECT_GT(pictures.size(), 0u);
    EXPECT_EQ(sentPrefix(pictures, c), pictures.size()) << "every picture kept is whole";
}

// Once the movie holds a quarter, a half and three quarters of the clip's bytes.
INSTANTIATE_TEST_SUITE_P(EndToEnd, KilledWhileGrowing, ::testing::Values(1, 2, 3),
                         [](const ::testing::TestParamInfo<int>& row) {
                             return "AtQuarter" + std::to_string(row.param);
                         });

// ---- A movie whose end cannot be made plain plays, but is not told as finished

TEST_F(Driver, AMovieThatStaysFragmentedIsNotToldFinished)
{
    const mirror_sender::H264Clip& c = clip(640, 360, 60);
    const std::string output = dir.path("recording.mp4");
    const std::string moved = dir.path("moved.mp4");
    ASSERT_TRUE(startWithPhone(recording("tone", output)));
    phone.play(c, Phone::Leaving::Stays, 1.0);
    ASSERT_TRUE(pumpUntil([&] { return phone.videoDone(); }));
    ASSERT_TRUE(fileHoldsEveryPicture(*driver, output, c)) << driver->errors();
    // Moved away by the user while it is written: the movie is no longer at its name, and its
    // end is not made plain there.
    ASSERT_EQ(rename(output.c_str(), moved.c_str()), 0) << strerror(errno);
    ASSERT_TRUE(phone.leave());
    EXPECT_EQ(finish(), 1) << driver->errors();
    EXPECT_TRUE(driver->said("recording.mp4 is playable, but stays a fragmented movie")) << driver->errors();
    EXPECT_FALSE(driver->said("finished " + output)) << driver->errors();

    EXPECT_EQ(ffmpeg_decode_errors(moved), "");
    const Probe p = probe_media(moved);
    EXPECT_EQ(sentPrefix(picturesOf(p), c), c.frames.size()) << driver->errors();
    EXPECT_LT(header_duration(moved), 0.5) << "its header, a fragmented movie's, does not know the length";
}

// ---- Everything the phone sent before it left, or before the stop, is in the file bit for bit

struct EndingCase {
    const char* name;
    Phone::Leaving leaving;
    int signal;    // sent to the driver once the phone has sent everything; 0: none
    double speed;  // of the sending, times real time; 0: as fast as the receiver takes it
    int frames;
    int64_t bitRate = 0;  // of the clip; 0: constant quality
};

void PrintTo(const EndingCase& row, std::ostream* out)
{
    *out << row.name;
}

class EveryPicture : public DriverWith<EndingCase> {};

TEST_P(EveryPicture, IsInTheFileBitForBit)
{
    const EndingCase& row = GetParam();
    const mirror_sender::H264Clip& c = clip(640, 360, row.frames, row.bitRate);
    ASSERT_FALSE(c.frames.empty());
    if (row.speed == 0) {
        size_t bytes = 0;
        for (const mirror_sender::H264Frame& frame : c.frames)
            bytes += frame.units.size();
        ASSERT_GT(bytes, kAirPlayQueueBytes) << "the burst must be more than the receiver queues for nobody";
    }
    const std::string output = dir.path("recording.mp4");
    ASSERT_TRUE(startWithPhone(recording("none", output)));
    phone.play(c, row.leaving, row.speed);
    if (row.signal) {
        ASSERT_TRUE(pumpUntil([&] { return phone.videoDone(); }));
        // Sent is not yet received: the kernel hands it over within a moment.
        (void)platform::MainQueue::runUntil([] { return false; }, std::chrono::milliseconds(300));
        driver->signal(row.signal);
    }
    ASSERT_EQ(finish(), 0) << driver->errors();
    EXPECT_TRUE(phone.videoSent());

    const Probe p = probe_media(output);
    ASSERT_TRUE(p.opened);
    const ProbedStream* video = p.find("video");
    const ProbedStream* audio = p.find("audio");
    ASSERT_TRUE(video);
    // The microphone's sound runs in real time: a burst's run may end before any of it is written.
    ASSERT_TRUE(audio || row.speed == 0);
    const std::vector<const ProbedPacket*> pictures = picturesOf(p);
    ASSERT_EQ(pictures.size(), c.frames.size()) << driver->errors();
    size_t differing = 0;
    for (size_t i = 0; i < pictures.size(); ++i) {
        // As sent: the same NAL units behind the same 4-byte lengths, the parameter sets in the
        // track's description alone.
        if (pictures[i]->data != c.frames[i].units && differing++ == 0)
            ADD_FAILURE() << "picture " << i << " differs from what was sent";
        EXPECT_EQ(pictures[i]->key, c.frames[i].key) << i;
    }
    EXPECT_EQ(differing, 0u);
    EXPECT_EQ(video->decode_errors, 0);
    EXPECT_EQ(video->decoded_frames, video->packets);
    // Sound comes from the microphone (here its silence) in real time: only a phone that sends
    // in real time makes a video as long as it. After a signal it runs on to the stop.
    if (kKeepsRealTime && row.speed == 1.0) {
        EXPECT_GT(audio->duration(), video->duration() - 0.3);
        EXPECT_LT(audio->duration(), video->duration() + (row.signal ? 1.0 : 0.3));
    }
}

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, EveryPicture,
    ::testing::Values(EndingCase{"Teardown", Phone::Leaving::TearsDown, 0, 1.0, 60},
                      EndingCase{"ClosedConnection", Phone::Leaving::ClosesConnections, 0, 1.0, 60},
                      EndingCase{"Sigint", Phone::Leaving::Stays, SIGINT, 1.0, 60},
                      EndingCase{"Sigterm", Phone::Leaving::Stays, SIGTERM, 1.0, 60},
                      EndingCase{"TenTimesFasterThanRealTime", Phone::Leaving::TearsDown, 0, 10.0, 600},
                      // All of it at once, right after the stream is set up: the receiver holds
                      // the phone back until the recorder takes it.
                      EndingCase{"ABurstBeforeTheRecorderStarts", Phone::Leaving::TearsDown, 0, 0.0, 600, 12000000}),
    [](const ::testing::TestParamInfo<EndingCase>& row) { return row.param.name; });

// ---- A burst smaller than the receiver's queue, torn down before the recorder looks for the
// stream: the stream the driver heard of is recorded whole, although the receiver let it go

// Copies what is written into the pipe at `path` to the file `to`, until the writer closes it.
class PipeReader {
public:
    PipeReader(std::string path, std::string to)
        : path_(std::move(path)), thread_([this, to = std::move(to)] {
              const int in = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
              const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
              char chunk[1 << 16];
              ssize_t got = 0;
              while (in >= 0 && out >= 0 && (got = read(in, chunk, sizeof chunk)) > 0)
                  copied_ = write(out, chunk, static_cast<size_t>(got)) == got && copied_;
              copied_ = copied_ && in >= 0 && out >= 0 && got == 0;
              if (in >= 0)
                  close(in);
              if (out >= 0)
                  close(out);
          })
    {}
    // Ends the copy; a reader still waiting for a writer is given one that writes nothing.
    ~PipeReader() { (void)finish(); }
    [[nodiscard]] bool finish()
    {
        if (thread_.joinable()) {
            if (const int unblock = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); unblock >= 0)
                close(unblock);
            thread_.join();
        }
        return copied_;
    }

private:
    std::string path_;
    bool copied_ = true;
    std::thread thread_;
};

TEST_F(Driver, ABurstTornDownBeforeTheRecorderLooksIsRecordedWhole)
{
    const mirror_sender::H264Clip& c = clip(640, 360, 90);
    ASSERT_FALSE(c.frames.empty());
    size_t bytes = 0;
    for (const mirror_sender::H264Frame& frame : c.frames)
        bytes += frame.units.size();
    ASSERT_LT(bytes, kAirPlayQueueBytes) << "the burst must fit into what the receiver queues";

    // The recorder opens its output before it looks for the stream: a pipe that nobody reads
    // yet keeps it from looking until the phone has torn the stream down. Matroska needs no
    // seeking, so it can be written into a pipe.
    const std::string output = dir.path("recording.mkv");
    launch(recording("none", output, {"--format", "2"}));
    ASSERT_NE(driver->controlPort(), 0) << driver->errors();
    ASSERT_EQ(mkfifo(output.c_str(), 0600), 0) << strerror(errno);

    ASSERT_TRUE(connectPhone());
    ASSERT_TRUE(phone.sendCodecData(c));
    ASSERT_TRUE(pumpUntil([&] { return driver->said("recording to"); })) << driver->errors();
    for (size_t i = 0; i < c.frames.size(); ++i)
        ASSERT_TRUE(phone.sendPicture(c, i, kStartUs + i * 1000000 / static_cast<uint64_t>(c.fps)));
    // Answered: the receiver no longer has the stream.
    ASSERT_TRUE(phone.leave());

    const std::string copy = dir.path("copy.mkv");
    PipeReader reader(output, copy);
    const int status = finish();
    ASSERT_TRUE(reader.finish());
    ASSERT_EQ(status, 0) << driver->errors();

    const Probe p = probe_media(copy);
    ASSERT_TRUE(p.opened) << driver->errors();
    const ProbedStream* video = p.find("video");
    ASSERT_TRUE(video);
    const std::vector<const ProbedPacket*> pictures = picturesOf(p);
    ASSERT_EQ(pictures.size(), c.frames.size()) << driver->errors();
    for (size_t i = 0; i < pictures.size(); ++i) {
        ASSERT_EQ(pictures[i]->data, c.frames[i].units) << "picture " << i << " differs from what was sent";
        EXPECT_EQ(pictures[i]->key, c.frames[i].key) << i;
    }
    EXPECT_EQ(video->decode_errors, 0);
    EXPECT_EQ(video->decoded_frames, video->packets);
}

// ---- A pipe that nobody opens for reading holds the recorder's start: a stop signal ends the
// wait, and the driver with it

class PipeNobodyReads : public DriverWith<int> {};

TEST_P(PipeNobodyReads, AStopSignalEndsTheWaitForAReader)
{
    const mirror_sender::H264Clip& c = clip(640, 360, 30);
    const std::string output = dir.path("recording.mkv");
    ASSERT_TRUE(launchIntoPipe(output));
    ASSERT_TRUE(connectPhone());
    ASSERT_TRUE(phone.sendFirstPicture(c));
    ASSERT_TRUE(pumpUntil([&] { return driver->said("recording to"); })) << driver->errors();

    driver->signal(GetParam());
    EXPECT_EQ(finish(), 1) << driver->errors();
    EXPECT_TRUE(driver->said("stopped before the recording began")) << driver->errors();
}

INSTANTIATE_TEST_SUITE_P(Driver, PipeNobodyReads, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& row) {
                             return std::string(row.param == SIGINT ? "Sigint" : "Sigterm");
                         });

// ---- A reader that stops reading mid-run holds the writes up: a stop signal still ends the run

// Opens the pipe at `path` for reading, one page deep, and reads until told to stop; it stays
// open, unread, until it is destroyed.
class StallingPipeReader {
public:
    explicit StallingPipeReader(std::string path)
        : path_(std::move(path)), thread_([this] {
              fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
              if (fd_ < 0)
                  return;
              (void)fcntl(fd_, F_SETPIPE_SZ, static_cast<int>(sysconf(_SC_PAGESIZE)));
              char chunk[1 << 12];
              while (!stop_) {
                  pollfd ready{fd_, POLLIN, 0};
                  if (poll(&ready, 1, 50) > 0 && read(fd_, chunk, sizeof chunk) > 0)
                      read_ = true;
              }
          })
    {}
    ~StallingPipeReader()
    {
        (void)stopReading();
        if (fd_ >= 0)
            close(fd_);
    }
    [[nodiscard]] bool hasRead() const { return read_; }
    // Reads no more; true once the thread has stopped reading, having read something. A reader
    // still waiting for a writer is given one that writes nothing.
    [[nodiscard]] bool stopReading()
    {
        stop_ = true;
        if (thread_.joinable()) {
            if (const int unblock = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); unblock >= 0)
                close(unblock);
            thread_.join();
        }
        return read_;
    }
    StallingPipeReader(const StallingPipeReader&) = delete;
    StallingPipeReader& operator=(const StallingPipeReader&) = delete;

private:
    std::string path_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> read_{false};
    int fd_ = -1;
    std::thread thread_;
};

TEST_F(Driver, AStopSignalEndsARunWhosePipeReaderStoppedReading)
{
    const mirror_sender::H264Clip& c = clip(640, 360, 90);
    const std::string output = dir.path("recording.mkv");
    ASSERT_TRUE(launchIntoPipe(output));
    StallingPipeReader reader(output);
    ASSERT_TRUE(connectPhone());
    ASSERT_TRUE(phone.sendFirstPicture(c));
    ASSERT_TRUE(pumpUntil([&] { return driver->said("state: Recording") && reader.hasRead(); })) << driver->errors();
    ASSERT_TRUE(reader.stopReading()) << driver->errors();
    // Far more than the pipe holds.
    for (size_t i = 1; i < c.frames.size(); ++i)
        ASSERT_TRUE(phone.sendPicture(c, i, kStartUs + i * 1000000 / static_cast<uint64_t>(c.fps)));

    driver->signal(SIGTERM);
    EXPECT_EQ(finish(), 1) << driver->errors();
    EXPECT_TRUE(driver->said("could not be finished")) << driver->errors();
}

// ---- A run stopped before the phone's first picture leaves no movie without a picture

TEST_F(Driver, AStopBeforeTheFirstPictureLeavesNoFile)
{
    const mirror_sender::H264Clip& c = clip(640, 360, 30);
    const std::string output = dir.path("recording.mp4");
    ASSERT_TRUE(startWithPhone(recording("none", output)));
    ASSERT_TRUE(phone.sendCodecData(c));
    // The recorder has made the movie and waits for the first picture (the movie's description
    // may be written by then or not).
    ASSERT_TRUE(pumpUntil([&] { return exists(output) && driver->said("state: Starting"); })) << driver->errors();
    driver->signal(SIGINT);
    const int status = finish();
    EXPECT_EQ(status, 1) << driver->errors();
    EXPECT_TRUE(driver->said("stopped before the recording began")) << driver->errors();
    EXPECT_FALSE(exists(output)) << driver->errors();
}

// ---- A file that takes the recording's name, before the output opened it or while the run
// waits for the first picture, is someone else's: a run without a picture leaves it as it is

struct TakenNameCase {
    const char* name;
    bool beforeTheOutput;  // while the phone is awaited; else once the run's file is made
};

void PrintTo(const TakenNameCase& row, std::ostream* out)
{
    *out << row.name;
}

class TakenName : public DriverWith<TakenNameCase> {};

TEST_P(TakenName, TheFileThatTookItIsLeftAsItIs)
{
    const TakenNameCase& row = GetParam();
    const mirror_sender::H264Clip& c = clip(640, 360, 30);
    const std::string output = dir.path("recording.mp4");
    const std::string theirs = "someone else's movie";
    launch(recording("none", output));
    ASSERT_NE(driver->controlPort(), 0) << driver->errors();
    if (row.beforeTheOutput)
        std::ofstream(output) << theirs;
    ASSERT_TRUE(connectPhone());
    ASSERT_TRUE(phone.sendCodecData(c));
    if (row.beforeTheOutput) {
        ASSERT_TRUE(pumpUntil([&] { return driver->said("nothing was recorded") || driver->said("state: Starting"); }))
            << driver->errors();
    } else {
        // The run's file is made and no picture has come: it is moved away, another takes its name.
        ASSERT_TRUE(pumpUntil([&] { return exists(output) && driver->said("state: Starting"); })) << driver->errors();
        ASSERT_EQ(rename(output.c_str(), dir.path("moved.mp4").c_str()), 0) << strerror(errno);
        std::ofstream(output) << theirs;
    }
    if (driver->said("state: Starting"))
        driver->signal(SIGINT);
    EXPECT_EQ(finish(), 1) << driver->errors();
    EXPECT_EQ(readFile(output), theirs) << driver->errors();
    EXPECT_FALSE(driver->said("was removed")) << driver->errors();
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, TakenName,
                         ::testing::Values(TakenNameCase{"BeforeTheOutputOpened", true},
                                           TakenNameCase{"DuringTheRun", false}),
                         [](const ::testing::TestParamInfo<TakenNameCase>& row) { return row.param.name; });

// ---- HLS makes its segments as the single file is made: a file of the user's at a segment's
// name, and a link put at the next, are never written; the run ends with the reason, and the
// playlist in place plays what came before

TEST_F(Driver, HlsWritesNoFileOfAnothersAtASegmentsName)
{
    const mirror_sender::H264Clip& c = clip(640, 360, 150);
    TempDir outside;
    const std::string output = dir.path("rec.m3u8");
    const std::string mine = dir.path("rec2.ts");
    const std::string victim = outside.path("victim");
    std::ofstream(mine) << "mine";
    std::ofstream(victim) << "victim";
    ASSERT_EQ(symlink(victim.c_str(), dir.path("rec3.ts").c_str()), 0) << strerror(errno);
    // The taken name is told in the kit's log, which --verbose shows.
    ASSERT_TRUE(startWithPhone(recording("none", output, {"--format", "1", "--verbose"})));
    phone.mirror(c, true);
    const int status = finish();
    const std::string errors = driver->errors();
    EXPECT_EQ(status, 1) << errors;
    EXPECT_EQ(errors.find("state: Stopped"), std::string::npos) << errors;
    EXPECT_NE(errors.find("File exists"), std::string::npos) << "the reason: " << errors;
    EXPECT_NE(errors.find("rec2.ts is taken"), std::string::npos) << "which name";
    EXPECT_EQ(readFile(mine), "mine");
    EXPECT_EQ(readFile(victim), "victim");
    struct stat st {};
    EXPECT_TRUE(lstat(dir.path("rec3.ts").c_str(), &st) == 0 && S_ISLNK(st.st_mode)) << "the link stays";

    // The playlist lists the segments written before, and they play.
    std::ifstream list(output);
    std::string line;
    ASSERT_TRUE(std::getline(list, line)) << "no playlist";
    EXPECT_EQ(line, "#EXTM3U");
    int pictures = 0;
    while (std::getline(list, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        EXPECT_TRUE(line == "rec0.ts" || line == "rec1.ts") << line;
        const Probe p = probe_media(dir.path(line), "mpegts");
        const ProbedStream* video = p.find("video");
        ASSERT_NE(video, nullptr) << line;
        EXPECT_EQ(video->decode_errors, 0) << line;
        pictures += video->decoded_frames;
    }
    EXPECT_GE(pictures, c.fps) << "a second at least";
}

// ---- The phone's clock strays: the recording goes on with every picture, in the order sent,
// and lasts as long as the phone mirrored

struct StampCase {
    const char* name;
    int64_t (*shiftOf)(size_t frame);  // how far picture `frame` is stamped away from its time (µs)
    double speed = 1.0;                // the pictures are sent at this many times the pace of their stamps
};

void PrintTo(const StampCase& row, std::ostream* out)
{
    *out << row.name;
}

class StrayStamp : public DriverWith<StampCase> {};

TEST_P(StrayStamp, KeepsEveryPictureAndTheTimeThatPassed)
{
    const StampCase& row = GetParam();
    const mirror_sender::H264Clip& c = clip(640, 360, 90);
    const std::string output = dir.path("recording.mp4");
    ASSERT_TRUE(startWithPhone(recording("tone", output)));
    for (size_t i = 0; i < c.frames.size(); ++i)
        if (const int64_t shift = row.shiftOf(i))
            phone.shiftStamp(i, shift);
    phone.play(c, Phone::Leaving::TearsDown, row.speed);
    ASSERT_EQ(finish(), 0) << driver->errors();

    const Probe p = probe_media(output);
    ASSERT_TRUE(p.opened);
    const std::vector<const ProbedPacket*> pictures = picturesOf(p);
    EXPECT_EQ(pictures.size(), c.frames.size());
    EXPECT_EQ(sentPrefix(pictures, c), c.frames.size()) << "a picture is missing or out of its place";
    for (size_t i = 1; i < pictures.size(); ++i)
        EXPECT_GT(pictures[i]->time, pictures[i - 1]->time) << i;
    const ProbedStream* video = p.find("video");
    ASSERT_TRUE(video);
    EXPECT_EQ(video->decode_errors, 0);
    EXPECT_EQ(video->decoded_frames, video->packets);
    EXPECT_EQ(video->discarded_packets, 0);
    if (kKeepsRealTime) {
        EXPECT_NEAR(video->duration(), seconds(c) / row.speed, 1.5)
            << "the movie does not last as long as the phone mirrored";
    }
}

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, StrayStamp,
    ::testing::Values(
        StampCase{"BeforeTheFirst", [](size_t i) -> int64_t { return i == 30 ? -2000000 : 0; }},
        StampCase{"FirstPictureEarly", [](size_t i) -> int64_t { return i == 0 ? -2500000 : 0; }},
        StampCase{"FarAhead", [](size_t i) -> int64_t { return i == 45 ? 100000LL * 1000000 : 0; }},
        // A key picture (one in ten) stamped 1.9 s behind the one before, after the stream's start.
        StampCase{"KeyPictureBehind", [](size_t i) -> int64_t { return i == 60 ? -1900000 : 0; }},
        StampCase{"EachPictureFarAhead", [](size_t i) -> int64_t { return static_cast<int64_t>(i) * 4900000; }},
        // Every picture stamped as the first.
        StampCase{"ClockStandingStill",
                  [](size_t i) -> int64_t { return -static_cast<int64_t>(i * 1000000 / static_cast<size_t>(kFps)); }},
        StampCase{"ClockAtTwoFifthsOfRealTime", [](size_t) -> int64_t { return 0; }, 0.4}),
    [](const ::testing::TestParamInfo<StampCase>& row) { return row.param.name; });

// ---- Runs: the file (or upload) is finished and plays to its end

struct DriverCase {
    const char* name;
    bool live;        // to the live-upload test server
    bool defaultKey;  // no --key-file: the key goes to the XDG configuration folder
    bool interrupt;   // Ctrl-C (twice, then SIGHUP) while the phone mirrors; else the phone stops
    int frames;
    const char* mic;              // "none" still gives the file its (silent) sound track; "": the default
    bool noSoundDevices = false;  // neither PulseAudio nor ALSA has a device
};

void PrintTo(const DriverCase& row, std::ostream* out)
{
    *out << row.name;
}

class DriverRun : public DriverWith<DriverCase> {};

TEST_P(DriverRun, FinishesTheOutput)
{
    const DriverCase& row = GetParam();
    const mirror_sender::H264Clip& c = clip(640, 360, row.frames);
    ASSERT_FALSE(c.frames.empty());

    std::unique_ptr<rlsp_test::TestCerts> certs;
    std::unique_ptr<rlsp_test::TestServer> server;
    std::optional<soundtest::NoSoundDevices> noDevices;
    if (row.noSoundDevices)
        noDevices.emplace();
    std::vector<std::string> args{"--name", "Lumacap driver test"};
    if (*row.mic)
        args.insert(args.end(), {"--mic", row.mic});
    std::vector<std::string> env;
    std::string output = dir.path("recording.mp4");
    if (row.live) {
        certs = std::make_unique<rlsp_test::TestCerts>();
        server = std::make_unique<rlsp_test::TestServer>(certs->localhost_cert, certs->localhost_key);
        env = {"LUMACAP_TEST_RLSP_PORT=" + std::to_string(server->port()), "LUMACAP_TEST_RLSP_CA=" + certs->ca_file};
        output = "rlsp://localhost/live/e2e?token=upload-token";
    }
    const std::string config = dir.path("config");
    if (row.defaultKey)
        env.push_back("XDG_CONFIG_HOME=" + config);
    else
        args.insert(args.end(), {"--key-file", dir.path("receiver.key")});
    args.push_back(output);

    ASSERT_TRUE(startWithPhone(args, row.live ? kLiveDriver : kDriver, env));
    phone.mirror(c, !row.interrupt);
    ASSERT_TRUE(pumpUntil([&] { return driver->said("state: Recording") || !driver->running(); })) << driver->errors();
    if (row.interrupt) {
        (void)platform::MainQueue::runUntil([] { return false; }, std::chrono::milliseconds(1500));
        driver->signal(SIGINT);
        ASSERT_TRUE(pumpUntil([&] { return driver->said("stopping:"); })) << driver->errors();
        driver->signal(SIGINT);  // a second Ctrl-C while the file is being finished
        driver->signal(SIGHUP);  // and the terminal closing
    }
    const int status = finish();
    const std::string errors = driver->errors();
    ASSERT_EQ(status, 0) << errors;
    EXPECT_NE(errors.find("state: Stopped"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("upload-token"), std::string::npos) << "the URL's query is never shown";

    Probe p;
    if (row.live) {
        ASSERT_TRUE(server->wait_until(
            [](const std::vector<rlsp_test::Connection>& cs) { return !cs.empty() && cs[0].closed; }));
        const auto connections = server->connections();
        EXPECT_TRUE(connections[0].problems.empty());
        const auto bytes = connections[0].joined_payload();
        const std::string upload = dir.path("upload.ts");
        std::ofstream(upload, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        p = probe_media(upload, "mpegts");
    } else {
        p = probe_media(output);
        // A whole movie: its header alone tells its whole length, and nothing is left beside it.
        EXPECT_NEAR(header_duration(output), p.duration, 0.05);
        for (const auto& entry : std::filesystem::directory_iterator(dir.dir()))
            EXPECT_NE(entry.path().filename().string()[0], '.') << "a hidden file beside it: " << entry.path();
    }
    ASSERT_TRUE(p.opened) << "no readable output";
    const ProbedStream* video = p.find("video");
    const ProbedStream* audio = p.find("audio");
    ASSERT_TRUE(video && audio);
    EXPECT_EQ(video->codec, "h264");
    EXPECT_EQ(audio->codec, "aac");
    EXPECT_EQ(video->decode_errors, 0);
    EXPECT_EQ(audio->decode_errors, 0);
    EXPECT_EQ(video->discarded_packets, 0);
    EXPECT_EQ(video->decoded_frames, video->packets);
    if (kKeepsRealTime) {
        EXPECT_GT(video->duration(), row.interrupt ? 1.0 : seconds(c) - 0.3);
        EXPECT_GT(audio->duration(), 1.0);
    }
    // No microphone: the run goes on with silence, and says so once, in its own sentence: no
    // line of the sound libraries' own on either stream.
    const std::string noMicrophone = "No microphone could be opened";
    const size_t told = errors.find(noMicrophone);
    EXPECT_EQ(told != std::string::npos, row.noSoundDevices) << errors;
    if (told != std::string::npos) {
        EXPECT_EQ(errors.find(noMicrophone, told + 1), std::string::npos) << "said twice: " << errors;
    }
    const std::string logged = driver->output();
    for (const char* raw : {"ALSA lib", "[alsa @", "[pulse @"}) {
        EXPECT_EQ(errors.find(raw), std::string::npos) << errors;
        EXPECT_EQ(logged.find(raw), std::string::npos) << logged;
    }
    if (std::string(row.mic) == "none" || row.noSoundDevices) {
        EXPECT_EQ(audio->rms, 0.0);
    } else {
        EXPECT_GT(audio->rms, 0.01);
    }

    if (row.defaultKey) {
        EXPECT_EQ(modeOf(config + "/lumacap"), 0700u);
        EXPECT_EQ(modeOf(config + "/lumacap/receiver.key"), 0600u);
        EXPECT_EQ(readFile(config + "/lumacap/receiver.key").size(), 32u);
    } else {
        EXPECT_EQ(modeOf(dir.path("receiver.key")), 0600u);
    }
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, DriverRun,
                         ::testing::Values(DriverCase{"CtrlCFinishesTheFile", false, true, true, 150, "tone"},
                                           DriverCase{"PhoneStopsMirroring", false, false, false, 60, "none"},
                                           DriverCase{"LiveUploadToTheTestServer", true, false, false, 60, "tone"},
                                           DriverCase{"NoMicrophoneRecordsSilence", false, false, false, 60, "", true}),
                         [](const ::testing::TestParamInfo<DriverCase>& row) { return row.param.name; });

// ---- A quiet terminal: nothing on standard output, and on standard error only the driver's own
// lines; the media kit's own lines (the receiver's, the recorder's, the muxer's) join them there
// with --verbose, and only then

struct KitLinesCase {
    const char* name;
    bool verbose;
};

void PrintTo(const KitLinesCase& row, std::ostream* out)
{
    *out << row.name;
}

class KitLines : public DriverWith<KitLinesCase> {};

TEST_P(KitLines, ReachStandardErrorOnlyWithVerbose)
{
    const KitLinesCase& row = GetParam();
    std::vector<std::string> first;
    if (row.verbose)
        first.push_back("--verbose");
    // No DNS-SD daemon is reachable: the receiver logs its own line of it, the driver says why.
    launch(recording("none", dir.path("recording.mp4"), first), kDriver,
           {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/bus"});
    ASSERT_TRUE(connectPhone());
    ASSERT_TRUE(pumpUntil([&] { return driver->said("so the phone will not find it by name"); })) << driver->errors();
    phone.mirror(clip(640, 360, 30), true);
    ASSERT_EQ(finish(), 0) << driver->errors();
    EXPECT_EQ(driver->output(), "");

    const char* const driversOwn[] = {
        "control port: ",
        "waiting for a phone to mirror to ",
        "The receiver is not advertised on the network (",
        "recording to ",
        "state: ",
        "stopping: the phone stopped mirroring",
        "The phone stopped mirroring.",
        "finished ",
    };
    const char* const kitsOwn[] = {"[Ravo_iOS[", "[Lumacap[", "dnssd "};
    std::set<std::string> kitSeen;
    std::istringstream errors(driver->errors());
    for (std::string line; std::getline(errors, line);) {
        const auto startsIt = [&](const char* prefix) { return line.starts_with(prefix); };
        if (std::any_of(std::begin(driversOwn), std::end(driversOwn), startsIt))
            continue;
        EXPECT_TRUE(row.verbose) << "not the driver's own: " << line;
        if (const auto* kit = std::find_if(std::begin(kitsOwn), std::end(kitsOwn), startsIt); kit != std::end(kitsOwn))
            kitSeen.insert(*kit);
    }
    // The muxer's, the recorder's and the receiver's lines, with --verbose.
    EXPECT_EQ(kitSeen.size(), row.verbose ? std::size(kitsOwn) : 0u) << driver->errors();
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, KitLines,
                         ::testing::Values(KitLinesCase{"Quiet", false}, KitLinesCase{"Verbose", true}),
                         [](const ::testing::TestParamInfo<KitLinesCase>& row) { return row.param.name; });

// ---- Stray peers before the phone (one that connects and closes, one that stays silent, one
// that sends a byte a second, one that sends SETUP without a key and closes) end nothing: the
// driver goes on waiting and records the phone

TEST_F(Driver, StrayPeersBeforeThePhoneEndNothing)
{
    const mirror_sender::H264Clip& c = clip(640, 360, 60);
    ASSERT_FALSE(c.frames.empty());
    const std::string output = dir.path("recording.mp4");
    launch(recording("none", output), kDriver, {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/bus"});
    const uint16_t port = driver->controlPort();
    ASSERT_NE(port, 0) << driver->errors();
    (void)mirror_sender::ControlConnection::open("127.0.0.1", port);  // connects and closes
    auto idle = mirror_sender::ControlConnection::open("127.0.0.1", port);
    auto slow = mirror_sender::ControlConnection::open("127.0.0.1", port);
    ASSERT_TRUE(idle && slow);
    receiver_test::Dribble dribble(slow->fd(), "GET /info RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    ASSERT_TRUE(pumpUntil([&] { return dribble.sent() >= 2; }));
    // No DNS-SD daemon is reachable from here: the driver says the phone will not find it by name.
    EXPECT_TRUE(pumpUntil([&] { return driver->said("so the phone will not find it by name"); })) << driver->errors();
    {
        auto keyless = mirror_sender::ControlConnection::open("127.0.0.1", port);
        ASSERT_TRUE(keyless);
        ASSERT_TRUE(keyless->sendRaw("SETUP * RTSP/1.0\r\nCSeq: 1\r\n\r\n"));
        auto reply = keyless->readReply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->statusLine(), "RTSP/1.0 200 OK");
    }
    // Its close is seen before the next connection is served.
    auto after = mirror_sender::ControlConnection::open("127.0.0.1", port);
    ASSERT_TRUE(after);
    ASSERT_TRUE(after->sendRequest("OPTIONS", "*"));
    ASSERT_TRUE(after->readReply()) << driver->errors();
    ASSERT_TRUE(driver->running()) << driver->errors();

    ASSERT_TRUE(connectPhone());
    phone.mirror(c, true);
    ASSERT_EQ(finish(), 0) << driver->errors();
    EXPECT_TRUE(phone.videoSent());
    const Probe p = probe_media(output);
    ASSERT_TRUE(p.opened) << "no readable output";
    const ProbedStream* video = p.find("video");
    ASSERT_TRUE(video);
    EXPECT_EQ(video->decode_errors, 0);
    EXPECT_GT(video->packets, 0);
    EXPECT_EQ(video->decoded_frames, video->packets);
    if (kKeepsRealTime) {
        EXPECT_GT(video->duration(), seconds(c) - 0.3);
    }
}

}  // namespace

// ---- A real microphone: the sound covers the video from its first picture to its last

TEST_F(Driver, TheMicrophonesSoundCoversTheWholeVideo)
{
    // A private PulseAudio server whose default source is a sine: the microphone the driver opens.
    soundtest::PulseServer pulse(
        "load-module module-sine-source source_name=sine rate=44100 frequency=440\n"
        "set-default-source sine\n");
    ASSERT_TRUE(pulse.up()) << pulse.serverLog();
    const mirror_sender::H264Clip& c = clip(640, 360, 300);
    const std::string output = dir.path("recording.mp4");
    ASSERT_TRUE(startWithPhone({"--key-file", dir.path("receiver.key"), output}));
    phone.mirror(c, true);
    ASSERT_EQ(finish(), 0) << driver->errors();
    EXPECT_FALSE(driver->said("No microphone")) << driver->errors();

    const Probe p = probe_media(output);
    ASSERT_TRUE(p.opened);
    const ProbedStream* video = p.find("video");
    const ProbedStream* audio = p.find("audio");
    ASSERT_TRUE(video && audio);
    EXPECT_GT(audio->rms, 0.01) << "the sine is heard";
    if (kKeepsRealTime) {
        EXPECT_NEAR(video->duration(), seconds(c), 0.3);
        EXPECT_NEAR(audio->duration(), video->duration(), 0.25)
            << "video " << video->first_time << "-" << video->end_time << ", sound " << audio->first_time << "-"
            << audio->end_time;
        EXPECT_NEAR(audio->first_time, video->first_time, 0.25);
        EXPECT_NEAR(audio->end_time, video->end_time, 0.25);
    }
}

// ---- Re-encoded time runs steady: pictures that arrive late keep the phone's own spacing

TEST_F(Driver, ReencodedPicturesKeepThePhonesTimeUnderArrivalJitter)
{
    const mirror_sender::H264Clip& c = clip(640, 360, 150);
    const std::string output = dir.path("recording.ts");
    ASSERT_TRUE(startWithPhone(recording("tone", output, {"--reencode", "--format", "0"})));
    // Each picture up to 60 ms late, as over a busy wireless network; the time stamps are steady.
    phone.play(c, Phone::Leaving::TearsDown, 1.0, 0, std::chrono::milliseconds(60));
    ASSERT_EQ(finish(), 0) << driver->errors();

    // FFmpeg's own muxer finds every time stamp in order when it copies the file.
    TempDir copyDir;
    DriverProcess copy(
        "/usr/bin/ffmpeg",
        {"-nostdin", "-v", "warning", "-i", output, "-c", "copy", "-f", "matroska", copyDir.path("copy.mkv")},
        copyDir.dir());
    EXPECT_EQ(copy.wait(), 0) << copy.errors();
    EXPECT_FALSE(copy.said("non monotonically increasing dts")) << copy.errors();
    EXPECT_FALSE(copy.said("non monotonic")) << copy.errors();

    const Probe p = probe_media(output);
    ASSERT_TRUE(p.opened);
    const ProbedStream* video = p.find("video");
    ASSERT_NE(video, nullptr);
    const std::vector<const ProbedPacket*> pictures = picturesOf(p);
    ASSERT_GT(pictures.size(), 100u);
    // Every step is the phone's 1/30 s, to the 90 kHz tick.
    int uneven = 0;
    for (size_t i = 1; i < pictures.size(); ++i) {
        const double step = pictures[i]->time - pictures[i - 1]->time;
        if ((step < 1.0 / 30 - 0.001 || step > 1.0 / 30 + 0.001) && ++uneven <= 5)
            ADD_FAILURE() << "picture " << i << " follows " << step * 1000 << " ms after the one before";
    }
    EXPECT_EQ(uneven, 0);
}

// ---- A phone that sets a stream up, sends its codec data and a few pictures and leaves at once,
// or does so again and again on one control session: the first stream is recorded whole although
// it had ended, and the receiver had let it go, before the driver heard of it

struct ShortStreamCase {
    const char* name;
    int streams;  // set up one after the other; stream k sends the clip's first `pictures` + k
    int pictures;
    bool tearsDown;  // each stream is torn down before the next; else the phone only closes connections
    bool reencode = false;
};

void PrintTo(const ShortStreamCase& row, std::ostream* out)
{
    *out << row.name;
}

class ShortStream : public ::testing::TestWithParam<ShortStreamCase> {
protected:
    TempDir dir;
};

TEST_P(ShortStream, TheFirstIsRecordedOrTheRunSaysItHadNoPicture)
{
    const ShortStreamCase& row = GetParam();
    const mirror_sender::H264Clip& c = clip(640, 360, 30);
    const std::string output = dir.path("recording.mp4");
    std::vector<std::string> args{"--mic", "none", "--key-file", dir.path("receiver.key"), output};
    if (row.reencode)
        args.insert(args.begin(), "--reencode");
    DriverProcess driver(kDriver, args, dir.dir());
    const uint16_t port = driver.controlPort();
    ASSERT_NE(port, 0) << driver.errors();

    std::string error;
    auto session = mirror_sender::openMirrorSession({"127.0.0.1", port, {}}, "Lumacap,1", 1, &error);
    ASSERT_TRUE(session) << error;
    for (int k = 0; k < row.streams; ++k) {
        if (k > 0) {
            ASSERT_TRUE(session->setupMirror(static_cast<uint64_t>(k) + 1, &error)) << error;
        }
        auto sender = mirror_sender::VideoStreamSender::connect(
            "127.0.0.1", static_cast<uint16_t>(session->mirror.dataPort), session->keys());
        ASSERT_TRUE(sender);
        ASSERT_TRUE(sender->sendCodecData(c.avcC, kStartUs));
        for (int i = 0; i < row.pictures + k; ++i)
            ASSERT_TRUE(sender->sendVideo(c.frames.at(static_cast<size_t>(i)).units,
                                          kStartUs + static_cast<uint64_t>(i) * 1000000 / kFps));
        sender->close();
        if (row.tearsDown) {
            ASSERT_TRUE(session->teardown());
        }
    }
    session->control.close();

    const int status = driver.wait();
    if (row.pictures == 0) {
        EXPECT_NE(status, 0) << driver.errors();
        EXPECT_TRUE(driver.said("no picture came from the phone")) << driver.errors();
        // The movie it had begun, with nothing to show, is gone.
        EXPECT_FALSE(exists(output)) << driver.errors();
        return;
    }
    ASSERT_EQ(status, 0) << driver.errors();
    EXPECT_TRUE(driver.said("finished ")) << driver.errors();
    const Probe p = probe_media(output);
    ASSERT_TRUE(p.opened) << driver.errors();
    const std::vector<const ProbedPacket*> pictures = picturesOf(p);
    ASSERT_EQ(pictures.size(), static_cast<size_t>(row.pictures)) << driver.errors();
    if (!row.reencode) {
        EXPECT_EQ(sentPrefix(pictures, c), pictures.size());
    }
    const ProbedStream* video = p.find("video");
    ASSERT_TRUE(video);
    EXPECT_EQ(video->decode_errors, 0);
    EXPECT_EQ(video->decoded_frames, video->packets);
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, ShortStream,
                         ::testing::Values(ShortStreamCase{"TornDownAtOnce", 1, 5, true},
                                           ShortStreamCase{"ConnectionsClosedAtOnce", 1, 5, false},
                                           ShortStreamCase{"ManyInARow", 8, 5, true},
                                           ShortStreamCase{"CodecDataWithoutAPicture", 1, 0, true},
                                           ShortStreamCase{"CodecDataWithoutAPictureReencoded", 1, 0, true, true},
                                           // The phone leaves before the encoder has caught up.
                                           ShortStreamCase{"AllAtOnceReencoded", 1, 30, true, true}),
                         [](const ::testing::TestParamInfo<ShortStreamCase>& row) { return row.param.name; });
