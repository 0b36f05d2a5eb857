/*
 * Turns an address into a 128-bit key and hashes it with a splitmix64 finaliser.
 */
#include "common/AddressKey.h"

#include <cstring>

AddressKey AddressKey::of(const asio::ip::address& address)
{
    if (address.is_v4())
    {
        const auto bytes = address.to_v4().to_bytes();
        return of(bytes.data(), bytes.size());
    }
    const auto bytes = address.to_v6().to_bytes();
    return of(bytes.data(), bytes.size());
}

AddressKey AddressKey::of(const void* address, std::size_t size)
{
    unsigned char bytes[16] = {};
    // 4 bytes take the mapped form: ten zero bytes, two 0xff, then the address.
    if (size == 4)
    {
        bytes[10] = bytes[11] = 0xff;
        std::memcpy(bytes + 12, address, 4);
    }
    else
    {
        std::memcpy(bytes, address, 16);
        static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        // A mapped IPv4 address keeps all 16 bytes, so it equals the key built from its 4; other
        // addresses lose their low 64 bits.
        if (std::memcmp(bytes, mapped, sizeof(mapped)) != 0)
            std::memset(bytes + 8, 0, 8);
    }
    AddressKey key;
    std::memcpy(&key.high, bytes, 8);
    std::memcpy(&key.low, bytes + 8, 8);
    return key;
}

std::size_t AddressKeyHash::operator()(const AddressKey& key) const
{
    // The finaliser of splitmix64: every bit of the key reaches every bit of the hash.
    std::uint64_t x = key.high * 0x9e3779b97f4a7c15ULL ^ key.low;
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return static_cast<std::size_t>(x);
}
