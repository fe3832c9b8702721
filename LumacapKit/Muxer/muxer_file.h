// The muxer's file output: a custom FFmpeg I/O context over the descriptor that created the file,
// so that the name is never opened again (a link put there meanwhile leads nowhere). A fragmented
// movie reaches the file whole boxes at a time, a fragment's header last: a reader never meets a
// fragment whose data is missing, whenever the writer dies. A write that fails cuts the file back
// to where the last whole write ended.
#pragma once

#include <cstdint>
#include <memory>
#include <sys/types.h>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

// Creates the file at `path` for an output: new (never over anything that has the name, a link
// that leads nowhere included) and never through a link, with `mode` before the umask. The
// descriptor, open for reading and writing (the finish of a movie reads it back), or a negative
// FFmpeg error: AVERROR(EEXIST) when the name is taken. A size limit of the process then shows as
// a failed write (EFBIG), not as the end of the process.
[[nodiscard]] int muxer_create_file(const char* path, mode_t mode);
// The mode of the files the muxer makes, before the umask.
inline constexpr mode_t kMuxerFileMode = 0666;
// A write past the process's file size limit ends the process unless SIGXFSZ is ignored; ignored,
// the write fails with EFBIG, which an output handles like a full disk. A handler the program set
// stays. Called for every file output (HLS makes its own files).
void muxer_ignore_file_size_signal();

class FileOutput {
public:
    FileOutput() = default;
    // Takes `fd` and installs the I/O context over it as the output's pb; a write into a pipe
    // that is full asks the output's interrupt callback while it waits. `whole_boxes`: the
    // output is a fragmented movie, whose boxes are written whole. 0 or a negative FFmpeg error.
    [[nodiscard]] static int open(AVFormatContext* oc, int fd, bool whole_boxes, std::unique_ptr<FileOutput>* out);
    // The same over `fd` for an output that opens files of its own (HLS): the I/O context is
    // `context()`, attached to nothing.
    [[nodiscard]] static int make(int fd, const AVIOInterruptCB& interrupt, bool whole_boxes,
                                  std::unique_ptr<FileOutput>* out);
    [[nodiscard]] AVIOContext* context() const { return pb_; }
    // Writes out what is gathered and frees the I/O context; the output's pb becomes null. The
    // descriptor stays open. 0, or the error of the first write that failed.
    int close(AVFormatContext* oc);
    [[nodiscard]] int fd() const { return fd_; }
    // A pipe or the like: written in order, nothing gathered, nothing cut back.
    [[nodiscard]] bool streamed() const { return streamed_; }
    ~FileOutput();
    FileOutput(const FileOutput&) = delete;
    FileOutput& operator=(const FileOutput&) = delete;

private:
    static int write_packet(void* opaque, uint8_t* buf, int size);
    static int64_t seek(void* opaque, int64_t offset, int whence);
    // Writes the gathered bytes that end a whole box (all of them with `all`); on a failure the
    // file is cut back to where it ended before. 0 or a negative FFmpeg error.
    int commit(bool all);
    size_t whole_prefix() const;

    int fd_ = -1;
    bool streamed_ = false;
    bool whole_boxes_ = false;
    AVIOContext* pb_ = nullptr;
    AVIOInterruptCB interrupt_{};   // the output's; asked while a pipe holds a write up
    int64_t committed_ = 0;         // the file holds [0, committed_)
    int64_t position_ = 0;          // where FFmpeg writes next
    std::vector<uint8_t> pending_;  // the bytes from committed_ on, not yet in the file
    int error_ = 0;                 // the first write that failed; every later one fails with it
};
