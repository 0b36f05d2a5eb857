#include "Roster.h"

void Roster::prepareWrite(std::size_t place)
{
    std::shared_ptr<Chunk>& pChunk = _chunks[place >> SHIFT];
    if (owned(*pChunk))
        return;
    // A reader may hold this one: the roster goes on in a copy, and the reader's stays as it was.
    auto pCopy = std::make_shared<Chunk>(*pChunk);
    pCopy->generation = _generation;
    pChunk = std::move(pCopy);
}

void Roster::prepareAppend()
{
    if (_size < _chunks.size() * CHUNK)
    {
        prepareWrite(_size);
        return;
    }
    auto pChunk = std::make_shared<Chunk>();
    pChunk->generation = _generation;
    _chunks.push_back(std::move(pChunk));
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
