// Serves the program's embedded front end on 127.0.0.1 (port 0) through the "nb" protocol
// handler, for the browser tests: each request path is answered as "nb://nb.localhost" + path.
// Prints the port on its first line, then serves until killed. One connection at a time, each
// closed after its answer.
#include <cstdio>
#include <exception>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "gui/window/native_protocol.hpp"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using ostrel::gui::window::native_protocol::handle_request;

int main() {
    try {
        asio::io_context io;
        asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        std::printf("%u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
        std::fflush(stdout);
        for (;;) {
            asio::ip::tcp::socket socket(io);
            acceptor.accept(socket);
            boost::beast::flat_buffer buffer;
            http::request<http::string_body> request;
            boost::beast::error_code ec;
            http::read(socket, buffer, request, ec);
            if (ec) continue;
            const auto answer = handle_request("nb://nb.localhost" + std::string(request.target()));
            http::response<http::string_body> response{static_cast<http::status>(answer.status), 11};
            for (const auto& [name, value] : answer.headers) response.set(name, value);
            response.set(http::field::connection, "close");
            response.body() = std::string(answer.body_text());
            response.prepare_payload();
            http::write(socket, response, ec);
            socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "asset-server: %s\n", e.what());
        return 1;
    }
}
