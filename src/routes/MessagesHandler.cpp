/*
 * Parses the messages route's query and answers it from the message board. It answers at once when
 * something is found, when the wait is zero or when the method is HEAD. Otherwise it hands back a
 * deferred answer that the board fills later. Query errors become 400 refusals before the board is
 * read.
 */
#include "MessagesHandler.h"

#include "EmptyAnswer.h"
#include "Query.h"
#include "ReadOnlyHandler.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace
{

// True only for 1 to maxDigits ASCII digits. An empty string fails, so seconds refuses "5." and
// ".5".
bool allDigits(const std::string& text, std::size_t maxDigits)
{
    if (text.empty() || text.size() > maxDigits)
        return false;
    for (char c : text)
    {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// Seconds, whole or with a fraction: "5", "0.5".
std::chrono::milliseconds seconds(const std::string& value, std::chrono::milliseconds most)
{
    const std::size_t point = value.find('.');
    const std::string whole = value.substr(0, point);
    const std::string fraction = point == std::string::npos ? "0" : value.substr(point + 1);
    char mostText[32];
    // The refusal text shows the limit with %g, so a 30000 ms limit reads as 30.
    std::snprintf(mostText, sizeof(mostText), "%g", static_cast<double>(most.count()) / 1000);
    const std::string reason = std::string("Invalid \"wait\": not a number of seconds from 0 to ") + mostText;
    if (!allDigits(whole, 6) || !allDigits(fraction, 9))
        throw BadQuery(reason);
    // Only digits and at most one point reach this line, so strtod reads all of it. The result is
    // rounded to whole milliseconds ("0.25" gives 250), and the limit is checked after rounding.
    const double given = std::strtod(value.c_str(), nullptr);
    const auto wait = std::chrono::milliseconds(static_cast<long long>(std::llround(given * 1000)));
    if (wait > most)
        throw BadQuery(reason);
    return wait;
}

struct Asked
{
    MessageBoard::Query query;
    std::chrono::milliseconds wait{0};
    std::optional<std::size_t> last;
};

Asked parseQuery(const std::string& uri, std::chrono::milliseconds maxWait, std::size_t maxNameBytes)
{
    Asked asked;
    if (std::optional<std::string> name = queryParameter(uri, "for"))
    {
        if (name->size() > maxNameBytes)
            throw BadQuery("Invalid \"for\": longer than " + std::to_string(maxNameBytes) + " bytes");
        asked.query.forName = std::move(*name);
    }
    if (const std::optional<std::string> after = queryParameter(uri, "after"))
        asked.query.after = wholeNumber("after", *after);
    if (const std::optional<std::string> wait = queryParameter(uri, "wait"))
        asked.wait = seconds(*wait, maxWait);
    // A value of last too large for size_t is clamped to SIZE_MAX rather than refused.
    if (const std::optional<std::string> last = queryParameter(uri, "last"))
        asked.last = static_cast<std::size_t>(std::min<Poco::UInt64>(wholeNumber("last", *last), SIZE_MAX));
    return asked;
}

} // namespace

void MessagesHandler::handle(MemoryRequest& request, MemoryResponse& response)
{
    Asked asked;
    try
    {
        asked = parseQuery(request.getURI(), _maxWait, _maxNameBytes);
    }
    catch (const BadQuery& exc)
    {
        sendRefusal(response, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST, exc.what());
        return;
    }

    // Keys per bot: a bot reads only what is for it.
    if (_pGuard && !_pGuard->mayReadFor(_bot, asked.query.forName, response))
        return;

    response.setContentType("application/json");
    ReadOnlyHandler::setReadingHeaders(response);
    std::optional<std::string> found = _pBoard->read(asked.query, asked.last);
    const bool head = request.getMethod() == Poco::Net::HTTPRequest::HTTP_HEAD;
    // HEAD never waits. With nothing found, the body is the board's none() text.
    if (found || asked.wait.count() == 0 || head)
    {
        response.sendBody(found ? std::move(*found) : std::string(MessageBoard::none()));
        return;
    }
    // Asked again under the board's lock, so that a message sent since is not missed.
    const std::shared_ptr<LaterAnswer> pLater = response.answerLater(asked.wait, MessageBoard::none());
    if (_pGuard)
        _pGuard->holdWait(caller(), pLater, std::string(MessageBoard::none()));
    // From here the board either answers pLater at once or keeps it, and the answer made with
    // none() stands for the wait's end.
    _pBoard->readOrWait(asked.query, pLater, asked.last);
}
