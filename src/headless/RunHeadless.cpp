#include "headless/RunHeadless.h"

#include <QCoreApplication>

int RunHeadless(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    return 0;
}
