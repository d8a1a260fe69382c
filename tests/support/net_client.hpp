// Blocking loopback clients for tests that talk to a server over real
// sockets, in this process or in a kv-engine child: one HTTP request, a
// WebSocket client with event waits, and a raw connection for requests no
// well-behaved client sends. Boost.Beast stays in net_client.cpp, so a test
// file that uses these compiles in seconds instead of half a minute.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kv::test {

// Extra request headers, in order; a "Host" entry replaces the default
// "127.0.0.1".
using HeaderList = std::vector<std::pair<std::string, std::string>>;

enum class HttpMethod { Get, Post, Options };

struct HttpReply {
    unsigned status = 0;
    std::string body;
    HeaderList headers;  // as received

    // The first header named `name` (any case), or "" when there is none.
    [[nodiscard]] std::string header(std::string_view name) const;
};

// Sets the receive time-out of a socket, so a blocking read cannot hang a test.
void set_receive_timeout(int fd, std::chrono::seconds limit);

// One request on a new connection to 127.0.0.1:`port`; the whole reply is
// read (no body limit), each read timing out after 10 s. Throws
// boost::system::system_error when connecting, sending or reading fails.
HttpReply request(std::uint16_t port, HttpMethod method, const std::string& target,
                  const HeaderList& headers = {});

// True when a connection to 127.0.0.1:`port` is refused (nothing listens).
bool connection_refused(std::uint16_t port);

struct WsMessage {
    bool text = true;
    std::string data;
};

// One WebSocket client. The constructor connects and completes the upgrade
// (throws boost::system::system_error when the server refuses it); every
// read times out after `read_timeout`.
class WsClient {
  public:
    explicit WsClient(std::uint16_t port, const std::string& target = "/ws", const HeaderList& headers = {},
                      std::chrono::seconds read_timeout = std::chrono::seconds(20));
    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    // The next message; throws boost::system::system_error on a failed or
    // timed-out read.
    WsMessage read_message();
    // The next message's payload; throws like read_message.
    std::string read();
    // The next message parsed as JSON; throws on a failed read or bad JSON.
    nlohmann::json read_json();

    // Sends a text frame.
    void send(std::string_view text);
    void send_json(const nlohmann::json& value) { send(value.dump()); }
    void send_binary(std::span<const std::uint8_t> bytes);

    // Sends a Close frame (normal closure).
    void close();
    // Drops the connection without a Close frame.
    void drop();

    // Reads the two greeting frames; returns their event names and keeps
    // the second (the capabilities) in last_caps_.
    std::pair<std::string, std::string> greeting();
    nlohmann::json last_caps_;

    // The first message `want` accepts within `within`; others pass.
    // nullopt when the time passes or a read fails first. The default
    // bounds of the waits below are generous: answers that come at all come
    // sooner, but a sanitizer engine among a dozen others on a few
    // processors may take tens of seconds over one.
    std::optional<WsMessage> read_until(const std::function<bool(const WsMessage&)>& want,
                                        std::chrono::milliseconds within = std::chrono::seconds(60));
    // The first JSON object event `want` accepts within `within`; every
    // other message passes (objects that pass go to `skipped` when given).
    // null when the time passes or a read fails first.
    nlohmann::json wait(const std::function<bool(const nlohmann::json&)>& want,
                        std::chrono::milliseconds within = std::chrono::seconds(60),
                        std::vector<nlohmann::json>* skipped = nullptr);
    // wait() for the first event whose "event" is `name`.
    nlohmann::json wait_event(std::string_view name, std::chrono::milliseconds within = std::chrono::seconds(60),
                              std::vector<nlohmann::json>* skipped = nullptr);

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// A raw loopback connection for requests no well-behaved client sends. The
// constructor throws boost::system::system_error when the connection fails;
// reads time out after 10 s.
class RawConnection {
  public:
    explicit RawConnection(std::uint16_t port);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    // Sends all of `data`; false when the server has closed the connection.
    bool send(std::string_view data);
    // Reads one response; its status, or 0 (and a test failure) when the
    // connection ended first.
    unsigned read_status();
    // True when the server ended the connection (end of stream or reset).
    bool closed_by_server();

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kv::test
