// How long the server takes to read a keys file, and to find a bot by its key.
//
//   quorvane_keys_bench KEYS.json [KEYS.txt]     KEYS.txt: "NAME KEY" lines of the same bots
#include "routes/BotKeys.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        std::cerr << "usage: " << argv[0] << " KEYS.json [KEYS.txt]\n";
        return 2;
    }
    BotKeys keys(argv[1]);
    // The machine may be shared: the process's own CPU time beside the time on the clock.
    std::vector<double> reads, cpu;
    for (int i = 0; i < 5; ++i)
    {
        const std::clock_t started = std::clock();
        const Clock::time_point start = Clock::now();
        if (const std::optional<std::string> why = keys.reload())
        {
            std::cerr << argv[1] << ": " << *why << "\n";
            return 1;
        }
        reads.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        cpu.push_back(1000.0 * static_cast<double>(std::clock() - started) / CLOCKS_PER_SEC);
    }
    std::sort(reads.begin(), reads.end());
    std::sort(cpu.begin(), cpu.end());
    std::cout << "read " << keys.size() << " keys: median " << reads[2] << " ms, best " << reads[0]
              << " ms, worst " << reads[4] << " ms (of 5); CPU median " << cpu[2] << " ms, best " << cpu[0]
              << " ms\n";
    if (argc < 3)
        return 0;
    std::ifstream in(argv[2]);
    std::vector<std::pair<std::string, std::string>> bots;
    std::string name, key;
    while (in >> name >> key)
        bots.emplace_back(name, key);
    std::size_t found = 0;
    const std::clock_t started = std::clock();
    const Clock::time_point start = Clock::now();
    for (const auto& [bot, botKey] : bots)
        found += keys.nameOf(botKey) == bot;
    const double each = std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                        static_cast<double>(std::max<std::size_t>(bots.size(), 1));
    const double cpuEach = 1e9 * static_cast<double>(std::clock() - started) / CLOCKS_PER_SEC /
                           static_cast<double>(std::max<std::size_t>(bots.size(), 1));
    std::cout << "found " << found << " of " << bots.size() << " bots by their keys: " << each << " ns each ("
              << cpuEach << " ns of CPU)\n";
    return found == bots.size() ? 0 : 1;
}
