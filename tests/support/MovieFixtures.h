// Movie files for the app's tests, made by the ffmpeg tool (libx264 in an MP4), and files that
// only look like movies.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <fcntl.h>
#include <sys/stat.h>

namespace lumacap_test {

// An H.264 movie of `seconds` in `format` (a small picture at a low frame rate, so long clips
// stay quick to make). False when the tool fails.
inline bool makeMovie(const QString& path, double seconds, int framesPerSecond = 5,
                      const QString& format = QStringLiteral("mp4"))
{
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"),
                 {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                  QStringLiteral("testsrc=size=64x48:rate=%1").arg(framesPerSecond), "-t", QString::number(seconds),
                  "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-f", format, path});
    return ffmpeg.waitForFinished(60000) && ffmpeg.exitStatus() == QProcess::NormalExit && ffmpeg.exitCode() == 0;
}

inline QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// The first `bytes` of a movie: its index (at the end of an MP4 made this way) is missing.
inline bool makeTruncatedCopy(const QString& movie, const QString& path, qsizetype bytes)
{
    return writeFile(path, fileBytes(movie).left(bytes));
}

// Sets a file's modification time (a link's own, not its target's); false when it cannot.
inline bool setModified(const QString& path, qint64 secondsSinceEpoch)
{
    const struct timespec times[2] = {{secondsSinceEpoch, 0}, {secondsSinceEpoch, 0}};
    return utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace lumacap_test
