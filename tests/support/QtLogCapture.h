// The Qt log's messages, with their category, kept while the object lives (one at a time); Qt
// logs from any thread, so every look goes through the lock.
#pragma once

#include <QString>
#include <QtGlobal>

#include <mutex>
#include <vector>

namespace testing_support {

class QtLogCapture {
public:
    struct Message {
        QtMsgType type;
        QString category;
        QString text;
    };

    QtLogCapture() : previous_((current() = this, qInstallMessageHandler(&QtLogCapture::handle))) {}
    ~QtLogCapture()
    {
        qInstallMessageHandler(previous_);
        current() = nullptr;
    }
    QtLogCapture(const QtLogCapture&) = delete;
    QtLogCapture& operator=(const QtLogCapture&) = delete;

    std::vector<Message> messages() const
    {
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    static QtLogCapture*& current()
    {
        static QtLogCapture* capture = nullptr;
        return capture;
    }

    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text)
    {
        QtLogCapture* capture = current();
        if (!capture)
            return;
        std::lock_guard lock(capture->mutex_);
        capture->messages_.push_back({type, QString::fromUtf8(context.category ? context.category : ""), text});
    }

    mutable std::mutex mutex_;
    std::vector<Message> messages_;
    QtMessageHandler previous_;
};

}  // namespace testing_support
