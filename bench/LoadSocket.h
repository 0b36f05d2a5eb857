#pragma once

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>
#include <string>

// Opens the load tool's connections: plain TCP, or TLS after useTls() (a full handshake
// per connection, as a bot that keeps no session does). The certificate is not checked:
// the benchmarks run against a throwaway self-signed one.
void useTls();
Poco::Net::StreamSocket connectSocket(const Poco::Net::SocketAddress& address, const Poco::Timespan& timeout);
// Inside a catch: what went wrong with an exchange, as the totals name it.
std::string failureOf();
