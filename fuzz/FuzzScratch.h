// What the fuzz targets that read files share: a scratch folder of the process's own
// and the splitting of an input into texts at zero bytes.
//
//     static const FuzzScratch scratch("fdinfo");        // /dev/shm/qrx-fuzz-fdinfo-<pid>
//     std::string_view rest = ...;
//     const std::string_view first = NextPiece(rest);    // up to the first zero byte
//
// The folder is in /dev/shm where there is one, so that writing an input's files costs
// no disk and a run stays at hundreds of inputs a second; it goes with the object (at
// the end of the process for a static one).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <unistd.h>

class FuzzScratch
{
public:
    // An empty folder "qrx-fuzz-<name>-<process id>".
    explicit FuzzScratch(const std::string& name)
    {
        const std::filesystem::path base =
            std::filesystem::is_directory("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                      : std::filesystem::temp_directory_path();
        m_path = base / ("qrx-fuzz-" + name + "-" + std::to_string(::getpid()));
        std::filesystem::remove_all(m_path);
        std::filesystem::create_directories(m_path);
    }
    ~FuzzScratch()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    FuzzScratch(const FuzzScratch&) = delete;
    FuzzScratch& operator=(const FuzzScratch&) = delete;

    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// The text up to the first zero byte of `rest` (all of it when there is none); `rest`
// keeps what follows that byte, and is empty when there was none.
inline std::string_view NextPiece(std::string_view& rest)
{
    const std::size_t end = rest.find('\0');
    const std::string_view piece = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return piece;
}
