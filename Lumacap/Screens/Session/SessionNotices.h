// The notices of one session. Each kind of event is told once, at once, as a desktop
// notification with its own text. When the session ends they are shown in the window as well,
// each text with its reason under it, if the desktop cannot show notifications or the window is
// in front: a person then sees why the session ended where they are looking.
#pragma once

#include <QString>
#include <functional>
#include <vector>

class QMessageBox;
class QWidget;

namespace lumacap {

class SessionNotices {
public:
    enum class Kind {
        mirroringLost,  // the phone stopped mirroring while recording
        writeFailed,    // a write of the output (the live upload or the movie file) failed
        runEnded,       // the recorder failed to start, was interrupted, or the session could not start
        stopFailed,     // a stop asked for ended without a finished output
    };
    struct Entry {
        Kind kind;
        QString text;    // the notice's own text
        QString reason;  // one sentence; empty: the recorder's, known once it has ended
    };

    explicit SessionNotices(std::function<void(const QString& text)> post) : post_(std::move(post)) {}

    // Posts `text` unless this kind was told already; false when it was.
    bool tell(Kind kind, const QString& text, const QString& reason = {});
    [[nodiscard]] bool told(Kind kind) const;
    [[nodiscard]] bool empty() const { return entries_.empty(); }

    // The entries with every missing reason filled: the recorder's sentence for the first that
    // lacks one, the kind's own for the others and when the recorder gave none.
    [[nodiscard]] std::vector<Entry> resolved(const QString& recorderReason, bool liveUpload) const;

    // One box over `window` with every entry: the first text as its title and its reason under
    // it, then each later text with its reason.
    static QMessageBox* present(QWidget* window, const std::vector<Entry>& entries);

private:
    std::function<void(const QString&)> post_;
    std::vector<Entry> entries_;
};

}  // namespace lumacap
