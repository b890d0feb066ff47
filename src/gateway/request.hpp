// A gateway request and response, and the request handler interface.
//
// Plain values; nothing in the system builds a request or reads a response.
// The default handler answers every request with the same greeting and is
// what every route the system creates carries. Handlers may be called from
// any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

namespace talq {

struct TALQGatewayRequest {
  std::string method;
  std::string path;
  std::string query;
  std::map<std::string, std::string> headers;
  std::map<std::string, std::string> path_params;
  std::optional<std::vector<std::uint8_t>> body;
  std::string remote_addr;
  std::uint64_t received_at_millis = 0;
};

struct TALQGatewayResponse {
  std::uint16_t status_code = 200;
  std::map<std::string, std::string> headers;
  std::vector<std::uint8_t> body;
  std::string reason;
};

class TALQRequestHandler {
 public:
  virtual ~TALQRequestHandler() = default;
  virtual asio::awaitable<TALQGatewayResponse> handle(TALQGatewayRequest request) = 0;
};

// The process-wide default handler: discards the request and answers 200,
// no headers, the body "Hello from TALQ Python!" and an empty reason, without
// suspending. Each call hands out a new reference to the one instance.
std::shared_ptr<TALQRequestHandler> default_request_handler();

}  // namespace talq
