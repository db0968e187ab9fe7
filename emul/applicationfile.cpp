/*
 * Reads an application file whole into memory, refusing what is not a regular file or is larger
 * than the limit. The path is checked before opening, and the amount read is checked again at the
 * end, since the file can change in between. The POSIX version also checks the opened descriptor;
 * the other relies on the standard library alone. Either way the result is the full text, or
 * nothing with a reason in error.
 */
#include "applicationfile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#if defined(__unix__) || defined(__APPLE__)
#define EMUL_POSIX_FILES 1
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace emul
{
namespace
{

std::string tooLarge()
{
    return "it is larger than " + std::to_string(MaxApplicationFileBytes / (1024 * 1024)) + " MiB";
}

#ifdef EMUL_POSIX_FILES

// Gives the reason a file is refused, or nothing for a regular one. Both stat and fstat follow
// symbolic links, so a link is judged by its target.
std::optional<std::string> kindProblem(const struct stat &info)
{
    if (S_ISREG(info.st_mode))
        return std::nullopt;
    if (S_ISDIR(info.st_mode))
        return "it is a folder";
    if (S_ISFIFO(info.st_mode))
        return "it is a FIFO, not a regular file";
    if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode))
        return "it is a device, not a regular file";
    if (S_ISSOCK(info.st_mode))
        return "it is a socket, not a regular file";
    return "it is not a regular file";
}

// Kind before size, because st_size says little about anything but a regular file. A file of
// exactly the limit passes.
std::optional<std::string> problemOf(const struct stat &info)
{
    if (auto problem = kindProblem(info))
        return problem;
    if (info.st_size > MaxApplicationFileBytes)
        return tooLarge();
    return std::nullopt;
}

#endif

} // namespace

#ifdef EMUL_POSIX_FILES

std::optional<std::string> readApplicationFile(const std::filesystem::path &path,
                                               std::string *error)
{
    // Lets each failure be a single return; error may be null when the caller wants no reason.
    const auto failed = [&](std::string why) -> std::optional<std::string> {
        if (error)
            *error = std::move(why);
        return std::nullopt;
    };
    struct stat before {
    };
    // The kind first, from the path alone: opening a FIFO for reading waits for a writer.
    if (::stat(path.c_str(), &before) != 0)
        return failed(std::strerror(errno));
    if (auto problem = problemOf(before))
        return failed(*problem);
    // Without blocking, in case something else was put at the path in the meantime; what was
    // opened is checked again.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return failed(std::strerror(errno));
    struct stat opened {
    };
    // From here on failures are kept in problem instead of returned at once, so that every path
    // reaches the close below.
    std::optional<std::string> problem;
    if (::fstat(fd, &opened) != 0)
        problem = std::strerror(errno);
    else
        problem = problemOf(opened);
    std::string text;
    // One byte more than allowed tells a file that grew past the limit.
    const auto cap = static_cast<std::size_t>(MaxApplicationFileBytes) + 1;
    char buffer[65536];
    while (!problem && text.size() < cap) {
        // Asks for no more than is left up to cap: with 10 bytes to go it reads at most 10, so
        // text cannot grow past one byte over the limit.
        const ssize_t n = ::read(fd, buffer, std::min(cap - text.size(), sizeof buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            problem = std::strerror(errno);
        else if (n == 0)
            break;
        else
            text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // The size seen earlier was only a snapshot; the bytes actually read decide.
    if (!problem && text.size() > static_cast<std::size_t>(MaxApplicationFileBytes))
        problem = tooLarge();
    if (problem)
        return failed(*problem);
    return text;
}

#else

std::optional<std::string> readApplicationFile(const std::filesystem::path &path,
                                               std::string *error)
{
    const auto failed = [&](std::string why) -> std::optional<std::string> {
        if (error)
            *error = std::move(why);
        return std::nullopt;
    };
    std::error_code code;
    const std::filesystem::file_status status = std::filesystem::status(path, code);
    if (code)
        return failed(code.message());
    if (std::filesystem::is_directory(status))
        return failed("it is a folder");
    if (!std::filesystem::is_regular_file(status))
        return failed("it is not a regular file");
    const auto size = std::filesystem::file_size(path, code);
    if (code)
        return failed(code.message());
    if (size > static_cast<std::uintmax_t>(MaxApplicationFileBytes))
        return failed(tooLarge());
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return failed(std::strerror(errno));
    // One byte over the limit, as above: if that last byte gets filled, the file is too large.
    std::string text(static_cast<std::size_t>(MaxApplicationFileBytes) + 1, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer sets eof and fail, which is the normal case here; only bad
    // means a real read error.
    if (file.bad())
        return failed("cannot be read");
    // Cuts off the unused zero bytes: for a file of 300 bytes gcount() is 300, and so is the size
    // of the text.
    text.resize(static_cast<std::size_t>(file.gcount()));
    if (text.size() > static_cast<std::size_t>(MaxApplicationFileBytes))
        return failed(tooLarge());
    return text;
}

#endif

} // namespace emul
