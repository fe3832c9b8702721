/*
 * Record set-up screen. buildRows makes a title row and a section of orientation, resolution and
 * re-encode rows. prepareDefaultParams takes the stored record settings, or builds them from the
 * parameter list's defaults and stores them, then fills the rows from those settings. Taps on the
 * orientation and resolution rows open pickers whose callbacks update recordParams. nextAction
 * checks the documents folder, picks a free file name, saves the settings and pushes the session
 * screen with the same shared settings object.
 */
#include "Lumacap/Screens/Setup/RecordPrepareViewController.h"

#include <QDir>
#include <QToolButton>
#include <cstring>

#include "Lumacap/Foundation/SessionRequest.h"
#include "Lumacap/Foundation/Localized.h"
#include "Lumacap/Foundation/TimeUtils.h"
#include "Lumacap/Foundation/RecordingOutput.h"
#include "Lumacap/Screens/Setup/SetupCells.h"
#include "Lumacap/UI/AppArt.h"
#include "Lumacap/UI/BaseNavigationController.h"
#include "Lumacap/UI/BundleResources.h"
#include "Lumacap/UI/Storyboard.h"
#include "Lumacap/UI/ViewControllerHelpers.h"
#include "Platform/Desktop/AppFolders.h"
#include "Platform/Desktop/UserDefaults.h"

