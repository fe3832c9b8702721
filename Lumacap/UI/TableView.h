// A list of rows in sections, asked of a data source, with an optional table header and footer:
// the table of the list screens. Each row is a widget of the data source's making inside a
// clickable frame; a click (or Return/Space on a focused row) selects it and reports it. The
// arrow keys move the focus from row to row.
#pragma once

#include <optional>
#include <vector>

#include <QPointer>
#include <QScrollArea>

class QVBoxLayout;

namespace lumacap {

struct IndexPath {
    int section = 0;
    int row = 0;
    friend bool operator==(const IndexPath&, const IndexPath&) = default;
};

class TableView : public QScrollArea {
    Q_OBJECT

public:
    class DataSource {
    public:
        virtual ~DataSource() = default;
        [[nodiscard]] virtual int numberOfSections() const { return 1; }
        [[nodiscard]] virtual int numberOfRowsInSection(int section) const = 0;
        // A new widget for the row; the table owns it until the next reload.
        virtual QWidget* cellForRowAtIndexPath(const IndexPath& indexPath) = 0;
        // Empty: the section has no header.
        [[nodiscard]] virtual QString titleForHeaderInSection(int /*section*/) const { return {}; }
    };

    explicit TableView(QWidget* parent = nullptr);

    // Not owned; it must outlive the table or be unset.
    void setDataSource(DataSource* dataSource);
    // Asks the data source again for every section and row; the selection is dropped.
    void reloadData();

    [[nodiscard]] int numberOfRows() const;
    // The row's widget, or none.
    [[nodiscard]] QWidget* cellForRowAtIndexPath(const IndexPath& indexPath) const;
    // The clickable frame around the row (what tests click), or none.
    [[nodiscard]] QWidget* rowFrameAtIndexPath(const IndexPath& indexPath) const;

    [[nodiscard]] std::optional<IndexPath> indexPathForSelectedRow() const { return selected_; }
    void selectRowAtIndexPath(const IndexPath& indexPath);
    // Animated: the row's highlight fades a moment later; the selection is gone at once.
    void deselectRowAtIndexPath(const IndexPath& indexPath, bool animated);

    // The table owns its header and footer; a new one deletes the old.
    void setTableHeaderView(QWidget* view);
    [[nodiscard]] QWidget* tableHeaderView() const { return header_; }
    void setTableFooterView(QWidget* view);
    [[nodiscard]] QWidget* tableFooterView() const { return footer_; }

signals:
    void rowClicked(const IndexPath& indexPath);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Row {
        IndexPath indexPath;
        QWidget* frame;
        QWidget* cell;
    };
    const Row* rowFor(const IndexPath& indexPath) const;
    // Focuses the row after (or before) `frame`; false at the end of the list.
    bool focusNeighbour(QWidget* frame, bool next);
    void setHighlighted(QWidget* frame, bool on);
    void replaceSlot(QPointer<QWidget>& slot, QWidget* view, int position);

    DataSource* dataSource_ = nullptr;
    QWidget* content_ = nullptr;
    QVBoxLayout* rowsLayout_ = nullptr;
    QVBoxLayout* contentLayout_ = nullptr;
    std::vector<Row> rows_;
    std::optional<IndexPath> selected_;
    QPointer<QWidget> header_;
    QPointer<QWidget> footer_;
};

}  // namespace lumacap
