// Decodes arbitrary bytes as an Authorization header value: never a crash, and what
// it yields must round-trip, since a password decoded from garbage could admit someone.
#include "routes/BasicCredentials.h"

#include <Poco/Base64Encoder.h>
#include <Poco/String.h>
#include <cstdint>
#include <cstdlib>
#include <sstream>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::optional<std::string> password = basicPassword(text);
    if (password && Poco::icompare(text.substr(0, 6), std::string("basic ")) != 0)
        std::abort();

    // The same bytes as "user:password", encoded as a browser would, come back whole.
    std::ostringstream encoded;
    Poco::Base64Encoder encoder(encoded);
    encoder.rdbuf()->setLineLength(0);
    encoder << "user:" << text;
    encoder.close();
    if (basicPassword("Basic " + encoded.str()) != text)
        std::abort();
    return 0;
}
