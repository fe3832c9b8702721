// What the benchmarks measure of processes: this one's CPU time and memory, and an outside
// program's CPU time and peak memory.
#pragma once

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

// User plus system time, in seconds.
inline double cpuSeconds(const rusage& usage)
{
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
           + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Of every thread of this process so far.
inline double selfCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return cpuSeconds(usage);
}

// A kB field of /proc/self/status ("VmRSS:", "VmHWM:"); 0 when missing.
inline long statusKib(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(std::strlen(field)));
    return 0;
}

// An argument vector for the spawn calls; it points into `args`.
inline std::vector<char*> argvOf(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// A running child's peak resident size so far, from its own /proc status (ru_maxrss of a spawned
// child starts from this process's peak, which the exec carries over); 0 once it has ended.
inline long peakResidentKib(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

// Waits for a child: its exit status and what it used. The peak only grows, so the last look
// before the end holds it; *peakKib keeps the larger of what it held and what is seen.
inline bool waitMeasuring(pid_t pid, int* status, rusage* usage, long* peakKib)
{
    long peak = peakKib ? *peakKib : 0;
    for (;;) {
        const pid_t ended = wait4(pid, status, WNOHANG, usage);
        if (ended == pid)
            break;
        if (ended < 0)
            return false;
        peak = std::max(peak, peakResidentKib(pid));
        usleep(5000);
    }
    if (peakKib)
        *peakKib = peak;
    return true;
}

// Runs a program (found on the PATH) and waits for it: its CPU time in seconds, or -1 when it
// did not start or did not exit with 0. Its peak resident size goes to *peakKib, all it used to
// *all.
inline double runProgram(const std::vector<std::string>& args, long* peakKib = nullptr, rusage* all = nullptr)
{
    auto argv = argvOf(args);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    rusage usage{};
    if (!waitMeasuring(pid, &status, &usage, peakKib) || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    if (all)
        *all = usage;
    return cpuSeconds(usage);
}

}  // namespace bench
