// The set-up screens' table footer: a capsule button that leads to the next step, and a spinner
// that takes the place of its title while the account is checked. The footer knows no screen: a
// tap sends its action by name up the widget chain, where the set-up screen answers it.
#pragma once

#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <optional>

#include "Lumacap/UI/BusyIndicator.h"

namespace lumacap {

class StartBroadcastTableFooter : public QWidget {
    Q_OBJECT
public:
    explicit StartBroadcastTableFooter(QWidget* parent = nullptr);

    [[nodiscard]] QPushButton* broadcastButton() const { return broadcastButton_; }
    [[nodiscard]] BusyIndicator* loadingView() const { return loadingView_; }

    // The action a tap sends (a slot or invokable method's name); none: a tap does nothing.
    std::optional<QByteArray> delegate;
    // The button's title outside the loading state.
    QString buttonText;

    void initView(const QString& text);
    void setDelegate(const QByteArray& action);
    void showLoading();
    void hideLoading();

    // The button's tap: the first widget up the chain with a method of the action's name runs it.
    void startBroadcast();

private:
    QPointer<QPushButton> broadcastButton_;
    QPointer<BusyIndicator> loadingView_;
};

}  // namespace lumacap
