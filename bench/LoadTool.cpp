// Simulates bots: each report on a fresh TCP connection with the password header,
// the answer read to the end of the connection; with --keep each bot keeps one
// connection and reads every answer by its length.
//
//   quorvane_load --port P --password PW --players N [--threads T] [--rate R] [--seconds S]
//                 [--idle I] [--trickle K] [--first F] [--tls] [--prefix /alpha] [--pages G]
//                 [--keep]
//
// Without --rate every thread reports as fast as it can; with it, every bot reports
// R times a second and latency counts from the moment its report was due; reports still
// unsent 10 s after the end count as errors, so a stalled server cannot stretch a run
// without bound. --keep reconnects whenever the server closes and counts it. --idle holds
// I connections open that send nothing, --trickle K more that send a request header
// one byte a second, --half H more that send half a request line; any the server closes
// are opened again. --slow S password holders report and read their answers 64 KB every
// 8 s. Bots are named botNNNNN from F (default 0) on, padded with '_' to --name-bytes.
// --keys FILE ("NAME KEY" lines) gives bots their own keys, sent instead of the password.
// --tls reports over TLS (the loiterers stay plain TCP); --prefix goes before the path.
// --pages G polls /map.json once a second from each of G threads, as G open map pages do.
// --near R asks each report for the players within R (--limit K: the K nearest); the bots
// then live in a cube sized so that, spread evenly, each has about --neighbours N (50)
// players within R, itself included, and each reports from a random point within R/8 per
// axis (--step S: within S) of a spot of its own. --connections C shares C kept connections among the
// bots in turn (default one each): worlds with more bots than the machine has descriptors,
// or worlds of different sizes compared over the same number of connections. --batch B (with --rate
// and --keep) gathers the reports due within the next 10 ms and sends up to B of them at once
// on one kept connection, then reads their answers: a load that keeps a large world alive at
// less cost to the machine, each report's latency still counted from when it was due.
#include "KeptConnection.h"
#include "LoadSocket.h"
#include "Loiterers.h"
#include <Poco/Exception.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace
{

struct Options
{
    std::string host = "127.0.0.1";
    Poco::UInt16 port = 0;
    std::string password;
    int players = 100;
    int threads = 8;
    double rate = 0; // reports per second per bot; 0: as fast as possible
    double seconds = 10;
    int idle = 0;
    int trickle = 0;
    int first = 0;
    int half = 0;       // connections that send half a request line
    int slow = 0;       // password holders that read their answers slowly
    int nameBytes = 0;  // names padded to this length
    std::string prefix; // before /updatePosition, e.g. /alpha for a world behind nginx
    int pages = 0;
    bool keep = false;   // one kept connection per bot
    long long near = -1; // the radius asked for; -1: no near
    int limit = 0;
    double neighbours = 50;
    double step = -1;    // a near bot's largest step per axis; -1: R/8
    int connections = 0; // kept connections shared by the bots; 0: one per bot
    int batch = 1;       // reports sent at once on a kept connection
    double side = 0;     // of a near world's cube, from worldSide
    // Each bot's own key, sent instead of the password (--keys FILE: "NAME KEY" lines).
    std::unordered_map<std::string, std::string> keys;
};

bool readKeys(const std::string& file, Options& options)
{
    std::ifstream in(file);
    std::string name, key;
    while (in >> name >> key)
        options.keys[name] = key;
    if (!in.eof())
        std::cerr << "cannot read the keys in " << file << "\n";
    return in.eof() && !options.keys.empty();
}

// Where the bots of a near world are: an even spread in a cube whose side gives each bot
// about the wanted neighbours within the radius, itself included. Bots near a face see
// less of their ball, so the side is found by bisection on a sampled mean rather than
// from the ball's volume alone.
double worldSide(const Options& options)
{
    const double radius = static_cast<double>(std::max(options.near, 1LL));
    const double ball = 4.0 / 3.0 * 3.14159265358979 * radius * radius * radius;
    const auto neighbours = [&](double edge)
    {
        std::mt19937 random(5);
        std::uniform_real_distribution<double> unit(0, 1), offset(-radius, radius);
        int inside = 0;
        const int samples = 40000;
        for (int i = 0; i < samples;)
        {
            const double dx = offset(random), dy = offset(random), dz = offset(random);
            if (dx * dx + dy * dy + dz * dz > radius * radius)
                continue;
            ++i;
            const auto in = [&](double d)
            {
                const double at = unit(random) * edge + d;
                return at >= 0 && at <= edge;
            };
            inside += in(dx) && in(dy) && in(dz);
        }
        // The reporter, and the others in the part of its ball that lies in the cube.
        return 1 + (options.players - 1) * ball * inside / samples / (edge * edge * edge);
    };
    double low = radius / 100, high = radius * 1e6;
    for (int step = 0; step < 60; ++step)
    {
        const double middle = std::sqrt(low * high);
        (neighbours(middle) > options.neighbours ? low : high) = middle;
    }
    return high;
}

struct Position
{
    double x = 0, y = 0, z = 0;
};

struct Totals
{
    std::vector<std::uint32_t> latencies; // microseconds
    std::map<std::string, long> errors;
    long bytes = 0;
    long connections = 0; // opened by kept-connection bots
    long reconnects = 0;
};

std::atomic<long> done{0};
std::atomic<bool> stopping{false};

std::string requestOf(const Options& options, const std::string& padded, const std::string& coordinates)
{
    const std::string body = "{\"PlayerName\": \"" + padded + "\", " + coordinates + "}";
    std::string path = options.prefix + "/updatePosition";
    if (options.near >= 0)
    {
        path += "?near=" + std::to_string(options.near);
        if (options.limit > 0)
            path += "&limit=" + std::to_string(options.limit);
    }
    const auto key = options.keys.find(padded);
    const std::string& credential = key == options.keys.end() ? options.password : key->second;
    return "POST " + path + " HTTP/1.1\r\nHost: " + options.host + "\r\nPassword: " + credential +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

std::string botName(const Options& options, int bot)
{
    char name[32];
    std::snprintf(name, sizeof(name), "bot%05d", options.first + bot);
    std::string padded = name;
    if (options.nameBytes > static_cast<int>(padded.size()))
        padded.resize(static_cast<std::size_t>(options.nameBytes), '_');
    return padded;
}

// A bot of a near world: somewhere within the step of its spot in each axis, wrapped into
// the cube. About a fixed spot rather than a walk: a walk drifts, and the tool's next run,
// starting from the spots again, would open with every bot leaping back, a burst of
// enters and leaves that no game makes.
std::string movedReport(const Options& options, int bot, const Position& spot, std::mt19937& random)
{
    const double side = options.side;
    const double step = options.step >= 0 ? options.step : static_cast<double>(options.near) / 8;
    std::uniform_real_distribution<double> move(-step, step);
    const auto wrap = [side](double value) { return std::fmod(value + side, side); };
    const Position at{wrap(spot.x + move(random)), wrap(spot.y + move(random)), wrap(spot.z + move(random))};
    const auto text = [](double value) { return std::to_string(static_cast<unsigned long long>(value)); };
    return requestOf(options, botName(options, bot),
                     "\"X\": " + text(at.x) + ", \"Y\": " + text(at.y) + ", \"Z\": " + text(at.z));
}

std::string reportOf(const Options& options, int bot, long sequence)
{
    return requestOf(options, botName(options, bot),
                     "\"X\": " + std::to_string(sequence % 100000) + ", \"Y\": " + std::to_string(bot) +
                         ", \"Z\": 7");
}

// One exchange; returns the error kind, or an empty string on a 200 answer.
std::string exchange(const Poco::Net::SocketAddress& address, const std::string& request, long& bytes)
{
    try
    {
        Poco::Net::StreamSocket socket = connectSocket(address, Poco::Timespan(5, 0));
        socket.setReceiveTimeout(Poco::Timespan(10, 0));
        socket.setNoDelay(true);
        socket.sendBytes(request.data(), static_cast<int>(request.size()));
        char buffer[65536];
        std::string head;
        long received = 0;
        for (;;)
        {
            const int n = socket.receiveBytes(buffer, sizeof(buffer));
            if (n <= 0)
                break;
            if (head.size() < 12)
                head.append(buffer, static_cast<std::size_t>(std::min(n, 12)));
            received += n;
        }
        bytes += received;
        if (head.size() < 12)
            return "closed without answer";
        if (head.compare(9, 3, "200") != 0)
            return "status " + head.substr(9, 3);
        return "";
    }
    catch (const Poco::Exception&)
    {
        return failureOf();
    }
}

void record(Totals& totals, const std::string& error, Clock::time_point from)
{
    if (!error.empty())
        ++totals.errors[error];
    else
        totals.latencies.push_back(static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - from).count()));
    done.fetch_add(1, std::memory_order_relaxed);
}

