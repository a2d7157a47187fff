// What the application's two HTTPS clients (the host-listed client of providers/http.cpp and the
// public page fetcher of webpage.cpp) share in their use of libcurl: the once-only library set-up,
// owners for handles and lists, the reading of one response header line, the bounded body, the
// library's failure words and the easy-handle options both set the same way, among them the watch
// on the quitting switch that ends a transfer when the program stops.
//
// Internal: only those two clients include this header (and with it libcurl).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "util/quitting.hpp"

namespace noxel_core::curl_easy {

// Sets the library up once per process; every client calls it before its first handle.
void global_init();

// Owns one easy handle; `h` is null when the library had no memory for it.
struct Handle {
  CURL* h = nullptr;
  Handle();
  ~Handle();
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

// Owns a list of lines (request headers, pinned addresses).
class Slist {
 public:
  Slist() = default;
  ~Slist();
  Slist(const Slist&) = delete;
  Slist& operator=(const Slist&) = delete;

  // Appends a line; false (and the list unchanged) when the library had no memory for it.
  bool add(std::string_view line);
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// One line of a response head as the header callback receives it.
struct HeaderLine {
  enum class Kind {
    status,  // "HTTP/…": a new response head starts (also after an interim 1xx answer)
    end,     // the empty line that closes a head
    field,   // "name: value" with a non-empty name
    other,   // anything else (a line without a colon, or one starting with it)
  };
  Kind kind = Kind::other;
  // For `status`: the digits after the first space, 0 when there are none or too many for an int.
  int status = 0;
  // For `field`: the name as sent and everything after the colon, untrimmed.
  std::string_view name;
  std::string_view value;
};

// Reads one header line with its line end (CR, LF or both) removed.
HeaderLine read_header_line(const char* data, std::size_t size);

// An answer body read up to a limit.
struct Body {
  explicit Body(std::size_t most) : limit(most) {}
  std::size_t limit;
  std::string bytes;
  bool too_long = false;

  // Appends `size` bytes and returns `size`, or sets `too_long` and returns 0 (which stops the
  // transfer) when they would pass the limit.
  std::size_t append(const char* data, std::size_t size);
};

// What a transfer ended by the quitting switch fails with.
inline constexpr std::string_view kQuitting = "cancelled because Fernhive is quitting";

// The library's words for a failure: `kQuitting` for a transfer the quitting switch ended, else
// the text of the handle's error buffer when it has any, else the library's sentence for the code.
std::string describe(CURLcode code, const char* errors);

// "the request failed: {words}".
std::string request_failed(std::string_view words);

// The options both clients set alike on a handle.
struct Common {
  char* errors = nullptr;                 // a buffer of CURL_ERROR_SIZE bytes for the library's words
  const char* protocols = "https";        // "https", or "http,https" for a client that allows http
  std::chrono::milliseconds timeout{0};   // for the whole request and for connecting
  std::string_view trust_pem;             // empty: the system's trust store alone
  const char* user_agent = "";
  curl_slist* headers = nullptr;          // the request's own header lines
  curl_write_callback on_body = nullptr;  // both called with `transfer`
  curl_write_callback on_header = nullptr;
  void* transfer = nullptr;
  // The switch that ends the transfer once thrown; none for a transfer nothing ends early.
  const quitting::Switch* quit = nullptr;
};

// Sets on `h`: the error buffer, no signals, the allowed protocols (for redirects too), no proxy
// whatever the environment says, no redirect followed, the time limits, peer and host
// verification, the extra trust anchor when one is given (copied), the user agent, the header
// lines, the body and header callbacks, and with a quitting switch a progress check that ends the
// transfer (CURLE_ABORTED_BY_CALLBACK) once it is thrown. The library makes that check at least
// once a second, also while it resolves, connects or waits for an answer.
void set_common(CURL* h, const Common& options);

}  // namespace noxel_core::curl_easy
