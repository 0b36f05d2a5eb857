#pragma once

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/IPAddress.h>
#include <string>
#include <vector>

// The address a request comes from, for the wrong-password limit: the peer's, or, when
// the peer is a trusted proxy, the one the proxy names in X-Real-IP or, without that, as
// the last entry of X-Forwarded-For (the one the proxy itself added). Nobody else can
// choose the address they are counted under.
class ClientAddress
{
public:
    // Throws Poco::InvalidArgumentException for an entry that is not an IP address.
    explicit ClientAddress(const std::vector<std::string>& trustedProxies);

    Poco::Net::IPAddress of(const Poco::Net::HTTPServerRequest& request) const;

private:
    bool trusted(const Poco::Net::IPAddress& peer) const;

    std::vector<Poco::Net::IPAddress> _trusted;
};
