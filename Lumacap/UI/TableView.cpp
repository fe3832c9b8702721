/*
 * Builds rows from the data source into a scroll area. Its content stacks an optional header, a
 * holder of all rows, an optional footer and a stretch. Each row is a focusable frame wrapping the
 * cell and watched by this table's event filter, which turns clicks and keys into selection and
 * the rowClicked signal. rows_ records each row's index path, frame and cell, and lookups,
 * selection and focus moves all search it. It is rebuilt on every reload, so pointers into it last
 * only until the next reload.
 */
#include "Lumacap/UI/TableView.h"

#include <QEvent>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

namespace lumacap {

namespace {

// Delay before an animated deselection drops the row's highlight.
constexpr int kDeselectFadeMs = 200;
const char* const kHighlighted = "highlighted";

}  // namespace

TableView::TableView(QWidget* parent) : QScrollArea(parent) {
    setObjectName(QStringLiteral("tableView"));
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    // The rows take the keyboard's focus, not the list around them, which shows none.
    setFocusPolicy(Qt::NoFocus);
    content_ = new QWidget;
    content_->setObjectName(QStringLiteral("tableContent"));
    contentLayout_ = new QVBoxLayout(content_);
    contentLayout_->setContentsMargins(0, 0, 0, 0);
    contentLayout_->setSpacing(0);
    auto* rowsHolder = new QWidget(content_);
    rowsLayout_ = new QVBoxLayout(rowsHolder);
    rowsLayout_->setContentsMargins(0, 0, 0, 0);
    rowsLayout_->setSpacing(0);
    contentLayout_->addWidget(rowsHolder);
    // Content order is header, rows holder, footer, stretch; the stretch stays last and takes the
    // spare height, keeping short lists at the top.
    contentLayout_->addStretch(1);
    setWidget(content_);
}

void TableView::setDataSource(DataSource* dataSource) {
    dataSource_ = dataSource;
    reloadData();
}

void TableView::reloadData() {
    // Later, not now: a row's own click handler may be what asked for the reload.
    while (QLayoutItem* item = rowsLayout_->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // Hidden now so the old rows vanish at once, though they are deleted only when control
            // returns to the event loop; deleting a frame also deletes the cell laid out inside
            // it.
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    rows_.clear();
    selected_.reset();
    if (!dataSource_) return;

    for (int section = 0; section < dataSource_->numberOfSections(); ++section) {
        const QString title = dataSource_->titleForHeaderInSection(section);
        // A header label gets no event filter and no entry in rows_, so it cannot be selected or
        // focused as a row.
        if (!title.isEmpty()) {
            auto* header = new QLabel(title);
            header->setObjectName(QStringLiteral("sectionHeader"));
            header->setTextFormat(Qt::PlainText);
            rowsLayout_->addWidget(header);
        }
        for (int row = 0; row < dataSource_->numberOfRowsInSection(section); ++row) {
            const IndexPath indexPath{section, row};
            auto* frame = new QFrame;
            frame->setObjectName(QStringLiteral("tableRow"));
            frame->setFocusPolicy(Qt::StrongFocus);
            frame->setCursor(Qt::PointingHandCursor);
            auto* frameLayout = new QVBoxLayout(frame);
            frameLayout->setContentsMargins(0, 0, 0, 0);
            QWidget* cell = dataSource_->cellForRowAtIndexPath(indexPath);
            // A null cell leaves an empty frame that is still a selectable row.
            if (cell) frameLayout->addWidget(cell);
            frame->installEventFilter(this);
            rowsLayout_->addWidget(frame);
            rows_.push_back({indexPath, frame, cell});
        }
    }
}

int TableView::numberOfRows() const { return static_cast<int>(rows_.size()); }

const TableView::Row* TableView::rowFor(const IndexPath& indexPath) const {
    for (const Row& row : rows_)
        if (row.indexPath == indexPath) return &row;
    return nullptr;
}

QWidget* TableView::cellForRowAtIndexPath(const IndexPath& indexPath) const {
    const Row* row = rowFor(indexPath);
    return row ? row->cell : nullptr;
}

QWidget* TableView::rowFrameAtIndexPath(const IndexPath& indexPath) const {
    const Row* row = rowFor(indexPath);
    return row ? row->frame : nullptr;
}

void TableView::setHighlighted(QWidget* frame, bool on) {
    frame->setProperty(kHighlighted, on);
    // Unpolish then polish makes the style re-read the changed property; without it a style-sheet
    // rule on that property would not update.
    frame->style()->unpolish(frame);
    frame->style()->polish(frame);
}

void TableView::selectRowAtIndexPath(const IndexPath& indexPath) {
    const Row* row = rowFor(indexPath);
    if (!row) return;
    // The previously selected row loses its highlight first; reselecting the same row switches it
    // off and on again.
    if (selected_)
        if (const Row* old = rowFor(*selected_)) setHighlighted(old->frame, false);
    selected_ = indexPath;
    setHighlighted(row->frame, true);
}

void TableView::deselectRowAtIndexPath(const IndexPath& indexPath, bool animated) {
    const Row* row = rowFor(indexPath);
    // Only the selected row can be deselected; any other index path is ignored.
    if (!row || selected_ != indexPath) return;
    selected_.reset();
    if (!animated) {
        setHighlighted(row->frame, false);
        return;
    }
    QPointer<QWidget> frame = row->frame;
    // Guarded twice: the QPointer skips a frame deleted by a reload, and `this` as context drops
    // the call if the table is gone.
    QTimer::singleShot(kDeselectFadeMs, this, [this, frame] {
        // A row selected again in the meantime keeps its highlight.
        if (frame && !(selected_ && rowFrameAtIndexPath(*selected_) == frame)) setHighlighted(frame, false);
    });
}

void TableView::replaceSlot(QPointer<QWidget>& slot, QWidget* view, int position) {
    if (slot == view) return;
    delete slot.data();
    slot = view;
    if (view) contentLayout_->insertWidget(position, view);
}

void TableView::setTableHeaderView(QWidget* view) { replaceSlot(header_, view, 0); }

void TableView::setTableFooterView(QWidget* view) {
    // After the header (if any) and the rows.
    replaceSlot(footer_, view, header_ ? 2 : 1);
}

bool TableView::focusNeighbour(QWidget* frame, bool next) {
    // Example: with three rows and the focus on the last, Down returns false and the key goes on
    // to the scroll area.
    for (size_t i = 0; i < rows_.size(); ++i) {
        if (rows_[i].frame != frame) continue;
        if (next ? i + 1 >= rows_.size() : i == 0) return false;  // the list scrolls on to its ends
        QWidget* neighbour = rows_[next ? i + 1 : i - 1].frame;
        neighbour->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
        ensureWidgetVisible(neighbour);
        return true;
    }
    return false;
}

bool TableView::eventFilter(QObject* watched, QEvent* event) {
    auto* frame = qobject_cast<QWidget*>(watched);
    bool activate = false;
    if (event->type() == QEvent::MouseButtonRelease) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        // A release counts only inside the frame, so pressing and dragging off the row cancels the
        // click.
        activate = mouse->button() == Qt::LeftButton && frame && frame->rect().contains(mouse->position().toPoint());
    } else if (event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        // A successful Up/Down move is consumed; at either end the key is left for default
        // handling.
        if ((key == Qt::Key_Up || key == Qt::Key_Down) && focusNeighbour(frame, key == Qt::Key_Down)) return true;
        activate = key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space;
    }
    if (!activate) return QScrollArea::eventFilter(watched, event);
    for (const Row& row : rows_) {
        if (row.frame != frame) continue;
        // Copied because a reload from a rowClicked handler clears rows_, which `row` refers into.
        const IndexPath indexPath = row.indexPath;
        selectRowAtIndexPath(indexPath);
        emit rowClicked(indexPath);  // may reload or delete the table: nothing after this
        return true;
    }
    return QScrollArea::eventFilter(watched, event);
}

}  // namespace lumacap
