// The HLS output's files. FFmpeg's HLS muxer opens its segments and its playlist by name; here
// every one of them is made as a single-file output is (muxer_create_file: new, never over
// anything that has the name, never through a link), through the output's I/O callbacks. The
// playlist is written into a temporary file made the same way each time and renamed into place
// here (FFmpeg would rename whatever has its temporary name). Old segments are deleted here too,
// and only while their name is still the file this output made.
//
// A name that is taken, or a write that fails, ends the output: every later open is refused, so
// the playlist in place keeps naming the segments written before, and they stay playable.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

class FileOutput;

class HlsOutput {
public:
    // Sets the callbacks and the URL of `oc` (made for the "hls" muxer, its streams not yet
    // written) for the playlist at `path`. `given_fd`: the file made beforehand at `path`, which
    // the first playlist replaces; -1 when the name must be free. 0 or a negative FFmpeg error.
    [[nodiscard]] static int install(AVFormatContext* oc, const std::string& path, int given_fd,
                                     std::unique_ptr<HlsOutput>* out);
    // The first open or write that failed, 0 while none did.
    [[nodiscard]] int error() const { return error_.load(); }
    HlsOutput() = default;
    ~HlsOutput();
    HlsOutput(const HlsOutput&) = delete;
    HlsOutput& operator=(const HlsOutput&) = delete;

private:
    struct FileId {
        dev_t dev = 0;
        ino_t ino = 0;
        bool operator==(const FileId&) const = default;
    };
    struct OpenFile {
        std::unique_ptr<FileOutput> output;
        std::string path;  // the segment's path, or the playlist's temporary file
        bool playlist = false;
        FileId id;
    };
    struct Segment {
        std::string path;
        FileId id;
    };

    static int open_callback(AVFormatContext* s, AVIOContext** pb, const char* url, int flags, AVDictionary** options);
    static int close_callback(AVFormatContext* s, AVIOContext* pb);
    static bool is_file(const std::string& path, const FileId& id);
    int open(std::string_view url, int flags, const AVIOInterruptCB& interrupt, AVIOContext** pb);
    int close(AVIOContext* pb);
    int place_playlist(const OpenFile& file);
    void delete_old_segments();
    int fail(int error, const char* what, const std::string& path);

    std::string playlist_;                         // the playlist's path
    bool playlist_expected_ = false;               // the playlist's name holds `playlist_id_`
    FileId playlist_id_;                           // the file at the playlist's name: made beforehand, or ours
    std::vector<std::unique_ptr<OpenFile>> open_;  // the files FFmpeg holds open
    std::deque<Segment> segments_;                 // the segments written, oldest first
    std::atomic<int> error_{0};
};
