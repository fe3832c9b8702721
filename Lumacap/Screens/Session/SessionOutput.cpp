/*
 * Holds the two outputs a session can record to, a movie file and the live upload, both on a
 * settings record they share with the session. `prepare` writes the chosen bit rate back into that
 * record. `open` reads it as it stands at the call and answers through exactly one of its two
 * callbacks. The file output opens at once and reports before returning. The live output first
 * checks the account, then waits for the closest-server lookup and builds the upload address and
 * header block from the answer. `make` picks between the two by the session type.
 */
#include "Lumacap/Screens/Session/SessionOutput.h"

#include <QDir>
#include <QLocale>
#include <cerrno>
#include <cstring>

#include "Lumacap/Foundation/Localized.h"
#include "Lumacap/Foundation/RecordingOutput.h"
#include "Lumacap/Screens/Session/LiveUpload.h"
#include "Lumacap/Screens/Session/SessionLog.h"
#include "LumacapKit/RVRecorder.h"
#include "RavoAPI/SystemInfo.h"

namespace lumacap {

namespace {

// Returned by startSeconds: a broadcast's start overlay may stay 120 seconds, a recording's 60.
constexpr std::uint32_t kBroadcastStartSeconds = 120;
constexpr std::uint32_t kRecordStartSeconds = 60;
// The server name handed to the lookup in LiveOutput::open.
constexpr const char* kClosestServer = "closest";

// An output on the session's services and settings record.
class OutputBase : public SessionOutput {
public:
    OutputBase(const SessionServices& services, std::shared_ptr<BroadcastParams> param)
        : services_(services), param_(std::move(param)) {}

protected:
    SessionServices services_;
    // Shared with the session: prepare writes the bit rate into it, and open and onServer read
    // title, orientation and game fields from it.
    std::shared_ptr<BroadcastParams> param_;
};

// A movie file in the documents folder, named after the title and created here.
class FileOutput final : public OutputBase {
public:
    using OutputBase::OutputBase;

    bool isLive() const override { return false; }

    SessionVideo prepare() override {
        const SessionVideo video = recordingVideo(param_->resolutionValue);
        param_->bitrateValue = video.bitrate;
        param_->videoSource = 0;  // a recording keeps the phone's own video
        return video;
    }

    std::uint32_t startSeconds() const override { return kRecordStartSeconds; }
    QString startEvent() const override { return QStringLiteral("Start Record"); }

    void open(Opened opened, Failed failed) override {
        const BroadcastParams& param = *param_;
        const QString folder = services_.documentsFolder ? services_.documentsFolder() : QString();
        // No value means the title cannot serve as a file name, and the start fails before
        // anything is made on disk.
        const std::optional<QString> path = recordingPath(folder, param.title);
        if (!path) {
            qCWarning(lcSession, "the recording's title is no plain file name");
            failed(Failure::startFailed, Localized::session_title_not_a_file_name());
            return;
        }
        std::shared_ptr<const RVOutputDescriptor> file;
        // A nonzero result is an errno value. EEXIST gets its own sentence; any other error names
        // the folder and the system's text for the error. `made_` records which file was created
        // so ended() can discard exactly that one.
        if (const int error = createRecordingFile(*path, made_, &file)) {
            qCWarning(lcSession, "the recording's file cannot be made: %s", std::strerror(error));
            failed(Failure::startFailed,
                   error == EEXIST ? Localized::session_file_exists()
                                   : Localized::session_file_not_made(QDir::toNativeSeparators(folder),
                                                                      QString::fromLocal8Bit(std::strerror(error))));
            return;
        }
        // Set only after the file exists, so ended() never discards a path this output did not
        // create.
        path_ = *path;
        opened({*path, param.orientationValue, RVMuxerFormatMP4, {}, std::move(file)});
    }

    // A run that wrote no picture (a failed start, a stop while starting, a phone that left before
    // its first picture) leaves no movie with nothing to show, empty or with its sound alone.
    void ended(bool pictureWritten) override {
        // Nothing happens when open never succeeded (empty path) or when a picture was written;
        // otherwise the created file is removed.
        if (!path_.isEmpty() && !pictureWritten) discardRecordingFile(path_, made_);
    }

private:
    QString path_;
    RecordingFileId made_;
};

// A null account, or an absent or empty id or token, counts as no token.
bool hasToken(const std::shared_ptr<ravo::Account>& account) {
    return account && account->id && !account->id->empty() && account->authentication_token &&
           !account->authentication_token->empty();
}

// The live upload to the closest server, with the broadcast's token and the header block.
class LiveOutput final : public OutputBase {
public:
    using OutputBase::OutputBase;

