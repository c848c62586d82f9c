// umockdev sends each uevent to every client event socket it finds in the test bed
// ("event<N>"). A client that exits between that search and the send has already removed its
// socket, and umockdev aborts on the "no such file" it then gets: it takes only a refused
// connection as a client that has gone. The runner's clients come and go (dfu-util, the updater
// started again and again) while Korvels are plugged, so a vanished event socket is reported as
// the refused connection it amounts to. Defined in the runner itself, this connect() is the one
// libumockdev calls; everything else goes on to the next definition unchanged.
#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>

namespace
{
bool isEventSocket(const sockaddr* address, socklen_t length)
{
    if (address == nullptr || address->sa_family != AF_UNIX || length <= sizeof(sa_family_t))
        return false;
    const auto* unixAddress = reinterpret_cast<const sockaddr_un*>(address);
    const std::size_t pathLength = strnlen(unixAddress->sun_path, length - sizeof(sa_family_t));
    const std::string_view path(unixAddress->sun_path, pathLength);
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    return name.substr(0, 5) == "event";
}
} // namespace

extern "C" int connect(int fd, const sockaddr* address, socklen_t length)
{
    using Connect = int (*)(int, const sockaddr*, socklen_t);
    static const auto next = reinterpret_cast<Connect>(dlsym(RTLD_NEXT, "connect"));
    if (next == nullptr)
    {
        errno = ENOSYS;
        return -1;
    }
    const int result = next(fd, address, length);
    if (result < 0 && errno == ENOENT && isEventSocket(address, length))
        errno = ECONNREFUSED;
    return result;
}