void runThread(const Options& options, int index, Clock::time_point end, Totals& totals)
{
    const Poco::Net::SocketAddress address(options.host, options.port);
    std::vector<int> bots;
    for (int bot = index; bot < options.players; bot += options.threads)
        bots.push_back(bot);
    if (bots.empty())
        return;
    std::vector<std::unique_ptr<KeptConnection>> kept;
    if (options.keep)
    {
        std::size_t count = bots.size();
        if (options.connections > 0)
            count = static_cast<std::size_t>(
                std::max(1, (options.connections + options.threads - 1 - index) / options.threads));
        for (std::size_t i = 0; i < count; ++i)
            kept.push_back(std::make_unique<KeptConnection>(address));
    }
    // A near world's bots have their spots spread evenly over its cube, the same in every run.
    std::mt19937 random(static_cast<unsigned>(index) * 7919u + 23u);
    std::vector<Position> spots(bots.size());
    if (options.near >= 0)
    {
        std::uniform_real_distribution<double> anywhere(0, options.side);
        for (Position& at : spots)
            at = {anywhere(random), anywhere(random), anywhere(random)};
    }
    std::size_t turn = 0; // the kept connection the next report goes over
    const auto report = [&](std::size_t i, long sequence)
    {
        const std::string request = options.near >= 0 ? movedReport(options, bots[i], spots[i], random)
                                                      : reportOf(options, bots[i], sequence);
        if (!options.keep)
            return exchange(address, request, totals.bytes);
        turn = (turn + 1) % kept.size();
        return kept[turn]->exchange(request, totals.bytes);
    };
    const auto countConnections = [&]
    {
        for (const auto& connection : kept)
        {
            totals.connections += connection->connections();
            totals.reconnects += connection->reconnects();
        }
    };
    long sequence = 0;
    if (options.rate <= 0)
    {
        for (std::size_t i = 0; Clock::now() < end; i = (i + 1) % bots.size())
        {
            const Clock::time_point start = Clock::now();
            record(totals, report(i, ++sequence), start);
        }
        countConnections();
        return;
    }
    // Each bot is due every 1/rate seconds; its first report is spread over the period.
    const auto period =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / options.rate));
    std::vector<Clock::time_point> due(bots.size());
    const Clock::time_point begin = Clock::now();
    for (std::size_t i = 0; i < bots.size(); ++i)
        due[i] = begin + period * static_cast<long>(bots[i]) / options.players;
    const Clock::time_point giveUp = end + std::chrono::seconds(10);
    for (;;)
    {
        const std::size_t i =
            static_cast<std::size_t>(std::min_element(due.begin(), due.end()) - due.begin());
        if (due[i] >= end)
            break;
        if (Clock::now() >= giveUp)
        {
            // Every report still due is unanswered, and far past a second late.
            for (Clock::time_point& next : due)
            {
                for (; next < end; next += period)
                    record(totals, "unsent by the end", next);
            }
            break;
        }
        std::this_thread::sleep_until(due[i]);
        if (options.batch > 1 && options.keep)
        {
            // Every report due within the window, at most batch of them, in one write.
            const Clock::time_point now = Clock::now();
            const Clock::time_point until = now + std::chrono::milliseconds(10);
            std::vector<std::string> requests;
            std::vector<std::size_t> sent;
            for (std::size_t j = 0; j < bots.size() && sent.size() < static_cast<std::size_t>(options.batch);
                 ++j)
            {
                if (due[j] >= end || due[j] > until)
                    continue;
                requests.push_back(options.near >= 0 ? movedReport(options, bots[j], spots[j], random)
                                                     : reportOf(options, bots[j], ++sequence));
                sent.push_back(j);
            }
            turn = (turn + 1) % kept.size();
            const std::vector<std::string> errors = kept[turn]->exchangeAll(requests, totals.bytes);
            for (std::size_t k = 0; k < sent.size(); ++k)
            {
                record(totals, errors[k], std::min(due[sent[k]], now));
                due[sent[k]] += period;
            }
            continue;
        }
        record(totals, report(i, ++sequence), due[i]);
        due[i] += period;
    }
    countConnections();
}

