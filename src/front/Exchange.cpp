/*
 * This turns a parsed request into a WireAnswer. decide asks the gate on the header and keeps an
 * admitted handler. run later has that handler, or one made by the factory, answer the whole
 * request. answer shapes the result, and failed turns any exception or missing answer into a
 * logged 500. wireAnswer sets the version, date, length or chunking, and keep-alive, writes the
 * header as text, and drops the body for HEAD and for bodyless statuses.
 */
#include "Exchange.h"

#include "HeldAnswer.h"
#include "common/Refusal.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Timestamp.h>
#include <sstream>

namespace
{

// Statuses below 200, and 204 and 304, carry no body, so they get no length and keep no body
// bytes.
bool hasBody(int status)
{
    return status >= 200 && status != 204 && status != 304;
}

// Sets what the front alone decides, the length and whether the connection stays, and
// writes the header.
WireAnswer wireAnswer(Poco::Net::HTTPResponse& response, std::string&& body, const std::string& version,
                      bool keep, bool head, std::shared_ptr<const std::string> pShared = nullptr,
                      bool streams = false)
{
    WireAnswer answer;
    answer.status = static_cast<int>(response.getStatus());
    const bool http10 = version == Poco::Net::HTTPMessage::HTTP_1_0;
    // Any version other than HTTP/1.0 is answered as HTTP/1.1.
    response.setVersion(http10 ? version : Poco::Net::HTTPMessage::HTTP_1_1);
    response.setDate(Poco::Timestamp());
    // A stream has no length: chunks over HTTP/1.1, the close over HTTP/1.0.
    response.setChunkedTransferEncoding(streams && !http10);
    // When there is a shared body, its size gives the length, and the empty own body is not
    // measured.
    if (streams)
        response.erase(Poco::Net::HTTPMessage::CONTENT_LENGTH);
    else if (hasBody(answer.status))
        response.setContentLength64(static_cast<Poco::Int64>(pShared ? pShared->size() : body.size()));
    else
        response.erase(Poco::Net::HTTPMessage::CONTENT_LENGTH);
    response.setKeepAlive(keep);
    std::ostringstream out;
    response.write(out);
    answer.head = out.str();
    // For HEAD, the header keeps the length of the body that would have been sent, while the
    // body's bytes are dropped.
    if (!head && hasBody(answer.status))
    {
        answer.body = std::move(body);
        answer.pShared = std::move(pShared);
    }
    return answer;
}

// What a log line may show of a request: its method and path, printable and short.
std::string describe(const Poco::Net::HTTPRequest& request)
{
    // The query is cut off before logging; for example, "GET /a?b=1" becomes "GET /a".
    std::string text = request.getMethod() + " " + request.getURI().substr(0, request.getURI().find('?'));
    if (text.size() > 120)
        text.resize(120);
    for (char& c : text)
    {
        // With a signed char, bytes of 0x80 and up are negative, so the first test replaces them
        // too.
        if (c < 0x20 || c > 0x7e)
            c = '?';
    }
    return text;
}

} // namespace

bool Exchange::isHead() const
{
    return _request.getMethod() == Poco::Net::HTTPRequest::HTTP_HEAD;
}

bool Exchange::decide(RequestGate& gate, WireAnswer& refusal, FailureLog& failures)
{
    RequestGate::Decision decision;
    // An exception from the gate answers the header with a 500 that closes the connection.
    try
    {
        decision = gate.decide(_request);
    }
    catch (const Poco::Exception& exc)
    {
        refusal = failed(exc.displayText(), false, failures);
        return false;
    }
    catch (const std::exception& exc)
    {
        refusal = failed(exc.what(), false, failures);
        return false;
    }
    if (!decision.admitted)
    {
        // A refusal without a handler of its own gets the 501 from answer. Every refusal is sent
        // with keep false.
        MemoryHandler* pRefusal = decision.pHandler.get();
        refusal = answer(
            pRefusal != nullptr, [&] { pRefusal->handle(_request, _response); }, false, failures);
        return false;
    }
    _pHandler = std::move(decision.pHandler);
    _decided = true;
    return true;
}

WireAnswer Exchange::run(Poco::Net::HTTPRequestHandlerFactory& factory, bool keep, FailureLog& failures)
{
    // An admitted request reuses the gate's handler. Only without a decision is the factory asked,
    // and a null handler from it gives a 501.
    if (_decided)
        return answer(
            true, [&] { _pHandler->handle(_request, _response); }, keep, failures);
    std::unique_ptr<Poco::Net::HTTPRequestHandler> pHandler;
    try
    {
        pHandler.reset(factory.createRequestHandler(_request));
    }
    catch (const Poco::Exception& exc)
    {
        return failed(exc.displayText(), keep, failures);
    }
    catch (const std::exception& exc)
    {
        return failed(exc.what(), keep, failures);
    }
    return answer(
        pHandler != nullptr, [&] { pHandler->handleRequest(_request, _response); }, keep, failures);
}

