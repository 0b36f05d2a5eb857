/*
 * Resolves the address a request is counted under. That is the peer's own address, unless the peer
 * is one of the proxies parsed at construction; then X-Real-IP is tried, and after it the last
 * X-Forwarded-For entry. Every address that is stored, compared or returned goes through plain, so
 * an IPv4-mapped peer matches a proxy configured in IPv4 form.
 */
#include "ClientAddress.h"

#include <Poco/Exception.h>
#include <Poco/String.h>

namespace
{

// A dual-stack socket sees IPv4 peers as ::ffff:a.b.c.d; they match the plain form.
Poco::Net::IPAddress plain(const Poco::Net::IPAddress& address)
{
    if (address.family() != Poco::Net::IPAddress::IPv6 || !address.isIPv4Mapped())
        return address;
    return Poco::Net::IPAddress(static_cast<const unsigned char*>(address.addr()) + 12, 4);
}

bool parsed(std::string text, Poco::Net::IPAddress& address)
{
    Poco::trimInPlace(text);
    // Text that is blank, or only spaces, counts as unparsed, so an empty header never supplies an
    // address.
    return !text.empty() && Poco::Net::IPAddress::tryParse(text, address);
}

} // namespace

ClientAddress::ClientAddress(const std::vector<std::string>& trustedProxies)
{
    for (const std::string& text : trustedProxies)
    {
        Poco::Net::IPAddress address;
        if (!parsed(text, address))
            throw Poco::InvalidArgumentException("not an IP address", text);
        // Stored in plain form because trusted compares with == against plain peers.
        _trusted.push_back(plain(address));
    }
}

bool ClientAddress::trusted(const Poco::Net::IPAddress& peer) const
{
    for (const Poco::Net::IPAddress& proxy : _trusted)
    {
        if (proxy == peer)
            return true;
    }
    return false;
}

Poco::Net::IPAddress ClientAddress::of(const Poco::Net::HTTPServerRequest& request) const
{
    const Poco::Net::IPAddress peer = plain(request.clientAddress().host());
    // With no proxies configured, the headers are never read, so no client can pick its own
    // address by sending them.
    if (_trusted.empty() || !trusted(peer))
        return peer;
    Poco::Net::IPAddress named;
    static const std::string realIp = "X-Real-IP";
    if (request.has(realIp) && parsed(request.get(realIp), named))
        return plain(named);
    // The proxy appends its own peer to what the client sent; several headers read as one list.
    static const std::string forwardedFor = "X-Forwarded-For";
    std::string last;
    // Walks the matching fields onward from the one found and keeps the value of the last one
    // reached.
    for (auto it = request.find(forwardedFor);
         it != request.end() && Poco::icompare(it->first, forwardedFor) == 0; ++it)
        last = it->second;
    const std::size_t comma = last.rfind(',');
    if (parsed(comma == std::string::npos ? last : last.substr(comma + 1), named))
        return plain(named);
    return peer;
}
