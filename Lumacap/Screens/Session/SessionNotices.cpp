/*
 * Keeps a session's notices, at most one per kind of event, and posts each one at once through the
 * callback it was built with. `tell` and `told` guard and record the entries. `resolved` later
 * fills in missing reasons from the recorder's one sentence or from each kind's own text.
 * `present` puts the result into one box over the window, titled by the first entry's text.
 */
#include "Lumacap/Screens/Session/SessionNotices.h"

#include <QLabel>
#include <QMessageBox>
#include <algorithm>

#include "Lumacap/Foundation/Localized.h"
#include "Lumacap/UI/AlertController.h"

namespace lumacap {

namespace {

// What a person is told when the recorder gave no sentence of its own.
QString ownReason(SessionNotices::Kind kind, bool liveUpload) {
    // Covers all four kinds; the empty return after the switch is reached only for a value outside
    // the enum.
    switch (kind) {
    case SessionNotices::Kind::mirroringLost: return Localized::notice_mirroring_lost();
    case SessionNotices::Kind::writeFailed:
        // `liveUpload` chooses between the upload wording and the file wording, and only
        // writeFailed and stopFailed depend on it.
        return liveUpload ? Localized::notice_upload_failed() : Localized::notice_file_write_failed();
    case SessionNotices::Kind::runEnded: return Localized::notice_run_ended();
    case SessionNotices::Kind::stopFailed:
        return liveUpload ? Localized::notice_upload_not_ended() : Localized::notice_file_not_finished();
    }
    return {};
}

}  // namespace

bool SessionNotices::tell(Kind kind, const QString& text, const QString& reason) {
    // A second tell of a kind already held neither stores nor posts, so its text and reason are
    // lost.
    if (told(kind)) return false;
    entries_.push_back({kind, text, reason});
    // With an empty callback the entry is still stored and shown at the end, but no desktop
    // notification goes out.
    if (post_) post_(text);
    return true;
}

bool SessionNotices::told(Kind kind) const {
    return std::any_of(entries_.begin(), entries_.end(), [kind](const Entry& e) { return e.kind == kind; });
}

std::vector<SessionNotices::Entry> SessionNotices::resolved(const QString& recorderReason, bool liveUpload) const {
    // Works on a copy so the held entries keep their empty reasons and can be resolved again with
    // another recorder sentence.
    std::vector<Entry> entries = entries_;
    bool recorderReasonUsed = false;
    for (Entry& entry : entries) {
        // An entry that came with its own reason keeps it and does not use up the recorder's. For
        // example, with [writeFailed "X", runEnded "", stopFailed ""] and recorder sentence R,
        // runEnded gets R and stopFailed gets its kind's own text.
        if (!entry.reason.isEmpty()) continue;
        // The recorder has one sentence for its run: a second notice gets its own.
        if (recorderReason.isEmpty() || recorderReasonUsed) {
            entry.reason = ownReason(entry.kind, liveUpload);
        } else {
            entry.reason = recorderReason;
            recorderReasonUsed = true;
        }
    }
    return entries;
}

QMessageBox* SessionNotices::present(QWidget* window, const std::vector<Entry>& entries) {
    if (!window || entries.empty()) return nullptr;
    QStringList paragraphs;
    for (std::size_t i = 0; i < entries.size(); ++i)
        paragraphs << (i == 0 ? entries[i].reason : entries[i].text + QLatin1Char('\n') + entries[i].reason);
    QMessageBox* box = AlertController::present(window, entries.front().text, paragraphs.join(QStringLiteral("\n\n")),
                                                {{Localized::dialog_button_ok(), AlertAction::Style::Cancel, {}}});
    box->setObjectName(QStringLiteral("sessionNotice"));
    // Bolds the message box's main label, which holds the title text; if no child by that name is
    // found, the box is left as Qt draws it.
    if (auto* title = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
        QFont font = title->font();
        font.setBold(true);
        title->setFont(font);
    }
    return box;
}

}  // namespace lumacap
