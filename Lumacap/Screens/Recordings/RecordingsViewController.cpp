#include "Lumacap/Screens/Recordings/RecordingsViewController.h"

#include <QLabel>
#include <algorithm>
#include <QResizeEvent>
#include <QScrollBar>

#include "Lumacap/Foundation/Localized.h"
#include "Lumacap/Screens/Recordings/RecodingsCell.h"
#include "Lumacap/Screens/Recordings/RecordingPlayer.h"
#include "Lumacap/UI/AlertController.h"
#include "Lumacap/UI/LoadingTableFooter.h"
#include "Lumacap/UI/Storyboard.h"
#include "Lumacap/UI/ToastUtils.h"
#include "Lumacap/UI/ViewControllerHelpers.h"
#include "Platform/Desktop/AppFolders.h"
#include "Platform/Desktop/FileNames.h"
#include "Platform/Desktop/URLOpener.h"

namespace lumacap {

namespace {

constexpr double kToastSeconds = 3;

// The empty-list footer: the list screens' footer with its spinner put away and a short line
// where the rows would be.
QWidget* makeEmptyRecordingsTableFooter() {
    auto* footer = new LoadingTableFooter;
    footer->setObjectName(QStringLiteral("EmptyRecordingsTableFooter"));
    footer->loadingView()->hide();
    footer->noFoundButton()->setTitle(Localized::recordings_empty());
    footer->noFoundButton()->setEnabled(false);
    return footer;
}

}  // namespace

RecordingsViewController::RecordingsViewController(QWidget* parent) : BaseTableViewController(parent) {
    setObjectName(QStringLiteral("RecordingsViewController"));
    tableView()->viewport()->installEventFilter(this);
}

RecordingsViewController::~RecordingsViewController() = default;

void RecordingsViewController::viewDidLoad() {
    BaseTableViewController::viewDidLoad();
    setNavigationTitle(Localized::recordings_title());
    loadVideos();
}

void RecordingsViewController::loadVideos() {
    // The documents folder is asked for here, as the screen loads, so a folder made or
    // filled in the meantime is seen.
    documentsFolder_ = platform::documentsFolder();
    if (documentsFolder_.isEmpty()) {
        checkEmpty();
        return;
    }
    videos_ = lumacap::loadVideos(documentsFolder_);
    tableView()->reloadData();
    checkEmpty();
}

int RecordingsViewController::numberOfRowsInSection(int /*section*/) const { return static_cast<int>(videos_.size()); }

QWidget* RecordingsViewController::cellForRowAtIndexPath(const IndexPath& indexPath) {
    auto* cell = new RecodingsCell;
    cell->configure(videos_.at(static_cast<size_t>(indexPath.row)));
    return cell;
}

void RecordingsViewController::checkEmpty() {
    if (!videos_.empty()) {
        if (emptyView_) {
            tableView()->setTableFooterView(nullptr);
            emptyView_ = nullptr;
        }
        return;
    }
    emptyView_ = makeEmptyRecordingsTableFooter();
    tableView()->setTableFooterView(emptyView_);
    updateEmptyViewWithHeight(tableView()->viewport()->height());
}

void RecordingsViewController::updateEmptyViewWithHeight(int height) {
    // The footer fills what the table shows below the navigation bar, which lies outside the
    // screen here.
    if (emptyView_) emptyView_->setFixedHeight(std::max(height, emptyView_->minimumSizeHint().height()));
}

bool RecordingsViewController::eventFilter(QObject* watched, QEvent* event) {
    // The footer follows the height the table shows (the desktop's rotation is a resize).
    if (watched == tableView()->viewport() && event->type() == QEvent::Resize)
        updateEmptyViewWithHeight(static_cast<QResizeEvent*>(event)->size().height());
    return BaseTableViewController::eventFilter(watched, event);
}

void RecordingsViewController::didSelectRowAtIndexPath(const IndexPath& indexPath) {
    tableView()->deselectRowAtIndexPath(indexPath, true);
    if (indexPath.row < 0 || static_cast<size_t>(indexPath.row) >= videos_.size()) return;
    const File file = videos_[static_cast<size_t>(indexPath.row)];

    // Each action works on the record and row taken now; the screen may be gone when one runs.
    QPointer<RecordingsViewController> self(this);
    std::vector<AlertAction> actions = {
        {Localized::recordings_play(), AlertAction::Style::Default,
         [self, file](const AlertAction&) {
             if (self) self->playVideo(file.url);
         }},
        {Localized::recordings_open_in(), AlertAction::Style::Default,
         [self, file, indexPath](const AlertAction&) {
             if (self) self->openIn(file.url, indexPath);
         }},
        {Localized::recordings_save_to_camera(), AlertAction::Style::Default,
         [self, file](const AlertAction&) {
             if (self) self->saveToCameraRoll(file);
         }},
        {Localized::recordings_delete(), AlertAction::Style::Destructive,
         [self, file, indexPath](const AlertAction&) {
             if (self) self->confirmDelete(file, indexPath);
         }},
        {Localized::dialog_button_cancel(), AlertAction::Style::Cancel, {}},
    };
    AlertController::present(this, QString(), platform::displayFileName(file.fileName), std::move(actions),
                             AlertController::Style::ActionSheet);
}

void RecordingsViewController::playVideo(const QUrl& url) {
    auto* player = new RecordingPlayer(url, this);
    player->open();
}

void RecordingsViewController::openIn(const QUrl& url, const IndexPath& /*indexPath*/) {
    // The desktop's default application for the file; whether one took it is not examined.
    (void)platform::openURL(url);
}

void RecordingsViewController::saveToCameraRoll(const File& file) {
    if (!platform::isVideoCompatibleWithVideosFolder(file.path)) {
        alert(this, Localized::recordings_save_to_camera_faild_compatible());
        return;
    }
    QPointer<RecordingsViewController> self(this);
    platform::saveVideoToFolder(file.path, platform::videosFolder(),
                                [self, path = file.path](const platform::VideoSaveResult& result) {
                                    if (self) self->imageWithVideoPath(path, result);
                                });
}

void RecordingsViewController::imageWithVideoPath(const QString& /*path*/, const platform::VideoSaveResult& result) {
    // Any error is a failure: a copy that did not complete is not in the Videos folder.
    if (result.saved())
        ToastUtils::showTextToast(this, Localized::recordings_save_to_camera_success(), false, kToastSeconds);
    else
        alert(this, Localized::recordings_save_to_camera_faild());
}

void RecordingsViewController::confirmDelete(const File& file, const IndexPath& indexPath) {
    QPointer<RecordingsViewController> self(this);
    AlertController::present(this, Localized::recordings_delete_title(), QString(),
                             {
                                 {Localized::dialog_button_cancel(), AlertAction::Style::Default, {}},
                                 {Localized::dialog_button_delete(), AlertAction::Style::Destructive,
                                  [self, path = file.path, indexPath](const AlertAction&) {
                                      if (self) self->deleteVideo(path, indexPath);
                                  }},
                             },
                             AlertController::Style::Alert);
}

void RecordingsViewController::deleteVideo(const QString& path, const IndexPath& indexPath) {
    if (!removeRecordingFile(documentsFolder_, path)) return;
    const auto row = static_cast<size_t>(indexPath.row);
    // The row taken at the click still holds this file unless the list changed meanwhile.
    if (row < videos_.size() && videos_[row].path == path) {
        videos_.erase(videos_.begin() + static_cast<std::ptrdiff_t>(row));
    } else {
        std::erase_if(videos_, [&](const File& file) { return file.path == path; });
    }
    tableView()->reloadData();
    checkEmpty();
}

void registerRecordingsScenes() {
    Storyboard::registerScene(Scene::Recordings, [] { return std::make_unique<RecordingsViewController>(); });
}

}  // namespace lumacap
