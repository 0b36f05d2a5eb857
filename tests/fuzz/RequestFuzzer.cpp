/*
 * Fuzzes RequestReader so that how the bytes are cut cannot change the outcome. readIn feeds the
 * text whole or in pieces chosen by the input, admits whenever the reader waits in Admitting, then
 * reports the client's end. The entry point aborts when the two readings differ in state, status
 * or body, or in bytes taken for a finished request.
 */
#include "front/RequestReader.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace
{

struct Result
{
    RequestReader::State state;
    int status;
    std::string body;
    std::size_t taken;
};

Result readIn(const std::string& text, const std::uint8_t* cuts, std::size_t cutCount)
{
    FrontLimits limits;
    limits.headerBytes = 2048;
    limits.bodyBytes = 1024;
    Poco::Net::HTTPRequest request;
    RequestReader reader(limits, request);
    std::size_t at = 0;
    std::size_t taken = 0;
    for (std::size_t i = 0; at < text.size(); ++i)
    {
        // Cut bytes are used in turn, each giving 1 to 64 bytes: a cut of 200 gives 1 + 200 % 64 =
        // 9.
        const std::size_t piece = cutCount ? 1 + cuts[i % cutCount] % 64 : text.size();
        const std::size_t size = std::min(piece, text.size() - at);
        std::size_t took = reader.feed(text.data() + at, size);
        if (reader.state() == RequestReader::State::Admitting)
        {
            reader.admit();
            // The rest of this piece goes in after admit, so where a cut falls does not change
            // what is taken.
            took += reader.feed(text.data() + at + took, size - took);
        }
        taken += took;
        at += size;
        // took < size means the reader left bytes of this piece; reading stops there, as it does
        // once the reader is Done or Refused.
        if (took < size || reader.state() == RequestReader::State::Done ||
            reader.state() == RequestReader::State::Refused)
            break;
    }
    reader.clientEnded();
    if (reader.state() == RequestReader::State::Admitting)
        reader.admit();
    return {reader.state(), reader.status(),
            reader.state() == RequestReader::State::Done ? reader.body() : std::string(), taken};
}

} // namespace

// The first byte says how many of the following bytes give the sizes of the pieces in
// which the rest arrives; however it is cut, a request must read the same.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    // Up to 15 cut bytes, never more than follow the first byte.
    const std::size_t cutCount = std::min<std::size_t>(data[0] % 16, size - 1);
    const std::string text(reinterpret_cast<const char*>(data + 1 + cutCount), size - 1 - cutCount);
    const Result whole = readIn(text, nullptr, 0);
    const Result split = readIn(text, data + 1, cutCount);
    if (whole.state != split.state || whole.status != split.status || whole.body != split.body)
        std::abort();
    if (whole.state == RequestReader::State::Done && whole.taken != split.taken)
        std::abort();
    return 0;
}
