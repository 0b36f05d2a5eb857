#include "Worker.h"

#include "Connection.h"
#include "FrontContext.h"

#include <iostream>

namespace
{

bool exhausted(const asio::error_code& error)
{
    return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
           error == asio::error::no_memory;
}

} // namespace

Worker::Worker(FrontContext& context) : _context(context), _retry(_io) {}

void Worker::listen(asio::ip::tcp::acceptor acceptor, std::vector<Worker*> targets)
{
    _acceptor.emplace(std::move(acceptor));
    _targets = std::move(targets);
    // Said to Asio for every acceptor, duplicates included: its synchronous accept, which takes
    // what is queued, must then return at once rather than wait for a client.
    asio::error_code error;
    _acceptor->non_blocking(true, error);
    if (error)
        throw std::system_error(error, "non-blocking listener");
}

void Worker::startThread()
{
    if (_acceptor)
        asio::post(_io, [this] { accept(); });
    _guard.emplace(_io.get_executor());
    _thread = std::thread([this] { run(); });
}

void Worker::join()
{
    if (_thread.joinable())
        _thread.join();
}

void Worker::run()
{
    for (;;)
    {
        try
        {
            _io.run();
            return;
        }
        catch (const std::exception& exc)
        {
            _context.socketFailures.say(std::string("unexpected failure in a serving thread: ") + exc.what());
        }
    }
}

void Worker::accept()
{
    Worker& target = *_targets[_next++ % _targets.size()];
    // Taking the peer's address from the accept spares a system call per connection.
    _acceptor->async_accept(target.io(), _peer,
                            [this, &target](const asio::error_code& error, asio::ip::tcp::socket socket)
                            {
                                if (error == asio::error::operation_aborted)
                                    return;
                                // A connection taken just as the stop closed the acceptor is still
                                // served: its client has sent its request.
                                if (!error)
                                {
                                    auto pConnection = std::make_shared<Connection>(
                                        _context, target.io(), target._connections, target._wakes,
                                        std::move(socket), _peer);
                                    if (&target == this)
                                        pConnection->start();
                                    else
                                        asio::post(target.io(), [pConnection] { pConnection->start(); });
                                    if (!_acceptor->is_open())
                                        return;
                                    if (_targets.size() == 1)
                                        acceptQueued();
                                }
                                else if (!_acceptor->is_open())
                                {
                                    return;
                                }
                                else if (error != asio::error::connection_aborted)
                                {
                                    _context.acceptFailures.say(error.message());
                                    // Out of descriptors: make room, the oldest connection waiting on its
                                    // client first.
                                    if (exhausted(error))
                                        _context.room.closeOldest();
                                    // Accepting again at once would only spin on the same failure.
                                    _retry.expires_after(_context.limits.acceptRetry);
                                    _retry.async_wait(
                                        [this](const asio::error_code& e)
                                        {
                                            if (!e)
                                                accept();
                                        });
                                    return;
                                }
                                accept();
                            });
}

void Worker::acceptQueued()
{
    // A flood keeps the listen queue long; taking what waits there in one turn puts a bot
    // queued behind it before the work that flood makes (drains, refusals).
    constexpr int BATCH = 64;
    for (int i = 0; i < BATCH; ++i)
    {
        asio::error_code error;
        asio::ip::tcp::socket socket(_io);
        _acceptor->accept(socket, _peer, error);
        if (error)
            return; // nothing more queued, or a failure the next accept reports
        std::make_shared<Connection>(_context, _io, _connections, _wakes, std::move(socket), _peer)->start();
    }
}

void Worker::stopAccepting()
{
    if (!_acceptor)
        return;
    asio::error_code error;
    _acceptor->non_blocking(true, error);
    while (!error)
    {
        asio::ip::tcp::socket socket(_io);
        _acceptor->accept(socket, _peer, error);
        if (!error)
            std::make_shared<Connection>(_context, _io, _connections, _wakes, std::move(socket), _peer)
                ->start();
    }
    _acceptor->close(error);
}

void Worker::endWaits()
{
    _connections.forEach([](Connection& connection) { connection.stop(); });
}

void Worker::closeAll()
{
    _connections.forEach([](Connection& connection) { connection.close(); });
    _retry.cancel();
    _guard.reset();
}
