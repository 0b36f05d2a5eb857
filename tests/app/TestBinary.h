#pragma once

#include <Poco/Pipe.h>
#include <Poco/Process.h>
#include <Poco/TemporaryFile.h>
#include <Poco/Types.h>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The real binary in a directory of its own, started through the shell exactly as an operator would.
class Binary
{
public:
    Binary();
    ~Binary();

    std::filesystem::path dir() const { return _dir; }
    void writeFile(const std::filesystem::path& where, const std::string& text) const;
    void configure(const std::string& text) const { writeFile(_dir / "bin" / "config.json", text); }

    // From the work directory, by full path or by bare name through PATH; standard error goes
    // to the same output as standard output.
    // The shell runs the prelude first, for example to set a limit.
    void start(bool bareName = false, const std::vector<std::string>& args = {},
               const std::string& prelude = "");
    int pid() const { return _pHandle->id(); }
    void signal(int number) const;

    // Waits until the output holds the text and the line it ends; returns everything printed so far.
    std::string waitFor(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(10));
    // Exit status and seconds from start to exit; a process still running after 60 s is killed.
    std::pair<int, double> wait();
    std::string output();
    // The port from the banner, 0 without one.
    Poco::UInt16 servingPort();

private:
    Poco::TemporaryFile _temp;
    std::filesystem::path _dir;
    Poco::Pipe _out;
    std::unique_ptr<Poco::ProcessHandle> _pHandle;
    std::thread _reader;
    std::mutex _mutex;
    std::condition_variable _changed;
    std::string _output;
    bool _closed = false; // the output's pipe, once the process has ended
    std::chrono::steady_clock::time_point _started;
};

// A port nothing listens on at the moment of the call.
Poco::UInt16 freePort();
