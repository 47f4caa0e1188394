#pragma once
#include <QIcon>

// The program's icon: a quaver note on a round tile, drawn at every size the desktop asks for.
QIcon QuaverIcon();
