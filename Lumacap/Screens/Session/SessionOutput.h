// Where a session's recording goes: a movie file in the documents folder, or the live upload to
// the service's closest server. Each output knows the picture it asks the receiver for, how it
// is opened (the recorder's address, format, rotation and header block), which texts tell of it,
// and what its end leaves behind; the session controller holds one and asks it.
#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Lumacap/Foundation/BroadcastParams.h"
#include "Lumacap/Screens/Session/MirroringWatch.h"
#include "Lumacap/Screens/Session/SessionServices.h"

namespace lumacap {

class SessionOutput {
public:
    // What the recorder is started on.
    struct Target {
        QString url;           // the movie's path or the live-upload address
        int64_t rotation = 0;  // degrees
        RVMuxerFormat format = RVMuxerFormatMP4;
        std::string headers;  // the header block: the live output's alone
        // A file output's file, made and open: the recording writes through it, not by the name.
        std::shared_ptr<const RVOutputDescriptor> file;
    };
    enum class Failure {
        startFailed,   // the session cannot start: told as a failed run
        lookupFailed,  // the closest server is unknown: told by its own alert
    };
    using Opened = std::function<void(const Target& target)>;
    using Failed = std::function<void(Failure failure, const QString& reason)>;

    virtual ~SessionOutput() = default;

    // The live upload (true) or a file.
    [[nodiscard]] virtual bool isLive() const = 0;
    // The receiver's picture and the session's bit rate, which the settings record takes (a file
    // also keeps the phone's own video).
    virtual SessionVideo prepare() = 0;
    // How long the loading overlay of the start may stay, in seconds.
    [[nodiscard]] virtual std::uint32_t startSeconds() const = 0;
    // The analytics event of the start.
    [[nodiscard]] virtual QString startEvent() const = 0;
    // Opens the output for the settings as they are now: exactly one of the two runs, on the GUI
    // thread, now or later; neither after the output is gone.
    virtual void open(Opened opened, Failed failed) = 0;
    // The session has ended and its recorder with it; `pictureWritten`: the run put a picture into
    // the output (false also when no run began).
    virtual void ended(bool pictureWritten) { (void)pictureWritten; }

    // The output of a session of that kind, on the session's settings record.
    [[nodiscard]] static std::unique_ptr<SessionOutput> make(ParameterType type, const SessionServices& services,
                                                             std::shared_ptr<BroadcastParams> param);
};

}  // namespace lumacap
