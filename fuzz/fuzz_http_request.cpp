// Requests come from anyone on the network: any bytes must parse or be refused without reading or writing
// outside the request's buffers (request line, headers, Base64 credentials, arguments, multipart parts).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "network/http/http_parser.h"
#include "network/http/qvfhttpresource.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 20) return 0;
    const char* bytes = reinterpret_cast<const char*>(data);
    const HttpLoginCheck login = [](std::string& name, const std::string& password) -> std::int32_t {
        return name.size() + password.size() > 3 ? static_cast<std::int32_t>(name.size() % 6) : 0;
    };
    // Request after request on one connection, the raw copy kept as with a forward rule.
    HttpMemoryInput input(bytes, size);
    static HttpRequest request;
    request.capture = 1;
    for (int i = 0; i < 64; ++i) {
        if (ParseHttpRequest(request, input, login) != HttpParseResult::kOk) break;
        if (request.partData && (request.partData < request.Body() || request.partLength < 0 ||
                                 request.partData + request.partLength > request.Body() + request.contentLength))
            __builtin_trap();
        for (int a = 0; a < request.argumentCount; ++a) request.GetInt(request.arguments[a].name, 0);
        request.GetText("a", "", true);
        request.GetDouble("b", 0);
    }

    // The coders and the document writer on the same bytes as text.
    const std::string text(bytes, size);
    std::string decoded(text.size() + 1, '\0');
    UrlDecode(text.c_str(), decoded.data());
    std::string encoded(3 * text.size() + 1, '\0');
    UrlEncode(text.c_str(), encoded.data());
    char base64[96];
    Base64Decode(text.c_str(), base64, 95);
    const char* part = nullptr;
    std::int32_t partLength = 0;
    LocateFirstPart(bytes, static_cast<std::int32_t>(size), size > 0 ? "x" : "", part, partLength);
    static QVFhttpresource page;
    page.BeginResponse(size % 2 ? "application/xml" : "application/json");
    page.OpenObject("o");
    page.WriteText("t", text.c_str());
    page.CloseElement();
    if (page.ResponseLength() > page.ResponseCapacity()) __builtin_trap();
    page.TakeResponse();
    return 0;
}
