/*
 * Declares the route handler that serves the map's page as a read-only answer.
 */
#pragma once

#include "ReadOnlyHandler.h"

class MapPageHandler : public ReadOnlyHandler
{
protected:
    void answer(const Poco::Net::HTTPServerRequest& request, MemoryResponse& response,
                std::string& body) override;
};
