/*
 * Wraps the parts of a libcurl transfer that its callers share: start-up, ownership of the handle
 * and header list, common options, reading of header lines, a size-limited body and the wording of
 * failures. A caller prepares a handle with `set_common`, whose callbacks are the caller's own,
 * and runs the transfer itself. Several options are stored as bare pointers, so what they point to
 * must outlive the transfer.
 */
#include "sources/curl_easy.hpp"

#include <charconv>
#include <mutex>

#include <fmt/format.h>

namespace noxel_core::curl_easy {

void global_init() {
  static std::once_flag once;
  // Threads arriving together wait here until the one initialisation is done.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl gives null when it cannot create a handle, so `h` needs a test before use.
Handle::Handle() : h(curl_easy_init()) {}

Handle::~Handle() {
  if (h != nullptr) curl_easy_cleanup(h);
}

Slist::~Slist() { curl_slist_free_all(list_); }

bool Slist::add(std::string_view line) {
  // libcurl copies the line, so the temporary string may go. On failure it returns null and leaves
  // the old list intact; assigning that null would lose the list.
  curl_slist* next = curl_slist_append(list_, std::string(line).c_str());
  if (next == nullptr) return false;
  list_ = next;
  return true;
}

// "HTTP/1.1 200 OK" gives status 200. "Accept: x" gives the value " x", with its leading space
// kept.
HeaderLine read_header_line(const char* data, std::size_t size) {
  std::string_view line(data, size);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  HeaderLine read;
  if (line.starts_with("HTTP/")) {
    read.kind = HeaderLine::Kind::status;
    std::size_t space = line.find(' ');
    std::string_view code = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    // The digit test keeps out a minus sign, which `from_chars` would accept.
    if (!code.empty() && code.front() >= '0' && code.front() <= '9') {
      int status = 0;
      auto [end, error] = std::from_chars(code.data(), code.data() + code.size(), status);
      (void)end;
      if (error == std::errc()) read.status = status;
    }
  } else if (line.empty()) {
    read.kind = HeaderLine::Kind::end;
  } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
    read.kind = HeaderLine::Kind::field;
    read.name = line.substr(0, colon);
    read.value = line.substr(colon + 1);
  }
  return read;
}

std::size_t Body::append(const char* data, std::size_t size) {
  // The limit itself is allowed: with 8 bytes held and a limit of 10, 2 more fit and 3 do not.
  // Returning 0 for a piece that has bytes makes libcurl stop the transfer, and `too_long` records
  // why.
  if (bytes.size() + size > limit) {
    too_long = true;
    return 0;
  }
  bytes.append(data, size);
  return size;
}

std::string describe(CURLcode code, const char* errors) {
  // Only the quitting watch ends a transfer through a progress callback.
  if (code == CURLE_ABORTED_BY_CALLBACK) return std::string(kQuitting);
  // The buffer's text is usually more specific than the code's general wording, but it can be
  // empty.
  return (errors != nullptr && *errors != '\0') ? std::string(errors) : std::string(curl_easy_strerror(code));
}

namespace {

int watch_quitting(void* quit, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero answer makes libcurl abort with the code that `describe` turns into the quitting
  // text.
  return static_cast<const quitting::Switch*>(quit)->thrown() ? 1 : 0;
}

}  // namespace

std::string request_failed(std::string_view words) { return fmt::format("the request failed: {}", words); }

void set_common(CURL* h, const Common& options) {
  const long timeout_ms = static_cast<long>(options.timeout.count());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, options.errors);
  // Keeps libcurl from using signals for timeouts, which matters in a threaded program.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, options.protocols);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, options.protocols);
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // no proxy, whatever the environment says
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  // A redirect comes back as an ordinary answer with its own status.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.trust_pem.empty()) {
    curl_blob trust{};
    trust.data = const_cast<char*>(options.trust_pem.data());
    trust.len = options.trust_pem.size();
    // libcurl takes its own copy, so the certificate text need not outlive this call.
    trust.flags = CURL_BLOB_COPY;
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &trust);
  }
  curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, options.headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, options.on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, options.transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, options.on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, options.transfer);
  if (options.quit != nullptr) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, watch_quitting);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<quitting::Switch*>(options.quit));
    // Progress callbacks are off by default; without this the watch would not be called.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
}

}  // namespace noxel_core::curl_easy
