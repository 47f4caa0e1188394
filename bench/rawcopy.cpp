// Reference for the transfer benchmark: a plain TCP copy of one file over loopback with 64 KiB
// blocks and blocking POSIX sockets, nothing else.
//   bench_rawcopy serve FILE [ADDR] listens on ADDR (default 127.0.0.1), prints "port N", sends
//                                   FILE to the first connection, then waits for stdin to close
//   bench_rawcopy fetch PORT OUT [HOST]
//                                   receives from HOST (default 127.0.0.1) into OUT; prints
//                                   "bytes N seconds S"
// The addresses let the small internet of tests/netlab copy across its router.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {
constexpr size_t Block = 64 * 1024;

// A dotted IPv4 address, or loopback when none is given; false for anything else.
bool Address(const char* text, in_addr* out) {
    if (!text) {
        out->s_addr = htonl(INADDR_LOOPBACK);
        return true;
    }
    return ::inet_pton(AF_INET, text, out) == 1;
}

int Serve(const char* path, const char* address) {
    const int file = ::open(path, O_RDONLY);
    const int ls = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (!Address(address, &a.sin_addr)) return 2;
    if (file < 0 || ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 1))
        return 1;
    socklen_t len = sizeof a;
    ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
    std::printf("port %d\n", ntohs(a.sin_port));
    std::fflush(stdout);
    const int c = ::accept(ls, nullptr, nullptr);
    std::vector<char> buf(Block);
    for (;;) {
        const ssize_t n = ::read(file, buf.data(), Block);
        if (n <= 0) break;
        for (ssize_t off = 0; off < n;) {
            const ssize_t w = ::write(c, buf.data() + off, size_t(n - off));
            if (w <= 0) return 1;
            off += w;
        }
    }
    ::close(c);
    char dummy;
    while (::read(0, &dummy, 1) > 0) {
    }
    return 0;
}

int Fetch(int port, const char* out, const char* host) {
    const int file = ::open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (!Address(host, &a.sin_addr)) return 2;
    a.sin_port = htons(uint16_t(port));
    const auto start = std::chrono::steady_clock::now();
    if (file < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 1;
    std::vector<char> buf(Block);
    long long total = 0;
    for (;;) {
        const ssize_t n = ::read(s, buf.data(), Block);
        if (n <= 0) break;
        if (::write(file, buf.data(), size_t(n)) != n) return 1;
        total += n;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    long peak = -1;
    if (FILE* st = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, st))
            if (!std::strncmp(line, "VmHWM:", 6)) peak = std::atol(line + 6);
        std::fclose(st);
    }
    std::printf("bytes %lld seconds %.6f peak %ld\n", total, seconds, peak);
    return 0;
}
} // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && !std::strcmp(argv[1], "serve"))
        return Serve(argv[2], argc >= 4 ? argv[3] : nullptr);
    if (argc >= 4 && !std::strcmp(argv[1], "fetch"))
        return Fetch(std::atoi(argv[2]), argv[3], argc >= 5 ? argv[4] : nullptr);
    std::fprintf(stderr, "usage: bench_rawcopy serve FILE [ADDR] | fetch PORT OUT [HOST]\n");
    return 2;
}
