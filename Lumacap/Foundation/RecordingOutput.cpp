/*
 * Turns a typed title into a file name that cannot leave its folder, picks a free variant of it
 * with a counter, creates that file exclusively and records which file it is, and later removes
 * the file only if the path still names that same regular file. freeRecordingName and
 * recordingPath both measure a name together with recordingExtension against NAME_MAX.
 * createRecordingFile fills the RecordingFileId that discardRecordingFile compares against, so
 * both must be given the same path.
 */
#include "Lumacap/Foundation/RecordingOutput.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstdlib>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "LumacapKit/Muxer/muxer.h"
#include "LumacapKit/Muxer/muxer_file.h"

namespace lumacap {

namespace {

// Slashes and backslashes would turn the name into a path; control characters and line or
// paragraph separators are replaced as well.
bool isUnsafe(QChar c) {
    return c == u'/' || c == u'\\' || c.category() == QChar::Other_Control || c == QChar::LineSeparator ||
           c == QChar::ParagraphSeparator;
}

// Taken: a file, a folder, or a link (even one that leads nowhere) already has the path.
bool isTaken(const QString& path) {
    // exists() follows a link, so a link that leads nowhere reads as absent; isSymLink() still
    // counts it as taken.
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

// The length in bytes of the file-system encoding, which is what NAME_MAX limits, not the count of
// QChars.
int nameBytes(const QString& name) { return static_cast<int>(QFile::encodeName(name).size()); }

bool fitsWithExtension(const QString& name) { return nameBytes(name + recordingExtension()) <= NAME_MAX; }

}  // namespace

QString recordingExtension() {
    static const QString extension = QString::fromStdString(muxer_file_extension(RVMuxerFormatMP4));
    return extension;
}

QString safeRecordingName(const QString& title) {
    QString name;
    name.reserve(title.size());
    for (QChar c : title) name += isUnsafe(c) ? QChar(u'_') : c;
    if (name.startsWith(u'.')) name[0] = u'_';  // also makes "." and ".." plain names
    // Cut whole characters (a surrogate pair stays together) until the UTF-8 form fits.
    while (nameBytes(name) > kRecordingNameMaxBytes) {
        name.chop(1);
        if (!name.isEmpty() && name.back().isHighSurrogate()) name.chop(1);
    }
    return name;
}

QString freeRecordingName(const QString& folder, const QString& title, const QString& dateText) {
    // A date name gets the counter too: the same second twice (or the hour that repeats when the
    // clocks go back) would otherwise overwrite a recording.
    QString name = safeRecordingName(title.isEmpty() ? dateText : title);
    if (name.isEmpty()) return {};
    const QString prefix = folder.isEmpty() ? QStringLiteral("/") : folder + u'/';
    // Example: with "abc" and "abc_1" taken, idx 1 gives "abc_1" and idx 2 gives "abc_1_2", since
    // each try appends to the previous name.
    for (int idx = 1; isTaken(prefix + name + recordingExtension()); ++idx) {
        name += u'_' + QString::number(idx);
        if (!fitsWithExtension(name)) return {};
    }
    return name;
}

std::optional<QString> recordingPath(const QString& folder, const QString& name) {
    if (folder.isEmpty() || name.isEmpty() || name.startsWith(u'.') || !fitsWithExtension(name)) return std::nullopt;
    for (QChar c : name)
        if (isUnsafe(c)) return std::nullopt;
    return folder + u'/' + name + recordingExtension();
}

int createRecordingFile(const QString& path, RecordingFileId& made, std::shared_ptr<const RVOutputDescriptor>* file) {
    const QByteArray native = QFile::encodeName(path);
    const int fd = muxer_create_file(native.constData(), 0600);
    // AVUNERROR turns the muxer's negative error code back into a positive error number.
    if (fd < 0) return AVUNERROR(fd);
    auto descriptor = std::make_shared<const RVOutputDescriptor>(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    // Device and inode identify this file even after its name has gone to another file.
    made = {st.st_dev, st.st_ino};
    if (file) *file = std::move(descriptor);
    return 0;
}

int recordingFolderError(const QString& folder) {
    QByteArray probe = QFile::encodeName(folder + QStringLiteral("/.lumacap-probe-XXXXXX"));
    // mkostemp creates a uniquely named file exclusively, so the probe tests whether a file can
    // really be made, beyond permission bits; it is closed and unlinked right away.
    const int fd = ::mkostemp(probe.data(), O_CLOEXEC);
    if (fd < 0) return errno;
    ::close(fd);
    ::unlink(probe.constData());
    return 0;
}

void discardRecordingFile(const QString& path, const RecordingFileId& made) {
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    // lstat does not follow links, so a link at the path is not a regular file and stays.
    if (::lstat(native.constData(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (st.st_dev != made.device || st.st_ino != made.inode) return;
    ::unlink(native.constData());
}

}  // namespace lumacap