template <class Handle>
WireAnswer Exchange::answer(bool handled, Handle handle, bool keep, FailureLog& failures)
{
    // A request refused without a handler of its own (missing or wrong password): 501.
    if (!handled)
    {
        Poco::Net::HTTPResponse refused(Poco::Net::HTTPResponse::HTTP_NOT_IMPLEMENTED);
        return wireAnswer(refused, std::string(), _request.getVersion(), keep, isHead());
    }
    std::string problem;
    try
    {
        if (isHead())
            _response.noStreams();
        handle();
        if (const auto& pHeld = _response.held())
        {
            // A held answer that does not stream returns an empty WireAnswer with status 0; the
            // real answer comes later through complete.
            if (!pHeld->streams())
                return WireAnswer();
            // A stream ends only with its connection.
            _streamChunked = _request.getVersion() != Poco::Net::HTTPMessage::HTTP_1_0;
            // A stream's header is written with keep false and head true, so no body goes with it
            // and its pieces follow on their own.
            return wireAnswer(_response, std::string(), _request.getVersion(), false, true, nullptr, true);
        }
        if (_response.sent())
            return wireAnswer(_response, std::move(_response.body()), _request.getVersion(), keep, isHead(),
                              _response.sharedBody());
        // This is reached only when the handler returned normally, having sent nothing and held
        // nothing.
        problem = "the handler sent no answer";
    }
    catch (const Poco::Exception& exc)
    {
        problem = exc.displayText();
    }
    catch (const std::exception& exc)
    {
        problem = exc.what();
    }
    return failed(problem, keep, failures);
}

WireAnswer Exchange::failed(const std::string& problem, bool keep, FailureLog& failures)
{
    failures.say(describe(_request) + ": " + problem);
    Poco::Net::HTTPResponse failed(Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR);
    return wireAnswer(failed, std::string(), _request.getVersion(), keep, isHead());
}

void Exchange::headerParsed()
{
    // A field is a node of the header's tree holding two strings: about this much besides
    // their text.
    constexpr std::size_t FIELD_BYTES = 128;
    // Capacities are used rather than sizes, because allocation is what is held. For example,
    // three fields whose name and value capacities total 20 each add 3 × (128 + 20) = 444 bytes.
    _headerBytes = _request.getMethod().capacity() + _request.getURI().capacity();
    for (const auto& [name, value] : _request)
        _headerBytes += FIELD_BYTES + name.capacity() + value.capacity();
}

std::size_t Exchange::heldBytes() const
{
    // The held answer's own bytes are added only while the response holds one.
    std::size_t bytes = sizeof(Exchange) + _headerBytes + _request.body().capacity();
    bytes += _response.body().capacity();
    if (_response.held())
        bytes += _response.held()->heldBytes();
    return bytes;
}

// The status and fields the handler set are kept. The length comes from pBody's size, and for HEAD
// or a bodyless status pBody is not attached.
WireAnswer Exchange::complete(std::shared_ptr<const std::string> pBody, bool keep)
{
    // Held by reference: one answer given to many waits is not copied for each.
    return wireAnswer(_response, std::string(), _request.getVersion(), keep, isHead(), std::move(pBody));
}

WireAnswer plainAnswer(int status, const std::string& reason, bool keep, bool head)
{
    const auto code = static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status);
    Poco::Net::HTTPResponse response(code);
    std::string text;
    // An empty reason leaves the body empty, so a status that has a body is sent with length 0.
    if (!reason.empty())
        text = refusal(response, code, reason);
    // The library's own phrase for 408 is an old spelling.
    if (code == Poco::Net::HTTPResponse::HTTP_REQUEST_TIMEOUT)
        response.setReason("Request Timeout");
    // This is always sent as HTTP/1.1, and it closes the connection unless keep is given.
    return wireAnswer(response, std::move(text), Poco::Net::HTTPMessage::HTTP_1_1, keep, head);
}

WireAnswer continueAnswer()
{
    WireAnswer answer;
    answer.status = 100;
    // The head is fixed text, so no date, length or keep-alive field is set, and it has no body.
    answer.head = "HTTP/1.1 100 Continue\r\n\r\n";
    return answer;
}