namespace lumacap {

RecordPrepareViewController::RecordPrepareViewController(QWidget* parent) : BroadcastPrepareViewController(parent) {
    setObjectName(QStringLiteral("RecordPrepareViewController"));
}

std::vector<std::vector<QWidget*>> RecordPrepareViewController::buildRows() {
    // The title's placeholder is left empty here. prepareDefaultParams fills it with the date text
    // plus the extension.
    const TitleRow title = makeTitleRow(Localized::setup_title(), QString());
    titleCell = title.cell;
    titleTextField = title.titleTextField;
    const ValueRow orientation = makeValueRow(Localized::broadcast_orientation(), QStringLiteral("orientationCell"));
    orientationCell = orientation.cell;
    orientationValueLabel = orientation.detailTextLabel;
    const ValueRow resolution = makeValueRow(Localized::setup_resolution(), QStringLiteral("resolutionCell"));
    resolutionCell = resolution.cell;
    resolutionValueLabel = resolution.detailTextLabel;
    const SwitchRow transcode = makeSwitchRow(Localized::setup_reencode());
    transcodeCell = transcode.cell;
    transcodeValueSwitch = transcode.valueSwitch;
    // didSelectRowAtIndexPath matches rows by position: {1, 0} is orientation and {1, 1} is
    // resolution. Reordering these rows would change which picker opens.
    return {{title.cell}, {orientation.cell, resolution.cell, transcode.cell}};
}

void RecordPrepareViewController::viewDidLoad() {
    BroadcastPrepareViewController::viewDidLoad();
    setNavigationTitle(Localized::record_title());
}

void RecordPrepareViewController::checkUser() {
    // This screen's checkUser only installs the recordings button; it makes no account check.
    QToolButton* button = makeBarButton(QStringLiteral("recordVideosButton"), QStringLiteral("record_videos"),
                                        Localized::recordings_title());
    connect(button, &QToolButton::clicked, this, &RecordPrepareViewController::pushRecordVideosViewController);
    setRightBarItem(button);
}

void RecordPrepareViewController::pushRecordVideosViewController() {
    if (BaseNavigationController* navigation = navigationController())
        navigation->pushViewController(Storyboard::getRecordingsViewController(), true);
}

void RecordPrepareViewController::prepareDefaultParams() {
    loadParamsList(true);
    // A stored dictionary wins. The defaults below are built only when nothing is stored under
    // "record_params".
    if (const auto stored = session.dictionaryForKey(QString::fromLatin1(USER_DEFAULT_KEY_RECORD_PARAMS))) {
        recordParams = std::make_shared<BroadcastParams>(*stored);
    } else {
        recordParams = std::make_shared<BroadcastParams>();
        if (const auto orientation = paramsList.find(QString::fromLatin1(PLIST_KEY_ORIENTATION));
            orientation != paramsList.end()) {
            const DataParameter& row = orientation->second;
            recordParams->orientationValue = row.defaultValue;
            // The orientation's label and image name come from the first item carrying the default
            // value. Both are empty when no item carries it.
            const CellItem* item = row.itemWithValue(row.defaultValue);
            recordParams->orientationLabel = item ? item->title : QString();
            recordParams->orientationImaged = item ? item->imageNamed : QString();
        }
        if (const auto resolution = paramsList.find(QString::fromLatin1(PLIST_KEY_RESOLUTION));
            resolution != paramsList.end()) {
            recordParams->resolutionValue = resolution->second.defaultValue;
            recordParams->resolutionLabel = resolution->second.defaultLabel();
        }
        // A videoSource of 1 is the re-encode switch's on state, as both the switch setup below
        // and nextAction read it.
        recordParams->videoSource = 1;
        // The defaults are stored at once, so the next load takes the stored branch.
        storeParams(*recordParams, USER_DEFAULT_KEY_RECORD_PARAMS);
        session.synchronize();
    }
    // A stored title is never shown: an empty field names the recording by its date.
    if (titleTextField) titleTextField->setPlaceholderText(TimeUtils::dateText() + recordingExtension());
    if (orientationValueLabel) orientationValueLabel->setText(recordParams->orientationLabel);
    if (resolutionValueLabel) resolutionValueLabel->setText(recordParams->resolutionLabel);
    if (transcodeValueSwitch) transcodeValueSwitch->setChecked(recordParams->videoSource == 1);
}

void RecordPrepareViewController::didSelectRowAtIndexPath(const IndexPath& indexPath) {
    tableView()->deselectRowAtIndexPath(indexPath, true);
    // Taps on the title row and the re-encode row only deselect.
    if (indexPath == IndexPath{1, 0}) {
        chooseOrientation(indexPath);
    } else if (indexPath == IndexPath{1, 1} && recordParams) {
        chooseParameter(indexPath, QString::fromLatin1(PLIST_KEY_RESOLUTION), recordParams->resolutionValue,
                        [this](const CellItem& item) {
                            recordParams->resolutionLabel = item.title;
                            recordParams->resolutionValue = item.intData;
                        });
    }
}

void RecordPrepareViewController::chooseOrientation(const IndexPath& indexPath) {
    const auto row = paramsList.find(QString::fromLatin1(PLIST_KEY_ORIENTATION));
    if (row == paramsList.end()) return;
    // Without settings, the picker marks the row's default value.
    const qint64 selected = recordParams ? recordParams->orientationValue : row->second.defaultValue;
    openPicker(Localized::broadcast_orientation(), row->second, selected, [this, indexPath](const CellItem& item) {
        // The detail text changes even when recordParams is missing. Only the settings update is
        // skipped then.
        showDetailText(indexPath, item.title);
        if (!recordParams) return;
        setOrientation(*recordParams, item);
        saveParamsChanged();
    });
}

void RecordPrepareViewController::saveParamsChanged() {
    if (recordParams) storeParams(*recordParams, USER_DEFAULT_KEY_RECORD_PARAMS);
    // synchronize runs even when there are no settings to store.
    session.synchronize();
}

QString RecordPrepareViewController::correctFilename(const QString& folder, const QString& title, int /*idx*/) const {
    // idx is ignored. The counter that freeRecordingName appends keeps names apart.
    return freeRecordingName(folder, title, TimeUtils::dateText());
}

void RecordPrepareViewController::nextAction() {
    const QString folder = platform::documentsFolder();
    // An empty documents folder skips the name search, so the empty name leads to the interrupt
    // alert below.
    const QString name =
        folder.isEmpty() ? QString() : correctFilename(folder, titleTextField ? titleTextField->text() : QString(), 0);
    if (!recordParams) return;
    if (name.isEmpty()) {
        // No documents folder, or no free name that fits: nothing could be recorded.
        alert(this, Localized::record_interrupt());
        return;
    }
    // Told now rather than once the phone mirrors, when the session would find it out.
    if (const int error = recordingFolderError(folder)) {
        // The error number from recordingFolderError is shown as its strerror text, together with
        // the folder in native separators.
        alert(this, Localized::setup_record_cannot_start(),
              Localized::session_file_not_made(QDir::toNativeSeparators(folder),
                                               QString::fromLocal8Bit(std::strerror(error))));
        return;
    }
    // The stored title is the free name without the extension.
    recordParams->title = name;
    // The switch is read at start. Without a switch, videoSource becomes 0.
    recordParams->videoSource = transcodeValueSwitch && transcodeValueSwitch->isChecked() ? 1 : 0;
    if (titleTextField) titleTextField->clearFocus();
    saveParamsChanged();
    if (BaseNavigationController* navigation = navigationController())
        navigation->pushViewController(
            Storyboard::getBroadcastViewController(SessionRequest{ParameterType::record, recordParams}), true);
}

}  // namespace lumacap
