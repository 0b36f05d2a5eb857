#include "Roster.h"

void Roster::prepareWrite(std::size_t place)
{
    const std::size_t chunk = place >> SHIFT;
    if (_born[chunk] == _generation)
        return;
    // A reader may hold this one: the roster goes on in a copy, and the reader's stays as it was.
    _chunks[chunk] = std::make_shared<Chunk>(*_chunks[chunk]);
    _born[chunk] = _generation;
}

void Roster::prepareAppend()
{
    if (_size < _chunks.size() * CHUNK)
    {
        prepareWrite(_size);
        return;
    }
    _born.reserve(_chunks.size() + 1);
    _chunks.push_back(std::make_shared<Chunk>());
    _born.push_back(_generation); // within the room reserved
}

void Roster::share(View& into)
{
    into._chunks.clear();
    const std::size_t used = (_size + CHUNK - 1) >> SHIFT;
    for (std::size_t i = 0; i < used; ++i)
        into._chunks.push_back(_chunks[i]);
    into._size = _size;
    ++_generation;
}
