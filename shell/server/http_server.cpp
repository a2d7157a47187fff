/*
 * Turns connections accepted by the door into judged and handled HTTP requests. listen binds the
 * port, serve starts one thread that runs the door, and the door calls admit for each head that
 * arrives. admit either returns a finished answer or packs the head and the handler into work that
 * runs once the body has been read. Handlers reply through Exchange, whose two flags tell the work
 * afterwards whether anything was sent and whether the connection can carry another request.
 */
#include "shell/server/http_server.hpp"

#include <sys/socket.h>

#include <cstring>
#include <exception>

#include <fmt/format.h>

#include "util/text.hpp"

namespace noxel_app::http {

namespace {

namespace head = noxel_core::http_head;
namespace door = noxel_core::http_door;

// The closing blank line is left off so that callers can add a last header: door_answer adds the
// length, open_stream the connection's end.
std::string head_text(int status, const Headers& headers) {
  std::string text = fmt::format("HTTP/1.1 {} {}\r\n", status, reason(status));
  for (const auto& [name, value] : headers) text += fmt::format("{}: {}\r\n", name, value);
  return text;
}

// A whole answer as the door sends it: its head with the Content-Length added, and its body (none
// for HEAD).
door::Answer door_answer(const Response& response, bool head_only) {
  door::Answer answer;
  const std::size_t length = response.shared ? response.shared->size() : response.body.size();
  answer.head = head_text(response.status, response.headers);
  answer.head += fmt::format("Content-Length: {}\r\n\r\n", length);
  // Shared bytes are passed on by pointer, while an answer's own body is copied into a new shared
  // string. For HEAD the body stays unset, yet the length above still gives the full size.
  if (!head_only) answer.body = response.shared ? response.shared : std::make_shared<const std::string>(response.body);
  return answer;
}

Response plain(int status, std::string text) {
  return {status, {{"Content-Type", "text/plain; charset=utf-8"}, {"Connection", "close"}}, std::move(text), nullptr};
}

door::Verdict refusal(const Response& response) {
  door::Answer answer = door_answer(response, false);
  answer.close = true;
  return door::Verdict::answering(std::move(answer));
}

bool keeps_alive(const head::Head& request) {
  const std::string* connection = request.header("connection");
  // HTTP/1.1 keeps a connection open by default, so a missing header means yes.
  return connection == nullptr || noxel_core::text::ascii_lower(*connection) != "close";
}

}  // namespace

std::string_view reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 303: return "See Other";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

bool Exchange::respond(const Response& response, bool head_only) {
  // Set before sending, so that a failed send still counts as answered and the fallbacks in admit
  // do not try a second answer.
  answered_ = true;
  const door::Answer answer = door_answer(response, head_only);
  return way_.send(answer.head) && (!answer.body || way_.send(*answer.body));
}

bool Exchange::open_stream(int status, const Headers& headers) {
  answered_ = true;
  streaming_ = true;
  std::string text = head_text(status, headers);
  // A stream has no known length, so its body ends where the connection does; this is why the work
  // in admit returns false for one.
  text += "Connection: close\r\n\r\n";
  return way_.send(text);
}

bool Exchange::write(std::string_view bytes) { return way_.send(bytes); }

bool Exchange::peer_gone(std::chrono::milliseconds wait) const { return way_.peer_gone(wait); }

Result<std::unique_ptr<Server>> Server::listen(std::uint16_t port, Limits limits) {
  auto bound = door::listen_loopback(port, SOMAXCONN);
  if (!bound) {
    return noxel_core::fail(fmt::format("The port {} on 127.0.0.1 cannot be used: {}.", port, std::strerror(bound.error())));
  }
  // The port actually bound, which differs from the requested one when that was 0.
  const std::uint16_t taken = bound->port;
  // The constructor is private, which std::make_unique could not reach.
  return std::unique_ptr<Server>(new Server(std::move(bound->fd), taken, limits));
}

Server::Server(noxel_core::fd::Fd listener, std::uint16_t port, Limits limits)
    : listener_(std::move(listener)), port_(port), limits_(limits) {}

Server::~Server() { stop(); }

Result<void> Server::serve(Judge judge, Handler handler) {
  // Both are stored before the door's thread starts, because admit reads them from other threads
  // without a lock.
  judge_ = std::move(judge);
  handler_ = std::move(handler);
  door::Limits limits = limits_;
  // Only the local copy grows: a limit of 8000 becomes 8004 for the door, while limits_ keeps the
  // caller's number.
  limits.head_bytes += 4;  // the blank line that ends a head
  door::Rules rules;
  rules.busy = door_answer(plain(503, "Fernhive is too busy to take this request now."), false);
  rules.too_large = door_answer(
      plain(413, fmt::format("The request's body is larger than the {} bytes one call may carry.", limits_.body_bytes)),
      false);
  auto opened = door::Door::open(std::move(listener_), limits, std::move(rules),
                                 [this](const door::Arrival& arrival) { return admit(arrival); });
  if (!opened) return std::unexpected(opened.error());
  door_ = std::move(*opened);
  thread_ = std::thread([this] { door_->run(); });
  return {};
}

void Server::stop() {
  // The door is told to stop before the join, since the thread ends only when run returns. A
  // server that was never served has no door or thread, and just its listener is closed. When the
  // destructor calls this after an earlier stop, no thread is left to join.
  if (door_) door_->stop();
  if (thread_.joinable()) thread_.join();
  listener_.reset();
}

door::Verdict Server::admit(const door::Arrival& arrival) const {
  // A head that did not arrive whole is refused on what came; a connection that sent nothing
  // asked nothing, and closes.
  if (arrival.end != door::End::Whole && arrival.bytes.empty()) return door::Verdict::closing();
  if (arrival.end == door::End::Ended) return refusal(plain(400, "The request's head ended before its blank line."));
  if (arrival.end == door::End::Late) return refusal(plain(408, "The request's head did not arrive in time."));
  if (arrival.end == door::End::Full) return refusal(plain(431, "The request's head is too large."));
  // This relies on a Whole arrival ending with the four bytes of the blank line, which the parser
  // is not given.
  auto parsed = head::parse(arrival.bytes.substr(0, arrival.bytes.size() - 4));
  if (!parsed) return refusal(plain(parsed.error().status, parsed.error().why));
  // This is the judge's verdict, not the door's type of the same name that admit returns.
  Verdict verdict;
  try {
    verdict = judge_(*parsed);
  } catch (const std::exception&) {
    return refusal(plain(500, "The request could not be answered."));
  }
  if (verdict.answer) {
    door::Answer answer = door_answer(*verdict.answer, parsed->method == "HEAD");
    // A body that was not read leaves no way to find the next request: such a connection closes.
    answer.close = verdict.answer->status >= 400 || parsed->content_length > 0 || !keeps_alive(*parsed);
    return door::Verdict::answering(std::move(answer));
  }
  door::Work work;
  // Read here because the next statement moves the parsed head into the lambda.
  work.body_bytes = parsed->content_length;
  work.run = [this, request_head = std::move(*parsed)](door::Exchange& way, std::string body) {
    Request request;
    static_cast<Head&>(request) = request_head;
    request.body = std::move(body);
    Exchange exchange(way);
    try {
      handler_(request, exchange);
    } catch (const std::exception&) {
      // Once an answer or a stream has begun, another status line would land in the middle of it,
      // so a later exception sends nothing.
      if (!exchange.answered()) exchange.respond(plain(500, "The request could not be answered."));
    }
    // Covers a handler that returns normally without replying, which would otherwise leave the
    // client waiting.
    if (!exchange.answered()) exchange.respond(plain(500, "The request was not answered."));
    return !exchange.streaming() && keeps_alive(request);
  };
  return door::Verdict::working(std::move(work));
}

}  // namespace noxel_app::http
