// Why a recording ended other than as asked: a code for programs and one plain sentence for a
// person, made from the FFmpeg error that travelled up from the output where there is one.
#pragma once

#include <string>

enum class RVRecorderErrorCode {
    none,
    outputNotWritable,  // the movie file cannot be made where it was asked for
    diskFull,
    writeFailed,          // the output took no more (other than a full disk)
    uploadUnreachable,    // the upload server could not be reached at the start
    uploadRefused,        // the upload server answered with a refusal
    uploadLost,           // the connection to the upload server broke and did not come back
    mirroringEnded,       // the phone stopped mirroring (the recording up to then is whole)
    mirroredVideoFailed,  // the mirrored video could not be read or taken from the receiver
    encoderFailed,
    soundInterrupted,
    nothingRecorded,  // no picture came from the phone
    finishFailed,     // the output's end (its index, the upload's end) could not be written
    movieFragmented,  // the movie plays whole, but stays fragmented: its end could not be made plain
    startFailed,      // any other failure while setting the run up
};

struct RVRecorderError {
    RVRecorderErrorCode code = RVRecorderErrorCode::none;
    std::string message;  // one sentence; empty with code none

    explicit operator bool() const { return code != RVRecorderErrorCode::none; }
};

// Where in a run an output's error happened.
enum class RVRecorderOutputStep { open, write, finish };

// The end reason for FFmpeg's negative `averror` met at `step` by a file output or, with
// `upload`, by the live upload.
[[nodiscard]] RVRecorderError recorderErrorForOutput(int averror, RVRecorderOutputStep step, bool upload);
// The reason `code` with its own sentence; a non-zero `averror` adds FFmpeg's text for it.
[[nodiscard]] RVRecorderError recorderError(RVRecorderErrorCode code, int averror = 0);
// A failure outranks a note (the phone leaving, nothing recorded); among equals the first stays.
[[nodiscard]] bool recorderErrorOutranks(const RVRecorderError& candidate, const RVRecorderError& current);
