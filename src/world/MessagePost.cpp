/*
 * Decodes a bot's JSON message body into a MessagePost. It checks the sender, the optional
 * recipient and the text, and raises BadMessage with a one-line reason for anything unusable,
 * including failures from the shared report helpers.
 */
#include "MessagePost.h"

#include "Report.h"

MessagePost parseMessagePost(const std::string& body, std::size_t maxTextBytes, std::size_t maxNameBytes)
{
    try
    {
        const Poco::JSON::Object::Ptr pObject = parseObject(body, "Message");
        MessagePost post;
        post.from = readPlayerName(*pObject, "From", maxNameBytes);
        // null is taken as absent, as many serialisers write an unset member.
        if (pObject->has("To") && !pObject->isNull("To"))
            post.to = readPlayerName(*pObject, "To", maxNameBytes);
        if (!pObject->has("Text"))
            throw BadMessage("Invalid \"Text\": missing");
        const Poco::Dynamic::Var text = pObject->get("Text");
        if (!text.isString())
            throw BadMessage("Invalid \"Text\": not a string");
        post.text = text.extract<std::string>();
        // size() counts bytes, so a text of 10 two-byte UTF-8 characters counts as 20.
        if (post.text.size() > maxTextBytes)
            throw BadMessage("Invalid \"Text\": longer than " + std::to_string(maxTextBytes) + " bytes");
        return post;
    }
    catch (const BadReport& exc)
    {
        throw BadMessage(exc.what());
    }
}
