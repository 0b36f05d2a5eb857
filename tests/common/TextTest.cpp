#include "common/Text.h"

#include <gtest/gtest.h>

TEST(Text, OneLineKeepsUtf8AndTurnsWhatIsNotTextIntoMarks)
{
    const struct
    {
        std::string text;
        std::string line;
    } cases[] = {
        {"plain", "plain"},
        {"two\r\nlines\tand a tab", "two  lines and a tab"},
        {"bell\x07 and delete\x7f", "bell? and delete?"},
        // Only the bytes that are no UTF-8 are marked, not the text around them.
        {"caf\xc3\xa9 \xff /tmp/\xe9t\xc3\xa9", "caf\xc3\xa9 ? /tmp/?t\xc3\xa9"},
        {"cut \xe2\x82", "cut ??"},
        {"surrogate \xed\xa0\x80", "surrogate ???"},
        {"\xf0\x9f\x99\x82 smile", "\xf0\x9f\x99\x82 smile"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(oneLine(c.text), c.line) << c.text;
}
