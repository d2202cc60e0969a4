#include "infra/websocket_client.h"

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <optional>
#include <string_view>

#include "infra/trace.h"
#include "infra/url.h"

namespace wendral {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The parts of a ws:// or wss:// address that the connection needs. The user name and password
// and the fragment of the address are not sent.
Url parse_websocket_url(const std::string& url) {
  std::optional<Url> parsed = parse_url(url);
  if (!parsed || (parsed->scheme != "ws" && parsed->scheme != "wss"))
    throw WebSocketError("not a WebSocket address: " + url);
  return *parsed;
}

std::string describe(const beast::error_code& error) {
  if (error == websocket::error::closed) return "the server closed the WebSocket";
  if (error == asio::error::eof || error == beast::http::error::end_of_stream)
    return "the server closed the connection";
  return error.message();
}

}  // namespace

struct WebSocketClient::Impl {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  std::optional<websocket::stream<beast::tcp_stream>> plain;
  std::optional<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> secure;

  template <typename Fn>
  auto with_stream(Fn&& fn) {
    return plain ? fn(*plain) : fn(*secure);
  }
};

WebSocketClient::WebSocketClient(const std::string& url) : impl_(std::make_unique<Impl>()) {
  const Url parsed = parse_websocket_url(url);
  const bool secure = parsed.scheme == "wss";
  // Opening the socket is an outgoing call like any HTTP request: a client span, and the trace
  // context in the upgrade request so that the peer can join the trace.
  Span span("WS GET", SpanKind::client);
  span.set_attribute("http.url", url_for_record(url));
  const TraceHeaders trace_headers = outgoing_trace_headers();
  try {
    tcp::resolver resolver(impl_->io);
    auto endpoints = resolver.resolve(parsed.host, parsed.effective_port());
    if (secure) {
      impl_->tls.set_default_verify_paths();
      impl_->tls.set_verify_mode(asio::ssl::verify_peer);
      auto& ws = impl_->secure.emplace(impl_->io, impl_->tls);
      beast::get_lowest_layer(ws).connect(endpoints);
      if (!SSL_set_tlsext_host_name(ws.next_layer().native_handle(), parsed.host.c_str()))
        throw WebSocketError("cannot set the TLS server name for " + parsed.host);
      ws.next_layer().set_verify_callback(asio::ssl::host_name_verification(parsed.host));
      ws.next_layer().handshake(asio::ssl::stream_base::client);
    } else {
      auto& ws = impl_->plain.emplace(impl_->io);
      beast::get_lowest_layer(ws).connect(endpoints);
    }
    impl_->with_stream([&](auto& ws) {
      beast::get_lowest_layer(ws).socket().set_option(asio::socket_base::keep_alive(true));
      ws.read_message_max(64 * 1024 * 1024);
      ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& request) {
        for (const auto& [name, value] : trace_headers) request.set(name, value);
      }));
      ws.handshake(parsed.authority(), parsed.target());
    });
  } catch (const beast::system_error& error) {
    span.set_failed();
    throw WebSocketError("cannot open WebSocket " + url + ": " + describe(error.code()));
  } catch (...) {
    span.set_failed();
    throw;
  }
}

WebSocketClient::~WebSocketClient() {
  close();
}

WebSocketMessage WebSocketClient::read() {
  return impl_->with_stream([](auto& ws) {
    beast::flat_buffer buffer;
    beast::error_code error;
    ws.read(buffer, error);
    if (error) throw WebSocketError(describe(error));
    return WebSocketMessage{ws.got_text(), beast::buffers_to_string(buffer.data())};
  });
}

void WebSocketClient::write_text(const std::string& text) {
  impl_->with_stream([&](auto& ws) {
    beast::error_code error;
    ws.text(true);
    ws.write(asio::buffer(text), error);
    if (error) throw WebSocketError(describe(error));
  });
}

void WebSocketClient::close() noexcept {
  if (!impl_) return;
  // The TCP connection is cut rather than closed with a handshake: a peer that never answers the
  // close frame would otherwise hold the caller for good.
  impl_->with_stream([](auto& ws) {
    auto& socket = beast::get_lowest_layer(ws).socket();
    if (!socket.is_open()) return;
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  });
}

}  // namespace wendral
