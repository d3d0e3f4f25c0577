#ifndef MESSAGECAPTURE_H
#define MESSAGECAPTURE_H

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QtGlobal>

#include <mutex>
#include <vector>

// Records every message while it is alive. Handler threads log from their own threads, so the
// record is locked; messages are still passed on to the previous handler for the test log.
class MessageCapture
{
public:
    struct Message
    {
        QtMsgType type;
        QString category;
        QString text;
    };

    MessageCapture()
    {
        const std::lock_guard<std::mutex> locker(lock());
        current() = this;
        previous = qInstallMessageHandler(&MessageCapture::handle);
    }
    ~MessageCapture()
    {
        qInstallMessageHandler(previous);
        const std::lock_guard<std::mutex> locker(lock());
        current() = nullptr;
    }
    MessageCapture(const MessageCapture &) = delete;
    MessageCapture &operator=(const MessageCapture &) = delete;

    // A deep copy: an implicitly shared container would be detached outside the lock.
    std::vector<Message> messages() const
    {
        const std::lock_guard<std::mutex> locker(lock());
        return recorded;
    }

    void clear()
    {
        const std::lock_guard<std::mutex> locker(lock());
        recorded.clear();
    }

    // Texts of the messages of one type, optionally of one category only.
    QStringList texts(QtMsgType type, const char *category = nullptr) const
    {
        QStringList result;
        for (const Message &m : messages()) {
            if (m.type == type && (!category || m.category == QLatin1String(category)))
                result.append(m.text);
        }
        return result;
    }

    // How many messages of one type begin with prefix.
    int countStartingWith(QtMsgType type, const QString &prefix) const
    {
        int count = 0;
        for (const QString &text : texts(type)) {
            if (text.startsWith(prefix))
                ++count;
        }
        return count;
    }

    // qErrnoWarning reports through the critical channel, with the system's error text appended.
    int cannotOpenCount(const QString &deviceNode) const
    {
        return countStartingWith(QtCriticalMsg,
            QLatin1String("evdevtouch: Cannot open input device ") + deviceNode
                + QLatin1String(" ("));
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        QtMessageHandler forward = nullptr;
        {
            const std::lock_guard<std::mutex> locker(lock());
            if (MessageCapture *capture = current()) {
                capture->recorded.push_back({ type, QString::fromLatin1(context.category), text });
                forward = capture->previous;
            }
        }
        if (forward)
            forward(type, context, text);
    }

    // A std::mutex, not a QMutex: ThreadSanitizer sees pthread locking but not the locking
    // inside an uninstrumented Qt build.
    static std::mutex &lock()
    {
        static std::mutex mutex;
        return mutex;
    }
    static MessageCapture *&current()
    {
        static MessageCapture *capture = nullptr;
        return capture;
    }

    QtMessageHandler previous = nullptr;
    std::vector<Message> recorded;
};

#endif
