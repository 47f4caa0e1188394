#include "DirectoryServer.h"
