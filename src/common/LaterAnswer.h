#pragma once

#include <chrono>
#include <memory>
#include <string>

// An answer a handler gives later, for a request that waits for something to happen.
// The front keeps the connection waiting on its socket (holding no thread, counted among
// the waiting connections) until give() is called, the wait ends, or the server stops;
// the last two send the fallback body, or close the connection when there is none.
// Status and headers are those the handler set on the response before it asked to answer
// later.
class LaterAnswer
{
public:
    virtual ~LaterAnswer() = default;
    // From any thread; the first answer wins. False when the request no longer waits
    // (answered already, its wait ended, or its connection gone): nothing was sent.
    virtual bool give(std::string body) = 0;
    // The same with immutable bytes shared with other answers, held by reference.
    virtual bool giveShared(std::shared_ptr<const std::string> pBody) { return give(std::string(*pBody)); }
    // False once answered or its connection is gone; a holder may then drop it.
    virtual bool waiting() const = 0;
};
