#pragma once

#include "common/AnswerStream.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

// A stream as the front holds it, for tests: keeps what was pushed, in order, until the
// test ends it (as a client leaving or a queue past its limit does).
class TestStream : public AnswerStream
{
public:
    bool push(std::shared_ptr<const std::string> piece) override
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (!_open)
            return false;
        _pieces.push_back(std::move(piece));
        return true;
    }
    bool open() const override
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _open;
    }
    void cut() override { end(); }
    void end()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _open = false;
    }
    std::vector<std::shared_ptr<const std::string>> pieces() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _pieces;
    }
    // Every piece's text, in order.
    std::vector<std::string> texts() const
    {
        std::vector<std::string> out;
        for (const auto& pPiece : pieces())
            out.push_back(*pPiece);
        return out;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _pieces.clear();
    }

private:
    mutable std::mutex _mutex;
    bool _open = true;
    std::vector<std::shared_ptr<const std::string>> _pieces;
};
