// What the session screen reaches outside itself, as small interfaces: the recorder, the
// receiver's owner, the closest-server lookup, notices, analytics, the start sound and the
// app's values. `standard()` gives the real ones; tests hand in fakes.
#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Lumacap/Screens/Session/BroadcastControls.h"
#include "Lumacap/Screens/Session/MirroringWatch.h"
#include "LumacapKit/RVRecorderOptions.h"
#include "RavoAPI/Models.h"

struct Air;
struct AirPlayServer;
// The kit's recorder states; the kit's headers (and FFmpeg's under them) stay out of the screens.
enum RVRecorderState : uint32_t;

namespace lumacap {

// One recorder of one session, as the screen drives it.
class SessionRecorder {
public:
    // Each runs on the GUI thread, and not after detach().
    struct Listener {
        std::function<void(RVRecorderState)> stateChanged;
        std::function<void()> writeFailed;                          // a packet could not be written
        std::function<void(const QString& session)> sessionOpened;  // the live output is open
        // No sound input opened: the run goes on with silence. Once per run.
        std::function<void(const QString& reason)> microphoneUnavailable;
        // The live upload's connection went down (retrying) or came back.
        std::function<void(bool connected, const QString& reason)> uploadConnectionChanged;
    };

    virtual ~SessionRecorder() = default;
    // Everything the run is told before its start, in one value.
    virtual void setOptions(RVRecorderOptions options) = 0;
    virtual void startRecording() = 0;
    virtual void stopRecording() = 0;
    virtual void setMuted(bool muted) = 0;
    virtual void setPrivacy(bool privacy) = 0;
    // Media-clock seconds of the start; 0 outside a run.
    [[nodiscard]] virtual double startTimestamp() const = 0;
    // Why the last run failed, was interrupted or ended badly, as one sentence for a person;
    // empty when nothing went wrong. Set before that state is reported.
    [[nodiscard]] virtual QString lastErrorMessage() const = 0;
    // How many pictures the last run wrote to its output; set with lastErrorMessage.
    [[nodiscard]] virtual int64_t picturesWritten() const = 0;
    // The listener hears nothing more.
    virtual void detach() = 0;
};

// The owner of the mirroring receiver, driven from the GUI thread; isMirroring may be asked from
// any thread.
class SessionReceiver {
public:
    virtual ~SessionReceiver() = default;
    virtual void startAirPlay(int32_t width, int32_t height, int32_t maxFPS, int32_t audio, int32_t video) = 0;
    [[nodiscard]] virtual bool isMirroring() const = 0;
    [[nodiscard]] virtual Air* getAir() const = 0;
    // Also ends the watch of watchMirroring.
    virtual void stopAirPlay() = 0;
    // Tells `events` what becomes of the receiver started last, from a thread of its own, until
    // stopAirPlay or the next start; a start that failed is told at once. A receiver that
    // tells nothing keeps this default.
    virtual void watchMirroring(ReceiverEvents events) { (void)events; }
};

struct SessionServices {
    using ServerSuccess = std::function<void(const ravo::Server& server)>;
    // Why the server is not known, as one sentence for a person.
    using ServerFailure = std::function<void(const QString& reason)>;

    // A recorder for the output (file path or live URL) that reports to `listener`; none when
    // it cannot be made.
    std::function<std::shared_ptr<SessionRecorder>(const std::string& outURL, SessionRecorder::Listener listener)>
        makeRecorder;
    std::shared_ptr<SessionReceiver> receiver;
    // The service's server of that name; exactly one callback runs, on the GUI thread.
    std::function<void(const std::string& name, ServerSuccess success, ServerFailure failure)> serverAddress;
    // A desktop notification posted at once with the default sound.
    std::function<void(const QString& text)> postNotice;
    std::function<void(const QString& event)> analyticsTrack;
    // The quiet start sound.
    std::function<void()> playStartSound;
    // The signed-in account, none when nobody is signed in.
    std::function<std::shared_ptr<ravo::Account>()> account;
    // The service client's User-Agent, Accept type, API key and secret.
    std::function<std::string()> userAgent;
    std::function<std::string()> apiAccept;
    std::function<std::string()> apiKey;
    std::function<std::string()> apiSecret;
    // Whether notifications can be shown at all; the answer comes on the GUI thread.
    std::function<void(std::function<void(bool allowed)>)> notificationsAllowed;
    // Where recordings go; empty when there is no such folder.
    std::function<QString()> documentsFolder;
    // Seconds of the media clock (the recorder's start time is on it).
    std::function<double()> mediaTime;
    // The service's web address (scheme and host) for the live page.
    std::function<QString()> webAddress;
    // The broadcast's chat, share and links.
    BroadcastServices broadcast;

    // The app's own: the kit's recorder, AirManager, the service client, desktop notifications.
    [[nodiscard]] static SessionServices standard();
};

}  // namespace lumacap