    bool isLive() const override { return true; }

    SessionVideo prepare() override {
        const SessionVideo video = broadcastVideo(param_->qualityValue);
        param_->bitrateValue = video.bitrate;
        return video;
    }

    std::uint32_t startSeconds() const override { return kBroadcastStartSeconds; }
    QString startEvent() const override { return QStringLiteral("Start Broadcast"); }

    void open(Opened opened, Failed failed) override {
        // The upload carries the user's token: no broadcast without a signed-in account.
        if (!hasToken(services_.account ? services_.account() : nullptr)) {
            failed(Failure::startFailed, Localized::session_needs_account());
            return;
        }
        // Without a lookup callback the failure is reported at once, as a failed lookup.
        if (!services_.serverAddress) {
            failed(Failure::lookupFailed, Localized::service_answer_unreadable());
            return;
        }
        // Each callback holds only a weak copy of alive_, which dies with this output. A late
        // answer then finds lock() empty and calls neither opened nor failed, and `this` is used
        // only after lock() succeeds.
        std::weak_ptr<bool> alive = alive_;
        services_.serverAddress(
            kClosestServer,
            [this, alive, title = param_->title, opened, failed](const ravo::Server& server) {
                if (alive.lock()) onServer(server, title, opened, failed);
            },
            [alive, failed](const QString& reason) {
                if (alive.lock()) failed(Failure::lookupFailed, reason);
            });
    }

private:
    void onServer(const ravo::Server& server, const QString& title, const Opened& opened, const Failed& failed) {
        const BroadcastParams& param = *param_;
        // The same rotation goes into the metadata token and into the target, so the stream and
        // its header agree.
        const int32_t rotation = liveRotation(param.orientationValue, ravo::hardwareMachineName());
        const LiveMetadata metadata{title,
                                    localeCode(QLocale()),
                                    rotation,
                                    param.videoSource,
                                    param.gamePackageName,
                                    param.gameLabel,
                                    ravo::Device::currentDevice().toDictionary()};
        // The header block goes to this address: one of another kind ends as a failed lookup.
        const std::optional<QString> url =
            liveUploadURL(QString::fromStdString(server.address.value_or(std::string())), liveToken(metadata));
        if (!url) {
            qCWarning(lcSession, "the closest server's address is not a live-upload address");
            failed(Failure::lookupFailed, Localized::session_server_not_live());
            return;
        }
        // The account is read again at the answer, not reused from open's check; any absent field
        // becomes an empty string in the header values.
        const auto account = services_.account ? services_.account() : nullptr;
        const HeaderValues values{
            services_.userAgent ? services_.userAgent() : std::string(),
            services_.apiAccept ? services_.apiAccept() : std::string(),
            services_.apiKey ? services_.apiKey() : std::string(),
            services_.apiSecret ? services_.apiSecret() : std::string(),
            account && account->id ? *account->id : std::string(),
            account && account->authentication_token ? *account->authentication_token : std::string(),
        };
        // No value means a header value holds a control character. This counts as a failed start,
        // not a failed lookup.
        std::optional<std::string> headers = recorderHeaderBlock(values);
        if (!headers) {
            qCWarning(lcSession, "a value of the upload's header block holds a control character");
            failed(Failure::startFailed, Localized::session_headers_refused());
            return;
        }
        // A live target carries the header block and no file descriptor.
        opened({*url, rotation, RVMuxerFormatLiveTS, std::move(*headers)});
    }

    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

std::unique_ptr<SessionOutput> SessionOutput::make(ParameterType type, const SessionServices& services,
                                                   std::shared_ptr<BroadcastParams> param) {
    // Any type other than broadcast gets a file output.
    if (type == ParameterType::broadcast) return std::make_unique<LiveOutput>(services, std::move(param));
    return std::make_unique<FileOutput>(services, std::move(param));
}

}  // namespace lumacap
