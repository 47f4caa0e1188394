// Feeds arbitrary list files to the directory, line by line, as users.txt and as changes.txt.
#include "directory/OnlineUsers.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray text(reinterpret_cast<const char*>(data), qsizetype(size));
    TOnlineUsers users;
    for (const QByteArray& line : text.split('\n')) {
        TUserLineFields fields;
        SplitUserLine(line, &fields);
        IsRemovalLine(line);
        users.AddUser(line);
        users.ApplyChange(line);
    }
    for (const TOnlineUserPtr& u : users.Users()) {
        users.GetNickByIP(u->IP);
        (void)ConnectionTypeName(u->ConnType);
    }
    return 0;
}
