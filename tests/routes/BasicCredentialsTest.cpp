#include "routes/BasicCredentials.h"

#include <gtest/gtest.h>

TEST(BasicCredentials, PasswordOrNothing)
{
    struct Case
    {
        std::string authorization;
        std::optional<std::string> password;
    } cases[] = {
        {"Basic dmlld2VyOnNlY3JldA==", "secret"},   // viewer:secret
        {"basic dmlld2VyOnNlY3JldA==", "secret"},   // the scheme in any case
        {"BASIC   dmlld2VyOnNlY3JldA==", "secret"}, // more than one blank
        {"Basic OnNlY3JldA==", "secret"},           // :secret, no user name
        {"Basic dmlld2VyOg==", ""},                 // viewer:
        {"Basic dTpzZTpjcmV0", "se:cret"},          // u:se:cret, the first colon ends the user
        {"Basic dTp4", "x"},                        // u:x, no padding needed
        {"Basic dTp4eA==", "xx"},
        {"Basic dTp4eHg=", "xxx"},
        {"", std::nullopt},
        {"Basic", std::nullopt},
        {"Basic ", std::nullopt},
        {"Basic dmlld2Vy", std::nullopt},             // viewer, no colon
        {"Basic dmlld2VyOnNlY3JldA", std::nullopt},   // padding missing
        {"Basic dmlld2VyOnNlY3JldA=", std::nullopt},  // padding short
        {"Basic dmlld2Vy=OnNlY3JldA=", std::nullopt}, // padding inside
        {"Basic dmlld2VyOnNl*3JldA==", std::nullopt}, // not base64
        {"Basic dmlld2VyOnNlY3JldA== ", std::nullopt},
        {"Bearer dmlld2VyOnNlY3JldA==", std::nullopt},
        {"Basicdmlld2VyOnNlY3JldA==", std::nullopt},
        {"Basic ====", std::nullopt},
        {"Basic =", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(basicPassword(c.authorization), c.password) << c.authorization;
}
