/*
 * Turns an end code, and the FFmpeg error that came with it, into the reason a recording ended: a
 * code plus one sentence, with FFmpeg's own text after a colon when it gives one. Output errors
 * are sorted first by output kind. An HTTP refusal or a full disk wins over the step. Otherwise
 * the step (open, write or finish) picks the code. Ranking lets a failure replace a note, but
 * never another failure.
 */
#include "LumacapKit/RVRecorderError.h"

#include <cerrno>

extern "C" {
#include <libavutil/error.h>
}

namespace {

using Code = RVRecorderErrorCode;

struct Sentence {
    Code code;
    const char* text;  // without its full stop: FFmpeg's text for the error may follow a colon
};

// Searched by code in recorderError. Each code has one entry here, apart from none, which returns
// before the search.
constexpr Sentence kSentences[] = {
    {Code::outputNotWritable, "The movie file cannot be written there"},
    {Code::diskFull, "The disk is full, so the recording could not be written"},
    {Code::writeFailed, "The recording could not be written"},
    {Code::uploadUnreachable, "The upload server could not be reached"},
    {Code::uploadRefused, "The upload server refused the broadcast"},
    {Code::uploadLost, "The connection to the upload server was lost"},
    {Code::mirroringEnded, "The phone stopped mirroring"},
    {Code::mirroredVideoFailed, "The phone's video could not be taken from the receiver"},
    {Code::encoderFailed, "The encoder failed"},
    {Code::soundInterrupted, "The sound input was interrupted"},
    {Code::nothingRecorded, "Nothing was recorded, as no picture came from the phone"},
    {Code::finishFailed, "The recording could not be finished"},
    {Code::movieFragmented, "The recording plays, but it stays a fragmented movie, which some players cannot seek in"},
    {Code::startFailed, "The recording could not start"},
};

// Any of these 4xx answers counts as a refusal, whatever step it came at.
bool isRefusal(int averror)
{
    return averror == AVERROR_HTTP_BAD_REQUEST || averror == AVERROR_HTTP_UNAUTHORIZED
           || averror == AVERROR_HTTP_FORBIDDEN || averror == AVERROR_HTTP_NOT_FOUND
           || averror == AVERROR_HTTP_OTHER_4XX;
}

// Out of space, out of quota or file too large all read as a full disk, before the step is looked
// at.
bool isFullDisk(int averror)
{
    return averror == AVERROR(ENOSPC) || averror == AVERROR(EDQUOT) || averror == AVERROR(EFBIG);
}

// The notes that tell how a run ended without anything having failed.
int rank(Code code)
{
    // The order is none 0, mirroringEnded 1, nothingRecorded 2, every failure 3. For example,
    // nothingRecorded replaces mirroringEnded, but two failures rank 3 each, so the first stays.
    switch (code) {
    case Code::none: return 0;
    case Code::mirroringEnded: return 1;
    case Code::nothingRecorded: return 2;
    default: return 3;
    }
}

}  // namespace

RVRecorderError recorderError(RVRecorderErrorCode code, int averror)
{
    if (code == Code::none)
        return {};
    std::string message;
    for (const Sentence& s : kSentences)
        if (s.code == code)
            message = s.text;
    // Only a negative error adds text. If av_strerror fails or writes nothing, the sentence stays
    // bare.
    if (averror < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE] = {};
        if (av_strerror(averror, text, sizeof text) == 0 && text[0])
            message = message + ": " + text;
    }
    // The full stop goes on last, after any FFmpeg text.
    return {code, message + "."};
}

RVRecorderError recorderErrorForOutput(int averror, RVRecorderOutputStep step, bool upload)
{
    using Step = RVRecorderOutputStep;
    // The muxer's queue filled up because the output stalled: the stall is the cause, not memory.
    if (averror == AVERROR(ENOBUFS))
        averror = 0;
    // After the ENOBUFS reset, averror is 0: it matches no refusal or full disk, and it adds no
    // FFmpeg text.
    if (upload) {
        if (isRefusal(averror))
            return recorderError(Code::uploadRefused, averror);
        if (step == Step::open)
            return recorderError(Code::uploadUnreachable, averror);
        // Only at the finish step is an upload error finishFailed; a write error means the
        // connection was lost.
        return recorderError(step == Step::finish ? Code::finishFailed : Code::uploadLost, averror);
    }
    if (isFullDisk(averror))
        return recorderError(Code::diskFull, averror);
    switch (step) {
    case Step::open: return recorderError(Code::outputNotWritable, averror);
    case Step::write: return recorderError(Code::writeFailed, averror);
    // Falls out of the switch to finishFailed below.
    case Step::finish: break;
    }
    return recorderError(Code::finishFailed, averror);
}

bool recorderErrorOutranks(const RVRecorderError& candidate, const RVRecorderError& current)
{
    return rank(candidate.code) > rank(current.code);
}
