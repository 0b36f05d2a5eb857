/*
 * Runs the built server binary through the shell from a private temporary directory and collects
 * everything it prints. start() sends standard output and error into one pipe. A reader thread
 * appends each byte to _output under _mutex, notifies _changed, and sets _closed when the pipe
 * ends. waitFor(), servingPort(), output() and wait() read that shared state under the same mutex,
 * so start() must come first.
 */
#include "TestBinary.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/PipeStream.h>
#include <fstream>
#include <signal.h>

namespace fs = std::filesystem;

Binary::Binary() : _dir(_temp.path())
{
    fs::create_directories(_dir / "bin");
    fs::create_directories(_dir / "work");
    fs::copy_file(QUORVANE_BINARY, _dir / "bin" / "quorvane");
}

Binary::~Binary()
{
    if (_pHandle && Poco::Process::isRunning(*_pHandle))
        Poco::Process::kill(*_pHandle);
    if (_reader.joinable())
        _reader.join();
}

void Binary::writeFile(const fs::path& where, const std::string& text) const
{
    std::ofstream(where) << text;
}

namespace
{

// Wraps the text in single quotes for sh and writes each embedded quote as '\'' (close, escaped
// quote, reopen); for example it's becomes 'it'\''s'.
std::string quoted(const std::string& text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

} // namespace

void Binary::start(bool bareName, const std::vector<std::string>& args, const std::string& prelude)
{
    const std::string bin = (_dir / "bin").string();
    // exec makes the shell replace itself with the binary, so the launched process id that pid()
    // and signal() use is the binary's own; the bare-name form puts bin first on PATH.
    std::string command = prelude + (bareName ? "PATH=" + quoted(bin) + ":\"$PATH\" exec quorvane"
                                              : "exec " + quoted(bin + "/quorvane"));
    for (const std::string& arg : args)
        command += " " + quoted(arg);
    _started = std::chrono::steady_clock::now();
    _pHandle = std::make_unique<Poco::ProcessHandle>(
        Poco::Process::launch("/bin/sh", {"-c", command}, (_dir / "work").string(), nullptr, &_out, &_out));
    // The thread captures this, so the destructor and wait() join it before the object goes.
    _reader = std::thread(
        [this]
        {
            Poco::PipeInputStream in(_out);
            char c;
            while (in.get(c))
            {
                std::lock_guard<std::mutex> lock(_mutex);
                _output += c;
                _changed.notify_all();
            }
            std::lock_guard<std::mutex> lock(_mutex);
            _closed = true;
            _changed.notify_all();
        });
}

void Binary::signal(int number) const
{
    ::kill(_pHandle->id(), number);
}

std::string Binary::waitFor(const std::string& text, std::chrono::seconds limit)
{
    std::unique_lock<std::mutex> lock(_mutex);
    // Requires a newline after the text, so the whole line holding it has arrived; on timeout the
    // output so far is returned all the same.
    _changed.wait_for(lock, limit,
                      [&]
                      {
                          const std::size_t at = _output.find(text);
                          return at != std::string::npos &&
                                 _output.find('\n', at + text.size()) != std::string::npos;
                      });
    return _output;
}

std::pair<int, double> Binary::wait()
{
    {
        // A server that should have failed but serves would otherwise be waited on forever.
        std::unique_lock<std::mutex> lock(_mutex);
        if (!_changed.wait_for(lock, std::chrono::seconds(60), [this] { return _closed; }))
            Poco::Process::kill(*_pHandle);
    }
    const int status = _pHandle->wait();
    _reader.join();
    return {status, std::chrono::duration<double>(std::chrono::steady_clock::now() - _started).count()};
}

std::string Binary::output()
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _output;
}

Poco::UInt16 Binary::servingPort()
{
    const std::string prefix = "Navigation running on port: ";
    // Generous: a loaded machine under a sanitizer starts slowly.
    const std::string text = waitFor("\nPassword: ", std::chrono::seconds(60));
    // Waiting for the Password line means the banner line before it is complete; stoi reads the
    // digits after the prefix and stops at the line's end, so "port: 8123\n" gives 8123.
    const std::size_t at = text.find(prefix);
    return at == std::string::npos ? 0
                                   : static_cast<Poco::UInt16>(std::stoi(text.substr(at + prefix.size())));
}

Poco::UInt16 freePort()
{
    // Port 0 lets the system pick an unused port; the socket closes on return, so the port is free
    // again for the caller to bind.
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("0.0.0.0", 0));
    return socket.address().port();
}
