#pragma once

#include "ReadOnlyHandler.h"

class MapPageHandler : public ReadOnlyHandler
{
protected:
    void answer(Poco::Net::HTTPServerResponse& response, std::string& body) override;
};
