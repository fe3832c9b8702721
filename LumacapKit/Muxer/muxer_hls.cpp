#include "LumacapKit/Muxer/muxer_hls.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "LumacapKit/Muxer/muxer_file.h"
#include "Platform/Core/KitLog.h"

namespace {

// A URL of no protocol FFmpeg knows: with it the HLS muxer opens the playlist by its own name
// (with a file URL it writes "NAME.tmp" and then renames whatever has that name into place), and
// every name it opens comes to the callbacks below; nothing reaches a protocol.
constexpr std::string_view kScheme = "lumacap-hls:";
constexpr std::string_view kTemporarySuffix = ".tmp";
// The segments the playlist names and the 13 before them, as a wrap of 16 names kept.
constexpr size_t kKeptSegments = 16;

std::string error_text(int error)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    return text;
}

}  // namespace

int HlsOutput::install(AVFormatContext* oc, const std::string& path, int given_fd, std::unique_ptr<HlsOutput>* out)
{
    auto hls = std::make_unique<HlsOutput>();
    // FFmpeg names a segment in the playlist by what follows the last '/'.
    hls->playlist_ = path.find('/') == std::string::npos ? "./" + path : path;
    if (given_fd >= 0) {
        struct stat st {};
        if (fstat(given_fd, &st) != 0)
            return AVERROR(errno);
        hls->playlist_expected_ = true;
        hls->playlist_id_ = {st.st_dev, st.st_ino};
    }
    char* url = av_strdup((std::string(kScheme) + hls->playlist_).c_str());
    if (!url)
        return AVERROR(ENOMEM);
    av_free(oc->url);
    oc->url = url;
    oc->opaque = hls.get();
    oc->io_open = open_callback;
    oc->io_close2 = close_callback;
    *out = std::move(hls);
    return 0;
}

HlsOutput::~HlsOutput()
{
    // A playlist that was never put in place does not stay behind.
    for (const auto& file : open_)
        if (file->playlist && is_file(file->path, file->id))
            (void)unlink(file->path.c_str());
}

bool HlsOutput::is_file(const std::string& path, const FileId& id)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && FileId{st.st_dev, st.st_ino} == id;
}

int HlsOutput::open_callback(AVFormatContext* s, AVIOContext** pb, const char* url, int flags, AVDictionary**)
{
    return static_cast<HlsOutput*>(s->opaque)->open(url ? url : "", flags, s->interrupt_callback, pb);
}

int HlsOutput::close_callback(AVFormatContext* s, AVIOContext* pb)
{
    return static_cast<HlsOutput*>(s->opaque)->close(pb);
}

int HlsOutput::open(std::string_view url, int flags, const AVIOInterruptCB& interrupt, AVIOContext** pb)
{
    *pb = nullptr;
    if (const int error = error_.load())
        return error;
    // Only the names this output gave, and only to be written.
    if (!url.starts_with(kScheme) || (flags & AVIO_FLAG_READ)) {
        KIT_LOGE("HLS: %.*s is not one of the output's files; refused", static_cast<int>(url.size()), url.data());
        return AVERROR(EPERM);
    }
    auto file = std::make_unique<OpenFile>();
    const std::string target(url.substr(kScheme.size()));
    file->playlist = target == playlist_;
    file->path = file->playlist ? target + std::string(kTemporarySuffix) : target;
    const int fd = muxer_create_file(file->path.c_str(), kMuxerFileMode);
    if (fd < 0)
        return fail(fd, fd == AVERROR(EEXIST) ? "is taken" : "cannot be made", file->path);
    struct stat st {};
    if (fstat(fd, &st) == 0)
        file->id = {st.st_dev, st.st_ino};
    if (const int ret = FileOutput::make(fd, interrupt, false, &file->output); ret < 0)
        return fail(ret, "cannot be written", file->path);
    *pb = file->output->context();
    open_.push_back(std::move(file));
    return 0;
}

int HlsOutput::close(AVIOContext* pb)
{
    const auto it =
        std::find_if(open_.begin(), open_.end(), [pb](const auto& file) { return file->output->context() == pb; });
    if (it == open_.end())
        return AVERROR(EINVAL);
    const std::unique_ptr<OpenFile> file = std::move(*it);
    open_.erase(it);
    const int written = file->output->close(nullptr);
    file->output.reset();
    if (written < 0)
        (void)fail(written, "cannot be written", file->path);
    if (const int error = error_.load()) {
        // The playlist in place stays as it was: it names only segments that were written whole.
        if (file->playlist && is_file(file->path, file->id))
            (void)unlink(file->path.c_str());
        return error;
    }
    if (file->playlist)
        return place_playlist(*file);
    segments_.push_back({file->path, file->id});
    delete_old_segments();
    return 0;
}

// Renames the temporary playlist over the one before it, or, the first time, to a name that is
// still free (or still holds the file made for it beforehand).
int HlsOutput::place_playlist(const OpenFile& file)
{
    int ret = 0;
    const char* what = "cannot be put in place";
    if (!playlist_expected_) {
        if (renameat2(AT_FDCWD, file.path.c_str(), AT_FDCWD, playlist_.c_str(), RENAME_NOREPLACE) != 0) {
            ret = AVERROR(errno);
            // A file system without that rename: a second link is made only at a free name too.
            if (errno == EINVAL || errno == ENOSYS)
                ret = link(file.path.c_str(), playlist_.c_str()) == 0 ? 0 : AVERROR(errno);
            if (ret == 0)
                (void)unlink(file.path.c_str());
        }
        if (ret == AVERROR(EEXIST))
            what = "is taken";
    } else if (!is_file(playlist_, playlist_id_)) {
        ret = AVERROR(EEXIST);
        what = "is no longer this output's playlist";
    } else if (rename(file.path.c_str(), playlist_.c_str()) != 0) {
        ret = AVERROR(errno);
    }
    if (ret < 0) {
        if (is_file(file.path, file.id))
            (void)unlink(file.path.c_str());
        return fail(ret, what, playlist_);
    }
    playlist_expected_ = true;
    playlist_id_ = file.id;
    return 0;
}

void HlsOutput::delete_old_segments()
{
    while (segments_.size() > kKeptSegments) {
        const Segment old = std::move(segments_.front());
        segments_.pop_front();
        if (!is_file(old.path, old.id)) {
            KIT_LOGE("HLS: %s is no longer the segment written there; left alone", old.path.c_str());
            continue;
        }
        if (unlink(old.path.c_str()) != 0)
            KIT_LOGE("HLS: the old segment %s cannot be deleted: %s", old.path.c_str(), strerror(errno));
    }
}

int HlsOutput::fail(int error, const char* what, const std::string& path)
{
    int none = 0;
    if (error_.compare_exchange_strong(none, error))
        KIT_LOGE("HLS: %s %s (%s); the output ends, its playlist keeps the segments written before", path.c_str(), what,
                 error_text(error).c_str());
    return error;
}
