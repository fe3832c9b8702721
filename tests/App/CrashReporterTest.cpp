// Crash reports: a fatal signal leaves a report in the folder, then goes on to what handled it
// before (the default action, or an earlier handler such as a sanitizer's).
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "Lumacap/App/CrashReporter.h"
#include "Lumacap/Foundation/CrashReportUser.h"

namespace {

// This is the signal's earlier handler. Its exit code 77 differs from the child's own codes 3 and
// 4 and from death by signal, so the parent can tell that the reporter chained to it.
void exitFromEarlierHandler(int) { _exit(77); }

TEST(CrashReporter, FatalSignalLeavesAPrivateReportThenWhatHandledItBeforeRuns) {
    const struct {
        int signal;
        bool earlierHandler;
        const char* user;  // the signed-in user's id, or none
    } cases[] = {{SIGSEGV, false, nullptr},
                 {SIGABRT, false, "u-42"},
                 {SIGFPE, false, nullptr},
                 {SIGSEGV, true, nullptr},
                 {SIGBUS, true, "u-42"}};
    // Each case runs in a forked child so that the fatal signal ends only the child. The parent
    // then checks how the child ended and what it left in a fresh temporary folder.
    for (const auto& c : cases) {
        const int signal = c.signal;
        SCOPED_TRACE(std::to_string(signal) + (c.earlierHandler ? " after a handler" : " by default"));
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString folder = dir.path() + "/crashes";
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        // The earlier disposition is installed before the reporter starts, so the reporter must
        // hand the signal on to it. Exit 3 means start failed, and exit 4 means raise returned
        // instead of ending the process.
        if (child == 0) {
            std::signal(signal, c.earlierHandler ? exitFromEarlierHandler : SIG_DFL);
            if (!lumacap::CrashReporter::start(QStringLiteral("0123"), folder)) _exit(3);
            if (c.user) lumacap::setCrashReportUser(QString::fromLatin1(c.user));
            raise(signal);
            _exit(4);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (c.earlierHandler) {
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 77);
        } else {
            // With the default action, the child must die by the very signal it raised. The
            // streamed exit status helps diagnose a child that exited with 3 or 4 instead.
            ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
            EXPECT_EQ(WTERMSIG(status), signal);
        }

        // Exactly one file, named crash-..., must be written per crash.
        const QStringList reports = QDir(folder).entryList(QDir::Files);
        ASSERT_EQ(reports.size(), 1);
        EXPECT_TRUE(reports.front().startsWith("crash-"));
        QFile report(folder + "/" + reports.front());
        ASSERT_TRUE(report.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(report.readAll());
        EXPECT_TRUE(text.contains(QStringLiteral("signal: %1 (").arg(signal))) << text.toStdString();
        EXPECT_TRUE(text.contains("\nstack:\n"));
        // The text after the stack header must hold more than two line breaks, meaning at least a
        // few frames were written.
        EXPECT_GT(text.section("\nstack:\n", 1).count('\n'), 2) << "no stack lines";
        EXPECT_FALSE(text.contains("0123"));  // the reporter's key stays out of reports
        if (c.user)
            EXPECT_TRUE(text.contains(QStringLiteral("\nuser: %1\n").arg(c.user))) << text.toStdString();
        else
            EXPECT_FALSE(text.contains("\nuser:")) << text.toStdString();
        // The report must be readable by its owner only (0600), and so must the folder the
        // reporter created (0700).
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(report.fileName()).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
}

}  // namespace
