// What the benchmarks measure of processes: this one's CPU time and memory, and an outside
// program's CPU time and peak memory.
#pragma once

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

// User plus system time, in seconds.
inline double cpuSeconds(const rusage& usage)
{
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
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

// Runs a program (found on the PATH) and waits for it: its CPU time in seconds, or -1 when it
// did not start or did not exit with 0. Its peak resident size goes to *maxrssKib, all it used
// to *all.
inline double runProgram(const std::vector<std::string>& args, long* maxrssKib = nullptr, rusage* all = nullptr)
{
    auto argv = argvOf(args);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    if (maxrssKib)
        *maxrssKib = usage.ru_maxrss;
    if (all)
        *all = usage;
    return cpuSeconds(usage);
}

}  // namespace bench
