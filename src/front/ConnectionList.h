#pragma once

#include <list>

class Connection;

// The connections one serving thread serves, for the stop; touched only on that thread.
class ConnectionList
{
public:
    // A connection's place in the list, given back when destroyed.
    class Entry
    {
    public:
        Entry(ConnectionList& list, Connection* pConnection)
            : _list(list), _at(list._connections.insert(list._connections.end(), pConnection))
        {
        }
        ~Entry() { _list._connections.erase(_at); }
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

    private:
        ConnectionList& _list;
        std::list<Connection*>::iterator _at;
    };

    // Calls step for each connection; step may close it, which takes it out.
    template <class Step> void forEach(Step step)
    {
        for (auto it = _connections.begin(); it != _connections.end();)
            step(**it++);
    }

private:
    std::list<Connection*> _connections;
};
