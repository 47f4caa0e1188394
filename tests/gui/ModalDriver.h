#pragma once
// Acts on each modal dialog that opens while it lives (a person answering it): act is called
// with the dialog every 10 ms and returns true once it is done for good.
#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <functional>

class ModalDriver {
public:
    explicit ModalDriver(std::function<bool(QWidget*)> act) : m_act(std::move(act)) {
        m_timer.setInterval(10);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            if (QWidget* w = QApplication::activeModalWidget())
                if (m_act(w)) m_timer.stop();
        });
        m_timer.start();
    }

private:
    std::function<bool(QWidget*)> m_act;
    QTimer m_timer;
};