double percentile(const std::vector<std::uint32_t>& sorted, double p)
{
    if (sorted.empty())
        return 0;
    const std::size_t at =
        std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())));
    return sorted[at] / 1000.0;
}

bool parse(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; i += 2)
    {
        const std::string key = argv[i];
        if (key == "--tls") // a flag: no value follows
        {
            useTls();
            --i;
            continue;
        }
        if (key == "--keep")
        {
            options.keep = true;
            --i;
            continue;
        }
        if (i + 1 == argc)
            return false;
        const std::string value = argv[i + 1];
        if (key == "--host")
            options.host = value;
        else if (key == "--port")
            options.port = static_cast<Poco::UInt16>(std::stoi(value));
        else if (key == "--password")
            options.password = value;
        else if (key == "--players")
            options.players = std::stoi(value);
        else if (key == "--threads")
            options.threads = std::stoi(value);
        else if (key == "--rate")
            options.rate = std::stod(value);
        else if (key == "--seconds")
            options.seconds = std::stod(value);
        else if (key == "--idle")
            options.idle = std::stoi(value);
        else if (key == "--trickle")
            options.trickle = std::stoi(value);
        else if (key == "--first")
            options.first = std::stoi(value);
        else if (key == "--half")
            options.half = std::stoi(value);
        else if (key == "--slow")
            options.slow = std::stoi(value);
        else if (key == "--name-bytes")
            options.nameBytes = std::stoi(value);
        else if (key == "--prefix")
            options.prefix = value;
        else if (key == "--pages")
            options.pages = std::stoi(value);
        else if (key == "--near")
            options.near = std::stoll(value);
        else if (key == "--limit")
            options.limit = std::stoi(value);
        else if (key == "--step")
            options.step = std::stod(value);
        else if (key == "--neighbours")
            options.neighbours = std::stod(value);
        else if (key == "--batch")
            options.batch = std::stoi(value);
        else if (key == "--connections")
            options.connections = std::stoi(value);
        else if (key == "--keys")
        {
            if (!readKeys(value, options))
                return false;
        }
        else
            return false;
    }
    return options.port != 0 && options.players > 0 && options.threads > 0 && options.near <= 4294967295LL &&
           (options.limit == 0 || options.near >= 0);
}

void raiseOpenFileLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
    {
        std::perror("getrlimit");
        return;
    }
    if (limit.rlim_cur < limit.rlim_max)
    {
        limit.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            std::perror("setrlimit");
    }
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parse(argc, argv, options))
    {
        std::cerr << "usage: " << argv[0]
                  << " --port P --password PW [--players N] [--threads T] [--rate R] [--seconds S] [--host H]"
                     " [--idle I] [--trickle K] [--half H] [--slow S] [--name-bytes B] [--first F] [--tls] "
                     "[--prefix /P] [--pages G] [--keep] [--connections C] [--near R [--limit K] "
                     "[--neighbours N] [--step S]] [--keys FILE]\n";
        return 2;
    }
    // A kept connection the server has closed must fail a send, not end the process.
    if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR)
    {
        std::perror("signal");
        return 1;
    }
    raiseOpenFileLimit();
    if (options.near >= 0)
        options.side = worldSide(options);
    const Poco::Net::SocketAddress address(options.host, options.port);
    Loiterers loiterers(address, options.idle, options.half, options.trickle);
    SlowReaders readers(address, reportOf(options, options.players, 0), options.slow);

    const Clock::time_point start = Clock::now();
    const Clock::time_point end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
    std::vector<Totals> totals(static_cast<std::size_t>(options.threads));
    std::vector<std::thread> threads;
    for (int t = 0; t < options.threads; ++t)
        threads.emplace_back(runThread, std::cref(options), t, end,
                             std::ref(totals[static_cast<std::size_t>(t)]));

    // Map pages: each polls once a second, the pages spread over the second.
    std::vector<Totals> pageTotals(static_cast<std::size_t>(options.pages));
    std::vector<std::thread> pages;
    for (int page = 0; page < options.pages; ++page)
        pages.emplace_back(
            [&, page]
            {
                const Poco::Net::SocketAddress address(options.host, options.port);
                const std::string poll = "GET /map.json HTTP/1.1\r\nHost: " + options.host +
                                         "\r\nPassword: " + options.password + "\r\n\r\n";
                Totals& totals = pageTotals[static_cast<std::size_t>(page)];
                for (Clock::time_point due = start + std::chrono::milliseconds(1000 * page / options.pages);
                     due < end; due += std::chrono::seconds(1))
                {
                    std::this_thread::sleep_until(due);
                    const std::string error = exchange(address, poll, totals.bytes);
                    if (!error.empty())
                        ++totals.errors["page " + error];
                    else
                        totals.latencies.push_back(0);
                }
            });

    std::thread progress;
    if (isatty(STDERR_FILENO) && options.seconds > 3)
    {
        progress = std::thread(
            [&]
            {
                while (!stopping.load())
                {
                    std::this_thread::sleep_for(std::chrono::milliseconds(500));
                    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
                    std::fprintf(stderr, "\r%5.1f s  %8ld updates  %8.0f/s ", elapsed, done.load(),
                                 static_cast<double>(done.load()) / elapsed);
                }
                std::fprintf(stderr, "\r%60s\r", "");
            });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (std::thread& thread : pages)
        thread.join();
    stopping = true;
    if (progress.joinable())
        progress.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    Totals all;
    long reportErrors = 0;
    for (Totals& part : totals)
    {
        all.latencies.insert(all.latencies.end(), part.latencies.begin(), part.latencies.end());
        for (const auto& [kind, count] : part.errors)
        {
            all.errors[kind] += count;
            reportErrors += count;
        }
        all.bytes += part.bytes;
        all.connections += part.connections;
        all.reconnects += part.reconnects;
    }
    std::size_t polls = 0;
    for (Totals& part : pageTotals)
    {
        polls += part.latencies.size();
        for (const auto& [kind, count] : part.errors)
            all.errors[kind] += count;
    }
    std::sort(all.latencies.begin(), all.latencies.end());
    long errors = 0;
    for (const auto& entry : all.errors)
        errors += entry.second;
    const std::size_t withinSecond = static_cast<std::size_t>(
        std::upper_bound(all.latencies.begin(), all.latencies.end(), 1000000u) - all.latencies.begin());
    std::printf("players=%d threads=%d rate=%g seconds=%.1f idle=%d trickle=%d half=%d reopened=%ld slow=%d "
                "slow_answers=%ld\n",
                options.players, options.threads, options.rate, elapsed, options.idle, options.trickle,
                options.half, loiterers.reopened(), options.slow, readers.answers());
    std::printf("updates/s=%.0f p50_ms=%.2f p99_ms=%.2f max_ms=%.2f answer_MB/s=%.1f ok=%zu errors=%ld\n",
                static_cast<double>(all.latencies.size()) / elapsed, percentile(all.latencies, 0.50),
                percentile(all.latencies, 0.99), all.latencies.empty() ? 0.0 : all.latencies.back() / 1000.0,
                static_cast<double>(all.bytes) / elapsed / 1e6, all.latencies.size(), errors);
    std::printf("within_1s=%zu of=%zu\n", withinSecond,
                all.latencies.size() + static_cast<std::size_t>(reportErrors));
    // Everything read per answered report: the status line and headers (about 120 bytes) and the body.
    std::printf("answer_bytes/report=%.0f\n",
                all.latencies.empty()
                    ? 0.0
                    : static_cast<double>(all.bytes) / static_cast<double>(all.latencies.size()));
    if (options.near >= 0)
        std::printf("near=%lld limit=%d neighbours=%g world_side=%.0f\n", options.near, options.limit,
                    options.neighbours, options.side);
    if (options.keep)
        std::printf("keep=1 connections=%ld reconnects=%ld\n", all.connections, all.reconnects);
    if (options.pages > 0)
        std::printf("pages=%d page_polls=%zu\n", options.pages, polls);
    for (const auto& [kind, count] : all.errors)
        std::printf("error %s: %ld\n", kind.c_str(), count);
    return 0;
}
