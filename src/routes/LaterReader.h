#pragma once

#include "front/LaterAnswer.h"
#include "world/MessageBoard.h"

#include <memory>

// The front's later answer, as the message board sees a waiting reader.
class LaterReader : public MessageWaiter
{
public:
    explicit LaterReader(std::shared_ptr<LaterAnswer> pAnswer) : _pAnswer(std::move(pAnswer)) {}
    bool waiting() const override { return _pAnswer->waiting(); }
    bool give(std::string answer) override { return _pAnswer->give(std::move(answer)); }

private:
    std::shared_ptr<LaterAnswer> _pAnswer;
};
