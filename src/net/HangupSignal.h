#pragma once
// SIGHUP as a Qt signal: the handler only writes a byte to a pipe that the event loop watches,
// so the work (reading certificates again) runs outside the signal handler.
#include <QObject>

class QSocketNotifier;

class HangupSignal : public QObject {
    Q_OBJECT
public:
    // One per process; installs the handler.
    explicit HangupSignal(QObject* parent = nullptr);
    ~HangupSignal() override;

    bool IsInstalled() const { return m_notifier != nullptr; }

signals:
    void Received();

private:
    void OnReadable();

    QSocketNotifier* m_notifier = nullptr;
};
