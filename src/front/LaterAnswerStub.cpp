// Until the front answers later: every handler answers at once.
#include "LaterAnswer.h"

std::shared_ptr<LaterAnswer> answerLater(Poco::Net::HTTPServerResponse&, std::chrono::milliseconds,
                                         std::string)
{
    return nullptr;
}
