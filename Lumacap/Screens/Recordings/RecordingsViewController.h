// The recordings list: every movie below the app's documents folder, newest first, with its
// name, playing time and size; a click on a row offers play, open in another app, save to the
// Videos folder and delete. An empty list shows the empty-list footer in place of rows.
#pragma once

#include <QPointer>
#include <QUrl>
#include <vector>

#include "Lumacap/Screens/Recordings/RecordingFiles.h"
#include "Lumacap/UI/BaseTableViewController.h"
#include "Platform/Desktop/VideoAlbum.h"

namespace lumacap {

class RecordingsViewController : public BaseTableViewController {
    Q_OBJECT
public:
    using File = RecordingFile;
    // Rows are made afresh by the table; the name stays for the row's kind.
    static constexpr const char* TABLE_VIEW_IDENTIFIER = "cell_identifier";

    explicit RecordingsViewController(QWidget* parent = nullptr);
    ~RecordingsViewController() override;

    const std::vector<File>& videos() const { return videos_; }
    // The empty-list footer while it is shown.
    QWidget* emptyView() const { return emptyView_; }

    int numberOfRowsInSection(int section) const override;
    QWidget* cellForRowAtIndexPath(const IndexPath& indexPath) override;

    // The actions on one recording, each with the record and row taken when it was clicked.
    void playVideo(const QUrl& url);
    void openIn(const QUrl& url, const IndexPath& indexPath);
    void saveToCameraRoll(const File& file);
    void confirmDelete(const File& file, const IndexPath& indexPath);
    void deleteVideo(const QString& path, const IndexPath& indexPath);

protected:
    void viewDidLoad() override;
    void didSelectRowAtIndexPath(const IndexPath& indexPath) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void imageWithVideoPath(const QString& path, const platform::VideoSaveResult& result);
    void loadVideos();
    void checkEmpty();
    void updateEmptyViewWithHeight(int height);

    std::vector<File> videos_;
    QString documentsFolder_;
    QPointer<QWidget> emptyView_;
};

// Makes the recordings list the screen of its scene.
void registerRecordingsScenes();

}  // namespace lumacap
