#pragma once
// The touch screen in the browser: "remote.html" shows pictures of the top window and posts its clicks.
#include <cstdint>
#include <memory>
#include <vector>

#include "network/http/qvfhttpresource.h"

class QVF_HTTP_HTML_RemoteDisplay : public QVFhttpresource {
public:
    static constexpr int kJpegQuality = 40;
    ~QVF_HTTP_HTML_RemoteDisplay() override;
    int Serve(HttpRequest& request) override;

private:
    void mouse(HttpRequest& request);
    bool frame();

    // Made on the first picture and kept; used under the page's lock.
    void* compressor_ = nullptr;
    std::vector<std::uint32_t> pixels_;
    std::vector<unsigned char> jpeg_;
};
