#include "RouteTable.h"

Route routeOf(const std::string& uri)
{
    const std::string path = uri.substr(0, uri.find('?'));
    for (const RouteEntry& entry : ROUTES)
    {
        if (entry.route == Route::Other)
            break;
        if (!entry.exactPath && uri.find(entry.match) != std::string::npos)
            return entry.route;
        if (entry.exactPath && path == entry.match)
            return entry.route;
    }
    return Route::Other;
}
