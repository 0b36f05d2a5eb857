/*
 * Opens the load tool's sockets, either plain or TLS depending on whether useTls has set the
 * shared client context, and names the exception behind a failed exchange.
 */
#include "LoadSocket.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/SecureStreamSocket.h>

namespace
{

Poco::Net::Context::Ptr pTlsContext;

} // namespace

void useTls()
{
    Poco::Net::initializeSSL();
    Poco::Net::Context::Params params;
    params.verificationMode = Poco::Net::Context::VERIFY_NONE;
    pTlsContext = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, params);
    pTlsContext->requireMinimumProtocol(Poco::Net::Context::PROTO_TLSV1_2);
}

Poco::Net::StreamSocket connectSocket(const Poco::Net::SocketAddress& address, const Poco::Timespan& timeout)
{
    // While no context is set, every connection is plain TCP.
    if (!pTlsContext)
    {
        Poco::Net::StreamSocket socket;
        socket.connect(address, timeout);
        return socket;
    }
    Poco::Net::SecureStreamSocket socket(pTlsContext);
    socket.connect(address, timeout);
    return socket;
}

std::string failureOf()
{
    try
    {
        // This rethrows the exception currently being handled, so it only works inside a catch
        // block. The specific Poco exceptions come before their base Poco::Exception so that they
        // are named first.
        throw;
    }
    catch (const Poco::TimeoutException&)
    {
        return "timeout";
    }
    catch (const Poco::Net::ConnectionRefusedException&)
    {
        return "connection refused";
    }
    catch (const Poco::Net::ConnectionResetException&)
    {
        return "connection reset";
    }
    catch (const Poco::Exception& exc)
    {
        return exc.name();
    }
    catch (const std::exception&)
    {
        // Any other standard exception, such as the one std::stoll throws on a bad Content-Length,
        // is reported as a bad header.
        return "bad answer header";
    }
}
