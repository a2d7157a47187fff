// The test-only way to make an HTTPS client: any time limit (in milliseconds), besides the
// system's trust store a throw-away certificate authority that only this client trusts, and a
// quitting switch of the test's own in place of the program's. The program itself cannot reach
// this constructor.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "providers/http.hpp"

namespace noxel_core::http {

class HttpClientTestAccess {
 public:
  static HttpClient make(std::vector<std::string> hosts, bool https_only, std::chrono::milliseconds timeout,
                         std::string trust_pem = {}, const quitting::Switch& quit = quitting::program()) {
    return HttpClient(std::move(hosts), https_only, timeout, std::move(trust_pem), quit);
  }
};

}  // namespace noxel_core::http
