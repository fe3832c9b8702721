// One screen of the app: a widget that builds its content once (viewDidLoad) and hears when it
// comes and goes (the appear hooks), with what the navigation bar shows while it is on top.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

namespace lumacap {

class BaseNavigationController;

class ViewController : public QWidget {
    Q_OBJECT

public:
    explicit ViewController(QWidget* parent = nullptr);
    ~ViewController() override;

    // Builds the content once: the first time the screen is pushed, made a root or shown.
    void loadViewIfNeeded();
    [[nodiscard]] bool isViewLoaded() const { return loaded_; }

    // What the navigation bar shows while this screen is on top. Texts are plain text.
    [[nodiscard]] QString navigationTitle() const { return title_; }
    void setNavigationTitle(const QString& title);
    // A hidden back button also blocks the back keys and the mouse's back button.
    [[nodiscard]] bool hidesBackButton() const { return hidesBackButton_; }
    void setHidesBackButton(bool hides);
    // A left item takes the back button's place. The screen owns its items (a new one deletes
    // the old); the bar shows them while the screen is on top.
    [[nodiscard]] QWidget* leftBarItem() const { return leftItem_; }
    void setLeftBarItem(QWidget* item);
    [[nodiscard]] QWidget* rightBarItem() const { return rightItem_; }
    void setRightBarItem(QWidget* item);

    // The navigation stack that holds this screen, or none.
    [[nodiscard]] BaseNavigationController* navigationController() const;

signals:
    void navigationItemChanged();

protected:
    // Runs first on loading, before viewDidLoad: the bases prepare what every subclass shares.
    virtual void loadView() {}
    virtual void viewDidLoad() {}
    virtual void viewWillAppear(bool /*animated*/) {}
    virtual void viewDidAppear(bool /*animated*/) {}
    virtual void viewWillDisappear(bool /*animated*/) {}
    virtual void viewDidDisappear(bool /*animated*/) {}

    void showEvent(QShowEvent* event) override;

private:
    friend class BaseNavigationController;
    void setBarItem(QPointer<QWidget>& slot, QWidget* item);

    bool loaded_ = false;
    QString title_;
    bool hidesBackButton_ = false;
    QPointer<QWidget> leftItem_;
    QPointer<QWidget> rightItem_;
};

}  // namespace lumacap
