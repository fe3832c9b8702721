/*
 * Copies a movie into a folder without ever replacing a file there or exposing a partial copy. The
 * source is opened without following a final symlink and must be a regular file. Its bytes go into
 * a hidden mkostemp file in the target folder, which is then set to 0644, flushed with fsync and
 * closed. Only after that does renameNoReplace give it the first free name from candidateName, and
 * a failure at any step unlinks the temporary file. saveVideoToFolder runs the same copy on
 * globalQueue and posts the result to the main queue.
 */
#include "Platform/Desktop/VideoAlbum.h"

#include <QDir>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Core/Dispatch.h"
#include "Platform/Desktop/MovieAsset.h"
#include "Platform/Desktop/FileNames.h"

namespace platform {

namespace {

// The names tried are the plain one, then " (1)" through " (9999)".
constexpr int kMaxNameTries = 10000;

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() { close(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    // The result of close(2), which may report a failed write.
    int close()
    {
        // Sets -1 after closing, so the destructor never closes the same descriptor twice.
        const int result = fd_ >= 0 ? ::close(fd_) : 0;
        fd_ = -1;
        return result;
    }

private:
    int fd_;
};

QString errnoText(const char* what)
{
    return QString::fromUtf8(what) + QStringLiteral(": ") + QString::fromLocal8Bit(strerror(errno));
}

// "clip.MP4", then "clip (1).MP4", "clip (2).MP4"...
QString candidateName(const QString& name, int index)
{
    if (index == 0)
        return name;
    // dot <= 0 covers both no dot and a leading dot: ".clip" at index 1 gives ".clip (1)", while
    // "a.b.MP4" gives "a.b (1).MP4".
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString suffix = QStringLiteral(" (%1)").arg(index);
    return dot <= 0 ? name + suffix : name.left(dot) + suffix + name.mid(dot);
}

bool copyAll(int from, int to, QString& error)
{
    // A 64 KiB stack buffer; EINTR retries the read or write, and the inner loop repeats short
    // writes until the whole chunk is out.
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = read(from, buffer, sizeof buffer);
        if (got == 0)
            return true;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            error = errnoText("read");
            return false;
        }
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = write(to, buffer + done, static_cast<size_t>(got - done));
            if (put < 0) {
                if (errno == EINTR)
                    continue;
                error = errnoText("write");
                return false;
            }
            done += put;
        }
    }
}

// Gives the complete temporary file its name without replacing anything: renameat2's no-replace
// where the file system has it, else a hard link (which also fails on an existing name).
int renameNoReplace(const QByteArray& from, const QByteArray& to)
{
    if (renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return 0;
    // EINVAL or ENOSYS means the file system or kernel lacks the flag; any other errno, EEXIST
    // included, reaches the caller unchanged.
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    if (link(from.constData(), to.constData()) != 0)
        return -1;
    // After link, both names point at the file; removing the temporary name completes the rename.
    unlink(from.constData());
    return 0;
}

}  // namespace

bool isVideoCompatibleWithVideosFolder(const QString& path)
{
    return isCompatibleMovie(path);
}

VideoSaveResult copyVideoIntoFolder(const QString& source, const QString& folder)
{
    VideoSaveResult result;
    // With no '/', lastIndexOf gives -1, so the whole source string is the name.
    const QString name = source.mid(source.lastIndexOf(QLatin1Char('/')) + 1);
    if (name.isEmpty() || folder.isEmpty()) {
        result.error = QStringLiteral("no file or no folder");
        return result;
    }
    // fstat on the opened descriptor checks the very file that will be read.
    FileDescriptor input(open(encodeFileName(source).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat info {};
    if (input.get() < 0 || fstat(input.get(), &info) != 0) {
        result.error = errnoText("open");
        return result;
    }
    if (!S_ISREG(info.st_mode)) {
        result.error = QStringLiteral("not a regular file");
        return result;
    }
    if (!QDir().mkpath(folder)) {
        result.error = QStringLiteral("cannot make the folder ") + folder;
        return result;
    }

    // The dot prefix hides the temporary file; mkostemp rewrites the XXXXXX inside this buffer,
    // which the later rename and unlink then use.
    QByteArray temporary = encodeFileName(folder + QStringLiteral("/.") + name + QStringLiteral(".XXXXXX"));
    FileDescriptor output(mkostemp(temporary.data(), O_CLOEXEC));
    if (output.get() < 0) {
        result.error = errnoText("create");
        return result;
    }
    // mkostemp creates the file as 0600, so the chmod widens it; fsync puts the data on disk
    // before the rename makes the file visible.
    const bool written =
        copyAll(input.get(), output.get(), result.error) && fchmod(output.get(), 0644) == 0 && fsync(output.get()) == 0;
    // The result of close is checked as well, because close can report a failed write.
    if (!written || output.close() != 0) {
        // copyAll fills error itself; a failed fchmod, fsync or close leaves it empty, so the
        // errno text is used instead.
        if (result.error.isEmpty())
            result.error = errnoText("write");
        unlink(temporary.constData());
        return result;
    }
    for (int index = 0; index < kMaxNameTries; ++index) {
        const QString target = folder + QLatin1Char('/') + candidateName(name, index);
        if (renameNoReplace(temporary, encodeFileName(target)) == 0) {
            result.savedPath = target;
            return result;
        }
        // Only a taken name moves on to the next candidate; any other error stops the search.
        if (errno != EEXIST)
            break;
    }
    // errno comes from the last rename attempt, which is EEXIST when all kMaxNameTries names were
    // taken.
    result.error = errnoText("rename");
    unlink(temporary.constData());
    return result;
}

void saveVideoToFolder(const QString& source, const QString& folder,
                       std::function<void(const VideoSaveResult&)> completion)
{
    // source and folder are copied into the closure, so the caller's strings need not outlive the
    // call.
    globalQueue().async([source, folder, completion = std::move(completion)] {
        VideoSaveResult result = copyVideoIntoFolder(source, folder);
        MainQueue::post([completion, result = std::move(result)] { completion(result); });
    });
}

}  // namespace platform
