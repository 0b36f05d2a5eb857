// Reads arbitrary bytes as config.json and checks the settings in it.
#include "app/Config.h"

#include <cstdint>
#include <fstream>
#include <iostream>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    struct ScratchFile
    {
        std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("quorvane-config-fuzz-" + std::to_string(getpid()) + ".json");
        ~ScratchFile() { std::filesystem::remove(path); }
    };
    static const ScratchFile scratch;
    const std::filesystem::path& path = scratch.path;
    // The messages are expected; only crashes, leaks and sanitizer reports count.
    static const bool quiet = (std::cout.setstate(std::ios::badbit), true);
    (void)quiet;
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    if (const std::optional<Poco::JSON::Object> config = readConfig(path))
        readSettings(*config);
    return 0;
}
