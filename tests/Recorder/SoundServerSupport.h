// The sound devices a test sees: none at all, or a private PulseAudio server of its own. Both set
// the process's environment (which programs it starts inherit) and put it back when they go.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Polling.h"
#include "TempDir.h"

extern char** environ;

namespace soundtest {

namespace fs = std::filesystem;

inline void writeFile(const fs::path& path, const std::string& text)
{
    std::ofstream(path) << text;
}

inline pid_t spawn(const std::vector<std::string>& args, const char* outputPath = nullptr)
{
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (outputPath) {
        posix_spawn_file_actions_addopen(&actions, 1, outputPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? pid : -1;
}

inline int runToEnd(const std::vector<std::string>& args)
{
    const pid_t pid = spawn(args, "/dev/null");
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline void endProcess(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
}

// Environment variables set for the object's life, then put back as they were.
class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ~ScopedEnvironment()
    {
        for (const auto& [name, old] : saved_) {
            if (old)
                setenv(name.c_str(), old->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

    void set(const std::string& name, const std::string& value)
    {
        if (!saved_.contains(name)) {
            const char* old = getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        setenv(name.c_str(), value.c_str(), 1);
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// No sound server and no sound card: PulseAudio has no server to reach and may not start one,
// and ALSA's configuration names no default device.
class NoSoundDevices {
public:
    NoSoundDevices()
    {
        writeFile(dir_ / "client.conf", "autospawn = no\n");
        writeFile(dir_ / "asound.conf", "\n");
        env_.set("PULSE_SERVER", "unix:" + (dir_ / "no-server").string());
        env_.set("PULSE_CLIENTCONFIG", (dir_ / "client.conf").string());
        env_.set("ALSA_CONFIG_PATH", (dir_ / "asound.conf").string());
    }
    NoSoundDevices(const NoSoundDevices&) = delete;
    NoSoundDevices& operator=(const NoSoundDevices&) = delete;

private:
    lumacap_test::TempDir folder_;
    fs::path dir_ = folder_.path();
    ScopedEnvironment env_;
};

// A private PulseAudio server. By default its only source is the monitor of a null sink: what
// is played into the sink "speaker" is what the microphone hears. `defaultSource` lines of the
// server's script replace that source (e.g. a sine source).
class PulseServer {
public:
    explicit PulseServer(const std::string& sourceScript =
                             "load-module module-null-sink sink_name=speaker rate=44100\n"
                             "set-default-sink speaker\n"
                             "set-default-source speaker.monitor\n")
    {
        chmod(dir_.c_str(), 0700);
        socket_ = (dir_ / "native").string();
        writeFile(dir_ / "server.pa",
                  "load-module module-native-protocol-unix auth-anonymous=1 socket=" + socket_ + "\n" + sourceScript);
        writeFile(dir_ / "client.conf", "autospawn = no\n");
        for (const char* var : {"HOME", "XDG_RUNTIME_DIR", "PULSE_RUNTIME_PATH", "PULSE_STATE_PATH", "XDG_CONFIG_HOME"})
            env_.set(var, dir_.string());
        env_.set("PULSE_CLIENTCONFIG", (dir_ / "client.conf").string());
        env_.set("PULSE_SERVER", "unix:" + socket_);
        pid_ = spawn({"pulseaudio", "-n", "-F", (dir_ / "server.pa").string(), "--daemonize=no", "--exit-idle-time=-1",
                      "--use-pid-file=no", "--log-target=stderr"},
                     (dir_ / "server.log").c_str());
        up_ = pid_ > 0
              && lumacap_test::pollUntil(
                  [] {
                      return runToEnd({"pactl", "info"}) == 0;
                  },
                  std::chrono::seconds(10), std::chrono::milliseconds(50));
    }
    ~PulseServer() { endProcess(pid_); }
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    bool up() const { return up_; }
    const fs::path& dir() const { return dir_; }
    std::string serverLog() const
    {
        std::ifstream in(dir_ / "server.log");
        return {std::istreambuf_iterator<char>(in), {}};
    }

private:
    lumacap_test::TempDir folder_;
    fs::path dir_ = folder_.path();
    std::string socket_;
    pid_t pid_ = -1;
    bool up_ = false;
    ScopedEnvironment env_;
};

}  // namespace soundtest
