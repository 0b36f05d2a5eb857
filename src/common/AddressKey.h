#pragma once

#include <asio/ip/address.hpp>
#include <cstdint>
#include <functional>

// The client a connection counts under: IPv4 as its IPv4-mapped IPv6 form, so a dual-stack
// socket's peers count with plain IPv4 ones; other IPv6 addresses by their first 64 bits,
// the block a single host is given. The wrong-password limit keys clients the same way.
struct AddressKey
{
    std::uint64_t high = 0;
    std::uint64_t low = 0;

    static AddressKey of(const asio::ip::address& address);
    // From the 16 bytes of an IPv6 address or the 4 of an IPv4 one.
    static AddressKey of(const void* bytes, std::size_t size);

    bool operator==(const AddressKey& other) const { return high == other.high && low == other.low; }
    bool operator!=(const AddressKey& other) const { return !(*this == other); }
};

struct AddressKeyHash
{
    std::size_t operator()(const AddressKey& key) const;
};
