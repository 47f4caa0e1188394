#pragma once
// The downloading side's trace lines ("Connected", "Received from ...") for the developer view
// and anyone else who listens. Nothing is kept: a line nobody listens to is gone.
#include <QObject>
#include <QString>

class TTransferTrace : public QObject {
    Q_OBJECT
public:
    static TTransferTrace& Instance();
    void Add(const QString& line) { emit Line(line); }

signals:
    void Line(const QString& line);
};

inline void TransferTrace(const QString& line) {
    TTransferTrace::Instance().Add(line);
}
