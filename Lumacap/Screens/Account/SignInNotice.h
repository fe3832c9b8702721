// What the web sign-in shows instead of its page: a heading, why, and buttons for what to do.
// Without a service, or when its page does not load, the notice offers what works without an
// account (recording, the recordings and the guide). It scrolls when the window is too small
// for it, so every line and button stays whole.
#pragma once

#include <QScrollArea>
#include <functional>
#include <vector>

class QLabel;
class QVBoxLayout;

namespace lumacap {

class ViewController;

class SignInNotice : public QScrollArea {
    Q_OBJECT

public:
    // `screen`: the screen whose stack the offered screens are pushed onto.
    SignInNotice(ViewController* screen, QWidget* parent);

    // No service configured: which file to write, and what works without an account.
    void tellNoService();
    // The sign-in page did not load: why, a way to try again (the first button), and what works
    // without an account.
    void tellPageNotLoaded(const QString& reason, std::function<void()> tryAgain);

private:
    struct Action {
        const char* objectName;
        QString title;
        std::function<void()> run;
    };
    void tell(const QString& title, const QString& text, const QString& offer, std::vector<Action> actions);
    [[nodiscard]] std::vector<Action> withoutAccount() const;
    QLabel* addLabel(QVBoxLayout* column, const char* objectName, const char* look);

    ViewController* screen_;
    QWidget* content_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* text_ = nullptr;
    QLabel* offer_ = nullptr;
    QVBoxLayout* buttons_ = nullptr;
};

}  // namespace lumacap
