#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KitLogCapture.h"
#include "Platform/Core/KitLog.h"

namespace {}  // namespace

TEST(KitLog, WritesHeaderMessageAndNewlineAsOneLine)
{
    lumacap_test::KitLogCapture log;
    platform::logLine(platform::LogLevel::Info, platform::kKitLogTag, "mux_thread", 42, "written %d", 7);
    platform::logLine(platform::LogLevel::Error, platform::kKitLogTag, "muxer_start", 9, "%s", "failed");
    RV_LOGI("-[RVMuxerFFmpeg stop]", "stopped");
    platform::logPlain("plain %s", "text");
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "[Ravo_iOS[0.6.0] Info ] {mux_thread:42} written 7\n");
    EXPECT_EQ(lines[1], "[Ravo_iOS[0.6.0] Error] {muxer_start:9} failed\n");
    EXPECT_TRUE(lines[2].starts_with(std::string("[") + platform::kRecorderLogTag + " Info ] {-[RVMuxerFFmpeg stop]:"));
    EXPECT_EQ(lines[3], "plain text\n");
}

TEST(KitLog, LongMessagesAreKeptWhole)
{
    lumacap_test::KitLogCapture log;
    const std::string big(5000, 'x');
    KIT_LOGE("%s", big.c_str());
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(big + "\n"), std::string::npos);
}

TEST(KitLog, ThreadsNeverInterleaveOnStandardOutput)
{
    // The real sink: capture what reaches file descriptor 1.
    testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i)
                KIT_LOGI("thread %d line %d %s", t, i, "payload-payload-payload");
        });
    for (auto& thread : threads)
        thread.join();
    const std::string out = testing::internal::GetCapturedStdout();
    size_t count = 0, pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        ASSERT_NE(end, std::string::npos);
        const std::string line = out.substr(pos, end - pos);
        EXPECT_TRUE(line.starts_with("[Ravo_iOS[0.6.0] Info ] {operator():")) << line;
        EXPECT_TRUE(line.ends_with(" payload-payload-payload")) << line;
        EXPECT_EQ(line.find('[', 1), line.find("[0.6.0]")) << line;
        ++count;
        pos = end + 1;
    }
    EXPECT_EQ(count, 800u);
}
