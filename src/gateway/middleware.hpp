// Request middleware: the interface a route's middleware list and the
// gateway's chain hold. The system ships no implementation and never runs
// a middleware; the chain is created empty and stays so.
#pragma once

#include <memory>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/error.hpp"
#include "gateway/request.hpp"

namespace talq {

class TALQMiddleware {
 public:
  virtual ~TALQMiddleware() = default;
  // Inspects or amends a request before its handler sees it; an error ends
  // the request.
  virtual asio::awaitable<TALQResult<void>> process(TALQGatewayRequest& request) = 0;
};

struct TALQMiddlewareChain {
  std::vector<std::shared_ptr<TALQMiddleware>> middlewares;
};

}  // namespace talq
